/*
 * Checks how errors are sorted into categories with advice, and how that advice reaches the log.
 * The first tests call ErrSuggest directly and look at the category, the suggestion and the
 * LogError that may be attached to the returned error. The fixture tests send errors through
 * LogDetailError into a JSON logger writing to a string stream, then examine the fields of the
 * last line.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "s7/errors.h"
#include "sdk/logger/logger.h"
#include "sdk/logger/sink.h"
#include "codec/log.h"

namespace codec {
namespace {

// One error and its expected classification. suggest and notice are separate results: the network
// rows have a notice but an empty suggest, and category 1 rows have neither.
struct SuggestCase {
  std::string text;
  core::Error err;  // the error classified; nil: a plain error of `text`
  int category;
  std::string suggest;  // expected ErrSuggest suggestion
  std::string notice;   // expected notice on the classified error; empty: unchanged error
};

TEST(ErrSuggestTest, ClassifiesByTextInOrder) {
  // The second row puts a prefix before the known text and must still give 101. "TCP : Data
  // receive Timeout" stays in category 1, so the word Timeout alone must not be enough for a
  // match.
  const SuggestCase cases[] = {
      {"TCP : Connection Timeout", s7::NewError(s7::errTCPConnectionTimeout), 101, "服务端地址无法连接",
       "检查服务端地址和端口是否正确,防火墙端口是否开放"},
      {"x: TCP : Connection Error", core::Wrap(s7::NewError(s7::errTCPConnectionFailed), "x: TCP : Connection Error"),
       101, "服务端地址无法连接", "检查服务端地址和端口是否正确,防火墙端口是否开放"},
      {"ISO : Invalid PDU received", s7::NewError(s7::errIsoInvalidPDU), 102, "槽号或机架号配置错误错误",
       "检查是否配置正确"},
      {"read tcp 127.0.0.1:5->127.0.0.1:102: i/o timeout",
       {},
       2,
       "",
       "检查网络是否延时;检查服务端设备资源(CPU、内存等)占用是否过高资源不够(降低采集频率)"},
      {"dial tcp 127.0.0.1:102: connect: connection refused",
       {},
       3,
       "",
       "检查服务端设备是否开机,网络端口是否通,防火墙端口是否开放"},
      {"An existing connection was forcibly closed by the remote host",
       {},
       3,
       "",
       "检查服务端设备是否开机,网络端口是否通,防火墙端口是否开放"},
      {"write tcp a->b: write: broken pipe", {}, 4, "", "检查服务端设备是否超过了最大连接数"},
      {"read tcp a->b: use of closed network connection", {}, 4, "", "检查服务端设备是否超过了最大连接数"},
      {"read tcp a->b: read: connection reset by peer", {}, 4, "", "检查服务端设备是否超过了最大连接数"},
      {"reqAmount!=resAmount", s7::ErrAmountMismatch(), 1, "", ""},
      {"TCP : Data receive Timeout", s7::NewError(s7::errTCPReceiveTimeout), 1, "", ""},
  };
  for (const auto& c : cases) {
    // Rows with an empty err are built from their text alone, so only the wording can classify
    // them.
    auto err = c.err ? c.err : core::New(c.text);
    EXPECT_EQ(err.Message(), c.text);
    auto s = ErrSuggest(err);
    EXPECT_EQ(s.category, c.category) << c.text;
    EXPECT_EQ(s.suggest, c.suggest) << c.text;
    // Looks for the notice inside the returned error; a null pointer means that none was attached.
    auto* notice = core::As<logger::LogError>(s.err);
    if (c.notice.empty()) {
      EXPECT_EQ(notice, nullptr) << c.text;
      EXPECT_EQ(s.err, err) << c.text;
    } else {
      ASSERT_NE(notice, nullptr) << c.text;
      EXPECT_EQ(notice->Suggest, c.notice) << c.text;
      EXPECT_EQ(notice->focus, 1) << c.text;
      // Attaching a notice must leave the message as it was, since the log shows it as the detail.
      EXPECT_EQ(s.err.Message(), c.text) << c.text;
    }
  }
}

TEST(ErrSuggestTest, EndOfDataIsRecognisedThroughWrapping) {
  // Both end-of-data errors are wrapped in further text, and the two classifiers must agree on
  // category 5.
  for (const auto& eof : {core::Eof(), core::UnexpectedEof()}) {
    auto wrapped = core::Wrapf(eof, "读取数据: {}", eof);
    EXPECT_EQ(runtime::TcpClientErrSuggest(wrapped).category, 5);
    EXPECT_EQ(ErrSuggest(wrapped).category, 5);
  }
  // The bare text alone is not the end-of-data error.
  EXPECT_EQ(ErrSuggest(core::New("EOF")).category, 1);
}

class LogDetailErrorTest : public ::testing::Test {
 protected:
  // Replaces the default logger before each test, so that out_ holds only the lines of that test.
  void SetUp() override {
    logger::Config cfg;
    cfg.Level = 5;
    cfg.Format = "json";
    cfg.Syslog.ServiceName = "svc";
    logger::InitLoggerWithSink(cfg, std::make_shared<logger::OstreamSink>(out_));
  }
  // Returns the last non-empty line as JSON. If nothing was logged, parsing the empty string
  // throws and the test fails.
  nlohmann::json lastLine() {
    std::string line, last;
    std::istringstream in(out_.str());
    while (std::getline(in, line)) {
      if (!line.empty()) last = line;
    }
    return nlohmann::json::parse(last);
  }
  std::ostringstream out_;
};

TEST_F(LogDetailErrorTest, SuggestionReplacesTheDescriptionAndTheNoticeIsAttached) {
  auto ctx = logger::NewTableContext(core::Context::Background(), "t1");
  // This error has a suggestion, so the suggestion becomes msg and the description passed here
  // does not appear there; the original text moves to detail.
  LogDetailError(ctx, s7::NewError(s7::errTCPConnectionTimeout), "建立连接失败");
  auto line = lastLine();
  EXPECT_EQ(line["level"], "ERROR");
  EXPECT_EQ(line["msg"], "服务端地址无法连接");
  EXPECT_EQ(line["suggest"], "检查服务端地址和端口是否正确,防火墙端口是否开放");
  EXPECT_EQ(line["focus"], 1);
  EXPECT_EQ(line["detail"], "TCP : Connection Timeout");
  // The table name comes from the context, not from an argument of the log call.
  EXPECT_EQ(line["table"], "t1");
}

TEST_F(LogDetailErrorTest, UnclassifiedErrorsLogTheDescriptionWithTheError) {
  LogDetailError(core::Context::Background(), s7::ErrAmountMismatch(), "数据采集: 读取失败");
  auto line = lastLine();
  EXPECT_EQ(line["msg"], "数据采集: 读取失败");
  EXPECT_EQ(line["detail"], "reqAmount!=resAmount");
  // Without a notice the two keys must be missing altogether, not present with empty values.
  EXPECT_FALSE(line.contains("suggest"));
  EXPECT_FALSE(line.contains("focus"));
}

TEST_F(LogDetailErrorTest, NetworkNoticesKeepTheDescription) {
  // An i/o timeout yields a notice but an empty suggestion, so msg keeps the description while the
  // advice goes to the suggest field.
  LogDetailError(core::Context::Background(), core::New("dial tcp 1.2.3.4:102: i/o timeout"), "连接PLC失败");
  auto line = lastLine();
  EXPECT_EQ(line["msg"], "连接PLC失败");
  EXPECT_EQ(line["suggest"], "检查网络是否延时;检查服务端设备资源(CPU、内存等)占用是否过高资源不够(降低采集频率)");
}

}  // namespace
}  // namespace codec
