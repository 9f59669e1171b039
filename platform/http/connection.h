#pragma once

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_set>

#include "platform/http/client_socket.h"
#include "platform/http/delayed_answers.h"
#include "platform/http/handler_pool.h"
#include "platform/http/http_server.h"

namespace acesso {

class Connection;

// What every connection of one server shares; read-only while connections run, except the
// parts that are thread-safe themselves.
struct ConnectionContext {
  const HttpServerOptions& options;
  const HttpHandler& handler;
  const BodySentCallback& on_body_sent;
  const std::atomic<bool>& stopping;  // set when the server stops: errors then are expected
  DelayedAnswers& delayed;            // places for the answers that must wait
  HandlerPool& handlers;              // runs each complete request's handler
  // Called on a connection's I/O thread once it no longer counts among the live connections
  // (closed, or its answer waits): the listener may take another. Must not throw.
  std::function<void()> counted_out;
};

// One I/O thread with its own I/O context and the connections that live on it. Everything of
// a connection is touched on its I/O thread only: its socket, its timer, its request as it
// is read; a handler thread gets the complete request and posts the response back.
class IoThread {
 public:
  // `memory_share`: the bytes this thread's partly read requests may hold together.
  explicit IoThread(std::size_t memory_share);
  // Joins the thread (Stop() must have been called for it to end).
  ~IoThread();
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  boost::asio::io_context& Io() { return io_; }
  // Starts the thread; throws std::system_error when it cannot.
  void Start();
  // Closes every connection of this thread now, as at the server's stop: each says so in
  // the log. On this thread only.
  void CloseAll();
  // Lets the thread end once nothing is left to do, and joins it. The owner's thread only.
  void Stop();

  // The connections' side; on this thread only.
  void Add(Connection& connection);
  void Remove(Connection& connection);
  // A connection's partly read request now holds `delta` bytes more (or fewer).
  void Account(std::ptrdiff_t delta) { buffered_ += static_cast<std::size_t>(delta); }
  // Past the memory share, cuts the connections that read slowest until it fits again.
  void Balance();
  // The buffer every read of this thread goes through: a connection keeps no buffer of its
  // own while it waits for bytes.
  char* Scratch() { return scratch_.data(); }
  static constexpr std::size_t kScratchBytes = std::size_t{16} * 1024;

 private:
  const std::size_t memory_share_;
  std::size_t buffered_ = 0;
  std::unordered_set<Connection*> connections_;  // open ones; not owned
  std::array<char, kScratchBytes> scratch_{};
  // After the connections' bookkeeping: destroying it destroys the handlers that still hold
  // connections.
  boost::asio::io_context io_{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;
};

// Serves one request on `client`, which lives on `thread`'s I/O context, from its first byte
// to its close: reads the head and the body through RequestReader within
// options.request_timeout in total and at options.min_data_rate after its grace, refuses what
// the reader refuses (and 408 at the deadline) and then lingers, otherwise hands the request
// to context.handlers (500 when the handler throws) and writes the response within
// options.write_timeout. Sends "100 Continue" when the reader owes it; answers a HEAD
// without a body. An answer with a SendDelay waits for its time on the connection's timer
// with a place of context.delayed, unless none is left: then it is written at once. A
// connection that ends on an error gets one line in options.log. With `tls` the connection
// speaks TLS with that context (kept for the connection's life): the handshake comes first,
// on this thread, within the request's time (and the minimum rate's grace); a first byte that
// is not a TLS handshake record gets a plain-text 400 and no session. On `thread`'s thread
// only.
void StartConnection(IoThread& thread, const ConnectionContext& context, ClientSocket client,
                     std::shared_ptr<boost::asio::ssl::context> tls = nullptr);

}  // namespace acesso
