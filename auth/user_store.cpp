#include "auth/user_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unictype.h>
#include <uninorm.h>
#include <unistd.h>
#include <unistr.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/core/error.h"
#include "platform/core/ids.h"

namespace acesso {
namespace {

constexpr std::chrono::milliseconds kBusyTimeout{5000};
constexpr std::string_view kFirstUserName = "admin";
constexpr std::size_t kFirstPasswordBytes = 12;  // 16 base64url characters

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

  void Commit() {
    Exec("COMMIT");
    open_ = false;
  }

 private:
  void Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw DatabaseError(db_);
  }

  sqlite3* db_;
  bool open_ = true;
};

std::string Quoted(std::string_view name) { return "\"" + PrintableUserName(name) + "\""; }

const std::uint8_t* Bytes(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

// A C0 control, DEL or a C1 control.
bool IsControl(ucs4_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Generous bound on the bytes of an acceptable name before normalisation, which may shrink it:
// past it the name is refused without normalising it.
constexpr std::size_t kMaxUserNameInputBytes = 4096;

// NFC `name`, or nullopt with `error` set to why it is refused.
std::optional<std::string> TryNormalUserName(std::string_view name, std::string& error) {
  const std::string too_long =
      "o nome de usuário tem mais de " + std::to_string(kMaxUserNameChars) + " caracteres.";
  if (name.empty()) {
    error = "nome de usuário vazio.";
    return std::nullopt;
  }
  if (name.size() > kMaxUserNameInputBytes) {
    error = too_long;
    return std::nullopt;
  }
  if (u8_check(Bytes(name), name.size()) != nullptr) {
    error = "o nome de usuário não é UTF-8 válido.";
    return std::nullopt;
  }
  std::size_t nfc_size = 0;
  std::uint8_t* nfc = u8_normalize(UNINORM_NFC, Bytes(name), name.size(), nullptr, &nfc_size);
  if (nfc == nullptr)
    throw Error(std::string("erro ao normalizar o nome: ") + std::strerror(errno));
  std::string normal(reinterpret_cast<const char*>(nfc), nfc_size);
  std::free(nfc);

  std::size_t chars = 0;
  ucs4_t first = 0;
  ucs4_t last = 0;
  const std::uint8_t* p = Bytes(normal);
  const std::uint8_t* const end = p + normal.size();
  while (p < end) {
    ucs4_t c = 0;
    p += u8_mbtouc_unsafe(&c, p, static_cast<std::size_t>(end - p));
    if (IsControl(c)) {
      error = "o nome de usuário contém um caractere de controle.";
      return std::nullopt;
    }
    if (chars == 0) first = c;
    last = c;
    ++chars;
  }
  if (uc_is_property_white_space(first) || uc_is_property_white_space(last)) {
    error = "o nome de usuário começa ou termina com espaço.";
    return std::nullopt;
  }
  if (chars > kMaxUserNameChars) {
    error = too_long;
    return std::nullopt;
  }
  return normal;
}

// Opens `file` for reading and writing, creating it with mode 0600 when missing; an existing
// file readable or writable by others is narrowed to its owner's bits when this user owns it.
// SQLite gives the -wal and -shm files it creates the database file's mode, so they follow.
// Returns an empty string on success, else the reason.
std::string PrepareDatabaseFile(const std::filesystem::path& file) {
  const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::strerror(errno);
  struct stat info {};
  std::string failure;
  if (fstat(fd, &info) != 0) {
    failure = std::strerror(errno);
  } else if ((info.st_mode & 077) != 0 && info.st_uid == geteuid()) {
    // A file made by an earlier version under the umask: its hashes were readable by all.
    if (fchmod(fd, info.st_mode & 0700) != 0) failure = std::strerror(errno);
  }
  close(fd);
  return failure;
}

}  // namespace

std::string NormalUserName(std::string_view name) {
  std::string error;
  std::optional<std::string> normal = TryNormalUserName(name, error);
  if (!normal) throw Error(error);
  return *std::move(normal);
}

std::string PrintableUserName(std::string_view name) {
  std::string printable;
  const std::uint8_t* p = Bytes(name);
  const std::uint8_t* const end = p + name.size();
  while (p < end) {
    ucs4_t c = 0;
    const int size = u8_mbtoucr(&c, p, static_cast<std::size_t>(end - p));
    const std::size_t bytes = size > 0 ? static_cast<std::size_t>(size) : 1;
    if (size > 0 && !IsControl(c)) {
      printable.append(reinterpret_cast<const char*>(p), bytes);
    } else {
      for (std::size_t i = 0; i < bytes; ++i) {
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02X", p[i]);
        printable += hex;
      }
    }
    p += bytes;
  }
  return printable;
}

void CheckPassword(std::string_view password) {
  if (password.empty()) throw Error("senha vazia.");
  if (password.size() > kMaxPasswordBytes) {
    throw Error("a senha tem mais de " + std::to_string(kMaxPasswordBytes) + " bytes.");
  }
}

UserStore::UserStore(const std::filesystem::path& database_file, unsigned hash_concurrency)
    : db_(nullptr, sqlite3_close_v2), hasher_(hash_concurrency) {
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
  try {
    WriteTransaction schema(raw);
    Statement create(
        raw, "CREATE TABLE IF NOT EXISTS users (name TEXT PRIMARY KEY, hash TEXT NOT NULL)");
    create.Step();
    schema.Commit();
  } catch (const Error&) {
    throw fail(sqlite3_errmsg(raw));
  }
}

UserStore::~UserStore() = default;

bool UserStore::Insert(const std::string& name, std::string_view password, bool only_if_none) {
  CheckPassword(password);
  const std::string hash = hasher_.Hash(password);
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

std::string UserStore::Add(std::string_view name, std::string_view password) {
  std::string normal = NormalUserName(name);
  if (!Insert(normal, password, false)) throw Error("o usuário " + Quoted(normal) + " já existe.");
  return normal;
}

bool UserStore::AddIfNone(std::string_view name, std::string_view password) {
  return Insert(NormalUserName(name), password, true);
}

void UserStore::Remove(std::string_view name) {
  if (name.empty()) throw Error("nome de usuário vazio.");
  std::string error;
  const std::optional<std::string> normal = TryNormalUserName(name, error);
  MutexLock lock(mu_);
  Statement remove(db_.get(), "DELETE FROM users WHERE name = ?1");
  remove.Bind(1, name);
  remove.Step();
  if (sqlite3_changes(db_.get()) > 0) return;
  if (!normal) throw Error(error);
  if (*normal != name) {
    Statement remove_normal(db_.get(), "DELETE FROM users WHERE name = ?1");
    remove_normal.Bind(1, *normal);
    remove_normal.Step();
    if (sqlite3_changes(db_.get()) > 0) return;
  }
  throw Error("usuário " + Quoted(*normal) + " não encontrado.");
}

std::vector<std::string> UserStore::List() {
  MutexLock lock(mu_);
  Statement select(db_.get(), "SELECT name FROM users ORDER BY name");
  std::vector<std::string> names;
  while (select.Step()) names.push_back(select.Text(0));
  return names;
}

std::int64_t UserStore::Count() {
  MutexLock lock(mu_);
  Statement count(db_.get(), "SELECT COUNT(*) FROM users");
  return count.Step() ? count.Int(0) : 0;
}

std::optional<std::string> UserStore::FindHash(std::string_view name) {
  MutexLock lock(mu_);
  Statement select(db_.get(), "SELECT hash FROM users WHERE name = ?1");
  select.Bind(1, name);
  if (!select.Step()) return std::nullopt;
  return select.Text(0);
}

bool UserStore::Verify(std::string_view name, std::string_view password) {
  std::string ignored;
  const std::optional<std::string> normal = TryNormalUserName(name, ignored);
  std::optional<std::string> hash = normal ? FindHash(*normal) : std::nullopt;
  // A name stored before names were normalised is still found as it was stored.
  if (!hash && (!normal || *normal != name)) hash = FindHash(name);
  return hasher_.Verify(hash, password);
}

std::optional<std::string> CreateFirstUser(UserStore& store) {
  if (store.Count() > 0) return std::nullopt;
  std::string password = NewRandomId(kFirstPasswordBytes);
  if (!store.AddIfNone(kFirstUserName, password)) return std::nullopt;
  return password;
}

}  // namespace acesso
