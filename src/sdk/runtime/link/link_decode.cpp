/*
 * Parses JSON text carried in messages into a dynamic value or a header map, and hands a parse
 * error back to the caller as it came.
 */
#include "sdk/runtime/link/link_decode.h"

#include <nlohmann/json.hpp>

#include "sdk/core/json.h"

namespace runtime {

core::Result<core::Value> DecodeResult(const std::string& result) {
  auto parsed = core::json::Parse(result);
  if (!parsed.ok()) return parsed.error();
  return core::json::FromJson(parsed.value());
}

core::Result<std::map<std::string, std::vector<std::string>>> DecodeHeaders(const std::string& raw) {
  std::map<std::string, std::vector<std::string>> out;
  // Checked before parsing, since empty text is not valid JSON and would come back as an error.
  if (raw.empty()) return out;
  auto parsed = core::json::Parse(raw);
  if (!parsed.ok()) return parsed.error();
  const nlohmann::json& j = parsed.value();
  if (j.is_null()) return out;
  if (!j.is_object()) return core::New("headers不是JSON对象");
  for (auto it = j.begin(); it != j.end(); ++it) {
    std::vector<std::string> values;
    if (it->is_array()) {
      for (const auto& v : *it) {
        if (!v.is_string()) return core::Errorf("header {} 的值不是文本列表", it.key());
        values.push_back(v.get<std::string>());
      }
    } else if (!it->is_null()) {
      return core::Errorf("header {} 的值不是文本列表", it.key());
    }
    // A null value keeps its header with an empty list: {"A":["x"],"B":null} gives A one value and
    // B none, while {"A":"x"} is refused above.
    out[it.key()] = std::move(values);
  }
  return out;
}

}  // namespace runtime
