/*
 * Checks that ownership of a lock can move between objects and ends with its last owner, and that
 * waiting on a condition lets go of the mutex and takes it back. FreeElsewhere probes the mutex
 * from a second thread after each step, while Box supplies a guarded value to wait for.
 */
#include "platform/core/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <stdexcept>
#include <thread>

namespace acesso {
namespace {

using namespace std::chrono_literals;

// Whether another thread can take `mu` right now.
bool FreeElsewhere(Mutex& mu) {
  // The probe needs a thread of its own: trying a standard mutex again on the thread that holds it
  // is undefined. Waiting on get() keeps the reference to mu valid until the probe ends.
  return std::async(std::launch::async,
                    [&mu] {
                      if (!mu.TryLock()) return false;
                      mu.Unlock();
                      return true;
                    })
      .get();
}

// A result that carries a lock, as SessionList::Insert's does.
struct Handed {
  OwnedLock lock;
};
Handed TakeFor(Mutex& mu) { return {OwnedLock(mu)}; }

TEST(OwnedLock, HandsTheLockOnUntilItsLastOwnerGoes) {
  Mutex mu;
  {
    Handed outer = TakeFor(mu);
    EXPECT_TRUE(outer.lock.OwnsLock());
    EXPECT_FALSE(FreeElsewhere(mu));
    {
      Handed inner{std::move(outer.lock)};
      EXPECT_FALSE(outer.lock.OwnsLock());  // NOLINT(bugprone-use-after-move): the point
      EXPECT_TRUE(inner.lock.OwnsLock());
      EXPECT_FALSE(FreeElsewhere(mu));
    }
    EXPECT_TRUE(FreeElsewhere(mu)) << "released with its owner";
    // Assigning from the temporary moves its lock into outer, so the mutex is still held once the
    // temporary is gone.
    outer.lock = TakeFor(mu).lock;
    EXPECT_FALSE(FreeElsewhere(mu));
    outer.lock = OwnedLock();  // giving up the lock early
    EXPECT_TRUE(FreeElsewhere(mu));
  }
  EXPECT_TRUE(FreeElsewhere(mu));
}

TEST(OwnedLock, ReleasesWhenTheOwnerLeavesByAnException) {
  Mutex mu;
  try {
    const Handed held = TakeFor(mu);
    throw std::runtime_error("failed while holding");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(FreeElsewhere(mu));
}

// Zero stands for "not set yet", so a waiter needs a nonzero Put to be let through.
class Box {
 public:
  void Put(int v) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      value_ = v;
    }
    cv_.notify_all();
  }
  int TakeWhenSet() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    mu_.Await(cv_, [&]() REQUIRES(mu_) { return value_ != 0; });
    return value_;
  }
  bool SetWithin(std::chrono::milliseconds limit) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return mu_.AwaitFor(cv_, limit, [&]() REQUIRES(mu_) { return value_ != 0; });
  }
  // The stop token calls for condition_variable_any; std::condition_variable has no wait that
  // takes one.
  bool SetUnlessStopped(std::stop_token stop) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return mu_.Await(any_cv_, std::move(stop), [&]() REQUIRES(mu_) { return value_ != 0; });
  }
  Mutex& mu() { return mu_; }

 private:
  Mutex mu_;
  std::condition_variable cv_;
  std::condition_variable_any any_cv_;
  int value_ GUARDED_BY(mu_) = 0;
};

TEST(MutexAwait, WaitsWithTheLockReleasedAndReturnsWithItHeld) {
  Box box;
  EXPECT_FALSE(box.SetWithin(1ms));
  std::future<int> taken = std::async(std::launch::async, [&] { return box.TakeWhenSet(); });
  // Either thread may come first: if Put wins, the waiter finds 7 already there and does not
  // sleep.
  box.Put(7);  // takes the lock, so the waiter must have let go of it
  EXPECT_EQ(taken.get(), 7);
  EXPECT_TRUE(box.SetWithin(0ms));
  EXPECT_TRUE(FreeElsewhere(box.mu()));
}

TEST(MutexAwait, GivesUpWhenStopIsRequested) {
  Box box;
  std::stop_source stop;
  std::future<bool> waited =
      std::async(std::launch::async, [&] { return box.SetUnlessStopped(stop.get_token()); });
  stop.request_stop();
  EXPECT_FALSE(waited.get());
  EXPECT_TRUE(FreeElsewhere(box.mu()));
}

}  // namespace
}  // namespace acesso
