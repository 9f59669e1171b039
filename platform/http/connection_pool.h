#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <thread>

#include "platform/core/mutex.h"
#include "platform/http/client_socket.h"
#include "platform/http/http_server.h"

namespace acesso {

// The connection threads. Each waits in accept() on the listening socket itself (the kernel
// wakes one waiter per connection), serves the connection it accepted to its close and goes
// back to accept(). The pool keeps options.spare_threads waiters, started with it, and at
// least one: a thread that accepts and leaves fewer starts one more, so the pool grows while
// its threads are busy; a waiter that gets no connection for options.idle_thread_timeout ends
// while more than the spare ones wait. There are at most options.max_connections threads:
// once all of them serve, further connections wait in the kernel's backlog. A watcher thread,
// not counted, starts a thread when a connection comes while none waits (after every thread
// idled out, or a start failed).
class ConnectionPool {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using Endpoint = boost::asio::ip::tcp::endpoint;
  // Decides on a freshly accepted socket: the connection to serve, or nullopt when it was
  // refused (answered and closed already). Runs on the accepting thread; must not throw.
  using Admit = std::function<std::optional<ClientSocket>(Socket socket, const Endpoint& peer)>;
  // Serves one connection on its thread; must not throw. The pool closes the connection
  // after, unless it was moved out to a new owner, who then closes it.
  using Serve = std::function<void(ClientSocket&)>;

  // Accepted sockets belong to `io` (never run by the pool), which must outlive them.
  ConnectionPool(const HttpServerOptions& options, boost::asio::io_context& io, Admit admit,
                 Serve serve);
  // Calls Stop().
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Accepts on `listen_fd`, a blocking listening socket that stays open until Stop() has
  // returned; sets its receive time-out, which bounds each accept(). Throws Error when the
  // watcher cannot be started. Call at most once.
  void Start(int listen_fd) EXCLUDES(mu_);
  // Shuts down the listening socket (every accept() returns), shuts down each open
  // connection's socket and joins every thread; a running handler is waited for. Idempotent.
  void Stop() EXCLUDES(mu_);

  // Threads holding a connection.
  std::size_t Busy() const EXCLUDES(mu_);
  // Connection threads alive, serving or waiting in accept().
  std::size_t Threads() const EXCLUDES(mu_);

 private:
  // One connection thread. Fields other than `thread` are guarded by mu_; `thread` is written
  // by the thread that starts it before `started` is set, and joined only after that.
  struct Worker {
    int serving_fd = -1;   // the connection's descriptor while it is open
    bool started = false;  // `thread` holds the running thread
    bool done = false;     // the thread has left its loop: join it
    std::jthread thread;
  };

  bool NoWaiterLocked() const REQUIRES(mu_) { return threads_ == busy_; }
  std::size_t WaitingLocked() const REQUIRES(mu_) { return threads_ - busy_; }
  // Reserves a worker for one more thread when fewer than the spare threads (at least one)
  // wait and the cap allows; the caller then calls StartWorker() on it.
  Worker* ReserveWorkerLocked() REQUIRES(mu_);
  // Starts threads until the spare ones wait, or one cannot start.
  void StartSpareThreads() EXCLUDES(mu_);
  // Starts `worker`'s thread; on failure takes the worker back out and logs why. False when
  // it failed.
  bool StartWorker(Worker* worker) EXCLUDES(mu_);
  void WorkerLoop(Worker& worker) EXCLUDES(mu_);
  // Accepts the worker's next connection; nullopt when the thread should end.
  std::optional<ClientSocket> NextConnection(Worker& worker) EXCLUDES(mu_);
  // Counts `worker` out: it ends now, to be joined by the watcher or Stop().
  void EndLocked(Worker& worker) REQUIRES(mu_);
  // Waits kAcceptRetry unless the pool stops first; logs why once per pause.
  void PauseAccepting(int error) EXCLUDES(mu_);
  // Starts threads while connections come and none waits; joins the threads that ended.
  void WatchLoop() EXCLUDES(mu_);
  // Makes the watcher look again: a thread ended, or a pause or a failed start changed
  // whether it must watch the listener. Any thread, with or without the lock.
  void WakeWatcher();
  // Takes the workers that ended out of the list, for joining without the lock.
  std::list<std::unique_ptr<Worker>> TakeFinishedLocked() REQUIRES(mu_);

  const HttpServerOptions& options_;
  boost::asio::io_context& io_;
  const Admit admit_;
  const Serve serve_;
  int listen_fd_ = -1;  // not owned; written by Start() before any thread runs
  int wake_fd_ = -1;    // the watcher's eventfd; written by Start() before any thread runs

  mutable Mutex mu_;
  std::condition_variable wake_;  // the pool stops, or a reserved thread has started
  std::list<std::unique_ptr<Worker>> workers_ GUARDED_BY(mu_);
  std::size_t threads_ GUARDED_BY(mu_) = 0;     // workers not done
  std::size_t busy_ GUARDED_BY(mu_) = 0;        // workers holding a connection
  std::size_t starting_ GUARDED_BY(mu_) = 0;    // workers reserved, thread not yet started
  std::size_t finished_ GUARDED_BY(mu_) = 0;    // done workers not yet joined
  bool accept_paused_ GUARDED_BY(mu_) = false;  // a pause after an accept error is running
  bool stopping_ GUARDED_BY(mu_) = false;
  std::jthread watcher_;  // the owner's thread only
};

}  // namespace acesso
