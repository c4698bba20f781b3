#pragma once
// Where finished log lines go. A sink serialises its writes so that lines of
// concurrent callers never interleave.
#include <cstdio>
#include <memory>
#include <mutex>
#include <ostream>
#include <string_view>

#include "sdk/logger/config.h"
#include "sdk/logger/logger.h"

namespace logger {

class Sink {
 public:
  virtual ~Sink() = default;
  // `line` ends with a line break. Write failures are ignored.
  virtual void WriteLine(std::string_view line) = 0;
  virtual void Flush() {}
};

// Writes to a C stream (stdout, stderr), flushing each line so that nothing
// is lost when the process ends abruptly.
class FileSink final : public Sink {
 public:
  explicit FileSink(std::FILE* f) : f_(f) {}
  void WriteLine(std::string_view line) override;
  void Flush() override;
  std::FILE* file() const { return f_; }

 private:
  std::mutex mu_;
  std::FILE* f_;
};

// Writes to a caller-owned stream that must outlive the sink.
class OstreamSink final : public Sink {
 public:
  explicit OstreamSink(std::ostream& os) : os_(os) {}
  void WriteLine(std::string_view line) override;
  void Flush() override;

 private:
  std::mutex mu_;
  std::ostream& os_;
};

// The sink selected by cfg.Output (a rotating file for "file" with a path).
std::shared_ptr<Sink> NewSink(const Config& cfg);

// A logger configured like InitLogger but writing to `sink`; not the default.
Logger NewLogger(const Config& cfg, std::shared_ptr<Sink> sink);
// InitLogger with an explicit sink.
void InitLoggerWithSink(const Config& cfg, std::shared_ptr<Sink> sink);

}  // namespace logger
