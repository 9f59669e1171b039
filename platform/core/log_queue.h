#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/core/mutex.h"

namespace acesso {

// What other threads tell the console; applied on the main thread only.
struct ConsoleEvent {
  enum class Kind { kLog, kSessionStarted, kSessionEnded, kBytesSent };
  Kind kind = Kind::kLog;
  std::string text;  // kLog: the line
  // kSessionStarted, kSessionEnded: sessions started, ended; kBytesSent: body bytes.
  std::uint64_t count = 0;
};

// Thread-safe queue from any thread to the console's thread. Log lines queue in order and
// wake a waiting Drain(); the counts (sessions started and ended, bytes sent) come with every
// request, so they are only added up, without a lock or a wake-up, and handed over at the
// next Drain().
class LogQueue {
 public:
  void Log(std::string line) EXCLUDES(mu_);
  void Post(ConsoleEvent event) EXCLUDES(mu_);
  // Takes every queued line, waiting up to `wait` for the first one, then one event per
  // count that grew since the last Drain(), in the order started, ended, bytes. A session's
  // end is never handed over before its start.
  std::vector<ConsoleEvent> Drain(std::chrono::milliseconds wait) EXCLUDES(mu_);
  // Wakes a Drain() that is waiting, without an event.
  void Wake() EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<ConsoleEvent> events_ GUARDED_BY(mu_);
  bool woken_ GUARDED_BY(mu_) = false;
  std::atomic<std::uint64_t> started_{0};
  std::atomic<std::uint64_t> ended_{0};
  std::atomic<std::uint64_t> bytes_{0};
};

}  // namespace acesso
