#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/web/web_request.h"
#include "tests/support/headless_host.h"
#include "tests/support/http_client.h"

namespace acesso::test {

// The platform's pages as a browser drives them, over the tests' HTTP client.

// GET "/" from `user_agent`: a new visit, answered by the window-measuring page.
HttpRequest StartRequest(std::string_view user_agent = kChromeAgent);
// The measuring page's post for session `id`: a window of `width` by `height`.
HttpRequest MeasuringPost(std::string_view id, int width = 1024, int height = 768,
                          std::string_view user_agent = kChromeAgent);
// An event on the page of session `id` as it stood at `track`: IW_Action `action` and
// `fields` after the session's own fields.
HttpRequest EventPost(std::string_view id, int track, std::string_view action,
                      const FieldList& fields = {}, std::string_view user_agent = kChromeAgent);

// The value of the hidden input `name` of the page in `response`; "" when there is none.
std::string HiddenField(const HttpResponse& response, std::string_view name);

// Starts a session on 127.0.0.1:`port`: its IW_SessionID_, or "" when the measuring page did
// not come.
std::string StartSession(std::uint16_t port, std::string_view user_agent = kChromeAgent);

}  // namespace acesso::test
