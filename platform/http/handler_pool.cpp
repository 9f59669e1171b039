/*
 * Runs submitted tasks on a fixed set of threads, serving the clients round-robin. Submit files a
 * task under its client and wakes a worker; Work picks the next one through TakeLocked and runs it
 * outside the lock. queued_ and turns_ change together under mu_: a client stands in turns_ once
 * while it has queued tasks, and not otherwise. Stop empties both and joins the threads; stopping_
 * is never reset, so a stopped pool stays stopped.
 */
#include "platform/http/handler_pool.h"

#include <sched.h>

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "platform/core/error.h"

namespace acesso {

unsigned UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  }
  // hardware_concurrency may return 0 when the count is unknown.
  return std::max(1u, std::thread::hardware_concurrency());
}

ControlSignalsBlocked::ControlSignalsBlocked() {
  sigset_t control;
  sigemptyset(&control);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) {
    sigaddset(&control, signal);
  }
  pthread_sigmask(SIG_BLOCK, &control, &saved_);
}

// Restores the saved mask instead of unblocking the signals, so one the caller had already blocked
// stays blocked.
ControlSignalsBlocked::~ControlSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

HandlerPool::HandlerPool(std::size_t threads)
    : size_(threads != 0 ? threads : std::size_t{2} * UsableCpus()) {}

HandlerPool::~HandlerPool() { Stop(); }

void HandlerPool::Start() {
  {
    MutexLock lock(mu_);
    running_ = true;
  }
  try {
    threads_.reserve(size_);
    const ControlSignalsBlocked blocked;
    for (std::size_t i = 0; i < size_; ++i) threads_.emplace_back([this] { Work(); });
  } catch (const std::exception& e) {
    Stop();
    throw Error(std::string("Could not start the HTTP handler threads: ") + e.what());
  }
}

void HandlerPool::Submit(std::uint32_t client, std::unique_ptr<HandlerTask> task) {
  {
    MutexLock lock(mu_);
    if (running_ && !stopping_) {
      auto& queue = queued_[client];
      // Only a client without queued tasks gets a turn; a second entry would outlive its queue and
      // make TakeLocked look up a client that is gone.
      if (queue.empty()) turns_.push_back(client);
      queue.push_back(std::move(task));
      wake_.notify_one();
      return;
    }
  }
  // Reached with mu_ released, so Drop may call back into the pool without deadlock.
  task->Drop();
}

// If client A queues a1, a2 and a3 and then B queues b1, the tasks leave as a1, b1, a2, a3.
std::unique_ptr<HandlerTask> HandlerPool::TakeLocked() {
  if (turns_.empty()) return nullptr;
  const std::uint32_t client = turns_.front();
  turns_.pop_front();
  const auto it = queued_.find(client);
  std::unique_ptr<HandlerTask> task = std::move(it->second.front());
  it->second.pop_front();
  if (it->second.empty()) {
    queued_.erase(it);
  } else {
    turns_.push_back(client);  // its next task waits for the other clients' turns
  }
  return task;
}

void HandlerPool::Work() {
  for (;;) {
    std::unique_ptr<HandlerTask> task;
    {
      MutexLock lock(mu_);
      mu_.Await(wake_, [&]() REQUIRES(mu_) { return stopping_ || !turns_.empty(); });
      if (stopping_) return;
      task = TakeLocked();
      ++busy_;
    }
    task->Run();
    task.reset();  // the request's and response's memory goes before the thread waits again
    MutexLock lock(mu_);
    --busy_;
  }
}

void HandlerPool::Stop() {
  std::vector<std::unique_ptr<HandlerTask>> dropped;
  {
    MutexLock lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    while (auto task = TakeLocked()) dropped.push_back(std::move(task));
    wake_.notify_all();
  }
  // Dropped outside the lock and before the joins, so queued requests need not wait for the
  // running handlers to finish.
  for (auto& task : dropped) task->Drop();
  dropped.clear();
  for (std::jthread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

std::size_t HandlerPool::Busy() const {
  MutexLock lock(mu_);
  return busy_;
}

}  // namespace acesso
