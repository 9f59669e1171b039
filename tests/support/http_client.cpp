/*
 * Builds HTTP/1.1 requests as bytes, sends them over loopback sockets and turns the replies into
 * plain values, with TLS in between when asked for. A connection's constructor runs the whole
 * opening: socket, optional bind, connect, then handshake, and only full success marks it
 * connected. Reads and writes pass from a Stream through the TLS layer, if there is one, into a
 * DeadlineStream that polls the non-blocking socket until the call's deadline. Bytes read too
 * early stay in a buffer shared by the reading methods, which look there before the socket. The
 * HttpExchange functions chain these steps over a fresh connection and share one time limit among
 * them.
 */
#include "tests/support/http_client.h"

#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <cctype>
#include <cerrno>
#include <climits>
#include <sstream>
#include <system_error>
#include <utility>

namespace acesso::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using Parser = http::response_parser<http::string_body>;

namespace {

// 65536 bytes of header and, below, 67108864 of body. They replace Beast's smaller defaults, and a
// response beyond either fails with a parser error.
constexpr std::uint32_t kHeadLimit = 64 << 10;
constexpr std::uint64_t kBodyLimit = std::uint64_t{64} << 20;

// The sockets need an io_context for their service, never for running handlers: every call
// waits on its own deadline with poll(), so a connection costs one descriptor and no thread,
// and 200 held at once fit any descriptor limit.
asio::io_context& SocketContext() {
  // Built on first use and shared by the client sockets and the held ports' acceptors.
  static asio::io_context context;
  return context;
}

bool SameName(std::string_view a, std::string_view b) {
  // The size check comes first because std::equal walks `b` for as long as `a` lasts. The casts
  // keep bytes above 127 from reaching tolower() as negative values, which is undefined behaviour.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool HasField(const FieldList& fields, std::string_view name) {
  return std::any_of(fields.begin(), fields.end(),
                     [&](const auto& field) { return SameName(field.first, name); });
}

std::string Millis(std::chrono::milliseconds limit) { return std::to_string(limit.count()); }

void SetLimits(Parser& parser) {
  // The limits must be in place before the first byte is parsed. Eager parsing lets one put() go
  // on from the header into the body instead of stopping between them.
  parser.header_limit(kHeadLimit);
  parser.body_limit(kBodyLimit);
  parser.eager(true);
}

HttpResponse FromMessage(const http::response<http::string_body>& message) {
  HttpResponse response;
  response.version = static_cast<int>(message.version());
  // The numeric form keeps a status code that Beast has no name for.
  response.status = static_cast<int>(message.result_int());
  response.reason = std::string(message.reason());
  for (const auto& field : message) {
    response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  response.body = message.body();
  return response;
}

}  // namespace

std::string HttpRequest::Wire() const {
  http::request<http::string_body> request;
  // Set as text, so a method Beast does not know still goes out as written.
  request.method_string(method);
  request.target(target);
  request.version(11);
  if (!HasField(headers, "Host")) request.set(http::field::host, "127.0.0.1");
  // insert() adds a field beside others of the same name, where set() would replace them, so
  // repeated headers survive.
  for (const auto& [name, value] : headers) request.insert(name, value);
  if (!cookies.empty()) {
    std::string cookie;
    for (const auto& [name, value] : cookies) {
      // The first pair always leaves at least "=" behind, so an empty string marks the first
      // round. Pairs (a, 1) and (b, 2) give "a=1; b=2"; names and values are not encoded.
      cookie.append(cookie.empty() ? "" : "; ").append(name).append("=").append(value);
    }
    request.insert(http::field::cookie, cookie);
  }
  // An empty POST gets "Content-Length: 0" and an empty GET gets no length. A length or transfer
  // coding given by the caller suppresses this one, so a test can announce a length that differs
  // from the body.
  if ((!body.empty() || method == "POST") && !HasField(headers, "Content-Length") &&
      !HasField(headers, "Transfer-Encoding")) {
    request.set(http::field::content_length, std::to_string(body.size()));
  }
  // HTTP/1.1 keeps connections open by default, so the wish to close has to be spelled out.
  if (!keep_alive && !HasField(headers, "Connection")) {
    request.set(http::field::connection, "close");
  }
  // prepare_payload() is not called here: it would set the length fields itself and undo the
  // caller's own.
  request.body() = body;
  std::ostringstream wire;
  wire << request;
  return wire.str();
}

HttpRequest HttpGet(std::string target, std::string_view user_agent) {
  HttpRequest request;
  request.target = std::move(target);
  if (!user_agent.empty()) request.headers.emplace_back("User-Agent", std::string(user_agent));
  return request;
}

HttpRequest HttpFormPost(std::string target, const FieldList& fields, std::string_view user_agent) {
  HttpRequest request = HttpGet(std::move(target), user_agent);
  request.method = "POST";
  // Content-Length is left to Wire(), which derives it from the finished body.
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.body = FormBody(fields);
  return request;
}

std::string FormBody(const FieldList& fields) {
  boost::urls::encoding_opts options;
  // With this option a blank becomes "+", and a real plus sign, not being an unreserved character,
  // becomes "%2B". The field ("a b", "c&d") yields "a+b=c%26d", so the separators added below stay
  // unambiguous.
  options.space_as_plus = true;
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += boost::urls::encode(name, boost::urls::unreserved_chars, options);
    body += '=';
    body += boost::urls::encode(value, boost::urls::unreserved_chars, options);
  }
  return body;
}

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (SameName(key, name)) return value;
  }
  // A field present with an empty value gives the same result; Headers() tells the two apart by
  // returning one entry or none.
  return {};
}

