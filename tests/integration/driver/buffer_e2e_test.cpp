// Store and forward end to end: ten devices polled every second by the driver
// binary while the broker is stopped and started again. Every point the driver
// built (its debug line carries the message) is identified by its device and
// the read it came from, which the PLC numbers; each must reach the platform
// exactly once, the kept ones in the order of their reads per device, every
// period of the outage and of the replay present, and the diagnostics
// endpoint must show the outage and the store while it lasts.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <amqp.h>
#include <amqp_tcp_socket.h>

#include "e2e_peers.h"
#include "support/kafka_mock.h"

namespace e2e {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::system_clock;

constexpr int kDevices = 10;
constexpr int64_t kPeriodMs = 1000;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// Device i's read counter: V(100 + 4i), tag seq.
int seqAt(int i) { return 100 + 4 * i; }

std::string plcMemory() {
  std::string list;
  for (int i = 0; i < kDevices; ++i) list += (i ? ", " : "") + std::to_string(seqAt(i));
  return "plc:\n  readCounters: [" + list + "]\n";
}

json devices(int port) {
  json list = json::array();
  for (int i = 0; i < kDevices; ++i) {
    list.push_back(
        {{"id", "d" + std::to_string(i)},
         {"device",
          {{"settings",
            {{"ip", "127.0.0.1"}, {"port", port}, {"localTsap", "0101"}, {"remoteTsap", "0201"}, {"interval", 1}}},
           {"tags", json::array({{{"id", "v"}, {"area", 132}, {"dataType", "INT"}, {"start", 2 * i}},
                                 {{"id", "seq"}, {"area", 132}, {"dataType", "DWORD"}, {"start", seqAt(i)}}})}}}});
  }
  return {{"id", "inst"}, {"tables", json::array({{{"id", "t"}, {"devices", list}}})}};
}

// A point is its device and the read it came from; its time says when it
// was built, which a busy machine can give two reads alike.
struct Point {
  std::string device;
  int64_t seq = -1;
  int64_t time = 0;
  bool operator<(const Point& o) const { return std::tie(device, seq) < std::tie(o.device, o.seq); }
};

// Device, read and time of a data-point message; nullopt for anything else.
std::optional<Point> pointOf(const std::string& payload) {
  auto j = json::parse(payload, nullptr, false);
  if (!j.is_object() || !j.contains("id") || !j.contains("time")) return std::nullopt;
  int64_t seq = -1;
  if (j.contains("fields") && j["fields"].contains("seq") && j["fields"]["seq"].is_number_integer())
    seq = j["fields"]["seq"].get<int64_t>();
  return Point{j["id"].get<std::string>(), seq, j["time"].get<int64_t>()};
}

// Every point a driver run built, from its debug lines (written before the
// point is handed to the bus); with `after`, those logged after the first line
// that says it.
std::vector<Point> builtPoints(const std::string& log, const std::string& after = "") {
  static const std::regex data(R"(数据=(\{.*\})\. 保存数据成功$)");
  std::vector<Point> out;
  std::istringstream in(log);
  std::string l;
  std::smatch m;
  bool past = after.empty();
  while (std::getline(in, l)) {
    auto line = json::parse(l, nullptr, false);
    if (!line.is_object() || !line.contains("msg") || !line["msg"].is_string()) continue;
    const std::string msg = line["msg"].get<std::string>();
    if (!past) {
      past = msg.find(after) != std::string::npos;
      continue;
    }
    if (std::regex_search(msg, m, data)) {
      if (auto p = pointOf(m[1])) out.push_back(*p);
    }
  }
  return out;
}

// For each device, the points with a time in [from, to] have one in every
// period: no gap between them, or from the window's edges, is two periods
// long (half a period of slack for a late poll).
void expectEveryPeriod(const std::vector<Point>& points, int64_t from, int64_t to, const std::string& what) {
  std::map<std::string, std::vector<int64_t>> times;
  for (int i = 0; i < kDevices; ++i) times["d" + std::to_string(i)];
  for (const auto& p : points) {
    if (p.time >= from && p.time <= to) times[p.device].push_back(p.time);
  }
  constexpr int64_t kMaxGap = 2 * kPeriodMs + kPeriodMs / 2;
  for (auto& [device, t] : times) {
    std::sort(t.begin(), t.end());
    int64_t last = from, widest = 0;
    for (int64_t v : t) {
      widest = std::max(widest, v - last);
      last = v;
    }
    widest = std::max(widest, to - last);
    EXPECT_LT(widest, kMaxGap) << device << ": " << what << " lacks periods (" << t.size() << " points in "
                               << (to - from) << " ms, widest gap " << widest << " ms)";
  }
}

// The diagnostics endpoint of a driver run.
class Diagnostics {
 public:
  int port() const { return port_; }
  int Ready() const {
    httplib::Client http("127.0.0.1", port_);
    auto r = http.Get("/readyz");
    return r ? r->status : 0;
  }
  // A series without labels; nullopt when it is not served.
  std::optional<double> Metric(const std::string& name) const {
    httplib::Client http("127.0.0.1", port_);
    auto r = http.Get("/metrics");
    if (!r) return std::nullopt;
    const std::string key = "\n" + name + " ";
    const auto at = r->body.find(key);
    if (at == std::string::npos) return std::nullopt;
    return std::stod(r->body.substr(at + key.size(), r->body.find('\n', at + 1) - at - key.size()));
  }
  std::string Buffer() const {
    std::string out;
    for (const char* n : {"messages", "bytes", "oldest_age_seconds", "kept_total", "replayed_total", "dropped_total"}) {
      out += std::string(" ") + n + "=" + std::to_string(Metric(std::string("s7_driver_buffer_") + n).value_or(-1));
    }
    return out;
  }

