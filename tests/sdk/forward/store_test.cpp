// The disk store of unsent bus messages: order, exact bytes, limits, and what
// survives a kill.
#include "sdk/forward/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/brokers.h"

namespace forward {
namespace {

using testsupport::TempDir;

Message msg(const std::string& device, const std::string& body) {
  return Message{{"data", "p", "t", device}, core::Bytes(body.begin(), body.end())};
}

std::string body(const Kept& k) { return std::string(k.message.payload.begin(), k.message.payload.end()); }

std::unique_ptr<Store> open(const std::filesystem::path& dir, Limits limits = {}) {
  auto s = Store::Open(dir, limits);
  EXPECT_TRUE(s.ok()) << s.error().Message();
  return s.ok() ? std::move(s).value() : nullptr;
}

TEST(Store, KeepsExactBytesAndTopicsOldestFirst) {
  TempDir dir("store");
  auto s = open(dir.path() / "buf");
  ASSERT_TRUE(s);
  // Bytes a text column would mangle: NUL, invalid UTF-8, a quote.
  const std::string binary("{\"v\":\0\xff\"}", 10);
  ASSERT_TRUE(s->Append({msg("d1", "a"), msg("d2", binary)}, 1000).ok());
  ASSERT_TRUE(s->Append({Message{{"warningStorage", "p", "t/x", "d\"3"}, {}}}, 2000).ok());

  auto all = s->Oldest(10);
  ASSERT_TRUE(all.ok()) << all.error().Message();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ(body((*all)[0]), "a");
  EXPECT_EQ(body((*all)[1]), binary);
  EXPECT_EQ((*all)[1].message.topic, (std::vector<std::string>{"data", "p", "t", "d2"}));
  EXPECT_EQ((*all)[2].message.topic, (std::vector<std::string>{"warningStorage", "p", "t/x", "d\"3"}));
  EXPECT_TRUE((*all)[0].id < (*all)[1].id && (*all)[1].id < (*all)[2].id);
  EXPECT_EQ((*all)[2].keptMs, 2000);

  auto after = s->Oldest(1, (*all)[0].id);
  ASSERT_TRUE(after.ok());
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].id, (*all)[1].id);

  const Stats before = s->stats();
  EXPECT_EQ(before.messages, 3u);
  EXPECT_EQ(before.bytes, SizeOf(msg("d1", "a")) + SizeOf(msg("d2", binary)) + SizeOf((*all)[2].message));
  EXPECT_EQ(before.oldestMs, 1000);

  // Accepted out of order: the middle one first, an unknown id ignored.
  ASSERT_FALSE(s->Remove({(*all)[1].id, 999999}));
  ASSERT_FALSE(s->Remove({(*all)[0].id}));
  auto left = s->Oldest(10);
  ASSERT_TRUE(left.ok());
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].id, (*all)[2].id);
  EXPECT_EQ(s->stats().messages, 1u);
  EXPECT_EQ(s->stats().bytes, SizeOf((*all)[2].message));
  EXPECT_EQ(s->stats().oldestMs, 2000);
}

