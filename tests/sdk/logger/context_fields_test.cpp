/*
 * Checks the path from a context to log fields: setters attach values, readers fetch them, and
 * getFields collects them in a fixed order that a logger then writes. Service and project fall
 * back to configured defaults when the context has none. Errors feed the same path, as
 * NewErrorContext turns an error into detail, suggestion and focus. The reader fallback uses a
 * process-wide default logger, so the test that changes it must put a neutral one back.
 */
#include "sdk/logger/context_fields.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capture.h"

namespace logger {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Reduces fields to their keys in order, so a comparison catches a missing, extra or misplaced
// field without fixing its value.
std::vector<std::string> keysOf(const std::vector<LogField>& fields) {
  std::vector<std::string> out;
  for (const auto& f : fields) out.push_back(f.key);
  return out;
}

TEST(ContextFields, ServiceModuleTableOrder) {
  core::Context ctx = NewModuleContext(NewTableContext(core::Context(), "t1"), "m");
  test::Capture cap;
  // The service comes from the logger's defaults here, not from the context, and still precedes
  // the module. Level 4 lets Info lines through.
  cap.Make("json", 4, Syslog{"s", ""}).WithContext(ctx).Infof("x");
  auto j = cap.OnlyJson();
  EXPECT_THAT(test::Keys(j), ElementsAre("time", "level", "msg", "logType", "service", "module", "table"));
  EXPECT_EQ(j["logType"], "__syslog__");
  EXPECT_EQ(j["service"], "s");
  EXPECT_EQ(j["module"], "m");
  EXPECT_EQ(j["table"], "t1");
}

TEST(ContextFields, EveryFieldInFixedOrder) {
  core::Context ctx;
  // Attached in reverse of the written order: the order is the collector's.
  ctx = NewDetailContext(ctx, "det");
  ctx = NewFlowContext(ctx, "fl");
  ctx = NewTableDataContext(ctx, "dev1");
  ctx = NewFocusContext(ctx, 1);
  ctx = NewSuggestContext(ctx, "sug");
  ctx = NewGroupContext(ctx, "g");
  ctx = NewTableContext(ctx, "t");
  ctx = NewProjectContext(ctx, "p");
  ctx = NewModuleContext(ctx, "m");
  ctx = NewServiceContext(ctx, "svc");
  // 32 hex digits for the trace and 16 for the span; the upper-case letters are expected back in
  // lower case.
  ctx = NewSpanContext(ctx, "0102030405060708090A0B0C0D0E0F10", "0102030405060708");
  ctx = NewStackContext(ctx, core::New("boom"));
  ctx = NewTagContext(ctx, "tag1");
  ctx = NewUserIDContext(ctx, "u");
  ctx = NewTraceIDContext(ctx, "tr");
  // Both defaults are set although the context has its own service and project, to show that the
  // context wins.
  auto fields = getFields(ctx, Syslog{"default-svc", "default-proj"});
  EXPECT_THAT(keysOf(fields),
              ElementsAre("trace_id", "user_id", "tag", "stack", "traceId", "spanId", "logType", "service", "module",
                          "projectId", "table", "group", "suggest", "focus", "tableData", "flow", "detail"));
  // Indexes follow the key list above: 4 is traceId, 7 service, 9 projectId and 13 focus. A field
  // inserted earlier in the order shifts them all.
  EXPECT_EQ(fields[4].value, "0102030405060708090a0b0c0d0e0f10");
  EXPECT_EQ(fields[7].value, "svc");
  EXPECT_EQ(fields[9].value, "p");
  EXPECT_TRUE(fields[13].number);
}

TEST(ContextFields, EmptyContextUsesDefaults) {
  struct Case {
    Syslog defaults;
    std::vector<std::string> keys;
  };
  // logType comes with a service name; a project alone does not bring it in.
  const Case cases[] = {
      {{"", ""}, {}},
      {{"s", ""}, {"logType", "service"}},
      {{"", "p"}, {"projectId"}},
      {{"s", "p"}, {"logType", "service", "projectId"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keysOf(getFields(core::Context(), c.defaults)), c.keys)
        << c.defaults.ServiceName << "/" << c.defaults.ProjectId;
  }
}

TEST(ContextFields, SpanIdsOmittedWhenZeroOrMalformed) {
  struct Case {
    std::string trace, span;
    std::vector<std::string> keys;
  };
  // The two ids are judged separately, so a zero span leaves a good trace in place. The last row
  // fails on form: xyz is not 32 hex digits, and 15 digits is one short for a span.
  const Case cases[] = {
      {std::string(32, '0'), std::string(16, '0'), {}},
      {std::string(32, 'a'), std::string(16, '0'), {"traceId"}},
      {std::string(32, '0'), std::string(16, 'f'), {"spanId"}},
      {"xyz", std::string(15, '1'), {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keysOf(getFields(NewSpanContext(core::Context(), c.trace, c.span), {})), c.keys) << c.trace;
  }
}

// Zero and negative values write no field at all, so a reader of the log sees focus only when it
// was raised.
TEST(ContextFields, FocusOnlyWhenPositive) {
  for (Focus f : {Focus{0}, Focus{-1}}) {
    EXPECT_THAT(getFields(NewFocusContext(core::Context(), f), {}), IsEmpty()) << f;
  }
  auto fields = getFields(NewFocusContext(core::Context(), 7), {});
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0].value, "7");
}

TEST(ContextReaders, MissingOrWronglyTypedReadsEmpty) {
  // Stores values of the wrong type directly under the readers' keys, which the typed setters
  // would not do. Each reader must then return its empty value instead of converting or throwing.
  core::Context ctx = core::Context()
                          .WithValue(kTableKey, 5)
                          .WithValue(kFocusKey, 3)  // an int, not a Focus
                          .WithValue(kStackKey, std::string("not an error"));
  EXPECT_EQ(FromTableContext(ctx), "");
  EXPECT_EQ(FromFocusContext(ctx), 0);
  EXPECT_FALSE(FromStackContext(ctx));
  EXPECT_EQ(FromDetailContext(ctx), "");
  EXPECT_EQ(FromTagContext(NewTagContext(ctx, "x")), "x");
}

TEST(ContextReaders, TdmSetsTableDeviceModule) {
  core::Context ctx = NewTDMContext(core::Context(), "tab", "dev", "mod");
  EXPECT_EQ(FromTableContext(ctx), "tab");
  EXPECT_EQ(FromTableDataContext(ctx), "dev");
  EXPECT_EQ(FromModuleContext(ctx), "mod");
}

// With no value in the context, these two readers ask the default logger, which InitLoggerWithSink
// replaces for the whole process.
TEST(ContextReaders, ServiceAndProjectFallBackToDefaultLogger) {
  test::Capture cap;
  Config cfg;
  cfg.Syslog = Syslog{"svc-default", "proj-default"};
  InitLoggerWithSink(cfg, cap.sink);
  EXPECT_EQ(FromServiceContext(core::Context()), "svc-default");
  EXPECT_EQ(FromProjectContext(core::Context()), "proj-default");
  EXPECT_EQ(FromServiceContext(NewServiceContext(core::Context(), "own")), "own");
  EXPECT_EQ(FromProjectContext(NewProjectContext(core::Context(), "own")), "own");
  // Replaces the default logger before cap goes out of scope, since its sink writes to a stream
  // owned by cap. It also clears the two default names for later tests.
  InitLoggerWithSink(Config{}, std::make_shared<FileSink>(stderr));
  EXPECT_EQ(FromServiceContext(core::Context()), "");
}

TEST(NewErrorContext, DirectAndWrappedLogError) {
  core::Error notice = NewErrorFocusNotice("check the cable", core::New("connection refused"));
  struct Case {
    const char* name;
    core::Error err;
    std::string detail, suggest;
    Focus focus;
  };
  // Suggestion and focus are taken from a log error passed directly. Once it is wrapped, the
  // message of the wrapper becomes the detail and the other two stay empty, although the notice is
  // still in the chain.
  const Case cases[] = {
      {"plain", core::New("bad"), "bad", "", 0},
      {"direct", notice, "connection refused", "check the cable", 1},
      {"wrapped", core::Wrapf(notice, "读取失败: {}", notice), "读取失败: connection refused", "", 0},
  };
  for (const Case& c : cases) {
    core::Context ctx = NewErrorContext(core::Context(), c.err);
    EXPECT_EQ(FromDetailContext(ctx), c.detail) << c.name;
    EXPECT_EQ(FromSuggestContext(ctx), c.suggest) << c.name;
    EXPECT_EQ(FromFocusContext(ctx), c.focus) << c.name;
  }
  core::Context base = NewTableContext(core::Context(), "t");
  // An empty error adds nothing: the single field counted below is the table from base.
  core::Context same = NewErrorContext(base, core::Error());
  EXPECT_THAT(getFields(same, {}), ::testing::SizeIs(1));
  EXPECT_EQ(FromDetailContext(same), "");
}

TEST(LogError, FocusNoticeCarriesMessageAndStack) {
  // No cause means no error, so a caller can pass on a possibly empty error without creating a
  // failure.
  EXPECT_FALSE(NewErrorFocusNotice("s", core::Error()));
  core::Error cause = core::New("timeout");
  core::Error err = NewErrorFocusNotice("check", cause);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "timeout");
  // As searches the chain and finds the log error beneath the outer wrapper; Is then reaches the
  // original cause from the notice.
  const auto* le = core::As<LogError>(core::Wrap(err, "outer"));
  ASSERT_NE(le, nullptr);
  EXPECT_EQ(le->Suggest, "check");
  EXPECT_EQ(le->focus, 1);
  EXPECT_TRUE(core::Is(err, cause));
  EXPECT_THAT(le->stack, ::testing::Not(IsEmpty()));
  EXPECT_THAT(err.Detail(), HasSubstr("timeout\n"));
  // Building the type directly with an empty cause must still give a readable, empty message.
  EXPECT_EQ(LogError("x", 0, core::Error()).Message(), "");
}

TEST(ContextFields, StackWrittenWithDetail) {
  core::Error err = NewErrorFocusNotice("s", core::New("root"));
  auto fields = getFields(NewStackContext(core::Context(), err), {});
  ASSERT_EQ(fields.size(), 1u);
  // The field holds the error's detail, which includes the stack, so it is longer than the message
  // root.
  EXPECT_EQ(fields[0].value, err.Detail());
  EXPECT_GT(fields[0].value.size(), std::string("root").size());
}

}  // namespace
}  // namespace logger
