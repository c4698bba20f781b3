#pragma once
// Shared helpers of the S7 client tests: byte builders for replies, a fake
// handler that records requests and answers from a script, and a loopback
// server that runs one scripted session per test.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "s7/byte_reader.h"
#include "s7/transport.h"
#include "s7/wire.h"

namespace s7test {

using s7::Bytes;

// A TPKT frame with the given COTP PDU type and payload after the 3-byte COTP header.
inline Bytes Frame(uint8_t pduType, const Bytes& s7) {
  Bytes f = {0x03, 0x00, 0x00, 0x00, 0x02, pduType, 0x80};
  f.insert(f.end(), s7.begin(), s7.end());
  f[2] = static_cast<uint8_t>(f.size() >> 8);
  f[3] = static_cast<uint8_t>(f.size());
  return f;
}
inline Bytes DataFrame(const Bytes& s7) { return Frame(0xF0, s7); }
// Frame of an exact total length (filler bytes after the header).
inline Bytes FrameOfLength(size_t total) { return DataFrame(Bytes(total - 7, 0x11)); }
inline Bytes CotpOnlyFrame() { return {0x03, 0x00, 0x00, 0x07, 0x02, 0xF0, 0x00}; }

// Connection confirm of 22 bytes, PDU type selectable.
inline Bytes ConnectConfirm(uint8_t pduType = 0xD0, uint8_t tsapHigh = 0x01) {
  return {0x03, 0x00, 0x00, 0x16, 0x11, pduType,  0x00, 0x01, 0x00, 0x01, 0x00,
          0xC0, 0x01, 0x0A, 0xC1, 0x02, tsapHigh, 0x00, 0xC2, 0x02, 0x01, 0x02};
}

// S7 ack-data header (12 bytes) with error class/code; the PDU reference is
// that of the setup job unless given.
inline Bytes AckHeader(uint16_t paramLen, uint16_t dataLen, uint16_t errWord = 0, uint16_t ref = 0x0400) {
  return {0x32,
          0x03,
          0x00,
          0x00,
          static_cast<uint8_t>(ref >> 8),
          static_cast<uint8_t>(ref),
          static_cast<uint8_t>(paramLen >> 8),
          static_cast<uint8_t>(paramLen),
          static_cast<uint8_t>(dataLen >> 8),
          static_cast<uint8_t>(dataLen),
          static_cast<uint8_t>(errWord >> 8),
          static_cast<uint8_t>(errWord)};
}

// Setup-communication reply of 27 bytes granting `pdu`.
inline Bytes NegotiationReply(uint16_t pdu, uint16_t errWord = 0) {
  Bytes s7 = AckHeader(8, 0, errWord);
  Bytes param = {0xF0, 0x00, 0x00, 0x01, 0x00, 0x01, static_cast<uint8_t>(pdu >> 8), static_cast<uint8_t>(pdu)};
  s7.insert(s7.end(), param.begin(), param.end());
  return DataFrame(s7);
}

struct ReplyItem {
  uint8_t rc = 0xFF;
  uint8_t ts = 0x04;
  uint16_t length = 0;  // as sent: bits unless ts is 03, 07 or 09
  Bytes data;
};

// Read-variable reply: header, function 04, count, then the items with fill
// bytes after odd data lengths (except after the last one).
inline Bytes ReadReply(const std::vector<ReplyItem>& items, uint16_t errWord = 0, int count = -1) {
  Bytes body;
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& it = items[i];
    body.push_back(it.rc);
    body.push_back(it.ts);
    body.push_back(static_cast<uint8_t>(it.length >> 8));
    body.push_back(static_cast<uint8_t>(it.length));
    body.insert(body.end(), it.data.begin(), it.data.end());
    if (it.data.size() % 2 == 1 && i + 1 < items.size()) body.push_back(0);
  }
  // The reference of the client's read jobs.
  Bytes s7 = AckHeader(2, static_cast<uint16_t>(body.size()), errWord, 0x0500);
  s7.push_back(0x04);
  s7.push_back(static_cast<uint8_t>(count < 0 ? items.size() : count));
  s7.insert(s7.end(), body.begin(), body.end());
  return DataFrame(s7);
}
// A single-item byte read reply carrying `data`.
inline Bytes AreaReadReply(const Bytes& data, uint8_t rc = 0xFF) {
  return ReadReply({{rc, 0x04, static_cast<uint16_t>(data.size() * 8), data}});
}

