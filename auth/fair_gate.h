#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "platform/core/mutex.h"

namespace acesso {

// A fixed number of places shared fairly between keys (client addresses): while places are
// taken, each place that frees goes to the next key with waiters in round-robin order (its
// longest waiter first), so one key with many waiters cannot starve the others. Thread-safe;
// its mutex is a leaf.
class FairGate {
 public:
  // Holds one place until destroyed; empty once moved from.
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Place& operator=(Place&& other) noexcept;
    ~Place();
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

   private:
    friend class FairGate;
    explicit Place(FairGate* gate) : gate_(gate) {}
    FairGate* gate_ = nullptr;
  };

  // At least one place.
  explicit FairGate(std::size_t places);
  FairGate(const FairGate&) = delete;
  FairGate& operator=(const FairGate&) = delete;

  // Takes a place for `key`, waiting for its turn while all are taken.
  Place Enter(std::string_view key) EXCLUDES(mu_);

  // Callers waiting for a place right now.
  std::size_t Waiting() const EXCLUDES(mu_);
  // Calls of Enter() so far, waiting ones included.
  std::uint64_t Entered() const EXCLUDES(mu_);

 private:
  struct Waiter {
    std::condition_variable turn;
    bool granted = false;
  };
  void Leave() EXCLUDES(mu_);

  const std::size_t places_;
  mutable Mutex mu_;
  std::size_t taken_ GUARDED_BY(mu_) = 0;
  std::uint64_t entered_ GUARDED_BY(mu_) = 0;
  std::size_t waiting_ GUARDED_BY(mu_) = 0;
  // Keys with waiters, each with its waiters oldest first; a key leaves with its last waiter.
  std::map<std::string, std::deque<Waiter*>, std::less<>> queues_ GUARDED_BY(mu_);
  std::string last_served_ GUARDED_BY(mu_);  // the round goes on after this key
};

}  // namespace acesso
