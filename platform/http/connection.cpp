#include "platform/http/connection.h"

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/deadline_stream.h"
#include "platform/http/request_parser.h"
#include "platform/http/response_writer.h"
#include "platform/text/ascii.h"
#include "platform/web/web_request.h"

namespace acesso {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::size_t kReadChunk = 4096;
// After a refused request the client may still be sending; reading what follows for a while
// lets it receive the error instead of a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = std::size_t{2} << 20;

constexpr std::size_t kMaxLoggedTarget = 200;

std::string Millis(std::chrono::milliseconds d) { return std::to_string(d.count()) + " ms"; }

// `text` with control bytes as \xNN, so that nothing a client sent can forge a log line.
std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      AppendHexUpper(out, byte, 2);
    } else {
      out += c;
    }
  }
  return out;
}

// What the handler was doing, for the log: the method and the start of the path.
std::string Handling(const TWebRequest& request) {
  std::string_view path = request.PathInfo;
  std::string text =
      "handling " + request.Method + " " + std::string(path.substr(0, kMaxLoggedTarget));
  if (path.size() > kMaxLoggedTarget) text += "...";
  return text;
}

// The IPv4 address (host order) whose budget of delayed answers an answer to `request` from
// `peer` takes a place in: its client's, as ClientAddress() knows it, since that is how the
// throttle that delays answers counts clients, and one budget for all of a proxy's clients
// would let one of them fill it for the rest.
std::uint32_t DelayBudgetAddress(const TWebRequest& request, const tcp::endpoint& peer,
                                 const std::vector<std::string>& trusted_proxies) {
  const std::uint32_t own = peer.address().is_v4() ? peer.address().to_v4().to_uint() : 0;
  const std::string client = ClientAddress(request, trusted_proxies);
  if (client == request.RemoteAddr) return own;
  error_code ec;
  const asio::ip::address_v4 forwarded = asio::ip::make_address_v4(client, ec);
  return ec ? own : forwarded.to_uint();
}

// The time by which a client must have sent more to keep its average, since its first byte,
// at the minimum rate: the average is checked, not each read, so a client that sends in
// bursts is judged on all it sent. Before the first byte there is no such time.
class MinimumRate {
 public:
  using Time = std::chrono::steady_clock::time_point;

  MinimumRate(std::size_t bytes_per_second, std::chrono::milliseconds grace)
      : bytes_per_second_(bytes_per_second), grace_(grace) {}

  void Received(std::size_t n, Time now) {
    if (n == 0) return;
    if (received_ == 0) first_ = now;
    received_ += n;
  }

  // When the average falls below the rate unless more comes; Time::max() without a rule or
  // before the first byte.
  Time Deadline() const {
    if (bytes_per_second_ == 0 || received_ == 0) return Time::max();
    // Whole microseconds, rounded up: the client's due time is never moved earlier.
    const std::uint64_t micros =
        (static_cast<std::uint64_t>(received_) * 1'000'000 + bytes_per_second_ - 1) /
        bytes_per_second_;
    const auto earned = std::chrono::microseconds(
        static_cast<std::chrono::microseconds::rep>(std::min<std::uint64_t>(micros, kMaxMicros)));
    return first_ + std::max<std::chrono::microseconds>(grace_, earned);
  }

  // True when a read cut at the earlier of `total` and Deadline() was cut by the rate.
  bool Binds(Time total) const { return Deadline() < total; }

 private:
  // Far beyond any request time-out, and far from overflowing a time point.
  static constexpr std::uint64_t kMaxMicros = std::uint64_t{1} << 40;

  std::size_t bytes_per_second_;
  std::chrono::milliseconds grace_;
  Time first_{};  // when the first byte came; meaningful once received_ > 0
  std::size_t received_ = 0;
};

class Connection {
 public:
  Connection(ClientSocket& connection, const ConnectionContext& context)
      : connection_(connection),
        socket_(connection.socket()),
        peer_(connection.peer()),
        context_(context),
        stream_(connection.socket()) {}

  void Serve();

  // Records why the connection failed, with what it was doing; the first failure counts.
  void Fail(std::string_view doing, std::string_view cause) {
    if (failure_) return;
    failure_ = std::string(doing);
    *failure_ += ": ";
    *failure_ += cause;
  }

  // Sends the connection's log line, if it failed and there is a log.
  void Report() const {
    if (!failure_ || !context_.options.log) return;
    context_.options.log("HTTP " + PeerText(peer_) + " " + Printable(*failure_));
  }

 private:
  static std::string_view Reading(const RequestReader& reader) {
    switch (reader.Reached()) {
      case RequestReader::Progress::kHead:
        return "reading the head";
      case RequestReader::Progress::kBody:
        return "reading the body";
      case RequestReader::Progress::kDecoding:
        break;
    }
    return "decoding the request";
  }
  // Why a read failed: the server's stop, the client's close or a socket error.
  std::string ReadFailure(const error_code& ec) const {
    if (context_.stopping.load()) return "the server is stopping";
    if (ec == asio::error::eof) return "the client closed the connection before sending a request";
    return ec.message();
  }

  // Sends the interim "100 Continue" within the request's deadline; false when it failed.
  bool SendContinue();
  void Respond(const TWebResponse& response, bool to_head);
  // Hands the connection with the answer to the delayed answers, in the budget of `client`;
  // false when they are full, or that budget is.
  bool RespondLater(const TWebResponse& response, bool to_head, std::uint32_t client);
  void RejectAndLinger(int status, bool to_head);

