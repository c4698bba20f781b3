/*
 * Drives RotatingWriter on real files in a temporary directory of each test and reads back what it
 * left: the live log and the gzip backups. Rotation work can outlast WriteLine, so the tests call
 * WaitIdle before they list or read backups. Unpacked backups joined in front of the live file
 * show whether lines, their order and the size limit survive rotation. Further tests cover pruning
 * by count and age, leftovers, names, oversized lines, reopening and unusable paths.
 */
#include "sdk/logger/rotating_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace logger {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;

std::string readPlain(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Failures come back as a marker text, so a missing or damaged backup fails the caller's
// comparison. gzread gives 0 at the end and a negative number on error; gzclose is checked too,
// since a stream that stops short may be reported only there.
std::string readGzip(const fs::path& p) {
  gzFile f = gzopen(p.c_str(), "rb");
  if (!f) return "<unreadable>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  int rc = gzclose(f);
  return n < 0 || rc != Z_OK ? "<corrupt>" : out;
}

class RotatingWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("rotation-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Backups left by an earlier run would otherwise be counted by ListBackups.
    fs::remove_all(dir_);
    // The folder sub is not created here, so Open has to make it; tests that plant files first
    // create it themselves.
    path_ = (dir_ / "sub" / "app.log").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // With maxBackups 0 no backup is pruned by count, which the lost-line test depends on. A failed
  // open is recorded as a failure and gives null, so callers assert on the result before they use
  // it.
  std::shared_ptr<RotatingWriter> open(int64_t maxBytes, uint64_t maxBackups = 0, int64_t maxAgeDays = 0) {
    auto w = RotatingWriter::Open(RotationOptions{path_, maxBytes, maxBackups, maxAgeDays});
    EXPECT_TRUE(w.ok()) << w.error().Message();
    return w.ok() ? *w : nullptr;
  }

  // Every line of the live file and of all backups, oldest backup first.
  std::vector<std::string> allLines(const RotatingWriter& w) {
    std::string text;
    // Call WaitIdle first: a backup still waiting for compression would fail the suffix check.
    for (const auto& b : w.ListBackups()) {
      EXPECT_THAT(b, EndsWith(".log.gz"));
      text += readGzip(b);
    }
    text += readPlain(path_);
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(RotatingWriterTest, NoLineLostOrInterleavedAcrossRotations) {
  auto w = open(1000);
  ASSERT_TRUE(w);
  constexpr int kThreads = 4, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) w->WriteLine("line " + std::to_string(t) + " " + std::to_string(i) + " end\n");
    });
  }
  for (auto& th : threads) th.join();
  w->WaitIdle();
  auto backups = w->ListBackups();
  EXPECT_GT(backups.size(), 10u);
  std::map<int, int> next;  // per thread: lines arrive in the order written
  auto lines = allLines(*w);
  for (const auto& line : lines) {
    int t = -1, i = -1;
    char end[4] = {};
    ASSERT_EQ(std::sscanf(line.c_str(), "line %d %d %3s", &t, &i, end), 3) << line;
    EXPECT_STREQ(end, "end");
    // A new map entry starts at 0, so a thread's first line must have number 0; a gap, repeat or
    // swap breaks the count.
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
  }
  EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  // No file grows past the limit.
  EXPECT_LE(fs::file_size(path_), 1000u);
  for (const auto& b : backups) {
    // The limit applies to the text before compression, so the backup is unpacked before it is
    // measured.
    EXPECT_LE(readGzip(b).size(), 1000u);
    // Cutting the 3 characters of ".gz" gives the name the file had before compression.
    EXPECT_FALSE(fs::exists(b.substr(0, b.size() - 3))) << "uncompressed copy left: " << b;
  }
}

