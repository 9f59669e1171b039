#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/core/mutex.h"
#include "platform/http/client_socket.h"
#include "platform/http/http_server.h"

namespace acesso {

// The connection threads: each serves one connection from hand-over to close, then parks and
// waits for the next one; a thread parked for options.idle_thread_timeout ends. There are at
// most options.max_connections threads, serving or parked.
class ConnectionPool {
 public:
  // Serves one connection on its thread; must not throw. The pool closes the connection
  // after, unless it was moved out to a new owner, who then closes it.
  using Serve = std::function<void(ClientSocket&)>;
  // Runs a task later on the listener's thread (dropped once the listener has stopped).
  using Post = std::function<void(std::function<void()>)>;

  // `resume_accepting` is posted when a thread frees after HandOver() returned false.
  ConnectionPool(const HttpServerOptions& options, Serve serve, Post post,
                 std::function<void()> resume_accepting);
  // Calls Stop().
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Gives `connection` to the most recently parked thread, else to a new one. A thread that
  // cannot be started is logged and its connection closed. Returns false when the cap is
  // reached (accepting must pause until `resume_accepting` runs) or the pool is stopping (the
  // connection is then closed). Listener only.
  bool HandOver(ClientSocket connection) EXCLUDES(mu_);
  // Joins the threads that ended after idling. Listener only.
  void JoinFinished() EXCLUDES(mu_);
  // Refuses further connections, shuts down each open connection's socket and joins every
  // thread; a running handler is waited for. Call once the listener has stopped; idempotent.
  void Stop() EXCLUDES(mu_);

  // Threads holding a connection.
  std::size_t Busy() const EXCLUDES(mu_);
  // Threads alive, serving or parked.
  std::size_t Threads() const EXCLUDES(mu_);

 private:
  // One connection thread. Fields other than `thread` are guarded by mu_; `thread` is touched
  // only on the listener thread, and by Stop() once the listener has ended.
  struct Worker {
    std::condition_variable wake;      // a connection was handed over, or the pool stops
    std::optional<ClientSocket> next;  // the connection to serve next
    int serving_fd = -1;               // the connection's descriptor while it is open
    bool done = false;                 // the thread has left its loop: join it
    std::jthread thread;
  };

  bool HasCapacityLocked() const REQUIRES(mu_) {
    return !idle_.empty() || threads_ < options_.max_connections;
  }
  // Starts `fresh`'s thread; on failure takes the worker back out and logs why.
  void StartThread(Worker* fresh) EXCLUDES(mu_);
  void WorkerLoop(Worker& worker) EXCLUDES(mu_);
  // Waits for the worker's next connection; nullopt when the thread should end.
  std::optional<ClientSocket> NextConnection(Worker& worker) EXCLUDES(mu_);

  const HttpServerOptions& options_;
  const Serve serve_;
  const Post post_;
  const std::function<void()> resume_accepting_;

  mutable Mutex mu_;
  std::list<std::unique_ptr<Worker>> workers_ GUARDED_BY(mu_);
  std::vector<Worker*> idle_ GUARDED_BY(mu_);  // parked, most recent last
  std::size_t threads_ GUARDED_BY(mu_) = 0;    // workers not done
  std::size_t finished_ GUARDED_BY(mu_) = 0;   // done workers not yet joined
  std::size_t busy_ GUARDED_BY(mu_) = 0;       // workers holding a connection
  bool accept_paused_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace acesso
