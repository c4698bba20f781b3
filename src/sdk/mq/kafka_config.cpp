/*
 * Turns a KafkaConfig into librdkafka configuration objects, one global and one per topic. Every
 * property goes through one helper that converts librdkafka's refusal text into a core::Error, and
 * the first error ends the build. The global path checks brokers and version before it creates the
 * object, then applies the optional settings and last the security ones. Both paths share the
 * delivery time-out step, so the two objects carry the same value.
 */
#include "sdk/mq/kafka_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "sdk/mq/tls_files.h"
#include "sdk/mq/topic.h"

namespace mq {
namespace {

bool allDigits(const std::string& s) {
  // Without this an empty piece would pass the loop unchecked, and a version piece with no digits
  // would count as a number.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

core::Error set(RdKafka::Conf& conf, const std::string& key, const std::string& value) {
  std::string errstr;
  if (conf.set(key, value, errstr) != RdKafka::Conf::CONF_OK) return core::New(errstr);
  return {};
}

// TLS and SASL through librdkafka's own keys; with neither the protocol stays
// the library's plaintext default.
core::Error securityConf(RdKafka::Conf& conf, const KafkaConfig& cfg) {
  const TlsConfig& tls = cfg.TLS;
  const KafkaSaslConfig& sasl = cfg.SASL;
  bool useSasl = !sasl.Mechanism.empty();
  if (!tls.Enable && !useSasl) return {};
  if (tls.Enable) {
    // Runs before any key is set, so a failed check leaves conf as it came in.
    if (auto err = checkTlsFiles(tls)) return err;
  }
  // TLS with a mechanism gives sasl_ssl, TLS alone ssl. Neither was ruled out above, so the last
  // case is a mechanism without TLS.
  const char* protocol = tls.Enable ? (useSasl ? "sasl_ssl" : "ssl") : "sasl_plaintext";
  std::vector<std::pair<std::string, std::string>> kv{{"security.protocol", protocol}};
  if (tls.Enable) {
    if (!tls.CaFile.empty()) kv.emplace_back("ssl.ca.location", tls.CaFile);
    if (!tls.CertFile.empty()) kv.emplace_back("ssl.certificate.location", tls.CertFile);
    if (!tls.KeyFile.empty()) kv.emplace_back("ssl.key.location", tls.KeyFile);
    if (tls.InsecureSkipVerify) {
      kv.emplace_back("enable.ssl.certificate.verification", "false");
      kv.emplace_back("ssl.endpoint.identification.algorithm", "none");
    } else {
      kv.emplace_back("enable.ssl.certificate.verification", "true");
      kv.emplace_back("ssl.endpoint.identification.algorithm", "https");
    }
  }
  if (useSasl) {
    kv.emplace_back("sasl.mechanisms", sasl.Mechanism);
    kv.emplace_back("sasl.username", sasl.Username);
    kv.emplace_back("sasl.password", sasl.Password);
  }
  // Stops at the first refusal with the earlier keys already set; kafkaConf then discards the
  // whole object.
  for (const auto& [key, value] : kv) {
    // librdkafka's refusal names the key and the value: keep the password out.
    if (auto err = set(conf, key, value)) {
      return core::New(fmt::format("{}: {}", key, key == "sasl.password" ? "refused" : err.Message()));
    }
  }
  return {};
}

core::Error setDeliveryTimeout(RdKafka::Conf& conf, const KafkaConfig& cfg) {
  // Zero or less leaves librdkafka's default; passing 0 on would mean no time limit at all.
  if (cfg.DeliveryTimeout.count() <= 0) return {};
  // The property is a 32-bit integer, so a count of 3000000000 is cut to 2147483647 instead of
  // being refused.
  const auto ms = std::min<int64_t>(cfg.DeliveryTimeout.count(), std::numeric_limits<int32_t>::max());
  return set(conf, "message.timeout.ms", std::to_string(ms));
}

}  // namespace

core::Result<std::string> parseKafkaVersion(const std::string& version) {
  if (version.empty()) return std::string("0.10.2.0");
  auto parts = splitN(version, ".", -1);
  // Releases before 1.0 carry four numbers (0.10.2.0), later ones three.
  size_t want = (!parts.empty() && parts[0] == "0") ? 4 : 3;
  // "2.8.0" has the three pieces wanted and passes; "2.8" has two and "0.10.2" lacks its fourth,
  // so both fail.
  bool ok = parts.size() == want;
  for (const auto& p : parts) ok = ok && allDigits(p);
  if (!ok) return core::New(fmt::format("invalid version `{}`", version));
  return version;
}

core::Result<std::unique_ptr<RdKafka::Conf>> kafkaConf(const KafkaConfig& cfg) {
  if (cfg.Brokers.empty()) return core::New("kafka地址为空");
  auto version = parseKafkaVersion(cfg.Version);
  if (!version) return core::Wrapf(version.error(), "解析kafka的version错误:{}", version.error().Message());
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  // The topic joiner serves here to build librdkafka's comma-separated broker list.
  core::Error err = set(*conf, "bootstrap.servers", joinTopic(cfg.Brokers, ","));
  if (!err) err = set(*conf, "broker.version.fallback", *version);
  if (!err && !cfg.ClientID.empty()) err = set(*conf, "client.id", cfg.ClientID);
  // A publish waits for its delivery report: with the broker away that is the
  // message's time-out, which must be the bus time-out the settings give.
  if (!err) err = setDeliveryTimeout(*conf, cfg);
  if (!err && cfg.MaxOpenRequests > 0) {
    err = set(*conf, "max.in.flight.requests.per.connection", std::to_string(cfg.MaxOpenRequests));
  }
  if (!err) err = securityConf(*conf, cfg);
  // An early return frees the partly filled object through its unique_ptr.
  if (err) return err;
  return conf;
}

core::Result<std::unique_ptr<RdKafka::Conf>> kafkaTopicConf(const KafkaConfig& cfg) {
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_TOPIC));
  if (auto err = setDeliveryTimeout(*conf, cfg)) return err;
  return conf;
}

}  // namespace mq