std::string HttpResponse::StatusLine() const {
  // The version holds both digits in one number: 11 gives 11 / 10 = 1 and 11 % 10 = 1, hence
  // "HTTP/1.1". An empty reason leaves a trailing blank.
  return "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10) + " " +
         std::to_string(status) + " " + reason;
}

std::vector<std::string> HttpResponse::Headers(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (SameName(key, name)) values.push_back(value);
  }
  return values;
}

HttpResponse ParseResponse(std::string_view wire) {
  Parser parser;
  SetLimits(parser);
  error_code ec;
  std::string_view rest = wire;
  while (!parser.is_done() && !rest.empty()) {
    // One put() may consume just part of the text, so the loop drops what was used and offers the
    // rest again until the message is complete.
    const std::size_t used = parser.put(asio::buffer(rest.data(), rest.size()), ec);
    rest.remove_prefix(used);
    // Needing more is no failure yet, since the end of the text is judged below by put_eof().
    // Without progress the same bytes would be offered forever, hence the break.
    if (ec == http::error::need_more) {
      ec = {};
      if (used == 0) break;
    }
    if (ec) break;
  }
  if (!parser.got_some()) {
    HttpResponse response;
    response.error = "parse: no response";
    return response;
  }
  // Tells the parser that the server closed. That completes a body with neither a length nor
  // chunking, while a message cut short, such as 4 body bytes of an announced 10, becomes an
  // error.
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  if (ec) {
    HttpResponse response;
    response.error = "parse: " + ec.message();
    return response;
  }
  HttpResponse response = FromMessage(parser.get());
  response.closed = true;
  // The parsed response is kept beside the error, so a caller can still look at its status and
  // body.
  if (!rest.empty()) {
    response.error = std::to_string(rest.size()) + " bytes after the response";
  }
  return response;
}

