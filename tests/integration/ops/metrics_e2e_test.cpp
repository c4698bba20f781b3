// The driver binary's metrics and health end to end: a real Prometheus server
// scrapes a driver that polls the PLC simulator, promtool checks the text,
// and no endpoint shows a credential.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "integration/driver/e2e_peers.h"

namespace e2e {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Distinctive enough that finding it in a response body or in the driver's output can only mean
// the password was printed. The configuration file and both searches use this one constant.
const char* kMarker = "pw-MARKER-7f3a9c";

// Two INT tags on one device: the simulator gets a value for "level" at byte 20, while "far" at
// 60000 is there to be refused, which the refused-tags counter is checked for.
json deviceConfig(const std::string& id, int plcPort) {
  return {{"id", id},
          {"device",
           {{"settings",
             {{"ip", "127.0.0.1"}, {"port", plcPort}, {"localTsap", "0101"}, {"remoteTsap", "0201"}, {"interval", 1}}},
            {"tags", json::array({{{"id", "level"}, {"area", 132}, {"dataType", "INT"}, {"start", 20}},
                                  {{"id", "far"}, {"area", 132}, {"dataType", "INT"}, {"start", 60000}}})}}}};
}

// Both configurations of a run come from here and differ only in the device id, so the change from
// pump1 to pump2 keeps the table and the PLC port.
json config(const std::string& device, int plcPort) {
  return {{"id", "inst"},
          {"tables", json::array({{{"id", "t1"}, {"devices", json::array({deviceConfig(device, plcPort)})}}})}};
}

// The driver binary with diagnostics on a free loopback port and a marker
// password for the bus.
class DriverProcess {
 public:
  DriverProcess(int managerPort, int brokerPort) : diagPort_(testsupport::FreePort()) {
    // The stream is a temporary that closes at the end of this statement, so the whole file is on
    // disk before Start can launch the driver.
    std::ofstream(cfg_.path() / "config.yaml")
        << "driver:\n  id: d9\n  name: s7\nlog:\n  level: 4\n  format: text\n"
        << "driverGrpc:\n  host: 127.0.0.1\n  port: " << managerPort << "\n  waitTime: 200ms\n"
        << "mq:\n  mqtt:\n    host: 127.0.0.1\n    port: " << brokerPort
        << "\n    username: admin\n    password: " << kMarker << "\n"
        << "diagnostics:\n  enable: true\n  host: 127.0.0.1\n  port: \"" << diagPort_ << "\"\n"
        // The request count below is the per-tag plan's: both words in one item list.
        << "s7:\n  blockRead: false\n";
  }
  void Start() {
    child_ = std::make_unique<frametest::Child>(
        S7_DRIVER_BIN, std::vector<std::string>{"--config", cfg_.path().string(), "--serviceId", "s", "--project", "p"},
        std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"HOME", home_.path().string()}, {"TZ", "UTC"}},
        out_.path());
  }
  int diagPort() const { return diagPort_; }
  // Empty until Start has created the child.
  std::string Stdout() const { return child_ ? child_->Stdout() : ""; }

 private:
  int diagPort_;
  testsupport::TempDir home_{"ops-home"};
  testsupport::TempDir cfg_{"ops-cfg"};
  testsupport::TempDir out_{"ops-out"};
  // Declared last so that it is destroyed first, while the directories the process was given still
  // exist.
  std::unique_ptr<frametest::Child> child_;
};

