// The driver binary's start-up and shutdown as seen from outside: exit
// statuses, the texts on stderr, and an orderly stop on a signal.
#include <gtest/gtest.h>
#include <httplib.h>

#include <regex>

#include "child.h"
#include "support/brokers.h"

namespace {

using frametest::Child;
using frametest::WaitUntil;
using testsupport::TempDir;

// The smallest driver section the cases build on. It ends with a newline so that further top-level
// YAML keys can be appended directly.
const char* kIdentity = "driver:\n  id: d9\n  name: s7\n";

// Each test gets its own home, configuration and output directories, because googletest builds a
// new fixture object per test.
class Binary : public ::testing::Test {
 protected:
  // The child gets these variables in place of the test's own environment, so settings of the
  // machine running the test do not leak in.
  std::map<std::string, std::string> env() const {
    return {{"PATH", "/usr/bin:/bin"}, {"HOME", home.path().string()}, {"TZ", "UTC"}};
  }
  // The temporary stream is closed at the end of the statement, so the text is on disk before a
  // child starts. An existing file is overwritten.
  void writeConfig(const std::string& text) const { std::ofstream(cfg.path() / "config.yaml") << text; }
  // Child cannot be copied, and its destructor kills a process that was not waited for, so a
  // failed assertion leaves no driver running.
  std::unique_ptr<Child> start(const std::vector<std::string>& args) {
    return std::make_unique<Child>(S7_DRIVER_BIN, args, env(), out.path());
  }
  TempDir home{"frame-home"};
  TempDir cfg{"frame-cfg"};
  TempDir out{"frame-out"};
};

bool startsWithVersionLine(const std::string& err) {
  static const std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} 版本:  v4\.0\.9\n)");
  return std::regex_search(err, line);
}

TEST_F(Binary, StartupFailuresExitWithStatusTwo) {
  struct Case {
    const char* name;
    std::string file;  // empty: no configuration file
    std::vector<std::string> args;
    const char* stderrHas;
  };
  // A complete configuration. The cases break it in one place, by a bad option or an extra
  // section, or replace it with one that lacks a part.
  const std::string ok = std::string("serviceId: s\n") + kIdentity;
  const Case cases[] = {
      {"help", ok, {"--help"}, "--serviceId"},
      {"unknown option", ok, {"--bogus=1"}, "(default \"./etc/\")"},
      {"missing value", ok, {"--project"}, "项目id"},
      {"no configuration file", "", {}, "读取配置错误: "},
      {"wrong-typed value", ok + "driverGrpc:\n  port: many\n", {}, "配置解析错误: "},
      {"empty project option", ok, {"--project="}, "项目id未配置或未传参"},
      {"no service id", kIdentity, {}, "服务id未配置或未传参"},
      {"no driver section", "serviceId: s\n", {}, "驱动id或name不能为空"},
      {"unknown bus type", ok + "mq:\n  type: pigeon\n", {}, "初始化消息队列错误: "},
  };
  for (const auto& c : cases) {
    // The directory is shared by the cases, so the previous file has to go or the case without a
    // file would read it.
    std::filesystem::remove(cfg.path() / "config.yaml");
    if (!c.file.empty()) writeConfig(c.file);
    // The case's own arguments come last, so that "--project" in the missing value case really has
    // nothing after it.
    std::vector<std::string> args{"--config", cfg.path().string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto child = start(args);
    // Waiting first means the process has ended and its stderr file is complete when it is read.
    EXPECT_EQ(child->Wait(), 2) << c.name;
    std::string err = child->Stderr();
    EXPECT_TRUE(startsWithVersionLine(err)) << c.name << ": " << err;
    EXPECT_NE(err.find(c.stderrHas), std::string::npos) << c.name << ": " << err;
  }
}

// With a broker and no driver manager the process runs until a stop signal and
// then shuts down in order with status 0.
TEST_F(Binary, RunsUntilStopSignalThenExitsZero) {
  testsupport::Mosquitto broker;
  ASSERT_TRUE(broker.Start());
  // Nothing is started on this port, so the link finds no driver manager during either run.
  const int closedPort = testsupport::FreePort();
  for (int sig : {SIGTERM, SIGINT}) {
    const int diagPort = testsupport::FreePort();
    writeConfig(std::string(kIdentity) +
                "log:\n  level: 5\n  format: text\n"
                "driverGrpc:\n  host: 127.0.0.1\n  port: " +
                std::to_string(closedPort) +
                "\n  waitTime: 100ms\n"
                "mq:\n  mqtt:\n    host: 127.0.0.1\n    port: " +
                std::to_string(broker.port()) +
                "\n    password: hunter2\n"
                "diagnostics:\n  enable: true\n  host: 127.0.0.1\n  port: \"" +
                std::to_string(diagPort) + "\"\n");
    auto child = start({"--config", cfg.path().string(), "--serviceId", "s", "--project", "p"});
    ASSERT_TRUE(WaitUntil([&] { return child->Stdout().find("启动配置=") != std::string::npos; }))
        << child->Stdout() << child->Stderr();

    httplib::Client http("127.0.0.1", diagPort);
    std::string body;
    // The page may not be served yet, in which case Get yields an empty result. The poll goes on
    // until a 200 arrives and only then keeps the body.
    ASSERT_TRUE(WaitUntil([&] {
      auto res = http.Get("/debug/status");
      if (!res || res->status != 200) return false;
      body = res->body;
      return true;
    }));
    EXPECT_NE(body.find("Threads:"), std::string::npos);

    // Sent only after the diagnostics page has answered, so the signal meets a process that is up
    // and not one still starting.
    child->Signal(sig);
    // Wait gives -1 for a process killed by a signal, so 0 shows that the driver caught the signal
    // and exited by itself.
    EXPECT_EQ(child->Wait(), 0) << "signal " << sig;
    const std::string printed = child->Stdout();
    EXPECT_TRUE(startsWithVersionLine(child->Stderr())) << child->Stderr();
    EXPECT_EQ(printed.find("hunter2"), std::string::npos);
    EXPECT_NE(printed.find("Password:******"), std::string::npos);
    // Joined from project "p" and service "s" on the command line and driver id "d9" from the
    // file.
    EXPECT_NE(printed.find("ServiceName:p-s-d9"), std::string::npos);
    EXPECT_NE(printed.find(std::string("关闭服务: 信号=") + (sig == SIGTERM ? "terminated" : "interrupt")),
              std::string::npos)
        << printed;
  }
}

}  // namespace
