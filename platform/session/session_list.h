#pragma once

#include <boost/intrusive/list.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/mutex.h"
#include "platform/session/iw_application.h"

namespace acesso {

// The live sessions by ID. Its lock comes before any session's lock; no session lock is
// ever waited for while it is held (only tried).
class SessionList {
 public:
  // Live sessions allowed from one client address and in all.
  struct Budget {
    std::size_t per_address;
    std::size_t total;
  };
  // How long a session may wait for its first post (the measuring page's) before it ends.
  static constexpr std::chrono::seconds kFirstPostWait{60};

  enum class InsertResult { kInserted, kIdTaken, kClosed, kAddressFull, kServerFull };
  // The outcome of Insert; on kInserted `lock` owns the new session's lock, else nothing.
  // `evicted` holds the sessions taken out to make room (marked ended; the caller ends them
  // once it holds no session lock), whatever the result.
  struct Insertion {
    InsertResult result;
    OwnedLock lock;
    std::vector<std::shared_ptr<TIWApplication>> evicted;
  };

  explicit SessionList(Budget budget) : budget_(budget) {}

  // Enters `session`, started by client `address` at `now`, under its ID. At a budget the
  // oldest idle session never posted to (of that address, or of all) is evicted first;
  // without one the result is kAddressFull or kServerFull. On kInserted the session's lock,
  // taken under the list lock (it cannot wait: no one else can reach the session yet), is
  // handed back in the result. kIdTaken when a live session has that ID; kClosed after
  // TakeAll(true).
  Insertion Insert(const std::shared_ptr<TIWApplication>& session, std::string_view address,
                   Clock::time_point now) EXCLUDES(mu_);
  // The live session with `id`, or nullptr. The caller locks it after this returns.
  std::shared_ptr<TIWApplication> Find(std::string_view id) const EXCLUDES(mu_);
  // As Find, and notes that the session was posted to: it then lives to its time-out.
  std::shared_ptr<TIWApplication> FindPosted(std::string_view id) EXCLUDES(mu_);
  // Removes and returns idle sessions past their time-out, and those never posted to for
  // kFirstPostWait, each marked ended; skips busy ones (their lock is only tried).
  std::vector<std::shared_ptr<TIWApplication>> TakeExpired(Clock::time_point now) EXCLUDES(mu_);
  // Removes and returns every session (not yet marked: the caller waits for each one's
  // running request). With `close`, later inserts are refused.
  std::vector<std::shared_ptr<TIWApplication>> TakeAll(bool close) EXCLUDES(mu_);
  // Removes and returns the session with `id` (not yet marked), or nullptr.
  std::shared_ptr<TIWApplication> Take(std::string_view id) EXCLUDES(mu_);
  std::size_t Count() const EXCLUDES(mu_);

 private:
  // A session's bookkeeping sits in the one node of its list entry: the lists of sessions
  // never posted to are threaded through the entries, so a start costs the entry and at
  // most one address record, and no copy of the ID (the key is the session's own).
  struct ByAddress;
  struct InAll;
  using AddressHook = boost::intrusive::list_base_hook<boost::intrusive::tag<ByAddress>>;
  using AllHook = boost::intrusive::list_base_hook<boost::intrusive::tag<InAll>>;
  struct Entry;
  // Never-posted sessions, oldest first (a start appends).
  template <class Hook>
  using NeverPosted = boost::intrusive::list<Entry, boost::intrusive::base_hook<Hook>,
                                             boost::intrusive::constant_time_size<false>>;
  struct AddressState {
    std::size_t live = 0;
    NeverPosted<AddressHook> never_posted;
  };
  using Addresses = std::map<std::string, AddressState, std::less<>>;
  // Linked into both never-posted lists until the session is posted to.
  struct Entry : AddressHook, AllHook {
    std::shared_ptr<TIWApplication> session;
    Addresses::iterator address;
    Clock::time_point started;
    bool Posted() const { return !static_cast<const AllHook&>(*this).is_linked(); }
  };
  // Orders keys that point at IDs by the IDs, and looks them up by any ID text.
  struct ById {
    using is_transparent = void;
    bool operator()(const std::string* a, const std::string* b) const { return *a < *b; }
    bool operator()(const std::string* a, std::string_view b) const { return *a < b; }
    bool operator()(std::string_view a, const std::string* b) const { return a < *b; }
  };
  // Keyed by the session's AppID(), which lives as long as the entry holds the session.
  using Entries = std::map<const std::string*, Entry, ById>;

  // Takes the entry out of every index and returns its session.
  std::shared_ptr<TIWApplication> EraseLocked(Entries::iterator it) REQUIRES(mu_);
  // Takes the entry out of both never-posted lists.
  void UnlinkNeverPosted(Entry& entry) REQUIRES(mu_);
  // Evicts into `evicted` the oldest idle session of `never_posted`, marked ended; false
  // when each is busy or there is none.
  template <class Hook>
  bool EvictOldestLocked(const NeverPosted<Hook>& never_posted,
                         std::vector<std::shared_ptr<TIWApplication>>& evicted) REQUIRES(mu_);

  const Budget budget_;
  // Before any session's mutex (clang checks the order with -Wthread-safety-beta).
  mutable Mutex mu_ ACQUIRED_BEFORE(TIWApplication::mu_);
  Entries sessions_ GUARDED_BY(mu_);
  Addresses addresses_ GUARDED_BY(mu_);
  NeverPosted<AllHook> never_posted_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace acesso
