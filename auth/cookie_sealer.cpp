#include "auth/cookie_sealer.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/ids.h"

namespace acesso {
namespace {

// The first byte of every sealed value; values of another format (the unversioned one before
// padding and binding) read as not sealed.
constexpr unsigned char kFormatVersion = 2;
constexpr std::size_t kVersionBytes = 1;
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kHeaderBytes = kVersionBytes + kNonceBytes;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr int kBase64 = sodium_base64_VARIANT_URLSAFE_NO_PADDING;

static_assert(kSealKeyBytes == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);

// Closes a file descriptor at scope exit.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

const unsigned char* Bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

Error KeyFileError(const std::filesystem::path& key_file, const std::string& what) {
  return Error("arquivo de chave " + key_file.string() + ": " + what);
}

// Reads up to `size` bytes; returns how many, fewer only at end of file; -1 on error.
ssize_t ReadFully(int fd, unsigned char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

bool WriteFully(int fd, const unsigned char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// True when it created the file with a fresh key in `key`; false when the file exists already.
// The key is written to a private temporary file that link() then puts in place, so the file
// appears whole or not at all: instances starting together on a fresh path end with the key of
// whichever linked first, never with a half-written one.
bool CreateKeyFile(const std::filesystem::path& key_file, unsigned char* key) {
  struct stat existing {};
  if (lstat(key_file.c_str(), &existing) == 0) return false;
  std::string temporary = key_file.string() + ".XXXXXX";
  // mkostemp creates with mode 0600: the key is never readable by others, not even for a moment.
  Fd fd(mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.Get() < 0) {
    throw KeyFileError(
        key_file, std::string("não foi possível criar: ") + std::generic_category().message(errno));
  }
  randombytes_buf(key, kSealKeyBytes);
  if (!WriteFully(fd.Get(), key, kSealKeyBytes) || fsync(fd.Get()) != 0) {
    const int saved = errno;
    unlink(temporary.c_str());
    throw KeyFileError(key_file, std::string("não foi possível gravar: ") +
                                     std::generic_category().message(saved));
  }
  const int linked = link(temporary.c_str(), key_file.c_str());
  const int saved = errno;
  unlink(temporary.c_str());
  if (linked == 0) return true;
  if (saved == EEXIST) return false;
  throw KeyFileError(
      key_file, std::string("não foi possível criar: ") + std::generic_category().message(saved));
}

// `path` as one shell word.
std::string ShellWord(const std::string& path) {
  if (path.find_first_not_of(
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-+,:@") ==
      std::string::npos) {
    return path;
  }
  std::string quoted = "'";
  for (const char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Whoever can read the key can forge every remembered-login cookie, and whoever can write it
// can plant one: a key that others can reach is refused, with the command that mends it.
void CheckKeyFileMode(const std::filesystem::path& key_file, int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    throw KeyFileError(
        key_file, std::string("não foi possível ler: ") + std::generic_category().message(errno));
  }
  const mode_t others = info.st_mode & (S_IRWXG | S_IRWXO);
  const char* reach = (others & (S_IRGRP | S_IROTH)) != 0   ? "readable"
                      : (others & (S_IWGRP | S_IWOTH)) != 0 ? "writable"
                                                            : nullptr;
  if (reach == nullptr) return;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  throw Error(key_file.filename().string() + " is " + reach + " by other users (mode " + mode +
              "); run: chmod 600 " + ShellWord(key_file.string()));
}

void ReadKeyFile(const std::filesystem::path& key_file, unsigned char* key) {
  Fd fd(open(key_file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) {
    throw KeyFileError(
        key_file, std::string("não foi possível ler: ") + std::generic_category().message(errno));
  }
  CheckKeyFileMode(key_file, fd.Get());
  // One byte more than the key, to tell a longer file from a key.
  unsigned char buffer[kSealKeyBytes + 1];
  const ssize_t n = ReadFully(fd.Get(), buffer, sizeof buffer);
  if (n < 0) {
    throw KeyFileError(
        key_file, std::string("não foi possível ler: ") + std::generic_category().message(errno));
  }
  if (static_cast<std::size_t>(n) != kSealKeyBytes) {
    sodium_memzero(buffer, sizeof buffer);
    throw KeyFileError(key_file, "não tem exatamente " + std::to_string(kSealKeyBytes) +
                                     " bytes; apague-o para criar uma chave nova.");
  }
  std::memcpy(key, buffer, kSealKeyBytes);
  sodium_memzero(buffer, sizeof buffer);
}

// The bytes of `sealed` when it has the form of a sealed value of this format: base64url
// without padding, the version, the nonce, whole padding blocks and the tag; nullopt otherwise.
std::optional<std::vector<unsigned char>> SealedBytes(std::string_view sealed) {
  if (sealed.empty()) return std::nullopt;
  std::vector<unsigned char> raw(sealed.size());  // decoding only shrinks
  std::size_t raw_size = 0;
  const char* end = nullptr;
  if (sodium_base642bin(raw.data(), raw.size(), sealed.data(), sealed.size(), nullptr, &raw_size,
                        &end, kBase64) != 0 ||
      end != sealed.data() + sealed.size() ||
      raw_size < kHeaderBytes + kSealPaddingBlock + kTagBytes ||
      (raw_size - kHeaderBytes - kTagBytes) % kSealPaddingBlock != 0 || raw[0] != kFormatVersion) {
    return std::nullopt;
  }
  raw.resize(raw_size);
  return raw;
}

}  // namespace

CookieSealer::CookieSealer(const std::filesystem::path& key_file) {
  EnsureSodium();
  if (!CreateKeyFile(key_file, key_)) ReadKeyFile(key_file, key_);
}

CookieSealer::~CookieSealer() { sodium_memzero(key_, sizeof key_); }

std::string CookieSealer::Seal(std::string_view text, std::string_view context) const {
  // sodium_pad always adds at least one byte, so the padded size is the next block above.
  const std::size_t padded_capacity = (text.size() / kSealPaddingBlock + 1) * kSealPaddingBlock;
  std::vector<unsigned char> padded(padded_capacity);
  std::copy(text.begin(), text.end(), padded.begin());
  std::size_t padded_size = 0;
  const int pad_result =
      sodium_pad(&padded_size, padded.data(), text.size(), kSealPaddingBlock, padded.size());
  assert(pad_result == 0 && padded_size == padded_capacity);
  (void)pad_result;

  std::vector<unsigned char> raw(kHeaderBytes + padded_size + kTagBytes);
  raw[0] = kFormatVersion;
  randombytes_buf(raw.data() + kVersionBytes, kNonceBytes);
  unsigned long long sealed_size = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(raw.data() + kHeaderBytes, &sealed_size, padded.data(),
                                             padded_size, Bytes(context), context.size(), nullptr,
                                             raw.data() + kVersionBytes, key_);
  sodium_memzero(padded.data(), padded.size());
  return Base64Url(raw);
}

std::optional<std::string> CookieSealer::Open(std::string_view sealed,
                                              std::string_view context) const {
  const std::optional<std::vector<unsigned char>> bytes = SealedBytes(sealed);
  if (!bytes) return std::nullopt;
  const std::vector<unsigned char>& raw = *bytes;
  const std::size_t raw_size = raw.size();
  std::vector<unsigned char> padded(raw_size - kHeaderBytes - kTagBytes);
  unsigned long long padded_size = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          padded.data(), &padded_size, nullptr, raw.data() + kHeaderBytes, raw_size - kHeaderBytes,
          Bytes(context), context.size(), raw.data() + kVersionBytes, key_) != 0) {
    return std::nullopt;
  }
  std::size_t text_size = 0;
  std::optional<std::string> text;
  if (sodium_unpad(&text_size, padded.data(), static_cast<std::size_t>(padded_size),
                   kSealPaddingBlock) == 0) {
    text.emplace(reinterpret_cast<const char*>(padded.data()), text_size);
  }
  sodium_memzero(padded.data(), padded.size());
  return text;
}

bool CookieSealer::CouldBeSealed(std::string_view sealed) const {
  return SealedBytes(sealed).has_value();
}

}  // namespace acesso
