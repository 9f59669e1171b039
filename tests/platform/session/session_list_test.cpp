#include "platform/session/session_list.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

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

class SessionListTest : public ::testing::Test {
 protected:
  std::shared_ptr<TIWApplication> NewSession(std::string id) {
    return std::make_shared<TIWApplication>(registry_, std::move(id), BrowserKind{}, 10,
                                            Clock::time_point{});
  }

  ProgramRegistry registry_;
  SessionList list_;
};

TEST_F(SessionListTest, InsertHandsBackTheNewSessionsLockAndNothingOtherwise) {
  const auto first = NewSession("a");
  {
    SessionList::Insertion inserted = list_.Insert(first);
    EXPECT_EQ(inserted.result, SessionList::InsertResult::kInserted);
    EXPECT_TRUE(inserted.lock.OwnsLock());
    EXPECT_FALSE(FreeElsewhere(*first));
    // Findable while its start still runs, by a request that holds no session lock.
    EXPECT_EQ(std::async(std::launch::async, [&] { return list_.Find("a"); }).get(), first);
  }
  EXPECT_TRUE(FreeElsewhere(*first)) << "the guard's end is the lock's end";

  const auto same_id = NewSession("a");
  SessionList::Insertion taken = list_.Insert(same_id);
  EXPECT_EQ(taken.result, SessionList::InsertResult::kIdTaken);
  EXPECT_FALSE(taken.lock.OwnsLock());
  EXPECT_TRUE(FreeElsewhere(*same_id));
  EXPECT_EQ(list_.Find("a"), first);

  EXPECT_EQ(list_.TakeAll(/*close=*/true).size(), 1u);
  const auto late = NewSession("b");
  SessionList::Insertion closed = list_.Insert(late);
  EXPECT_EQ(closed.result, SessionList::InsertResult::kClosed);
  EXPECT_FALSE(closed.lock.OwnsLock());
  EXPECT_EQ(list_.Count(), 0u);
}

TEST_F(SessionListTest, ALockHeldByAnInsertIsReleasedWhenItsOwnerFails) {
  const auto session = NewSession("a");
  try {
    SessionList::Insertion inserted = list_.Insert(session);
    ASSERT_EQ(inserted.result, SessionList::InsertResult::kInserted);
    throw std::runtime_error("the start failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(FreeElsewhere(*session));
  // Expiry only tries the lock: a session left locked would never expire.
  EXPECT_EQ(list_.TakeExpired(Clock::time_point{} + std::chrono::minutes(10)).size(), 1u);
}

}  // namespace
}  // namespace acesso
