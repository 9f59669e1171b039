#include "auth/fair_gate.h"

#include <algorithm>
#include <cassert>

namespace acesso {

FairGate::Place& FairGate::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    if (gate_ != nullptr) gate_->Leave();
    gate_ = std::exchange(other.gate_, nullptr);
  }
  return *this;
}

FairGate::Place::~Place() {
  if (gate_ != nullptr) gate_->Leave();
}

FairGate::FairGate(std::size_t places) : places_(std::max<std::size_t>(places, 1)) {}

FairGate::Place FairGate::Enter(std::string_view key) {
  MutexLock lock(mu_);
  ++entered_;
  if (taken_ < places_) {
    // A free place means nobody waits: Leave() hands a place on rather than freeing it.
    assert(queues_.empty());
    ++taken_;
    last_served_ = key;
    return Place(this);
  }
  Waiter waiter;
  auto queue = queues_.find(key);
  if (queue == queues_.end())
    queue = queues_.emplace(std::string(key), std::deque<Waiter*>()).first;
  queue->second.push_back(&waiter);
  ++waiting_;
  mu_.Await(waiter.turn, [&]() REQUIRES(mu_) { return waiter.granted; });
  return Place(this);
}

void FairGate::Leave() {
  MutexLock lock(mu_);
  if (queues_.empty()) {
    --taken_;
    return;
  }
  auto next = queues_.upper_bound(last_served_);
  if (next == queues_.end()) next = queues_.begin();
  Waiter* waiter = next->second.front();
  next->second.pop_front();
  last_served_ = next->first;
  if (next->second.empty()) queues_.erase(next);
  --waiting_;
  // The place goes straight to the waiter; notified under the lock because the waiter's
  // condition variable is gone as soon as it sees `granted`.
  waiter->granted = true;
  waiter->turn.notify_one();
}

std::size_t FairGate::Waiting() const {
  MutexLock lock(mu_);
  return waiting_;
}

std::uint64_t FairGate::Entered() const {
  MutexLock lock(mu_);
  return entered_;
}

}  // namespace acesso