// Write-variable reply: one return code per item.
inline Bytes WriteReply(const Bytes& codes, uint16_t errWord = 0, int count = -1) {
  Bytes s7 = AckHeader(2, static_cast<uint16_t>(codes.size()), errWord, 0x0500);
  s7.push_back(0x05);
  s7.push_back(static_cast<uint8_t>(count < 0 ? codes.size() : count));
  s7.insert(s7.end(), codes.begin(), codes.end());
  return DataFrame(s7);
}

inline uint16_t U16(const Bytes& b, size_t off) { return static_cast<uint16_t>(b.at(off) << 8 | b.at(off + 1)); }
inline uint32_t U24(const Bytes& b, size_t off) { return uint32_t(b.at(off)) << 16 | U16(b, off + 1); }

// Handler stand-in: records every request and answers with `respond`.
class FakeHandler : public s7::ClientHandler {
 public:
  explicit FakeHandler(int granted = 240) : pdu(granted) {}
  // Scripted replies are taken as they are unless `verify` asks for the TCP
  // handler's check that a reply answers its request.
  core::Error Verify(std::span<const uint8_t> request, std::span<const uint8_t> response) override {
    return verify ? s7::VerifyReply(request, response) : core::Error{};
  }
  core::Result<Bytes> Send(std::span<const uint8_t> request) override {
    requests.emplace_back(request.begin(), request.end());
    auto r = next(requests.back());
    // A PLC answers with the reference of the job; scripts need not know it.
    if (r && !keepRef && r->size() > 12 && request.size() > 12 && (*r)[7] == 0x32 && request[7] == 0x32) {
      (*r)[11] = request[11];
      (*r)[12] = request[12];
    }
    return r;
  }
  int NegotiatedPDULength() const override { return pdu; }

  int pdu;
  bool verify = false;
  bool keepRef = false;  // send scripted replies with the reference they carry
  std::vector<Bytes> requests;
  std::deque<Bytes> replies;
  std::function<core::Result<Bytes>(const Bytes&)> respond;

 private:
  core::Result<Bytes> next(const Bytes& request) {
    if (respond) return respond(request);
    if (replies.empty()) return core::New("no scripted reply");
    Bytes r = replies.front();
    replies.pop_front();
    return r;
  }
};

// Loopback server on a free port running `session` on the first accepted
// connection. The session ends when the function returns; the peer's socket
// is closed then.
class ScriptedServer {
 public:
  using Session = std::function<void(int fd)>;
  explicit ScriptedServer(Session session) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listenFd_, 4);
    socklen_t len = sizeof a;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, s = std::move(session)] {
      pollfd p{listenFd_, POLLIN, 0};
      if (poll(&p, 1, 30000) <= 0) return;
      int fd = accept(listenFd_, nullptr, nullptr);
      if (fd < 0) return;
      s(fd);
      close(fd);
    });
  }
  ~ScriptedServer() {
    shutdown(listenFd_, SHUT_RDWR);
    thread_.join();
    close(listenFd_);
  }
  int port() const { return port_; }

  // Reads exactly n bytes; an empty result when the peer closed first.
  static Bytes ReadExact(int fd, size_t n) {
    Bytes b(n);
    size_t done = 0;
    while (done < n) {
      ssize_t r = read(fd, b.data() + done, n - done);
      if (r <= 0) return {};
      done += static_cast<size_t>(r);
    }
    return b;
  }
  // Reads one TPKT frame.
  static Bytes ReadFrame(int fd) {
    Bytes head = ReadExact(fd, 4);
    if (head.empty()) return {};
    Bytes rest = ReadExact(fd, U16(head, 2) - 4);
    head.insert(head.end(), rest.begin(), rest.end());
    return head;
  }
  static void Write(int fd, const Bytes& b) { (void)!write(fd, b.data(), b.size()); }
  // Blocks until the client closes its end.
  static void WaitClosed(int fd) {
    char c;
    while (read(fd, &c, 1) > 0) {}
  }

 private:
  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace s7test
