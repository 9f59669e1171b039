#include "auth/user_store.h"

#include <sqlite3.h>

#include <chrono>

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

std::string Quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

}  // namespace

void CheckUserName(std::string_view name) {
  if (name.empty()) throw Error("nome de usuário vazio.");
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
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(database_file.c_str(), &raw,
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  db_.reset(raw);  // a failed open still returns a handle to close
  if (opened != SQLITE_OK) {
    throw fail(raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(opened));
  }
  sqlite3_busy_timeout(raw, static_cast<int>(kBusyTimeout.count()));
  // The first statements read the file, so a file that is no database fails here.
  constexpr const char* kSetUp =
      "PRAGMA journal_mode=WAL;"
      "CREATE TABLE IF NOT EXISTS users (name TEXT PRIMARY KEY, hash TEXT NOT NULL);";
  if (sqlite3_exec(raw, kSetUp, nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw fail(sqlite3_errmsg(raw));
  }
}

UserStore::~UserStore() = default;

int UserStore::Insert(const char* sql, std::string_view name, std::string_view password) {
  CheckUserName(name);
  CheckPassword(password);
  const std::string hash = hasher_.Hash(password);
  MutexLock lock(mu_);
  Statement insert(db_.get(), sql);
  insert.Bind(1, name);
  insert.Bind(2, hash);
  insert.Step();
  return sqlite3_changes(db_.get());
}

void UserStore::Add(std::string_view name, std::string_view password) {
  const int added =
      Insert("INSERT INTO users (name, hash) VALUES (?1, ?2) ON CONFLICT (name) DO NOTHING", name,
             password);
  if (added == 0) throw Error("o usuário " + Quoted(name) + " já existe.");
}

bool UserStore::AddIfNone(std::string_view name, std::string_view password) {
  // One statement, so that two first starts cannot both add a user.
  return Insert(
             "INSERT INTO users (name, hash) SELECT ?1, ?2 "
             "WHERE NOT EXISTS (SELECT 1 FROM users)",
             name, password) == 1;
}

void UserStore::Remove(std::string_view name) {
  CheckUserName(name);
  MutexLock lock(mu_);
  Statement remove(db_.get(), "DELETE FROM users WHERE name = ?1");
  remove.Bind(1, name);
  remove.Step();
  if (sqlite3_changes(db_.get()) == 0) {
    throw Error("usuário " + Quoted(name) + " não encontrado.");
  }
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
  const std::optional<std::string> hash = FindHash(name);
  return hasher_.Verify(hash, password);
}

std::optional<std::string> CreateFirstUser(UserStore& store) {
  if (store.Count() > 0) return std::nullopt;
  std::string password = NewRandomId(kFirstPasswordBytes);
  if (!store.AddIfNone(kFirstUserName, password)) return std::nullopt;
  return password;
}

}  // namespace acesso
