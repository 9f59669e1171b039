#include "platform/http/http_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cassert>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/mutex.h"
#include "platform/http/request_parser.h"

namespace acesso {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr std::size_t kReadChunk = 4096;
// After a rejected request the client may still be sending; reading what follows for a while
// lets it receive the error instead of a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = std::size_t{2} << 20;
// Accept errors such as running out of descriptors repeat at once; pause instead of spinning.
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);

// A connected socket whose reads and writes all end at one deadline, whatever the client's
// pace. Meets Asio's SyncReadStream and SyncWriteStream; the socket must be non-blocking.
class DeadlineStream {
 public:
  explicit DeadlineStream(tcp::socket& socket) : socket_(socket) {}

  void SetDeadline(SteadyTime deadline) { deadline_ = deadline; }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    for (;;) {
      std::size_t n = socket_.read_some(buffers, ec);
      if (ec != asio::error::would_block) return n;
      if (!Wait(POLLIN, ec)) return 0;
    }
  }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    for (;;) {
      std::size_t n = socket_.write_some(buffers, ec);
      if (ec != asio::error::would_block) return n;
      if (!Wait(POLLOUT, ec)) return 0;
    }
  }

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  // Waits until the socket is ready; false with timed_out once the deadline has passed.
  bool Wait(short events, error_code& ec) {
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ -
                                                               std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ec = asio::error::timed_out;
        return false;
      }
      pollfd entry{socket_.native_handle(), events, 0};
      int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) {
        ec.assign(errno, boost::system::system_category());
        return false;
      }
    }
  }

  tcp::socket& socket_;
  SteadyTime deadline_;
};

TWebResponse PlainResponse(http::status status) {
  TWebResponse response;
  response.StatusCode = static_cast<int>(status);
  response.ContentType = "text/plain; charset=UTF-8";
  response.Content = std::string(http::obsolete_reason(status));
  response.Content += '\n';
  return response;
}

std::string WireText(const TWebResponse& response) {
  std::string_view reason = response.ReasonString;
  if (reason.empty()) {
    reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(response.StatusCode)));
  }
  std::string wire = "HTTP/1.1 ";
  wire += std::to_string(response.StatusCode);
  wire += ' ';
  wire += reason;
  wire += "\r\n";
  for (const auto& [name, value] : response.HeaderLines()) {
    wire += name;
    wire += ": ";
    wire += value;
    wire += "\r\n";
  }
  wire += "Content-Length: ";
  wire += std::to_string(response.Content.size());
  wire += "\r\nConnection: close\r\n\r\n";
  wire += response.Content;
  return wire;
}

}  // namespace

class HttpServer::Impl {
 public:
  Impl(HttpServerOptions options, HttpHandler handler, BodySentCallback on_body_sent)
      : options_(std::move(options)),
        handler_(std::move(handler)),
        on_body_sent_(std::move(on_body_sent)),
        acceptor_(io_),
        retry_timer_(io_),
        work_(io_.get_executor()) {
    assert(options_.max_connections > 0);
  }

  ~Impl() { Stop(); }

  void Start() EXCLUDES(mu_);
  void Stop() EXCLUDES(mu_);
  std::uint16_t Port() const { return port_; }

