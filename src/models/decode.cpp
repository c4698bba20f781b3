/*
 * Builds the configuration and command records from JSON text. Each entry point parses the text,
 * insists on an object at the root, and hands it to decoders that go down level by level:
 * configuration, tables, devices, then the tags, commands and settings of each. They read members
 * through Fields, which knows the object and the name used in messages. The first failure ends the
 * whole decode through TRY, so a caller gets either a complete record or an error, never a
 * half-filled one.
 */
#include "models/decode.h"

#include <fmt/format.h>

#include "sdk/core/json.h"
#include "sdk/entity/json.h"

namespace models {
namespace {

using nlohmann::json;

// Reads one member into a field; absent and null members leave it unchanged.
class Fields {
 public:
  // Holds a reference to the object and a view of the name; both must outlive the Fields.
  Fields(const json& obj, std::string_view where) : obj_(obj), where_(where) {}

  const json* member(std::string_view key) const {
    const json* m = core::json::FindMember(obj_, key);
    // Null is folded into absent here, so the readers below need a single test to keep a field's
    // default.
    return (m && !m->is_null()) ? m : nullptr;
  }
  core::Error typeError(std::string_view key, const json& got, std::string_view want) const {
    return core::Errorf("json: cannot unmarshal {} into {}.{} of type {}", got.type_name(), where_, key, want);
  }
  core::Error Text(std::string_view key, std::string* out) const {
    const json* m = member(key);
    if (!m) return {};
    if (!m->is_string()) return typeError(key, *m, "string");
    *out = m->get<std::string>();
    return {};
  }
  template <typename T>
  core::Error Int(std::string_view key, T* out) const {
    const json* m = member(key);
    if (!m) return {};
    // The unsigned test has to come first, because is_number_integer is also true for unsigned
    // numbers.
    if (m->is_number_unsigned()) {
      auto v = m->get<uint64_t>();
      // Without this check a number above the signed maximum, such as 9223372036854775808, would
      // wrap to a negative one in the cast.
      if (std::is_signed_v<T> && v > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return typeError(key, *m, "int64");
      *out = static_cast<T>(v);
      return {};
    }
    if (m->is_number_integer()) {
      auto v = m->get<int64_t>();
      if (std::is_unsigned_v<T> && v < 0) return typeError(key, *m, "uint64");
      *out = static_cast<T>(v);
      return {};
    }
    // Reached by non-numbers and by numbers held as floating point, which are refused even when
    // their fraction is zero.
    return typeError(key, *m, std::is_signed_v<T> ? "int64" : "uint64");
  }
  // Any integer: an op's bit index is unsigned, but a negative one is left
  // for the write to refuse naming its op.
  core::Error Bit(std::string_view key, BitIndex* out) const {
    const json* m = member(key);
    if (!m) return {};
    // The full unsigned range is kept, so an index too large for a byte is also left for
    // BitIndex::InByte to reject.
    if (m->is_number_unsigned()) {
      *out = BitIndex(m->get<uint64_t>());
      return {};
    }
    if (m->is_number_integer()) {
      *out = BitIndex::Signed(m->get<int64_t>());
      return {};
    }
    return typeError(key, *m, "uint64");
  }
  core::Error Float(std::string_view key, double* out) const {
    const json* m = member(key);
    if (!m) return {};
    if (!m->is_number()) return typeError(key, *m, "float64");
    *out = m->get<double>();
    return {};
  }
  void Any(std::string_view key, core::Value* out) const {
    if (const json* m = member(key)) *out = core::json::FromJson(*m);
  }
  const json* Object(std::string_view key, core::Error* err) const {
    const json* m = member(key);
    // Sets the error only for a present member of the wrong kind. A null result therefore has two
    // meanings, and the caller must look at err to tell a wrong type from an absent member.
    if (m && !m->is_object()) *err = typeError(key, *m, "object");
    return (m && m->is_object()) ? m : nullptr;
  }
  const json* Array(std::string_view key, core::Error* err) const {
    const json* m = member(key);
    if (m && !m->is_array()) *err = typeError(key, *m, "array");
    return (m && m->is_array()) ? m : nullptr;
  }

 private:
  const json& obj_;
  std::string_view where_;
};

// Returns from the enclosing function on an error, whether that function returns core::Error or a
// Result. The do/while makes it one statement, so it can follow an if without braces.
#define TRY(expr)                    \
  do {                               \
    if (auto e_ = (expr)) return e_; \
  } while (0)

core::Error decodeSettings(const json& j, Settings* s) {
  Fields f(j, "settings");
  TRY(f.Text("Model", &s->Model));
  TRY(f.Text("ip", &s->Ip));
  TRY(f.Int("port", &s->Port));
  TRY(f.Text("localTsap", &s->LocalTsap));
  TRY(f.Text("remoteTsap", &s->RemoteTsap));
  TRY(f.Int("localTsapInt", &s->LocalTsapInt));
  TRY(f.Int("remoteTsapInt", &s->RemoteTsapInt));
  TRY(f.Int("timeout", &s->Timeout));
  TRY(f.Int("idleTimeout", &s->IdleTimeout));
  TRY(f.Float("interval", &s->Interval));
  // Kept as raw JSON, since a default value may be of any type; null counts as absent.
  if (const json* v = f.member("value")) s->Value = *v;
  return {};
}

core::Error decodeTag(const json& j, Tag* t) {
  // The entity part and the S7 address sit side by side in the same JSON object; the base decoder
  // reads its share first, then the address members follow.
  TRY(entity::Decode(j, static_cast<entity::Tag*>(t)));
  Fields f(j, "tag");
  TRY(f.Int("area", &t->Area));
  TRY(f.Int("wordLen", &t->WordLen));
  TRY(f.Int("dBNumber", &t->DBNumber));
  TRY(f.Text("dataType", &t->DataType));
  TRY(f.Int("bitIndex", &t->BitIndex));
  TRY(f.Int("start", &t->Start));
  TRY(f.Int("amount", &t->Amount));
  return {};
}

core::Error decodeOp(const json& j, Op* op) {
  Fields f(j, "op");
  TRY(f.Int("area", &op->Area));
  TRY(f.Int("wordLen", &op->WordLen));
  TRY(f.Int("dBNumber", &op->DBNumber));
  TRY(f.Int("start", &op->Start));
  TRY(f.Int("amount", &op->Amount));
  TRY(f.Text("dataType", &op->DataType));
  TRY(f.Bit("bitIndex", &op->BitIndex));
  TRY(f.Text("param", &op->Param));
  // Takes any JSON type and cannot fail, hence no TRY; whether the value suits the data type shows
  // only when it is encoded.
  f.Any("Value", &op->Value);
  TRY(f.Text("err", &op->Err));
  return {};
}

// An absent or null list leaves the vector as it was, while a present one replaces it, even when
// empty. One bad element fails the whole list.
template <typename T, typename Fn>
core::Error decodeList(const Fields& f, std::string_view key, std::vector<T>* out, Fn decodeOne) {
  core::Error err;
  const json* arr = f.Array(key, &err);
  if (err) return err;
  if (!arr) return {};
  out->clear();
  for (const auto& item : *arr) {
    T v;
    // A null element still adds a default record, so [null, {...}] gives two entries and the
    // positions of the others hold.
    if (!item.is_null()) {
      if (!item.is_object()) return f.typeError(key, item, "object");
      TRY(decodeOne(item, &v));
    }
    out->push_back(std::move(v));
  }
  return {};
}

core::Error decodeCommand(const json& j, Command* c) {
  Fields f(j, "command");
  TRY(f.Text("id", &c->Id));
  TRY(f.Text("name", &c->Name));
  TRY(decodeList(f, "ops", &c->Ops, decodeOp));
  core::Error err;
  if (const json* params = f.Object("params", &err)) {
    c->Params = core::json::FromJson(*params).get<core::Map>();
  }
  // Empty unless params was present but not an object; in that case the block above was skipped
  // and the error surfaces here.
  return err;
}

core::Error decodeDeviceConfig(const json& j, DeviceConfig* d) {
  Fields f(j, "device");
  TRY(decodeList(f, "tags", &d->Tags, decodeTag));
  TRY(decodeList(f, "commands", &d->Commands, decodeCommand));
  core::Error err;
  if (const json* s = f.Object("settings", &err)) TRY(decodeSettings(*s, &d->Settings));
  return err;
}

// The configuration root, each table and each device keep their own settings, tags and commands
// under the same key, "device", so all three levels share this step.
core::Error decodeNestedConfig(const Fields& f, DeviceConfig* d) {
  core::Error err;
  if (const json* dc = f.Object("device", &err)) TRY(decodeDeviceConfig(*dc, d));
  return err;
}

core::Error decodeDevice(const json& j, Device* d) {
  Fields f(j, "devices");
  TRY(f.Text("id", &d->Id));
  TRY(f.Text("table", &d->Table));
  return decodeNestedConfig(f, &d->DeviceConfig);
}

core::Error decodeTable(const json& j, Tables* t) {
  Fields f(j, "tables");
  TRY(f.Text("id", &t->Id));
  TRY(decodeNestedConfig(f, &t->DeviceConfig));
  return decodeList(f, "devices", &t->Devices, decodeDevice);
}

core::Result<json> parseObject(std::string_view text) {
  auto doc = core::json::Parse(text);
  if (!doc.ok()) return doc.error();
  // A root of null is refused too, although a null member counts as absent.
  if (!doc->is_object()) return core::Errorf("json: cannot unmarshal {} into an object", doc->type_name());
  return doc;
}

}  // namespace

core::Result<SiemensConfigs> DecodeSiemensConfigs(std::string_view text) {
  auto doc = parseObject(text);
  if (!doc.ok()) return doc.error();
  SiemensConfigs c;
  // Refers into doc, which has to stay alive until the last member is read.
  Fields f(*doc, "config");
  TRY(f.Text("id", &c.ID));
  TRY(f.Text("name", &c.Name));
  TRY(f.Text("driverType", &c.DriverType));
  TRY(decodeNestedConfig(f, &c.Device));
  TRY(decodeList(f, "tables", &c.Tables, decodeTable));
  return c;
}

core::Result<Command> DecodeCommand(std::string_view text) {
  auto doc = parseObject(text);
  if (!doc.ok()) return doc.error();
  Command c;
  TRY(decodeCommand(*doc, &c));
  return c;
}

core::Result<WriteTagCmd> DecodeWriteTagCmd(std::string_view text) {
  auto doc = parseObject(text);
  if (!doc.ok()) return doc.error();
  WriteTagCmd c;
  Fields f(*doc, "writeTag");
  TRY(f.Int("area", &c.Area));
  // A plain signed number, unlike the bit index of an op: a negative one is stored as it is,
  // without the mark BitIndex carries.
  TRY(f.Int("bitIndex", &c.BitIndex));
  TRY(f.Text("dataType", &c.DataType));
  // Only an integer is accepted as the value to write; true, "1" or 1.5 fails the body.
  TRY(f.Int("params", &c.Params));
  TRY(f.Int("start", &c.Start));
  return c;
}

}  // namespace models
