#include "sdk/logger/logger.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "sdk/logger/context_fields.h"
#include "sdk/logger/line_format.h"
#include "sdk/logger/sink.h"

namespace logger {

namespace {

// Not changed once published: a new configuration means a new Output, so a line cannot mix one
// configuration's format with another's sink.
struct Output {
  std::shared_ptr<Sink> sink;
  bool json = false;
  Syslog syslog;
};

}  // namespace

struct Logger::Shared {
  std::atomic<Level> level{Level::Info};

  std::shared_ptr<const Output> output() const {
    std::lock_guard lock(mu);
    return out;
  }

  void setOutput(std::shared_ptr<const Output> next) {
    std::shared_ptr<const Output> previous;
    {
      std::lock_guard lock(mu);
      previous = std::exchange(out, std::move(next));
    }
    // The old sink may flush and close as it goes: not under the lock.
  }

 private:
  // Replaced as a whole by InitLogger while other threads may be writing.
  // A mutex, not std::atomic<std::shared_ptr>: libstdc++ 12's load releases
  // its internal lock with relaxed order, so a load racing a store is a data
  // race.
  mutable std::mutex mu;
  std::shared_ptr<const Output> out;
};

namespace {

std::shared_ptr<const Output> makeOutput(const Config& cfg, std::shared_ptr<Sink> sink) {
  return std::make_shared<const Output>(Output{std::move(sink), cfg.Format == "json", cfg.Syslog});
}

std::shared_ptr<Logger::Shared> makeShared(const Config& cfg, std::shared_ptr<Sink> sink) {
  auto shared = std::make_shared<Logger::Shared>();
  shared->level.store(getLevel(cfg.Level));
  shared->setOutput(makeOutput(cfg, std::move(sink)));
  return shared;
}

// The default logger's state lives for the whole process and is updated in
// place, so copies taken before InitLogger follow the configured writer.
const std::shared_ptr<Logger::Shared>& defaultShared() {
  // Built on first use, which the language makes thread-safe, so logging works before InitLogger
  // has run.
  static const std::shared_ptr<Logger::Shared> shared = [] {
    Config cfg;
    cfg.Level = 4;
    return makeShared(cfg, std::make_shared<FileSink>(stderr));
  }();
  return shared;
}

}  // namespace

Level getLevel(LogLevel l) {
  switch (l) {
    case 0:
    case 1:
    case 2: return Level::Error;
    case 3: return Level::Warn;
    case 4: return Level::Info;
    case 5: return Level::Debug;
    default: return Level::Info;
  }
}

Logger::Logger() : shared_(defaultShared()) {}

void Logger::SetLevel(LogLevel logLevel) { shared_->level.store(getLevel(logLevel), std::memory_order_relaxed); }

// Levels grow with severity: with Info (1) set, Warn (2) passes and Debug (0) does not. Relaxed
// order is enough because the level guards no other data.
bool Logger::IsLevelEnabled(Level level) const { return level >= shared_->level.load(std::memory_order_relaxed); }

void Logger::Write(Level level, std::string_view msg) const {
  if (IsLevelEnabled(level)) writeLine(level, msg);
}

void Logger::writeLine(Level level, std::string_view msg) const {
  std::shared_ptr<const Output> out = shared_->output();
  std::string line;
  line.reserve(96 + msg.size() + 32 * fields_.size());
  FormatLine(line, out->json, std::chrono::system_clock::now(), level, msg, fields_);
  out->sink->WriteLine(line);
}

void Logger::Fatal(std::string_view msg) const {
  writeLine(Level::Error, msg);
  shared_->output()->sink->Flush();
  std::fflush(nullptr);
  // No destructors or exit handlers: other threads may still be running.
  std::_Exit(1);
}

Logger Logger::WithField(std::vector<LogField> fields) const {
  Logger copy(*this);
  copy.fields_.insert(copy.fields_.end(), std::make_move_iterator(fields.begin()),
                      std::make_move_iterator(fields.end()));
  return copy;
}

Logger Logger::NewData(std::string data) const { return WithField({LogField{"data", std::move(data), false}}); }

// The defaults are read at this call, so fields attached earlier keep the service and project they
// were given then.
Logger Logger::WithContext(const core::Context& ctx) const { return WithField(getFields(ctx, GetSyslog())); }

Syslog Logger::GetSyslog() const { return shared_->output()->syslog; }

Logger& Default() {
  static Logger instance(defaultShared());
  return instance;
}

Logger WithContext(const core::Context& ctx) { return Default().WithContext(ctx); }

void SetLevel(LogLevel logLevel) { Default().SetLevel(logLevel); }
bool IsLevelEnabled(Level level) { return Default().IsLevelEnabled(level); }

Logger NewLogger(const Config& cfg, std::shared_ptr<Sink> sink) { return Logger(makeShared(cfg, std::move(sink))); }

void InitLoggerWithSink(const Config& cfg, std::shared_ptr<Sink> sink) {
  const auto& shared = defaultShared();
  shared->setOutput(makeOutput(cfg, std::move(sink)));
  shared->level.store(getLevel(cfg.Level));
}

// The sink is built before anything is replaced, so the old output stays in use if NewSink throws.
void InitLogger(const Config& cfg) { InitLoggerWithSink(cfg, NewSink(cfg)); }

}  // namespace logger
