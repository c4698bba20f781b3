/*
 * Pins how the configuration is built from command line, environment, YAML file and defaults, and
 * what stops a load. Most tests write a file into the fixture's scratch directory, call Load with
 * that directory as --config, and inspect the returned record or the error prefix. Read errors and
 * conversion errors have different prefixes. A load also leaves its merged settings behind for the
 * generic GetInt lookup, so there the order of loads and lookups matters. Check and FormatConfig
 * are tested on records filled by hand.
 */
#include <gtest/gtest.h>

#include <functional>

#include "sdk/runtime/config/config.h"
#include "temp_dir.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A driver section that makes the id and name keys known to the loader, so that the environment
// can then override them.
const char* kIdentity = "driver:\n  id: d9\n  name: s7\n";

// Each test gets its own directory, because the fixture is built anew for each one. Within a test,
// files stay until overwritten, so several loads can see the same files.
class LoadTest : public ::testing::Test {
 protected:
  // Puts the directory option in front of the test's own arguments. Tests that need a different
  // --config call Load directly.
  core::Result<Config> load(std::vector<std::string> args, const Environment& env = {}) {
    args.insert(args.begin(), "--config=" + dir.path());
    return Load(args, env);
  }
  // For loads expected to succeed. A failure is recorded but does not stop the test, which carries
  // on with an empty record. Some callers drop the result and want just the merged settings the
  // load leaves behind.
  Config mustLoad(std::vector<std::string> args, const Environment& env = {}) {
    auto r = load(std::move(args), env);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : Config{};
  }
  TempDir dir;
};

// Each key is served by the highest layer that has it: option given > env >
// file > built-in default > option default.
TEST_F(LoadTest, PrecedenceOfLayers) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Environment env;
    std::string file;
    // Picks the field under test, so one table can cover a top-level key, a key with an option
    // default and a nested key.
    std::function<std::string(const Config&)> get;
    std::string want;
  };
  // The three keys differ in their lowest layer: serviceId ends up empty, project falls back to
  // the option default "default", and the MQTT host to the built-in "mqtt".
  auto service = [](const Config& c) { return c.ServiceID; };
  auto project = [](const Config& c) { return c.Project; };
  auto mqttHost = [](const Config& c) { return c.MQ.MQTT.Host; };
  // An empty environment value counts as not set, but an empty option counts as given:
  // "--project=" beats both environment and file and leaves the project empty.
  const Case cases[] = {
      {"option beats env and file", {"--serviceId=opt"}, {{"SERVICEID", "abc"}}, "serviceId: xyz\n", service, "opt"},
      {"option as next argument", {"--serviceId", "opt"}, {}, "serviceId: xyz\n", service, "opt"},
      {"last repeated option wins", {"--serviceId=a", "--serviceId", "b"}, {}, "", service, "b"},
      {"env beats file", {}, {{"SERVICEID", "abc"}}, "serviceId: xyz\n", service, "abc"},
      {"empty env is unset", {}, {{"SERVICEID", ""}}, "serviceId: xyz\n", service, "xyz"},
      {"file alone", {}, {}, "serviceId: xyz\n", service, "xyz"},
      {"no layer", {}, {}, "", service, ""},
      {"option default is lowest", {}, {}, "", project, "default"},
      {"file beats option default", {}, {}, "project: fp\n", project, "fp"},
      {"env beats option default", {}, {{"PROJECT", "ep"}}, "", project, "ep"},
      {"given empty option wins", {"--project="}, {{"PROJECT", "ep"}}, "project: fp\n", project, ""},
      {"built-in default", {}, {}, "", mqttHost, "mqtt"},
      {"file beats default", {}, {}, "mq:\n  mqtt:\n    host: broker\n", mqttHost, "broker"},
      {"env beats default", {}, {{"MQ.MQTT.HOST", "envbroker"}}, "", mqttHost, "envbroker"},
      {"env beats file for nested key",
       {},
       {{"MQ.MQTT.HOST", "envbroker"}},
       "mq:\n  mqtt:\n    host: broker\n",
       mqttHost,
       "envbroker"},
  };
  for (const auto& c : cases) {
    // The file is rewritten for each case, even when the text is empty, to remove the previous
    // case's settings. An empty file is a valid configuration; a missing one is a read error.
    dir.Write("config.yaml", c.file);
    auto r = load(c.args, c.env);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(c.get(*r), c.want) << c.name;
  }
}

