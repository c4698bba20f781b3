#pragma once
// %+v renderings of the publication records, appended straight to a caller's
// buffer: "{ID:x Name:y TagValue:<nil> ...}". A point's text grows with its
// tags, so it is written in one pass without intermediate texts.
#include <string>

#include "sdk/entity/entity.h"

namespace entity {

void AppendTagV(std::string& out, const Tag& tag);
void AppendPointV(std::string& out, const Point& point);

}  // namespace entity
