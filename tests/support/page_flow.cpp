/*
 * Builds the requests a browser makes in a session and reads hidden inputs from the replies.
 * StartSession sends the opening GET and returns the session id, which callers pass to
 * MeasuringPost and then EventPost.
 */
#include "tests/support/page_flow.h"

namespace acesso::test {

HttpRequest StartRequest(std::string_view user_agent) { return HttpGet("/", user_agent); }

HttpRequest MeasuringPost(std::string_view id, int width, int height, std::string_view user_agent) {
  return HttpFormPost("/EXEC",
                      {{"IW_SessionID_", std::string(id)},
                       {"IW_TrackID_", "0"},
                       {"IW_width", std::to_string(width)},
                       {"IW_height", std::to_string(height)}},
                      user_agent);
}

HttpRequest EventPost(std::string_view id, int track, std::string_view action,
                      const FieldList& fields, std::string_view user_agent) {
  FieldList form = {{"IW_SessionID_", std::string(id)},
                    {"IW_TrackID_", std::to_string(track)},
                    {"IW_Action", std::string(action)}};
  // The caller's fields follow the three session fields, and a repeated name is sent twice, not
  // replaced.
  form.insert(form.end(), fields.begin(), fields.end());
  return HttpFormPost("/EXEC", form, user_agent);
}

std::string HiddenField(const HttpResponse& response, std::string_view name) {
  return HiddenField(std::string_view(response.body), name);
}

std::string StartSession(std::uint16_t port, std::string_view user_agent) {
  const HttpResponse page = HttpExchange(port, StartRequest(user_agent));
  // A page that arrived with an error, such as a connection not closed in time, also gives "".
  return page ? HiddenField(page, "IW_SessionID_") : std::string();
}

}  // namespace acesso::test
