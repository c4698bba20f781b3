// s7ctl: look at and operate an S7-200 SMART (or another S7 PLC) from a shell.
// Exit status: 0 success, 1 PLC or network error, 2 wrong usage.
#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "commands.h"
#include "options.h"
#include "s7/tcp_client_handler.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Prints to stderr and hands back the status, so that main can report and return in one statement.
// Meant for errors found before a connection is tried.
int usage(const std::string& message) {
  fmt::print(stderr, "s7ctl: {}\n", message);
  return kExitUsage;
}

// The counterpart of usage for errors met while connecting or running an action.
int failure(const std::string& message) {
  fmt::print(stderr, "s7ctl: {}\n", message);
  return kExitFailure;
}

// A TSAP as 0x0100, 0100 (hex) or 256 with a "d" suffix is not accepted:
// TSAPs are always written in hex.
int parseTsap(const std::string& text) {
  // The prefix is removed first: "0x0100" and "0100" both give 256.
  std::string s = text.starts_with("0x") || text.starts_with("0X") ? text.substr(2) : text;
  size_t used = 0;
  // stoul throws when there are no digits or the number is too large; main catches that together
  // with the throw below.
  unsigned long v = std::stoul(s, &used, 16);
  // stoul stops at the first character that is not hex. For "01G0" it uses 2 of 4 characters, and
  // the difference rejects the text.
  if (used != s.size() || v > 0xFFFF) throw std::invalid_argument(text);
  return static_cast<int>(v);
}

// The transport writes a line of its own to stdout when a connection request
// fails; s7ctl's stdout carries results only (scripts parse it), so such
// lines go to stderr while connecting.
class StdoutToStderr {
 public:
  // Works on the descriptor, not the stream, so it redirects the whole process while the object
  // lives. Keep its scope to the connect call, or results would go to stderr as well.
  StdoutToStderr() {
    // Text already buffered belongs to the real stdout and must leave before the switch.
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    // If dup fails, saved_ stays negative and stdout is left alone; the destructor then has
    // nothing to restore.
    if (saved_ >= 0) ::dup2(STDERR_FILENO, STDOUT_FILENO);
  }
  ~StdoutToStderr() {
    // Flushed while the descriptor still points to stderr; after the restore, the transport's
    // buffered lines would end up among the results.
    std::fflush(stdout);
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
    }
  }
  // A copy would restore and close the same saved descriptor a second time.
  StdoutToStderr(const StdoutToStderr&) = delete;
  StdoutToStderr& operator=(const StdoutToStderr&) = delete;

 private:
  int saved_ = -1;
};

const char* kExamples = R"(Examples:
  s7ctl --host 192.168.2.1 status
  s7ctl --host 192.168.2.1 read VW100 V10.3 DB1.DBD20 AIW16 T37 C5
  s7ctl --host 192.168.2.1 write VW100 1234 --yes
  s7ctl --host 192.168.2.1 --json info
  s7ctl --host 192.168.2.1 blocks
  s7ctl --host 192.168.2.1 db-dump 1 --len 64
  s7ctl --host 192.168.2.1 --password-file /etc/s7ctl/plc1.pw stop --yes
  S7CTL_PASSWORD=secret s7ctl --host 192.168.2.1 --timeout 500ms start --yes
  s7ctl --host 192.168.2.1 watch VW100 V10.3 AIW16 --every 500ms
  s7ctl plan driver-config.json --rtt 8ms      (no PLC needed; exit 1 if a tag is refused)

The session password comes from --password, else --password-file (its first
line), else the environment variable S7CTL_PASSWORD; it is never printed.

Exit status: 0 success, 1 PLC or network error (text on stderr), 2 wrong usage.)";

}  // namespace

