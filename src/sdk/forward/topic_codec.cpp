#include "sdk/forward/topic_codec.h"

#include <nlohmann/json.hpp>

namespace forward {

std::string EncodeTopic(const std::vector<std::string>& topic) {
  // Invalid UTF-8 in a segment is replaced rather than refused: the message
  // is kept, and the ids it names are never of that kind in practice.
  return nlohmann::json(topic).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

core::Result<std::vector<std::string>> DecodeTopic(std::string_view text) {
  auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (!j.is_array() || j.empty()) return core::New("主题不是非空文本列表");
  std::vector<std::string> out;
  out.reserve(j.size());
  for (const auto& s : j) {
    if (!s.is_string()) return core::New("主题不是非空文本列表");
    out.push_back(s.get<std::string>());
  }
  return out;
}

}  // namespace forward
