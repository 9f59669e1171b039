#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/cookie_sealer.h"
#include "auth/credential_store.h"
#include "auth/login_throttle.h"
#include "auth/user_store.h"
#include "platform/core/clock.h"

namespace acesso {

// Files of the credential check in the program directory.
inline constexpr std::string_view kUserDatabaseFile = "acesso.db";
inline constexpr std::string_view kCookieKeyFile = "acesso.key";

// Where the credential check keeps its user database and its cookie key.
struct CredentialPlaces {
  std::string database;  // "": SQLite acesso.db in the program directory; "sqlite:PATH";
                         // "postgresql://..." or "postgres://..." (libpq's connection URI)
  std::filesystem::path key_file;  // empty: acesso.key in the program directory
};

// The user store that `database` names (as CredentialPlaces::database): acesso.db in
// `program_dir` when empty; a relative sqlite:PATH is taken from the current directory, as a
// path given on the command line is. Throws Error for an unusable database or a name of no
// known kind; no message shows a password the name holds.
std::unique_ptr<UserStore> OpenUserStore(const std::filesystem::path& program_dir,
                                         const std::string& database,
                                         unsigned hash_concurrency = DefaultHashConcurrency());

// The credential store over the user store and the cookie key file; the program lends it to
// the pages through its registry. Login attempts go through the throttle, then through the
// hasher's gate, whose places are shared round-robin between client addresses. With a user
// store that shares attempt counts (a database of several instances), the throttle counts there.
class StoredCredentials final : public CredentialStore {
 public:
  struct Options {
    LoginThrottle::Limits throttle;
    // The throttle's time; nullptr: the steady clock. Must outlive the store.
    const Clock* clock = nullptr;
    // The hasher's places: the most logins checked at once.
    unsigned hash_concurrency = DefaultHashConcurrency();
    // Hears of trouble that does not stop a login (the shared attempt counts failing); may be
    // empty. Called on a login's thread.
    LoginThrottle::Warn warn;
  };

  // Opens or creates the key file. Throws Error when it is unusable.
  StoredCredentials(std::unique_ptr<UserStore> users, const std::filesystem::path& key_file,
                    const Options& options);
  StoredCredentials(std::unique_ptr<UserStore> users, const std::filesystem::path& key_file)
      : StoredCredentials(std::move(users), key_file, Options{}) {}

  LoginResult Check(std::string_view user, std::string_view password,
                    std::string_view client_address) override;
  std::string SealPassword(std::string_view user, std::string_view password) override;
  std::optional<std::string> OpenPassword(std::string_view user, std::string_view sealed) override;
  bool CouldBeSealedPassword(std::string_view sealed) override;
  // Reaps the hash workers that ended while idle. Never blocks, never throws.
  void Tidy() { users_->Hasher().ReapIdleWorkers(); }

  UserStore& Users() { return *users_; }
  LoginThrottle& Throttle() { return throttle_; }

 private:
  SteadyClock steady_;
  std::unique_ptr<UserStore> users_;
  CookieSealer sealer_;
  LoginThrottle throttle_;
};

// StoredCredentials over the places given, acesso.db and acesso.key in `program_dir` where they
// are left empty. Throws Error.
std::unique_ptr<StoredCredentials> OpenCredentials(const std::filesystem::path& program_dir,
                                                   const CredentialPlaces& places = {},
                                                   const StoredCredentials::Options& options = {});

}  // namespace acesso
