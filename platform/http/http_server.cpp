#include "platform/http/http_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/refusal_log.h"
#include "platform/http/address_budget.h"
#include "platform/http/client_socket.h"
#include "platform/http/connection.h"
#include "platform/http/delayed_answers.h"
#include "platform/http/handler_pool.h"
#include "platform/http/response_writer.h"
#include "platform/http/tls_certificate.h"

namespace acesso {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Reads (of 4 KiB) at most of what a refused client has already sent, before the close.
constexpr int kRefusalDrainReads = 4;
// Accept errors such as running out of descriptors repeat at once; pause instead of spinning.
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);
// Connections accepted in one go before the acceptor's thread serves its own connections.
constexpr int kAcceptBurst = 64;

std::string ErrorText(int error) { return std::system_category().message(error); }

// Errors of accept() that concern only the connection being taken (it went away, or the
// network under it did): the next accept() may well succeed at once.
bool ConnectionOnly(int error) {
  switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENETUNREACH:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

constexpr int kBusyStatus = 503;

// The whole answer to a connection over its address's budget.
std::string BusyWire() {
  TWebResponse busy = PlainResponse(kBusyStatus);
  busy.SetCustomHeader("Retry-After", "10");
  return WireText(busy);
}

std::size_t IoThreadCount(std::size_t asked) {
  if (asked != 0) return asked;
  return std::clamp<std::size_t>((UsableCpus() + 1) / 2, 1, 4);
}

}  // namespace

// The listener: the listening socket on the first I/O thread, which accepts until the socket
// would block and deals the connections out to the I/O threads in turn.
class HttpServer::Impl {
 public:
  Impl(HttpServerOptions options, HttpHandler handler, BodySentCallback on_body_sent)
      : options_(std::move(options)),
        handler_(std::move(handler)),
        on_body_sent_(std::move(on_body_sent)),
        refusals_(options_.clock != nullptr ? *options_.clock : steady_clock_,
                  [this](const std::string& line) {
                    if (options_.refusal_log) options_.refusal_log(line);
                  }),
        budget_(options_.max_connections_per_address),
        busy_wire_(BusyWire()),
        delayed_(options_.max_delayed_answers, options_.max_delayed_answers_per_address),
        handlers_(options_.handler_threads),
        context_{options_, handler_,  on_body_sent_,           stopping_,
                 delayed_, handlers_, [this] { CountedOut(); }} {
    assert(options_.max_connections > 0);
    const std::size_t count = IoThreadCount(options_.io_threads);
    for (std::size_t i = 0; i < count; ++i) {
      threads_.push_back(std::make_unique<IoThread>(options_.max_request_memory / count));
    }
    acceptor_.emplace(threads_.front()->Io());
    pause_.emplace(threads_.front()->Io());
  }

  // Stop() throws only when memory runs out or a join fails; the program then ends.
  ~Impl() { Stop(); }  // NOLINT(bugprone-exception-escape)

  void Start();
  void Stop();
  std::uint16_t Port() const { return port_; }
  const HttpServerOptions& Options() const { return options_; }
  std::size_t ActiveConnections() const { return live_.load(); }
  std::size_t HandlerThreads() const { return handlers_.Threads(); }
  std::size_t HandlerThreadsBusy() const { return handlers_.Busy(); }
  std::size_t WaitingAnswers() const { return delayed_.Waiting(); }

 private:
  // These run on the first I/O thread.
  void Accept();
  void WaitForConnections();
  // Waits kAcceptRetry, then accepts again; logs why.
  void PauseAccepting(int error);
  // Takes a freshly accepted descriptor: refused over its address's budget, else dealt out.
  void Admit(int fd, const tcp::endpoint& peer);
  // The place of a connection from `peer` in its address's budget: an empty slot when that
  // peer is not counted, nullopt when the address is at its budget.
  std::optional<AddressSlot> TakeSlot(const tcp::endpoint& peer);
  // Answers 503 without waiting, closes, and counts the refusal in the log.
  void Refuse(int fd, const tcp::endpoint& peer);

  // Any I/O thread: a connection no longer counts; the acceptor goes on if it waited for room.
  void CountedOut();

  const HttpServerOptions options_;
  const HttpHandler handler_;
  const BodySentCallback on_body_sent_;
  std::atomic<bool> stopping_ = false;
  const SteadyClock steady_clock_;  // the refusal log's clock unless options_ name one
  RefusalLog refusals_;
  // Outlives every connection, each of which holds a slot.
  AddressBudget budget_;
  const std::string busy_wire_;
  DelayedAnswers delayed_;
  HandlerPool handlers_;  // stopped before the I/O threads, to which its tasks post back
  const ConnectionContext context_;
  std::vector<std::uint32_t> trusted_;  // written by Start() before any connection

