#pragma once
// Classification of network failures by their text, for operator notices.
#include "sdk/core/error.h"

namespace runtime {

// Categories of a classified error.
enum ErrCategory : int {
  kErrUnclassified = 1,
  kErrTimeout = 2,
  kErrUnreachable = 3,
  kErrBroken = 4,
  kErrClosedByPeer = 5,
  kErrS7Unreachable = 101,
  kErrS7RackSlot = 102,
};

struct ClassifiedError {
  int category = kErrUnclassified;
  // A notice-carrying error (logger::LogError) for every category but 1, where
  // it is the given error unchanged.
  core::Error err;
};

ClassifiedError TcpClientErrSuggest(const core::Error& err);

}  // namespace runtime
