#include "auth/user_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <thread>
#include <vector>

#include "platform/core/error.h"
#include "tests/auth/temp_dir.h"

namespace acesso {
namespace {

class UserStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path DatabaseFile() const { return dir_.path() / "acesso.db"; }

  testing::TempDir dir_;
};

// The hash column of `name`, read with SQLite directly.
std::string StoredHash(const std::filesystem::path& file, const std::string& name) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT hash FROM users WHERE name = ?", -1, &stmt, nullptr);
  sqlite3_bind_text(stmt, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  std::string hash;
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    hash = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return hash;
}

std::string FileBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(UserStoreTest, AddsVerifiesListsAndRemoves) {
  UserStore store(DatabaseFile());
  EXPECT_EQ(store.Count(), 0);
  store.Add("maria", "segredo da maria");
  store.Add("Zé", "senha do zé");
  store.Add("joão", " ");  // blanks are a password like any other

  EXPECT_EQ(store.List(), (std::vector<std::string>{"Zé", "joão", "maria"}));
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

TEST_F(UserStoreTest, RefusesBadChanges) {
  UserStore store(DatabaseFile());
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
      {"empty password", [&] { store.Add("ana", ""); }, "senha vazia."},
      {"long password", [&] { store.Add("ana", std::string(kMaxPasswordBytes + 1, 'x')); },
       "a senha tem mais de 1024 bytes."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    try {
      c.change();
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_EQ(store.List(), std::vector<std::string>{"maria"});
  EXPECT_TRUE(store.Verify("maria", "senha")) << "the duplicate did not replace the password";

  store.Add("ana", std::string(kMaxPasswordBytes, 'x'));
  EXPECT_TRUE(store.Verify("ana", std::string(kMaxPasswordBytes, 'x')));
}

TEST_F(UserStoreTest, StoresOnlyArgon2idHashesOfProductionCost) {
  const std::string password = "Pa55-palavra-secreta";
  {
    UserStore store(DatabaseFile());
    store.Add("maria", password);
  }
  std::string raw;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    raw += FileBytes(DatabaseFile().string() + suffix);
  }
  ASSERT_FALSE(raw.empty());
  EXPECT_EQ(raw.find(password), std::string::npos);

  const std::string hash = StoredHash(DatabaseFile(), "maria");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(hash, m, std::regex(R"(^\$argon2id\$v=19\$m=(\d+),t=(\d+),)")))
      << hash;
  EXPECT_GE(std::stoul(m[1]), 19u * 1024) << "memory in KiB";
  EXPECT_GE(std::stoul(m[2]), 2u) << "passes";
}

// The `user` command changes the file while the server holds it open.
TEST_F(UserStoreTest, SeesChangesMadeThroughAnotherConnection) {
  UserStore server(DatabaseFile());
  EXPECT_FALSE(server.Verify("maria", "senha"));
  {
    UserStore command(DatabaseFile());
    command.Add("maria", "senha");
  }
  EXPECT_TRUE(server.Verify("maria", "senha"));
  {
    UserStore command(DatabaseFile());
    command.Remove("maria");
  }
  EXPECT_FALSE(server.Verify("maria", "senha"));
  EXPECT_EQ(server.Count(), 0);
}

TEST_F(UserStoreTest, UnusableDatabaseIsAClearError) {
  std::filesystem::create_directory(dir_.path() / "pasta");
  std::ofstream(dir_.path() / "texto.db") << "isto não é um banco de dados, mas tem texto bastante "
                                             "para que o SQLite leia o cabeçalho e o recuse.";
  const std::filesystem::path kCases[] = {
      dir_.path() / "pasta",                     // a directory
      dir_.path() / "nao-existe" / "acesso.db",  // a missing directory
      dir_.path() / "texto.db",                  // not a database
  };
  for (const std::filesystem::path& file : kCases) {
    SCOPED_TRACE(file);
    try {
      UserStore store(file);
      ADD_FAILURE() << "opened";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(
                    "não foi possível abrir o banco de dados: " + file.string() + ": ", 0),
                0u)
          << e.what();
    }
  }
}

// Connection threads verify at once while the user list changes under them.
TEST_F(UserStoreTest, VerifiesFromManyThreads) {
  UserStore store(DatabaseFile(), 4);
  store.Add("maria", "senha");
  constexpr int kThreads = 6;
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const bool right = store.Verify("maria", "senha");
        const bool other = store.Verify("maria", "senha" + std::to_string(t));
        if (!right || other) ++wrong;
      });
    }
    threads.emplace_back([&] { store.Add("ana", "outra"); });
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(store.Verify("ana", "outra"));
}

TEST_F(UserStoreTest, FirstUserOnlyWhenThereIsNoUser) {
  UserStore store(DatabaseFile());
  const std::optional<std::string> password = CreateFirstUser(store);
  ASSERT_TRUE(password.has_value());
  EXPECT_EQ(password->size(), 16u);
  EXPECT_EQ(password->find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos)
      << *password;
  EXPECT_EQ(store.List(), std::vector<std::string>{"admin"});
  EXPECT_TRUE(store.Verify("admin", *password));

  EXPECT_EQ(CreateFirstUser(store), std::nullopt);
  store.Remove("admin");
  store.Add("maria", "senha");
  EXPECT_EQ(CreateFirstUser(store), std::nullopt);
  EXPECT_EQ(store.List(), std::vector<std::string>{"maria"});
}

