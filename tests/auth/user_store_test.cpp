/*
 * Puts every back end through one contract for storing, checking and replacing users and
 * passwords. The fixture makes a fresh database for each test, and Open gives one or more stores
 * over it, so two stores in one test stand for two processes sharing the data. Most checks go
 * through the store; InsertAsGiven and RawHash go past it where the row itself matters. The
 * threaded tests only gather results in atomics or in a slot per thread, and the main thread
 * asserts on them once the threads have been joined.
 */
#include "auth/user_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include "platform/core/error.h"
#include "tests/auth/user_store_suite.h"

namespace acesso::testing {
namespace {

// Instantiated by the back ends' test files, each in the test program that reaches its server.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(UserStoreTest);

TEST_P(UserStoreTest, AddsVerifiesListsAndRemoves) {
  std::unique_ptr<UserStore> opened = Open();
  UserStore& store = *opened;
  EXPECT_EQ(store.Count(), 0);
  store.Add("maria", "segredo da maria");
  store.Add("Zé", "senha do zé");
  store.Add("joão", " ");  // blanks are a password like any other

  // Bytes decide the order, not the alphabet: "Z" is 0x5A, before "j" (0x6A) and "m" (0x6D). A
  // back end that sorts by a language's collation would put "Zé" last and fail here.
  EXPECT_EQ(store.List(), (std::vector<std::string>{"Zé", "joão", "maria"})) << "byte order";
  EXPECT_EQ(store.Count(), 3);
  EXPECT_TRUE(store.Verify("maria", "segredo da maria"));
  EXPECT_TRUE(store.Verify("joão", " "));
  EXPECT_FALSE(store.Verify("maria", "senha do zé"));  // another user's password
  EXPECT_FALSE(store.Verify("Maria", "segredo da maria"));
  EXPECT_FALSE(store.Verify("ninguém", "segredo da maria"));

  store.Remove("maria");
  EXPECT_FALSE(store.Verify("maria", "segredo da maria"));
  EXPECT_EQ(store.List(), (std::vector<std::string>{"Zé", "joão"}));
}

// Each case must throw Error with exactly the given message, and together they must leave the
// store as it was. A different exception type is not caught by the loop, so it ends the test and
// the later cases do not run.
TEST_P(UserStoreTest, RefusesBadChanges) {
  std::unique_ptr<UserStore> opened = Open();
  UserStore& store = *opened;
  // The only row the cases start from: the duplicate and the refused new passwords need it to
  // exist, the "unknown" cases need "jose" to be absent.
  store.Add("maria", "senha");
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string message;
  };
  const Case kCases[] = {
      {"duplicate", [&] { store.Add("maria", "outra"); }, "o usuário \"maria\" já existe."},
      {"unknown", [&] { store.Remove("jose"); }, "usuário \"jose\" não encontrado."},
      {"empty name", [&] { store.Add("", "senha"); }, "nome de usuário vazio."},
      {"remove empty name", [&] { store.Remove(""); }, "nome de usuário vazio."},
      {"remove broken UTF-8", [&] { store.Remove("a\xC3"); },
       "o nome de usuário não é UTF-8 válido."},
      {"empty password", [&] { store.Add("ana", ""); }, "senha vazia."},
      {"long password", [&] { store.Add("ana", std::string(kMaxPasswordBytes + 1, 'x')); },
       "a senha tem mais de 1024 bytes."},
      {"first user with an empty password", [&] { store.AddIfNone("ana", ""); }, "senha vazia."},
      {"new password for an unknown user", [&] { store.SetPassword("jose", "nova"); },
       "usuário \"jose\" não encontrado."},
      {"new password for an empty name", [&] { store.SetPassword("", "nova"); },
       "nome de usuário vazio."},
      {"new password for broken UTF-8", [&] { store.SetPassword("a\xC3", "nova"); },
       "o nome de usuário não é UTF-8 válido."},
      {"empty new password", [&] { store.SetPassword("maria", ""); }, "senha vazia."},
      {"long new password",
       [&] { store.SetPassword("maria", std::string(kMaxPasswordBytes + 1, 'x')); },
       "a senha tem mais de 1024 bytes."},
      {"stored name of an unknown user", [&] { store.StoredName("jose"); },
       "usuário \"jose\" não encontrado."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    try {
      c.change();
      // Reached only when the change returned normally, so a refusal that silently does nothing
      // fails too.
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Also shows that no refused Add or AddIfNone left an "ana" behind, which the next Add relies
  // on.
  EXPECT_EQ(store.List(), std::vector<std::string>{"maria"});
  EXPECT_TRUE(store.Verify("maria", "senha"))
      << "neither the duplicate nor a refused new password replaced the password";

  // The limit is inclusive: kMaxPasswordBytes bytes are accepted here, one more was refused above.
  store.Add("ana", std::string(kMaxPasswordBytes, 'x'));
  EXPECT_TRUE(store.Verify("ana", std::string(kMaxPasswordBytes, 'x')));
}

TEST_P(UserStoreTest, StoresOnlyArgon2idHashesOfProductionCost) {
  const std::string password = "Pa55-palavra-secreta";
  Open()->Add("maria", password);
  const std::string hash = database_->RawHash("maria");
  EXPECT_EQ(hash.find(password), std::string::npos);
  std::smatch m;
  // An assertion that stops the test, because the groups are read below. A hash that begins
  // "$argon2id$v=19$m=19456,t=2," gives 19456 and 2, and 19 * 1024 is 19456, so it just passes.
  // The groups point into `hash`, which therefore has to outlive them.
  ASSERT_TRUE(std::regex_search(hash, m, std::regex(R"(^\$argon2id\$v=19\$m=(\d+),t=(\d+),)")))
      << hash;
  EXPECT_GE(std::stoul(m[1]), 19u * 1024) << "memory in KiB";
  EXPECT_GE(std::stoul(m[2]), 2u) << "passes";
}

// The `user` command, or another instance, changes the users while the server runs.
TEST_P(UserStoreTest, SeesChangesMadeThroughAnotherConnection) {
  // This store stays open throughout, while each change goes through a temporary one that is
  // closed at the end of its statement. Verifying before the user exists matters: a store that
  // remembered the refusal would fail the next check.
  std::unique_ptr<UserStore> server = Open();
  EXPECT_FALSE(server->Verify("maria", "senha"));
  Open()->Add("maria", "senha");
  EXPECT_TRUE(server->Verify("maria", "senha"));
  Open()->SetPassword("maria", "nova senha");
  EXPECT_TRUE(server->Verify("maria", "nova senha"));
  EXPECT_FALSE(server->Verify("maria", "senha"));
  Open()->Remove("maria");
  EXPECT_FALSE(server->Verify("maria", "nova senha"));
  EXPECT_EQ(server->Count(), 0);
}

// Connection threads verify at once, more of them than the hasher's places, while the user
// list changes under them.
TEST_P(UserStoreTest, VerifiesFromManyThreads) {
  std::unique_ptr<UserStore> store = Open(3);
  store->Add("maria", "senha");
  constexpr int kThreads = 6;
  // Failures are counted rather than thrown on, because an exception that leaves a thread's
  // function ends the whole test program.
  std::atomic<int> wrong{0};
  std::atomic<int> failed{0};
  {
    // The vector's destructor joins the threads at the end of this block, so the counters are
    // final when they are read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        try {
          const bool right = store->Verify("maria", "senha");
          // Each thread tries its own wrong password, "senha0" to "senha5", so an answer mixed up
          // between concurrent verifications shows as a wrong result.
          const bool other = store->Verify("maria", "senha" + std::to_string(t));
          if (!right || other) ++wrong;
        } catch (const Error&) {
          ++failed;
        }
      });
    }
    threads.emplace_back([&] { store->Add("ana", "outra"); });
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_TRUE(store->Verify("ana", "outra"));
  EXPECT_LE(store->Hasher().PeakConcurrent(), 3u);
}

// Descriptors open in this process.
std::size_t OpenDescriptors() {
  // Reading the directory takes a descriptor of its own, which is listed as well. It is in both
  // counts the test takes, so it cancels out in the difference.
  return static_cast<std::size_t>(std::distance(
      std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

// The server keeps what the store declares out of its open-file limit: with every hash place
// and database connection in use, the store holds no more than that.
TEST_P(UserStoreTest, HoldsNoMoreDescriptorsThanItDeclares) {
  constexpr unsigned kHashConcurrency = 3;
  // Taken after the fixture has made the database and before the store is opened, so what the
  // database already holds is not charged to the store.
  const std::size_t before = OpenDescriptors();
  std::unique_ptr<UserStore> store = Open(kHashConcurrency);
  store->Add("maria", "senha");
  {
    std::vector<std::jthread> threads;
    // Eight threads compete for three hash places, and each also runs a query, so that places and
    // connections fill up together.
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        static_cast<void>(store->Verify("maria", "senha"));
        static_cast<void>(store->List());
      });
    }
  }
  // Counted with the threads gone but the store still alive, so this is what the store keeps open.
  // The subtraction is unsigned: fewer descriptors than before would wrap to a huge number and
  // fail the upper bound.
  const std::size_t held = OpenDescriptors() - before;
  EXPECT_GT(held, 0u);
  EXPECT_LE(held, store->MaxDescriptors());
  EXPECT_FALSE(store->Hasher().IdleWorkers().empty()) << "the workers' sockets were counted";
}

TEST_P(UserStoreTest, FirstUserOnlyWhenThereIsNoUser) {
  std::unique_ptr<UserStore> opened = Open();
  UserStore& store = *opened;
  const std::optional<std::string> password = CreateFirstUser(store);
  ASSERT_TRUE(password.has_value());
  // The alphabet below has 26 + 26 + 10 + 2 = 64 characters, so 16 of them carry at most 16 * 6 =
  // 96 bits.
  EXPECT_EQ(password->size(), 16u);
  EXPECT_EQ(password->find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos)
      << *password;
  EXPECT_EQ(store.List(), std::vector<std::string>{"admin"});
  EXPECT_TRUE(store.Verify("admin", *password));

  EXPECT_EQ(CreateFirstUser(store), std::nullopt);
  // With admin replaced by another user, this tells "no user at all" from "no user called admin":
  // only the first may create one.
  store.Remove("admin");
  store.Add("maria", "senha");
  EXPECT_EQ(CreateFirstUser(store), std::nullopt);
  EXPECT_FALSE(store.AddIfNone("admin", "senha"));
  EXPECT_EQ(store.List(), std::vector<std::string>{"maria"});
}

// Instances (or a start and a `user` command) opening a fresh database at the same moment:
// exactly one of them creates admin, and only that one has a password to show.
TEST_P(UserStoreTest, ManyOpenAFreshDatabaseAtOnceAndOneAdminIsMade) {
  constexpr int kOpeners = 8;
  // A starting gate: each thread adds itself and spins until all eight have arrived, so that the
  // openings overlap.
  std::atomic<int> ready{0};
  // Sized in advance and never grown; each thread writes only its own element, so no lock is
  // needed.
  std::vector<std::optional<std::string>> passwords(kOpeners);
  std::vector<std::string> errors(kOpeners);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kOpeners; ++t) {
      threads.emplace_back([&, t] {
        const auto i = static_cast<std::size_t>(t);
        ++ready;
        while (ready.load() < kOpeners) std::this_thread::yield();
        try {
          // Opening is part of the race, so a back end's Open has to stand being called from
          // several threads at once, on a database no store has opened before.
          std::unique_ptr<UserStore> store = Open(1);
          passwords[i] = CreateFirstUser(*store);
        } catch (const Error& e) {
          errors[i] = e.what();
        }
      });
    }
  }
  int created = 0;
  std::string admin_password;
  for (std::size_t i = 0; i < passwords.size(); ++i) {
    EXPECT_EQ(errors[i], "") << "opener " << i;
    if (passwords[i]) {
      ++created;
      admin_password = *passwords[i];
    }
  }
  EXPECT_EQ(created, 1);
  std::unique_ptr<UserStore> store = Open();
  EXPECT_EQ(store->List(), std::vector<std::string>{"admin"});
  EXPECT_TRUE(store->Verify("admin", admin_password)) << "the password shown is admin's";
}

