#pragma once
// What s7ctl prints: aligned tables for people, JSON for scripts.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace s7ctl {

using Row = std::vector<std::string>;

// Columns separated by two blanks, each as wide as its widest cell; the last
// column is not padded.
std::string Table(const std::vector<Row>& rows);
// Rows of two columns: name, value.
std::string KeyValues(const std::vector<std::pair<std::string, std::string>>& pairs);
// Bytes as "12 34 AB".
std::string HexBytes(const std::vector<uint8_t>& b);
// 16 bytes a line: offset, hex, printable text.
std::string HexDump(const std::vector<uint8_t>& b);

// Drops the log lines of the driver code s7ctl runs (the merge, the
// transport): the commands report what matters themselves.
void QuietLogs();

struct Output {
  bool json = false;
  // Prints the text or, with --json, the document on one line.
  void Print(const std::string& text, const nlohmann::json& doc) const;
};

}  // namespace s7ctl
