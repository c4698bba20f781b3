/*
 * Starts child processes for tests and ends them again. Commands and brokers share one path: spawn
 * forks and execs with a merged environment, waitExit polls for the end, and Process keeps the pid
 * between the two. The broker classes pick their ports and write their configuration in the
 * constructor, so added lines must come before Start, which launches the child and then waits
 * until its port accepts connections.
 */
#include "support/brokers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace testsupport {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Port 0 makes bind pick a free port, which FreePort relies on.
sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Values in `extra` win: an inherited HOME is left out when `extra` has one, because with two
// entries for a name a lookup usually finds the first.
std::vector<std::string> mergedEnv(const Env& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos && extra.count(kv.substr(0, eq))) continue;
    out.push_back(kv);
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

// fork + exec with stdout/stderr to `outFd`; only async-signal-safe calls in the child.
pid_t spawn(const std::vector<std::string>& argv, const Env& env, int outFd, bool dieWithParent) {
  // All allocation happens before fork, as another thread may hold the heap lock at that moment
  // and the child could never get it. The pointer arrays refer to the strings in argv and envs,
  // which stay alive until exec.
  std::vector<std::string> envs = mergedEnv(env);
  std::vector<char*> av, ev;
  for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (auto& e : envs) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  // Taken before fork so the child can tell whether its parent ended before prctl took effect; no
  // signal would come for that.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (dieWithParent) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
  }
  setpgid(0, 0);  // our own group: terminal signals to the test do not reach it
  int devnull = open("/dev/null", O_RDONLY);
  if (devnull >= 0) dup2(devnull, 0);
  if (outFd >= 0) {
    dup2(outFd, 1);
    dup2(outFd, 2);
  }
  // No inherited descriptors: a pipe held open by a broker would keep its
  // reader (a death test's parent, a test runner) waiting.
  close_range(3, ~0U, 0);
  execvpe(av[0], av.data(), ev.data());
  // Reached only when exec failed. The parent still got a valid pid, so a missing program shows up
  // later, as status 127 from Run or as a port that never opens.
  _exit(127);
}

// Checks at least once, even with a limit of zero. An error from waitpid also counts as ended and
// leaves *status as the caller set it.
bool waitExit(pid_t pid, std::chrono::milliseconds limit, int* status) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid || r < 0) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace

// The port is released before the caller uses it, so it is not reserved.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  auto a = loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool PortOpen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  auto a = loopback(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

bool WaitForPort(int port, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (PortOpen(port)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TempDir::TempDir(const std::string& prefix) {
  std::string templ = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the six X in place, so it needs the string's own writable buffer.
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form reports failures without throwing, which a destructor must not do.
  fs::remove_all(path_, ec);
}

bool Process::Start(const std::vector<std::string>& argv, const Env& env, const fs::path& logFile, bool dieWithParent) {
  // One object holds one child, so a second Start ends the first. The log is opened for appending
  // and keeps the output of earlier runs.
  Stop();
  int fd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  pid_ = spawn(argv, env, fd, dieWithParent);
  if (fd >= 0) close(fd);
  return pid_ > 0;
}

// Until it is reaped the pid cannot be reused, so both signals reach this child and no other
// process.
void Process::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  int status = 0;
  kill(pid_, SIGTERM);
  if (!waitExit(pid_, grace, &status)) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

bool Process::Running() {
  if (pid_ <= 0) return false;
  int status;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    // The child was just reaped, so its pid may be reused; forgetting it keeps a later Stop from
    // signalling a stranger.
    pid_ = -1;
    return false;
  }
  return true;
}

Tmpfs::Tmpfs(std::filesystem::path dir, const std::string& options) : dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_);
  mounted_ = Run({"mount", "-t", "tmpfs", "-o", options, "tmpfs", dir_.string()}).status == 0;
}

Tmpfs::~Tmpfs() {
  // A lazy unmount detaches the folder even while files in it are open. The folder itself stays.
  if (mounted_) Run({"umount", "-l", dir_.string()});
}

CommandResult Run(const std::vector<std::string>& argv, const Env& env, std::chrono::milliseconds limit) {
  CommandResult res;
  // Output goes to a file, not a pipe, so a command that prints a lot cannot block on a full pipe
  // while waitExit polls.
  char path[] = "/tmp/s7-cmd-XXXXXX";
  int fd = mkstemp(path);
  pid_t pid = spawn(argv, env, fd, false);
  int status = 0;
  if (!waitExit(pid, limit, &status)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  } else if (WIFEXITED(status)) {
    res.status = WEXITSTATUS(status);
  }
  // Opened anew to read from the start, because the child's writes moved the offset shared with
  // fd.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  res.output = ss.str();
  close(fd);
  unlink(path);
  return res;
}

// The port is chosen once, so Restart comes back at the same address. With persistence off,
// retained messages and sessions do not survive it.
Mosquitto::Mosquitto(bool dieWithParent) : dir_("s7-mosquitto"), port_(FreePort()), dieWithParent_(dieWithParent) {
  std::ofstream(dir_.path() / "mosquitto.conf") << "listener " << port_ << " 127.0.0.1\n"
                                                << "allow_anonymous true\n"
                                                << "persistence false\n";
  // As root mosquitto would switch to its own user, which also drops the
  // parent-death signal; stay as the current user.
  if (geteuid() == 0) std::ofstream(dir_.path() / "mosquitto.conf", std::ios::app) << "user root\n";
}

Mosquitto::~Mosquitto() { Stop(); }

