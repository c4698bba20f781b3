// The deepest documents the reader accepts, and a reference cycle given to the
// writer, handled whole on a thread with the smallest stack a thread of the
// process gets by default (2 MiB: glibc's when the stack limit is unlimited;
// stream, request and job threads use the default). Built with
// AddressSanitizer, whose frames are larger, this is where overflow shows.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>

#include "sdk/core/format.h"
#include "sdk/core/json.h"

namespace core::json {
namespace {

constexpr size_t kSmallestStack = 2 << 20;

void onSmallStack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, kSmallestStack), 0);
  pthread_t th;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&th, &attr, run, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
}

// Objects and arrays taking turns, `depth` levels, a number at the bottom.
std::string nested(int depth) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    open += i % 2 ? "[" : "{\"k\":";
    close.insert(0, i % 2 ? "]" : "}");
  }
  return open + "1" + close;
}

TEST(JsonDepth, DeepestAcceptedDocumentOnASmallStack) {
  const std::string deepest = nested(512);
  bool done = false;
  onSmallStack([&] {
    auto doc = Parse(deepest);
    ASSERT_TRUE(doc.ok()) << doc.error().Message();
    nlohmann::json copied = *doc;  // what decoders keep of a document
    Value v = FromJson(*doc);
    auto text = Marshal(v);
    ASSERT_TRUE(text.ok()) << text.error().Message();
    EXPECT_EQ(text.value(), deepest);
    Value same = v;
    EXPECT_TRUE(same == v);
    EXPECT_FALSE(FormatV(v).empty());  // how log lines show values
    EXPECT_EQ(Parse(nested(513)).error().Message(), "json: exceeded max depth");
    done = true;
  });
  EXPECT_TRUE(done);
}

TEST(JsonDepth, ReferenceCycleOnASmallStack) {
  bool done = false;
  onSmallStack([&] {
    auto self = std::make_shared<Value>();
    *self = Value(List{Value(self)});
    auto got = Marshal(*self);
    *self = Value();  // break the cycle so the value can be freed
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), "json: unsupported value: nested too deeply or cyclic");
    done = true;
  });
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace core::json
