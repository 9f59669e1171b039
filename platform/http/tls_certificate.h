#pragma once

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/clock.h"
#include "platform/core/mutex.h"
#include "platform/http/http_server.h"

namespace acesso {

// The secure listener's certificate (PEM, the server's first, then its chain) and its key
// (PEM, unencrypted).
struct TlsFiles {
  std::filesystem::path certificate;
  std::filesystem::path key;
};

// A server context from `files`: TLS 1.2 and 1.3 only, forward secrecy (ECDHE on 1.2, with
// AES-GCM or ChaCha20-Poly1305 only), no compression, no renegotiation, ALPN "http/1.1",
// resumption by session tickets and the session cache. Never edited once built: a renewal
// builds another. Throws Error naming the file: missing or unreadable, not PEM, a key readable
// or writable by group or others (with the chmod command that fixes it), a key that does not
// match the certificate. `not_after` gets the certificate's end of validity.
std::shared_ptr<boost::asio::ssl::context> MakeTlsContext(const TlsFiles& files,
                                                          std::time_t* not_after = nullptr);

// "the certificate server.crt expired on 2024-05-01 12:00:00 UTC" when `not_after` has passed;
// nullopt otherwise.
std::optional<std::string> ExpiryWarning(const std::filesystem::path& certificate,
                                         std::time_t not_after);

// The context new connections of the secure listener get, renewed from the files without a
// restart: at most once per `check_every` (on the clock given) the files' times and sizes are
// looked at, and when they changed the files are read again into a new context, which new
// connections get from then on; open ones keep theirs. A failed read keeps the old context
// and says why in `log`, once per change. Thread-safe.
class TlsCertificates {
 public:
  // Reads the files now; throws Error as MakeTlsContext does. An expired certificate is
  // said in `log`, and served.
  TlsCertificates(TlsFiles files, const Clock& clock, HttpLog log,
                  std::chrono::seconds check_every = std::chrono::minutes(1));

  // The context for a new connection.
  std::shared_ptr<boost::asio::ssl::context> Current() EXCLUDES(mu_);
  const TlsFiles& Files() const { return files_; }

 private:
  // What is looked at to see a change: each file's modification time, size and inode.
  struct Stamp {
    std::string text;
    bool operator==(const Stamp&) const = default;
  };
  Stamp Look() const;
  void Load(std::shared_ptr<boost::asio::ssl::context>& into);

  const TlsFiles files_;
  const Clock& clock_;
  const HttpLog log_;
  const std::chrono::seconds check_every_;
  Mutex mu_;
  std::shared_ptr<boost::asio::ssl::context> current_ GUARDED_BY(mu_);
  Stamp stamp_ GUARDED_BY(mu_);
  Clock::time_point checked_ GUARDED_BY(mu_);
};

}  // namespace acesso
