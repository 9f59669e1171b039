#include "platform/session/answers.h"

#include <string>
#include <string_view>

#include "platform/render/page_renderer.h"

namespace acesso {
namespace {

constexpr int kServiceUnavailable = 503;
constexpr std::string_view kBusyMessage = "The server is busy. Try again in a moment.";
constexpr std::string_view kRetryAfterSeconds = "10";

}  // namespace

void WriteBusyPage(TWebResponse& response, const TIWServerSettings& settings) {
  WriteErrorPage(response, settings, kBusyMessage, kServiceUnavailable);
  response.SetCustomHeader("Retry-After", std::string(kRetryAfterSeconds));
}

// No guessing of content types, no address of ours in requests to other sites, and no page of
// ours inside another site's frame (where a decoy could steer the clicks).
void AddProtectionHeaders(TWebResponse& response) {
  response.SetCustomHeader("X-Content-Type-Options", "nosniff");
  response.SetCustomHeader("Referrer-Policy", "same-origin");
  response.SetCustomHeader("Content-Security-Policy", "frame-ancestors 'self'");
}

// No cookie of ours travels over plain HTTP, where anyone on the way could read it.
void SecureForHttps(TWebResponse& response, int hsts_max_age) {
  for (TCookie& cookie : response.Cookies) cookie.Secure = true;
  if (hsts_max_age > 0) {
    response.SetCustomHeader("Strict-Transport-Security",
                             "max-age=" + std::to_string(hsts_max_age));
  }
}

}  // namespace acesso
