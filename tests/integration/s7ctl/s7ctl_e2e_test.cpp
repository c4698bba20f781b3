// Every s7ctl subcommand against a running s7-plcsim: what it prints, on which
// stream, and its exit status (0 done, 1 PLC or network error, 2 wrong usage).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "s7ctl_run.h"
#include "support/silent_listener.h"

namespace {

namespace fs = std::filesystem;
using plcsim::test::ChildProcess;

using s7ctl::test::Case;
using s7ctl::test::Outcome;
using s7ctl::test::RunS7ctl;

// The values the tests expect come from here. V memory and DB1 are the same bytes, so 0x12 0x10 at
// 10 reads as DB1.DBW10 = 4624, and V10.4 is 1 while V10.3 is 0, since 0x12 is 0001 0010 in
// binary. DB2 has 20 bytes, of which the first five are set. DB7 is in the block list but has no
// memory, so it can be listed and not dumped. The clock stands still so that its reading can be
// compared exactly.
constexpr const char* kMemory = R"(
sizes: {db2: 20}
v:
  10: [0x12, 0x10]
  20: "00 01 00 02"
m: {4: [7]}
ai: {16: [0xFF, 0xFE]}
t: {37: {value: 1500, done: true}}
c: {5: {value: 3, done: true}}
db2: {0: "48 45 4C 4C 4F"}
plc:
  clock: "2024-03-15T13:45:30.123Z"
  clockRuns: false
  password: secret
  identity: {serialNumber: SZVC2WAB123456}
  blocks:
    - {type: OB, number: 1, language: LAD, size: 146, name: MAIN, author: ACME, date: "2024-03-18", version: 0x11, checksum: 0x6A1B}
    - {type: FC, number: 2, size: 40}
    - {type: DB, number: 1}
    - {type: DB, number: 2}
    - {type: DB, number: 7, size: 4}
)";

// The memory file is written once and shared, while the simulator and its port belong to a single
// test. Cases inside one test do share a simulator and run in order, so a later case may rely on
// what an earlier one wrote, stopped or set.
class S7ctl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string tmpl = (fs::temp_directory_path() / "s7ctl-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = new fs::path(tmpl);
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // simulator loads it.
    std::ofstream(*dir_ / "plc.yaml") << kMemory;
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  // A fresh simulator per test: the tests change its state.
  void SetUp() override {
    // Port 0 lets the system choose a free port, so test programs can run side by side; the number
    // then has to be taken from what the simulator prints.
    ASSERT_TRUE(sim_.Start({PLCSIM_BINARY, "--port", "0", "--memory", (*dir_ / "plc.yaml").string()}));
    // Waiting for the end of the line makes sure that the port number has been printed whole and
    // is not read half way through.
    ASSERT_TRUE(sim_.WaitForText(true, "\n")) << sim_.Err();
    auto at = sim_.Out().find(" port ");
    ASSERT_NE(at, std::string::npos) << sim_.Out();
    // The 6 skips " port " with both its spaces, and atoi stops at the first character that is not
    // a digit, so the rest of the line does not matter.
    port_ = std::to_string(std::atoi(sim_.Out().c_str() + at + 6));
  }
  // Runs after each test and so also checks that the simulator ends with status 0 on SIGTERM,
  // whatever the test did to it.
  void TearDown() override { EXPECT_EQ(sim_.Stop(SIGTERM), 0); }

  // Puts the address options in front, because they belong to s7ctl itself and must come before
  // the subcommand. A case can still begin with global options of its own, such as --json. args is
  // taken by value because it is changed here.
  Outcome run(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    args.insert(args.begin(), {"--host", "127.0.0.1", "--port", port_});
    return RunS7ctl(args, env);
  }

  // Runs each case against the simulator, checking status, stdout and stderr.
  void expect(const std::vector<Case>& cases) {
    // Case has no place for environment variables, so these runs take the empty default; the
    // password test needs them and has its own loop.
    s7ctl::test::ExpectCases(cases, [this](const std::vector<std::string>& args) { return run(args); });
  }

  static fs::path* dir_;
  ChildProcess sim_;
  std::string port_;
};
fs::path* S7ctl::dir_ = nullptr;

