#pragma once
#include <string_view>

namespace mq {

// True when `topic` falls under the MQTT subscription `filter` ("+" one level,
// "#" the rest, including the parent level itself).
bool mqttFilterMatch(std::string_view filter, std::string_view topic);

}  // namespace mq
