#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace acesso {

// One accepted connection and everything owned for exactly as long as it is open. It is
// served on a connection thread and, when its answer must wait, moves whole into
// DelayedAnswers, which destroys it once the answer went (or the server stopped): whatever
// else must be released when the connection closes (a per-address slot) belongs here as a
// movable member, and travels with the socket without further code.
struct OpenConnection {
  boost::asio::ip::tcp::socket socket;
  boost::asio::ip::tcp::endpoint peer;
};

}  // namespace acesso