TEST_F(RotatingWriterTest, KeepsOnlyTheNewestBackups) {
  auto w = open(100, 2);
  ASSERT_TRUE(w);
  // A line is 2 + 1 + 40 + 1 = 44 bytes. Two make 88 and a third would make 132, over the limit of
  // 100, so the file turns over after every second line.
  for (int i = 0; i < 20; ++i) w->WriteLine(fmt::format("{:02} {}\n", i, std::string(40, 'y')));
  w->WaitIdle();
  auto backups = w->ListBackups();
  ASSERT_EQ(backups.size(), 2u);
  // 2 lines per file: the live file holds 18-19, the kept backups 14-17.
  EXPECT_EQ(readGzip(backups[0]).substr(0, 2), "14");
  EXPECT_EQ(readGzip(backups[1]).substr(0, 2), "16");
  EXPECT_EQ(readPlain(path_).substr(0, 2), "18");
}

TEST_F(RotatingWriterTest, OldBackupsAndLeftoversOnOpen) {
  fs::create_directories(dir_ / "sub");
  // Opened just to learn the names the writer gives its backups.
  auto probe = open(1 << 20);
  ASSERT_TRUE(probe);
  std::string old = probe->BackupName(1000);  // 1970: past any age limit
  // One hour ago, well inside the limit of 7 days used below.
  std::string recent = probe->BackupName(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() -
      3600 * 1000);
  // The probe goes before the files are planted, so the next open is the one that finds them.
  probe.reset();
  std::ofstream(old) << "old\n";
  std::ofstream(recent) << "recent\n";  // left uncompressed by a crash
  std::ofstream(dir_ / "sub" / "app-unrelated.log") << "keep\n";

  // Opening alone does the cleanup, as no line is written. The unrelated file shares the "app-"
  // start but has no time stamp, so it must stay.
  auto w = open(1 << 20, 0, 7);
  ASSERT_TRUE(w);
  w->WaitIdle();
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(old + ".gz"));
  EXPECT_FALSE(fs::exists(recent));
  EXPECT_EQ(readGzip(recent + ".gz"), "recent\n");
  EXPECT_TRUE(fs::exists(dir_ / "sub" / "app-unrelated.log"));
}

TEST_F(RotatingWriterTest, BackupNamesUseUtcStamp) {
  auto w = open(0);
  ASSERT_TRUE(w);
  // 1781524800 seconds after the epoch is noon UTC on 2026-06-15; the last three digits, 123,
  // become the milliseconds.
  EXPECT_EQ(w->BackupName(1781524800123), (dir_ / "sub" / "app-2026-06-15T12-00-00.123.log").string());
}

TEST_F(RotatingWriterTest, OversizedLineGoesWholeIntoFreshFile) {
  auto w = open(10);
  ASSERT_TRUE(w);
  w->WriteLine("short\n");
  std::string big(50, 'z');
  // The live file holds 6 bytes, so it is rotated first and this 51 byte line sits alone in the
  // next file, past the limit of 10. The line after it forces the second rotation.
  w->WriteLine(big + "\n");
  w->WriteLine("after\n");
  w->WaitIdle();
  auto backups = w->ListBackups();
  ASSERT_EQ(backups.size(), 2u);
  EXPECT_EQ(readGzip(backups[0]), "short\n");
  EXPECT_EQ(readGzip(backups[1]), big + "\n");
  EXPECT_EQ(readPlain(path_), "after\n");
}

TEST_F(RotatingWriterTest, AppendsToExistingFile) {
  fs::create_directories(dir_ / "sub");
  std::ofstream(path_) << "before\n";
  {
    // The block ends the writer's life before the file is read.
    auto w = open(1 << 20);
    ASSERT_TRUE(w);
    w->WriteLine("after\n");
  }
  EXPECT_EQ(readPlain(path_), "before\nafter\n");
}

TEST(RotatingWriterOpen, FailsForUnusablePath) {
  EXPECT_FALSE(RotatingWriter::Open(RotationOptions{"", 0, 0, 0}).ok());
  // Nothing can be created under /proc, even by root, so the missing parent directory makes Open
  // fail.
  EXPECT_FALSE(RotatingWriter::Open(RotationOptions{"/proc/no-such-dir/x.log", 0, 0, 0}).ok());
}

}  // namespace
}  // namespace logger
