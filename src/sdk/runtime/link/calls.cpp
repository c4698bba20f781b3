// The driver's own calls to the platform. Ids are checked before anything is
// sent; a reply with status false fails with its info text as it is.
#include <nlohmann/json.hpp>

#include "sdk/core/json.h"
#include "sdk/runtime/link/client.h"
#include "sdk/runtime/link/link_reply.h"
#include "sdk/runtime/link/link_state.h"
#include "sdk/entity/json.h"

namespace runtime {

namespace {

// One unary call on the connection current now. `prep` starts the call on a
// stub of that connection.
template <typename Resp, typename Prep>
core::Error unary(LinkState& s, const core::Context& ctx, const Metadata& md, Prep prep, Resp* resp) {
  // Comes first, so that a bad value returns as an error before a call context exists.
  if (auto err = CheckMetadata(md)) return err;
  // This shared pointer keeps the connection and its stubs alive for the whole call, even if the
  // supervisor puts a new connection in place meanwhile. The call then stays on the old one, and
  // closing that one ends it.
  auto conn = s.current();
  if (!conn) return NoConnError();
  ::grpc::ClientContext call;
  // Deadline and metadata have to be on the context before the call starts; gRPC ignores or
  // rejects later changes.
  ApplyDeadline(call, ctx);
  AddMetadata(call, md);
  return UnaryCall(
      *conn, ctx, call, [&](::grpc::CompletionQueue* cq) { return prep(*conn, &call, cq); }, resp);
}

// Shared path of the calls that send a driver::Request, that is the project plus one marshalled
// text. `method` picks the stub method; its type admits only those with the same request and
// response types as PrepareAsyncEvent. A failure can come from two levels: the call itself, or a
// reply that arrived but reports an error.
core::Error postRequest(LinkState& s, const core::Context& ctx, const std::string& data,
                        decltype(&driver::DriverService::Stub::PrepareAsyncEvent) method, driver::Response* resp) {
  driver::Request req;
  req.set_project(s.cfg.Project);
  req.set_data(data);
  if (auto err = unary(
          s, ctx, {},
          [&](LinkConn& c, ::grpc::ClientContext* call, ::grpc::CompletionQueue* cq) {
            // `req` is captured by reference, which holds because unary returns only after the
            // call has ended.
            return (c.cli().*method)(call, req, cq);
          },
          resp)) {
    return err;
  }
  return ReplyError(*resp);
}

}  // namespace

core::Error Client::WriteEvent(const core::Context& ctx, const entity::Event& event) {
  if (event.Table.empty() || event.ID.empty() || event.EventID.empty()) return core::New("表、设备或事件ID为空");
  auto data = entity::Marshal(event);
  // A marshalling failure returns here, before anything is sent.
  if (!data.ok()) return data.error();
  driver::Response resp;
  return postRequest(*state_, ctx, data.value(), &driver::DriverService::Stub::PrepareAsyncEvent, &resp);
}

core::Error Client::FindDevice(const core::Context& ctx, const std::string& table, const std::string& id,
                               core::Value* out) {
  if (id.empty()) return core::New("设备ID为空");
  driver::TableDataRequest req;
  // Project, service and driver travel in the request body here, so the metadata stays empty;
  // GetCommands sends its project as metadata instead.
  req.set_projectid(state_->cfg.Project);
  req.set_service(state_->cfg.ServiceID);
  req.set_driverid(state_->cfg.Driver.ID);
  req.set_tableid(table);
  req.set_tabledataid(id);
  driver::Response resp;
  if (auto err = unary(
          *state_, ctx, {},
          [&](LinkConn& c, ::grpc::ClientContext* call, ::grpc::CompletionQueue* cq) {
            return c.cli().PrepareAsyncFindTableData(call, req, cq);
          },
          &resp)) {
    return err;
  }
  // `out` is handed on only here, so a missing id or a failed call leaves it as the caller had it.
  return ReplyValue(resp, out);
}

core::Error Client::GetCommands(const core::Context& ctx, const std::string& table, const std::string& id,
                                core::Value* out) {
  if (table.empty()) return core::New("表ID为空");
  if (id.empty()) return core::New("设备ID为空");
  // The request names just table and device. The project goes along as plain-text metadata, so a
  // project id with a non-ASCII character fails in CheckMetadata and nothing is sent.
  driver::RequestCommand req;
  req.set_tableid(table);
  req.set_tabledataid(id);
  api::Response resp;
  if (auto err = unary(
          *state_, ctx, ProjectMetadata(state_->cfg),
          [&](LinkConn& c, ::grpc::ClientContext* call, ::grpc::CompletionQueue* cq) {
            return c.instructCli().PrepareAsyncGetCommands(call, req, cq);
          },
          &resp)) {
    return err;
  }
  return ReplyValue(resp, out);
}

core::Error Client::RunLog(const core::Context& ctx, const entity::Log& log) {
  if (log.SerialNo.empty()) return core::New("流水号为空");
  auto data = entity::Marshal(log);
  if (!data.ok()) return data.error();
  driver::Response resp;
  // Same envelope as WriteEvent; only the stub method differs.
  return postRequest(*state_, ctx, data.value(), &driver::DriverService::Stub::PrepareAsyncCommandLog, &resp);
}

core::Error Client::UpdateCommand(const core::Context& ctx, const std::string& id,
                                  const entity::DriverInstruct& instruct) {
  if (id.empty()) return core::New("ID为空");
  auto data = entity::Marshal(instruct);
  // The prefix tells a failure to marshal the instruct from a failure of the call.
  if (!data.ok()) return core::Wrapf(data.error(), "数据错误: {}", data.error().Message());
  api::UpdateRequest req;
  req.set_id(id);
  req.set_data(data.value());
  api::Response resp;
  if (auto err = unary(
          *state_, ctx, ProjectMetadata(state_->cfg),
          [&](LinkConn& c, ::grpc::ClientContext* call, ::grpc::CompletionQueue* cq) {
            return c.instructCli().PrepareAsyncUpdate(call, req, cq);
          },
          &resp)) {
    return err;
  }
  // A completed call is not yet a successful update: the reply's own status decides.
  return ReplyError(resp);
}

core::Error Client::UpdateTableData(const core::Context& ctx, const std::string& table, const std::string& id,
                                    const core::Map& data) {
  if (table.empty() || id.empty()) return core::New("表或记录id为空");
  entity::TableData td;
  td.TableID = table;
  td.ID = id;
  td.Data = data;
  auto body = entity::Marshal(td);
  if (!body.ok()) return body.error();
  driver::Response resp;
  if (auto err = postRequest(*state_, ctx, body.value(), &driver::DriverService::Stub::PrepareAsyncUpdateTableData, &resp)) {
    return err;
  }
  // The reply is judged twice: postRequest has already returned on a failed call or an error
  // status, and TableDataReply then gives the final result from the same reply.
  return TableDataReply(resp);
}

}  // namespace runtime
