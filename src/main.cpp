// Entry point: version line, runtime start-up, then the S7 driver under the
// runtime until a stop signal ends the process.
#include <cstdio>
#include <ctime>

#include "sdk/core/memory_release.h"
#include "sdk/runtime/app.h"
#include "plc_driver/s7_driver.h"

namespace {

constexpr const char* VERSION = "v4.0.9";

void printVersion() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s 版本:  %s\n", stamp, VERSION);
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  core::KeepLargeBlocksOutOfTheHeap();  // before the first large block
  printVersion();
  auto app = runtime::NewApp(argc, argv);
  app->metrics->SetVersion(VERSION);
  plc_driver::S7Driver s7;
  app->Start(s7);
}
