// The TLS and SASL keys of the three buses: decoded from the file and the
// environment, off by default, and never a secret in the start-up dump.
#include <gtest/gtest.h>

#include "sdk/runtime/config/config.h"
#include "temp_dir.h"

namespace runtime {
namespace {

using testing::TempDir;

// Writes the text as config.yaml and loads it by passing the directory, not the file, as --config.
// The environment is an explicit argument, empty by default, so variables set for the test process
// are not handed in.
core::Result<Config> load(const TempDir& dir, const std::string& file, const Environment& env = {}) {
  dir.Write("config.yaml", file);
  return Load({"--config=" + dir.path()}, env);
}

// The file has no mq section at all, so the values checked here come from the defaults.
TEST(BusSecurityKeys, OffByDefault) {
  TempDir dir;
  auto c = load(dir, "serviceId: s\n");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // Pointers let one loop check the three sections in place without copying them.
  for (const mq::TlsConfig* t : {&c->MQ.MQTT.TLS, &c->MQ.Rabbit.TLS, &c->MQ.Kafka.TLS}) {
    EXPECT_FALSE(t->Enable);
    EXPECT_FALSE(t->InsecureSkipVerify);
    EXPECT_EQ(t->CaFile, "");
  }
  EXPECT_EQ(c->MQ.Kafka.SASL.Mechanism, "");
}

// Each bus has its own section, and values must not leak between them. Key case is ignored, as
// "TLS" and "Enable" under rabbit show, and the quoted text "true" is converted to a boolean.
TEST(BusSecurityKeys, DecodedPerBus) {
  TempDir dir;
  auto c = load(dir,
                "mq:\n"
                "  mqtt:\n    tls:\n      enable: true\n      caFile: /m/ca.pem\n      certFile: /m/c.pem\n"
                "      keyFile: /m/k.pem\n"
                "  rabbit:\n    TLS:\n      Enable: \"true\"\n      insecureSkipVerify: true\n"
                "  kafka:\n    tls:\n      enable: true\n      caFile: /k/ca.pem\n"
                "    sasl:\n      mechanism: PLAIN\n      username: ku\n      password: kp\n");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  const auto& m = c->MQ;
  EXPECT_TRUE(m.MQTT.TLS.Enable);
  EXPECT_EQ(m.MQTT.TLS.CaFile, "/m/ca.pem");
  EXPECT_EQ(m.MQTT.TLS.CertFile, "/m/c.pem");
  EXPECT_EQ(m.MQTT.TLS.KeyFile, "/m/k.pem");
  // The file sets this key for rabbit alone, so true here would mean that one bus's section had
  // reached another.
  EXPECT_FALSE(m.MQTT.TLS.InsecureSkipVerify);
  EXPECT_TRUE(m.Rabbit.TLS.Enable);
  EXPECT_TRUE(m.Rabbit.TLS.InsecureSkipVerify);
  // Enabling TLS without a CA file loads without error and leaves the path empty.
  EXPECT_EQ(m.Rabbit.TLS.CaFile, "");
  EXPECT_TRUE(m.Kafka.TLS.Enable);
  EXPECT_EQ(m.Kafka.TLS.CaFile, "/k/ca.pem");
  EXPECT_EQ(m.Kafka.SASL.Mechanism, "PLAIN");
  EXPECT_EQ(m.Kafka.SASL.Username, "ku");
  EXPECT_EQ(m.Kafka.SASL.Password, "kp");
}

// Secrets belong in the environment rather than in a file on disk.
TEST(BusSecurityKeys, FromEnvironmentWithoutFileEntry) {
  TempDir dir;
  // Environment names are the dotted key path in upper case. These keys work without a file entry,
  // unlike the driver id, which the environment can set only when the key is known from elsewhere.
  auto c = load(dir, "serviceId: s\n",
                {{"MQ.KAFKA.SASL.PASSWORD", "envpw"}, {"MQ.MQTT.TLS.ENABLE", "true"}, {"MQ.RABBIT.TLS.KEYFILE", "/k"}});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->MQ.Kafka.SASL.Password, "envpw");
  EXPECT_TRUE(c->MQ.MQTT.TLS.Enable);
  EXPECT_EQ(c->MQ.Rabbit.TLS.KeyFile, "/k");
}

TEST(BusSecurityKeys, BadValuesStopStartUp) {
  struct Case {
    const char* file;
    const char* key;
  };
  const Case cases[] = {
      {"mq:\n  mqtt:\n    tls:\n      enable: maybe\n", "mq.mqtt.tls.enable"},
      {"mq:\n  rabbit:\n    tls: true\n", "mq.rabbit.tls"},
      {"mq:\n  kafka:\n    tls:\n      insecureSkipVerify: [1]\n", "mq.kafka.tls.insecureSkipVerify"},
      {"mq:\n  kafka:\n    sasl: PLAIN\n", "mq.kafka.sasl"},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case, removed at the end of the iteration.
    TempDir dir;
    auto r = load(dir, c.file);
    ASSERT_FALSE(r.ok()) << c.file;
    // rfind with position 0 matches at the start of the text or not at all, so this is a prefix
    // test. The detail after the key's colon is left open.
    EXPECT_EQ(r.error().Message().rfind(std::string("配置解析错误: ") + c.key + ":", 0), 0u) << r.error().Message();
  }
}

TEST(BusSecurityKeys, DumpShowsPathsNotSecrets) {
  // The record is filled by hand instead of loaded, so untouched fields print as empty or zero
  // rather than with the loader's defaults.
  Config c;
  // The order is Enable, CaFile, CertFile, KeyFile, InsecureSkipVerify, the same order in which
  // the dump prints them.
  c.MQ.MQTT.TLS = {true, "/ca.pem", "/client.pem", "/client.key", false};
  c.MQ.Kafka.SASL = {"PLAIN", "ku", "kafka-marker-pw"};
  std::string s = FormatConfig(c);
  // The marker is unlike any other text in the record, so finding it in the dump can mean nothing
  // but the password itself.
  EXPECT_EQ(s.find("kafka-marker-pw"), std::string::npos) << s;
  // The fragments include their neighbours, which fixes the place of TLS as the last field of the
  // MQTT and Rabbit sections. File paths and the user name stay readable; the password becomes
  // asterisks.
  for (const char* want : {"ProtocolVersion:0 TLS:{Enable:true CaFile:/ca.pem CertFile:/client.pem KeyFile:/client.key "
                           "InsecureSkipVerify:false}}",
                           "Queue: TLS:{Enable:false CaFile: CertFile: KeyFile: InsecureSkipVerify:false}}",
                           "SASL:{Mechanism:PLAIN Username:ku Password:******}"}) {
    EXPECT_NE(s.find(want), std::string::npos) << want << " in " << s;
  }
}

}  // namespace
}  // namespace runtime