// "No user at all" is checked and acted on as one step: of instances adding different first
// users at once, one adds.
TEST_P(UserStoreTest, OnlyOneOfManyDifferentFirstUsersIsAdded) {
  constexpr int kAdders = 6;
  std::atomic<int> ready{0};
  std::atomic<int> added{0};
  std::atomic<int> failed{0};
  {
    // Declared before the threads, so destroyed after them: every thread is joined while its store
    // still exists. The stores are opened ahead of the gate, which leaves AddIfNone alone to race.
    std::vector<std::unique_ptr<UserStore>> stores;
    for (int t = 0; t < kAdders; ++t) stores.push_back(Open(1));
    std::vector<std::jthread> threads;
    for (int t = 0; t < kAdders; ++t) {
      threads.emplace_back([&, t] {
        ++ready;
        while (ready.load() < kAdders) std::this_thread::yield();
        try {
          // The names differ, "primeiro0" to "primeiro5", so a unique constraint on the name could
          // not settle the race; the check for an empty table has to be one step with the insert.
          if (stores[static_cast<std::size_t>(t)]->AddIfNone("primeiro" + std::to_string(t),
                                                             "senha")) {
            ++added;
          }
        } catch (const Error&) {
          ++failed;
        }
      });
    }
  }
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(added.load(), 1);
  EXPECT_EQ(Open()->Count(), 1);
}

