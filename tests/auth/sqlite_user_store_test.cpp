/*
 * Tests the SQLite user store in two ways: through the shared UserStoreTest suite, fed by a small
 * adapter, and through tests of what is particular to a database file. The latter look at the file
 * from outside, with raw SQL on a separate connection, byte reads and stat, so that a result does
 * not rest on the store's own answers. Some checks need a store closed first and others need it
 * open, so the extent of each store object, temporary, braced or local, is part of the test.
 */
#include "auth/sqlite_user_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "platform/core/error.h"
#include "tests/auth/temp_dir.h"
#include "tests/auth/user_store_suite.h"

namespace acesso {
namespace {

// Runs `sql` with text parameters on the file directly; returns the first column of the first
// row, or "" without one.
std::string RawQuery(const std::filesystem::path& file, const char* sql,
                     const std::vector<std::string>& parameters = {}) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  // A store under test may hold a lock on the same file; wait up to 5000 ms for it instead of
  // failing at once with SQLITE_BUSY.
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    // SQL parameters count from 1, so parameters[0] fills ?1. The explicit length keeps NUL bytes
    // inside a value.
    sqlite3_bind_text(stmt, static_cast<int>(i + 1), parameters[i].data(),
                      static_cast<int>(parameters[i].size()), SQLITE_TRANSIENT);
  }
  std::string first;
  const int step = sqlite3_step(stmt);
  EXPECT_TRUE(step == SQLITE_ROW || step == SQLITE_DONE) << sqlite3_errmsg(db);
  // An SQL NULL has no text pointer and ends up as "", the same as no row.
  if (step == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr) {
    first = std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                        static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
  }
  // The statement goes first: sqlite3_close refuses to close a connection that still has one.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return first;
}

// Every store it opens is on the same file, so the raw methods see what those stores wrote.
class SqliteDatabase final : public testing::TestDatabase {
 public:
  std::unique_ptr<UserStore> Open(unsigned hash_concurrency) override {
    return std::make_unique<SqliteUserStore>(File(), hash_concurrency);
  }
  void InsertAsGiven(const std::string& name, const std::string& like) override {
    // Copies the row's hash under a new name without going through Add, so the name is stored byte
    // for byte. If `like` has no row, the SELECT is empty and nothing is inserted.
    RawQuery(File(), "INSERT INTO users SELECT ?1, hash FROM users WHERE name = ?2", {name, like});
  }
  std::string RawHash(const std::string& name) override {
    return RawQuery(File(), "SELECT hash FROM users WHERE name = ?1", {name});
  }
  std::filesystem::path File() const { return dir_.path() / "acesso.db"; }

 private:
  testing::TempDir dir_;
};

using testing::UserStoreTest;

// The backend holds a factory, not a database, so each call yields a new directory. The last
// lambda gives the suffix shown in test names.
INSTANTIATE_TEST_SUITE_P(Sqlite, UserStoreTest,
                         ::testing::Values(testing::Backend{
                             "Sqlite", [] { return std::make_unique<SqliteDatabase>(); }}),
                         [](const auto& backend) { return std::string(backend.param.name); });

class SqliteUserStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path DatabaseFile() const { return dir_.path() / "acesso.db"; }

  testing::TempDir dir_;
};

// A file that can't be opened reads as "", so callers may pass names of side files that are gone.
std::string FileBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(SqliteUserStoreTest, FilesHoldNoPassword) {
  const std::string password = "Pa55-palavra-secreta";
  SqliteUserStore(DatabaseFile()).Add("maria", password);
  std::string raw;
  // In WAL mode a committed row can sit in -wal before it reaches the main file, so the main file
  // alone would not prove enough.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    raw += FileBytes(DatabaseFile().string() + suffix);
  }
  // Without this, a wrong path would read as nothing and the search below would pass.
  ASSERT_FALSE(raw.empty());
  EXPECT_EQ(raw.find(password), std::string::npos);
}

TEST_F(SqliteUserStoreTest, UnusableDatabaseIsAClearError) {
  std::filesystem::create_directory(dir_.path() / "pasta");
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // store opens the file.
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
      SqliteUserStore store(file);
      ADD_FAILURE() << "opened";
    } catch (const Error& e) {
      // rfind with position 0 matches only at the start. The reason after the last ": " differs by
      // case and is left open.
      EXPECT_EQ(std::string(e.what()).rfind(
                    "não foi possível abrir o banco de dados: " + file.string() + ": ", 0),
                0u)
          << e.what();
    }
  }
}

