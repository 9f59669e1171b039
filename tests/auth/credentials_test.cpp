#include "auth/credentials.h"

#include <gtest/gtest.h>

#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "tests/auth/temp_dir.h"

namespace acesso {
namespace {

constexpr std::string_view kClient = "192.0.2.10";

// What the host does at start-up, twice over the same program directory: the second start
// keeps the first one's user and key.
TEST(Credentials, StartUpInProgramDirectory) {
  testing::TempDir dir;
  std::string admin_password;
  std::string sealed;
  {
    std::unique_ptr<StoredCredentials> opened = OpenCredentials(dir.path());
    std::optional<std::string> first = CreateFirstUser(opened->Users());
    ASSERT_TRUE(first.has_value());
    admin_password = *first;

    CredentialStore& credentials = *opened;  // as the pages see it
    EXPECT_TRUE(credentials.Check("admin", admin_password, kClient).accepted);
    EXPECT_FALSE(credentials.Check("admin", admin_password + "x", kClient).accepted);
    EXPECT_FALSE(credentials.Check("maria", admin_password, kClient).accepted);
    sealed = credentials.SealPassword("admin", admin_password);
    EXPECT_EQ(credentials.OpenPassword("admin", sealed), admin_password);
    EXPECT_EQ(credentials.OpenPassword("maria", sealed), std::nullopt);
    EXPECT_EQ(credentials.OpenPassword("admin", "adulterado"), std::nullopt);
  }
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "acesso.db"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "acesso.key"));

  std::unique_ptr<StoredCredentials> reopened = OpenCredentials(dir.path());
  EXPECT_EQ(CreateFirstUser(reopened->Users()), std::nullopt);
  EXPECT_TRUE(reopened->Check("admin", admin_password, kClient).accepted);
  EXPECT_EQ(reopened->OpenPassword("admin", sealed), admin_password) << "cookies outlive a restart";
}

// The throttle in front of the hashing: past the threshold an address gets no hash at all, a
// guessed name stays open to its user from elsewhere, and the window's end lifts it all.
TEST(Credentials, ThrottledAttemptsAreRefusedWithoutHashing) {
  using namespace std::chrono_literals;
  testing::TempDir dir;
  ManualClock clock;
  StoredCredentials::Options options;
  options.clock = &clock;  // defaults otherwise: 5 failures a minute, 1 s doubling, 3 s per name
  std::unique_ptr<StoredCredentials> credentials = OpenCredentials(dir.path(), options);
  credentials->Users().Add("maria", "certa");
  const PasswordHasher& hasher = credentials->Users().Hasher();
  constexpr std::string_view kGuesser = "198.51.100.4";

  for (int i = 0; i < 5; ++i) {
    const LoginResult result = credentials->Check("maria", "errada", kGuesser);
    EXPECT_FALSE(result.accepted);
    EXPECT_EQ(result.answer_delay, 0ms);
  }
  const std::uint64_t hashed = hasher.Runs();
  // The right password too: the address is throttled, whatever it sends.
  for (const std::string_view password : {"errada", "certa"}) {
    SCOPED_TRACE(password);
    const LoginResult result = credentials->Check("maria", password, kGuesser);
    EXPECT_FALSE(result.accepted);
    EXPECT_GE(result.answer_delay, 1s);
  }
  EXPECT_FALSE(credentials->Check("jose", "certa", kGuesser).accepted) << "any name";
  EXPECT_EQ(hasher.Runs(), hashed) << "no hash for a throttled address";

  const LoginResult elsewhere = credentials->Check("maria", "certa", "192.0.2.20");
  EXPECT_TRUE(elsewhere.accepted);
  EXPECT_GT(elsewhere.answer_delay, 0ms);
  EXPECT_LE(elsewhere.answer_delay, LoginLimits::kDefaultMaxNameDelay);
  EXPECT_EQ(hasher.Runs(), hashed + 1);

  clock.Advance(LoginLimits::kDefaultWindow + 1s);
  const LoginResult later = credentials->Check("maria", "certa", kGuesser);
  EXPECT_TRUE(later.accepted);
  EXPECT_EQ(later.answer_delay, 0ms);
  EXPECT_EQ(credentials->HashGate().Entered(), 7u) << "every checked attempt took a place";
}

}  // namespace
}  // namespace acesso
