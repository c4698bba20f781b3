/*
 * Joins topic segments with a separator and cuts a topic back into a bounded number of pieces.
 */
#include "sdk/mq/topic.h"

namespace mq {

std::string joinTopic(const std::vector<std::string>& segments, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i) out += sep;
    out += segments[i];
  }
  return out;
}

std::vector<std::string> splitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  while (n < 0 || static_cast<int>(out.size()) < n - 1) {
    size_t pos = s.find(sep);
    // An empty separator matches at position 0 and removes nothing, so without this test n < 0
    // would loop forever.
    if (pos == std::string_view::npos || sep.empty()) break;
    out.emplace_back(s.substr(0, pos));
    s.remove_prefix(pos + sep.size());
  }
  out.emplace_back(s);
  return out;
}

}  // namespace mq