// A file as the first release left it: the table, its rows, and no version recorded.
TEST_F(SqliteUserStoreTest, FileOfTheFirstReleaseKeepsItsUsersAndIsRecordedAsVersion1) {
  PasswordHasher hasher(1);
  // WAL mode is recorded in the file and outlasts this connection.
  RawQuery(DatabaseFile(), "PRAGMA journal_mode=WAL");
  RawQuery(DatabaseFile(), "CREATE TABLE users (name TEXT PRIMARY KEY, hash TEXT NOT NULL)");
  RawQuery(DatabaseFile(), "INSERT INTO users VALUES ('maria', ?1)", {hasher.Hash("senha")});
  // SQLite reports 0 for a user_version that was never set.
  ASSERT_EQ(RawQuery(DatabaseFile(), "PRAGMA user_version"), "0");

  SqliteUserStore store(DatabaseFile());
  EXPECT_EQ(RawQuery(DatabaseFile(), "PRAGMA user_version"), std::to_string(kUserSchemaVersion));
  EXPECT_EQ(store.List(), std::vector<std::string>{"maria"});
  EXPECT_TRUE(store.Verify("maria", "senha"));
  store.Add("ana", "outra");
  EXPECT_TRUE(SqliteUserStore(DatabaseFile()).Verify("ana", "outra")) << "and opens again";
}

// A file a later version upgraded is not this program's to write.
TEST_F(SqliteUserStoreTest, FileOfANewerSchemaIsRefusedUntouched) {
  { SqliteUserStore store(DatabaseFile()); }
  const std::string newer = std::to_string(kUserSchemaVersion + 1);
  RawQuery(DatabaseFile(), ("PRAGMA user_version = " + newer).c_str());
  try {
    SqliteUserStore store(DatabaseFile());
    ADD_FAILURE() << "opened";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "não foi possível abrir o banco de dados: " + DatabaseFile().string() +
                  ": o esquema do banco de dados é da versão " + newer + ", mais nova que a " +
                  std::to_string(kUserSchemaVersion) + " deste programa.");
  }
  EXPECT_EQ(RawQuery(DatabaseFile(), "PRAGMA user_version"), newer);
}

mode_t ModeOf(const std::filesystem::path& file) {
  // Zeroed so that a failed stat returns mode 0, which can't pass for 0600. The mask drops the
  // file type: 0100600 becomes 0600.
  struct stat info {};
  EXPECT_EQ(stat(file.c_str(), &info), 0) << file;
  return info.st_mode & 07777;
}

// Sets the umask for its scope.
class ScopedUmask {
 public:
  // umask returns the former mask as it sets the new one. The mask belongs to the whole process,
  // hence the restore.
  explicit ScopedUmask(mode_t mask) : saved_(umask(mask)) {}
  ~ScopedUmask() { umask(saved_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t saved_;
};

// The hashes are for the program's user alone, whatever umask it was started under.
TEST_F(SqliteUserStoreTest, DatabaseFilesAreOnlyTheOwners) {
  // This mask takes away only write bits for group and others, so a result of 0600 can't be its
  // doing.
  const ScopedUmask usual(022);
  SqliteUserStore store(DatabaseFile());
  store.Add("maria", "senha");  // a write: the -wal and -shm files exist while it is open
  for (const char* suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    EXPECT_EQ(ModeOf(DatabaseFile().string() + suffix), 0600u);
  }
}

// A database left readable by all is narrowed when it is opened.
TEST_F(SqliteUserStoreTest, OpenNarrowsADatabaseOthersCanRead) {
  { SqliteUserStore store(DatabaseFile()); }
  // chmod ignores the umask, so the file is exactly 0644 when the store opens it again.
  ASSERT_EQ(chmod(DatabaseFile().c_str(), 0644), 0);
  SqliteUserStore store(DatabaseFile());
  store.Add("maria", "senha");
  for (const char* suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    EXPECT_EQ(ModeOf(DatabaseFile().string() + suffix), 0600u);
  }
}

TEST(UserName, PrintableEscapesControlsAndBrokenBytes) {
  struct Case {
    std::string name, printable;
  };
  // The NUL case gives its length, 3, or the string would end after "a". The C1 literal is split
  // because a hex escape takes every hex digit that follows and would read \x9B1.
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
