#include "platform/session/session_list.h"

#include <chrono>

namespace acesso {

SessionList::Insertion SessionList::Insert(const std::shared_ptr<TIWApplication>& session) {
  MutexLock lock(mu_);
  if (closed_) return {InsertResult::kClosed, {}};
  const auto [it, inserted] = sessions_.try_emplace(session->AppID(), session);
  if (!inserted) return {InsertResult::kIdTaken, {}};
  // Taken while the list is locked, so a request that finds the session waits for its
  // start to finish.
  return {InsertResult::kInserted, OwnedLock(session->Lock())};
}

std::shared_ptr<TIWApplication> SessionList::Find(std::string_view id) const {
  MutexLock lock(mu_);
  const auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<TIWApplication>> SessionList::TakeExpired(Clock::time_point now) {
  std::vector<std::shared_ptr<TIWApplication>> expired;
  MutexLock lock(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    TIWApplication& session = *it->second;
    if (!session.Lock().TryLock()) {
      ++it;
      continue;
    }
    const bool idle_too_long =
        now - session.LastAccess() >= std::chrono::minutes(session.TimeoutMinutes());
    if (idle_too_long) {
      // Marked while still locked, so a request that found it a moment ago and now waits
      // for its lock sees that it has ended.
      session.MarkEnded();
      expired.push_back(std::move(it->second));
      it = sessions_.erase(it);
    } else {
      ++it;
    }
    session.Lock().Unlock();
  }
  return expired;
}

std::vector<std::shared_ptr<TIWApplication>> SessionList::TakeAll(bool close) {
  std::vector<std::shared_ptr<TIWApplication>> all;
  MutexLock lock(mu_);
  if (close) closed_ = true;
  all.reserve(sessions_.size());
  for (auto& [id, session] : sessions_) all.push_back(std::move(session));
  sessions_.clear();
  return all;
}

std::shared_ptr<TIWApplication> SessionList::Take(std::string_view id) {
  MutexLock lock(mu_);
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  std::shared_ptr<TIWApplication> taken = std::move(it->second);
  sessions_.erase(it);
  return taken;
}

std::size_t SessionList::Count() const {
  MutexLock lock(mu_);
  return sessions_.size();
}

}  // namespace acesso
