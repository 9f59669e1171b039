#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/browser/user_agent.h"
#include "platform/forms/app_form.h"
#include "platform/forms/server_controller_base.h"
#include "platform/web/web_response.h"

namespace acesso {

// Everything one rendering of a page needs; borrowed for the call only.
struct PageContext {
  std::string_view session_id;
  int track_id = 0;
  std::string_view form_name;   // IW_FormName
  std::string_view form_class;  // IW_FormClass
  const TIWPageSettings* page = nullptr;
  std::span<const std::unique_ptr<TIWControl>> controls;
  int window_width = 0, window_height = 0;  // measured at session start
  std::span<const std::string> alerts;      // shown once, in order, when the page loads
  const TIWServerSettings* server = nullptr;
  BrowserKind browser;
};

// The HTML of a page: one form posting to "/" + ExecCmd with the hidden fields
// IW_SessionID_, IW_TrackID_, IW_FormName, IW_FormClass, IW_Action, IW_ActionParam, every
// control at its designed place, the page lock, and the start-up script. Line breaks
// between elements only with the server's DebugHTML, here and on the platform's pages below.
std::string RenderPage(const PageContext& context);
// Fills `response` with RenderPage(context), marked never to be stored: an application page
// carries what its user typed or was shown, and a shared or back-button copy must not.
void WritePage(TWebResponse& response, const PageContext& context);

// Fills `response` with the window-measuring page of a new session (not cacheable).
void WriteMeasuringPage(TWebResponse& response, std::string_view session_id,
                        const TIWServerSettings& server);
// The time-out page: status 500 "Server error", Pragma: no-cache.
void WriteTimeoutPage(TWebResponse& response, const TIWServerSettings& server);
// The error page with `message` shown as plain text, status `status` (reason "Server
// error" for 500).
void WriteErrorPage(TWebResponse& response, const TIWServerSettings& server,
                    std::string_view message, int status = 500);
// The plain "Device not supported" page, status 200.
void WriteDeviceNotSupported(TWebResponse& response);

// The first path segment under which the platform's own scripts, styles and images are
// served, e.g. "/iwres/page.js".
inline constexpr std::string_view kResourceSegment = "iwres";
// Fills `response` with the resource named by `name` (the path after "/iwres/"), cacheable;
// false when there is none of that name.
bool WriteResource(std::string_view name, TWebResponse& response);
// The readiness resource, "/iwres/ready": whether the instance takes new sessions.
inline constexpr std::string_view kReadyResource = "ready";
// Fills `response` with the readiness answer: 200 "ready" when `ready`, else 503
// "draining"; plain text, never stored.
void WriteReadiness(TWebResponse& response, bool ready);

}  // namespace acesso
