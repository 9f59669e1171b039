/*
 * Talks HTTP to a server on the loopback address and records what a usual client hides, such as
 * early closes, resets and surplus bytes. HttpRequest produces the wire text, HttpConnection moves
 * bytes over a non-blocking socket with a deadline on its waits, and Beast's parser turns the
 * answer into an HttpResponse. Connection, send and read failures are kept as error text instead
 * of being thrown. Bytes read past a response stay in the connection's buffer and are used by the
 * next read, so one connection must be read in order.
 */
#include "tests/support/http_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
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
#include <cstring>
#include <sstream>
#include <utility>

namespace acesso::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using Parser = http::response_parser<http::string_body>;

namespace {

// In bytes these are 65,536 for the head and 67,108,864 for the body; a response beyond either
// fails with a parser error.
constexpr std::uint32_t kHeadLimit = 64 << 10;
constexpr std::uint64_t kBodyLimit = std::uint64_t{64} << 20;

// The sockets need an io_context for their service, never for running handlers: every call
// waits on its own deadline with poll(), so a connection costs one descriptor and no thread,
// and 200 held at once fit any descriptor limit.
asio::io_context& SocketContext() {
  // Made on first use, once even when several threads arrive together, and shared by the client
  // sockets and the held ports.
  static asio::io_context context;
  return context;
}

bool SameName(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has. The
  // casts are needed because tolower is undefined for negative char values.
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
  parser.header_limit(kHeadLimit);
  parser.body_limit(kBodyLimit);
  // Lets one put go on from the head into the body instead of stopping after each element.
  parser.eager(true);
}

HttpResponse FromMessage(const http::response<http::string_body>& message) {
  HttpResponse response;
  response.version = static_cast<int>(message.version());
  response.status = static_cast<int>(message.result_int());
  response.reason = std::string(message.reason());
  // Each header line gets its own entry, so repeated names such as Set-Cookie are not merged.
  for (const auto& field : message) {
    response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  response.body = message.body();
  return response;
}

}  // namespace

std::string HttpRequest::Wire() const {
  http::request<http::string_body> request;
  request.method_string(method);
  request.target(target);
  request.version(11);
  // Defaults are added only where the caller gave no header of that name, so a request can carry a
  // deliberately odd Host, Content-Length or Connection.
  if (!HasField(headers, "Host")) request.set(http::field::host, "127.0.0.1");
  // insert keeps repeated names, where set would replace the earlier one.
  for (const auto& [name, value] : headers) request.insert(name, value);
  if (!cookies.empty()) {
    std::string cookie;
    // Cookies a=1 and b=2 become the single header "a=1; b=2". Names and values go in unencoded,
    // so the caller encodes them if needed.
    for (const auto& [name, value] : cookies) {
      cookie += (cookie.empty() ? "" : "; ") + name + "=" + value;
    }
    request.insert(http::field::cookie, cookie);
  }
  // A POST with an empty body still states "Content-Length: 0". With Transfer-Encoding given, no
  // length is added, since the two must not be sent together.
  if ((!body.empty() || method == "POST") && !HasField(headers, "Content-Length") &&
      !HasField(headers, "Transfer-Encoding")) {
    request.set(http::field::content_length, std::to_string(body.size()));
  }
  if (!keep_alive && !HasField(headers, "Connection")) {
    request.set(http::field::connection, "close");
  }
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
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.body = FormBody(fields);
  return request;
}

std::string FormBody(const FieldList& fields) {
  boost::urls::encoding_opts options;
  // The space becomes "+" while a real plus sign becomes "%2B", so "a b+c" is sent as "a+b%2Bc".
  options.space_as_plus = true;
  std::string body;
  for (const auto& [name, value] : fields) {
    // The equals sign is always written, so the body is non-empty after the first pair even if its
    // name and value are empty.
    if (!body.empty()) body += '&';
    body += boost::urls::encode(name, boost::urls::unreserved_chars, options);
    body += '=';
    body += boost::urls::encode(value, boost::urls::unreserved_chars, options);
  }
  return body;
}

std::string HttpResponse::Header(std::string_view name) const {
  // The first match wins. A missing header and an empty one both give ""; Headers tells them apart
  // by the size of its list.
  for (const auto& [key, value] : headers) {
    if (SameName(key, name)) return value;
  }
  return {};
}

std::string HttpResponse::StatusLine() const {
  // The version is held as major times ten plus minor: 11 gives "HTTP/1.1".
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
    const std::size_t used = parser.put(asio::buffer(rest.data(), rest.size()), ec);
    rest.remove_prefix(used);
    // All the input is already here, so need_more is not yet a failure. It is cleared and the loop
    // goes on while bytes are being consumed; once none are, the end-of-input step below decides.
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
  // A body without a stated length ends where the input ends and is complete here; a response cut
  // off earlier gets an error.
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  if (ec) {
    HttpResponse response;
    response.error = "parse: " + ec.message();
    return response;
  }
  HttpResponse response = FromMessage(parser.get());
  response.closed = true;
  // The parsed response is kept and the surplus is reported beside it.
  if (!rest.empty()) {
    response.error = std::to_string(rest.size()) + " bytes after the response";
  }
  return response;
}

namespace {

// Waits until `fd` is ready for `events` (or has failed); false once `deadline` passes first.
bool WaitReady(int fd, short events, HttpTime deadline) {
  for (;;) {
    // Rounding up keeps a remainder of 0.4 ms from becoming a zero timeout and a busy loop. Just
    // past the deadline the result is 0, which allows one last poll without waiting.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd entry{fd, events, 0};
    const int ready =
        ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    // An error or hang-up also counts as ready; the socket call that follows reports what
    // happened.
    if (ready > 0) return true;
    if (ready == 0 && left.count() == 0) return false;
    // A signal only interrupts the wait, so the loop starts again with the time that is left.
    if (ready < 0 && errno != EINTR) return false;
  }
}

bool WouldBlock(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// A non-blocking socket as Beast's synchronous stream: each read and write waits for the
// socket up to one deadline, then fails with beast::error::timeout.
class DeadlineStream {
 public:
  DeadlineStream(asio::ip::tcp::socket& socket, HttpTime deadline)
      : socket_(socket), deadline_(deadline) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    return Transfer(POLLIN, ec, [&] { return socket_.read_some(buffers, ec); });
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    return Transfer(POLLOUT, ec, [&] { return socket_.write_some(buffers, ec); });
  }
  // Beast's stream concepts ask for the throwing forms too; the client calls only the others.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  template <class Operation>
  std::size_t Transfer(short events, error_code& ec, Operation operation) {
    // Readiness is only a hint: if the operation would still block, the wait resumes against the
    // same deadline, so retries do not extend it. The operation must report into this same ec,
    // which is tested after it.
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

// Turns a limit into a fixed point in time, so that several waits in one call share it. The steady
// clock is unaffected by changes to the system time.
HttpTime DeadlineIn(std::chrono::milliseconds limit) {
  return std::chrono::steady_clock::now() + limit;
}

std::chrono::milliseconds LeftUntil(HttpTime deadline) {
  // Never negative, so a spent deadline can be passed on as a limit of zero.
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now()));
}

std::string Failure(std::string_view what, const error_code& ec, std::chrono::milliseconds limit) {
  if (ec == beast::error::timeout) {
    return std::string(what) + ": timed out after " + Millis(limit) + " ms";
  }
  return std::string(what) + ": " + ec.message();
}

}  // namespace

// The socket, the bytes read past a response, and why the last call failed.
class HttpConnection::Socket {
 public:
  asio::ip::tcp::socket socket{SocketContext()};
  beast::flat_buffer buffer;
  std::string error;
  // Set once the connection is established and cleared by Close. A close by the server does not
  // clear it; that is what read_closed records.
  bool connected = false;
  bool read_closed = false;  // the server's close (or reset) has been read
  // Kept here so that a later ReadToClose can still report how the connection ended.
  bool read_reset = false;

