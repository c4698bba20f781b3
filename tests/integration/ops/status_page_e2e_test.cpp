// The status page in a real browser: headless Chromium keeps one page open
// on the driver binary polling two PLC simulators while the test changes the
// PLCs, and reads the DOM the page's own script keeps up to date. The page
// must stay the document it was opened as (no reload, no navigation).
// Chromium may resolve no name but 127.0.0.1, so a page that needed anything
// from elsewhere would not render. Set S7_STATUS_SCREENSHOTS to a folder to
// keep the screenshots (docs/ has them).
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <iostream>
#include <random>
#include <regex>

#include "codec/log.h"
#include "integration/driver/e2e_peers.h"
#include "page_session.h"

namespace e2e {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const char* kMarker = "pw-MARKER-5b1e0d";

json tag(const std::string& id, const std::string& type, int start, json extra = json::object()) {
  json t{{"id", id}, {"area", 132}, {"dataType", type}, {"start", start}};
  t.update(extra);
  return t;
}

// fan2 is polled every 5 s, more than three times the page's refresh: a row
// that a page shows two polls after the stop, the page's refresh and a busy
// machine's delays included, means a driver that needed two failed polls.
constexpr int kFanPeriodS = 5;

json device(const std::string& id, int port, json tags, int intervalS) {
  return {
      {"id", id},
      {"device",
       {{"settings",
         {{"ip", "127.0.0.1"}, {"port", port}, {"localTsap", "0101"}, {"remoteTsap", "0201"}, {"interval", intervalS}}},
        {"tags", std::move(tags)}}}};
}

std::string get(int port, const std::string& path, int* status = nullptr) {
  httplib::Client c("127.0.0.1", port);
  auto r = c.Get(path);
  if (status) *status = r ? r->status : -1;
  return r ? r->body : "";
}

// A device's row of the overview as the page's script built it, or null.
std::string rowJs(const std::string& device) {
  return R"((function () {
  var r = document.querySelector('#devices tbody tr[data-device=")" +
         device + R"("]');
  if (!r) return null;
  function text(sel) { var e = r.querySelector(sel); return e ? e.textContent : null; }
  var advice = r.querySelectorAll("span.advice");
  return { up: !!r.querySelector("td.state.up"), down: !!r.querySelector("td.state.down"),
           cells: Array.prototype.map.call(r.children, function (c) { return c.textContent; }),
           error: text("span.error"), advice: advice.length > 1 ? advice[0].textContent : null,
           succeeded: Number(r.dataset.pollsSucceeded), failed: Number(r.dataset.pollsFailed) };
})())";
}

// A tag's row of the device page: its cells' texts and whether a sparkline
// line is drawn, or null.
std::string tagJs(const std::string& tag) {
  return R"((function () {
  var r = document.querySelector('#tags tbody tr[data-tag=")" +
         tag + R"("]');
  if (!r) return null;
  return { cells: Array.prototype.map.call(r.children, function (c) { return c.textContent; }),
           raw: r.querySelector("td.raw").textContent, published: r.querySelector("td.published").textContent,
           line: !!r.querySelector("svg.spark polyline") };
})())";
}

// `js`'s value once `cond` (a JS expression over `v`) holds for it.
std::string when(const std::string& js, const std::string& cond) {
  return "(function () { var v = " + js + "; return v && (" + cond + ") ? v : null; })()";
}

