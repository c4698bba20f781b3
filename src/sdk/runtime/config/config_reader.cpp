/*
 * Stores settings in separate layers and merges them only when a key is looked up. A YAML file is
 * flattened into dotted lower-case keys, so nested sections and single lookups meet in one flat
 * map. Keys are lowered both on storing and on lookup, which makes the match independent of case.
 * One mutex guards the layers; a file is read and parsed before it is taken, and the new layer
 * replaces the old one only on success.
 */
#include "sdk/runtime/config/config_reader.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace runtime {
namespace {

std::string upper(const std::string& s) {
  std::string out = s;
  // Taking unsigned char matters: toupper is undefined for negative char values.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Walks a YAML mapping into dotted lower-case keys. Nulls count as absent, so a
// key written without a value falls through to the lower layers.
core::Error flatten(const YAML::Node& node, const std::string& prefix, std::map<std::string, Setting>& out) {
  for (const auto& kv : node) {
    if (!kv.first.IsScalar()) return core::New("配置文件中的键不是文本: " + prefix);
    std::string key = LowerKey(kv.first.Scalar());
    // A dotted key at the top, "mq.type: x", lands on the same entry as type nested under mq.
    if (!prefix.empty()) key = prefix + "." + key;
    const YAML::Node& v = kv.second;
    switch (v.Type()) {
      case YAML::NodeType::Null:
      case YAML::NodeType::Undefined: out.erase(key); break;
      // Kept as text whatever YAML would make of it; the decoder picks the type.
      case YAML::NodeType::Scalar: out[key] = Setting::Of(v.Scalar()); break;
      case YAML::NodeType::Sequence: {
        Setting s = Setting::OfList({});
        for (const auto& item : v) {
          if (item.IsScalar()) {
            s.items.push_back(item.Scalar());
          } else if (item.IsNull()) {
            // An empty item holds the place of a null, so later items keep their positions.
            s.items.emplace_back();
          } else {
            // One nested item marks the whole sequence, and the decoder then refuses it both as a
            // list and as a single value.
            s.kind = Setting::Kind::Complex;
          }
        }
        out[key] = std::move(s);
        break;
      }
      case YAML::NodeType::Map: {
        // The section itself gets an entry, which lets FileEntry tell a mapping from a stray
        // scalar.
        out[key] = Setting{Setting::Kind::Map, {}, {}};
        if (auto err = flatten(v, key, out)) return err;
        break;
      }
    }
  }
  return {};
}

}  // namespace

std::string LowerKey(const std::string& key) {
  std::string out = key;
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

const std::vector<std::string>& ConfigFileNames() {
  // The first existing name wins, and its content is parsed as YAML whatever the extension.
  static const std::vector<std::string> names = {
      "config.json", "config.toml",   "config.yaml",   "config.yml", "config.properties", "config.props", "config.prop",
      "config.hcl",  "config.tfvars", "config.dotenv", "config.env", "config.ini",        "config",
  };
  return names;
}

std::string ExpandConfigDir(const std::string& dir, const Environment& env) {
  auto lookup = [&](const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  std::string in = dir;
  if (in.rfind("$HOME", 0) == 0) in = lookup("HOME") + in.substr(5);
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '$' || i + 1 >= in.size()) {
      out += in[i];
      continue;
    }
    if (in[i + 1] == '{') {
      size_t close = in.find('}', i + 2);
      if (close == std::string::npos) {
        // Without a closing brace the rest is copied literally.
        out += in.substr(i);
        break;
      }
      out += lookup(in.substr(i + 2, close - i - 2));
      i = close;
      continue;
    }
    size_t j = i + 1;
    while (j < in.size() && isNameChar(in[j])) ++j;
    if (j == i + 1) {
      out += '$';
      continue;
    }
    out += lookup(in.substr(i + 1, j - i - 1));
    // Steps back by one because the loop adds one. In "/etc/$APP/conf" the name spans indexes 6 to
    // 8, j stops at 9 and scanning resumes there.
    i = j - 1;
  }
  std::error_code ec;
  std::filesystem::path p(out.empty() ? "." : out);
  auto abs = std::filesystem::absolute(p, ec);
  if (ec) return out;
  // Normalising is done on the text alone, without following links. "." in /work becomes "/work/",
  // and the loop below removes the slash but spares the root.
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

void Settings::SetDefault(const std::string& key, Setting value) {
  std::lock_guard lock(mu_);
  defaults_[LowerKey(key)] = std::move(value);
}

void Settings::SetOption(const std::string& key, std::string value, bool given) {
  std::lock_guard lock(mu_);
  // An option that was not given is stored too; its value serves as the last fallback in Get.
  options_[LowerKey(key)] = Option{std::move(value), given};
}

void Settings::SetEnvironment(Environment env) {
  std::lock_guard lock(mu_);
  env_ = std::move(env);
}

core::Error Settings::ReadFile(const std::string& dir) {
  namespace fs = std::filesystem;
  for (const auto& name : ConfigFileNames()) {
    fs::path p = fs::path(dir) / name;
    std::error_code ec;
    auto st = fs::status(p, ec);
    if (ec || !fs::exists(st) || fs::is_directory(st)) continue;
    std::ifstream in(p, std::ios::binary);
    // A candidate that exists but cannot be read ends the search instead of passing to the next
    // name.
    if (!in) return core::Errorf("open {}: 无法读取", p.string());
    std::ostringstream text;
    text << in.rdbuf();
    // An empty file is no failure: it parses to a null document and gives an empty layer.
    if (in.bad()) return core::Errorf("read {}: 读取失败", p.string());
    return ReadYaml(text.str(), p.string());
  }
  return core::Errorf("配置文件 \"config\" 未在目录 \"[{}]\" 中找到", dir);
}

core::Error Settings::ReadYaml(const std::string& text, const std::string& name) {
  std::map<std::string, Setting> parsed;
  try {
    YAML::Node root = YAML::Load(text);
    if (root.IsMap()) {
      if (auto err = flatten(root, "", parsed)) return core::Errorf("{}: {}", name, err.Message());
    } else if (!root.IsNull()) {
      return core::Errorf("{}: 文档不是键值映射", name);
    }
  } catch (const YAML::Exception& e) {
    return core::Errorf("{}: {}", name, e.what());
  }
  std::lock_guard lock(mu_);
  file_ = std::move(parsed);
  fileUsed_ = name;
  return {};
}

// The caller must hold mu_, which is not recursive, and pass a lowered key. Sections do not count,
// so an environment variable cannot replace a whole mapping.
bool Settings::knownElsewhere(const std::string& key) const {
  if (defaults_.count(key) || options_.count(key)) return true;
  auto it = file_.find(key);
  return it != file_.end() && it->second.kind != Setting::Kind::Map;
}

std::optional<Setting> Settings::Get(const std::string& rawKey) const {
  const std::string key = LowerKey(rawKey);
  std::lock_guard lock(mu_);
  auto opt = options_.find(key);
  // A given option wins even when its value is empty, whereas an empty environment variable is
  // passed over.
  if (opt != options_.end() && opt->second.given) return Setting::Of(opt->second.value);
  if (knownElsewhere(key)) {
    // The dots stay in the name: mq.type is looked up as "MQ.TYPE".
    auto env = env_.find(upper(key));
    if (env != env_.end() && !env->second.empty()) return Setting::Of(env->second);
  }
  if (auto f = file_.find(key); f != file_.end()) return f->second;
  if (auto d = defaults_.find(key); d != defaults_.end()) return d->second;
  if (opt != options_.end()) return Setting::Of(opt->second.value);
  return std::nullopt;
}

std::optional<Setting> Settings::FileEntry(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = file_.find(LowerKey(key));
  if (it == file_.end()) return std::nullopt;
  return it->second;
}

}  // namespace runtime
