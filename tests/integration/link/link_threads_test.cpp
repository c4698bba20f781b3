// Threads the system refuses: a request is answered with code 400, a stream
// loop is retried by the link's rebuild, and nothing stays counted.
#include <functional>
#include <system_error>
#include <thread>

#include "link_fixture.h"

namespace linktest {
namespace {

const std::string kWhy = std::make_error_code(std::errc::resource_unavailable_try_again).message();

// Refuses a thread while `refuse` is above zero, counting it down.
core::ThreadStarter refusing(std::atomic<int>& refuse) {
  return [&refuse](std::function<void()> fn) {
    if (refuse.fetch_sub(1) > 0)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(fn));
  };
}

TEST_F(LinkTest, ARequestWithoutAThreadIsAnsweredWith400) {
  std::atomic<int> refuse{0};
  client = std::make_unique<runtime::Client>(app, drv, 0, cfg, refusing(refuse));
  client->start();
  ASSERT_TRUE(WaitStreams());
  ASSERT_TRUE(mgr.WaitUntil([&] { return client->StreamCount() == 7; }, kWait));

  struct Case {
    const char* prefix;
    std::function<core::Result<std::string>()> send;
  };
  const Case cases[] = {
      {"schema", [&] { return mgr.SendSchema(); }},
      {"执行指令", [&] { return mgr.SendRun("t1", "d1", "s1", "{}"); }},
      {"写数据点", [&] { return mgr.SendWriteTag("t1", "d1", "s2", "{}"); }},
      {"批量执行指令", [&] { return mgr.SendBatchRun("t1", {"d1"}, "s3", "{}"); }},
      {"调试", [&] { return mgr.SendDebug("x"); }},
      {"httpProxy", [&] { return mgr.SendHttpProxy("get", "", "x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    const std::string error = std::string(c.prefix) + ": 创建请求线程失败:" + kWhy;
    refuse = 1;
    auto r = WaitReply(c.send());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, R"({"code":400,"error":")" + error + R"(","result":null})");
    EXPECT_EQ(log->Count(error, "ERROR"), 1);
  }
  EXPECT_TRUE(drv.Calls().empty());

  // The stream goes on: the next request gets its thread.
  refuse = 0;
  auto ok = WaitReply(mgr.SendRun("t1", "d1", "s9", "{}"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body.rfind(R"({"code":200,)", 0), 0u) << ok->body;
  EXPECT_EQ(drv.Calls().size(), 1u);
  // TearDown waits for every counted thread: a refused one must not count.
}

TEST_F(LinkTest, AStreamLoopWithoutAThreadIsRetriedByTheRebuild) {
  std::atomic<int> refuse{1};  // the first loop started: the schema stream's
  client = std::make_unique<runtime::Client>(app, drv, 0, cfg, refusing(refuse));
  client->start();
  ASSERT_TRUE(log->WaitCount("schema: 创建stream线程失败:" + kWhy, 1, "ERROR"));
  ASSERT_TRUE(log->WaitCount("健康检查: 找到流数量不匹配,应为=7,实际为=6", 1, "ERROR"));
  ASSERT_TRUE(mgr.WaitUntil([&] { return mgr.OpenStreams(managersim::StreamKind::Schema) == 1; }, kWait));
  EXPECT_TRUE(mgr.WaitUntil([&] { return client->StreamCount() == 7; }, kWait));
  auto r = WaitReply(mgr.SendSchema());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.rfind(R"({"code":200,)", 0), 0u) << r->body;
}

}  // namespace
}  // namespace linktest
