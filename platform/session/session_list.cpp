#include "platform/session/session_list.h"

#include <cassert>
#include <chrono>
#include <utility>

namespace acesso {

SessionList::Insertion SessionList::Insert(const std::shared_ptr<TIWApplication>& session,
                                           std::string_view address, Clock::time_point now) {
  Insertion insertion{InsertResult::kInserted, {}, {}};
  MutexLock lock(mu_);
  if (closed_) {
    insertion.result = InsertResult::kClosed;
    return insertion;
  }
  if (sessions_.find(session->AppID()) != sessions_.end()) {
    insertion.result = InsertResult::kIdTaken;
    return insertion;
  }
  // A client that never posts back makes only sessions that cannot be in use yet, so its
  // own oldest make room; a client whose sessions all came back is refused instead.
  const auto address_it = addresses_.find(address);
  if (address_it != addresses_.end() && address_it->second.live >= budget_.per_address &&
      !EvictOldestLocked(address_it->second.never_posted, insertion.evicted)) {
    insertion.result = InsertResult::kAddressFull;
    return insertion;
  }
  if (sessions_.size() >= budget_.total && !EvictOldestLocked(never_posted_, insertion.evicted)) {
    insertion.result = InsertResult::kServerFull;
    return insertion;
  }
  const std::uint64_t order = next_order_++;
  sessions_.emplace(session->AppID(), Entry{session, std::string(address), now, order});
  AddressState& state = addresses_[std::string(address)];
  ++state.live;
  state.never_posted.emplace(order, session->AppID());
  never_posted_.emplace(order, session->AppID());
  // Taken while the list is locked, so a request that finds the session waits for its
  // start to finish.
  insertion.lock = OwnedLock(session->Lock());
  return insertion;
}

bool SessionList::EvictOldestLocked(const std::map<std::uint64_t, std::string>& never_posted,
                                    std::vector<std::shared_ptr<TIWApplication>>& evicted) {
  for (const auto& [order, id] : never_posted) {
    const auto it = sessions_.find(id);
    assert(it != sessions_.end());
    TIWApplication& session = *it->second.session;
    // A busy one is being started or posted to right now: it is not abandoned.
    if (!session.Lock().TryLock()) continue;
    session.MarkEnded();
    session.Lock().Unlock();
    // `never_posted` may be the entry's own index, which the erase changes: leave at once.
    evicted.push_back(EraseLocked(it));
    return true;
  }
  return false;
}

std::shared_ptr<TIWApplication> SessionList::EraseLocked(Entries::iterator it) {
  Entry& entry = it->second;
  const auto address_it = addresses_.find(entry.address);
  assert(address_it != addresses_.end());
  if (!entry.posted) {
    never_posted_.erase(entry.order);
    address_it->second.never_posted.erase(entry.order);
  }
  if (--address_it->second.live == 0) addresses_.erase(address_it);
  std::shared_ptr<TIWApplication> session = std::move(entry.session);
  sessions_.erase(it);
  return session;
}

std::shared_ptr<TIWApplication> SessionList::Find(std::string_view id) const {
  MutexLock lock(mu_);
  const auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second.session;
}

std::shared_ptr<TIWApplication> SessionList::FindPosted(std::string_view id) {
  MutexLock lock(mu_);
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  Entry& entry = it->second;
  if (!entry.posted) {
    entry.posted = true;
    never_posted_.erase(entry.order);
    const auto address_it = addresses_.find(entry.address);
    assert(address_it != addresses_.end());
    address_it->second.never_posted.erase(entry.order);
  }
  return entry.session;
}

std::vector<std::shared_ptr<TIWApplication>> SessionList::TakeExpired(Clock::time_point now) {
  std::vector<std::shared_ptr<TIWApplication>> expired;
  MutexLock lock(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    const Entry& entry = it->second;
    TIWApplication& session = *entry.session;
    if (!session.Lock().TryLock()) {
      ++it;
      continue;
    }
    const bool idle_too_long =
        now - session.LastAccess() >= std::chrono::minutes(session.TimeoutMinutes());
    const bool never_came_back = !entry.posted && now - entry.started >= kFirstPostWait;
    if (idle_too_long || never_came_back) {
      // Marked while still locked, so a request that found it a moment ago and now waits
      // for its lock sees that it has ended.
      session.MarkEnded();
      session.Lock().Unlock();
      const auto next = std::next(it);
      expired.push_back(EraseLocked(it));
      it = next;
    } else {
      session.Lock().Unlock();
      ++it;
    }
  }
  return expired;
}

std::vector<std::shared_ptr<TIWApplication>> SessionList::TakeAll(bool close) {
  std::vector<std::shared_ptr<TIWApplication>> all;
  MutexLock lock(mu_);
  if (close) closed_ = true;
  all.reserve(sessions_.size());
  for (auto& [id, entry] : sessions_) all.push_back(std::move(entry.session));
  sessions_.clear();
  addresses_.clear();
  never_posted_.clear();
  return all;
}

std::shared_ptr<TIWApplication> SessionList::Take(std::string_view id) {
  MutexLock lock(mu_);
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  return EraseLocked(it);
}

std::size_t SessionList::Count() const {
  MutexLock lock(mu_);
  return sessions_.size();
}

}  // namespace acesso
