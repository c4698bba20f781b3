#pragma once
// A raw ISO-on-TCP peer for driving the simulator byte by byte, plus builders
// for the request frames and a parser for read replies.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "plcsim/reader.h"

namespace plcsim::test {

using Bytes = std::vector<uint8_t>;

struct Item {
  uint8_t ts = 0x02;
  uint16_t amount = 1;
  uint16_t db = 0;
  uint8_t area = 0x84;
  uint32_t address = 0;  // bit address for byte areas, element number otherwise
};

struct WriteItem {
  Item item;
  uint8_t dataTs = 0x04;
  uint16_t length = 0;  // as declared in the data item header
  Bytes data;
};

inline void patchLength(Bytes& f) {
  f[2] = static_cast<uint8_t>(f.size() >> 8);
  f[3] = static_cast<uint8_t>(f.size());
}

inline Bytes ConnectRequest(uint16_t localTsap = 0x0101, uint16_t remoteTsap = 0x0201) {
  return {0x03,
          0x00,
          0x00,
          0x16,
          0x11,
          0xE0,
          0x00,
          0x00,
          0x00,
          0x01,
          0x00,
          0xC0,
          0x01,
          0x0A,
          0xC1,
          0x02,
          static_cast<uint8_t>(localTsap >> 8),
          static_cast<uint8_t>(localTsap),
          0xC2,
          0x02,
          static_cast<uint8_t>(remoteTsap >> 8),
          static_cast<uint8_t>(remoteTsap)};
}

// A data frame around an S7 PDU.
inline Bytes Data(std::span<const uint8_t> s7) {
  Bytes f(7 + s7.size());
  const uint8_t header[] = {0x03, 0x00, 0x00, 0x00, 0x02, 0xF0, 0x80};
  std::copy(std::begin(header), std::end(header), f.begin());
  std::copy(s7.begin(), s7.end(), f.begin() + 7);
  patchLength(f);
  return f;
}

inline Bytes JobHeader(uint16_t ref, size_t parlen, size_t datlen) {
  return {0x32,
          0x01,
          0x00,
          0x00,
          static_cast<uint8_t>(ref >> 8),
          static_cast<uint8_t>(ref),
          static_cast<uint8_t>(parlen >> 8),
          static_cast<uint8_t>(parlen),
          static_cast<uint8_t>(datlen >> 8),
          static_cast<uint8_t>(datlen)};
}

// A job PDU: header, parameter and data, sized once.
inline Bytes Job(uint16_t ref, std::span<const uint8_t> param, std::span<const uint8_t> data = {}) {
  Bytes header = JobHeader(ref, param.size(), data.size());
  Bytes s(header.size() + param.size() + data.size());
  auto at = std::copy(header.begin(), header.end(), s.begin());
  at = std::copy(param.begin(), param.end(), at);
  std::copy(data.begin(), data.end(), at);
  return s;
}

inline Bytes SetupPdu(uint16_t pdu, uint16_t ref = 0x0400) {
  const uint8_t param[] = {
      0xF0, 0x00, 0x00, 0x01, 0x00, 0x01, static_cast<uint8_t>(pdu >> 8), static_cast<uint8_t>(pdu)};
  return Job(ref, param);
}

inline void appendItem(Bytes& p, const Item& it) {
  p.insert(p.end(), {0x12, 0x0A, 0x10, it.ts, static_cast<uint8_t>(it.amount >> 8), static_cast<uint8_t>(it.amount),
                     static_cast<uint8_t>(it.db >> 8), static_cast<uint8_t>(it.db), it.area,
                     static_cast<uint8_t>(it.address >> 16), static_cast<uint8_t>(it.address >> 8),
                     static_cast<uint8_t>(it.address)});
}

inline Bytes ReadPdu(const std::vector<Item>& items, uint16_t ref = 0x0500) {
  Bytes param = {0x04, static_cast<uint8_t>(items.size())};
  for (const auto& it : items) appendItem(param, it);
  return Job(ref, param);
}

// Fill bytes follow odd data, after the last item too (some clients do so).
inline Bytes WritePdu(const std::vector<WriteItem>& items, uint16_t ref = 0x0500) {
  Bytes param = {0x05, static_cast<uint8_t>(items.size())};
  Bytes data;
  for (const auto& w : items) {
    appendItem(param, w.item);
    data.insert(data.end(), {0x00, w.dataTs, static_cast<uint8_t>(w.length >> 8), static_cast<uint8_t>(w.length)});
    data.insert(data.end(), w.data.begin(), w.data.end());
    if (w.data.size() % 2 == 1) data.push_back(0);
  }
  return Job(ref, param, data);
}

// Byte-area write item with the data transport a client uses for it.
inline WriteItem BytesWrite(uint8_t area, uint16_t db, uint32_t byte, Bytes data) {
  WriteItem w;
  w.item = Item{.ts = 0x02, .amount = static_cast<uint16_t>(data.size()), .db = db, .area = area, .address = byte * 8};
  w.dataTs = 0x04;
  w.length = static_cast<uint16_t>(data.size() * 8);
  w.data = std::move(data);
  return w;
}

struct ReplyItem {
  uint8_t code = 0;
  uint8_t ts = 0;
  uint16_t length = 0;
  Bytes data;
  bool operator==(const ReplyItem&) const = default;
};

// Walks the data items of a read reply frame the way a strict client does:
// fill bytes only between items, nothing left over. nullopt when the walk fails.
inline std::optional<std::vector<ReplyItem>> ParseReadReply(std::span<const uint8_t> frame) {
  Reader r(frame);
  if (!r.Skip(7 + 12)) return std::nullopt;
  auto func = r.U8();
  auto count = r.U8();
  if (func != 0x04 || !count) return std::nullopt;
  std::vector<ReplyItem> out;
  for (unsigned i = 0; i < *count; ++i) {
    ReplyItem it;
    auto code = r.U8();
    auto ts = r.U8();
    auto len = r.U16();
    if (!len) return std::nullopt;
    it.code = *code;
    it.ts = *ts;
    it.length = *len;
    size_t n = (it.ts == 0x04 || it.ts == 0x05) ? it.length / 8 : it.length;
    auto data = r.Take(n);
    if (!data) return std::nullopt;
    it.data.assign(data->begin(), data->end());
    if (n % 2 == 1 && i + 1 < *count && !r.Skip(1)) return std::nullopt;
    out.push_back(std::move(it));
  }
  if (r.Left() != 0) return std::nullopt;
  return out;
}

inline uint16_t U16At(std::span<const uint8_t> f, size_t off) {
  return off + 1 < f.size() ? static_cast<uint16_t>(f[off] << 8 | f[off + 1]) : 0xFFFF;
}

class RawPeer {
 public:
  // Upper bound for one reply, so a broken simulator fails a test instead of
  // hanging it; replies normally arrive in microseconds.
  static constexpr int kReplyBoundMs = 10000;

