// The driver's own calls to the platform, as the simulator receives them.
#include "link_fixture.h"

#include <nlohmann/json.hpp>

#include "sdk/runtime/link/link_conn.h"

namespace linktest {
namespace {

// A plain context with no cancellation or deadline added, for calls where the context is not what
// is tested.
core::Context bg() { return core::Context(); }

TEST_F(LinkTest, CallsCheckTheirIdsBeforeCalling) {
  StartClient();
  core::Value out;
  struct Case {
    const char* name;
    std::function<core::Error()> call;
    const char* text;
  };
  // With both ids empty GetCommands reports the table, so the table is checked before the device.
  // The event cases share one text whichever id is missing.
  std::vector<Case> cases = {
      {"event without event id",
       [&] {
         return client->WriteEvent(bg(), entity::Event{"t1", "d1", "", 0, {}});
       },
       "表、设备或事件ID为空"},
      {"event without table",
       [&] {
         return client->WriteEvent(bg(), entity::Event{"", "d1", "e1", 0, {}});
       },
       "表、设备或事件ID为空"},
      {"find without id", [&] { return client->FindDevice(bg(), "t1", "", &out); }, "设备ID为空"},
      {"commands without ids", [&] { return client->GetCommands(bg(), "", "", &out); }, "表ID为空"},
      {"commands without device", [&] { return client->GetCommands(bg(), "t1", "", &out); }, "设备ID为空"},
      {"update without id", [&] { return client->UpdateCommand(bg(), "", entity::DriverInstruct{}); }, "ID为空"},
      {"run log without serial", [&] { return client->RunLog(bg(), entity::Log{}); }, "流水号为空"},
      {"table data without record", [&] { return client->UpdateTableData(bg(), "t1", "", {}); }, "表或记录id为空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call().Message(), c.text);
  }
  EXPECT_TRUE(mgr.Calls().size() == static_cast<size_t>(HealthCalls()));  // nothing but health calls
}

TEST_F(LinkTest, CallsBeforeAnyConnectionFail) {
  // The configuration already points at the running simulator, so the calls fail because start was
  // not called and not because of a bad address.
  client = std::make_unique<runtime::Client>(app, drv, 0, cfg);  // never started
  core::Value out;
  EXPECT_EQ(client->FindDevice(bg(), "t1", "d1", &out).Message(), runtime::NoConnError().Message());
  EXPECT_EQ(client->RunLog(bg(), entity::Log{"s1", "ok", 0, ""}).Message(), runtime::NoConnError().Message());
  // Keeps the two comparisons above meaningful, since they would also hold if both sides were
  // empty.
  EXPECT_FALSE(runtime::NoConnError().Message().empty());
}

TEST_F(LinkTest, CallsSendTheirPayloads) {
  StartClient();
  // The calls need a connection, and open streams show that there is one. Without the wait they
  // could fail with the error of the test above.
  ASSERT_TRUE(WaitStreams());
  // An answer consists of the status, the info text and the result as JSON. These three are set
  // because their calls parse the result.
  mgr.SetUnaryAnswer("FindTableData", {true, "", "{}"});
  mgr.SetUnaryAnswer("GetCommands", {true, "", "[]"});
  mgr.SetUnaryAnswer("UpdateTableData", {true, "", "null"});
  core::Value out;
  ASSERT_FALSE(client->WriteEvent(bg(), entity::Event{"t1", "d1", "e1", 1700000000000, core::Value("x")}));
  ASSERT_FALSE(client->FindDevice(bg(), "", "d1", &out));  // an empty table id is sent as it is
  ASSERT_FALSE(client->GetCommands(bg(), "t1", "d1", &out));
  ASSERT_FALSE(client->UpdateCommand(bg(), "c1", entity::DriverInstruct{"", "done", {}}));
  ASSERT_FALSE(client->RunLog(bg(), entity::Log{"s1", "ok", 5, "描述"}));
  ASSERT_FALSE(client->UpdateTableData(bg(), "t1", "d1", core::Map{{"k", core::Value(int64_t(1))}}));

  // What the simulator must have received for one method: the request fields by name, and the
  // project if it travels as metadata.
  struct Case {
    const char* method;
    std::map<std::string, std::string> fields;
    const char* project;  // x-request-project, or nullptr when absent
  };
  // The JSON leaves out empty members: DriverInstruct{"", "done", {}} is sent as
  // {"status":"done"}. GetCommands and Update carry the project as metadata, the others name it in
  // the request.
  std::vector<Case> cases = {
      {"Event",
       {{"project", "p1"}, {"data", R"({"table":"t1","id":"d1","eventId":"e1","time":1700000000000,"data":"x"})"}},
       nullptr},
      {"FindTableData",
       {{"projectId", "p1"}, {"service", "设备"}, {"driverId", "d1"}, {"tableId", ""}, {"tableDataId", "d1"}},
       nullptr},
      {"GetCommands", {{"tableId", "t1"}, {"tableDataId", "d1"}}, "p1"},
      {"Update", {{"id", "c1"}, {"data", R"({"status":"done"})"}}, "p1"},
      {"CommandLog",
       {{"project", "p1"}, {"data", R"({"serialNo":"s1","status":"ok","time":5,"desc":"描述"})"}},
       nullptr},
      {"UpdateTableData", {{"project", "p1"}, {"data", R"({"table":"t1","id":"d1","data":{"k":1}})"}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto calls = mgr.Calls(c.method);
    // Exactly one request, so a call is neither lost nor sent twice. It also makes the index below
    // valid.
    ASSERT_EQ(calls.size(), 1u);
    // Only the listed fields are compared. A field missing from the request makes at() throw,
    // which fails the test.
    for (const auto& [k, v] : c.fields) EXPECT_EQ(calls[0].request.at(k), v) << k;
    auto it = calls[0].metadata.find("x-request-project");
    if (c.project) {
      ASSERT_NE(it, calls[0].metadata.end());
      EXPECT_EQ(it->second, c.project);
    } else {
      EXPECT_EQ(it, calls[0].metadata.end());
    }
    EXPECT_EQ(calls[0].metadata.count("serviceid"), 0u);
  }
}

// Call metadata must be printable ASCII; the RPC library aborts the process
// on anything else, so such a project id fails the calls that carry it.
TEST_F(LinkTest, ProjectOutsidePrintableAsciiFailsTheInstructCalls) {
  // Holds both non-ASCII characters and a tab, a control character. It has to be set before
  // StartClient, which builds the client from cfg.
  cfg.Project = "项目\t1";
  StartClient();
  ASSERT_TRUE(WaitStreams());
  // With a good answer prepared, the metadata value is the only thing left that can fail the call.
  mgr.SetUnaryAnswer("GetCommands", {true, "", "[]"});
  core::Value out;
  const std::string want = "元数据x-request-project的值含有非ASCII或控制字符";
  EXPECT_EQ(client->GetCommands(bg(), "t1", "d1", &out).Message(), want);
  EXPECT_EQ(client->UpdateCommand(bg(), "c1", entity::DriverInstruct{"", "done", {}}).Message(), want);
  // The simulator saw neither request, so the error was raised on the driver's side before
  // sending.
  EXPECT_TRUE(mgr.Calls("GetCommands").empty());
  EXPECT_TRUE(mgr.Calls("Update").empty());
  // Calls that carry the project in their body alone still go out.
  EXPECT_FALSE(client->RunLog(bg(), entity::Log{"s1", "ok", 0, ""}));
  // Stops the test if nothing arrived, because the next line indexes the first call.
  ASSERT_EQ(mgr.Calls("CommandLog").size(), 1u);
  // The request body has no such limit, so the same text arrives unchanged, tab included.
  EXPECT_EQ(mgr.Calls("CommandLog")[0].request.at("project"), "项目\t1");
}

TEST_F(LinkTest, CallsMapTheReply) {
  StartClient();
  ASSERT_TRUE(WaitStreams());
  core::Value out;
  // status false: the info text exactly, even with a format sign in it.
  mgr.SetUnaryAnswer("FindTableData", {false, "未找到 %d", ""});
  EXPECT_EQ(client->FindDevice(bg(), "t1", "d1", &out).Message(), "未找到 %d");
  mgr.SetUnaryAnswer("Update", {false, "未找到", ""});
  EXPECT_EQ(client->UpdateCommand(bg(), "c1", entity::DriverInstruct{"", "done", {}}).Message(), "未找到");

  // On success the result text is decoded into the caller's value: the outer object becomes a Map
  // and the array inside it a List.
  mgr.SetUnaryAnswer("GetCommands", {true, "", R"({"cmds":[{"name":"open"}]})"});
  ASSERT_FALSE(client->GetCommands(bg(), "t1", "d1", &out));
  ASSERT_TRUE(out.is<core::Map>());
  EXPECT_TRUE(out.get<core::Map>().at("cmds").is<core::List>());

  // The status says success but an empty result is not JSON, so the call must still fail.
  mgr.SetUnaryAnswer("FindTableData", {true, "", ""});
  auto err = client->FindDevice(bg(), "t1", "d1", &out);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  // The next check wants the parser's own text after it.
  EXPECT_EQ(err.Message().rfind("解析请求结果错误: ", 0), 0u) << err.Message();
  EXPECT_GT(err.Message().size(), std::string("解析请求结果错误: ").size());

  struct TableDataCase {
    const char* result;
    bool ok;
  };
  // The result must be null or an object. An empty text is no JSON, and "[1]" is valid JSON of the
  // wrong kind.
  for (auto c : {TableDataCase{"null", true}, TableDataCase{R"({"a":1})", true}, TableDataCase{"", false},
                 TableDataCase{"[1]", false}}) {
    SCOPED_TRACE(c.result);
    mgr.SetUnaryAnswer("UpdateTableData", {true, "", c.result});
    auto e = client->UpdateTableData(bg(), "t1", "d1", {});
    EXPECT_EQ(e.IsNil(), c.ok) << e.Message();
    if (!c.ok) {
      // UpdateTableData words this error differently from FindDevice, so the prefix checked above
      // must not appear here.
      EXPECT_NE(e.Message().rfind("解析请求结果错误", 0), 0u);
    }
  }
}

TEST_F(LinkTest, CallsFollowTheCallerContext) {
  StartClient();
  ASSERT_TRUE(WaitStreams());
  std::function<void()> cancel;
  // WithCancel stores the cancelling function through the pointer. It is called before the
  // request, so the context is already cancelled when RunLog gets it.
  core::Context ctx = core::WithCancel(bg(), &cancel);
  cancel();
  auto err = client->RunLog(ctx, entity::Log{"s1", "ok", 0, ""});
  EXPECT_EQ(err.Message(), "rpc error: code = Canceled desc = context canceled");
  // A cancelled call must not reach the simulator. The streams were open, so a missing connection
  // cannot be the cause.
  EXPECT_TRUE(mgr.Calls("CommandLog").empty());
}

}  // namespace
}  // namespace linktest
