// The status page's routes on a real diagnostics server over loopback: GET
// only, own files only, and the device JSON keeps its device watched.
#include "sdk/runtime/status/pages.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <regex>
#include <thread>

#include <zlib.h>

#include "sdk/runtime/diagnostics.h"
#include "sdk/runtime/metrics.h"
#include "sdk/runtime/status/board.h"

namespace runtime::status {
namespace {

using json = nlohmann::json;

// Runs a diagnostics server with one registered device on its own thread, and a client connected
// to the port it got. The metrics and the board are shared with the server, so a test can change
// them directly and read the result over HTTP.
class StatusPages : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests ask for the same table and device names again to reach these metrics, so what they
    // record shows up in the JSON.
    board->Register({"t1", "pump", "127.0.0.1:102", 1000, {{"level", "VW20", "INT"}}}, metrics->Device("t1", "pump"));
    server = std::make_unique<DiagnosticsServer>(DiagnosticsSources{metrics, nullptr, board});
    // Listening comes before the thread starts, so the port is settled when the client asks for
    // it, and a failure ends the setup with no thread running.
    ASSERT_FALSE(server->Listen("127.0.0.1", ""));
    serving = std::thread([this] { server->Serve(); });
    client = std::make_unique<httplib::Client>("127.0.0.1", server->Port());
  }
  void TearDown() override {
    // Stop has to come before the join, which waits for Serve to return. The thread is not
    // joinable when the setup failed early, and TearDown runs even then.
    server->Stop();
    if (serving.joinable()) serving.join();
  }

  std::shared_ptr<Metrics> metrics = std::make_shared<Metrics>();
  std::shared_ptr<Board> board = std::make_shared<Board>();
  std::unique_ptr<DiagnosticsServer> server;
  std::thread serving;
  std::unique_ptr<httplib::Client> client;
};

TEST_F(StatusPages, FilesAreServedWithTheirTypes) {
  struct Case {
    const char* path;
    const char* type;
    const char* contains;
  } cases[] = {
      {"/", "text/html; charset=utf-8", "name=\"viewport\""},
      {"/device?table=t1&id=pump", "text/html; charset=utf-8", "id=\"tags\""},
      {"/status.css", "text/css; charset=utf-8", "@media"},
      {"/status.js", "text/javascript; charset=utf-8", "textContent"},
      {"/api/status", "application/json; charset=utf-8", "\"devices\""},
      {"/api/device?table=t1&id=pump", "application/json; charset=utf-8", "\"VW20\""},
  };
  for (const auto& c : cases) {
    auto r = client->Get(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, 200) << c.path;
    EXPECT_EQ(r->get_header_value("Content-Type"), c.type) << c.path;
    EXPECT_NE(r->body.find(c.contains), std::string::npos) << c.path;
    // The policy header is expected on the JSON answers too, not just on the pages.
    EXPECT_NE(r->get_header_value("Content-Security-Policy").find("default-src 'none'"), std::string::npos) << c.path;
  }
}

// Unpacks a whole gzip body in one call. A broken or cut off stream gives an empty string, and so
// does a text of more than 1 MiB, the fixed size of the output.
std::string gunzip(const std::string& packed) {
  z_stream z{};
  // 15 is the largest window, and adding 16 makes zlib accept the gzip wrapper only, so a bare
  // zlib stream fails here.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "";
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // With Z_FINISH the stream must end within this call; any result but Z_STREAM_END means that
  // input or room ran out, or the data was bad.
  const int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "";
}

// The polled JSON goes out gzipped to a client that takes gzip, as it is to
// one that does not, and never as brotli (the library's choice when offered,
// at a cost of ~0.1 s a refresh for a large device).
TEST_F(StatusPages, PolledJsonIsGzippedWhenTakenAndNeverBrotli) {
  // Otherwise the client would unpack the body itself and the test could not see what was sent.
  client->set_decompress(false);
  struct Case {
    const char* accept;
    const char* encoding;
  } cases[] = {
      {"gzip, deflate, br, zstd", "gzip"},  // a browser's
      {"gzip", "gzip"},
      {"br", ""},
      {"identity", ""},
  };
  for (const char* path : {"/api/status", "/api/device?table=t1&id=pump"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(path) + " Accept-Encoding: " + c.accept);
      auto r = client->Get(path, {{"Accept-Encoding", c.accept}});
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      // A missing header reads as an empty string, so the empty encoding in the table means that
      // none was named.
      EXPECT_EQ(r->get_header_value("Content-Encoding"), c.encoding);
      // Vary is expected on the plain answers as well, so that a cache keeps the two forms apart.
      EXPECT_EQ(r->get_header_value("Vary"), "Accept-Encoding");
      const std::string text = std::string(c.encoding) == "gzip" ? gunzip(r->body) : r->body;
      // Parsing without exceptions: bad text, including the empty string of a failed gunzip, gives
      // a discarded value that the next check reports.
      auto j = json::parse(text, nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << r->body.size() << " bytes";
      EXPECT_TRUE(j.contains("now"));
    }
  }
}

