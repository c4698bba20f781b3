#include "tshark.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace plcsim::test {
namespace {

std::string decodeAs(uint16_t port) { return "tcp.port==" + std::to_string(port) + ",tpkt"; }

// Opens and closes a TCP connection to the port; returns its local port.
uint16_t touchPort(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  uint16_t local = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    sockaddr_in me{};
    socklen_t len = sizeof me;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len);
    local = ntohs(me.sin_port);
  }
  ::close(fd);
  return local;
}

}  // namespace

bool TsharkAvailable() {
  ChildProcess p;
  return p.Start({"tshark", "--version"}) && p.Wait() == 0;
}

core::Error Capture::Start() {
  std::string filter = "tcp port " + std::to_string(port_);
  if (!tshark_.Start({"tshark", "-i", "lo", "-f", filter, "-w", file_.string(), "-P", "-l", "-d", decodeAs(port_)}))
    return core::New("tshark does not start");
  if (!tshark_.WaitForText(false, "Capturing on")) return core::Errorf("tshark does not capture: {}", tshark_.Err());
  // The line comes a moment before packets are really taken; a connection
  // that tshark reports proves the capture is live.
  for (int attempt = 0; attempt < 30; ++attempt)
    if (!sync(std::chrono::seconds(1))) return {};
  return core::Errorf("tshark shows no packets: {}", tshark_.Err());
}

core::Error Capture::sync(std::chrono::milliseconds bound) {
  uint16_t local = touchPort(port_);
  if (local == 0) return core::New("cannot reach the captured port");
  // tshark takes packets from its capture child in batches and drops a
  // pending batch when interrupted; once it prints the closing segment of
  // this connection, everything before it is in the file.
  std::string fin = std::to_string(local) + " \u2192 " + std::to_string(port_) + " [FIN";
  if (!tshark_.WaitForText(true, fin, bound)) return core::Errorf("tshark did not show {:?}", fin);
  return {};
}

core::Error Capture::Stop() {
  if (auto err = sync(std::chrono::seconds(30))) return err;
  auto status = tshark_.Stop(SIGINT);
  if (status != 0) return core::Errorf("tshark ended badly: {}", tshark_.Err());
  return {};
}

core::Result<std::string> Capture::Dissect(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"tshark", "-r", file_.string(), "-d", decodeAs(port_)};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess p;
  if (!p.Start(argv)) return core::New("tshark does not start");
  auto status = p.Wait();
  if (status != 0) return core::Errorf("tshark -r failed: {}", p.Err());
  return p.Out();
}

}  // namespace plcsim::test
