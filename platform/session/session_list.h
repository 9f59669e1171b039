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

  // Enters `session` under its ID and, on kInserted, returns with the session's lock held
  // (the caller unlocks it). kIdTaken when a live session has that ID; kClosed after Close().
  InsertResult InsertLocked(const std::shared_ptr<TIWApplication>& session) EXCLUDES(mu_);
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
  mutable Mutex mu_;  // before any session's mutex
  std::map<std::string, std::shared_ptr<TIWApplication>, std::less<>> sessions_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace acesso
