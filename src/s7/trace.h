#pragma once
// Protocol traces (request dumps, connect failures) go to a sink the owner of
// a connection chooses; standard output unless it chooses otherwise.
#include <functional>
#include <string_view>

namespace s7 {

// Receives one trace text as it is to appear, line end included.
using TraceSink = std::function<void(std::string_view text)>;

// Writes the text to standard output and flushes it.
void StdoutTrace(std::string_view text);

}  // namespace s7
