#pragma once
// One Kafka subscription: a consumer-group session on the first topic segment
// with three threads. The supervisor waits for an error or the end of the
// subscription and then runs the bus's clean cycle; the error watcher turns
// consumer errors into that end; the session consumes and filters.
#include <librdkafka/rdkafkacpp.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sdk/core/context.h"
#include "sdk/core/result.h"
#include "sdk/mq/kafka_match.h"
#include "sdk/mq/mq.h"

namespace mq {

// Hands one error from many senders to one receiver; later errors are
// dropped so no sender ever blocks.
class ErrorSlot {
 public:
  void Send(core::Error err);
  // The error, or a nil error once `ctx` is done first.
  core::Error Wait(const core::Context& ctx);

 private:
  std::mutex mu_;
  std::optional<core::Error> err_;
};

class KafkaSubscription : public RdKafka::RebalanceCb, public std::enable_shared_from_this<KafkaSubscription> {
 public:
  struct Params {
    std::vector<std::string> topicParams;
    int splitN = 0;
    Handler handler;
  };

  // Creates the consumer ("创建消费者错误:..." on failure) and starts the
  // threads. `consumerConf` is completed here with the group settings.
  static core::Result<std::shared_ptr<KafkaSubscription>> Start(const core::Context& parent, Params params,
                                                                std::unique_ptr<RdKafka::Conf> consumerConf,
                                                                std::function<void()> clean);
  ~KafkaSubscription() override;

  void Cancel();
  // Waits for the three threads (not the calling one).
  void Join();
  bool Finished() const { return running_ == 0; }
  // Handles one received message: filter, split, hand over.
  void handlerMessage(const std::string& topic, const std::string& key, const core::Bytes& value);

  void rebalance_cb(RdKafka::KafkaConsumer* consumer, RdKafka::ErrorCode err,
                    std::vector<RdKafka::TopicPartition*>& partitions) override;

 private:
  explicit KafkaSubscription(Params params);
  void supervise();
  void watchErrors();
  void session();
  std::string topicList() const;

  Params params_;
  std::string topicString_;
  MqttMatcher matcher_;
  core::Context ctx_;
  std::function<void()> cancel_;
  std::function<void()> clean_;
  ErrorSlot errChan_;
  ErrorSlot consumerErrors_;
  std::unique_ptr<RdKafka::KafkaConsumer> consumer_;
  bool assigned_ = false;
  int32_t generation_ = 0;
  std::atomic<int> running_{0};
  std::vector<std::thread> threads_;
};

}  // namespace mq