// An empty file with no options or environment leaves the defaults as the sole source of these
// values.
TEST_F(LoadTest, DefaultsOfTheRecord) {
  dir.Write("config.yaml", "");
  Config c = mustLoad({});
  EXPECT_EQ(c.DriverGrpc.Host, "driver-manager");
  EXPECT_EQ(c.DriverGrpc.Port, 9224);
  EXPECT_EQ(c.DriverGrpc.Health.RequestTime, 10s);
  EXPECT_EQ(c.DriverGrpc.Health.Retry, 3);
  EXPECT_EQ(c.DriverGrpc.WaitTime, 5s);
  EXPECT_EQ(c.DriverGrpc.Timeout, 600s);
  EXPECT_EQ(c.DriverGrpc.Limit, 100);
  EXPECT_EQ(c.Log.Level, 4u);
  EXPECT_EQ(c.Log.Format, "json");
  EXPECT_EQ(c.Log.Output, "stdout");
  EXPECT_EQ(c.MQ.Type, "mqtt");
  EXPECT_EQ(c.MQ.Timeout, 60s);
  EXPECT_EQ(c.MQ.MQTT.Port, 1883);
  EXPECT_EQ(c.MQ.MQTT.Username, "admin");
  EXPECT_EQ(c.MQ.MQTT.KeepAlive, 60u);
  EXPECT_EQ(c.MQ.MQTT.ConnectTimeout, 20u);
  EXPECT_EQ(c.MQ.MQTT.ProtocolVersion, 4u);
  EXPECT_EQ(c.MQ.Rabbit.Host, "rabbitmq");
  EXPECT_EQ(c.MQ.Rabbit.Port, 5672);
  EXPECT_EQ(c.MQ.Kafka.Brokers, std::vector<std::string>{"kafka:9092"});
  // These two settings are optional without a default, so "not configured" stays distinct from 0
  // and false.
  EXPECT_FALSE(c.MQ.Kafka.Partition.has_value());
  EXPECT_FALSE(c.MQ.Kafka.AutoCommit.has_value());
  EXPECT_FALSE(c.Diagnostics.Enable);
  EXPECT_EQ(c.GetGroupID(), "");
}

// Covers values whose written type differs from the field's: a quoted port, a bare number as a
// duration in nanoseconds, a comma-separated text as a broker list, and the number 6060 for a port
// held as text. Key case in the file is mixed on purpose.
TEST_F(LoadTest, ConversionsFromFileAndEnvironment) {
  dir.Write("config.yaml",
            "DriverGrpc:\n"
            "  WAITTIME: 2000000000\n"
            "  port: \"9225\"\n"
            "  health: {requestTime: 1m30s}\n"
            "mq:\n"
            "  kafka:\n"
            "    brokers: \"k1:9092,k2:9092\"\n"
            "    partition: 3\n"
            "    autoCommit: \"true\"\n"
            "diagnostics: {enable: true, host: \"::1\", port: 6060}\n"
            "etcd:\n"
            "  endpoints: [e1, e2]\n"
            "  autoSyncInterval: 250ms\n"
            "  password: secret\n");
  // Environment values are plain text and go through the same conversions: "1884" becomes a port
  // and "1m" 60 seconds.
  Config c = mustLoad({}, {{"MQ.MQTT.PORT", "1884"}, {"MQ.TIMEOUT", "1m"}, {"LOG.LEVEL", "5"}});
  EXPECT_EQ(c.DriverGrpc.WaitTime, 2s);
  EXPECT_EQ(c.DriverGrpc.Port, 9225);
  EXPECT_EQ(c.DriverGrpc.Health.RequestTime, 90s);
  EXPECT_EQ(c.MQ.Kafka.Brokers, (std::vector<std::string>{"k1:9092", "k2:9092"}));
  EXPECT_EQ(c.MQ.Kafka.Partition, 3);
  EXPECT_EQ(c.MQ.Kafka.AutoCommit, true);
  EXPECT_EQ(c.MQ.MQTT.Port, 1884);
  EXPECT_EQ(c.MQ.Timeout, 60s);
  EXPECT_EQ(c.Log.Level, 5u);
  EXPECT_TRUE(c.Diagnostics.Enable);
  EXPECT_EQ(c.Diagnostics.Host, "::1");
  EXPECT_EQ(c.Diagnostics.Port, "6060");
  EXPECT_EQ(c.Etcd.Endpoints, (std::vector<std::string>{"e1", "e2"}));
  EXPECT_EQ(c.Etcd.AutoSyncInterval, 250ms);
  EXPECT_EQ(c.Etcd.Password, "secret");
}

