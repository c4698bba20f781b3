#pragma once
// MQTT-style wildcards over Kafka topic/key names.
#include <re2/re2.h>

#include <memory>
#include <string>

namespace mq {

// "^" + subscription with "+" as "[^/]+" and "#" as ".*" + "$". Other
// characters keep their expression meaning, as subscribers rely on.
std::string mqttPattern(const std::string& subscription);

// A compiled subscription; a pattern that does not compile matches nothing.
class MqttMatcher {
 public:
  explicit MqttMatcher(const std::string& subscription);
  bool Match(const std::string& topic) const;
  bool Valid() const { return re_->ok(); }

 private:
  std::unique_ptr<RE2> re_;
};

bool mqttMatch(const std::string& subscription, const std::string& topic);

}  // namespace mq
