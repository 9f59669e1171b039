#include "auth/sqlite_user_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "platform/core/error.h"

namespace acesso {
namespace {

constexpr std::chrono::milliseconds kBusyTimeout{5000};

Error DatabaseError(sqlite3* db) {
  return Error(std::string("erro no banco de dados: ") + sqlite3_errmsg(db) + ".");
}

// One prepared statement, finalised at scope exit.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) throw DatabaseError(db);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void Bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT: SQLite copies the text, which need not outlive the call.
    if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8) != SQLITE_OK) {
      throw DatabaseError(db_);
    }
  }
  // True while a row is ready; false when done.
  bool Step() {
    const int result = sqlite3_step(stmt_);
    if (result == SQLITE_ROW) return true;
    if (result == SQLITE_DONE) return false;
    throw DatabaseError(db_);
  }
  std::string Text(int column) {
    const auto* text = sqlite3_column_text(stmt_, column);
    const int size = sqlite3_column_bytes(stmt_, column);
    if (text == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
  }
  std::int64_t Int(int column) { return sqlite3_column_int64(stmt_, column); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// An IMMEDIATE transaction: it takes the write lock at once, so that a check and the write
// that depends on it see no other process's commit between them, and a wait for the lock goes
// through the busy time-out (a read that later upgrades to a write fails at once instead).
// Rolled back unless committed.
class WriteTransaction {
 public:
  explicit WriteTransaction(sqlite3* db) : db_(db) { Exec("BEGIN IMMEDIATE"); }
  ~WriteTransaction() {
    if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;

  void Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw DatabaseError(db_);
  }
  void Commit() {
    Exec("COMMIT");
    open_ = false;
  }

 private:
  sqlite3* db_;
  bool open_ = true;
};

// Opens `file` for reading and writing, creating it with mode 0600 when missing; an existing
// file readable or writable by others is narrowed to its owner's bits when this user owns it.
// SQLite gives the -wal and -shm files it creates the database file's mode, so they follow.
// Returns an empty string on success, else the reason.
std::string PrepareDatabaseFile(const std::filesystem::path& file) {
  const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::generic_category().message(errno);
  struct stat info {};
  std::string failure;
  if (fstat(fd, &info) != 0) {
    failure = std::generic_category().message(errno);
  } else if ((info.st_mode & 077) != 0 && info.st_uid == geteuid()) {
    // A file made by an earlier version under the umask: its hashes were readable by all.
    if (fchmod(fd, info.st_mode & 0700) != 0) failure = std::generic_category().message(errno);
  }
  close(fd);
  return failure;
}

// Brings the schema to kUserSchemaVersion inside one IMMEDIATE transaction, so that instances
// opening a fresh file together upgrade it once. Returns the reason when the file is of a newer
// version, which this program must not write to.
std::string UpgradeSchema(sqlite3* db) {
  WriteTransaction schema(db);
  Statement read_version(db, "PRAGMA user_version");
  const std::int64_t version = read_version.Step() ? read_version.Int(0) : 0;
  if (version > kUserSchemaVersion) {
    return "o esquema do banco de dados é da versão " + std::to_string(version) +
           ", mais nova que a " + std::to_string(kUserSchemaVersion) + " deste programa.";
  }
  // The first release created the table and recorded no version: that file is version 1 and
  // needs no change but the record.
  if (version < 1) {
    schema.Exec("CREATE TABLE IF NOT EXISTS users (name TEXT PRIMARY KEY, hash TEXT NOT NULL)");
  }
  if (version < kUserSchemaVersion) {
    // PRAGMA takes no parameter; the value is this program's constant.
    schema.Exec(("PRAGMA user_version = " + std::to_string(kUserSchemaVersion)).c_str());
  }
  schema.Commit();
  return {};
}

}  // namespace

SqliteUserStore::SqliteUserStore(const std::filesystem::path& database_file,
                                 unsigned hash_concurrency)
    : UserStore(hash_concurrency), db_(nullptr, sqlite3_close_v2) {
  MutexLock lock(mu_);
  const auto fail = [&](const std::string& detail) {
    return Error("não foi possível abrir o banco de dados: " + database_file.string() + ": " +
                 detail);
  };
  if (const std::string failure = PrepareDatabaseFile(database_file); !failure.empty()) {
    throw fail(failure);
  }
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(database_file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  db_.reset(raw);  // a failed open still returns a handle to close
  if (opened != SQLITE_OK) {
    throw fail(raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(opened));
  }
  sqlite3_busy_timeout(raw, static_cast<int>(kBusyTimeout.count()));
  // The first statement reads the file, so a file that is no database fails here. Switching to
  // WAL takes its own exclusive lock and cannot run inside a transaction.
  if (sqlite3_exec(raw, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw fail(sqlite3_errmsg(raw));
  }
  std::string refused;
  try {
    refused = UpgradeSchema(raw);
  } catch (const Error&) {
    throw fail(sqlite3_errmsg(raw));
  }
  if (!refused.empty()) throw fail(refused);
}

SqliteUserStore::~SqliteUserStore() = default;

bool SqliteUserStore::InsertUser(std::string_view name, std::string_view hash, bool only_if_none) {
  MutexLock lock(mu_);
  WriteTransaction transaction(db_.get());
  if (only_if_none) {
    Statement any(db_.get(), "SELECT EXISTS (SELECT 1 FROM users)");
    if (any.Step() && any.Int(0) != 0) return false;
  }
  Statement insert(db_.get(),
                   "INSERT INTO users (name, hash) VALUES (?1, ?2) ON CONFLICT (name) DO NOTHING");
  insert.Bind(1, name);
  insert.Bind(2, hash);
  insert.Step();
  const bool added = sqlite3_changes(db_.get()) == 1;
  transaction.Commit();
  return added;
}

bool SqliteUserStore::DeleteUser(std::string_view name) {
  MutexLock lock(mu_);
  Statement remove(db_.get(), "DELETE FROM users WHERE name = ?1");
  remove.Bind(1, name);
  remove.Step();
  return sqlite3_changes(db_.get()) > 0;
}

bool SqliteUserStore::UpdateHash(std::string_view name, std::string_view hash) {
  MutexLock lock(mu_);
  Statement update(db_.get(), "UPDATE users SET hash = ?2 WHERE name = ?1");
  update.Bind(1, name);
  update.Bind(2, hash);
  update.Step();
  return sqlite3_changes(db_.get()) > 0;
}

std::vector<std::string> SqliteUserStore::StoredNames() {
  MutexLock lock(mu_);
  Statement select(db_.get(), "SELECT name FROM users ORDER BY name");
  std::vector<std::string> names;
  while (select.Step()) names.push_back(select.Text(0));
  return names;
}

std::int64_t SqliteUserStore::StoredCount() {
  MutexLock lock(mu_);
  Statement count(db_.get(), "SELECT COUNT(*) FROM users");
  return count.Step() ? count.Int(0) : 0;
}

std::optional<std::string> SqliteUserStore::StoredHash(std::string_view name) {
  MutexLock lock(mu_);
  Statement select(db_.get(), "SELECT hash FROM users WHERE name = ?1");
  select.Bind(1, name);
  if (!select.Step()) return std::nullopt;
  return select.Text(0);
}

}  // namespace acesso