// Parsing only stores which command to build. The chosen maker then checks its arguments before
// any connection, so wrong usage exits with 2 without touching the network, and only then does the
// command run. The locals that options write to are captured by reference and must live until main
// returns.
int main(int argc, char** argv) {
  CLI::App app{"s7ctl: read, write and operate an S7-200 SMART PLC over ISO-on-TCP", "s7ctl"};
  app.footer(kExamples);
  // Exactly one subcommand is required, so a successful parse sets one of the three makers below.
  app.require_subcommand(1);

  std::string host;
  uint16_t port = 102;
  std::string localTsap, remoteTsap;
  int rack = 0, slot = 1;
  std::string timeoutText = "5";
  bool json = false;
  std::string passwordArg, passwordFile;
  app.add_option("--host", host, "PLC address (every command but plan)");
  app.add_option("--port", port, "TCP port")->capture_default_str();
  auto* lt = app.add_option("--local-tsap", localTsap, "local TSAP in hex (default 0x0100)");
  auto* rt = app.add_option("--remote-tsap", remoteTsap, "remote TSAP in hex (default from rack and slot)");
  auto* rk =
      app.add_option("--rack", rack, "rack, for the remote TSAP")->capture_default_str()->check(CLI::Range(0, 7));
  auto* sl =
      app.add_option("--slot", slot, "slot, for the remote TSAP")->capture_default_str()->check(CLI::Range(0, 31));
  // A remote TSAP given outright replaces the one worked out from rack and slot, so giving both is
  // refused instead of one silently winning.
  rt->excludes(rk)->excludes(sl);
  (void)lt;
  app.add_option("--timeout", timeoutText,
                 "for connecting and for each exchange: 2s, 250ms, 1m, or a plain number of seconds (10ms to 1h)")
      ->capture_default_str();
  app.add_flag("--json", json, "JSON output instead of tables");
  auto* pw = app.add_option("--password", passwordArg,
                            "session password given right after connecting (visible to other users of the machine: "
                            "prefer --password-file or S7CTL_PASSWORD)");
  app.add_option("--password-file", passwordFile, "file whose first line is the session password")->excludes(pw);

  // Commands are made once the connection options are known: `password set`
  // may take the session password.
  std::function<core::Result<s7ctl::Action>()> maker;
  // The callback runs during parsing and only records make. Calling make at that point would come
  // before the password is resolved.
  auto on = [&maker](CLI::App* sub, std::function<core::Result<s7ctl::Action>()> make) {
    sub->callback([&maker, make] { maker = make; });
  };
  // Commands that open their connections themselves, or need none.
  std::function<core::Result<s7ctl::Session>()> sessionMaker;
  std::function<core::Result<s7ctl::LocalAction>()> localMaker;
  // Filled in after parsing and read by the password command's maker, which runs later still.
  std::optional<std::string> sessionPassword;

  std::vector<std::string> readAddrs;
  auto* read = app.add_subcommand("read", "read variables");
  read->add_option("ADDR", readAddrs,
                   "addresses: DB1.DBW10, DB1.DBX4.7, V10.3, VB/VW/VD, I/Q/M (bit, B, W, D), AIW, AQW, T, C")
      ->required();
  read->footer(
      "Examples:\n  s7ctl --host 10.0.0.5 read DB1.DBW10 V10.3 MB4 DB1.DBD20\n  s7ctl --host 10.0.0.5 --json read "
      "AIW16 T37 C5");
  on(read, [&] { return s7ctl::ReadCommand(readAddrs); });

  std::string writeAddr, writeValue;
  bool writeYes = false;
  auto* write = app.add_subcommand("write", "write one variable (shows the write; --yes does it)");
  write->add_option("ADDR", writeAddr, "address, as for read")->required();
  write->add_option("VALUE", writeValue, "bit: 0/1/true/false; byte, word, dword: a number; dword: 1.5 writes a REAL")
      ->required();
  write->add_flag("--yes", writeYes, "really write");
  write->footer(
      "Examples:\n  s7ctl --host 10.0.0.5 write VW100 1234          (shows what it would write)\n"
      "  s7ctl --host 10.0.0.5 write V10.3 1 --yes\n  s7ctl --host 10.0.0.5 write VD200 -2.5 --yes");
  on(write, [&] { return s7ctl::WriteCommand(writeAddr, writeValue, writeYes); });

  auto* status = app.add_subcommand("status", "run state (RUN, STOP)");
  status->footer("Example:\n  s7ctl --host 10.0.0.5 status");
  on(status, [] { return s7ctl::StatusCommand(); });

  bool startYes = false, cold = false;
  auto* start = app.add_subcommand("start", "start the PLC program (hot start; --cold for a cold start)");
  start->add_flag("--yes", startYes, "really start");
  start->add_flag("--cold", cold, "cold start");
  start->footer("Examples:\n  s7ctl --host 10.0.0.5 start --yes\n  s7ctl --host 10.0.0.5 start --cold --yes");
  on(start, [&] { return s7ctl::RunControlCommand(true, cold, startYes); });

  bool stopYes = false;
  auto* stop = app.add_subcommand("stop", "stop the PLC program");
  stop->add_flag("--yes", stopYes, "really stop");
  stop->footer("Example:\n  s7ctl --host 10.0.0.5 stop --yes");
  // Cold applies only to starting, so stop passes false for it.
  on(stop, [&] { return s7ctl::RunControlCommand(false, false, stopYes); });

  std::string clockSet;
  bool clockYes = false;
  auto* clock = app.add_subcommand("clock", "read the PLC clock, or set it (shows the setting; --yes does it)");
  clock->add_option("--set", clockSet, "now, or an RFC 3339 time such as 2024-03-15T13:45:30Z");
  clock->add_flag("--yes", clockYes, "really set the clock");
  clock->footer(
      "Examples:\n  s7ctl --host 10.0.0.5 clock\n  s7ctl --host 10.0.0.5 clock --set now --yes\n"
      "  s7ctl --host 10.0.0.5 clock --set 2024-03-15T14:45:30+01:00 --yes");
  on(clock, [&] { return s7ctl::ClockCommand(clockSet, clockYes); });

  auto* info = app.add_subcommand("info", "CPU, communication, order code and protection");
  info->footer("Example:\n  s7ctl --host 10.0.0.5 --json info");
  on(info, [] { return s7ctl::InfoCommand(); });

  std::string blocksType;
  auto* blocks = app.add_subcommand("blocks", "block numbers in the PLC, of every type or of one");
  blocks->add_option("TYPE", blocksType, "OB, FB, FC, DB, SDB, SFB or SFC");
  blocks->footer("Examples:\n  s7ctl --host 10.0.0.5 blocks\n  s7ctl --host 10.0.0.5 blocks DB");
  on(blocks, [&] { return s7ctl::BlocksCommand(blocksType); });

  std::string infoType;
  int infoNumber = 0;
  auto* blockInfo = app.add_subcommand("block-info", "information on one block");
  blockInfo->add_option("TYPE", infoType, "OB, FB, FC, DB, SDB, SFB or SFC")->required();
  blockInfo->add_option("NUMBER", infoNumber, "block number")->required();
  blockInfo->footer("Examples:\n  s7ctl --host 10.0.0.5 block-info OB 1\n  s7ctl --host 10.0.0.5 block-info DB 1");
  on(blockInfo, [&] { return s7ctl::BlockInfoCommand(infoType, infoNumber); });

  // The default of -1 tells DbDumpCommand that no length was given, which differs from an explicit
  // --len 0.
  int dumpDb = 0, dumpLen = -1;
  auto* dump = app.add_subcommand("db-dump", "hex dump of a data block (V memory is DB 1)");
  dump->add_option("N", dumpDb, "DB number")->required();
  dump->add_option("--len", dumpLen, "bytes from the start (default: the whole block, sized by its block information)");
  dump->footer("Examples:\n  s7ctl --host 10.0.0.5 db-dump 1 --len 64\n  s7ctl --host 10.0.0.5 db-dump 2");
  on(dump, [&] { return s7ctl::DbDumpCommand(dumpDb, dumpLen); });

  std::string pwVerb, pwText;
  auto* password = app.add_subcommand("password", "check a session password (set) or clear the session's one");
  password->add_option("VERB", pwVerb, "set or clear")->required();
  password->add_option("PASSWORD", pwText,
                       "the password (set only; at most 8 characters); without it, the session password");
  password->footer(
      "Examples:\n  s7ctl --host 10.0.0.5 password set secret\n"
      "  s7ctl --host 10.0.0.5 --password-file plc1.pw password set\n"
      "  s7ctl --host 10.0.0.5 --password secret password clear\n"
      "The session password lasts one connection: give --password, --password-file or S7CTL_PASSWORD\n"
      "to any command to act under it.");
  on(password, [&] {
    // A PASSWORD argument wins over the session password, and clear does not fall back to it. With
    // neither present, the empty text goes to PasswordCommand, which has to judge it.
    const bool fromSession = pwVerb == "set" && pwText.empty() && sessionPassword;
    return s7ctl::PasswordCommand(pwVerb, fromSession ? *sessionPassword : pwText);
  });

  std::vector<std::string> watchAddrs;
  std::string every = "1s";
  int64_t watchCount = 0;
  auto* watch = app.add_subcommand("watch", "poll variables and print a line whenever one changes (Ctrl-C ends it)");
  watch->add_option("ADDR", watchAddrs, "addresses, as for read")->required();
  watch->add_option("--every", every, "poll period: 500ms, 2s, ... (10ms to 24h)")->capture_default_str();
  watch->add_option("--count", watchCount, "stop after this many polls (0: until interrupted)")->capture_default_str();
  watch->footer(
      "Prints the first values at once, then a line per change, each with its time (UTC). A lost connection\n"
      "is reported on stderr once and opened again at the next poll. SIGINT or SIGTERM end it with status 0;\n"
      "after --count polls the status is 1 if not one of them reached the PLC.\n"
      "Examples:\n  s7ctl --host 10.0.0.5 watch VW100 V10.3 AIW16\n"
      "  s7ctl --host 10.0.0.5 --json watch DB1.DBD20 T37 --every 250ms --count 20");
  // Uses sessionMaker rather than on, because watch receives the connector and may open more than
  // one connection.
  watch->callback([&] { sessionMaker = [&] { return s7ctl::WatchCommand(watchAddrs, every, watchCount); }; });

  s7ctl::PlanOptions planOptions;
  auto* plan =
      app.add_subcommand("plan", "check a driver configuration and cost its polls, as the driver would (no PLC)");
  plan->add_option("CONFIG", planOptions.config,
                   "the configuration document (JSON) as the manager sends it; - for stdin")
      ->required();
  plan->add_option("--rtt", planOptions.rtt, "round-trip time of one request, to judge the intervals")
      ->capture_default_str();
  plan->add_option("--group", planOptions.group, "the driver's s7.group (a request holds up to group + 1 items)")
      ->capture_default_str();
  plan->add_option("--block-gap", planOptions.blockGap, "the driver's s7.blockGap")->capture_default_str();
  plan->footer(
      "Per device: tags accepted, tags refused with the driver's reason, tags whose value no poll can decode,\n"
      "and per poll the items, requests and bytes at PDU 240 and 480 with s7.blockRead on and off; a warning\n"
      "where requests x rtt exceed the interval. Exit status 1 when any tag or device would be refused or\n"
      "fail at every poll, 2 for a file that cannot be read or decoded.\n"
      "Examples:\n  s7ctl plan config.json\n  s7ctl --json plan - --rtt 12ms < config.json");
  // Kept apart from the other makers so that plan can run without a host, a timeout or a password.
  plan->callback([&] { localMaker = [&] { return s7ctl::PlanCommand(planOptions); }; });

  // The help exceptions derive from ParseError, so they must be caught first; otherwise asking for
  // help would exit with 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    (void)app.exit(e);
    // CLI11 has its own exit codes for the various parse errors; they are dropped in favour of the
    // single documented status.
    return kExitUsage;
  }
  // Comes before the host and password checks, none of which a local command needs.
  if (localMaker) {
    auto local = localMaker();
    if (!local) return usage(local.error().Message());
    return (*local)(s7ctl::Output{json});
  }
  if (!maker && !sessionMaker) return usage("no command given; see s7ctl --help");
  // Checked here instead of being marked required on the option, since plan has to parse without
  // it.
  if (host.empty()) return usage("--host is required");
  auto timeout = s7ctl::ParseTimeout(timeoutText);
  if (!timeout) return usage(timeout.error().Message());
  auto resolved = s7ctl::ResolvePassword({passwordArg, passwordFile, std::getenv("S7CTL_PASSWORD")});
  if (!resolved) return usage(resolved.error().Message());
  // Must be set before maker runs, because the password command reads it there.
  sessionPassword = *resolved;
  // Rack 0 and slot 1 give 0x0101; rack 2 and slot 3 give 0x40 + 3, so 0x0143. The option ranges
  // cap the sum at 7 * 32 + 31 = 255, so it never spills into the high byte.
  int localTSAP = 0x0100, remoteTSAP = 0x0100 | (rack * 0x20 + slot);
  try {
    // An empty text means the option was not given, and the default stays.
    if (!localTsap.empty()) localTSAP = parseTsap(localTsap);
    if (!remoteTsap.empty()) remoteTSAP = parseTsap(remoteTsap);
  } catch (const std::exception&) {
    return usage("a TSAP is a hex number up to 0xFFFF, such as 0x0101");
  }

  // Each call builds a fresh handler and gives the password again, as a session password lasts one
  // connection. On an early error return the shared pointer is dropped, and Connection's
  // destructor closes the handler.
  const s7ctl::Connector connect = [&]() -> core::Result<std::shared_ptr<s7ctl::Connection>> {
    auto c = std::make_shared<s7ctl::Connection>();
    c->handler = s7::NewTCPClientHandler(host, port, localTSAP, remoteTSAP);
    c->handler->Timeout = std::chrono::duration_cast<s7::Duration>(*timeout);
    c->handler->IdleTimeout = s7::Duration{0};
    core::Error connectErr;
    {
      // The block ends the redirection as soon as Connect returns, before anything else can print.
      // The error is declared outside so that it outlives the block.
      StdoutToStderr quiet;
      connectErr = c->handler->Connect();
    }
    if (connectErr) return core::Errorf("{}:{}: {}", host, port, connectErr.Message());
    c->plc = s7::NewAdminClient(c->handler);
    // Given before the connection is handed out, so the command's first request already runs under
    // it.
    if (sessionPassword) {
      if (auto err = c->plc->SetSessionPassword(*sessionPassword)) return core::Errorf("password: {}", err.Message());
    }
    return c;
  };

  if (sessionMaker) {
    // Building the session checks its arguments only; it opens connections itself through connect,
    // and its return value becomes the exit status.
    auto session = sessionMaker();
    if (!session) return usage(session.error().Message());
    return (*session)(connect, s7ctl::Output{json});
  }
  // Built before connecting, so a bad address or a missing --yes is reported even when the PLC
  // cannot be reached.
  auto action = maker();
  if (!action) return usage(action.error().Message());
  auto conn = connect();
  if (!conn) return failure(conn.error().Message());
  // Holds a reference into conn, which therefore has to stay alive until the action has returned.
  s7ctl::Ctx ctx{*(*conn)->plc, s7ctl::Output{json}};
  if (auto err = (*action)(ctx)) return failure(err.Message());
  return 0;
}
