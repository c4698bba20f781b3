/*
 * Records events through the metric handles and reads them back from the serialized text, so label
 * order, suffixes and number formatting are part of what is tested. Device, bus and link events go
 * to a Metrics object local to each test, and `sample` picks single lines from its text. The
 * histogram is also tested alone, and the declared family names are compared with a real scrape.
 */
#include "sdk/runtime/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

namespace runtime {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The sample line of `series` (name with labels), or empty.
std::string sample(const std::string& text, const std::string& series) {
  // The added blank makes the match cover the whole series name with its labels, so a longer name
  // with the same start is not taken. A missing series gives an empty string, which differs from
  // "0"; tests below use this to tell an absent series from one that has not counted yet.
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(series + " ", 0) == 0) return line.substr(series.size() + 1);
  }
  return "";
}

TEST(DurationHistogram, CountsEachObservationInItsBucketCumulatively) {
  struct Case {
    std::chrono::nanoseconds d;
    double le;  // smallest bound that holds it
  };
  // Bounds are inclusive: 1ms stays in the 0.001 bucket, while 1001us moves on to 0.0025. A
  // negative duration counts in the smallest bucket. 11s lies above the last finite bound, and
  // 1e300 as its limit lets the infinite bucket alone match.
  const Case cases[] = {{0ns, 0.001}, {1ms, 0.001}, {1001us, 0.0025}, {30ms, 0.05},
                        {10s, 10},    {11s, 1e300}, {-5ms, 0.001}};
  for (const auto& c : cases) {
    DurationHistogram h;
    h.Observe(c.d);
    auto snap = h.Snapshot();
    // One bucket more than the configured bounds, for the infinite one at the end.
    ASSERT_EQ(snap.bucket.size(), kDurationBuckets.size() + 1);
    EXPECT_TRUE(std::isinf(snap.bucket.back().upper_bound));
    EXPECT_EQ(snap.sample_count, 1u);
    for (const auto& b : snap.bucket) {
      // Counts are cumulative: 30ms leaves the buckets below 0.05 at 0 and puts 1 in 0.05 and in
      // each larger one.
      EXPECT_EQ(b.cumulative_count, b.upper_bound >= c.le ? 1u : 0u) << c.d.count() << "ns le=" << b.upper_bound;
    }
  }
  DurationHistogram h;
  h.Observe(2ms);
  h.Observe(3ms);
  EXPECT_DOUBLE_EQ(h.Snapshot().sample_sum, 0.005);
}

TEST(Metrics, DeviceSeriesCarryTheirLabelsAndValues) {
  Metrics m;
  auto d = m.Device("t1", "pump1");
  EXPECT_EQ(m.Device("t1", "pump1"), d) << "one handle per device";
  // Failed polls come to 3: one ReadFailed and two NoConnection calls. Requests add up to 2 + 3 =
  // 5, while `poll_s7_requests` keeps the latest count, 3. NoConnection adds no duration, so three
  // polls are timed, and of its two calls just the one with `true` counts as a reconnect.
  d->ReadSucceeded(3ms, 2);
  d->ReadSucceeded(4ms, 3);
  d->ReadFailed(20ms);
  d->NoConnection(false);
  d->NoConnection(true);
  d->Tags(5, 1);
  d->Tags(4, 2);
  const std::string text = m.Serialize();
  // Labels appear in alphabetical order in the text, with a histogram's `le` after them; a string
  // in another order would find nothing.
  const std::string l = R"({device="pump1",table="t1"})";
  EXPECT_EQ(sample(text, "s7_driver_polls_succeeded_total" + l), "2");
  EXPECT_EQ(sample(text, "s7_driver_polls_failed_total" + l), "3");
  EXPECT_EQ(sample(text, "s7_driver_s7_requests_total" + l), "5");
  EXPECT_EQ(sample(text, "s7_driver_poll_s7_requests" + l), "3");
  EXPECT_EQ(sample(text, "s7_driver_tags_read_total" + l), "9");
  EXPECT_EQ(sample(text, "s7_driver_tags_refused_total" + l), "3");
  EXPECT_EQ(sample(text, "s7_driver_reconnects_total" + l), "1");
  EXPECT_EQ(sample(text, "s7_driver_connection_up" + l), "1");
  EXPECT_EQ(sample(text, "s7_driver_poll_duration_seconds_count" + l), "3");
  EXPECT_EQ(sample(text, R"(s7_driver_poll_duration_seconds_bucket{device="pump1",table="t1",le="0.005"})"), "2");
  const double last = std::stod(sample(text, "s7_driver_last_successful_poll_timestamp_seconds" + l));
  // The gauge holds wall clock time, so it is compared with a tolerance of a minute.
  EXPECT_NEAR(last, std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(), 60);
  d->ReadFailed(1ms);
  EXPECT_EQ(sample(m.Serialize(), "s7_driver_connection_up" + l), "0");
}

