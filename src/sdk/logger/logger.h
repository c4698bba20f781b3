/*
 * Gives the program levelled logging through Logger objects and through free functions that use
 * one process default. The formatting templates render the message with fmt and pass the finished
 * text to Write or Fatal, so the code below them deals in plain strings. Extra fields come from
 * WithField, or from a core::Context that the New... functions fill and the ...Context methods
 * read. LogError lets an error carry a suggestion and a focus into such a context by way of
 * NewErrorContext.
 */
#pragma once
// Process-wide structured logger. Formats use fmt syntax ("{}"); the texts of
// the system keep their wording, only the placeholders differ.
#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sdk/core/context.h"
#include "sdk/core/error.h"
#include "sdk/logger/config.h"

namespace logger {

// IsLevelEnabled compares these numbers, so their order matters. They do not match LogLevel, where
// 3 is warning and 5 is debug; a configured number has to go through getLevel and not a cast.
enum class Level { Debug = 0, Info = 1, Warn = 2, Error = 3 };

using Focus = int64_t;

// Maps a configured level number to the internal level (0-2 error, 3 warning,
// 4 info, 5 debug, other info).
Level getLevel(LogLevel l);

class Logger;

void InitLogger(const Config& cfg);
void SetLevel(LogLevel logLevel);
bool IsLevelEnabled(Level level);
// The process default logger (text at info level on stderr before InitLogger).
Logger& Default();

// One attached field: a key and its value already rendered (numbers stay
// numbers in JSON output).
struct LogField {
  std::string key;
  std::string value;
  // When set, `value` is written as it stands; otherwise it is quoted and escaped as the output
  // form requires.
  bool number = false;
};

// A small value type: copies share level and output through shared_ but own their fields. Adding
// fields returns a new logger and leaves the original as it was, so one with fixed fields can be
// kept and reused.
class Logger {
 public:
  struct Shared;  // writer, format, syslog, level: shared by all copies