  bool Ready(short events, HttpTime deadline) {
    return WaitReady(socket.native_handle(), events, deadline);
  }
  // Writes all of `bytes` by `deadline`; the error is left in `ec`.
  void SendAll(std::string_view bytes, HttpTime deadline, error_code& ec) {
    DeadlineStream stream(socket, deadline);
    // One write may take only part of the bytes, and the rest goes in the next round. ec must be
    // clear on entry, or nothing is sent.
    while (!bytes.empty() && !ec) {
      bytes.remove_prefix(stream.write_some(asio::buffer(bytes.data(), bytes.size()), ec));
    }
  }
};

HttpConnection::HttpConnection(std::uint16_t port, std::chrono::milliseconds limit,
                               std::string_view source)
    : socket_(std::make_unique<Socket>()) {
  // One deadline covers the whole connect. Failures leave their text in error with connected still
  // false; the caller finds out through Connected.
  const HttpTime deadline = DeadlineIn(limit);
  Socket& s = *socket_;
  error_code ec;
  s.socket.open(asio::ip::tcp::v4(), ec);
  // Set before connecting, so that connect returns at once with EINPROGRESS and the wait can be
  // limited.
  if (!ec) s.socket.non_blocking(true, ec);
  if (ec) {
    s.error = "socket: " + ec.message();
    return;
  }
  // Neither the program under test nor a helper it starts may keep this connection open.
  ::fcntl(s.socket.native_handle(), F_SETFD, FD_CLOEXEC);
  if (!source.empty()) {
    const asio::ip::address_v4 from = asio::ip::make_address_v4(std::string(source), ec);
    // Port 0 lets the system choose the local port. A source that is no IPv4 address skips the
    // bind and is reported by the same branch below.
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
    if (errno != EINPROGRESS) {
      s.error = std::string("connect: ") + std::strerror(errno);
      return;
    }
    if (!s.Ready(POLLOUT, deadline)) {
      s.error = "connect: timed out after " + Millis(limit) + " ms";
      return;
    }
    // The socket becomes writable when the attempt ends, whether it succeeded or not; SO_ERROR
    // holds the outcome.
    int failure = 0;
    socklen_t size = sizeof failure;
    ::getsockopt(s.socket.native_handle(), SOL_SOCKET, SO_ERROR, &failure, &size);
    if (failure != 0) {
      s.error = std::string("connect: ") + std::strerror(failure);
      return;
    }
  }
  s.connected = true;
}

HttpConnection::~HttpConnection() = default;
HttpConnection::HttpConnection(HttpConnection&&) noexcept = default;
HttpConnection& HttpConnection::operator=(HttpConnection&&) noexcept = default;

// A moved-from connection has no Socket and counts as not connected. The members that use socket_
// without this check must not be called on one.
bool HttpConnection::Connected() const { return socket_ && socket_->connected; }

const std::string& HttpConnection::Error() const { return socket_->error; }

std::uint16_t HttpConnection::LocalPort() const {
  if (!Connected()) return 0;
  error_code ec;
  const asio::ip::tcp::endpoint local = socket_->socket.local_endpoint(ec);
  return ec ? 0 : local.port();
}

bool HttpConnection::Send(std::string_view bytes, std::chrono::milliseconds limit) {
  Socket& s = *socket_;
  if (!s.connected) return false;
  error_code ec;
  // After a failure part of the bytes may already be on the wire, so sending the same text again
  // could repeat them.
  s.SendAll(bytes, DeadlineIn(limit), ec);
  if (ec) s.error = Failure("send", ec, limit);
  return !ec;
}

std::size_t HttpConnection::SendSlowly(std::string_view bytes, std::size_t piece,
                                       std::chrono::milliseconds pause) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // A piece size of 0 is taken as 1, so the loop advances. Ten bytes in pieces of 4 go out as 4,
    // 4 and 2.
    const std::string_view next = bytes.substr(sent, std::max<std::size_t>(piece, 1));
    if (!Send(next)) break;
    sent += next.size();
    // Serves as the pause, and ends the sending early once the server has answered or closed. A
    // piece whose send failed is not counted in the result, though some of it may have left.
    if (Readable(pause)) break;
  }
  return sent;
}

