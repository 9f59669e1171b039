#include "auth/user_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <thread>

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

}  // namespace
}  // namespace acesso
