// The MQTT and AMQP buses over TLS against real brokers that demand a client
// certificate: a verified connection carries messages, a broker certificate
// from another CA and a missing client certificate are refused.
#include <gtest/gtest.h>

#include "integration/mq/waiter.h"
#include "sdk/mq/mq.h"
#include "sdk/mq/rabbit.h"
#include "support/brokers.h"
#include "support/test_pki.h"

namespace {

using mqtest::bytes;
using testsupport::TestPki;

// The fields are positional: TLS on, CA file, client certificate, client key, skip verification.
// The broker certificate is checked against the CA that signed it.
mq::TlsConfig verified(const TestPki& pki) { return {true, pki.CaFile(), pki.ClientCert(), pki.ClientKey(), false}; }

// A refusal case: what the client is given and what its error must name.
struct Refusal {
  const char* name;
  // A function rather than a finished config, because the certificate paths are known only once
  // the suite has created its TestPki.
  std::function<mq::TlsConfig(const TestPki&)> tls;
  // One match is enough, since the same case runs through both the MQTT and the AMQP client and
  // their wording may differ. An empty list accepts any error text.
  std::vector<std::string> errorHasOneOf;
};

const std::vector<Refusal>& refusals() {
  static const std::vector<Refusal> cases = {
      {"broker certificate from an unrelated CA",
       [](const TestPki& p) {
         // The client certificate is still the right one, so the refusal can only come from the
         // client distrusting the broker.
         return mq::TlsConfig{true, p.OtherCaFile(), p.ClientCert(), p.ClientKey(), false};
       },
       {"certificate verify failed", "peer cert verification failed"}},
      {"no client certificate",
       [](const TestPki& p) {
         // The opposite direction: the client trusts the broker, and the broker turns the client
         // away.
         return mq::TlsConfig{true, p.CaFile(), "", "", false};
       },
       {}},
  };
  return cases;
}

bool hasOneOf(const std::string& text, const std::vector<std::string>& needles) {
  // Without this, an empty list would fall through the loop and count as no match.
  if (needles.empty()) return true;
  for (const auto& n : needles) {
    if (text.find(n) != std::string::npos) return true;
  }
  return false;
}

class MqttTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new TestPki();
    // Stops here if the certificates could not be made, before their paths go into the broker
    // configuration.
    ASSERT_EQ(pki_->error(), "");
    broker_ = new testsupport::Mosquitto();
    // Must precede Start(), which launches the broker with this configuration. require_certificate
    // makes the broker reject clients that present none.
    broker_->AddConfig("cafile " + pki_->CaFile() + "\ncertfile " + pki_->ServerCert() + "\nkeyfile " +
                       pki_->ServerKey() + "\nrequire_certificate true\n");
    ASSERT_TRUE(broker_->Start());
  }
  static void TearDownTestSuite() {
    // The broker goes first, because its configuration refers to files that pki_ provides.
    delete broker_;
    delete pki_;
  }
  static mq::Config config(const mq::TlsConfig& tls, const std::string& host = "127.0.0.1") {
    mq::Config c;
    c.Type = "mqtt";
    // Positional as well; 60, 5 and 4 are the keep-alive, connect timeout and protocol version
    // that mqtt_test.cpp also uses.
    c.MQTT = {host, broker_->port(), "", "", 60, 5, 4, tls};
    return c;
  }
  static TestPki* pki_;
  static testsupport::Mosquitto* broker_;
  core::Context ctx_;
};
TestPki* MqttTls::pki_ = nullptr;
testsupport::Mosquitto* MqttTls::broker_ = nullptr;

TEST_F(MqttTls, VerifiedConnectionCarriesMessages) {
  // By address and by name: both are in the broker certificate.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto sub = mq::NewMQ(config(verified(*pki_), host));
    ASSERT_TRUE(sub.ok()) << host << ": " << sub.error().Message();
    auto pub = mq::NewMQ(config(verified(*pki_), host));
    ASSERT_TRUE(pub.ok()) << host << ": " << pub.error().Message();
    mqtest::Inbox inbox;
    // Subscribing comes first: the bus publishes without the retain flag, so a message sent
    // earlier would not reach this subscriber.
    ASSERT_FALSE(sub->mq->Consume(ctx_, {"data", "#"}, -1, inbox.handler()));
    ASSERT_FALSE(pub->mq->Publish(ctx_, {"data", "p", "t", "d"}, bytes("over tls")));
    ASSERT_TRUE(inbox.WaitCount(1)) << host;
    EXPECT_EQ(inbox.Items()[0].topic, "data/p/t/d");
    EXPECT_EQ(inbox.Items()[0].payload, "over tls");
    // This fixture has no TearDown, so each test cleans the buses it opened.
    pub->clean();
    sub->clean();
  }
}

TEST_F(MqttTls, RefusedConnections) {
  for (const auto& c : refusals()) {
    auto bus = mq::NewMQ(config(c.tls(*pki_)));
    ASSERT_FALSE(bus.ok()) << c.name;
    EXPECT_TRUE(hasOneOf(bus.error().Message(), c.errorHasOneOf)) << c.name << ": " << bus.error().Message();
  }
  // Plain TCP against the TLS listener is no connection either.
  auto plain = mq::NewMQ(config({}));
  EXPECT_FALSE(plain.ok());
}