TEST(Store, LimitsDropTheOldestAndCountThem) {
  struct Case {
    const char* name;
    Limits limits;
    std::vector<std::pair<int64_t, int>> appends;  // (now, messages of 100 bytes + topic)
    uint64_t wantDropped;
    uint64_t wantLeft;
  };
  const uint64_t each = SizeOf(msg("d", std::string(100, 'x')));
  const Case cases[] = {
      {"under both limits", {10 * each, std::chrono::hours(1)}, {{1000, 5}, {2000, 5}}, 0, 10},
      {"bytes: one over drops one", {10 * each, std::chrono::hours(1)}, {{1000, 5}, {2000, 6}}, 1, 10},
      {"bytes: a batch larger than the limit keeps its newest", {3 * each, std::chrono::hours(1)}, {{1000, 5}}, 2, 3},
      {"age: older than maxAge at the next append",
       {1000 * each, std::chrono::seconds(10)},
       {{1000, 4}, {5000, 2}, {12000, 1}},
       4,
       3},
      {"age: exactly maxAge old stays", {1000 * each, std::chrono::seconds(10)}, {{1000, 4}, {11000, 1}}, 0, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("store");
    auto s = open(dir.path(), c.limits);
    ASSERT_TRUE(s);
    uint64_t dropped = 0;
    int seq = 0;
    for (auto [now, n] : c.appends) {
      std::vector<Message> batch;
      for (int i = 0; i < n; ++i) {
        std::string b = std::to_string(seq++);
        b.resize(100, 'x');
        batch.push_back(msg("d", b));
      }
      auto r = s->Append(batch, now);
      ASSERT_TRUE(r.ok()) << r.error().Message();
      dropped += r->messages;
    }
    EXPECT_EQ(dropped, c.wantDropped);
    EXPECT_EQ(s->stats().messages, c.wantLeft);
    EXPECT_EQ(s->stats().bytes, c.wantLeft * each);
    // What is left is the newest, in order.
    auto left = s->Oldest(100);
    ASSERT_TRUE(left.ok());
    ASSERT_EQ(left->size(), c.wantLeft);
    for (size_t i = 0; i < left->size(); ++i) {
      EXPECT_EQ(std::stoi(body((*left)[i])), seq - static_cast<int>(c.wantLeft) + static_cast<int>(i));
    }
  }
}

TEST(Store, ExpireWithoutAppendDropsOnlyTheOld) {
  TempDir dir("store");
  auto s = open(dir.path(), {1 << 20, std::chrono::seconds(10)});
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Append({msg("d", "old1"), msg("d", "old2")}, 1000).ok());
  ASSERT_TRUE(s->Append({msg("d", "young")}, 8000).ok());
  auto r = s->Expire(15000);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->messages, 2u);
  EXPECT_EQ(r->bytes, SizeOf(msg("d", "old1")) * 2);
  EXPECT_EQ(s->stats().messages, 1u);
  EXPECT_EQ(s->stats().oldestMs, 8000);
}

TEST(Store, ReopenKeepsWhatWasCommittedAndForgetsWhatWasRemoved) {
  TempDir dir("store");
  int64_t firstId = 0;
  {
    auto s = open(dir.path());
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->Append({msg("d1", "one"), msg("d2", "two"), msg("d3", "three")}, 1000).ok());
    auto all = s->Oldest(10);
    ASSERT_TRUE(all.ok());
    firstId = (*all)[0].id;
    ASSERT_FALSE(s->Remove({firstId}));
  }
  auto s = open(dir.path());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->stats().messages, 2u);
  EXPECT_EQ(s->stats().bytes, SizeOf(msg("d2", "two")) + SizeOf(msg("d3", "three")));
  ASSERT_TRUE(s->Append({msg("d4", "four")}, 2000).ok());
  auto all = s->Oldest(10);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ(body((*all)[0]), "two");
  EXPECT_EQ(body((*all)[2]), "four");
  // Ids are never reused, so order by id stays the order of keeping.
  EXPECT_GT((*all)[2].id, (*all)[1].id);
}

