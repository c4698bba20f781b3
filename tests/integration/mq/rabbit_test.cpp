#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "integration/mq/waiter.h"
#include "sdk/logger/sink.h"
#include "sdk/mq/backlog.h"
#include "sdk/mq/mq.h"
#include "sdk/mq/rabbit.h"
#include "sdk/mq/rabbit_conn.h"
#include "support/brokers.h"

namespace {

using namespace std::chrono_literals;
using mqtest::bytes;

// A plain client of the broker, independent of the bus, to set up exchanges
// and queues and to look at what arrived.
class RawAmqp {
 public:
  RawAmqp(int port) {
    conn_ = amqp_new_connection();
    amqp_socket_t* s = amqp_tcp_socket_new(conn_);
    ok_ = amqp_socket_open(s, "127.0.0.1", port) == AMQP_STATUS_OK &&
          amqp_login(conn_, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest").reply_type ==
              AMQP_RESPONSE_NORMAL;
    if (ok_) {
      amqp_channel_open(conn_, 1);
      ok_ = amqp_get_rpc_reply(conn_).reply_type == AMQP_RESPONSE_NORMAL;
    }
  }
  ~RawAmqp() {
    if (ok_) {
      amqp_channel_close(conn_, 1, AMQP_REPLY_SUCCESS);
      amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    }
    amqp_destroy_connection(conn_);
  }
  bool ok() const { return ok_; }
  bool bindNewQueue(const std::string& exchange, const std::string& queue, const std::string& key) {
    amqp_exchange_declare(conn_, 1, amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes("topic"), 0, 1, 0, 0,
                          amqp_empty_table);
    if (amqp_get_rpc_reply(conn_).reply_type != AMQP_RESPONSE_NORMAL) return false;
    amqp_queue_declare(conn_, 1, amqp_cstring_bytes(queue.c_str()), 0, 0, 0, 1, amqp_empty_table);
    if (amqp_get_rpc_reply(conn_).reply_type != AMQP_RESPONSE_NORMAL) return false;
    amqp_queue_bind(conn_, 1, amqp_cstring_bytes(queue.c_str()), amqp_cstring_bytes(exchange.c_str()),
                    amqp_cstring_bytes(key.c_str()), amqp_empty_table);
    return amqp_get_rpc_reply(conn_).reply_type == AMQP_RESPONSE_NORMAL;
  }
  bool publish(const std::string& exchange, const std::string& key, const std::string& body) {
    return amqp_basic_publish(conn_, 1, amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes(key.c_str()), 0, 0,
                              nullptr, amqp_bytes_t{body.size(), const_cast<char*>(body.data())}) == AMQP_STATUS_OK;
  }
  struct Got {
    bool found = false;
    std::string exchange, routingKey, contentType, body;
    int deliveryMode = 0;
  };
  // Polls the queue until a message is there (bounded).
  Got get(const std::string& queue) {
    for (int i = 0; i < 300; ++i) {
      amqp_rpc_reply_t r = amqp_basic_get(conn_, 1, amqp_cstring_bytes(queue.c_str()), 1);
      if (r.reply_type != AMQP_RESPONSE_NORMAL) return {};
      if (r.reply.id == AMQP_BASIC_GET_OK_METHOD) {
        auto* ok = static_cast<amqp_basic_get_ok_t*>(r.reply.decoded);
        Got g;
        g.found = true;
        g.exchange.assign(static_cast<char*>(ok->exchange.bytes), ok->exchange.len);
        g.routingKey.assign(static_cast<char*>(ok->routing_key.bytes), ok->routing_key.len);
        amqp_message_t msg;
        if (amqp_read_message(conn_, 1, &msg, 0).reply_type != AMQP_RESPONSE_NORMAL) return {};
        if (msg.properties._flags & AMQP_BASIC_CONTENT_TYPE_FLAG) {
          g.contentType.assign(static_cast<char*>(msg.properties.content_type.bytes), msg.properties.content_type.len);
        }
        if (msg.properties._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) g.deliveryMode = msg.properties.delivery_mode;
        g.body.assign(static_cast<char*>(msg.body.bytes), msg.body.len);
        amqp_destroy_message(&msg);
        return g;
      }
      std::this_thread::sleep_for(100ms);
    }
    return {};
  }

 private:
  amqp_connection_state_t conn_;
  bool ok_ = false;
};

class RabbitBus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    broker_ = new testsupport::RabbitMq();
    if (!broker_->Start()) FAIL() << "rabbitmq did not start:\n" << broker_->logText();
  }
  static void TearDownTestSuite() {
    delete broker_;
    broker_ = nullptr;
  }
  mq::RabbitConfig config() const {
    mq::RabbitConfig cfg;
    cfg.Host = broker_->host();
    cfg.Port = broker_->port();
    cfg.Username = "guest";
    cfg.Password = "guest";
    return cfg;
  }
  // Returns an empty Bus on failure, because a fatal gtest assertion cannot be used in a function
  // that returns a value. Tests therefore assert bus.mq before using it.
  mq::Bus open(const mq::RabbitConfig& cfg) {
    mq::Config c;
    c.Type = "rabbit";
    c.Rabbit = cfg;
    auto bus = mq::NewMQ(c);
    EXPECT_TRUE(bus.ok()) << bus.error().Message();
    if (!bus.ok()) return {};
    opened_.push_back(*bus);
    return *bus;
  }
  void TearDown() override {
    for (auto& b : opened_) b.clean();
  }
  // Channels open on the whole node (the bus keeps none between operations).
  static int channelCount() {
    auto r = broker_->Ctl({"list_channels", "-q", "--no-table-headers", "name"});
    int n = 0;
    // The flags strip banner and header, leaving one line per channel, so the newline count is the
    // channel count and empty output gives 0. RawAmqp channels would be counted too, so a test
    // that relies on this must not hold one open.
    for (char c : r.output) n += c == '\n';
    return n;
  }

