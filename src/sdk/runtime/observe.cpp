/*
 * Connects the bus and the link to the metrics through callbacks and closures. Bus events flip a
 * connected flag, while delivery problems and open streams are looked up afresh at each readiness
 * check.
 */
#include "sdk/runtime/observe.h"

#include "sdk/runtime/link/link_state.h"

namespace runtime {
namespace {

class BusWatch : public mq::Callback {
 public:
  explicit BusWatch(std::weak_ptr<Metrics> m) : metrics_(std::move(m)) {}
  core::Error Connect(mq::MQ&) override { return set(true); }
  core::Error Lost(mq::MQ&) override { return set(false); }

 private:
  core::Error set(bool up) {
    if (auto m = metrics_.lock()) m->Bus().Connected(up);
    return {};
  }
  std::weak_ptr<Metrics> metrics_;
};

}  // namespace

void WatchBus(const std::shared_ptr<mq::MQ>& bus, const std::shared_ptr<Metrics>& metrics) {
  // Set before the callback is registered, so that a loss reported afterwards is not overwritten
  // by this initial value.
  metrics->Bus().Connected(true);
  bus->AddCallback(std::make_shared<BusWatch>(metrics));
  // Weak: the diagnostics thread keeps the metrics past the bus's end.
  metrics->Bus().SetDeliverySource([weak = std::weak_ptr<mq::MQ>(bus)] {
    // A bus already gone gives no delivery problem, so only the connected flag can still mark it
    // down.
    auto b = weak.lock();
    core::Error problem = b ? b->DeliveryProblem() : core::Error();
    return problem ? problem.Message() : std::string();
  });
}

Readiness ReadinessOf(Metrics& m) { return CheckReadiness(m.Link().StreamsOpen() >= kStreamNumber, m.Bus().Problem()); }

DiagnosticsSources DiagnosticsSourcesOf(const std::shared_ptr<Metrics>& metrics,
                                        const std::shared_ptr<status::Board>& board) {
  return DiagnosticsSources{metrics, [metrics] { return ReadinessOf(*metrics); }, board};
}

}  // namespace runtime
