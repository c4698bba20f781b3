// The status page in a real browser: headless Chromium loads it from the
// driver binary polling two PLC simulators, and the test reads the DOM the
// page's script built. Chromium may resolve no name but 127.0.0.1, so a page
// that needed anything from elsewhere would not render. Set
// S7_STATUS_SCREENSHOTS to a folder to keep the screenshots (docs/ has them).
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>

#include "integration/driver/e2e_peers.h"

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

json device(const std::string& id, int port, json tags) {
  return {{"id", id},
          {"device",
           {{"settings",
             {{"ip", "127.0.0.1"}, {"port", port}, {"localTsap", "0101"}, {"remoteTsap", "0201"}, {"interval", 1}}},
            {"tags", std::move(tags)}}}};
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Headless Chromium on a profile of its own; every run ends before the call
// returns (timeout kills it otherwise).
class Browser {
 public:
  // The DOM once the page's script has run for a few seconds of page time.
  std::string Dom(const std::string& url) { return run({"--dump-dom", url}, 120); }
  bool Screenshot(const std::string& url, const std::filesystem::path& png, const std::string& size) {
    std::filesystem::remove(png);
    run({"--screenshot=" + png.string(), "--window-size=" + size, "--hide-scrollbars", url}, 120);
    return std::filesystem::exists(png) && std::filesystem::file_size(png) > 0;
  }

 private:
  std::string run(const std::vector<std::string>& extra, int seconds) {
    std::string cmd = "timeout -k 5 " + std::to_string(seconds) + " " + CHROMIUM_BIN;
    for (const char* flag :
         {"--headless", "--disable-gpu", "--no-sandbox", "--no-first-run", "--disable-background-networking",
          "--disable-component-update", "--disable-sync", "--disable-default-apps", "--mute-audio",
          "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", "--virtual-time-budget=4000"}) {
      cmd += " " + quoted(flag);
    }
    cmd += " " + quoted("--user-data-dir=" + profile_.path().string());
    for (const auto& e : extra) cmd += " " + quoted(e);
    cmd += " 2>" + quoted((profile_.path() / "stderr.txt").string());
    return testsupport::Run({"sh", "-c", cmd}, {}, std::chrono::seconds(seconds + 10)).output;
  }
  testsupport::TempDir profile_{"status-chromium"};
};

// The <tr> whose attribute `attr` is `value`, with its content; empty if none.
std::string row(const std::string& dom, const std::string& attr, const std::string& value) {
  std::smatch m;
  const std::regex re("<tr[^>]*" + attr + "=\"" + value + "\"[^>]*>([\\s\\S]*?)</tr>");
  return std::regex_search(dom, m, re) ? m[0].str() : "";
}

// The text of the cell with class `cls` in a row.
std::string cell(const std::string& tr, const std::string& cls) {
  std::smatch m;
  const std::regex re("<td class=\"" + cls + "\">([^<]*)</td>");
  return std::regex_search(tr, m, re) ? m[1].str() : "";
}

std::string get(int port, const std::string& path, int* status = nullptr) {
  httplib::Client c("127.0.0.1", port);
  auto r = c.Get(path);
  if (status) *status = r ? r->status : -1;
  return r ? r->body : "";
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
                     tag("temp", "REAL", 24), tag("total", "DINT", 28)}));
    json fan = device("fan2", plcB.port(), json::array({tag("speed", "INT", 0)}));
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
  }
  void TearDown() override {
    if (HasFailure() && driver) {
      const std::string out = driver->Stdout();
      std::cerr << "driver stdout (tail):\n" << (out.size() > 4000 ? out.substr(out.size() - 4000) : out) << "\n";
    }
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(diagPort) + path; }
  // Loads the page until `pred` holds over its DOM or the deadline passes.
  bool WaitDom(const std::string& path, const std::function<bool(const std::string&)>& pred, std::string* dom) {
    return WaitUntil(
        [&] {
          *dom = browser.Dom(url(path));
          return pred(*dom);
        },
        180s);
  }
  // Sets V memory of PLC A through s7ctl, as an engineer on site would.
  void write(const std::string& addr, const std::string& value) {
    auto r = testsupport::Run({S7CTL_BIN, "--host", "127.0.0.1", "--port", std::to_string(plcA.port()), "--local-tsap",
                               "0101", "--remote-tsap", "0201", "write", addr, value, "--yes"});
    ASSERT_EQ(r.status, 0) << r.output;
  }

  testsupport::Mosquitto broker;
  PlcSim plcA{"v:\n  20: \"03 E8\"\n  22: [0x01]\n  24: \"41 AC 00 00\"\n  28: \"00 01 E2 40\"\n"};
  PlcSim plcB{"v:\n  0: \"00 07\"\n"};
  std::unique_ptr<ManagerSim> manager;
  std::unique_ptr<Driver> driver;
  int diagPort = 0;
  testsupport::TempDir work{"status-e2e"};
  std::filesystem::path shots;
  Browser browser;
};