// The first case mixes types and areas in one call and expects the rows in the order of the
// arguments. A timer shows five bytes, a status byte before the value: 05 DC is 1500. V memory
// ends at byte 20479, so VB20480 is the first address beyond it. An address that does not parse is
// wrong usage with status 2, while one the PLC rejects gives status 1.
TEST_F(S7ctl, ReadsVariablesInEveryForm) {
  expect({
      {{"read", "DB1.DBW10", "V10.4", "MB4", "DB1.DBD20", "AIW16", "T37", "C5"},
       0,
       "ADDRESS    TYPE     VALUE  HEX\n"
       "DB1.DBW10  word     4624   12 10\n"
       "V10.4      bit      1      01\n"
       "MB4        byte     7      07\n"
       "DB1.DBD20  dword    65538  00 01 00 02\n"
       "AIW16      analog   -2     FF FE\n"
       "T37        timer    1500   01 00 00 05 DC\n"
       "C5         counter  3      01 00 03\n",
       ""},
      {{"--json", "read", "vw10", "V10.3"},
       0,
       R"({"values":[{"address":"VW10","hex":"12 10","type":"word","value":4624},)"
       R"({"address":"V10.3","hex":"00","type":"bit","value":false}]})"
       "\n",
       ""},
      {{"read", "DB9.DBB0"}, 1, "", "s7ctl: read DB9.DBB0: CPU : Item not available\n"},
      {{"read", "VB20480"}, 1, "", "CPU : Address out of range"},
      {{"read", "X1"}, 2, "", "s7ctl: \"X1\": error when parsing db area\n"},
      {{"read", "DB1.DBX4.8"}, 2, "", "Db read bit is invalid"},
      {{"read"}, 2, "", "ADDR is required"},
  });
}

// The order of the cases matters. VW12 is read right after the write without --yes, and its 0
// shows that nothing was sent. Setting V10.3 turns 0x12 into 0x1A, so VB10 reads 26 and the other
// bits of the byte are kept. VD20 takes -1.5 as a float but is read back as a plain dword,
// 3217031168, from the same four bytes. A timer is written with 4 bytes and read with 5, the
// status byte in front.
TEST_F(S7ctl, WritesOnlyWithYes) {
  expect({
      {{"write", "VW12", "258"}, 2, "", "would write VW12 (word) <- 258 [01 02]; nothing written: add --yes"},
      {{"read", "VW12"}, 0, "ADDRESS  TYPE  VALUE  HEX\nVW12     word  0      00 00\n", ""},
      {{"write", "VW12", "258", "--yes"}, 0, "written VW12 (word) <- 258 [01 02]\n", ""},
      {{"write", "V10.3", "true", "--yes"}, 0, "written V10.3 (bit) <- true [01]\n", ""},
      {{"write", "VD20", "-1.5", "--yes"}, 0, "written VD20 (dword) <- -1.5 [BF C0 00 00]\n", ""},
      {{"write", "AQW0", "-300", "--yes"}, 0, "written AQW0 (analog) <- -300 [FE D4]\n", ""},
      {{"read", "VW12", "VB10", "VD20", "AQW0"},
       0,
       "ADDRESS  TYPE    VALUE       HEX\n"
       "VW12     word    258         01 02\n"
       "VB10     byte    26          1A\n"
       "VD20     dword   3217031168  BF C0 00 00\n"
       "AQW0     analog  -300        FE D4\n",
       ""},
      {{"write", "T37", "70000", "--yes"}, 0, "written T37 (timer) <- 70000 [00 01 11 70]\n", ""},
      {{"write", "C5", "9", "--yes"}, 0, "written C5 (counter) <- 9 [00 09]\n", ""},
      {{"read", "T37", "C5"},
       0,
       "ADDRESS  TYPE     VALUE  HEX\n"
       "T37      timer    70000  01 00 01 11 70\n"
       "C5       counter  9      01 00 09\n",
       ""},
      {{"write", "C5", "-1", "--yes"}, 2, "", "smaller than 0"},
      {{"write", "V10.3", "2", "--yes"}, 2, "", "a bit takes 0, 1, true or false"},
      {{"write", "VB1", "256", "--yes"}, 2, "", "256 is larger than 255"},
      {{"write", "VW1", "-40000", "--yes"}, 2, "", "smaller than -32768"},
      {{"write", "DB9.DBB0", "1", "--yes"}, 1, "", "s7ctl: write DB9.DBB0: CPU : Item not available\n"},
  });
}

