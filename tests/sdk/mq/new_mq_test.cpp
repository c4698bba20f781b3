/*
 * Checks how NewMQ picks a bus from the type name. No broker is needed: each bus is made to fail,
 * and the error text tells which one was reached.
 */
#include <gtest/gtest.h>

#include "sdk/mq/mq.h"
#include "support/brokers.h"

namespace mq {
namespace {

// Each type reaches its own constructor, seen by that constructor's failure
// against a port where nothing listens.
TEST(NewMQ, ChoosesTheBusByTypeInAnyLetterCase) {
  int closed = testsupport::FreePort();
  Config cfg;
  cfg.MQTT.Host = "127.0.0.1";
  cfg.MQTT.Port = closed;
  cfg.MQTT.ConnectTimeout = 2;
  cfg.MQTT.KeepAlive = 60;
  cfg.MQTT.ProtocolVersion = 4;
  cfg.Rabbit.Host = "127.0.0.1";
  cfg.Rabbit.Port = closed;
  struct Case {
    std::string type;
    std::string prefix;
  };
  // Kafka has no brokers set and fails on the empty address, while rabbit fails when it dials the
  // closed port.
  for (const auto& c : {Case{"rabbit", "创建AMQP客户端错误: "}, Case{"RaBbIt", "创建AMQP客户端错误: "},
                        Case{"kafka", "kafka地址为空"}, Case{"KAFKA", "kafka地址为空"}}) {
    cfg.Type = c.type;
    auto bus = NewMQ(cfg);
    ASSERT_FALSE(bus.ok()) << c.type;
    // With start position 0, rfind can match only at the front, which makes this a prefix test.
    EXPECT_EQ(bus.error().Message().rfind(c.prefix, 0), 0u) << c.type << ": " << bus.error().Message();
  }
  for (const std::string type : {"mqtt", "Mqtt", "MQTT"}) {
    cfg.Type = type;
    auto bus = NewMQ(cfg);
    ASSERT_FALSE(bus.ok()) << type;
    // The connection error's wording is left open; it just must not be the message for an unknown
    // type.
    EXPECT_NE(bus.error().Message(), "未知mq类型") << type;
    EXPECT_FALSE(bus.error().Message().empty());
  }
}

TEST(NewMQ, RejectsUnknownTypes) {
  // Near misses such as "rabbitmq" and "mqtt5" show that the whole name has to match.
  for (const std::string type : {"amqp", "", "mqtt5", "rabbitmq"}) {
    Config cfg;
    cfg.Type = type;
    auto bus = NewMQ(cfg);
    ASSERT_FALSE(bus.ok());
    EXPECT_EQ(bus.error().Message(), "未知mq类型") << type;
  }
}

}  // namespace
}  // namespace mq