namespace {

// Waits until `fd` is ready for `events` (or has failed); false once `deadline` passes first.
bool WaitReady(int fd, short events, HttpTime deadline) {
  for (;;) {
    // Rounding up turns 0.4 ms left into a 1 ms wait instead of a busy loop. A deadline missed by
    // less than a millisecond rounds to 0 and still gets one poll without waiting; Readable()
    // relies on this when it reads with a deadline of "now".
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd entry{fd, events, 0};
    // poll() takes its timeout as an int, so a longer wait is cut to INT_MAX and continued by the
    // next round.
    const int ready =
        ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (ready > 0) return true;
    if (ready == 0 && left.count() == 0) return false;
    // A signal ends poll() early with EINTR; the loop then works out the remaining time again, so
    // interruptions do not extend the wait.
    if (ready < 0 && errno != EINTR) return false;
  }
}

bool WouldBlock(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// The throwing reads and writes that Beast's stream concepts ask for too, over a stream's
// error_code forms (which the client alone calls).
template <class Derived>
class ThrowingForms {
 public:
  // The cast reaches the two-argument overload of the derived class. That overload hides these
  // one-argument forms, so each derived class brings them back with a using declaration.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code ec;
    const std::size_t n = static_cast<Derived&>(*this).read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    error_code ec;
    const std::size_t n = static_cast<Derived&>(*this).write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

// A non-blocking socket as Beast's (and the TLS stream's) synchronous stream: each read and
// write waits for the socket up to the deadline, then fails with beast::error::timeout.
class DeadlineStream : public ThrowingForms<DeadlineStream> {
 public:
  using executor_type = asio::ip::tcp::socket::executor_type;
  using lowest_layer_type = asio::ip::tcp::socket::lowest_layer_type;

  DeadlineStream(asio::ip::tcp::socket& socket, HttpTime deadline)
      : socket_(socket), deadline_(deadline) {}

  // The TLS stream holds this object by reference and has no notion of a deadline, so each call
  // sets its own here, underneath it.
  void SetDeadline(HttpTime deadline) { deadline_ = deadline; }
  // asio::ssl::stream asks the layer it wraps for its executor and lowest layer.
  executor_type get_executor() { return socket_.get_executor(); }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    return Transfer(POLLIN, ec, [&] { return socket_.read_some(buffers, ec); });
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    return Transfer(POLLOUT, ec, [&] { return socket_.write_some(buffers, ec); });
  }
  using ThrowingForms<DeadlineStream>::read_some;
  using ThrowingForms<DeadlineStream>::write_some;

 private:
  template <class Operation>
  std::size_t Transfer(short events, error_code& ec, Operation operation) {
    // Readiness is a hint: an operation that would still block goes back to waiting under the same
    // deadline. Other outcomes, errors included, go to the caller through `ec`.
    for (;;) {
      if (!WaitReady(socket_.native_handle(), events, deadline_)) {
        ec = beast::error::timeout;
        return 0;
      }
      const std::size_t n = operation();
      if (!WouldBlock(ec)) return n;
    }
  }

  asio::ip::tcp::socket& socket_;
  HttpTime deadline_;
};

HttpTime DeadlineIn(std::chrono::milliseconds limit) {
  return std::chrono::steady_clock::now() + limit;
}

std::chrono::milliseconds LeftUntil(HttpTime deadline) {
  // Rounds down and stops at zero, so steps that pass the remainder on stay within the total. Of
  // 10000 ms, a connect that took 1200.3 ms leaves 8799.
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now()));
}

std::string Failure(std::string_view what, const error_code& ec, std::chrono::milliseconds limit) {
  if (ec == beast::error::timeout) {
    // The figure is the limit of the step that failed. Inside Exchange() the read gets what the
    // send left over, so it can be smaller than the limit the caller gave.
    return std::string(what) + ": timed out after " + Millis(limit) + " ms";
  }
  return std::string(what) + ": " + ec.message();
}

bool IsIpAddress(const std::string& name) {
  error_code ec;
  asio::ip::make_address(name, ec);
  return !ec;
}

// The protocols of `names` as ALPN puts them on the wire: each after its length.
std::string AlpnWire(const std::vector<std::string>& names) {
  std::string wire;
  for (const std::string& name : names) {
    // {"h2", "http/1.1"} becomes a byte 2, "h2", a byte 8 and "http/1.1", 12 bytes in all. The
    // length has a single byte, so a name must not exceed 255 bytes.
    wire += static_cast<char>(static_cast<unsigned char>(name.size()));
    wire += name;
  }
  return wire;
}

