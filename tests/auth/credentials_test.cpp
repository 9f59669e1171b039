#include "auth/credentials.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/core/mutex.h"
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
    EXPECT_TRUE(credentials.Check("admin", admin_password, kClient).Accepted());
    EXPECT_FALSE(credentials.Check("admin", admin_password + "x", kClient).Accepted());
    EXPECT_FALSE(credentials.Check("maria", admin_password, kClient).Accepted());
    sealed = credentials.SealPassword("admin", admin_password);
    EXPECT_EQ(credentials.OpenPassword("admin", sealed), admin_password);
    EXPECT_EQ(credentials.OpenPassword("maria", sealed), std::nullopt);
    EXPECT_EQ(credentials.OpenPassword("admin", "adulterado"), std::nullopt);
    EXPECT_TRUE(credentials.CouldBeSealedPassword(sealed));
    EXPECT_FALSE(credentials.CouldBeSealedPassword("adulterado"));
  }
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "acesso.db"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "acesso.key"));

  std::unique_ptr<StoredCredentials> reopened = OpenCredentials(dir.path());
  EXPECT_EQ(CreateFirstUser(reopened->Users()), std::nullopt);
  EXPECT_TRUE(reopened->Check("admin", admin_password, kClient).Accepted());
  EXPECT_EQ(reopened->OpenPassword("admin", sealed), admin_password) << "cookies outlive a restart";
}

// Several instances behind a load balancer: the user database and the key named, not found in
// the program directory.
TEST(Credentials, PlacesNameTheDatabaseAndTheKeyFile) {
  testing::TempDir program_dir;
  testing::TempDir shared;
  const CredentialPlaces places{"sqlite:" + (shared.path() / "usuarios.db").string(),
                                shared.path() / "chave.key"};
  std::string sealed;
  std::string password;
  {
    std::unique_ptr<StoredCredentials> first = OpenCredentials(program_dir.path(), places);
    password = CreateFirstUser(first->Users()).value_or("");
    ASSERT_FALSE(password.empty());
    sealed = first->SealPassword("admin", password);
  }
  EXPECT_TRUE(std::filesystem::exists(shared.path() / "usuarios.db"));
  EXPECT_TRUE(std::filesystem::exists(shared.path() / "chave.key"));
  EXPECT_TRUE(std::filesystem::is_empty(program_dir.path()));

  testing::TempDir other_program_dir;
  std::unique_ptr<StoredCredentials> second = OpenCredentials(other_program_dir.path(), places);
  EXPECT_EQ(CreateFirstUser(second->Users()), std::nullopt);
  EXPECT_TRUE(second->Check("admin", password, "192.0.2.1").Accepted());
  EXPECT_EQ(second->OpenPassword("admin", sealed), password) << "one key for every instance";
}

