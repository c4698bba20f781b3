/*
 * Checks how a configured number becomes a severity threshold and how loggers apply it. Each
 * filtering case writes one line per severity into its own memory capture and reads back what got
 * through. The threshold is shared state: loggers derived from one another see a change made
 * through either.
 */
#include <gtest/gtest.h>

#include "capture.h"

namespace logger {
namespace {

TEST(GetLevel, MapsConfiguredNumbers) {
  struct Case {
    LogLevel configured;
    Level want;
  };
  // 0 to 2 all mean Error, and a number above 5 falls back to Info, up to the largest 32-bit
  // value; 6 is therefore less verbose than 5.
  const Case cases[] = {
      {0, Level::Error}, {1, Level::Error}, {2, Level::Error}, {3, Level::Warn},
      {4, Level::Info},  {5, Level::Debug}, {6, Level::Info},  {4294967295u, Level::Info},
  };
  for (const Case& c : cases) EXPECT_EQ(getLevel(c.configured), c.want) << "level " << c.configured;
}

TEST(LoggerLevel, FiltersLinesBelowTheLevel) {
  struct Case {
    LogLevel configured;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {1, {"e"}}, {3, {"w", "e"}}, {4, {"i", "w", "e"}}, {5, {"d", "i", "w", "e"}}, {6, {"i", "w", "e"}},
  };
  for (const Case& c : cases) {
    test::Capture cap;
    Logger log = cap.Make("json", c.configured);
    log.Debugf("d");
    log.Infof("i");
    log.Warnf("w");
    log.Errorf("e");
    std::vector<std::string> msgs;
    for (const auto& line : cap.Lines()) msgs.push_back(nlohmann::json::parse(line)["msg"]);
    EXPECT_EQ(msgs, c.written) << "level " << c.configured;
  }
}

TEST(LoggerLevel, CopiesShareTheLevel) {
  test::Capture cap;
  Logger log = cap.Make("json", 4);
  // Derived in two steps, so the shared level has to survive both WithContext and NewData.
  Logger child = log.WithContext(NewTableContext(core::Context(), "t1")).NewData("x");
  EXPECT_FALSE(child.IsLevelEnabled(Level::Debug));
  log.SetLevel(5);
  EXPECT_TRUE(child.IsLevelEnabled(Level::Debug));
  // Changing the child must reach the parent too: at 3 it still passes Warn but drops Info.
  child.SetLevel(3);
  EXPECT_FALSE(log.IsLevelEnabled(Level::Info));
  EXPECT_TRUE(log.IsLevelEnabled(Level::Warn));
}

TEST(LoggerLevel, LevelNamesInLines) {
  test::Capture cap;
  Logger log = cap.Make("json", 5);
  log.Debugln("a");
  // Println has no severity in its name and is written as INFO.
  log.Println("b");
  log.Warnln("c");
  log.Errorln("d");
  std::vector<std::string> levels;
  for (const auto& line : cap.Lines()) levels.push_back(nlohmann::json::parse(line)["level"]);
  EXPECT_EQ(levels, (std::vector<std::string>{"DEBUG", "INFO", "WARN", "ERROR"}));
}

}  // namespace
}  // namespace logger
