#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace acesso::test {

// Sends `request` over a new connection to 127.0.0.1:`port` and returns everything the
// server sends until it closes; nullopt when the connection fails or the server does not
// close within `limit`.
std::optional<std::string> HttpExchange(std::uint16_t port, std::string_view request,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10));

// A POST of an urlencoded form body to `path`, from `user_agent`, asking for no keep-alive.
std::string FormPost(std::string_view path, std::string_view body, std::string_view user_agent);

// The status code of a reply ("HTTP/1.1 200 OK" -> 200); 0 when there is none.
int StatusOf(std::string_view reply);

}  // namespace acesso::test
