// The bus goes away under a polling driver: each broker stops for 10 s and
// comes back, or refuses the driver's credentials. The driver must keep
// running, publish again without a restart, leak nothing, and tell the
// outage by its bus gauge and /readyz.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <thread>

#include "fault_stack.h"
#include "integration/driver/e2e_peers.h"
#include "rabbit_tap.h"

namespace faults {
namespace {

using namespace std::chrono_literals;
using e2e::WaitUntil;

constexpr auto kOutage = 10s;

// A broker the test can stop and start again, and read the points it routed.
class Broker {
 public:
  virtual ~Broker() = default;
  virtual bool Start() = 0;
  virtual void Down() = 0;
  virtual bool Up() = 0;
  virtual std::string Yaml() const = 0;
  virtual std::vector<std::string> Payloads() = 0;
  // Connections the broker refused for their credentials; -1: not counted.
  virtual int Refusals() { return -1; }
  // The bus section with a password the broker refuses ("" = not tried here).
  virtual std::string RefusedYaml() const { return ""; }
};

class MqttBroker : public Broker {
 public:
  bool Start() override { return broker_.Start() && sub_.Start(); }
  void Down() override { broker_.Stop(); }
  bool Up() override { return broker_.Start(); }
  std::string Yaml() const override {
    return "mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " + std::to_string(broker_.port()) + "\n";
  }
  std::vector<std::string> Payloads() override {
    std::vector<std::string> out;
    for (auto& m : sub_.On("data/p/t1/d1")) out.push_back(m.payload);
    return out;
  }

 private:
  testsupport::Mosquitto broker_;
  e2e::Subscriber sub_{broker_.port()};
};

class RabbitBroker : public Broker {
 public:
  bool Start() override {
    if (!broker_.Start()) return false;
    tap_ = std::make_unique<RabbitTap>(broker_.port(), "s7", "data.#");
    return tap_->WaitReady();
  }
  void Down() override { broker_.Stop(); }
  bool Up() override { return broker_.Start(); }
  std::string Yaml() const override { return yaml("guest"); }
  // Checked on the broker this case boots anyway: a node takes long to start.
  std::string RefusedYaml() const override { return yaml("wrong"); }
  std::vector<std::string> Payloads() override { return tap_->Bodies(); }

 private:
  std::string yaml(const std::string& password) const {
    return "mq:\n  type: rabbit\n  rabbit:\n    host: 127.0.0.1\n    port: " + std::to_string(broker_.port()) +
           "\n    username: guest\n    password: " + password + "\n    vHost: /\n    exchange: s7\n";
  }
  testsupport::RabbitMq broker_;
  std::unique_ptr<RabbitTap> tap_;
};

// mosquitto that, while "down", runs on with a password file that refuses
// the driver's credentials: the reconnections are refused, not unanswered.
class MqttRefusingBroker : public Broker {
 public:
  bool Start() override { return run(false) && sub_.Start(); }
  void Down() override { run(true); }
  bool Up() override { return run(false); }
  std::string Yaml() const override {
    return "mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " + std::to_string(port_) +
           "\n    username: s7\n    password: wrong\n";
  }
  std::vector<std::string> Payloads() override {
    std::vector<std::string> out;
    for (auto& m : sub_.On("data/p/t1/d1")) out.push_back(m.payload);
    return out;
  }

  int Refusals() override {
    int n = 0;
    for (const auto& line : e2e::CompleteLines(dir_.path() / "log"))
      n += line.find("not authorised") != std::string::npos;
    return n;
  }

