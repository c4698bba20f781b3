#pragma once
// Message brokers for tests and benchmarks: each runs as a child process on
// free loopback ports with all of its files in a temporary folder, and is
// stopped by its pid (never by name).
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// A loopback TCP port that was free a moment ago.
int FreePort();
// True once something accepts connections on 127.0.0.1:port.
bool WaitForPort(int port, std::chrono::milliseconds limit);
bool PortOpen(int port);

// A fresh folder under the system temporary folder, removed with its contents.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

using Env = std::map<std::string, std::string>;

// A child process with the current environment plus `env`; output goes to
// `logFile`. With dieWithParent the child gets SIGTERM when the starting
// thread ends (for children of processes that may exit abruptly).
class Process {
 public:
  Process() = default;
  ~Process() { Stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool Start(const std::vector<std::string>& argv, const Env& env, const std::filesystem::path& logFile,
             bool dieWithParent = false);
  // SIGTERM, then SIGKILL if it has not ended within `grace`; reaps it.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(20));
  bool Running();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

struct CommandResult {
  int status = -1;  // exit status, -1 when it did not finish in time
  std::string output;
};
// Runs a command to its end (killed after `limit`), collecting stdout+stderr.
CommandResult Run(const std::vector<std::string>& argv, const Env& env = {},
                  std::chrono::milliseconds limit = std::chrono::seconds(60));

// A tmpfs with `options` (e.g. "size=256k") on `dir`, made here, until the
// object goes. Mounting needs root; mounted() tells whether it worked.
class Tmpfs {
 public:
  Tmpfs(std::filesystem::path dir, const std::string& options);
  ~Tmpfs();
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
};

// mosquitto on 127.0.0.1, anonymous access. By default it also ends with the
// thread that started it, so a test killed midway leaves no broker behind.
class Mosquitto {
 public:
  explicit Mosquitto(bool dieWithParent = true);
  ~Mosquitto();
  // Starts (again) on the same port; false when it does not listen in time.
  bool Start();
  void Stop();
  bool Restart() {
    Stop();
    return Start();
  }
  int port() const { return port_; }
  std::string host() const { return "127.0.0.1"; }
  // Lines appended to the configuration before Start (options after the
  // listener line apply to that listener, e.g. TLS).
  void AddConfig(const std::string& lines);
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  int port_;
  bool dieWithParent_;
  Process proc_;
};

// A RabbitMQ node of its own (own epmd, node name, ports, cookie and data);
// it ends with the thread that started it.
class RabbitMq {
 public:
  RabbitMq();
  ~RabbitMq();
  // Boots the node and waits until it serves AMQP (this takes seconds).
  bool Start();
  void Stop();
  int port() const { return port_; }
  std::string host() const { return "127.0.0.1"; }
  // rabbitmq.conf lines appended before Start (a TLS listener, for example).
  void AddConfig(const std::string& lines);
  // rabbitmqctl against this node.
  CommandResult Ctl(const std::vector<std::string>& args);
  const std::string& logText();

 private:
  Env env() const;
  TempDir dir_;
  int port_, distPort_, epmdPort_;
  std::string node_;
  std::string log_;
  Process epmd_;
  Process server_;
};

}  // namespace testsupport
