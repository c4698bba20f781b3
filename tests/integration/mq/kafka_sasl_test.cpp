// SASL PLAIN against librdkafka's mock cluster. The mock of this librdkafka
// answers no SASL handshake, so a login cannot succeed here: what shows is
// that the client speaks SASL PLAIN on the wire, that a bus which cannot log
// in does not start, and that the password stays out of every text.
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <mutex>

#include "sdk/mq/kafka_config.h"
#include "sdk/mq/mq.h"
#include "support/brokers.h"

namespace {

// A one-broker mock cluster with the topic "data". The producer handle serves only to host the
// cluster and sends nothing itself.
class SaslMockCluster {
 public:
  SaslMockCluster() {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "log_level", "0", err, sizeof err);
    // On success rd_kafka_new takes over conf, so it is not destroyed here.
    rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    cluster_ = rd_kafka_mock_cluster_new(rk_, 1);
    bootstraps_ = rd_kafka_mock_cluster_bootstraps(cluster_);
    rd_kafka_mock_topic_create(cluster_, "data", 1, 1);
  }
  ~SaslMockCluster() {
    // The cluster lives on the handle, so it has to go first.
    rd_kafka_mock_cluster_destroy(cluster_);
    rd_kafka_destroy(rk_);
  }
  const std::string& bootstraps() const { return bootstraps_; }

 private:
  rd_kafka_t* rk_ = nullptr;
  rd_kafka_mock_cluster_t* cluster_ = nullptr;
  std::string bootstraps_;
};

// The client's security debug lines.
class LogLines : public RdKafka::EventCb {
 public:
  void event_cb(RdKafka::Event& e) override {
    if (e.type() != RdKafka::Event::EVENT_LOG) return;
    // librdkafka may log from its own threads while the test reads the text, so both sides take
    // the lock.
    std::lock_guard lock(mu_);
    text_ += e.str() + "\n";
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

mq::KafkaConfig saslConfig(const std::string& bootstraps) {
  mq::KafkaConfig k;
  k.Brokers = {bootstraps};
  // The tests search for this password in logs and errors, so its text must not occur in anything
  // else they print.
  k.SASL = {"PLAIN", "s7user", "s7-sasl-pw"};
  return k;
}

TEST(KafkaSasl, ClientAsksForPlainLogin) {
  SaslMockCluster cluster;
  auto conf = mq::kafkaConf(saslConfig(cluster.bootstraps()));
  ASSERT_TRUE(conf.ok()) << conf.error().Message();
  // Declared before the producer so that it is destroyed after it: the producer may still log
  // while it shuts down.
  LogLines logs;
  std::string errstr;
  ASSERT_EQ((*conf)->set("event_cb", &logs, errstr), RdKafka::Conf::CONF_OK) << errstr;
  ASSERT_EQ((*conf)->set("debug", "security,broker", errstr), RdKafka::Conf::CONF_OK) << errstr;
  std::unique_ptr<RdKafka::Producer> p(RdKafka::Producer::create(conf->get(), errstr));
  ASSERT_TRUE(p) << errstr;
  RdKafka::Metadata* md = nullptr;
  // Asking for metadata forces a connection, and with it the login attempt whose log lines are
  // checked below. The call gives up after three seconds.
  EXPECT_NE(p->metadata(true, nullptr, &md, 3000), RdKafka::ERR_NO_ERROR) << "the mock cannot authenticate";
  delete md;
  const std::string text = logs.text();
  // The scheme in the broker's name shows that SASL was chosen without TLS.
  EXPECT_NE(text.find("sasl_plaintext://" + cluster.bootstraps()), std::string::npos) << text;
  EXPECT_NE(text.find("required by mechanism PLAIN"), std::string::npos) << text;
  EXPECT_EQ(text.find("s7-sasl-pw"), std::string::npos) << text;
}

TEST(KafkaSasl, BusWithoutLoginDoesNotStart) {
  SaslMockCluster cluster;
  mq::Config cfg;
  cfg.Type = "kafka";
  cfg.Kafka = saslConfig(cluster.bootstraps());
  struct Case {
    const char* mechanism;
    const char* errorHas;
  };
  // PLAIN is a known mechanism that fails for lack of a login; the unknown one must be named in
  // the error, so that a wrong setting can be found.
  for (const auto& c : {Case{"PLAIN", "创建kafka客户端错误:"}, Case{"NO-SUCH-MECH", "NO-SUCH-MECH"}}) {
    cfg.Kafka.SASL.Mechanism = c.mechanism;
    auto bus = mq::NewMQ(cfg);
    ASSERT_FALSE(bus.ok()) << c.mechanism;
    EXPECT_NE(bus.error().Message().find(c.errorHas), std::string::npos) << bus.error().Message();
    EXPECT_EQ(bus.error().Message().find("s7-sasl-pw"), std::string::npos) << bus.error().Message();
  }
}

}  // namespace
