// The connection registry: opening every key at start, reconnecting one key
// from a poll, closing everything on a restart.
#include <algorithm>
#include <unordered_set>

#include "codec/log.h"
#include "plc_driver/s7_driver.h"
#include "s7/connect_many.h"
#include "sdk/logger/logger.h"

namespace plc_driver {
namespace {

S7Driver::ConnectionSettings configOf(const models::Settings& s) {
  return {s.Ip,
          s.Port,
          s.LocalTsapInt,
          s.RemoteTsapInt,
          std::chrono::seconds(s.Timeout),
          std::chrono::seconds(s.IdleTimeout)};
}

core::Result<std::shared_ptr<PlcConnection>> open(const S7Driver::ConnectionSettings& c,
                                                  std::shared_ptr<s7::AbortSignal> gen,
                                                  std::shared_ptr<core::TimerQueue> idleQueue) {
  return OpenPlcConnection(c.Ip, static_cast<int>(c.Port), static_cast<int>(c.LocalTsapInt),
                           static_cast<int>(c.RemoteTsapInt), c.Timeout, c.IdleTimeout, std::move(gen),
                           std::move(idleQueue));
}

}  // namespace

std::string connectionKey(const models::Device& d) {
  const auto& s = d.DeviceConfig.Settings;
  // PLCs behind one address on forwarded ports must not share a connection:
  // one device's reads and writes would reach the other PLC. The standard
  // port keeps the plain form.
  if (s.Port != 0 && s.Port != 102) return fmt::format("{}:{}${}${}", s.Ip, s.Port, s.LocalTsap, s.RemoteTsap);
  return fmt::format("{}${}${}", s.Ip, s.LocalTsap, s.RemoteTsap);
}

std::vector<S7Driver::KeyToConnect> S7Driver::keysOf(const core::Context& ctx,
                                                     const std::vector<models::Device>& devices) {
  auto log = logger::WithContext(ctx);
  std::vector<KeyToConnect> keys;  // first device of a key decides its parameters
  std::unordered_set<std::string> seen;
  for (const auto& d : devices) {
    log.Infof("初始化连接: 设备={} 开始连接....", d.Id);
    std::string key = connectionKey(d);
    if (!seen.insert(key).second) {
      log.Infof("初始化连接: 设备={} key已存在({})", d.Id, key);
      continue;
    }
    keys.push_back(KeyToConnect{std::move(key), configOf(d.DeviceConfig.Settings), false});
  }
  // Each key is held as being connected until its attempt ended, so a poll
  // that comes first skips its period instead of opening a second one.
  for (auto& k : keys) k.held = attempts_.TryHold(k.key);
  return keys;
}

void S7Driver::ConnectAll(const core::Context& ctx, const std::vector<models::Device>& devices,
                          std::shared_ptr<s7::AbortSignal> gen) {
  connectKeys(ctx, keysOf(ctx, devices), gen ? std::move(gen) : generation());
}

void S7Driver::connectInBackground(const core::Context& ctx, const std::vector<models::Device>& devices,
                                   std::shared_ptr<s7::AbortSignal> gen) {
  joinConnecting();
  auto keys = std::make_shared<const std::vector<KeyToConnect>>(keysOf(ctx, devices));
  try {
    connecting_ = starter_([this, ctx, keys, gen] { connectKeys(ctx, *keys, gen); });
  } catch (const std::exception& e) {
    // Like a failed connect: each key's first poll connects it.
    for (const auto& k : *keys) {
      logger::WithContext(ctx).Errorf("初始化连接: 连接key:{} 创建连接线程失败:{}", k.key, e.what());
      if (k.held) attempts_.Release(k.key);
    }
  }
}

void S7Driver::connectKeys(const core::Context& ctx, const std::vector<KeyToConnect>& keys,
                           const std::shared_ptr<s7::AbortSignal>& gen) {
  // Every key's attempt at once on this one thread, each with a socket of
  // its own: a PLC that never answers holds up no other key, however many
  // such PLCs there are, and thousands of keys do not mean thousands of
  // threads.
  std::vector<const KeyToConnect*> attempted;
  std::vector<std::shared_ptr<s7::TCPClientHandler>> transports;
  std::vector<s7::TCPClientHandler*> connecting;
  for (const auto& k : keys) {
    // A poll's reconnect of the key is already under way.
    if (!k.held) continue;
    logger::WithContext(ctx).Infof("初始化连接: 连接key:{}", k.key);
    const ConnectionSettings& c = k.settings;
    transports.push_back(NewPlcTransport(c.Ip, static_cast<int>(c.Port), static_cast<int>(c.LocalTsapInt),
                                         static_cast<int>(c.RemoteTsapInt), c.Timeout, c.IdleTimeout, gen, idleQueue_));
    connecting.push_back(transports.back().get());
    attempted.push_back(&k);
  }
  s7::ConnectMany(connecting, [&](size_t i, const core::Error& err) {
    const KeyToConnect& k = *attempted[i];
    // Released as soon as this key's attempt ended: its polls go on at once.
    ConnectAttempts::Holding release(attempts_, k.key);
    auto transport = std::move(transports[i]);
    if (!err) {
      connections_.Store(k.key, PlcConnectionOver(std::move(transport)));
      return;
    }
    if (gen->Aborted()) {
      logger::WithContext(ctx).Debugf("初始化连接: 连接key:{} 新配置已到达,连接中止", k.key);
      return;
    }
    const ConnectionSettings& c = k.settings;
    codec::LogDetailError(ctx, err,
                          fmt::format("初始化连接: ip={},localTsap={},remoteTsap={} 客户端链接失败", c.Ip,
                                      c.LocalTsapInt, c.RemoteTsapInt));
  });
}

std::shared_ptr<PlcConnection> S7Driver::connectionFor(const core::Context& ctx, const models::Device& device,
                                                       const std::string& key) {
  if (auto conn = connections_.Load(key)) return conn;
  // Opened at this moment (the configuration just arrived, or a poll is
  // reconnecting): the attempt ends within the device's time-out.
  const auto timeout = std::chrono::seconds(std::max<int64_t>(device.DeviceConfig.Settings.Timeout, 1));
  attempts_.WaitEnded(ctx, key, core::Clock::now() + timeout + std::chrono::seconds(1));
  return connections_.Load(key);
}

core::Error S7Driver::Reconnect(const core::Context& ctx, const models::Device& device,
                                std::shared_ptr<s7::AbortSignal> gen) {
  if (!gen) gen = generation();
  auto log = logger::WithContext(ctx);
  std::string key = connectionKey(device);
  log.Infof("连接重连: 设备={} key={}", device.Id, key);
  if (!attempts_.TryHold(key)) {
    log.Infof("连接重连: key={}正在重连", key);
    return {};
  }
  ConnectAttempts::Holding release(attempts_, key);
  // A device sharing the key may have reconnected between our lookup and
  // taking the slot; a second connection would replace that one in the
  // registry and leave it open on the PLC until its idle time.
  if (connections_.Load(key)) return {};

  auto cfg = configOf(device.DeviceConfig.Settings);
  auto h = open(cfg, gen, idleQueue_);
  if (!h.ok()) {
    if (gen->Aborted()) {
      log.Debugf("连接重连: 设备={} key={} 新配置已到达,连接中止", device.Id, key);
      return {};
    }
    codec::LogDetailError(ctx, h.error(),
                          fmt::format("连接重连: ip={},localTsap={},remoteTsap={} 客户端链接失败,等待下次重试", cfg.Ip,
                                      cfg.LocalTsapInt, cfg.RemoteTsapInt));
    return h.error();
  }
  log.Infof("连接重连: 设备:{} key: {}重连成功", device.Id, key);
  connections_.Store(key, *h);
  return {};
}

void S7Driver::closeAll(const core::Context& ctx) {
  for (auto& [key, h] : connections_.TakeAll()) {
    if (!h->hasTransport()) continue;
    if (auto err = h->closeNow()) {
      codec::LogDetailError(ctx, err, fmt::format("驱动重启: key={},连接关闭失败", key));
    } else {
      logger::WithContext(ctx).Debugf("驱动重启: key={},连接关闭", key);
    }
  }
  attempts_.Clear();
}

}  // namespace plc_driver