  std::atomic<std::size_t> live_ = 0;
  // The acceptor stopped at max_connections; the next connection to count out resumes it.
  std::atomic<bool> waiting_for_room_ = false;

  std::vector<std::unique_ptr<IoThread>> threads_;
  // On the first I/O thread (and Start() before it runs): the listening socket, the pause
  // after an accept error, the next thread to deal a connection to.
  std::optional<tcp::acceptor> acceptor_;
  std::optional<asio::steady_timer> pause_;
  std::size_t next_thread_ = 0;

  std::uint16_t port_ = 0;  // written by Start() before any reader
  bool started_ = false;    // the owner's thread only
  bool stopped_ = false;
};

void HttpServer::Impl::Start() {
  assert(!started_);
  started_ = true;
  error_code ec;
  const auto address = asio::ip::make_address_v4(options_.bind_address, ec);
  if (ec) throw Error("Invalid bind address \"" + options_.bind_address + "\": " + ec.message());
  for (const std::string& proxy : options_.trusted_proxies) {
    const auto trusted = asio::ip::make_address_v4(proxy, ec);
    if (ec) throw Error("Invalid trusted proxy address \"" + proxy + "\": " + ec.message());
    trusted_.push_back(trusted.to_uint());
  }
  const tcp::endpoint endpoint(address, options_.port);
  tcp::acceptor& acceptor = *acceptor_;
  auto fail = [&](std::string_view step) {
    error_code ignored;
    acceptor.close(ignored);
    if (ec == asio::error::address_in_use) {
      throw Error("Could not bind socket. Address and port are already in use.");
    }
    throw Error(std::string(options_.tls != nullptr ? "Could not open the HTTPS listener on "
                                                    : "Could not open the HTTP listener on ") +
                options_.bind_address + ":" + std::to_string(options_.port) + " (" +
                std::string(step) + "): " + ec.message());
  };
  if (acceptor.open(tcp::v4(), ec)) fail("socket");
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec)) fail("setsockopt");
  if (acceptor.bind(endpoint, ec)) fail("bind");
  if (acceptor.listen(options_.backlog, ec)) fail("listen");
  if (acceptor.non_blocking(true, ec)) fail("non-blocking");
  const tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) fail("getsockname");
  port_ = bound.port();
  try {
    handlers_.Start();
    for (const auto& thread : threads_) thread->Start();
  } catch (const std::system_error& e) {
    Stop();
    throw Error(std::string("Could not start the HTTP I/O threads: ") + e.what());
  } catch (...) {
    Stop();
    throw;
  }
  asio::post(threads_.front()->Io(), [this] { Accept(); });
}

void HttpServer::Impl::Accept() {
  tcp::acceptor& acceptor = *acceptor_;
  for (int taken = 0; taken < kAcceptBurst; ++taken) {
    if (stopping_.load() || !acceptor.is_open()) return;
    if (live_.load() >= options_.max_connections) {
      waiting_for_room_.store(true);
      // A connection that counted out before the flag was set saw no flag: look again.
      if (live_.load() >= options_.max_connections) return;
      if (!waiting_for_room_.exchange(false)) return;  // that one resumes the acceptor
    }
    tcp::endpoint peer;
    socklen_t length = static_cast<socklen_t>(peer.capacity());
    const int fd =
        ::accept4(acceptor.native_handle(), peer.data(), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        WaitForConnections();
        return;
      }
      if (ConnectionOnly(error)) continue;
      PauseAccepting(error);
      return;
    }
    peer.resize(length);
    Admit(fd, peer);
  }
  // The burst is over: this thread's own connections get their turn, then it goes on.
  asio::post(threads_.front()->Io(), [this] { Accept(); });
}

void HttpServer::Impl::WaitForConnections() {
  acceptor_->async_wait(tcp::acceptor::wait_read, [this](const error_code& ec) {
    if (!ec) Accept();
  });
}

void HttpServer::Impl::PauseAccepting(int error) {
  if (options_.log) {
    try {
      options_.log("HTTP listener accepting a connection: " + ErrorText(error) + "; retrying in " +
                   std::to_string(kAcceptRetry.count()) + " ms");
    } catch (...) {
      // Nowhere to say that the log failed; the pause goes on.
    }
  }
  pause_->expires_after(kAcceptRetry);
  pause_->async_wait([this](const error_code& ec) {
    if (!ec) Accept();
  });
}

