// The start-up rendering of the configuration record; secrets never appear.
#include "sdk/core/format.h"
#include "sdk/runtime/config/config.h"

namespace runtime {
namespace {

using core::PlusV;

// The mask has a fixed width, so it does not give away the length of the secret. An empty secret
// stays empty, which lets a reader of the log see that none was configured.
std::string masked(const std::string& secret) { return secret.empty() ? "" : "******"; }

// Keeps an unset value apart from a zero one: an absent partition shows as "<nil>", partition 0 as
// its number. T has to be a type that PlusV::Render accepts.
template <typename T>
std::string optionalText(const std::optional<T>& v) {
  if (!v) return "<nil>";
  std::string out;
  PlusV::Render(out, *v);
  return out;
}

// Returns the unrendered record so that FormatConfig can nest it under its own label; the same
// holds for the two helpers that follow.
PlusV logV(const logger::Config& l) {
  return PlusV()
      .Field("Level", l.Level)
      .Field("Format", l.Format)
      .Field("Output", l.Output)
      .Field("OutputFile", l.OutputFile)
      .Field("MaxAge", l.MaxAge)
      .Field("RotationTime", l.RotationTime)
      .Field("RotationSize", l.RotationSize)
      .Field("RotationCount", l.RotationCount)
      .Field("Syslog", PlusV().Field("ServiceName", l.Syslog.ServiceName).Field("ProjectId", l.Syslog.ProjectId));
}

// Paths are shown; what the files hold never reaches a log line.
PlusV tlsV(const mq::TlsConfig& t) {
  // KeyFile is a path and is therefore not masked, unlike the passwords elsewhere in this record.
  return PlusV()
      .Field("Enable", t.Enable)
      .Field("CaFile", t.CaFile)
      .Field("CertFile", t.CertFile)
      .Field("KeyFile", t.KeyFile)
      .Field("InsecureSkipVerify", t.InsecureSkipVerify);
}

PlusV mqV(const mq::Config& m) {
  const auto& q = m.MQTT;
  const auto& r = m.Rabbit;
  const auto& k = m.Kafka;
  return PlusV()
      .Field("Type", m.Type)
      .Field("Timeout", m.Timeout)
      .Field("MQTT", PlusV()
                         .Field("Host", q.Host)
                         .Field("Port", q.Port)
                         .Field("Username", q.Username)
                         .Field("Password", masked(q.Password))
                         .Field("KeepAlive", q.KeepAlive)
                         .Field("ConnectTimeout", q.ConnectTimeout)
                         .Field("ProtocolVersion", q.ProtocolVersion)
                         .Field("TLS", tlsV(q.TLS)))
      .Field("Rabbit", PlusV()
                           .Field("Host", r.Host)
                           .Field("Port", r.Port)
                           .Field("Username", r.Username)
                           .Field("Password", masked(r.Password))
                           .Field("VHost", r.VHost)
                           .Field("Exchange", r.Exchange)
                           .Field("Queue", r.Queue)
                           .Field("TLS", tlsV(r.TLS)))
      .Field("Kafka", PlusV()
                          .Field("Brokers", k.Brokers)
                          .Field("Version", k.Version)
                          .Field("GroupID", k.GroupID)
                          .Field("ClientID", k.ClientID)
                          .Field("Balancer", k.Balancer)
                          .Field("MaxOpenRequests", k.MaxOpenRequests)
                          .Field("Partition", optionalText(k.Partition))
                          .Field("AutoCommit", optionalText(k.AutoCommit))
                          .Field("TLS", tlsV(k.TLS))
                          .Field("SASL", PlusV()
                                             .Field("Mechanism", k.SASL.Mechanism)
                                             .Field("Username", k.SASL.Username)
                                             .Field("Password", masked(k.SASL.Password))))
      .Field("Buffer", PlusV()
                           .Field("Enable", m.Buffer.Enable)
                           .Field("Dir", m.Buffer.Dir)
                           .Field("MaxBytes", m.Buffer.MaxBytes)
                           .Field("MaxAge", m.Buffer.MaxAge)
                           .Field("ReplayRate", m.Buffer.ReplayRate));
}

}  // namespace

// Has external linkage, unlike the helpers above, so the link settings can also be rendered apart
// from the whole record. FormatConfig nests the result under DriverGrpc.
PlusV FormatGrpcConfig(const grpc::Config& g) {
  return PlusV()
      .Field("Host", g.Host)
      .Field("Port", g.Port)
      .Field("Health", PlusV().Field("RequestTime", g.Health.RequestTime).Field("Retry", g.Health.Retry))
      .Field("WaitTime", g.WaitTime)
      .Field("Timeout", g.Timeout)
      .Field("Limit", g.Limit);
}

// Builds the whole tree of nested records and turns it into text once, with the final str().
// Labels and their order are written by hand, so a field added to Config stays out of the output
// until it gets a line here. The group is read through its getter, the counterpart of the setter
// used in decoding.
std::string FormatConfig(const Config& c) {
  const auto& e = c.Etcd;
  return PlusV()
      .Field("ServiceID", c.ServiceID)
      .Field("GroupID", c.GetGroupID())
      .Field("Project", c.Project)
      .Field("Driver", PlusV().Field("ID", c.Driver.ID).Field("Name", c.Driver.Name))
      .Field("DriverGrpc", FormatGrpcConfig(c.DriverGrpc))
      .Field("Log", logV(c.Log))
      .Field("MQ", mqV(c.MQ))
      .Field("Diagnostics", PlusV()
                                .Field("Enable", c.Diagnostics.Enable)
                                .Field("Host", c.Diagnostics.Host)
                                .Field("Port", c.Diagnostics.Port))
      .Field("EtcdConfig", c.EtcdConfig)
      .Field("Etcd", PlusV()
                         .Field("Endpoints", e.Endpoints)
                         .Field("DialTimeout", e.DialTimeout)
                         .Field("Username", e.Username)
                         .Field("Password", masked(e.Password))
                         .Field("AutoSyncInterval", e.AutoSyncInterval))
      .str();
}

}  // namespace runtime