// Each run is a connection of its own, and a password holds only for that connection. That is why
// clear fails straight after a successful set, and why each stop or start that is to succeed
// passes the password again. The RUN or STOP state does stay in the simulator between the runs,
// which gives the "already" errors.
TEST_F(S7ctl, StartsAndStopsUnderThePassword) {
  expect({
      {{"status"}, 0, "state  RUN\n", ""},
      {{"stop"}, 2, "", "would stop the PLC; nothing done: add --yes to stop it"},
      {{"stop", "--yes"}, 1, "", "s7ctl: stop: CPU : Cannot stop PLC\n"},
      {{"--password", "wrong", "stop", "--yes"}, 1, "", "s7ctl: password: CPU : Invalid password\n"},
      {{"--password", "secret", "stop", "--yes"}, 0, "stop done, PLC is in STOP\n", ""},
      {{"--json", "status"}, 0, "{\"code\":4,\"state\":\"STOP\"}\n", ""},
      {{"--password", "secret", "stop", "--yes"}, 1, "", "s7ctl: stop: CPU : PLC already STOP\n"},
      {{"--password", "secret", "start", "--cold", "--yes"}, 0, "cold start done, PLC is in RUN\n", ""},
      {{"--password", "secret", "start", "--yes"}, 1, "", "s7ctl: hot start: CPU : PLC already RUN\n"},
      {{"password", "set", "wrong"}, 1, "", "s7ctl: set password: CPU : Invalid password\n"},
      {{"password", "set", "secret"}, 0, "password accepted\n", ""},
      {{"password", "clear"}, 1, "", "s7ctl: clear password: CPU : No password to set or clear\n"},
      {{"--password", "secret", "password", "clear"}, 0, "password cleared\n", ""},
      {{"password", "forget"}, 2, "", "password takes set or clear"},
  });
}

// The simulator's clock stands still, so a clock read after a refused
// setting shows that nothing was sent.
TEST_F(S7ctl, ReadsAndSetsTheClockOnlyWithYes) {
  // The offset is converted before anything is shown or sent: 04:04:05.5 at +01:00 is
  // 03:04:05.500Z. The year 2100 is a valid time but lies beyond DATE_AND_TIME, whose two-digit
  // year covers 1990 to 2089, so it ends with status 1 and not as wrong usage.
  expect({
      {{"clock"}, 0, "clock  2024-03-15T13:45:30.123Z\n", ""},
      {{"clock", "--set", "2025-01-02T04:04:05.5+01:00"},
       2,
       "",
       "s7ctl: would set the PLC clock to 2025-01-02T03:04:05.500Z; nothing done: add --yes to set it\n"},
      {{"clock", "--set", "now"}, 2, "", "would set the PLC clock to this computer's time; nothing done: add --yes"},
      {{"clock"}, 0, "clock  2024-03-15T13:45:30.123Z\n", ""},
      {{"clock", "--yes"}, 0, "clock  2024-03-15T13:45:30.123Z\n", ""},  // nothing to set: a read
      {{"clock", "--set", "2025-01-02T04:04:05.5+01:00", "--yes"}, 0, "clock  2025-01-02T03:04:05.500Z\n", ""},
      {{"--json", "clock"}, 0, "{\"clock\":\"2025-01-02T03:04:05.500Z\"}\n", ""},
      // A wrong time is wrong usage with or without --yes.
      {{"clock", "--set", "yesterday"}, 2, "", "is not an RFC 3339 time"},
      {{"clock", "--set", "2024-03-15T13:45:30", "--yes"}, 2, "", "a zone (Z or +hh:mm) is required"},
      {{"clock", "--set", "2100-01-01T00:00:00Z", "--yes"}, 1, "", "cannot be written as DATE_AND_TIME"},
  });
  // The exact time cannot be known in advance, so the checks are that a clock in this century is
  // printed and that it is no longer the date set by the cases above; without the second, a
  // setting that did nothing would pass.
  Outcome now = run({"clock", "--set", "now", "--yes"});
  EXPECT_EQ(now.code, 0) << now.err;
  EXPECT_TRUE(now.out.starts_with("clock  20")) << now.out;
  EXPECT_FALSE(now.out.starts_with("clock  2025-01-02")) << now.out;
}