TEST_P(UserStoreTest, NamesAreOneUserInEitherNormalisationForm) {
  const std::string kComposed = "Jos\xC3\xA9";     // U+00E9
  const std::string kDecomposed = "Jose\xCC\x81";  // e, U+0301
  std::unique_ptr<UserStore> opened = Open();
  UserStore& store = *opened;
  // Add returns the name as stored: six bytes go in and the five-byte composed form comes back.
  EXPECT_EQ(store.Add(kDecomposed, "senha"), kComposed);
  EXPECT_EQ(store.List(), std::vector<std::string>{kComposed});
  EXPECT_TRUE(store.Verify(kComposed, "senha"));
  EXPECT_TRUE(store.Verify(kDecomposed, "senha"));
  EXPECT_FALSE(store.Verify(kDecomposed, "outra"));
  EXPECT_THROW(store.Add(kComposed, "outra"), Error);
  EXPECT_TRUE(store.Verify(kDecomposed, "senha")) << "the second add replaced nothing";

  store.Remove(kDecomposed);
  EXPECT_EQ(store.Count(), 0);
  // Verify answers false for a name that Remove and SetPassword refuse with an Error, so a login
  // attempt with such bytes is just a failed login.
  EXPECT_FALSE(store.Verify("Jos\xC3", "senha")) << "malformed UTF-8 is no user";
  // The explicit length keeps the NUL and the "e" after it; built from the literal alone, the
  // string would end at "Jos".
  EXPECT_FALSE(store.Verify(std::string("Jos\0e", 5), "senha")) << "nor is a NUL";
}