TEST(Metrics, APollWithEveryTagRefusedFailsButKeepsItsConnectionAndRequests) {
  Metrics m;
  auto d = m.Device("t1", "pump1");
  d->ReadSucceeded(3ms, 2);
  // A refused read counts as a failed poll but adds its requests, 2 + 3 = 5, and its duration.
  // Unlike ReadFailed it leaves the connection at 1.
  d->ReadRefused(4ms, 3);
  const std::string text = m.Serialize();
  const std::string l = R"({device="pump1",table="t1"})";
  EXPECT_EQ(sample(text, "s7_driver_polls_succeeded_total" + l), "1");
  EXPECT_EQ(sample(text, "s7_driver_polls_failed_total" + l), "1");
  EXPECT_EQ(sample(text, "s7_driver_s7_requests_total" + l), "5");
  EXPECT_EQ(sample(text, "s7_driver_poll_s7_requests" + l), "3");
  EXPECT_EQ(sample(text, "s7_driver_connection_up" + l), "1");
  EXPECT_EQ(sample(text, "s7_driver_poll_duration_seconds_count" + l), "2");
}

TEST(Metrics, RetainDropsTheSeriesOfDevicesGone) {
  Metrics m;
  m.Device("t1", "a")->ReadSucceeded(1ms, 1);
  m.Device("t1", "b")->ReadSucceeded(1ms, 1);
  m.Device("t2", "a")->ReadSucceeded(1ms, 1);
  auto kept = m.Device("t1", "b");
  // Devices are matched by table and name together. The pair for `new` was never created and must
  // not appear because of this call.
  m.RetainDevices({{"t1", "b"}, {"t3", "new"}});
  const std::string text = m.Serialize();
  EXPECT_THAT(text, Not(HasSubstr(R"(device="a")")));
  EXPECT_EQ(sample(text, R"(s7_driver_polls_succeeded_total{device="b",table="t1"})"), "1");
  EXPECT_THAT(text, Not(HasSubstr(R"(device="new")"))) << "retaining creates nothing";
  EXPECT_EQ(m.Device("t1", "b"), kept) << "a device kept across a restart keeps its counts";
}

TEST(BusMetrics, KindFollowsTheTopicsFirstSegment) {
  struct Case {
    std::vector<std::string> topic;
    BusKind want;
  };
  // The first segment alone decides, so the extra level in the logs topic does not matter. Two
  // different first segments count as warnings, and an empty topic falls back to points.
  const Case cases[] = {{{"data", "p", "t", "d"}, BusKind::Points},
                        {{"warningStorage", "p", "t", "d"}, BusKind::Warnings},
                        {{"warningUpdate", "p", "t", "d"}, BusKind::Warnings},
                        {{"logs", "p", "info", "t", "d"}, BusKind::Logs},
                        {{}, BusKind::Points}};
  for (const auto& c : cases) EXPECT_EQ(BusMetrics::KindOf(c.topic), c.want) << (c.topic.empty() ? "" : c.topic[0]);
}

