/*
 * Runs a gRPC server that plays the manager's side and keeps a record of the traffic. Manager's
 * setters and send methods and the service handlers meet in one State: DriverSvc and InstructSvc
 * hand unary calls to answer and streams to serve, which stays in its read loop for the life of a
 * stream. A send picks the latest open stream of a kind, notes the request under a new id and
 * writes it; the reply that echoes the id is joined with it in serve. State outlives a server, so
 * settings and records carry over a Shutdown and a new Start.
 */
#include "tools/managersim/manager_sim.h"

#include "driver/driver.grpc.pb.h"

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <nlohmann/json.hpp>

namespace managersim {

namespace {

// Indexed by the value of StreamKind, so the order must follow the enum; a new kind needs an entry
// here and a higher kStreamKinds.
constexpr const char* kNames[kStreamKinds] = {"SchemaStream",   "StartStream", "RunStream",      "WriteTagStream",
                                              "BatchRunStream", "DebugStream", "HttpProxyStream"};

// Walks the message by reflection, so one function serves every request type. Unset fields appear
// with their default, such as "0" or "false", and enums by value name. Singular fields of a type
// without a case below are left out.
Fields fieldsOf(const google::protobuf::Message& m) {
  using FD = google::protobuf::FieldDescriptor;
  Fields out;
  const auto* d = m.GetDescriptor();
  const auto* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FD* f = d->field(i);
    if (f->is_repeated()) {
      nlohmann::json list = nlohmann::json::array();
      for (int j = 0; j < r->FieldSize(m, f); ++j) {
        // Only string elements are copied: the ids a and b become ["a","b"], and an empty list
        // becomes [].
        if (f->cpp_type() == FD::CPPTYPE_STRING) list.push_back(r->GetRepeatedString(m, f, j));
      }
      out[f->name()] = list.dump();
      continue;
    }
    switch (f->cpp_type()) {
      case FD::CPPTYPE_STRING: out[f->name()] = r->GetString(m, f); break;
      case FD::CPPTYPE_BOOL: out[f->name()] = r->GetBool(m, f) ? "true" : "false"; break;
      case FD::CPPTYPE_INT32: out[f->name()] = std::to_string(r->GetInt32(m, f)); break;
      case FD::CPPTYPE_INT64: out[f->name()] = std::to_string(r->GetInt64(m, f)); break;
      case FD::CPPTYPE_ENUM: out[f->name()] = r->GetEnum(m, f)->name(); break;
      default: break;
    }
  }
  return out;
}

// Copies keys and values, since gRPC's string references point into memory of the call and are not
// null-terminated. The multimap keeps repeated keys.
Metadata metadataOf(const grpc::ServerContext* ctx) {
  Metadata out;
  for (const auto& [k, v] : ctx->client_metadata())
    out.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  return out;
}

// The JSON field of each reply message.
const std::string& bodyOf(const driver::SchemaResult& m) { return m.message(); }
const std::string& bodyOf(const driver::StartResult& m) { return m.message(); }
const std::string& bodyOf(const driver::RunResult& m) { return m.message(); }
const std::string& bodyOf(const driver::BatchRunResult& m) { return m.message(); }
// Debug and proxy replies carry the text in data, the others in message. The overloads hide this
// from serve, which is one template for all streams.
const std::string& bodyOf(const driver::Debug& m) { return m.data(); }
const std::string& bodyOf(const driver::HttpProxyResult& m) { return m.data(); }

}  // namespace

const char* StreamName(StreamKind k) { return kNames[static_cast<int>(k)]; }

std::optional<StreamKind> StreamKindFromName(std::string_view name) {
  for (int i = 0; i < kStreamKinds; ++i) {
    if (name == kNames[i]) return static_cast<StreamKind>(i);
  }
  return std::nullopt;
}

// One open stream as seen by the server: its context and a writer that
// stays usable only while the handler runs.
struct OpenEntry {
  StreamKind kind;
  grpc::ServerContext* ctx = nullptr;
  // Guards alive and is held through write. gRPC allows one Write at a time on a stream, and
  // senders may be on different threads.
  std::mutex mu;
  bool alive = true;
  // Takes the base message type so that entries of different streams fit in one list.
  std::function<bool(const google::protobuf::Message&)> write;
};

// Only declared here because it holds the service classes, which need State first. Code that
// creates or destroys a State has to come after the full definition.
struct Running;

struct Manager::State {
  std::mutex runMu;  // guards running
  std::unique_ptr<Running> running;

