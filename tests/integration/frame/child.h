#pragma once
// The driver binary as a child process with a clean environment; its stdout
// and stderr go to files that the test reads while it runs.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace frametest {

inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Polls `cond` until it holds or `limit` passes; the limit only keeps a broken
// run from hanging.
inline bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class Child {
 public:
  Child(const std::string& binary, const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
        const std::filesystem::path& dir)
      : out_(dir / "stdout.txt"), err_(dir / "stderr.txt") {
    std::vector<std::string> argv{binary};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envv;
    for (const auto& [k, v] : env) envv.push_back(k + "=" + v);
    // Sanitizer settings (suppressions) reach the child in sanitizer runs.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
      const char* value = std::getenv(name);
      if (value && !env.count(name)) envv.push_back(std::string(name) + "=" + value);
    }
    pid_ = fork();
    if (pid_ == 0) {
      int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, 1);
      dup2(e, 2);
      std::vector<char*> a, en;
      for (auto& s : argv) a.push_back(s.data());
      for (auto& s : envv) en.push_back(s.data());
      a.push_back(nullptr);
      en.push_back(nullptr);
      execve(a[0], a.data(), en.data());
      _exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  std::string Stdout() const { return ReadAll(out_); }
  std::string Stderr() const { return ReadAll(err_); }
  void Signal(int sig) const { kill(pid_, sig); }

  // The exit status, or -1 after `limit` (the child is then killed) or when it
  // ended by a signal.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    int st = 0;
    bool done = WaitUntil(
        [&] {
          pid_t r = waitpid(pid_, &st, WNOHANG);
          return r == pid_ || r < 0;
        },
        limit);
    if (!done) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
      status_ = -1;
    } else {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    return *status_;
  }

 private:
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace frametest