// A child appends batches and reports each commit on a pipe; it is killed
// with SIGKILL in the middle of its writes. Every reported batch must be there
// after reopening, each message whole, in order; at most the batch in flight
// may be there too, and then all of it.
TEST(Store, SigkillMidWritesLosesNoCommittedBatchAndTearsNoRecord) {
  TempDir dir("store");
  constexpr int kBatch = 50;
  const std::string pad(2000, 'p');
  auto payloadOf = [&](int seq) { return std::to_string(seq) + ":" + pad; };
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    auto s = Store::Open(dir.path(), {});
    if (!s) _exit(3);
    for (int b = 0;; ++b) {
      std::vector<Message> batch;
      for (int i = 0; i < kBatch; ++i) batch.push_back(msg("d", payloadOf(b * kBatch + i)));
      if (!(*s)->Append(batch, 1000 + b)) _exit(4);
      if (write(fds[1], &b, sizeof b) != sizeof b) _exit(5);
    }
  }
  close(fds[1]);
  int committed = -1;
  for (int i = 0; i < 20; ++i) ASSERT_EQ(read(fds[0], &committed, sizeof committed), sizeof committed);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own: " << status;
  // Commits reported after the 20th read are in the pipe.
  int more;
  while (read(fds[0], &more, sizeof more) == sizeof more) committed = more;
  close(fds[0]);

  auto s = open(dir.path());
  ASSERT_TRUE(s);
  auto all = s->Oldest(1 << 20);
  ASSERT_TRUE(all.ok()) << all.error().Message();
  const size_t reported = static_cast<size_t>(committed + 1) * kBatch;
  ASSERT_TRUE(all->size() == reported || all->size() == reported + kBatch) << all->size() << " vs " << reported;
  for (size_t i = 0; i < all->size(); ++i) {
    ASSERT_EQ(body((*all)[i]), payloadOf(static_cast<int>(i))) << i;
  }
  EXPECT_EQ(s->stats().messages, all->size());
}

TEST(Store, AFolderThatCannotBeWrittenIsAClearError) {
  TempDir dir("store");
  const auto file = dir.path() / "a-file";
  { std::ofstream(file) << "x"; }
  auto underFile = Store::Open(file / "buf", {});
  ASSERT_FALSE(underFile.ok());
  EXPECT_NE(underFile.error().Message().find((file / "buf").string()), std::string::npos)
      << underFile.error().Message();
  EXPECT_NE(underFile.error().Message().find("Not a directory"), std::string::npos) << underFile.error().Message();

  // Read-only: a read-only mount when we may mount (root ignores modes),
  // otherwise a folder without write permission.
  const auto ro = dir.path() / "ro";
  std::filesystem::create_directories(ro);
  bool mounted = false;
  if (geteuid() == 0) {
    mounted = testsupport::Run({"mount", "-t", "tmpfs", "-o", "ro,size=1m", "tmpfs", ro.string()}).status == 0;
    if (!mounted) GTEST_SKIP() << "root without the right to mount: no way to make a folder unwritable";
  } else {
    std::filesystem::permissions(ro, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  }
  auto r = Store::Open(ro, {});
  if (mounted) testsupport::Run({"umount", ro.string()});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find((ro / "kept.sqlite").string()), std::string::npos) << r.error().Message();
  EXPECT_TRUE(r.error().Message().find("Read-only") != std::string::npos ||
              r.error().Message().find("Permission denied") != std::string::npos)
      << r.error().Message();
}

// A filesystem smaller than maxBytes: appends go on, the oldest make room,
// the count of dropped messages says how many. Large points on a small disk,
// and small points on a tiny one (where the log and the page overhead weigh
// most).
TEST(Store, ATinyFilesystemDropsTheOldestInsteadOfFailing) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  struct Case {
    const char* size;
    size_t payload;
    int batches;  // of 10 messages: four times the filesystem or more
  };
  for (const Case& c : {Case{"2m", 8000, 100}, Case{"256k", 150, 800}}) {
    SCOPED_TRACE(c.size);
    TempDir dir("store");
    testsupport::Tmpfs tiny(dir.path() / "tiny", std::string("size=") + c.size);
    if (!tiny.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    const auto& fs = tiny.path();

    auto s = open(fs, {256ull << 20, std::chrono::hours(24)});
    ASSERT_TRUE(s);
    const std::string pad(c.payload, 'z');
    uint64_t dropped = 0;
    int failures = 0;
    std::string lastError;
    for (int b = 0; b < c.batches; ++b) {
      std::vector<Message> batch;
      for (int i = 0; i < 10; ++i) batch.push_back(msg("d", std::to_string(b * 10 + i) + ":" + pad));
      auto r = s->Append(batch, 1000 + b);
      if (r) {
        dropped += r->messages;
      } else {
        ++failures;
        lastError = r.error().Message();
      }
    }
    // A failure now and then while the bound is learned is allowed, a store
    // that stops taking messages is not.
    EXPECT_LT(failures, c.batches / 10) << lastError;
    if (failures) {
      EXPECT_NE(lastError.find(fs.string()), std::string::npos) << lastError;
    }
    EXPECT_GT(dropped, 0u);
    auto left = s->Oldest(1 << 20);
    ASSERT_TRUE(left.ok()) << left.error().Message();
    ASSERT_FALSE(left->empty());
    // The newest batch is there, whole, and what is left is in order.
    EXPECT_TRUE(body(left->back()) == std::to_string(c.batches * 10 - 1) + ":" + pad)
        << body(left->back()).substr(0, 10);
    for (size_t i = 1; i < left->size(); ++i) EXPECT_LT((*left)[i - 1].id, (*left)[i].id);
    EXPECT_EQ(s->stats().messages, left->size());
  }
}