// Bad values stop the load instead of falling back to a default. Besides unparsable text, the
// cases cover numbers one past the field's range (4294967296 is 2^32, 2147483648 is 2^31), a plain
// value where a section is expected, and a list or section where a plain value is expected.
TEST_F(LoadTest, WrongTypedValuesStopWithParseError) {
  const char* files[] = {
      "driverGrpc:\n  port: abc\n",
      "driverGrpc:\n  waitTime: soon\n",
      "mq:\n  mqtt:\n    keepAlive: -1\n",
      "log:\n  level: 4294967296\n",
      "mq:\n  kafka:\n    partition: 2147483648\n",
      "diagnostics:\n  enable: maybe\n",
      "driverGrpc: 5\n",
      "driverGrpc:\n  host: [a, b]\n",
      "driverGrpc:\n  host:\n    name: x\n",
      "mq:\n  kafka:\n    brokers:\n      - {a: 1}\n",
      // No pause between the link's retries would make them spin.
      "driverGrpc:\n  waitTime: 0s\n",
      "driverGrpc:\n  waitTime: -1s\n",
  };
  for (const char* file : files) {
    dir.Write("config.yaml", file);
    auto r = load({});
    ASSERT_FALSE(r.ok()) << file;
    EXPECT_EQ(r.error().Message().rfind("配置解析错误: ", 0), 0u) << r.error().Message();
  }
  // With an empty file, the error can come from the environment value alone. It names the key in
  // the file's spelling, driverGrpc.limit, not in the variable's upper case.
  dir.Write("config.yaml", "");
  auto r = load({}, {{"DRIVERGRPC.LIMIT", "many"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("配置解析错误: driverGrpc.limit", 0), 0u) << r.error().Message();
  // "0" parses as a valid duration, so this error comes from the rule that the wait must be above
  // zero, not from the parser.
  r = load({}, {{"DRIVERGRPC.WAITTIME", "0"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "配置解析错误: driverGrpc.waitTime: 必须大于0");
}

// A nested key that only the environment has is not picked up.
TEST_F(LoadTest, EnvironmentOnlyForKeysKnownElsewhere) {
  dir.Write("config.yaml", "serviceId: s\n");
  // No file entry or default makes the driver keys known, so DRIVER.ID is ignored and the identity
  // check that follows still fails.
  Config c = mustLoad({}, {{"DRIVER.ID", "x"}, {"DRIVER.NAME", "n"}, {"S7.GROUP", "3"}});
  EXPECT_EQ(c.Driver.ID, "");
  EXPECT_EQ(Check(c).Message(), "驱动id或name不能为空");

  // With the driver section in the file, the same variable takes effect. It replaces the id alone
  // and leaves the name from the file.
  dir.Write("config.yaml", std::string("serviceId: s\n") + kIdentity);
  c = mustLoad({}, {{"DRIVER.ID", "x"}});
  EXPECT_EQ(c.Driver.ID, "x");
  EXPECT_EQ(c.Driver.Name, "s7");
}

// Keys are matched without regard to case in the file, and an environment variable still overrides
// a key written as "Name". The unknown section does not cause an error.
TEST_F(LoadTest, KeysIgnoreCaseAndUnknownKeysAreIgnored) {
  dir.Write("config.yaml", "SERVICEID: up\nDrIvEr:\n  ID: d\n  Name: n\nunknown:\n  deep: 1\n");
  Config c = mustLoad({}, {{"DRIVER.NAME", "envname"}});
  EXPECT_EQ(c.ServiceID, "up");
  EXPECT_EQ(c.Driver.ID, "d");
  EXPECT_EQ(c.Driver.Name, "envname");
}

// Files are added without removing earlier ones, so each result shows which name wins: json before
// yaml, yaml before yml, yml before the name without an extension.
TEST_F(LoadTest, FileSearchOrder) {
  dir.Write("config.yml", "serviceId: from-yml\n");
  dir.Write("config", "serviceId: from-bare\n");
  EXPECT_EQ(mustLoad({}).ServiceID, "from-yml");
  dir.Write("config.yaml", "serviceId: from-yaml\n");
  EXPECT_EQ(mustLoad({}).ServiceID, "from-yaml");
  // Whatever the extension, the content is YAML.
  dir.Write("config.json", "serviceId: from-json\n");
  EXPECT_EQ(mustLoad({}).ServiceID, "from-json");
}

// config.json would otherwise come first in the search. Since it is a directory, the search goes
// on and reaches config.ini.
TEST_F(LoadTest, DirectoryNamedLikeAFileIsSkipped) {
  std::filesystem::create_directories(dir.path() + "/config.json");
  dir.Write("config.ini", "serviceId: from-ini\n");
  EXPECT_EQ(mustLoad({}).ServiceID, "from-ini");
}

TEST_F(LoadTest, ReadFailuresStopWithReadError) {
  // No file at all.
  auto r = load({});
  ASSERT_FALSE(r.ok());
  // The message starts with the read-error prefix and also contains the searched directory, so a
  // user can see where the loader looked.
  EXPECT_EQ(r.error().Message().rfind("读取配置错误: ", 0), 0u) << r.error().Message();
  EXPECT_NE(r.error().Message().find(dir.path()), std::string::npos);

  // --config naming a file: nothing is found inside it.
  std::string file = dir.Write("config.yaml", "serviceId: s\n");
  // The option takes a directory. Given the path of an existing, valid file, the load still fails.
  r = Load({"--config", file}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("读取配置错误: ", 0), 0u);

  // The first text is broken YAML. The other two are valid YAML whose top level is a list or a
  // plain text, and are refused because settings need a mapping there.
  for (const char* bad : {"serviceId: [unclosed\n", "- just\n- a list\n", "plain text\n"}) {
    dir.Write("config.yaml", bad);
    r = load({});
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message().rfind("读取配置错误: ", 0), 0u) << r.error().Message();
  }
}

// Both $NAME and ${NAME} are replaced from the environment passed to Load, not from that of the
// process, and a trailing slash is accepted. Load is called directly because the fixture's helper
// would add its own --config.
TEST_F(LoadTest, ConfigDirectoryExpansion) {
  TempDir home;
  home.Write("etc/config.yaml", "serviceId: at-home\n");
  Environment env{{"HOME", home.path()}, {"SUB", "etc"}};
  auto r = Load({"--config=$HOME/$SUB"}, env);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->ServiceID, "at-home");
  r = Load({"--config", "${HOME}/etc/"}, env);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->ServiceID, "at-home");
}

// Asking for help is returned as an error too, with the usage text as its message. An unknown
// option, an option without its value and a stray argument carry the same usage, including the
// defaults of --project and --config.
TEST_F(LoadTest, CommandLineFailuresCarryUsage) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"--bogus=1"}, {"--serviceId"}, {"-p", "x"}, {"stray"}}) {
    auto r = Load(args, {});
    ASSERT_FALSE(r.ok()) << args[0];
    const std::string& msg = r.error().Message();
    for (const char* want : {"--project", "项目id", "(default \"default\")", "--serviceId", "服务id", "--groupId",
                             "组id", "--config", "配置文件", "(default \"./etc/\")"}) {
      EXPECT_NE(msg.find(want), std::string::npos) << args[0] << " lacks " << want;
    }
  }
}