TEST(Metrics, BusLinkAndBuildSeries) {
  Metrics m;
  m.Bus().Published(BusKind::Points, 2ms, true);
  // A failed publication is still counted and timed: points end with 2 publications, 1 failure and
  // 2 durations.
  m.Bus().Published(BusKind::Points, 2ms, false);
  m.Bus().Published(BusKind::Logs, 1ms, true);
  m.Bus().Connected(true);
  m.Link().HealthCheckFailed();
  m.Link().Served(LinkStream::WriteTag);
  m.Link().Served(LinkStream::WriteTag);
  m.Link().Answered(LinkStream::WriteTag, 7ms, false);
  m.Link().Answered(LinkStream::Schema, 7ms, true);  // not timed: no series for it
  m.Link().SetStreamSource([] { return 7; });
  m.SetVersion("v4.0.9");
  m.SetVersion("other");  // the first version stays the only one
  const std::string text = m.Serialize();
  EXPECT_EQ(sample(text, R"(s7_driver_bus_publications_total{kind="points"})"), "2");
  EXPECT_EQ(sample(text, R"(s7_driver_bus_publication_failures_total{kind="points"})"), "1");
  EXPECT_EQ(sample(text, R"(s7_driver_bus_publications_total{kind="logs"})"), "1");
  // Reading "0" and not an empty string shows that the series exists before its first event.
  EXPECT_EQ(sample(text, R"(s7_driver_bus_publications_total{kind="warnings"})"), "0");
  EXPECT_EQ(sample(text, R"(s7_driver_bus_publish_duration_seconds_count{kind="points"})"), "2");
  EXPECT_EQ(sample(text, "s7_driver_bus_connected"), "1");
  EXPECT_EQ(sample(text, "s7_driver_link_streams_open"), "7");
  EXPECT_EQ(sample(text, "s7_driver_link_health_check_failures_total"), "1");
  EXPECT_EQ(sample(text, R"(s7_driver_link_requests_total{stream="writeTag"})"), "2");
  EXPECT_EQ(sample(text, R"(s7_driver_link_requests_total{stream="run"})"), "0");
  EXPECT_EQ(sample(text, R"(s7_driver_link_request_duration_seconds_count{outcome="error",stream="writeTag"})"), "1");
  EXPECT_EQ(sample(text, R"(s7_driver_link_request_duration_seconds_count{outcome="ok",stream="writeTag"})"), "0");
  // The comma matters: it matches duration buckets, where `le` follows the stream, but not the
  // request counter, where the brace closes right after it.
  EXPECT_THAT(text, Not(HasSubstr(R"(stream="schema",)")));
  EXPECT_EQ(sample(text, R"(s7_driver_build_info{version="v4.0.9"})"), "1");
  EXPECT_THAT(text, Not(HasSubstr("other")));
  // Without a source the gauge reads 0 instead of keeping the last 7.
  m.Link().SetStreamSource(nullptr);
  EXPECT_EQ(sample(m.Serialize(), "s7_driver_link_streams_open"), "0");
}

TEST(Metrics, EveryDeclaredFamilyIsScrapedAndNoOther) {
  Metrics m;
  // The device and the version give the families that carry those labels a series before the
  // scrape.
  m.Device("t", "d");
  m.SetVersion("v");
  std::set<std::string> scraped;
  static const std::regex type(R"(^# TYPE (\S+) )");
  std::istringstream in(m.Serialize());
  std::string line;
  std::smatch match;
  while (std::getline(in, line)) {
    if (std::regex_search(line, match, type)) scraped.insert(match[1]);
  }
  const auto names = Metrics::FamilyNames();
  // Comparing whole sets fails both ways, for a family scraped but not declared and for one
  // declared but not scraped. The dashboard test checks its expressions against this same list.
  EXPECT_EQ(scraped, std::set<std::string>(names.begin(), names.end()));
}

}  // namespace
}  // namespace runtime
