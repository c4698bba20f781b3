#pragma once
// Scripted manager behaviour for the s7-manager-sim tool: a JSON array of
// steps run in order, for example
//   [{"op":"waitStreams","count":7},
//    {"op":"run","table":"t1","id":"d1","serialNo":"s1","command":{"name":"open"}},
//    {"op":"waitReplies","count":1},
//    {"op":"health","status":"NOT_SERVING"}]
// Ops: waitStreams, waitReplies (count, timeoutMs), start (config), schema,
// run / writeTag (table, id, serialNo, command), batchRun (table, ids,
// serialNo, command), debug (data), httpProxy (type, headers, data), health
// (status, errors [{code, message}], fail), drop / refuse / accept (stream),
// unary (method, status, info, result), pause (ms), restart (downMs),
// waitFile (path, timeoutMs: waits until the file exists).
// Non-text JSON values of command, config, data and headers are sent as
// their JSON text.
#include <atomic>
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "sdk/core/error.h"
#include "tools/managersim/manager_sim.h"

namespace managersim {

// Runs the steps; `report` gets one JSON line per failed step. Stops early
// when `stop` becomes true.
core::Error RunScenario(Manager& m, const nlohmann::json& steps, const std::function<void(const std::string&)>& report,
                        const std::atomic<bool>& stop);

// One reply as the JSON line the tool prints.
std::string ReplyLine(const ReplyRecord& r);

}  // namespace managersim