std::string CertificatePem(X509* certificate) {
  // The caller keeps ownership of the certificate. A null one, or a failed conversion, gives an
  // empty string.
  if (certificate == nullptr) return {};
  BIO* bio = BIO_new(BIO_s_mem());
  std::string pem;
  if (bio != nullptr && PEM_write_bio_X509(bio, certificate) == 1) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // The data belongs to the BIO and is gone after BIO_free(), so it is copied first.
    if (size > 0) pem.assign(data, static_cast<std::size_t>(size));
  }
  BIO_free(bio);
  return pem;
}

}  // namespace

class TlsSession {
 public:
  // Takes over one reference to the session, which the destructor gives back. Copying is deleted
  // because two owners would free the same reference twice; sharing goes through shared_ptr.
  explicit TlsSession(SSL_SESSION* session) : session_(session) {}
  ~TlsSession() { SSL_SESSION_free(session_); }
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;
  SSL_SESSION* Get() const { return session_; }

 private:
  SSL_SESSION* session_;
};

// The socket, TLS over it when asked for, the bytes read past a response, and why the last
// call failed.
class HttpConnection::Socket {
 public:
  // The order of these members matters: `raw` refers to `socket`, and `tls` refers to `raw` and
  // uses `context`, so they must be destroyed in reverse. The references also need a fixed
  // address, which holds because HttpConnection keeps this object behind a pointer and moves just
  // that pointer.
  asio::ip::tcp::socket socket{SocketContext()};
  DeadlineStream raw{socket, HttpTime{}};
  std::unique_ptr<asio::ssl::context> context;
  std::unique_ptr<asio::ssl::stream<DeadlineStream&>> tls;
  std::optional<TlsInfo> tls_info;
  // Filled by reads that took more than they needed; it must be emptied before the socket is read
  // again, or bytes would arrive out of order.
  beast::flat_buffer buffer;
  // A later success does not clear it, so it says something about a call only when that call
  // failed.
  std::string error;
  bool connected = false;
  bool read_closed = false;  // the server's close (or reset) has been read
  bool read_reset = false;

  // The bytes of one call, through TLS when there is TLS, each read and write bounded by one
  // deadline: a synchronous stream for Beast.
  class Stream : public ThrowingForms<Stream> {
   public:
    // The deadline lives in the shared `raw`, so making a new Stream also changes it for older
    // ones on the same socket.
    Stream(Socket& socket, HttpTime deadline) : s_(socket) { s_.raw.SetDeadline(deadline); }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, error_code& ec) {
      return s_.tls ? s_.tls->read_some(buffers, ec) : s_.raw.read_some(buffers, ec);
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, error_code& ec) {
      return s_.tls ? s_.tls->write_some(buffers, ec) : s_.raw.write_some(buffers, ec);
    }
    using ThrowingForms<Stream>::read_some;
    using ThrowingForms<Stream>::write_some;

