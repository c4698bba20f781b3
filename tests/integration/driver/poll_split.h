#pragma once
// Splits the item counts of a PLC's read requests, in arrival order, into
// polls. Polls over one connection never interleave, so each poll is one run
// of consecutive requests; the order of requests inside a poll is free, so a
// run matches a poll's pattern when it holds the same counts in any order.
#include <algorithm>
#include <optional>
#include <vector>

namespace e2e {

struct PollSplit {
  std::vector<int> whole;  // whole polls found, per pattern
};

namespace detail {

inline bool sameCounts(std::vector<int> a, std::vector<int> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

// Whether `part` could be the first requests of a poll of `pattern`.
inline bool partOf(std::vector<int> part, std::vector<int> pattern) {
  if (part.size() >= pattern.size()) return false;
  std::sort(part.begin(), part.end());
  std::sort(pattern.begin(), pattern.end());
  return std::includes(pattern.begin(), pattern.end(), part.begin(), part.end());
}

}  // namespace detail

// The split of `items` into whole polls of the patterns followed by at most
// one poll still in progress; none when no such split exists.
inline std::optional<PollSplit> SplitIntoPolls(const std::vector<int>& items,
                                               const std::vector<std::vector<int>>& patterns) {
  const size_t n = items.size();
  // from[i]: how the prefix of length i was reached (previous end, pattern).
  std::vector<std::optional<std::pair<size_t, size_t>>> from(n + 1);
  std::vector<bool> reached(n + 1, false);
  reached[0] = true;
  for (size_t i = 0; i < n; ++i) {
    if (!reached[i]) continue;
    for (size_t p = 0; p < patterns.size(); ++p) {
      const size_t end = i + patterns[p].size();
      if (end > n || reached[end]) continue;
      if (detail::sameCounts({items.begin() + i, items.begin() + end}, patterns[p])) {
        reached[end] = true;
        from[end] = {{i, p}};
      }
    }
  }
  for (size_t last = n + 1; last-- > 0;) {
    if (!reached[last]) continue;
    const std::vector<int> rest(items.begin() + last, items.end());
    bool restOk = rest.empty() ||
                  std::any_of(patterns.begin(), patterns.end(), [&](const auto& p) { return detail::partOf(rest, p); });
    if (!restOk) continue;
    PollSplit split;
    split.whole.assign(patterns.size(), 0);
    for (size_t at = last; at > 0; at = from[at]->first) ++split.whole[from[at]->second];
    return split;
  }
  return std::nullopt;
}

}  // namespace e2e
