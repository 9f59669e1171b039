#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace acesso {

inline constexpr std::size_t kSealKeyBytes = 32;

// Authenticated encryption of short texts (XChaCha20-Poly1305, random nonce) under a key kept in
// a file. The key never leaves this object and is wiped on destruction. Thread-safe.
class CookieSealer {
 public:
  // Reads the 32-byte key from `key_file`, or creates the file with a fresh key and mode 0600
  // when it does not exist. Throws Error when the file cannot be read or created, has another
  // size, or is readable or writable by group or others (that one in English, with the chmod
  // that mends it).
  explicit CookieSealer(const std::filesystem::path& key_file);
  ~CookieSealer();
  CookieSealer(const CookieSealer&) = delete;
  CookieSealer& operator=(const CookieSealer&) = delete;

  // base64url without padding of nonce || ciphertext; safe as a cookie value as it stands.
  std::string Seal(std::string_view text) const;
  // The sealed text, byte for byte; nullopt for anything not sealed under this key (tampered,
  // truncated, garbage, empty). Never throws for bad input.
  std::optional<std::string> Open(std::string_view sealed) const;

 private:
  unsigned char key_[kSealKeyBytes];
};

}  // namespace acesso
