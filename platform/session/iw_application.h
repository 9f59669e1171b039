#pragma once

#include <boost/container/small_vector.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/browser/user_agent.h"
#include "platform/core/clock.h"
#include "platform/core/mutex.h"
#include "platform/forms/app_form.h"
#include "platform/forms/program_registry.h"
#include "platform/forms/server_controller_base.h"
#include "platform/web/web_request.h"
#include "platform/web/web_response.h"

namespace acesso {

// Base of the program's session data object. One per session, owned by the session.
class TIWUserSessionBase : public TDataModule {
 public:
  explicit TIWUserSessionBase(TObject* AOwner = nullptr) { (void)AOwner; }
};

// One visit: a server-side session tracked by hidden form fields. Owns its data object and
// every page created with it as owner. Its state is guarded by its lock, which the dispatcher
// holds while it serves a request of the session (pages and the new-session handler run
// under it). The dispatcher's members say REQUIRES(Lock()); what pages call asserts the lock
// to the analysis instead, as a page cannot name its session's lock.
class TIWApplication final : public TIWFormOwner {
 public:
  // `registry` (the program's parts, the code page) must outlive the session.
  TIWApplication(const ProgramRegistry& registry, std::string id, BrowserKind browser,
                 int timeout_minutes, Clock::time_point now);
  ~TIWApplication();
  TIWApplication(const TIWApplication&) = delete;
  TIWApplication& operator=(const TIWApplication&) = delete;

  // For pages, under the session lock. The request being processed and the response being
  // built; nullptr between requests.
  TWebRequest* Request() const;
  TWebResponse* Response() const;
  // The address the current request's client is known by (ClientAddress() of the session
  // manager: the peer's, or the one a trusted proxy forwarded); empty between requests.
  const std::string& ClientAddress() const;
  // The session data object, or nullptr.
  TIWUserSessionBase* Data() const;
  void SetData(std::unique_ptr<TIWUserSessionBase> data);
  // Shows `AMsg` in an alert box when the next rendering of the active page loads.
  void ShowMessage(std::string_view AMsg);
  // The program's parts (what it lends its pages: ProgramRegistry::Part).
  const ProgramRegistry& Registry() const { return registry_; }
  // The code page of the remembered-login cookies.
  const CodePage& CookieCodePage() const { return registry_.CodePage(); }

  // Fixed at creation; no lock needed.
  const std::string& AppID() const { return id_; }
  const BrowserKind& Browser() const { return browser_; }
  int TimeoutMinutes() const { return timeout_minutes_; }

  int TrackID() const REQUIRES(mu_) { return track_id_; }
  Clock::time_point LastAccess() const REQUIRES(mu_) { return last_access_; }
  // The active page (last shown), or nullptr.
  TIWAppForm* ActiveForm() const REQUIRES(mu_) { return shown_.empty() ? nullptr : shown_.back(); }
  std::size_t OwnedFormCount() const REQUIRES(mu_) { return owned_.size(); }
  std::size_t ShownFormCount() const REQUIRES(mu_) { return shown_.size(); }
  int WindowWidth() const REQUIRES(mu_) { return window_width_; }
  int WindowHeight() const REQUIRES(mu_) { return window_height_; }

  // TIWFormOwner, for pages under the session lock.
  TIWApplication* AsWebApplication() override { return this; }
  TIWAppForm& AdoptForm(std::unique_ptr<TIWAppForm> form) override;
  void ShowForm(TIWAppForm& form) override;

  // What the dispatcher lends a session while it serves one request of it.
  struct Attachment {
    TWebRequest* request;
    TWebResponse* response;
    std::string client_address;  // as ClientAddress() of the session manager gives it
  };
  // Used by the dispatcher while it holds the session lock. `attachment` must outlive the
  // Detach that follows.
  void Attach(const Attachment& attachment) REQUIRES(mu_);
  // Clears Request/Response and the client address, stamps last access.
  void Detach(Clock::time_point now) REQUIRES(mu_);
  void AdvanceTrackID() REQUIRES(mu_) { ++track_id_; }
  void SetWindowSize(int width, int height) REQUIRES(mu_);
  // Takes the messages queued by ShowMessage (rendering clears them).
  std::vector<std::string> TakeMessages() REQUIRES(mu_);
  // Marks the session ended: it has left the session list, and a request that locks it
  // afterwards gets the time-out page.
  void MarkEnded() REQUIRES(mu_) { ended_ = true; }
  bool Ended() const REQUIRES(mu_) { return ended_; }
  // Marks the session ended and frees Data, then every owned page; errors while freeing
  // Data are ignored.
  void Close() noexcept REQUIRES(mu_);

  // Taken after the session list's lock, never waited for while holding it.
  Mutex& Lock() RETURN_CAPABILITY(mu_) { return mu_; }

 private:
  // Only so that their mutexes can name this one in their lock order.
  friend class SessionList;
  friend class SessionManager;

  // One of these per session: the small members sit together, and the first page's places
  // in owned_ and shown_ are inside the object rather than in allocations of their own.
  const ProgramRegistry& registry_;
  mutable Mutex mu_;
  const std::string id_;
  const BrowserKind browser_;
  bool ended_ GUARDED_BY(mu_) = false;
  const int timeout_minutes_;
  int track_id_ GUARDED_BY(mu_) = 0;
  int window_width_ GUARDED_BY(mu_) = 0;
  int window_height_ GUARDED_BY(mu_) = 0;
  Clock::time_point last_access_ GUARDED_BY(mu_);
  const Attachment* attached_ GUARDED_BY(mu_) = nullptr;  // nullptr between requests
  std::unique_ptr<TIWUserSessionBase> data_ GUARDED_BY(mu_);
  boost::container::small_vector<std::unique_ptr<TIWAppForm>, 1> owned_ GUARDED_BY(mu_);
  boost::container::small_vector<TIWAppForm*, 1> shown_ GUARDED_BY(mu_);
  std::vector<std::string> messages_ GUARDED_BY(mu_);
};

}  // namespace acesso
