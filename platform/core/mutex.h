#pragma once

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <utility>

#include "platform/core/thread_annotations.h"

namespace acesso {

// std::mutex with thread-safety annotations.
class CAPABILITY("mutex") Mutex {
 public:
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis that the caller holds this mutex where it cannot see the lock being
  // taken (a page handler run under its session's lock, a guard handed over by a callee).
  // Checks nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

  // Waits on `cv` (a std::condition_variable or std::condition_variable_any) until `done()`
  // is true; the mutex is held on entry and on return and while done() runs, and released
  // while waiting. Write `done` as `[&]() REQUIRES(mu_) {...}`.
  template <class CondVar, class Done>
  void Await(CondVar& cv, Done done) REQUIRES(this) NO_THREAD_SAFETY_ANALYSIS {
    Adopted lock(mu_);
    cv.wait(lock.held, std::move(done));
  }
  // As Await, giving up when `stop` is requested; returns done().
  template <class Done>
  bool Await(std::condition_variable_any& cv, std::stop_token stop, Done done)
      REQUIRES(this) NO_THREAD_SAFETY_ANALYSIS {
    Adopted lock(mu_);
    return cv.wait(lock.held, std::move(stop), std::move(done));
  }
  // As Await, giving up after `timeout`; returns done().
  template <class CondVar, class Rep, class Period, class Done>
  bool AwaitFor(CondVar& cv, std::chrono::duration<Rep, Period> timeout, Done done)
      REQUIRES(this) NO_THREAD_SAFETY_ANALYSIS {
    Adopted lock(mu_);
    return cv.wait_for(lock.held, timeout, std::move(done));
  }

 private:
  // Lends the held mutex to a condition variable's wait and leaves it held afterwards.
  struct Adopted {
    explicit Adopted(std::mutex& mu) : held(mu, std::adopt_lock) {}
    ~Adopted() { held.release(); }
    Adopted(const Adopted&) = delete;
    Adopted& operator=(const Adopted&) = delete;
    std::unique_lock<std::mutex> held;
  };

  std::mutex mu_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Owns a held Mutex, or nothing, and unlocks it when destroyed; a function that takes a lock
// for its caller returns one of these, so the lock always has an owner. The analysis cannot
// follow a move into another function: the new owner calls AssertHolds(mutex) first.
class SCOPED_CAPABILITY OwnedLock {
 public:
  OwnedLock() = default;
  explicit OwnedLock(Mutex& mu) ACQUIRE(mu) : mu_(&mu) { mu_->Lock(); }
  OwnedLock(OwnedLock&& other) noexcept : mu_(std::exchange(other.mu_, nullptr)) {}
  OwnedLock& operator=(OwnedLock&& other) noexcept NO_THREAD_SAFETY_ANALYSIS {
    if (this != &other) {
      if (mu_ != nullptr) mu_->Unlock();
      mu_ = std::exchange(other.mu_, nullptr);
    }
    return *this;
  }
  ~OwnedLock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    if (mu_ != nullptr) mu_->Unlock();
  }
  OwnedLock(const OwnedLock&) = delete;
  OwnedLock& operator=(const OwnedLock&) = delete;

  // The new owner's statement that this guard holds `mu` (asserted at run time), from
  // which the analysis takes both as held.
  void AssertHolds(const Mutex& mu) const ASSERT_CAPABILITY(mu) {
    assert(mu_ == &mu);
    (void)mu;
  }
  bool OwnsLock() const { return mu_ != nullptr; }

 private:
  Mutex* mu_ = nullptr;
};

}  // namespace acesso