TEST(Store, OnlyFullDiskCodesCountAsNoRoom) {
  const std::pair<int, bool> cases[] = {
      {SQLITE_FULL, true},          {SQLITE_IOERR_WRITE, true}, {SQLITE_IOERR_FSYNC, true},
      {SQLITE_IOERR_ACCESS, false}, {SQLITE_IOERR_READ, false}, {SQLITE_IOERR_SHORT_READ, false},
      {SQLITE_BUSY, false},         {SQLITE_CORRUPT, false},    {SQLITE_READONLY, false},
  };
  for (auto [code, want] : cases) EXPECT_EQ(NoRoom(code), want) << sqlite3_errstr(code) << " (" << code << ")";
}

// A disk filled by someone else while the store is at its bound: making room
// for a new batch needs a write too, which the full disk refuses. The oldest
// kept messages must still give way to the new ones.
TEST(Store, ADiskFilledByOthersStillDropsTheOldestForTheNew) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  TempDir dir("store");
  testsupport::Tmpfs full(dir.path() / "full", "size=2m");
  if (!full.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const auto& fs = full.path();

  const std::string pad(1000, 'z');
  auto batchOf = [&](int first) {
    std::vector<Message> batch;
    for (int i = 0; i < 10; ++i) batch.push_back(msg("d", fmt::format("{:05}:{}", first + i, pad)));
    return batch;
  };
  const uint64_t limit = 100 * SizeOf(batchOf(0)[0]);
  int seq = 0;
  {
    auto s = open(fs / "buf", {limit, std::chrono::hours(24)});
    ASSERT_TRUE(s);
    for (; seq < 100; seq += 10) ASSERT_TRUE(s->Append(batchOf(seq), 1000).ok());
  }
  // Reopened at its bound (closing folded the log into the database), then
  // the rest of the disk is taken by another file.
  auto s = open(fs / "buf", {limit, std::chrono::hours(24)});
  ASSERT_TRUE(s);
  ASSERT_EQ(s->stats().messages, 100u);
  {
    std::ofstream filler(fs / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), block.size())) filler.flush();
  }
  struct statvfs st {};
  ASSERT_EQ(statvfs(fs.c_str(), &st), 0);
  ASSERT_LT(st.f_bavail, 2u) << "the disk is not full";

  uint64_t dropped = 0;
  for (int b = 0; b < 20; ++b, seq += 10) {
    auto r = s->Append(batchOf(seq), 2000 + b);
    ASSERT_TRUE(r.ok()) << "batch " << b << ": " << r.error().Message();
    dropped += r->messages;
  }
  EXPECT_GE(dropped, 200u);
  auto left = s->Oldest(1 << 20);
  ASSERT_TRUE(left.ok()) << left.error().Message();
  ASSERT_FALSE(left->empty());
  EXPECT_EQ(body(left->back()), fmt::format("{:05}:{}", seq - 1, pad));
  for (size_t i = 1; i < left->size(); ++i) EXPECT_LT((*left)[i - 1].id, (*left)[i].id);
  EXPECT_EQ(s->stats().messages, left->size());
  EXPECT_LE(s->stats().bytes, limit);
}

}  // namespace
}  // namespace forward
