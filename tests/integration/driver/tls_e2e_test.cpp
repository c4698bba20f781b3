// The driver binary on a TLS broker that demands a client certificate: it
// publishes its points there, a broker it cannot verify or a missing client
// certificate stops start-up with status 2, and no password or key reaches
// its output or the diagnostics pages.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include "e2e_peers.h"
#include "support/test_pki.h"

namespace e2e {
namespace {

using json = nlohmann::json;

// Runs the driver against one mosquitto that has two listeners, so points sent over TLS can be
// read back on the plain port. The fixture creates the certificates and adds the TLS listener
// before the broker starts; yaml() then writes a driver configuration that carries a distinct
// password for each bus. One test follows a point through and searches the pages and output for
// those passwords. The other expects start-up to end by itself when the certificates do not fit.
const char* kMqttMarker = "mqtt-marker-pw-5Qx";
const char* kRabbitMarker = "rabbit-marker-pw-7Kd";
const char* kKafkaMarker = "kafka-marker-pw-3Zv";

class DriverTls : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so no driver starts without its
  // broker.
  void SetUp() override {
    ASSERT_EQ(pki.error(), "");
    // A plain listener for the test's own subscriber, a TLS one for the driver.
    broker.AddConfig("listener " + std::to_string(tlsPort) + " 127.0.0.1\ncafile " + pki.CaFile() + "\ncertfile " +
                     pki.ServerCert() + "\nkeyfile " + pki.ServerKey() + "\nrequire_certificate true\n");
    ASSERT_TRUE(broker.Start());
    // The TLS port is waited for separately, since the subscriber uses the other listener.
    ASSERT_TRUE(testsupport::WaitForPort(tlsPort, std::chrono::seconds(20)));
  }

  // The rest of the mq.mqtt section and the other sections, below the host
  // and port that the driver's configuration already has.
  std::string yaml(const std::string& caFile, bool clientCert, int diagPort) const {
    // The text continues the open mqtt section, so its indentation matters: four spaces stay
    // inside mqtt, two open a sibling bus under mq, and none starts a new top-level section.
    std::string y =
        std::string("    password: ") + kMqttMarker + "\n    tls:\n      enable: true\n      caFile: " + caFile + "\n";
    if (clientCert) y += "      certFile: " + pki.ClientCert() + "\n      keyFile: " + pki.ClientKey() + "\n";
    // These two buses are configured so that their passwords also pass through the driver's
    // configuration output.
    y += std::string("  rabbit:\n    password: ") + kRabbitMarker + "\n  kafka:\n    sasl:\n      mechanism: PLAIN\n" +
         "      username: ku\n      password: " + kKafkaMarker + "\n";
    y += "diagnostics:\n  enable: true\n  host: 127.0.0.1\n  port: \"" + std::to_string(diagPort) + "\"\n";
    return y;
  }

  // An empty secret would be found at position 0 in whatever text is searched and fail the check,
  // so each one must be non-empty.
  void expectNoSecret(const std::string& where, const std::string& text) const {
    for (const std::string& secret :
         {std::string(kMqttMarker), std::string(kRabbitMarker), std::string(kKafkaMarker), pki.ClientKeyLine()}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << where << " shows " << secret;
    }
  }

