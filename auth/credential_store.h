#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace acesso {

// What one login attempt comes to, and how long its answer must wait (refused or accepted alike,
// so that the wait tells nothing about the password).
struct LoginResult {
  enum class Outcome : std::uint8_t {
    kAccepted,
    kRefused,    // the password was checked and is not the user's
    kThrottled,  // refused without a check: too many attempts lately
  };
  Outcome outcome = Outcome::kRefused;
  std::chrono::milliseconds answer_delay{0};
  // Throttled: seconds from the answer until the attempt would be checked again (at least 1).
  std::chrono::seconds retry_after{0};

  bool Accepted() const { return outcome == Outcome::kAccepted; }
};

// The credential check and the sealing of the remembered password, as the login page uses them
// from any connection thread. StoredCredentials implements it, and the program lends it to the
// page through its registry (ProgramRegistry::SetPart); tests may lend one of their own.
// Implementations are thread-safe.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Accepted when the pair is a known user and their password, from `client_address` (the
  // address the client is known by). Attempts for a name from an address, or from an address,
  // that came too often lately are throttled (refused unchecked); a name tried too often from
  // anywhere is slowed down. Throws Error on a storage failure.
  virtual LoginResult Check(std::string_view user, std::string_view password,
                            std::string_view client_address) = 0;
  // The password sealed for the pwd cookie, bound to `user` (as the usr cookie decodes it) and
  // padded so its length does not tell the password's; safe as a cookie value.
  virtual std::string SealPassword(std::string_view user, std::string_view password) = 0;
  // The password of a value sealed for `user`; nullopt for one that does not open, sealed for
  // another user or in an older format. Never throws.
  virtual std::optional<std::string> OpenPassword(std::string_view user,
                                                  std::string_view sealed) = 0;
  // True when `sealed` could be a value SealPassword returned, for some user: what can be told
  // without the user. False for garbage, a truncated value or an older format; a true does not
  // mean it opens for anyone. Never throws.
  virtual bool CouldBeSealedPassword(std::string_view sealed) = 0;
};

}  // namespace acesso