// `password clear` succeeds only under the right session password, so it
// tells which source was taken. The password itself is never printed.
TEST_F(S7ctl, TakesTheSessionPasswordFromTheCommandLineAFileOrTheEnvironment) {
  // The lambda needs no capture because dir_ is static. Binary mode keeps the \r\n of one file
  // exactly as given.
  const auto write = [](const std::string& name, const std::string& text) {
    std::ofstream(*dir_ / name, std::ios::binary) << text;
    return (*dir_ / name).string();
  };
  // The files cover how the password is taken from a file: only the first line counts, and its
  // line end, \n or \r\n, is not part of the password. An empty file is an error, unlike an empty
  // S7CTL_PASSWORD, which counts as no password at all.
  const std::string good = write("good.pw", "secret\n"), crlf = write("crlf.pw", "secret\r\nsecond line\n"),
                    bad = write("bad.pw", "wr0ngpw\n"), empty = write("empty.pw", ""),
                    missing = (*dir_ / "missing.pw").string();
  const std::string invalid = "s7ctl: password: CPU : Invalid password\n";
  // Like Case, but with the environment of the run. A wrong password in the source that should
  // win, next to a right one in the source that should lose, proves the order: falling back to the
  // second would give status 0.
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    std::string out;
    std::string err;  // a part of stderr ("" when stderr must be empty)
  } cases[] = {
      {{"--password", "secret", "password", "clear"}, {}, 0, "password cleared\n", ""},
      {{"--password-file", good, "password", "clear"}, {}, 0, "password cleared\n", ""},
      {{"--password-file", crlf, "password", "clear"}, {}, 0, "password cleared\n", ""},
      {{"--password-file", bad, "password", "clear"}, {}, 1, "", invalid},
      {{"password", "clear"}, {"S7CTL_PASSWORD=secret"}, 0, "password cleared\n", ""},
      {{"password", "clear"}, {"S7CTL_PASSWORD=wr0ngpw"}, 1, "", invalid},
      {{"password", "clear"}, {"S7CTL_PASSWORD="}, 1, "", "No password to set or clear"},
      // The first source given wins: command line, file, environment.
      {{"--password", "secret", "password", "clear"}, {"S7CTL_PASSWORD=wr0ngpw"}, 0, "password cleared\n", ""},
      {{"--password-file", bad, "password", "clear"}, {"S7CTL_PASSWORD=secret"}, 1, "", invalid},
      {{"--password-file", good, "password", "clear"}, {"S7CTL_PASSWORD=wr0ngpw"}, 0, "password cleared\n", ""},
      // `password set` without its argument checks the session password.
      {{"--password-file", good, "password", "set"}, {}, 0, "password accepted\n", ""},
      {{"password", "set"}, {"S7CTL_PASSWORD=wr0ngpw"}, 1, "", invalid},
      {{"password", "set"}, {}, 2, "", "password set needs the password: PASSWORD, --password-file or S7CTL_PASSWORD"},
      // A source that cannot be read is wrong usage: nothing is sent.
      {{"--password-file", missing, "password", "clear"}, {}, 2, "", "--password-file " + missing + ": No such file"},
      {{"--password-file", empty, "password", "clear"}, {}, 2, "", "the first line is empty"},
      {{"--password", "secret", "--password-file", good, "status"}, {}, 2, "", "excludes"},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    for (const auto& e : c.env) name += "[" + e + "] ";
    Outcome r = run(c.args, c.env);
    EXPECT_EQ(r.code, c.code) << name << "\nstdout: " << r.out << "\nstderr: " << r.err;
    EXPECT_EQ(r.out, c.out) << name;
    // An empty expectation needs its own branch, because find with an empty string succeeds on any
    // text and would let unexpected output on stderr pass.
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "") << name;
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << name << "\nstderr: " << r.err;
    }
    // Both passwords are looked for in every run, in stdout and stderr together, whichever of them
    // the case used and whether it succeeded or not.
    for (const char* pw : {"secret", "wr0ngpw"}) {
      EXPECT_EQ((r.out + r.err).find(pw), std::string::npos) << name << " printed the password";
    }
  }
}

