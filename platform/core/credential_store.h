#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace acesso {

// What one login attempt comes to: whether the pair was accepted, and how long its answer must
// wait (refused or accepted alike, so that the wait tells nothing about the password).
struct LoginResult {
  bool accepted = false;
  std::chrono::milliseconds answer_delay{0};
};

// The credential check and the sealing of the remembered password, as the pages use them
// from any connection thread; the program's auth module implements it. Implementations are
// thread-safe.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Accepted when the pair is a known user and their password, from `client_address` (the
  // address the client is known by). Attempts from an address, or for a name, that failed too
  // often lately are slowed down, and some refused unchecked. Throws Error on a storage failure.
  virtual LoginResult Check(std::string_view user, std::string_view password,
                            std::string_view client_address) = 0;
  // The password sealed for the pwd cookie, bound to `user` (as the usr cookie decodes it) and
  // padded so its length does not tell the password's; safe as a cookie value.
  virtual std::string SealPassword(std::string_view user, std::string_view password) = 0;
  // The password of a value sealed for `user`; nullopt for one that does not open, sealed for
  // another user or in an older format. Never throws.
  virtual std::optional<std::string> OpenPassword(std::string_view user,
                                                  std::string_view sealed) = 0;
  // Reaps what ended on its own while idle (a helper process killed from outside); the main
  // loop calls it about once a second. Never blocks, never throws.
  virtual void Tidy() {}
};

}  // namespace acesso
