#pragma once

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
  std::string text;         // kLog: the line
  std::uint64_t count = 0;  // kBytesSent: body bytes; kSessionEnded: sessions ended
};

// Thread-safe queue from any thread to the console's thread.
class LogQueue {
 public:
  void Log(std::string line) EXCLUDES(mu_);
  void Post(ConsoleEvent event) EXCLUDES(mu_);
  // Takes every queued event, waiting up to `wait` for the first one.
  std::vector<ConsoleEvent> Drain(std::chrono::milliseconds wait) EXCLUDES(mu_);
  // Wakes a Drain() that is waiting, without an event.
  void Wake() EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<ConsoleEvent> events_ GUARDED_BY(mu_);
  bool woken_ GUARDED_BY(mu_) = false;
};

}  // namespace acesso
