// The Grafana dashboard shipped with the driver asks only for series that the
// driver exports, and has the panels operators rely on.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "sdk/runtime/metrics.h"

namespace runtime {
namespace {

using json = nlohmann::json;

// Every expression of the dashboard: panel targets and variable queries.
void collectExprs(const json& j, std::vector<std::string>& out) {
  // Walks the whole tree depth first and takes `expr` and `query` strings at any level, so nested
  // targets are found without knowing the panel layout. Strings and numbers fall through both
  // branches and end the recursion.
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if ((it.key() == "expr" || it.key() == "query") && it->is_string()) out.push_back(it->get<std::string>());
      // Descends whether or not the key matched: a variable's `query` may be an object with its
      // own `query` string inside, which is then picked up one level down.
      collectExprs(*it, out);
    }
  } else if (j.is_array()) {
    for (const auto& e : j) collectExprs(e, out);
  }
}

// Metric names of a PromQL expression: identifiers left once label matchers,
// grouping clauses, ranges, strings and variables are removed, minus the
// language's own words.
std::set<std::string> metricNames(std::string e) {
  // Strings go first, so a brace or bracket inside a quoted matcher value cannot end the later
  // patterns early. Thus `a_bucket{table=~"$table"}[5m]` loses the string, then the braces, then
  // the range, and leaves `a_bucket`.
  static const std::regex removed[] = {
      std::regex(R"("[^"]*")"), std::regex(R"(\{[^}]*\})"), std::regex(R"(\[[^\]]*\])"),
      std::regex(R"(\b(by|without|on|ignoring|group_left|group_right)\s*\([^)]*\))"), std::regex(R"(\$\w+)")};
  for (const auto& r : removed) e = std::regex_replace(e, r, " ");
  // A PromQL word used by the dashboard but absent here is taken for a metric and then fails the
  // export check, so new functions must be added.
  static const std::set<std::string> words{
      "sum",   "avg",   "min",    "max",    "count",        "rate", "irate",   "increase", "histogram_quantile",
      "time",  "or",    "and",    "unless", "label_values", "topk", "bottomk", "abs",      "clamp_min",
      "delta", "deriv", "offset", "bool"};
  std::set<std::string> out;
  static const std::regex ident(R"([A-Za-z_:][A-Za-z0-9_:]*)");
  for (auto it = std::sregex_iterator(e.begin(), e.end(), ident); it != std::sregex_iterator(); ++it) {
    const std::string w = it->str();
    // A label name in label_values(metric, label) follows the comma.
    const auto at = static_cast<size_t>(it->position());
    // Finds the last character before the word that is not a blank. In `label_values(b_info, job)`
    // that is `(` for `b_info`, which stays, and `,` for `job`, which is skipped.
    const auto before = e.find_last_not_of(' ', at == 0 ? 0 : at - 1);
    if (at > 0 && before != std::string::npos && e[before] == ',') continue;
    if (!words.count(w)) out.insert(w);
  }
  return out;
}

// The family a sample name belongs to: histograms add suffixes.
bool exported(const std::string& name, const std::set<std::string>& families) {
  if (families.count(name)) return true;
  for (const char* suffix : {"_bucket", "_count", "_sum"}) {
    const std::string s(suffix);
    // The length test is strict, so a bare suffix never shrinks to an empty family name;
    // `a_bucket` is cut to `a` and looked up.
    if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0 &&
        families.count(name.substr(0, name.size() - s.size()))) {
      return true;
    }
  }
  return false;
}

TEST(Dashboard, MetricNamesOfAnExpression) {
  EXPECT_EQ(
      metricNames(R"(histogram_quantile(0.95, sum by (table, device, le) (rate(a_bucket{table=~"$table"}[5m]))))"),
      std::set<std::string>{"a_bucket"});
  EXPECT_EQ(metricNames("label_values(b_info, job)"), std::set<std::string>{"b_info"});
  EXPECT_EQ(metricNames(R"((x == 0) or (increase(y[5m]) > 0))"), (std::set<std::string>{"x", "y"}));
}

TEST(Dashboard, EveryExpressionUsesExportedSeriesAndThePanelsAreThere) {
  std::ifstream in(S7_DASHBOARD_JSON);
  // Parsing an unopened stream would throw, so the path is reported here first.
  ASSERT_TRUE(in) << S7_DASHBOARD_JSON;
  const json dash = json::parse(in);
  const auto names = Metrics::FamilyNames();
  const std::set<std::string> families(names.begin(), names.end());

  std::set<std::string> titles;
  for (const auto& p : dash.at("panels")) {
    titles.insert(p.at("title").get<std::string>());
    std::vector<std::string> exprs;
    collectExprs(p, exprs);
    ASSERT_FALSE(exprs.empty()) << p.at("title");
    for (const auto& e : exprs) {
      const auto used = metricNames(e);
      // An expression with no metric name would pass the loop below unnoticed.
      EXPECT_FALSE(used.empty()) << e;
      for (const auto& n : used) EXPECT_TRUE(exported(n, families)) << n << " in " << e;
    }
  }
  std::vector<std::string> vars;
  collectExprs(dash.at("templating"), vars);
  for (const auto& e : vars) {
    for (const auto& n : metricNames(e)) EXPECT_TRUE(exported(n, families)) << n << " in " << e;
  }
  for (const char* t : {"Poll latency per device", "Failing devices", "Reconnects", "Publish failures", "Write latency",
                        "Process CPU", "Process memory"}) {
    EXPECT_TRUE(titles.count(t)) << t;
  }
  for (const auto& p : dash.at("panels")) {
    // A missing panel would pass this loop silently; the title check above catches that.
    if (p.at("title") == "Poll latency per device") {
      EXPECT_EQ(p.at("type"), "heatmap");
    }
  }
}

// The store and forward's states show on its panels: what is kept (messages,
// bytes, oldest age) beside the bus state, and what was replayed and dropped.
TEST(Dashboard, StoreAndForwardPanelsShowTheStoreAndTheBus) {
  std::ifstream in(S7_DASHBOARD_JSON);
  ASSERT_TRUE(in) << S7_DASHBOARD_JSON;
  const json dash = json::parse(in);
  const std::map<std::string, std::set<std::string>> want{
      {"Store and forward: kept",
       {"s7_driver_buffer_messages", "s7_driver_buffer_bytes", "s7_driver_buffer_oldest_age_seconds",
        "s7_driver_bus_connected"}},
      {"Store and forward: flow",
       {"s7_driver_buffer_kept_total", "s7_driver_buffer_replayed_total", "s7_driver_buffer_dropped_total",
        "s7_driver_buffer_write_failures_total"}},
  };
  for (const auto& [title, series] : want) {
    SCOPED_TRACE(title);
    std::set<std::string> used;
    for (const auto& p : dash.at("panels")) {
      if (p.at("title") != title) continue;
      std::vector<std::string> exprs;
      collectExprs(p, exprs);
      for (const auto& e : exprs) used.merge(metricNames(e));
    }
    for (const auto& s : series) EXPECT_TRUE(used.count(s)) << s << " is not on the panel";
  }
}

}  // namespace
}  // namespace runtime