 private:
  int port_ = testsupport::FreePort();
};

// The driver's lines about the bus and the store, for failure messages.
std::string busLines(const std::string& log) {
  std::istringstream in(log);
  std::string l, out;
  while (std::getline(in, l)) {
    if (l.find("转存") != std::string::npos || l.find("消息队列") != std::string::npos ||
        l.find("kafka") != std::string::npos || l.find("MQTT") != std::string::npos) {
      out += l.substr(0, 400) + "\n";
    }
  }
  return out.size() > 8000 ? out.substr(out.size() - 8000) : out;
}

// mosquitto_sub with a session the broker keeps across its restart (QoS 1,
// no clean session, QoS 0 messages queued while it is away), so what the
// driver sends before the subscriber is back is not lost on the way.
class DurableSubscriber {
 public:
  explicit DurableSubscriber(int port) : port_(port) {}
  bool Start() {
    return proc_.Start({"stdbuf", "-oL", "mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port_), "-q", "1",
                        "-c", "-i", "s7-buffer-test", "-t", "data/#"},
                       {}, dir_.path() / "messages.txt", true);
  }
  std::vector<Point> Points() const {
    std::vector<Point> out;
    for (const auto& line : CompleteLines(dir_.path() / "messages.txt")) {
      if (auto p = pointOf(line)) out.push_back(*p);
    }
    return out;
  }

 private:
  testsupport::TempDir dir_{"buffer-sub"};
  int port_;
  testsupport::Process proc_;
};

// The bus as the test drives it: stopped and started again, and what reached
// the platform's side in the order it arrived.
class BusPeer {
 public:
  virtual ~BusPeer() = default;
  virtual bool Start() = 0;
  virtual void Stop() = 0;
  virtual std::vector<Point> Points() = 0;
  virtual std::string Yaml() const = 0;  // the driver's mq section
};

class MosquittoPeer : public BusPeer {
 public:
  MosquittoPeer() {
    broker_.AddConfig("persistence true\npersistence_location " + broker_.dir().string() +
                      "/\nqueue_qos0_messages true\nmax_queued_messages 0\n");
  }
  bool Start() override {
    if (!broker_.Start()) return false;
    return started_ || (started_ = sub_.Start());
  }
  void Stop() override { broker_.Stop(); }
  std::vector<Point> Points() override { return sub_.Points(); }
  std::string Yaml() const override {
    return "mq:\n  timeout: 5s\n  mqtt:\n    host: 127.0.0.1\n    port: " + std::to_string(broker_.port()) +
           "\n    keepAlive: 5\n";
  }

