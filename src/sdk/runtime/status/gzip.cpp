/*
 * Compresses a whole text in a single zlib call, into a buffer sized beforehand for the worst
 * case, so there is no loop and no partial output.
 */
#include "sdk/runtime/status/gzip.h"

#include <zlib.h>

namespace runtime::status {

bool AcceptsGzip(std::string_view acceptEncoding) { return acceptEncoding.find("gzip") != std::string_view::npos; }

std::optional<std::string> Gzip(std::string_view text) {
  z_stream z{};
  // 15 bits of window plus 16: a gzip header and trailer around the data.
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  // deflateBound gives an upper limit for this stream's settings, so one deflate call with
  // Z_FINISH has room to complete.
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  // Trims the worst-case buffer to the bytes written.
  out.resize(z.total_out);
  deflateEnd(&z);
  // Checked after deflateEnd, so zlib's state is released on failure too. Anything but
  // Z_STREAM_END means the member lacks its end, and the caller then sends the text uncompressed.
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace runtime::status