void Mosquitto::AddConfig(const std::string& lines) {
  std::ofstream(dir_.path() / "mosquitto.conf", std::ios::app) << lines;
}

// After a timeout the child is still held in proc_; Stop or the destructor ends it.
bool Mosquitto::Start() {
  if (!proc_.Start({"mosquitto", "-c", (dir_.path() / "mosquitto.conf").string()}, {}, dir_.path() / "mosquitto.log",
                   dieWithParent_)) {
    return false;
  }
  return WaitForPort(port_, 20s);
}

void Mosquitto::Stop() { proc_.Stop(); }

namespace {
// The scripts of the installed server version (the package names its folder
// after the version), run directly rather than through the service wrappers.
std::string rabbitSbin() {
  // Looked up once per process. A missing folder gives an empty iteration through ec, and the
  // fallback path is used.
  static const std::string dir = [] {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/usr/lib/rabbitmq/lib", ec)) {
      if (e.path().filename().string().rfind("rabbitmq_server-", 0) == 0) return (e.path() / "sbin").string();
    }
    return std::string("/usr/lib/rabbitmq/bin");
  }();
  return dir;
}
}  // namespace

RabbitMq::RabbitMq() : dir_("s7-rabbitmq"), port_(FreePort()), distPort_(FreePort()), epmdPort_(FreePort()) {
  // The port makes the node name distinct: port 40001 gives s7test40001@localhost.
  node_ = "s7test" + std::to_string(port_) + "@localhost";
  fs::create_directories(dir_.path() / "home");
  fs::create_directories(dir_.path() / "mnesia");
  fs::create_directories(dir_.path() / "log");
  std::ofstream(dir_.path() / "enabled_plugins") << "[].\n";
  std::ofstream(dir_.path() / "rabbitmq.conf") << "listeners.tcp.default = 127.0.0.1:" << port_ << "\n"
                                               << "log.console = false\n"
                                               << "log.file.level = info\n";
  // The node and the command-line tool authenticate with this cookie.
  std::mt19937_64 rng(std::random_device{}());
  std::string cookie;
  for (int i = 0; i < 20; ++i) cookie += static_cast<char>('A' + rng() % 26);
  auto cookiePath = dir_.path() / "home" / ".erlang.cookie";
  std::ofstream(cookiePath) << cookie;
  // Erlang rejects a cookie file that others can access. Set after writing, as the file is
  // read-only from here on.
  fs::permissions(cookiePath, fs::perms::owner_read);
}

RabbitMq::~RabbitMq() { Stop(); }

void RabbitMq::AddConfig(const std::string& lines) {
  std::ofstream(dir_.path() / "rabbitmq.conf", std::ios::app) << lines;
}

// Shared by epmd, server and rabbitmqctl: they find each other only with the same epmd port, and
// the same cookie through HOME.
Env RabbitMq::env() const {
  auto d = dir_.path();
  return Env{
      {"HOME", (d / "home").string()},
      {"ERL_EPMD_PORT", std::to_string(epmdPort_)},
      {"ERL_EPMD_ADDRESS", "127.0.0.1"},
      {"RABBITMQ_NODENAME", node_},
      {"RABBITMQ_NODE_IP_ADDRESS", "127.0.0.1"},
      {"RABBITMQ_NODE_PORT", std::to_string(port_)},
      {"RABBITMQ_DIST_PORT", std::to_string(distPort_)},
      {"RABBITMQ_MNESIA_BASE", (d / "mnesia").string()},
      {"RABBITMQ_LOG_BASE", (d / "log").string()},
      {"RABBITMQ_ENABLED_PLUGINS_FILE", (d / "enabled_plugins").string()},
      {"RABBITMQ_CONFIG_FILE", (d / "rabbitmq.conf").string()},
      {"RABBITMQ_ADVANCED_CONFIG_FILE", (d / "advanced.config").string()},
      {"RABBITMQ_PID_FILE", (d / "rabbit.pid").string()},
      {"RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS", "-kernel inet_dist_use_interface {127,0,0,1}"},
  };
}

bool RabbitMq::Start() {
  Env e = env();
  // epmd comes first and as our own child; otherwise the node would launch one itself, which Stop
  // could not end.
  if (!epmd_.Start({"epmd", "-port", std::to_string(epmdPort_), "-address", "127.0.0.1"}, e, dir_.path() / "epmd.log",
                   true)) {
    return false;
  }
  if (!WaitForPort(epmdPort_, 10s)) return false;
  if (!server_.Start({rabbitSbin() + "/rabbitmq-server"}, e, dir_.path() / "server.log", true)) return false;
  // Ready once the AMQP listener accepts and the node answers.
  if (!WaitForPort(port_, 120s)) return false;
  auto r = Ctl({"await_startup", "--timeout", "120"});
  return r.status == 0;
}

void RabbitMq::Stop() {
  // The reverse of the start order: the node is registered with epmd, so it ends first.
  server_.Stop(std::chrono::seconds(30));
  epmd_.Stop();
}

CommandResult RabbitMq::Ctl(const std::vector<std::string>& args) {
  Env e = env();
  std::vector<std::string> argv{rabbitSbin() + "/rabbitmqctl", "-n", node_};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv, e, std::chrono::seconds(120));
}

// Rebuilt on each call; the returned reference shows the new text after the next one.
const std::string& RabbitMq::logText() {
  std::stringstream ss;
  for (const char* f : {"server.log", "epmd.log"}) {
    std::ifstream in(dir_.path() / f);
    ss << in.rdbuf();
  }
  log_ = ss.str();
  return log_;
}

}  // namespace testsupport
