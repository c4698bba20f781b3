#pragma once
// %+v renderings of the publication records, appended straight to a caller's
// buffer: "{ID:x Name:y TagValue:<nil> ...}". A point's text grows with its
// tags, so it is written in one pass without intermediate texts.
#include <string>
#include <string_view>

#include "sdk/entity/entity.h"

namespace entity {

void AppendTagV(std::string& out, const Tag& tag);
void AppendPointV(std::string& out, const Point& point);
// `prefix` and the point's text, escaped as core::json::AppendString escapes
// a text between its quotes, written in one pass: a run log's message
// without the text laid out first. `prefix` must not end inside a UTF-8
// character.
void AppendPointVEscaped(std::string& out, std::string_view prefix, const Point& point);

}  // namespace entity
