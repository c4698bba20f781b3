#pragma once
// Context keys of the logging fields and the collection of a context's fields
// into the attached fields of one line.
#include <string>
#include <vector>

#include "sdk/core/context.h"
#include "sdk/logger/logger.h"

namespace logger {

inline const core::ContextKey kServiceKey{"service"};
inline const core::ContextKey kTableKey{"table"};
inline const core::ContextKey kFlowKey{"flow"};
inline const core::ContextKey kModuleKey{"module"};
inline const core::ContextKey kProjectKey{"project"};
inline const core::ContextKey kGroupKey{"group"};
inline const core::ContextKey kSuggestKey{"suggest"};
inline const core::ContextKey kFocusKey{"focus"};
inline const core::ContextKey kTableDataKey{"tableData"};
inline const core::ContextKey kDetailKey{"detail"};
inline const core::ContextKey kTraceIDKey{"traceID"};
inline const core::ContextKey kUserIDKey{"userID"};
inline const core::ContextKey kTagKey{"tag"};
inline const core::ContextKey kStackKey{"stack"};
// Holds a SpanIds.
inline const core::ContextKey kSpanKey{"span"};

struct SpanIds {
  std::string traceId;  // 32 lowercase hex digits, or empty when invalid
  std::string spanId;   // 16 lowercase hex digits, or empty when invalid
};

// The fields of `ctx` in their fixed order; service and project fall back to
// `defaults`.
std::vector<LogField> getFields(const core::Context& ctx, const Syslog& defaults);

}  // namespace logger
