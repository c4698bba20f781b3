// `s7ctl plan`: its text and JSON reports and exit status, without a PLC.
// Whether its refusals and request counts are the driver's is checked in
// plan_matches_driver_test.cpp; here is what it prints.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "plan_config.h"
#include "s7ctl_run.h"

namespace {

namespace fs = std::filesystem;

using s7ctl::test::Outcome;

// Passes the arguments on with no --host added, since plan needs no PLC. The function may share
// its name with the namespace s7ctl because the lookup of a name before :: ignores functions, so
// s7ctl::test still means the namespace here and below.
Outcome s7ctl(const std::vector<std::string>& args) { return s7ctl::test::RunS7ctl(args); }

// Two devices on one table whose settings they inherit: one polled every
// 50 ms, one whose negative interval leaves it unpolled. Block reads cost a
// request more here: the analog input is read apart from the V ranges.
constexpr const char* kGood = R"({"id": "inst", "tables": [{"id": "line1",
 "device": {"settings": {"ip": "10.0.0.5", "localTsap": "0100", "remoteTsap": "0101", "interval": 0.05}},
 "devices": [
  {"id": "press", "device": {"tags": [
    {"id": "speed", "area": 132, "dataType": "INT", "start": 100, "amount": 2},
    {"id": "temp", "area": 132, "dataType": "REAL", "start": 104, "amount": 4},
    {"id": "run", "area": 132, "dataType": "BOOL", "start": 108, "bitIndex": 0, "amount": 1},
    {"id": "level", "area": 6, "dataType": "INT", "start": 16, "amount": 2},
    {"id": "pieces", "area": 30, "dataType": "WORD", "start": 5, "amount": 2}]}},
  {"id": "idle", "device": {"settings": {"interval": -1}, "tags": [
    {"id": "x", "area": 132, "dataType": "INT", "start": 0, "amount": 2}]}}]}]})";

// The report of PlanConfig at an interval of 1. plc1 has 15 tags, 11 accepted and 4 refused. The 3
// failing ones are among the 11, not beside them, because the driver keeps them and only their
// polls fail. The one tag of plc2 enters no total, as its device is refused whole. A tag added to
// PlanConfig changes these counts, the table below them and the JSON test as well.
constexpr const char* kMixedText =
    "device tb/plc1: interval 1s, 11 tags accepted, 4 refused, 3 failing\n"
    "  TAG      OUTCOME           REASON\n"
    "  far      refused           起始地址3000000超出范围0-2097151\n"
    "  nowhere  refused           区域9不是可读取的区域\n"
    "  huge     refused           字节长度70000超出范围0-65535\n"
    "  c6       refused           计数器数据点字长度只能为1或2\n"
    "  bit9     fails every poll  BOOL值转换失败,位索引越界:9\n"
    "  odd      fails every poll  无相应返回类型\n"
    "  name     fails every poll  STRING,WSTRING,TIME必须配置字长度\n"
    "  BLOCK READ  PDU  ITEMS  REQUESTS  REQUEST BYTES  REPLY BYTES\n"
    "  on          240  8      4         172            460\n"
    "  on          480  7      3         141            435\n"
    "  off         240  12     6         258            498\n"
    "  off         480  11     3         189            431\n"
    "\n"
    "device tb/plc2: refused, its TSAPs do not parse: strconv.ParseInt: parsing \"zz\": invalid syntax\n"
    "\n"
    "2 devices (1 refused), 11 tags accepted, 4 refused, 3 failing every poll\n";

