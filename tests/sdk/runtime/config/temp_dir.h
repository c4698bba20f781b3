/*
 * Gives a test its own uniquely named directory under the system's temporary path, lets it write
 * files there, and deletes the whole tree when the object goes out of scope.
 */
#pragma once
// A scratch directory removed with the fixture.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace runtime::testing {

class TempDir {
 public:
  TempDir() {
    // mkdtemp needs the six trailing X characters and replaces them in the buffer it is given, so
    // the template must be a writable string, not a literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "s7cfg-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The overload with an error code does not report a failed removal by throwing, which would
    // end the program inside a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would hold the same path, and the first of the two to be destroyed would delete the
  // directory under the other.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Creates missing parent directories, so a name like "etc/config.yaml" works, replaces an
  // existing file, and returns the full path. The temporary stream closes at the end of its
  // statement, so the text is written out before the caller reads it.
  std::string Write(const std::string& name, const std::string& text) const {
    std::string p = path_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p) << text;
    return p;
  }

 private:
  std::string path_;
};

}  // namespace runtime::testing