class StatusPageE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker.Start());
    ASSERT_TRUE(plcA.Start());
    ASSERT_TRUE(plcB.Start());
    const json scaling{{"minRaw", 0}, {"maxRaw", 2000}, {"minValue", 0}, {"maxValue", 100}};
    json pump = device(
        "pump1", plcA.port(),
        json::array({tag("level", "INT", 20, {{"tagValue", scaling}}), tag("running", "BOOL", 22, {{"bitIndex", 0}}),
                     tag("temp", "REAL", 24), tag("total", "DINT", 28)}),
        1);
    json fan = device("fan2", plcB.port(), json::array({tag("speed", "INT", 0)}), kFanPeriodS);
    const json cfg{{"id", "inst"}, {"tables", json::array({{{"id", "t1"}, {"devices", json::array({pump, fan})}}})}};
    manager = std::make_unique<ManagerSim>(cfg.dump(), "[]");
    ASSERT_TRUE(manager->Start()) << manager->Output();
    diagPort = testsupport::FreePort();
    driver = std::make_unique<Driver>(manager->port(), broker.port(),
                                      std::string("    username: admin\n    password: ") + kMarker +
                                          "\ndiagnostics:\n  enable: true\n  host: 127.0.0.1\n  port: \"" +
                                          std::to_string(diagPort) + "\"\n");
    driver->Start();
    const char* keep = std::getenv("S7_STATUS_SCREENSHOTS");
    shots = keep && *keep ? std::filesystem::path(keep) : work.path();
    int status = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
          get(diagPort, "/readyz", &status);
          return status == 200;
        },
        60s));
  }
  void TearDown() override {
    if (HasFailure() && driver) {
      const std::string out = driver->Stdout();
      std::cerr << "driver stdout (tail):\n" << (out.size() > 4000 ? out.substr(out.size() - 4000) : out) << "\n";
      if (page) std::cerr << "page session log:\n" << page->Log() << "\n";
    }
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(diagPort) + path; }

  // Opens `path` in a page kept open for the rest of the test, at a window
  // of `width` x `height` (a phone's when `mobile`), and marks its document.
  void open(const std::string& path, int width, int height, bool mobile = false) {
    page = std::make_unique<PageSession>(PYTHON3_BIN, PAGE_SESSION_PY, CHROMIUM_BIN, work.path() / "page.log");
    ASSERT_TRUE(page->Ready()) << page->Log();
    ASSERT_TRUE(page->Viewport(width, height, mobile));
    ASSERT_TRUE(page->Open(url(path))) << page->Log();
    mark = "doc-" + std::to_string(std::random_device{}());
    ASSERT_EQ(page->Eval("window.s7TestMark = '" + mark + "'")["value"], mark);
  }
  // Waits in the open page until `js` is truthy; its value.
  json waitFor(const std::string& js) {
    json r = page->Wait(js);
    EXPECT_TRUE(r.value("ok", false)) << js << "\n" << r.dump();
    return r.value("value", json());
  }
  // The page is still the document it was opened as: no navigation, no
  // reload (which would drop the mark), and its script threw nothing.
  void expectSameDocument() {
    json r = page->Eval("window.s7TestMark");
    EXPECT_EQ(r.value("value", json()), mark) << r.dump();
    EXPECT_EQ(r.value("navigations", -1), 0) << r.dump();
    EXPECT_EQ(r.value("exceptions", json::array()), json::array()) << r.dump();
  }
  // Sets V memory of PLC A through s7ctl, as an engineer on site would.
  void write(const std::string& addr, const std::string& value) {
    auto r = testsupport::Run({S7CTL_BIN, "--host", "127.0.0.1", "--port", std::to_string(plcA.port()), "--local-tsap",
                               "0101", "--remote-tsap", "0201", "write", addr, value, "--yes"});
    ASSERT_EQ(r.status, 0) << r.output;
  }
  // fan2's poll counters as the driver has them now.
  std::pair<uint64_t, uint64_t> fanPolls() {
    const json j = json::parse(get(diagPort, "/api/status"), nullptr, false);
    for (const auto& d : j.value("devices", json::array())) {
      if (d["device"] == "fan2") return {d["pollsSucceeded"].get<uint64_t>(), d["pollsFailed"].get<uint64_t>()};
    }
    ADD_FAILURE() << "no fan2 in /api/status";
    return {0, 0};
  }
  // Stops PLC B and waits until the open overview shows fan2 disconnected
  // with its error; that row.
  json stopFan() {
    const auto [succeeded, failed] = fanPolls();
    plcB.Stop();
    json fan = waitFor(when(rowJs("fan2"), "v.down && v.error"));
    // Polls between the stop and the row the page showed, by the driver's
    // own counters as that same refresh carried them: the first failed poll
    // turned the row, or the one after it.
    if (fan.is_object()) {
      const uint64_t polls = fan["succeeded"].get<uint64_t>() + fan["failed"].get<uint64_t>() - succeeded - failed;
      EXPECT_GE(fan["failed"].get<uint64_t>(), failed + 1) << fan.dump();
      EXPECT_LE(polls, 2u) << fan.dump();
    }
    return fan;
  }

  testsupport::Mosquitto broker;
  PlcSim plcA{"v:\n  20: \"03 E8\"\n  22: [0x01]\n  24: \"41 AC 00 00\"\n  28: \"00 01 E2 40\"\n"};
  PlcSim plcB{"v:\n  0: \"00 07\"\n"};
  std::unique_ptr<ManagerSim> manager;
  std::unique_ptr<Driver> driver;
  int diagPort = 0;
  testsupport::TempDir work{"status-e2e"};
  std::filesystem::path shots;
  std::unique_ptr<PageSession> page;
  std::string mark;
};