  // Guards the members below except the atomic nextId. It is never held together with an entry's
  // mutex: each path releases one before it takes the other, which rules out a deadlock between
  // senders and ending streams.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::string config;
  HealthAnswer health;
  std::map<std::string, UnaryAnswer> unary;
  std::set<StreamKind> refused;
  std::vector<std::shared_ptr<OpenEntry>> open;
  std::vector<StreamRecord> streams;
  std::vector<CallRecord> calls;
  std::vector<ReplyRecord> replies;
  // Requests by id. Entries are not removed, so a late or repeated reply still finds its request.
  std::map<std::string, Fields> sent;
  std::function<void(const ReplyRecord&)> onReply;
  std::atomic<int> nextId{0};

  // Wakes WaitUntil; call it after a change to the records or the open streams.
  void changed() { cv.notify_all(); }

  // Streams are appended as they open, so the search from the back finds the newest. The shared
  // pointer keeps the entry valid if the stream ends meanwhile; alive then tells sendOn not to
  // write.
  std::shared_ptr<OpenEntry> latest(StreamKind k) {
    std::lock_guard l(mu);
    for (auto it = open.rbegin(); it != open.rend(); ++it) {
      if ((*it)->kind == k) return *it;
    }
    return nullptr;
  }

  // Sends a request on the latest open stream of its kind.
  template <typename Req>
  core::Result<std::string> send(StreamKind k, Req req) {
    auto entry = latest(k);
    if (!entry) return core::Errorf("no open {}", StreamName(k));
    return sendOn(entry, std::move(req));
  }

  template <typename Req>
  core::Result<std::string> sendOn(const std::shared_ptr<OpenEntry>& entry, Req req) {
    StreamKind k = entry->kind;
    // One counter serves all kinds, so ids are unique within a Manager, also across restarts:
    // "req-1", "req-2" and so on.
    std::string id = "req-" + std::to_string(++nextId);
    req.set_request(id);
    {
      // Recorded before the write, because a fast reply could otherwise reach serve before its
      // request is known. An id whose write fails stays recorded.
      std::lock_guard l(mu);
      sent[id] = fieldsOf(req);
    }
    // Held across the check and the write, so the handler cannot return, and rw cannot go away, in
    // the middle of a write.
    std::lock_guard l(entry->mu);
    if (!entry->alive || !entry->write(req)) return core::Errorf("{} ended", StreamName(k));
    return id;
  }

  void recordCall(const std::string& method, const grpc::ServerContext* ctx, const google::protobuf::Message& req) {
    std::lock_guard l(mu);
    calls.push_back({method, metadataOf(ctx), fieldsOf(req)});
    changed();
  }

  template <typename Resp>
  grpc::Status answer(const std::string& method, const grpc::ServerContext* ctx, const google::protobuf::Message& req,
                      Resp* resp) {
    // recordCall takes mu itself, so it has to finish before the lock below.
    recordCall(method, ctx, req);
    std::lock_guard l(mu);
    auto it = unary.find(method);
    // A method without a set answer gets the defaults: status true, hence code 200. A false status
    // gives code 400 inside the reply, while the gRPC call itself still succeeds.
    UnaryAnswer a = it == unary.end() ? UnaryAnswer{} : it->second;
    resp->set_status(a.status);
    resp->set_code(a.status ? 200 : 400);
    resp->set_info(a.info);
    resp->set_result(a.result);
    return grpc::Status::OK;
  }

  template <typename Req, typename Res>
  grpc::Status serve(StreamKind k, grpc::ServerContext* ctx, grpc::ServerReaderWriter<Req, Res>* rw) {
    auto entry = std::make_shared<OpenEntry>();
    entry->kind = k;
    entry->ctx = ctx;
    // The downcast is unchecked: a kind must only ever be sent the request type its stream was
    // declared with. The Send methods keep that pairing.
    entry->write = [rw](const google::protobuf::Message& m) { return rw->Write(static_cast<const Req&>(m)); };
    std::string doc;
    {
      std::lock_guard l(mu);
      // Recorded before the refusal check, so Streams() also shows refused attempts, while
      // OpenStreams() does not count them.
      streams.push_back({k, metadataOf(ctx)});
      if (refused.count(k)) {
        changed();
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "stream refused");
      }
      open.push_back(entry);
      // Copied under the same lock that makes the stream visible; a SetConfig after this point
      // applies to the next start stream.
      doc = config;
      changed();
    }
    // Comes after mu is released, as sendOn locks it. The push gets an id like any other request,
    // so its reply is matched in the same way. The block is compiled only for StartRequest, whose
    // set_config it needs.
    if constexpr (std::is_same_v<Req, driver::StartRequest>) {
      if (!doc.empty()) {
        driver::StartRequest req;
        req.set_config(doc);
        (void)sendOn(entry, req);
      }
    }
    Res res;
    // Read returns false when the client has finished writing or the call is cancelled, by Drop,
    // Shutdown or a lost connection.
    while (rw->Read(&res)) {
      ReplyRecord rec{k, res.request(), bodyOf(res), {}};
      std::function<void(const ReplyRecord&)> listener;
      {
        std::lock_guard l(mu);
        auto it = sent.find(res.request());
        // An unknown echo is still recorded, with sent left empty.
        if (it != sent.end()) rec.sent = it->second;
        replies.push_back(rec);
        // Copied so that it can be called without mu; the listener may then use Manager's
        // accessors or send a request. The reply is already stored, so a WaitUntil on it can
        // return before the listener has run.
        listener = onReply;
        changed();
      }
      if (listener) listener(rec);
    }
    {
      // Waits for a write in progress and turns later ones away. This must come before the return,
      // after which rw and ctx are no longer valid.
      std::lock_guard l(entry->mu);
      entry->alive = false;
    }
    std::lock_guard l(mu);
    // Compares pointers, so only this stream's entry goes, even with several of its kind open.
    std::erase(open, entry);
    changed();
    return grpc::Status::OK;
  }
};

