/*
 * Writes trace text to standard output by its length, so no terminating NUL is needed.
 */
#include "s7/trace.h"

#include <cstdio>

namespace s7 {

void StdoutTrace(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace s7
