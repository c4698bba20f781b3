#pragma once
// One ISO-on-TCP stream to one PLC: connect (TCP, COTP connection request,
// PDU negotiation), one request/reply exchange at a time, and a close of its
// own after a period without traffic.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "s7/idle_timer.h"
#include "s7/net_conn.h"
#include "s7/transport.h"
#include "sdk/logger/logger.h"

namespace s7 {

// Size of the COTP connection request and of its confirm.
inline constexpr size_t kConnectionRequestSize = 22;

// S7 setup communication; the PDU length at kSetupPduLengthAt is replaced before sending.
inline constexpr size_t kSetupPduLengthAt = 23;
inline constexpr std::array<uint8_t, 25> s7PDUNegotiationTelegram = {
    0x03, 0x00, 0x00, 0x19, 0x02, 0xF0, 0x80, 0x32, 0x01, 0x00, 0x00, 0x04, 0x00,
    0x00, 0x08, 0x00, 0x00, 0xF0, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x1E};

class TCPClientHandler final : public ClientHandler {
 public:
  ~TCPClientHandler() override;
  TCPClientHandler(const TCPClientHandler&) = delete;
  TCPClientHandler& operator=(const TCPClientHandler&) = delete;

  // TCP connect, COTP connection and PDU negotiation.
  core::Error Connect();
  // One exchange under the handler's lock, bounded by Timeout.
  core::Result<Bytes> Send(std::span<const uint8_t> request) override;
  core::Error Close();
  // The packager side: the reply must answer the request (VerifyReply).
  core::Error Verify(std::span<const uint8_t> request, std::span<const uint8_t> response) override;
  int NegotiatedPDULength() const override { return PDULength.load(); }
  void Trace(std::string_view text) const override;

  // The connection request as it will be sent (TSAPs filled in).
  Bytes ConnectionRequest() const;
  // The steps of Connect for a caller that drives the stream itself
  // (ConnectMany): the PDU negotiation request, the checks of the two
  // replies (as Connect words their failures), and taking the stream once
  // both passed.
  static Bytes NegotiationRequest();
  core::Error CheckConnectionConfirm(const core::Result<Bytes>& reply, uint8_t pduType) const;
  // Sets PDULength from the grant.
  core::Error CheckNegotiationReply(const core::Result<Bytes>& reply);
  core::Error Attach(std::unique_ptr<NetConn> conn, uint8_t lastPduType);
  bool Connected() const;

  // Set by the owner before Connect; read under the handler's lock.
  std::string Address;
  Duration Timeout = std::chrono::seconds(10);      // dial time-out and exchange deadline; 0: none
  Duration IdleTimeout = std::chrono::seconds(60);  // <= 0: never closed for idleness
  std::shared_ptr<logger::Logger> Logger;           // trace lines; absent: none
  TraceSink Tracer;                                 // protocol traces (Trace); absent: standard output
  std::shared_ptr<AbortSignal> Abort;               // cuts the connect and every exchange short; absent: none
  std::shared_ptr<core::TimerQueue> IdleQueue;      // runs the idle close; absent: the process's shared queue
  int ConnectionType = 1;

  std::atomic<uint8_t> LastPDUType{0};
  std::atomic<int> PDULength{0};

 private:
  friend std::unique_ptr<TCPClientHandler> NewTCPClientHandler(const std::string& address, int port, int localTSAP,
                                                               int remoteTSAP);
  TCPClientHandler();
  void setConnectionParameters(const std::string& address, int port, int localTSAP, int remoteTSAP);
  core::Error tcpConnect();
  core::Error isoConnect();
  core::Error negotiatePduLength();
  // Send, also telling the COTP PDU type of the reply.
  core::Result<Bytes> exchange(std::span<const uint8_t> request, uint8_t& pduType);
  // Runs on the timer thread that all streams share, so it never waits for
  // mu_: when an exchange holds it, the exchange runs the check on release.
  void closeIdle();
  // The idle check proper; called with mu_ held.
  void checkIdle();
  // (Re-)arms the idle close; called with mu_ held.
  core::Error armIdleClose();
  // Takes mu_; releasing it runs an idle check that came due meanwhile.
  class Held {
   public:
    explicit Held(const TCPClientHandler& h) : h_(h) { h_.mu_.lock(); }
    ~Held() { h_.release(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    const TCPClientHandler& h_;
  };
  void release() const;
  template <typename... A>
  void logf(fmt::format_string<A...> f, A&&... a) const {
    if (Logger) Logger->Printf(f, std::forward<A>(a)...);
  }

  mutable std::mutex mu_;
  // An idle check came due while mu_ was held.
  mutable std::atomic<bool> idleDue_{false};
  std::unique_ptr<NetConn> conn_;
  std::chrono::steady_clock::time_point lastActivity_{};
  uint8_t localTSAPHigh_ = 0;
  uint8_t localTSAPLow_ = 0;
  uint8_t remoteTSAPHigh_ = 0;
  uint8_t remoteTSAPLow_ = 0;
  // Last member: destroyed first, so its action never sees a dead handler.
  std::unique_ptr<IdleTimer> closeTimer_;
};

// A handler for address:port with the given TSAPs (low 16 bits each); no
// connection is made.
std::unique_ptr<TCPClientHandler> NewTCPClientHandler(const std::string& address, int port, int localTSAP,
                                                      int remoteTSAP);

}  // namespace s7