// The Prometheus server scraping one target every second.
class PrometheusServer {
 public:
  // The scrape timeout stays below the interval because Prometheus rejects a configuration where
  // it is longer.
  explicit PrometheusServer(int target) : port_(testsupport::FreePort()) {
    std::ofstream(dir_.path() / "prometheus.yml") << "global:\n  scrape_interval: 1s\n  scrape_timeout: 900ms\n"
                                                     "scrape_configs:\n  - job_name: s7-driver\n    static_configs:\n"
                                                     "      - targets: ['127.0.0.1:"
                                                  << target << "']\n";
  }
  // False when the process can't be started or hasn't reported ready within 60 s; Log() then has
  // its output.
  bool Start() {
    if (!proc_.Start({PROMETHEUS_BIN, "--config.file=" + (dir_.path() / "prometheus.yml").string(),
                      "--storage.tsdb.path=" + (dir_.path() / "data").string(),
                      "--web.listen-address=127.0.0.1:" + std::to_string(port_)},
                     {}, dir_.path() / "prometheus.log", true)) {
      return false;
    }
    return WaitUntil(
        [&] {
          httplib::Client c("127.0.0.1", port_);
          auto r = c.Get("/-/ready");
          return r && r->status == 200;
        },
        60s);
  }
  // The result vector of an instant query; empty on any failure.
  json Query(const std::string& q) const {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Get("/api/v1/query", httplib::Params{{"query", q}}, httplib::Headers{});
    if (!r || r->status != 200) return json::array();
    // Parsing without exceptions gives a discarded value for malformed text, which is no object
    // and so ends as an empty result too.
    auto j = json::parse(r->body, nullptr, false);
    if (!j.is_object() || j.value("status", "") != "success") return json::array();
    return j["data"]["result"];
  }
  // The value of a query that returns exactly one series, or NaN.
  double Value(const std::string& q) const {
    // NaN makes ==, >= and > false, so a WaitUntil on a series that hasn't been scraped yet keeps
    // waiting, and a plain EXPECT on a missing or ambiguous series fails.
    auto r = Query(q);
    if (r.size() != 1) return std::nan("");
    // A sample is a pair of timestamp and value with the value as a string: [1700000000, "2"]
    // gives 2.0.
    return std::stod(r[0]["value"][1].get<std::string>());
  }
  std::string Log() const { return ReadAll(dir_.path() / "prometheus.log"); }

 private:
  testsupport::TempDir dir_{"ops-prometheus"};
  int port_;
  testsupport::Process proc_;
};

// Without any response the status is -1 and the body empty; an HTTP error still returns its own
// body, so callers that care must look at the status.
std::string get(int port, const std::string& path, int* status = nullptr) {
  httplib::Client c("127.0.0.1", port);
  auto r = c.Get(path);
  if (status) *status = r ? r->status : -1;
  return r ? r->body : "";
}

class MetricsE2e : public ::testing::Test {
 protected:
  // The order follows the ports: the PLC's goes into the manager's configurations, and the
  // manager's and broker's go into the driver's file, so the driver comes last.
  void SetUp() override {
    ASSERT_TRUE(broker.Start());
    ASSERT_TRUE(plc.Start());
    // The manager holds the second configuration back until the gate file exists, for up to 300000
    // ms, which is five minutes. The test thus decides when pump1 is replaced.
    const json scenario = json::array({{{"op", "waitFile"}, {"path", gate.string()}, {"timeoutMs", 300000}},
                                       {{"op", "start"}, {"config", config("pump2", plc.port())}}});
    manager = std::make_unique<ManagerSim>(config("pump1", plc.port()).dump(), scenario.dump());
    ASSERT_TRUE(manager->Start()) << manager->Output();
    driver = std::make_unique<DriverProcess>(manager->port(), broker.port());
    driver->Start();
  }
  void TearDown() override {
    // The driver is null when SetUp stopped at an earlier peer. Only the last 4000 bytes are
    // printed.
    if (HasFailure() && driver) {
      const std::string out = driver->Stdout();
      std::cerr << "driver stdout (tail):\n" << (out.size() > 4000 ? out.substr(out.size() - 4000) : out) << "\n";
    }
  }

  // Members are destroyed in reverse order, so the driver goes before the manager, and both before
  // the PLC and the broker they talk to.
  testsupport::Mosquitto broker;
  // S7 words are big-endian, so the bytes 0 and 42 at address 20 read as the INT 42.
  PlcSim plc{"v:\n  20: [0, 42]\n"};
  testsupport::TempDir work{"ops-e2e"};
  // Initialised from work, so it must stay declared after it.
  std::filesystem::path gate = work.path() / "second-config";
  std::unique_ptr<ManagerSim> manager;
  std::unique_ptr<DriverProcess> driver;
};

