#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/login_throttle.h"
#include "auth/password_hasher.h"

namespace acesso {

class LogQueue;

// What a login is told when the user database fails: neither where the database is nor why.
inline constexpr std::string_view kDatabaseFailureText =
    "Erro no banco de dados. Tente novamente mais tarde.";

// The version of the user schema this program writes; each back end records it in its
// database and upgrades an older one at open. A database of the first release, which recorded
// none, is version 1.
inline constexpr int kUserSchemaVersion = 1;

// The users and their Argon2id hashes in a database shared with other processes: each call sees
// what others have committed. The rules (names, passwords, the lookup of old names, the equal
// cost of an unknown user) live here; a back end only stores and finds rows. Errors are
// acesso::Error whose what() is a Portuguese sentence meant to follow "Erro: ". Thread-safe;
// hashing never runs while a back end holds a database connection or lock.
class UserStore {
 public:
  virtual ~UserStore();
  UserStore(const UserStore&) = delete;
  UserStore& operator=(const UserStore&) = delete;

  // Adds a user under NormalUserName(name) with the hash of `password` and returns the name as
  // stored. Throws Error for a name NormalUserName refuses, an empty or too long password, a
  // name that exists already, or a database failure.
  std::string Add(std::string_view name, std::string_view password);
  // Adds the user only when there is no user at all, atomically against every other process
  // using the same database; returns whether it did. Throws as Add.
  bool AddIfNone(std::string_view name, std::string_view password);
  // Removes the user stored under exactly `name` or, failing that, under NormalUserName(name),
  // so that a name stored before names were normalised can still go. Throws Error for an empty
  // or unknown name, or a database failure.
  void Remove(std::string_view name);
  // Gives the user that Remove would find for `name` the hash of `password`, hashed before the
  // back end is asked for the row. Throws Error for an empty or unknown name, an empty or too
  // long password, or a database failure.
  void SetPassword(std::string_view name, std::string_view password);
  // The name as stored of the user that Remove and SetPassword find for `name`. Throws as
  // Remove for an empty or unknown name.
  std::string StoredName(std::string_view name);
  // Every user name in byte order.
  std::vector<std::string> List();
  std::int64_t Count();
  // True when the user NormalUserName(name), or failing that the one stored under exactly
  // `name`, exists and `password` is theirs; an unknown name costs the same as a known one. Waits
  // for a place at the hasher's gate in the round of `client` (the client address of a login).
  // On a database failure throws Error whose what() is kDatabaseFailureText (for the visitor),
  // after logging the failure itself to SetLog's log.
  bool Verify(std::string_view name, std::string_view password, std::string_view client = {});
  // Where Verify logs a database failure; nullptr (the default): nowhere. Set before the store
  // is shared between threads; `log` must outlive the store.
  void SetLog(LogQueue* log) { log_ = log; }

  PasswordHasher& Hasher() { return hasher_; }
  // The login attempt counts that every process using this database shares; null when each
  // process counts its own (the store's default). Owned by the store.
  virtual AttemptCounts* SharedAttemptCounts() { return nullptr; }
  // The most descriptors the store holds open at once: its database's and its hash workers'
  // sockets, for fitting the process's open-file limit.
  std::size_t MaxDescriptors() const;

 protected:
  explicit UserStore(unsigned hash_concurrency);

 private:
  // What a back end does, each in its own short use of a connection; none of them hashes.
  // The hash stored under exactly `name`, or nullopt.
  virtual std::optional<std::string> StoredHash(std::string_view name) = 0;
  // Stores (name, hash) unless `name` exists or, when `only_if_none`, any user exists; returns
  // whether it stored the row.
  virtual bool InsertUser(std::string_view name, std::string_view hash, bool only_if_none) = 0;
  // Deletes the row of exactly `name`; returns whether there was one.
  virtual bool DeleteUser(std::string_view name) = 0;
  // Replaces the hash of exactly `name`; returns whether there was such a row.
  virtual bool UpdateHash(std::string_view name, std::string_view hash) = 0;
  virtual std::vector<std::string> StoredNames() = 0;
  virtual std::int64_t StoredCount() = 0;
  // The most descriptors the back end holds open at once.
  virtual std::size_t DatabaseDescriptors() const = 0;

  bool Insert(std::string_view name, std::string_view password, bool only_if_none);

  PasswordHasher hasher_;
  LogQueue* log_ = nullptr;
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
