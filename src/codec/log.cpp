/*
 * Turns a connection error into a category, a suggestion and an error to log, trying the S7 codes
 * first and the runtime's TCP classification after them. Advice and LogDetailError both start from
 * this one classification, so the operator's hint and the log record agree.
 */
#include "codec/log.h"

#include "s7/errors.h"
#include "sdk/logger/logger.h"

namespace codec {

Suggestion ErrSuggest(const core::Error& err) {
  // S7 failures by their code; network failures have none and go by text below.
  if (s7::HasCode(err, s7::errTCPConnectionTimeout) || s7::HasCode(err, s7::errTCPConnectionFailed)) {
    return {runtime::kErrS7Unreachable, "服务端地址无法连接",
            logger::NewErrorFocusNotice("检查服务端地址和端口是否正确,防火墙端口是否开放", err)};
  }
  if (s7::HasCode(err, s7::errIsoInvalidPDU)) {
    return {runtime::kErrS7RackSlot, "槽号或机架号配置错误错误", logger::NewErrorFocusNotice("检查是否配置正确", err)};
  }
  auto c = runtime::TcpClientErrSuggest(err);
  // suggest stays empty here, so LogDetailError prints the caller's description and Advice gives
  // at most the notice.
  return {c.category, std::string(), c.err};
}

std::string Advice(const core::Error& err) {
  auto s = ErrSuggest(err);
  const auto* notice = core::As<logger::LogError>(s.err);
  const std::string check = notice ? notice->Suggest : std::string();
  if (s.suggest.empty() || check.empty()) return s.suggest + check;
  return s.suggest + "; " + check;
}

void LogDetailError(const core::Context& ctx, const core::Error& err, const std::string& description) {
  auto s = ErrSuggest(err);
  auto withErr = logger::NewErrorContext(ctx, s.err);
  logger::WithContext(withErr).Errorf("{}", s.suggest.empty() ? description : s.suggest);
}

}  // namespace codec
