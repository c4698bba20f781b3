#pragma once
// A process logger at debug level that writes nowhere, so that a fuzz target
// formats every log text its code path builds without paying for output.
#include <memory>
#include <string_view>

#include "sdk/logger/sink.h"

namespace fuzzing {

class NullSink final : public logger::Sink {
 public:
  void WriteLine(std::string_view) override {}
};

// Call once, from the target's first input; later calls do nothing.
inline void InitDebugLogger() {
  static const bool ready = [] {
    logger::Config cfg;
    cfg.Level = 5;
    cfg.Format = "json";
    logger::InitLoggerWithSink(cfg, std::make_shared<NullSink>());
    return true;
  }();
  (void)ready;
}

}  // namespace fuzzing