  static testsupport::RabbitMq* broker_;
  std::vector<mq::Bus> opened_;
  core::Context ctx_;
};

testsupport::RabbitMq* RabbitBus::broker_ = nullptr;

TEST_F(RabbitBus, PublishSendsTransientTextToTheContextExchange) {
  RawAmqp raw(broker_->port());
  ASSERT_TRUE(raw.ok());
  // The queue must be bound before publishing, as a topic exchange discards messages that match no
  // binding. "#" stands for zero or more words, so it covers "p.t.d".
  ASSERT_TRUE(raw.bindNewQueue("x", "q-ctx", "warningStorage.#"));
  auto bus = open(config());
  ASSERT_TRUE(bus.mq);
  // A returned error converts to true, so ASSERT_FALSE here means the publication succeeded.
  ASSERT_FALSE(bus.mq->Publish(mq::WithExchange(ctx_, "x"), {"warningStorage", "p", "t", "d"}, bytes("{\"a\":1}")));
  auto got = raw.get("q-ctx");
  ASSERT_TRUE(got.found);
  EXPECT_EQ(got.exchange, "x");
  EXPECT_EQ(got.routingKey, "warningStorage.p.t.d");
  EXPECT_EQ(got.contentType, "text/plain");
  EXPECT_EQ(got.deliveryMode, 1);
  EXPECT_EQ(got.body, "{\"a\":1}");
}

TEST_F(RabbitBus, PublishFallsBackToTheConfiguredExchange) {
  RawAmqp raw(broker_->port());
  ASSERT_TRUE(raw.ok());
  ASSERT_TRUE(raw.bindNewQueue("configured", "q-cfg", "data.#"));
  auto cfg = config();
  cfg.Exchange = "configured";
  auto bus = open(cfg);
  ASSERT_TRUE(bus.mq);
  // ctx_ names no exchange, which leaves cfg.Exchange as the one source for it.
  ASSERT_FALSE(bus.mq->Publish(ctx_, {"data", "p1", "t1", "d1"}, bytes("point")));
  auto got = raw.get("q-cfg");
  ASSERT_TRUE(got.found);
  EXPECT_EQ(got.routingKey, "data.p1.t1.d1");
  EXPECT_EQ(got.body, "point");
}

TEST_F(RabbitBus, FailedPublicationsLeaveNoChannelAndTheConnectionUsable) {
  auto bus = open(config());
  ASSERT_TRUE(bus.mq);
  // Neither the context nor config() supplies an exchange here.
  EXPECT_EQ(bus.mq->Publish(ctx_, {"data", "p"}, bytes("x")).Message(), "context exchange not found");
  auto missing = bus.mq->Publish(mq::WithExchange(ctx_, "no-such-exchange"), {"data", "p"}, bytes("x"));
  ASSERT_TRUE(missing);
  // The refusal comes from the broker, so finding it in this call's own result shows that Publish
  // waits for the broker's answer.
  EXPECT_NE(missing.Message().find("NOT_FOUND"), std::string::npos) << missing.Message();
  EXPECT_EQ(channelCount(), 0);
  // The connection survives a refused publication.
  EXPECT_FALSE(bus.mq->Publish(mq::WithExchange(ctx_, "amq.topic"), {"data", "p"}, bytes("x")));
  EXPECT_EQ(channelCount(), 0);
}

