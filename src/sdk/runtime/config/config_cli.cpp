/*
 * Declares the command-line options and parses arguments into them, recording which were given. A
 * help request and a parse error both come back as an error holding the usage text, so the caller
 * prints either the same way.
 */
#include "sdk/runtime/config/config_cli.h"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>

namespace runtime {
namespace {

std::vector<CommandLineOption> registered() {
  return {
      {"project", "项目id", "default", std::nullopt},
      {"serviceId", "服务id", "", std::nullopt},
      {"groupId", "组id", "", std::nullopt},
      {"config", "配置文件", "./etc/", std::nullopt},
  };
}

}  // namespace

std::string Usage() {
  std::string out = "Usage of s7-driver:\n";
  for (const auto& o : registered()) {
    out += fmt::format("      --{:<10} string   {} (default \"{}\")\n", o.name, o.help, o.def);
  }
  return out;
}

core::Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl{registered()};
  CLI::App parser{"s7-driver"};
  // Sized once up front: the parser keeps references to these strings, so the vector must not grow
  // afterwards.
  std::vector<std::string> values(cl.options.size());
  std::vector<CLI::Option*> opts;
  for (size_t i = 0; i < cl.options.size(); ++i) {
    opts.push_back(parser.add_option("--" + cl.options[i].name, values[i], cl.options[i].help)
                       ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast));
  }
  // "--name=" gives an empty value on purpose; the parser wants it as a
  // separate argument.
  std::vector<std::string> split;
  for (const auto& a : args) {
    // "--project=" becomes "--project" and an empty argument. "--project=a=" is left whole, since
    // its first '=' is not the last character.
    if (a.size() > 3 && a.rfind("--", 0) == 0 && a.back() == '=' && a.find('=') == a.size() - 1) {
      split.push_back(a.substr(0, a.size() - 1));
      split.emplace_back();
    } else {
      split.push_back(a);
    }
  }
  std::vector<std::string> reversed(split.rbegin(), split.rend());  // the parser consumes from the back
  try {
    parser.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return core::New(Usage());
  } catch (const CLI::ParseError& e) {
    return core::New(fmt::format("{}\n{}", e.what(), Usage()));
  }
  for (size_t i = 0; i < cl.options.size(); ++i) {
    // The count tells an option given as empty from one left out, whose value stays unset so that
    // Load uses the default.
    if (opts[i]->count() > 0) cl.options[i].value = values[i];
  }
  return cl;
}

}  // namespace runtime
