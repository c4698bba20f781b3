// watch: a few variables polled until interrupted, a line per change.
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>

#include "commands.h"
#include "options.h"
#include "s7/errors.h"
#include "values.h"

namespace s7ctl {
namespace {

// A failure that refuses the variable, not the connection: the PLC answered.
bool refusedVariable(const core::Error& err) {
  const auto code = s7::ErrorCode(err);
  if (!code) return false;
  for (int refused : {s7::errCliAddressOutOfRange, s7::errCliInvalidTransportSize, s7::errCliItemNotAvailable,
                      s7::errCliFunctionRefused, s7::errCliSizeOverPDU}) {
    if (*code == refused) return true;
  }
  return false;
}

// What a variable showed at one poll: its bytes or why the PLC refused it.
struct Reading {
  std::vector<uint8_t> raw;
  std::string refusal;
  bool operator==(const Reading&) const = default;
};

std::string now() {
  return FormatTime(std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()));
}

void printLine(bool json, const std::string& text, const nlohmann::json& doc) {
  const std::string line = json ? doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : text;
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void printReading(bool json, const s7::Address& a, const Reading& r) {
  const std::string at = now();
  if (!r.refusal.empty()) {
    printLine(json, fmt::format("{}  {}  {}  error: {}", at, a.Text, TypeName(a.Type), r.refusal),
              {{"time", at}, {"address", a.Text}, {"type", TypeName(a.Type)}, {"error", r.refusal}});
    return;
  }
  const core::Value v = s7::DecodeVariable(a, r.raw);
  const nlohmann::json value = JsonValue(v);
  const std::string shown = v.kind() == core::Kind::Bool ? (v.get<bool>() ? "1" : "0") : value.dump();
  printLine(
      json, fmt::format("{}  {}  {}  {}  {}", at, a.Text, TypeName(a.Type), shown, HexBytes(r.raw)),
      {{"time", at}, {"address", a.Text}, {"type", TypeName(a.Type)}, {"value", value}, {"hex", HexBytes(r.raw)}});
}

// Waits `d` for SIGINT or SIGTERM (blocked, so they wait here instead of
// ending the process); true when one came.
bool interrupted(const sigset_t& stop, std::chrono::nanoseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  for (;;) {
    const auto left = std::max(until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    timespec ts{static_cast<time_t>(secs.count()),
                static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs).count())};
    const int sig = ::sigtimedwait(&stop, nullptr, &ts);
    if (sig > 0) return true;
    if (errno == EAGAIN) return false;  // the time passed; EINTR: another signal, wait on
  }
}

}  // namespace

core::Result<Session> WatchCommand(const std::vector<std::string>& texts, const std::string& every, int64_t count) {
  std::vector<s7::Address> addresses;
  for (const auto& t : texts) {
    auto a = s7::ParseAddress(t);
    if (!a) return core::Errorf("{:?}: {}", t, a.error().Message());
    addresses.push_back(*a);
  }
  auto period =
      ParseDurationOption("--every", every, {std::chrono::milliseconds(10), std::chrono::hours(24), "10ms", "24h"});
  if (!period) return period.error();
  if (count < 0) return core::Errorf("--count {} is negative", count);
  return Session([addresses, period = *period, count, every](const Connector& connect, const Output& out) -> int {
    // Blocked before any thread starts, so every thread inherits the mask and
    // the signals wait for the poll loop below.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    std::shared_ptr<Connection> conn;
    std::vector<std::optional<Reading>> last(addresses.size());
    QuietLogs();
    bool down = false;  // the connection is lost; told once, when it happened
    bool anyRead = false;
    for (int64_t poll = 0; count == 0 || poll < count; ++poll) {
      if (poll > 0 && interrupted(stop, period)) return 0;
      auto failed = [&](const core::Error& err) {
        conn.reset();
        if (down) return;
        down = true;
        fmt::print(stderr, "{}  s7ctl: {}; trying again every {}\n", now(), err.Message(), every);
        std::fflush(stderr);
      };
      if (!conn) {
        auto opened = connect();
        if (!opened) {
          failed(opened.error());
          continue;
        }
        conn = *opened;
        if (down) {
          fmt::print(stderr, "{}  s7ctl: connected again\n", now());
          std::fflush(stderr);
          down = false;
        }
      }
      for (size_t i = 0; i < addresses.size() && conn; ++i) {
        auto raw = conn->plc->ReadRaw(addresses[i]);
        Reading r;
        if (raw) {
          r.raw = *raw;
        } else if (refusedVariable(raw.error())) {
          r.refusal = raw.error().Message();
        } else {
          failed(core::Errorf("read {}: {}", addresses[i].Text, raw.error().Message()));
          break;
        }
        anyRead = true;
        if (last[i] != r) printReading(out.json, addresses[i], r);
        last[i] = std::move(r);
      }
    }
    // --count polls done: a failure when not one of them reached the PLC.
    return anyRead ? 0 : 1;
  });
}

}  // namespace s7ctl