// Nothing outside the driver: the only absolute URL in the files is the SVG
// namespace name, which a browser never fetches.
TEST_F(StatusPages, FilesReferenceNoOtherOrigin) {
  const std::regex url(R"((https?:)?//[A-Za-z0-9.-]+)");
  for (const char* path : {"/", "/device", "/status.css", "/status.js"}) {
    auto r = client->Get(path);
    ASSERT_TRUE(r) << path;
    // The iterator points into the string it searches, so the body is held in a named copy for the
    // whole loop.
    std::string body = r->body;
    for (std::sregex_iterator it(body.begin(), body.end(), url), end; it != end; ++it) {
      EXPECT_EQ(it->str(), "http://www.w3.org") << path;
    }
    EXPECT_EQ(body.find("@import"), std::string::npos) << path;
    // The script has to set values as text; through innerHTML a device or tag name with markup in
    // it would become part of the page.
    EXPECT_EQ(body.find("innerHTML"), std::string::npos) << path;
  }
}

TEST_F(StatusPages, OnlyGetIsAnswered) {
  for (const char* path : {"/", "/device", "/api/status", "/api/device?table=t1&id=pump"}) {
    const std::function<httplib::Result()> calls[] = {
        [&] { return client->Post(path, "x", "text/plain"); }, [&] { return client->Put(path, "x", "text/plain"); },
        [&] { return client->Delete(path); }, [&] { return client->Patch(path, "x", "text/plain"); }};
    for (const auto& call : calls) {
      auto r = call();
      ASSERT_TRUE(r) << path;
      // Either status will do: what counts is that the server answers and refuses the method.
      EXPECT_TRUE(r->status == 404 || r->status == 405) << path << " " << r->status;
    }
  }
}

TEST_F(StatusPages, DeviceJsonWatchesTheDevice) {
  const auto now = SteadyClock::now();
  auto d = board->Devices().at(0);
  EXPECT_FALSE(d->Watched(now));
  EXPECT_FALSE(board->AnyWatched(now));
  auto r = client->Get("/api/device?table=t1&id=pump");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The clock is read again because the watch began with the request, later than now.
  EXPECT_TRUE(d->Watched(SteadyClock::now()));
  EXPECT_TRUE(board->AnyWatched(SteadyClock::now()));
  auto j = json::parse(r->body);
  EXPECT_EQ(j["device"], "pump");
  EXPECT_EQ(j["tags"][0]["address"], "VW20");
}

TEST_F(StatusPages, UnknownDeviceIs404) {
  // A wrong device in a known table, a known device in the wrong table, and no parameters: both
  // names have to match.
  struct Case {
    const char* path;
  } cases[] = {{"/api/device?table=t1&id=nobody"}, {"/api/device?table=t2&id=pump"}, {"/api/device"}};
  for (const auto& c : cases) {
    auto r = client->Get(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, 404) << c.path;
  }
  // A failed lookup must not leave the board watched, or polls would be recorded for a device
  // nobody sees.
  EXPECT_FALSE(board->AnyWatched(SteadyClock::now()));
}

TEST_F(StatusPages, StatusJsonReadsTheMetrics) {
  metrics->Device("t1", "pump")->ReadSucceeded(std::chrono::milliseconds(3), 2);
  metrics->Device("t1", "pump")->Tags(7, 1);
  metrics->Device("t1", "pump")->ReadFailed(std::chrono::milliseconds(3));
  // The last read succeeded, so the device shows as connected despite the failure before it; the
  // totals are two polls succeeded and one failed.
  metrics->Device("t1", "pump")->ReadSucceeded(std::chrono::milliseconds(3), 2);
  metrics->Bus().Published(BusKind::Points, std::chrono::milliseconds(1), true);
  metrics->SetVersion("v9.9.9");
  auto r = client->Get("/api/status");
  ASSERT_TRUE(r);
  auto j = json::parse(r->body);
  ASSERT_EQ(j["devices"].size(), 1u);
  EXPECT_EQ(j["devices"][0]["connected"], true);
  EXPECT_EQ(j["devices"][0]["requestsPerPoll"], 2);
  EXPECT_EQ(j["devices"][0]["tagsRead"], 7);
  EXPECT_EQ(j["devices"][0]["pollsSucceeded"], 2);
  EXPECT_EQ(j["devices"][0]["pollsFailed"], 1);
  EXPECT_EQ(j["bus"]["published"], 1);
  EXPECT_EQ(j["process"]["version"], "v9.9.9");
  // Memory and thread counts differ from run to run, so they are only required to be above zero.
  EXPECT_GT(j["process"]["residentBytes"].get<double>(), 0);
  EXPECT_GT(j["process"]["threads"].get<double>(), 0);
}

// Without a board the server still runs and answers, but the status routes are not there: a 404 is
// expected, not a failed connection.
TEST(StatusPagesWithoutBoard, NoPageIsServed) {
  DiagnosticsServer server(DiagnosticsSources{std::make_shared<Metrics>(), nullptr, nullptr});
  ASSERT_FALSE(server.Listen("127.0.0.1", ""));
  std::thread serving([&] { server.Serve(); });
  httplib::Client c("127.0.0.1", server.Port());
  for (const char* path : {"/", "/api/status"}) {
    auto r = c.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path;
  }
  server.Stop();
  serving.join();
}

}  // namespace
}  // namespace runtime::status
