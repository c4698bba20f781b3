#include "sdk/runtime/diagnostics.h"

#include <httplib.h>

#include <sys/socket.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "sdk/logger/logger.h"
#include "sdk/runtime/metrics.h"
#include "sdk/runtime/status/pages.h"

namespace runtime {
namespace {

constexpr size_t kDiagnosticsThreads = 4;

// A file that cannot be opened gives an empty string. That matters for threadList, where a thread
// can exit between the directory listing and the read.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// One line per thread: id, name and state from /proc.
std::string threadList() {
  std::string out;
  std::error_code ec;
  // With `ec`, a directory that cannot be opened gives an empty list instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const std::string dir = entry.path().string();
    std::string name = readFile(dir + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    std::string stat = readFile(dir + "/stat");
    // The state follows the parenthesised name, which may itself hold blanks.
    auto close = stat.rfind(')');
    // For "17 (a b) S 1" the last parenthesis is at index 7, so the state is the character at 9,
    // "S". An empty or cut-off stat gives "?".
    char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
    out += entry.path().filename().string() + "\t" + state + "\t" + name + "\n";
  }
  return out;
}

}  // namespace

std::string DiagnosticsAddress(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

struct DiagnosticsServer::Impl {
  httplib::Server server;
};

DiagnosticsServer::DiagnosticsServer(DiagnosticsSources sources) : impl_(std::make_unique<Impl>()) {
  auto& s = impl_->server;
  // A few threads, not the library's one per core: the endpoint serves a
  // scrape, a probe and a page or two at a time, and each thread that ever
  // answered a status page's JSON keeps an allocator arena of its own with
  // that JSON's pages in it (about 1.5 MiB at 1,000 tags).
  s.new_task_queue = [] { return new httplib::ThreadPool(kDiagnosticsThreads); };
  // Address reuse only: the library's default also sets SO_REUSEPORT, which
  // would let the endpoint share a port already served by another process.
  s.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  s.Get("/debug/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("/debug/status\n/debug/threads\n/metrics\n/healthz\n/readyz\n", "text/plain; charset=utf-8");
  });
  s.Get("/debug/status", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(readFile("/proc/self/status"), "text/plain; charset=utf-8");
  });
  s.Get("/debug/threads", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(threadList(), "text/plain; charset=utf-8");
  });
  if (sources.metrics) {
    s.Get("/metrics", [m = sources.metrics](const httplib::Request&, httplib::Response& res) {
      res.set_content(m->Serialize(), "text/plain; version=0.0.4; charset=utf-8");
    });
  }
  s.Get("/healthz",
        [](const httplib::Request&, httplib::Response& res) { res.set_content("ok\n", "text/plain; charset=utf-8"); });
  s.Get("/readyz", [ready = sources.ready](const httplib::Request&, httplib::Response& res) {
    Readiness r = ready ? ready() : Readiness{};
    res.status = r.ready ? 200 : 503;
    res.set_content(ReadinessJson(r), "application/json");
  });
  status::AddStatusPages(s, sources.board, sources.metrics);
}

DiagnosticsServer::~DiagnosticsServer() { Stop(); }

core::Error DiagnosticsServer::Listen(const std::string& host, const std::string& port) {
  int p = 0;
  if (!port.empty()) {
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    // The whole text must be a number: "80x" stops before the end, "-1" and "70000" parse but fall
    // outside the range. A port of "0" passes and acts like an empty one.
    if (ec != std::errc() || end != port.data() + port.size() || p < 0 || p > 65535) {
      return core::Errorf("listen tcp {}: unknown port", DiagnosticsAddress(host, port));
    }
  }
  const std::string bindHost = host.empty() ? "127.0.0.1" : host;
  if (p == 0) {
    p = impl_->server.bind_to_any_port(bindHost);
    if (p < 0) return core::Errorf("listen tcp {}: bind failed", DiagnosticsAddress(host, port));
  } else if (!impl_->server.bind_to_port(bindHost, p)) {
    return core::Errorf("listen tcp {}: bind failed", DiagnosticsAddress(host, port));
  }
  // Set only after a successful bind, so Port() gives the real number even when the system chose
  // it, and 0 before that.
  port_ = p;
  return {};
}

core::Error DiagnosticsServer::Serve() {
  if (!impl_->server.listen_after_bind()) return core::New("server stopped serving");
  return {};
}

void DiagnosticsServer::Stop() { impl_->server.stop(); }

void StartDiagnostics(const DiagnosticsConfig& cfg, DiagnosticsSources sources) {
  if (!cfg.Enable) return;
  // Captured by value, because the thread runs on after this function returns and `cfg` may be
  // gone by then.
  std::thread([host = cfg.Host, port = cfg.Port, sources = std::move(sources)] {
    const std::string addr = DiagnosticsAddress(host, port);
    logger::Infof("诊断服务: 启动, 地址={}", addr);
    DiagnosticsServer server(sources);
    core::Error err = server.Listen(host, port);
    if (!err) err = server.Serve();
    if (err) logger::Errorf("诊断服务: 地址={}, 错误={}", addr, err);
  }).detach();
}

}  // namespace runtime