 private:
  testsupport::Mosquitto broker_;
  DurableSubscriber sub_{broker_.port()};
  bool started_ = false;
};

// librdkafka's mock cluster in this process, one partition so that the
// arrival order is the topic's order; read back with kcat.
class KafkaPeer : public BusPeer {
 public:
  KafkaPeer() { cluster_.CreateTopic("data", 1); }
  bool Start() override { return cluster_.SetBrokersUp(true); }
  void Stop() override { cluster_.SetBrokersUp(false); }
  std::vector<Point> Points() override {
    auto r = testsupport::Run({"kcat", "-b", cluster_.bootstraps(), "-C", "-t", "data", "-o", "beginning", "-e", "-q"});
    std::vector<Point> out;
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
      if (auto p = pointOf(line)) out.push_back(*p);
    }
    return out;
  }
  std::string Yaml() const override {
    return "mq:\n  type: kafka\n  timeout: 5s\n  kafka:\n    brokers: " + cluster_.bootstraps() +
           "\n    version: 2.8.0\n";
  }

 private:
  testsupport::KafkaMockCluster cluster_;
};

// A RabbitMQ node of its own; the platform's side is a durable queue bound to
// amq.topic (so it is there again, bound, as soon as the node is back), read
// by a plain AMQP client that reconnects by itself.
class RabbitPeer : public BusPeer {
 public:
  ~RabbitPeer() override {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }
  bool Start() override {
    if (!rabbit_.Start()) return false;
    if (!reader_.joinable()) reader_ = std::thread([this] { read(); });
    return true;
  }
  void Stop() override { rabbit_.Stop(); }
  std::vector<Point> Points() override {
    std::lock_guard lock(mu_);
    std::vector<Point> out;
    for (const auto& body : bodies_) {
      if (auto p = pointOf(body)) out.push_back(*p);
    }
    return out;
  }
  std::string Yaml() const override {
    return "mq:\n  type: rabbit\n  timeout: 5s\n  rabbit:\n    host: 127.0.0.1\n    port: " +
           std::to_string(rabbit_.port()) + "\n    username: guest\n    password: guest\n    exchange: amq.topic\n";
  }

 private:
  static bool ok(amqp_connection_state_t c) { return amqp_get_rpc_reply(c).reply_type == AMQP_RESPONSE_NORMAL; }

