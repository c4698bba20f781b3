/*
 * Renders a tag or a point as braced "Name:value" text, appended after whatever the caller's
 * string already holds. AppendPointV walks the point's fields and calls AppendTagV for each tag,
 * which descends into the scaling and range records. Each record writes its first member through
 * name() and later ones mostly through next(), which supplies the separating space. A tag's absent
 * optionals come out as "<nil>". Texts are copied without quotes or escapes, so a name holding a
 * space or colon cannot be told from the layout.
 */
#include "sdk/entity/format_v.h"

#include <charconv>
#include <string_view>

#include "sdk/core/format.h"

namespace entity {
namespace {

void name(std::string& out, std::string_view n) {
  out.append(n);
  out.push_back(':');
}

// " Name:" between members, "Name:" for the first.
void next(std::string& out, std::string_view n) {
  out.push_back(' ');
  name(out, n);
}

// Goes through core::Value so that these numbers get the same AppendV formatting as a field's
// dynamic value.
void number(std::string& out, double v) { core::AppendV(out, core::Value(v)); }

void optNumber(std::string& out, const std::optional<double>& v) {
  if (v) {
    number(out, *v);
  } else {
    out.append("<nil>");
  }
}

void optInt(std::string& out, const std::optional<int32_t>& v) {
  if (!v) {
    out.append("<nil>");
    return;
  }
  // The longest int32_t, "-2147483648", takes 11 characters, so to_chars cannot run out of room
  // and its error code needs no check.
  char buf[16];
  auto res = std::to_chars(buf, buf + sizeof buf, *v);
  out.append(buf, res.ptr);
}

void appendTagValue(std::string& out, const TagValue& v) {
  out.push_back('{');
  name(out, "MinValue");
  optNumber(out, v.MinValue);
  next(out, "MaxValue");
  optNumber(out, v.MaxValue);
  next(out, "MinRaw");
  optNumber(out, v.MinRaw);
  next(out, "MaxRaw");
  optNumber(out, v.MaxRaw);
  out.push_back('}');
}

void appendCondition(std::string& out, const RangeCondition& c) {
  out.push_back('{');
  name(out, "Mode");
  out.append(c.Mode);
  next(out, "Condition");
  out.append(c.Condition);
  next(out, "MinValue");
  optNumber(out, c.MinValue);
  next(out, "MaxValue");
  optNumber(out, c.MaxValue);
  next(out, "Value");
  optNumber(out, c.Value);
  next(out, "DefaultCondition");
  out.append(c.DefaultCondition ? "true" : "false");
  next(out, "InvalidType");
  out.append(c.InvalidType);
  out.push_back('}');
}

void appendRange(std::string& out, const Range& r) {
  out.push_back('{');
  name(out, "Method");
  out.append(r.Method);
  next(out, "MinValue");
  optNumber(out, r.MinValue);
  next(out, "MaxValue");
  optNumber(out, r.MaxValue);
  next(out, "Conditions");
  out.push_back('[');
  for (size_t i = 0; i < r.Conditions.size(); ++i) {
    // The space goes before each item but the first: two conditions give "[{...} {...}]" and none
    // gives "[]".
    if (i) out.push_back(' ');
    appendCondition(out, r.Conditions[i]);
  }
  out.push_back(']');
  next(out, "Active");
  out.append(r.Active);
  next(out, "FixedValue");
  optNumber(out, r.FixedValue);
  next(out, "InvalidAction");
  out.append(r.InvalidAction);
  out.push_back('}');
}

}  // namespace

void AppendTagV(std::string& out, const Tag& t) {
  out.push_back('{');
  name(out, "ID");
  out.append(t.ID);
  next(out, "Name");
  out.append(t.Name);
  next(out, "TagValue");
  if (t.TagValue) {
    appendTagValue(out, *t.TagValue);
  } else {
    out.append("<nil>");
  }
  next(out, "Fixed");
  optInt(out, t.Fixed);
  next(out, "Mod");
  optNumber(out, t.Mod);
  next(out, "Range");
  if (t.Range) {
    appendRange(out, *t.Range);
  } else {
    out.append("<nil>");
  }
  out.push_back('}');
}

void AppendPointV(std::string& out, const Point& p) {
  out.push_back('{');
  name(out, "Table");
  out.append(p.Table);
  next(out, "ID");
  out.append(p.ID);
  next(out, "CID");
  out.append(p.CID);
  next(out, "Fields");
  out.push_back('[');
  for (size_t i = 0; i < p.Fields.size(); ++i) {
    if (i) out.push_back(' ');
    out.append("{Tag:");
    AppendTagV(out, p.Fields[i].Tag);
    out.append(" Value:");
    core::AppendV(out, p.Fields[i].Value);
    out.push_back('}');
  }
  out.push_back(']');
  next(out, "UnixTime");
  // An int64_t takes at most 20 characters with its sign. to_chars writes no terminator, so the
  // text ends at res.ptr.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, p.UnixTime);
  out.append(buf, res.ptr);
  // Rendered as the map of values it is printed as: sorted, "map[k:v]".
  next(out, "FieldTypes");
  out.append("map[");
  // An absent map and an empty one both come out as "map[]".
  if (p.FieldTypes) {
    bool first = true;
    for (const auto& [k, v] : *p.FieldTypes) {
      if (!first) out.push_back(' ');
      first = false;
      out.append(k);
      out.push_back(':');
      out.append(v);
    }
  }
  out.push_back(']');
  out.push_back('}');
}

}  // namespace entity
