// The s7-manager-sim tool as a process: listening line, scripted requests,
// one JSON line per reply, clean end on SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "link_fixture.h"

namespace linktest {
namespace {

// Runs the tool as a child process and reads its stdout through a pipe. The object owns the
// process and the read end of the pipe; a value of -1 in either field means there is nothing to
// release.
class SimProcess {
 public:
  // If the pipe cannot be made, both fields stay -1: poll ignores a negative descriptor, so
  // NextLine then just runs out of time and returns nullopt.
  SimProcess(const std::string& config, const std::string& scenario) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    // In the child, stdout becomes the write end of the pipe and the tool replaces the process
    // image. Port 0 leaves the choice of port to the tool, which reports it in its first line.
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      execl(S7_MANAGER_SIM, S7_MANAGER_SIM, "--port", "0", "--config", config.c_str(), "--scenario", scenario.c_str(),
            static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit skips the exit handlers and buffered output that the
      // child copied from the test process.
      _exit(127);
    }
    // The parent must give up its copy of the write end; while it is open, read would never report
    // the end of the tool's output.
    close(fds[1]);
    fd_ = fds[0];
  }
  // Covers a test that leaves early on a failed assertion: the child is killed and reaped. After
  // Terminate pid_ is -1 and only the descriptor is closed.
  ~SimProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }

  // The next stdout line, or nullopt when none comes within the bound.
  std::optional<nlohmann::json> NextLine() {
    // The deadline is set once per call, so a line that arrives in pieces does not get a fresh
    // wait for each piece.
    auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        // One read may bring several lines; the rest stays in the buffer for the next call.
        buf_.erase(0, nl + 1);
        // With exceptions off, a line that is not JSON gives a discarded value instead of nullopt,
        // and the caller's is_object check turns it down.
        return nlohmann::json::parse(line, nullptr, false);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // SIGTERM, then the exit status.
  int Terminate() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    // A tool that dies from the signal instead of handling it gives -1, so the expected 0 proves
    // an orderly exit.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buf_;
};

TEST_F(LinkTest, ToolRunsScenarioAndPrintsReplies) {
  // The process id keeps test processes running at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("s7-link-tool-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "config.json") << R"({"tables":[{"id":"t1","devices":[{"id":"d1"}]}]})";
  // The run waits for a file that the test creates only after the start reply.
  const auto gate = dir / "gate";
  std::ofstream(dir / "scenario.json") << R"([
    {"op":"waitStreams","count":7},
    {"op":"waitFile","path":")" + gate.string() +
                                              R"(","timeoutMs":120000},
    {"op":"run","table":"t1","id":"d1","serialNo":"s1","command":{"name":"open"}}
  ])";
  SimProcess sim((dir / "config.json").string(), (dir / "scenario.json").string());
  auto listening = sim.NextLine();
  ASSERT_TRUE(listening && listening->is_object());
  ASSERT_EQ((*listening)["event"], "listening");
  cfg.DriverGrpc.Port = (*listening)["port"].get<int>();
  StartClient();

  bool startSeen = false, runSeen = false;
  while (!(startSeen && runSeen)) {
    auto line = sim.NextLine();
    ASSERT_TRUE(line && line->is_object());
    ASSERT_EQ((*line)["event"], "reply") << line->dump();
    if ((*line)["stream"] == "StartStream") {
      startSeen = true;
      // The temporary stream is closed at the end of the statement, so the gate file exists before
      // the next line is read.
      std::ofstream(gate) << "go";
      EXPECT_EQ((*line)["reply"], R"({"code":200,"error":"","result":null})");
    } else if ((*line)["stream"] == "RunStream") {
      ASSERT_TRUE(std::filesystem::exists(gate)) << "the run did not wait for the gate file";
      runSeen = true;
      EXPECT_EQ((*line)["reply"], R"({"code":200,"error":"","result":{"id":"d1","op":"run"}})");
      EXPECT_EQ((*line)["request"], (*line)["sent"]["request"]);
      // The scenario gives the command as a JSON object, but it is sent as a string holding the
      // JSON text.
      EXPECT_EQ((*line)["sent"]["command"], R"({"name":"open"})");
    }
  }
  client.reset();
  EXPECT_EQ(sim.Terminate(), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace linktest
