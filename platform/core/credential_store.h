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
  // The password sealed for the pwd cookie, bound to `user` (as the usr cookie decodes it) and
  // padded so its length does not tell the password's; safe as a cookie value.
  virtual std::string SealPassword(std::string_view user, std::string_view password) = 0;
  // The password of a value sealed for `user`; nullopt for one that does not open, sealed for
  // another user or in an older format. Never throws.
  virtual std::optional<std::string> OpenPassword(std::string_view user,
                                                  std::string_view sealed) = 0;
};

}  // namespace acesso