  explicit RawPeer(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawPeer() { ::close(fd_); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool connected() const { return connected_; }

  bool Send(std::span<const uint8_t> bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // The next whole TPKT frame; nullopt at end of stream (or past the bound).
  std::optional<Bytes> Frame() {
    Bytes f(4);
    if (!readExact(f.data(), 4)) return std::nullopt;
    size_t len = static_cast<size_t>(f[2] << 8 | f[3]);
    if (len < 4) return f;
    f.resize(len);
    if (!readExact(f.data() + 4, len - 4)) return std::nullopt;
    return f;
  }

  // True when bytes (or the end of the stream) arrive within `ms`.
  bool Readable(int ms) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  }

  // Exactly n bytes, whatever frames they belong to.
  bool Read(uint8_t* out, size_t n) { return readExact(out, n); }

  // True when the peer closed the stream with nothing more to read.
  bool ClosedByPeer() {
    uint8_t b;
    return wait() && ::recv(fd_, &b, 1, 0) == 0;
  }

  std::optional<Bytes> Exchange(std::span<const uint8_t> request) {
    if (!Send(request)) return std::nullopt;
    return Frame();
  }

  // COTP connect and setup communication; returns the granted PDU length (0 on failure).
  uint16_t Open(uint16_t pdu = 480) {
    auto cc = Exchange(ConnectRequest());
    if (!cc || cc->size() != 22 || (*cc)[5] != 0xD0) return 0;
    auto setup = Exchange(Data(SetupPdu(pdu)));
    if (!setup || setup->size() != 27) return 0;
    return U16At(*setup, 25);
  }

 private:
  bool wait() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, kReplyBoundMs) == 1;
  }
  bool readExact(uint8_t* out, size_t n) {
    while (n > 0) {
      if (!wait()) return false;
      ssize_t got = ::recv(fd_, out, n, 0);
      if (got <= 0) return false;
      out += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace plcsim::test
