/*
 * Turns a certificate file and a key file into an OpenSSL server context, and hands out a newer
 * one when the files change. MakeTlsContext reads and checks both files, sets the protocol rules,
 * then loads the chain and the key, in that order. TlsCertificates builds the first context in its
 * constructor, so bad files make that throw; Current() later compares a stamp of the files and
 * swaps in a new context only once it is complete. The context, the stamp and the time of the last
 * look share one mutex.
 */
#include "platform/http/tls_certificate.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <boost/asio/buffer.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/core/error.h"

namespace acesso {
namespace {

namespace ssl = boost::asio::ssl;

// The "intermediate" choice for TLS 1.2: ECDHE only (forward secrecy), AEAD ciphers only.
// TLS 1.3's own suites are all of that kind and stay OpenSSL's.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:P-256:P-384";
constexpr unsigned char kSessionContext[] = "acesso";

// `path` as one word for a shell command line.
std::string ShellQuoted(const std::string& path) {
  if (path.find_first_not_of(
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+") ==
      std::string::npos) {
    return path;
  }
  std::string quoted = "'";
  for (const char c : path) {
    if (c == '\'') {
      // A quote cannot be escaped inside single quotes, so it closes them, adds an escaped quote
      // and opens them again: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string ReadFile(const std::filesystem::path& path, std::string_view what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw Error("Could not read the TLS " + std::string(what) + " " + path.string() + ": " +
                std::generic_category().message(errno));
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A key others may read is no secret: the start stops, as for the cookie key.
void CheckKeyMode(const std::filesystem::path& key) {
  struct stat info {};
  // stat follows symbolic links, so the mode judged is that of the file the link leads to.
  if (::stat(key.c_str(), &info) != 0) {
    throw Error("Could not read the TLS key " + key.string() + ": " +
                std::generic_category().message(errno));
  }
  const mode_t others = info.st_mode & (S_IRWXG | S_IRWXO);
  // Readable is named before writable when both hold: 0640 gives "readable", 0620 "writable".
  // Execute bits alone, as in 0710, do not count.
  const char* reach = (others & (S_IRGRP | S_IROTH)) != 0   ? "readable"
                      : (others & (S_IWGRP | S_IWOTH)) != 0 ? "writable"
                                                            : nullptr;
  if (reach == nullptr) return;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  throw Error("The TLS key " + key.string() + " is " + reach + " by other users (mode " + mode +
              "); run: chmod 600 " + ShellQuoted(key.string()));
}

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  // ALPN's list form: a length byte, then the name, here 8 and "http/1.1". It is static because
  // the chosen pointer may point into it after the return.
  static constexpr unsigned char kOurs[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, kOurs, sizeof kOurs, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;  // a client without http/1.1 in its list goes on without ALPN
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// OpenSSL's words for a failure Asio reports as boost::system::system_error.
std::string OpenSslReason(const boost::system::system_error& e) {
  std::string reason = e.code().message();
  return reason.empty() ? e.what() : reason;
}

}  // namespace

std::shared_ptr<ssl::context> MakeTlsContext(const TlsFiles& files, std::time_t* not_after) {
  const std::string certificate = ReadFile(files.certificate, "certificate");
  // Checked before the key is read, so a key with a loose mode is refused whatever it holds.
  CheckKeyMode(files.key);
  const std::string key = ReadFile(files.key, "key");
  if (certificate.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    throw Error("The TLS certificate " + files.certificate.string() + " is not a PEM certificate");
  }
  // The part after BEGIN varies, as in "RSA PRIVATE KEY" or "EC PRIVATE KEY", so only the common
  // ending is looked for.
  if (key.find("PRIVATE KEY-----") == std::string::npos) {
    throw Error("The TLS key " + files.key.string() + " is not a PEM private key");
  }

  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* handle = context->native_handle();
  // Whatever the stored SSLVersion says: everything before TLS 1.2 is broken.
  SSL_CTX_set_min_proto_version(handle, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(handle, TLS1_3_VERSION);
  SSL_CTX_set_options(
      handle, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // This list governs TLS 1.2 only; the groups apply to the key exchange of both versions.
  if (SSL_CTX_set_cipher_list(handle, kTls12Ciphers) != 1 ||
      SSL_CTX_set1_groups_list(handle, kGroups) != 1) {
    throw Error("OpenSSL refused the TLS cipher settings");
  }
  SSL_CTX_set_alpn_select_cb(handle, SelectAlpn, nullptr);
  SSL_CTX_set_session_cache_mode(handle, SSL_SESS_CACHE_SERVER);
  // The size less one leaves out the string's closing NUL: six bytes.
  SSL_CTX_set_session_id_context(handle, kSessionContext, sizeof kSessionContext - 1);

  try {
    context->use_certificate_chain(boost::asio::buffer(certificate));
  } catch (const boost::system::system_error& e) {
    throw Error("The TLS certificate " + files.certificate.string() +
                " could not be read: " + OpenSslReason(e));
  }
  // The chain has to be in the context already: OpenSSL compares the key with the certificate as
  // it takes the key, which is how a mismatch can show up here.
  try {
    context->use_private_key(boost::asio::buffer(key), ssl::context::pem);
  } catch (const boost::system::system_error& e) {
    if (ERR_GET_REASON(static_cast<unsigned long>(e.code().value())) ==
        X509_R_KEY_VALUES_MISMATCH) {
      throw Error("The TLS key " + files.key.string() + " does not match the certificate " +
                  files.certificate.string());
    }
    throw Error("The TLS key " + files.key.string() + " could not be read: " + OpenSslReason(e));
  }
  // A key of another type than the certificate's, such as EC beside RSA, can be taken without that
  // comparison; this check catches it.
  if (SSL_CTX_check_private_key(handle) != 1) {
    throw Error("The TLS key " + files.key.string() + " does not match the certificate " +
                files.certificate.string());
  }
  if (not_after != nullptr) {
    *not_after = 0;
    // The certificate is borrowed from the context and must not be freed. When the date cannot be
    // had, the 0 set above stays, which ExpiryWarning takes as nothing to say.
    if (X509* leaf = SSL_CTX_get0_certificate(handle)) {
      struct tm end {};
      // The broken-down time is in UTC, hence timegm and not mktime, which would apply the local
      // zone.
      if (ASN1_TIME_to_tm(X509_get0_notAfter(leaf), &end) == 1) *not_after = timegm(&end);
    }
  }
  return context;
}

std::optional<std::string> ExpiryWarning(const std::filesystem::path& certificate,
                                         std::time_t not_after) {
  // The very second of not_after counts as expired. The comparison uses the system's time, not the
  // Clock that TlsCertificates is given.
  if (not_after == 0 || not_after > std::time(nullptr)) return std::nullopt;
  struct tm end {};
  gmtime_r(&not_after, &end);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &end);
  return "Warning: the TLS certificate " + certificate.string() + " expired on " + when +
         "; browsers will refuse it";
}

TlsCertificates::TlsCertificates(TlsFiles files, const Clock& clock, HttpLog log,
                                 std::chrono::seconds check_every)
    : files_(std::move(files)), clock_(clock), log_(std::move(log)), check_every_(check_every) {
  MutexLock lock(mu_);
  // The stamp comes before the load: files replaced in between then differ from it and are read
  // again at a later look. The other order could miss them.
  stamp_ = Look();
  Load(current_);
  checked_ = clock_.Now();
}

TlsCertificates::Stamp TlsCertificates::Look() const {
  std::string text;
  for (const std::filesystem::path* path : {&files_.certificate, &files_.key}) {
    struct stat info {};
    if (::stat(path->c_str(), &info) != 0) {
      text += "missing;";
      continue;
    }
    // The mode is part of the stamp, so a chmod alone, say after a refused key, leads to another
    // read. One file gives text such as "1714564800.0/2048/77/33152;", where 33152 is a regular
    // file with mode 0600.
    text += std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) + "/" +
            std::to_string(info.st_size) + "/" + std::to_string(info.st_ino) + "/" +
            std::to_string(info.st_mode) + ";";
  }
  return Stamp{text};
}

// `into` is assigned only after MakeTlsContext has returned, so a throw from there leaves it as it
// was.
void TlsCertificates::Load(std::shared_ptr<ssl::context>& into) {
  std::time_t not_after = 0;
  into = MakeTlsContext(files_, &not_after);
  if (const auto warning = ExpiryWarning(files_.certificate, not_after); warning && log_) {
    log_(*warning);
  }
}

std::shared_ptr<ssl::context> TlsCertificates::Current() {
  // Held through the file reads and the log calls, so other callers wait while a renewal runs.
  MutexLock lock(mu_);
  const Clock::time_point now = clock_.Now();
  // With a minute between looks and the last one at 12:00:00, a call at 12:00:59 returns here
  // without touching the files.
  if (now - checked_ < check_every_) return current_;
  checked_ = now;
  Stamp stamp = Look();
  if (stamp == stamp_) return current_;
  // Stored before the load, so a failure is not tried again until the files change. If a new
  // certificate arrives before its key, the mismatch fails and the old context stays; the key's
  // arrival changes the stamp and both are read again.
  stamp_ = std::move(stamp);
  try {
    std::shared_ptr<ssl::context> renewed;
    Load(renewed);
    current_ = std::move(renewed);
    if (log_) log_("TLS certificate renewed from " + files_.certificate.string());
  } catch (const std::exception& e) {
    if (log_) {
      log_(std::string("TLS certificate not renewed (the one loaded before stays): ") + e.what());
    }
  }
  return current_;
}

}  // namespace acesso