// Check stops at the first problem: project, then service, then driver id and name, which share
// one message. The first case has all four empty and reports the project.
TEST(Check, IdentityChecksInOrderAndDerivedLoggerFields) {
  struct Case {
    std::string project, service, id, name, want;
  };
  const Case cases[] = {
      {"", "", "", "", "项目id未配置或未传参"},
      {"p1", "", "d9", "n", "服务id未配置或未传参"},
      {"p1", "s7svc", "", "n", "驱动id或name不能为空"},
      {"p1", "s7svc", "d9", "", "驱动id或name不能为空"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Project = c.project;
    cfg.ServiceID = c.service;
    cfg.Driver = {c.id, c.name};
    EXPECT_EQ(Check(cfg).Message(), c.want);
  }
  Config cfg;
  cfg.Project = "p1";
  cfg.ServiceID = "s7svc";
  cfg.Driver = {"d9", "n"};
  // Filled in beforehand to show that Check overwrites these fields rather than filling them in
  // when empty.
  cfg.Log.Syslog = {"configured", "other"};
  // Check has two effects: it validates and it writes the logger fields into the record it is
  // given. A nil error converts to false here. The service name joins project, service and driver
  // id with dashes.
  ASSERT_FALSE(Check(cfg));
  EXPECT_EQ(cfg.Log.Syslog.ServiceName, "p1-s7svc-d9");
  EXPECT_EQ(cfg.Log.Syslog.ProjectId, "p1");
}

// GetInt reads the merged settings of the latest load, not a Config record, and its second
// argument is returned when no usable value exists. The steps build on each other and cannot be
// reordered freely.
TEST_F(LoadTest, GenericLookupOnMergedSettings) {
  dir.Write("config.yaml", "s7:\n  group: 31\n");
  mustLoad({});
  EXPECT_EQ(GetInt("s7.group", 15), 31);
  // The environment is honoured here because the file still has s7.group, which makes the key
  // known.
  mustLoad({}, {{"S7.GROUP", "7"}});
  EXPECT_EQ(GetInt("s7.group", 15), 7);
  dir.Write("config.yaml", "");
  mustLoad({}, {{"S7.GROUP", "9"}});  // known once registered as a default
  // The file no longer has the key, but the earlier lookups registered it, and that registration
  // outlasts a new load. The lookup also ignores key case.
  EXPECT_EQ(GetInt("S7.Group", 15), 9);
  mustLoad({});
  EXPECT_EQ(GetInt("s7.group", 15), 15);
  dir.Write("config.yaml", "s7:\n  group: lots\n");
  mustLoad({});
  // Unlike a typed field, where bad text stops the load, a generic key that is not an integer
  // quietly yields the fallback.
  EXPECT_EQ(GetInt("s7.group", 15), 15);
}

// A copy takes the group id as it was at that moment; replacing it in the source afterwards does
// not reach the copy.
TEST(GroupID, ReplacedWhileRead) {
  Config c;
  c.SetGroupID("g1");
  Config copy = c;
  c.SetGroupID("g2");
  EXPECT_EQ(copy.GetGroupID(), "g1");
  EXPECT_EQ(c.GetGroupID(), "g2");
}

// The dump must not contain any of the three passwords, while the other fields are printed by
// name.
TEST(FormatConfig, EveryFieldWithPasswordsMasked) {
  Config c;
  c.ServiceID = "svc";
  c.Project = "p";
  c.MQ.MQTT.Password = "mqtt-secret";
  c.MQ.Rabbit.Password = "rabbit-secret";
  c.Etcd.Password = "etcd-secret";
  c.DriverGrpc.Timeout = std::chrono::seconds(600);
  c.MQ.Kafka.Partition = 2;
  std::string s = FormatConfig(c);
  for (const char* secret : {"mqtt-secret", "rabbit-secret", "etcd-secret"}) {
    EXPECT_EQ(s.find(secret), std::string::npos) << secret;
  }
  // The prefix test fixes the order of the leading fields. Empty texts print as nothing after the
  // colon, and no loader defaults appear in a record built by hand.
  EXPECT_EQ(s.rfind("{ServiceID:svc GroupID: Project:p Driver:{ID: Name:} DriverGrpc:{Host: Port:0", 0), 0u) << s;
  // Durations print in unit notation, so 600 seconds becomes 10m0s. An optional that is set prints
  // its value, here 2, and one that is not prints <nil>.
  for (const char* want : {"Timeout:10m0s", "Password:******", "Partition:2", "AutoCommit:<nil>",
                           "Diagnostics:{Enable:false Host: Port:}", "Syslog:{ServiceName: ProjectId:}",
                           "Etcd:{Endpoints:[] DialTimeout:0 Username: Password:****** AutoSyncInterval:0s}"}) {
    EXPECT_NE(s.find(want), std::string::npos) << want << " in " << s;
  }
}

}  // namespace
}  // namespace runtime
