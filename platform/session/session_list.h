#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/mutex.h"
#include "platform/session/application.h"

namespace acesso {

// The live sessions by ID. Its lock comes before any session's lock; no session lock is
// ever waited for while it is held (only tried).
class SessionList {
 public:
  enum class InsertResult { kInserted, kIdTaken, kClosed };
  // The outcome of Insert; on kInserted `lock` owns the new session's lock, else nothing.
  struct Insertion {
    InsertResult result;
    OwnedLock lock;
  };

  // Enters `session` under its ID. On kInserted the session's lock, taken under the list
  // lock (it cannot wait: no one else can reach the session yet), is handed back in the
  // result, so it is released however the caller leaves. kIdTaken when a live session has
  // that ID; kClosed after TakeAll(true).
  Insertion Insert(const std::shared_ptr<TIWApplication>& session) EXCLUDES(mu_);
  // The live session with `id`, or nullptr. The caller locks it after this returns.
  std::shared_ptr<TIWApplication> Find(std::string_view id) const EXCLUDES(mu_);
  // Removes and returns idle sessions past their time-out, each marked ended; skips busy
  // ones (their lock is only tried).
  std::vector<std::shared_ptr<TIWApplication>> TakeExpired(Clock::time_point now) EXCLUDES(mu_);
  // Removes and returns every session (not yet marked: the caller waits for each one's
  // running request). With `close`, later inserts are refused.
  std::vector<std::shared_ptr<TIWApplication>> TakeAll(bool close) EXCLUDES(mu_);
  // Removes and returns the session with `id` (not yet marked), or nullptr.
  std::shared_ptr<TIWApplication> Take(std::string_view id) EXCLUDES(mu_);
  std::size_t Count() const EXCLUDES(mu_);

 private:
  // Before any session's mutex (clang checks the order with -Wthread-safety-beta).
  mutable Mutex mu_ ACQUIRED_BEFORE(TIWApplication::mu_);
  std::map<std::string, std::shared_ptr<TIWApplication>, std::less<>> sessions_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace acesso