  // A copy of the process default logger (shares its level and writer).
  Logger();
  // `shared` must not be null, because level tests and writes dereference it without a check.
  explicit Logger(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  // Takes effect for every logger that shares this state, including copies made earlier by
  // WithField.
  void SetLevel(LogLevel logLevel);
  bool IsLevelEnabled(Level level) const;

  // Writes one line when `level` is enabled.
  void Write(Level level, std::string_view msg) const;
  // Writes at error level, flushes and ends the process with status 1, so nothing after the call
  // runs.
  [[noreturn]] void Fatal(std::string_view msg) const;

  // The level is tested before formatting, so a disabled line costs no formatting; the arguments
  // themselves are still evaluated by the caller. Write tests the level again, as it can also be
  // called directly.
  template <typename... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) const {
    if (IsLevelEnabled(Level::Debug)) Write(Level::Debug, fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void Infof(fmt::format_string<A...> f, A&&... a) const {
    if (IsLevelEnabled(Level::Info)) Write(Level::Info, fmt::format(f, std::forward<A>(a)...));
  }
  // Has no level of its own: the line is written at info level.
  template <typename... A>
  void Printf(fmt::format_string<A...> f, A&&... a) const {
    Infof(f, std::forward<A>(a)...);
  }
  template <typename... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) const {
    if (IsLevelEnabled(Level::Warn)) Write(Level::Warn, fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) const {
    if (IsLevelEnabled(Level::Error)) Write(Level::Error, fmt::format(f, std::forward<A>(a)...));
  }
  // Formats without a level test, since Fatal writes the line in any case.
  template <typename... A>
  [[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) const {
    Fatal(fmt::format(f, std::forward<A>(a)...));
  }

  // The context's fields attached to this one line.
  template <typename... A>
  void DebugContext(const core::Context& ctx, fmt::format_string<A...> f, A&&... a) const {
    // Collecting the fields copies the logger, which is why the level is tested first. The copy is
    // temporary and this logger gains no fields.
    if (IsLevelEnabled(Level::Debug)) WithContext(ctx).Write(Level::Debug, fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void InfoContext(const core::Context& ctx, fmt::format_string<A...> f, A&&... a) const {
    if (IsLevelEnabled(Level::Info)) WithContext(ctx).Write(Level::Info, fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void WarnContext(const core::Context& ctx, fmt::format_string<A...> f, A&&... a) const {
    if (IsLevelEnabled(Level::Warn)) WithContext(ctx).Write(Level::Warn, fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void ErrorContext(const core::Context& ctx, fmt::format_string<A...> f, A&&... a) const {
    if (IsLevelEnabled(Level::Error)) WithContext(ctx).Write(Level::Error, fmt::format(f, std::forward<A>(a)...));
  }

  // Arguments printed with blanks between them (the ...ln operations).
  template <typename... A>
  void Infoln(A&&... a) const {
    // There is no format string here, so braces inside a text argument are printed as they stand.
    if (IsLevelEnabled(Level::Info)) Write(Level::Info, joinArgs(std::forward<A>(a)...));
  }
  template <typename... A>
  void Debugln(A&&... a) const {
    if (IsLevelEnabled(Level::Debug)) Write(Level::Debug, joinArgs(std::forward<A>(a)...));
  }
  template <typename... A>
  void Warnln(A&&... a) const {
    if (IsLevelEnabled(Level::Warn)) Write(Level::Warn, joinArgs(std::forward<A>(a)...));
  }
  template <typename... A>
  void Errorln(A&&... a) const {
    if (IsLevelEnabled(Level::Error)) Write(Level::Error, joinArgs(std::forward<A>(a)...));
  }
  template <typename... A>
  void Println(A&&... a) const {
    Infoln(std::forward<A>(a)...);
  }
  template <typename... A>
  [[noreturn]] void Fatalln(A&&... a) const {
    Fatal(joinArgs(std::forward<A>(a)...));
  }

  // Copies sharing this logger's level and writer.
  Logger WithField(std::vector<LogField> fields) const;
  // Attaches the text under the fixed key "data"; in JSON it is written as a string, even if it
  // holds JSON itself.
  Logger NewData(std::string data) const;
  // Where the context names no service or project, those of this logger's own configuration are
  // used.
  Logger WithContext(const core::Context& ctx) const;

  // The default service name and project id of this logger's lines.
  Syslog GetSyslog() const;
  // The reference is good only as long as this logger exists, so do not keep one taken from a
  // temporary.
  const std::vector<LogField>& Fields() const { return fields_; }

 private:
  template <typename... A>
  static std::string joinArgs(A&&... a) {
    // The blank is added only once there is text, so leading empty arguments add none. Trailing
    // line breaks are removed because the line formatter adds its own: "a", 3, "b\n" gives "a 3
    // b".
    std::string out;
    ((out += (out.empty() ? "" : " "), out += fmt::format("{}", std::forward<A>(a))), ...);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Does no level test; Write has done it before the call, and Fatal goes without.
  void writeLine(Level level, std::string_view msg) const;
  std::shared_ptr<Shared> shared_;
  // Written after time, level and message in the order of attachment. A repeated key is neither
  // merged nor replaced.
  std::vector<LogField> fields_;
};

// The free functions go through Default(), so they follow InitLogger and SetLevel at once.
template <typename... A>
void Debugf(fmt::format_string<A...> f, A&&... a) {
  Default().Debugf(f, std::forward<A>(a)...);
}
template <typename... A>
void Infof(fmt::format_string<A...> f, A&&... a) {
  Default().Infof(f, std::forward<A>(a)...);
}
template <typename... A>
void Warnf(fmt::format_string<A...> f, A&&... a) {
  Default().Warnf(f, std::forward<A>(a)...);
}
template <typename... A>
void Errorf(fmt::format_string<A...> f, A&&... a) {
  Default().Errorf(f, std::forward<A>(a)...);
}
template <typename... A>
[[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) {
  Default().Fatalf(f, std::forward<A>(a)...);
}
template <typename... A>
void Errorln(A&&... a) {
  Default().Errorln(std::forward<A>(a)...);
}
Logger WithContext(const core::Context& ctx);

// ---- context fields ----
core::Context NewTDMContext(const core::Context& ctx, const std::string& tableId, const std::string& deviceId,
                            const std::string& module);
// Like its siblings, returns a new context and leaves `ctx` alone, so the result must be kept and
// passed on.
core::Context NewServiceContext(const core::Context& ctx, const std::string& v);
core::Context NewProjectContext(const core::Context& ctx, const std::string& v);
core::Context NewTableContext(const core::Context& ctx, const std::string& v);
core::Context NewTableDataContext(const core::Context& ctx, const std::string& v);
core::Context NewModuleContext(const core::Context& ctx, const std::string& v);
core::Context NewGroupContext(const core::Context& ctx, const std::string& v);
core::Context NewDetailContext(const core::Context& ctx, const std::string& v);
core::Context NewSuggestContext(const core::Context& ctx, const std::string& v);
// Values of 0 or less are stored but do not appear in the log line.
core::Context NewFocusContext(const core::Context& ctx, Focus v);
core::Context NewFlowContext(const core::Context& ctx, const std::string& v);
core::Context NewTraceIDContext(const core::Context& ctx, const std::string& v);
core::Context NewUserIDContext(const core::Context& ctx, const std::string& v);
core::Context NewTagContext(const core::Context& ctx, const std::string& v);
// Storing a null error leaves the stack field out of the line.
core::Context NewStackContext(const core::Context& ctx, const core::Error& v);
// A distributed-tracing span: 32 and 16 lowercase hex digits.
core::Context NewSpanContext(const core::Context& ctx, const std::string& traceId, const std::string& spanId);
// Only prepares a context and writes nothing; pass the result to a call such as ErrorContext to
// get the values logged.
core::Context NewErrorContext(const core::Context& ctx, const core::Error& err);

// Service and project fall back to the default logger's configuration; the other text readers
// return an empty string when nothing is set.
std::string FromServiceContext(const core::Context& ctx);
std::string FromTableContext(const core::Context& ctx);
std::string FromFlowContext(const core::Context& ctx);
std::string FromModuleContext(const core::Context& ctx);
std::string FromProjectContext(const core::Context& ctx);
std::string FromGroupContext(const core::Context& ctx);
std::string FromSuggestContext(const core::Context& ctx);
Focus FromFocusContext(const core::Context& ctx);
std::string FromTableDataContext(const core::Context& ctx);
std::string FromDetailContext(const core::Context& ctx);
std::string FromTraceIDContext(const core::Context& ctx);
std::string FromUserIDContext(const core::Context& ctx);
std::string FromTagContext(const core::Context& ctx);
core::Error FromStackContext(const core::Context& ctx);

// An error with an operator suggestion and a focus; its message is the wrapped
// error's message.
class LogError : public core::ErrorImpl {
 public:
  // Records no stack: `stack` stays empty until someone sets it, as NewErrorFocusNotice does.
  LogError(std::string suggest, Focus focus, core::Error err);
  const std::string& Message() const override;
  // Lets code that follows the chain of causes reach the wrapped error.
  const core::Error& Cause() const override { return ERR; }
  std::string Detail() const override;
  std::string Suggest;
  Focus focus = 0;
  core::Error ERR;
  // While this is empty, Detail() gives just the wrapped error's detail.
  std::string stack;
};

// The focus is fixed at 1 here; another value needs the LogError constructor.
core::Error NewErrorFocusNotice(const std::string& suggest, const core::Error& err);

}  // namespace logger
