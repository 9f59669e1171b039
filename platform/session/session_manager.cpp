#include "platform/session/session_manager.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/browser/user_agent.h"
#include "platform/core/error.h"
#include "platform/render/page_renderer.h"
#include "platform/session/answers.h"
#include "platform/session/request_origin.h"
#include "platform/text/ascii.h"

namespace acesso {
namespace {

constexpr int kMaxIdAttempts = 8;
constexpr std::chrono::seconds kExpiryInterval{60};
constexpr int kMaxWindowSize = 20'000;
constexpr int kFallbackWidth = 800, kFallbackHeight = 600;
constexpr std::string_view kUnknownBrowserMessage = "Unknown browser type.";
constexpr std::string_view kCrossSiteMessage = "Cross-site request refused.";
constexpr int kForbidden = 403;
constexpr int kServiceUnavailable = 503;

// The first segment of `path` ("" for "/") and what follows it after its "/".
std::pair<std::string_view, std::string_view> SplitFirstSegment(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) return {path, {}};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// A request field, which may be missing, read as ParseDecimal reads it.
std::optional<int> FieldNumber(const std::optional<std::string>& text, int min, int max) {
  return text ? ParseDecimal(*text, min, max) : std::nullopt;
}

// Stamps the last access and clears Request/Response however the request ends.
class AttachedRequest {
 public:
  AttachedRequest(TIWApplication& session, TWebRequest& request, TWebResponse& response,
                  std::string client_address, const Clock& clock) REQUIRES(session.Lock())
      : session_(session),
        clock_(clock),
        attachment_{&request, &response, std::move(client_address)} {
    session_.Attach(attachment_);
  }
  ~AttachedRequest() { session_.Detach(clock_.Now()); }
  AttachedRequest(const AttachedRequest&) = delete;
  AttachedRequest& operator=(const AttachedRequest&) = delete;