// A number without a unit is in seconds, so 0.5 is 500 ms and 0.001 is 1 ms, which is below the
// lower limit of 10 ms. 61m lies just above the upper limit of 1h. The negative value is joined to
// its option with = so that it cannot be taken for an option itself.
TEST_F(S7ctl, TakesTheTimeoutInTheConfigurationsDurationForms) {
  expect({
      {{"--timeout", "2s", "status"}, 0, "state  RUN\n", ""},
      {{"--timeout", "250ms", "status"}, 0, "state  RUN\n", ""},
      {{"--timeout", "1m", "status"}, 0, "state  RUN\n", ""},
      {{"--timeout", "1m30s", "status"}, 0, "state  RUN\n", ""},
      {{"--timeout", "5", "status"}, 0, "state  RUN\n", ""},
      {{"--timeout", "0.5", "status"}, 0, "state  RUN\n", ""},
      {{"--timeout", "2x", "status"}, 2, "", "--timeout \"2x\": not a duration such as 2s, 250ms, 1m or 5 (seconds)"},
      {{"--timeout", "", "status"}, 2, "", "not a duration"},
      {{"--timeout", "5ms", "status"}, 2, "", "--timeout \"5ms\": must lie between 10ms and 1h"},
      {{"--timeout", "0.001", "status"}, 2, "", "must lie between 10ms and 1h"},
      {{"--timeout", "61m", "status"}, 2, "", "must lie between 10ms and 1h"},
      {{"--timeout=-1s", "status"}, 2, "", "must lie between 10ms and 1h"},
  });
}

TEST_F(S7ctl, TellsTheIdentity) {
  Outcome table = run({"info"});
  ASSERT_EQ(table.code, 0) << table.err;
  // The whole text is compared, so a row that is renamed, moved or aligned differently fails here.
  // The JSON below is only sampled, with one field from each of its four groups.
  EXPECT_EQ(table.out,
            "module type          CPU ST40 DC/DC/DC\n"
            "module name          CPU ST40\n"
            "AS name              S7-200 SMART\n"
            "serial number        SZVC2WAB123456\n"
            "copyright            Original Siemens Equipment\n"
            "order code           6ES7 288-1ST40-0AA1\n"
            "firmware             V2.7.1\n"
            "max PDU length       240\n"
            "max connections      8\n"
            "max MPI rate         187500\n"
            "max bus rate         187500\n"
            "protection level     3\n"
            "protection in force  3\n"
            "mode selector        1\n");
  Outcome json = run({"--json", "--password", "secret", "info"});
  ASSERT_EQ(json.code, 0) << json.err;
  auto doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["cpu"]["serialNumber"], "SZVC2WAB123456");
  EXPECT_EQ(doc["orderCode"]["version"], "V2.7.1");
  EXPECT_EQ(doc["cp"]["maxPduLength"], 240);
  EXPECT_EQ(doc["protection"]["schRel"], 1);
}

// The numbers follow the block list in kMemory. A type with no blocks keeps its row with a count
// of 0 and nothing after it, and a type may be typed in lower case. In the block details the
// version byte is split into its two halves, so 0x11 is shown as 1.1, and the date given once in
// the memory file appears as both the code and the interface date.
TEST_F(S7ctl, ListsAndDescribesBlocks) {
  expect({
      {{"blocks"},
       0,
       "TYPE  COUNT  NUMBERS\n"
       "OB    1      1\n"
       "FB    0\n"
       "FC    1      2\n"
       "DB    3      1 2 7\n"
       "SDB   0\n"
       "SFB   0\n"
       "SFC   0\n",
       ""},
      {{"--json", "blocks", "db"}, 0, "{\"DB\":[1,2,7]}\n", ""},
      {{"blocks", "XB"}, 2, "", "\"XB\" is no block type"},
      {{"block-info", "OB", "1"},
       0,
       "block           OB 1\n"
       "language        LAD\n"
       "MC7 size        146\n"
       "load size       182\n"
       "local data      0\n"
       "code date       18.03.2024\n"
       "interface date  18.03.2024\n"
       "author          ACME\n"
       "family          S7-200\n"
       "name            MAIN\n"
       "version         1.1\n"
       "checksum        0x6A1B\n",
       ""},
      {{"block-info", "FB", "9"}, 1, "", "s7ctl: FB 9: CPU : Item not available\n"},
      {{"block-info", "DB", "70000"}, 2, "", "block number 70000 is not in 0..65535"},
      {{"block-info", "DB"}, 2, "", "NUMBER is required"},
  });
}

