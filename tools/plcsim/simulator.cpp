/*
 * Answers S7 clients over TCP: an accept thread starts a thread per connection, which joins frames
 * into a PDU, lets AnswerJob work on the memory image and sends the reply through the fault in
 * force. The statistics lock is taken last, inside the memory or connection lock, so code holding
 * it must take neither of those. Connection threads stay off the connection lock, because Stop and
 * reapLocked join them while holding it. Start and Stop use the listener without a lock, so calls
 * to them must not overlap.
 */
#include "simulator.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "cotp.h"
#include "reader.h"

namespace plcsim {
namespace {

bool readExact(int fd, uint8_t* out, size_t n) {
  while (n > 0) {
    // recv may return less than asked; a closed peer, an error or Stop's shutdown ends in false.
    ssize_t got = ::recv(fd, out, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool sendAll(int fd, std::span<const uint8_t> data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE,
    // which would end the test process.
    ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data = data.subspan(static_cast<size_t>(sent));
  }
  return true;
}

// One TPKT frame, whole; nullopt on end of stream or a frame no PLC would take
// (wrong version, length under a COTP header or above our limit).
std::optional<Bytes> readFrame(int fd) {
  Bytes frame(kTpktHeader);
  if (!readExact(fd, frame.data(), kTpktHeader)) return std::nullopt;
  Reader r(frame);
  auto version = r.U8();
  r.Skip(1);
  auto length = r.U16();
  // The length counts the 4-byte TPKT header too: 22 leaves 18 bytes to read. The lower bound also
  // keeps the subtraction below from wrapping.
  if (version != 3 || !length || *length < kDataHeader || *length > kMaxFrame) return std::nullopt;
  frame.resize(*length);
  if (!readExact(fd, frame.data() + kTpktHeader, *length - kTpktHeader)) return std::nullopt;
  return frame;
}

bool matches(FaultTarget on, FaultTarget what) {
  switch (on) {
    case FaultTarget::Any: return true;
    case FaultTarget::ReadWrite: return what == FaultTarget::Read || what == FaultTarget::Write;
    default: return on == what;
  }
}

FaultTarget targetOf(JobKind kind) {
  switch (kind) {
    case JobKind::Setup: return FaultTarget::Setup;
    case JobKind::Read: return FaultTarget::Read;
    case JobKind::Write: return FaultTarget::Write;
    case JobKind::Other: break;
  }
  return FaultTarget::Any;  // hit only by faults aimed at every request
}

}  // namespace

PlcSimulator::PlcSimulator(Options options) : options_(std::move(options)) {
  const Bytes& v = *options_.memory.Find(area::kDB, Memory::kVMemoryDB);
  for (size_t at : options_.memory.Plc().readCounters) {
    ReadCounterLog log;
    log.at = at;
    // Counters are big-endian: bytes 00 00 01 02 start the log at 258. A counter that would run
    // past the end of V memory keeps next at 0.
    if (at + 4 <= v.size())
      log.next = uint32_t(v[at]) << 24 | uint32_t(v[at + 1]) << 16 | uint32_t(v[at + 2]) << 8 | v[at + 3];
    stats_.readCounters.push_back(std::move(log));
  }
}

PlcSimulator::~PlcSimulator() { Stop(); }

// Takes the first resolved address that can be bound and listened on. A failure leaves listenFd_
// at -1, so Start may be tried again; it may also follow a Stop, which is why stopping_ is cleared
// before the thread starts.
core::Error PlcSimulator::Start() {
  if (listenFd_ >= 0) return core::New("plcsim: already started");
  if (options_.pdu < kMinPdu || options_.pdu > kMaxPdu)
    return core::Errorf("plcsim: pdu {} is not within {}..{}", options_.pdu, kMinPdu, kMaxPdu);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(options_.port);
  if (int rc = ::getaddrinfo(options_.host.c_str(), service.c_str(), &hints, &res); rc != 0)
    return core::Errorf("plcsim: resolve {}: {}", options_.host, ::gai_strerror(rc));
  std::string lastError = "no address";
  for (addrinfo* a = res; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 64) == 0) {
      listenFd_ = fd;
      break;
    }
    // Read errno before close, which may overwrite it.
    lastError = std::strerror(errno);
    ::close(fd);
  }
  ::freeaddrinfo(res);
  if (listenFd_ < 0) return core::Errorf("plcsim: listen on {}:{}: {}", options_.host, options_.port, lastError);
  // With port 0 the system picks the port, so the socket is asked which one it got.
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &len);
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  stopping_ = false;
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return {};
}

