#include "platform/forms/shared_text.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace acesso {
namespace {

TEST(SharedText, CopiesShareOneBufferThatOutlivesTheOriginal) {
  const std::string long_text(100, 'x');  // past any small-string buffer
  auto original = std::make_unique<SharedText>(long_text);
  const SharedText copy = *original;
  EXPECT_EQ(copy.Text().data(), original->Text().data());
  original.reset();
  EXPECT_EQ(copy, long_text);
}

// Every control holds several of these: one pointer each, and none for an empty text.
TEST(SharedText, IsOnePointer) { EXPECT_EQ(sizeof(SharedText), sizeof(void*)); }

TEST(SharedText, AssigningChangesOnlyThatCopy) {
  SharedText a = "crAuto";
  SharedText b = a;
  b = std::string("verdana");
  EXPECT_EQ(a, "crAuto");
  EXPECT_EQ(b, "verdana");
  a = b;
  EXPECT_EQ(a.Text().data(), b.Text().data());
  SharedText moved = std::move(a);
  EXPECT_EQ(moved, "verdana");
}

TEST(SharedText, EmptyTextIsEmptyHoweverMade) {
  for (const SharedText& t : {SharedText(), SharedText(""), SharedText(std::string())}) {
    EXPECT_TRUE(t.Empty());
    EXPECT_EQ(t, "");
  }
  EXPECT_FALSE(SharedText("a").Empty());
  std::ostringstream out;
  out << SharedText("São Paulo");
  EXPECT_EQ(out.str(), "São Paulo");
}

// Pages clone their prototypes on many threads at once and free them on others.
TEST(SharedText, CopiesMadeAndFreedOnManyThreadsKeepTheText) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 5'000;
  const std::string text = "edtUsuario, copied by every new page of its class";
  auto prototype = std::make_unique<SharedText>(text);
  std::vector<SharedText> handed_over(kThreads, *prototype);
  std::vector<int> mismatches(kThreads, 0);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const SharedText mine = std::move(handed_over[static_cast<std::size_t>(t)]);
        for (int i = 0; i < kRounds; ++i) {
          std::vector<SharedText> copies(3, mine);
          if (copies[2] != text) ++mismatches[static_cast<std::size_t>(t)];
        }
      });
    }
    prototype.reset();  // the threads' copies now hold the only references
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[static_cast<std::size_t>(t)], 0);
}

}  // namespace
}  // namespace acesso
