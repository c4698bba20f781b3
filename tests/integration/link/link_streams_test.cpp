// The seven request streams against the simulator.
#include <set>

#include <nlohmann/json.hpp>

#include "link_fixture.h"
#include "sdk/runtime/link/grpc_metadata.h"
#include "sdk/logger/logger.h"

namespace linktest {
namespace {

using managersim::StreamKind;

// A key that was not sent comes back as "<absent>", which keeps it apart from a key sent with an
// empty value.
std::string meta(const managersim::Metadata& md, const std::string& key) {
  auto it = md.find(key);
  return it == md.end() ? "<absent>" : it->second;
}

TEST_F(LinkTest, SevenStreamsOpenWithHexIdentity) {
  // The second pass repeats the whole connection with an empty driver name; only drivername may
  // differ.
  for (std::string name : {"驱动", ""}) {
    SCOPED_TRACE(name);
    cfg.Driver.Name = name;
    // The simulator's list keeps the streams of the earlier pass, so the checks start at the first
    // entry added after this point.
    size_t seen = mgr.Streams().size();
    StartClient();
    ASSERT_TRUE(WaitStreams());
    std::set<StreamKind> kinds;
    auto streams = mgr.Streams();
    for (size_t i = seen; i < streams.size(); ++i) {
      const auto& s = streams[i];
      kinds.insert(s.kind);
      // Identity values travel as the lower-case hex of their UTF-8 bytes: "p1" is 0x70 0x31 and
      // so "7031", "d1" becomes "6431", and each of the two characters here takes three bytes.
      EXPECT_EQ(meta(s.metadata, "serviceid"), "e8aebee5a487");
      EXPECT_EQ(meta(s.metadata, "projectid"), "7031");
      EXPECT_EQ(meta(s.metadata, "driverid"), "6431");
      // An empty name still travels, as an empty value.
      EXPECT_EQ(meta(s.metadata, "drivername"), runtime::HexText(name));
    }
    // The set drops duplicates, so seven entries mean seven different kinds, not seven openings of
    // which some repeat.
    EXPECT_EQ(kinds.size(), 7u);
    EXPECT_TRUE(mgr.WaitUntil([&] { return client->StreamCount() == 7; }, kWait));
    // The client must be gone and its streams closed before the next pass, otherwise old streams
    // could be taken for new ones.
    client.reset();
    EXPECT_TRUE(mgr.WaitUntil([&] { return mgr.OpenStreamsTotal() == 0; }, kWait));
  }
}

TEST_F(LinkTest, StartStreamAdoptsConfiguration) {
  // Device d1 sits in one table and d2 in two, which is what makes the lookups below give Found
  // for one and Several for the other.
  const std::string doc =
      R"({"id":"i1","debug":true,"groupId":"g9","tables":[{"id":"t1","devices":[{"id":"d1"},{"id":"d2"}]},)"
      R"({"id":"t2","devices":[{"id":"d2"}]}],"extra":{"ignored":1}})";
  mgr.SetConfig(doc);
  logger::SetLevel(4);
  StartClient();
  ASSERT_TRUE(WaitStreams());
  ASSERT_TRUE(mgr.WaitUntil([&] { return !mgr.Replies().empty(); }, kWait));
  auto first = mgr.Replies().front();
  EXPECT_EQ(first.kind, StreamKind::Start);
  EXPECT_EQ(first.body, R"({"code":200,"error":"","result":null})");
  // The reply carries the id of the request it answers, so it can be matched with the message that
  // was sent.
  EXPECT_EQ(first.request, first.sent.at("request"));
  ASSERT_EQ(drv.Starts().size(), 1u);
  EXPECT_EQ(drv.Starts()[0], doc);  // the document exactly as received
  EXPECT_TRUE(drv.sawDeadline());

  auto d1 = client->tables().Find("d1");
  EXPECT_EQ(d1.status, runtime::TableLookup::Status::Found);
  EXPECT_EQ(d1.table, "t1");
  EXPECT_EQ(client->tables().Find("d2").status, runtime::TableLookup::Status::Several);
  // For a device in several tables, Table gives a single one, here t2, the later in the document,
  // while TableSet gives them all.
  EXPECT_EQ(client->tables().Table("d2"), "t2");
  EXPECT_EQ(client->tables().TableSet("d2"), (std::set<std::string>{"t1", "t2"}));
  EXPECT_EQ(cfg.GetGroupID(), "g9");
  EXPECT_TRUE(logger::IsLevelEnabled(logger::Level::Debug));

  // No debug flag and no group: both stay; the lookup follows the new tables.
  auto second = WaitReply(mgr.SendStart(R"({"groupId":"","tables":[{"id":"t3","devices":[{"id":"d1"}]}]})"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, R"({"code":200,"error":"","result":null})");
  EXPECT_TRUE(logger::IsLevelEnabled(logger::Level::Debug));
  EXPECT_EQ(cfg.GetGroupID(), "g9");
  EXPECT_EQ(client->tables().Find("d1").table, "t3");
  // A new document replaces the lookup as a whole: d2 is not in it, so nothing of the first
  // document's tables is left.
  EXPECT_EQ(client->tables().Find("d2").status, runtime::TableLookup::Status::NotFound);

  // Only an explicit false switches debug off, in contrast to the missing flag above. Info must
  // stay on.
  auto off = WaitReply(mgr.SendStart(R"({"debug":false,"tables":[{"id":"t3","devices":[{"id":"d1"}]}]})"));
  ASSERT_TRUE(off);
  EXPECT_FALSE(logger::IsLevelEnabled(logger::Level::Debug));
  EXPECT_TRUE(logger::IsLevelEnabled(logger::Level::Info));

  // Not JSON: 400 with the decoder's text, the driver is not called and the
  // lookup stays.
  auto bad = WaitReply(mgr.SendStart("not json"));
  ASSERT_TRUE(bad);
  // The error text comes from the JSON decoder, so the body is parsed and checked field by field
  // instead of being compared whole.
  auto j = nlohmann::json::parse(bad->body);
  EXPECT_EQ(j["code"], 400);
  EXPECT_FALSE(j["error"].get<std::string>().empty());
  EXPECT_TRUE(j["result"].is_null());
  // Three calls are the first configuration and the two valid documents after it; the bad one
  // added none.
  EXPECT_EQ(drv.Starts().size(), 3u);
  EXPECT_EQ(client->tables().Find("d1").table, "t3");
}

TEST_F(LinkTest, EveryStreamAnswersWithItsEcho) {
  StartClient();
  ASSERT_TRUE(WaitStreams());
  struct Case {
    const char* name;
    // Sends the request and gives back its id, or an error if it could not be sent; the id is then
    // used to find the reply.
    std::function<core::Result<std::string>()> send;
    StreamKind kind;
    std::string body;
    std::string call;  // what the driver saw; empty: not called
  };
  std::vector<Case> cases = {
      {"run", [&] { return mgr.SendRun("t1", "d1", "s1", R"({"name":"open"})"); }, StreamKind::Run,
       R"({"code":200,"error":"","result":{"id":"d1","op":"run"}})", R"(Run t1/d1/s1/{"name":"open"})"},
      {"writeTag", [&] { return mgr.SendWriteTag("t1", "d2", "s2", "{}"); }, StreamKind::WriteTag,
       R"({"code":400,"error":"写失败","result":null})", "WriteTag t1/d2/s2/{}"},
      {"batchRun",
       [&] {
         return mgr.SendBatchRun("t1", {"d1", "d2"}, "s3", "{}");
       },
       StreamKind::BatchRun, R"({"code":200,"error":"","result":["d1","d2"]})", "BatchRun t1/d1,d2,/s3/{}"},
      {"debug", [&] { return mgr.SendDebug("<x&y>"); }, StreamKind::Debug,
       R"({"code":200,"error":"","result":"\u003cx\u0026y\u003e"})", "Debug <x&y>"},
      {"httpProxy", [&] { return mgr.SendHttpProxy("GET", R"({"A":["1","2"]})", "body"); }, StreamKind::HttpProxy,
       R"({"code":200,"error":"","result":1})", "HttpProxy GET/A=1;2;/body"},
      {"httpProxy no headers", [&] { return mgr.SendHttpProxy("PUT", "", ""); }, StreamKind::HttpProxy,
       R"({"code":200,"error":"","result":0})", "HttpProxy PUT//"},
      {"schema", [&] { return mgr.SendSchema(); }, StreamKind::Schema,
       R"({"code":200,"error":"","result":"{\"a\":1}"})", "Schema"},
      {"exception", [&] { return mgr.SendRun("t1", "d1", "s4", "throw"); }, StreamKind::Run,
       R"({"code":400,"error":"boom","result":null})", "Run t1/d1/s4/throw"},
      {"result not JSON", [&] { return mgr.SendRun("t1", "d1", "s5", "nan"); }, StreamKind::Run, "",
       "Run t1/d1/s5/nan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Driver calls pile up over the cases, so each case checks that exactly one was added and
    // looks only at the last.
    size_t before = drv.Calls().size();
    auto id = c.send();
    auto r = WaitReply(id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->request, id.value());
    EXPECT_EQ(r->body, c.body);
    auto calls = drv.Calls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back(), c.call);
  }
  EXPECT_TRUE(drv.sawDeadline());
  // The exception did not end the run stream: it was opened once.
  int runOpens = 0;
  // The list also holds streams that have ended, so a reopened run stream would make this 2.
  for (const auto& s : mgr.Streams()) runOpens += s.kind == StreamKind::Run;
  EXPECT_EQ(runOpens, 1);
  EXPECT_GE(log->Count("boom", "ERROR"), 1);
}

TEST_F(LinkTest, HttpProxyWithBadHeadersIsNotForwarded) {
  StartClient();
  ASSERT_TRUE(WaitStreams());
  // Three ways to be wrong: text that is not JSON, a header value that is a string instead of an
  // array, and a top level that is an array instead of an object.
  for (std::string headers : {"{not json", R"({"A":"1"})", R"([1])"}) {
    SCOPED_TRACE(headers);
    auto r = WaitReply(mgr.SendHttpProxy("GET", headers, ""));
    ASSERT_TRUE(r);
    auto j = nlohmann::json::parse(r->body);
    EXPECT_EQ(j["code"], 400);
    // rfind with position 0 matches only at the start, so this is a prefix test; what follows the
    // prefix depends on the parser.
    EXPECT_EQ(j["error"].get<std::string>().rfind("httpProxy流错误:", 0), 0u) << j["error"];
  }
  EXPECT_TRUE(drv.Calls().empty());
}

// Documents from the manager are parsed on the stream threads: one nested as
// deep as the reader accepts is handled, one level more is refused.
TEST_F(LinkTest, DeeplyNestedDocumentsOnTheStreamThreads) {
  StartClient();
  ASSERT_TRUE(WaitStreams());
  // Builds depth opening brackets and as many closing ones. The object around them is one more
  // level, so nest(511) makes a document 512 deep and nest(512) one that is 513 deep.
  auto nest = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string deepest = R"({"id":"i","extra":)" + nest(511) + "}";
  auto ok = WaitReply(mgr.SendStart(deepest));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, R"({"code":200,"error":"","result":null})");
  auto refused = WaitReply(mgr.SendStart(R"({"id":"i","extra":)" + nest(512) + "}"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->body, R"({"code":400,"error":"json: exceeded max depth","result":null})");
  // Only the accepted document reached the driver; the refused one was answered before any call.
  EXPECT_EQ(drv.Starts(), std::vector<std::string>{deepest});

  // The headers arrive as JSON text of their own and meet the same depth limit, with the stream's
  // prefix before the error.
  auto headers = WaitReply(mgr.SendHttpProxy("GET", R"({"A":)" + nest(512) + "}", ""));
  ASSERT_TRUE(headers);
  EXPECT_EQ(headers->body, R"({"code":400,"error":"httpProxy流错误:json: exceeded max depth","result":null})");
}

TEST_F(LinkTest, RunRequestsRunConcurrently) {
  StartClient();
  ASSERT_TRUE(WaitStreams());
  // Both requests go out before either reply is awaited. Waiting for the first in between would
  // keep the two from ever overlapping.
  auto a = mgr.SendRun("t1", "d1", "s1", "meet");
  auto b = mgr.SendRun("t1", "d2", "s2", "meet");
  auto ra = WaitReply(a);
  auto rb = WaitReply(b);
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->body, R"({"code":200,"error":"","result":"met"})");
  EXPECT_EQ(rb->body, R"({"code":200,"error":"","result":"met"})");
}

TEST_F(LinkTest, DroppedStreamIsOpenedAgain) {
  // No stream check during the test: only the stream loop reacts.
  cfg.DriverGrpc.Health.Retry = 1000;
  StartClient();
  ASSERT_TRUE(WaitStreams());
  // Counts every run stream opened so far, ended ones included, while OpenStreams counts those
  // open now.
  auto runOpens = [&] {
    int n = 0;
    for (const auto& s : mgr.Streams()) n += s.kind == StreamKind::Run;
    return n;
  };
  mgr.Drop(StreamKind::Run);
  ASSERT_TRUE(log->WaitCount("执行指令: stream创建错误", 1, "ERROR"));
  // Both conditions are needed: the first proves a second opening, the second that exactly one
  // stream is left to carry the request below.
  ASSERT_TRUE(mgr.WaitUntil([&] { return runOpens() >= 2 && mgr.OpenStreams(StreamKind::Run) == 1; }, kWait));
  auto r = WaitReply(mgr.SendRun("t1", "d1", "s1", "{}"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"code":200,"error":"","result":{"id":"d1","op":"run"}})");
}

}  // namespace
}  // namespace linktest
