/*
 * Turns a network error into a category and an operator notice with a hint on what to check. The
 * tests run in a fixed order and the first match wins: message text first, then the end-of-stream
 * errors. An error that matches nothing comes back unchanged as unclassified.
 */
#include "sdk/runtime/tcp_err_suggest.h"

#include <initializer_list>
#include <string_view>

#include "sdk/logger/logger.h"

namespace runtime {
namespace {

// Plain substring search that respects case: "i/o timeout" matches "timeout", "Timeout" does not.
bool containsAny(const std::string& text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (text.find(n) != std::string::npos) return true;
  }
  return false;
}

ClassifiedError notice(int category, const char* text, const core::Error& err) {
  return {category, logger::NewErrorFocusNotice(text, err)};
}

}  // namespace

ClassifiedError TcpClientErrSuggest(const core::Error& err) {
  const std::string& text = err.Message();
  if (containsAny(text, {"timeout"})) {
    return notice(kErrTimeout, "检查网络是否延时;检查服务端设备资源(CPU、内存等)占用是否过高资源不够(降低采集频率)",
                  err);
  }
  // The Windows wording says "actively refused it", which does not contain "connection refused",
  // so both spellings are listed.
  if (containsAny(
          text, {"An established connection was aborted by the software in your host machine",
                 "An existing connection was forcibly closed by the remote host",
                 "No connection could be made because the target machine actively refused it", "connection refused"})) {
    return notice(kErrUnreachable, "检查服务端设备是否开机,网络端口是否通,防火墙端口是否开放", err);
  }
  if (containsAny(text, {"broken pipe", "use of closed network connection", "connection reset by peer"})) {
    return notice(kErrBroken, "检查服务端设备是否超过了最大连接数", err);
  }
  // End of stream is recognised by error identity, not by wording, and only after the text tests
  // have failed.
  if (core::Is(err, core::Eof()) || core::Is(err, core::UnexpectedEof())) {
    return notice(kErrClosedByPeer, "检查服务端设备是否关闭了连接", err);
  }
  return {kErrUnclassified, err};
}

}  // namespace runtime
