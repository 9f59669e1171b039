#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/log_queue.h"
#include "platform/core/mutex.h"
#include "platform/core/refusal_log.h"
#include "platform/forms/program_registry.h"
#include "platform/forms/server_controller_base.h"
#include "platform/session/iw_application.h"
#include "platform/session/session_events.h"
#include "platform/session/session_list.h"
#include "platform/web/web_request.h"
#include "platform/web/web_response.h"

namespace acesso {

// The alert over the active page for a submit from an out-of-date page.
inline constexpr std::string_view kResyncMessage =
    "You have attempted to post or refresh data from a page that  depends on information that "
    "is no longer available to the server application.\n\nYour attempted changes will be "
    "ignored. You will now be resynced to the current place in the application.";
// The error text for a request from a browser of another kind than its session's.
inline constexpr std::string_view kSecurityExceptionMessage =
    "Security Exception: The browser you are using is different than the one that is assigned "
    "to the specified session.";

// The dispatcher and owner of the sessions: routes each request, starts sessions, serves
// submits under the session's lock, ends idle sessions on the "Session Timeout" thread.
// `registry` (main page, session IDs, code page, credentials), `controller`, `log`, `clock`
// and `events` (told of every start and end; may be null) must outlive it; the destructor
// calls EndAll().
class SessionManager {
 public:
  SessionManager(const ProgramRegistry& registry, TIWServerControllerBase& controller,
                 LogQueue& log, Clock& clock, SessionEvents* events = nullptr);
  ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // Serves one request on the calling (connection) thread; never throws. Takes the list
  // lock, then at most one session lock, never the reverse. A request acts in a session only
  // as a POST with the session's fields in its body (else the time-out page) that no browser
  // header shows to come from another origin (else 403); every answer carries the
  // nosniff, same-origin referrer and frame-ancestors 'self' headers. To a visitor who came
  // over HTTPS (CameOverHttps(), through TrustedProxies) every cookie is Secure and every
  // answer carries Strict-Transport-Security for HstsMaxAge.
  void Handle(TWebRequest& request, TWebResponse& response) noexcept;
  // Ends every live session, each after its running request; returns how many ended.
  std::size_t ResetSessions();
  // Drains, stops the expiry thread, then ends every session as ResetSessions does. Safe to
  // call more than once.
  void EndAll();
  // Starts the drain: from now on a new session start gets the busy page (503, Retry-After)
  // and /iwres/ready answers 503, while live sessions are served until each ends. Lasts until
  // the manager goes; safe from any thread and more than once.
  void Drain() { draining_.store(true); }
  // True while new sessions are taken: before Drain() and EndAll().
  bool TakesNewSessions() const { return !draining_.load(); }
  // Live sessions.
  std::size_t Count() const { return sessions_.Count(); }
  // Expiry passes completed so far (lets a test wait for a pass).
  std::uint64_t ExpiryPasses() const { return expiry_passes_.load(); }

 private:
  void Start(TWebRequest& request, TWebResponse& response);
  // Makes a session with a new ID and enters it in the list, trying again while the ID is
  // taken; on kInserted the result owns the session's lock. Throws Error when no free ID
  // comes up.
  SessionList::Insertion InsertNewSession(BrowserKind browser, std::string_view address,
                                          std::shared_ptr<TIWApplication>& session);
  // For a session just entered: attaches it to `attachment` (which the caller keeps until it
  // detaches the session), counts it, starts the expiry thread, runs the new-session handler,
  // then shows the main page and writes the measuring page (or the device page for a refused
  // browser) into the attachment's response. Throws on a failure; the caller then ends the
  // session.
  void StartLocked(TIWApplication& session, BrowserKind browser,
                   const TIWApplication::Attachment& attachment) REQUIRES(session.Lock());
  // Serves a request that names a session; the refusals leave the session untouched. `https`:
  // the visitor came over HTTPS (CameOverHttps()), which names the server's own origin.
  void Submit(TWebRequest& request, TWebResponse& response, bool https);
  void ServeSubmitLocked(TIWApplication& session, TWebRequest& request, TWebResponse& response)
      REQUIRES(session.Lock());
  void RenderActiveLocked(TIWApplication& session, TWebResponse& response) REQUIRES(session.Lock());
  // Session end, steps 2 to 4, for a session already out of the list; waits for its lock.
  void EndSession(TIWApplication& session, SessionEnd reason) noexcept;
  void StartExpiryThread(Clock::time_point first_session) EXCLUDES(thread_mu_);
  void ExpiryLoop(const std::stop_token& stop, Clock::time_point first_session);

  const ProgramRegistry& registry_;
  TIWServerControllerBase& controller_;
  const TIWServerSettings& settings_;
  LogQueue& log_;
  Clock& clock_;
  SessionEvents* const events_;
  SessionList sessions_;
  std::atomic<std::uint64_t> expiry_passes_{0};
  std::atomic<bool> draining_{false};

  // Taken while a session's lock is held (a session start starts the expiry thread), never
  // the reverse, and never together with the list's.
  Mutex thread_mu_ ACQUIRED_AFTER(TIWApplication::mu_);
  bool stopping_ GUARDED_BY(thread_mu_) = false;
  std::jthread expiry_ GUARDED_BY(thread_mu_);

  // Starts refused over a budget: one line per address per minute.
  RefusalLog refusals_;
};

}  // namespace acesso
