#pragma once

#include <atomic>

#include "platform/http/client_socket.h"
#include "platform/http/delayed_answers.h"
#include "platform/http/http_server.h"

namespace acesso {

// What every connection of one server shares; read-only while connections run.
struct ConnectionContext {
  const HttpServerOptions& options;
  const HttpHandler& handler;
  const BodySentCallback& on_body_sent;
  const std::atomic<bool>& stopping;  // set when the server stops: errors then are expected
  DelayedAnswers& delayed;            // takes the connections whose answer must wait
};

// Serves one request on `connection` from its first byte to the response: reads the head and
// the body through RequestReader within options.request_timeout in total, refuses what the
// reader refuses (and 408 at the deadline) and then lingers, otherwise runs the handler (500
// when it throws) and writes the response within options.write_timeout. Sends "100 Continue"
// when the reader owes it; answers a HEAD without a body. An answer with a SendDelay goes, with
// the whole of `connection` (moved from: its address slot too), to context.delayed, unless that
// is full, in all or for the request's client address: then it is written at once. Throws nothing;
// a connection that ends on an error gets one line in options.log. The caller closes what is left
// of the connection.
void ServeConnection(ClientSocket& connection, const ConnectionContext& context) noexcept;

}  // namespace acesso
