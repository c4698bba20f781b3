// Running and shutting down: link start, stop signal, orderly shutdown.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sdk/runtime/app.h"
#include "sdk/runtime/publication/forwarding.h"
#include "sdk/runtime/link/client.h"
#include "sdk/logger/logger.h"

namespace runtime {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitStopSignal() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {}
  // Stop listening: a second signal during shutdown takes its default action.
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  return sig;
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGKILL: return "killed";
    default: {
      const char* name = strsignal(sig);
      return name ? name : "signal " + std::to_string(sig);
    }
  }
}

int Application::Run(Driver& driver, const std::function<int()>& waitStop) {
  cli = std::make_unique<Client>(*this, driver, 0, cfg);
  metrics->Link().SetStreamSource([c = cli.get()] { return static_cast<int>(c->StreamCount()); });
  cli->start();
  int sig = waitStop();
  if (auto err = driver.Stop(core::Context::Background(), *this)) logger::Warnf("驱动停止: {}", err);
  cli->Stop();
  StopForwarding(*this);
  if (clean) clean();
  logger::Debugf("关闭服务: 信号={}", SignalName(sig));
  return sig;
}

void Application::Start(Driver& driver) {
  Run(driver, WaitStopSignal);
  std::fflush(nullptr);
  // Threads of the bus and of the driver may still run: end without running
  // static destructors under them.
  std::_Exit(0);
}

}  // namespace runtime
