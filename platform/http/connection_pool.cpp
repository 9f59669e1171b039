#include "platform/http/connection_pool.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>

#include "platform/core/error.h"
#include "platform/http/deadline_stream.h"

namespace acesso {
namespace {

// Accept errors such as running out of descriptors repeat at once; pause instead of spinning.
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);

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

}  // namespace

ConnectionPool::ConnectionPool(const HttpServerOptions& options, boost::asio::io_context& io,
                               Admit admit, Serve serve)
    : options_(options), io_(io), admit_(std::move(admit)), serve_(std::move(serve)) {
  assert(options_.max_connections > 0);
}

ConnectionPool::~ConnectionPool() {
  Stop();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void ConnectionPool::Start(int listen_fd) {
  assert(listen_fd_ < 0 && listen_fd >= 0);
  listen_fd_ = listen_fd;
  // The receive time-out of a listening socket bounds a blocking accept(): that is how an
  // idle waiter learns that it has waited long enough. Accepted sockets inherit it, but they
  // are read without blocking, so it never applies to them.
  const auto idle = std::max(options_.idle_thread_timeout, std::chrono::milliseconds(1));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(idle);
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(seconds.count());
  timeout.tv_usec = static_cast<suseconds_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(idle - seconds).count());
  if (::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    throw Error("Could not set the HTTP listener's accept time-out: " + ErrorText(errno));
  }
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) throw Error("Could not open the HTTP listener's wake-up: " + ErrorText(errno));
  watcher_ = std::jthread([this] { WatchLoop(); });
  // The first connections need not wait for the watcher to see them, nor for threads to
  // start one by one while the backlog fills.
  StartSpareThreads();
}

void ConnectionPool::StartSpareThreads() {
  for (;;) {
    Worker* fresh = nullptr;
    {
      MutexLock lock(mu_);
      fresh = ReserveWorkerLocked();
    }
    if (fresh == nullptr || !StartWorker(fresh)) return;
  }
}

ConnectionPool::Worker* ConnectionPool::ReserveWorkerLocked() {
  const std::size_t spare = std::max<std::size_t>(options_.spare_threads, 1);
  if (stopping_ || WaitingLocked() >= spare || threads_ >= options_.max_connections) {
    return nullptr;
  }
  auto worker = std::make_unique<Worker>();
  Worker* reserved = worker.get();
  workers_.push_back(std::move(worker));
  ++threads_;
  ++starting_;
  return reserved;
}

bool ConnectionPool::StartWorker(Worker* worker) {
  std::string why;
  try {
    worker->thread = std::jthread([this, worker] { WorkerLoop(*worker); });
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
    why = "a non-standard exception";
  }
  {
    MutexLock lock(mu_);
    --starting_;
    if (stopping_) wake_.notify_all();  // Stop() waits for every reserved thread to start
    if (why.empty()) {
      worker->started = true;
      if (worker->done) WakeWatcher();  // it ended before it could be joined
      return true;
    }
    --threads_;
    workers_.remove_if([worker](const std::unique_ptr<Worker>& w) { return w.get() == worker; });
    WakeWatcher();  // no thread may wait now: the watcher takes over
  }
  if (options_.log) {
    options_.log("HTTP listener starting a connection thread: " + why + "; retrying later");
  }
  return false;
}

void ConnectionPool::WakeWatcher() {
  const std::uint64_t one = 1;
  // A full counter (never reached) would already wake the watcher.
  static_cast<void>(::write(wake_fd_, &one, sizeof one));
}

void ConnectionPool::EndLocked(Worker& worker) {
  worker.done = true;
  --threads_;
  ++finished_;
  if (!stopping_) WakeWatcher();
}

std::list<std::unique_ptr<ConnectionPool::Worker>> ConnectionPool::TakeFinishedLocked() {
  std::list<std::unique_ptr<Worker>> finished;
  if (finished_ == 0) return finished;
  for (auto it = workers_.begin(); it != workers_.end();) {
    auto next = std::next(it);
    if ((*it)->done && (*it)->started) {
      finished.splice(finished.end(), workers_, it);
      --finished_;
    }
    it = next;
  }
  return finished;
}

