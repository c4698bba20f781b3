#pragma once
#include "sdk/core/result.h"
#include "sdk/runtime/config/config.h"
#include "sdk/runtime/config/config_reader.h"

namespace runtime {

// The built-in defaults of the record's keys.
void RegisterDefaults(Settings& s);
// The merged settings as a record; a value that does not convert fails with
// "配置解析错误: <key>: <reason>".
core::Result<Config> DecodeConfig(const Settings& s);

}  // namespace runtime
