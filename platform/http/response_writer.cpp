/*
 * Builds an answer's exact bytes, status line through body, in one string, and makes the short
 * plain-text answers whose body is the status's standard reason.
 */
#include "platform/http/response_writer.h"

#include <boost/beast/http/status.hpp>
#include <string_view>

namespace acesso {
namespace {

namespace http = boost::beast::http;

std::string_view StandardReason(int status) {
  return http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
}

}  // namespace

std::string WireText(const TWebResponse& response, bool to_head) {
  std::string_view reason = response.ReasonString;
  if (reason.empty()) reason = StandardReason(response.StatusCode);
  std::string wire = "HTTP/1.1 ";
  wire += std::to_string(response.StatusCode);
  wire += ' ';
  wire += reason;
  wire += "\r\n";
  for (const auto& [name, value] : response.HeaderLines()) {
    wire += name;
    wire += ": ";
    wire += value;
    wire += "\r\n";
  }
  // An empty GET answer still says 0, but for a HEAD an empty Content may only mean that no body
  // was made, so no size is claimed.
  if (!to_head || !response.Content.empty()) {
    wire += "Content-Length: ";
    wire += std::to_string(response.Content.size());
    wire += "\r\n";
  }
  wire += "Connection: close\r\n\r\n";
  // A HEAD with 5 bytes of Content thus announces 5 and sends none.
  if (!to_head) wire += response.Content;
  return wire;
}

TWebResponse PlainResponse(int status) {
  TWebResponse response;
  response.StatusCode = status;
  response.ContentType = "text/plain; charset=UTF-8";
  // For 404 this gives "Not Found" and a newline, 10 bytes.
  response.Content = std::string(StandardReason(status));
  response.Content += '\n';
  return response;
}

std::string StatusText(int status) {
  return std::to_string(status) + " " + std::string(StandardReason(status));
}

}  // namespace acesso
