#pragma once
// The subcommands of s7ctl. Each is checked before any connection is made
// (a failure there is wrong usage) and then run against the connected PLC.
#include <functional>
#include <string>
#include <vector>

#include "output.h"
#include "s7/client.h"
#include "sdk/core/error.h"
#include "sdk/core/result.h"

namespace s7ctl {

struct Ctx {
  s7::AdminClient& plc;
  Output out;
};

using Action = std::function<core::Error(Ctx&)>;

// Block type letter for OB, DB, SDB, FC, SFC, FB, SFB (any case).
core::Result<int> BlockTypeOf(const std::string& name);
const char* BlockTypeName(int letter);

core::Result<Action> ReadCommand(const std::vector<std::string>& addresses);
core::Result<Action> WriteCommand(const std::string& address, const std::string& value, bool yes);
core::Result<Action> StatusCommand();
core::Result<Action> RunControlCommand(bool start, bool cold, bool yes);
// Setting the clock changes the PLC: like write, it only shows what it would
// do until `yes`.
core::Result<Action> ClockCommand(const std::string& set, bool yes);
core::Result<Action> InfoCommand();
core::Result<Action> BlocksCommand(const std::string& type);
core::Result<Action> BlockInfoCommand(const std::string& type, int number);
core::Result<Action> DbDumpCommand(int db, int length);
core::Result<Action> PasswordCommand(const std::string& verb, const std::string& password);

}  // namespace s7ctl