  // One connection's life: declare and bind, then take messages until it fails.
  void session() {
    amqp_connection_state_t c = amqp_new_connection();
    amqp_socket_t* sock = amqp_tcp_socket_new(c);
    const amqp_bytes_t queue = amqp_cstring_bytes("s7-buffer-test");
    bool up =
        amqp_socket_open(sock, "127.0.0.1", rabbit_.port()) == AMQP_STATUS_OK &&
        amqp_login(c, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest").reply_type == AMQP_RESPONSE_NORMAL;
    if (up) {
      amqp_channel_open(c, 1);
      up = ok(c);
    }
    if (up) {
      amqp_queue_declare(c, 1, queue, 0, 1, 0, 0, amqp_empty_table);
      up = ok(c);
    }
    if (up) {
      amqp_queue_bind(c, 1, queue, amqp_cstring_bytes("amq.topic"), amqp_cstring_bytes("data.#"), amqp_empty_table);
      up = ok(c);
    }
    while (up && !stop_) {
      amqp_rpc_reply_t r = amqp_basic_get(c, 1, queue, 1);
      if (r.reply_type != AMQP_RESPONSE_NORMAL) break;
      if (r.reply.id != AMQP_BASIC_GET_OK_METHOD) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      amqp_message_t msg;
      if (amqp_read_message(c, 1, &msg, 0).reply_type != AMQP_RESPONSE_NORMAL) break;
      {
        std::lock_guard lock(mu_);
        bodies_.emplace_back(static_cast<char*>(msg.body.bytes), msg.body.len);
      }
      amqp_destroy_message(&msg);
    }
    amqp_destroy_connection(c);
  }
  void read() {
    while (!stop_) {
      session();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  testsupport::RabbitMq rabbit_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> bodies_;
  std::thread reader_;
};

class DriverRun {
 public:
  DriverRun(const std::filesystem::path& cfgDir) : cfgDir_(cfgDir) {}
  void Start() {
    child_ = std::make_unique<frametest::Child>(
        S7_DRIVER_BIN, std::vector<std::string>{"--config", cfgDir_.string(), "--serviceId", "s", "--project", "p"},
        std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"HOME", home_.path().string()}, {"TZ", "UTC"}},
        out_.path());
  }
  std::string Stdout() const { return child_->Stdout(); }
  void Signal(int sig) const { child_->Signal(sig); }
  int Wait() { return child_->Wait(); }

 private:
  std::filesystem::path cfgDir_;
  testsupport::TempDir home_{"buffer-home"};
  testsupport::TempDir out_{"buffer-out"};
  std::unique_ptr<frametest::Child> child_;
};

class BufferE2e : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "kafka") {
      bus = std::make_unique<KafkaPeer>();
    } else if (GetParam() == "amqp") {
      bus = std::make_unique<RabbitPeer>();
    } else {
      bus = std::make_unique<MosquittoPeer>();
    }
    ASSERT_TRUE(bus->Start());
    ASSERT_TRUE(plc.Start());
    manager = std::make_unique<ManagerSim>(devices(plc.port()).dump(), "[]");
    ASSERT_TRUE(manager->Start()) << manager->Output();
    std::ofstream(cfg.path() / "config.yaml")
        << "driver:\n  id: d9\n  name: s7\n"
           "log:\n  level: 5\n  format: json\n"
           "driverGrpc:\n  host: 127.0.0.1\n  port: "
        << manager->port() << "\n  waitTime: 200ms\n"
        << bus->Yaml() << "  buffer:\n    enable: true\n    dir: " << (store.path() / "buf").string()
        << "\n    replayRate: 20\n"
        << "diagnostics:\n  enable: true\n  host: 127.0.0.1\n  port: \"" << diag.port() << "\"\n";
  }

  // Every device has reached the subscriber at least `n` times.
  bool everyDeviceSeen(size_t n) {
    return WaitUntil([&] {
      std::map<std::string, size_t> seen;
      for (const auto& p : bus->Points()) ++seen[p.device];
      if (seen.size() < kDevices) return false;
      for (const auto& [d, c] : seen) {
        if (c < n) return false;
      }
      return true;
    });
  }

  // Outage points (built between `from` and `to`) must all have arrived, each
  // once; those built before `keptUntil`, while the broker was surely down
  // and so all kept, in the order of their reads per device, and from
  // `keptFrom` (the outage noticed) on with every period present. Every point
  // arrived at most once. A point built while the broker was coming back may
  // go out live, ahead of older kept ones, as live points should.
  void expectDeliveredOnceInOrder(const std::vector<Point>& built, int64_t from, int64_t to, int64_t keptFrom,
                                  int64_t keptUntil) {
    const auto got = bus->Points();
    std::map<Point, int> count;
    for (const auto& p : got) {
      EXPECT_GE(p.seq, 0) << p.device << " " << p.time << ": a point without its read counter";
      ++count[p];
    }
    for (const auto& [p, n] : count)
      EXPECT_EQ(n, 1) << p.device << " read " << p.seq << " (built at " << p.time << ") arrived " << n << " times";
    size_t outage = 0;
    for (const auto& p : built) {
      if (p.time < from || p.time > to) continue;
      ++outage;
      EXPECT_EQ(count.count(p), 1u) << p.device << " read " << p.seq << " built during the outage never arrived";
    }
    EXPECT_GE(outage, static_cast<size_t>(kDevices)) << "the outage kept nothing: the test saw no outage";
    expectEveryPeriod(got, keptFrom, keptUntil, "the outage");
    std::map<std::string, int64_t> last;
    for (const auto& p : got) {
      if (p.time < from || p.time >= keptUntil) continue;
      auto [at, fresh] = last.try_emplace(p.device, -1);
      EXPECT_GT(p.seq, at->second) << p.device << ": kept points out of order";
      at->second = p.seq;
    }
  }

  std::unique_ptr<BusPeer> bus;
  PlcSim plc{plcMemory()};
  std::unique_ptr<ManagerSim> manager;
  Diagnostics diag;
  testsupport::TempDir cfg{"buffer-cfg"};
  testsupport::TempDir store{"buffer-store"};
};