void HttpServer::Impl::Admit(int fd, const tcp::endpoint& peer) {
  std::optional<AddressSlot> slot = TakeSlot(peer);
  if (!slot) {
    Refuse(fd, peer);
    return;
  }
  IoThread& thread = *threads_[next_thread_];
  next_thread_ = (next_thread_ + 1) % threads_.size();
  tcp::socket socket(thread.Io());
  error_code ec;
  if (socket.assign(tcp::v4(), fd, ec)) {
    ::close(fd);
    if (options_.log) {
      options_.log("HTTP " + PeerText(peer) + " taking on a connection: " + ec.message() +
                   "; connection closed");
    }
    return;
  }
  // Taken at accept: a renewed certificate serves the connections accepted after it.
  std::shared_ptr<asio::ssl::context> tls =
      options_.tls != nullptr ? options_.tls->Current() : nullptr;
  live_.fetch_add(1);
  asio::post(thread.Io(),
             [this, &thread, tls = std::move(tls),
              client = ClientSocket(std::move(socket), peer, std::move(*slot))]() mutable {
               StartConnection(thread, context_, std::move(client), std::move(tls));
             });
}

std::optional<AddressSlot> HttpServer::Impl::TakeSlot(const tcp::endpoint& peer) {
  if (options_.max_connections_per_address == 0 || !peer.address().is_v4()) return AddressSlot{};
  const std::uint32_t address = peer.address().to_v4().to_uint();
  if (std::find(trusted_.begin(), trusted_.end(), address) != trusted_.end()) return AddressSlot{};
  return budget_.TryTake(address);
}

void HttpServer::Impl::Refuse(int fd, const tcp::endpoint& peer) {
  // One try, never a wait: with a full socket buffer the answer is lost, not the listener's
  // time. A fresh connection's buffer takes it whole.
  const ssize_t sent =
      ::send(fd, busy_wire_.data(), busy_wire_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  // Closing over unread bytes would send a reset, which may discard the answer before the
  // client reads it; what has already come is read away.
  std::array<char, 4096> sink;
  for (int i = 0; i < kRefusalDrainReads; ++i) {
    if (::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT) <= 0) break;
  }
  // Before the close, so that whoever sees the close can also see the line.
  refusals_.Refused("HTTP connection", peer.address().to_string(), "MaxConnectionsPerAddress");
  if (options_.on_request) {
    RequestRecord record;
    record.time = std::chrono::system_clock::now();
    record.client = peer.address().to_string();
    record.status = kBusyStatus;
    record.sent = sent == static_cast<ssize_t>(busy_wire_.size());
    record.note.Refusal = refusal_cause::kConnectionBudget;
    try {
      options_.on_request(std::move(record));
    } catch (...) {
      // The observer must not throw; one record lost is all it may cost.
    }
  }
  ::close(fd);
}

void HttpServer::Impl::CountedOut() {
  live_.fetch_sub(1);
  if (waiting_for_room_.load() && waiting_for_room_.exchange(false)) {
    asio::post(threads_.front()->Io(), [this] { Accept(); });
  }
}

void HttpServer::Impl::Stop() {
  if (!started_ || stopped_) return;
  stopped_ = true;
  stopping_ = true;
  delayed_.Close();
  // From the accepting thread, after the listener closes: every connection it dealt out was
  // posted to its thread before, so each has started, and is closed with a line, by then.
  asio::post(threads_.front()->Io(), [this] {
    error_code ignored;
    acceptor_->close(ignored);
    pause_->cancel();
    for (const auto& thread : threads_) {
      asio::post(thread->Io(), [&thread = *thread] { thread.CloseAll(); });
    }
  });
  // Its tasks post their answers to the I/O threads, which must still run.
  handlers_.Stop();
  for (const auto& thread : threads_) thread->Stop();
}

HttpServer::HttpServer(HttpServerOptions options, HttpHandler handler,
                       BodySentCallback on_body_sent)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler),
                                   std::move(on_body_sent))) {}

HttpServer::~HttpServer() = default;

void HttpServer::Start() { impl_->Start(); }
std::uint16_t HttpServer::Port() const { return impl_->Port(); }

const HttpServerOptions& HttpServer::Options() const { return impl_->Options(); }
void HttpServer::Stop() { impl_->Stop(); }
std::size_t HttpServer::ActiveConnections() const { return impl_->ActiveConnections(); }
std::size_t HttpServer::HandlerThreads() const { return impl_->HandlerThreads(); }
std::size_t HttpServer::HandlerThreadsBusy() const { return impl_->HandlerThreadsBusy(); }
std::size_t HttpServer::WaitingAnswers() const { return impl_->WaitingAnswers(); }

}  // namespace acesso