TEST(Credentials, DatabaseThatCannotBeOpenedIsAnErrorThatHidesItsPassword) {
  struct Case {
    std::string database;
    std::string message_start;
  };
  const Case kCases[] = {
      {"mysql://acesso:segredo-1@127.0.0.1/acesso", "banco de dados desconhecido: "},
      {"sqlite:", "banco de dados desconhecido: "},
      {"acesso.db", "banco de dados desconhecido: "},
      // Port 1: nothing listens there, so the connection is refused at once.
      {"postgresql://acesso:segredo-1@127.0.0.1:1/acesso",
       "não foi possível abrir o banco de dados: postgresql://acesso@127.0.0.1:1/acesso: "},
      // libpq quotes what it cannot decode.
      {"postgresql://acesso:segredo%zz1@127.0.0.1:1/acesso",
       "não foi possível abrir o banco de dados: postgresql://acesso@127.0.0.1:1/acesso: "},
      {"postgresql://acesso@127.0.0.1:1/acesso?password=segredo%zz1",
       "não foi possível abrir o banco de dados: postgresql://acesso@127.0.0.1:1/acesso: "},
      {"postgres://127.0.0.1:1/acesso?password=segredo-1&connect_timeout=5",
       "não foi possível abrir o banco de dados: "
       "postgres://127.0.0.1:1/acesso?connect_timeout=5: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.database);
    testing::TempDir dir;
    try {
      OpenCredentials(dir.path(), {c.database, {}});
      ADD_FAILURE() << "opened";
    } catch (const Error& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << message;
      EXPECT_EQ(message.find("segredo"), std::string::npos) << message;
    }
  }
}

// The throttle in front of the hashing: past the threshold a pair gets no hash at all and is
// told how long to wait, the address's other names are checked at once, a guessed name stays
// open to its user from elsewhere, and the window's end lifts it all.
TEST(Credentials, ThrottledAttemptsAreRefusedWithoutHashing) {
  using namespace std::chrono_literals;
  testing::TempDir dir;
  ManualClock clock;
  StoredCredentials::Options options;
  options.clock = &clock;  // defaults otherwise: 5 a minute per pair, 1 s doubling, 3 s per name
  std::unique_ptr<StoredCredentials> credentials = OpenCredentials(dir.path(), {}, options);
  credentials->Users().Add("maria", "certa");
  credentials->Users().Add("jose", "dele");
  const PasswordHasher& hasher = credentials->Users().Hasher();
  constexpr std::string_view kGuesser = "198.51.100.4";

  for (int i = 0; i < 5; ++i) {
    const LoginResult result = credentials->Check("maria", "errada", kGuesser);
    EXPECT_EQ(result.outcome, LoginResult::Outcome::kRefused);
    EXPECT_EQ(result.answer_delay, 0ms);
  }
  const std::uint64_t hashed = hasher.Runs();
  clock.Advance(20s);
  // The right password too: the pair is throttled, whatever it sends.
  for (const std::string_view password : {"errada", "certa"}) {
    SCOPED_TRACE(password);
    const LoginResult result = credentials->Check("maria", password, kGuesser);
    EXPECT_EQ(result.outcome, LoginResult::Outcome::kThrottled);
    EXPECT_GE(result.answer_delay, 1s);
    EXPECT_GT(result.retry_after, 0s);
    EXPECT_LE(result.retry_after, 40s) << "the failures leave the window 40 s from now";
  }
  EXPECT_EQ(hasher.Runs(), hashed) << "no hash for a throttled pair";

  const LoginResult colleague = credentials->Check("jose", "dele", kGuesser);
  EXPECT_TRUE(colleague.Accepted()) << "another name from the same address";
  EXPECT_EQ(colleague.answer_delay, 0ms);

  const LoginResult elsewhere = credentials->Check("maria", "certa", "192.0.2.20");
  EXPECT_TRUE(elsewhere.Accepted());
  EXPECT_GT(elsewhere.answer_delay, 0ms);
  EXPECT_LE(elsewhere.answer_delay, LoginLimits::kDefaultMaxNameDelay);
  EXPECT_EQ(hasher.Runs(), hashed + 2);

  clock.Advance(LoginLimits::kDefaultWindow);
  const LoginResult later = credentials->Check("maria", "certa", kGuesser);
  EXPECT_TRUE(later.Accepted());
  EXPECT_EQ(later.answer_delay, 0ms);
  EXPECT_EQ(hasher.Runs(), hashed + 3) << "every checked attempt took a place, and only those";
}

// The login path's one gate is the hasher's, in the round of each attempt's client address: a
// flood of attempts from one address leaves another its turn after at most one of the flood's
// checks, where a queue in arrival order would make it wait behind all of them.
TEST(Credentials, AFloodFromOneAddressLeavesAnotherItsTurns) {
  constexpr int kFlood = 4;
  constexpr int kOwnLogins = 2;
  constexpr int kMaxFloodRounds = 30;  // bounds the flood should the other address never finish
  testing::TempDir dir;
  StoredCredentials::Options options;
  options.throttle.pair_threshold = options.throttle.address_threshold =
      options.throttle.name_threshold = 1'000'000;  // the throttle out of the way
  options.hash_concurrency = 1;
  std::unique_ptr<StoredCredentials> credentials = OpenCredentials(dir.path(), {}, options);
  credentials->Users().Add("maria", "certa");
  const PasswordHasher& hasher = credentials->Users().Hasher();
  Mutex mu;
  std::string order;  // 'f' for the flood's checks, 'o' for the other address's, as they end
  std::atomic<bool> done{false};
  {
    std::vector<std::jthread> flood;
    for (int t = 0; t < kFlood; ++t) {
      flood.emplace_back([&] {
        for (int r = 0; r < kMaxFloodRounds && !done; ++r) {
          EXPECT_FALSE(credentials->Check("maria", "errada", "198.51.100.4").Accepted());
          MutexLock lock(mu);
          order += 'f';
        }
      });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (hasher.Waiting() < kFlood - 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (hasher.Waiting() < kFlood - 1) {
      done = true;
      FAIL() << "the flood never queued";
    }
    for (int r = 0; r < kOwnLogins; ++r) {
      EXPECT_TRUE(credentials->Check("maria", "certa", kClient).Accepted());
      MutexLock lock(mu);
      order += 'o';
    }
    done = true;
  }
  MutexLock lock(mu);
  SCOPED_TRACE(order);
  const std::size_t first = order.find('o');
  ASSERT_NE(first, std::string::npos);
  const std::size_t second = order.find('o', first + 1);
  ASSERT_NE(second, std::string::npos);
  // One more than the one check in between stands for an end told late by a descheduled thread.
  EXPECT_LE(second - first - 1, 2u);
}

}  // namespace
}  // namespace acesso
