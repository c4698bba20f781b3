#pragma once
// The registered connection-event listeners of one bus. A listener that fails
// ends the process: the bus cannot know how to recover a subscriber's state.
#include <memory>
#include <shared_mutex>
#include <vector>

#include "sdk/mq/mq.h"

namespace mq {

class CallbackList {
 public:
  void Add(std::shared_ptr<Callback> cb);
  // Calls Connect (or Lost) of every listener in registration order under the
  // write lock; an error is fatal ("connect callback err, ..." / "lost callback err, ...").
  void RunConnect(MQ& bus);
  void RunLost(MQ& bus);
  size_t Size() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<Callback>> list_;
};

}  // namespace mq