TEST_F(MetricsE2e, PrometheusSeesPollsAndAReconnectAfterAPlcRestart) {
  const int port = driver->diagPort();
  int status = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        get(port, "/readyz", &status);
        return status == 200;
      },
      60s));
  EXPECT_EQ(get(port, "/readyz"), R"({"ready":true,"reasons":[]})");
  EXPECT_EQ(get(port, "/healthz", &status), "ok\n");
  EXPECT_EQ(status, 200);

  // The text format as Prometheus' own checker reads it.
  ASSERT_TRUE(WaitUntil([&] { return get(port, "/metrics").find(R"(device="pump1")") != std::string::npos; }, 60s));
  const auto scrape = work.path() / "scrape.txt";
  std::ofstream(scrape) << get(port, "/metrics");
  auto check = testsupport::Run({"sh", "-c", "promtool check metrics < " + scrape.string()});
  EXPECT_EQ(check.status, 0) << check.output;

  PrometheusServer prom(port);
  ASSERT_TRUE(prom.Start()) << prom.Log();
  // Table and device narrow each metric to a single series, which Value needs to return a number.
  const std::string dev = R"({job="s7-driver",table="t1",device="pump1"})";
  ASSERT_TRUE(WaitUntil([&] { return prom.Value("s7_driver_polls_succeeded_total" + dev) >= 2; }, 60s)) << prom.Log();
  EXPECT_EQ(prom.Value("s7_driver_connection_up" + dev), 1);
  EXPECT_EQ(prom.Value("s7_driver_reconnects_total" + dev), 0);
  EXPECT_EQ(prom.Value("s7_driver_poll_s7_requests" + dev), 1) << "both words in one multi-item read";
  // At least 2 because two polls have succeeded by now and each counts "far" once; more polls may
  // have run since, hence no exact number.
  EXPECT_GE(prom.Value("s7_driver_tags_refused_total" + dev), 2);

  // The PLC goes away and comes back on the same port: one reconnect.
  plc.Stop();
  // The outage has to be seen by a scrape before the PLC returns, or a quick restart could pass
  // between two scrapes unnoticed.
  ASSERT_TRUE(WaitUntil([&] { return prom.Value("s7_driver_connection_up" + dev) == 0; }, 60s));
  ASSERT_TRUE(WaitUntil([&] { return prom.Value("s7_driver_polls_failed_total" + dev) >= 2; }, 60s));
  ASSERT_TRUE(plc.Start());
  ASSERT_TRUE(WaitUntil([&] { return prom.Value("s7_driver_reconnects_total" + dev) == 1; }, 60s));
  ASSERT_TRUE(WaitUntil([&] { return prom.Value("s7_driver_connection_up" + dev) == 1; }, 30s));
  // The driver keeps running, so its counter only rises: a value above this one proves a poll
  // succeeded over the new connection. The reconnect count is then read again, to catch a second
  // reconnect.
  const double okBefore = prom.Value("s7_driver_polls_succeeded_total" + dev);
  ASSERT_TRUE(WaitUntil([&] { return prom.Value("s7_driver_polls_succeeded_total" + dev) > okBefore; }, 30s));
  EXPECT_EQ(prom.Value("s7_driver_reconnects_total" + dev), 1);

  // The histogram: every bucket labelled with the device, counts rising to
  // +Inf, and its count one per read that came back or failed.
  auto buckets = prom.Query("s7_driver_poll_duration_seconds_bucket" + dev);
  ASSERT_GE(buckets.size(), 10u) << buckets.dump();
  bool inf = false;
  for (const auto& b : buckets) {
    EXPECT_EQ(b["metric"]["table"], "t1");
    EXPECT_EQ(b["metric"]["device"], "pump1");
    inf = inf || b["metric"]["le"] == "+Inf";
  }
  EXPECT_TRUE(inf) << buckets.dump();
  const double count = prom.Value("s7_driver_poll_duration_seconds_count" + dev);
  // Every successful poll is timed, and at least one more has succeeded since okBefore was read.
  EXPECT_GE(count, okBefore + 1);
  // Histogram buckets are cumulative, so the +Inf bucket holds every observation and equals the
  // count.
  EXPECT_EQ(count, prom.Value(R"(s7_driver_poll_duration_seconds_bucket{job="s7-driver",device="pump1",le="+Inf"})"));
  // The quantile is interpolated from bucket rates over the last 30 s. With no observations in
  // that window it would be NaN and fail the checks below.
  const double p95 = prom.Value(
      R"(histogram_quantile(0.95, sum by (le) (rate(s7_driver_poll_duration_seconds_bucket{device="pump1"}[30s]))))");
  EXPECT_GT(p95, 0);
  EXPECT_LE(p95, 10);
  EXPECT_EQ(prom.Value(R"(s7_driver_build_info{version="v4.0.9"})"), 1);
  EXPECT_GE(prom.Value(R"(s7_driver_bus_publications_total{kind="points"})"), 3);
  EXPECT_EQ(prom.Value("s7_driver_link_streams_open"), 7);
  // 1 << 20 is 1048576 bytes, a floor of 1 MiB that shows a real reading rather than zero.
  EXPECT_GT(prom.Value(R"(process_resident_memory_bytes{job="s7-driver"})"), 1 << 20);
  // Still one, as the gate file isn't written until the end of the test.
  EXPECT_EQ(prom.Value(R"(s7_driver_link_requests_total{stream="start"})"), 1);

  // What Prometheus and the endpoint showed, for the test log.
  for (const char* q :
       {"s7_driver_reconnects_total", "s7_driver_connection_up", "s7_driver_poll_duration_seconds_count",
        R"(s7_driver_poll_duration_seconds_bucket{le="0.01"})"}) {
    std::cout << "query " << q << " => " << prom.Query(q).dump() << "\n";
  }
  std::istringstream text(get(port, "/metrics"));
  for (std::string line; std::getline(text, line);) {
    // Bucket lines are left out of the log.
    if (line.find(R"(device="pump1")") != std::string::npos && line.find("_bucket") == std::string::npos) {
      std::cout << "scrape " << line << "\n";
    }
  }

  // A new configuration without the device: its series go with it.
  WriteFile(gate, "go");
  // Waiting for pump2 first shows the new configuration is in force, so pump1's absence can be
  // checked at once. The endpoint is read directly, with no scrape in between.
  ASSERT_TRUE(WaitUntil([&] { return get(port, "/metrics").find(R"(device="pump2")") != std::string::npos; }, 60s));
  EXPECT_EQ(get(port, "/metrics").find(R"(device="pump1")"), std::string::npos);
}