 private:
  bool run(bool refusing) {
    proc_.Stop();
    const auto passwd = dir_.path() / "passwd";
    if (refusing && testsupport::Run({"mosquitto_passwd", "-b", "-c", passwd.string(), "s7", "good"}).status != 0) {
      return false;
    }
    std::ofstream(dir_.path() / "mosquitto.conf")
        << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
        << (refusing ? "password_file " + passwd.string() + "\n" : "") << (geteuid() == 0 ? "user root\n" : "");
    return proc_.Start({"mosquitto", "-c", (dir_.path() / "mosquitto.conf").string()}, {}, dir_.path() / "log", true) &&
           testsupport::WaitForPort(port_, 20s);
  }
  testsupport::TempDir dir_{"faults-mosquitto"};
  int port_ = testsupport::FreePort();
  testsupport::Process proc_;
  e2e::Subscriber sub_{port_};
};

// The mock cluster in a process of its own; down and up by signal.
class KafkaBroker : public Broker {
 public:
  bool Start() override {
    if (!proc_.Start({S7_KAFKA_MOCK_HOST}, {}, log_, true)) return false;
    return WaitUntil([&] {
      for (const auto& line : e2e::CompleteLines(log_)) {
        if (line.rfind("bootstraps ", 0) == 0) bootstraps_ = line.substr(11);
      }
      return !bootstraps_.empty();
    });
  }
  void Down() override { signal(SIGUSR1, "down"); }
  bool Up() override { return signal(SIGUSR2, "up"); }
  std::string Yaml() const override { return "mq:\n  type: kafka\n  kafka:\n    brokers: [\"" + bootstraps_ + "\"]\n"; }
  std::vector<std::string> Payloads() override {
    auto r = testsupport::Run(
        {"kcat", "-b", bootstraps_, "-C", "-t", "data", "-o", "beginning", "-e", "-q", "-f", "%s\\n"}, {}, 30s);
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t nl = r.output.find('\n'); nl != std::string::npos; nl = r.output.find('\n', from)) {
      if (nl > from && r.output[from] == '{') out.push_back(r.output.substr(from, nl - from));
      from = nl + 1;
    }
    return out;
  }

 private:
  bool signal(int sig, const std::string& confirm) {
    auto count = [&] {
      size_t n = 0;
      for (const auto& line : e2e::CompleteLines(log_)) n += line == confirm;
      return n;
    };
    size_t before = count();
    kill(proc_.pid(), sig);
    return WaitUntil([&] { return count() > before; }, 10s);
  }
  testsupport::TempDir dir_{"faults-kafka"};
  std::filesystem::path log_ = dir_.path() / "mock.log";
  testsupport::Process proc_;
  std::string bootstraps_;
};

struct BusCase {
  const char* name;
  std::function<std::unique_ptr<Broker>()> make;
  // Fault end to the next point: the client's reconnect back-off plus a poll
  // period and a second of slack.
  int64_t recoveryBoundMs;
  // What the driver logs of the outage and of its end, where the bus says.
  std::vector<std::string> outageLog = {};
};

void PrintTo(const BusCase& c, std::ostream* os) { *os << c.name; }

// The driver's diagnostics endpoint as the operator reads it.
class Diagnostics {
 public:
  std::string Yaml() const {
    return "s7:\n  pollWorkers: 1\ndiagnostics:\n  enable: true\n  host: 127.0.0.1\n  port: \"" +
           std::to_string(port_) + "\"\n";
  }
  // /readyz status (0: no answer) and body.
  std::pair<int, std::string> Ready() {
    httplib::Client http("127.0.0.1", port_);
    auto r = http.Get("/readyz");
    return r ? std::pair{r->status, r->body} : std::pair{0, std::string()};
  }
  // The value of the bus gauge, "" when not scraped.
  std::string BusGauge() {
    httplib::Client http("127.0.0.1", port_);
    auto r = http.Get("/metrics");
    const std::string key = "\ns7_driver_bus_connected ";
    auto at = r ? r->body.find(key) : std::string::npos;
    if (at == std::string::npos) return "";
    at += key.size();
    return r->body.substr(at, r->body.find('\n', at) - at);
  }
  bool BusDown() {
    auto [status, body] = Ready();
    return status == 503 && body.find(R"("bus )") != std::string::npos && BusGauge() == "0";
  }
  bool AllUp() { return Ready().first == 200 && BusGauge() == "1"; }

