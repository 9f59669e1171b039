#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/clock.h"
#include "platform/core/log_queue.h"
#include "platform/forms/program_registry.h"
#include "platform/forms/server_controller_base.h"
#include "platform/session/session_manager.h"
#include "platform/web/web_request.h"
#include "platform/web/web_response.h"
#include "tests/support/test_page.h"

namespace acesso::test {

inline constexpr std::string_view kChromeAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";
inline constexpr std::string_view kFirefoxAgent =
    "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0";

// The value of the hidden input `name` in `html`, or "" when there is none.
std::string HiddenField(std::string_view html, std::string_view name);

// A built request: method, path, User-Agent, optional Cookie header and form fields.
TWebRequest MakeRequest(std::string method, std::string path, FieldList fields = {},
                        std::string_view user_agent = kChromeAgent, std::string cookie = {});

// The session machinery without a socket, with a registry of its own: the test controller
// (TTestController) and the test page (TTestPage) as main page, a ManualClock, a LogQueue,
// fed built requests. `configure` may change the registry (session IDs, credentials) before
// the controller and session manager are made; `events` (which must outlive the host) hears
// of every session start and end. Destruction ends every session.
class HeadlessHost {
 public:
  explicit HeadlessHost(std::string_view controller_definition = {},
                        const std::function<void(ProgramRegistry&)>& configure = {},
                        SessionEvents* events = nullptr);
  ~HeadlessHost();

  TWebResponse Serve(TWebRequest request);
  // GET "/" with `cookie`; the response is the measuring page.
  TWebResponse Start(std::string_view user_agent = kChromeAgent, std::string cookie = {});
  // Starts a session and sends the measuring post; returns the session ID and leaves the
  // first page's response in `first_page` when given.
  std::string StartSession(std::string_view user_agent = kChromeAgent,
                           TWebResponse* first_page = nullptr);
  // Posts the page of session `id` to "/EXEC" with IW_TrackID_ `track`, IW_Action `action`
  // and `fields`.
  TWebResponse Submit(std::string_view id, int track, std::string_view action,
                      FieldList fields = {}, std::string_view user_agent = kChromeAgent);

  ManualClock& clock() { return clock_; }
  TestHooks& hooks() { return hooks_; }
  ProgramRegistry& registry() { return registry_; }
  LogQueue& log() { return log_; }
  SessionManager& manager() { return *manager_; }
  TIWServerControllerBase& controller() { return *controller_; }

 private:
  ProgramRegistry registry_;
  TIWServerControllerBase::TControllerClass controller_class_;
  TestHooks hooks_;
  ManualClock clock_;
  LogQueue log_;
  std::unique_ptr<TIWServerControllerBase> controller_;
  std::unique_ptr<SessionManager> manager_;
};

}  // namespace acesso::test