TEST_F(MetricsE2e, NoEndpointShowsTheBusPassword) {
  const int port = driver->diagPort();
  int status = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        get(port, "/readyz", &status);
        return status == 200;
      },
      60s));
  // Wait until the device has series, so the pages are searched with a polled device in them.
  ASSERT_TRUE(WaitUntil([&] { return get(port, "/metrics").find(R"(device="pump1")") != std::string::npos; }, 60s));
  // The password is in the configuration the process read.
  ASSERT_NE(driver->Stdout().find("启动配置="), std::string::npos);
  // The index body is a list of paths, one per line, and the loop requests each of them as it
  // stands.
  const std::string index = get(port, "/debug/", &status);
  ASSERT_EQ(status, 200);
  std::istringstream paths(index);
  std::string path;
  int scanned = 0;
  while (std::getline(paths, path)) {
    const std::string body = get(port, path, &status);
    EXPECT_EQ(status, 200) << path;
    EXPECT_FALSE(body.empty()) << path;
    EXPECT_EQ(body.find(kMarker), std::string::npos) << path;
    ++scanned;
  }
  // Guards the loop itself: an empty or shortened index would otherwise pass with little or
  // nothing searched.
  EXPECT_EQ(scanned, 5) << index;
  // This means something only because the start-up line was found in the same output above; empty
  // output would pass as well.
  EXPECT_EQ(driver->Stdout().find(kMarker), std::string::npos) << "masked in the start-up line";
}

}  // namespace
}  // namespace e2e
