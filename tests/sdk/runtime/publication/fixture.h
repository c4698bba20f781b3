/*
 * Lets a test publish through a real Application and then look at what reached the bus and the
 * log. SetUp fills the config, builds the client with its lookup and installs the sink; after
 * that, published points end in RecordingMQ and log lines in CaptureSink. Both recorders lock a
 * mutex and hand out copies, so tests may read them while other threads write.
 */
#pragma once
// A runtime object wired to a recording bus, a link that is never started
// (only its table lookup is used) and a logger that keeps its lines.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sdk/runtime/app.h"
#include "sdk/runtime/link/client.h"
#include "sdk/logger/sink.h"
#include "sdk/mq/mq.h"

namespace runtime::testing {

struct Published {
  std::vector<std::string> topic;
  std::string payload;
  bool hadDeadline = false;
  bool wasDone = false;  // the context was already done when Publish ran
};

// Publish records the message even when it returns the error set by FailWith, so a failed
// publication can be inspected too. The error stays for later calls until it is replaced; by
// default publishing succeeds.
class RecordingMQ : public mq::MQ {
 public:
  void AddCallback(std::shared_ptr<mq::Callback>) override {}
  core::Error Consume(const core::Context&, const std::vector<std::string>&, int, mq::Handler) override { return {}; }
  core::Error UnSubscription(const core::Context&, const std::vector<std::string>&) override { return {}; }
  core::Error Publish(const core::Context& ctx, const std::vector<std::string>& topic,
                      const core::Bytes& payload) override {
    std::lock_guard l(mu_);
    // Deadline and done state are read during the call, because the context may end once Publish
    // has returned.
    messages_.push_back({topic, std::string(payload.begin(), payload.end()), ctx.Deadline().has_value(), ctx.Done()});
    return fail_;
  }
  void FailWith(core::Error err) {
    std::lock_guard l(mu_);
    fail_ = std::move(err);
  }
  std::vector<Published> Messages() const {
    std::lock_guard l(mu_);
    return messages_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Published> messages_;
  core::Error fail_;
};

class CaptureSink : public logger::Sink {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard l(mu_);
    // Parsing throws on a line that is not JSON, which is why UseLogLevel sets the json format.
    lines_.push_back(nlohmann::json::parse(line));
  }
  // Lines whose message contains `text`.
  std::vector<nlohmann::json> Find(const std::string& text) const {
    std::lock_guard l(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& j : lines_) {
      // A line without `msg` is treated as having an empty message, so it does not match a
      // non-empty text.
      if (j.value("msg", "").find(text) != std::string::npos) out.push_back(j);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<nlohmann::json> lines_;
};

class NullDriver : public Driver {
 public:
  core::Result<core::Value> BatchRun(const core::Context&, App&, const entity::BatchCommand&) override {
    return core::Value();
  }
  core::Result<core::Value> Debug(const core::Context&, App&, const core::Bytes&) override { return core::Value(); }
  core::Result<core::Value> HttpProxy(const core::Context&, App&, const std::string&,
                                      const std::map<std::string, std::vector<std::string>>&,
                                      const core::Bytes&) override {
    return core::Value();
  }
  core::Result<core::Value> Run(const core::Context&, App&, const entity::Command&) override { return core::Value(); }
  core::Result<std::string> Schema(const core::Context&, App&) override { return std::string(); }
  core::Error Start(const core::Context&, App&, const core::Bytes&) override { return {}; }
  core::Error Stop(const core::Context&, App&) override { return {}; }
  core::Result<core::Value> WriteTag(const core::Context&, App&, const entity::Command&) override {
    return core::Value();
  }
};

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The config is filled before the client is built from it.
    cfg.Project = "p";
    cfg.MQ.Timeout = std::chrono::seconds(5);
    app_.cli = std::make_unique<Client>(app_, driver_, 0, cfg);
    // `shared` is listed by two tables and so has no single answer. `orphan` belongs to a table
    // whose id is empty, which is a successful lookup with an empty result.
    app_.cli->tables().Replace({{"t1", {"d1", "d2", "shared"}}, {"t2", {"shared"}}, {"", {"orphan"}}});
    UseLogLevel(4);
  }
  // May be called again in the middle of a test; the same sink is installed, so lines captured
  // earlier remain.
  void UseLogLevel(logger::LogLevel level) {
    logger::Config lc;
    lc.Level = level;
    lc.Format = "json";
    logger::InitLoggerWithSink(lc, sink);
  }

  Config cfg;
  std::shared_ptr<RecordingMQ> bus = std::make_shared<RecordingMQ>();
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  NullDriver driver_;
  // Declared last, so the application and the client it owns are destroyed before the config, bus
  // and driver they were given.
  Application app_{cfg, bus, nullptr};
};

}  // namespace runtime::testing