// Works on RabbitConn itself to read its own channel count. Repeating the refusal three times
// would expose a channel left behind in any round.
TEST_F(RabbitBus, ConnectionLevelFailedPublishClosesItsChannel) {
  auto conn = mq::RabbitConn::Dial(config());
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE((*conn)->Publish("missing-" + std::to_string(i), "k", bytes("x")));
    EXPECT_EQ((*conn)->OpenChannels(), 0u);
  }
  EXPECT_FALSE((*conn)->Publish("amq.topic", "k", bytes("x")));
  EXPECT_EQ((*conn)->OpenChannels(), 0u);
  EXPECT_FALSE((*conn)->Close());
}

TEST_F(RabbitBus, ConsumeDeclaresBindsAndDeliversUntilUnsubscribed) {
  auto bus = open(config());
  ASSERT_TRUE(bus.mq);
  // A subscription needs both a queue and an exchange in its context; each is left out in turn.
  EXPECT_EQ(bus.mq->Consume(mq::WithExchange(ctx_, "xs"), {"logs", "#"}, 2, [](auto&, auto&, auto&) {}).Message(),
            "context queue not found");
  EXPECT_EQ(bus.mq->Consume(mq::WithQueue(ctx_, "qs"), {"logs", "#"}, 2, [](auto&, auto&, auto&) {}).Message(),
            "context exchange not found");

  mqtest::Inbox inbox;
  auto sub = mq::WithQueue(mq::WithExchange(ctx_, "xs"), "qs");
  ASSERT_FALSE(bus.mq->Consume(sub, {"logs", "#"}, 2, inbox.handler()));
  auto bindings = broker_->Ctl({"list_bindings", "-q", "--no-table-headers", "source_name", "routing_key"});
  EXPECT_NE(bindings.output.find("xs\tlogs.#"), std::string::npos) << bindings.output;

  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(bus.mq->Publish(mq::WithExchange(ctx_, "xs"), {"logs", "a", std::to_string(i)}, bytes("m")));
  }
  ASSERT_TRUE(inbox.WaitCount(3));
  auto items = inbox.Items();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(items[i].topic, "logs.a." + std::to_string(i));
    // The limit of 2 splits at the first dot only: "logs.a.0" becomes "logs" and "a.0".
    EXPECT_EQ(items[i].parts, (std::vector<std::string>{"logs", "a." + std::to_string(i)}));
  }

  // ctx_ carries neither queue nor exchange, so the topic filter alone identifies the
  // subscription.
  ASSERT_FALSE(bus.mq->UnSubscription(ctx_, {"logs", "#"}));
  // The queue is auto-delete: it goes once its only consumer is cancelled.
  bool gone = false;
  for (int i = 0; i < 60 && !gone; ++i) {
    auto q = broker_->Ctl({"list_queues", "-q", "--no-table-headers", "name"});
    gone = q.output.find("qs") == std::string::npos;
    if (!gone) std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(gone);
}

