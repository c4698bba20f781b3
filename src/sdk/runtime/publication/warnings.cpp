// Warnings (alarms) and their recoveries, published to the platform's alarm
// store over the bus.
#include <chrono>

#include "sdk/runtime/app.h"
#include "sdk/runtime/link/client.h"
#include "sdk/runtime/publication/publication.h"
#include "sdk/entity/json.h"

namespace runtime {

// Publishes one warning under the table that ResolveTable settles. That result, not w.TableId,
// goes into both the message and the topic, so the two agree even when the caller left the table
// out.
core::Error Application::WriteWarning(const core::Context& ctx, const entity::Warn& w) {
  // An empty device id is looked up too, and fails as not found.
  auto found = ResolveTable(cli.get(), w.TableId, w.TableDataId);
  if (!found) return found.error();
  const std::string& tableId = *found;
  // A warning that names its own table needs no lookup, so an empty device id can get this far. It
  // must stop here, because the id becomes the last topic segment.
  if (w.TableDataId.empty()) return core::New("设备id为空");
  if (tableId.empty()) return core::New("表id为空");

  entity::WarnSend send;
  send.ID = w.ID;
  send.Table.ID = tableId;
  send.TableData.ID = w.TableDataId;
  send.Level = w.Level;
  send.Ruleid = w.Ruleid;
  send.Fields = w.Fields;
  send.WarningType = w.WarningType;
  send.Processed = w.Processed;
  // A warning without a time is stamped with the moment of sending.
  send.Time = w.Time.value_or(std::chrono::system_clock::now());
  send.Alert = w.Alert;
  send.Status = w.Status;
  send.Handle = w.Handle;
  send.Desc = w.Desc;
  auto json = entity::Marshal(send);
  if (!json) return json.error();
  return PublishWithTimeout(*this, {"warningStorage", cfg.Project, tableId, w.TableDataId}, *json);
}

// Unlike WriteWarning, this does no table lookup: the caller must know the table.
core::Error Application::WriteWarningRecovery(const core::Context& ctx, const std::string& tableId,
                                              const std::string& dataId, const entity::WarnRecovery& w) {
  if (tableId.empty()) return core::New("表id为空");
  if (dataId.empty()) return core::New("设备id为空");
  // The topic names only table and device, so this id alone tells which warning has recovered.
  if (w.ID.empty()) return core::New("报警id为空");
  entity::WarnRecoverySend send;
  send.ID = w.ID;
  send.Data.Time = w.Data.Time.value_or(std::chrono::system_clock::now());
  send.Data.Fields = w.Data.Fields;
  auto json = entity::Marshal(send);
  if (!json) return json.error();
  return PublishWithTimeout(*this, {"warningUpdate", cfg.Project, tableId, dataId}, *json);
}

}  // namespace runtime
