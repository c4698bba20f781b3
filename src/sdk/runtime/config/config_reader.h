#pragma once
// The layered settings behind the configuration record: option given on the
// command line > environment > configuration file > built-in default > option
// default. Keys are dotted paths matched without regard to case.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sdk/core/error.h"
#include "sdk/runtime/config/config.h"

namespace runtime {

// One raw setting before conversion to a field's type.
struct Setting {
  enum class Kind {
    Text,     // a scalar, as text
    List,     // a sequence of scalars
    Map,      // a mapping (a section, not a value)
    Complex,  // a sequence holding mappings or sequences
  };
  Kind kind = Kind::Text;
  std::string text;
  std::vector<std::string> items;

  static Setting Of(std::string t) { return Setting{Kind::Text, std::move(t), {}}; }
  static Setting OfList(std::vector<std::string> l) { return Setting{Kind::List, {}, std::move(l)}; }
};

class Settings {
 public:
  void SetDefault(const std::string& key, Setting value);
  // A registered command-line option; `given` when it was on the command line.
  void SetOption(const std::string& key, std::string value, bool given);
  void SetEnvironment(Environment env);

  // Finds the configuration file in `dir` and parses it as YAML.
  core::Error ReadFile(const std::string& dir);
  // Replaces the file layer with an already parsed YAML document (text).
  core::Error ReadYaml(const std::string& text, const std::string& name);

  // The merged value of a key, if any layer has it.
  std::optional<Setting> Get(const std::string& key) const;
  // The file layer's entry for a key (a section shows as Kind::Map).
  std::optional<Setting> FileEntry(const std::string& key) const;

  // The file that was read, for messages.
  const std::string& FileUsed() const { return fileUsed_; }

 private:
  struct Option {
    std::string value;
    bool given = false;
  };
  bool knownElsewhere(const std::string& key) const;

  mutable std::mutex mu_;
  std::map<std::string, Setting> defaults_;
  std::map<std::string, Option> options_;
  std::map<std::string, Setting> file_;
  Environment env_;
  std::string fileUsed_;
};

// The candidates searched in the configuration directory, in order.
const std::vector<std::string>& ConfigFileNames();

// "$HOME" at the start becomes `home`, $NAME and ${NAME} are expanded from
// `env` (unknown names become empty), a relative result is made absolute.
std::string ExpandConfigDir(const std::string& dir, const Environment& env);

std::string LowerKey(const std::string& key);

}  // namespace runtime