// One device page open while the PLC's values change under it: the same
// document shows each new raw and published value.
TEST_F(StatusPageE2e, DevicePageFollowsThePlcWithoutReloading) {
  open("/device?table=t1&id=pump1", 1100, 520);
  json level = waitFor(when(tagJs("level"), "v.raw === '1000' && v.published === '50'"));
  ASSERT_TRUE(level.is_object());
  EXPECT_EQ(level["cells"][1], "VW20");
  EXPECT_EQ(level["cells"][2], "INT");
  EXPECT_EQ(page->Eval(tagJs("running"))["value"]["cells"][1], "V22.0");
  const json temp = page->Eval(tagJs("temp"))["value"];
  EXPECT_EQ(temp["raw"], "21.5") << temp.dump();
  const json total = page->Eval(tagJs("total"))["value"];
  EXPECT_EQ(total["raw"], "123456") << total.dump();
  EXPECT_EQ(total["cells"][1], "VD28") << total.dump();

  write("VW20", "1500");
  level = waitFor(when(tagJs("level"), "v.raw === '1500' && v.published === '75'"));
  ASSERT_TRUE(level.is_object());
  EXPECT_TRUE(level["line"]) << "a sparkline from the values the open page has seen";
  expectSameDocument();
  write("VW20", "600");
  level = waitFor(when(tagJs("level"), "v.raw === '600' && v.published === '30'"));
  ASSERT_TRUE(level.is_object());
  expectSameDocument();
  EXPECT_TRUE(page->Screenshot(shots / "status-device.png"));
}

// The overview open while the second PLC stops: on the same document its
// row turns disconnected with the driver's error and the advice of the
// driver's table for it, within two polls; the first PLC's row stays
// connected.
TEST_F(StatusPageE2e, OverviewTurnsAStoppedPlcDisconnected) {
  open("/", 1280, 640);
  json pump = waitFor(when(rowJs("pump1"), "v.up"));
  ASSERT_TRUE(waitFor(when(rowJs("fan2"), "v.up")).is_object());
  ASSERT_TRUE(pump.is_object());
  EXPECT_EQ(pump["cells"][2], "127.0.0.1:" + std::to_string(plcA.port())) << pump.dump();
  EXPECT_EQ(pump["cells"][3], "1000 ms") << pump.dump();
  EXPECT_EQ(page->Eval("document.getElementById('link').textContent.indexOf('7 / 7') >= 0")["value"], true)
      << "the manager link's streams";
  // Every reference in the rendered page is relative.
  const json refs = page->Eval(
      "Array.prototype.filter.call(document.querySelectorAll('[src],[href]'), function (e) {"
      " return /^(https?:)?\\/\\//.test(e.getAttribute('src') || e.getAttribute('href')); }).length");
  EXPECT_EQ(refs["value"], 0) << refs.dump();

  const json fan = stopFan();
  ASSERT_TRUE(fan.is_object());
  // The error of the poll that failed, and the advice the driver's table has
  // for it: the closed connection (the PLC's end closed, or reset while a
  // request was on its way), or the reconnection the next poll tried.
  const std::string error = fan["error"], advice = fan.value("advice", "");
  const std::string plc = "127\\.0\\.0\\.1:" + std::to_string(plcB.port());
  const struct {
    std::regex error;
    core::Error as;  // an error of that text as the driver has it, for its advice
  } failures[] = {
      {std::regex("read tcp 127\\.0\\.0\\.1:\\d+->" + plc + ": EOF"), core::Wrap(core::Eof(), error)},
      {std::regex(".*" + plc + ".*: connection reset by peer"), core::New(error)},
      {std::regex(".*" + plc + ".*: broken pipe"), core::New(error)},
      {std::regex(".*" + plc + ".*: connection refused"), core::New(error)},
  };
  bool known = false;
  for (const auto& f : failures) {
    if (!std::regex_match(error, f.error)) continue;
    known = true;
    EXPECT_EQ(advice, codec::Advice(f.as)) << error;
    EXPECT_FALSE(advice.empty()) << error;
  }
  EXPECT_TRUE(known) << "an error no stopped PLC gives: " << fan.dump();
  EXPECT_EQ(page->Eval(rowJs("pump1"))["value"]["up"], true);
  expectSameDocument();
  EXPECT_TRUE(page->Screenshot(shots / "status-page.png"));
}

