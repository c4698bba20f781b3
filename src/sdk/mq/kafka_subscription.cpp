/*
 * Runs one Kafka subscription on three threads that share a cancellable context. The session
 * thread polls the consumer and passes matching messages to the handler. Consumer errors go
 * through consumerErrors_ to watchErrors, which forwards them to errChan_ and cancels the context;
 * a failed subscribe goes to errChan_ directly. The supervisor waits on errChan_ or the end of the
 * context, logs which one came, and then runs the clean function.
 */
#include "sdk/mq/kafka_subscription.h"

#include <fmt/format.h>

#include "sdk/logger/logger.h"
#include "sdk/mq/topic.h"

namespace mq {
namespace {
constexpr int kConsumePollMillis = 100;
// Fine-grained enough for cancellation to be seen quickly.
constexpr auto kWaitStep = std::chrono::milliseconds(50);
}  // namespace

void ErrorSlot::Send(core::Error err) {
  std::lock_guard lock(mu_);
  if (!err_) err_ = std::move(err);
}

// Send wakes nobody, so an error is noticed at the next 50 ms step. When the context ends the slot
// is read once more, because watchErrors sends its error just before cancelling and that error
// must win over a plain stop.
core::Error ErrorSlot::Wait(const core::Context& ctx) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (err_) return *err_;
    }
    if (ctx.WaitFor(kWaitStep)) {
      std::lock_guard lock(mu_);
      return err_ ? *err_ : core::Error();
    }
  }
}

// The members build on each other in declaration order: topicParams {"devices", "+"} gives
// topicString_ "devices/+", which matcher_ then compiles. Reordering them in the class would break
// this.
KafkaSubscription::KafkaSubscription(Params params)
    : params_(std::move(params)), topicString_(joinTopic(params_.topicParams, "/")), matcher_(topicString_) {}

// Cancelling comes first because the threads run until the context ends; joining alone could wait
// for ever.
KafkaSubscription::~KafkaSubscription() {
  Cancel();
  Join();
}

core::Result<std::shared_ptr<KafkaSubscription>> KafkaSubscription::Start(const core::Context& parent, Params params,
                                                                          std::unique_ptr<RdKafka::Conf> conf,
                                                                          std::function<void()> clean) {
  std::shared_ptr<KafkaSubscription> sub(new KafkaSubscription(std::move(params)));
  sub->ctx_ = core::WithCancel(parent, &sub->cancel_);
  sub->clean_ = std::move(clean);
  std::string errstr;
  if (conf->set("rebalance_cb", static_cast<RdKafka::RebalanceCb*>(sub.get()), errstr) != RdKafka::Conf::CONF_OK) {
    sub->cancel_();
    return core::Wrapf(core::New(errstr), "创建消费者错误:{}", errstr);
  }
  sub->consumer_.reset(RdKafka::KafkaConsumer::create(conf.get(), errstr));
  if (!sub->consumer_) {
    // No thread has started, so a failed subscription runs no clean cycle.
    sub->cancel_();
    return core::Wrapf(core::New(errstr), "创建消费者错误:{}", errstr);
  }
  // Set before any thread starts, so that Finished cannot report true while threads are still
  // being launched; each thread takes one off as it ends.
  sub->running_ = 3;
  auto run = [sub = sub.get()](void (KafkaSubscription::*fn)()) {
    return std::thread([sub, fn] {
      (sub->*fn)();
      --sub->running_;
    });
  };
  sub->threads_.push_back(run(&KafkaSubscription::supervise));
  sub->threads_.push_back(run(&KafkaSubscription::watchErrors));
  sub->threads_.push_back(run(&KafkaSubscription::session));
  return sub;
}

void KafkaSubscription::Cancel() {
  if (cancel_) cancel_();
}

void KafkaSubscription::Join() {
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
}

std::string KafkaSubscription::topicList() const { return "[" + joinTopic(params_.topicParams, " ") + "]"; }

