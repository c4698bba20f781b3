#pragma once
// What the link makes of a unary call's reply (a `Response` of either
// package): status false fails with the info text as it is; a result the
// caller reads must be a JSON document.
#include <string>

#include "sdk/core/error.h"
#include "sdk/core/value.h"
#include "sdk/runtime/link/link_decode.h"

namespace runtime {

template <typename Resp>
core::Error ReplyError(const Resp& resp) {
  if (!resp.status()) return core::New(resp.info());
  return {};
}

// A reply whose result document is the caller's value.
template <typename Resp>
core::Error ReplyValue(const Resp& resp, core::Value* out) {
  if (auto err = ReplyError(resp)) return err;
  auto v = DecodeResult(resp.result());
  if (!v.ok()) return core::Wrapf(v.error(), "解析请求结果错误: {}", v.error().Message());
  if (out) *out = std::move(v.value());
  return {};
}

// The reply of a table data update must hold a JSON object (or null); its
// content is not used.
template <typename Resp>
core::Error TableDataReply(const Resp& resp) {
  if (auto err = ReplyError(resp)) return err;
  auto v = DecodeResult(resp.result());
  if (!v.ok()) return v.error();
  if (!v->is_null() && !v->template is<core::Map>()) return core::Errorf("无法将{}解码为对象", v->type_name());
  return {};
}

}  // namespace runtime
