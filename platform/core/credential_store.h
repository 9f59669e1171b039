#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace acesso {

// The credential check and the sealing of the remembered password, as the pages use them
// from any connection thread; the program's auth module implements it. Implementations are
// thread-safe.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // True when the pair is a known user and their password. Throws Error on a storage failure.
  virtual bool Check(std::string_view user, std::string_view password) = 0;
  // The password sealed for the pwd cookie, safe as a cookie value.
  virtual std::string SealPassword(std::string_view password) = 0;
  // The password of a sealed value; nullopt for one that does not open. Never throws.
  virtual std::optional<std::string> OpenPassword(std::string_view sealed) = 0;
};

}  // namespace acesso
