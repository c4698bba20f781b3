#include "sdk/driver/publication/scratch.h"

#include <gtest/gtest.h>

#include <thread>

namespace driver {
namespace {

TEST(ScratchLease, ThreadBuffersAreReusedAndNeverShared) {
  const std::string message(300000, 'x');
  const char* first = nullptr;
  {
    ScratchLease s;
    s->json = message;
    first = s->json.data();
    ScratchLease inner;  // a publication inside a publication
    EXPECT_NE(&*inner, &*s);
    EXPECT_TRUE(inner->json.empty());
  }
  {
    ScratchLease s;
    EXPECT_TRUE(s->json.empty());  // emptied, but the block is kept
    EXPECT_GE(s->json.capacity(), message.size());
    s->json = message;
    EXPECT_EQ(s->json.data(), first);
    EXPECT_EQ(s->Payload(s->json), core::Bytes(message.begin(), message.end()));
  }
  const Scratch* mine = nullptr;
  {
    ScratchLease s;
    mine = &*s;
  }
  std::thread([&] {
    ScratchLease s;
    EXPECT_NE(&*s, mine);
  }).join();
}

TEST(ScratchLease, AnOddHugeMessageIsNotKeptForEver) {
  std::thread([] {
    {
      ScratchLease s;
      s->text.assign(8 << 20, 'x');
      s->payload.assign(8 << 20, 1);
    }
    // Small messages afterwards: the huge blocks go once a window of leases
    // has passed without needing them; a buffer in steady use keeps its size.
    size_t kept = 0;
    for (int i = 0; i < 600; ++i) {
      ScratchLease s;
      s->json.assign(200000, 'y');
      s->text.assign(100, 'y');
      s->payload.assign(100, 1);
      kept = s->json.capacity();
    }
    ScratchLease s;
    EXPECT_LT(s->text.capacity(), size_t(1) << 20);
    EXPECT_LT(s->payload.capacity(), size_t(1) << 20);
    EXPECT_GE(s->json.capacity(), 200000u);
    EXPECT_EQ(s->json.capacity(), kept);
  }).join();
}

}  // namespace
}  // namespace driver