void HttpConnection::ShutdownWrite() {
  error_code ignored;
  // Closes only the sending half: the server sees the end of the input, and its answer can still
  // be read.
  socket_->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

bool HttpConnection::Readable(std::chrono::milliseconds wait) {
  Socket& s = *socket_;
  // Poll cannot see bytes already taken from the socket, so the buffer is asked first. After a
  // close a read would not wait, which also counts as readable.
  if (s.buffer.size() > 0 || s.read_closed) return true;
  return s.connected && s.Ready(POLLIN, DeadlineIn(wait));
}

Received HttpConnection::ReadToClose(std::chrono::milliseconds limit) {
  Socket& s = *socket_;
  const HttpTime deadline = DeadlineIn(limit);
  Received received;
  // Bytes left over from an earlier read come first. When they arrived is not known, so they get
  // the time of this call.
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
  while (!s.read_closed) {
    // On a timeout the bytes received so far are returned with closed left unset.
    if (!s.Ready(POLLIN, deadline)) {
      s.error = "read: the server did not close within " + Millis(limit) + " ms";
      return received;
    }
    error_code ec;
    const std::size_t n = s.socket.read_some(asio::buffer(chunk), ec);
    if (WouldBlock(ec)) continue;
    const HttpTime now = std::chrono::steady_clock::now();
    if (!received.first_byte) received.first_byte = now;
    received.bytes.append(chunk, n);
    // Any error other than would-block ends the stream; a reset is noted separately from an
    // orderly close.
    if (ec) {
      s.read_closed = true;
      s.read_reset = ec == asio::error::connection_reset;
      received.closed_at = now;
    }
  }
  received.closed = true;
  received.reset = s.read_reset;
  // If an earlier call had already read the close, the loop did not run and the time of this call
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
  DeadlineStream stream(s.socket, deadline);
  Parser parser;
  SetLimits(parser);
  error_code ec;
  // Reads exactly one message; whatever arrived beyond it stays in s.buffer.
  http::read(stream, s.buffer, parser, ec);
  if (ec) {
    // After a timeout the connection can still be read. Other errors mark it as ended, so Readable
    // and ReadToClose no longer wait on the socket.
    if (ec != beast::error::timeout) s.read_closed = true;
    response.error = s.error = Failure("read", ec, limit);
    return response;
  }
  response = FromMessage(parser.get());
  // On a connection that stays open, buffered bytes may belong to the next response and are no
  // error.
  if (parser.get().keep_alive()) return response;
  // The server promised to close: it must, and send nothing more.
  while (s.buffer.size() == 0) {
    // Ends with the first surplus byte, the close or the deadline. The parsed response is kept in
    // each case, with an error beside it for surplus bytes or a timeout.
    const std::size_t n = stream.read_some(s.buffer.prepare(4096), ec);
    s.buffer.commit(n);
    if (ec == beast::error::timeout) {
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
    response.error = s.error;
    return response;
  }
  // Sending and reading share this deadline: after 300 ms of a 1000 ms limit spent sending, the
  // read has 700 ms, and its timeout message names that remainder.
  const HttpTime deadline = DeadlineIn(limit);
  error_code ec;
  s.SendAll(raw_request, deadline, ec);
  if (ec == beast::error::timeout) {
    response.error = s.error = Failure("send", ec, limit);
    return response;
  }
  // A server that refuses a request may close before reading all of it: its answer counts.
  const std::string send_error = ec ? Failure("send", ec, limit) : std::string();
  response = ReadResponse(LeftUntil(deadline));
  // The send error is mentioned only if no good response came, and goes first because it happened
  // first.
  if (!response && !send_error.empty()) response.error = send_error + "; " + response.error;
  return response;
}

void HttpConnection::Close() {
  error_code ignored;
  // Bytes already in the buffer survive the close and can still be returned by ReadToClose.
  socket_->socket.close(ignored);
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
  const HttpTime deadline = DeadlineIn(limit);
  HttpConnection connection(port, limit);
  // If the connection failed, Exchange sends nothing and returns a response carrying the connect
  // error.
  return connection.Exchange(raw_request, LeftUntil(deadline));
}

bool Listening(std::uint16_t port, std::chrono::milliseconds limit) {
  // The probe connection is closed again at once, so the server sees a client that sends no
  // request.
  return HttpConnection(port, limit).Connected();
}

class HeldPort::Acceptor {
 public:
  asio::ip::tcp::acceptor acceptor{SocketContext()};
};

// Takes a port the system picks and keeps it until destruction. Unlike HttpConnection, this throws
// when a socket call such as bind fails.
HeldPort::HeldPort() : acceptor_(std::make_unique<Acceptor>()) {
  asio::ip::tcp::acceptor& acceptor = acceptor_->acceptor;
  // No SO_REUSEADDR: the port must be as taken as any other program's.
  acceptor.open(asio::ip::tcp::v4());
  ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  // Binding to every local address keeps the port taken on loopback as well.
  acceptor.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0));
  acceptor.listen(1);
  port_ = acceptor.local_endpoint().port();
}

HeldPort::~HeldPort() = default;

// The port is released before the function returns, so another program can take it before the
// caller binds it. Keep a HeldPort where it must stay taken.
std::uint16_t FreePort() { return HeldPort().Port(); }

}  // namespace acesso::test
