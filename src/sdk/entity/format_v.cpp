#include "sdk/entity/format_v.h"

#include <charconv>
#include <string_view>

#include "sdk/core/format.h"
#include "sdk/core/json.h"

namespace entity {
namespace {

// Where a rendering goes. The layout (names, brackets, blanks, digits) is
// ASCII that no JSON string escapes; "<nil>", outside texts and values other
// than numbers go through text() or value().

// The text as it is.
struct Plain {
  std::string& out;

  void layout(std::string_view s) { out.append(s); }
  void layout(char c) { out.push_back(c); }
  void text(std::string_view s) { out.append(s); }
  void nil() { out.append("<nil>"); }
  void value(const core::Value& v) { core::AppendV(out, v); }
  void unsetMembers() { out.append(" TagValue:<nil> Fixed:<nil> Mod:<nil> Range:<nil>"); }
};

// The text escaped as the inside of a JSON string, in the same pass. Each
// outside text is escaped on its own, which gives the bytes of escaping the
// whole text: every one is followed by layout ASCII (or ends the text), so no
// UTF-8 sequence spans two pieces.
struct JsonBody {
  std::string& out;
  std::string& piece;  // a non-numeric value's text before it is escaped

  void layout(std::string_view s) { out.append(s); }
  void layout(char c) { out.push_back(c); }
  void text(std::string_view s) { core::json::AppendStringBody(out, s); }
  void nil() { out.append("\\u003cnil\\u003e"); }
  void unsetMembers() {
    out.append(" TagValue:\\u003cnil\\u003e Fixed:\\u003cnil\\u003e Mod:\\u003cnil\\u003e Range:\\u003cnil\\u003e");
  }
  void value(const core::Value& v) {
    // Digits, signs, '.', 'e', "NaN", "+Inf", "true": nothing to escape.
    if (v.is_integer() || v.is_float() || v.kind() == core::Kind::Bool) {
      core::AppendV(out, v);
      return;
    }
    piece.clear();
    core::AppendV(piece, v);
    text(piece);
  }
};

template <typename Out>
void name(Out& out, std::string_view n) {
  out.layout(n);
  out.layout(':');
}

// " Name:" between members, "Name:" for the first.
template <typename Out>
void next(Out& out, std::string_view n) {
  out.layout(' ');
  name(out, n);
}

template <typename Out>
void optNumber(Out& out, const std::optional<double>& v) {
  if (v) {
    out.value(core::Value(*v));
  } else {
    out.nil();
  }
}

template <typename Out>
void optInt(Out& out, const std::optional<int32_t>& v) {
  if (!v) {
    out.nil();
    return;
  }
  char buf[16];
  auto res = std::to_chars(buf, buf + sizeof buf, *v);
  out.layout(std::string_view(buf, static_cast<size_t>(res.ptr - buf)));
}

template <typename Out>
void appendTagValue(Out& out, const TagValue& v) {
  out.layout('{');
  name(out, "MinValue");
  optNumber(out, v.MinValue);
  next(out, "MaxValue");
  optNumber(out, v.MaxValue);
  next(out, "MinRaw");
  optNumber(out, v.MinRaw);
  next(out, "MaxRaw");
  optNumber(out, v.MaxRaw);
  out.layout('}');
}

template <typename Out>
void appendCondition(Out& out, const RangeCondition& c) {
  out.layout('{');
  name(out, "Mode");
  out.text(c.Mode);
  next(out, "Condition");
  out.text(c.Condition);
  next(out, "MinValue");
  optNumber(out, c.MinValue);
  next(out, "MaxValue");
  optNumber(out, c.MaxValue);
  next(out, "Value");
  optNumber(out, c.Value);
  next(out, "DefaultCondition");
  out.layout(c.DefaultCondition ? "true" : "false");
  next(out, "InvalidType");
  out.text(c.InvalidType);
  out.layout('}');
}

template <typename Out>
void appendRange(Out& out, const Range& r) {
  out.layout('{');
  name(out, "Method");
  out.text(r.Method);
  next(out, "MinValue");
  optNumber(out, r.MinValue);
  next(out, "MaxValue");
  optNumber(out, r.MaxValue);
  next(out, "Conditions");
  out.layout('[');
  for (size_t i = 0; i < r.Conditions.size(); ++i) {
    if (i) out.layout(' ');
    appendCondition(out, r.Conditions[i]);
  }
  out.layout(']');
  next(out, "Active");
  out.text(r.Active);
  next(out, "FixedValue");
  optNumber(out, r.FixedValue);
  next(out, "InvalidAction");
  out.text(r.InvalidAction);
  out.layout('}');
}

// The members after Name. Most tags set none of them: those get the whole
// text in one piece.
template <typename Out>
void tagRest(Out& out, const Tag& t) {
  if (!t.TagValue && !t.Fixed && !t.Mod && !t.Range) {
    out.unsetMembers();
    return;
  }
  next(out, "TagValue");
  if (t.TagValue) {
    appendTagValue(out, *t.TagValue);
  } else {
    out.nil();
  }
  next(out, "Fixed");
  optInt(out, t.Fixed);
  next(out, "Mod");
  optNumber(out, t.Mod);
  next(out, "Range");
  if (t.Range) {
    appendRange(out, *t.Range);
  } else {
    out.nil();
  }
}

template <typename Out>
void appendTag(Out& out, const Tag& t) {
  out.layout("{ID:");
  out.text(t.ID);
  out.layout(" Name:");
  out.text(t.Name);
  tagRest(out, t);
  out.layout('}');
}

template <typename Out>
void appendPoint(Out& out, const Point& p) {
  out.layout('{');
  name(out, "Table");
  out.text(p.Table);
  next(out, "ID");
  out.text(p.ID);
  next(out, "CID");
  out.text(p.CID);
  next(out, "Fields");
  out.layout('[');
  // A field's layout in as few pieces as it has: a point has thousands.
  for (size_t i = 0; i < p.Fields.size(); ++i) {
    const Tag& t = p.Fields[i].Tag;
    out.layout(i ? std::string_view(" {Tag:{ID:") : std::string_view("{Tag:{ID:"));
    out.text(t.ID);
    out.layout(" Name:");
    out.text(t.Name);
    tagRest(out, t);
    out.layout("} Value:");
    out.value(p.Fields[i].Value);
    out.layout('}');
  }
  out.layout(']');
  next(out, "UnixTime");
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, p.UnixTime);
  out.layout(std::string_view(buf, static_cast<size_t>(res.ptr - buf)));
  // Rendered as the map of values it is printed as: sorted, "map[k:v]".
  next(out, "FieldTypes");
  out.layout("map[");
  if (p.FieldTypes) {
    bool first = true;
    for (const auto& [k, v] : *p.FieldTypes) {
      if (!first) out.layout(' ');
      first = false;
      out.text(k);
      out.layout(':');
      out.text(v);
    }
  }
  out.layout(']');
  out.layout('}');
}

}  // namespace

void AppendTagV(std::string& out, const Tag& t) {
  Plain plain{out};
  appendTag(plain, t);
}

void AppendPointV(std::string& out, const Point& p) {
  Plain plain{out};
  appendPoint(plain, p);
}

void AppendPointVEscaped(std::string& out, std::string_view prefix, const Point& p) {
  std::string piece;
  JsonBody body{out, piece};
  body.text(prefix);
  appendPoint(body, p);
}

}  // namespace entity