void ConnectionPool::WatchLoop() {
  for (;;) {
    std::list<std::unique_ptr<Worker>> finished;
    bool watch_listener = false;
    {
      MutexLock lock(mu_);
      if (stopping_) return;
      finished = TakeFinishedLocked();
      watch_listener = NoWaiterLocked() && threads_ < options_.max_connections && !accept_paused_;
    }
    for (auto& worker : finished) worker->thread.join();
    finished.clear();
    // A negative descriptor is skipped by poll(): the listener is watched only while no
    // thread waits in accept() and one more may start.
    std::array<pollfd, 2> fds{
        {{wake_fd_, POLLIN, 0}, {watch_listener ? listen_fd_ : -1, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno != EINTR) PauseAccepting(errno);
      continue;
    }
    if (fds[0].revents != 0) {
      std::uint64_t count = 0;
      static_cast<void>(::read(wake_fd_, &count, sizeof count));
    }
    if (fds[1].revents == 0) continue;
    Worker* fresh = nullptr;
    {
      MutexLock lock(mu_);
      if (stopping_) return;
      fresh = ReserveWorkerLocked();
    }
    // A thread that cannot start now is tried again after a pause, not at once.
    if (fresh != nullptr && !StartWorker(fresh)) PauseAccepting(EAGAIN);
  }
}

void ConnectionPool::PauseAccepting(int error) {
  bool first = false;
  {
    MutexLock lock(mu_);
    if (stopping_) return;
    first = !std::exchange(accept_paused_, true);
  }
  if (first && options_.log) {
    options_.log("HTTP listener accepting a connection: " + ErrorText(error) + "; retrying in " +
                 std::to_string(kAcceptRetry.count()) + " ms");
  }
  MutexLock lock(mu_);
  mu_.AwaitFor(wake_, kAcceptRetry, [&]() REQUIRES(mu_) { return stopping_; });
  if (first) {
    accept_paused_ = false;
    if (!stopping_) WakeWatcher();
  }
}

std::optional<ClientSocket> ConnectionPool::NextConnection(Worker& worker) {
  for (;;) {
    Endpoint peer;
    socklen_t length = static_cast<socklen_t>(peer.capacity());
    // Blocking: the kernel queues this thread with the other waiters and wakes one of them
    // per connection, so no other thread takes part in handing a connection over.
    const int fd = ::accept4(listen_fd_, peer.data(), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      {
        MutexLock lock(mu_);
        // Stop() shuts the listener down (EINVAL): this thread ends. EAGAIN is the idle
        // time-out: it ends unless it is one of the spare waiters; the watcher starts a new
        // one when a connection finds none.
        const bool idle = error == EAGAIN || error == EWOULDBLOCK;
        if (stopping_ || (idle && WaitingLocked() > options_.spare_threads)) {
          EndLocked(worker);
          return std::nullopt;
        }
        if (idle) continue;
      }
      if (!ConnectionOnly(error)) PauseAccepting(error);
      continue;
    }
    peer.resize(length);
    Socket socket(io_);
    boost::system::error_code ec;
    if (socket.assign(boost::asio::ip::tcp::v4(), fd, ec)) {
      ::close(fd);
      if (options_.log) {
        options_.log("HTTP " + PeerText(peer) + " taking on a connection: " + ec.message() +
                     "; connection closed");
      }
      continue;
    }
    std::optional<ClientSocket> connection = admit_(std::move(socket), peer);
    if (!connection) continue;
    {
      MutexLock lock(mu_);
      if (stopping_) {
        EndLocked(worker);
        return std::nullopt;  // the connection closes on the way out, without the lock
      }
      ++busy_;
      worker.serving_fd = connection->socket().native_handle();
    }
    StartSpareThreads();
    return connection;
  }
}

void ConnectionPool::WorkerLoop(Worker& worker) {
  for (;;) {
    auto connection = NextConnection(worker);
    if (!connection) return;
    serve_(*connection);
    bool stop = false;
    {
      // Stop() shuts down serving_fd; it must not outlive the descriptor. The connection
      // stops counting as active before its close, so that a client that sees the close
      // also sees the count without it.
      MutexLock lock(mu_);
      worker.serving_fd = -1;
      --busy_;
      if (stopping_) {
        EndLocked(worker);
        stop = true;
      }
    }
    // Without the lock: the address's slot is given back on the close. The thread accepts
    // again only after it, so the descriptor is free before another connection may need it.
    connection.reset();
    if (stop) return;
  }
}

void ConnectionPool::Stop() {
  std::list<std::unique_ptr<Worker>> workers;
  {
    MutexLock lock(mu_);
    if (listen_fd_ < 0 || stopping_) return;
    stopping_ = true;
    // Makes every blocked accept() return at once; the socket no longer listens.
    ::shutdown(listen_fd_, SHUT_RDWR);
    for (const auto& worker : workers_) {
      if (worker->serving_fd >= 0) ::shutdown(worker->serving_fd, SHUT_RDWR);
    }
    wake_.notify_all();
    WakeWatcher();
  }
  if (watcher_.joinable()) watcher_.join();
  {
    MutexLock lock(mu_);
    mu_.Await(wake_, [&]() REQUIRES(mu_) { return starting_ == 0; });
    workers.swap(workers_);
  }
  for (const auto& worker : workers) {
    if (worker->thread.joinable()) worker->thread.join();
  }
}

std::size_t ConnectionPool::Busy() const {
  MutexLock lock(mu_);
  return busy_;
}

std::size_t ConnectionPool::Threads() const {
  MutexLock lock(mu_);
  return threads_;
}

}  // namespace acesso
