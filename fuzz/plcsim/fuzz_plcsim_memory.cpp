// The simulator's memory file (YAML or JSON) from the command line.
#include <cstdint>
#include <string>

#include "plcsim/memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)plcsim::ParseMemory(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
