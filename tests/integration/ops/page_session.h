#pragma once
// One page kept open in headless Chromium across the changes a test makes,
// through page_session.py (the DevTools protocol): the test can tell that
// the page it reads is still the document it opened, refreshed by its own
// script rather than loaded again.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "integration/frame/child.h"

namespace e2e {

class PageSession {
 public:
  PageSession(const std::string& python, const std::string& script, const std::string& chromium,
              const std::filesystem::path& log)
      : log_(log) {
    // A socket rather than pipes: a write to a session that has died fails
    // instead of raising SIGPIPE in the test.
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    const std::string logPath = log.string();
    const char* argv[] = {python.c_str(), script.c_str(),  "--chromium", chromium.c_str(),
                          "--log",        logPath.c_str(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(sv[1], 0);
      ::dup2(sv[1], 1);
      int err = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (err >= 0) ::dup2(err, 2);
      ::execv(argv[0], const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::close(sv[1]);
    fd_ = sv[0];
    ready_ = pid_ > 0 && read(std::chrono::seconds(90)).value("ready", false);
  }
  ~PageSession() {
    if (fd_ >= 0) {
      send({{"op", "quit"}});
      ::shutdown(fd_, SHUT_WR);
    }
    if (pid_ > 0) {
      // The script closes Chromium and ends; only a hung one is killed.
      int st = 0;
      if (!frametest::WaitUntil([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, std::chrono::seconds(30))) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
      }
    }
    if (fd_ >= 0) ::close(fd_);
  }
  PageSession(const PageSession&) = delete;
  PageSession& operator=(const PageSession&) = delete;

  bool Ready() const { return ready_; }
  // The script's and Chromium's own output, for a failure's message.
  std::string Log() const { return frametest::ReadAll(log_); }

  // One command; its answer, or {"ok": false} when none came in time.
  nlohmann::json Call(const nlohmann::json& cmd, std::chrono::seconds limit = std::chrono::seconds(120)) {
    if (!send(cmd)) return {{"ok", false}, {"error", "the page session has ended"}};
    return read(limit);
  }
  bool Open(const std::string& url) { return Call({{"op", "open"}, {"url", url}}).value("ok", false); }
  bool Viewport(int width, int height, bool mobile) {
    return Call({{"op", "viewport"}, {"width", width}, {"height", height}, {"mobile", mobile}}).value("ok", false);
  }
  nlohmann::json Eval(const std::string& js) { return Call({{"op", "eval"}, {"expr", js}}); }
  // Until `js` is truthy in the page, for at most `seconds` of the test's time.
  nlohmann::json Wait(const std::string& js, int seconds = 120) {
    return Call({{"op", "wait"}, {"expr", js}, {"timeout", seconds}}, std::chrono::seconds(seconds + 60));
  }
  bool Screenshot(const std::filesystem::path& png) {
    std::filesystem::remove(png);
    return Call({{"op", "screenshot"}, {"path", png.string()}}).value("ok", false) && std::filesystem::exists(png) &&
           std::filesystem::file_size(png) > 0;
  }

 private:
  bool send(const nlohmann::json& cmd) {
    if (fd_ < 0) return false;
    const std::string line = cmd.dump() + "\n";
    return ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  }
  nlohmann::json read(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        auto answer = nlohmann::json::parse(buffer_.substr(0, nl), nullptr, false);
        buffer_.erase(0, nl + 1);
        if (answer.is_discarded()) return {{"ok", false}, {"error", "an answer that is no JSON"}};
        return answer;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (fd_ < 0 || left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return {{"ok", false}, {"error", "no answer from the page session"}};
      }
      char chunk[4096];
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) return {{"ok", false}, {"error", "the page session has ended"}};
      buffer_.append(chunk, static_cast<size_t>(got));
    }
  }

  std::filesystem::path log_;
  pid_t pid_ = -1;
  int fd_ = -1;
  bool ready_ = false;
  std::string buffer_;
};

}  // namespace e2e