   private:
    Socket& s_;
  };

  Stream Through(HttpTime deadline) { return Stream(*this, deadline); }
  bool Ready(short events, HttpTime deadline) {
    return WaitReady(socket.native_handle(), events, deadline);
  }
  // Writes all of `bytes` by `deadline`; the error is left in `ec`.
  void SendAll(std::string_view bytes, HttpTime deadline, error_code& ec) {
    Stream stream = Through(deadline);
    // A write may take just part of the bytes; the part taken is dropped and the rest tried again.
    // `ec` must be clear on entry, else nothing is sent.
    while (!bytes.empty() && !ec) {
      bytes.remove_prefix(stream.write_some(asio::buffer(bytes.data(), bytes.size()), ec));
    }
  }
  // The handshake of `options` by `deadline`; false, with the reason in `error`, when it fails.
  bool Handshake(const TlsOptions& options, HttpTime deadline, std::chrono::milliseconds limit) {
    context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    error_code ec;
    // Trust is loaded before any TLS byte is exchanged, so an unreadable file is reported as such
    // and not as a certificate failure.
    if (!options.trust.empty()) {
      context->load_verify_file(options.trust.string(), ec);
      if (ec) {
        error = "handshake: cannot read " + options.trust.string() + ": " + ec.message();
        return false;
      }
    }
    tls = std::make_unique<asio::ssl::stream<DeadlineStream&>>(raw, *context);
    SSL* ssl = tls->native_handle();
    if (!options.trust.empty()) {
      // A chain that does not lead to the trusted certificates ends the handshake; the callback
      // adds the check of the server's name.
      tls->set_verify_mode(asio::ssl::verify_peer);
      tls->set_verify_callback(asio::ssl::host_name_verification(options.server_name));
    } else {
      // The certificate is not judged, but it is still recorded in the TlsInfo below.
      tls->set_verify_mode(asio::ssl::verify_none);
    }
    // Names only: RFC 6066 leaves addresses out of SNI.
    if (!IsIpAddress(options.server_name)) {
      // SSL_set_tlsext_host_name() without its macro's C cast.
      SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(options.server_name.c_str()));
    }
    // Server name, protocols and session all travel in the client's first message, so they have to
    // be set before the handshake starts.
    if (!options.alpn.empty()) {
      const std::string wire = AlpnWire(options.alpn);
      SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size()));
    }
    // This is an offer: the server may decline and make a full handshake, which
    // SSL_session_reused() reveals afterwards.
    if (options.resume) SSL_set_session(ssl, options.resume->Get());
    // `raw` was made with a deadline at the clock's epoch, so without this the first read or write
    // would time out at once. The deadline is the one connect used, so both share one limit.
    raw.SetDeadline(deadline);
    tls->handshake(asio::ssl::stream_base::client, ec);
    if (ec) {
      error = Failure("handshake", ec, limit);
      return false;
    }
    TlsInfo info;
    info.version = SSL_get_version(ssl);
    const unsigned char* chosen = nullptr;
    unsigned chosen_size = 0;
    SSL_get0_alpn_selected(ssl, &chosen, &chosen_size);
    // The chosen name points into the SSL object and has no terminating zero, hence the copy by
    // size. A null pointer means that no protocol was agreed.
    if (chosen != nullptr) info.alpn.assign(reinterpret_cast<const char*>(chosen), chosen_size);
    info.resumed = SSL_session_reused(ssl) == 1;
    // This call returns a reference of its own, which X509_free() below gives back.
    X509* peer = SSL_get1_peer_certificate(ssl);
    info.peer_certificate = CertificatePem(peer);
    X509_free(peer);
    tls_info = std::move(info);
    return true;
  }
};

HttpConnection::HttpConnection(std::uint16_t port, std::chrono::milliseconds limit,
                               std::string_view source)
    : socket_(std::make_unique<Socket>()) {
  Open(port, nullptr, limit, source);
}

HttpConnection::HttpConnection(std::uint16_t port, const TlsOptions& tls,
                               std::chrono::milliseconds limit, std::string_view source)
    : socket_(std::make_unique<Socket>()) {
  Open(port, &tls, limit, source);
}

void HttpConnection::Open(std::uint16_t port, const TlsOptions* tls,
                          std::chrono::milliseconds limit, std::string_view source) {
  const HttpTime deadline = DeadlineIn(limit);
  Socket& s = *socket_;
  error_code ec;
  s.socket.open(asio::ip::tcp::v4(), ec);
  // Set before connect(), which would otherwise block past the deadline; DeadlineStream depends on
  // it too.
  if (!ec) s.socket.non_blocking(true, ec);
  if (ec) {
    s.error = "socket: " + ec.message();
    return;
  }
  // Neither the program under test nor a helper it starts may keep this connection open.
  ::fcntl(s.socket.native_handle(), F_SETFD, FD_CLOEXEC);
  if (!source.empty()) {
    const asio::ip::address_v4 from = asio::ip::make_address_v4(std::string(source), ec);
    // Port 0 lets the system choose the local port. Text that is no IPv4 address skips the bind
    // and is reported below in the same way as a failed one.
    if (!ec) s.socket.bind(asio::ip::tcp::endpoint(from, 0), ec);
    if (ec) {
      s.error = "bind " + std::string(source) + ": " + ec.message();
      return;
    }
  }
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  // Asio's own connect waits without limit once the connection is under way.
  if (::connect(s.socket.native_handle(), endpoint.data(),
                static_cast<socklen_t>(endpoint.size())) != 0) {
    // EINPROGRESS is the normal start of a non-blocking connect; another error means that it
    // failed at once.
    if (errno != EINPROGRESS) {
      s.error = std::string("connect: ") + std::generic_category().message(errno);
      return;
    }
    if (!s.Ready(POLLOUT, deadline)) {
      s.error = "connect: timed out after " + Millis(limit) + " ms";
      return;
    }
    // The socket turns writable when the attempt ends, whether it succeeded or not; SO_ERROR holds
    // the outcome. A closed port typically gives "connect: Connection refused".
    int failure = 0;
    socklen_t size = sizeof failure;
    ::getsockopt(s.socket.native_handle(), SOL_SOCKET, SO_ERROR, &failure, &size);
    if (failure != 0) {
      s.error = std::string("connect: ") + std::generic_category().message(failure);
      return;
    }
  }
  // Handshake() has already stored the reason.
  if (tls != nullptr && !s.Handshake(*tls, deadline, limit)) return;
  s.connected = true;
}

