/*
 * Checks how warnings and recoveries are validated, addressed and serialised. A rejected call must
 * return its exact text and leave the bus empty; an accepted one must give a single message whose
 * topic ends in the table and device ids. Payloads are compared as whole strings, which pins key
 * order, nulls and escaping, so tests expecting a literal time fix the local zone first.
 */
#include <cstdlib>
#include <ctime>
#include <regex>

#include "fixture.h"
#include "sdk/entity/json.h"

namespace runtime::testing {
namespace {

using nlohmann::json;

// Whole seconds only: a fractional part would not match. The zone is either Z or a numeric offset.
const std::regex kRfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))");

// Time is left at its default, which is what makes WriteWarning fill in the current time.
entity::Warn W(std::string table, std::string device) {
  entity::Warn w;
  w.ID = "w1";
  w.TableId = std::move(table);
  w.TableDataId = std::move(device);
  return w;
}

// Runs the body with the local zone set to `tz`, then restores it.
class LocalZone {
 public:
  // The old value is copied before setenv, which may invalidate the pointer from getenv. TZ
  // belongs to the whole process, and tzset makes the C library read it again.
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~LocalZone() {
    // An unset TZ must be removed again, not set to empty, because an empty value selects UTC
    // instead of the system's zone.
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

using WarningsTest = AppTest;

TEST_F(WarningsTest, WarningValidation) {
  struct Case {
    const char* name;
    entity::Warn warn;
    const char* want;
  };
  // With no table id, the table is looked up by device id, and the lookup can find none, several
  // or an empty one. The fourth case names its table and so gets as far as the device check.
  for (const auto& c : std::vector<Case>{
           {"both ids empty", W("", ""), "传入表id为空且未在配置中找到"},
           {"unknown device", W("", "nowhere"), "传入表id为空且未在配置中找到"},
           {"device of two tables", W("", "shared"), "传入表id为空且在配置中找到多个表id"},
           {"empty device id", W("t1", ""), "设备id为空"},
           {"table found empty", W("", "orphan"), "表id为空"},
       }) {
    EXPECT_EQ(app_.WriteWarning(core::Context(), c.warn).Message(), c.want) << c.name;
  }
  EXPECT_TRUE(bus->Messages().empty());
}

TEST_F(WarningsTest, WarningMessage) {
  // POSIX zone strings count the offset westwards, so CST-8 is eight hours ahead of UTC: 12:00 UTC
  // becomes 20:00+08:00.
  LocalZone zone("CST-8");
  // No table id is given, so the t1 in the topic and payload must come from the lookup of d1.
  entity::Warn w = W("", "d1");
  w.Level = "high";
  w.Ruleid = "r1";
  entity::WarnTag tag;
  tag.Tag.ID = "temp";
  tag.Value = core::Value(int16_t(7));
  w.Fields = {tag};
  w.WarningType = std::vector<std::string>{"over"};
  w.Processed = "no";
  // 2026-12-14 12:00:00 UTC
  w.Time = std::chrono::system_clock::time_point(std::chrono::seconds(1797249600));
  w.Alert = true;
  w.Status = "open";
  w.Desc = "<hot>";
  ASSERT_FALSE(app_.WriteWarning(core::Context(), w));
  auto m = bus->Messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].topic, (std::vector<std::string>{"warningStorage", "p", "t1", "d1"}));
  EXPECT_TRUE(m[0].hadDeadline);
  EXPECT_EQ(m[0].payload,
            R"({"id":"w1","table":{"id":"t1"},"tableData":{"table":"","id":"d1","data":null},"level":"high",)"
            R"("ruleid":"r1","fields":[{"id":"temp","name":"","tagValue":null,"fixed":null,"mod":null,)"
            R"("range":null,"value":7}],"type":["over"],"processed":"no","time":"2026-12-14T20:00:00+08:00",)"
            R"("alert":true,"status":"open","handle":false,"desc":"\u003chot\u003e"})");
}

TEST_F(WarningsTest, WarningWithoutTimeTakesNow) {
  // Strings of one width and offset sort in time order, so they compare as text. Both bounds are
  // inclusive because the call usually falls within the same second.
  auto before = entity::FormatRFC3339(std::chrono::system_clock::now());
  ASSERT_FALSE(app_.WriteWarning(core::Context(), W("t9", "d9")));
  auto after = entity::FormatRFC3339(std::chrono::system_clock::now());
  json j = json::parse(bus->Messages().at(0).payload);
  std::string t = j.at("time").get<std::string>();
  EXPECT_TRUE(std::regex_match(t, kRfc3339)) << t;
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  EXPECT_TRUE(j.at("type").is_null());
  EXPECT_EQ(bus->Messages().at(0).topic, (std::vector<std::string>{"warningStorage", "p", "t9", "d9"}));
}

TEST_F(WarningsTest, RecoveryValidation) {
  entity::WarnRecovery r;
  r.ID = {"w1"};
  entity::WarnRecovery noIds;
  struct Case {
    std::string table, device;
    const entity::WarnRecovery* rec;
    const char* want;
  };
  // The first row lacks all three ids and must report the table, which pins the order of the
  // checks: table, device, warning ids. The last row shows that a recovery does not look up the
  // table, although WriteWarning does so for d1.
  for (const auto& c : std::vector<Case>{{"", "", &noIds, "表id为空"},
                                         {"t1", "", &noIds, "设备id为空"},
                                         {"t1", "d1", &noIds, "报警id为空"},
                                         {"", "d1", &r, "表id为空"}}) {
    EXPECT_EQ(app_.WriteWarningRecovery(core::Context(), c.table, c.device, *c.rec).Message(), c.want);
  }
  EXPECT_TRUE(bus->Messages().empty());
}

TEST_F(WarningsTest, RecoveryMessage) {
  // A zero offset must be written as Z, not as +00:00.
  LocalZone zone("UTC0");
  entity::WarnRecovery r;
  r.ID = {"w1", "w2"};
  r.Data.Time = std::chrono::system_clock::time_point(std::chrono::seconds(1797249600));
  ASSERT_FALSE(app_.WriteWarningRecovery(core::Context(), "t1", "d1", r));
  auto m = bus->Messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].topic, (std::vector<std::string>{"warningUpdate", "p", "t1", "d1"}));
  EXPECT_EQ(m[0].payload, R"({"id":["w1","w2"],"data":{"recoveryTime":"2026-12-14T12:00:00Z","recoveryFields":null}})");
}

TEST_F(WarningsTest, BusErrorsPassThrough) {
  core::Error busErr = core::New("broker down");
  bus->FailWith(busErr);
  // Both ids are present, so the call passes validation and the error can only come from the bus.
  EXPECT_TRUE(app_.WriteWarning(core::Context(), W("t1", "d1")) == busErr);
  entity::WarnRecovery r;
  r.ID = {"w1"};
  EXPECT_TRUE(app_.WriteWarningRecovery(core::Context(), "t1", "d1", r) == busErr);
}

}  // namespace
}  // namespace runtime::testing
