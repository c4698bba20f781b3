// Copies the merged settings into the record with the field conversions.
#include "sdk/runtime/config/config_decode.h"

#include <limits>

#include "sdk/runtime/config/config_convert.h"

namespace runtime {
namespace {

// Reads settings into typed fields and remembers the first failure. After it, later calls leave
// their fields alone, so the caller can list all fields in a row and test error() once at the end.
class Decoder {
 public:
  explicit Decoder(const Settings& s) : settings_(s) {}

  // A section must be a mapping when the file has it.
  void section(const char* key) {
    if (err_) return;
    auto e = settings_.FileEntry(key);
    // An absent section passes, because its fields can still come from defaults or the
    // environment. Text or a list in its place is an error.
    if (e && e->kind != Setting::Kind::Map) fail(key, core::New("需要键值映射"));
  }
  void text(const char* key, std::string& out) {
    // A missing key leaves `out` as it was, so the field keeps the initial value from its struct.
    if (auto v = scalar(key)) out = *v;
  }
  void integer(const char* key, int64_t& out, int64_t min = std::numeric_limits<int64_t>::min(),
               int64_t max = std::numeric_limits<int64_t>::max()) {
    // The bounds go to the parser, so a value outside them becomes an error under this key rather
    // than a wrapped number.
    if (auto v = scalar(key)) set(key, ParseInt(*v, min, max), out);
  }
  template <typename U>
  void unsignedInt(const char* key, U& out) {
    // The limit follows the width of the field: a 16-bit field accepts at most 65535, and the
    // later cast to U loses nothing.
    if (auto v = scalar(key)) set(key, ParseUint(*v, std::numeric_limits<U>::max()), out);
  }
  void boolean(const char* key, bool& out) {
    if (auto v = scalar(key)) set(key, ParseBool(*v), out);
  }
  void duration(const char* key, std::chrono::nanoseconds& out) {
    if (auto v = scalar(key)) set(key, ParseDuration(*v), out);
  }
  void list(const char* key, std::vector<std::string>& out) {
    // Does not go through scalar(), which would refuse a real list, and so has to repeat its test
    // for an earlier error.
    if (err_) return;
    auto v = settings_.Get(key);
    if (!v) return;
    switch (v->kind) {
      // Lets a list come from a source that holds only text: "a:9092,b:9092" gives two items.
      case Setting::Kind::Text: out = SplitList(v->text); break;
      case Setting::Kind::List: out = v->items; break;
      default: fail(key, core::New("需要文本列表"));
    }
  }
  void optionalInt32(const char* key, std::optional<int32_t>& out) {
    // A missing key leaves the optional empty, which keeps "not set" apart from an explicit 0. The
    // 32-bit bounds make the narrowing in set() lossless.
    if (auto v = scalar(key)) set(key, ParseInt(*v, INT32_MIN, INT32_MAX), out);
  }
  void optionalBool(const char* key, std::optional<bool>& out) {
    if (auto v = scalar(key)) set(key, ParseBool(*v), out);
  }

  // A value that decodes but cannot be used fails like one that does not.
  void require(const char* key, bool ok, const char* why) {
    if (!err_ && !ok) fail(key, core::New(why));
  }

  void tls(const std::string& prefix, mq::TlsConfig& out) {
    // Checks the prefix itself first, so that a plain value in place of the section is reported
    // under the section's name.
    section(prefix.c_str());
    // The joined key is a temporary that lives until the end of this statement, so the pointer
    // stays valid for the whole call.
    boolean((prefix + ".enable").c_str(), out.Enable);
    text((prefix + ".caFile").c_str(), out.CaFile);
    text((prefix + ".certFile").c_str(), out.CertFile);
    text((prefix + ".keyFile").c_str(), out.KeyFile);
    boolean((prefix + ".insecureSkipVerify").c_str(), out.InsecureSkipVerify);
  }

