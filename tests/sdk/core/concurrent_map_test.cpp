/*
 * Checks the map one key at a time, then iteration that changes the map, then four writers racing
 * with a reader. The concurrent case rests on its key layout: a thread's own keys are touched by
 * no other writer, while the shared ones are contested, so an exact size can be expected once the
 * threads are joined.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "sdk/core/concurrent_map.h"

namespace core {
namespace {

TEST(ConcurrentMap, SingleKeyOperations) {
  ConcurrentMap<std::string, int> m;
  EXPECT_FALSE(m.Load("a"));
  m.Store("a", 1);
  m.Store("a", 2);
  EXPECT_EQ(m.Load("a"), 2);
  auto [v, loaded] = m.LoadOrStore("a", 3);
  EXPECT_EQ(v, 2);
  EXPECT_TRUE(loaded);
  auto [w, loaded2] = m.LoadOrStore("b", 4);
  EXPECT_EQ(w, 4);
  EXPECT_FALSE(loaded2);
  EXPECT_EQ(m.LoadAndDelete("a"), 2);
  EXPECT_FALSE(m.LoadAndDelete("a"));
  m.Delete("b");
  EXPECT_EQ(m.Size(), 0u);
}

TEST(ConcurrentMap, RangeOnSnapshotMayUseTheMap) {
  ConcurrentMap<int, int> m;
  for (int i = 0; i < 10; ++i) m.Store(i, i * i);
  int seen = 0;
  m.Range([&](const int& k, const int& v) {
    EXPECT_EQ(v, k * k);
    m.Delete(k);  // would deadlock if the lock were held
    // The delete comes first, so the false returned on the fourth call stops the iteration with 10
    // - 4 = 6 keys left.
    return ++seen < 4;
  });
  EXPECT_EQ(seen, 4);
  EXPECT_EQ(m.Size(), 6u);
  m.Replace({{100, 1}});
  EXPECT_EQ(m.Size(), 1u);
  m.Clear();
  EXPECT_EQ(m.Size(), 0u);
}

TEST(ConcurrentMap, ConcurrentWritersAndReaders) {
  ConcurrentMap<std::string, int> m;
  constexpr int kThreads = 4, kKeys = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kKeys; ++i) {
        m.Store(std::to_string(t) + "/" + std::to_string(i), i);
        // The writers race for this key and the first store wins, so the value is some thread
        // number from 0 to 3.
        m.LoadOrStore("shared/" + std::to_string(i), t);
        auto v = m.Load(std::to_string(t) + "/" + std::to_string(i));
        EXPECT_EQ(v, i);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      size_t n = 0;
      m.Range([&](const std::string&, const int&) { return ++n, true; });
      // Writers may still be adding keys, so just an upper bound holds here: 4 * 500 + 500 = 2500
      // distinct keys.
      EXPECT_LE(n, size_t(kThreads * kKeys + kKeys));
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(m.Size(), size_t(kThreads * kKeys + kKeys));
  for (int i = 0; i < kKeys; ++i) {
    auto v = m.Load("shared/" + std::to_string(i));
    ASSERT_TRUE(v);
    EXPECT_GE(*v, 0);
    EXPECT_LT(*v, kThreads);
  }
}

}  // namespace
}  // namespace core