 private:
  int port_ = testsupport::FreePort();
};

class BusOutage : public ::testing::TestWithParam<BusCase> {};

TEST_P(BusOutage, DriverPublishesAgainWithoutRestartAndLeaksNothing) {
  auto broker = GetParam().make();
  ASSERT_TRUE(broker->Start());
  if (auto refused = broker->RefusedYaml(); !refused.empty()) {
    // Refused credentials at start are a start-up failure: the bus's error on
    // standard error and exit status 2.
    auto r = DriverProc(testsupport::FreePort(), refused).RunToExit(60s);
    std::cout << "FAULT " << GetParam().name << "_bad_password exit_status=" << r.status << "\n"
              << r.output.substr(0, 2000);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.output.find("初始化消息队列错误: "), std::string::npos);
  }
  e2e::PlcSim plc(kPlcMemory);
  ASSERT_TRUE(plc.Start());
  e2e::ManagerSim manager(DeviceConfig(plc.port()), "[]");
  ASSERT_TRUE(manager.Start());
  Diagnostics diag;
  DriverProc driver(manager.port(), broker->Yaml(), diag.Yaml());
  ASSERT_TRUE(driver.Start());
  ASSERT_TRUE(WaitUntil([&] { return CountPoints(broker->Payloads()) >= 30; }, 60s)) << driver.Seen({"已连接"});
  EXPECT_TRUE(WaitUntil([&] { return diag.AllUp(); }, 60s)) << diag.Ready().second;
  const int threadsBefore = driver.Threads(), fdsBefore = driver.Fds();
  const size_t failedBefore = driver.Count("数据发送消息队列失败");
  const int64_t from = CounterOf(plc).next;  // the reads accounted for start here

  const int64_t faultStart = NowMs();
  const auto outageEnd = std::chrono::steady_clock::now() + kOutage;
  const int64_t atDown = CounterOf(plc).next;
  broker->Down();
  const bool toldDown = WaitUntil([&] { return diag.BusDown(); }, kOutage);
  const std::string downReason = diag.Ready().second;
  std::this_thread::sleep_until(outageEnd);
  ASSERT_TRUE(broker->Up());
  const int64_t faultEnd = NowMs();
  const int64_t atUp = CounterOf(plc).next;

  auto measure = [&](const e2e::CounterLog& log) {
    return Measure(broker->Payloads(), log, from, atUp, faultStart, faultEnd);
  };
  bool recovered = WaitUntil([&] { return measure(e2e::CounterLog{}).recoveryMs >= 0; }, 60s);
  const bool toldUp = WaitUntil([&] { return diag.AllUp(); }, 60s);
  // Settled: the reconnect's helpers have ended, the next points flow.
  std::this_thread::sleep_for(3s);
  const bool alive = driver.Running();
  const int threadsAfter = alive ? driver.Threads() : -1, fdsAfter = alive ? driver.Fds() : -1;
  // The reads answered since the recovery are on their way: waited for.
  const e2e::CounterLog atEnd = CounterOf(plc);
  Figures f = measure(atEnd);
  WaitUntil(
      [&] {
        f = measure(atEnd);
        return f.reads.lostValues.empty() || f.reads.lostValues.back() < f.recoveredSeq;
      },
      30s);
  const size_t failed = driver.Count("数据发送消息队列失败") - failedBefore;
  PrintFigures(std::string(GetParam().name) + "_outage_10s", f, threadsBefore, threadsAfter, fdsBefore, fdsAfter,
               alive ? "running" : "ended");
  std::cout << "readiness while down: " << downReason << "\n";
  std::cout << "points not published while down (driver's failure lines): " << failed << "\n"
            << driver.Seen({"已连接", "重连", "Lost", "kafka客户端"});