namespace {

// Holds State by reference, so the State must outlive the server; Manager's destructor shuts down
// before it lets go of its State.
class DriverSvc final : public driver::DriverService::Service {
 public:
  explicit DriverSvc(Manager::State& s) : s_(s) {}

  grpc::Status HealthCheck(grpc::ServerContext* ctx, const driver::HealthCheckRequest* req,
                           driver::HealthCheckResponse* resp) override {
    // Recorded before the fail check, so a failed health check also appears in Calls(). It locks
    // mu itself and therefore precedes the guard below.
    s_.recordCall("HealthCheck", ctx, *req);
    std::lock_guard l(s_.mu);
    if (s_.health.fail) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "health check failed");
    resp->set_status(static_cast<driver::HealthCheckResponse::ServingStatus>(s_.health.status));
    for (const auto& [code, msg] : s_.health.errors) {
      auto* e = resp->add_errors();
      e->set_code(static_cast<driver::Error::ErrorCode>(code));
      e->set_message(msg);
    }
    return grpc::Status::OK;
  }
  grpc::Status Event(grpc::ServerContext* ctx, const driver::Request* req, driver::Response* resp) override {
    // The method text is the key for both SetUnaryAnswer and Calls(method), so it must match what
    // callers pass there.
    return s_.answer("Event", ctx, *req, resp);
  }
  grpc::Status CommandLog(grpc::ServerContext* ctx, const driver::Request* req, driver::Response* resp) override {
    return s_.answer("CommandLog", ctx, *req, resp);
  }
  grpc::Status UpdateTableData(grpc::ServerContext* ctx, const driver::Request* req, driver::Response* resp) override {
    return s_.answer("UpdateTableData", ctx, *req, resp);
  }
  grpc::Status FindTableData(grpc::ServerContext* ctx, const driver::TableDataRequest* req,
                             driver::Response* resp) override {
    return s_.answer("FindTableData", ctx, *req, resp);
  }
  grpc::Status SchemaStream(grpc::ServerContext* ctx,
                            grpc::ServerReaderWriter<driver::SchemaRequest, driver::SchemaResult>* rw) override {
    return s_.serve(StreamKind::Schema, ctx, rw);
  }
  grpc::Status StartStream(grpc::ServerContext* ctx,
                           grpc::ServerReaderWriter<driver::StartRequest, driver::StartResult>* rw) override {
    return s_.serve(StreamKind::Start, ctx, rw);
  }
  grpc::Status RunStream(grpc::ServerContext* ctx,
                         grpc::ServerReaderWriter<driver::RunRequest, driver::RunResult>* rw) override {
    return s_.serve(StreamKind::Run, ctx, rw);
  }
  grpc::Status WriteTagStream(grpc::ServerContext* ctx,
                              grpc::ServerReaderWriter<driver::RunRequest, driver::RunResult>* rw) override {
    // The message types are the same as in RunStream, so only the kind passed here keeps the two
    // streams apart.
    return s_.serve(StreamKind::WriteTag, ctx, rw);
  }
  grpc::Status BatchRunStream(grpc::ServerContext* ctx,
                              grpc::ServerReaderWriter<driver::BatchRunRequest, driver::BatchRunResult>* rw) override {
    return s_.serve(StreamKind::BatchRun, ctx, rw);
  }
  grpc::Status DebugStream(grpc::ServerContext* ctx,
                           grpc::ServerReaderWriter<driver::Debug, driver::Debug>* rw) override {
    return s_.serve(StreamKind::Debug, ctx, rw);
  }
  grpc::Status HttpProxyStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<driver::HttpProxyRequest, driver::HttpProxyResult>* rw) override {
    return s_.serve(StreamKind::HttpProxy, ctx, rw);
  }

 private:
  Manager::State& s_;
};