// Defaulted here and not in the header, because destroying the pointer needs the complete Socket
// type.
HttpConnection::~HttpConnection() = default;
HttpConnection::HttpConnection(HttpConnection&&) noexcept = default;
HttpConnection& HttpConnection::operator=(HttpConnection&&) noexcept = default;

// The null check covers a moved-from connection.
bool HttpConnection::Connected() const { return socket_ && socket_->connected; }

const std::string& HttpConnection::Error() const { return socket_->error; }

std::uint16_t HttpConnection::LocalPort() const {
  if (!Connected()) return 0;
  error_code ec;
  const asio::ip::tcp::endpoint local = socket_->socket.local_endpoint(ec);
  return ec ? 0 : local.port();
}

const TlsInfo* HttpConnection::Tls() const {
  // The handshake's result outlives Close(), so the connected state is asked as well. The pointer
  // refers into this connection's own state and must not be kept beyond it.
  return Connected() && socket_->tls_info ? &*socket_->tls_info : nullptr;
}

std::shared_ptr<const TlsSession> HttpConnection::SessionToResume() const {
  if (!socket_ || !socket_->tls) return nullptr;
  SSL_SESSION* session = SSL_get1_session(socket_->tls->native_handle());
  if (session == nullptr) return nullptr;
  // Wrapped before the check below, so the reference from SSL_get1_session() is released on that
  // early return too.
  auto kept = std::make_shared<const TlsSession>(session);
  if (SSL_SESSION_is_resumable(session) != 1) return nullptr;
  return kept;
}

bool HttpConnection::Send(std::string_view bytes, std::chrono::milliseconds limit) {
  Socket& s = *socket_;
  if (!s.connected) return false;
  error_code ec;
  s.SendAll(bytes, DeadlineIn(limit), ec);
  // The connection stays marked as connected after a failed send, so an answer the server gave
  // before closing can still be read.
  if (ec) s.error = Failure("send", ec, limit);
  return !ec;
}

std::size_t HttpConnection::SendSlowly(std::string_view bytes, std::size_t piece,
                                       std::chrono::milliseconds pause) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // A piece of 0 is raised to 1 so that the loop advances. Ten bytes in pieces of 4 go out as 4,
    // 4 and 2.
    const std::string_view next = bytes.substr(sent, std::max<std::size_t>(piece, 1));
    if (!Send(next)) break;
    sent += next.size();
    // Serves as the pause and the check in one: it waits the whole time while the server is silent
    // and returns early when it answers or closes.
    if (Readable(pause)) break;
  }
  return sent;
}