  const core::Error& error() const { return err_; }

 private:
  // The common gate of the single-value readers: it yields nothing after an earlier error, for a
  // missing key, or for a mapping or list, and the last case is also recorded as an error.
  std::optional<std::string> scalar(const char* key) {
    if (err_) return std::nullopt;
    auto v = settings_.Get(key);
    if (!v) return std::nullopt;
    if (v->kind != Setting::Kind::Text) {
      fail(key, core::New(v->kind == Setting::Kind::Map ? "需要单个值，实际是键值映射" : "需要单个值，实际是列表"));
      return std::nullopt;
    }
    return v->text;
  }
  template <typename T, typename F>
  void set(const char* key, const core::Result<T>& r, F& out) {
    if (!r) return fail(key, r.error());
    // Reached only after a successful parse; a failed one leaves the field untouched. The readers
    // that narrow have already passed the target's range to the parser.
    out = static_cast<F>(*r);
  }
  void fail(const char* key, const core::Error& cause) {
    // The first error wins and is prefixed with its key, so a bad port reads "mq.mqtt.port: "
    // followed by the cause.
    if (!err_) err_ = core::Wrapf(cause, "{}: {}", key, cause.Message());
  }

  // Held by reference: the settings must outlive the decoder.
  const Settings& settings_;
  core::Error err_;
};

}  // namespace

// Defaults are written as configuration text and pass through the same conversions as values from
// the file, so each must parse as the type DecodeConfig gives its key.
void RegisterDefaults(Settings& s) {
  s.SetDefault("log.level", Setting::Of("4"));
  s.SetDefault("log.format", Setting::Of("json"));
  s.SetDefault("log.output", Setting::Of("stdout"));
  s.SetDefault("mq.type", Setting::Of("mqtt"));
  // Duration keys need a unit: a bare "60" would be read as 60 nanoseconds. The keepAlive and
  // connectTimeout keys below are plain integers and take none.
  s.SetDefault("mq.timeout", Setting::Of("60s"));
  s.SetDefault("mq.mqtt.host", Setting::Of("mqtt"));
  s.SetDefault("mq.mqtt.port", Setting::Of("1883"));
  s.SetDefault("mq.mqtt.username", Setting::Of("admin"));
  s.SetDefault("mq.mqtt.password", Setting::Of(""));
  s.SetDefault("mq.mqtt.keepAlive", Setting::Of("60"));
  s.SetDefault("mq.mqtt.connectTimeout", Setting::Of("20"));
  s.SetDefault("mq.mqtt.protocolVersion", Setting::Of("4"));
  s.SetDefault("mq.rabbit.host", Setting::Of("rabbitmq"));
  s.SetDefault("mq.rabbit.port", Setting::Of("5672"));
  s.SetDefault("mq.rabbit.username", Setting::Of("admin"));
  s.SetDefault("mq.rabbit.password", Setting::Of(""));
  s.SetDefault("mq.kafka.brokers", Setting::OfList({"kafka:9092"}));
  // Known keys, so that secrets and paths can also come from the environment.
  for (const char* bus : {"mq.mqtt.tls.", "mq.rabbit.tls.", "mq.kafka.tls."}) {
    // The names joined here must match those Decoder::tls builds: "mq.mqtt.tls." plus "enable" is
    // its "mq.mqtt.tls" plus ".enable".
    const std::string b = bus;
    s.SetDefault(b + "enable", Setting::Of("false"));
    s.SetDefault(b + "caFile", Setting::Of(""));
    s.SetDefault(b + "certFile", Setting::Of(""));
    s.SetDefault(b + "keyFile", Setting::Of(""));
    s.SetDefault(b + "insecureSkipVerify", Setting::Of("false"));
  }
  s.SetDefault("mq.kafka.sasl.mechanism", Setting::Of(""));
  s.SetDefault("mq.kafka.sasl.username", Setting::Of(""));
  s.SetDefault("mq.kafka.sasl.password", Setting::Of(""));
  s.SetDefault("mq.buffer.enable", Setting::Of("false"));
  s.SetDefault("mq.buffer.dir", Setting::Of("/var/lib/s7-driver/buffer"));
  // 256 * 1024 * 1024 bytes, that is 256 MiB.
  s.SetDefault("mq.buffer.maxBytes", Setting::Of("268435456"));
  s.SetDefault("mq.buffer.maxAge", Setting::Of("24h"));
  s.SetDefault("mq.buffer.replayRate", Setting::Of("500"));
  s.SetDefault("driverGrpc.host", Setting::Of("driver-manager"));
  s.SetDefault("driverGrpc.port", Setting::Of("9224"));
  s.SetDefault("driverGrpc.health.requestTime", Setting::Of("10s"));
  s.SetDefault("driverGrpc.health.retry", Setting::Of("3"));
  s.SetDefault("driverGrpc.waitTime", Setting::Of("5s"));
  s.SetDefault("driverGrpc.timeout", Setting::Of("600s"));
  s.SetDefault("driverGrpc.limit", Setting::Of("100"));
}

// Each section is checked before its fields, so a section of the wrong shape is reported as such.
// Since only the first error is kept, the order of the calls decides which of several mistakes the
// user sees.
core::Result<Config> DecodeConfig(const Settings& s) {
  Config c;
  Decoder d(s);
  d.text("serviceId", c.ServiceID);
  // The group id sits behind a setter, so it is decoded into a local text first.
  std::string group;
  d.text("groupId", group);
  c.SetGroupID(group);
  d.text("project", c.Project);

  d.section("driver");
  d.text("driver.id", c.Driver.ID);
  d.text("driver.name", c.Driver.Name);

  auto& g = c.DriverGrpc;
  d.section("driverGrpc");
  d.section("driverGrpc.health");
  d.text("driverGrpc.host", g.Host);
  d.integer("driverGrpc.port", g.Port);
  d.duration("driverGrpc.health.requestTime", g.Health.RequestTime);
  d.integer("driverGrpc.health.retry", g.Health.Retry);
  d.duration("driverGrpc.waitTime", g.WaitTime);
  // The pause of every retry loop of the link: without one they spin.
  d.require("driverGrpc.waitTime", g.WaitTime > std::chrono::nanoseconds::zero(), "必须大于0");
  d.duration("driverGrpc.timeout", g.Timeout);
  d.integer("driverGrpc.limit", g.Limit);

  auto& l = c.Log;
  d.section("log");
  d.section("log.syslog");
  d.unsignedInt("log.level", l.Level);
  d.text("log.format", l.Format);
  d.text("log.output", l.Output);
  d.text("log.outputFile", l.OutputFile);
  d.integer("log.maxAge", l.MaxAge);
  d.integer("log.rotationTime", l.RotationTime);
  d.integer("log.rotationSize", l.RotationSize);
  d.unsignedInt("log.rotationCount", l.RotationCount);
  d.text("log.syslog.serviceName", l.Syslog.ServiceName);
  d.text("log.syslog.projectId", l.Syslog.ProjectId);

  auto& m = c.MQ;
  for (const char* sec : {"mq", "mq.mqtt", "mq.rabbit", "mq.kafka"}) d.section(sec);
  d.text("mq.type", m.Type);
  d.duration("mq.timeout", m.Timeout);
  d.text("mq.mqtt.host", m.MQTT.Host);
  d.integer("mq.mqtt.port", m.MQTT.Port);
  d.text("mq.mqtt.username", m.MQTT.Username);
  d.text("mq.mqtt.password", m.MQTT.Password);
  d.unsignedInt("mq.mqtt.keepAlive", m.MQTT.KeepAlive);
  d.unsignedInt("mq.mqtt.connectTimeout", m.MQTT.ConnectTimeout);
  d.unsignedInt("mq.mqtt.protocolVersion", m.MQTT.ProtocolVersion);
  d.tls("mq.mqtt.tls", m.MQTT.TLS);
  d.text("mq.rabbit.host", m.Rabbit.Host);
  d.integer("mq.rabbit.port", m.Rabbit.Port);
  d.text("mq.rabbit.username", m.Rabbit.Username);
  d.text("mq.rabbit.password", m.Rabbit.Password);
  d.text("mq.rabbit.vHost", m.Rabbit.VHost);
  d.text("mq.rabbit.exchange", m.Rabbit.Exchange);
  d.text("mq.rabbit.queue", m.Rabbit.Queue);
  d.tls("mq.rabbit.tls", m.Rabbit.TLS);
  d.list("mq.kafka.brokers", m.Kafka.Brokers);
  d.text("mq.kafka.version", m.Kafka.Version);
  d.text("mq.kafka.groupID", m.Kafka.GroupID);
  d.text("mq.kafka.clientID", m.Kafka.ClientID);
  d.text("mq.kafka.balancer", m.Kafka.Balancer);
  d.integer("mq.kafka.maxOpenRequests", m.Kafka.MaxOpenRequests);
  // No default is registered for partition or autoCommit, so both stay empty unless configured.
  d.optionalInt32("mq.kafka.partition", m.Kafka.Partition);
  d.optionalBool("mq.kafka.autoCommit", m.Kafka.AutoCommit);
  d.tls("mq.kafka.tls", m.Kafka.TLS);
  d.section("mq.kafka.sasl");
  d.text("mq.kafka.sasl.mechanism", m.Kafka.SASL.Mechanism);
  d.text("mq.kafka.sasl.username", m.Kafka.SASL.Username);
  d.text("mq.kafka.sasl.password", m.Kafka.SASL.Password);
  auto& b = m.Buffer;
  d.section("mq.buffer");
  d.boolean("mq.buffer.enable", b.Enable);
  d.text("mq.buffer.dir", b.Dir);
  d.unsignedInt("mq.buffer.maxBytes", b.MaxBytes);
  d.duration("mq.buffer.maxAge", b.MaxAge);
  d.integer("mq.buffer.replayRate", b.ReplayRate);
  // Bounds that would keep nothing or never send it again.
  if (b.Enable) {
    // These rules hold only while buffering is on. With it off, a maxAge of "0s" loads, but one
    // that does not parse has already failed above.
    d.require("mq.buffer.dir", !b.Dir.empty(), "不能为空");
    d.require("mq.buffer.maxBytes", b.MaxBytes > 0, "必须大于0");
    d.require("mq.buffer.maxAge", b.MaxAge > std::chrono::nanoseconds::zero(), "必须大于0");
    d.require("mq.buffer.replayRate", b.ReplayRate > 0, "必须大于0");
  }

  d.section("diagnostics");
  d.boolean("diagnostics.enable", c.Diagnostics.Enable);
  d.text("diagnostics.host", c.Diagnostics.Host);
  d.text("diagnostics.port", c.Diagnostics.Port);

  d.text("etcdConfig", c.EtcdConfig);
  d.section("etcd");
  // These values are still converted like the others, so a malformed etcd entry fails the whole
  // load.
  d.list("etcd.endpoints", c.Etcd.Endpoints);
  d.integer("etcd.dialTimeout", c.Etcd.DialTimeout);
  d.text("etcd.username", c.Etcd.Username);
  d.text("etcd.password", c.Etcd.Password);
  d.duration("etcd.autoSyncInterval", c.Etcd.AutoSyncInterval);

  // The one place where a failure surfaces; a partly filled record is never returned. The text
  // then holds this prefix, the key and the cause.
  if (d.error()) return core::Wrapf(d.error(), "配置解析错误: {}", d.error().Message());
  return c;
}

}  // namespace runtime
