/*
 * Writes through loggers into an in-memory capture and reads the lines back to check format,
 * level, fields and behaviour under threads. One group of tests goes through the process default
 * logger, which a fixture points at the capture and afterwards moves back to stderr; another
 * builds its own loggers and leaves the default alone. The sink selection test looks at the type
 * of sink made from a configuration rather than at its output. The death tests work in a child
 * process, since a fatal call ends the process and one case needs a default logger that nothing
 * has configured.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "capture.h"
#include "sdk/logger/rotating_writer.h"

namespace logger {
namespace {

using ::testing::ElementsAre;
using ::testing::ExitedWithCode;
using ::testing::StartsWith;

// Points the process default logger at a capture for one test.
class DefaultLoggerTest : public ::testing::Test {
 protected:
  void Init(const std::string& format, LogLevel level = 4, Syslog syslog = {}) {
    Config cfg;
    cfg.Format = format;
    cfg.Level = level;
    cfg.Syslog = std::move(syslog);
    InitLoggerWithSink(cfg, cap_.sink);
  }
  // The default logger outlives the test, so it is moved off the capture before cap_ and its
  // stream are destroyed.
  void TearDown() override { InitLoggerWithSink(Config{}, std::make_shared<FileSink>(stderr)); }
  test::Capture cap_;
};

TEST_F(DefaultLoggerTest, FormatSelection) {
  struct Case {
    std::string format;
    std::string prefix;
  };
  // The name is matched exactly: "json" alone gives JSON, while "JSON" and the empty name fall
  // back to text.
  const Case cases[] = {{"json", "{\"time\":"}, {"JSON", "time="}, {"text", "time="}, {"", "time="}};
  for (const Case& c : cases) {
    // Emptied for each case, because the lines of all cases gather in the same stream and exactly
    // one is expected.
    cap_.os.str("");
    Init(c.format);
    Infof("x");
    ASSERT_EQ(cap_.Lines().size(), 1u) << c.format;
    EXPECT_THAT(cap_.Lines()[0], StartsWith(c.prefix)) << c.format;
  }
}

TEST_F(DefaultLoggerTest, PackageFunctionsShareTheDefault) {
  Init("json", 4, Syslog{"svc", "proj"});
  Logger early;  // taken before the level change: must follow it
  Debugf("hidden");
  // The default starts at level 4, which drops the first Debugf; after the change to 5 the same
  // kind of call passes. That leaves three lines: debug, warning and error.
  SetLevel(5);
  EXPECT_TRUE(IsLevelEnabled(Level::Debug));
  EXPECT_TRUE(early.IsLevelEnabled(Level::Debug));
  early.Debugf("shown {}", 1);
  WithContext(NewTableContext(core::Context(), "t1")).Warnf("w");
  Errorln("e", 2);
  auto lines = cap_.Lines();
  ASSERT_EQ(lines.size(), 3u);
  auto debug = nlohmann::ordered_json::parse(lines[0]);
  EXPECT_EQ(debug["msg"], "shown 1");
  auto warn = nlohmann::ordered_json::parse(lines[1]);
  // The line's own members come first, then those of the syslog settings, then the table taken
  // from the context. The check needs ordered_json, as plain nlohmann::json sorts its keys.
  EXPECT_THAT(test::Keys(warn), ElementsAre("time", "level", "msg", "logType", "service", "projectId", "table"));
  EXPECT_EQ(warn["projectId"], "proj");
  EXPECT_EQ(nlohmann::json::parse(lines[2])["msg"], "e 2");
}

// The driver reconfigures its log while the bus and PLC threads write. Each
// line must land whole in one of the outputs; under the thread sanitizer the
// swap of outputs must not race the writers.
TEST_F(DefaultLoggerTest, ReconfiguredWhileOthersWriteEveryLineLandsWholeOnce) {
  test::Capture other;
  Init("json");
  constexpr int kThreads = 4, kLines = 500;
  std::atomic<int> writing{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) Infof("{}:{}", t, i);
      // Counted down only after a thread's last line, so the loop below keeps swapping outputs for
      // as long as anything is being written.
      writing.fetch_sub(1);
    });
  }
  Config cfg;
  cfg.Format = "json";
  for (int swaps = 0; writing.load() > 0; ++swaps) {
    // Even rounds switch to the second capture and odd rounds back to the first, so the lines end
    // up spread over both.
    InitLoggerWithSink(cfg, swaps % 2 == 0 ? other.sink : cap_.sink);
  }
  // The captures are read without a lock, so all writers must have finished first.
  for (auto& th : threads) th.join();
  // A multiset keeps duplicates: a line written to both outputs would count as 2, and a lost one
  // as 0. The total expected is 4 * 500 = 2000.
  std::multiset<std::string> seen;
  for (const test::Capture* c : {&cap_, &other}) {
    for (const auto& line : c->Lines()) {
      // With exceptions turned off, a torn line gives a discarded value, and the test can fail
      // showing its text.
      auto j = nlohmann::json::parse(line, nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << line;
      seen.insert(j["msg"].get<std::string>());
    }
  }
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) EXPECT_EQ(seen.count(fmt::format("{}:{}", t, i)), 1u);
  }
}

TEST(LoggerOps, LnJoinsWithBlanksAndDropsTrailingBreak) {
  test::Capture cap;
  Logger log = cap.Make("json");
  log.Infoln("a", 1, "b\n");
  log.Println("solo");
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["msg"], "a 1 b");
  EXPECT_EQ(nlohmann::json::parse(lines[1])["msg"], "solo");
}

TEST(LoggerOps, ContextLineAttachesFieldsOnce) {
  test::Capture cap;
  Logger log = cap.Make("json").WithField({{"k", "v"}});
  // The module belongs to this one line. The next line comes from the same logger and must carry
  // only "k".
  log.InfoContext(NewModuleContext(core::Context(), "m"), "with {}", "ctx");
  log.Infof("plain");
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(test::Keys(nlohmann::ordered_json::parse(lines[0])), ElementsAre("time", "level", "msg", "k", "module"));
  EXPECT_THAT(test::Keys(nlohmann::ordered_json::parse(lines[1])), ElementsAre("time", "level", "msg", "k"));
}

TEST(LoggerOps, ConcurrentLinesNeverInterleave) {
  test::Capture cap;
  Logger log = cap.Make("json");
  constexpr int kThreads = 8, kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Every thread derives its own logger, but all of them write to the one sink of cap.
      Logger mine = log.WithContext(NewTableContext(core::Context(), "t" + std::to_string(t)));
      for (int i = 0; i < kLines; ++i) mine.Infof("{}:{} {}", t, i, std::string(64, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> seen;
  for (const auto& line : cap.Lines()) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    std::string msg = j["msg"];
    // For a message such as "3:17 xxx" the part before the colon is "3", so the table must be
    // "t3". Fields leaking from one thread's logger into another's would show here.
    EXPECT_EQ(j["table"], "t" + msg.substr(0, msg.find(':')));
    seen.insert(msg.substr(0, msg.find(' ')));
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST(NewSink, OutputSelection) {
  auto dir = std::filesystem::path(::testing::TempDir()) / "logger-newsink";
  // Removed beforehand too, so a log file left by an earlier run cannot satisfy the existence
  // check below.
  std::filesystem::remove_all(dir);
  struct Case {
    std::string output, file;
    std::FILE* want;  // nullptr: the rotating file
  };
  // An unknown output and a "file" output without a path both fall back to stdout.
  const Case cases[] = {
      {"stdout", "", stdout},
      {"stderr", "", stderr},
      {"other", "", stdout},
      {"file", "", stdout},
      {"file", (dir / "a.log").string(), nullptr},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.Output = c.output;
    cfg.OutputFile = c.file;
    auto sink = NewSink(cfg);
    if (c.want) {
      auto* fs = dynamic_cast<FileSink*>(sink.get());
      ASSERT_NE(fs, nullptr) << c.output;
      EXPECT_EQ(fs->file(), c.want) << c.output;
    } else {
      EXPECT_NE(dynamic_cast<RotatingWriter*>(sink.get()), nullptr);
      // Nothing has been logged yet: making the sink is enough to create the file.
      EXPECT_TRUE(std::filesystem::exists(c.file));
    }
  }
  std::filesystem::remove_all(dir);
}

// The death tests re-run the binary so the default logger is the untouched one.
TEST(DefaultLoggerDeathTest, TextAtInfoOnStderrBeforeInit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is anchored at both ends, so a line from the Debugf call would make it fail.
  EXPECT_EXIT(
      {
        Debugf("hidden");
        Infof("shown {}", 1);
        std::_Exit(0);
      },
      ExitedWithCode(0), "^time=[-0-9T:.Z+]+ level=INFO msg=\"shown 1\"\n$");
}

TEST(DefaultLoggerDeathTest, FatalWritesThenExitsWithOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(Fatalf("stop {}", "now"), ExitedWithCode(1), "level=ERROR msg=\"stop now\"");
  Config cfg;
  cfg.Format = "json";
  // Death tests match against stderr only, hence a sink on stderr instead of a capture.
  EXPECT_EXIT(NewLogger(cfg, std::make_shared<FileSink>(stderr)).Fatalln("bye", 2), ExitedWithCode(1),
              "\"level\":\"ERROR\",\"msg\":\"bye 2\"");
}

}  // namespace
}  // namespace logger
