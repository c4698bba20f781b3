#pragma once
// A message's topic segments as one text column of the store: a JSON list of
// texts. Decoding reads what is on disk, so it checks the shape it gets.
#include <string>
#include <string_view>
#include <vector>

#include "sdk/core/result.h"

namespace forward {

std::string EncodeTopic(const std::vector<std::string>& topic);
core::Result<std::vector<std::string>> DecodeTopic(std::string_view text);

}  // namespace forward