  std::size_t ActiveConnections() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return busy_;
  }

  std::size_t Threads() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return threads_;
  }

 private:
  // One connection thread. Fields other than `thread` are guarded by Impl::mu_; `thread` is
  // touched only on the listener thread, and by Stop() once the listener has ended.
  struct Worker {
    std::condition_variable wake;     // a connection was handed over, or the server stops
    std::optional<tcp::socket> next;  // the connection to serve next
    int serving_fd = -1;              // the connection's descriptor while it is open
    bool done = false;                // the thread has left its loop: join it
    std::jthread thread;
  };

  void ArmAccept();
  void OnAccept(const error_code& ec, tcp::socket socket) EXCLUDES(mu_);
  // Gives the connection to a parked thread or a new one; false when accepting must pause.
  bool HandOver(tcp::socket socket) EXCLUDES(mu_);
  bool HasCapacityLocked() const REQUIRES(mu_) {
    return !idle_.empty() || threads_ < options_.max_connections;
  }
  void JoinFinished() EXCLUDES(mu_);
  void WorkerLoop(Worker& worker) EXCLUDES(mu_);
  // Waits for the worker's next connection; nullopt when the thread should end.
  std::optional<tcp::socket> NextConnection(Worker& worker) NO_THREAD_SAFETY_ANALYSIS;
  void Serve(tcp::socket& socket);
  void Respond(DeadlineStream& stream, const TWebResponse& response);
  void RejectAndLinger(DeadlineStream& stream, tcp::socket& socket, http::status status);

  const HttpServerOptions options_;
  const HttpHandler handler_;
  const BodySentCallback on_body_sent_;

  // The listener's state, used on the listener thread only once it runs.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_timer_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::jthread listener_;
  std::uint16_t port_ = 0;  // written by Start() before any reader
  bool started_ = false;    // the owner's thread only
  bool stopped_ = false;

  mutable Mutex mu_;
  std::list<std::unique_ptr<Worker>> workers_ GUARDED_BY(mu_);
  std::vector<Worker*> idle_ GUARDED_BY(mu_);  // parked, most recent last
  std::size_t threads_ GUARDED_BY(mu_) = 0;    // workers not done
  std::size_t finished_ GUARDED_BY(mu_) = 0;   // done workers not yet joined
  std::size_t busy_ GUARDED_BY(mu_) = 0;       // workers holding a connection
  bool accept_paused_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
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
  ArmAccept();
  listener_ = std::jthread([this] {
    for (;;) {
      try {
        io_.run();
        return;
      } catch (...) {
        // A handler's failure must not end the listener; run() can be resumed.
      }
    }
  });
}

