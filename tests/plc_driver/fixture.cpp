#include "fixture.h"

#include <fmt/format.h>

namespace plc_driver::testing {

std::string deviceJson(const std::string& id, uint16_t port, const std::string& tags, double interval,
                       const std::string& localTsap, const std::string& remoteTsap) {
  // Doubled braces print as single ones. The tags text goes in raw between the brackets, so an
  // empty string gives a device without tags.
  return fmt::format(R"({{"id": "{}", "device": {{"settings": {{"ip": "127.0.0.1", "port": {}, "localTsap": "{}", )"
                     R"("remoteTsap": "{}", "interval": {}}}, "tags": [{}]}}}})",
                     id, port, localTsap, remoteTsap, interval, tags);
}

std::string configJson(const std::vector<std::string>& devices, const std::string& table) {
  std::string list;
  for (const auto& d : devices) list += (list.empty() ? "" : ",") + d;
  return fmt::format(R"({{"id": "inst", "tables": [{{"id": "{}", "devices": [{}]}}]}})", table, list);
}

std::string tablesJson(const std::vector<std::pair<std::string, std::vector<std::string>>>& tables) {
  std::string list;
  for (const auto& [id, devices] : tables) {
    std::string ds;
    for (const auto& d : devices) ds += (ds.empty() ? "" : ",") + d;
    list += fmt::format(R"({}{{"id": "{}", "devices": [{}]}})", list.empty() ? "" : ",", id, ds);
  }
  return fmt::format(R"({{"id": "inst", "tables": [{}]}})", list);
}

std::string tagJson(const std::string& id, const std::string& type, int start, int bit, int area, int amount) {
  return fmt::format(R"({{"id": "{}", "area": {}, "dataType": "{}", "start": {}, "bitIndex": {}, "amount": {}}})", id,
                     area, type, start, bit, amount);
}

void DriverTest::SetUp() {
  logger::Config cfg;
  cfg.Format = "json";
  cfg.Level = 5;
  logger::InitLoggerWithSink(cfg, sink_);
  ASSERT_FALSE(plc_.Start()) << "simulator";
  newDriver();
}

void DriverTest::newDriver() {
  driver_.reset();
  // Read by the Start, in the test's thread.
  driver_ = std::make_unique<S7Driver>([this] { return group_.load(); }, core::ThreadStarter{},
                                       [this] {
                                         BlockOptions o = BlockSettings();
                                         if (blockRead_) o.enabled = *blockRead_;
                                         return o;
                                       });
}

void DriverTest::TearDown() {
  driver_.reset();  // stops the poll jobs first
  plc_.Stop();
  logger::Config cfg;
  logger::InitLoggerWithSink(cfg, std::make_shared<logger::FileSink>(stderr));
}

core::Error DriverTest::start(const std::string& doc) {
  return driver_->Start(core::Context(), app_, core::Bytes(doc.begin(), doc.end()));
}

bool DriverTest::waitConnections(size_t n) {
  // 2000 rounds of 10 ms give up after about 20 seconds.
  for (int i = 0; i < 2000; ++i) {
    if (driver_->Connections().Size() == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The result points into p, so p must outlive it; a temporary point will not do.
const entity::Field* DriverTest::field(const entity::Point& p, const std::string& tagId) {
  for (const auto& f : p.Fields) {
    if (f.Tag.ID == tagId) return &f;
  }
  return nullptr;
}

}  // namespace plc_driver::testing
