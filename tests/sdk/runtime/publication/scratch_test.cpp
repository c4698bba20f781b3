#include "sdk/runtime/publication/scratch.h"

#include <gtest/gtest.h>

#include <thread>

namespace runtime {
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

TEST(FieldNodes, SetKeepsTheLastValueOfAKeyAndReusesNodes) {
  FieldNodes f;
  f.Set("b", core::Value(1.0));
  f.Set("a", core::Value(2.0));
  f.Set("b", core::Value(3.0));  // the later value wins, as insert_or_assign
  ASSERT_EQ(f.Map().size(), 2u);
  EXPECT_EQ(f.Map().begin()->first, "a");
  EXPECT_EQ(f.Map().at("b").get<double>(), 3.0);

  const core::Value* nodeOfA = &f.Map().at("a");
  f.Clear();
  EXPECT_TRUE(f.Map().empty());
  EXPECT_EQ(f.Spare(), 2u);
  // A new message takes the spare nodes: same storage, new keys and values.
  f.Set("x", core::Value(std::string("t")));
  f.Set("x", core::Value(5.0));  // a duplicate hands its node back
  f.Set("y", core::Value(6.0));
  EXPECT_EQ(f.Spare(), 0u);
  ASSERT_EQ(f.Map().size(), 2u);
  EXPECT_EQ(f.Map().at("x").get<double>(), 5.0);
  EXPECT_EQ(f.Map().at("y").get<double>(), 6.0);
  EXPECT_TRUE(&f.Map().at("x") == nodeOfA || &f.Map().at("y") == nodeOfA);
  f.Set("z", core::Value(7.0));  // none spare: a fresh node
  EXPECT_EQ(f.Map().size(), 3u);
  f.Clear();
  f.Shrink(1);
  EXPECT_EQ(f.Spare(), 1u);
}

TEST(ScratchLease, FieldsOfALargePointAreKeptOnlyWhileNeeded) {
  std::thread([] {
    {
      ScratchLease s;
      for (int i = 0; i < 5000; ++i) s->fields.Set("t" + std::to_string(i), core::Value(double(i)));
    }
    {
      ScratchLease s;
      EXPECT_TRUE(s->fields.Map().empty());  // nothing of the last point is left
      EXPECT_EQ(s->fields.Spare(), 5000u);
    }
    for (int i = 0; i < 600; ++i) {
      ScratchLease s;
      for (int k = 0; k < 20; ++k) s->fields.Set("s" + std::to_string(k), core::Value(1.0));
    }
    ScratchLease s;
    EXPECT_EQ(s->fields.Spare(), 20u);
  }).join();
}

}  // namespace
}  // namespace runtime
