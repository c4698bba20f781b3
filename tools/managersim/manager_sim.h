#pragma once
// A driver-manager stand-in for tests and demos: serves both services of the
// link contract on loopback, pushes a configuration on every start stream,
// sends requests on command and records everything the driver sends.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/core/error.h"
#include "sdk/core/result.h"

namespace managersim {

enum class StreamKind { Schema, Start, Run, WriteTag, BatchRun, Debug, HttpProxy };
inline constexpr int kStreamKinds = 7;

// "SchemaStream", "StartStream", ... as in the method names.
const char* StreamName(StreamKind k);
std::optional<StreamKind> StreamKindFromName(std::string_view name);

using Metadata = std::multimap<std::string, std::string>;
// Message fields by name: texts and bytes as they are, numbers and booleans as
// text, repeated fields as a JSON array text.
using Fields = std::map<std::string, std::string>;

struct StreamRecord {
  StreamKind kind;
  Metadata metadata;
};

struct CallRecord {
  std::string method;  // "HealthCheck", "Event", "GetCommands", ...
  Metadata metadata;
  Fields request;
};

struct ReplyRecord {
  StreamKind kind;
  std::string request;  // the echo the driver sent back
  std::string body;     // the reply's JSON field
  Fields sent;          // the request it answers (empty when unknown)
};

// Health answer: a serving status (0 to 3), or fail the call when `fail`.
struct HealthAnswer {
  int status = 1;
  std::vector<std::pair<int, std::string>> errors;  // (error code, message)
  bool fail = false;
};

// Answer of the unary calls other than HealthCheck.
struct UnaryAnswer {
  bool status = true;
  std::string info;
  std::string result;
};

class Manager {
 public:
  Manager();
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Listens on host:port (port 0: a free one); port() gives the bound port.
  core::Error Start(int port = 0, const std::string& host = "127.0.0.1");
  // Goes down: open streams and calls are cancelled, nothing listens.
  void Shutdown();
  int port() const;

  // The document pushed on every start stream that opens (none when empty).
  void SetConfig(std::string doc);
  void SetHealth(HealthAnswer a);
  // method: "Event", "CommandLog", "UpdateTableData", "FindTableData",
  // "GetCommands" or "Update".
  void SetUnaryAnswer(const std::string& method, UnaryAnswer a);
  // Refused streams end with an error as soon as they open.
  void Refuse(StreamKind k, bool refuse);
  // Ends the open streams of a kind.
  void Drop(StreamKind k);

  // Requests on the open stream of a kind (the latest one); the request id,
  // or an error when none is open.
  core::Result<std::string> SendStart(const std::string& config);
  core::Result<std::string> SendSchema();
  core::Result<std::string> SendRun(const std::string& table, const std::string& id, const std::string& serialNo,
                                    const std::string& command);
  core::Result<std::string> SendWriteTag(const std::string& table, const std::string& id, const std::string& serialNo,
                                         const std::string& command);
  core::Result<std::string> SendBatchRun(const std::string& table, const std::vector<std::string>& ids,
                                         const std::string& serialNo, const std::string& command);
  core::Result<std::string> SendDebug(const std::string& data);
  core::Result<std::string> SendHttpProxy(const std::string& type, const std::string& headers, const std::string& data);

  int OpenStreams(StreamKind k) const;
  int OpenStreamsTotal() const;
  std::vector<StreamRecord> Streams() const;
  std::vector<CallRecord> Calls() const;
  std::vector<CallRecord> Calls(const std::string& method) const;
  std::vector<ReplyRecord> Replies() const;
  std::optional<ReplyRecord> ReplyTo(const std::string& request) const;

  // Waits until `pred` holds (checked at every recorded change) or the
  // timeout passes; returns whether it holds.
  bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const;

  // Called for every reply as it arrives (from a server thread).
  void OnReply(std::function<void(const ReplyRecord&)> fn);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace managersim
