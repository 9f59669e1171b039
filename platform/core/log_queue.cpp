/*
 * Carries log lines and running totals from other threads to the one that calls Drain(). Lines go
 * through a deque under mu_, while counts are summed in atomics and become events only when
 * Drain() swaps them to zero.
 */
#include "platform/core/log_queue.h"

#include <iterator>
#include <utility>

namespace acesso {

void LogQueue::Log(std::string line) {
  Post(ConsoleEvent{ConsoleEvent::Kind::kLog, std::move(line), 0});
}

void LogQueue::Post(ConsoleEvent event) {
  switch (event.kind) {
    case ConsoleEvent::Kind::kLog:
      break;
    case ConsoleEvent::Kind::kSessionStarted:
      started_.fetch_add(event.count, std::memory_order_relaxed);
      return;
    case ConsoleEvent::Kind::kSessionEnded:
      ended_.fetch_add(event.count, std::memory_order_relaxed);
      return;
    case ConsoleEvent::Kind::kBytesSent:
      bytes_.fetch_add(event.count, std::memory_order_relaxed);
      return;
  }
  {
    MutexLock lock(mu_);
    events_.push_back(std::move(event));
  }
  cv_.notify_one();
}

void LogQueue::Wake() {
  {
    MutexLock lock(mu_);
    // The flag outlives the notification, so a Wake() that comes before Drain() starts waiting
    // still makes it return at once; several before one Drain() count as one.
    woken_ = true;
  }
  cv_.notify_one();
}

std::vector<ConsoleEvent> LogQueue::Drain(std::chrono::milliseconds wait) {
  MutexLock lock(mu_);
  // Counts are not part of the condition: if only they grow, Drain() sits out the full wait before
  // handing them over.
  mu_.AwaitFor(cv_, wait, [&]() REQUIRES(mu_) { return !events_.empty() || woken_; });
  std::vector<ConsoleEvent> out(std::make_move_iterator(events_.begin()),
                                std::make_move_iterator(events_.end()));
  events_.clear();
  woken_ = false;
  // Ends first: a session counted as ended here has had its start counted before, so the
  // starts taken after include it.
  const std::uint64_t ended = ended_.exchange(0, std::memory_order_acq_rel);
  const std::uint64_t started = started_.exchange(0, std::memory_order_acq_rel);
  const std::uint64_t bytes = bytes_.exchange(0, std::memory_order_relaxed);
  if (started > 0) out.push_back({ConsoleEvent::Kind::kSessionStarted, {}, started});
  if (ended > 0) out.push_back({ConsoleEvent::Kind::kSessionEnded, {}, ended});
  if (bytes > 0) out.push_back({ConsoleEvent::Kind::kBytesSent, {}, bytes});
  return out;
}

}  // namespace acesso