// The byte columns can be checked by hand. A request takes 19 bytes plus 12 for each item, so 2
// requests with 3 items make 38 + 36 = 74. A reply takes 21 bytes plus 4 for each item and its
// data: the idle device gets 21 + 4 + 2 = 27. With block read on, press gets 42 + 12 + 14 = 68,
// the data being V bytes 100 to 108, 2 of the analog input and 3 of the counter.
constexpr const char* kGoodText =
    "device line1/press: interval 50ms, 5 tags accepted, 0 refused, 0 failing\n"
    "  BLOCK READ  PDU  ITEMS  REQUESTS  REQUEST BYTES  REPLY BYTES\n"
    "  on          240  3      2         74             68\n"
    "  on          480  3      2         74             68\n"
    "  off         240  5      2         98             75\n"
    "  off         480  5      2         98             75\n"
    "%WARNINGS%"
    "\n"
    "device line1/idle: interval -1000ms, 1 tags accepted, 0 refused, 0 failing\n"
    "  BLOCK READ  PDU  ITEMS  REQUESTS  REQUEST BYTES  REPLY BYTES\n"
    "  on          240  1      1         31             27\n"
    "  on          480  1      1         31             27\n"
    "  off         240  1      1         31             27\n"
    "  off         480  1      1         31             27\n"
    "  warning: an interval of 0 or less: the driver polls this device never\n"
    "\n"
    "2 devices (0 refused), 6 tags accepted, 0 refused, 0 failing every poll\n";

// Fills the one part of the good report that depends on --rtt. Each warning must bring its own
// newline, because the placeholder stands in the text without one; an empty string leaves the
// report with no warning for the first device.
std::string goodText(const std::string& warnings) {
  std::string t = kGoodText;
  // The 10 is the length of %WARNINGS% with both percent signs and has to follow any change of the
  // placeholder. If the placeholder were gone, find would give npos and replace would throw
  // std::out_of_range.
  return t.replace(t.find("%WARNINGS%"), 10, warnings);
}

// The configurations are written once for the suite and then only read, so the tests can share one
// directory and run in any order.
class Plan : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string tmpl = (fs::temp_directory_path() / "s7ctl-plan-XXXXXX").string();
    // mkdtemp overwrites the six X in place, so it needs the string's own writable buffer, and
    // tmpl holds the real directory name only after this call. write and path use dir_, which is
    // why it is set before the first file is written.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = new fs::path(tmpl);
    write("mixed.json", s7ctl::test::PlanConfig(102, 1));
    write("good.json", kGood);
    // The fault is the comma before the closing brace. That brace is the 12th character of the
    // third line, the position the parse error is expected to name, so the line breaks and spaces
    // in this text matter.
    write("syntax.json", "{\"id\": \"x\",\n \"tables\": [\n  {\"id\": 5,}]}");
    // Well-formed JSON with a string where a number belongs, so it passes the syntax check and
    // fails on the type of start.
    write("types.json",
          R"({"tables": [{"id": "t", "devices": [{"id": "d", "device": {"tags": [{"id": "a", "start": "ten"}]}}]}]})");
    // Valid in syntax and in types, so only the driver's own check of the table count can refuse
    // it.
    write("none.json", R"({"tables": []})");
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  // The stream is a temporary that is closed at the end of the statement, so the text is complete
  // on disk before s7ctl opens the file.
  static void write(const std::string& name, const std::string& text) { std::ofstream(*dir_ / name) << text; }
  static std::string path(const std::string& name) { return (*dir_ / name).string(); }

  static fs::path* dir_;
};
fs::path* Plan::dir_ = nullptr;

