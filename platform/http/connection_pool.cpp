#include "platform/http/connection_pool.h"

#include <sys/socket.h>

#include <cassert>
#include <exception>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>

#include "platform/http/deadline_stream.h"

namespace acesso {

ConnectionPool::ConnectionPool(const HttpServerOptions& options, Serve serve, Post post,
                               std::function<void()> resume_accepting)
    : options_(options),
      serve_(std::move(serve)),
      post_(std::move(post)),
      resume_accepting_(std::move(resume_accepting)) {
  assert(options_.max_connections > 0);
}

ConnectionPool::~ConnectionPool() { Stop(); }

bool ConnectionPool::HandOver(ClientSocket connection) {
  JoinFinished();
  Worker* parked = nullptr;
  Worker* fresh = nullptr;
  {
    MutexLock lock(mu_);
    if (stopping_) return false;
    assert(HasCapacityLocked());
    const int fd = connection.socket().native_handle();
    if (!idle_.empty()) {
      parked = idle_.back();
      idle_.pop_back();
      parked->next.emplace(std::move(connection));
      parked->serving_fd = fd;
    } else {
      auto worker = std::make_unique<Worker>();
      worker->next.emplace(std::move(connection));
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
    StartThread(fresh);
  }
  MutexLock lock(mu_);
  if (HasCapacityLocked()) return true;
  accept_paused_ = true;
  return false;
}

void ConnectionPool::StartThread(Worker* fresh) {
  std::string why;
  try {
    fresh->thread = std::jthread([this, fresh] { WorkerLoop(*fresh); });
    return;
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
    why = "a non-standard exception";
  }
  std::optional<ClientSocket> connection;  // closed when this returns
  {
    MutexLock lock(mu_);
    connection = std::move(fresh->next);
    --threads_;
    --busy_;
    workers_.remove_if([fresh](const std::unique_ptr<Worker>& w) { return w.get() == fresh; });
  }
  if (options_.log) {
    options_.log("HTTP " + PeerText(connection->peer()) + " starting a connection thread: " + why +
                 "; connection closed");
  }
}

void ConnectionPool::JoinFinished() {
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

std::optional<ClientSocket> ConnectionPool::NextConnection(Worker& worker) {
  MutexLock lock(mu_);
  mu_.AwaitFor(worker.wake, options_.idle_thread_timeout,
               [&]() REQUIRES(mu_) { return worker.next.has_value() || stopping_; });
  if (worker.next) return std::exchange(worker.next, std::nullopt);
  std::erase(idle_, &worker);
  worker.done = true;
  --threads_;
  ++finished_;
  if (!stopping_) post_([this] { JoinFinished(); });
  return std::nullopt;
}

void ConnectionPool::WorkerLoop(Worker& worker) {
  for (;;) {
    auto connection = NextConnection(worker);
    if (!connection) return;
    serve_(*connection);
    {
      // Stop() shuts down serving_fd; it must not outlive the descriptor.
      MutexLock lock(mu_);
      worker.serving_fd = -1;
    }
    // The address's slot and the descriptor go before the thread counts as free.
    connection.reset();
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
    if (resume) post_(resume_accepting_);
  }
}

void ConnectionPool::Stop() {
  std::list<std::unique_ptr<Worker>> workers;
  {
    MutexLock lock(mu_);
    stopping_ = true;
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

std::size_t ConnectionPool::Busy() const {
  MutexLock lock(mu_);
  return busy_;
}

std::size_t ConnectionPool::Threads() const {
  MutexLock lock(mu_);
  return threads_;
}

}  // namespace acesso
