// TLS and SASL settings of the three buses as they reach the client
// libraries, and the checks made before any connection.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>

#include "sdk/mq/kafka_config.h"
#include "sdk/mq/mq.h"
#include "sdk/mq/mqtt.h"
#include "sdk/mq/tls_files.h"
#include "support/brokers.h"

namespace mq {
namespace {

using Expect = std::map<std::string, std::string>;

// Turns a failed lookup into a visible text, so that tables can expect "<unset>" like any other
// value.
std::string get(RdKafka::Conf& conf, const std::string& key) {
  std::string v;
  if (conf.get(key, v) != RdKafka::Conf::CONF_OK) return "<unset>";
  return v;
}

class SecurityConf : public ::testing::Test {
 protected:
  // One character per file is enough: the tests look at paths and settings, and the file check
  // accepts such content.
  SecurityConf() {
    for (const char* f : {"ca.pem", "client.pem", "client.key"}) std::ofstream(dir.path() / f) << "-";
  }
  // Only builds the path and does not ask whether the file exists, so it also serves for a file
  // that must be missing.
  std::string file(const char* name) const { return (dir.path() / name).string(); }
  testsupport::TempDir dir{"s7-tlsconf"};
};

TEST_F(SecurityConf, KafkaOptionsReachLibrdkafka) {
  struct Case {
    const char* name;
    TlsConfig tls;
    KafkaSaslConfig sasl;
    Expect want;
  };
  // Filled by position: TLS on, CA file, client certificate, client key, and last the switch that
  // turns verification off.
  const TlsConfig full{true, file("ca.pem"), file("client.pem"), file("client.key"), false};
  // The protocol follows from two independent choices, TLS and SASL, which give plaintext, ssl,
  // sasl_plaintext and sasl_ssl. Turning verification off must change both the certificate check
  // and the host name check. Each row lists only the options it cares about; others are not
  // compared.
  const Case cases[] = {
      {"plain stays the library default", {}, {}, {{"security.protocol", "plaintext"}}},
      {"tls with client certificate",
       full,
       {},
       {{"security.protocol", "ssl"},
        {"ssl.ca.location", file("ca.pem")},
        {"ssl.certificate.location", file("client.pem")},
        {"ssl.key.location", file("client.key")},
        {"enable.ssl.certificate.verification", "true"},
        {"ssl.endpoint.identification.algorithm", "https"}}},
      {"tls without verification",
       {true, "", "", "", true},
       {},
       {{"security.protocol", "ssl"},
        {"enable.ssl.certificate.verification", "false"},
        {"ssl.endpoint.identification.algorithm", "none"}}},
      {"sasl over plaintext",
       {},
       {"PLAIN", "ku", "kp"},
       {{"security.protocol", "sasl_plaintext"},
        {"sasl.mechanisms", "PLAIN"},
        {"sasl.username", "ku"},
        {"sasl.password", "kp"}}},
      {"sasl over tls",
       full,
       {"SCRAM-SHA-256", "ku", "kp"},
       {{"security.protocol", "sasl_ssl"}, {"sasl.mechanisms", "SCRAM-SHA-256"}, {"ssl.ca.location", file("ca.pem")}}},
  };
  for (const auto& c : cases) {
    KafkaConfig cfg;
    cfg.Brokers = {"127.0.0.1:9092"};
    cfg.TLS = c.tls;
    cfg.SASL = c.sasl;
    auto conf = kafkaConf(cfg);
    ASSERT_TRUE(conf.ok()) << c.name << ": " << conf.error().Message();
    for (const auto& [key, value] : c.want) EXPECT_EQ(get(**conf, key), value) << c.name << ": " << key;
  }
}

// Both in the global settings and in those of each produced topic: the
// producer's topics are made with settings of their own.
TEST(KafkaConf, AMessageWaitsForItsBrokerNoLongerThanTheBusTimeOut) {
  struct Case {
    std::chrono::milliseconds timeout;
    const char* global;
    const char* topic;
  };
  // The value is passed on in milliseconds, so 60 s becomes "60000". A year is 31536000000 ms,
  // more than the 2147483647 the library takes, and is cut to that maximum. Zero sets nothing: the
  // global settings then have no value to return, while the topic settings show the library
  // default.
  const Case cases[] = {
      {std::chrono::milliseconds(0), "<unset>", "300000"},  // the library keeps its own (5 minutes)
      {std::chrono::seconds(60), "60000", "60000"},
      {std::chrono::milliseconds(1500), "1500", "1500"},
      {std::chrono::hours(24 * 365), "2147483647", "2147483647"},  // beyond what the library takes: its maximum
  };
  for (const auto& c : cases) {
    KafkaConfig cfg;
    cfg.Brokers = {"127.0.0.1:9092"};
    cfg.DeliveryTimeout = c.timeout;
    auto conf = kafkaConf(cfg);
    ASSERT_TRUE(conf.ok()) << c.timeout.count() << ": " << conf.error().Message();
    EXPECT_EQ(get(**conf, "message.timeout.ms"), c.global) << c.timeout.count();
    auto topic = kafkaTopicConf(cfg);
    ASSERT_TRUE(topic.ok()) << c.timeout.count() << ": " << topic.error().Message();
    EXPECT_EQ(get(**topic, "message.timeout.ms"), c.topic) << c.timeout.count();
  }
}

TEST_F(SecurityConf, RefusedBeforeConnecting) {
  struct Case {
    const char* name;
    TlsConfig tls;
    const char* want;
  };
  // The fixture never creates this file, though its directory exists.
  const std::string missing = file("missing.pem");
  // The first two rows break the rule that certificate and key come together, although the file
  // they name exists. In the last row the certificate exists, so the message has to name the key
  // file. The wanted text is the part of the message that tells which setting is at fault.
  const Case cases[] = {
      {"certificate without key", {true, "", file("client.pem"), "", false}, "certFile and keyFile"},
      {"key without certificate", {true, "", "", file("client.key"), false}, "certFile and keyFile"},
      {"missing ca file", {true, missing, "", "", false}, "caFile"},
      {"missing key file", {true, "", file("client.pem"), missing, false}, "keyFile"},
  };
  for (const auto& c : cases) {
    auto err = checkTlsFiles(c.tls);
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << c.name << ": " << err.Message();
    // Every bus applies the same check before it dials.
    KafkaConfig k;
    k.Brokers = {"127.0.0.1:9092"};
    k.TLS = c.tls;
    auto conf = kafkaConf(k);
    ASSERT_FALSE(conf.ok()) << c.name;
    // The Kafka settings pass the message on unchanged, whereas the buses below may wrap it in
    // text of their own and are only searched for it.
    EXPECT_EQ(conf.error().Message(), err.Message());
    Config cfg;
    // The address is filled in so that the TLS files are what stops the bus. An error from
    // dialling would not contain the text of the check and would fail the test.
    cfg.MQTT = {"127.0.0.1", testsupport::FreePort(), "", "", 60, 2, 4, c.tls};
    cfg.Rabbit.Host = "127.0.0.1";
    cfg.Rabbit.Port = testsupport::FreePort();
    cfg.Rabbit.TLS = c.tls;
    for (const char* type : {"mqtt", "rabbit"}) {
      cfg.Type = type;
      auto bus = NewMQ(cfg);
      ASSERT_FALSE(bus.ok()) << c.name << " " << type;
      EXPECT_NE(bus.error().Message().find(err.Message()), std::string::npos)
          << c.name << " " << type << ": " << bus.error().Message();
    }
  }
  // An empty error means accepted: a complete set of existing files passes, and so does a default
  // configuration that names no files.
  EXPECT_FALSE(checkTlsFiles({true, file("ca.pem"), file("client.pem"), file("client.key"), false}));
  EXPECT_FALSE(checkTlsFiles({}));
}

TEST(MqttAddress, SchemeFollowsTls) {
  MqttConfig cfg;
  cfg.Host = "b";
  cfg.Port = 8883;
  // Host and port stay the same in both checks, so the scheme depends on TLS.Enable and not on the
  // port number.
  EXPECT_EQ(DNS(cfg), "tcp://b:8883");
  cfg.TLS.Enable = true;
  EXPECT_EQ(DNS(cfg), "ssl://b:8883");
}

}  // namespace
}  // namespace mq
