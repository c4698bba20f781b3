#pragma once
// The driver's side of the status page: each scheduled device on the board
// with its tags in the poll's order, and failures with the operator's advice.
#include <memory>
#include <vector>

#include "models/models.h"
#include "plc_driver/read_plan.h"
#include "sdk/core/error.h"
#include "sdk/runtime/contracts.h"
#include "sdk/runtime/status/board.h"

namespace plc_driver {

// The device's entry on the runtime's board, or one of its own when the
// runtime keeps none. `plan` (absent: no tag table) gives the tags; its tag
// order never changes, so tag i of the entry is plan->Tags()[i].
std::shared_ptr<runtime::status::DeviceStatus> DeviceStatusOf(runtime::App* app, const models::Device& device,
                                                              const ReadPlan* plan, int64_t periodMs,
                                                              std::shared_ptr<runtime::DeviceMetrics> metrics);
// Keeps the entries of `devices` only.
void RetainDeviceStatus(runtime::App& app, const std::vector<models::Device>& devices);
// The failure's text and the advice the logs give for it.
void ReportFailure(runtime::status::DeviceStatus& status, const core::Error& err);

}  // namespace plc_driver
