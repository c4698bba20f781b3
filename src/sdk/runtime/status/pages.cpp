#include "sdk/runtime/status/pages.h"

#include <httplib.h>

#include <chrono>

#include "sdk/runtime/metrics.h"
#include "sdk/runtime/status/assets.h"
#include "sdk/runtime/status/board.h"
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
  s.Get("/api/status", [board, metrics](const httplib::Request&, httplib::Response& res) {
    const auto now = SteadyClock::now();
    std::vector<DeviceView> devices;
    for (const auto& d : board->Devices()) devices.push_back(d->View(now));
    const std::string body = StatusJson(devices, metrics->Bus().Read(), metrics->Bus().Problem(),
                                        metrics->Link().Read(), ReadProcess(*metrics), unixNow());
    pageHeaders(res);
    res.set_content(body, "application/json");
  });
  s.Get("/api/device", [board](const httplib::Request& req, httplib::Response& res) {
    const auto now = SteadyClock::now();
    pageHeaders(res);
    auto d = board->Watch(req.get_param_value("table"), req.get_param_value("id"), now);
    if (!d) {
      res.status = 404;
      res.set_content(R"({"error":"unknown device"})", "application/json");
      return;
    }
    res.set_content(DeviceJson(d->View(now), unixNow()), "application/json");
  });
}

}  // namespace runtime::status
