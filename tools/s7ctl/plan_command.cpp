// plan: a driver configuration checked and costed by the driver's own merge
// and read plan, without a PLC.
#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "commands.h"
#include "options.h"
#include "plc_driver/config_preview.h"

namespace s7ctl {
namespace {

// The PDU lengths an S7-200 SMART grants (240) and larger CPUs often do (480).
constexpr int kPduLengths[] = {240, 480};

core::Result<std::string> readDocument(const std::string& path) {
  if (path == "-") {
    std::ostringstream text;
    text << std::cin.rdbuf();
    if (std::cin.bad()) return core::New("cannot read standard input");
    return text.str();
  }
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return core::Errorf("{}: is a directory", path);
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Errorf("{}: {}", path, std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return core::Errorf("{}: cannot read", path);
  return text.str();
}

// 1000 as "1s", 1500 as "1500ms", 2.5 as "2.5ms".
std::string millis(double ms) {
  if (ms >= 1000 && std::fmod(ms, 1000) == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

struct Poll {
  bool blockRead;
  int pdu;
  plc_driver::PollCost cost;
  double busyMs;  // requests × round-trip time
};

struct Reason {
  std::string tag, reason;
};

struct DeviceReport {
  std::string table, device;
  std::string refusedWhole;  // the device was left out: why
  int64_t periodMs = 0;
  std::vector<std::string> accepted;
  std::vector<Reason> refused, failing;
  std::vector<Poll> polls;

  bool tooSlow(const Poll& p) const { return periodMs > 0 && p.busyMs > static_cast<double>(periodMs); }
};

std::vector<DeviceReport> reports(const plc_driver::ConfigPreview& preview, const PlanOptions& o, double rttMs) {
  std::vector<DeviceReport> out;
  auto find = [&out](const std::string& table, const std::string& device) -> DeviceReport& {
    for (auto& r : out)
      if (r.table == table && r.device == device) return r;
    DeviceReport& r = out.emplace_back();
    r.table = table;
    r.device = device;
    return r;
  };
  for (const auto& d : preview.devices) {
    DeviceReport& r = find(d.Table, d.Id);
    r.periodMs = plc_driver::PollPeriodMs(d);
    for (const auto& t : d.DeviceConfig.Tags) {
      r.accepted.push_back(t.ID);
      if (core::Error err = plc_driver::PollFailure(t)) r.failing.push_back({t.ID, err.Message()});
    }
    for (bool block : {true, false}) {
      for (int pdu : kPduLengths) {
        const auto cost =
            plc_driver::PollCostOf(d.DeviceConfig.Tags, plc_driver::BlockOptions{block, o.blockGap}, pdu, o.group);
        r.polls.push_back(Poll{block, pdu, cost, static_cast<double>(cost.requests) * rttMs});
      }
    }
  }
  for (const auto& t : preview.refused) {
    DeviceReport& r = find(t.table, t.device);
    if (t.tag.empty()) {
      r.refusedWhole = t.reason;
    } else {
      r.refused.push_back({t.tag, t.reason});
    }
  }
  return out;
}

std::string text(const std::vector<DeviceReport>& devices, const std::string& rtt) {
  std::string out;
  size_t accepted = 0, refused = 0, failing = 0, refusedDevices = 0;
  for (const auto& d : devices) {
    accepted += d.accepted.size();
    refused += d.refused.size();
    failing += d.failing.size();
    if (!d.refusedWhole.empty()) {
      ++refusedDevices;
      out += fmt::format("device {}/{}: refused, its TSAPs do not parse: {}\n\n", d.table, d.device, d.refusedWhole);
      continue;
    }
    out += fmt::format("device {}/{}: interval {}, {} tags accepted, {} refused, {} failing\n", d.table, d.device,
                       millis(static_cast<double>(d.periodMs)), d.accepted.size(), d.refused.size(), d.failing.size());
    if (!d.refused.empty() || !d.failing.empty()) {
      std::vector<Row> rows = {{"  TAG", "OUTCOME", "REASON"}};
      for (const auto& r : d.refused) rows.push_back({"  " + r.tag, "refused", r.reason});
      for (const auto& r : d.failing) rows.push_back({"  " + r.tag, "fails every poll", r.reason});
      out += Table(rows);
    }
    std::vector<Row> rows = {{"  BLOCK READ", "PDU", "ITEMS", "REQUESTS", "REQUEST BYTES", "REPLY BYTES"}};
    for (const auto& p : d.polls) {
      rows.push_back({p.blockRead ? "  on" : "  off", std::to_string(p.pdu), std::to_string(p.cost.items),
                      std::to_string(p.cost.requests), std::to_string(p.cost.requestBytes),
                      std::to_string(p.cost.replyBytes)});
    }
    out += Table(rows);
    if (d.periodMs <= 0) out += "  warning: an interval of 0 or less: the driver polls this device never\n";
    for (const auto& p : d.polls) {
      if (!d.tooSlow(p)) continue;
      out += fmt::format("  warning: block read {}, PDU {}: {} requests × {} = {} > interval {}\n",
                         p.blockRead ? "on" : "off", p.pdu, p.cost.requests, rtt, millis(p.busyMs),
                         millis(static_cast<double>(d.periodMs)));
    }
    out += "\n";
  }
  out += fmt::format("{} devices ({} refused), {} tags accepted, {} refused, {} failing every poll\n", devices.size(),
                     refusedDevices, accepted, refused, failing);
  return out;
}

nlohmann::json json(const std::vector<DeviceReport>& devices, double rttMs) {
  nlohmann::json list = nlohmann::json::array();
  size_t accepted = 0, refused = 0, failing = 0, refusedDevices = 0;
  for (const auto& d : devices) {
    accepted += d.accepted.size();
    refused += d.refused.size();
    failing += d.failing.size();
    refusedDevices += d.refusedWhole.empty() ? 0 : 1;
    auto reasons = [](const std::vector<Reason>& v) {
      nlohmann::json a = nlohmann::json::array();
      for (const auto& r : v) a.push_back({{"tag", r.tag}, {"reason", r.reason}});
      return a;
    };
    nlohmann::json polls = nlohmann::json::array();
    for (const auto& p : d.polls) {
      polls.push_back({{"blockRead", p.blockRead},
                       {"pdu", p.pdu},
                       {"items", p.cost.items},
                       {"requests", p.cost.requests},
                       {"requestBytes", p.cost.requestBytes},
                       {"replyBytes", p.cost.replyBytes},
                       {"busyMs", p.busyMs},
                       {"fitsInterval", !d.tooSlow(p) && d.periodMs > 0}});
    }
    list.push_back(
        {{"table", d.table},
         {"device", d.device},
         {"deviceRefused", d.refusedWhole.empty() ? nlohmann::json(nullptr) : nlohmann::json(d.refusedWhole)},
         {"intervalMs", d.periodMs},
         {"accepted", d.accepted},
         {"refused", reasons(d.refused)},
         {"failing", reasons(d.failing)},
         {"polls", polls}});
  }
  return {{"rttMs", rttMs},
          {"devices", list},
          {"totals",
           {{"devices", devices.size()},
            {"devicesRefused", refusedDevices},
            {"accepted", accepted},
            {"refused", refused},
            {"failing", failing}}}};
}

}  // namespace

core::Result<LocalAction> PlanCommand(const PlanOptions& o) {
  auto rtt = ParseDurationOption("--rtt", o.rtt, {std::chrono::microseconds(1), std::chrono::minutes(1), "1us", "1m"});
  if (!rtt) return rtt.error();
  if (o.group < 0) return core::Errorf("--group {} is negative", o.group);
  if (o.blockGap < 0) return core::Errorf("--block-gap {} is negative", o.blockGap);
  auto document = readDocument(o.config);
  if (!document) return document.error();
  QuietLogs();  // the merge logs as it goes; plan reports the refusals itself
  auto preview = plc_driver::PreviewConfig(core::Context(), *document);
  const std::string name = o.config == "-" ? "standard input" : o.config;
  if (!preview) return core::Errorf("{}: the driver refuses this configuration: {}", name, preview.error().Message());
  const double rttMs = std::chrono::duration<double, std::milli>(*rtt).count();
  return LocalAction([devices = reports(*preview, o, rttMs), rttMs, rttText = o.rtt](const Output& out) {
    out.Print(text(devices, rttText), json(devices, rttMs));
    for (const auto& d : devices) {
      if (!d.refusedWhole.empty() || !d.refused.empty() || !d.failing.empty()) return 1;
    }
    return 0;
  });
}

}  // namespace s7ctl
