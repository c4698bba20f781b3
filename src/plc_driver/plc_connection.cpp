#include "plc_driver/plc_connection.h"

#include <algorithm>
#include <span>

#include "plc_driver/records_format.h"
#include "s7/errors.h"
#include "sdk/core/format.h"
#include "sdk/logger/logger.h"

namespace plc_driver {
namespace {

std::string formatItems(std::span<const s7::S7DataItem> batch) {
  std::string out = "[";
  for (size_t i = 0; i < batch.size(); ++i) {
    if (i) out.push_back(' ');
    out += FormatItem(batch[i]);
  }
  return out + "]";
}

// An item return code that refuses the item, as the area read reports it.
bool itemFailure(const core::Error& err) {
  const auto code = s7::ErrorCode(err);
  if (!code) return false;
  for (int refused : {s7::errCliAddressOutOfRange, s7::errCliInvalidTransportSize, s7::errCliWriteDataSizeMismatch,
                      s7::errCliItemNotAvailable, s7::errCliFunctionRefused}) {
    if (*code == refused) return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<s7::TCPClientHandler> NewPlcTransport(const std::string& ip, int port, int localTsap, int remoteTsap,
                                                      std::chrono::seconds timeout, std::chrono::seconds idleTimeout,
                                                      std::shared_ptr<s7::AbortSignal> abort,
                                                      std::shared_ptr<core::TimerQueue> idleQueue) {
  std::shared_ptr<s7::TCPClientHandler> transport = s7::NewTCPClientHandler(ip, port, localTsap, remoteTsap);
  transport->Timeout = timeout;
  transport->IdleTimeout = idleTimeout;
  transport->Abort = std::move(abort);
  transport->IdleQueue = std::move(idleQueue);
  // Request dumps are for whoever debugs the wire, not for standard output.
  transport->Tracer = [](std::string_view text) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    logger::Debugf("{}", text);
  };
  return transport;
}

core::Result<std::shared_ptr<PlcConnection>> OpenPlcConnection(const std::string& ip, int port, int localTsap,
                                                               int remoteTsap, std::chrono::seconds timeout,
                                                               std::chrono::seconds idleTimeout,
                                                               std::shared_ptr<s7::AbortSignal> abort,
                                                               std::shared_ptr<core::TimerQueue> idleQueue) {
  auto transport =
      NewPlcTransport(ip, port, localTsap, remoteTsap, timeout, idleTimeout, std::move(abort), std::move(idleQueue));
  if (auto err = transport->Connect()) return err;
  return PlcConnectionOver(std::move(transport));
}

std::shared_ptr<PlcConnection> PlcConnectionOver(std::shared_ptr<s7::TCPClientHandler> transport) {
  auto client = s7::NewClient(transport);
  return std::make_shared<PlcConnection>(std::move(client), std::move(transport));
}

PlcConnection::PlcConnection(std::unique_ptr<s7::Client> client, std::shared_ptr<s7::TCPClientHandler> transport)
    : client_(std::move(client)), transport_(std::move(transport)) {}

void PlcConnection::closeAfterConversation() {
  if (!transport_) return;
  core::MutexLock lock(mu_);
  transport_->Close();
}

core::Error PlcConnection::closeNow() { return transport_ ? transport_->Close() : core::Error(); }

int PlcConnection::PDULength() const {
  // A client without transport (tests) gets the length S7-200 SMART grants.
  return transport_ ? transport_->NegotiatedPDULength() : 240;
}

core::Result<const ReadPlan::Layout*> PlcConnection::read(const core::Context& ctx, ReadPlan& plan, int batchLimit,
                                                          const std::string& deviceId, ReadStats* stats) {
  core::MutexLock lock(mu_);
  ReadPlan::Layout* layout = &plan.LayoutFor(PDULength(), batchLimit);
  if (auto err = readLayout(ctx, plan, *layout, deviceId, stats)) return err;
  // A block range the PLC refused (one tag past the end of its memory, say)
  // is read tag by tag from now on, this period included, so the refusal
  // costs only the tags that caused it.
  if (auto refused = plan.RefusedRanges(*layout); !refused.empty()) {
    logger::WithContext(ctx).Warnf("数据采集: 设备={},块读取的{}个区间被PLC拒绝,改为逐个读取其数据点", deviceId,
                                   refused.size());
    plan.Split(refused);
    layout = &plan.LayoutFor(PDULength(), batchLimit);
    if (auto err = readLayout(ctx, plan, *layout, deviceId, stats)) return err;
  }
  return layout;
}

core::Error PlcConnection::readLayout(const core::Context& ctx, ReadPlan& plan, ReadPlan::Layout& layout,
                                      const std::string& deviceId, ReadStats* stats) {
  const auto begin = std::chrono::steady_clock::now();
  auto log = logger::WithContext(ctx);
  plan.Reset(layout);
  const bool debug = log.IsLevelEnabled(logger::Level::Debug);
  // The items are laid out in request order, so a batch is a run of them.
  // A batch holds items of different sizes (tags of several groups, range
  // pieces), so each reply item is measured against its own item: the plain
  // multi-read measures every one against the last item's amount.
  auto multi = [&](std::span<s7::S7DataItem> batch) -> core::Error {
    auto res = client_->AGReadMultiSized(batch, static_cast<int>(batch.size()));
    if (stats) ++stats->requests;
    const bool ok = isOk(res.Err);
    if ((!ok && core::Is(res.Err, s7::ErrAmountMismatch())) || (ok && debug)) {
      const std::string items = formatItems(batch);
      if (ok) {
        log.Debugf("设备={} dataItem:{} request:{} response:{}", deviceId, items, core::Hex(res.Request),
                   core::Hex(res.Reply));
      } else {
        log.Errorf("设备={} dataItem:{} request:{} response:{}", deviceId, items, core::Hex(res.Request),
                   core::Hex(res.Reply));
      }
    }
    return ok ? core::Error() : res.Err;
  };
  std::span<s7::S7DataItem> items = plan.Items();
  const ReadStep* joined = layout.JoinedStep();
  size_t count = 0;
  for (const auto& step : layout.steps) {
    if (&step == joined) continue;  // goes out with the first range request
    auto run = items.subspan(step.first, step.count);
    if (step.kind != ReadStep::Kind::Multi && stats) ++stats->requests;
    core::Error err;
    switch (step.kind) {
      case ReadStep::Kind::CounterTimer: err = readCounterOrTimer(run.front()); break;
      case ReadStep::Kind::AreaRead: err = readAlone(run.front()); break;
      case ReadStep::Kind::Multi: err = multi(run); break;
      case ReadStep::Kind::Refused: break;  // never laid out
    }
    if (err) return err;
    count += run.size();
  }
  std::span<s7::S7DataItem> pieces = layout.ranges.items;
  for (const auto& step : layout.ranges.steps) {
    auto run = pieces.subspan(step.first, step.count);
    if (joined && &step == &layout.ranges.steps.front()) {
      // The single items and the range pieces live in two lists; the request
      // needs them side by side, and the answers go back where they belong.
      auto lead = items.subspan(joined->first, joined->count);
      std::vector<s7::S7DataItem>& both = layout.joined;
      both.resize(lead.size() + run.size());
      std::copy(lead.begin(), lead.end(), both.begin());
      std::copy(run.begin(), run.end(), both.begin() + static_cast<std::ptrdiff_t>(lead.size()));
      if (auto err = multi(both)) return err;
      for (size_t i = 0; i < both.size(); ++i) {
        s7::S7DataItem& home = i < lead.size() ? lead[i] : run[i - lead.size()];
        home.Data = both[i].Data;
        home.Error = both[i].Error;
      }
      count += lead.size();
    } else if (auto err = multi(run)) {
      return err;
    }
    count += step.count;
  }
  plan.Gather(layout);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
  log.Debugf("设备={} 应读取items数:{},实际读取items:{},用时:{}ms", deviceId, items.size() + pieces.size(), count,
             ms.count());
  return {};
}

core::Error PlcConnection::readCounterOrTimer(s7::S7DataItem& item) {
  // S7-200 family layout: a counter (area 0x1E) answers a status byte and a
  // 16-bit value, a timer (0x1F) a status byte and a 32-bit value. One
  // element is asked for; the tag's bytes are the value's low bytes,
  // big-endian, so 2 bytes give a counter's value or a timer's 16-bit value
  // and 4 bytes a timer's whole value. The amount is checked by the merge.
  s7::S7DataItem one;
  one.Area = item.Area;
  one.WordLen = item.Area;
  one.Start = item.Start;
  one.Amount = 1;
  one.Data.assign(static_cast<size_t>(s7::replyElementSize(item.Area)), 0);
  auto res = client_->AGReadMulti(std::span<s7::S7DataItem>(&one, 1), 1);
  if (!isOk(res.Err)) return res.Err;
  // A counter or timer the PLC does not have costs its tag, not the read.
  if (!one.Error.empty()) {
    item.Error = one.Error;
    return {};
  }
  const std::span<const uint8_t> value = std::span<const uint8_t>(one.Data).subspan(1);
  std::fill(item.Data.begin(), item.Data.end(), 0);
  const size_t n = std::min(value.size(), item.Data.size());
  std::copy(value.end() - static_cast<std::ptrdiff_t>(n), value.end(),
            item.Data.end() - static_cast<std::ptrdiff_t>(n));
  item.Error.clear();
  return {};
}

core::Error PlcConnection::readAlone(s7::S7DataItem& item) {
  const int size = std::max(s7::dataSizeByte(item.WordLen), 1);
  s7::Bytes buffer(static_cast<size_t>(item.Amount) * static_cast<size_t>(size), 0);
  // Multi-read items address bits; the area read takes the byte address.
  auto err = client_->AGReadArea(item.Area, item.DBNumber, item.Start / 8, item.Amount, item.WordLen, buffer);
  if (!isOk(err)) {
    // The PLC refused the item: the tag fails as in a multi-item read. Any
    // other failure (transport, malformed reply) ends the read.
    if (!itemFailure(err)) return err;
    item.Error = err.Message();
    return {};
  }
  std::copy_n(buffer.begin(), std::min(buffer.size(), item.Data.size()), item.Data.begin());
  item.Error.clear();
  return {};
}

core::Error PlcConnection::write(std::vector<s7::S7DataItem>& items, const std::vector<size_t>& jobSizes,
                                 size_t* itemsAnswered) {
  core::MutexLock lock(mu_);
  size_t at = 0;
  *itemsAnswered = 0;
  for (size_t n : jobSizes) {
    if (at + n > items.size()) return s7::NewError(s7::errCliInvalidParams);
    auto err = client_->AGWriteMulti(std::span<s7::S7DataItem>(items).subspan(at, n), static_cast<int>(n));
    if (!isOk(err)) return err;
    at += n;
    *itemsAnswered = at;
  }
  return {};
}

}  // namespace plc_driver
