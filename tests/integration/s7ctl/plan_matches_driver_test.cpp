// `s7ctl plan` against the driver itself: the same configuration started in
// the real driver, polling the in-process simulator. The tags plan refuses are
// those the driver's merge logs as refused, with the same reasons; the tags it
// says fail every poll fail at the driver's polls with its reason; and the
// requests and bytes it counts for one poll are what the simulator receives
// and answers per poll.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "fixture.h"
#include "plan_config.h"

namespace {

namespace fs = std::filesystem;
using plc_driver::testing::RecordingApp;

class LineSink : public logger::Sink {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

struct Outcome {
  int code = -1;
  std::string out, err;
};

Outcome plan(const std::string& document) {
  const fs::path file = fs::temp_directory_path() / fmt::format("s7ctl-plan-{}.json", ::getpid());
  std::ofstream(file) << document;
  plcsim::test::ChildProcess p;
  Outcome o;
  if (p.Start({S7CTL_BINARY, "--json", "plan", file.string()})) {
    o.code = p.Wait().value_or(-1);
    o.out = p.Out();
    o.err = p.Err();
  }
  fs::remove(file);
  return o;
}

// Every string of a JSON log line joined, so a text is found unescaped
// whichever field holds it.
std::string lineText(const std::string& line) {
  auto doc = nlohmann::json::parse(line, nullptr, false);
  if (doc.is_discarded()) return line;
  std::string out;
  for (const auto& [k, v] : doc.items()) out += (v.is_string() ? v.get<std::string>() : v.dump()) + "\n";
  return out;
}

class PlanMatchesDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::Config cfg;
    cfg.Format = "json";
    cfg.Level = 5;
    logger::InitLoggerWithSink(cfg, sink_);
  }
  void TearDown() override {
    logger::Config cfg;
    logger::InitLoggerWithSink(cfg, std::make_shared<logger::FileSink>(stderr));
  }

  std::string logged() {
    std::string out;
    for (const auto& l : sink_->Lines()) out += l;
    return out;
  }

  // Log lines holding every fragment.
  std::vector<std::string> linesWith(const std::vector<std::string>& fragments) {
    std::vector<std::string> out;
    for (const auto& line : sink_->Lines()) {
      const std::string text = lineText(line);
      bool all = true;
      for (const auto& f : fragments) all = all && text.find(f) != std::string::npos;
      if (all) out.push_back(text);
    }
    return out;
  }

  std::shared_ptr<LineSink> sink_ = std::make_shared<LineSink>();
};

TEST_F(PlanMatchesDriver, RefusalsAndRequestsPerPoll) {
  for (const bool block : {true, false}) {
    for (const int pdu : {240, 480}) {
      SCOPED_TRACE(fmt::format("blockRead {} PDU {}", block, pdu));
      sink_->Clear();
      plcsim::Options options;
      options.pdu = static_cast<uint16_t>(pdu);
      plcsim::PlcSimulator sim(options);
      ASSERT_FALSE(sim.Start());
      const std::string document = s7ctl::test::PlanConfig(sim.port(), 0.1);

      Outcome o = plan(document);
      ASSERT_EQ(o.code, 1) << o.out << o.err;  // it has refused tags
      const auto report = nlohmann::json::parse(o.out);
      ASSERT_EQ(report["devices"].size(), 2u) << o.out;
      const auto& plc1 = report["devices"][0];
      const auto& plc2 = report["devices"][1];
      ASSERT_EQ(plc1["device"], "plc1");
      ASSERT_EQ(plc2["device"], "plc2");
      uint64_t perPoll = 0;
      size_t requestBytes = 0, replyBytes = 0;
      for (const auto& p : plc1["polls"]) {
        if (p["blockRead"] == block && p["pdu"] == pdu) {
          perPoll = p["requests"].get<uint64_t>();
          requestBytes = p["requestBytes"].get<size_t>();
          replyBytes = p["replyBytes"].get<size_t>();
        }
      }
      ASSERT_GT(perPoll, 0u) << o.out;

      RecordingApp app;
      {
        plc_driver::S7Driver driver([] { return int64_t{15}; }, core::ThreadStarter{},
                                    [block] {
                                      return plc_driver::BlockOptions{block, 8};
                                    });
        ASSERT_FALSE(driver.Start(core::Context(), app, core::Bytes(document.begin(), document.end())));
        // Two polls published, so at least one ran whole on an open connection.
        ASSERT_TRUE(app.WaitPoints([](const std::vector<entity::Point>& points) { return points.size() >= 2; }));
      }  // the driver stops its polls here; one may be cut short
      const uint64_t polls = app.PointsOf("plc1").size();
      const plcsim::Stats stats = sim.GetStats();
      const uint64_t reads = stats.read;
      EXPECT_GE(reads, polls * perPoll) << "polls " << polls;
      EXPECT_LT(reads, (polls + 1) * perPoll) << "polls " << polls;
      // The bytes plan counts are those on the wire: every whole poll's read
      // requests and replies, frames with their headers, as the simulator
      // received and answered them (a poll cut short at the stop is left out).
      ASSERT_EQ(stats.readRequestBytes.size(), reads) << "fewer reads than the simulator keeps";
      for (uint64_t poll = 0; poll < reads / perPoll; ++poll) {
        size_t sent = 0, answered = 0;
        for (uint64_t k = poll * perPoll; k < (poll + 1) * perPoll; ++k) {
          sent += stats.readRequestBytes[k];
          answered += stats.readReplyBytes[k];
        }
        EXPECT_EQ(sent, requestBytes) << "poll " << poll;
        EXPECT_EQ(answered, replyBytes) << "poll " << poll;
      }

      // Each tag plan refuses, the driver's merge logged as an error with the
      // same reason; and it logged no other refusal.
      ASSERT_EQ(plc1["refused"].size(), 4u) << o.out;
      for (const auto& r : plc1["refused"]) {
        const std::string tag = r["tag"], reason = r["reason"];
        EXPECT_EQ(linesWith({"ERROR", "合并配置: 表=tb,设备=plc1", tag, reason}).size(), 1u) << tag << ": " << reason;
      }
      const std::string noAmount = "STRING,WSTRING,TIME必须配置字长度";
      EXPECT_EQ(
          linesWith({"ERROR", "合并配置: 表=tb"}).size() - linesWith({"ERROR", "合并配置: 表=tb", noAmount}).size(),
          plc1["refused"].size())
          << logged();
      // The tags plan says fail every poll: the merge's complaint about a
      // missing length and then a failed read, or a value no poll can decode.
      ASSERT_EQ(plc1["failing"].size(), 3u) << o.out;
      for (const auto& r : plc1["failing"]) {
        const std::string tag = r["tag"], reason = r["reason"];
        if (reason == noAmount) {
          EXPECT_EQ(linesWith({"ERROR", "合并配置: 表=tb,设备=plc1," + noAmount}).size(), 1u) << tag;
          EXPECT_FALSE(linesWith({"ERROR", "数据采集: 设备=plc1,Tag(" + tag + ")读取错误"}).empty()) << tag;
        } else {
          EXPECT_FALSE(linesWith({"ERROR", "数据采集: 设备=plc1", "buf转value错误", tag, reason}).empty())
              << tag << ": " << reason;
        }
      }
      // The device left out whole, for the reason the merge logged.
      ASSERT_TRUE(plc2["deviceRefused"].is_string()) << o.out;
      EXPECT_EQ(linesWith({"ERROR", "合并配置: 设备:plc2本地传输服务访问点:zz", plc2["deviceRefused"]}).size(), 1u);
      sim.Stop();
    }
  }
}

}  // namespace
