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

// Where the credential check keeps its users and its cookie key.
struct CredentialPlaces {
  std::string database;            // "": SQLite acesso.db in the program directory; "sqlite:PATH"
  std::filesystem::path key_file;  // empty: acesso.key in the program directory
};

// StoredCredentials over the places in `places`, each defaulting to its file in
// `program_dir`. Throws Error for a database of a kind not supported ("banco de dados não
// suportado: ...") and when a file is unusable.
std::unique_ptr<StoredCredentials> OpenCredentials(const std::filesystem::path& program_dir,
                                                   const CredentialPlaces& places = {});

}  // namespace acesso