  if (broker->Refusals() >= 0) {
    std::cout << "connections refused by the broker: " << broker->Refusals() << "\n";
    EXPECT_GT(broker->Refusals(), 0);
  }
  for (const auto& text : GetParam().outageLog) EXPECT_GT(driver.Count(text), 0u) << text;
  EXPECT_TRUE(alive);
  EXPECT_TRUE(toldDown) << "the bus gauge and /readyz during the outage: " << downReason;
  EXPECT_TRUE(toldUp) << diag.Ready().second;
  EXPECT_TRUE(recovered);
  EXPECT_GE(f.recoveryMs, 0);
  EXPECT_LE(f.recoveryMs, GetParam().recoveryBoundMs);
  EXPECT_EQ(f.reads.duplicated, 0) << "a read published more than once";
  // Points are lost only while the bus is away: one stretch of reads, from
  // those still on their way when the broker went down to the last before
  // the first one published after its return; every read before and after
  // it came once.
  const auto runs = f.reads.LostRuns();
  EXPECT_LE(runs.size(), 1u) << "reads lost apart from the outage: " << f.reads.Summary();
  if (runs.size() == 1) {
    EXPECT_GE(runs[0].second, atDown - 1) << "reads lost before the outage: " << f.reads.Summary();
    EXPECT_LT(runs[0].first, f.recoveredSeq) << "reads lost after the recovery: " << f.reads.Summary();
  }
  EXPECT_LE(threadsAfter, threadsBefore);
  EXPECT_LE(fdsAfter, fdsBefore);
}

INSTANTIATE_TEST_SUITE_P(Buses, BusOutage,
                         ::testing::Values(
                             // Attempts 1, 2, 4, 8 s apart: the first after an outage of 10 s comes
                             // at most 11 s after the broker's return.
                             BusCase{"mqtt", [] { return std::make_unique<MqttBroker>(); }, 12000},
                             // Reconnections refused for 10 s: the same back-off.
                             BusCase{"mqtt_refused", [] { return std::make_unique<MqttRefusingBroker>(); }, 12000},
                             // The next publication dials again, once a second at most.
                             BusCase{"rabbit", [] { return std::make_unique<RabbitBroker>(); }, 3000},
                             // librdkafka's reconnect back-off ends at 10 s.
                             BusCase{"kafka",
                                     [] { return std::make_unique<KafkaBroker>(); },
                                     12000,
                                     {"kafka客户端错误:", "kafka客户端: 消息发送恢复"}}),
                         [](const auto& tested) { return std::string(tested.param.name); });

// mosquitto that admits only user s7 with password good.
class MosquittoWithPasswords {
 public:
  bool Start() {
    auto r = testsupport::Run({"mosquitto_passwd", "-b", "-c", (dir_.path() / "passwd").string(), "s7", "good"});
    if (r.status != 0) return false;
    std::ofstream(dir_.path() / "mosquitto.conf") << "listener " << port_ << " 127.0.0.1\n"
                                                  << "allow_anonymous false\n"
                                                  << "password_file " << (dir_.path() / "passwd").string() << "\n"
                                                  << "persistence false\n"
                                                  << (geteuid() == 0 ? "user root\n" : "");
    return proc_.Start({"mosquitto", "-c", (dir_.path() / "mosquitto.conf").string()}, {}, dir_.path() / "log", true) &&
           testsupport::WaitForPort(port_, 20s);
  }
  std::string Yaml(const std::string& password) const {
    return "mq:\n  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: " + std::to_string(port_) +
           "\n    username: s7\n    password: " + password + "\n";
  }

 private:
  testsupport::TempDir dir_{"faults-mosquitto"};
  int port_ = testsupport::FreePort();
  testsupport::Process proc_;
};

// Refused credentials at start are a start-up failure: the bus's error on
// standard error and exit status 2. The same set-up with the right password
// runs, so the refusal is the credentials' doing.
TEST(BusCredentials, MqttRefusalAtStartEndsWithStatus2) {
  MosquittoWithPasswords broker;
  ASSERT_TRUE(broker.Start());
  DriverProc refused(testsupport::FreePort(), broker.Yaml("wrong"));
  auto r = refused.RunToExit(60s);
  std::cout << "FAULT mqtt_bad_password exit_status=" << r.status << "\n" << r.output.substr(0, 2000);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.output.find("初始化消息队列错误: "), std::string::npos);
  EXPECT_EQ(r.output.find("MQTT 已连接"), std::string::npos);

  DriverProc admitted(testsupport::FreePort(), broker.Yaml("good"));
  ASSERT_TRUE(admitted.Start());
  EXPECT_TRUE(WaitUntil([&] { return admitted.Count("MQTT 已连接") > 0; }, 30s));
  EXPECT_TRUE(admitted.Running());
}

}  // namespace
}  // namespace faults
