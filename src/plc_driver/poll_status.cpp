/*
 * Builds the status entry that a device's polls report into and trims the runtime's board to a
 * given device list. The board is optional, and without one polls still report, into an entry of
 * their own.
 */
#include "plc_driver/poll_status.h"

#include <fmt/format.h>

#include "codec/log.h"
#include "plc_driver/tag_address.h"

namespace plc_driver {

std::shared_ptr<runtime::status::DeviceStatus> DeviceStatusOf(runtime::App* app, const models::Device& device,
                                                              const ReadPlan* plan, int64_t periodMs,
                                                              std::shared_ptr<runtime::DeviceMetrics> metrics) {
  const auto& settings = device.DeviceConfig.Settings;
  runtime::status::DeviceInfo info{
      device.Table, device.Id, fmt::format("{}:{}", settings.Ip, settings.Port), periodMs, {}};
  if (plan) {
    info.tags.reserve(plan->Tags().size());
    // poll() records by index into plan->Tags(), so skipping or reordering a tag here would put
    // values under the wrong name.
    for (const auto& t : plan->Tags()) info.tags.push_back({t.tag->ID, TagAddress(*t.tag, t.type), t.tag->DataType});
  }
  runtime::status::Board* board = app ? app->GetStatusBoard() : nullptr;
  if (!board) return std::make_shared<runtime::status::DeviceStatus>(std::move(info), std::move(metrics));
  return board->Register(std::move(info), std::move(metrics));
}

void RetainDeviceStatus(runtime::App& app, const std::vector<models::Device>& devices) {
  runtime::status::Board* board = app.GetStatusBoard();
  if (!board) return;
  std::vector<std::pair<std::string, std::string>> live;
  live.reserve(devices.size());
  // An empty `devices` still reaches Retain, as an empty list.
  for (const auto& d : devices) live.emplace_back(d.Table, d.Id);
  board->Retain(live);
}

// For failures that carry an error; when all tags fail, poll() calls Failed itself with empty
// advice.
void ReportFailure(runtime::status::DeviceStatus& status, const core::Error& err) {
  status.Failed(err.Message(), codec::Advice(err));
}

}  // namespace plc_driver
