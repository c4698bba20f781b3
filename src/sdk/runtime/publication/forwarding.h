#pragma once
// Store and forward in the publication path: opt-in by mq.buffer.enable.
#include <vector>

#include "sdk/core/error.h"
#include "sdk/core/value.h"

namespace runtime {

class Application;

// Starts the store and forward when the settings ask for it and feeds its
// counters to the metrics; without it the app publishes as before.
void StartForwarding(Application& a);
// Commits what is waiting and ends its threads; before the bus closes.
void StopForwarding(Application& a);
// A data point or warning through the store and forward: nil when the bus
// took it or it was kept, the bus's error otherwise.
core::Error PublishForwarded(Application& a, const std::vector<std::string>& topic, const core::Bytes& payload);

}  // namespace runtime
