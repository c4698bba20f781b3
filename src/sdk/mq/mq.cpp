/*
 * Selects the bus implementation from the configured type, ignoring case, and returns an error for
 * an unknown one.
 */
#include "sdk/mq/mq.h"

#include <algorithm>
#include <cctype>

#include "sdk/mq/kafka.h"
#include "sdk/mq/mqtt.h"
#include "sdk/mq/rabbit.h"

namespace mq {

core::Result<Bus> NewMQ(const Config& cfg) {
  std::string type = cfg.Type;
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::toupper(c); });
  if (type == "MQTT") return NewMQTTClient(cfg.MQTT);
  if (type == "RABBIT") return NewRabbitClient(cfg.Rabbit);
  if (type == "KAFKA") {
    KafkaConfig kafka = cfg.Kafka;
    // The Kafka settings are copied so that the general bus timeout can be added; fractions of a
    // millisecond are cut off.
    kafka.DeliveryTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(cfg.Timeout);
    return NewKafkaClient(kafka);
  }
  return core::New("未知mq类型");
}

}  // namespace mq