void HttpServer::Impl::ArmAccept() {
  acceptor_.async_accept(
      [this](const error_code& ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

void HttpServer::Impl::OnAccept(const error_code& ec, tcp::socket socket) {
  if (ec) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    retry_timer_.expires_after(kAcceptRetry);
    retry_timer_.async_wait([this](const error_code& wait_ec) {
      if (!wait_ec) ArmAccept();
    });
    return;
  }
  bool keep_accepting = true;
  try {
    keep_accepting = HandOver(std::move(socket));
  } catch (...) {
    // No thread could be made for this connection; it closes and the next is tried.
  }
  if (keep_accepting) ArmAccept();
}

bool HttpServer::Impl::HandOver(tcp::socket socket) {
  JoinFinished();
  Worker* parked = nullptr;
  Worker* fresh = nullptr;
  {
    MutexLock lock(mu_);
    if (stopping_) return false;
    assert(HasCapacityLocked());
    const int fd = socket.native_handle();
    if (!idle_.empty()) {
      parked = idle_.back();
      idle_.pop_back();
      parked->next.emplace(std::move(socket));
      parked->serving_fd = fd;
    } else {
      auto worker = std::make_unique<Worker>();
      worker->next.emplace(std::move(socket));
      worker->serving_fd = fd;
      fresh = worker.get();
      workers_.push_back(std::move(worker));
      ++threads_;
    }
    ++busy_;
  }
  if (parked != nullptr) {
    parked->wake.notify_one();
  } else {
    try {
      fresh->thread = std::jthread([this, fresh] { WorkerLoop(*fresh); });
    } catch (...) {
      MutexLock lock(mu_);
      --threads_;
      --busy_;
      workers_.remove_if([fresh](const std::unique_ptr<Worker>& w) { return w.get() == fresh; });
      throw;
    }
  }
  MutexLock lock(mu_);
  if (HasCapacityLocked()) return true;
  accept_paused_ = true;
  return false;
}

void HttpServer::Impl::JoinFinished() {
  std::list<std::unique_ptr<Worker>> finished;
  {
    MutexLock lock(mu_);
    if (finished_ == 0) return;
    finished_ = 0;
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if ((*it)->done) finished.splice(finished.end(), workers_, it);
      it = next;
    }
  }
  for (auto& worker : finished) {
    if (worker->thread.joinable()) worker->thread.join();
  }
}

std::optional<tcp::socket> HttpServer::Impl::NextConnection(Worker& worker) {
  std::unique_lock lock(mu_.native());
  worker.wake.wait_for(lock, options_.idle_thread_timeout, [&]() NO_THREAD_SAFETY_ANALYSIS {
    return worker.next.has_value() || stopping_;
  });
  if (worker.next) {
    std::optional<tcp::socket> socket = std::move(worker.next);
    worker.next.reset();
    return socket;
  }
  std::erase(idle_, &worker);
  worker.done = true;
  --threads_;
  ++finished_;
  if (!stopping_) asio::post(io_, [this] { JoinFinished(); });
  return std::nullopt;
}

void HttpServer::Impl::WorkerLoop(Worker& worker) {
  for (;;) {
    std::optional<tcp::socket> socket = NextConnection(worker);
    if (!socket) return;
    Serve(*socket);
    {
      // Stop() shuts down serving_fd; it must not outlive the descriptor.
      MutexLock lock(mu_);
      worker.serving_fd = -1;
    }
    error_code ignored;
    socket->close(ignored);
    socket.reset();
    bool resume = false;
    {
      MutexLock lock(mu_);
      --busy_;
      if (stopping_) {
        worker.done = true;
        --threads_;
        return;
      }
      idle_.push_back(&worker);
      resume = std::exchange(accept_paused_, false);
    }
    if (resume) asio::post(io_, [this] { ArmAccept(); });
  }
}

void HttpServer::Impl::Serve(tcp::socket& socket) {
  // Nothing may leave a connection thread; a failure here only loses this connection.
  try {
    error_code ec;
    socket.non_blocking(true, ec);
    if (ec) return;
    DeadlineStream stream(socket);
    stream.SetDeadline(std::chrono::steady_clock::now() + options_.request_timeout);

    RequestReader reader({options_.max_head_bytes, options_.max_body_bytes});
    std::array<char, kReadChunk> chunk;
    RequestReader::State state = RequestReader::State::kNeedMore;
    while (state == RequestReader::State::kNeedMore) {
      const std::size_t n = stream.read_some(asio::buffer(chunk), ec);
      if (ec == asio::error::eof && reader.Started()) {
        state = reader.Finish();
      } else if (ec == asio::error::timed_out) {
        RejectAndLinger(stream, socket, http::status::request_timeout);
        return;
      } else if (ec) {
        return;  // the client is gone
      } else {
        state = reader.Put(std::string_view(chunk.data(), n));
      }
    }
    if (state == RequestReader::State::kRejected) {
      RejectAndLinger(stream, socket,
                      http::int_to_status(static_cast<unsigned>(reader.RejectStatus())));
      return;
    }

    TWebRequest request = reader.TakeRequest();
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (!ec) request.RemoteAddr = peer.address().to_string();

    TWebResponse response;
    try {
      handler_(request, response);
    } catch (...) {
      response = PlainResponse(http::status::internal_server_error);
    }
    Respond(stream, response);
  } catch (...) {
  }
}

void HttpServer::Impl::Respond(DeadlineStream& stream, const TWebResponse& response) {
  const std::string wire = WireText(response);
  stream.SetDeadline(std::chrono::steady_clock::now() + options_.write_timeout);
  error_code ec;
  asio::write(stream, asio::buffer(wire), ec);
  if (!ec && on_body_sent_) on_body_sent_(response.Content.size());
}

void HttpServer::Impl::RejectAndLinger(DeadlineStream& stream, tcp::socket& socket,
                                       http::status status) {
  Respond(stream, PlainResponse(status));
  error_code ec;
  if (socket.shutdown(tcp::socket::shutdown_send, ec)) return;
  stream.SetDeadline(std::chrono::steady_clock::now() + kLingerTime);
  std::array<char, kReadChunk> sink;
  for (std::size_t drained = 0; drained < kLingerBytes;) {
    drained += stream.read_some(asio::buffer(sink), ec);
    if (ec) return;
  }
}

void HttpServer::Impl::Stop() {
  if (!started_ || stopped_) return;
  stopped_ = true;
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  io_.stop();
  if (listener_.joinable()) listener_.join();
  error_code ignored;
  acceptor_.close(ignored);

  std::list<std::unique_ptr<Worker>> workers;
  {
    MutexLock lock(mu_);
    for (const auto& worker : workers_) {
      if (worker->serving_fd >= 0) ::shutdown(worker->serving_fd, SHUT_RDWR);
    }
    idle_.clear();
    workers.swap(workers_);
  }
  for (const auto& worker : workers) worker->wake.notify_all();
  for (const auto& worker : workers) {
    if (worker->thread.joinable()) worker->thread.join();
  }
}

HttpServer::HttpServer(HttpServerOptions options, HttpHandler handler,
                       BodySentCallback on_body_sent)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler),
                                   std::move(on_body_sent))) {}

HttpServer::~HttpServer() = default;

void HttpServer::Start() { impl_->Start(); }
std::uint16_t HttpServer::Port() const { return impl_->Port(); }
void HttpServer::Stop() { impl_->Stop(); }
std::size_t HttpServer::ActiveConnections() const { return impl_->ActiveConnections(); }
std::size_t HttpServer::Threads() const { return impl_->Threads(); }

}  // namespace acesso