TEST_F(StatusPageE2e, RowsFollowThePlcsAndTheDevicePageTheValues) {
  int status = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        get(diagPort, "/readyz", &status);
        return status == 200;
      },
      60s));

  // Both devices connected, as the page's script renders them.
  std::string dom;
  ASSERT_TRUE(WaitDom(
      "/",
      [](const std::string& d) {
        return row(d, "data-device", "pump1").find("state up") != std::string::npos &&
               row(d, "data-device", "fan2").find("state up") != std::string::npos;
      },
      &dom))
      << dom;
  const std::string pump = row(dom, "data-device", "pump1");
  EXPECT_NE(pump.find("127.0.0.1:" + std::to_string(plcA.port())), std::string::npos) << pump;
  EXPECT_NE(pump.find("1000 ms"), std::string::npos) << pump;
  EXPECT_NE(dom.find("7 / 7"), std::string::npos) << "the manager link's streams";
  // Every reference in the rendered page is relative.
  EXPECT_FALSE(std::regex_search(dom, std::regex(R"((src|href)="(https?:)?//)"))) << dom;

  // The device page: addresses, raw and published values.
  const std::string devicePath = "/device?table=t1&id=pump1";
  ASSERT_TRUE(WaitDom(
      devicePath, [](const std::string& d) { return cell(row(d, "data-tag", "level"), "raw num") == "1000"; }, &dom))
      << dom;
  const std::string level = row(dom, "data-tag", "level");
  EXPECT_NE(level.find("<td>VW20</td>"), std::string::npos) << level;
  EXPECT_NE(level.find("<td>INT</td>"), std::string::npos) << level;
  EXPECT_NE(row(dom, "data-tag", "running").find("<td>V22.0</td>"), std::string::npos) << dom;
  EXPECT_EQ(cell(row(dom, "data-tag", "temp"), "raw num"), "21.5") << dom;
  EXPECT_EQ(cell(row(dom, "data-tag", "total"), "raw num"), "123456") << dom;
  EXPECT_NE(row(dom, "data-tag", "total").find("<td>VD28</td>"), std::string::npos) << dom;
  ASSERT_TRUE(WaitDom(
      devicePath, [](const std::string& d) { return cell(row(d, "data-tag", "level"), "published num") == "50"; },
      &dom))
      << dom;

  // A value changed in the PLC shows up.
  write("VW20", "1500");
  ASSERT_TRUE(WaitDom(
      devicePath,
      [](const std::string& d) {
        const std::string r = row(d, "data-tag", "level");
        return cell(r, "raw num") == "1500" && cell(r, "published num") == "75";
      },
      &dom))
      << dom;
  EXPECT_NE(row(dom, "data-tag", "level").find("<polyline"), std::string::npos) << "a sparkline";
  write("VW20", "600");
  ASSERT_TRUE(WaitDom(
      devicePath, [](const std::string& d) { return cell(row(d, "data-tag", "level"), "raw num") == "600"; }, &dom))
      << dom;
  EXPECT_TRUE(browser.Screenshot(url(devicePath), shots / "status-device.png", "1100,520"));

  // The second PLC stops: its row turns disconnected with the error; the
  // first stays connected.
  plcB.Stop();
  ASSERT_TRUE(WaitDom(
      "/",
      [](const std::string& d) {
        const std::string r = row(d, "data-device", "fan2");
        return r.find("state down") != std::string::npos && r.find("class=\"error\"") != std::string::npos;
      },
      &dom))
      << dom;
  EXPECT_NE(row(dom, "data-device", "pump1").find("state up"), std::string::npos) << dom;
  EXPECT_NE(row(dom, "data-device", "fan2").find("class=\"advice\""), std::string::npos) << dom;
  EXPECT_TRUE(browser.Screenshot(url("/"), shots / "status-page.png", "1280,640"));
  EXPECT_TRUE(browser.Screenshot(url("/"), work.path() / "status-phone.png", "390,844"));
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
  const std::string dom = browser.Dom(url("/"));
  EXPECT_NE(row(dom, "data-device", "pump1"), "") << dom;
  EXPECT_EQ(dom.find(kMarker), std::string::npos);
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