// Offsets are in hexadecimal, so the second row of DB2, 000010, starts at byte 16 and holds the
// last 4 of its 20 bytes. A short row is padded so that the text column stays in line. Without
// --len the size comes from the PLC; with it only that many bytes are dumped, and size in the JSON
// is then the shortened length.
TEST_F(S7ctl, DumpsDataBlocks) {
  expect({
      {{"db-dump", "2"},
       0,
       "DB2, 20 bytes\n"
       "000000  48 45 4C 4C 4F 00 00 00  00 00 00 00 00 00 00 00  |HELLO...........|\n"
       "000010  00 00 00 00                                       |....|\n",
       ""},
      {{"db-dump", "1", "--len", "12"},
       0,
       "DB1, 12 bytes\n"
       "000000  00 00 00 00 00 00 00 00  00 00 12 10              |............|\n",
       ""},
      {{"--json", "db-dump", "2", "--len", "5"}, 0, "{\"data\":\"48454c4c4f\",\"db\":2,\"size\":5}\n", ""},
      {{"db-dump", "9"}, 1, "", "s7ctl: DB9: CPU : Item not available\n"},
      {{"db-dump", "7"}, 1, "", "s7ctl: DB7: CPU : Item not available\n"},  // listed, no memory
      {{"db-dump", "0"}, 2, "", "DB number 0 is not in 1..65535"},
  });
  // The whole of V memory, sized by its block information, in many requests.
  Outcome v = run({"--json", "db-dump", "1"});
  ASSERT_EQ(v.code, 0) << v.err;
  // A reply at PDU 240 carries at most 222 bytes of data, so 20480 bytes take at least 93
  // requests. The size shows that the dump did not end after the first of them.
  EXPECT_EQ(nlohmann::json::parse(v.out)["size"], 20480);
}

// These runs need no simulator. The port is one that nothing listens on, so a connection is
// refused at once with status 1, while wrong options give status 2. Nothing may appear on stdout
// in either case, even with --json.
TEST(S7ctlWithoutPlc, RefusedConnectionsAndWrongUsage) {
  const std::string port = std::to_string(testsupport::FreeLoopbackPort());
  const struct {
    std::vector<std::string> args;
    int code;
    const char* err;
  } cases[] = {
      {{"--host", "127.0.0.1", "--port", port, "status"}, 1, "connection refused"},
      {{"--host", "127.0.0.1", "--port", port, "--json", "read", "VW0"}, 1, "connection refused"},
      {{"status"}, 2, "--host is required"},
      {{"--host", "127.0.0.1"}, 2, "A subcommand is required"},
      {{"--host", "127.0.0.1", "reboot"}, 2, "A subcommand is required"},
      {{"--host", "127.0.0.1", "--rack", "1", "--remote-tsap", "0x0102", "status"}, 2, "excludes"},
      {{"--host", "127.0.0.1", "--remote-tsap", "0x10000", "status"}, 2, "TSAP"},
      {{"--host", "127.0.0.1", "--timeout", "0", "status"}, 2, "--timeout"},
  };
  for (const auto& c : cases) {
    Outcome r = RunS7ctl(c.args);
    EXPECT_EQ(r.code, c.code) << c.args.back() << ": " << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // The first list names its type because a range-for over a braced list has to deduce one element
  // type, and nested braces alone give it none. None of these runs has --host, so help must work
  // without the options that are otherwise required.
  for (std::vector<std::string> help : {std::vector<std::string>{"--help"},
                                        {"read", "--help"},
                                        {"db-dump", "--help"},
                                        {"watch", "--help"},
                                        {"plan", "--help"}}) {
    Outcome r = RunS7ctl(help);
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("Examples:"), std::string::npos) << r.out;
  }
}

