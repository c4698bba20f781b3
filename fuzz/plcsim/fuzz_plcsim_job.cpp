// Requests from a client through the simulator: the whole input as a COTP
// connection request, then as a sequence of S7 PDUs (each preceded by its
// 16-bit big-endian length) answered on one session, so a setup can shrink
// the PDU for the requests after it. Every reply must be a well-formed ack,
// or userdata for a userdata request.
#include <algorithm>
#include <cstdint>
#include <span>

#include "plcsim/cotp.h"
#include "plcsim/s7_job.h"

namespace {

constexpr size_t kUserdataHeader = 10;

uint16_t be16(const plcsim::Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

void checkConfirm(std::span<const uint8_t> request) {
  auto cc = plcsim::ConnectConfirm(request);
  if (!cc) return;
  if (cc->size() < plcsim::kTpktHeader + 2 || be16(*cc, 2) != cc->size()) __builtin_trap();
  if ((*cc)[5] != plcsim::kCotpCC) __builtin_trap();
}

void checkReply(const plcsim::JobReply& job, const plcsim::Session& session) {
  const auto& s7 = job.s7;
  if (job.drop && !s7.empty()) __builtin_trap();
  if (s7.empty()) return;
  if (s7.size() >= kUserdataHeader && s7[0] == 0x32 && s7[1] == 0x07) {
    // Userdata is answered as userdata: a 10-byte header without error
    // words, and long answers come in fragments that fit the PDU.
    if (kUserdataHeader + be16(s7, 6) + be16(s7, 8) != s7.size()) __builtin_trap();
    if (s7.size() > session.pdu) __builtin_trap();
    if (job.items > 0) __builtin_trap();
    return;
  }
  if (s7.size() < plcsim::kHeaderSize || s7[0] != 0x32 || s7[1] != 0x03) __builtin_trap();
  if (plcsim::kHeaderSize + be16(s7, 6) + be16(s7, 8) != s7.size()) __builtin_trap();
  // A successful reply never exceeds the PDU the session granted.
  const bool ok = s7[plcsim::kHeaderErrorClass] == 0 && s7[plcsim::kHeaderErrorClass + 1] == 0;
  if (ok && job.kind != plcsim::JobKind::Setup && s7.size() > session.pdu) __builtin_trap();
  if (job.items > 0 && job.kind != plcsim::JobKind::Read && job.kind != plcsim::JobKind::Write) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  checkConfirm(in);

  plcsim::Memory memory;
  plcsim::Session session;
  size_t pos = 0;
  while (size - pos >= 2) {
    size_t n = size_t(in[pos]) << 8 | in[pos + 1];
    pos += 2;
    n = std::min(n, size - pos);
    auto job = plcsim::AnswerJob(in.subspan(pos, n), session, memory);
    pos += n;
    checkReply(job, session);
  }
  return 0;
}