mode_t ModeOf(const std::filesystem::path& file) {
  struct stat info {};
  EXPECT_EQ(stat(file.c_str(), &info), 0) << file;
  return info.st_mode & 07777;
}

// Sets the umask for its scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(umask(mask)) {}
  ~ScopedUmask() { umask(saved_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t saved_;
};

// The hashes are for the program's user alone, whatever umask it was started under.
TEST_F(UserStoreTest, DatabaseFilesAreOnlyTheOwners) {
  const ScopedUmask usual(022);
  UserStore store(DatabaseFile());
  store.Add("maria", "senha");  // a write: the -wal and -shm files exist while it is open
  for (const char* suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    EXPECT_EQ(ModeOf(DatabaseFile().string() + suffix), 0600u);
  }
}

// A database left readable by all is narrowed when it is opened.
TEST_F(UserStoreTest, OpenNarrowsADatabaseOthersCanRead) {
  { UserStore store(DatabaseFile()); }
  ASSERT_EQ(chmod(DatabaseFile().c_str(), 0644), 0);
  UserStore store(DatabaseFile());
  store.Add("maria", "senha");
  for (const char* suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    EXPECT_EQ(ModeOf(DatabaseFile().string() + suffix), 0600u);
  }
}

// Two starts, or a start and a `user` command, on a fresh directory at the same moment.
TEST_F(UserStoreTest, ManyOpenAFreshDirectoryAtOnceAndOneAdminIsMade) {
  constexpr int kOpeners = 8;
  std::atomic<int> ready{0};
  std::atomic<int> created{0};
  std::vector<std::string> errors(kOpeners);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kOpeners; ++t) {
      threads.emplace_back([&, t] {
        ++ready;
        while (ready.load() < kOpeners) std::this_thread::yield();
        try {
          UserStore store(DatabaseFile(), 1);
          if (CreateFirstUser(store).has_value()) ++created;
        } catch (const Error& e) {
          errors[static_cast<std::size_t>(t)] = e.what();
        }
      });
    }
  }
  for (int t = 0; t < kOpeners; ++t) {
    EXPECT_EQ(errors[static_cast<std::size_t>(t)], "") << "opener " << t;
  }
  EXPECT_EQ(created.load(), 1);
  UserStore store(DatabaseFile());
  EXPECT_EQ(store.List(), std::vector<std::string>{"admin"});
}

TEST_F(UserStoreTest, NamesAreOneUserInEitherNormalisationForm) {
  const std::string kComposed = "Jos\xC3\xA9";     // U+00E9
  const std::string kDecomposed = "Jose\xCC\x81";  // e, U+0301
  UserStore store(DatabaseFile());
  EXPECT_EQ(store.Add(kDecomposed, "senha"), kComposed);
  EXPECT_EQ(store.List(), std::vector<std::string>{kComposed});
  EXPECT_TRUE(store.Verify(kComposed, "senha"));
  EXPECT_TRUE(store.Verify(kDecomposed, "senha"));
  EXPECT_FALSE(store.Verify(kDecomposed, "outra"));
  EXPECT_THROW(store.Add(kComposed, "outra"), Error);
  EXPECT_TRUE(store.Verify(kDecomposed, "senha")) << "the second add replaced nothing";

  store.Remove(kDecomposed);
  EXPECT_EQ(store.Count(), 0);
  EXPECT_FALSE(store.Verify("Jos\xC3", "senha")) << "malformed UTF-8 is no user";
}

// Rows written by an earlier version, which stored names as given.
TEST_F(UserStoreTest, OldNamesStoredAsGivenStillLogIn) {
  const std::string kDecomposed = "Jose\xCC\x81";
  const std::string kControl = "mal\x01";
  UserStore store(DatabaseFile());
  store.Add("maria", "senha");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(DatabaseFile().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(db, "INSERT INTO users SELECT ?1, hash FROM users WHERE name = 'maria'",
                           -1, &insert, nullptr),
        SQLITE_OK);
    for (const std::string& name : {kDecomposed, kControl}) {
      sqlite3_bind_text(insert, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
  }
  EXPECT_TRUE(store.Verify(kDecomposed, "senha"));
  EXPECT_TRUE(store.Verify(kControl, "senha"));
  EXPECT_FALSE(store.Verify(kControl, "outra"));
}

TEST(UserName, PrintableEscapesControlsAndBrokenBytes) {
  struct Case {
    std::string name, printable;
  };
  const Case kCases[] = {
      {"S\xC3\xA3o Paulo", "S\xC3\xA3o Paulo"},
      {"a\x1B[31mb", "a\\x1B[31mb"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"a\x7F", "a\\x7F"},
      {"a\xC2\x9B"
       "1m",
       "a\\xC2\\x9B1m"},    // C1 CSI
      {"a\xC3", "a\\xC3"},  // a lead byte alone
      {"a\\b", "a\\b"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.printable);
    EXPECT_EQ(PrintableUserName(c.name), c.printable);
  }
}

}  // namespace
}  // namespace acesso
