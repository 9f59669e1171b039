#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace acesso {

inline constexpr std::size_t kSealKeyBytes = 32;
// Texts are padded to a multiple of this before sealing; a 1,024-byte password seals as 17 blocks.
inline constexpr std::size_t kSealPaddingBlock = 64;

// Authenticated encryption of short texts (XChaCha20-Poly1305, random nonce) under a key kept in
// a file, each bound to a context text it opens with only. Texts are padded to a block before
// sealing, so sealed lengths differ only between blocks. The key never leaves this object and
// is wiped on destruction. Thread-safe.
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

  // base64url without padding of version || nonce || ciphertext of the padded text, with
  // `context` as additional data; safe as a cookie value as it stands.
  std::string Seal(std::string_view text, std::string_view context) const;
  // The sealed text, byte for byte; nullopt for anything not sealed under this key with this
  // `context` in this format (another context, tampered, truncated, an older format, garbage,
  // empty). Never throws for bad input.
  std::optional<std::string> Open(std::string_view sealed, std::string_view context) const;
  // True when `sealed` has the form of what Seal returns in this format (base64url, the version,
  // nonce, a whole number of padding blocks and tag), all that can be told without the context;
  // a true says nothing about whether it opens. Never throws.
  bool CouldBeSealed(std::string_view sealed) const;

 private:
  unsigned char key_[kSealKeyBytes];
};

}  // namespace acesso
