/*
 * Makes random identifiers by encoding libsodium's random bytes as text, initialising the library
 * first.
 */
#include "platform/core/ids.h"

#include <sodium.h>

#include <vector>

#include "platform/core/error.h"

namespace acesso {

void EnsureSodium() {
  static const int kResult = sodium_init();
  if (kResult < 0) throw Error("libsodium could not be initialised");
}

std::string NewRandomId(std::size_t bytes) {
  EnsureSodium();
  std::vector<unsigned char> raw(bytes);
  randombytes_buf(raw.data(), raw.size());
  return Base64Url(raw);
}

std::string Base64Url(std::span<const unsigned char> bytes) {
  constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // The encoded length counts a terminating NUL: 18 bytes give 24 characters, so 25 are allocated
  // and the last is cut off.
  std::string out(sodium_base64_encoded_len(bytes.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), kVariant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace acesso
