#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/cookie_sealer.h"
#include "auth/user_store.h"

namespace acesso {

// Files of the credential check in the program directory.
inline constexpr std::string_view kUserDatabaseFile = "acesso.db";
inline constexpr std::string_view kCookieKeyFile = "acesso.key";

// The credential check and the sealing of the remembered password, used by the login page from
// any connection thread. Implementations are thread-safe.
class Credentials {
 public:
  virtual ~Credentials() = default;
  // True when the pair is a known user and their password. Throws Error on a storage failure.
  virtual bool Check(std::string_view user, std::string_view password) = 0;
  // The password sealed for the pwd cookie, safe as a cookie value.
  virtual std::string SealPassword(std::string_view password) = 0;
  // The password of a sealed value; nullopt for one that does not open. Never throws.
  virtual std::optional<std::string> OpenPassword(std::string_view sealed) = 0;
};

// Makes `credentials` the process-wide service, destroying any earlier one. Call at start-up,
// before any request thread runs; nullptr uninstalls.
void InstallCredentials(std::unique_ptr<Credentials> credentials);
// The installed service. Throws Error when none is installed.
Credentials& GetCredentials();

// Credentials over the user database and the cookie key file.
class StoredCredentials final : public Credentials {
 public:
  // Opens or creates both files. Throws Error when either is unusable.
  StoredCredentials(const std::filesystem::path& database_file,
                    const std::filesystem::path& key_file);

  bool Check(std::string_view user, std::string_view password) override;
  std::string SealPassword(std::string_view password) override;
  std::optional<std::string> OpenPassword(std::string_view sealed) override;

  UserStore& Users() { return users_; }

 private:
  UserStore users_;
  CookieSealer sealer_;
};

// StoredCredentials over acesso.db and acesso.key in `program_dir`. Throws Error.
std::unique_ptr<StoredCredentials> OpenCredentials(const std::filesystem::path& program_dir);

}  // namespace acesso
