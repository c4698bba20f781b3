// Round trip of a 16-item multi-read against the simulator on loopback,
// through the S7 client and as raw frames, next to the floor: a socket
// ping-pong of the same frame sizes with a peer that does no work. The ratios
// to the floor are printed at the end.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "plcsim/simulator.h"
#include "s7/client.h"
#include "s7/tcp_client_handler.h"
#include "times_reporter.h"

namespace {

constexpr int kItems = 16;
// The 19 fixed bytes that BM_SimulatorRawFrames16 writes out, then 12 per item. The size goes into
// a single length byte there, so at most 19 items fit: 19 + 12 * 19 is 247, while 20 items would
// need 259.
constexpr size_t kRequestSize = 19 + 12 * kItems;       // 211
// Each item takes 6 bytes, 2 of them data, so this holds only while Amount in items() is 2. Both
// S7 benchmarks check their replies against it.
constexpr size_t kReplySize = 7 + 12 + 2 + kItems * 6;  // 2 bytes per item: 117

std::vector<s7::S7DataItem> items() {
  std::vector<s7::S7DataItem> out;
  const int areas[] = {s7::S7AreaPE, s7::S7AreaPA, s7::S7AreaMK, s7::S7AreaDB};
  for (int i = 0; i < kItems; ++i)
    out.push_back(s7::S7DataItem{.Area = areas[i % 4],
                                 .WordLen = s7::S7WLByte,
                                 .DBNumber = 1,
                                 .Start = i * 16,
                                 .Amount = 2,
                                 .Data = s7::Bytes(2),
                                 .Error = {}});
  return out;
}

// Takes the port in host byte order and returns a connected socket, or -1 when the connection
// fails.
int dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Without TCP_NODELAY, a small frame could be held back until earlier data is acknowledged, and
  // that wait would show up in the round trip.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Loops because recv may return part of a frame. False means that the peer closed or an error
// occurred. With n = 0 it succeeds without reading, as for a frame that is only a header.
bool readExact(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// A partial send counts as a failure. MSG_NOSIGNAL turns a closed peer into an error return
// instead of a SIGPIPE that would end the process.
bool writeAll(int fd, const uint8_t* p, size_t n) { return ::send(fd, p, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n); }

// One TPKT frame: header, then the rest by its length.
bool readFrame(int fd, std::vector<uint8_t>& buf) {
  buf.resize(4);
  if (!readExact(fd, buf.data(), 4)) return false;
  // The length is stored high byte first and includes the 4 header bytes: 0x00 0x75 is 117, so 113
  // more bytes follow.
  size_t len = static_cast<size_t>(buf[2] << 8 | buf[3]);
  // A smaller length would make len - 4 wrap around to a huge unsigned count.
  if (len < 4) return false;
  buf.resize(len);
  return readExact(fd, buf.data() + 4, len - 4);
}

void BM_ClientMultiRead16(benchmark::State& state) {
  // The library may call this function several times with growing iteration counts. Each call
  // starts its own simulator and connection, outside the timed loop.
  plcsim::PlcSimulator sim;
  if (auto err = sim.Start()) return state.SkipWithError(err.Message().c_str());
  std::shared_ptr<s7::TCPClientHandler> h = s7::NewTCPClientHandler("127.0.0.1", sim.port(), 0x0100, 0x0101);
  if (auto err = h->Connect()) return state.SkipWithError(err.Message().c_str());
  auto client = s7::NewClient(h);
  auto list = items();
  for (auto _ : state) {
    auto r = client->AGReadMulti(list, kItems);
    if (r.Err || r.Reply.size() != kReplySize) return state.SkipWithError("multi-read failed");
  }
  h->Close();
}
BENCHMARK(BM_ClientMultiRead16)->UseRealTime();

// The same request frame sent to the simulator without the client.
void BM_SimulatorRawFrames16(benchmark::State& state) {
  plcsim::PlcSimulator sim;
  if (auto err = sim.Start()) return state.SkipWithError(err.Message().c_str());
  int fd = dial(sim.port());
  std::vector<uint8_t> buf;
  // This handler is created just for the bytes of its connection request. The frames travel over
  // fd.
  std::vector<uint8_t> cr = s7::NewTCPClientHandler("127.0.0.1", sim.port(), 0x0100, 0x0102)->ConnectionRequest();
  std::vector<uint8_t> setup(s7::s7PDUNegotiationTelegram.begin(), s7::s7PDUNegotiationTelegram.end());
  setup[23] = 0x01, setup[24] = 0xE0;
  // The chain stops at the first failure and keeps the handshake in order: the connection request
  // must be answered before the setup frame is sent, and that before the first read request.
  if (fd < 0 || !writeAll(fd, cr.data(), cr.size()) || !readFrame(fd, buf) ||
      !writeAll(fd, setup.data(), setup.size()) || !readFrame(fd, buf))
    return state.SkipWithError("connect failed");
  std::vector<uint8_t> req = {
      0x03, 0x00, 0x00, static_cast<uint8_t>(kRequestSize),    0x02, 0xF0, 0x80, 0x32,  0x01, 0x00, 0x00,
      0x05, 0x00, 0x00, static_cast<uint8_t>(kItems * 12 + 2), 0x00, 0x00, 0x04, kItems};
  for (const auto& it : items()) {
    // Only Area and Start come from items(), so a change to its other fields has to be repeated in
    // the fixed bytes. Start goes out high byte first: item 15 has 15 * 16 = 240, sent as 00 00
    // F0.
    req.insert(req.end(), {0x12, 0x0A, 0x10, 0x02, 0x00, 0x02, 0x00, 0x01, static_cast<uint8_t>(it.Area),
                           static_cast<uint8_t>(it.Start >> 16), static_cast<uint8_t>(it.Start >> 8),
                           static_cast<uint8_t>(it.Start)});
  }
  for (auto _ : state) {
    if (!writeAll(fd, req.data(), req.size()) || !readFrame(fd, buf) || buf.size() != kReplySize)
      return state.SkipWithError("exchange failed");
  }
  ::close(fd);
}
BENCHMARK(BM_SimulatorRawFrames16)->UseRealTime();

// Floor: a peer that answers each request frame with a fixed reply frame.
void BM_LoopbackPingPongFloor(benchmark::State& state) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one at bind. getsockname then reads it back for
  // dial.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(lfd, 1);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  // The socket is already listening, so dial can connect even before this thread reaches accept4.
  std::thread peer([lfd] {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<uint8_t> reply(kReplySize, 0);
    reply[0] = 0x03, reply[3] = static_cast<uint8_t>(kReplySize);
    std::vector<uint8_t> buf;
    // Ends when the benchmark closes its side and readFrame fails.
    while (readFrame(fd, buf) && writeAll(fd, reply.data(), reply.size())) {}
    ::close(fd);
  });
  int fd = dial(ntohs(a.sin_port));
  std::vector<uint8_t> req(kRequestSize, 0);
  req[0] = 0x03, req[3] = static_cast<uint8_t>(kRequestSize);
  std::vector<uint8_t> buf;
  for (auto _ : state) {
    if (!writeAll(fd, req.data(), req.size()) || !readFrame(fd, buf)) {
      state.SkipWithError("ping-pong failed");
      // Leaves the loop rather than the function, because the peer thread must still be joined:
      // destroying a joinable std::thread ends the program.
      break;
    }
  }
  ::close(fd);
  // Has to follow the close of fd, otherwise the peer would stay in recv and the join would never
  // return.
  peer.join();
  ::close(lfd);
}
BENCHMARK(BM_LoopbackPingPongFloor)->UseRealTime();

// Console output plus the ratios of each round trip to the floor (real time,
// medians when repetitions are asked for).
class RatioReporter : public benchcommon::TimesReporter {
 public:
  // Wall time, since a round trip is largely waiting for the other side, which CPU time would
  // miss.
  RatioReporter() : TimesReporter(Clock::Real) {}
  void Finalize() override {
    TimesReporter::Finalize();
    double floor = Time("BM_LoopbackPingPongFloor");
    if (floor <= 0) return;
    for (const char* name : {"BM_ClientMultiRead16", "BM_SimulatorRawFrames16"}) {
      // A round trip of 30 us over a floor of 10 us prints 3.00.
      if (double t = Time(name); t > 0)
        std::printf("ratio %s / loopback ping-pong floor (real time): %.2f\n", name, t / floor);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
