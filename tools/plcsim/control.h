#pragma once
// The jobs of an S7-200 SMART besides reading and writing: run control (PI
// service start, stop) and the userdata functions (system status lists, clock,
// block functions, session password).
#include <cstdint>
#include <span>

#include "memory.h"
#include "s7_job.h"

namespace plcsim {

inline constexpr uint8_t kFuncStart = 0x28;
inline constexpr uint8_t kFuncStop = 0x29;

// Userdata function groups.
inline constexpr uint8_t kGroupBlock = 3;
inline constexpr uint8_t kGroupSzl = 4;
inline constexpr uint8_t kGroupSecurity = 5;
inline constexpr uint8_t kGroupTime = 7;

// Error words of the replies.
inline constexpr uint16_t kErrAlreadyInState = 0x8402;  // already in RUN or STOP
inline constexpr uint16_t kErrProtection = 0xD241;      // protection level too low
inline constexpr uint16_t kErrBadSzlId = 0xD401;
inline constexpr uint16_t kErrBadSzlIndex = 0xD402;
inline constexpr uint16_t kErrNoBlock = 0xD209;
inline constexpr uint16_t kErrBlockType = 0xD203;
inline constexpr uint16_t kErrBadPassword = 0xD602;
inline constexpr uint16_t kErrNoPassword = 0xD604;
inline constexpr uint16_t kErrTimeFormat = 0xDC01;
inline constexpr uint16_t kErrNoJob = 0xD802;

// Reply to a start (0x28) or stop (0x29) job.
Bytes AnswerRunControl(uint16_t ref, uint8_t func, std::span<const uint8_t> param, Session& session, Memory& memory);
// Reply to a userdata request (ROSCTR 7).
Bytes AnswerUserData(uint16_t ref, std::span<const uint8_t> param, std::span<const uint8_t> data, Session& session,
                     Memory& memory);

// DATE_AND_TIME of the PLC clock (8 BCD bytes, weekday Sunday = 1).
PlcBytes EncodeDateTime(std::chrono::system_clock::time_point t);
// Nullopt when the bytes are no valid date between 1990 and 2089.
std::optional<std::chrono::system_clock::time_point> DecodeDateTime(std::span<const uint8_t> b);

}  // namespace plcsim
