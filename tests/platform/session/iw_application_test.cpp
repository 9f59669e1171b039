/*
 * Drives one session object directly to pin how it orders its pages, hands out its messages and
 * frees what it owns. Each test builds a session on the stack and holds its lock through a guard
 * declared after it, so the lock is released before the session is destroyed.
 */
#include "platform/session/iw_application.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/test_page.h"

namespace acesso {
namespace {

using test::TTestPage;

// Records how many test pages were still alive when the session freed it.
class TOrderProbe : public TIWUserSessionBase {
 public:
  explicit TOrderProbe(int* pages_alive_at_free) : out_(pages_alive_at_free) {}
  ~TOrderProbe() override { *out_ = TTestPage::live.load(); }

 private:
  int* out_;
};

class TIWApplicationTest : public ::testing::Test {
 protected:
  ProgramRegistry registry_;
};

TEST_F(TIWApplicationTest, ShowAppendsOnceAndSizesToTheKeptWindow) {
  TIWApplication session(registry_, "id", BrowserKind{}, 10, Clock::time_point{});
  MutexLock lock(session.Lock());
  TTestPage& first = TIWAppForm::CreateForm<TTestPage>(&session);
  first.Show();
  session.SetWindowSize(1024, 700);
  EXPECT_EQ(first.ClientWidth, 1024);

  // Created after the size was set, so the width and height checked below can only come from the
  // size the session kept.
  TTestPage& second = TIWAppForm::CreateForm<TTestPage>(&session);
  EXPECT_EQ(session.ActiveForm(), &first);  // created is not shown
  second.Show();
  second.Show();  // already the last: not appended again
  EXPECT_EQ(session.ActiveForm(), &second);
  EXPECT_EQ(session.ShownFormCount(), 2u);
  EXPECT_EQ(session.OwnedFormCount(), 2u);
  EXPECT_EQ(second.ClientWidth, 1024);
  EXPECT_EQ(second.ClientHeight, 700);
}

TEST_F(TIWApplicationTest, MessagesAreTakenOnceInOrder) {
  TIWApplication session(registry_, "id", BrowserKind{}, 10, Clock::time_point{});
  MutexLock lock(session.Lock());
  session.ShowMessage("one");
  session.ShowMessage("two\nlines");
  EXPECT_THAT(session.TakeMessages(), ::testing::ElementsAre("one", "two\nlines"));
  EXPECT_TRUE(session.TakeMessages().empty());
}

TEST_F(TIWApplicationTest, CloseFreesDataThenEveryOwnedPage) {
  const int pages_before = TTestPage::live.load();
  // No count of live pages is -1, so a probe that was never destroyed fails the check below.
  int pages_alive_when_data_freed = -1;
  {
    TIWApplication session(registry_, "id", BrowserKind{}, 10, Clock::time_point{});
    MutexLock lock(session.Lock());
    session.SetData(std::make_unique<TOrderProbe>(&pages_alive_when_data_freed));
    TIWAppForm::CreateForm<TTestPage>(&session).Show();
    TIWAppForm::CreateForm<TTestPage>(&session);  // owned, never shown
    ASSERT_EQ(TTestPage::live.load(), pages_before + 2);

    session.Close();
    // Both pages, shown and unshown, were still alive when the probe's destructor ran.
    EXPECT_EQ(pages_alive_when_data_freed, pages_before + 2);
    EXPECT_EQ(TTestPage::live.load(), pages_before);
    EXPECT_EQ(session.Data(), nullptr);
    EXPECT_EQ(session.ActiveForm(), nullptr);
    EXPECT_TRUE(session.Ended());
  }
  // The session's destructor has now run after Close() and must not have moved the count again.
  EXPECT_EQ(TTestPage::live.load(), pages_before);
}

}  // namespace
}  // namespace acesso