// Does nothing when not started or already stopped, so the destructor may follow an explicit call.
// Joining the accept thread first means conns_ no longer grows while it is emptied.
void PlcSimulator::Stop() {
  if (listenFd_ < 0) return;
  {
    // Set under stopMu_ so that a pause that has tested the flag but is not yet asleep cannot miss
    // the wake-up.
    std::lock_guard lk(stopMu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptThread_.joinable()) acceptThread_.join();
  ::close(listenFd_);
  listenFd_ = -1;
  std::lock_guard lk(connMu_);
  // Shut down every socket before the first join, so that threads blocked on their peers end
  // together instead of one by one.
  for (auto& c : conns_) ::shutdown(c->fd, SHUT_RDWR);
  for (auto& c : conns_) {
    if (c->thread.joinable()) c->thread.join();
    ::close(c->fd);
  }
  conns_.clear();
}

// The caller holds connMu_. A thread sets done after serve has returned, so the join waits only
// for its last statistics update.
void PlcSimulator::reapLocked() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if ((*it)->done) {
      (*it)->thread.join();
      ::close((*it)->fd);
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

void PlcSimulator::acceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: give finished connections a moment to go.
        std::lock_guard lk(connMu_);
        reapLocked();
        ::poll(nullptr, 0, 10);
        continue;
      }
      // A connection that failed before we took it is no reason to stop.
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO || errno == EPERM) continue;
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lk(connMu_);
    reapLocked();
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Finished connections were reaped just above and do not count here. With a limit of 8, the
    // ninth live client is closed at once.
    if (options_.maxConnections > 0 && conns_.size() >= options_.maxConnections) {
      // No connection resource left: the PLC drops the client before any
      // COTP exchange, so its connect fails.
      ::close(fd);
      bumpStats([](Stats& s) { ++s.refusedConnections; });
      continue;
    }
    auto conn = std::make_unique<Connection>();
    conn->fd = fd;
    Connection* raw = conn.get();
    conns_.push_back(std::move(conn));
    // Counted before the thread exists: if the thread's decrement came first, the unsigned count
    // would wrap.
    bumpStats([](Stats& s) { ++s.openConnections; });
    // connMu_ is still held, so the thread member is assigned before reapLocked can see done and
    // join it. The raw pointer stays valid because an entry is erased only after its join.
    raw->thread = std::thread([this, raw] {
      serve(*raw);
      // The descriptor stays open until the owner joins us, so Stop never
      // shuts down a number that was reused meanwhile.
      ::shutdown(raw->fd, SHUT_RDWR);
      // Done before the count drops: once a test sees the connection gone,
      // its resource is free for the next client.
      raw->done = true;
      bumpStats([](Stats& s) { --s.openConnections; });
    });
  }
}