class InstructSvc final : public driver::DriverInstructService::Service {
 public:
  explicit InstructSvc(Manager::State& s) : s_(s) {}
  grpc::Status GetCommands(grpc::ServerContext* ctx, const driver::RequestCommand* req, api::Response* resp) override {
    return s_.answer("GetCommands", ctx, *req, resp);
  }
  grpc::Status Update(grpc::ServerContext* ctx, const api::UpdateRequest* req, api::Response* resp) override {
    return s_.answer("Update", ctx, *req, resp);
  }

 private:
  Manager::State& s_;
};

}  // namespace

// The running server with its service objects (fresh ones per start).
struct Running {
  std::unique_ptr<DriverSvc> driverSvc;
  std::unique_ptr<InstructSvc> instructSvc;
  // Declared after the services so that it is destroyed before them: the server keeps plain
  // pointers to the registered objects.
  std::unique_ptr<grpc::Server> server;
  int port = 0;
};

Manager::Manager() : s_(std::make_shared<State>()) {}

Manager::~Manager() { Shutdown(); }

core::Error Manager::Start(int port, const std::string& host) {
  // Stops a server that is already running, so Start also works as a restart.
  Shutdown();
  auto run = std::make_unique<Running>();
  run->driverSvc = std::make_unique<DriverSvc>(*s_);
  run->instructSvc = std::make_unique<InstructSvc>(*s_);
  grpc::ServerBuilder b;
  // gRPC writes the bound port to run->port during BuildAndStart. Running is on the heap, so that
  // address stays valid when the pointer moves into State.
  b.AddListeningPort(host + ":" + std::to_string(port), grpc::InsecureServerCredentials(), &run->port);
  // 256 << 20 is 268435456 bytes, or 256 MiB, where gRPC's usual receive limit is 4 MB.
  b.SetMaxReceiveMessageSize(256 << 20);
  b.SetMaxSendMessageSize(256 << 20);
  b.RegisterService(run->driverSvc.get());
  b.RegisterService(run->instructSvc.get());
  run->server = b.BuildAndStart();
  // On failure run is dropped here and running stays empty, so port() gives 0. An empty error
  // means success.
  if (!run->server || run->port == 0) return core::Errorf("cannot listen on {}:{}", host, port);
  std::lock_guard l(s_->runMu);
  s_->running = std::move(run);
  return {};
}

void Manager::Shutdown() {
  std::unique_ptr<Running> run;
  {
    std::lock_guard l(s_->runMu);
    // Taken out under the lock but stopped outside it, so port() does not block during the wait
    // and already answers 0. A second Shutdown finds nothing and returns.
    run = std::move(s_->running);
  }
  if (!run) return;
  // Open streams are cancelled at once, as when the process goes away.
  run->server->Shutdown(std::chrono::system_clock::now());
  // Returns only when the handlers have finished, so the service objects can then be destroyed
  // along with run.
  run->server->Wait();
}

int Manager::port() const {
  std::lock_guard l(s_->runMu);
  return s_->running ? s_->running->port : 0;
}

// Reaches start streams opened later; for one that is already open, use SendStart.
void Manager::SetConfig(std::string doc) {
  std::lock_guard l(s_->mu);
  s_->config = std::move(doc);
}

void Manager::SetHealth(HealthAnswer a) {
  std::lock_guard l(s_->mu);
  s_->health = std::move(a);
}

void Manager::SetUnaryAnswer(const std::string& method, UnaryAnswer a) {
  std::lock_guard l(s_->mu);
  s_->unary[method] = std::move(a);
}

// Affects new streams only. To cut a kind off completely, refuse it first and then Drop it, or the
// client may reconnect in between.
void Manager::Refuse(StreamKind k, bool refuse) {
  std::lock_guard l(s_->mu);
  if (refuse) {
    s_->refused.insert(k);
  } else {
    s_->refused.erase(k);
  }
}

void Manager::Drop(StreamKind k) {
  std::lock_guard l(s_->mu);
  for (auto& e : s_->open) {
    // The context is valid here because a handler needs mu to remove its entry before it returns.
    // Cancelling does not wait: the entry leaves once serve notices, so wait for OpenStreams to
    // fall.
    if (e->kind == k) e->ctx->TryCancel();
  }
}