// Status 0 means every tag can be polled, 1 that the report names a refusal or a failing tag, and
// 2 that there is no report, so stdout is empty. A warning alone keeps status 0. With --block-gap
// 0 the press device still has only 4 items: temp ends at byte 107 and run is byte 108, so they
// touch and form one range, while speed at 100 and 101 is another; the analog input and the
// counter make the rest.
TEST_F(Plan, ReportsAndExitStatus) {
  const std::string mixed = path("mixed.json"), good = path("good.json");
  // A case holds the arguments, the status, stdout and a text for stderr, which may be just a part
  // of the message: the one for a directory starts at the colon. The rtt appears in a warning as
  // it was typed, so 30ms and 0.03 need separate texts although both come to 60ms.
  const std::vector<s7ctl::test::Case> cases = {
      // Any refused tag or device, or a tag no poll can decode: status 1.
      {{"plan", mixed}, 1, kMixedText, ""},
      // No PLC is asked: a --host given is not used.
      {{"--host", "192.0.2.1", "plan", mixed}, 1, kMixedText, ""},
      {{"plan", good}, 0, goodText(""), ""},
      // Requests × rtt beyond the interval: 2 × 30 ms are, 2 × 25 ms are not.
      {{"plan", good, "--rtt", "25ms"}, 0, goodText(""), ""},
      {{"plan", good, "--rtt", "30ms"},
       0,
       goodText("  warning: block read on, PDU 240: 2 requests × 30ms = 60ms > interval 50ms\n"
                "  warning: block read on, PDU 480: 2 requests × 30ms = 60ms > interval 50ms\n"
                "  warning: block read off, PDU 240: 2 requests × 30ms = 60ms > interval 50ms\n"
                "  warning: block read off, PDU 480: 2 requests × 30ms = 60ms > interval 50ms\n"),
       ""},
      {{"plan", good, "--rtt", "0.03"},
       0,
       goodText("  warning: block read on, PDU 240: 2 requests × 0.03 = 60ms > interval 50ms\n"
                "  warning: block read on, PDU 480: 2 requests × 0.03 = 60ms > interval 50ms\n"
                "  warning: block read off, PDU 240: 2 requests × 0.03 = 60ms > interval 50ms\n"
                "  warning: block read off, PDU 480: 2 requests × 0.03 = 60ms > interval 50ms\n"),
       ""},
      // The settings that shape the plan: without gap the V tags are ranges
      // of their own, one item per request with group 0.
      {{"plan", good, "--block-gap", "0", "--group", "0"},
       0,
       "device line1/press: interval 50ms, 5 tags accepted, 0 refused, 0 failing\n"
       "  BLOCK READ  PDU  ITEMS  REQUESTS  REQUEST BYTES  REPLY BYTES\n"
       "  on          240  4      4         124            112\n"
       "  on          480  4      4         124            112\n"
       "  off         240  5      5         155            137\n"
       "  off         480  5      5         155            137\n"
       "\n"
       "device line1/idle: interval -1000ms, 1 tags accepted, 0 refused, 0 failing\n"
       "  BLOCK READ  PDU  ITEMS  REQUESTS  REQUEST BYTES  REPLY BYTES\n"
       "  on          240  1      1         31             27\n"
       "  on          480  1      1         31             27\n"
       "  off         240  1      1         31             27\n"
       "  off         480  1      1         31             27\n"
       "  warning: an interval of 0 or less: the driver polls this device never\n"
       "\n"
       "2 devices (0 refused), 6 tags accepted, 0 refused, 0 failing every poll\n",
       ""},
      // Wrong usage: what is wrong and where.
      {{"plan", path("missing.json")}, 2, "", "s7ctl: " + path("missing.json") + ": No such file or directory\n"},
      {{"plan", dir_->string()}, 2, "", ": is a directory\n"},
      {{"plan", path("syntax.json")}, 2, "", "json: parse error at line 3, column 12"},
      {{"plan", path("types.json")}, 2, "", "json: cannot unmarshal string into tag.start of type int64"},
      {{"plan", path("none.json")}, 2, "", "the driver refuses this configuration: 驱动配置中的设备表数量为0"},
      {{"plan"}, 2, "", "CONFIG is required"},
      {{"plan", good, "--rtt", "0"}, 2, "", "s7ctl: --rtt \"0\": must lie between 1us and 1m\n"},
      {{"plan", good, "--rtt", "fast"}, 2, "", "--rtt \"fast\": not a duration"},
      {{"plan", good, "--group", "-1"}, 2, "", "--group -1 is negative"},
  };
  s7ctl::test::ExpectCases(cases, s7ctl);
}

