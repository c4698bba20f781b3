/*
 * Fills entity records from parsed JSON and reports the first type mismatch. DecodeInstance parses
 * the text and hands the tree to Decode, which accepts an object or null and reads the wanted
 * members through a Members helper; nested records and arrays go back through Decode or the local
 * table and device decoders. Members holds the error, so a run of reads needs no checks in
 * between, but error() must be returned at the end. After a failure the record may be partly
 * filled, because members read before the mismatch stay written.
 */
#include <nlohmann/json.hpp>

#include <limits>

#include "sdk/entity/json.h"

namespace entity {
namespace {

using nlohmann::json;

const char* jsonType(const json& j) {
  switch (j.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "bool";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    // Signed, unsigned and floating-point numbers are separate types in nlohmann::json; error
    // texts name them all "number".
    default: return "number";
  }
}

// Reads the members of one JSON object into a record; the first type mismatch
// is kept and later reads are skipped.
class Members {
 public:
  // Both arguments are kept by reference or pointer, so the JSON object and the record name must
  // outlive this reader.
  Members(const json& obj, const char* record) : obj_(obj), record_(record) {}

  // An absent or null member leaves out as it was, so the record's default survives; the other
  // readers do the same.
  void text(std::string_view key, std::string& out) {
    if (const json* v = find(key)) {
      if (v->is_string())
        out = v->get<std::string>();
      else
        mismatch(key, *v, "string");
    }
  }
  void boolean(std::string_view key, bool& out) {
    if (const json* v = find(key)) {
      if (v->is_boolean())
        out = v->get<bool>();
      else
        mismatch(key, *v, "bool");
    }
  }
  void optBool(std::string_view key, std::optional<bool>& out) {
    if (const json* v = find(key)) {
      if (v->is_boolean())
        out = v->get<bool>();
      else
        mismatch(key, *v, "bool");
    }
  }
  void optFloat(std::string_view key, std::optional<double>& out) {
    if (const json* v = find(key)) {
      // Integers are accepted too: 5 is stored as 5.0.
      if (v->is_number())
        out = v->get<double>();
      else
        mismatch(key, *v, "float64");
    }
  }
  void optInt32(std::string_view key, std::optional<int32_t>& out) {
    if (const json* v = find(key)) {
      bool ok = false;
      // A number written with a fraction or exponent, such as 2.0, is held as floating point and
      // is refused even when its value is whole.
      if (v->is_number_integer()) {
        // is_number_integer also holds for unsigned numbers. They are compared as uint64_t, since
        // a value above the int64_t maximum would turn negative if read as signed. 3000000000
        // exceeds 2147483647 and is reported as a mismatch, not truncated.
        if (v->is_number_unsigned()) {
          uint64_t u = v->get<uint64_t>();
          ok = u <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
          if (ok) out = static_cast<int32_t>(u);
        } else {
          int64_t i = v->get<int64_t>();
          ok = i >= std::numeric_limits<int32_t>::min() && i <= std::numeric_limits<int32_t>::max();
          if (ok) out = static_cast<int32_t>(i);
        }
      }
      if (!ok) mismatch(key, *v, "int32");
    }
  }
  // Decodes a nested record into a temporary, so out changes only when the whole record is good.
  // The inner error is kept as it is and names the inner record, for example TagValue.minRaw, not
  // Tag.tagValue.
  template <typename T>
  void record(std::string_view key, std::optional<T>& out) {
    if (const json* v = find(key)) {
      T r{};
      if (auto e = Decode(*v, &r)) return keep(e);
      out = std::move(r);
    }
  }
  // Replaces out only after all items decode; one bad item leaves the old list in place. A null
  // item is not skipped: it adds a default record, so positions match the JSON array.
  template <typename T, typename F>
  void array(std::string_view key, std::vector<T>& out, F decodeItem) {
    const json* v = find(key);
    if (v == nullptr) return;
    if (!v->is_array()) return mismatch(key, *v, "array");
    std::vector<T> items;
    for (const auto& item : *v) {
      T r{};
      if (auto e = decodeItem(item, &r)) return keep(e);
      items.push_back(std::move(r));
    }
    out = std::move(items);
  }

  core::Error error() const { return err_; }

