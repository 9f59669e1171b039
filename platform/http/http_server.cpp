#include "platform/http/http_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <cassert>
#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/refusal_log.h"
#include "platform/http/address_budget.h"
#include "platform/http/client_socket.h"
#include "platform/http/connection.h"
#include "platform/http/connection_pool.h"
#include "platform/http/response_writer.h"

namespace acesso {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Reads (of 4 KiB) at most of what a refused client has already sent, before the close.
constexpr int kRefusalDrainReads = 4;

// The whole answer to a connection over its address's budget.
std::string BusyWire() {
  TWebResponse busy = PlainResponse(503);
  busy.SetCustomHeader("Retry-After", "10");
  return WireText(busy);
}

}  // namespace

// The listener: a listening socket on which the pool's threads accept themselves.
class HttpServer::Impl {
 public:
  Impl(HttpServerOptions options, HttpHandler handler, BodySentCallback on_body_sent)
      : options_(std::move(options)),
        handler_(std::move(handler)),
        on_body_sent_(std::move(on_body_sent)),
        refusals_(options_.clock != nullptr ? *options_.clock : steady_clock_,
                  [this](std::string line) {
                    if (options_.refusal_log) options_.refusal_log(line);
                  }),
        budget_(options_.max_connections_per_address),
        busy_wire_(BusyWire()),
        delayed_(options_.max_delayed_answers, options_.max_delayed_answers_per_address,
                 options_.write_timeout, options_.log, on_body_sent_),
        context_{options_, handler_, on_body_sent_, stopping_, delayed_},
        acceptor_(io_),
        pool_(
            options_, io_,
            [this](tcp::socket socket, const tcp::endpoint& peer) {
              return Admit(std::move(socket), peer);
            },
            [this](ClientSocket& connection) { ServeConnection(connection, context_); }) {}

  ~Impl() { Stop(); }

  void Start();
  void Stop();
  std::uint16_t Port() const { return port_; }
  const HttpServerOptions& Options() const { return options_; }
  std::size_t ActiveConnections() const { return pool_.Busy(); }
  std::size_t Threads() const { return pool_.Threads(); }
  std::size_t WaitingAnswers() const { return delayed_.Waiting(); }

 private:
  // The connection to serve, with its place in its address's budget; nullopt when the
  // address is at its budget and the connection was refused.
  std::optional<ClientSocket> Admit(tcp::socket socket, const tcp::endpoint& peer);
  // The place of a connection from `peer` in its address's budget: an empty slot when that
  // peer is not counted, nullopt when the address is at its budget.
  std::optional<AddressSlot> TakeSlot(const tcp::endpoint& peer);
  // Answers 503 without waiting, closes, and counts the refusal in the log.
  void Refuse(tcp::socket& socket, const tcp::endpoint& peer);

  const HttpServerOptions options_;
  const HttpHandler handler_;
  const BodySentCallback on_body_sent_;
  std::atomic<bool> stopping_ = false;
  const SteadyClock steady_clock_;  // the refusal log's clock unless options_ name one
  RefusalLog refusals_;
  // Outlives the pool and the delayed answers, whose connections hold its slots.
  AddressBudget budget_;
  const std::string busy_wire_;
  DelayedAnswers delayed_;  // stopped after the pool, whose threads hand answers to it
  const ConnectionContext context_;
  std::vector<std::uint32_t> trusted_;  // written by Start() before any connection

  // Never run: it only owns the sockets, which are used synchronously. It outlives every
  // connection, also one moved out of the pool.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;  // written by Start() before any reader
  bool started_ = false;    // the owner's thread only
  bool stopped_ = false;

  ConnectionPool pool_;  // stopped before acceptor_ closes: its threads accept on it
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
  auto fail = [&](std::string_view step) {
    error_code ignored;
    acceptor_.close(ignored);
    if (ec == asio::error::address_in_use) {
      throw Error("Could not bind socket. Address and port are already in use.");
    }
    throw Error("Could not open the HTTP listener on " + options_.bind_address + ":" +
                std::to_string(options_.port) + " (" + std::string(step) + "): " + ec.message());
  };
  if (acceptor_.open(tcp::v4(), ec)) fail("socket");
  if (acceptor_.set_option(tcp::acceptor::reuse_address(true), ec)) fail("setsockopt");
  if (acceptor_.bind(endpoint, ec)) fail("bind");
  if (acceptor_.listen(options_.backlog, ec)) fail("listen");
  const tcp::endpoint bound = acceptor_.local_endpoint(ec);
  if (ec) fail("getsockname");
  port_ = bound.port();
  delayed_.Start();
  try {
    pool_.Start(acceptor_.native_handle());
  } catch (...) {
    pool_.Stop();
    delayed_.Stop();
    acceptor_.close(ec);
    throw;
  }
}

std::optional<ClientSocket> HttpServer::Impl::Admit(tcp::socket socket, const tcp::endpoint& peer) {
  std::optional<AddressSlot> slot = TakeSlot(peer);
  if (!slot) {
    Refuse(socket, peer);
    return std::nullopt;
  }
  return ClientSocket(std::move(socket), peer, std::move(*slot));
}

std::optional<AddressSlot> HttpServer::Impl::TakeSlot(const tcp::endpoint& peer) {
  if (options_.max_connections_per_address == 0 || !peer.address().is_v4()) return AddressSlot{};
  const std::uint32_t address = peer.address().to_v4().to_uint();
  if (std::find(trusted_.begin(), trusted_.end(), address) != trusted_.end()) return AddressSlot{};
  return budget_.TryTake(address);
}

void HttpServer::Impl::Refuse(tcp::socket& socket, const tcp::endpoint& peer) {
  const int fd = socket.native_handle();
  // One try, never a wait: with a full socket buffer the answer is lost, not the listener's
  // time. A fresh connection's buffer takes it whole.
  static_cast<void>(::send(fd, busy_wire_.data(), busy_wire_.size(), MSG_DONTWAIT | MSG_NOSIGNAL));
  // Closing over unread bytes would send a reset, which may discard the answer before the
  // client reads it; what has already come is read away.
  std::array<char, 4096> sink;
  for (int i = 0; i < kRefusalDrainReads; ++i) {
    if (::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT) <= 0) break;
  }
  // Before the close, so that whoever sees the close can also see the line.
  refusals_.Refused("HTTP connection", peer.address().to_string(), "MaxConnectionsPerAddress");
  error_code ignored;
  socket.close(ignored);
}

void HttpServer::Impl::Stop() {
  if (!started_ || stopped_) return;
  stopped_ = true;
  stopping_ = true;
  pool_.Stop();
  error_code ignored;
  acceptor_.close(ignored);
  delayed_.Stop();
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
std::size_t HttpServer::Threads() const { return impl_->Threads(); }
std::size_t HttpServer::WaitingAnswers() const { return impl_->WaitingAnswers(); }

}  // namespace acesso
