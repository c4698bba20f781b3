// status, start, stop, clock, info, blocks, block-info and password.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "commands.h"
#include "values.h"

namespace s7ctl {
namespace {

// Implements the PLC commands as functions that check their arguments first and return either an
// error or an Action, so bad input is rejected before anything is asked of the PLC. The Action
// captures what it needs by value and runs later with a Ctx: it calls c.plc, passes a failure
// through failed() with the name of the step, and ends with one c.out.Print that takes the result
// both as text and as JSON. The table here translates block type names to codes and back, and its
// order is the order in which BlocksCommand lists all types.
const std::pair<const char*, int> kBlockTypes[] = {
    {"OB", s7::Block_OB},   {"FB", s7::Block_FB},   {"FC", s7::Block_FC},   {"DB", s7::Block_DB},
    {"SDB", s7::Block_SDB}, {"SFB", s7::Block_SFB}, {"SFC", s7::Block_SFC},
};

// Any status other than run or stop becomes UNKNOWN; StatusCommand also puts the raw code in its
// JSON, so the number is not lost there.
const char* stateName(int status) {
  switch (status) {
    case s7::S7CpuStatusRun: return "RUN";
    case s7::S7CpuStatusStop: return "STOP";
    default: return "UNKNOWN";
  }
}

// The blank goes in front of every number but the first, so 1, 5, 7 gives "1 5 7" and an empty
// list gives an empty string.
std::string joinNumbers(const std::vector<int>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + std::to_string(v[i]);
  return out;
}

// Block texts are padded with zero bytes or blanks.
std::string clean(const std::string& s) {
  // Zero bytes go first, wherever they stand, because trailing ones would hide the blanks before
  // them: "AB", a blank and two zeros become "AB " and then "AB". Leading blanks stay.
  std::string out;
  for (char c : s)
    if (c != '\0') out += c;
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The range check guards the array index. Slot 0 is only a filler that lets the code index
// directly, so 3 gives "FBD" while 0 and 7 both give "?".
const char* languageName(int lang) {
  static const char* names[] = {"", "STL", "LAD", "FBD", "SCL", "DB", "GRAPH"};
  return lang >= 1 && lang <= 6 ? names[lang] : "?";
}

core::Error failed(const char* what, const core::Error& err) { return core::Wrapf(err, "{}: {}", what, err.Message()); }

}  // namespace

core::Result<int> BlockTypeOf(const std::string& name) {
  std::string up;
  // toupper is undefined for negative values, which a plain char above 0x7F can have, hence the
  // cast to unsigned char.
  for (char c : name) up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The whole name must match, so "db" finds DB but "D" or an empty name ends in the error, which
  // quotes the name as it was typed.
  for (const auto& [n, letter] : kBlockTypes)
    if (up == n) return letter;
  return core::Errorf("{:?} is no block type: OB, FB, FC, DB, SDB, SFB or SFC", name);
}

// Reverse lookup over the same table. An unknown code gives "?" rather than null, so callers can
// use the result directly as text or as a JSON key.
const char* BlockTypeName(int letter) {
  for (const auto& [n, l] : kBlockTypes)
    if (l == letter) return n;
  return "?";
}

core::Result<Action> StatusCommand() {
  return Action([](Ctx& c) -> core::Error {
    auto st = c.plc.PLCGetStatus();
    if (!st) return failed("status", st.error());
    c.out.Print(KeyValues({{"state", stateName(*st)}}), {{"state", stateName(*st)}, {"code", *st}});
    return {};
  });
}

// cold matters only together with start; for a stop it is ignored.
core::Result<Action> RunControlCommand(bool start, bool cold, bool yes) {
  const std::string what = start ? (cold ? "cold start" : "hot start") : "stop";
  // Without yes no Action is created, so the PLC is not touched, and the error says what would
  // have happened, such as "would cold start the PLC".
  if (!yes)
    return core::Errorf("would {} the PLC; nothing done: add --yes to {}", what, start ? "start it" : "stop it");
  return Action([start, cold, what](Ctx& c) -> core::Error {
    core::Error err = start ? (cold ? c.plc.PLCColdStart() : c.plc.PLCHotStart()) : c.plc.PLCStop();
    if (err) return failed(what.c_str(), err);
    // The state is asked for again so that the output shows what the PLC reports. An error here is
    // labelled "status" because the start or stop call itself has already succeeded.
    auto st = c.plc.PLCGetStatus();
    if (!st) return failed("status", st.error());
    c.out.Print(fmt::format("{} done, PLC is in {}\n", what, stateName(*st)),
                {{"done", what}, {"state", stateName(*st)}});
    return {};
  });
}

core::Result<Action> ClockCommand(const std::string& set, bool yes) {
  std::optional<std::string> setText;
  if (!set.empty()) {
    // Checked now so that a typo is a usage error; "now" is taken when sent.
    auto t = ParseTime(set);
    if (!t) return t.error();
    if (!yes) {
      return core::Errorf("would set the PLC clock to {}; nothing done: add --yes to set it",
                          set == "now" ? std::string("this computer's time") : FormatTime(*t));
    }
    setText = set;
  }
  return Action([setText](Ctx& c) -> core::Error {
    if (setText) {
      auto t = ParseTime(*setText);
      if (!t) return t.error();
      if (auto err = c.plc.SetClock(*t)) return failed("set clock", err);
    }
    auto now = c.plc.ReadClock();
    if (!now) return failed("read clock", now.error());
    c.out.Print(KeyValues({{"clock", FormatTime(*now)}}), {{"clock", FormatTime(*now)}});
    return {};
  });
}

// Makes four queries in a row and prints only when all have succeeded; the first failure ends the
// command without partial output.
core::Result<Action> InfoCommand() {
  return Action([](Ctx& c) -> core::Error {
    auto cpu = c.plc.GetCPUInfo();
    if (!cpu) return failed("CPU info", cpu.error());
    auto cp = c.plc.GetCPInfo();
    if (!cp) return failed("CP info", cp.error());
    auto oc = c.plc.GetOrderCode();
    if (!oc) return failed("order code", oc.error());
    auto pr = c.plc.GetProtection();
    if (!pr) return failed("protection", pr.error());
    std::string code = oc->Code;
    while (!code.empty() && (code.back() == ' ' || code.back() == '\0')) code.pop_back();
    const std::string version = fmt::format("V{}.{}.{}", oc->V1, oc->V2, oc->V3);
    // The text form shows three of the protection fields, while the JSON carries all five read
    // here and keeps numbers as numbers.
    c.out.Print(KeyValues({{"module type", cpu->ModuleTypeName},
                           {"module name", cpu->ModuleName},
                           {"AS name", cpu->ASName},
                           {"serial number", cpu->SerialNumber},
                           {"copyright", cpu->Copyright},
                           {"order code", code},
                           {"firmware", version},
                           {"max PDU length", std::to_string(cp->MaxPduLength)},
                           {"max connections", std::to_string(cp->MaxConnections)},
                           {"max MPI rate", std::to_string(cp->MaxMpiRate)},
                           {"max bus rate", std::to_string(cp->MaxBusRate)},
                           {"protection level", std::to_string(pr->schSchal)},
                           {"protection in force", std::to_string(pr->schRel)},
                           {"mode selector", std::to_string(pr->bartSch)}}),
                {{"cpu",
                  {{"moduleTypeName", cpu->ModuleTypeName},
                   {"moduleName", cpu->ModuleName},
                   {"asName", cpu->ASName},
                   {"serialNumber", cpu->SerialNumber},
                   {"copyright", cpu->Copyright}}},
                 {"orderCode", {{"code", code}, {"version", version}}},
                 {"cp",
                  {{"maxPduLength", cp->MaxPduLength},
                   {"maxConnections", cp->MaxConnections},
                   {"maxMpiRate", cp->MaxMpiRate},
                   {"maxBusRate", cp->MaxBusRate}}},
                 {"protection",
                  {{"schSchal", pr->schSchal},
                   {"schPar", pr->schPar},
                   {"schRel", pr->schRel},
                   {"bartSch", pr->bartSch},
                   {"anlSch", pr->anlSch}}}});
    return {};
  });
}

core::Result<Action> BlocksCommand(const std::string& type) {
  std::vector<int> types;
  if (type.empty()) {
    // No type given means every type in the table, each with its own request later.
    for (const auto& [n, letter] : kBlockTypes) types.push_back(letter);
  } else {
    auto t = BlockTypeOf(type);
    if (!t) return t.error();
    types.push_back(*t);
  }
  return Action([types](Ctx& c) -> core::Error {
    std::vector<Row> rows = {{"TYPE", "COUNT", "NUMBERS"}};
    nlohmann::json doc = nlohmann::json::object();
    for (int t : types) {
      auto list = c.plc.ListBlocksOfType(t);
      // One failed list discards those already fetched, since printing waits until the loop is
      // done.
      if (!list) return failed("block list", list.error());
      // For a DB list of 1 and 5 the row is DB, 2, "1 5", and the JSON gets the array [1,5] under
      // "DB".
      rows.push_back({BlockTypeName(t), std::to_string(list->size()), joinNumbers(*list)});
      doc[BlockTypeName(t)] = *list;
    }
    c.out.Print(Table(rows), doc);
    return {};
  });
}

core::Result<Action> BlockInfoCommand(const std::string& type, int number) {
  auto t = BlockTypeOf(type);
  if (!t) return t.error();
  // Block numbers must fit in 16 bits: 65535 passes, while -1 and 65536 are refused before any
  // request is made.
  if (number < 0 || number > 0xFFFF) return core::Errorf("block number {} is not in 0..65535", number);
  // The init capture copies the plain int out of the Result, which is gone by the time the Action
  // runs.
  return Action([t = *t, number](Ctx& c) -> core::Error {
    auto info = c.plc.GetAgBlockInfo(t, number);
    // The temporary string lives until the end of the return statement, long enough for failed()
    // to format it into the message.
    if (!info) return failed(fmt::format("{} {}", BlockTypeName(t), number).c_str(), info.error());
    // The version holds two halves of four bits, major above minor: 0x12 gives "1.2" and 0x1A
    // gives "1.10".
    const std::string version = fmt::format("{}.{}", info->Version >> 4, info->Version & 0x0F);
    // The number shown is the one from the reply. The checksum is four hex digits in the text, so
    // 255 reads 0x00FF, but a plain number in the JSON, which also adds the flags and the SBB
    // length.
    c.out.Print(KeyValues({{"block", fmt::format("{} {}", BlockTypeName(t), info->BlkNumber)},
                           {"language", languageName(info->BlkLang)},
                           {"MC7 size", std::to_string(info->MC7Size)},
                           {"load size", std::to_string(info->LoadSize)},
                           {"local data", std::to_string(info->LocalData)},
                           {"code date", info->CodeDate},
                           {"interface date", info->IntfDate},
                           {"author", clean(info->Author)},
                           {"family", clean(info->Family)},
                           {"name", clean(info->Header)},
                           {"version", version},
                           {"checksum", fmt::format("0x{:04X}", info->CheckSum)}}),
                {{"type", BlockTypeName(t)},
                 {"number", info->BlkNumber},
                 {"language", languageName(info->BlkLang)},
                 {"flags", info->BlkFlags},
                 {"mc7Size", info->MC7Size},
                 {"loadSize", info->LoadSize},
                 {"localData", info->LocalData},
                 {"sbbLength", info->SBBLength},
                 {"codeDate", info->CodeDate},
                 {"interfaceDate", info->IntfDate},
                 {"author", clean(info->Author)},
                 {"family", clean(info->Family)},
                 {"name", clean(info->Header)},
                 {"version", version},
                 {"checksum", info->CheckSum}});
    return {};
  });
}

core::Result<Action> PasswordCommand(const std::string& verb, const std::string& password) {
  if (verb != "set" && verb != "clear") return core::Errorf("password takes set or clear, not {:?}", verb);
  if (verb == "clear" && !password.empty()) return core::New("password clear takes no password");
  if (verb == "set" && password.empty()) {
    return core::New("password set needs the password: PASSWORD, --password-file or S7CTL_PASSWORD");
  }
  if (verb == "set" && password.size() > 8) return core::New("a password has at most 8 characters");
  return Action([verb, password](Ctx& c) -> core::Error {
    core::Error err = verb == "set" ? c.plc.SetSessionPassword(password) : c.plc.ClearSessionPassword();
    if (err) return failed(verb == "set" ? "set password" : "clear password", err);
    const char* done = verb == "set" ? "password accepted" : "password cleared";
    c.out.Print(std::string(done) + "\n", {{"done", done}});
    return {};
  });
}

}  // namespace s7ctl
