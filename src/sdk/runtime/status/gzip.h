#pragma once
// The page's JSON compressed for the browser. The HTTP library would pick
// brotli at its slowest setting whenever a browser offers it: about 0.1 s of
// CPU for each refresh of a device page of 1,000 tags, in the serving
// thread. A fast gzip pass shrinks that JSON twentyfold in well under a
// millisecond.
#include <optional>
#include <string>
#include <string_view>

namespace runtime::status {

// Whether an Accept-Encoding value offers gzip (as the HTTP library itself
// reads it: by name, without weights).
bool AcceptsGzip(std::string_view acceptEncoding);

// `text` as one gzip member; nothing when zlib fails.
std::optional<std::string> Gzip(std::string_view text);

}  // namespace runtime::status
