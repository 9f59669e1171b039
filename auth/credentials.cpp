#include "auth/credentials.h"

#include "platform/core/error.h"

namespace acesso {
namespace {

// Set before the first request and only read afterwards, so it needs no lock.
std::unique_ptr<Credentials>& Installed() {
  static std::unique_ptr<Credentials> installed;
  return installed;
}

}  // namespace

void InstallCredentials(std::unique_ptr<Credentials> credentials) {
  Installed() = std::move(credentials);
}

Credentials& GetCredentials() {
  if (!Installed()) throw Error("nenhuma verificação de credenciais foi instalada.");
  return *Installed();
}

StoredCredentials::StoredCredentials(const std::filesystem::path& database_file,
                                     const std::filesystem::path& key_file)
    : users_(database_file), sealer_(key_file) {}

bool StoredCredentials::Check(std::string_view user, std::string_view password) {
  return users_.Verify(user, password);
}

std::string StoredCredentials::SealPassword(std::string_view password) {
  return sealer_.Seal(password);
}

std::optional<std::string> StoredCredentials::OpenPassword(std::string_view sealed) {
  return sealer_.Open(sealed);
}

std::unique_ptr<StoredCredentials> OpenCredentials(const std::filesystem::path& program_dir) {
  return std::make_unique<StoredCredentials>(program_dir / kUserDatabaseFile,
                                             program_dir / kCookieKeyFile);
}

}  // namespace acesso
