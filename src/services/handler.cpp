/*
 * Holds the live PLC connections and runs the reads and writes on them. NewS7Handler yields a
 * handler only once its transport has connected; the registry then shares it by key among threads.
 * Each handler has one mutex that read and write hold for their whole exchange, so requests on one
 * connection never interleave. The registry's own mutex guards just the map and is never held
 * during network traffic.
 */
#include "services/handler.h"

#include <map>

#include "sdk/core/format.h"
#include "sdk/logger/logger.h"
#include "utils/value2byte.h"

namespace services {
namespace {

std::string formatItems(const std::vector<s7::S7DataItem>& batch) {
  std::string out = "[";
  for (size_t i = 0; i < batch.size(); ++i) {
    if (i) out.push_back(' ');
    out += utils::FormatItem(batch[i]);
  }
  return out + "]";
}

bool counterOrTimer(int area) { return area == 30 || area == 31; }

}  // namespace

// The area codes a read accepts; read checks every item against them before it sends anything.
bool allowedArea(int area) {
  switch (area) {
    case 4: case 5: case 6: case 7: case 30: case 31: case 129: case 130: case 131: case 132: return true;
    default: return false;
  }
}

// Connects before returning. On failure the caller gets the error and no handler, and the
// transport is released with its last reference.
core::Result<std::shared_ptr<S7Handler>> NewS7Handler(const std::string& ip, int port, int localTsap, int remoteTsap,
                                                      std::chrono::seconds timeout, std::chrono::seconds idleTimeout,
                                                      std::shared_ptr<s7::AbortSignal> abort,
                                                      core::ThreadStarter starter) {
  std::shared_ptr<s7::TCPClientHandler> transport = s7::NewTCPClientHandler(ip, port, localTsap, remoteTsap);
  transport->Timeout = timeout;
  transport->IdleTimeout = idleTimeout;
  transport->Abort = std::move(abort);
  transport->Starter = std::move(starter);
  if (auto err = transport->Connect()) return err;
  auto h = std::make_shared<S7Handler>();
  h->Client = s7::NewClient(transport);
  // The move must come after NewClient, which needs the pointer too. Handler keeps the transport
  // reachable, so that the owner can close the connection.
  h->Handler = std::move(transport);
  return h;
}

// Fills Data and Error of the caller's items in place. The first failing request ends the read, so
// items handled before it keep their new data while later ones stay untouched.
core::Error S7Handler::read(const core::Context& ctx, const std::vector<s7::S7DataItem*>& items,
                            const std::string& deviceId, const std::function<int64_t()>& group) {
  std::lock_guard lock(mu);
  const auto begin = std::chrono::steady_clock::now();
  auto log = logger::WithContext(ctx);

  std::map<std::string, std::vector<s7::S7DataItem*>> groups;
  for (auto* item : items) {
    if (!allowedArea(item->Area)) {
      std::string text = fmt::format("数据点区域错误:{}", utils::FormatItem(*item));
      log.Errorf("{}", text);
      return core::New(text);
    }
    // Items are requested together only when area, DB and amount agree. Area 132, DB 5, amount 2
    // gives the key "84#5#2", the area being in hex.
    groups[fmt::format("{:x}#{}#{}", item->Area, item->DBNumber, item->Amount)].push_back(item);
  }

  // Asked once per read: the limit is a configuration lookup, too dear for
  // every item of every poll.
  const int64_t limit = group();
  // The hex dumps are built only when they will be written.
  const bool debug = log.IsLevelEnabled(logger::Level::Debug);
  size_t count = 0;
  for (auto& [key, members] : groups) {
    // The area is part of the key, so the first member speaks for the whole group.
    if (counterOrTimer(members.front()->Area)) {
      // Timers too go through the counter read, as the PLC family expects.
      for (auto* item : members) {
        auto err = Client->AGReadCT(item->Start, item->Amount, item->Data);
        if (!isOk(err)) return err;
        ++count;
      }
      continue;
    }
    s7::S7DataItemList list{members};
    s7::Sort(list);
    std::vector<s7::S7DataItem> batch;
    std::vector<s7::S7DataItem*> origins;
    for (size_t i = 0; i < list.Items.size(); ++i) {
      // AGReadMulti works on a contiguous vector of items, so each one is copied in. Its pointer
      // goes to the same index in origins, which is how the results find their way back.
      batch.push_back(*list.Items[i]);
      origins.push_back(list.Items[i]);
      const bool last = i + 1 == list.Items.size();
      // A batch goes out once it holds limit + 1 items, or at the end of the group. With limit 19,
      // 45 items go as 20, 20 and 5; a limit of zero or less sends them one by one.
      if (static_cast<int64_t>(batch.size()) <= limit && !last) continue;

      auto res = Client->AGReadMulti(batch, static_cast<int>(batch.size()));
      const bool ok = isOk(res.Err);
      if (!ok && res.Err.Message() == "reqAmount!=resAmount") {
        log.Errorf("设备={} dataItem:{} request:{} response:{}", deviceId, formatItems(batch), core::Hex(res.Request),
                   core::Hex(res.Reply));
      } else if (ok && debug) {
        log.Debugf("设备={} dataItem:{} request:{} response:{}", deviceId, formatItems(batch), core::Hex(res.Request),
                   core::Hex(res.Reply));
      }
      // The batch is cleared below, so its results move out.
      for (size_t j = 0; j < batch.size(); ++j) {
        // Results are handed back before the error check below, so a failed batch still passes its
        // per-item errors to the caller.
        origins[j]->Data = std::move(batch[j].Data);
        origins[j]->Error = std::move(batch[j].Error);
      }
      if (!ok) return res.Err;
      count += batch.size();
      batch.clear();
      origins.clear();
    }
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
  log.Debugf("设备={} 应读取items数:{},实际读取items:{},用时:{}ms", deviceId, items.size(), count, ms.count());
  return {};
}

// Sends all items in one call, without the batching that read does. Waits for a running read, as
// both take the same lock.
core::Error S7Handler::write(std::vector<s7::S7DataItem>& items) {
  std::lock_guard lock(mu);
  auto err = Client->AGWriteMulti(items, static_cast<int>(items.size()));
  return isOk(err) ? core::Error() : err;
}

// The caller gets shared ownership, so a handler stays alive in its hands even if it is removed
// from the map meanwhile.
std::shared_ptr<S7Handler> HandlerRegistry::Load(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : it->second;
}

// Replaces any handler under the key without closing it.
void HandlerRegistry::Store(const std::string& key, std::shared_ptr<S7Handler> h) {
  std::lock_guard lock(mu_);
  map_.insert_or_assign(key, std::move(h));
}

// Removes the entry only if it is still this very handler. If a poll fails on an old connection
// after a reconnect stored a new one, the pointers differ and the new one stays.
bool HandlerRegistry::DeleteIf(const std::string& key, const std::shared_ptr<S7Handler>& h) {
  std::lock_guard lock(mu_);
  auto it = map_.find(key);
  if (it == map_.end() || it->second != h) return false;
  map_.erase(it);
  return true;
}

// Copying and clearing happen under one lock, so no handler stored in between can be lost. Closing
// them is left to the caller.
std::vector<std::pair<std::string, std::shared_ptr<S7Handler>>> HandlerRegistry::TakeAll() {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, std::shared_ptr<S7Handler>>> out(map_.begin(), map_.end());
  map_.clear();
  return out;
}

size_t HandlerRegistry::Size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

}  // namespace services
