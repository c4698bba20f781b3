/*
 * Attaches logging values to a core::Context and later turns them into the fields of a log line.
 * The New... functions return a derived context that holds the value under a key from the header,
 * and the From... functions read it back. getFields gathers what a context holds, in a fixed
 * order, and Logger::WithContext adds the result to a copy of the logger. Empty text counts as
 * unset: the field falls back to a default or is left out.
 */
#include "sdk/logger/context_fields.h"

#include <algorithm>

namespace logger {
namespace {

// A missing value and a stored empty string both come back empty, so callers need only one test.
std::string textOf(const core::Context& ctx, const core::ContextKey& key) {
  const std::string* v = ctx.ValueAs<std::string>(key);
  return v ? *v : std::string();
}

core::Context withText(const core::Context& ctx, const core::ContextKey& key, const std::string& v) {
  return ctx.WithValue(key, v);
}

// Lower-cased id when it has exactly `digits` hex digits, else empty.
std::string normaliseHexId(const std::string& id, size_t digits) {
  if (id.size() != digits) return {};
  std::string out(id);
  for (char& c : out) {
    // Lower-casing comes before the range test, so "4BF9" with digits 4 becomes "4bf9", while
    // "4BG9" gives an empty result.
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
  }
  return out;
}

// Also true for an empty string, which lets getFields drop invalid span ids and all-zero ones with
// a single test.
bool allZero(const std::string& id) {
  return std::all_of(id.begin(), id.end(), [](char c) { return c == '0'; });
}

// Drops empty values, so an unset context value leaves no trace in the line. What is added is
// marked as text, not as a number.
void add(std::vector<LogField>& out, const char* key, std::string value) {
  if (!value.empty()) out.push_back(LogField{key, std::move(value), false});
}

}  // namespace

core::Context NewTDMContext(const core::Context& ctx, const std::string& tableId, const std::string& deviceId,
                            const std::string& module) {
  return ctx.WithValue(kTableKey, tableId).WithValue(kTableDataKey, deviceId).WithValue(kModuleKey, module);
}
core::Context NewServiceContext(const core::Context& ctx, const std::string& v) {
  return withText(ctx, kServiceKey, v);
}
core::Context NewProjectContext(const core::Context& ctx, const std::string& v) {
  return withText(ctx, kProjectKey, v);
}
core::Context NewTableContext(const core::Context& ctx, const std::string& v) { return withText(ctx, kTableKey, v); }
core::Context NewTableDataContext(const core::Context& ctx, const std::string& v) {
  return withText(ctx, kTableDataKey, v);
}
core::Context NewModuleContext(const core::Context& ctx, const std::string& v) { return withText(ctx, kModuleKey, v); }
core::Context NewGroupContext(const core::Context& ctx, const std::string& v) { return withText(ctx, kGroupKey, v); }
core::Context NewDetailContext(const core::Context& ctx, const std::string& v) { return withText(ctx, kDetailKey, v); }
core::Context NewSuggestContext(const core::Context& ctx, const std::string& v) {
  return withText(ctx, kSuggestKey, v);
}
core::Context NewFocusContext(const core::Context& ctx, Focus v) { return ctx.WithValue(kFocusKey, v); }
core::Context NewFlowContext(const core::Context& ctx, const std::string& v) { return withText(ctx, kFlowKey, v); }
core::Context NewTraceIDContext(const core::Context& ctx, const std::string& v) {
  return withText(ctx, kTraceIDKey, v);
}
core::Context NewUserIDContext(const core::Context& ctx, const std::string& v) { return withText(ctx, kUserIDKey, v); }
core::Context NewTagContext(const core::Context& ctx, const std::string& v) { return withText(ctx, kTagKey, v); }
core::Context NewStackContext(const core::Context& ctx, const core::Error& v) { return ctx.WithValue(kStackKey, v); }

// The ids are checked separately: a bad trace id is stored as empty and does not discard a good
// span id.
core::Context NewSpanContext(const core::Context& ctx, const std::string& traceId, const std::string& spanId) {
  return ctx.WithValue(kSpanKey, SpanIds{normaliseHexId(traceId, 32), normaliseHexId(spanId, 16)});
}

// Without an error the context comes back as it was, so a detail set earlier stays in place.
core::Context NewErrorContext(const core::Context& ctx, const core::Error& err) {
  if (!err) return ctx;
  core::Context out = NewDetailContext(ctx, err.Message());
  // Only an error that is itself a LogError carries its suggestion; a wrapping
  // error has replaced the message the suggestion was written for.
  if (const auto* le = dynamic_cast<const LogError*>(err.Impl())) {
    // Replaces suggestion and focus together. For other kinds of error, values already in the
    // context stay.
    out = NewFocusContext(NewSuggestContext(out, le->Suggest), le->focus);
  }
  return out;
}

// The fallback here is the process default logger's configuration, while getFields takes its
// fallback from the caller's `defaults`.
std::string FromServiceContext(const core::Context& ctx) {
  std::string v = textOf(ctx, kServiceKey);
  return v.empty() ? Default().GetSyslog().ServiceName : v;
}
std::string FromProjectContext(const core::Context& ctx) {
  std::string v = textOf(ctx, kProjectKey);
  return v.empty() ? Default().GetSyslog().ProjectId : v;
}
std::string FromTableContext(const core::Context& ctx) { return textOf(ctx, kTableKey); }
std::string FromFlowContext(const core::Context& ctx) { return textOf(ctx, kFlowKey); }
std::string FromModuleContext(const core::Context& ctx) { return textOf(ctx, kModuleKey); }
std::string FromGroupContext(const core::Context& ctx) { return textOf(ctx, kGroupKey); }
std::string FromSuggestContext(const core::Context& ctx) { return textOf(ctx, kSuggestKey); }
// 0 stands for no focus, so a stored 0 and a missing value read the same.
Focus FromFocusContext(const core::Context& ctx) {
  const Focus* v = ctx.ValueAs<Focus>(kFocusKey);
  return v ? *v : 0;
}
std::string FromTableDataContext(const core::Context& ctx) { return textOf(ctx, kTableDataKey); }
std::string FromDetailContext(const core::Context& ctx) { return textOf(ctx, kDetailKey); }
std::string FromTraceIDContext(const core::Context& ctx) { return textOf(ctx, kTraceIDKey); }
std::string FromUserIDContext(const core::Context& ctx) { return textOf(ctx, kUserIDKey); }
std::string FromTagContext(const core::Context& ctx) { return textOf(ctx, kTagKey); }
core::Error FromStackContext(const core::Context& ctx) {
  const core::Error* v = ctx.ValueAs<core::Error>(kStackKey);
  return v ? *v : core::Error();
}

std::vector<LogField> getFields(const core::Context& ctx, const Syslog& defaults) {
  std::vector<LogField> out;
  add(out, "trace_id", FromTraceIDContext(ctx));
  add(out, "user_id", FromUserIDContext(ctx));
  add(out, "tag", FromTagContext(ctx));
  // Uses Detail() and not Message(), so a LogError brings its recorded stack along.
  if (core::Error st = FromStackContext(ctx)) add(out, "stack", st.Detail());
  // traceId and spanId are separate from trace_id above, which comes from NewTraceIDContext; one
  // line can carry them all.
  if (const auto* span = ctx.ValueAs<SpanIds>(kSpanKey)) {
    if (!allZero(span->traceId)) add(out, "traceId", span->traceId);
    if (!allZero(span->spanId)) add(out, "spanId", span->spanId);
  }
  std::string service = textOf(ctx, kServiceKey);
  if (service.empty()) service = defaults.ServiceName;
  // The logType marker is written only together with a service name, so a line without a service
  // has neither field.
  if (!service.empty()) {
    add(out, "logType", "__syslog__");
    add(out, "service", std::move(service));
  }
  add(out, "module", FromModuleContext(ctx));
  std::string project = textOf(ctx, kProjectKey);
  add(out, "projectId", project.empty() ? defaults.ProjectId : std::move(project));
  add(out, "table", FromTableContext(ctx));
  add(out, "group", FromGroupContext(ctx));
  add(out, "suggest", FromSuggestContext(ctx));
  // Built directly because add() marks values as text; as a number it appears in JSON as "focus":1
  // and not "focus":"1".
  if (Focus f = FromFocusContext(ctx); f > 0) out.push_back(LogField{"focus", std::to_string(f), true});
  add(out, "tableData", FromTableDataContext(ctx));
  add(out, "flow", FromFlowContext(ctx));
  add(out, "detail", FromDetailContext(ctx));
  return out;
}

}  // namespace logger
