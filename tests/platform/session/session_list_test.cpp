#include "platform/session/session_list.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace acesso {
namespace {

// Whether another thread can take the session's lock right now.
bool FreeElsewhere(TIWApplication& session) {
  return std::async(std::launch::async,
                    [&session] {
                      if (!session.Lock().TryLock()) return false;
                      session.Lock().Unlock();
                      return true;
                    })
      .get();
}

constexpr std::string_view kAddress = "192.0.2.1";

class SessionListTest : public ::testing::Test {
 protected:
  std::shared_ptr<TIWApplication> NewSession(std::string id) {
    return std::make_shared<TIWApplication>(registry_, std::move(id), BrowserKind{}, 10,
                                            Clock::time_point{});
  }

  ProgramRegistry registry_;
  SessionList list_{SessionList::Budget{100, 100}};
};

TEST_F(SessionListTest, InsertHandsBackTheNewSessionsLockAndNothingOtherwise) {
  const auto first = NewSession("a");
  {
    SessionList::Insertion inserted = list_.Insert(first, kAddress, Clock::time_point{});
    EXPECT_EQ(inserted.result, SessionList::InsertResult::kInserted);
    EXPECT_TRUE(inserted.lock.OwnsLock());
    EXPECT_FALSE(FreeElsewhere(*first));
    // Findable while its start still runs, by a request that holds no session lock.
    EXPECT_EQ(std::async(std::launch::async, [&] { return list_.Find("a"); }).get(), first);
  }
  EXPECT_TRUE(FreeElsewhere(*first)) << "the guard's end is the lock's end";

  const auto same_id = NewSession("a");
  SessionList::Insertion taken = list_.Insert(same_id, kAddress, Clock::time_point{});
  EXPECT_EQ(taken.result, SessionList::InsertResult::kIdTaken);
  EXPECT_FALSE(taken.lock.OwnsLock());
  EXPECT_TRUE(FreeElsewhere(*same_id));
  EXPECT_EQ(list_.Find("a"), first);

  EXPECT_EQ(list_.TakeAll(/*close=*/true).size(), 1u);
  const auto late = NewSession("b");
  SessionList::Insertion closed = list_.Insert(late, kAddress, Clock::time_point{});
  EXPECT_EQ(closed.result, SessionList::InsertResult::kClosed);
  EXPECT_FALSE(closed.lock.OwnsLock());
  EXPECT_EQ(list_.Count(), 0u);
}

TEST_F(SessionListTest, ALockHeldByAnInsertIsReleasedWhenItsOwnerFails) {
  const auto session = NewSession("a");
  try {
    SessionList::Insertion inserted = list_.Insert(session, kAddress, Clock::time_point{});
    ASSERT_EQ(inserted.result, SessionList::InsertResult::kInserted);
    throw std::runtime_error("the start failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(FreeElsewhere(*session));
  // Expiry only tries the lock: a session left locked would never expire.
  EXPECT_EQ(list_.TakeExpired(Clock::time_point{} + std::chrono::minutes(10)).size(), 1u);
}

// Sessions a..d from one address, then e from another; budgets of 3 per address and 4 in
// all. Which session makes room, or none, decides the outcome.
TEST(SessionListBudget, EvictsTheOldestNeverPostedIdleSessionOrRefuses) {
  struct Case {
    std::string_view label;
    std::vector<std::string> posted;  // sessions posted to before the starts past a budget
    std::string busy;                 // a session whose lock is held meanwhile
    std::string_view address;         // of the new start
    SessionList::InsertResult result;
    std::string evicted;  // "" for none
  };
  const Case kCases[] = {
      {"own oldest makes room", {}, "", "192.0.2.1", SessionList::InsertResult::kInserted, "a"},
      {"a posted one stays", {"a"}, "", "192.0.2.1", SessionList::InsertResult::kInserted, "b"},
      {"a busy one stays", {}, "a", "192.0.2.1", SessionList::InsertResult::kInserted, "b"},
      {"all posted: refused",
       {"a", "b", "c"},
       "",
       "192.0.2.1",
       SessionList::InsertResult::kAddressFull,
       ""},
      {"total: oldest of all", {}, "", "198.51.100.7", SessionList::InsertResult::kInserted, "a"},
      // The new start's address loses its record with its only session, and gets a new one.
      {"total: the only one of its address",
       {"a", "b", "c"},
       "",
       "198.51.100.7",
       SessionList::InsertResult::kInserted,
       "e"},
      {"total: all posted",
       {"a", "b", "c", "e"},
       "",
       "198.51.100.8",
       SessionList::InsertResult::kServerFull,
       ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    ProgramRegistry registry;
    SessionList list(SessionList::Budget{3, 4});
    std::map<std::string, std::shared_ptr<TIWApplication>> made;
    const auto start = [&](const std::string& id, std::string_view address) {
      made[id] =
          std::make_shared<TIWApplication>(registry, id, BrowserKind{}, 10, Clock::time_point{});
      return list.Insert(made[id], address, Clock::time_point{});
    };
    for (const std::string id : {"a", "b", "c"}) {
      ASSERT_EQ(start(id, kAddress).result, SessionList::InsertResult::kInserted);
    }
    const bool total_case = c.address != kAddress;
    if (total_case) {
      ASSERT_EQ(start("e", "198.51.100.7").result, SessionList::InsertResult::kInserted);
    }
    for (const std::string& id : c.posted) ASSERT_EQ(list.FindPosted(id), made[id]);
    const std::size_t before = list.Count();
    // A running request holds the busy session's lock on a thread of its own, as the server's
    // would: this thread then takes the list's lock and sessions' locks only in their order.
    std::binary_semaphore held{0}, release{0};
    std::optional<std::jthread> busy;
    if (!c.busy.empty()) {
      busy.emplace([&held, &release, session = made[c.busy]] {
        MutexLock lock(session->Lock());
        held.release();
        release.acquire();
      });
      held.acquire();
    }

    SessionList::Insertion inserted = start("n", c.address);
    const bool owned = inserted.lock.OwnsLock();
    inserted.lock = {};  // before the list is asked again: list, then session, never back
    if (busy) {
      release.release();
      busy.reset();
    }
    EXPECT_EQ(inserted.result, c.result);
    EXPECT_EQ(owned, c.result == SessionList::InsertResult::kInserted);
    if (c.evicted.empty()) {
      EXPECT_TRUE(inserted.evicted.empty());
      EXPECT_EQ(list.Count(), before);
    } else {
      ASSERT_EQ(inserted.evicted.size(), 1u);
      EXPECT_EQ(inserted.evicted[0], made[c.evicted]);
      EXPECT_EQ(list.Find(c.evicted), nullptr);
      EXPECT_EQ(list.Count(), before);
    }
  }
}

TEST(SessionListBudget, ANeverPostedSessionExpiresAfterAMinuteAPostedOneAtItsTimeout) {
  ProgramRegistry registry;
  SessionList list(SessionList::Budget{100, 100});
  const Clock::time_point t0{};
  const auto never = std::make_shared<TIWApplication>(registry, "never", BrowserKind{}, 10, t0);
  const auto posted = std::make_shared<TIWApplication>(registry, "posted", BrowserKind{}, 10, t0);
  ASSERT_EQ(list.Insert(never, kAddress, t0).result, SessionList::InsertResult::kInserted);
  ASSERT_EQ(list.Insert(posted, kAddress, t0).result, SessionList::InsertResult::kInserted);
  ASSERT_EQ(list.FindPosted("posted"), posted);

  EXPECT_TRUE(list.TakeExpired(t0 + std::chrono::seconds(59)).empty());
  const auto first = list.TakeExpired(t0 + std::chrono::seconds(60));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], never);
  {
    MutexLock lock(never->Lock());
    EXPECT_TRUE(never->Ended());
  }
  EXPECT_TRUE(list.TakeExpired(t0 + std::chrono::minutes(9)).empty());
  EXPECT_EQ(list.TakeExpired(t0 + std::chrono::minutes(10)).size(), 1u);
  EXPECT_EQ(list.Count(), 0u);
}

}  // namespace
}  // namespace acesso
