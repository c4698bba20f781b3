#include "plc_driver/records_format.h"

#include "sdk/core/format.h"
#include "sdk/entity/format_v.h"
#include "sdk/runtime/publication/scratch.h"

namespace plc_driver {
namespace {

// The entity tag's own rendering, shared with the run log of a point.
std::string entityTag(const entity::Tag& t) {
  std::string out;
  entity::AppendTagV(out, t);
  return out;
}

core::PlusV op(const models::Op& o) {
  return core::PlusV()
      .Field("Area", o.Area)
      .Field("WordLen", o.WordLen)
      .Field("DBNumber", o.DBNumber)
      .Field("Start", o.Start)
      .Field("Amount", o.Amount)
      .Field("DataType", o.DataType)
      .Field("BitIndex", o.BitIndex.Shown())
      .Field("Param", o.Param)
      .Field("Value", o.Value)
      .Field("Err", o.Err);
}

}  // namespace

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

std::string FormatPoint(const entity::Point& pt) {
  // Laid out in the thread's kept buffer, then copied once at its final size,
  // rather than grown block by block from nothing at every poll.
  runtime::ScratchLease scratch;
  entity::AppendPointV(scratch->text, pt);
  return scratch->text;
}

std::string FormatItem(const s7::S7DataItem& item) {
  return core::PlusV()
      .Field("Area", item.Area)
      .Field("WordLen", item.WordLen)
      .Field("DBNumber", item.DBNumber)
      .Field("Start", item.Start)
      .Field("Amount", item.Amount)
      .Field("Data", core::Value(item.Data))
      .Field("Error", item.Error)
      .str();
}

}  // namespace plc_driver
