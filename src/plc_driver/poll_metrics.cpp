/*
 * Ties devices to the runtime's metrics by table and id, and does without when the runtime keeps
 * none: a lookup then yields a detached handle, so callers need no null check, and pruning returns
 * early.
 */
#include "plc_driver/poll_metrics.h"

namespace plc_driver {

std::shared_ptr<runtime::DeviceMetrics> DeviceMetricsOf(runtime::App* app, const models::Device& device,
                                                        bool connected) {
  runtime::Metrics* m = app ? app->GetMetrics() : nullptr;
  auto handle = m ? m->Device(device.Table, device.Id) : std::make_shared<runtime::DeviceMetrics>();
  handle->ConnectionUp(connected);
  return handle;
}

void RetainDeviceMetrics(runtime::App& app, const std::vector<models::Device>& devices) {
  runtime::Metrics* m = app.GetMetrics();
  if (!m) return;
  std::vector<std::pair<std::string, std::string>> live;
  live.reserve(devices.size());
  for (const auto& d : devices) live.emplace_back(d.Table, d.Id);
  m->RetainDevices(live);
}

}  // namespace plc_driver