// --timeout bounds every wait on the PLC: a peer that never answers the
// connection request, a PLC that takes the connection and leaves the setup
// unanswered, and one that leaves a read unanswered. Each run must end well
// before 20 s, which tells 250 ms from a 250 read as seconds even on a busy
// machine.
TEST(S7ctlWithoutPlc, GivesUpAfterItsTimeout) {
  testsupport::SilentListener silent;
  const std::string silentPort = std::to_string(silent.port());

  // The simulator with a fault put in force by SIGUSR2.
  std::string tmpl = (fs::temp_directory_path() / "s7ctl-timeout-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir(tmpl);
  const fs::path faultFile = dir / "fault.yaml";
  ChildProcess sim;
  // The fault file does not exist yet, so the simulator starts without a fault and looks at the
  // file when it gets the signal.
  ASSERT_TRUE(sim.Start({PLCSIM_BINARY, "--port", "0", "--fault-file", faultFile.string()}));
  ASSERT_TRUE(sim.WaitForText(true, "\n")) << sim.Err();
  const auto at = sim.Out().find(" port ");
  ASSERT_NE(at, std::string::npos) << sim.Out();
  const std::string simPort = std::to_string(std::atoi(sim.Out().c_str() + at + 6));
  // Puts the fault of `yaml` in force; `answer` is the part of the line the
  // simulator prints once it is.
  auto fault = [&](const std::string& yaml, const std::string& answer) {
    // The temporary stream is closed before the signal is sent, so the simulator cannot read a
    // half-written file.
    std::ofstream(faultFile) << yaml;
    sim.Signal(SIGUSR2);
    // A signal is handled at some later moment, so a run started without this wait could still get
    // a normal answer. The texts waited for differ from each other (times -1, times 100, none), so
    // the line of an earlier fault cannot be mistaken for the new one.
    return sim.WaitForText(true, answer);
  };

  // The order of the simulator's cases is kept by the fault file: the read fault replaces the
  // setup fault, and setup has to work again for a run to get as far as its read. The count of 100
  // is far more than the three runs can use up, so the fault does not expire between them.
  const struct {
    const char* what;
    std::string port;
    std::string fault;  // YAML put in force first; empty: the silent peer
    std::string answer;
    std::vector<std::string> command;
    const char* err;
  } cases[] = {
      // The transport reports an unanswered connection request as an invalid
      // PDU (with a line of its own, kept off stdout).
      {"connection request", silentPort, "", "", {"status"}, "ISO : Invalid PDU received"},
      {"setup",
       simPort,
       "{kind: noAnswer, on: setup}",
       R"("kind":"noAnswer","times":-1)",
       {"status"},
       "s7ctl: 127.0.0.1:"},
      {"read",
       simPort,
       "{kind: noAnswer, on: read, times: 100}",
       R"("kind":"noAnswer","times":100)",
       {"read", "VW0"},
       "s7ctl: read VW0: "},
  };
  for (const auto& c : cases) {
    if (!c.fault.empty()) {
      ASSERT_TRUE(fault(c.fault, c.answer)) << c.what << ": " << sim.Out();
    }
    // The same quarter of a second is written with a unit and as plain seconds, and a third value
    // follows, so each way of staying silent is tried three times.
    for (const char* timeout : {"250ms", "0.25", "300ms"}) {
      SCOPED_TRACE(std::string(c.what) + " --timeout " + timeout);
      std::vector<std::string> args{"--host", "127.0.0.1", "--port", c.port, "--timeout", timeout};
      args.insert(args.end(), c.command.begin(), c.command.end());
      // steady_clock never jumps when the system time is set, so the measured span is real waiting
      // time.
      const auto began = std::chrono::steady_clock::now();
      Outcome r = RunS7ctl(args);
      const auto took = std::chrono::steady_clock::now() - began;
      EXPECT_EQ(r.code, 1) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
      EXPECT_LT(took, std::chrono::seconds(20));
    }
  }
  // The same simulator answers once the fault is gone: the failures above
  // were the unanswered jobs, not a broken PLC.
  ASSERT_TRUE(fault("", R"("kind":"none")")) << sim.Out();
  Outcome ok = RunS7ctl({"--host", "127.0.0.1", "--port", simPort, "--timeout", "250ms", "read", "VW0"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  // Stopped before its directory is removed, since the fault file lies there. Status 0 also shows
  // that the simulator came through all the abandoned connections.
  EXPECT_EQ(sim.Stop(SIGTERM), 0);
  fs::remove_all(dir);
}

}  // namespace
