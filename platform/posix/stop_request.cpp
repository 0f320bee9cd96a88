#include "platform/stop_request.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace tarvimo::platform {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

StopRequest::StopRequest() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopRequest::~StopRequest() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void StopRequest::Wait() {
  const sigset_t set = StopSignals();
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
}

void StopRequest::Request() {
  // Every thread blocks the signal, so it stays pending for the process until Wait takes it.
  kill(getpid(), SIGTERM);
}

}  // namespace tarvimo::platform