void PlcSimulator::serve(Connection& c) {
  Session session{options_.pdu, options_.pdu, {}};
  bool connected = false;
  Bytes pending;           // data units of a PDU that is not complete yet
  size_t pendingWire = 0;  // their frames' bytes, headers included
  while (!stopping_) {
    auto frame = readFrame(c.fd);
    if (!frame) return;
    Reader r(*frame);
    r.Skip(kTpktHeader);
    auto li = r.U8();
    auto type = r.U8();
    // The COTP length indicator does not count itself: 4 TPKT bytes, the indicator and li more
    // bytes make up the headers. With li 2 the payload starts at offset 7.
    if (!li || !type || size_t{*li} + 5 > frame->size()) return;
    switch (*type & 0xF0) {
      case kCotpCR: {
        auto cc = ConnectConfirm(*frame);
        if (!cc) return;
        bumpStats([](Stats& s) { ++s.connects; });
        if (!deliver(c.fd, FaultTarget::Connect, std::move(*cc))) return;
        connected = true;
        pending.clear();
        pendingWire = 0;
        break;
      }
      case kCotpDT: {
        auto eot = r.U8();
        if (!connected || *li < 2 || !eot) return;
        std::span<const uint8_t> payload(frame->data() + 5 + *li, frame->size() - 5 - *li);
        pending.insert(pending.end(), payload.begin(), payload.end());
        pendingWire += frame->size();
        if (pending.size() > kMaxFrame) return;
        // The top bit marks the last unit of a PDU; without it the loop goes on collecting, up to
        // the size limit above.
        if ((*eot & 0x80) == 0 || pending.empty()) break;
        // The CPU works on this job before it reads the next one from the
        // connection, so a client's requests queue behind its delay.
        std::chrono::microseconds delay;
        {
          std::lock_guard lk(memMu_);
          // Copied out so that the wait below does not hold the memory lock and stall other
          // connections or the test's own access.
          delay = options_.memory.Plc().replyDelay;
        }
        if (delay.count() > 0 && !pause(delay)) return;
        JobReply job;
        {
          std::lock_guard lk(memMu_);
          job = AnswerJob(pending, session, options_.memory);
          // Under the memory lock: no snapshot of the statistics shows a
          // counter moved on without the read that moved it.
          if (!job.counted.empty()) {
            bumpStats([&](Stats& s) {
              for (const CountedRead& taken : job.counted) {
                for (auto& log : s.readCounters) {
                  if (log.at != taken.at) continue;
                  // A read that took 41 leaves next at 42 and keeps 41 in sending until
                  // settleCounted removes it.
                  log.next = taken.value + 1;
                  log.sending.push_back(taken.value);
                }
              }
            });
          }
        }
        pending.clear();
        Bytes reply = job.s7.empty() ? Bytes{} : DataFrame(job.s7);
        // Recorded before the reply goes out, so a client that has its answer finds it counted.
        // Jobs that are dropped or get no reply count as well.
        record(job.kind, job.items, std::exchange(pendingWire, 0), reply.size());
        if (job.drop) return;
        if (reply.empty()) break;
        bool asBuilt = false;
        const bool keep = deliver(c.fd, targetOf(job.kind), std::move(reply), &asBuilt);
        // Settled before the connection may close, or the values would stay listed as on their
        // way.
        if (!job.counted.empty()) settleCounted(job.counted, asBuilt);
        if (!keep) return;
        break;
      }
      default:  // disconnect request or a PDU type a PLC does not serve here
        return;
    }
  }
}

// Claims one hit and copies the fault out, so deliver can wait or send without faultMu_. With
// after 2 and times 1, two matching replies pass, the third is hit and the fault clears; a
// negative times is not counted down.
bool PlcSimulator::takeFault(FaultTarget target, Fault& out, uint64_t& seed) {
  std::lock_guard lk(faultMu_);
  if (fault_.kind == FaultKind::None || !matches(fault_.on, target)) return false;
  if (fault_.after > 0) {
    --fault_.after;
    return false;
  }
  out = fault_;
  seed = garbageSeed_++;
  if (fault_.times > 0 && --fault_.times == 0) fault_ = Fault{};
  return true;
}

bool PlcSimulator::pause(std::chrono::microseconds d) {
  std::unique_lock lk(stopMu_);
  // wait_for returns the predicate's value, so true means stopping and is inverted for the caller.
  return !stopCv_.wait_for(lk, d, [this] { return stopping_.load(); });
}

