#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace acesso {

// A random identifier of `bytes` bytes from libsodium's CSPRNG, in the URL- and HTML-safe
// base64url alphabet without padding. Throws Error if libsodium cannot be initialised.
std::string NewRandomId(std::size_t bytes = 18);

// `bytes` in the base64url alphabet without padding (libsodium's URL-safe variant).
std::string Base64Url(std::span<const unsigned char> bytes);

// Initialises libsodium once; throws Error on failure. Safe to call from any thread.
void EnsureSodium();

}  // namespace acesso
