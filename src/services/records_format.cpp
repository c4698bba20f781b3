/*
 * Renders tags, operations, commands and points as text with field names, for log lines. The
 * helpers return core::PlusV builders rather than strings, so that one record can be nested in
 * another; the Format functions at the end turn the outermost builder into text. Optional members
 * that are absent are mostly written as "<nil>", which keeps them apart from a zero or an empty
 * string.
 */
#include "services/records_format.h"

#include "sdk/core/format.h"

namespace services {
namespace {

// Tests presence, not the value: a MinValue of 0 is written as 0, and only a missing one as
// "<nil>".
template <typename T>
void opt(core::PlusV& p, std::string_view name, const std::optional<T>& v) {
  if (v) {
    p.Field(name, *v);
  } else {
    p.Field(name, "<nil>");
  }
}

core::PlusV tagValue(const entity::TagValue& v) {
  core::PlusV p;
  opt(p, "MinValue", v.MinValue);
  opt(p, "MaxValue", v.MaxValue);
  opt(p, "MinRaw", v.MinRaw);
  opt(p, "MaxRaw", v.MaxRaw);
  return p;
}

core::PlusV condition(const entity::RangeCondition& c) {
  core::PlusV p;
  p.Field("Mode", c.Mode).Field("Condition", c.Condition);
  opt(p, "MinValue", c.MinValue);
  opt(p, "MaxValue", c.MaxValue);
  opt(p, "Value", c.Value);
  p.Field("DefaultCondition", c.DefaultCondition).Field("InvalidType", c.InvalidType);
  return p;
}

// Each condition is turned into its own builder first, so the list nests as records; no conditions
// give an empty list.
core::PlusV range(const entity::Range& r) {
  core::PlusV p;
  p.Field("Method", r.Method);
  opt(p, "MinValue", r.MinValue);
  opt(p, "MaxValue", r.MaxValue);
  std::vector<core::PlusV> conds;
  for (const auto& c : r.Conditions) conds.push_back(condition(c));
  p.Field("Conditions", conds).Field("Active", r.Active);
  opt(p, "FixedValue", r.FixedValue);
  p.Field("InvalidAction", r.InvalidAction);
  return p;
}

core::PlusV entityTag(const entity::Tag& t) {
  core::PlusV p;
  p.Field("ID", t.ID).Field("Name", t.Name);
  // TagValue and Range are records that need their own helper, so opt cannot write them. The
  // presence test also guards the dereference.
  if (t.TagValue) {
    p.Field("TagValue", tagValue(*t.TagValue));
  } else {
    p.Field("TagValue", "<nil>");
  }
  opt(p, "Fixed", t.Fixed);
  opt(p, "Mod", t.Mod);
  if (t.Range) {
    p.Field("Range", range(*t.Range));
  } else {
    p.Field("Range", "<nil>");
  }
  return p;
}

// Shared by FormatOp and FormatCommand, so an operation reads the same alone and inside a command.
core::PlusV op(const models::Op& o) {
  return core::PlusV()
      .Field("Area", o.Area)
      .Field("WordLen", o.WordLen)
      .Field("DBNumber", o.DBNumber)
      .Field("Start", o.Start)
      .Field("Amount", o.Amount)
      .Field("DataType", o.DataType)
      .Field("BitIndex", o.BitIndex)
      .Field("Param", o.Param)
      .Field("Value", o.Value)
      .Field("Err", o.Err);
}

}  // namespace

// entityTag takes only the entity::Tag part of the tag, which is nested under "Tag"; the PLC
// address fields follow beside it.
std::string FormatTag(const models::Tag& t) {
  return core::PlusV()
      .Field("Tag", entityTag(t))
      .Field("Area", t.Area)
      .Field("WordLen", t.WordLen)
      .Field("DBNumber", t.DBNumber)
      .Field("DataType", t.DataType)
      .Field("BitIndex", t.BitIndex)
      .Field("Start", t.Start)
      .Field("Amount", t.Amount)
      .str();
}

std::string FormatOp(const models::Op& o) { return op(o).str(); }

std::string FormatCommand(const models::Command& c) {
  std::vector<core::PlusV> ops;
  for (const auto& o : c.Ops) ops.push_back(op(o));
  return core::PlusV()
      .Field("Id", c.Id)
      .Field("Name", c.Name)
      .Field("Ops", ops)
      .Field("Params", core::Value(c.Params))
      .str();
}

// The text grows with the number of fields, since each one carries its full tag description.
// Fields hold plain entity tags, so no PLC addresses appear here.
std::string FormatPoint(const entity::Point& pt) {
  std::vector<core::PlusV> fields;
  for (const auto& f : pt.Fields) fields.push_back(core::PlusV().Field("Tag", entityTag(f.Tag)).Field("Value", f.Value));
  // Absent field types come out as an empty map, not as "<nil>" like the other optionals.
  core::Map types;
  if (pt.FieldTypes) {
    for (const auto& [k, v] : *pt.FieldTypes) types[k] = core::Value(v);
  }
  return core::PlusV()
      .Field("Table", pt.Table)
      .Field("ID", pt.ID)
      .Field("CID", pt.CID)
      .Field("Fields", fields)
      .Field("UnixTime", pt.UnixTime)
      .Field("FieldTypes", core::Value(types))
      .str();
}

}  // namespace services
