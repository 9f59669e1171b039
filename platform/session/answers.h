#pragma once

#include "platform/forms/server_controller_base.h"
#include "platform/web/web_response.h"

namespace acesso {

// The answer to a session start refused for want of room: the error page with 503 and
// Retry-After, so a balancer or a browser tries again, elsewhere or later.
void WriteBusyPage(TWebResponse& response, const TIWServerSettings& settings);

// Adds the headers every answer carries: nosniff, the same-origin referrer policy and
// frame-ancestors 'self'.
void AddProtectionHeaders(TWebResponse& response);

// For a visitor who came over HTTPS: marks every cookie of `response` Secure and, when
// `hsts_max_age` > 0, adds Strict-Transport-Security for that many seconds.
void SecureForHttps(TWebResponse& response, int hsts_max_age);

}  // namespace acesso
