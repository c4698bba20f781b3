// The status page's JSON: every field the page reads, texts escaped by the
// platform writer, times null until they happened, histories oldest first.
#include "sdk/runtime/status/views.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace runtime::status {
namespace {

using json = nlohmann::json;

// Tag order matters to the tests below: index 0 is "level", index 1 is "run". Counters, samples
// and error keep their defaults, so each test sets just what it checks.
DeviceView view(std::string device) {
  DeviceView v;
  v.info = {"t1", std::move(device), "10.0.0.5:102", 500, {{"level", "VW20", "INT"}, {"run", "I0.3", "BOOL"}}};
  return v;
}

TEST(StatusViews, StatusJsonRows) {
  // Two devices with opposite states: "pump" has polled and has no error, "fan" has never
  // succeeded and carries an error. Each nullable time is thus seen once as a number and once as
  // null.
  DeviceView up = view("pump");
  up.counters.up = true;
  up.counters.lastSuccess = 1700000000.5;
  up.counters.lastRequests = 2;
  up.counters.tagsRead = 40;
  up.counters.tagsRefused = 3;
  up.counters.succeeded = 118;
  up.counters.failed = 2;
  up.lastPollSeconds = 0.004;
  up.pollsLastMinute = 120;
  DeviceView down = view("fan");
  down.error = "dial tcp 10.0.0.6:102: connection refused";
  down.advice = "check the port";
  down.errorAt = 1700000001;
  LinkMetrics::Snapshot link;
  link.streamsOpen = 7;
  // The counter is indexed by the enum and the page's list keeps that order, so this 1 has to come
  // out at /link/streams/1, named "start".
  link.served[static_cast<size_t>(LinkStream::Start)] = 1;
  link.healthFailures = 2;
  link.lastHealthCheck = 1700000002;
  link.lastHealthOk = true;
  // The unnamed arguments are positional: {10, 1} is what the bus published and failed, the empty
  // text means the bus has no problem, and the last number becomes /now.
  const std::string text = StatusJson({up, down}, {10, 1}, "", link, {3600, "v4.0.9", 12 << 20, 9}, 1700000003);
  auto j = json::parse(text);

  struct Case {
    const char* pointer;
    json want;
  } cases[] = {
      {"/now", 1700000003},
      {"/devices/0/table", "t1"},
      {"/devices/0/device", "pump"},
      {"/devices/0/address", "10.0.0.5:102"},
      {"/devices/0/intervalMs", 500},
      {"/devices/0/connected", true},
      {"/devices/0/lastSuccess", 1700000000.5},
      {"/devices/0/lastPollSeconds", 0.004},
      {"/devices/0/pollsLastMinute", 120},
      {"/devices/0/pollsSucceeded", 118},
      {"/devices/0/pollsFailed", 2},
      {"/devices/0/requestsPerPoll", 2},
      {"/devices/0/tagsRead", 40},
      {"/devices/0/tagsRefused", 3},
      {"/devices/0/error", ""},
      {"/devices/0/errorAt", nullptr},
      {"/devices/1/connected", false},
      {"/devices/1/lastSuccess", nullptr},
      {"/devices/1/error", "dial tcp 10.0.0.6:102: connection refused"},
      {"/devices/1/advice", "check the port"},
      {"/devices/1/errorAt", 1700000001},
      {"/bus/connected", true},
      {"/bus/published", 10},
      {"/bus/failed", 1},
      {"/link/streamsOpen", 7},
      {"/link/streams/1/name", "start"},
      {"/link/streams/1/requests", 1},
      {"/link/streams/6/name", "httpProxy"},
      {"/link/healthFailures", 2},
      {"/link/lastHealthCheck", 1700000002},
      {"/link/lastHealthOk", true},
      {"/process/uptimeSeconds", 3600},
      {"/process/version", "v4.0.9"},
      {"/process/residentBytes", 12 << 20},
      {"/process/threads", 9},
  };
  // at() throws when the pointer leads nowhere, so a field missing from the JSON fails the test
  // even where null is expected.
  for (const auto& c : cases) EXPECT_EQ(j.at(json::json_pointer(c.pointer)), c.want) << c.pointer;
  // Streams without a request are listed too: one kind was counted above, yet seven rows are
  // expected.
  EXPECT_EQ(j["link"]["streams"].size(), 7u);
}

TEST(StatusViews, BusProblemShowsAsDisconnected) {
  // A problem text that is not empty is what turns "connected" false. The default link snapshot
  // has had no health check, hence the null time.
  auto j = json::parse(StatusJson({}, {}, "bus down", {}, {}, 1));
  EXPECT_EQ(j["bus"]["connected"], false);
  EXPECT_EQ(j["bus"]["problem"], "bus down");
  EXPECT_EQ(j["link"]["lastHealthCheck"], nullptr);
  EXPECT_TRUE(j["devices"].empty());
}

// Texts from the configuration or the PLC never reach the page as markup:
// the writer escapes what an HTML parser would act on.
TEST(StatusViews, TextsAreEscaped) {
  struct Case {
    std::string text;
    // Looked for in the raw JSON, before parsing. The quote case needs its whole text, since JSON
    // is full of quotes: a backslash before the inner one breaks the match.
    const char* mustNotContain;
  } cases[] = {
      {"<script>alert(1)</script>", "<"},
      {"a&b", "&"},
      {"quote\"break", "quote\"break"},
      {"line\nbreak", "\n"},
      {"</tbody>", ">"},
  };
  for (const auto& c : cases) {
    DeviceView d = view(c.text);
    d.error = c.text;
    d.info.tags[0].id = c.text;
    // Both documents are joined so that one search covers the device name, the error and the tag
    // id in each.
    const std::string s = StatusJson({d}, {}, "", {}, {}, 1) + DeviceJson(d, 1);
    const std::string inner = s.substr(1, s.size() - 2);
    EXPECT_EQ(inner.find(c.mustNotContain), std::string::npos) << s;
    // Parsing has to give back the exact text, so escaping may change the spelling in the JSON but
    // must not drop or replace characters.
    auto j = json::parse(StatusJson({d}, {}, "", {}, {}, 1));
    EXPECT_EQ(j["devices"][0]["device"], c.text);
    EXPECT_EQ(json::parse(DeviceJson(d, 1))["tags"][0]["id"], c.text);
  }
}

TEST(StatusViews, DeviceJsonWithoutSamplesHasNulls) {
  // The tag rows come from the device's configuration, so both appear although no sample exists.
  auto j = json::parse(DeviceJson(view("pump"), 5));
  ASSERT_EQ(j["tags"].size(), 2u);
  EXPECT_EQ(j["tags"][1]["id"], "run");
  EXPECT_EQ(j["tags"][1]["address"], "I0.3");
  EXPECT_EQ(j["tags"][1]["type"], "BOOL");
  EXPECT_EQ(j["tags"][1]["raw"], nullptr);
  EXPECT_EQ(j["tags"][1]["published"], nullptr);
  EXPECT_EQ(j["tags"][1]["history"], json::array());
}

TEST(StatusViews, DeviceJsonValuesAndHistory) {
  // JSON has no NaN, so a NaN has to come out as null, both in a history and as a raw value.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    core::Value raw, published;
    std::vector<double> pushed;  // in order
    json wantRaw, wantPublished, wantHistory;
  } cases[] = {
      {"int", core::Value(int16_t{-3}), core::Value(-0.3), {1, 2, -3}, -3, -0.3, json::array({1, 2, -3})},
      {"gap", core::Value(true), core::Value(1.0), {1, nan, 1}, true, 1, json::array({1, nullptr, 1})},
      {"text", core::Value("ab<"), core::Value("ab<"), {nan}, "ab<", "ab<", json::array({nullptr})},
      {"nan value", core::Value(nan), core::Value(), {nan}, nullptr, nullptr, json::array({nullptr})},
  };
  for (const auto& c : cases) {
    DeviceView d = view("pump");
    TagSample s;
    s.raw = c.raw;
    s.published = c.published;
    for (double v : c.pushed) {
      // Fills the ring by hand: next is the slot to write, count how many are filled. Pushing 1,
      // 2, -3 uses slots 0 to 2 and leaves count at 3. Count needs no cap while a case pushes no
      // more than kHistory values.
      s.history[s.next] = v;
      s.next = (s.next + 1) % kHistory;
      ++s.count;
    }
    // Samples pair with the configured tags by index; the empty second one belongs to "run".
    d.tags = {s, TagSample{}};
    auto j = json::parse(DeviceJson(d, 1));
    EXPECT_EQ(j["tags"][0]["raw"], c.wantRaw) << c.name;
    EXPECT_EQ(j["tags"][0]["published"], c.wantPublished) << c.name;
    EXPECT_EQ(j["tags"][0]["history"], c.wantHistory) << c.name;
  }
}

TEST(StatusViews, DeviceJsonHistoryOfAFullRingStartsAtTheOldest) {
  DeviceView d = view("pump");
  TagSample s;
  // Writes 0 to kHistory + 2, three more than fit. The values 0, 1 and 2 are overwritten, so the
  // oldest left is 3, and it sits at next, not at slot 0.
  for (size_t i = 0; i < kHistory + 3; ++i) {
    s.history[s.next] = static_cast<double>(i);
    s.next = (s.next + 1) % kHistory;
    s.count = std::min(s.count + 1, kHistory);
  }
  d.tags = {s};
  auto h = json::parse(DeviceJson(d, 1))["tags"][0]["history"];
  ASSERT_EQ(h.size(), kHistory);
  EXPECT_EQ(h.front(), 3);
  EXPECT_EQ(h.back(), kHistory + 2);
}

}  // namespace
}  // namespace runtime::status
