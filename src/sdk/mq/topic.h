#pragma once
// Rendering topic segments and cutting received topics back into pieces.
#include <string>
#include <string_view>
#include <vector>

namespace mq {

std::string joinTopic(const std::vector<std::string>& segments, std::string_view sep);

// Cuts `s` at each `sep` into at most `n` pieces, the last keeping the rest;
// n == 0 gives none, n < 0 gives all pieces.
std::vector<std::string> splitN(std::string_view s, std::string_view sep, int n);

}  // namespace mq
