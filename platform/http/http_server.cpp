#include "platform/http/http_server.h"

#include <atomic>
#include <boost/asio.hpp>
#include <cassert>
#include <exception>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/core/error.h"
#include "platform/http/connection.h"
#include "platform/http/connection_pool.h"

namespace acesso {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Accept errors such as running out of descriptors repeat at once; pause instead of spinning.
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);

}  // namespace

// The listener: accepts on a thread of its own and hands each connection to the pool.
class HttpServer::Impl {
 public:
  Impl(HttpServerOptions options, HttpHandler handler, BodySentCallback on_body_sent)
      : options_(std::move(options)),
        handler_(std::move(handler)),
        on_body_sent_(std::move(on_body_sent)),
        delayed_(options_.max_delayed_answers, options_.write_timeout, options_.log, on_body_sent_),
        context_{options_, handler_, on_body_sent_, stopping_, delayed_},
        acceptor_(io_),
        retry_timer_(io_),
        work_(io_.get_executor()),
        pool_(
            options_,
            [this](tcp::socket& socket, const tcp::endpoint& peer) {
              // What is owned beside the socket goes into `connection` too, so that it moves
              // with the socket when the answer waits.
              OpenConnection connection{std::move(socket), peer};
              ServeConnection(connection, context_);
              // Left to the pool, which closes it only once it no longer tracks the
              // descriptor; empty when the delayed answers took it.
              socket = std::move(connection.socket);
            },
            [this](std::function<void()> task) { asio::post(io_, std::move(task)); },
            [this] { ArmAccept(); }) {}

  ~Impl() { Stop(); }

  void Start();
  void Stop();
  std::uint16_t Port() const { return port_; }
  const HttpServerOptions& Options() const { return options_; }
  std::size_t ActiveConnections() const { return pool_.Busy(); }
  std::size_t Threads() const { return pool_.Threads(); }
  std::size_t WaitingAnswers() const { return delayed_.Waiting(); }

 private:
  void Log(const std::string& line) const {
    if (options_.log) options_.log(line);
  }
  void ArmAccept();
  void OnAccept(const error_code& ec, tcp::socket socket);

  const HttpServerOptions options_;
  const HttpHandler handler_;
  const BodySentCallback on_body_sent_;
  std::atomic<bool> stopping_ = false;
  DelayedAnswers delayed_;  // stopped after the pool, whose threads hand answers to it
  const ConnectionContext context_;

  // The listener's state, used on the listener thread only once it runs.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_timer_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  tcp::endpoint accepted_peer_;  // filled by each accept
  std::jthread listener_;
  std::uint16_t port_ = 0;  // written by Start() before any reader
  bool started_ = false;    // the owner's thread only
  bool stopped_ = false;

  ConnectionPool pool_;  // before io_ goes: its threads post to the listener
};

void HttpServer::Impl::Start() {
  assert(!started_);
  started_ = true;
  error_code ec;
  const auto address = asio::ip::make_address_v4(options_.bind_address, ec);
  if (ec) throw Error("Invalid bind address \"" + options_.bind_address + "\": " + ec.message());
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
  ArmAccept();
  listener_ = std::jthread([this] {
    for (;;) {
      // A handler's failure must not end the listener; run() can be resumed.
      try {
        io_.run();
        return;
      } catch (const std::exception& e) {
        Log(std::string("HTTP listener: ") + e.what() + "; listening goes on");
      } catch (...) {
        Log("HTTP listener: a non-standard exception; listening goes on");
      }
    }
  });
}

void HttpServer::Impl::ArmAccept() {
  acceptor_.async_accept(accepted_peer_, [this](const error_code& ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket));
  });
}

void HttpServer::Impl::OnAccept(const error_code& ec, tcp::socket socket) {
  if (ec) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    Log("HTTP listener accepting a connection: " + ec.message() + "; retrying in " +
        std::to_string(kAcceptRetry.count()) + " ms");
    retry_timer_.expires_after(kAcceptRetry);
    retry_timer_.async_wait([this](const error_code& wait_ec) {
      if (!wait_ec) ArmAccept();
    });
    return;
  }
  if (pool_.HandOver(std::move(socket), accepted_peer_)) ArmAccept();
}

void HttpServer::Impl::Stop() {
  if (!started_ || stopped_) return;
  stopped_ = true;
  stopping_ = true;
  io_.stop();
  if (listener_.joinable()) listener_.join();
  error_code ignored;
  acceptor_.close(ignored);
  pool_.Stop();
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
