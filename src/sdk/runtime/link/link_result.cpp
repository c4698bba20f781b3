/*
 * Runs driver operations so that whatever they throw becomes an error, and writes a result or
 * error as the JSON text of a reply. Guarded's result can go straight into ReplyJson, so a thrown
 * exception reaches the requester as code 400.
 */
#include "sdk/runtime/link/link_result.h"

#include <exception>

#include "sdk/entity/json.h"
#include "sdk/logger/logger.h"

namespace runtime {

std::string ReplyJson(const core::Result<core::Value>& r) {
  entity::GrpcResult g;
  if (r.ok()) {
    g.Code = 200;
    g.Result = r.value();
  } else {
    g.Code = 400;
    g.Error = r.error().Message();
  }
  auto json = entity::Marshal(g);
  return json.ok() ? json.value() : std::string();
}

std::string ReplyJson(const core::Error& err) {
  if (err) return ReplyJson(core::Result<core::Value>(err));
  return ReplyJson(core::Result<core::Value>(core::Value()));
}

core::Result<core::Value> Guarded(const core::Context& ctx, const std::function<core::Result<core::Value>()>& op) {
  std::string text;
  try {
    return op();
  } catch (const std::exception& e) {
    text = e.what();
  } catch (const char* s) {
    // Building a std::string from a null pointer is undefined, so a thrown null becomes empty
    // text.
    text = s ? s : "";
  } catch (const std::string& s) {
    text = s;
  } catch (...) {
    text = "未知异常";
  }
  // The stack of the handler that caught it: the throw site is not known.
  core::Error err = core::New(text);
  // Logged here because the returned error does not carry the stack.
  logger::WithContext(logger::NewStackContext(ctx, core::WithStack(err))).Errorf("{}", text);
  return err;
}

}  // namespace runtime
