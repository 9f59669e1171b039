#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/password_hasher.h"
#include "platform/core/mutex.h"

struct sqlite3;

namespace acesso {

// Longest password accepted, so that its sealed cookie stays well under 4,096 bytes.
inline constexpr std::size_t kMaxPasswordBytes = 1024;

// The users and their Argon2id hashes in an SQLite database file (WAL mode), shared with other
// processes: each call sees what others have committed. Errors are acesso::Error whose what()
// is a Portuguese sentence meant to follow "Erro: ". Thread-safe; the statements take mu_ and
// hashing runs outside it.
class UserStore {
 public:
  // Opens or creates `database_file`. Throws Error "não foi possível abrir o banco de dados: ..."
  explicit UserStore(const std::filesystem::path& database_file,
                     unsigned hash_concurrency = DefaultHashConcurrency());
  ~UserStore();
  UserStore(const UserStore&) = delete;
  UserStore& operator=(const UserStore&) = delete;

  // Adds a user with the hash of `password`. Throws Error for an empty name, an empty or too
  // long password, a name that exists already, or a database failure.
  void Add(std::string_view name, std::string_view password) EXCLUDES(mu_);
  // Adds the user only when there is no user at all; returns whether it did. Throws as Add.
  bool AddIfNone(std::string_view name, std::string_view password) EXCLUDES(mu_);
  // Throws Error for an empty or unknown name, or a database failure.
  void Remove(std::string_view name) EXCLUDES(mu_);
  // Every user name in byte order.
  std::vector<std::string> List() EXCLUDES(mu_);
  std::int64_t Count() EXCLUDES(mu_);
  // True when the user exists and `password` is theirs; an unknown name costs the same as a
  // known one. Waits while the hasher's places are taken. Throws Error on a database failure.
  bool Verify(std::string_view name, std::string_view password) EXCLUDES(mu_);

  PasswordHasher& Hasher() { return hasher_; }

 private:
  std::optional<std::string> FindHash(std::string_view name) EXCLUDES(mu_);
  // Runs an INSERT of (name, hash) and returns the number of rows it added.
  int Insert(const char* sql, std::string_view name, std::string_view password) EXCLUDES(mu_);

  Mutex mu_;
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db_ GUARDED_BY(mu_);
  PasswordHasher hasher_;
};

// Throws Error "nome de usuário vazio." for an empty name.
void CheckUserName(std::string_view name);
// Throws Error for an empty password or one longer than kMaxPasswordBytes.
void CheckPassword(std::string_view password);

// When the store has no user at all, creates "admin" with a fresh random password and returns
// it, to be shown once; otherwise nullopt. Throws as UserStore::Add.
std::optional<std::string> CreateFirstUser(UserStore& store);

}  // namespace acesso