// Rows written by an earlier version, which stored names as given.
TEST_P(UserStoreTest, OldNamesStoredAsGivenStillLogInAndCanBeRemoved) {
  const std::string kDecomposed = "Jose\xCC\x81";
  const std::string kControl = "mal\x01";
  std::unique_ptr<UserStore> store = Open();
  store->Add("maria", "senha");
  // The row gets maria's hash, so "senha" is its password as well.
  database_->InsertAsGiven(kDecomposed, "maria");
  database_->InsertAsGiven(kControl, "maria");
  EXPECT_TRUE(store->Verify(kDecomposed, "senha"));
  EXPECT_TRUE(store->Verify(kControl, "senha"));
  EXPECT_FALSE(store->Verify(kControl, "outra"));

  store->SetPassword(kControl, "nova");
  EXPECT_TRUE(store->Verify(kControl, "nova"));
  EXPECT_TRUE(store->Verify("maria", "senha")) << "the row the old one was copied from stays";

  store->Remove(kControl);
  store->Remove(kDecomposed);
  EXPECT_EQ(store->List(), std::vector<std::string>{"maria"});
}

// An old row under the decomposed name beside the user under its normal form: each name sets
// the password of its own row only, found as Remove finds it.
TEST_P(UserStoreTest, NewPasswordGoesToExactlyTheRowRemoveWouldTake) {
  const std::string kComposed = "Jos\xC3\xA9";
  const std::string kDecomposed = "Jose\xCC\x81";
  std::unique_ptr<UserStore> store = Open();
  store->Add(kComposed, "senha");
  // Now two rows differ only in the form of the name and share one hash, so only the rows
  // themselves can tell which of them a change reached.
  database_->InsertAsGiven(kDecomposed, kComposed);
  const std::string original = database_->RawHash(kComposed);
  // The name exactly as given is looked for first and its normal form second, so while both rows
  // exist each name finds its own.
  EXPECT_EQ(store->StoredName(kDecomposed), kDecomposed);
  EXPECT_EQ(store->StoredName(kComposed), kComposed);

  store->SetPassword(kDecomposed, "da antiga");
  EXPECT_EQ(database_->RawHash(kComposed), original);
  // Checked against the row's own hash, since a login under this name would not say which row had
  // accepted it.
  EXPECT_TRUE(store->Hasher().Verify(database_->RawHash(kDecomposed), "da antiga"));
  EXPECT_TRUE(store->Verify(kComposed, "senha"));

  store->Remove(kDecomposed);
  EXPECT_EQ(store->StoredName(kDecomposed), kComposed) << "now found under its normal form";
  store->SetPassword(kDecomposed, "nova");
  EXPECT_TRUE(store->Verify(kComposed, "nova"));
  EXPECT_EQ(store->List(), std::vector<std::string>{kComposed});
}

}  // namespace
}  // namespace acesso::testing
