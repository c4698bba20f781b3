#include "s7/tcp_client_handler.h"

#include "s7/errors.h"
#include "s7/frame_reader.h"
#include "s7/net_errors.h"
#include "s7/wire.h"
#include "sdk/core/format.h"

namespace s7 {
namespace {

constexpr uint8_t kCotpConnectionRequest = 0xE0;
constexpr uint8_t kCotpConnectionConfirm = 0xD0;
// The setup-communication reply: ack-data header, then the parameters with
// the granted PDU length last.
constexpr size_t kSetupReplySize = 27;
constexpr size_t kSetupReplyPduLengthAt = 25;

const core::Error& errConnNil() {
  static const core::Error e = core::New("conn为Nil");
  return e;
}

}  // namespace

TCPClientHandler::TCPClientHandler() = default;

TCPClientHandler::~TCPClientHandler() {
  // Stop the idle close before the state it touches goes away.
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
  Held lock(*this);
  ByteWriter w;
  w.Reserve(kConnectionRequestSize);
  w.U8(0x03);  // TPKT version
  w.U8(0x00);
  w.U16(kConnectionRequestSize);
  w.U8(kConnectionRequestSize - 5);  // COTP length: the bytes after this one
  w.U8(kCotpConnectionRequest);
  w.U16(0x0000);  // destination reference
  w.U16(0x0001);  // source reference
  w.U8(0x00);     // class 0
  w.U8(0xC0);     // TPDU size: 1024 bytes
  w.U8(0x01);
  w.U8(0x0A);
  w.U8(0xC1);  // calling TSAP
  w.U8(0x02);
  w.U8(localTSAPHigh_);
  w.U8(localTSAPLow_);
  w.U8(0xC2);  // called TSAP
  w.U8(0x02);
  w.U8(remoteTSAPHigh_);
  w.U8(remoteTSAPLow_);
  return std::move(w).Take();
}

core::Error TCPClientHandler::Verify(std::span<const uint8_t> request, std::span<const uint8_t> response) {
  return VerifyReply(request, response);
}

void TCPClientHandler::Trace(std::string_view text) const {
  if (Tracer) {
    Tracer(text);
  } else {
    StdoutTrace(text);
  }
}

bool TCPClientHandler::Connected() const {
  Held lock(*this);
  return conn_ != nullptr;
}

core::Error TCPClientHandler::Connect() {
  if (auto err = tcpConnect()) return err;
  if (auto err = isoConnect()) return err;
  return negotiatePduLength();
}

core::Error TCPClientHandler::tcpConnect() {
  Held lock(*this);
  if (conn_) return {};
  auto conn = NetConn::Dial(Address, Timeout, Abort);
  if (!conn) return conn.error();
  conn_ = std::move(conn).value();
  // The idle close's queue thread may start here, so a refused thread is reported
  // as what it is rather than as a failed connection request.
  lastActivity_ = std::chrono::steady_clock::now();
  if (auto err = armIdleClose()) {
    conn_.reset();
    return err;
  }
  return {};
}

core::Error TCPClientHandler::armIdleClose() {
  if (IdleTimeout <= Duration::zero()) return {};
  if (!closeTimer_) closeTimer_ = std::make_unique<IdleTimer>([this] { closeIdle(); }, IdleQueue);
  try {
    closeTimer_->Reset(IdleTimeout);
  } catch (const std::exception& e) {
    // A stream that could never close for idleness would hold one of the
    // PLC's few connection slots for good.
    return core::Errorf("idle timer: {}", e.what());
  }
  return {};
}

core::Error TCPClientHandler::isoConnect() {
  uint8_t pduType = 0;
  auto reply = exchange(ConnectionRequest(), pduType);
  return CheckConnectionConfirm(reply, pduType);
}

core::Error TCPClientHandler::CheckConnectionConfirm(const core::Result<Bytes>& reply, uint8_t pduType) const {
  if (reply && reply->size() == kConnectionRequestSize) {
    if (pduType == kCotpConnectionConfirm) return {};
    return NewError(errIsoConnect, "errIsoConnect");
  }
  // A failed exchange is reported like a malformed confirm: the peer is not an
  // S7 endpoint with these TSAPs.
  Trace("isoConnect error, size != 22\n");
  return NewError(errIsoInvalidPDU);
}

Bytes TCPClientHandler::NegotiationRequest() {
  ByteWriter w(s7PDUNegotiationTelegram);
  w.PutU16At(kSetupPduLengthAt, kIsoPDUSize);
  return std::move(w).Take();
}

core::Error TCPClientHandler::negotiatePduLength() { return CheckNegotiationReply(Send(NegotiationRequest())); }

core::Error TCPClientHandler::CheckNegotiationReply(const core::Result<Bytes>& reply) {
  if (!reply || reply->size() != kSetupReplySize) return NewError(errCliNegotiatingPDU);
  ByteReader r(*reply);
  auto errWord = r.U16At(kAckErrorAt);
  auto grant = r.U16At(kSetupReplyPduLengthAt);
  if (!errWord || !grant || *errWord != 0) return NewError(errCliNegotiatingPDU);
  // A grant above what we asked for would size requests whose replies exceed
  // the largest frame we accept; hold it to our own limit.
  int granted = *grant;
  PDULength = granted > kIsoPDUSize ? kIsoPDUSize : granted;
  if (granted == 0) return NewError(errCliNegotiatingPDU);
  return {};
}

core::Error TCPClientHandler::Attach(std::unique_ptr<NetConn> conn, uint8_t lastPduType) {
  Held lock(*this);
  if (conn_) return core::New("stream already attached");
  conn_ = std::move(conn);
  LastPDUType = lastPduType;
  lastActivity_ = std::chrono::steady_clock::now();
  if (auto err = armIdleClose()) {
    conn_.reset();
    return err;
  }
  return {};
}

core::Result<Bytes> TCPClientHandler::Send(std::span<const uint8_t> request) {
  uint8_t pduType = 0;
  return exchange(request, pduType);
}

core::Result<Bytes> TCPClientHandler::exchange(std::span<const uint8_t> request, uint8_t& pduType) {
  Held lock(*this);
  lastActivity_ = std::chrono::steady_clock::now();
  if (auto err = armIdleClose()) return err;
  std::optional<SteadyTime> deadline;
  if (Timeout > Duration::zero()) deadline = lastActivity_ + Timeout;
  if (!conn_) return errConnNil();
  if (auto err = conn_->SetDeadline(deadline)) return err;

  // The hex text is built only for a trace logger: most connections have none.
  if (Logger) logf("s7: sending {}", core::HexSpaced(request));
  if (auto err = conn_->Write(request)) return err;

  NetConn& conn = *conn_;
  pduType = LastPDUType.load();
  auto frame =
      ReadFrame([&conn](std::span<uint8_t> buf, bool frameStart) { return conn.ReadFull(buf, frameStart); }, pduType,
                [](const core::Error& err) { logger::Default().Printf("{} {}", ErrorTypeName(err), err.Detail()); });
  LastPDUType = pduType;
  if (!frame) return frame;
  if (Logger) logf("s7: received {}\n", core::HexSpaced(*frame));
  return frame;
}

core::Error TCPClientHandler::Close() {
  Held lock(*this);
  if (!conn_) return {};
  auto err = conn_->Close();
  conn_.reset();
  return err;
}

void TCPClientHandler::closeIdle() {
  idleDue_ = true;
  if (!mu_.try_lock()) return;  // the holder runs the check when it lets go
  release();
}

void TCPClientHandler::release() const {
  // A check that comes due between the holder's look at the flag and its
  // unlock is caught by the second look, or by whoever holds mu_ then.
  for (;;) {
    // The check may close the stream even when a const accessor held mu_.
    if (idleDue_.exchange(false)) const_cast<TCPClientHandler*>(this)->checkIdle();
    mu_.unlock();
    if (!idleDue_.load() || !mu_.try_lock()) return;
  }
}

void TCPClientHandler::checkIdle() {
  if (IdleTimeout <= Duration::zero()) return;
  auto idle = std::chrono::steady_clock::now() - lastActivity_;
  if (idle < IdleTimeout) return;
  logf("s7: closing connection due to idle timeout: {}", core::FormatGoDuration(idle));
  if (conn_) {
    conn_->Close();
    conn_.reset();
  }
}

}  // namespace s7