// Only the path without a fault can set asBuilt to true; a latency fault sends the same bytes but
// late, and leaves it false. Cases that break out of the switch share the send at the end.
bool PlcSimulator::deliver(int fd, FaultTarget target, Bytes frame, bool* asBuilt) {
  Fault f;
  uint64_t seed = 0;
  if (!takeFault(target, f, seed)) {
    const bool sent = sendAll(fd, frame);
    if (asBuilt) *asBuilt = sent;
    return sent;
  }
  // Offsets of the S7 header inside a data frame.
  constexpr size_t s7 = kDataHeader;
  // The size test makes the fixed offsets below valid. A connect confirm is not a data frame, so
  // faults that edit the S7 part pass it unchanged.
  bool isData = frame.size() >= s7 + kHeaderSize && frame[5] == kCotpDT;
  switch (f.kind) {
    case FaultKind::None: break;
    case FaultKind::Latency:
      if (!pause(f.delay)) return false;
      break;
    case FaultKind::NoAnswer: return true;
    case FaultKind::Drop: return false;
    case FaultKind::Truncate:
      // With keepBytes 20 a 40-byte reply shrinks to 20. A value under the data header is raised
      // to it, and one above the frame size leaves the frame whole.
      frame.resize(std::clamp(f.keepBytes, kDataHeader, frame.size()));
      PatchTpktLength(frame);
      break;
    case FaultKind::Garbage: {
      // The low bit is forced on because xorshift would stay at zero if it started there.
      uint64_t x = seed * 0x9E3779B97F4A7C15ull | 1;  // xorshift: noise that differs per reply
      for (size_t i = kTpktHeader; i < frame.size(); ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        frame[i] = static_cast<uint8_t>(x);
      }
      if (frame.size() > s7 && frame[s7] == 0x32) frame[s7] = 0xCD;  // never an S7 header
      break;
    }
    case FaultKind::CotpFrames:
      for (int i = 0; i < f.cotpFrames; ++i)
        if (!sendAll(fd, CotpOnlyFrame())) return false;
      break;
    case FaultKind::HeaderError:
      if (isData) {
        frame[s7 + kHeaderErrorClass] = static_cast<uint8_t>(f.errorWord >> 8);
        frame[s7 + kHeaderErrorClass + 1] = static_cast<uint8_t>(f.errorWord);
      }
      break;
    case FaultKind::WrongItemCount:
      // The count is the second parameter byte and wraps within it: 1 with a delta of 1 becomes 2,
      // 0 with a delta of -1 becomes 255.
      if (isData && frame.size() >= s7 + kHeaderSize + 2)
        frame[s7 + kHeaderSize + 1] = static_cast<uint8_t>(frame[s7 + kHeaderSize + 1] + f.itemCountDelta);
      break;
    case FaultKind::ItemCode:
      if (isData && frame.size() >= s7 + kHeaderSize + 3) frame[s7 + kHeaderSize + 2] = f.itemCode;
      break;
    // At least one byte is held back even when keepBytes exceeds the reply: a 15-byte frame with
    // keepBytes 20 sends 14.
    case FaultKind::DropMidReply:
      // A peer that resets while writing: the TPKT header promises more than arrives.
      sendAll(fd, std::span<const uint8_t>(frame).first(std::min(f.keepBytes, frame.size() - 1)));
      return false;
    case FaultKind::WrongPduRef:
      if (isData) {
        // The sum wraps at 16 bits: 0xFFFF with a delta of 1 goes out as 0x0000.
        const auto ref =
            static_cast<uint16_t>((frame[s7 + kPduRefAt] << 8 | frame[s7 + kPduRefAt + 1]) + f.pduRefDelta);
        frame[s7 + kPduRefAt] = static_cast<uint8_t>(ref >> 8);
        frame[s7 + kPduRefAt + 1] = static_cast<uint8_t>(ref);
      }
      break;
  }
  return sendAll(fd, frame);
}

// Runs change under statsMu_, which is not recursive, so change must not call anything that locks
// the statistics. Notifying after the unlock spares waiters from waking onto a held lock.
void PlcSimulator::bumpStats(const std::function<void(Stats&)>& change) {
  {
    std::lock_guard lk(statsMu_);
    change(stats_);
  }
  statsCv_.notify_all();
}

void PlcSimulator::record(JobKind kind, size_t items, size_t requestBytes, size_t replyBytes) {
  const auto now = std::chrono::steady_clock::now();
  bumpStats([&](Stats& s) {
    auto bounded = [](auto& d, auto v) {
      d.push_back(v);
      if (d.size() > kItemHistory) d.pop_front();
    };
    // Item count and time are pushed and trimmed together, which keeps the two deques paired index
    // by index.
    auto keep = [&](std::deque<size_t>& d, std::deque<std::chrono::steady_clock::time_point>& at) {
      bounded(d, items);
      bounded(at, now);
    };
    switch (kind) {
      case JobKind::Setup: ++s.setup; break;
      case JobKind::Read:
        ++s.read;
        keep(s.readItems, s.readTimes);
        bounded(s.readRequestBytes, requestBytes);
        bounded(s.readReplyBytes, replyBytes);
        break;
      case JobKind::Write:
        ++s.write;
        keep(s.writeItems, s.writeTimes);
        break;
      case JobKind::Other: ++s.other; break;
    }
  });
}

