#include "s7/tcp_client_handler.h"

#include <fmt/format.h>

#include <cstdio>

#include "s7/errors.h"
#include "s7/frame_reader.h"
#include "s7/net_errors.h"

namespace s7 {
namespace {

const core::Error& errConnNil() {
  static const core::Error e = core::New("conn为Nil");
  return e;
}

// "123" + ".45" with trailing zeros of the fraction dropped.
std::string withFraction(uint64_t whole, uint64_t frac, int digits) {
  std::string out = std::to_string(whole);
  if (frac == 0) return out;
  std::string f = fmt::format("{:0{}}", frac, digits);
  while (!f.empty() && f.back() == '0') f.pop_back();
  return out + "." + f;
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  uint64_t u = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u == 0) return "0s";
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000'000) {
    out = withFraction(u / 1000, u % 1000, 3) + "\u00b5s";
  } else if (u < 1000'000'000) {
    out = withFraction(u / 1000'000, u % 1000'000, 6) + "ms";
  } else {
    uint64_t secs = u / 1000'000'000;
    uint64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
    if (h > 0) out += std::to_string(h) + "h";
    if (h > 0 || m > 0) out += std::to_string(m) + "m";
    out += withFraction(s, u % 1000'000'000, 9) + "s";
  }
  return ns < 0 ? "-" + out : out;
}

std::string HexBytes(std::span<const uint8_t> b) {
  std::string out;
  out.reserve(b.size() * 3);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i > 0) out += ' ';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

TCPClientHandler::TCPClientHandler() = default;

TCPClientHandler::~TCPClientHandler() {
  // Stop the idle thread before the state it touches goes away.
  closeTimer_.reset();
}

std::unique_ptr<TCPClientHandler> NewTCPClientHandler(const std::string& address, int port, int localTSAP,
                                                      int remoteTSAP) {
  std::unique_ptr<TCPClientHandler> h(new TCPClientHandler());
  h->setConnectionParameters(address, port, localTSAP, remoteTSAP);
  return h;
}

void TCPClientHandler::setConnectionParameters(const std::string& address, int port, int localTSAP, int remoteTSAP) {
  Address = address + ":" + std::to_string(port);
  const uint32_t local = static_cast<uint32_t>(localTSAP) & 0xFFFF;
  const uint32_t remote = static_cast<uint32_t>(remoteTSAP) & 0xFFFF;
  localTSAPHigh_ = static_cast<uint8_t>(local >> 8);
  localTSAPLow_ = static_cast<uint8_t>(local);
  remoteTSAPHigh_ = static_cast<uint8_t>(remote >> 8);
  remoteTSAPLow_ = static_cast<uint8_t>(remote);
}

Bytes TCPClientHandler::ConnectionRequest() const {
  std::lock_guard lock(mu_);
  Bytes req(isoConnectionRequestTelegram.begin(), isoConnectionRequestTelegram.end());
  req[16] = localTSAPHigh_;
  req[17] = localTSAPLow_;
  req[20] = remoteTSAPHigh_;
  req[21] = remoteTSAPLow_;
  return req;
}

bool TCPClientHandler::Connected() const {
  std::lock_guard lock(mu_);
  return conn_ != nullptr;
}

core::Error TCPClientHandler::Connect() {
  if (auto err = tcpConnect()) return err;
  if (auto err = isoConnect()) return err;
  return negotiatePduLength();
}

core::Error TCPClientHandler::tcpConnect() {
  std::lock_guard lock(mu_);
  if (conn_) return {};
  auto conn = NetConn::Dial(Address, Timeout);
  if (!conn) return conn.error();
  conn_ = std::move(conn).value();
  return {};
}

core::Error TCPClientHandler::isoConnect() {
  uint8_t pduType = 0;
  auto reply = exchange(ConnectionRequest(), pduType);
  if (reply && reply->size() == isoConnectionRequestTelegram.size()) {
    if (pduType == 0xD0) return {};
    return core::New("errIsoConnect");
  }
  // A failed exchange is reported like a malformed confirm: the peer is not an
  // S7 endpoint with these TSAPs.
  std::fputs("isoConnect error, size != 22\n", stdout);
  std::fflush(stdout);
  return NewError(errIsoInvalidPDU);
}

core::Error TCPClientHandler::negotiatePduLength() {
  Bytes req(s7PDUNegogiationTelegram.begin(), s7PDUNegogiationTelegram.end());
  req[23] = kIsoPDUSize >> 8;
  req[24] = kIsoPDUSize & 0xFF;
  auto reply = Send(req);
  if (!reply || reply->size() != 27) return NewError(errCliNegotiatingPDU);
  ByteReader r(*reply);
  if (*r.U8At(17) != 0 || *r.U8At(18) != 0) return NewError(errCliNegotiatingPDU);
  // A grant above what we asked for would size requests whose replies exceed
  // the largest frame we accept; hold it to our own limit.
  int granted = *r.U16At(25);
  PDULength = granted > kIsoPDUSize ? kIsoPDUSize : granted;
  if (granted == 0) return NewError(errCliNegotiatingPDU);
  return {};
}

core::Result<Bytes> TCPClientHandler::Send(std::span<const uint8_t> request) {
  uint8_t pduType = 0;
  return exchange(request, pduType);
}

core::Result<Bytes> TCPClientHandler::exchange(std::span<const uint8_t> request, uint8_t& pduType) {
  std::lock_guard lock(mu_);
  lastActivity_ = std::chrono::steady_clock::now();
  if (IdleTimeout > Duration::zero()) {
    if (!closeTimer_) closeTimer_ = std::make_unique<IdleTimer>([this] { closeIdle(); });
    closeTimer_->Reset(IdleTimeout);
  }
  std::optional<SteadyTime> deadline;
  if (Timeout > Duration::zero()) deadline = lastActivity_ + Timeout;
  if (!conn_) return errConnNil();
  if (auto err = conn_->SetDeadline(deadline)) return err;

  logf("s7: sending {}", HexBytes(request));
  if (auto err = conn_->Write(request)) return err;

  NetConn& conn = *conn_;
  pduType = LastPDUType.load();
  auto frame = ReadFrame([&conn](std::span<uint8_t> buf, bool frameStart) { return conn.ReadFull(buf, frameStart); },
                         pduType, [](const core::Error& err) {
                           logger::Default().Printf("{} {}", ErrorTypeName(err), err.Detail());
                         });
  LastPDUType = pduType;
  if (!frame) return frame;
  logf("s7: received {}\n", HexBytes(*frame));
  return frame;
}

core::Error TCPClientHandler::Close() {
  std::lock_guard lock(mu_);
  if (!conn_) return {};
  auto err = conn_->Close();
  conn_.reset();
  return err;
}

void TCPClientHandler::closeIdle() {
  std::lock_guard lock(mu_);
  if (IdleTimeout <= Duration::zero()) return;
  auto idle = std::chrono::steady_clock::now() - lastActivity_;
  if (idle < IdleTimeout) return;
  logf("s7: closing connection due to idle timeout: {}", FormatDuration(idle));
  if (conn_) {
    conn_->Close();
    conn_.reset();
  }
}

}  // namespace s7
