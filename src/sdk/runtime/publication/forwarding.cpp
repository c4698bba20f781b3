/*
 * Sends publications through a forwarder when the buffer is enabled and a bus exists, and turns
 * each outcome into a bus metric and the caller's error. PublishForwarded needs a.forwarder set,
 * which PublishPayload tests first.
 */
#include "sdk/runtime/publication/forwarding.h"

#include <chrono>

#include "sdk/forward/forwarder.h"
#include "sdk/runtime/app.h"

namespace runtime {

void StartForwarding(Application& a) {
  const auto& b = a.cfg.MQ.Buffer;
  if (!b.Enable || !a.mq) return;
  forward::Options opts;
  opts.dir = b.Dir;
  opts.limits.maxBytes = b.MaxBytes;
  opts.limits.maxAge = std::chrono::duration_cast<std::chrono::milliseconds>(b.MaxAge);
  opts.replayRate = b.ReplayRate;
  // A time-out of zero or less leaves the default of the options in place.
  if (a.cfg.MQ.Timeout.count() > 0) opts.timeout = a.cfg.MQ.Timeout;
  a.forwarder = forward::Forwarder::Start(std::move(opts), a.mq);
  // Weak, so the metrics do not keep the forwarder alive; once it is gone the source returns
  // untouched counters.
  std::weak_ptr<forward::Forwarder> weak = a.forwarder;
  a.metrics->Buffer().SetSource([weak] {
    BufferCounters out;
    auto f = weak.lock();
    if (!f) return out;
    const forward::Counters c = f->counters();
    out.messages = c.messages;
    out.bytes = c.bytes;
    if (c.oldestMs > 0) {
      using namespace std::chrono;
      const int64_t now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
      // Clamped to 0 when the wall clock was set back; now 12500 and oldestMs 10000 give 2.5
      // seconds.
      out.oldestAgeSeconds = now > c.oldestMs ? double(now - c.oldestMs) / 1000 : 0;
    }
    out.kept = c.kept;
    out.replayed = c.replayed;
    out.dropped = c.dropped;
    out.writeFailures = c.keepFailures;
    return out;
  });
}

void StopForwarding(Application& a) {
  if (a.forwarder) a.forwarder->Stop();
}

core::Error PublishForwarded(Application& a, const std::vector<std::string>& topic, const core::Bytes& payload) {
  std::function<void()> cancel;
  core::Context ctx = core::WithTimeout(core::Context::Background(), a.cfg.MQ.Timeout, &cancel);
  core::CancelGuard guard(cancel);
  const auto began = std::chrono::steady_clock::now();
  const auto o = a.forwarder->Publish(ctx, topic, payload);
  // A message that did not go out live counts as a failed publication, kept
  // or not: the bus series keep meaning what the bus did.
  a.metrics->Bus().Published(BusMetrics::KindOf(topic), std::chrono::steady_clock::now() - began,
                             o.attempted && !o.busErr);
  // Keeping the message is enough for the caller, even when the bus refused it.
  if (o.kept || (o.attempted && !o.busErr)) return {};
  return o.busErr ? o.busErr : o.keepErr;
}

}  // namespace runtime