void KafkaSubscription::supervise() {
  core::Error err = errChan_.Wait(ctx_);
  if (err)
    logger::Errorf("订阅数据错误,收到管道信息,topic:{},错误:{}", topicList(), err.Message());
  else
    logger::Infof("订阅数据,发起停止,topic:{}", topicList());
  if (clean_) clean_();
}

void KafkaSubscription::watchErrors() {
  core::Error err = consumerErrors_.Wait(ctx_);
  if (!err) {
    logger::Infof("订阅数据,上下文消费错误停止,topic:{}", topicString_);
    return;
  }
  logger::Errorf("订阅数据,收到错误,topic:{},错误:{}", topicString_, err.Message());
  // The error goes first so the supervisor reports it rather than a plain stop.
  errChan_.Send(err);
  Cancel();
}

void KafkaSubscription::session() {
  logger::Infof("订阅数据,topic:{}", topicString_);
  core::Error sessionErr;
  // Only the first segment is a Kafka topic. The remaining segments are matched against the
  // message key in handlerMessage.
  RdKafka::ErrorCode rc = consumer_->subscribe({params_.topicParams.front()});
  if (rc != RdKafka::ERR_NO_ERROR) {
    sessionErr = core::New(RdKafka::err2str(rc));
  } else {
    while (!ctx_.Done()) {
      // The short poll lets the loop notice cancellation. Rebalance callbacks and the handler run
      // on this same thread, so a slow handler delays both, and assigned_ and generation_ need no
      // lock.
      std::unique_ptr<RdKafka::Message> msg(consumer_->consume(kConsumePollMillis));
      switch (msg->err()) {
        case RdKafka::ERR_NO_ERROR: {
          const auto* p = static_cast<const uint8_t*>(msg->payload());
          std::string key = msg->key() ? *msg->key() : std::string();
          handlerMessage(msg->topic_name(), key, core::Bytes(p, p + msg->len()));
          break;
        }
        case RdKafka::ERR__TIMED_OUT:
        case RdKafka::ERR__PARTITION_EOF: break;
        default: consumerErrors_.Send(core::New(msg->errstr())); break;
      }
    }
  }
  // Closing can call rebalance_cb once more to give up the partitions, so the object must still be
  // intact here.
  consumer_->close();
  if (sessionErr) {
    logger::Errorf("订阅数据,消费错误,topic:{},错误:{}", topicString_, sessionErr.Message());
    errChan_.Send(sessionErr);
  }
}

// For the subscription "devices/+", topic "devices" with key "7" becomes "devices/7" and is handed
// over; key "7/x" is dropped, since "+" stops at a slash.
void KafkaSubscription::handlerMessage(const std::string& topic, const std::string& key, const core::Bytes& value) {
  std::string full = topic + "/" + key;
  if (!matcher_.Match(full)) return;
  params_.handler(full, splitN(full, "/", params_.splitN), value);
}

void KafkaSubscription::rebalance_cb(RdKafka::KafkaConsumer* consumer, RdKafka::ErrorCode err,
                                     std::vector<RdKafka::TopicPartition*>& partitions) {
  if (err == RdKafka::ERR__ASSIGN_PARTITIONS) {
    ++generation_;
    assigned_ = true;
    logger::Infof("kafka handler setup,topic:{},MemberID:{},GenerationID:{}", topicList(), consumer->memberid(),
                  generation_);
    // Once a rebalance callback is registered, librdkafka leaves assign and unassign to it;
    // without this call nothing would be consumed.
    consumer->assign(partitions);
    return;
  }
  consumer->unassign();
  // Only losing an assignment that was held ends the subscription; a revocation before the first
  // assignment does not cancel it.
  if (assigned_) {
    assigned_ = false;
    logger::Infof("kafka handler cleanup,topic:{},MemberID:{},GenerationID:{}", topicList(), consumer->memberid(),
                  generation_);
    // One session per subscription: a rebalance ends it.
    Cancel();
  }
}

}  // namespace mq
