#include "output.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "sdk/logger/sink.h"

namespace s7ctl {

std::string Table(const std::vector<Row>& rows) {
  std::vector<size_t> width;
  for (const Row& r : rows)
    for (size_t i = 0; i < r.size(); ++i) {
      // Rows may differ in length; the list of widths grows with the longest.
      if (width.size() <= i) width.push_back(0);
      width[i] = std::max(width[i], r[i].size());
    }
  std::string out;
  for (const Row& r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i) {
      line += r[i];
      // "VW100" under "ADDRESS" gets 7 - 5 + 2 = 4 blanks.
      if (i + 1 < r.size()) line += std::string(width[i] - r[i].size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

std::string KeyValues(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<Row> rows;
  for (const auto& [k, v] : pairs) rows.push_back({k, v});
  return Table(rows);
}

std::string HexBytes(const std::vector<uint8_t>& b) {
  std::string out;
  for (size_t i = 0; i < b.size(); ++i) out += fmt::format("{}{:02X}", i ? " " : "", b[i]);
  return out;
}

std::string HexDump(const std::vector<uint8_t>& b) {
  std::string out;
  for (size_t at = 0; at < b.size(); at += 16) {
    const size_t n = std::min<size_t>(16, b.size() - at);
    std::string hex, text;
    for (size_t i = 0; i < 16; ++i) {
      if (i == 8) hex += ' ';
      // Missing bytes of a short last line become blanks, which keeps the text column aligned.
      hex += i < n ? fmt::format("{:02X} ", b[at + i]) : "   ";
      if (i < n) text += (b[at + i] >= 0x20 && b[at + i] < 0x7F) ? static_cast<char>(b[at + i]) : '.';
    }
    out += fmt::format("{:06X}  {} |{}|\n", at, hex, text);
  }
  return out;
}

namespace {

class DiscardSink final : public logger::Sink {
 public:
  void WriteLine(std::string_view) override {}
};

}  // namespace

void QuietLogs() { logger::InitLoggerWithSink(logger::Config{}, std::make_shared<DiscardSink>()); }

void Output::Print(const std::string& text, const nlohmann::json& doc) const {
  if (json) {
    // Invalid UTF-8 is replaced, since dump would throw on it by default.
    std::string s = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::fputs((s + "\n").c_str(), stdout);
  } else {
    std::fputs(text.c_str(), stdout);
  }
  std::fflush(stdout);
}

}  // namespace s7ctl