// Unix milliseconds at which `text` is first in the driver's output.
int64_t seenAt(const DriverRun& driver, const std::string& text,
               std::chrono::seconds limit = std::chrono::seconds(60)) {
  return WaitUntil([&] { return driver.Stdout().find(text) != std::string::npos; }, limit) ? nowMs() : 0;
}

TEST_P(BufferE2e, OutageOfThirtySecondsLosesNoPoint) {
  DriverRun driver(cfg.path());
  driver.Start();
  ASSERT_TRUE(everyDeviceSeen(3)) << busLines(driver.Stdout());
  ASSERT_TRUE(WaitUntil([&] { return diag.Ready() == 200; })) << "not ready with the broker up";
  EXPECT_EQ(diag.Metric("s7_driver_buffer_messages"), 0);

  const int64_t stoppedAt = nowMs();
  bus->Stop();
  // The outage itself (not a wait for something), read at the endpoint
  // along the way: once the driver noticed, /readyz is 503 every time.
  const int64_t noticedAt = seenAt(driver, "转存: 消息队列未接收消息");
  ASSERT_GT(noticedAt, 0) << busLines(driver.Stdout());
  ASSERT_TRUE(WaitUntil([&] { return diag.Ready() == 503; })) << "/readyz stayed ready with the broker down";
  std::vector<int> readyDuringOutage;
  while (nowMs() < stoppedAt + 30000) {
    readyDuringOutage.push_back(diag.Ready());
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  EXPECT_EQ(std::count(readyDuringOutage.begin(), readyDuringOutage.end(), 503),
            static_cast<long>(readyDuringOutage.size()));
  // The store's series while the points wait on disk.
  EXPECT_GT(diag.Metric("s7_driver_buffer_messages").value_or(0), 0) << diag.Buffer();
  EXPECT_GT(diag.Metric("s7_driver_buffer_bytes").value_or(0), 0) << diag.Buffer();
  EXPECT_GT(diag.Metric("s7_driver_buffer_oldest_age_seconds").value_or(0), 10) << diag.Buffer();
  EXPECT_EQ(diag.Metric("s7_driver_buffer_replayed_total"), 0) << diag.Buffer();
  EXPECT_EQ(diag.Metric("s7_driver_buffer_dropped_total"), 0) << diag.Buffer();

  const int64_t restartAt = nowMs();  // a broker takes a while to boot: points from here on may go out live
  ASSERT_TRUE(bus->Start());
  const int64_t backAt = nowMs();

  const int64_t replayFrom = seenAt(driver, "转存: 开始补发", std::chrono::seconds(120));
  const int64_t replayTo = seenAt(driver, "转存: 补发完成", std::chrono::seconds(120));
  ASSERT_GT(replayTo, 0) << busLines(driver.Stdout());
  // Live points built after the replay ended have reached the subscriber too.
  ASSERT_TRUE(WaitUntil([&] {
    std::map<std::string, int64_t> newest;
    for (const auto& p : bus->Points()) newest[p.device] = std::max(newest[p.device], p.time);
    if (newest.size() < kDevices) return false;
    for (const auto& [d, t] : newest) {
      if (t < replayTo) return false;
    }
    return true;
  }));

  const auto built = builtPoints(driver.Stdout());
  expectDeliveredOnceInOrder(built, stoppedAt, backAt, noticedAt + kPeriodMs, restartAt);
  // Live points kept their period while the replay ran, and arrived.
  expectEveryPeriod(bus->Points(), replayFrom, replayTo, "the replay");

  // After the replay: ready again, nothing kept, every kept point replayed.
  EXPECT_TRUE(WaitUntil([&] { return diag.Ready() == 200; })) << "/readyz stayed 503 after the replay";
  EXPECT_EQ(diag.Metric("s7_driver_buffer_messages"), 0) << diag.Buffer();
  EXPECT_EQ(diag.Metric("s7_driver_buffer_bytes"), 0) << diag.Buffer();
  EXPECT_EQ(diag.Metric("s7_driver_buffer_oldest_age_seconds"), 0) << diag.Buffer();
  EXPECT_EQ(diag.Metric("s7_driver_buffer_dropped_total"), 0) << diag.Buffer();
  const double kept = diag.Metric("s7_driver_buffer_kept_total").value_or(0);
  EXPECT_EQ(diag.Metric("s7_driver_buffer_replayed_total"), kept) << diag.Buffer();
  size_t surelyKept = 0;
  for (const auto& p : built) surelyKept += p.time >= noticedAt && p.time < restartAt;
  EXPECT_GE(kept, double(surelyKept)) << diag.Buffer();

  // Live points were not held behind the replay: for each device a point
  // handed to the bus after the replay began (told by the driver's log, not
  // by the time: a broker that boots slowly takes points before its start
  // returns) arrived before the last kept one.
  const auto got = bus->Points();
  const auto liveList = builtPoints(driver.Stdout(), "转存: 开始补发");
  const std::set<Point> live(liveList.begin(), liveList.end());
  for (int i = 0; i < kDevices; ++i) {
    const std::string d = "d" + std::to_string(i);
    size_t lastKept = 0, firstLive = got.size();
    for (size_t k = 0; k < got.size(); ++k) {
      if (got[k].device != d) continue;
      if (got[k].time >= stoppedAt && got[k].time < restartAt) lastKept = k;
      if (live.count(got[k]) && firstLive == got.size()) firstLive = k;
    }
    EXPECT_LT(firstLive, lastKept) << d << ": live points waited for the replay";
  }

  driver.Signal(SIGTERM);
  EXPECT_EQ(driver.Wait(), 0);
}

TEST_P(BufferE2e, KeptPointsSurviveASigkillOfTheDriver) {
  auto first = std::make_unique<DriverRun>(cfg.path());
  first->Start();
  ASSERT_TRUE(everyDeviceSeen(2)) << busLines(first->Stdout());

  const int64_t stoppedAt = nowMs();
  bus->Stop();
  const int64_t noticedAt = seenAt(*first, "转存: 消息队列未接收消息");
  ASSERT_GT(noticedAt, 0) << busLines(first->Stdout()) << " built " << builtPoints(first->Stdout()).size() << " last "
                          << (builtPoints(first->Stdout()).empty() ? 0 : builtPoints(first->Stdout()).back().time)
                          << " stopped " << stoppedAt;
  std::this_thread::sleep_for(std::chrono::seconds(10));  // the outage
  first->Signal(SIGKILL);
  const int64_t killedAt = nowMs();
  first->Wait();
  const auto builtBefore = builtPoints(first->Stdout());

  // Without a broker the driver does not start; it comes back with it.
  ASSERT_TRUE(bus->Start());
  DriverRun second(cfg.path());
  second.Start();
  ASSERT_TRUE(
      WaitUntil([&] { return second.Stdout().find("转存: 补发完成") != std::string::npos; }, std::chrono::seconds(120)))
      << busLines(second.Stdout());
  EXPECT_NE(second.Stdout().find("转存: 已打开"), std::string::npos);

  // A point built in the last moment before the kill may not have been
  // committed yet; everything older must be there.
  expectDeliveredOnceInOrder(builtBefore, stoppedAt, killedAt - 1000, noticedAt + kPeriodMs, killedAt - 1000);
  second.Signal(SIGTERM);
  EXPECT_EQ(second.Wait(), 0);
}

// A store that cannot be used, and one on a filesystem far smaller than
// maxBytes: the driver says why (path and reason), keeps polling, and on the
// small one drops the oldest kept points so that the newest get through.
class BufferStoreE2e : public ::testing::Test {
 protected:
  void start(const std::string& dir) {
    ASSERT_TRUE(bus.Start());
    ASSERT_TRUE(plc.Start());
    manager = std::make_unique<ManagerSim>(devices(plc.port()).dump(), "[]");
    ASSERT_TRUE(manager->Start()) << manager->Output();
    std::ofstream(cfg.path() / "config.yaml")
        << "driver:\n  id: d9\n  name: s7\n"
           "log:\n  level: 5\n  format: json\n"
           "driverGrpc:\n  host: 127.0.0.1\n  port: "
        << manager->port() << "\n  waitTime: 200ms\n"
        << bus.Yaml() << "  buffer:\n    enable: true\n    dir: " << dir << "\n    replayRate: 1000\n";
    driver = std::make_unique<DriverRun>(cfg.path());
    driver->Start();
  }
  // Points built by the driver after `since`, per device.
  std::map<std::string, size_t> builtSince(int64_t since) {
    std::map<std::string, size_t> n;
    for (const auto& p : builtPoints(driver->Stdout())) {
      if (p.time > since) ++n[p.device];
    }
    return n;
  }

  MosquittoPeer bus;
  PlcSim plc{plcMemory()};
  std::unique_ptr<ManagerSim> manager;
  testsupport::TempDir cfg{"buffer-cfg"};
  testsupport::TempDir work{"buffer-work"};
  std::unique_ptr<DriverRun> driver;
};

TEST_F(BufferStoreE2e, AnUnusableFolderIsLoggedAndPollingGoesOn) {
  const auto file = work.path() / "not-a-folder";
  std::ofstream(file) << "x";
  start((file / "buf").string());
  ASSERT_TRUE(WaitUntil([&] { return driver->Stdout().find("转存: 创建目录") != std::string::npos; }))
      << busLines(driver->Stdout());
  const std::string out = driver->Stdout();
  const auto at = out.find("转存: 创建目录");
  const std::string line = out.substr(at, out.find('\n', at) - at);
  EXPECT_NE(line.find((file / "buf").string()), std::string::npos) << line;
  EXPECT_NE(line.find("Not a directory"), std::string::npos) << line;
  // Live points go on as without the store.
  const int64_t t0 = nowMs();
  ASSERT_TRUE(WaitUntil([&] {
    std::set<std::string> fresh;
    for (const auto& p : bus.Points()) {
      if (p.time > t0) fresh.insert(p.device);
    }
    return fresh.size() == kDevices;
  }));
  driver->Signal(SIGTERM);
  EXPECT_EQ(driver->Wait(), 0);
}

TEST_F(BufferStoreE2e, ATinyFilesystemDropsTheOldestAndPollingGoesOn) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  testsupport::Tmpfs tiny(work.path() / "tiny", "size=256k");
  if (!tiny.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const auto& fs = tiny.path();
  start(fs.string());
  ASSERT_TRUE(WaitUntil([&] { return driver->Stdout().find("转存: 已打开") != std::string::npos; }))
      << busLines(driver->Stdout());

  const int64_t stoppedAt = nowMs();
  bus.Stop();
  // Kept until the small disk's bound drops the oldest; the polls go on.
  ASSERT_TRUE(
      WaitUntil([&] { return driver->Stdout().find("丢弃最旧的") != std::string::npos; }, std::chrono::seconds(300)))
      << busLines(driver->Stdout());
  const int64_t droppingAt = nowMs();
  ASSERT_TRUE(WaitUntil([&] {
    auto n = builtSince(droppingAt);
    if (n.size() < kDevices) return false;
    for (const auto& [d, c] : n) {
      if (c < 3) return false;
    }
    return true;
  })) << "polling stopped while the store dropped";
  ASSERT_TRUE(bus.Start());
  ASSERT_TRUE(WaitUntil([&] { return driver->Stdout().find("转存: 补发完成") != std::string::npos; },
                        std::chrono::seconds(120)))
      << busLines(driver->Stdout());
  // The newest kept points made it; the oldest of the outage were dropped.
  std::map<std::string, Point> newestKept;
  std::set<Point> got;
  for (const auto& p : bus.Points()) got.insert(p);
  for (const auto& p : builtPoints(driver->Stdout())) {
    if (p.time <= stoppedAt || p.time >= droppingAt) continue;
    auto [at, fresh] = newestKept.try_emplace(p.device, p);
    if (at->second.seq < p.seq) at->second = p;
  }
  for (const auto& [d, p] : newestKept) EXPECT_TRUE(got.count(p)) << d << " read " << p.seq << " built at " << p.time;
  size_t outage = 0, arrived = 0;
  for (const auto& p : builtPoints(driver->Stdout())) {
    if (p.time <= stoppedAt || p.time >= droppingAt) continue;
    ++outage;
    arrived += got.count(p);
  }
  EXPECT_LT(arrived, outage) << "nothing was dropped";
  driver->Signal(SIGTERM);
  EXPECT_EQ(driver->Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Buses, BufferE2e, ::testing::Values("mqtt", "amqp", "kafka"),
                         [](const auto& p) { return p.param; });

}  // namespace
}  // namespace e2e
