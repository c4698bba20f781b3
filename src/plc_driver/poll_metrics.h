#pragma once
// The driver's side of the per-device metrics: handles resolved when a device
// is scheduled, and series of devices gone after a restart dropped.
#include <memory>
#include <vector>

#include "models/models.h"
#include "sdk/runtime/contracts.h"
#include "sdk/runtime/metrics.h"

namespace plc_driver {

// The device's registered handle, or one of its own when the runtime keeps
// no metrics; `connected` is the connection state at scheduling time.
std::shared_ptr<runtime::DeviceMetrics> DeviceMetricsOf(runtime::App* app, const models::Device& device,
                                                        bool connected);
// Keeps the series of `devices` only.
void RetainDeviceMetrics(runtime::App& app, const std::vector<models::Device>& devices);

}  // namespace plc_driver