// Tells when the first drop of a backlog run was logged.
class DropLogWatch final : public logger::Sink {
 public:
  void WriteLine(std::string_view line) override {
    if (line.find("积压超过") == std::string_view::npos) return;
    std::lock_guard lock(mu_);
    seen_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return seen_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool seen_ = false;
};

// The broker pushes deliveries without waiting for acknowledgements: a
// handler that cannot keep up must not grow the process without end. Judged
// by which messages the handler got: the broker's queue empties before the
// client has read every delivery off its socket, so some may still arrive
// after the handler is released and are rightly handled.
TEST_F(RabbitBus, ASlowHandlerLeavesAtMostTheBacklogWaiting) {
  auto watch = std::make_shared<DropLogWatch>();
  logger::InitLoggerWithSink(logger::Config{}, watch);
  struct RestoreLog {
    ~RestoreLog() { logger::InitLoggerWithSink(logger::Config{}, std::make_shared<logger::FileSink>(stderr)); }
  } restoreLog;

  auto bus = open(config());
  ASSERT_TRUE(bus.mq);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<size_t> handled;
  struct Release {  // a failed assertion must not leave the handler held
    std::mutex& mu;
    std::condition_variable& cv;
    bool& release;
    ~Release() {
      {
        std::lock_guard lock(mu);
        release = true;
      }
      cv.notify_all();
    }
  } releaseAtEnd{mu, cv, release};
  auto sub = mq::WithQueue(mq::WithExchange(ctx_, "xb"), "qb");
  ASSERT_FALSE(bus.mq->Consume(sub, {"bl", "#"}, -1, [&](auto&, auto&, auto& body) {
    std::unique_lock lock(mu);
    handled.push_back(std::stoul(std::string(body.begin(), body.end())));
    cv.notify_all();
    cv.wait(lock, [&] { return release; });  // the first delivery holds the handler
  }));
  const size_t sent = mq::kMaxPendingDeliveries + 50;
  // The first one reaches the handler before the rest are sent, so the
  // backlog behind it is exactly the next ones.
  ASSERT_FALSE(bus.mq->Publish(mq::WithExchange(ctx_, "xb"), {"bl", "m"}, bytes("0")));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return !handled.empty(); }));
  }
  // The backlog comes from a client of its own: publishing thousands of
  // messages on the connection that also takes their deliveries measures the
  // broker's flow control, not the subscription's bound.
  RawAmqp raw(broker_->port());
  ASSERT_TRUE(raw.ok());
  for (size_t i = 1; i < sent; ++i) ASSERT_TRUE(raw.publish("xb", "bl.m", std::to_string(i))) << "message " << i;
  // A drop was logged while the first delivery still held the handler.
  ASSERT_TRUE(watch->Wait(120s));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(handled, std::vector<size_t>{0});
    release = true;
  }
  cv.notify_all();
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return handled.size() >= 1 + mq::kMaxPendingDeliveries; }));
  // The held one and the full backlog behind it, in order; the next one,
  // which found the backlog full, was dropped.
  for (size_t i = 0; i <= mq::kMaxPendingDeliveries; ++i) ASSERT_EQ(handled[i], i) << "at " << i;
  lock.unlock();
  std::this_thread::sleep_for(500ms);  // late arrivals, if any
  lock.lock();
  EXPECT_EQ(std::count(handled.begin(), handled.end(), mq::kMaxPendingDeliveries + 1), 0);
  EXPECT_LT(handled.size(), sent);
}

TEST_F(RabbitBus, CredentialsWithUrlCharactersAndVirtualHosts) {
  // Each of @ / : ? # has a meaning in a URL and would break an address built without escaping.
  const std::string password = "p@ss/w:rd?#";
  ASSERT_EQ(broker_->Ctl({"add_user", "s7user", password}).status, 0);
  ASSERT_EQ(broker_->Ctl({"add_vhost", "v1"}).status, 0);
  // The three patterns grant configure, write and read. Permissions are kept per virtual host, so
  // "/" needs its own grant.
  ASSERT_EQ(broker_->Ctl({"set_permissions", "-p", "v1", "s7user", ".*", ".*", ".*"}).status, 0);
  ASSERT_EQ(broker_->Ctl({"set_permissions", "-p", "/", "s7user", ".*", ".*", ".*"}).status, 0);

  for (const std::string vhost : {"v1", "", "/"}) {
    auto cfg = config();
    cfg.Username = "s7user";
    cfg.Password = password;
    cfg.VHost = vhost;
    auto bus = open(cfg);
    ASSERT_TRUE(bus.mq) << "vhost '" << vhost << "'";
    // amq.topic is predeclared in each virtual host, so no setup is needed before publishing.
    EXPECT_FALSE(bus.mq->Publish(mq::WithExchange(ctx_, "amq.topic"), {"a", "b"}, bytes("x"))) << vhost;
    EXPECT_EQ(mq::Address(cfg).find(password), std::string::npos);
  }

  auto cfg = config();
  cfg.Username = "s7user";
  cfg.Password = "wrong@secret/";
  mq::Config c;
  c.Type = "rabbit";
  c.Rabbit = cfg;
  auto refused = mq::NewMQ(c);
  ASSERT_FALSE(refused.ok());
  // rfind with position 0 tests for a prefix. The message must explain the failure without
  // repeating the password.
  EXPECT_EQ(refused.error().Message().rfind("创建AMQP客户端错误: ", 0), 0u) << refused.error().Message();
  EXPECT_EQ(refused.error().Message().find("wrong@secret/"), std::string::npos);
}

}  // namespace

