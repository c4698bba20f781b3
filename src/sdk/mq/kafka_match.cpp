/*
 * Turns MQTT-style subscriptions into anchored RE2 expressions and tests names against them.
 * MqttMatcher keeps its compiled expression for repeated use, while mqttMatch compiles one per
 * call.
 */
#include "sdk/mq/kafka_match.h"

namespace mq {

// "devices/+/#" becomes "^devices/[^/]+/.*$".
std::string mqttPattern(const std::string& subscription) {
  std::string out = "^";
  for (char c : subscription) {
    if (c == '+')
      out += "[^/]+";
    else if (c == '#')
      out += ".*";
    else
      out += c;
  }
  out += "$";
  return out;
}

MqttMatcher::MqttMatcher(const std::string& subscription) {
  RE2::Options opts;
  opts.set_log_errors(false);
  re_ = std::make_unique<RE2>(mqttPattern(subscription), opts);
}

// PartialMatch still has to cover the whole topic, because the pattern carries its own anchors.
bool MqttMatcher::Match(const std::string& topic) const { return re_->ok() && RE2::PartialMatch(topic, *re_); }

bool mqttMatch(const std::string& subscription, const std::string& topic) {
  return MqttMatcher(subscription).Match(topic);
}

}  // namespace mq
