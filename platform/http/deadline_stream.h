#pragma once

#include <poll.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <string>

namespace acesso {

// A connected socket whose reads and writes all end at one deadline, whatever the client's
// pace. Meets Asio's SyncReadStream and SyncWriteStream; the socket must be non-blocking.
// The error of an operation cut by the deadline is boost::asio::error::timed_out.
class DeadlineStream {
 public:
  using Time = std::chrono::steady_clock::time_point;
  using Socket = boost::asio::ip::tcp::socket;
  using ErrorCode = boost::system::error_code;

  explicit DeadlineStream(Socket& socket) : socket_(socket) {}

  void SetDeadline(Time deadline) { deadline_ = deadline; }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, ErrorCode& ec) {
    for (;;) {
      std::size_t n = socket_.read_some(buffers, ec);
      if (ec != boost::asio::error::would_block) return n;
      if (!Wait(POLLIN, ec)) return 0;
    }
  }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    ErrorCode ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, ErrorCode& ec) {
    for (;;) {
      std::size_t n = socket_.write_some(buffers, ec);
      if (ec != boost::asio::error::would_block) return n;
      if (!Wait(POLLOUT, ec)) return 0;
    }
  }

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    ErrorCode ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  // Waits until the socket is ready; false with timed_out once the deadline has passed.
  bool Wait(short events, ErrorCode& ec) {
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ -
                                                               std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ec = boost::asio::error::timed_out;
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

  Socket& socket_;
  Time deadline_;
};

// "address:port" of a connection's peer for the log.
inline std::string PeerText(const boost::asio::ip::tcp::endpoint& peer) {
  return peer.address().to_string() + ":" + std::to_string(peer.port());
}

}  // namespace acesso