namespace {

// Idle time is the point here: the broker drops a client that sends nothing
// for two heartbeat intervals (10 s each), so the bus must keep beating
// between operations.
// What the bus tells the readiness: a connection that dies is told at once,
// with nothing published; a failed publication until one succeeds.
TEST_F(RabbitBus, TellsWhyItCannotDeliverUntilAPublicationSucceeds) {
  auto bus = open(config());
  ASSERT_TRUE(bus.mq);
  auto problem = [&] {
    core::Error err = bus.mq->DeliveryProblem();
    return err ? err.Message() : std::string();
  };
  EXPECT_EQ(problem(), "");
  EXPECT_TRUE(bus.mq->Publish(mq::WithExchange(ctx_, "no-such-exchange"), {"a"}, bytes("x")));
  EXPECT_NE(problem().find("amqp: publication failed: "), std::string::npos) << problem();
  EXPECT_FALSE(bus.mq->Publish(mq::WithExchange(ctx_, "amq.topic"), {"a"}, bytes("x")));
  EXPECT_EQ(problem(), "");

  ASSERT_EQ(broker_->Ctl({"close_all_connections", "test"}).status, 0);
  EXPECT_TRUE(mqtest::WaitUntil([&] { return problem().find("amqp: connection closed: ") != std::string::npos; }))
      << problem();
  // The next publication dials again and clears it.
  EXPECT_TRUE(
      mqtest::WaitUntil([&] { return !bus.mq->Publish(mq::WithExchange(ctx_, "amq.topic"), {"a"}, bytes("x")); }));
  EXPECT_EQ(problem(), "");
}

// Idle time is the point here: the broker drops a client that sends nothing
// for two heartbeat intervals (10 s each), so the bus must keep beating
// between operations.
TEST_F(RabbitBus, IdleConnectionOutlivesMissedHeartbeatWindow) {
  auto bus = open(config());
  ASSERT_TRUE(bus.mq);
  auto conns = broker_->Ctl({"list_connections", "-q", "--no-table-headers", "timeout"});
  // The timeout column shows the negotiated heartbeat in seconds, confirming the interval that the
  // pause is measured against.
  EXPECT_NE(conns.output.find("10"), std::string::npos) << conns.output;
  // Two missed intervals make 20 s, so 35 s leaves a margin of 15 s.
  std::this_thread::sleep_for(35s);
  EXPECT_FALSE(bus.mq->Publish(mq::WithExchange(ctx_, "amq.topic"), {"still", "alive"}, bytes("x")));
}

}  // namespace

namespace {

TEST_F(RabbitBus, DroppingTheBusWithASubscriptionOrCleaningTwiceIsSafe) {
  // Declared outside the block so that it outlives the bus whose handler delivers into it.
  mqtest::Inbox inbox;
  {
    mq::Config c;
    c.Type = "rabbit";
    c.Rabbit = config();
    // Bypasses open(), so no copy in opened_ keeps this bus alive and it is dropped at the end of
    // the block without clean().
    auto bus = mq::NewMQ(c);
    ASSERT_TRUE(bus.ok()) << bus.error().Message();
    auto sub = mq::WithQueue(mq::WithExchange(ctx_, "xd"), "qd");
    ASSERT_FALSE(bus->mq->Consume(sub, {"d", "#"}, -1, inbox.handler()));
    ASSERT_FALSE(bus->mq->Publish(mq::WithExchange(ctx_, "xd"), {"d", "1"}, bytes("x")));
    // Waiting for the delivery proves that the subscription is live when the bus goes away.
    ASSERT_TRUE(inbox.WaitCount(1));
  }
  auto bus = open(config());
  ASSERT_TRUE(bus.mq);
  bus.clean();
  // open() recorded this bus as well, so TearDown cleans it a third time.
  bus.clean();
  // amq.topic exists on the broker, so the error can only stem from the cleaned bus.
  EXPECT_TRUE(bus.mq->Publish(mq::WithExchange(ctx_, "amq.topic"), {"a"}, bytes("x")));
}

}  // namespace
