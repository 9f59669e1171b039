#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/web/web_request.h"

namespace acesso::test {

// The tests' one HTTP client: IPv4 to 127.0.0.1, Boost.Asio sockets, Boost.Beast for the
// wire. Every call ends by its own limit (a deadline taken when the call begins), whatever
// the server does, and reports failures as values, never by throwing.

using HttpTime = std::chrono::steady_clock::time_point;
inline constexpr std::chrono::milliseconds kHttpLimit{10'000};

// A request to build. Sent as HTTP/1.1: "Host: 127.0.0.1" unless `headers` has a Host, then
// `headers` in order, one Cookie header joining `cookies`, Content-Length when there is a
// body or the method is POST, and "Connection: close" unless `keep_alive`.
struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  FieldList headers;
  FieldList cookies;
  std::string body;
  bool keep_alive = false;

  // The bytes on the wire.
  std::string Wire() const;
};

// GET `target`, with a User-Agent header unless `user_agent` is empty.
HttpRequest HttpGet(std::string target, std::string_view user_agent = {});
// POST `target` of `fields` as an application/x-www-form-urlencoded body.
HttpRequest HttpFormPost(std::string target, const FieldList& fields,
                         std::string_view user_agent = {});
// `fields` urlencoded as a browser sends a form: "+" for a blank, %XX for a reserved byte.
std::string FormBody(const FieldList& fields);

// A response read by Beast's parser. `error` is empty when a whole response came and, unless
// it keeps the connection, the server's close after it; else it says what went wrong
// ("connect: Connection refused", "read: timed out after 10000 ms") and the other fields hold
// what was read.
struct HttpResponse {
  std::string error;
  int version = 0;  // 11 for HTTP/1.1
  int status = 0;
  std::string reason;
  FieldList headers;  // in wire order and spelling, repeated fields (Set-Cookie) each kept
  std::string body;
  // The server closed the connection after the response (a reset counts), within the limit.
  bool closed = false;

  explicit operator bool() const { return error.empty(); }
  // "HTTP/1.1 200 OK".
  std::string StatusLine() const;
  // The first field called `name` (any case); "" when there is none.
  std::string Header(std::string_view name) const;
  // Every field called `name` (any case), in order.
  std::vector<std::string> Headers(std::string_view name) const;
};

// Parses `wire`, everything a server sent until it closed, as exactly one response; `error`
// is set when it is not one whole response or bytes follow it.
HttpResponse ParseResponse(std::string_view wire);

// A TLS session that a connection ended with, to resume on another (opaque).
class TlsSession;

// TLS over a connection: the handshake is made as it opens, within its limit, with TLS 1.2
// or 1.3; a failed one leaves the connection unconnected with "handshake: <reason>".
struct TlsOptions {
  // PEM certificates the server's must chain to, its name then verified against
  // `server_name`; empty: any certificate is taken.
  std::filesystem::path trust;
  std::string server_name = "localhost";         // also sent as SNI unless it is an IP address
  std::vector<std::string> alpn = {"http/1.1"};  // the protocols offered; empty: no ALPN
  std::shared_ptr<const TlsSession> resume;      // offered for resumption when set
};

// What a TLS handshake settled.
struct TlsInfo {
  std::string version;  // "TLSv1.3"
  std::string alpn;     // the protocol the server chose; "" for none
  bool resumed = false;
  std::string peer_certificate;  // the server's certificate, PEM
};

// What a connection received until the server closed it or the limit passed.
struct Received {
  std::string bytes;
  bool closed = false;                 // the server closed (an orderly close or a reset)
  bool reset = false;                  // ... by a reset
  std::optional<HttpTime> first_byte;  // when the first byte, or the close, came
  std::optional<HttpTime> closed_at;
};

// One connection to 127.0.0.1:`port`, opened when made and held open until destroyed or
// Close(): for raw bytes (hostile, malformed, trickled) as much as for built requests, in the
// clear or over TLS. One thread at a time; it may move to another thread between calls, and a
// moved-from one may only be destroyed or assigned. Failures leave their reason in Error().
class HttpConnection {
 public:
  // With a `source` address (IPv4 text, any 127.x.y.z on Linux's loopback) the connection
  // comes from it, and the server sees that address as the peer's.
  explicit HttpConnection(std::uint16_t port, std::chrono::milliseconds limit = kHttpLimit,
                          std::string_view source = {});
  // The same over TLS: every byte sent and read goes through it.
  HttpConnection(std::uint16_t port, const TlsOptions& tls,
                 std::chrono::milliseconds limit = kHttpLimit, std::string_view source = {});
  ~HttpConnection();
  HttpConnection(HttpConnection&&) noexcept;
  HttpConnection& operator=(HttpConnection&&) noexcept;

