#pragma once
// Rendering of one log record as a JSON object or as key=value text.
#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "sdk/logger/logger.h"

namespace logger {

std::string_view LevelName(Level level);

// RFC 3339 with milliseconds and the local zone offset ("Z" for UTC).
void AppendTime(std::string& out, std::chrono::system_clock::time_point t);

// Go-style quoting: printable text kept, the rest escaped as \n, \xNN, \uNNNN.
void AppendQuoted(std::string& out, std::string_view s);
// True when a text value needs quoting in the key=value form.
bool NeedsQuoting(std::string_view s);

// Appends one complete line (with its line break).
void FormatLine(std::string& out, bool json, std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                std::span<const LogField> fields);

}  // namespace logger
