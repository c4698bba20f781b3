/*
 * Compares filter and topic one level at a time from the left, on views, without copying.
 */
#include "sdk/mq/mqtt_filter.h"

namespace mq {

bool mqttFilterMatch(std::string_view filter, std::string_view topic) {
  for (;;) {
    size_t fe = filter.find('/');
    std::string_view fl = filter.substr(0, fe);
    if (fl == "#") return true;
    size_t te = topic.find('/');
    std::string_view tl = topic.substr(0, te);
    if (fl != "+" && fl != tl) return false;
    bool fLast = fe == std::string_view::npos;
    bool tLast = te == std::string_view::npos;
    // Filter "a/+" ends before topic "a/b/c" and fails; with "a/b" both end together and match.
    if (fLast || tLast) {
      // "a/#" also matches "a".
      return fLast == tLast || (tLast && filter.substr(fe + 1) == "#");
    }
    filter.remove_prefix(fe + 1);
    topic.remove_prefix(te + 1);
  }
}

}  // namespace mq
