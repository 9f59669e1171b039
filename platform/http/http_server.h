#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/clock.h"
#include "platform/web/web_request.h"
#include "platform/web/web_response.h"

namespace acesso {

class TlsCertificates;

// Takes one line about a connection that ended on an error, or about the listener; called
// on the thread that saw it, so it must be thread-safe.
using HttpLog = std::function<void(std::string_view line)>;

// What became of one answered request, for the access log and the metrics. Only what may be
// logged: the path without its query, no cookie, no session ID.
struct RequestRecord {
  std::chrono::system_clock::time_point time;  // when its connection was accepted
  std::chrono::nanoseconds duration{0};        // from accept to the answer written, or failed
  // ClientAddress(): the peer's address, or the one a trusted proxy forwarded.
  std::string client;
  std::string method;       // empty when the request was refused before its head was read
  std::string path;         // decoded, without the query
  std::string user_agent;   // empty when there was none
  bool secure = false;      // came over TLS to this server
  int status = 0;           // of the answer
  bool sent = false;        // the whole answer was written
  std::uint64_t bytes = 0;  // body bytes written: 0 for a HEAD, or when it did not go
  // What the answer says of itself; Note.Refusal is set by this server too for the requests
  // it refuses on its own (refusal_cause).
  TAnswerNote note;
};

// Takes one record per answered request, on the I/O thread that wrote the answer (or, for a
// connection refused at accept, the accepting one): it must not block and must not throw.
using RequestObserver = std::function<void(RequestRecord&& record)>;

struct HttpServerOptions {
  std::string bind_address = "0.0.0.0";  // IPv4 only
  std::uint16_t port = 0;                // 0: the system chooses
  int backlog = 15;                      // pending connections the kernel queues
  // Live connections: accepted and not yet closed, whatever they are doing (being read,
  // handled, written, lingering), an answer waiting out its SendDelay aside. At the cap the
  // listener accepts no more, and further connections wait in the kernel's backlog.
  std::size_t max_connections = 100'000;
  // Live connections from one peer IPv4 address, counted at accept. A connection past it
  // is never read: it gets "503 Service Unavailable" with "Retry-After: 10" if that fits
  // the socket's buffer at once, and is closed. 0: no such budget.
  std::size_t max_connections_per_address = 0;
  // Peers (IPv4 text) whose connections are not counted per address: a proxy in front
  // carries many clients, whom it must budget itself. They still count toward
  // max_connections.
  std::vector<std::string> trusted_proxies;
  std::size_t max_head_bytes = std::size_t{8} << 10;  // request line and header fields
  std::size_t max_body_bytes = std::size_t{1} << 20;  // decoded body
  // Total time for the whole request, head and body, from accept (not per read).
  std::chrono::milliseconds request_timeout{30'000};
  // Once a request's first byte has come, its head and body must keep arriving at no less
  // than min_data_rate bytes/s on average since that byte, checked once min_rate_grace has
  // passed; a slower client gets 408 before the total time runs out. 0: no such rule.
  std::size_t min_data_rate = 500;
  std::chrono::milliseconds min_rate_grace{5'000};
  // Total time for sending the whole response.
  std::chrono::milliseconds write_timeout{30'000};
  // Answers waiting out their SendDelay on their connection's I/O thread; every one holds
  // its connection's descriptor on top of max_connections. Past it, or past
  // max_delayed_answers_per_address for the answer's client, an answer goes at once. The
  // client is the peer's IPv4 address, or for a peer in trusted_proxies the one it forwarded
  // (ClientAddress()): the throttle behind SendDelay counts clients so, and a proxy's clients
  // must not share one budget. 0: no budget per address.
  std::size_t max_delayed_answers = 1024;
  std::size_t max_delayed_answers_per_address = 64;
  // Threads that run handlers, each one whole request at a time; 0: twice the CPUs this
  // process may run on.
  std::size_t handler_threads = 0;
  // Threads that accept, read requests and write answers, none of them ever blocking;
  // 0: half the CPUs this process may run on, 1 to 4.
  std::size_t io_threads = 0;
  // Bytes that the requests being read may hold together (what has come of them, and the
  // room taken for their bodies), shared evenly among the I/O threads. Past its share an
  // I/O thread cuts the connection that reads slowest (the lowest average rate since its
  // first byte), with "503 Service Unavailable", until it fits again.
  std::size_t max_request_memory = std::size_t{256} << 20;
  // Each connection that ends on an error gets one line: its peer, what it was doing and why
  // ("HTTP 10.0.0.7:51234 reading the body: not complete within 30000 ms; answered 408
  // Request Timeout"). Null: nothing is logged.
  HttpLog log;
  // Connections refused over max_connections_per_address, one line per address per minute
  // with their count ("HTTP connection refused for 192.0.2.1 (MaxConnectionsPerAddress): 12
  // refusals since the last line"). Null: they are not logged.
  HttpLog refusal_log;
  // Gets every answered request's record, a connection refused over
  // max_connections_per_address included (with its refusal and no method). Null: no records
  // are made.
  RequestObserver on_request;
  // Times that rate; null: the steady clock. Must outlive the server.
  const Clock* clock = nullptr;
  // Set: the listener speaks HTTPS only. Each connection's handshake is made on its I/O
  // thread within request_timeout (and, with a minimum rate, within min_rate_grace), with the
  // context tls->Current() gave at accept; a connection whose first byte is not a TLS
  // handshake record gets a plain-text 400 saying to use https://. Requests come with
  // SecureConnection set. Must outlive the server.
  TlsCertificates* tls = nullptr;
};

// Called on a handler thread with the decoded request; fills the response. A HEAD comes as
// such: the answer goes out without its body, with the body's size as Content-Length, or
// none when the handler made no body.
using HttpHandler = std::function<void(TWebRequest&, TWebResponse&)>;
// Called with the body size of each response sent, on an I/O thread.
using BodySentCallback = std::function<void(std::uint64_t bytes)>;

// The HTTP/1.1 listener: one request per connection (keep-alive off). A few I/O threads
// accept, read each request whole and write each answer without blocking; only a complete
// request goes to one of the handler threads, and its response comes back to its I/O thread
// to be written. No thread waits for a client: slow ones cost memory and a descriptor, and
// the request limits bound both.
class HttpServer {
 public:
  HttpServer(HttpServerOptions options, HttpHandler handler, BodySentCallback on_body_sent = {});
  // Calls Stop().
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens, then accepts on the I/O threads. Throws Error when the listener
  // cannot be opened ("Could not bind socket. Address and port are already in use." when the
  // port is taken). Call at most once.
  void Start();
  // The port actually bound; 0 before Start().
  std::uint16_t Port() const;
  // The options the listener was made with (`port` as given, not as bound).
  const HttpServerOptions& Options() const;
  // Closes the listener, closes every open connection (a delayed answer's unsent), drops the
  // requests still waiting for a handler and joins every thread; a running handler is waited
  // for, and its answer is not sent. Safe to call more than once.
  void Stop();

  // Live connections right now, as max_connections counts them.
  std::size_t ActiveConnections() const;
  // Handler threads in all, and those running a handler right now.
  std::size_t HandlerThreads() const;
  std::size_t HandlerThreadsBusy() const;
  // Delayed answers taken and not yet sent or dropped.
  std::size_t WaitingAnswers() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace acesso