core::Result<std::string> Manager::SendStart(const std::string& config) {
  driver::StartRequest r;
  r.set_config(config);
  return s_->send(StreamKind::Start, r);
}

// Sends a message whose only set field is the request id added by sendOn.
core::Result<std::string> Manager::SendSchema() { return s_->send(StreamKind::Schema, driver::SchemaRequest()); }

namespace {

// The request of the run and write-tag streams, which share its message.
driver::RunRequest runRequest(const std::string& table, const std::string& id, const std::string& serialNo,
                              const std::string& command) {
  driver::RunRequest r;
  r.set_tableid(table);
  r.set_id(id);
  r.set_serialno(serialNo);
  r.set_command(command);
  return r;
}

}  // namespace

core::Result<std::string> Manager::SendRun(const std::string& table, const std::string& id, const std::string& serialNo,
                                           const std::string& command) {
  return s_->send(StreamKind::Run, runRequest(table, id, serialNo, command));
}

core::Result<std::string> Manager::SendWriteTag(const std::string& table, const std::string& id,
                                                const std::string& serialNo, const std::string& command) {
  return s_->send(StreamKind::WriteTag, runRequest(table, id, serialNo, command));
}

core::Result<std::string> Manager::SendBatchRun(const std::string& table, const std::vector<std::string>& ids,
                                                const std::string& serialNo, const std::string& command) {
  driver::BatchRunRequest r;
  r.set_tableid(table);
  // One entry per id, in the given order; duplicates are kept and an empty list sends none.
  for (const auto& id : ids) r.add_id(id);
  r.set_serialno(serialNo);
  r.set_command(command);
  return s_->send(StreamKind::BatchRun, r);
}

core::Result<std::string> Manager::SendDebug(const std::string& data) {
  driver::Debug r;
  r.set_data(data);
  return s_->send(StreamKind::Debug, r);
}

core::Result<std::string> Manager::SendHttpProxy(const std::string& type, const std::string& headers,
                                                 const std::string& data) {
  driver::HttpProxyRequest r;
  r.set_type(type);
  r.set_headers(headers);
  r.set_data(data);
  return s_->send(StreamKind::HttpProxy, r);
}

int Manager::OpenStreams(StreamKind k) const {
  std::lock_guard l(s_->mu);
  int n = 0;
  // The comparison adds 1 for a match and 0 otherwise.
  for (const auto& e : s_->open) n += e->kind == k;
  return n;
}

int Manager::OpenStreamsTotal() const {
  std::lock_guard l(s_->mu);
  return static_cast<int>(s_->open.size());
}

// Returns a copy made under the lock, like the other record accessors, so callers can go through
// it while server threads add more. Records are kept in the order in which they were made.
std::vector<StreamRecord> Manager::Streams() const {
  std::lock_guard l(s_->mu);
  return s_->streams;
}

std::vector<CallRecord> Manager::Calls() const {
  std::lock_guard l(s_->mu);
  return s_->calls;
}

std::vector<CallRecord> Manager::Calls(const std::string& method) const {
  std::lock_guard l(s_->mu);
  std::vector<CallRecord> out;
  for (const auto& c : s_->calls) {
    if (c.method == method) out.push_back(c);
  }
  return out;
}

std::vector<ReplyRecord> Manager::Replies() const {
  std::lock_guard l(s_->mu);
  return s_->replies;
}

// Gives the first reply with this id; when a request is answered more than once, the later ones
// are found through Replies().
std::optional<ReplyRecord> Manager::ReplyTo(const std::string& request) const {
  std::lock_guard l(s_->mu);
  for (const auto& r : s_->replies) {
    if (r.request == request) return r;
  }
  return std::nullopt;
}

// The predicate runs at least twice before a false result, the last time after the deadline. It
// must not rely on State being locked, as values can change between two reads.
bool Manager::WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock l(s_->mu);
  for (;;) {
    l.unlock();
    bool ok = pred();
    l.lock();
    if (ok) return true;
    // The predicate reads through the public accessors, so the lock is not
    // held while it runs; a short bound covers a change made in between.
    if (s_->cv.wait_until(l, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      // With a 120 ms timeout and no changes, the waits end at about 50, 100 and 120 ms. This last
      // check catches a change that came just before the deadline.
      l.unlock();
      return pred();
    }
  }
}

// Replaces the earlier listener; an empty function turns it off. A call already under way finishes
// with the old one, so what that one refers to must live until Shutdown. It may run on several
// streams' threads at once.
void Manager::OnReply(std::function<void(const ReplyRecord&)> fn) {
  std::lock_guard l(s_->mu);
  s_->onReply = std::move(fn);
}

}  // namespace managersim
