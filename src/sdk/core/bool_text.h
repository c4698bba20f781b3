#pragma once
// The boolean texts the platform and the settings write: "1", "t", "T",
// "true", "TRUE", "True" and their false counterparts.
#include <optional>
#include <string_view>

namespace core {

// The text's truth value; absent when it is none of the accepted forms.
inline std::optional<bool> ParseBoolText(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

}  // namespace core
