#pragma once
// The subcommands of s7ctl. Each is checked before any connection is made
// (a failure there is wrong usage) and then run against the connected PLC.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "output.h"
#include "s7/client.h"
#include "s7/tcp_client_handler.h"
#include "sdk/core/error.h"
#include "sdk/core/result.h"

namespace s7ctl {

struct Ctx {
  s7::AdminClient& plc;
  Output out;
};

using Action = std::function<core::Error(Ctx&)>;

// An open connection, its session password given; closed when dropped.
struct Connection {
  std::shared_ptr<s7::TCPClientHandler> handler;
  std::unique_ptr<s7::AdminClient> plc;
  ~Connection() {
    if (handler) (void)handler->Close();
  }
};
// Opens a connection with the command line's options.
using Connector = std::function<core::Result<std::shared_ptr<Connection>>()>;
// A command that opens its connections itself (watch opens a new one when
// one is lost); returns the exit status.
using Session = std::function<int(const Connector&, const Output&)>;
// A command that needs no PLC; returns the exit status.
using LocalAction = std::function<int(const Output&)>;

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

// Polls the variables every `every` (a duration as --timeout takes) and
// prints a line per change, the first values at once; until SIGINT or
// SIGTERM, or `count` polls when not 0. A lost connection is reported once
// and opened again at the next poll.
core::Result<Session> WatchCommand(const std::vector<std::string>& addresses, const std::string& every, int64_t count);

// A driver configuration document checked and costed as the driver would.
struct PlanOptions {
  std::string config;  // a file, or "-" for standard input
  std::string rtt = "5ms";
  int64_t group = 15;    // as "s7.group"
  int64_t blockGap = 8;  // as "s7.blockGap"
};
// Exit status 1 when the driver would refuse a tag or device or a kept tag
// fails at every poll.
core::Result<LocalAction> PlanCommand(const PlanOptions& options);

}  // namespace s7ctl
