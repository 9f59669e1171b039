#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>

namespace acesso::test {

std::optional<std::string> HttpExchange(std::uint16_t port, std::string_view request,
                                        std::chrono::milliseconds limit) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<std::string> reply;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string received;
    char buffer[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd ready{fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n < 0) break;
      if (n == 0) {
        reply = std::move(received);
        break;
      }
      received.append(buffer, static_cast<std::size_t>(n));
    }
  }
  close(fd);
  return reply;
}

std::string FormPost(std::string_view path, std::string_view body, std::string_view user_agent) {
  std::string request = "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  request += "User-Agent: " + std::string(user_agent) + "\r\n";
  request += "Content-Type: application/x-www-form-urlencoded\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  request += body;
  return request;
}

int StatusOf(std::string_view reply) {
  constexpr std::string_view kPrefix = "HTTP/1.1 ";
  if (!reply.starts_with(kPrefix) || reply.size() < kPrefix.size() + 3) return 0;
  int status = 0;
  std::from_chars(reply.data() + kPrefix.size(), reply.data() + kPrefix.size() + 3, status);
  return status;
}

}  // namespace acesso::test
