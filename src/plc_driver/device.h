#pragma once
// Merge of the configuration's three levels (instance, table, device) into a
// flat list of fully resolved devices.
#include <string>
#include <vector>

#include "codec/data_type.h"
#include "models/models.h"
#include "sdk/core/context.h"
#include "sdk/core/result.h"

namespace plc_driver {

// A tag the merge left out of its device, with the reason it logged; an
// empty tag: the whole device was left out (its TSAPs).
struct RefusedTag {
  std::string table, device, tag, reason;
};

// Why a kept tag of a type without a default byte count and no `amount` reads
// nothing; the merge logs it and keeps the tag.
inline constexpr const char* kAmountRequired = "STRING,WSTRING,TIME必须配置字长度";

// `refused`, when given, receives every tag left out of its device.
core::Result<std::vector<models::Device>> Models2Devices(const core::Context& ctx, models::SiemensConfigs cfg,
                                                         std::vector<RefusedTag>* refused = nullptr);

// Own tags win; their absent fixed, mod, tagValue and range come from the
// parent tag of the same id; parent tags the own list lacks are added.
std::vector<models::Tag> tagsMerge(const std::vector<models::Tag>& parent, const std::vector<models::Tag>& own);

// Addressing rule: DB number and word length follow from the area.
void applyAddressing(int64_t area, int64_t* dbNumber, int64_t* wordLen);
// Byte count of a type when none is configured; 0 for types that need one.
int64_t defaultAmount(codec::DataType type);
int64_t defaultAmount(const std::string& dataType);

// Why a counter or timer tag or op of `amount` bytes
// cannot be served, or null when it can (or is not one). A counter holds a
// 16-bit value and a timer a 32-bit one, and a tag or op maps to the
// value's low bytes; 0 (no byte count) is reported elsewhere.
const char* counterTimerAmountError(int64_t area, int64_t amount);

// Fills the empty fields of `dst` from `src` without overwriting (deep for
// JSON objects).
void mergeSettings(models::Settings* dst, const models::Settings& src);

}  // namespace plc_driver
