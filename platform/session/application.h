#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/browser/user_agent.h"
#include "platform/core/clock.h"
#include "platform/core/mutex.h"
#include "platform/forms/app_form.h"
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
// every page created with it as owner. Everything below runs under the session's lock,
// which the dispatcher holds while it serves a request of the session.
class TIWApplication final : public TIWFormOwner {
 public:
  TIWApplication(std::string id, BrowserKind browser, int timeout_minutes, Clock::time_point now);
  ~TIWApplication();
  TIWApplication(const TIWApplication&) = delete;
  TIWApplication& operator=(const TIWApplication&) = delete;

  // The request being processed and the response being built; nullptr between requests.
  TWebRequest* Request() const { return request_; }
  TWebResponse* Response() const { return response_; }
  // The session data object, or nullptr.
  TIWUserSessionBase* Data() const { return data_.get(); }
  void SetData(std::unique_ptr<TIWUserSessionBase> data) { data_ = std::move(data); }
  // Shows `AMsg` in an alert box when the next rendering of the active page loads.
  void ShowMessage(std::string_view AMsg);

  const std::string& AppID() const { return id_; }
  int TrackID() const { return track_id_; }
  const BrowserKind& Browser() const { return browser_; }
  int TimeoutMinutes() const { return timeout_minutes_; }
  Clock::time_point LastAccess() const { return last_access_; }
  // The active page (last shown), or nullptr.
  TIWAppForm* ActiveForm() const { return shown_.empty() ? nullptr : shown_.back(); }
  std::size_t OwnedFormCount() const { return owned_.size(); }
  std::size_t ShownFormCount() const { return shown_.size(); }
  int WindowWidth() const { return window_width_; }
  int WindowHeight() const { return window_height_; }

  // TIWFormOwner
  TIWApplication* AsWebApplication() override { return this; }
  TIWAppForm& AdoptForm(std::unique_ptr<TIWAppForm> form) override;
  void ShowForm(TIWAppForm& form) override;

  // Used by the dispatcher while it holds the session lock.
  void Attach(TWebRequest* request, TWebResponse* response);
  void Detach(Clock::time_point now);  // clears Request/Response, stamps last access
  void AdvanceTrackID() { ++track_id_; }
  void SetWindowSize(int width, int height);
  // Takes the messages queued by ShowMessage (rendering clears them).
  std::vector<std::string> TakeMessages();
  // Marks the session ended: it has left the session list, and a request that locks it
  // afterwards gets the time-out page.
  void MarkEnded() { ended_ = true; }
  bool Ended() const { return ended_; }
  // Marks the session ended and frees Data, then every owned page; errors while freeing
  // Data are ignored.
  void Close() noexcept;

  Mutex& Lock() RETURN_CAPABILITY(mu_) { return mu_; }

 private:
  Mutex mu_;
  std::string id_;
  BrowserKind browser_;
  int timeout_minutes_;
  int track_id_ = 0;
  Clock::time_point last_access_;
  int window_width_ = 0, window_height_ = 0;
  TWebRequest* request_ = nullptr;
  TWebResponse* response_ = nullptr;
  std::unique_ptr<TIWUserSessionBase> data_;
  std::vector<std::unique_ptr<TIWAppForm>> owned_;
  std::vector<TIWAppForm*> shown_;
  std::vector<std::string> messages_;
  bool ended_ = false;
};

}  // namespace acesso