  bool Connected() const;
  const std::string& Error() const;
  // This end's port, which the server sees (and logs) as the peer's; 0 when not connected.
  std::uint16_t LocalPort() const;
  // What the handshake settled; nullptr for a connection in the clear or not connected.
  const TlsInfo* Tls() const;
  // The session to resume on another connection (TlsOptions::resume); nullptr when there is
  // none. TLS 1.3 servers send it after the handshake: take it once a response was read.
  std::shared_ptr<const TlsSession> SessionToResume() const;

  // Sends all of `bytes`; false when the connection broke or `limit` passed first.
  bool Send(std::string_view bytes, std::chrono::milliseconds limit = kHttpLimit);
  // Sends `bytes` in pieces of `piece` bytes, waiting up to `pause` after each; stops at the
  // first byte or close from the server. Returns how many bytes went out.
  std::size_t SendSlowly(std::string_view bytes, std::size_t piece,
                         std::chrono::milliseconds pause);
  // Half-closes: the server reads the end of the request; reading goes on.
  void ShutdownWrite();
  // True when the server has sent a byte or closed within `wait`; reads nothing (over TLS:
  // a byte of data, which it keeps for the next read, not the protocol's own records).
  bool Readable(std::chrono::milliseconds wait);
  // Reads everything the server sends until it closes or `limit` passes.
  Received ReadToClose(std::chrono::milliseconds limit = kHttpLimit);
  // Reads one response; unless it keeps the connection alive, also the close that must follow
  // it within `limit` (`error` when it does not come, or more bytes do).
  HttpResponse ReadResponse(std::chrono::milliseconds limit = kHttpLimit);
  // Sends the request and reads its response, all within `limit`. A send cut short by the
  // server still reads what the server answered.
  HttpResponse Exchange(const HttpRequest& request, std::chrono::milliseconds limit = kHttpLimit);
  HttpResponse Exchange(std::string_view raw_request, std::chrono::milliseconds limit = kHttpLimit);
  // Closes the socket now; the server sees the close.
  void Close();
  // Closes the socket now with a reset instead of an orderly close: the server's next read
  // fails with "Connection reset by peer".
  void Reset();

 private:
  class Socket;
  void Open(std::uint16_t port, const TlsOptions* tls, std::chrono::milliseconds limit,
            std::string_view source);
  std::unique_ptr<Socket> socket_;
};

// Exchange() over a new connection.
HttpResponse HttpExchange(std::uint16_t port, const HttpRequest& request,
                          std::chrono::milliseconds limit = kHttpLimit);
HttpResponse HttpExchange(std::uint16_t port, std::string_view raw_request,
                          std::chrono::milliseconds limit = kHttpLimit);
// The same over TLS.
HttpResponse HttpExchange(std::uint16_t port, const TlsOptions& tls, const HttpRequest& request,
                          std::chrono::milliseconds limit = kHttpLimit);

// True when 127.0.0.1:`port` accepts a connection within `limit`.
bool Listening(std::uint16_t port, std::chrono::milliseconds limit = kHttpLimit);

// A listener of the test's own on every IPv4 address, as the program binds, holding its port
// (chosen by the system) until destroyed. It never accepts.
class HeldPort {
 public:
  HeldPort();
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  std::uint16_t Port() const { return port_; }

 private:
  class Acceptor;
  std::unique_ptr<Acceptor> acceptor_;
  std::uint16_t port_ = 0;
};

// A port that was free a moment ago.
std::uint16_t FreePort();

}  // namespace acesso::test
