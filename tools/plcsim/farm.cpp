#include "farm.h"

#include <charconv>
#include <optional>

namespace plcsim {
namespace {

std::optional<uint16_t> portNumber(std::string_view s) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be digits: "102x", "" and "0" are all refused.
  if (ec != std::errc{} || end != s.data() + s.size() || v == 0 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

}  // namespace

core::Result<std::vector<uint16_t>> ParsePortRange(std::string_view text) {
  auto dash = text.find('-');
  auto first = portNumber(text.substr(0, dash));
  // Without a dash the single port is both ends. "2000-" has an empty second half and is an error.
  auto last = dash == std::string_view::npos ? first : portNumber(text.substr(dash + 1));
  if (!first || !last) return core::Errorf("plcsim: port range \"{}\" is not FIRST-LAST with ports 1..65535", text);
  if (*first > *last) return core::Errorf("plcsim: port range \"{}\" runs backwards", text);
  std::vector<uint16_t> out;
  out.reserve(*last - *first + 1u);
  // The counter is wider than a port on purpose: a uint16_t would wrap from 65535 to 0 and the
  // loop would never end.
  for (unsigned p = *first; p <= *last; ++p) out.push_back(static_cast<uint16_t>(p));
  return out;
}

Farm::Farm(Options base, std::vector<uint16_t> ports, size_t hung)
    : base_(std::move(base)), ports_(std::move(ports)), hung_(hung) {}

Farm::~Farm() { Stop(); }

core::Error Farm::Start() {
  if (!sims_.empty()) return core::New("plcsim: already started");
  if (ports_.empty()) return core::New("plcsim: no port to listen on");
  if (hung_ > ports_.size())
    return core::Errorf("plcsim: {} hung endpoints asked for, only {} ports", hung_, ports_.size());
  for (size_t i = 0; i < ports_.size(); ++i) {
    Options o = base_;
    o.port = ports_[i];
    auto sim = std::make_unique<PlcSimulator>(std::move(o));
    if (auto err = sim->Start()) {
      // Stops the endpoints started before this one. The failed simulator is not in sims_ yet and
      // goes away with its unique_ptr.
      Stop();
      return err;
    }
    if (i < hung_) sim->SetFault(Fault{.kind = FaultKind::NoAnswer, .on = FaultTarget::Any});
    sims_.push_back(std::move(sim));
  }
  return {};
}

void Farm::Stop() {
  for (auto& s : sims_) s->Stop();
  sims_.clear();
}

Stats Farm::TotalStats() const {
  Stats total;
  for (const auto& sim : sims_) {
    Stats s = sim->GetStats();
    total.connects += s.connects;
    total.setup += s.setup;
    total.read += s.read;
    total.write += s.write;
    total.other += s.other;
    total.openConnections += s.openConnections;
    total.refusedConnections += s.refusedConnections;
    total.readItems.insert(total.readItems.end(), s.readItems.begin(), s.readItems.end());
    total.writeItems.insert(total.writeItems.end(), s.writeItems.begin(), s.writeItems.end());
    total.readTimes.insert(total.readTimes.end(), s.readTimes.begin(), s.readTimes.end());
    total.writeTimes.insert(total.writeTimes.end(), s.writeTimes.begin(), s.writeTimes.end());
    total.readCounters.insert(total.readCounters.end(), s.readCounters.begin(), s.readCounters.end());
  }
  return total;
}

}  // namespace plcsim
