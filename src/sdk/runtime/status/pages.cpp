#include "sdk/runtime/status/pages.h"

#include <httplib.h>

#include <chrono>

#include "sdk/runtime/metrics.h"
#include "sdk/runtime/status/assets.h"
#include "sdk/runtime/status/board.h"
#include "sdk/runtime/status/gzip.h"
#include "sdk/runtime/status/views.h"

namespace runtime::status {
namespace {

double unixNow() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The page loads nothing but its own files and asks nothing but its own
// origin; a browser enforces it even if a value ever slipped through as markup.
void pageHeaders(httplib::Response& res) {
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
                 "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Cache-Control", "no-store");
}

void serve(httplib::Response& res, std::string_view body, const char* type) {
  pageHeaders(res);
  res.set_content(body.data(), body.size(), type);
}

// The JSON a page polls, moved into the response rather than copied, and
// gzipped here when the browser takes it. With its charset the type is one
// the HTTP library leaves as it is (it would choose brotli otherwise).
void serveJson(const httplib::Request& req, httplib::Response& res, std::string body) {
  pageHeaders(res);
  res.set_header("Content-Type", "application/json; charset=utf-8");
  res.set_header("Vary", "Accept-Encoding");
  if (AcceptsGzip(req.get_header_value("Accept-Encoding"))) {
    if (auto packed = Gzip(body)) {
      res.set_header("Content-Encoding", "gzip");
      body = std::move(*packed);
    }
  }
  res.body = std::move(body);
}

}  // namespace

void AddStatusPages(httplib::Server& s, const std::shared_ptr<Board>& board, const std::shared_ptr<Metrics>& metrics) {
  if (!board || !metrics) return;
  s.Get("/",
        [](const httplib::Request&, httplib::Response& res) { serve(res, kOverviewHtml, "text/html; charset=utf-8"); });
  s.Get("/device",
        [](const httplib::Request&, httplib::Response& res) { serve(res, kDeviceHtml, "text/html; charset=utf-8"); });
  s.Get("/status.css",
        [](const httplib::Request&, httplib::Response& res) { serve(res, kStyleCss, "text/css; charset=utf-8"); });
  s.Get("/status.js", [](const httplib::Request&, httplib::Response& res) {
    serve(res, kScriptJs, "text/javascript; charset=utf-8");
  });
  s.Get("/api/status", [board, metrics](const httplib::Request& req, httplib::Response& res) {
    const auto now = SteadyClock::now();
    std::vector<DeviceView> devices;
    for (const auto& d : board->Devices()) devices.push_back(d->View(now));
    std::string body = StatusJson(devices, metrics->Bus().Read(), metrics->Bus().Problem(), metrics->Link().Read(),
                                  ReadProcess(*metrics), unixNow());
    devices = {};
    serveJson(req, res, std::move(body));
  });
  s.Get("/api/device", [board](const httplib::Request& req, httplib::Response& res) {
    const auto now = SteadyClock::now();
    auto d = board->Watch(req.get_param_value("table"), req.get_param_value("id"), now);
    if (!d) {
      res.status = 404;
      serveJson(req, res, R"({"error":"unknown device"})");
      return;
    }
    // The view (a copy of every tag's samples) is gone before the body is
    // compressed: the serving thread's peak, which its allocator arena keeps.
    std::string body = DeviceJson(d->View(now), unixNow());
    serveJson(req, res, std::move(body));
  });
}

}  // namespace runtime::status
