// Run, BatchRun and WriteTag requests through the driver's real entry points,
// from the request body to the PLC's answer: the driver holds a fixed
// configuration, and its connection's client talks to the simulator's request
// handling in process, so every write the body makes is parsed and answered
// as a PLC would. The first input byte picks the entry point and the target
// devices; the rest is the request body.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "common/debug_logger.h"
#include "common/null_app.h"
#include "plcsim/cotp.h"
#include "plcsim/s7_job.h"
#include "s7/client.h"
#include "plc_driver/device.h"
#include "plc_driver/s7_driver.h"

namespace {

// No PLC listens there: the start's connection attempts fail at once.
constexpr const char* kConfig = R"({"id":"fz","tables":[{"id":"t",
  "device":{"settings":{"ip":"127.0.0.1","port":1,"localTsap":"0100","remoteTsap":"0101","interval":100000,
    "timeout":1},
    "commands":[{"id":"c1","name":"set","ops":[{"area":132,"start":4,"dataType":"INT","param":"v"},
      {"area":131,"start":0,"dataType":"BOOL","bitIndex":1,"param":"b"}]}]},
  "devices":[{"id":"d1"},{"id":"d2","device":{"settings":{"remoteTsap":"0102"}}}]}]})";

// One request frame answered by the simulator's job handling; a frame it
// would drop the connection for fails like a closed connection.
class SimTransport : public s7::ClientHandler {
 public:
  core::Error Verify(std::span<const uint8_t>, std::span<const uint8_t>) override { return {}; }
  core::Result<s7::Bytes> Send(std::span<const uint8_t> request) override {
    std::lock_guard lock(mu_);
    if (request.size() < plcsim::kDataHeader) return core::New("short frame");
    auto job = plcsim::AnswerJob(request.subspan(plcsim::kDataHeader), session_, memory_);
    if (job.drop || job.s7.empty()) return core::New("connection closed");
    auto frame = plcsim::DataFrame(job.s7);
    return s7::Bytes(frame.begin(), frame.end());
  }
  int NegotiatedPDULength() const override { return 240; }

 private:
  std::mutex mu_;
  plcsim::Session session_;
  plcsim::Memory memory_;
};

struct Fixture {
  fuzzing::NullApp app;  // outlives the driver, which reports to it
  plc_driver::S7Driver driver{[] { return int64_t{15}; }, {}, [] { return plc_driver::BlockOptions{}; }};

  Fixture() {
    const std::string cfg(kConfig);
    if (driver.Start(core::Context(), app, core::Bytes(cfg.begin(), cfg.end()))) __builtin_trap();
    auto devices = plc_driver::Models2Devices(core::Context(), *driver.SiemensConfigs());
    if (!devices.ok() || devices->size() != 2) __builtin_trap();
    for (const auto& d : *devices) {
      auto h = std::make_shared<plc_driver::PlcConnection>(std::make_unique<s7::ClientImpl>(std::make_shared<SimTransport>()),
                                                     nullptr);
      driver.AdoptConnection(plc_driver::connectionKey(d), std::move(h));
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The multi write prints every request; keep the fuzzer's output readable.
  (void)std::freopen("/dev/null", "w", stdout);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::InitDebugLogger();
  // Never destroyed: the driver's timer logs as it stops, and the logger may be gone by then.
  static Fixture& fx = *new Fixture;
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  core::Bytes body(data + 1, data + size);
  // d3 is no device of the configuration.
  const char* ids[] = {"d1", "d2", "d3"};
  const std::string id = ids[(pick >> 2) % 3];
  const core::Context ctx;
  switch (pick & 3) {
    case 0: (void)fx.driver.Run(ctx, fx.app, entity::Command{"t", id, "sn", body}); break;
    case 1: (void)fx.driver.WriteTag(ctx, fx.app, entity::Command{"t", id, "sn", body}); break;
    case 2: (void)fx.driver.BatchRun(ctx, fx.app, entity::BatchCommand{"t", {"d1", id, "d2"}, "sn", body}); break;
    default: (void)fx.driver.Run(ctx, fx.app, entity::Command{"other", id, "sn", body}); break;
  }
  return 0;
}
