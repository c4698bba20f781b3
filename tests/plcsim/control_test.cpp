// Run state, clock, system status lists, blocks and password of the
// simulator, driven by the real client over loopback.
#include <gtest/gtest.h>

#include "plcsim/memory_file.h"
#include "plcsim/simulator.h"
#include "s7/client.h"
#include "s7/tcp_client_handler.h"

namespace plcsim {
namespace {

using namespace std::chrono;

// Runs the simulator inside the test process and operates it with the real admin client over
// loopback. A test builds its options, usually from YAML through `withMemory`, hands them to `Plc`
// and calls `Connect` before it uses the client. Most checks go through client calls, while some
// reach into the simulator directly to compare its memory with what the client sees. Several tests
// are sequences in which each call depends on the run state or session left by the one before.
struct Plc {
  explicit Plc(Options o = {}) : sim(std::move(o)) {}
  // Declared first and so destroyed last: the client and its handler are gone before the simulator
  // is torn down.
  PlcSimulator sim;
  std::shared_ptr<s7::TCPClientHandler> handler;
  std::unique_ptr<s7::AdminClient> cl;
  // A failed ASSERT only returns from this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE
  // to stop before they use a null client.
  void Connect() {
    // An error converts to true when it is set, so ASSERT_FALSE means success here. The simulator
    // must be started before its port is read below.
    ASSERT_FALSE(sim.Start());
    handler = s7::NewTCPClientHandler("127.0.0.1", sim.port(), 0x0100, 0x0101);
    ASSERT_FALSE(handler->Connect());
    cl = s7::NewAdminClient(handler);
  }
};

// YAML that does not parse fails the test but still returns options, with the default memory.
Options withMemory(const char* yaml, uint16_t pdu = 240) {
  auto mem = ParseMemory(yaml);
  EXPECT_TRUE(mem) << mem.error().Message();
  Options o;
  o.pdu = pdu;
  if (mem) o.memory = std::move(*mem);
  return o;
}

// Maps success to an empty string, so one comparison covers both an expected error and no error.
std::string text(const core::Error& e) { return e ? e.Message() : ""; }

TEST(PlcControl, RunStateFollowsStartAndStop) {
  Plc p;
  ASSERT_NO_FATAL_FAILURE(p.Connect());
  EXPECT_EQ(p.cl->PLCGetStatus().value(), s7::S7CpuStatusRun);
  // The order of the rows matters, since each one starts from the run state the previous row left.
  // A refused operation must leave that state unchanged.
  const struct {
    core::Error (s7::AdminClient::*op)();
    const char* err;
    int state;
  } steps[] = {
      {&s7::AdminClient::PLCHotStart, "CPU : PLC already RUN", s7::S7CpuStatusRun},
      {&s7::AdminClient::PLCStop, "", s7::S7CpuStatusStop},
      {&s7::AdminClient::PLCStop, "CPU : PLC already STOP", s7::S7CpuStatusStop},
      {&s7::AdminClient::PLCColdStart, "", s7::S7CpuStatusRun},
      {&s7::AdminClient::PLCColdStart, "CPU : PLC already RUN", s7::S7CpuStatusRun},
      {&s7::AdminClient::PLCStop, "", s7::S7CpuStatusStop},
      {&s7::AdminClient::PLCHotStart, "", s7::S7CpuStatusRun},
  };
  for (const auto& s : steps) {
    // unique_ptr has no ->* operator, so the client is dereferenced before the member pointer is
    // applied.
    EXPECT_EQ(text(((*p.cl).*s.op)()), s.err);
    EXPECT_EQ(p.cl->PLCGetStatus().value(), s.state);
  }
  auto prot = p.cl->GetProtection();
  ASSERT_TRUE(prot) << prot.error().Message();
  EXPECT_EQ(prot->bartSch, 1u);
}

TEST(PlcControl, MemoryFileSetsStateClockIdentityAndBlocks) {
  Plc p(withMemory(R"(
sizes: {db3: 40}
plc:
  state: stop
  clock: "2024-03-15T13:45:30.123Z"
  clockRuns: false
  identity:
    orderCode: "6ES7 288-1SR20-0AA1"
    firmware: V2.8.3
    asName: LINE_4
    moduleName: CPU SR20
    serialNumber: SZVX1234
    moduleTypeName: CPU SR20 AC/DC/RLY
    maxConnections: 6
  blocks:
    - {type: OB, number: 1, language: LAD, size: 300, name: MAIN, author: ACME, date: "2024-03-18", version: 0x12, checksum: 0xBEEF}
    - {type: FC, number: 7, size: 40}
    - {type: DB, number: 3}
    - {type: DB, number: 1}
)"));
  ASSERT_NO_FATAL_FAILURE(p.Connect());
  EXPECT_EQ(p.cl->PLCGetStatus().value(), s7::S7CpuStatusStop);
  auto t = p.cl->ReadClock();
  ASSERT_TRUE(t) << t.error().Message();
  // An exact comparison works only because `clockRuns: false` holds the clock at the configured
  // time.
  EXPECT_EQ(*t, s7::TimePoint{sys_days{year{2024} / 3 / 15}} + 13h + 45min + 30s + 123ms);

  auto cpu = p.cl->GetCPUInfo();
  ASSERT_TRUE(cpu) << cpu.error().Message();
  EXPECT_EQ(cpu->ASName, "LINE_4");
  EXPECT_EQ(cpu->ModuleName, "CPU SR20");
  EXPECT_EQ(cpu->SerialNumber, "SZVX1234");
  EXPECT_EQ(cpu->ModuleTypeName, "CPU SR20 AC/DC/RLY");
  EXPECT_EQ(cpu->Copyright, "Original Siemens Equipment");
  auto oc = p.cl->GetOrderCode();
  ASSERT_TRUE(oc) << oc.error().Message();
  // The configured code has 19 characters and comes back padded with a space to 20.
  EXPECT_EQ(oc->Code, "6ES7 288-1SR20-0AA1 ");
  EXPECT_EQ(std::tuple(oc->V1, oc->V2, oc->V3), std::tuple(2, 8, 3));
  auto cp = p.cl->GetCPInfo();
  ASSERT_TRUE(cp) << cp.error().Message();
  EXPECT_EQ(cp->MaxPduLength, 240);
  EXPECT_EQ(cp->MaxConnections, 6);
  EXPECT_EQ(cp->MaxMpiRate, 187500);

  auto all = p.cl->PGListBlocks();
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->OBList, std::vector<int>{1});
  EXPECT_EQ(all->FCList, std::vector<int>{7});
  // The file lists DB 3 before DB 1, and the reply is in ascending order.
  EXPECT_EQ(all->DBList, (std::vector<int>{1, 3}));
  EXPECT_TRUE(all->SDBList.empty());
  EXPECT_TRUE(all->FBList.empty());

  auto ob = p.cl->GetAgBlockInfo(s7::Block_OB, 1);
  ASSERT_TRUE(ob) << ob.error().Message();
  EXPECT_EQ(ob->BlkType, 0x08);
  EXPECT_EQ(ob->BlkLang, 2);
  EXPECT_EQ(ob->MC7Size, 300);
  EXPECT_EQ(ob->CodeDate, "18.03.2024");
  // Only the first four characters are compared, so whatever fills the rest of the field does not
  // matter.
  EXPECT_EQ(ob->Author.substr(0, 4), "ACME");
  EXPECT_EQ(ob->Header.substr(0, 4), "MAIN");
  EXPECT_EQ(ob->Version, 0x12);
  EXPECT_EQ(ob->CheckSum, 0xBEEF);
  // A DB without a size is as large as its memory.
  auto db3 = p.cl->GetAgBlockInfo(s7::Block_DB, 3);
  ASSERT_TRUE(db3) << db3.error().Message();
  EXPECT_EQ(db3->MC7Size, 40);
  EXPECT_EQ(db3->BlkLang, 5);
  EXPECT_EQ(p.cl->GetAgBlockInfo(s7::Block_FB, 1).error().Message(), "CPU : Item not available");

  // The bytes are written directly into the simulator and read back by the client; the fill
  // further down is checked in the opposite direction.
  ASSERT_FALSE(p.sim.WriteBytes(area::kDB, 3, 0, Bytes{1, 2, 3}));
  // The buffer is larger than the block on purpose, so that `size` has to report the 40 bytes of
  // DB 3 and not the buffer's length.
  Bytes whole(100);
  int size = 0;
  ASSERT_FALSE(p.cl->DBGet(3, whole, size));
  EXPECT_EQ(size, 40);
  EXPECT_EQ(Bytes(whole.begin(), whole.begin() + 4), (Bytes{1, 2, 3, 0}));
  ASSERT_FALSE(p.cl->DBFill(3, 0x77));
  EXPECT_EQ(p.sim.ReadBytes(area::kDB, 3, 0, 40).value(), Bytes(40, 0x77));
}

TEST(PlcControl, ListsComeInFragmentsThatFitThePdu) {
  // Both simulators hold the same data and differ only in PDU length, so a fault in splitting or
  // joining fragments shows up as a difference between the two answers.
  Plc small(withMemory("", PlcSimulator::kMinPdu));
  Plc large(withMemory(""));
  ASSERT_NO_FATAL_FAILURE(small.Connect());
  ASSERT_NO_FATAL_FAILURE(large.Connect());
  for (int id : {0x0011, 0x001C, 0x0131, 0x0232, 0x0424}) {
    // List 0x0131 is asked for with index 1 and 0x0232 with index 4; the others use 0.
    int index = id == 0x0131 ? 1 : id == 0x0232 ? 4 : 0;
    auto a = small.cl->ReadSZL(id, index);
    auto b = large.cl->ReadSZL(id, index);
    ASSERT_TRUE(a) << id << ": " << a.error().Message();
    ASSERT_TRUE(b) << id << ": " << b.error().Message();
    // 0x0424 carries a time stamp, 0x0131 the PDU length.
    if (id != 0x0424 && id != 0x0131) {
      EXPECT_EQ(a->Data, b->Data) << id;
    }
    // The record count must agree even for the two lists whose data is not compared.
    EXPECT_EQ(a->Header.NumberOfDataRecord, b->Header.NumberOfDataRecord);
  }
  // At 340 bytes this list exceeds even the 240-byte PDU, so the larger simulator has to split it
  // too.
  EXPECT_EQ(large.cl->ReadSZL(0x001C, 0)->Data.size(), 340u);
  EXPECT_EQ(small.cl->GetCPUInfo().value().ModuleTypeName, "CPU ST40 DC/DC/DC");
  EXPECT_EQ(small.cl->GetCPInfo().value().MaxPduLength, PlcSimulator::kMinPdu);
  EXPECT_EQ(large.cl->ReadSZL(0x0123, 0).error().Message(), "CLI : invalid CPU answer");
  // The same list was answered with index 1 above, so here it is the index that is refused.
  EXPECT_EQ(large.cl->ReadSZL(0x0131, 0).error().Message(), "CLI : invalid CPU answer");
}

TEST(PlcControl, LongBlockListsComeInFragments) {
  std::string yaml = "plc:\n  blocks:\n";
  // Gives DB 100 to DB 139. The count together with the first and last number shows that no
  // fragment was lost or repeated.
  for (int i = 0; i < 40; ++i) yaml += "    - {type: DB, number: " + std::to_string(100 + i) + ", size: 4}\n";
  Plc p(withMemory(yaml.c_str(), PlcSimulator::kMinPdu));
  ASSERT_NO_FATAL_FAILURE(p.Connect());
  auto dbs = p.cl->ListBlocksOfType(s7::Block_DB);
  ASSERT_TRUE(dbs) << dbs.error().Message();
  ASSERT_EQ(dbs->size(), 40u);
  EXPECT_EQ(dbs->front(), 100);
  EXPECT_EQ(dbs->back(), 139);
}

TEST(PlcControl, ClockCanBeSet) {
  Plc p;
  ASSERT_NO_FATAL_FAILURE(p.Connect());
  auto host = floor<milliseconds>(system_clock::now());
  auto plc = p.cl->ReadClock();
  ASSERT_TRUE(plc) << plc.error().Message();
  // Without a configured clock the simulator follows the host's time; two seconds leave room for
  // the round trip.
  EXPECT_LT(abs(*plc - host), 2s);
  const s7::TimePoint target = s7::TimePoint{sys_days{year{1999} / 12 / 31}} + 23h + 59min + 58s;
  ASSERT_FALSE(p.cl->SetClock(target));
  auto after = p.cl->ReadClock();
  ASSERT_TRUE(after);
  // The clock keeps running after it is set, so the reading may be later than the target, even
  // past midnight into 2000, but not earlier.
  EXPECT_GE(*after, target);
  EXPECT_LT(*after - target, 2s);
}

TEST(PlcControl, PasswordLiftsTheProtectionForTheSession) {
  Plc p(withMemory("plc: {password: secret}"));
  ASSERT_NO_FATAL_FAILURE(p.Connect());
  // The protection level reads 3 while the password is missing and 1 once it has been accepted.
  EXPECT_EQ(p.cl->GetProtection().value().schRel, 3u);
  EXPECT_EQ(text(p.cl->PLCStop()), "CPU : Cannot stop PLC");
  EXPECT_EQ(text(p.cl->ClearSessionPassword()), "CPU : No password to set or clear");
  EXPECT_EQ(text(p.cl->SetSessionPassword("wrong")), "CPU : Invalid password");
  EXPECT_EQ(text(p.cl->SetSessionPassword("secret")), "");
  EXPECT_EQ(p.cl->GetProtection().value().schRel, 1u);
  EXPECT_EQ(text(p.cl->PLCStop()), "");
  // Another connection has not given it.
  auto other = s7::NewTCPClientHandler("127.0.0.1", p.sim.port(), 0x0100, 0x0101);
  ASSERT_FALSE(other->Connect());
  // The CPU is in STOP by now, so this refusal comes from the protection and not from the PLC
  // already running.
  EXPECT_EQ(text(s7::NewAdminClient(std::shared_ptr<s7::TCPClientHandler>(std::move(other)))->PLCHotStart()),
            "CPU : Cannot start PLC");
  EXPECT_EQ(text(p.cl->ClearSessionPassword()), "");
  // Clearing the password brings the protection back on the same connection.
  EXPECT_EQ(text(p.cl->PLCHotStart()), "CPU : Cannot start PLC");

  Plc open;
  ASSERT_NO_FATAL_FAILURE(open.Connect());
  // With no password configured, setting one is refused with the same message as clearing one that
  // was never given.
  EXPECT_EQ(text(open.cl->SetSessionPassword("secret")), "CPU : No password to set or clear");
  EXPECT_EQ(open.cl->GetProtection().value().schSchal, 1u);
}

TEST(PlcControl, MemoryFileRefusesBadPlcSections) {
  const struct {
    const char* yaml;
    // A fragment of the message, usually the path to the offending key. List entries count from 0,
    // so a duplicate in second place is reported as plc.blocks.1, and "ob" counts as the same type
    // as "OB". A read counter takes four bytes: counters at 0 and 3 share byte 3, and one at 7
    // needs V7 to V10 while a size of 10 ends at V9.
    const char* where;
  } cases[] = {
      {"plc: [1]", "plc: expected a map"},
      {"plc: {state: pause}", "plc.state"},
      {"plc: {clock: yesterday}", "plc.clock"},
      {"plc: {clock: \"2100-01-01T00:00:00Z\"}", "plc.clock"},
      {"plc: {password: toolongpassword}", "plc.password"},
      {"plc: {protection: 1}", "plc.protection"},
      {"plc: {identity: {firmware: 2.7}}", "plc.identity.firmware"},
      {"plc: {identity: {orderCode: 6ES7-288-1ST40-0AA1-TOO-LONG}}", "plc.identity.orderCode"},
      {"plc: {identity: {colour: red}}", "plc.identity.colour"},
      {"plc: {blocks: [{type: XB, number: 1}]}", "plc.blocks.0.type"},
      {"plc: {blocks: [{type: OB}]}", "plc.blocks.0"},
      {"plc: {blocks: [{type: OB, number: 1}, {type: ob, number: 1}]}", "plc.blocks.1"},
      {"plc: {blocks: [{type: OB, number: 70000}]}", "plc.blocks.0.number"},
      {"plc: {blocks: [{type: OB, number: 1, language: COBOL}]}", "plc.blocks.0.language"},
      {"plc: {blocks: [{type: OB, number: 1, date: 1983-01-01}]}", "plc.blocks.0.date"},
      {"plc: {speed: 9}", "plc.speed"},
      {"plc: {readCounters: 12}", "plc.readCounters: expected a list"},
      {"plc: {readCounters: [V12]}", "plc.readCounters.0"},
      {"plc: {readCounters: [0, 3]}", "plc.readCounters.1: overlaps"},
      {"{sizes: {v: 10}, plc: {readCounters: [0, 7]}}", "plc.readCounters.1: V7..V10 is beyond V memory"},
  };
  for (const auto& c : cases) {
    auto mem = ParseMemory(c.yaml);
    // This has to stop the test when parsing succeeds, because the next line reads the error,
    // which exists only on failure.
    ASSERT_FALSE(mem) << c.yaml;
    EXPECT_NE(mem.error().Message().find(c.where), std::string::npos) << c.yaml << " -> " << mem.error().Message();
  }
}

}  // namespace
}  // namespace plcsim
