/*
 * Checks random ids by length, alphabet and distinctness, since their content cannot be predicted,
 * and the base64url encoder beneath that format by exact pairs of input and output.
 */
#include "platform/core/ids.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

namespace acesso {
namespace {

bool IsUrlSafe(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

TEST(NewRandomId, LengthAndAlphabet) {
  struct Case {
    std::size_t bytes, chars;
  };
  // Without padding, n bytes take 4n/3 characters rounded up: 16 bytes give 21.3, so 22, and 32
  // give 43. 18 divides by 3, so its 24 characters leave no spare bits.
  constexpr Case kCases[] = {{16, 22}, {18, 24}, {32, 43}, {1, 2}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.bytes);
    const std::string id = NewRandomId(c.bytes);
    EXPECT_EQ(id.size(), c.chars);
    for (const char ch : id) EXPECT_TRUE(IsUrlSafe(ch)) << id;
  }
}

TEST(NewRandomId, DefaultIdsAreDistinctAndUseTheWholeAlphabet) {
  constexpr int kCount = 2000;
  std::set<std::string> ids;
  std::set<char> seen;
  for (int i = 0; i < kCount; ++i) {
    const std::string id = NewRandomId();
    ASSERT_EQ(id.size(), 24u);
    ids.insert(id);
    seen.insert(id.begin(), id.end());
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCount));
  // 48,000 characters drawn from 64: a missing one means the encoding is not base64url.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Base64Url, EncodesWithTheUrlSafeAlphabetAndNoPadding) {
  struct Case {
    std::string_view bytes, text;
  };
  const Case kCases[] = {
      {"", ""},        {"f", "Zg"},        {"fo", "Zm8"},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xFB\xFF", "-_8"},  // "+/8=" in plain base64
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // The length travels beside the pointer, so the empty row passes zero bytes and no terminator
    // is needed.
    const auto* data = reinterpret_cast<const unsigned char*>(c.bytes.data());
    EXPECT_EQ(Base64Url({data, c.bytes.size()}), c.text);
  }
}

}  // namespace
}  // namespace acesso
