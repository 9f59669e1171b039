#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/cookie_sealer.h"
#include "auth/user_store.h"
#include "platform/core/credential_store.h"

namespace acesso {

// Files of the credential check in the program directory.
inline constexpr std::string_view kUserDatabaseFile = "acesso.db";
inline constexpr std::string_view kCookieKeyFile = "acesso.key";

// The credential store over the user database and the cookie key file; the program hands it
// to the pages through its registry.
class StoredCredentials final : public CredentialStore {
 public:
  // Opens or creates both files. Throws Error when either is unusable.
  StoredCredentials(const std::filesystem::path& database_file,
                    const std::filesystem::path& key_file);

  bool Check(std::string_view user, std::string_view password) override;
  std::string SealPassword(std::string_view user, std::string_view password) override;
  std::optional<std::string> OpenPassword(std::string_view user, std::string_view sealed) override;

  UserStore& Users() { return users_; }

 private:
  UserStore users_;
  CookieSealer sealer_;
};

// StoredCredentials over acesso.db and acesso.key in `program_dir`. Throws Error.
std::unique_ptr<StoredCredentials> OpenCredentials(const std::filesystem::path& program_dir);

}  // namespace acesso
