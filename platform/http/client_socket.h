#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <string>
#include <utility>

#include "platform/http/address_budget.h"

namespace acesso {

// An accepted connection as it is handed around: its socket, its peer, and its place in the
// peer's AddressBudget, which travel together. Close() and the destructor give back the place
// and close the socket in one step, so whoever ends the connection (its connection object on
// its I/O thread, or the listener when the connection never got that far) frees the address's
// slot with the descriptor, never earlier and never twice. Movable; a moved-from one holds
// nothing and closes nothing.
class ClientSocket {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using Endpoint = boost::asio::ip::tcp::endpoint;

  ClientSocket(Socket socket, const Endpoint& peer, AddressSlot slot)
      : socket_(std::move(socket)), peer_(peer), slot_(std::move(slot)) {}
  ~ClientSocket() { Close(); }
  ClientSocket(ClientSocket&& other) noexcept = default;
  // Closes this connection first.
  ClientSocket& operator=(ClientSocket&& other) noexcept {
    if (this != &other) {
      Close();
      socket_ = std::move(other.socket_);
      peer_ = other.peer_;
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  ClientSocket(const ClientSocket&) = delete;
  ClientSocket& operator=(const ClientSocket&) = delete;

  Socket& socket() { return socket_; }  // NOLINT(readability-identifier-naming): Socket is the type
  const Endpoint& Peer() const { return peer_; }
  // Holds a place in its address's budget (false for an uncounted peer, and once closed).
  bool Counted() const { return slot_.Held(); }

  // Gives back the address's place and closes the socket; does nothing the second time. The
  // place goes first: a client that reconnects as soon as it sees the close finds it free.
  void Close() noexcept {
    slot_.Release();
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  Socket socket_;
  Endpoint peer_;
  AddressSlot slot_;
};

// "address:port" of a connection's peer for the log.
inline std::string PeerText(const boost::asio::ip::tcp::endpoint& peer) {
  return peer.address().to_string() + ":" + std::to_string(peer.port());
}

}  // namespace acesso
