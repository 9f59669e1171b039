#pragma once

#include <signal.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/core/mutex.h"

namespace acesso {

// One complete request waiting for a handler thread. Run() or Drop() is called exactly once,
// then the task is destroyed on the thread that called it.
class HandlerTask {
 public:
  virtual ~HandlerTask() = default;
  // Runs the handler on a handler thread; must not throw.
  virtual void Run() noexcept = 0;
  // The pool stopped before the task could run; must not throw. Any thread.
  virtual void Drop() noexcept = 0;
};

// The CPUs this process may run on (its affinity), at least 1.
unsigned UsableCpus();

// While it lives, the calling thread blocks the signals that ask the process to stop, reset
// or drain, so that threads started meanwhile inherit the block and those signals reach the
// program's own threads, which wake to read the flags their handlers set: a listener's thread
// may wait indefinitely, and a sanitizer runs a handler only once its thread wakes.
class ControlSignalsBlocked {
 public:
  ControlSignalsBlocked();
  ~ControlSignalsBlocked();
  ControlSignalsBlocked(const ControlSignalsBlocked&) = delete;
  ControlSignalsBlocked& operator=(const ControlSignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

// The threads that run handlers: a fixed number, started with the pool. Tasks wait in one
// queue per client address, and the threads take them from the addresses in turn, so that
// one client with many requests waiting cannot hold up another's next one.
class HandlerPool {
 public:
  // `threads` 0: twice UsableCpus().
  explicit HandlerPool(std::size_t threads);
  // Calls Stop().
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Starts the threads; throws Error when one cannot start (those started are joined). Call
  // at most once.
  void Start() EXCLUDES(mu_);
  // Queues `task` behind the tasks of `client` (an IPv4 address in host order). Once
  // stopping, or before Start(), drops it at once instead.
  void Submit(std::uint32_t client, std::unique_ptr<HandlerTask> task) EXCLUDES(mu_);
  // Takes no further task, drops every queued one, waits for the running ones and joins every
  // thread. Idempotent.
  void Stop() EXCLUDES(mu_);

  // Threads in all, and threads running a task right now.
  std::size_t Threads() const { return size_; }
  std::size_t Busy() const EXCLUDES(mu_);

 private:
  void Work() EXCLUDES(mu_);
  // The next task, taken from the client whose turn it is; null when none is queued.
  std::unique_ptr<HandlerTask> TakeLocked() REQUIRES(mu_);

  const std::size_t size_;
  mutable Mutex mu_;
  std::condition_variable wake_;
  // Clients with queued tasks, each once, in the order of their turns.
  std::deque<std::uint32_t> turns_ GUARDED_BY(mu_);
  std::unordered_map<std::uint32_t, std::deque<std::unique_ptr<HandlerTask>>> queued_
      GUARDED_BY(mu_);
  std::size_t busy_ GUARDED_BY(mu_) = 0;
  bool running_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::jthread> threads_;  // Start() and Stop() only
};

}  // namespace acesso