// Skipping verification accepts a broker that no configured CA signed.
TEST_F(MqttTls, InsecureSkipVerifyAcceptsUnknownBroker) {
  // The same unrelated CA that makes refusals() fail; the last flag is what turns the refusal into
  // a connection.
  auto bus = mq::NewMQ(config({true, pki_->OtherCaFile(), pki_->ClientCert(), pki_->ClientKey(), true}));
  ASSERT_TRUE(bus.ok()) << bus.error().Message();
  EXPECT_FALSE(bus->mq->Publish(ctx_, {"data", "x"}, bytes("1")));
  bus->clean();
}

class RabbitTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new TestPki();
    ASSERT_EQ(pki_->error(), "");
    // The TLS listener gets a port of its own, beside the one that RabbitMq manages itself.
    tlsPort_ = testsupport::FreePort();
    broker_ = new testsupport::RabbitMq();
    // verify_peer alone would still admit a client that sends no certificate; fail_if_no_peer_cert
    // makes it compulsory.
    broker_->AddConfig("listeners.ssl.default = 127.0.0.1:" + std::to_string(tlsPort_) + "\nssl_options.cacertfile = " +
                       pki_->CaFile() + "\nssl_options.certfile = " + pki_->ServerCert() +
                       "\nssl_options.keyfile = " + pki_->ServerKey() +
                       "\nssl_options.verify = verify_peer\nssl_options.fail_if_no_peer_cert = true\n");
    // The TLS port is awaited separately, so that the first test does not connect before that
    // listener is up.
    if (!broker_->Start() || !testsupport::WaitForPort(tlsPort_, std::chrono::seconds(60))) {
      FAIL() << "rabbitmq did not start:\n" << broker_->logText();
    }
  }
  static void TearDownTestSuite() {
    delete broker_;
    delete pki_;
  }
  // Defaults to the name, unlike the MQTT fixture, because the AMQP client does not accept the
  // address from the certificate; RefusedConnections checks this.
  static mq::Config config(const mq::TlsConfig& tls, const std::string& host = "localhost") {
    mq::Config c;
    c.Type = "rabbit";
    c.Rabbit.Host = host;
    c.Rabbit.Port = tlsPort_;
    c.Rabbit.Username = "guest";
    c.Rabbit.Password = "guest";
    c.Rabbit.TLS = tls;
    return c;
  }
  static TestPki* pki_;
  static testsupport::RabbitMq* broker_;
  static int tlsPort_;
  core::Context ctx_;
};
TestPki* RabbitTls::pki_ = nullptr;
testsupport::RabbitMq* RabbitTls::broker_ = nullptr;
int RabbitTls::tlsPort_ = 0;

TEST_F(RabbitTls, VerifiedConnectionCarriesMessages) {
  auto bus = mq::NewMQ(config(verified(*pki_)));
  ASSERT_TRUE(bus.ok()) << bus.error().Message();
  mqtest::Inbox inbox;
  auto sub = mq::WithQueue(mq::WithExchange(ctx_, "xt"), "qt");
  // Consume also declares the exchange "xt", so it has to run before Publish, which would
  // otherwise be refused for a missing exchange.
  ASSERT_FALSE(bus->mq->Consume(sub, {"data", "#"}, -1, inbox.handler()));
  ASSERT_FALSE(bus->mq->Publish(mq::WithExchange(ctx_, "xt"), {"data", "p", "t", "d"}, bytes("over tls")));
  ASSERT_TRUE(inbox.WaitCount(1));
  EXPECT_EQ(inbox.Items()[0].topic, "data.p.t.d");
  EXPECT_EQ(inbox.Items()[0].payload, "over tls");
  // The broker sees the connection as TLS with our client certificate.
  auto conns = broker_->Ctl({"list_connections", "-q", "--no-table-headers", "ssl", "peer_cert_subject"});
  // The two columns are separated by a tab: the TLS flag, then the subject of the certificate the
  // client presented.
  EXPECT_NE(conns.output.find("true\tCN=s7-driver"), std::string::npos) << conns.output;
  bus->clean();
}

TEST_F(RabbitTls, RefusedConnections) {
  for (const auto& c : refusals()) {
    auto bus = mq::NewMQ(config(c.tls(*pki_)));
    ASSERT_FALSE(bus.ok()) << c.name;
    const std::string& msg = bus.error().Message();
    // Every refusal carries the bus's own prefix, with the cause after it.
    EXPECT_EQ(msg.rfind("创建AMQP客户端错误: ", 0), 0u) << msg;
    EXPECT_TRUE(hasOneOf(msg, c.errorHasOneOf)) << c.name << ": " << msg;
  }
  // The client matches the broker's name against the certificate's DNS names
  // only: an address is refused even though the certificate lists it.
  auto byAddress = mq::NewMQ(config(verified(*pki_), "127.0.0.1"));
  ASSERT_FALSE(byAddress.ok());
  EXPECT_NE(byAddress.error().Message().find("hostname"), std::string::npos) << byAddress.error().Message();
}

TEST_F(RabbitTls, InsecureSkipVerifyAcceptsUnknownBroker) {
  auto bus = mq::NewMQ(config({true, pki_->OtherCaFile(), pki_->ClientCert(), pki_->ClientKey(), true}));
  ASSERT_TRUE(bus.ok()) << bus.error().Message();
  // Publishing to the predeclared amq.topic needs no subscription, and success shows that the
  // connection is usable beyond the handshake.
  EXPECT_FALSE(bus->mq->Publish(mq::WithExchange(ctx_, "amq.topic"), {"data", "x"}, bytes("1")));
  bus->clean();
}

}  // namespace