 private:
  TIWApplication& session_;
  const Clock& clock_;
  const TIWApplication::Attachment attachment_;  // the session points at it while attached
};

}  // namespace

SessionManager::SessionManager(const ProgramRegistry& registry, TIWServerControllerBase& controller,
                               LogQueue& log, Clock& clock, SessionEvents* events)
    : registry_(registry),
      controller_(controller),
      settings_(controller.Settings()),
      log_(log),
      clock_(clock),
      events_(events),
      sessions_(SessionList::Budget{static_cast<std::size_t>(settings_.MaxSessionsPerAddress),
                                    static_cast<std::size_t>(settings_.MaxSessions)}),
      refusals_(clock, [&log](std::string line) { log.Log(std::move(line)); }) {}

SessionManager::~SessionManager() { EndAll(); }

void SessionManager::Handle(TWebRequest& request, TWebResponse& response) noexcept {
  response.CookieCodePage = &registry_.CodePage();
  const bool https = CameOverHttps(request, settings_.TrustedProxies);
  try {
    const auto [segment, rest] = SplitFirstSegment(request.PathInfo);
    if (request.Method == "HEAD" && segment.empty() && !request.Field("IW_SessionID_")) {
      // The start page exists only by starting a session, which a HEAD must not do: the
      // default answer (200, HTML) with no body, whose size the HTTP layer then omits. A HEAD
      // that names a session is answered below as its GET would be, without acting in it.
    } else if (segment.empty()) {
      if (request.Field("IW_SessionID_")) {
        Submit(request, response, https);
      } else {
        Start(request, response);
      }
    } else if (EqualsIgnoreCase(segment, settings_.ExecCmd)) {
      Submit(request, response, https);
    } else if (EqualsIgnoreCase(segment, kResourceSegment)) {
      if (rest == kReadyResource) {
        WriteReadiness(response, TakesNewSessions());
      } else if (!WriteResource(rest, response)) {
        WriteErrorPage(response, settings_, "The requested resource does not exist.");
      }
    } else {
      WriteErrorPage(response, settings_, "The requested address is not served here.");
    }
  } catch (const std::exception& e) {
    try {
      response = TWebResponse{};
      response.CookieCodePage = &registry_.CodePage();
      WriteErrorPage(response, settings_, e.what());
    } catch (...) {
      response.StatusCode = 500;
    }
  } catch (...) {
    response.StatusCode = 500;
  }
  try {
    AddProtectionHeaders(response);
    if (https) SecureForHttps(response, settings_.HstsMaxAge);
  } catch (...) {
    // A page without them is not sent.
    response.StatusCode = 500;
    response.Content.clear();
  }
}

void SessionManager::Start(TWebRequest& request, TWebResponse& response) {
  if (!TakesNewSessions()) {
    // The answer of a full server: a balancer or a browser tries again, elsewhere or later.
    WriteBusyPage(response, settings_);
    return;
  }
  const BrowserKind browser = ClassifyUserAgent(request.UserAgent());
  // UnknownBrowserAction ubReject: a full client of a family the server does not support.
  if (browser.level == BrowserLevel::kHtml40 &&
      !settings_.SupportedBrowsers.Contains(browser.family)) {
    WriteErrorPage(response, settings_, kUnknownBrowserMessage);
    return;
  }

  // The session points at it until it is detached below.
  const TIWApplication::Attachment attachment{&request, &response,
                                              ClientAddress(request, settings_.TrustedProxies)};
  const std::string& address = attachment.client_address;
  std::shared_ptr<TIWApplication> session;
  std::vector<std::shared_ptr<TIWApplication>> evicted;
  bool failed = false;
  {
    SessionList::Insertion inserted = InsertNewSession(browser, address, session);
    evicted = std::move(inserted.evicted);
    if (inserted.result != SessionList::InsertResult::kInserted) {
      for (const auto& old : evicted) EndSession(*old, SessionEnd::kEvicted);
    }
    if (inserted.result == SessionList::InsertResult::kClosed) {
      WriteErrorPage(response, settings_, "The server is shutting down.", kServiceUnavailable);
      return;
    }
    if (inserted.result == SessionList::InsertResult::kAddressFull ||
        inserted.result == SessionList::InsertResult::kServerFull) {
      WriteBusyPage(response, settings_);
      response.Note.Refusal = refusal_cause::kSessionBudget;
      refusals_.Refused("Session start", address,
                        inserted.result == SessionList::InsertResult::kAddressFull
                            ? "MaxSessionsPerAddress"
                            : "MaxSessions");
      return;
    }
    // Owned by `inserted` from the insert on: however the start fails, the lock is released
    // at the end of this block.
    inserted.lock.AssertHolds(session->Lock());
    try {
      StartLocked(*session, browser, attachment);
    } catch (const std::exception& e) {
      response = TWebResponse{};
      response.CookieCodePage = &registry_.CodePage();
      WriteErrorPage(response, settings_, e.what());
      failed = true;
    }
    session->Detach(clock_.Now());
  }
  // Ended only now: no other session's lock is waited for while the new one's is held.
  for (const auto& old : evicted) EndSession(*old, SessionEnd::kEvicted);
  if (failed) {
    // A session whose start failed has no usable page; it ends at once instead of idling
    // until its time-out.
    if (const auto taken = sessions_.Take(session->AppID()))
      EndSession(*taken, SessionEnd::kStartFailed);
  }
}

SessionList::Insertion SessionManager::InsertNewSession(BrowserKind browser,
                                                        std::string_view address,
                                                        std::shared_ptr<TIWApplication>& session) {
  for (int attempt = 1;; ++attempt) {
    const Clock::time_point now = clock_.Now();
    session = std::make_shared<TIWApplication>(registry_, registry_.NewSessionId(), browser,
                                               settings_.SessionTimeout, now);
    SessionList::Insertion inserted = sessions_.Insert(session, address, now);
    if (inserted.result != SessionList::InsertResult::kIdTaken) return inserted;
    if (attempt == kMaxIdAttempts) throw Error("No unique session ID could be made.");
  }
}

void SessionManager::StartLocked(TIWApplication& session, BrowserKind browser,
                                 const TIWApplication::Attachment& attachment) {
  session.Attach(attachment);
  TWebResponse& response = *attachment.response;
  response.Note.Session = ProgramRegistry::InstanceOf(session.AppID());
  // Counted once it is in the list, so a refused insert never shows on the console.
  log_.Post(ConsoleEvent{ConsoleEvent::Kind::kSessionStarted, {}, 1});
  if (events_ != nullptr) events_->SessionStarted();
  StartExpiryThread(clock_.Now());

  TIWAppForm* main_form = nullptr;
  controller_.DoNewSession(session, main_form);
  if (browser.level != BrowserLevel::kHtml40) {
    WriteDeviceNotSupported(response);
    return;
  }
  if (main_form == nullptr) {
    const TIWAppForm::Factory factory = registry_.MainFormFactory();
    if (factory == nullptr) throw Error("No main page is registered.");
    main_form = &factory(&session);
  }
  main_form->Show();
  WriteMeasuringPage(response, session.AppID(), settings_);
}

void SessionManager::Submit(TWebRequest& request, TWebResponse& response, bool https) {
  // Both refusals come before the session is looked up, so they tell nothing about whether
  // the ID is live. Anything but a form post gets what an unknown ID gets: from a stale
  // bookmark the restart link leads on.
  if (!IsFormSubmit(request)) {
    WriteTimeoutPage(response, settings_);
    return;
  }
  // Another site's page could otherwise post a session it started itself into a victim's
  // browser, have the victim log in there, and go on in it with the ID it knows.
  if (IsCrossOrigin(request, https)) {
    WriteErrorPage(response, settings_, kCrossSiteMessage, kForbidden);
    response.Note.Refusal = refusal_cause::kCrossSite;
    return;
  }
  // The pages and their controls read fields from the body alone; a value put into the
  // address must not stand in for one the form did not send.
  request.QueryFields.clear();
  request.Query.clear();
  const std::optional<std::string> id = request.Field("IW_SessionID_");
  std::shared_ptr<TIWApplication> session = id ? sessions_.FindPosted(*id) : nullptr;
  if (session == nullptr) {
    WriteTimeoutPage(response, settings_);
    return;
  }
  // The list lock is released: waiting here holds up no other session.
  MutexLock lock(session->Lock());
  if (session->Ended()) {
    WriteTimeoutPage(response, settings_);
    return;
  }
  ServeSubmitLocked(*session, request, response);
}

void SessionManager::ServeSubmitLocked(TIWApplication& session, TWebRequest& request,
                                       TWebResponse& response) {
  response.Note.Session = ProgramRegistry::InstanceOf(session.AppID());
  const TIWAppForm* shown = session.ActiveForm();
  const bool check_browser =
      shown == nullptr || shown->FormClass().PageSettings().BrowserSecurityCheck;
  if (check_browser && ClassifyUserAgent(request.UserAgent()) != session.Browser()) {
    WriteErrorPage(response, settings_, kSecurityExceptionMessage);
    return;
  }

  AttachedRequest attached(session, request, response,
                           ClientAddress(request, settings_.TrustedProxies), clock_);
  TIWAppForm* page = session.ActiveForm();
  if (page == nullptr) {
    // Only a refused browser's session has no page.
    WriteDeviceNotSupported(response);
    return;
  }
  const std::optional<int> track =
      FieldNumber(request.Field("IW_TrackID_"), 0, std::numeric_limits<int>::max());
  if (track && *track == session.TrackID()) {
    if (session.TrackID() == 0) {
      // The measuring page's post: it carries the window size and no control values.
      const TIWPageSettings& design = page->FormClass().PageSettings();
      const int width = FieldNumber(request.Field("IW_width"), 1, kMaxWindowSize)
                            .value_or(design.Width > 0 ? design.Width : kFallbackWidth);
      const int height = FieldNumber(request.Field("IW_height"), 1, kMaxWindowSize)
                             .value_or(design.Height > 0 ? design.Height : kFallbackHeight);
      session.SetWindowSize(width, height);
    } else {
      for (const auto& control : page->Controls()) control->ApplyPosted(request);
      const std::string action = request.Field("IW_Action").value_or(std::string());
      TIWControl* source = action.empty() ? nullptr : page->FindControl(action);
      if (source != nullptr && source->OnClick != nullptr) {
        try {
          source->OnClick(*page, *source);
        } catch (const std::exception& e) {
          session.ShowMessage(e.what());  // ExceptionDisplayMode smAlert
        }
      }
    }
    session.AdvanceTrackID();
  } else if (settings_.ShowResyncWarning) {
    session.ShowMessage(kResyncMessage);
  }
  RenderActiveLocked(session, response);
}

void SessionManager::RenderActiveLocked(TIWApplication& session, TWebResponse& response) {
  const TIWAppForm& page = *session.ActiveForm();
  const TIWPageSettings& page_settings = page.FormClass().PageSettings();
  if (!page_settings.SupportedBrowsers.Empty() &&
      !page_settings.SupportedBrowsers.Contains(session.Browser().family)) {
    throw Error(std::string(kUnknownBrowserMessage));
  }
  const std::vector<std::string> alerts = session.TakeMessages();
  PageContext context;
  context.session_id = session.AppID();
  context.track_id = session.TrackID();
  context.form_name = page.Name();
  context.form_class = page.FormClass().ClassName();
  context.page = &page_settings;
  context.controls = page.Controls();
  context.window_width = page.ClientWidth;
  context.window_height = page.ClientHeight;
  context.alerts = alerts;
  context.server = &settings_;
  context.browser = session.Browser();
  WritePage(response, context);
}

void SessionManager::EndSession(TIWApplication& session, SessionEnd reason) noexcept {
  MutexLock lock(session.Lock());
  session.MarkEnded();
  log_.Post(ConsoleEvent{ConsoleEvent::Kind::kSessionEnded, {}, 1});
  if (events_ != nullptr) events_->SessionEnded(reason);
  session.Close();
}

std::size_t SessionManager::ResetSessions() {
  const auto all = sessions_.TakeAll(/*close=*/false);
  for (const auto& session : all) EndSession(*session, SessionEnd::kReset);
  return all.size();
}

void SessionManager::EndAll() {
  Drain();
  std::jthread expiry;
  {
    MutexLock lock(thread_mu_);
    stopping_ = true;
    expiry = std::move(expiry_);
  }
  if (expiry.joinable()) {
    expiry.request_stop();
    expiry.join();
  }
  for (const auto& session : sessions_.TakeAll(/*close=*/true))
    EndSession(*session, SessionEnd::kDrain);
}

void SessionManager::StartExpiryThread(Clock::time_point first_session) {
  MutexLock lock(thread_mu_);
  if (stopping_ || expiry_.joinable()) return;
  expiry_ = std::jthread(
      [this, first_session](const std::stop_token& stop) { ExpiryLoop(stop, first_session); });
}

void SessionManager::ExpiryLoop(const std::stop_token& stop, Clock::time_point first_session) {
  pthread_setname_np(pthread_self(), "Session Timeout");
  try {
    Clock::time_point next = first_session + kExpiryInterval;
    while (clock_.SleepUntil(next, stop)) {
      const Clock::time_point now = clock_.Now();
      try {
        for (const auto& session : sessions_.TakeExpired(now))
          EndSession(*session, SessionEnd::kExpired);
      } catch (const std::exception& e) {
        log_.Log(std::string("Session expiry: ") + e.what());
      }
      // Keeps the one-minute rhythm of the first session's start; passes missed while the
      // clock jumped ahead are not made up one by one.
      next = first_session + ((now - first_session) / kExpiryInterval + 1) * kExpiryInterval;
      ++expiry_passes_;
    }
  } catch (...) {
    // Nothing may leave the thread; the sessions then end at Reset Sessions or shutdown.
  }
}

}  // namespace acesso
