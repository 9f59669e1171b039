#include "platform/http/connection.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/request_parser.h"
#include "platform/http/response_writer.h"
#include "platform/text/ascii.h"
#include "platform/web/web_request.h"

namespace acesso {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Time = std::chrono::steady_clock::time_point;

// After a refused request the client may still be sending; reading what follows for a while
// lets it receive the error instead of a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = std::size_t{2} << 20;
// Bytes one connection reads in one turn before the others on its thread get theirs.
constexpr std::size_t kTurnBytes = std::size_t{64} << 10;

constexpr std::size_t kMaxLoggedTarget = 200;

constexpr std::string_view kContinueWire = "HTTP/1.1 100 Continue\r\n\r\n";

// The first byte of every TLS connection: a handshake record.
constexpr unsigned char kTlsHandshakeRecord = 0x16;
constexpr std::string_view kHandshaking = "TLS handshake";

// The answer to plain HTTP on the secure port: no session, no redirect (the request came in
// the clear, and anything in it may have been read on the way).
TWebResponse HttpsOnlyResponse() {
  TWebResponse response;
  response.StatusCode = 400;
  response.ContentType = "text/plain; charset=UTF-8";
  response.Content =
      "Esta porta atende somente HTTPS: use https:// no endereço.\n"
      "This port speaks HTTPS only: use https:// in the address.\n";
  return response;
}

// The end of the client's stream, with or without TLS's close_notify.
bool IsEnd(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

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

// The IPv4 address (host order) that stands for the client of `request` from `peer`: its
// own, or the one a trusted proxy forwarded (ClientAddress()), as the throttle that delays
// answers counts clients; one budget or one turn for all of a proxy's clients would let one
// of them take it from the rest.
std::uint32_t ClientKey(const TWebRequest& request, const tcp::endpoint& peer,
                        const std::vector<std::string>& trusted_proxies) {
  const std::uint32_t own = peer.address().is_v4() ? peer.address().to_v4().to_uint() : 0;
  if (trusted_proxies.empty()) return own;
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

  // The average since the first byte, in bytes per second; 0 before it.
  double Average(Time now) const {
    if (received_ == 0) return 0;
    const double seconds = std::max(std::chrono::duration<double>(now - first_).count(), 1e-3);
    return static_cast<double>(received_) / seconds;
  }

 private:
  // Far beyond any request time-out, and far from overflowing a time point.
  static constexpr std::uint64_t kMaxMicros = std::uint64_t{1} << 40;

  std::size_t bytes_per_second_;
  std::chrono::milliseconds grace_;
  Time first_{};  // when the first byte came; meaningful once received_ > 0
  std::size_t received_ = 0;
};

}  // namespace

// One connection from accept to close. It is kept alive by its pending operations (each
// handler holds it) and, while its request is handled, by the handler task; its I/O thread
// keeps a plain pointer to it while it is open. Every member is touched on that thread only.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(IoThread& thread, const ConnectionContext& context, ClientSocket client,
             std::shared_ptr<asio::ssl::context> tls)
      : thread_(thread),
        context_(context),
        client_(std::move(client)),
        tls_context_(std::move(tls)),
        timer_(thread.Io()),
        rate_(context.options.min_data_rate, context.options.min_rate_grace) {
    if (context.options.on_request) {
      record_.emplace();
      record_->time = std::chrono::system_clock::now();
      record_->client = client_.Peer().address().to_string();
    }
  }
  // Only reached before Finish() when a handler that held the connection was lost (a post
  // that failed for want of memory): the thread must not keep the pointer.
  ~Connection() {
    if (phase_ != Phase::kDone) thread_.Remove(*this);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Start();
  // The server stops: ends the connection, or (while its handler runs) shuts its socket so
  // that the answer fails to go.
  void CloseForStop();
  // Partly read and holding memory: a candidate for IoThread::Balance().
  std::size_t Buffered() const { return buffered_; }
  double Average(Time now) const { return rate_.Average(now); }
  // Ends the reading with "503 Service Unavailable": its thread is past its memory share and
  // this connection reads slowest.
  void CutForMemory();

 private:
  enum class Phase {
    kHandshake,
    kReading,
    kContinue,
    kHandling,
    kWriting,
    kWaiting,
    kLingering,
    kDone
  };

  class Task;

  // The deadline of the current phase; the timer fires at it, or earlier and then waits on.
  void SetDeadline(Time deadline);
  void ArmTimer(Time at);
  void OnTimer(std::uint64_t generation, const error_code& ec);
  void StopTimer();
  void OnDeadline();
  // Starts a new socket operation: what an earlier one completes with is ignored.
  std::uint64_t NextOperation() { return ++operation_; }
  void CancelOperation();
  void WaitReadable();
  void OnReadable(std::uint64_t operation, const error_code& ec);

  // The secure listener's start: the first byte looked at, then the handshake.
  void PeekFirstByte();
  void Handshake();
  // One non-blocking read into the thread's scratch buffer, through TLS when the connection
  // speaks it: would_block when nothing has come (or no whole TLS record).
  std::size_t ReadSome(error_code& ec);
  template <class Handler>
  void AsyncWrite(asio::const_buffer bytes, Handler handler);

  void ReadRequest();
  void Received(RequestReader::State state);
  void AccountBuffered();
  void SendContinue();
  void Submit();
  void Handled(TWebResponse&& response, std::optional<std::string> failure);
  bool RespondLater(const TWebResponse& response);
  void Respond(const TWebResponse& response);
  void StartWrite();
  void Written(const error_code& ec, std::string_view timed_out);
  // Answers `refusal`, refused for `cause` (a refusal_cause), then lingers.
  void RejectAndLinger(const TWebResponse& refusal, std::string_view cause);
  // The answer about to go (or to be dropped at the stop) is `response`'s.
  void Answering(const TWebResponse& response);
  // Hands the request's record to the observer, once: the answer went whole, or not.
  void Record(bool sent) noexcept;
  void Linger();
  void Finish();

  std::string_view Reading() const {
    switch (reader_ ? reader_->Reached() : RequestReader::Progress::kDecoding) {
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
    if (IsEnd(ec)) return "the client closed the connection before sending a request";
    return ec.message();
  }
  // Records why the connection failed, with what it was doing; the first failure counts.
  void Fail(std::string_view doing, std::string_view cause) {
    if (failure_) return;
    failure_ = std::string(doing);
    *failure_ += ": ";
    *failure_ += cause;
  }
  // Sends the connection's log line, if it failed and there is a log.
  void Report() noexcept;

  IoThread& thread_;
  const ConnectionContext& context_;
  ClientSocket client_;
  std::shared_ptr<asio::ssl::context> tls_context_;     // null: in the clear
  std::optional<asio::ssl::stream<tcp::socket&>> tls_;  // once the first byte said TLS
  asio::steady_timer timer_;
  Phase phase_ = Phase::kReading;
  std::uint64_t operation_ = 0;   // the socket operation whose completion counts
  std::uint64_t timer_wait_ = 0;  // the timer wait whose completion counts
  bool timer_armed_ = false;
  Time timer_at_{};
  Time deadline_ = Time::max();
  Time total_deadline_{};

  std::optional<RequestReader> reader_;  // while the request is read
  MinimumRate rate_;
  std::size_t buffered_ = 0;  // what reader_ held at the last count, in thread_'s account
  bool head_ = false;         // the request is a HEAD
  std::uint32_t client_key_ = 0;

  bool counted_ = true;        // among the live connections
  bool stop_closed_ = false;   // shut by the stop while its handler ran
  bool linger_after_ = false;  // a refusal: linger once it is written
  std::string wire_;           // the answer being written, or waiting
  std::string status_;         // its status, for the log
  std::uint64_t body_bytes_ = 0;
  DelayedAnswers::Place place_;  // held while the answer waits for its time, and as it goes
  std::size_t lingered_ = 0;
  std::optional<std::string> failure_;  // "<doing>: <cause>", then what was answered
  const Time accepted_ = std::chrono::steady_clock::now();
  std::optional<RequestRecord> record_;  // with an observer, until it is handed over
};

// A complete request on its way through the handler pool, and its response on the way back.
class Connection::Task final : public HandlerTask {
 public:
  Task(std::shared_ptr<Connection> connection, TWebRequest request)
      : connection_(std::move(connection)),
        io_(connection_->thread_.Io()),
        context_(connection_->context_),
        request_(std::move(request)) {}

  void Run() noexcept override {
    TWebResponse response;
    std::optional<std::string> failure;
    try {
      context_.handler(request_, response);
    } catch (const std::exception& e) {
      failure = Handling(request_) + ": " + e.what();
      response = PlainResponse(500);
    } catch (...) {
      failure = Handling(request_) + ": a non-standard exception";
      response = PlainResponse(500);
    }
    Post([connection = std::move(connection_), response = std::move(response),
          failure = std::move(failure)]() mutable {
      connection->Handled(std::move(response), std::move(failure));
    });
  }

  void Drop() noexcept override {
    Post([connection = std::move(connection_)] {
      connection->Fail("waiting for a handler", "the server is stopping");
      connection->Finish();
    });
  }

 private:
  template <class Handler>
  void Post(Handler handler) noexcept {
    try {
      asio::post(io_, std::move(handler));
    } catch (...) {
      // Out of memory: the connection closes when the handler that held it is destroyed.
    }
  }

  std::shared_ptr<Connection> connection_;
  asio::io_context& io_;
  const ConnectionContext& context_;
  TWebRequest request_;
};

void Connection::Start() {
  thread_.Add(*this);
  error_code ec;
  if (context_.stopping.load()) {
    Fail("reading the head", "the server is stopping");
    Finish();
    return;
  }
  if (client_.socket().non_blocking(true, ec)) {
    Fail("opening the connection", ec.message());
    Finish();
    return;
  }
  reader_.emplace(RequestLimits{context_.options.max_head_bytes, context_.options.max_body_bytes});
  const Time now = std::chrono::steady_clock::now();
  total_deadline_ = now + context_.options.request_timeout;
  if (tls_context_) {
    // The handshake is a few hundred bytes each way: it must be over within the grace the
    // minimum rate gives, or the rate would never be checked for a client that stalls it.
    phase_ = Phase::kHandshake;
    SetDeadline(context_.options.min_data_rate == 0
                    ? total_deadline_
                    : std::min(total_deadline_, now + context_.options.min_rate_grace));
  } else {
    SetDeadline(total_deadline_);
  }
  WaitReadable();
}

void Connection::PeekFirstByte() {
  unsigned char first = 0;
  error_code ec;
  const std::size_t n =
      client_.socket().receive(asio::buffer(&first, 1), tcp::socket::message_peek, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    WaitReadable();
    return;
  }
  if (ec || n == 0) {
    Fail(kHandshaking, ReadFailure(ec ? ec : error_code(asio::error::eof)));
    Finish();
    return;
  }
  if (first != kTlsHandshakeRecord) {
    Fail(kHandshaking, "plain HTTP on the HTTPS port");
    tls_context_.reset();
    phase_ = Phase::kReading;
    reader_.reset();
    AccountBuffered();
    RejectAndLinger(HttpsOnlyResponse(), refusal_cause::kMalformed);
    return;
  }
  Handshake();
}

void Connection::Handshake() {
  tls_.emplace(client_.socket(), *tls_context_);
  const std::uint64_t operation = NextOperation();
  tls_->async_handshake(
      asio::ssl::stream_base::server, [self = shared_from_this(), operation](const error_code& ec) {
        if (operation != self->operation_) return;
        if (ec) {
          self->Fail(kHandshaking,
                     self->context_.stopping.load() ? "the server is stopping" : ec.message());
          self->Finish();
          return;
        }
        self->phase_ = Phase::kReading;
        self->StopTimer();
        self->SetDeadline(self->total_deadline_);
        self->ReadRequest();
      });
}

std::size_t Connection::ReadSome(error_code& ec) {
  const auto scratch = asio::buffer(thread_.Scratch(), IoThread::kScratchBytes);
  // Over TLS a synchronous read on the non-blocking socket: it decrypts what has come, and
  // stops with would_block when a record is still incomplete, its state kept for the next.
  return tls_ ? tls_->read_some(scratch, ec) : client_.socket().read_some(scratch, ec);
}

template <class Handler>
void Connection::AsyncWrite(asio::const_buffer bytes, Handler handler) {
  if (tls_) {
    asio::async_write(*tls_, bytes, std::move(handler));
  } else {
    asio::async_write(client_.socket(), bytes, std::move(handler));
  }
}

void Connection::SetDeadline(Time deadline) {
  deadline_ = deadline;
  // A later deadline waits for the timer to fire at the earlier one and go on from there: a
  // client that sends keeps moving its deadline, and the timer need not move each time.
  if (deadline != Time::max() && (!timer_armed_ || deadline < timer_at_)) ArmTimer(deadline);
}

void Connection::ArmTimer(Time at) {
  timer_armed_ = true;
  timer_at_ = at;
  const std::uint64_t wait = ++timer_wait_;
  timer_.expires_at(at);
  timer_.async_wait(
      [self = shared_from_this(), wait](const error_code& ec) { self->OnTimer(wait, ec); });
}

void Connection::OnTimer(std::uint64_t wait, const error_code& ec) {
  if (wait != timer_wait_) return;
  timer_armed_ = false;
  if (ec || phase_ == Phase::kDone || deadline_ == Time::max()) return;
  if (std::chrono::steady_clock::now() < deadline_) {
    ArmTimer(deadline_);
    return;
  }
  OnDeadline();
}

void Connection::StopTimer() {
  deadline_ = Time::max();
  if (!timer_armed_) return;
  timer_armed_ = false;
  ++timer_wait_;
  timer_.cancel();
}

void Connection::CancelOperation() {
  NextOperation();
  error_code ignored;
  client_.socket().cancel(ignored);
}

void Connection::OnDeadline() {
  const HttpServerOptions& options = context_.options;
  switch (phase_) {
    case Phase::kHandshake:
      CancelOperation();
      Fail(kHandshaking, "not complete within " + Millis(options.min_data_rate == 0
                                                             ? options.request_timeout
                                                             : std::min(options.request_timeout,
                                                                        options.min_rate_grace)));
      Finish();
      return;
    case Phase::kReading: {
      CancelOperation();
      const bool by_rate = rate_.Binds(total_deadline_);
      Fail(Reading(), by_rate ? "below " + std::to_string(options.min_data_rate) +
                                    " bytes/s after " + Millis(options.min_rate_grace)
                              : "not complete within " + Millis(options.request_timeout));
      const bool head = reader_->IsHead();
      reader_.reset();
      AccountBuffered();
      head_ = head;
      RejectAndLinger(PlainResponse(408), by_rate ? refusal_cause::kRate : refusal_cause::kTimeout);
      return;
    }
    case Phase::kContinue:
      CancelOperation();
      Fail("sending 100 Continue", "not sent within " + Millis(options.request_timeout));
      Finish();
      return;
    case Phase::kWriting:
      CancelOperation();
      Written(asio::error::timed_out, "not all sent within " + Millis(options.write_timeout));
      return;
    case Phase::kWaiting:
      StartWrite();
      return;
    case Phase::kLingering:
      CancelOperation();
      Finish();
      return;
    case Phase::kHandling:
    case Phase::kDone:
      return;
  }
}

void Connection::WaitReadable() {
  const std::uint64_t operation = NextOperation();
  client_.socket().async_wait(tcp::socket::wait_read,
                              [self = shared_from_this(), operation](const error_code& ec) {
                                self->OnReadable(operation, ec);
                              });
}

void Connection::OnReadable(std::uint64_t operation, const error_code& ec) {
  if (operation != operation_) return;
  if (ec) {
    if (phase_ == Phase::kLingering) {
      Finish();
    } else {
      Fail(phase_ == Phase::kHandshake ? kHandshaking : Reading(), ReadFailure(ec));
      Finish();
    }
    return;
  }
  if (phase_ == Phase::kHandshake) {
    PeekFirstByte();
  } else if (phase_ == Phase::kReading) {
    ReadRequest();
  } else if (phase_ == Phase::kLingering) {
    Linger();
  }
}

void Connection::ReadRequest() {
  // Every read drains the socket until it would block: the reactor tells of new bytes only
  // once, when they come.
  for (std::size_t turn = 0; turn < kTurnBytes;) {
    error_code ec;
    const std::size_t n = ReadSome(ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      WaitReadable();
      thread_.Balance();
      return;
    }
    if (IsEnd(ec) && reader_->Started() && !context_.stopping.load()) {
      Received(reader_->Finish());
      return;
    }
    if (ec) {
      Fail(Reading(), ReadFailure(ec));
      Finish();
      return;
    }
    turn += n;
    rate_.Received(n, std::chrono::steady_clock::now());
    const RequestReader::State state = reader_->Put(std::string_view(thread_.Scratch(), n));
    if (state != RequestReader::State::kNeedMore) {
      Received(state);
      return;
    }
    AccountBuffered();
    if (reader_->TakeContinue()) {
      SendContinue();
      return;
    }
    SetDeadline(std::min(total_deadline_, rate_.Deadline()));
  }
  // Its turn is over: the others on this thread read before it goes on.
  const std::uint64_t operation = NextOperation();
  asio::post(thread_.Io(), [self = shared_from_this(), operation] {
    if (operation == self->operation_ && self->phase_ == Phase::kReading) self->ReadRequest();
  });
  thread_.Balance();
}

void Connection::AccountBuffered() {
  const std::size_t now = reader_ ? reader_->Buffered() : 0;
  thread_.Account(static_cast<std::ptrdiff_t>(now) - static_cast<std::ptrdiff_t>(buffered_));
  buffered_ = now;
}

void Connection::Received(RequestReader::State state) {
  if (state == RequestReader::State::kRejected) {
    Fail(Reading(), "refused (" + std::string(reader_->RejectReason()) + ")");
    const int status = reader_->RejectStatus();
    head_ = reader_->IsHead();
    reader_.reset();
    AccountBuffered();
    RejectAndLinger(PlainResponse(status), status == 413 || status == 431
                                               ? refusal_cause::kTooLarge
                                               : refusal_cause::kMalformed);
    return;
  }
  Submit();
}

void Connection::SendContinue() {
  phase_ = Phase::kContinue;
  SetDeadline(total_deadline_);  // the interim answer is ours to send, not theirs
  const std::uint64_t operation = NextOperation();
  AsyncWrite(asio::buffer(kContinueWire.data(), kContinueWire.size()),
             [self = shared_from_this(), operation](const error_code& ec, std::size_t) {
               if (operation != self->operation_) return;
               if (ec) {
                 self->Fail("sending 100 Continue", self->ReadFailure(ec));
                 self->Finish();
                 return;
               }
               self->phase_ = Phase::kReading;
               self->SetDeadline(std::min(self->total_deadline_, self->rate_.Deadline()));
               self->ReadRequest();
             });
}

void Connection::Submit() {
  phase_ = Phase::kHandling;
  StopTimer();
  head_ = reader_->IsHead();
  TWebRequest request = reader_->TakeRequest();
  reader_.reset();
  AccountBuffered();
  const tcp::endpoint& peer = client_.Peer();
  request.RemoteAddr = peer.address().to_string();
  request.SecureConnection = tls_.has_value();
  // Before the handler, which may change the request.
  client_key_ = ClientKey(request, peer, context_.options.trusted_proxies);
  if (record_) {
    record_->client = ClientAddress(request, context_.options.trusted_proxies);
    record_->method = request.Method;
    record_->path = request.PathInfo;
    record_->user_agent = request.UserAgent();
    record_->secure = request.SecureConnection;
  }
  context_.handlers.Submit(client_key_,
                           std::make_unique<Task>(shared_from_this(), std::move(request)));
}

void Connection::Handled(TWebResponse&& response, std::optional<std::string> failure) {
  if (phase_ != Phase::kHandling) return;
  if (failure && !failure_) failure_ = std::move(failure);
  if (record_) record_->note = std::move(response.Note);
  if (stop_closed_) {
    Answering(response);
    Written(asio::error::operation_aborted, "the server is stopping");
    return;
  }
  if (response.SendDelay.count() > 0 && RespondLater(response)) return;
  Respond(response);
}

bool Connection::RespondLater(const TWebResponse& response) {
  std::optional<DelayedAnswers::Place> place = context_.delayed.TryTake(client_key_);
  if (!place) return false;
  place_ = std::move(*place);
  wire_ = WireText(response, head_);
  Answering(response);
  phase_ = Phase::kWaiting;
  // A waiting answer holds its descriptor beside the live connections, not among them.
  counted_ = false;
  context_.counted_out();
  SetDeadline(std::chrono::steady_clock::now() + response.SendDelay);
  return true;
}

void Connection::Respond(const TWebResponse& response) {
  wire_ = WireText(response, head_);
  Answering(response);
  StartWrite();
}

void Connection::Answering(const TWebResponse& response) {
  status_ = StatusText(response.StatusCode);
  body_bytes_ = head_ ? 0 : response.Content.size();
  if (record_) record_->status = response.StatusCode;
}

void Connection::Record(bool sent) noexcept {
  if (!record_) return;
  RequestRecord record = std::move(*record_);
  record_.reset();
  record.sent = sent;
  record.bytes = sent ? body_bytes_ : 0;
  record.duration = std::chrono::steady_clock::now() - accepted_;
  try {
    context_.options.on_request(std::move(record));
  } catch (...) {
    // The observer must not throw; one record lost is all it may cost.
  }
}

void Connection::StartWrite() {
  phase_ = Phase::kWriting;
  StopTimer();
  SetDeadline(std::chrono::steady_clock::now() + context_.options.write_timeout);
  const std::uint64_t operation = NextOperation();
  AsyncWrite(asio::buffer(wire_),
             [self = shared_from_this(), operation](const error_code& ec, std::size_t) {
               if (operation == self->operation_) self->Written(ec, {});
             });
}

void Connection::Written(const error_code& ec, std::string_view timed_out) {
  wire_ = std::string();
  Record(!ec);
  if (!ec) {
    if (context_.on_body_sent) {
      try {
        context_.on_body_sent(body_bytes_);
      } catch (...) {
        // Only the console's count misses these bytes.
      }
    }
    if (failure_) *failure_ += "; answered " + status_;
  } else {
    const std::string cause = !timed_out.empty()         ? std::string(timed_out)
                              : context_.stopping.load() ? "the server is stopping"
                                                         : ec.message();
    if (place_.Held()) {
      Fail("writing the delayed response " + status_, cause);
    } else if (failure_) {
      *failure_ += "; the answer " + status_ + " was not sent: " + cause;
    } else {
      Fail("writing the response " + status_, cause);
    }
  }
  if (!linger_after_ || context_.stopping.load()) {
    Finish();
    return;
  }
  error_code ignored;
  if (tls_) {
    // close_notify, one small record that a fresh socket buffer takes at once; the peer's
    // own is not waited for (would_block).
    tls_->shutdown(ignored);
  }
  if (client_.socket().shutdown(tcp::socket::shutdown_send, ignored)) {
    Finish();
    return;
  }
  phase_ = Phase::kLingering;
  StopTimer();
  SetDeadline(std::chrono::steady_clock::now() + kLingerTime);
  Linger();
}

void Connection::RejectAndLinger(const TWebResponse& refusal, std::string_view cause) {
  if (record_) record_->note.Refusal = cause;
  linger_after_ = true;
  Respond(refusal);
}

void Connection::Linger() {
  // Straight from the socket, TLS or not: what comes now is only read away.
  tcp::socket& socket = client_.socket();
  for (std::size_t turn = 0; turn < kTurnBytes;) {
    error_code ec;
    const std::size_t n =
        socket.read_some(asio::buffer(thread_.Scratch(), IoThread::kScratchBytes), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      WaitReadable();
      return;
    }
    lingered_ += n;
    // The client closed, or sent more than a refusal is worth reading: either way the answer
    // went.
    if (ec || lingered_ >= kLingerBytes) {
      Finish();
      return;
    }
    turn += n;
  }
  const std::uint64_t operation = NextOperation();
  asio::post(thread_.Io(), [self = shared_from_this(), operation] {
    if (operation == self->operation_ && self->phase_ == Phase::kLingering) self->Linger();
  });
}

void Connection::CutForMemory() {
  if (phase_ != Phase::kReading && phase_ != Phase::kContinue) return;
  phase_ = Phase::kReading;
  CancelOperation();
  Fail(Reading(),
       "cut as the slowest while the requests being read held more than their "
       "memory budget");
  head_ = reader_->IsHead();
  reader_.reset();
  AccountBuffered();
  TWebResponse busy = PlainResponse(503);
  busy.SetCustomHeader("Retry-After", "10");
  RejectAndLinger(busy, refusal_cause::kMemory);
}

void Connection::CloseForStop() {
  switch (phase_) {
    case Phase::kHandshake:
      CancelOperation();
      Fail(kHandshaking, "the server is stopping");
      Finish();
      return;
    case Phase::kReading:
      CancelOperation();
      Fail(Reading(), "the server is stopping");
      Finish();
      return;
    case Phase::kContinue:
      CancelOperation();
      Fail("sending 100 Continue", "the server is stopping");
      Finish();
      return;
    case Phase::kHandling: {
      // The handler is waited for; its answer then finds the connection shut.
      stop_closed_ = true;
      error_code ignored;
      client_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      return;
    }
    case Phase::kWriting:
    case Phase::kWaiting:
      CancelOperation();
      Written(asio::error::operation_aborted, "the server is stopping");
      return;
    case Phase::kLingering:
      CancelOperation();
      Finish();
      return;
    case Phase::kDone:
      return;
  }
}

void Connection::Finish() {
  if (phase_ == Phase::kDone) return;
  phase_ = Phase::kDone;
  NextOperation();
  StopTimer();
  reader_.reset();
  AccountBuffered();
  thread_.Remove(*this);
  // The log line comes before the close, so that whoever sees the close can also see it; so
  // does the count, and a waiting answer's place.
  Report();
  if (counted_) {
    counted_ = false;
    context_.counted_out();
  }
  place_.Release();
  client_.Close();
}

void Connection::Report() noexcept {
  if (!failure_ || !context_.options.log) return;
  try {
    context_.options.log("HTTP " + PeerText(client_.Peer()) + " " + Printable(*failure_));
  } catch (...) {
    // The log itself failed (out of memory, a throwing callback): there is nowhere to say so.
  }
}

IoThread::IoThread(std::size_t memory_share)
    : memory_share_(memory_share), work_(io_.get_executor()) {}

IoThread::~IoThread() { Stop(); }

void IoThread::Start() {
  const ControlSignalsBlocked blocked;
  thread_ = std::thread([this] {
    for (;;) {
      // Nothing a handler throws (out of memory) may end the thread while connections wait.
      try {
        io_.run();
        return;
      } catch (...) {
      }
    }
  });
}

void IoThread::Stop() {
  work_.reset();
  if (thread_.joinable()) thread_.join();
}

void IoThread::Add(Connection& connection) { connections_.insert(&connection); }
void IoThread::Remove(Connection& connection) { connections_.erase(&connection); }

void IoThread::CloseAll() {
  std::vector<std::shared_ptr<Connection>> open;
  open.reserve(connections_.size());
  for (Connection* connection : connections_) open.push_back(connection->shared_from_this());
  for (const auto& connection : open) connection->CloseForStop();
}

void IoThread::Balance() {
  if (buffered_ <= memory_share_) return;
  const Time now = std::chrono::steady_clock::now();
  while (buffered_ > memory_share_) {
    Connection* slowest = nullptr;
    double slowest_rate = 0;
    for (Connection* connection : connections_) {
      if (connection->Buffered() == 0) continue;
      const double rate = connection->Average(now);
      if (slowest == nullptr || rate < slowest_rate) {
        slowest = connection;
        slowest_rate = rate;
      }
    }
    if (slowest == nullptr) return;
    const std::size_t before = buffered_;
    slowest->CutForMemory();
    if (buffered_ >= before) return;  // nothing could be freed
  }
}

void StartConnection(IoThread& thread, const ConnectionContext& context, ClientSocket client,
                     std::shared_ptr<asio::ssl::context> tls) {
  std::make_shared<Connection>(thread, context, std::move(client), std::move(tls))->Start();
}

}  // namespace acesso
