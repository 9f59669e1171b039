/*
 * Turns process signals into requests that the main loop picks up when it is ready. A handler only
 * sets its flag, and TakeSignalRequests later collects and clears them, so the same signal
 * received several times between two calls counts as one request.
 */
#include "platform/app/signals.h"

#include <signal.h>

#include <atomic>

namespace acesso {

namespace {

// Lock-free atomics are safe to touch from a signal handler.
std::atomic<bool> shutdown_requested{false};
std::atomic<bool> reset_requested{false};
std::atomic<bool> drain_requested{false};
std::atomic<bool> reopen_requested{false};
// Stops the build where the flag would need a lock, which a handler could find held by the very
// thread it interrupted.
static_assert(std::atomic<bool>::is_always_lock_free);

void OnShutdownSignal(int /*signo*/) { shutdown_requested.store(true); }
void OnResetSignal(int /*signo*/) { reset_requested.store(true); }
void OnDrainSignal(int /*signo*/) { drain_requested.store(true); }
void OnReopenSignal(int /*signo*/) { reopen_requested.store(true); }

void Handle(int signo, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // Lets interrupted system calls resume where the system supports it, instead of failing with
  // EINTR in code that knows nothing of signals.
  action.sa_flags = SA_RESTART;
  sigaction(signo, &action, nullptr);
}

}  // namespace

void InstallSignalHandlers() {
  Handle(SIGINT, OnShutdownSignal);
  Handle(SIGTERM, OnShutdownSignal);
  Handle(SIGHUP, OnResetSignal);
  Handle(SIGUSR1, OnDrainSignal);
  Handle(SIGUSR2, OnReopenSignal);
  Handle(SIGPIPE, SIG_IGN);
}

SignalRequests TakeSignalRequests() {
  // Each exchange reads and clears in one step, so a signal that arrives during the call is either
  // returned now or kept for the next call.
  return {shutdown_requested.exchange(false), reset_requested.exchange(false),
          drain_requested.exchange(false), reopen_requested.exchange(false)};
}

}  // namespace acesso
