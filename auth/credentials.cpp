#include "auth/credentials.h"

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

std::unique_ptr<StoredCredentials> OpenCredentials(const std::filesystem::path& program_dir) {
  return std::make_unique<StoredCredentials>(program_dir / kUserDatabaseFile,
                                             program_dir / kCookieKeyFile);
}

}  // namespace acesso