 private:
  // nullptr when absent, null, or after a failure.
  const json* find(std::string_view key) const {
    // This check is what makes later reads do nothing once one has failed.
    if (err_) return nullptr;
    const json* v = core::json::FindMember(obj_, key);
    return v == nullptr || v->is_null() ? nullptr : v;
  }
  void mismatch(std::string_view key, const json& v, const char* want) {
    keep(core::Errorf("json: cannot unmarshal {} into field {}.{} of type {}", jsonType(v), record_, key, want));
  }
  // The first error wins; a later one is dropped.
  void keep(core::Error e) {
    if (!err_) err_ = std::move(e);
  }

  const json& obj_;
  const char* record_;
  core::Error err_;
};

// null leaves the record alone; any other non-object is a type mismatch.
core::Error expectObject(const json& j, const char* record) {
  // Null must pass here for a null document or array item to count as "nothing given" instead of
  // an error.
  if (j.is_object() || j.is_null()) return {};
  return core::Errorf("json: cannot unmarshal {} into value of type entity.{}", jsonType(j), record);
}

core::Error decodeDevice(const json& j, Device* out) {
  if (auto e = expectObject(j, "Device")) return e;
  Members m(j, "Device");
  m.text("id", out->Id);
  return m.error();
}

core::Error decodeTable(const json& j, table* out) {
  if (auto e = expectObject(j, "table")) return e;
  Members m(j, "table");
  m.text("id", out->Id);
  m.array("devices", out->Devices, decodeDevice);
  return m.error();
}

}  // namespace

core::Error Decode(const json& j, TagValue* out) {
  if (auto e = expectObject(j, "TagValue")) return e;
  Members m(j, "TagValue");
  m.optFloat("minValue", out->MinValue);
  m.optFloat("maxValue", out->MaxValue);
  m.optFloat("minRaw", out->MinRaw);
  m.optFloat("maxRaw", out->MaxRaw);
  return m.error();
}

core::Error Decode(const json& j, RangeCondition* out) {
  if (auto e = expectObject(j, "RangeCondition")) return e;
  Members m(j, "RangeCondition");
  m.text("mode", out->Mode);
  m.text("condition", out->Condition);
  m.optFloat("minValue", out->MinValue);
  m.optFloat("maxValue", out->MaxValue);
  m.optFloat("value", out->Value);
  m.boolean("defaultCondition", out->DefaultCondition);
  m.text("invalidType", out->InvalidType);
  return m.error();
}

core::Error Decode(const json& j, Range* out) {
  if (auto e = expectObject(j, "Range")) return e;
  Members m(j, "Range");
  m.text("method", out->Method);
  m.optFloat("minValue", out->MinValue);
  m.optFloat("maxValue", out->MaxValue);
  // Decode is overloaded, so its bare name cannot be deduced as the template's F; the lambda picks
  // the RangeCondition version.
  m.array("conditions", out->Conditions, [](const json& item, RangeCondition* c) { return Decode(item, c); });
  m.text("active", out->Active);
  m.optFloat("fixedValue", out->FixedValue);
  m.text("invalidAction", out->InvalidAction);
  return m.error();
}

core::Error Decode(const json& j, Tag* out) {
  if (auto e = expectObject(j, "Tag")) return e;
  Members m(j, "Tag");
  m.text("id", out->ID);
  m.text("name", out->Name);
  m.record("tagValue", out->TagValue);
  m.optInt32("fixed", out->Fixed);
  m.optFloat("mod", out->Mod);
  m.record("range", out->Range);
  return m.error();
}

core::Error Decode(const json& j, Instance* out) {
  if (auto e = expectObject(j, "Instance")) return e;
  Members m(j, "Instance");
  m.text("id", out->ID);
  m.optBool("debug", out->Debug);
  m.text("groupId", out->GroupId);
  m.array("tables", out->Tables, decodeTable);
  return m.error();
}

core::Result<Instance> DecodeInstance(std::string_view text) {
  auto j = core::json::Parse(text);
  if (!j) return j.error();
  // Decoding into a local means that a partly filled record is never returned: the caller gets
  // either the error or the complete instance.
  Instance inst;
  if (auto err = Decode(*j, &inst)) return err;
  return inst;
}

}  // namespace entity