void PlcSimulator::settleCounted(const std::vector<CountedRead>& counted, bool asBuilt) {
  bumpStats([&](Stats& s) {
    for (const CountedRead& c : counted) {
      for (auto& log : s.readCounters) {
        if (log.at != c.at) continue;
        std::erase(log.sending, c.value);
        if (asBuilt) continue;
        log.spoilt.push_back(c.value);
        if (log.spoilt.size() > kItemHistory) log.spoilt.pop_front();
      }
    }
  });
}

void PlcSimulator::SetFault(Fault fault) {
  std::lock_guard lk(faultMu_);
  // takeFault counts down only a positive times, so a 0 left in place would hit without end.
  if (fault.times == 0) fault.kind = FaultKind::None;
  fault_ = fault;
}

Stats PlcSimulator::GetStats() const {
  std::lock_guard lk(statsMu_);
  return stats_;
}

void PlcSimulator::ResetStats() {
  bumpStats([](Stats& s) {
    // Connections still open will decrement this count when they end; restarting from 0 would make
    // it wrap.
    uint64_t open = s.openConnections;
    auto counters = std::move(s.readCounters);
    s = Stats{};
    s.openConnections = open;
    // Where the counters stand and the replies on their way stay true.
    for (auto& log : counters) log.spoilt.clear();
    s.readCounters = std::move(counters);
  });
}

// pred runs under statsMu_, so it must not call GetStats or anything else that locks the
// statistics. It is tested before the first wait: a condition that already holds returns at once,
// even with a zero timeout.
bool PlcSimulator::WaitFor(const std::function<bool(const Stats&)>& pred, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(statsMu_);
  return statsCv_.wait_for(lk, timeout, [&] { return pred(stats_); });
}

// This and the accessors below hold memMu_ for the whole call, as AnswerJob's caller does, so
// neither side sees a value half changed.
core::Result<Bytes> PlcSimulator::ReadBytes(uint8_t area, uint16_t db, size_t start, size_t n) const {
  std::lock_guard lk(memMu_);
  return options_.memory.Read(area, db, start, n);
}

core::Error PlcSimulator::WriteBytes(uint8_t area, uint16_t db, size_t start, std::span<const uint8_t> data) {
  std::lock_guard lk(memMu_);
  return options_.memory.Write(area, db, start, data);
}

core::Result<bool> PlcSimulator::ReadBit(uint8_t area, uint16_t db, size_t byte, unsigned bit) const {
  std::lock_guard lk(memMu_);
  return options_.memory.ReadBit(area, db, byte, bit);
}

core::Error PlcSimulator::WriteBit(uint8_t area, uint16_t db, size_t byte, unsigned bit, bool on) {
  std::lock_guard lk(memMu_);
  return options_.memory.WriteBit(area, db, byte, bit, on);
}

core::Result<Counter> PlcSimulator::ReadCounter(size_t index) const {
  std::lock_guard lk(memMu_);
  const auto& cs = options_.memory.Counters();
  if (index >= cs.size()) return core::Errorf("plcsim: counter {} does not exist", index);
  return cs[index];
}

core::Error PlcSimulator::WriteCounter(size_t index, Counter value) {
  std::lock_guard lk(memMu_);
  auto& cs = options_.memory.Counters();
  if (index >= cs.size()) return core::Errorf("plcsim: counter {} does not exist", index);
  cs[index] = value;
  return {};
}

core::Result<Timer> PlcSimulator::ReadTimer(size_t index) const {
  std::lock_guard lk(memMu_);
  const auto& ts = options_.memory.Timers();
  if (index >= ts.size()) return core::Errorf("plcsim: timer {} does not exist", index);
  return ts[index];
}

core::Error PlcSimulator::WriteTimer(size_t index, Timer value) {
  std::lock_guard lk(memMu_);
  // The reference is used only under the lock; an index equal to size() is already out of range
  // and changes nothing.
  auto& ts = options_.memory.Timers();
  if (index >= ts.size()) return core::Errorf("plcsim: timer {} does not exist", index);
  ts[index] = value;
  return {};
}

}  // namespace plcsim
