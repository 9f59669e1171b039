#include "platform/core/log_queue.h"

#include <iterator>
#include <utility>

namespace acesso {

void LogQueue::Log(std::string line) {
  Post(ConsoleEvent{ConsoleEvent::Kind::kLog, std::move(line), 0});
}

void LogQueue::Post(ConsoleEvent event) {
  {
    MutexLock lock(mu_);
    events_.push_back(std::move(event));
  }
  cv_.notify_one();
}

void LogQueue::Wake() {
  {
    MutexLock lock(mu_);
    woken_ = true;
  }
  cv_.notify_one();
}

std::vector<ConsoleEvent> LogQueue::Drain(std::chrono::milliseconds wait) {
  MutexLock lock(mu_);
  mu_.AwaitFor(cv_, wait, [&]() REQUIRES(mu_) { return !events_.empty() || woken_; });
  std::vector<ConsoleEvent> out(std::make_move_iterator(events_.begin()),
                                std::make_move_iterator(events_.end()));
  events_.clear();
  woken_ = false;
  return out;
}

}  // namespace acesso