// The JSON shape scripts rely on, and the same report from standard input.
TEST_F(Plan, JsonReportFromAFileOrStandardInput) {
  Outcome file = s7ctl({"--json", "plan", path("mixed.json"), "--rtt", "600ms"});
  ASSERT_EQ(file.code, 1) << file.err;
  // The shell is there for the redirection, which a plain argument list cannot express. The dash
  // in place of the path makes plan read standard input.
  Outcome piped =
      s7ctl::test::RunProcess({"/bin/sh", "-c", std::string(S7CTL_BINARY) + " --json plan - --rtt 600ms < " + path("mixed.json")});
  EXPECT_EQ(piped.code, 1) << piped.err;
  // Compared byte for byte, so the report must not depend on where the configuration came from,
  // such as by naming its path.
  EXPECT_EQ(piped.out, file.out);

  const auto doc = nlohmann::json::parse(file.out);
  // The round trip is always given in milliseconds here, and busyMs below is this number times the
  // requests: 4 × 600 = 2400, more than the interval of 1000.
  EXPECT_EQ(doc["rttMs"], 600);
  EXPECT_EQ(doc["totals"], nlohmann::json::parse(
                               R"({"devices": 2, "devicesRefused": 1, "accepted": 11, "refused": 4, "failing": 3})"));
  ASSERT_EQ(doc["devices"].size(), 2u);
  const auto& plc1 = doc["devices"][0];
  EXPECT_EQ(plc1["table"], "tb");
  EXPECT_EQ(plc1["device"], "plc1");
  EXPECT_TRUE(plc1["deviceRefused"].is_null());
  EXPECT_EQ(plc1["intervalMs"], 1000);
  // Failing tags are listed as accepted too: bit9, odd and name appear here and again under
  // failing.
  EXPECT_EQ(plc1["accepted"],
            nlohmann::json::parse(R"(["w", "d", "b", "m", "ai", "c5", "t37", "text", "bit9", "odd", "name"])"));
  // Both lists keep the order of the configuration, so far is the first refused tag and odd the
  // second failing one, after bit9.
  EXPECT_EQ(plc1["refused"][0],
            nlohmann::json::parse(R"({"tag": "far", "reason": "起始地址3000000超出范围0-2097151"})"));
  EXPECT_EQ(plc1["failing"][1], nlohmann::json::parse(R"({"tag": "odd", "reason": "无相应返回类型"})"));
  // Block read on and off at PDU 240 and 480; 600 ms a request overruns 1 s
  // from two requests on.
  EXPECT_EQ(plc1["polls"], nlohmann::json::parse(R"([
    {"blockRead": true, "pdu": 240, "items": 8, "requests": 4, "requestBytes": 172, "replyBytes": 460,
     "busyMs": 2400, "fitsInterval": false},
    {"blockRead": true, "pdu": 480, "items": 7, "requests": 3, "requestBytes": 141, "replyBytes": 435,
     "busyMs": 1800, "fitsInterval": false},
    {"blockRead": false, "pdu": 240, "items": 12, "requests": 6, "requestBytes": 258, "replyBytes": 498,
     "busyMs": 3600, "fitsInterval": false},
    {"blockRead": false, "pdu": 480, "items": 11, "requests": 3, "requestBytes": 189, "replyBytes": 431,
     "busyMs": 1800, "fitsInterval": false}])"));
  // A refused device keeps all its keys, with empty lists and an interval of 0 instead of the
  // configured one, so a script can read every device in the same way.
  EXPECT_EQ(doc["devices"][1], nlohmann::json::parse(R"({"table": "tb", "device": "plc2",
    "deviceRefused": "strconv.ParseInt: parsing \"zz\": invalid syntax", "intervalMs": 0, "accepted": [],
    "refused": [], "failing": [], "polls": []})"));

  Outcome fits = s7ctl({"--json", "plan", path("good.json")});
  ASSERT_EQ(fits.code, 0) << fits.err;
  // This has to be a copy: the parsed document is a temporary that ends with the statement, and a
  // reference into it would dangle. plc1 above may be a reference because doc lives on.
  const auto press = nlohmann::json::parse(fits.out)["devices"][0];
  EXPECT_EQ(press["polls"][0]["busyMs"], 10);  // 2 requests × the default 5 ms
  EXPECT_EQ(press["polls"][0]["fitsInterval"], true);
}

}  // namespace
