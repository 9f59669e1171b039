#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/cookie_sealer.h"
#include "auth/fair_gate.h"
#include "auth/login_throttle.h"
#include "auth/user_store.h"
#include "platform/core/clock.h"
#include "platform/core/credential_store.h"

namespace acesso {

// Files of the credential check in the program directory.
inline constexpr std::string_view kUserDatabaseFile = "acesso.db";
inline constexpr std::string_view kCookieKeyFile = "acesso.key";

// The credential store over the user database and the cookie key file; the program hands it
// to the pages through its registry. Login attempts go through the throttle, then through a
// gate of as many places as the hasher has, shared round-robin between client addresses.
class StoredCredentials final : public CredentialStore {
 public:
  struct Options {
    LoginThrottle::Limits throttle;
    // The throttle's time; nullptr: the steady clock. Must outlive the store.
    const Clock* clock = nullptr;
    unsigned hash_concurrency = DefaultHashConcurrency();
  };

  // Opens or creates both files. Throws Error when either is unusable.
  StoredCredentials(const std::filesystem::path& database_file,
                    const std::filesystem::path& key_file, const Options& options);
  StoredCredentials(const std::filesystem::path& database_file,
                    const std::filesystem::path& key_file)
      : StoredCredentials(database_file, key_file, Options{}) {}

  LoginResult Check(std::string_view user, std::string_view password,
                    std::string_view client_address) override;
  std::string SealPassword(std::string_view user, std::string_view password) override;
  std::optional<std::string> OpenPassword(std::string_view user, std::string_view sealed) override;

  UserStore& Users() { return users_; }
  LoginThrottle& Throttle() { return throttle_; }
  FairGate& HashGate() { return gate_; }

 private:
  SteadyClock steady_;
  UserStore users_;
  CookieSealer sealer_;
  LoginThrottle throttle_;
  FairGate gate_;
};

// StoredCredentials over acesso.db and acesso.key in `program_dir`. Throws Error.
std::unique_ptr<StoredCredentials> OpenCredentials(const std::filesystem::path& program_dir,
                                                   const StoredCredentials::Options& options = {});

}  // namespace acesso
