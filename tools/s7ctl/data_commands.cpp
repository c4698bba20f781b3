// read, write and db-dump.
#include <fmt/format.h>

#include "commands.h"
#include "values.h"

namespace s7ctl {
namespace {

// Bits print as 1 and 0, which the write command takes back, where JSON would give true and false.
std::string textValue(const core::Value& v) {
  if (v.kind() == core::Kind::Bool) return v.get<bool>() ? "1" : "0";
  return JsonValue(v).dump();
}

}  // namespace

// Parses every address before returning the action, so one bad address fails as wrong usage before
// a connection is opened.
core::Result<Action> ReadCommand(const std::vector<std::string>& texts) {
  std::vector<s7::Address> addresses;
  for (const auto& t : texts) {
    auto a = s7::ParseAddress(t);
    if (!a) return core::Errorf("{:?}: {}", t, a.error().Message());
    addresses.push_back(*a);
  }
  return Action([addresses](Ctx& c) -> core::Error {
    std::vector<Row> rows = {{"ADDRESS", "TYPE", "VALUE", "HEX"}};
    nlohmann::json values = nlohmann::json::array();
    for (const auto& a : addresses) {
      auto raw = c.plc.ReadRaw(a);
      // The first failed read ends the command before anything is printed, so there is no partial
      // table.
      if (!raw) return core::Wrapf(raw.error(), "read {}: {}", a.Text, raw.error().Message());
      core::Value v = s7::DecodeVariable(a, *raw);
      rows.push_back({a.Text, TypeName(a.Type), textValue(v), HexBytes(*raw)});
      values.push_back(
          {{"address", a.Text}, {"type", TypeName(a.Type)}, {"value", JsonValue(v)}, {"hex", HexBytes(*raw)}});
    }
    c.out.Print(Table(rows), {{"values", values}});
    return {};
  });
}

core::Result<Action> WriteCommand(const std::string& text, const std::string& value, bool yes) {
  auto a = s7::ParseAddress(text);
  if (!a) return core::Errorf("{:?}: {}", text, a.error().Message());
  auto bytes = EncodeValue(*a, value);
  if (!bytes) return bytes.error();
  const std::string plan = fmt::format("{} ({}) <- {} [{}]", a->Text, TypeName(a->Type), value, HexBytes(*bytes));
  // Returned as an error from the maker, so main reports it as wrong usage and never connects. The
  // address and value have been checked by then, so the preview shows the bytes a real write would
  // send.
  if (!yes) return core::Errorf("would write {}; nothing written: add --yes to write", plan);
  // Copies are captured because the action runs after this function's locals are gone.
  return Action([a = *a, bytes = *bytes, plan, value](Ctx& c) -> core::Error {
    if (auto err = c.plc.WriteRaw(a, bytes)) return core::Wrapf(err, "write {}: {}", a.Text, err.Message());
    c.out.Print("written " + plan + "\n", {{"address", a.Text},
                                           {"type", TypeName(a.Type)},
                                           {"value", value},
                                           {"hex", HexBytes(bytes)},
                                           {"written", true}});
    return {};
  });
}

// A length of -1 stands for the whole block; 0 is valid and gives an empty dump.
core::Result<Action> DbDumpCommand(int db, int length) {
  if (db < 1 || db > 0xFFFF) return core::Errorf("DB number {} is not in 1..65535", db);
  if (length < -1 || length > 0xFFFF) return core::Errorf("--len {} is not in 0..65535", length);
  return Action([db, length](Ctx& c) -> core::Error {
    std::vector<uint8_t> data;
    if (length >= 0) {
      data.resize(static_cast<size_t>(length));
      if (auto err = c.plc.AGReadDB(db, 0, length, data)) return core::Wrapf(err, "DB{}: {}", db, err.Message());
    } else {
      // Sized by the block information.
      data.resize(0x10000);
      int size = 0;
      if (auto err = c.plc.DBGet(db, data, size)) return core::Wrapf(err, "DB{}: {}", db, err.Message());
      data.resize(static_cast<size_t>(size));
    }
    std::string hex;
    for (uint8_t b : data) hex += fmt::format("{:02x}", b);
    c.out.Print(fmt::format("DB{}, {} bytes\n{}", db, data.size(), HexDump(data)),
                {{"db", db}, {"size", data.size()}, {"data", hex}});
    return {};
  });
}

}  // namespace s7ctl
