/*
 * Builds the start-up configuration and answers later lookups of single keys. Load parses the
 * command line, then gives one Settings object the defaults, environment, options and file before
 * decoding it into a Config. Init stores that record in Cfg, while Load itself keeps the merged
 * settings in gSettings for GetInt, GetString and GetBool. Before the first successful Load these
 * lookups return the caller's default.
 */
#include "sdk/runtime/config/config.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "sdk/core/bool_text.h"
#include "sdk/runtime/config/config_cli.h"
#include "sdk/runtime/config/config_convert.h"
#include "sdk/runtime/config/config_decode.h"
#include "sdk/runtime/config/config_reader.h"

extern char** environ;

namespace runtime {

Config Cfg;

namespace {

std::mutex gSettingsMu;
std::shared_ptr<Settings> gSettings;  // merged layers of the last Load

// Hands out a shared copy of the pointer, so a reader keeps its settings alive even if another
// Load replaces them meanwhile.
std::shared_ptr<Settings> currentSettings() {
  std::lock_guard lock(gSettingsMu);
  return gSettings;
}

}  // namespace

Environment ProcessEnvironment() {
  Environment env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string kv(*e);
    // Splits at the first '=', so "A=b=c" gives the key A with the value "b=c".
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    env.emplace(kv.substr(0, eq), kv.substr(eq + 1));
  }
  return env;
}

core::Result<Config> Load(const std::vector<std::string>& args, const Environment& env) {
  auto cl = ParseCommandLine(args);
  if (!cl) return cl.error();

  auto settings = std::make_shared<Settings>();
  RegisterDefaults(*settings);
  settings->SetEnvironment(env);
  std::string dir;
  for (const auto& o : cl->options) {
    // Without a --config option the registered default directory is used.
    if (o.name == "config") dir = o.value.value_or(o.def);
    settings->SetOption(o.name, o.value.value_or(o.def), o.value.has_value());
  }

  if (auto err = settings->ReadFile(ExpandConfigDir(dir, env))) {
    return core::Wrapf(err, "读取配置错误: {}", err.Message());
  }
  auto cfg = DecodeConfig(*settings);
  if (!cfg) return cfg.error();
  {
    // Published only after decoding succeeded; a failed Load leaves the earlier settings in place.
    std::lock_guard lock(gSettingsMu);
    gSettings = settings;
  }
  return cfg;
}

core::Error Check(Config& cfg) {
  if (cfg.Project.empty()) return core::New("项目id未配置或未传参");
  if (cfg.ServiceID.empty()) return core::New("服务id未配置或未传参");
  if (cfg.Driver.ID.empty() || cfg.Driver.Name.empty()) return core::New("驱动id或name不能为空");
  // Reached only when all identity fields are set, so the service name has no empty part: "p", "s"
  // and "d" give "p-s-d".
  cfg.Log.Syslog.ProjectId = cfg.Project;
  cfg.Log.Syslog.ServiceName = fmt::format("{}-{}-{}", cfg.Project, cfg.ServiceID, cfg.Driver.ID);
  return {};
}

void Init(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto cfg = Load(args, ProcessEnvironment());
  if (!cfg) {
    const std::string& msg = cfg.error().Message();
    std::fputs(msg.c_str(), stderr);
    if (msg.empty() || msg.back() != '\n') std::fputc('\n', stderr);
    std::fflush(stderr);
    std::exit(2);
  }
  Cfg = std::move(cfg).value();
}

int64_t GetInt(const std::string& key, int64_t def) {
  auto s = currentSettings();
  if (!s) return def;
  // The default is stored as text because the value is read back as text and parsed below.
  s->SetDefault(key, Setting::Of(std::to_string(def)));
  auto v = s->Get(key);
  if (!v || v->kind != Setting::Kind::Text) return def;
  auto r = ParseInt(v->text, INT64_MIN, INT64_MAX);
  return r ? *r : def;
}

std::string GetString(const std::string& key, const std::string& def) {
  auto s = currentSettings();
  if (!s) return def;
  s->SetDefault(key, Setting::Of(def));
  auto v = s->Get(key);
  if (!v || v->kind != Setting::Kind::Text) return def;
  return v->text;
}

bool GetBool(const std::string& key, bool def) {
  auto b = core::ParseBoolText(GetString(key, def ? "true" : "false"));
  return b ? *b : def;
}

}  // namespace runtime
