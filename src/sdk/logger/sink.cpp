/*
 * Writes each line to a C or C++ stream under the sink's own mutex and flushes it at once, while
 * NewSink picks the sink from the configuration.
 */
#include "sdk/logger/sink.h"

#include "sdk/logger/rotating_writer.h"

namespace logger {

void FileSink::WriteLine(std::string_view line) {
  std::lock_guard lock(mu_);
  std::fwrite(line.data(), 1, line.size(), f_);
  std::fflush(f_);
}

void FileSink::Flush() {
  std::lock_guard lock(mu_);
  std::fflush(f_);
}

void OstreamSink::WriteLine(std::string_view line) {
  std::lock_guard lock(mu_);
  os_.write(line.data(), static_cast<std::streamsize>(line.size()));
  os_.flush();
}

void OstreamSink::Flush() {
  std::lock_guard lock(mu_);
  os_.flush();
}

std::shared_ptr<Sink> NewSink(const Config& cfg) {
  if (cfg.Output == "file" && !cfg.OutputFile.empty()) {
    RotationOptions opts;
    opts.path = cfg.OutputFile;
    // Counted in units of 1024 * 1024 bytes, so 5 becomes 5,242,880; 0 makes the writer use its
    // default.
    opts.maxBytes = cfg.RotationSize > 0 ? cfg.RotationSize * 1024 * 1024 : 0;
    opts.maxBackups = cfg.RotationCount;
    opts.maxAgeDays = cfg.MaxAge;
    auto w = RotatingWriter::Open(opts);
    if (w.ok()) return *w;
    // Losing every line silently would be worse than logging to stderr.
    auto fallback = std::make_shared<FileSink>(stderr);
    fallback->WriteLine("log file " + cfg.OutputFile + " unusable, logging to stderr: " + w.error().Message() + "\n");
    return fallback;
  }
  // "file" without a path also gets this far and ends up on stdout.
  if (cfg.Output == "stderr") return std::make_shared<FileSink>(stderr);
  return std::make_shared<FileSink>(stdout);
}

}  // namespace logger
