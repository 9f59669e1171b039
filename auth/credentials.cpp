#include "auth/credentials.h"

#include "auth/postgres_user_store.h"
#include "auth/sqlite_user_store.h"
#include "platform/core/error.h"

namespace acesso {

std::unique_ptr<UserStore> OpenUserStore(const std::filesystem::path& program_dir,
                                         const std::string& database, unsigned hash_concurrency) {
  constexpr std::string_view kSqlite = "sqlite:";
  if (database.empty()) {
    return std::make_unique<SqliteUserStore>(program_dir / kUserDatabaseFile, hash_concurrency);
  }
  if (database.starts_with(kSqlite) && database.size() > kSqlite.size()) {
    return std::make_unique<SqliteUserStore>(database.substr(kSqlite.size()), hash_concurrency);
  }
  if (database.starts_with("postgresql://") || database.starts_with("postgres://")) {
    return std::make_unique<PostgresUserStore>(database, hash_concurrency);
  }
  // Not echoed: a mistyped URL may still hold a password.
  throw Error(
      "banco de dados desconhecido: use sqlite:CAMINHO, postgresql://... ou postgres://...");
}

StoredCredentials::StoredCredentials(std::unique_ptr<UserStore> users,
                                     const std::filesystem::path& key_file)
    : users_(std::move(users)), sealer_(key_file) {}

bool StoredCredentials::Check(std::string_view user, std::string_view password) {
  return users_->Verify(user, password);
}

std::string StoredCredentials::SealPassword(std::string_view user, std::string_view password) {
  return sealer_.Seal(password, user);
}

std::optional<std::string> StoredCredentials::OpenPassword(std::string_view user,
                                                           std::string_view sealed) {
  return sealer_.Open(sealed, user);
}

std::unique_ptr<StoredCredentials> OpenCredentials(const std::filesystem::path& program_dir,
                                                   const CredentialPlaces& places) {
  return std::make_unique<StoredCredentials>(
      OpenUserStore(program_dir, places.database),
      places.key_file.empty() ? program_dir / kCookieKeyFile : places.key_file);
}

}  // namespace acesso
