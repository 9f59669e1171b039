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
  // Opens or creates `database_file` (mode 0600, as are its -wal and -shm files, whatever the
  // umask). Waits up to 5 s for other processes' locks. Throws Error "não foi possível abrir o
  // banco de dados: ..."
  explicit UserStore(const std::filesystem::path& database_file,
                     unsigned hash_concurrency = DefaultHashConcurrency());
  ~UserStore();
  UserStore(const UserStore&) = delete;
  UserStore& operator=(const UserStore&) = delete;

  // Adds a user under NormalUserName(name) with the hash of `password` and returns the name as
  // stored. Throws Error for a name NormalUserName refuses, an empty or too long password, a
  // name that exists already, or a database failure.
  std::string Add(std::string_view name, std::string_view password) EXCLUDES(mu_);
  // Adds the user only when there is no user at all; returns whether it did. Throws as Add.
  bool AddIfNone(std::string_view name, std::string_view password) EXCLUDES(mu_);
  // Removes the user stored under exactly `name` or, failing that, under NormalUserName(name),
  // so that a name stored before names were normalised can still go. Throws Error for an empty
  // or unknown name, or a database failure.
  void Remove(std::string_view name) EXCLUDES(mu_);
  // Every user name in byte order.
  std::vector<std::string> List() EXCLUDES(mu_);
  std::int64_t Count() EXCLUDES(mu_);
  // True when the user NormalUserName(name), or failing that the one stored under exactly
  // `name`, exists and `password` is theirs; an unknown name costs the same as a known one. Waits
  // while the hasher's places are taken. Throws Error on a database failure.
  bool Verify(std::string_view name, std::string_view password) EXCLUDES(mu_);

  PasswordHasher& Hasher() { return hasher_; }

 private:
  std::optional<std::string> FindHash(std::string_view name) EXCLUDES(mu_);
  // Stores (name, hash of password) in one IMMEDIATE transaction; when `only_if_none`, only
  // while there is no user at all. Returns false when it stored nothing.
  bool Insert(const std::string& name, std::string_view password, bool only_if_none) EXCLUDES(mu_);

  Mutex mu_;
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db_ GUARDED_BY(mu_);
  PasswordHasher hasher_;
};

// Longest user name accepted, in code points of its NFC form.
inline constexpr std::size_t kMaxUserNameChars = 64;

// The name as it is stored and looked up: valid UTF-8 in NFC, 1 to kMaxUserNameChars code
// points, no control character (C0, DEL, C1) and no blank at either end. Throws Error with the
// reason otherwise.
std::string NormalUserName(std::string_view name);
// `name` fit for a terminal or a log line: every control character and every byte that is not
// UTF-8 written as \xNN, byte by byte; everything else as it is.
std::string PrintableUserName(std::string_view name);
// Throws Error for an empty password or one longer than kMaxPasswordBytes.
void CheckPassword(std::string_view password);

// When the store has no user at all, creates "admin" with a fresh random password and returns
// it, to be shown once; otherwise nullopt. Throws as UserStore::Add.
std::optional<std::string> CreateFirstUser(UserStore& store);

}  // namespace acesso