  // Declared before the broker because SetUp hands its file paths to the broker's configuration.
  testsupport::TestPki pki;
  int tlsPort = testsupport::FreePort();
  testsupport::Mosquitto broker;
};

TEST_F(DriverTls, PublishesOverTlsAndShowsNoSecret) {
  ASSERT_FALSE(pki.ClientKeyLine().empty());
  Subscriber sub(broker.port());
  ASSERT_TRUE(sub.Start());
  // C0 20 00 00 is a big-endian REAL: sign bit set, exponent 128 for a factor of 2, fraction 1.25,
  // which gives the -2.5 expected below.
  PlcSim plc("v:\n  104: \"C0 20 00 00\"\n");
  ASSERT_TRUE(plc.Start());
  const json tags = json::array({{{"id", "temp"}, {"area", 132}, {"dataType", "REAL"}, {"start", 104}}});
  const json device{
      {"id", "dt"},
      {"device",
       {{"settings",
         {{"ip", "127.0.0.1"}, {"port", plc.port()}, {"localTsap", "0101"}, {"remoteTsap", "0201"}, {"interval", 1}}},
        {"tags", tags}}}};
  const json config{{"id", "inst"}, {"tables", json::array({{{"id", "t"}, {"devices", json::array({device})}}})}};
  ManagerSim manager(config.dump(), "[]");
  ASSERT_TRUE(manager.Start()) << manager.Output();
  const int diagPort = testsupport::FreePort();
  // The driver gets the TLS port, while the subscriber above uses broker.port().
  Driver driver(manager.port(), tlsPort, yaml(pki.CaFile(), true, diagPort));
  driver.Start();

  ASSERT_TRUE(WaitUntil([&] { return !sub.On("data/p/t/dt").empty(); }, std::chrono::seconds(90)))
      << driver.Stdout() << driver.Stderr();
  EXPECT_NE(sub.On("data/p/t/dt").front().payload.find(R"("temp":-2.5)"), std::string::npos)
      << sub.On("data/p/t/dt").front().payload;

  httplib::Client http("127.0.0.1", diagPort);
  // The pages are fetched while the driver still runs. Any HTTP status passes, as only a missing
  // response stops the test.
  for (const char* page : {"/debug/", "/debug/status", "/debug/threads", "/metrics", "/healthz", "/readyz"}) {
    auto res = http.Get(page);
    ASSERT_TRUE(res) << page;
    expectNoSecret(page, res->body);
  }

  // Waiting for the exit first lets the searches below cover the shutdown output too.
  driver.Signal(SIGTERM);
  EXPECT_EQ(driver.Wait(), 0);
  const std::string out = driver.Stdout();
  EXPECT_NE(out.find("MQTT 已连接"), std::string::npos);
  EXPECT_NE(out.find("TLS:{Enable:true CaFile:" + pki.CaFile() + " CertFile:" + pki.ClientCert() +
                     " KeyFile:" + pki.ClientKey() + " InsecureSkipVerify:false}"),
            std::string::npos)
      << out.substr(0, 4000);
  // The masked form shows that the kafka section was printed, so the search for its password is
  // not passing merely because nothing was logged.
  EXPECT_NE(out.find("SASL:{Mechanism:PLAIN Username:ku Password:******}"), std::string::npos);
  expectNoSecret("stdout", out);
  expectNoSecret("stderr", driver.Stderr());
}

TEST_F(DriverTls, UnverifiableBrokerOrNoClientCertificateStopsStartUp) {
  struct Case {
    const char* name;
    std::string caFile;
    bool clientCert;
    const char* stderrHas;
  };
  // Each case changes one thing: the first keeps the client certificate and swaps the CA, the
  // second keeps the right CA and omits the certificate. The second repeats the general message as
  // its expected text.
  const Case cases[] = {
      {"broker certificate from an unrelated CA", pki.OtherCaFile(), true, "certificate verify failed"},
      {"no client certificate", pki.CaFile(), false, "初始化消息队列错误: "},
  };
  for (const auto& c : cases) {
    // The manager port is just a free one with no simulator started on it, so the exit has to come
    // without a manager's help.
    Driver driver(testsupport::FreePort(), tlsPort, yaml(c.caFile, c.clientCert, testsupport::FreePort()));
    driver.Start();
    // No signal is sent; the driver must end on its own.
    EXPECT_EQ(driver.Wait(), 2) << c.name;
    const std::string err = driver.Stderr();
    EXPECT_NE(err.find("初始化消息队列错误: "), std::string::npos) << c.name << ": " << err;
    EXPECT_NE(err.find(c.stderrHas), std::string::npos) << c.name << ": " << err;
    expectNoSecret(c.name, driver.Stdout() + err);
  }
}

}  // namespace
}  // namespace e2e
