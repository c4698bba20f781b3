#pragma once
// Glue between the runtime's parts and its metrics: the bus watch, the
// readiness rule and the sources of the diagnostics endpoint.
#include <memory>

#include "sdk/runtime/diagnostics.h"
#include "sdk/runtime/metrics.h"
#include "sdk/mq/mq.h"

namespace runtime {

// The bus counts as connected from its creation (creating it connects) and
// follows its connection events afterwards; whether its producer can deliver
// is asked of the bus at each look.
void WatchBus(const std::shared_ptr<mq::MQ>& bus, const std::shared_ptr<Metrics>& metrics);
// Link up: every request stream open. Bus up: the bus client connected and
// delivering.
Readiness ReadinessOf(Metrics& metrics);
DiagnosticsSources DiagnosticsSourcesOf(const std::shared_ptr<Metrics>& metrics,
                                        const std::shared_ptr<status::Board>& board = nullptr);

}  // namespace runtime
