/*
 * Checks the run log envelope that Application publishes: its topic parts and a payload made of a
 * message and a time. The tests log through app_ and read back what the fixture's bus recorded,
 * matching the time by shape alone so the clock does not matter.
 */
#include <cmath>
#include <regex>

#include "fixture.h"

namespace runtime::testing {
namespace {

using nlohmann::json;

// regex_match must cover the whole payload, so group 1 is the raw JSON text of the message, with
// its quotes if it is a string.
const std::regex kRunLog(R"(\{"message":(.*),"time":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"\})");

using RunLogTest = AppTest;

TEST_F(RunLogTest, LevelledTopicsAndMessageForm) {
  struct Case {
    void (Application::*op)(const std::string&, const std::string&, const core::Value&);
    const char* level;
  };
  for (auto c : std::initializer_list<Case>{{&Application::LogDebug, "debug"},
                                            {&Application::LogInfo, "info"},
                                            {&Application::LogWarn, "warn"},
                                            {&Application::LogError, "error"}}) {
    (app_.*c.op)("t", "d", core::Value("x"));
    auto m = bus->Messages();
    // back() on an empty vector is undefined, so the test stops here if nothing was sent.
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.back().topic, (std::vector<std::string>{"logs", "p", c.level, "t", "d"}));
    std::smatch match;
    ASSERT_TRUE(std::regex_match(m.back().payload, match, kRunLog)) << m.back().payload;
    EXPECT_EQ(match[1].str(), R"("x")");
  }
}

TEST_F(RunLogTest, MessageKeepsItsOwnKind) {
  app_.Log("custom", core::Value(core::Map{{"z", core::Value(int8_t(1))}, {"a", core::Value(true)}}));
  app_.LogInfo("t", "d", core::Value(2.5));
  auto m = bus->Messages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].topic, (std::vector<std::string>{"logs", "custom"}));
  std::smatch match;
  ASSERT_TRUE(std::regex_match(m[0].payload, match, kRunLog));
  // The keys went in as z, a and come out sorted; the int8_t must print as a number, not as a
  // character.
  EXPECT_EQ(match[1].str(), R"({"a":true,"z":1})");
  ASSERT_TRUE(std::regex_match(m[1].payload, match, kRunLog));
  EXPECT_EQ(match[1].str(), "2.5");
}

TEST_F(RunLogTest, UnserialisableMessageSendsNothing) {
  // JSON has no form for NaN or infinity, even nested in a list.
  app_.LogError("t", "d", core::Value(std::nan("")));
  app_.Log("x", core::Value(core::List{core::Value(INFINITY)}));
  EXPECT_TRUE(bus->Messages().empty());
}

TEST_F(RunLogTest, BusFailureStaysSilentAndBounded) {
  bus->FailWith(core::New("down"));
  app_.LogInfo("t", "d", core::Value("x"));
  auto m = bus->Messages();
  // The bus records the attempt although it fails, so a size of one also rules out a retry.
  ASSERT_EQ(m.size(), 1u);
  // A stalled bus must not hold the caller for ever.
  EXPECT_TRUE(m[0].hadDeadline);
}

}  // namespace
}  // namespace runtime::testing