void HttpConnection::ShutdownWrite() {
  error_code ignored;
  socket_->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

bool HttpConnection::Readable(std::chrono::milliseconds wait) {
  Socket& s = *socket_;
  // Held bytes or a close already seen count at once, even after Close().
  if (s.buffer.size() > 0 || s.read_closed) return true;
  if (!s.connected) return false;
  const HttpTime deadline = DeadlineIn(wait);
  if (!s.tls) return s.Ready(POLLIN, deadline);
  // Records of the protocol's own (a TLS 1.3 server's session tickets) are no byte of the
  // server's: what came is read at once, and only data counts, kept for the next read.
  while (s.Ready(POLLIN, deadline)) {
    error_code ec;
    // With a deadline of "now" this takes what has arrived and does not wait. If that was nothing
    // but protocol records, it ends with a timeout and the outer loop waits on for the remaining
    // time.
    const std::size_t n =
        s.Through(std::chrono::steady_clock::now()).read_some(s.buffer.prepare(4096), ec);
    s.buffer.commit(n);
    if (n > 0) return true;
    if (ec && ec != beast::error::timeout) {
      s.read_closed = true;
      s.read_reset = ec == asio::error::connection_reset;
      return true;
    }
  }
  return false;
}

Received HttpConnection::ReadToClose(std::chrono::milliseconds limit) {
  Socket& s = *socket_;
  const HttpTime deadline = DeadlineIn(limit);
  Received received;
  // Bytes held from an earlier read come first. Their arrival time was not kept, so `first_byte`
  // is the time of this call.
  if (s.buffer.size() > 0) {
    received.bytes = beast::buffers_to_string(s.buffer.data());
    received.first_byte = std::chrono::steady_clock::now();
    s.buffer.consume(s.buffer.size());
  }
  if (!s.connected) {
    s.error = "read: not connected";
    return received;
  }
  char chunk[16384];
  Socket::Stream stream = s.Through(deadline);
  while (!s.read_closed) {
    error_code ec;
    const std::size_t n = stream.read_some(asio::buffer(chunk), ec);
    // What came so far is returned with `closed` still false.
    if (ec == beast::error::timeout) {
      s.error = "read: the server did not close within " + Millis(limit) + " ms";
      return received;
    }
    const HttpTime now = std::chrono::steady_clock::now();
    // A close without any byte counts as the first sign of the server too.
    if (!received.first_byte && (n > 0 || ec)) received.first_byte = now;
    received.bytes.append(chunk, n);
    if (ec) {
      s.read_closed = true;
      s.read_reset = ec == asio::error::connection_reset;
      received.closed_at = now;
    }
  }
  received.closed = true;
  received.reset = s.read_reset;
  // When an earlier call had already read the close, the loop is skipped and the time of this call
  // stands in.
  if (!received.closed_at) received.closed_at = std::chrono::steady_clock::now();
  return received;
}

HttpResponse HttpConnection::ReadResponse(std::chrono::milliseconds limit) {
  Socket& s = *socket_;
  HttpResponse response;
  if (!s.connected) {
    response.error = s.error.empty() ? "read: not connected" : s.error;
    return response;
  }
  const HttpTime deadline = DeadlineIn(limit);
  Socket::Stream stream = s.Through(deadline);
  Parser parser;
  SetLimits(parser);
  error_code ec;
  // Starts with the bytes already in the buffer and leaves there what it read beyond this
  // response, so the next response on a kept connection loses nothing.
  http::read(stream, s.buffer, parser, ec);
  if (ec) {
    if (ec != beast::error::timeout) s.read_closed = true;
    response.error = s.error = Failure("read", ec, limit);
    return response;
  }
  response = FromMessage(parser.get());
  // Decided by the response, not the request: HTTP/1.1 without "Connection: close" returns here,
  // with `closed` left false.
  if (parser.get().keep_alive()) return response;
  // The server promised to close: it must, and send nothing more.
  while (s.buffer.size() == 0) {
    const std::size_t n = stream.read_some(s.buffer.prepare(4096), ec);
    s.buffer.commit(n);
    if (ec == beast::error::timeout) {
      // The response keeps its status and body; the error marks the missing close.
      response.error = "the server did not close the connection after the response within " +
                       Millis(limit) + " ms";
      break;
    }
    if (ec) {
      s.read_closed = true;
      s.read_reset = ec == asio::error::connection_reset;
      response.closed = true;
      break;
    }
  }
  // The count covers what has been read so far, since the loop above stops at the first extra
  // bytes.
  if (s.buffer.size() > 0) {
    response.error = std::to_string(s.buffer.size()) + " bytes after the response";
  }
  if (!response.error.empty()) s.error = response.error;
  return response;
}

HttpResponse HttpConnection::Exchange(const HttpRequest& request, std::chrono::milliseconds limit) {
  return Exchange(request.Wire(), limit);
}

HttpResponse HttpConnection::Exchange(std::string_view raw_request,
                                      std::chrono::milliseconds limit) {
  Socket& s = *socket_;
  HttpResponse response;
  if (!s.connected) {
    // Passes on why the connection could not be opened or what failed last.
    response.error = s.error;
    return response;
  }
  const HttpTime deadline = DeadlineIn(limit);
  error_code ec;
  s.SendAll(raw_request, deadline, ec);
  // A timeout has used up the limit, so no time is left to read an answer.
  if (ec == beast::error::timeout) {
    response.error = s.error = Failure("send", ec, limit);
    return response;
  }
  // A server that refuses a request may close before reading all of it: its answer counts.
  const std::string send_error = ec ? Failure("send", ec, limit) : std::string();
  response = ReadResponse(LeftUntil(deadline));
  // With a complete answer the send error is dropped; with none, both reasons are joined, send
  // first.
  if (!response && !send_error.empty()) response.error = send_error + "; " + response.error;
  return response;
}

void HttpConnection::Close() {
  error_code ignored;
  socket_->socket.close(ignored);
  // Makes later sends and response reads fail at once, without touching the closed socket.
  socket_->connected = false;
}

void HttpConnection::Reset() {
  error_code ignored;
  // A zero linger time makes the close send a reset and drop what is unsent.
  socket_->socket.set_option(asio::socket_base::linger(true, 0), ignored);
  Close();
}

HttpResponse HttpExchange(std::uint16_t port, const HttpRequest& request,
                          std::chrono::milliseconds limit) {
  return HttpExchange(port, request.Wire(), limit);
}

HttpResponse HttpExchange(std::uint16_t port, std::string_view raw_request,
                          std::chrono::milliseconds limit) {
  // Taken before connecting, so the exchange gets what the connect left. If the connect failed,
  // Exchange() returns its reason.
  const HttpTime deadline = DeadlineIn(limit);
  HttpConnection connection(port, limit);
  return connection.Exchange(raw_request, LeftUntil(deadline));
}

HttpResponse HttpExchange(std::uint16_t port, const TlsOptions& tls, const HttpRequest& request,
                          std::chrono::milliseconds limit) {
  const HttpTime deadline = DeadlineIn(limit);
  HttpConnection connection(port, tls, limit);
  return connection.Exchange(request, LeftUntil(deadline));
}

bool Listening(std::uint16_t port, std::chrono::milliseconds limit) {
  // The temporary connection closes at the end of this statement, so the server sees a connection
  // that sends nothing.
  return HttpConnection(port, limit).Connected();
}

class HeldPort::Acceptor {
 public:
  asio::ip::tcp::acceptor acceptor{SocketContext()};
};

HeldPort::HeldPort() : acceptor_(std::make_unique<Acceptor>()) {
  asio::ip::tcp::acceptor& acceptor = acceptor_->acceptor;
  // No SO_REUSEADDR: the port must be as taken as any other program's.
  acceptor.open(asio::ip::tcp::v4());
  ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  // Port 0 makes the system choose a free one, read back below. These calls have no error
  // argument, so a failure throws out of the constructor.
  acceptor.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0));
  // The system completes connections into the backlog by itself, so a client can connect here
  // although nothing accepts it.
  acceptor.listen(1);
  port_ = acceptor.local_endpoint().port();
}

HeldPort::~HeldPort() = default;

// The temporary holds the port just until its number has been read, so another program may take it
// before the caller binds.
std::uint16_t FreePort() { return HeldPort().Port(); }

}  // namespace acesso::test