// On a phone's 390 px the overview fits the screen, with an error row in it:
// no sideways scrolling of the page or of the devices' box, the optional
// columns hidden, and every cell of the row that is shown within the screen.
TEST_F(StatusPageE2e, OverviewFitsAPhone) {
  open("/", 390, 844, true);
  ASSERT_TRUE(waitFor(when(rowJs("fan2"), "v.up")).is_object());
  const json fan = stopFan();
  ASSERT_TRUE(fan.is_object());
  const json layout = page->Eval(R"((function () {
  var shown = function (e) { return getComputedStyle(e).display !== "none"; };
  var box = document.querySelector("#devices").parentElement;
  var row = document.querySelector('#devices tbody tr[data-device="fan2"]');
  var cells = Array.prototype.filter.call(row.children, shown);
  return { width: document.documentElement.clientWidth, scrollWidth: document.documentElement.scrollWidth,
           boxWidth: box.clientWidth, boxScrollWidth: box.scrollWidth,
           optional: document.querySelectorAll("#devices .opt").length,
           optionalShown: Array.prototype.filter.call(document.querySelectorAll("#devices .opt"), shown).length,
           shown: cells.map(function (c) { return c.textContent; }),
           outside: cells.filter(function (c) { var r = c.getBoundingClientRect();
                                                 return r.left < 0 || r.right > 390; }).length };
})())")["value"];
  ASSERT_TRUE(layout.is_object());
  EXPECT_EQ(layout["width"], 390) << layout.dump();
  EXPECT_LE(layout["scrollWidth"].get<int>(), 390) << layout.dump();
  EXPECT_LE(layout["boxScrollWidth"].get<int>(), layout["boxWidth"].get<int>()) << layout.dump();
  EXPECT_GT(layout["optional"].get<int>(), 0) << layout.dump();
  EXPECT_EQ(layout["optionalShown"], 0) << layout.dump();
  EXPECT_EQ(layout["outside"], 0) << layout.dump();
  // Device, PLC, state, last poll, tags and the error, in that order.
  ASSERT_EQ(layout["shown"].size(), 6u) << layout.dump();
  EXPECT_EQ(layout["shown"][0], "fan2");
  EXPECT_EQ(layout["shown"][1], "127.0.0.1:" + std::to_string(plcB.port()));
  EXPECT_EQ(layout["shown"][2], "disconnected");
  EXPECT_NE(layout["shown"][5].get<std::string>().find(fan["error"].get<std::string>()), std::string::npos)
      << layout.dump();
  expectSameDocument();
  EXPECT_TRUE(page->Screenshot(shots / "status-phone.png"));
}

TEST_F(StatusPageE2e, NeitherPageNorJsonShowsTheBusPassword) {
  int status = 0;
  ASSERT_TRUE(WaitUntil(
      [&] { return get(diagPort, "/api/device?table=t1&id=pump1", &status).find("\"raw\":1000") != std::string::npos; },
      60s));
  ASSERT_NE(driver->Stdout().find("启动配置="), std::string::npos);
  for (const char* path : {"/", "/device?table=t1&id=pump1", "/status.js", "/status.css", "/api/status",
                           "/api/device?table=t1&id=pump1", "/api/device?table=t1&id=fan2"}) {
    const std::string body = get(diagPort, path, &status);
    EXPECT_EQ(status, 200) << path;
    EXPECT_FALSE(body.empty()) << path;
    EXPECT_EQ(body.find(kMarker), std::string::npos) << path;
  }
  open("/", 1280, 640);
  ASSERT_TRUE(waitFor(when(rowJs("pump1"), "v.up")).is_object());
  const json html = page->Eval("document.documentElement.outerHTML");
  ASSERT_TRUE(html["value"].is_string()) << html.dump();
  EXPECT_EQ(html["value"].get<std::string>().find(kMarker), std::string::npos);
  // Read-only: no method but GET reaches the page or its JSON.
  httplib::Client c("127.0.0.1", diagPort);
  for (const char* path : {"/", "/api/status", "/api/device?table=t1&id=pump1"}) {
    auto r = c.Post(path, "{}", "application/json");
    ASSERT_TRUE(r) << path;
    EXPECT_TRUE(r->status == 404 || r->status == 405) << path << " " << r->status;
  }
}

}  // namespace
}  // namespace e2e
