// The whole start-up configuration as the process loads it: command-line
// options, environment variables and the YAML file in the configuration
// directory, merged and checked, then the driver's own keys read from the
// merged settings. Input: the arguments (one a line), a NUL, the environment
// (NAME=value lines), a NUL, the file. The directory is a private temporary
// one, always named last on the command line, so no other file is read.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/runtime/config/config.h"

namespace {

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const size_t at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

char gDir[] = "/tmp/s7-fuzz-startup-XXXXXX";

void removeDir() {
  (void)::unlink((std::string(gDir) + "/config.yaml").c_str());
  (void)::rmdir(gDir);
}

const std::string& configDir() {
  static const std::string dir = [] {
    if (!::mkdtemp(gDir)) __builtin_trap();
    std::atexit(removeDir);
    return std::string(gDir);
  }();
  return dir;
}

void writeFile(const std::string& path, std::string_view text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) __builtin_trap();
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), f) != text.size()) __builtin_trap();
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto parts = split(in, '\0');
  const std::string_view argText = parts[0];
  const std::string_view envText = parts.size() > 1 ? parts[1] : std::string_view();
  const std::string_view file = parts.size() > 2 ? in.substr(argText.size() + envText.size() + 2) : std::string_view();

  std::vector<std::string> args;
  if (!argText.empty()) {
    for (auto a : split(argText, '\n')) args.emplace_back(a);
  }
  args.emplace_back("--config");
  args.push_back(configDir());
  runtime::Environment env;
  for (auto line : split(envText, '\n')) {
    const size_t eq = line.find('=');
    if (eq != std::string_view::npos) env[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  writeFile(configDir() + "/config.yaml", file);

  auto cfg = runtime::Load(args, env);
  if (!cfg.ok()) return 0;
  (void)runtime::FormatConfig(cfg.value());
  if (!runtime::Check(cfg.value())) {
    const auto& c = cfg.value();
    if (c.Project.empty() || c.ServiceID.empty() || c.Driver.ID.empty() || c.Driver.Name.empty()) __builtin_trap();
  }
  // The driver's keys, read at every start of the S7 driver.
  (void)runtime::GetInt("s7.group", 15);
  (void)runtime::GetString("s7.blockRead", "false");
  (void)runtime::GetInt("s7.blockGap", 8);
  return 0;
}
