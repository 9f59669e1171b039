#include "auth/credentials.h"

#include "platform/core/error.h"

namespace acesso {
StoredCredentials::StoredCredentials(const std::filesystem::path& database_file,
                                     const std::filesystem::path& key_file)
    : users_(database_file), sealer_(key_file) {}

bool StoredCredentials::Check(std::string_view user, std::string_view password) {
  return users_.Verify(user, password);
}

std::string StoredCredentials::SealPassword(std::string_view user, std::string_view password) {
  return sealer_.Seal(password, user);
}

std::optional<std::string> StoredCredentials::OpenPassword(std::string_view user,
                                                           std::string_view sealed) {
  return sealer_.Open(sealed, user);
}

namespace {

constexpr std::string_view kSqliteScheme = "sqlite:";

std::filesystem::path SqliteFile(const std::filesystem::path& program_dir,
                                 std::string_view database) {
  if (database.empty()) return program_dir / kUserDatabaseFile;
  if (database.starts_with(kSqliteScheme) && database.size() > kSqliteScheme.size()) {
    return std::filesystem::path(database.substr(kSqliteScheme.size()));
  }
  // Only the scheme: the rest of a database URL may hold a password.
  throw Error("banco de dados não suportado: " +
              std::string(database.substr(0, database.find(':'))));
}

}  // namespace

std::unique_ptr<StoredCredentials> OpenCredentials(const std::filesystem::path& program_dir,
                                                   const CredentialPlaces& places) {
  return std::make_unique<StoredCredentials>(
      SqliteFile(program_dir, places.database),
      places.key_file.empty() ? program_dir / kCookieKeyFile : places.key_file);
}

}  // namespace acesso