  ClientSocket& connection_;
  tcp::socket& socket_;
  const tcp::endpoint peer_;
  const ConnectionContext& context_;
  DeadlineStream stream_;
  std::optional<std::string> failure_;  // "<doing>: <cause>", then what was answered
};

void Connection::Serve() {
  error_code ec;
  if (socket_.non_blocking(true, ec)) {
    Fail("opening the connection", ec.message());
    return;
  }
  const HttpServerOptions& options = context_.options;
  const auto total_deadline = std::chrono::steady_clock::now() + options.request_timeout;
  stream_.SetDeadline(total_deadline);
  MinimumRate rate(options.min_data_rate, options.min_rate_grace);

  RequestReader reader({options.max_head_bytes, options.max_body_bytes});
  std::array<char, kReadChunk> chunk;
  RequestReader::State state = RequestReader::State::kNeedMore;
  while (state == RequestReader::State::kNeedMore) {
    const std::size_t n = stream_.read_some(asio::buffer(chunk), ec);
    if (ec == asio::error::timed_out) {
      Fail(Reading(reader), rate.Binds(total_deadline)
                                ? "below " + std::to_string(options.min_data_rate) +
                                      " bytes/s after " + Millis(options.min_rate_grace)
                                : "not complete within " + Millis(options.request_timeout));
      RejectAndLinger(408, reader.IsHead());
      return;
    }
    if (ec == asio::error::eof && reader.Started() && !context_.stopping.load()) {
      state = reader.Finish();
    } else if (ec) {
      Fail(Reading(reader), ReadFailure(ec));
      return;
    } else {
      rate.Received(n, std::chrono::steady_clock::now());
      state = reader.Put(std::string_view(chunk.data(), n));
      if (state == RequestReader::State::kNeedMore && reader.TakeContinue()) {
        stream_.SetDeadline(total_deadline);  // the interim answer is ours to send, not theirs
        if (!SendContinue()) return;
      }
      stream_.SetDeadline(std::min(total_deadline, rate.Deadline()));
    }
  }
  if (state == RequestReader::State::kRejected) {
    Fail(Reading(reader), "refused (" + std::string(reader.RejectReason()) + ")");
    RejectAndLinger(reader.RejectStatus(), reader.IsHead());
    return;
  }

  TWebRequest request = reader.TakeRequest();
  request.RemoteAddr = peer_.address().to_string();
  // Before the handler, which may change the request.
  const std::uint32_t client = DelayBudgetAddress(request, peer_, options.trusted_proxies);

  TWebResponse response;
  try {
    context_.handler(request, response);
  } catch (const std::exception& e) {
    Fail(Handling(request), e.what());
    response = PlainResponse(500);
  } catch (...) {
    Fail(Handling(request), "a non-standard exception");
    response = PlainResponse(500);
  }
  if (response.SendDelay.count() > 0 && RespondLater(response, reader.IsHead(), client)) return;
  Respond(response, reader.IsHead());
}

bool Connection::RespondLater(const TWebResponse& response, bool to_head, std::uint32_t client) {
  DelayedAnswers::Answer answer;
  answer.wire = WireText(response, to_head);
  answer.status = StatusText(response.StatusCode);
  answer.body_bytes = to_head ? 0 : response.Content.size();
  answer.not_before = std::chrono::steady_clock::now() + response.SendDelay;
  answer.client = client;
  return context_.delayed.Hold(connection_, std::move(answer));
}

bool Connection::SendContinue() {
  http::response<http::empty_body> interim{http::status::continue_, 11};
  error_code ec;
  http::write(stream_, interim, ec);
  if (!ec) return true;
  const std::string cause = ec == asio::error::timed_out
                                ? "not sent within " + Millis(context_.options.request_timeout)
                                : ReadFailure(ec);
  Fail("sending 100 Continue", cause);
  return false;
}

void Connection::Respond(const TWebResponse& response, bool to_head) {
  const error_code ec = WriteResponse(stream_, response, context_.options.write_timeout, to_head);
  const std::string status = StatusText(response.StatusCode);
  if (!ec) {
    if (context_.on_body_sent) context_.on_body_sent(to_head ? 0 : response.Content.size());
    if (failure_) *failure_ += "; answered " + status;
    return;
  }
  std::string cause = ec == asio::error::timed_out
                          ? "not all sent within " + Millis(context_.options.write_timeout)
                      : context_.stopping.load() ? "the server is stopping"
                                                 : ec.message();
  if (failure_) {
    *failure_ += "; the answer " + status + " was not sent: " + cause;
  } else {
    Fail("writing the response " + status, cause);
  }
}

void Connection::RejectAndLinger(int status, bool to_head) {
  Respond(PlainResponse(status), to_head);
  error_code ec;
  if (socket_.shutdown(tcp::socket::shutdown_send, ec)) return;
  stream_.SetDeadline(std::chrono::steady_clock::now() + kLingerTime);
  std::array<char, kReadChunk> sink;
  for (std::size_t drained = 0; drained < kLingerBytes;) {
    drained += stream_.read_some(asio::buffer(sink), ec);
    if (ec) return;  // the client closed, or its time is up: either way the answer went
  }
}

}  // namespace

void ServeConnection(ClientSocket& client, const ConnectionContext& context) noexcept {
  Connection connection(client, context);
  // Nothing may leave a connection thread; a failure here only loses this connection.
  try {
    connection.Serve();
  } catch (const std::exception& e) {
    connection.Fail("serving the connection", e.what());
  } catch (...) {
    connection.Fail("serving the connection", "a non-standard exception");
  }
  try {
    connection.Report();
  } catch (...) {
    // The log itself failed (out of memory, a throwing callback): there is nowhere to say so.
  }
}

}  // namespace acesso
