#include "platform/session/session_list.h"

#include <cassert>
#include <chrono>
#include <utility>

namespace acesso {

SessionList::Insertion SessionList::Insert(const std::shared_ptr<TIWApplication>& session,
                                           std::string_view address, Clock::time_point now) {
  Insertion insertion{InsertResult::kInserted, {}, {}};
  // At most one eviction per budget: its room is made before the list is locked, on which
  // every start waits.
  insertion.evicted.reserve(2);
  MutexLock lock(mu_);
  if (closed_) {
    insertion.result = InsertResult::kClosed;
    return insertion;
  }
  if (sessions_.find(std::string_view(session->AppID())) != sessions_.end()) {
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
  // Looked up again: an eviction may have ended the address's last session.
  auto state = addresses_.find(address);
  if (state == addresses_.end()) state = addresses_.try_emplace(std::string(address)).first;
  [[maybe_unused]] const auto [it, inserted] = sessions_.try_emplace(&session->AppID());
  assert(inserted);
  Entry& entry = it->second;
  entry.session = session;
  entry.address = state;
  entry.started = now;
  ++state->second.live;
  state->second.never_posted.push_back(entry);
  never_posted_.push_back(entry);
  // Taken while the list is locked, so a request that finds the session waits for its
  // start to finish.
  insertion.lock = OwnedLock(session->Lock());
  return insertion;
}

template <class Hook>
bool SessionList::EvictOldestLocked(const NeverPosted<Hook>& never_posted,
                                    std::vector<std::shared_ptr<TIWApplication>>& evicted) {
  for (const Entry& entry : never_posted) {
    TIWApplication& session = *entry.session;
    // A busy one is being started or posted to right now: it is not abandoned.
    if (!session.Lock().TryLock()) continue;
    session.MarkEnded();
    session.Lock().Unlock();
    const auto it = sessions_.find(std::string_view(session.AppID()));
    assert(it != sessions_.end());
    // `never_posted` may be the entry's own index, which the erase changes: leave at once.
    evicted.push_back(EraseLocked(it));
    return true;
  }
  return false;
}

void SessionList::UnlinkNeverPosted(Entry& entry) {
  NeverPosted<AddressHook>& by_address = entry.address->second.never_posted;
  by_address.erase(by_address.iterator_to(entry));
  never_posted_.erase(never_posted_.iterator_to(entry));
}

std::shared_ptr<TIWApplication> SessionList::EraseLocked(Entries::iterator it) {
  Entry& entry = it->second;
  if (!entry.Posted()) UnlinkNeverPosted(entry);
  if (--entry.address->second.live == 0) addresses_.erase(entry.address);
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
  if (!entry.Posted()) UnlinkNeverPosted(entry);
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
    const bool never_came_back = !entry.Posted() && now - entry.started >= kFirstPostWait;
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
  // The lists let go of the entries before the entries go.
  never_posted_.clear();
  addresses_.clear();
  for (auto& [id, entry] : sessions_) all.push_back(std::move(entry.session));
  sessions_.clear();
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
