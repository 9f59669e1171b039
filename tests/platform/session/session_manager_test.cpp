/*
 * Drives a SessionManager with requests built in memory, mostly through HeadlessHost, and checks
 * routing, session starts, submits with their track number, origin checks, response headers,
 * expiry, budgets, draining and shutdown. Tests hang lambdas on the host's hooks to see when the
 * program's code runs, and read hidden fields out of the answers to follow the session ID and the
 * track. Time comes from a manual clock that the tests advance, so expiry passes happen on demand,
 * and a Gate holds a request in place where threads must overlap. Live counts of pages and data
 * objects show what was freed.
 */
#include "platform/session/session_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/core/error.h"
#include "platform/text/escape.h"
#include "tests/support/headless_host.h"
#include "tests/support/test_page.h"

namespace acesso {
namespace {

using test::HeadlessHost;
using test::HiddenField;
using test::MakeRequest;
using test::TTestData;
using test::TTestPage;
using ::testing::HasSubstr;
using ::testing::Not;

using namespace std::chrono_literals;

constexpr auto kWaitLimit = 20s;  // guards against a hang only; nothing is timed
constexpr std::string_view kTimeoutText = "A time-out has occurred";
constexpr std::string_view kErrorText = "An unhandled application error has occured within";

// Waits (bounded) until `done` holds.
template <class Predicate>
bool WaitFor(Predicate done) {
  // Real time and not the host's manual clock, which stands still unless a test advances it and so
  // would never reach the deadline.
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  // The predicate is asked again and again while other threads run, so it may only read atomics or
  // make calls that do their own locking.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Holds a handler inside itself until the test opens it.
class Gate {
 public:
  // Called by a handler on its request's thread, which holds the session's lock meanwhile. The
  // wait gives up mu_, so the test can get into WaitEntered and Open. Both flags stay set once
  // set: an Open that comes before Enter is not lost, and a later Enter returns at once.
  void Enter() {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    // The bound lets the handler return even when a failed ASSERT leaves the test before Open();
    // otherwise the jthread that runs the request would block the test's end in its join.
    cv_.wait_for(lock, kWaitLimit, [&] { return open_; });
  }
  // False when no handler arrived in time. Callers assert on it, since what they check next only
  // means something while a request is held inside its handler.
  bool WaitEntered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWaitLimit, [&] { return entered_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, open_ = false;
};

// Counts live pages and data objects as differences from the values at SetUp, because the counters
// are static and shared by the whole process. A test's figures thus do not depend on what was
// alive before it.
class SessionManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pages_before_ = TTestPage::live.load();
    data_before_ = TTestData::live.load();
  }
  int LivePages() const { return TTestPage::live.load() - pages_before_; }
  int LiveData() const { return TTestData::live.load() - data_before_; }

 private:
  int pages_before_ = 0, data_before_ = 0;
};

// The first segment is matched as a whole and without regard to case: /ExEc/more goes the way of
// /EXEC, while /EXECUTE is just an unknown address.
TEST_F(SessionManagerTest, RoutesOnTheFirstPathSegment) {
  HeadlessHost host;
  enum class Page { kMeasuring, kTimeout, kError, kResource };
  struct Case {
    std::string_view method, path;
    bool with_session_id;
    Page expected;
  };
  const Case kCases[] = {
      {"GET", "/", false, Page::kMeasuring},
      {"GET", "/", true, Page::kTimeout},  // carries IW_SessionID_: a submit
      {"POST", "/EXEC", false, Page::kTimeout},
      {"POST", "/exec", true, Page::kTimeout},
      {"POST", "/ExEc/more", true, Page::kTimeout},
      {"GET", "/iwres/page.js", false, Page::kResource},
      {"GET", "/IWRES/page.css", false, Page::kResource},
      {"GET", "/iwres/missing.js", false, Page::kError},
      {"GET", "/favicon.ico", false, Page::kError},
      {"GET", "/EXECUTE", false, Page::kError},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path));
    FieldList fields;
    // An ID that no session has, so a row shows where its request was routed without acting on a
    // live session.
    if (c.with_session_id) fields.emplace_back("IW_SessionID_", "no-such-session");
    const TWebResponse r =
        host.Serve(MakeRequest(std::string(c.method), std::string(c.path), fields));
    switch (c.expected) {
      case Page::kMeasuring:
        EXPECT_EQ(r.StatusCode, 200);
        EXPECT_EQ(HiddenField(r.Content, "IW_TrackID_"), "0");
        EXPECT_THAT(r.Content, HasSubstr("name=\"IW_width\""));
        break;
      // The time-out page and the error page share status 500, so only their text tells which way
      // the request went.
      case Page::kTimeout:
        EXPECT_EQ(r.StatusCode, 500);
        EXPECT_THAT(r.Content, HasSubstr(kTimeoutText));
        break;
      case Page::kError:
        EXPECT_EQ(r.StatusCode, 500);
        EXPECT_THAT(r.Content, HasSubstr(kErrorText));
        break;
      case Page::kResource:
        EXPECT_EQ(r.StatusCode, 200);
        EXPECT_FALSE(r.Content.empty());
        EXPECT_THAT(r.Content, Not(HasSubstr(kErrorText)));
        break;
    }
  }
  EXPECT_EQ(host.manager().Count(), 1u);  // only "/" started a session
}

// A start takes two requests. GET "/" runs the new-session hook and creates the main page, but
// answers with a measuring page of track 0; the post that brings back the window size is answered
// with the main page as track 1.
TEST_F(SessionManagerTest, StartRunsNewSessionThenMainPageThenMeasuresTheWindow) {
  HeadlessHost host;
  std::vector<std::string> events;
  host.hooks().on_new_session = [&](TIWApplication& session) {
    session.Lock().AssertHeld();  // hooks run under the session's lock
    // There is no active form yet, as the main page is made after this hook returns. Code that
    // runs here cannot count on a page.
    events.push_back("new-session usr=" + session.Request()->CookieFields.Values("usr") +
                     (session.ActiveForm() == nullptr ? " no page" : " page"));
  };
  // The start request is still at hand when the page is created, so the page can fill itself from
  // the visitor's cookies. The session's data object has to be in place by now as well.
  host.hooks().on_create = [&](TTestPage& page) {
    TIWApplication& session = *page.WebApplication();
    events.push_back("create usr=" + session.Request()->CookieFields.Values("usr") +
                     (session.Data() != nullptr ? " data" : " no data"));
    page.edtName->SetText("from-cookie");
    page.ckbFlag->SetChecked(true);
  };
  host.hooks().on_go = [&](TTestPage& page) {
    events.push_back("go " + std::to_string(page.ClientWidth) + "x" +
                     std::to_string(page.ClientHeight));
  };

  const TWebResponse measuring = host.Start(test::kChromeAgent, "a=1; usr=ana; pwd=x");
  EXPECT_THAT(events, ::testing::ElementsAre("new-session usr=ana no page", "create usr=ana data"));
  EXPECT_EQ(measuring.StatusCode, 200);
  const std::string id = HiddenField(measuring.Content, "IW_SessionID_");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(HiddenField(measuring.Content, "IW_TrackID_"), "0");
  EXPECT_THAT(measuring.Content, Not(HasSubstr("edtName")));  // not yet the main page
  // The page is alive although it has not been sent yet, so a visitor who never posts back still
  // costs one page and one data object until the session ends.
  EXPECT_EQ(LivePages(), 1);
  EXPECT_EQ(LiveData(), 1);

  // Track 0 is the number the measuring page carried. A post with the current number is served and
  // moves it on by one.
  const TWebResponse first = host.Serve(MakeRequest(
      "POST", "/EXEC",
      {{"IW_SessionID_", id}, {"IW_TrackID_", "0"}, {"IW_width", "1024"}, {"IW_height", "700"}}));
  EXPECT_EQ(first.StatusCode, 200);
  EXPECT_EQ(HiddenField(first.Content, "IW_TrackID_"), "1");
  EXPECT_EQ(HiddenField(first.Content, "IW_SessionID_"), id);
  EXPECT_EQ(HiddenField(first.Content, "IW_FormName"), "frmTest");
  EXPECT_EQ(HiddenField(first.Content, "IW_FormClass"), "TTestPage");
  // The measuring post applies no control value: the box that OnCreate ticked stays ticked.
  EXPECT_THAT(first.Content, HasSubstr("value=\"from-cookie\""));
  EXPECT_THAT(first.Content, HasSubstr(" checked"));
  EXPECT_EQ(events.size(), 2u);  // OnCreate ran once, during the start request

  // A page shown later takes the size the session kept.
  host.Submit(id, 1, "lnkNext", {{"ckbFlag", "on"}});
  // Track 2 belongs to the page that lnkNext brought up. Its size was never posted to it, so the
  // figures recorded next come from the session.
  host.Submit(id, 2, "btnGo");
  EXPECT_EQ(events.back(), "go 1024x700");
  EXPECT_EQ(LivePages(), 2);
}

// The handler records what it finds in the controls, so the order is tested and not only the
// outcome: had the event fired first, it would have read an empty edit and a clear box.
TEST_F(SessionManagerTest, SubmitAppliesPostedValuesThenFiresTheNamedEvent) {
  HeadlessHost host;
  std::vector<std::string> seen;
  host.hooks().on_go = [&](TTestPage& page) {
    seen.push_back(page.edtName->Text() + (page.ckbFlag->Checked() ? " on" : " off"));
  };
  const std::string id = host.StartSession();

  TWebResponse r = host.Submit(id, 1, "btnGo", {{"edtName", "Ana <b>"}, {"ckbFlag", "on"}});
  EXPECT_EQ(r.StatusCode, 200);
  EXPECT_THAT(seen, ::testing::ElementsAre("Ana <b> on"));
  EXPECT_EQ(HiddenField(r.Content, "IW_TrackID_"), "2");
  // The handler got the text raw, while the page carries it escaped, so the typed <b> does not
  // become markup.
  EXPECT_THAT(r.Content, HasSubstr("value=\"Ana &lt;b&gt;\""));

  // No event, or one naming no control: values are taken, nothing fires, the number moves.
  r = host.Submit(id, 2, "", {{"edtName", "quiet"}});
  r = host.Submit(id, 3, "nothing-by-that-name", {{"edtName", "quiet"}});
  EXPECT_EQ(seen.size(), 1u);
  // Tracks 2 and 3 were both served, which makes the number 4 although the handler has run just
  // once.
  EXPECT_EQ(HiddenField(r.Content, "IW_TrackID_"), "4");
  r = host.Submit(id, 4, "btnGo");  // the box, not posted, is clear now
  EXPECT_EQ(seen.back(), "quiet off");
}

// After one served submit the session stands at 2. An older number, a later one, an empty one and
// one that is no number are treated alike: the answer is the current page with its own number and
// values, plus the alert.
TEST_F(SessionManagerTest, StaleSubmitGetsTheResyncAlertAndChangesNothing) {
  HeadlessHost host;
  int clicks = 0;
  host.hooks().on_go = [&](TTestPage&) { ++clicks; };
  const std::string id = host.StartSession();
  host.Submit(id, 1, "btnGo", {{"edtName", "kept"}});
  ASSERT_EQ(clicks, 1);

  for (std::string_view track : {"1", "7", "", "x"}) {
    SCOPED_TRACE(track);
    const TWebResponse stale = host.Serve(MakeRequest("POST", "/EXEC",
                                                      {{"IW_SessionID_", id},
                                                       {"IW_TrackID_", std::string(track)},
                                                       {"IW_Action", "btnGo"},
                                                       {"edtName", "ignored"}}));
    EXPECT_EQ(stale.StatusCode, 200);
    EXPECT_EQ(clicks, 1);
    // Still 2 in each round. Had a stale post moved the number, the submit with track 2 at the end
    // would be stale itself and would not click.
    EXPECT_EQ(HiddenField(stale.Content, "IW_TrackID_"), "2");
    EXPECT_THAT(stale.Content, HasSubstr(JsStringLiteral(kResyncMessage)));
    EXPECT_THAT(stale.Content, HasSubstr("value=\"kept\""));
  }
  // Pins the wording to the letter, the double blank after "that" included.
  EXPECT_THAT(std::string(kResyncMessage),
              HasSubstr("a page that  depends on information that is no longer available to the "
                        "server application.\n\nYour attempted changes will be ignored."));

  // The alert is shown once: the next current submit does not repeat it.
  const TWebResponse next = host.Submit(id, 2, "btnGo");
  EXPECT_EQ(clicks, 2);
  EXPECT_THAT(next.Content, Not(HasSubstr(JsStringLiteral(kResyncMessage))));
}

// An exception out of an event handler does not fail the request: the page comes back with status
// 200 and the next number, and the message travels in it as a script literal. The platform's Error
// and a plain standard exception are treated alike.
TEST_F(SessionManagerTest, AnErrorEscapingAHandlerBecomesAnAlertOnce) {
  struct Case {
    std::string_view message;
    bool platform_error;
  };
  for (const Case c :
       {Case{"Falhou: <b>\"x\" & 'y'</b>\nlinha 2", true}, Case{"a std::runtime_error", false}}) {
    SCOPED_TRACE(c.message);
    HeadlessHost host;
    host.hooks().on_go = [&](TTestPage&) {
      if (c.platform_error) throw Error(std::string(c.message));
      throw std::runtime_error(std::string(c.message));
    };
    const std::string id = host.StartSession();
    const TWebResponse r = host.Submit(id, 1, "btnGo");
    EXPECT_EQ(r.StatusCode, 200);
    EXPECT_EQ(HiddenField(r.Content, "IW_TrackID_"), "2");  // the request went on
    EXPECT_THAT(r.Content, HasSubstr(JsStringLiteral(c.message)));
    // Matters for the first message, which contains markup and quotes: found raw in the answer,
    // they would be read as part of the page instead of as text of the alert.
    EXPECT_THAT(r.Content, Not(HasSubstr("<b>\"x\"")));
    // With the hook cleared the handler cannot throw this message again, so finding it in the next
    // answer would mean that the old alert had been kept.
    host.hooks().on_go = nullptr;
    EXPECT_THAT(host.Submit(id, 2, "btnGo").Content, Not(HasSubstr(JsStringLiteral(c.message))));
  }
}

// A session stays with the kind of browser that started it. A submit from another kind gets the
// error page, and neither its values nor its event are applied, so the same track 1 must still
// work when the first browser sends it.
TEST_F(SessionManagerTest, ABrowserOfAnotherKindIsRefusedAndTheSessionSurvives) {
  HeadlessHost host;
  int clicks = 0;
  host.hooks().on_go = [&](TTestPage&) { ++clicks; };
  const std::string id = host.StartSession(test::kChromeAgent);

  const TWebResponse refused =
      host.Submit(id, 1, "btnGo", {{"edtName", "intruder"}}, test::kFirefoxAgent);
  EXPECT_EQ(refused.StatusCode, 500);
  EXPECT_THAT(refused.Content, HasSubstr(kErrorText));
  EXPECT_THAT(refused.Content, HasSubstr(kSecurityExceptionMessage));
  EXPECT_EQ(clicks, 0);

  const TWebResponse ok = host.Submit(id, 1, "btnGo", {}, test::kChromeAgent);
  EXPECT_EQ(ok.StatusCode, 200);
  EXPECT_EQ(clicks, 1);  // the number was left as it was
  // Had the refused post's values been applied before the browser was checked, this page would
  // show them.
  EXPECT_THAT(ok.Content, Not(HasSubstr("intruder")));
}

// What a refused request must leave as it was, read under the session's lock.
struct SessionState {
  int track = 0;
  // Kept only to compare addresses. Once the lock is released the page may go at any time, so the
  // pointer must not be followed then.
  const TIWAppForm* page = nullptr;
  std::size_t shown = 0;
  Clock::time_point last_access;
  std::string typed;  // edtName of the active page
};

// Copies everything out under one hold of the lock, so the fields belong to the same moment and
// can be compared after the lock is gone.
SessionState StateOf(TIWApplication& session) {
  MutexLock lock(session.Lock());
  SessionState state;
  state.track = session.TrackID();
  state.page = session.ActiveForm();
  state.shown = session.ShownFormCount();
  state.last_access = session.LastAccess();
  // dynamic_cast gives null both for no page at all and for a page of another class; `typed` stays
  // empty in either case.
  if (const auto* page = dynamic_cast<const TTestPage*>(state.page)) {
    state.typed = page->edtName->Text();
  }
  return state;
}

// Each row is one way to deliver btnGo and an edit value to a fresh session: the method, the place
// of the fields, and what the headers say about the sender. Served in full are only the rows that
// use POST, in capitals, with all fields in the body and no sign of another origin.
TEST_F(SessionManagerTest, OnlyAFormPostFromItsOwnOriginActsInASession) {
  // kSessionInBodyRestInQuery puts the ID and the track where they count, and the action and the
  // value where they do not. It tells a check of where the ID came from apart from one that covers
  // the other fields too.
  enum class Fields { kBody, kQuery, kSessionInBodyRestInQuery };
  // kServed: the event fires with the posted value. kBodyOnly: served, but what was only in
  // the address is not taken. kTimeout and kRefused change nothing in the session.
  enum class Outcome { kServed, kBodyOnly, kTimeout, kRefused };
  // An empty header value means that the header is not sent.
  struct Case {
    std::string_view method;
    Fields fields;
    std::string_view fetch_site, origin, referer, host;
    Outcome expected;
  };
  // The own origin is http plus the Host header, so these two belong together: a row that keeps
  // kOwn but drops or changes the host has nothing that matches and is refused.
  constexpr std::string_view kOwn = "http://acesso.test:8888";
  constexpr std::string_view kHost = "acesso.test:8888";
  const Case kCases[] = {
      {"POST", Fields::kBody, "", "", "", "", Outcome::kServed},  // a script: as before
      {"POST", Fields::kBody, "same-origin", kOwn, "http://acesso.test:8888/EXEC", kHost,
       Outcome::kServed},  // the browser on the server's own page
      {"POST", Fields::kBody, "none", "", "", kHost, Outcome::kServed},
      {"POST", Fields::kBody, "", "", "http://acesso.test:8888/", kHost, Outcome::kServed},
      {"POST", Fields::kBody, "", "http://ACESSO.test", "", "acesso.TEST:80", Outcome::kServed},
      {"POST", Fields::kSessionInBodyRestInQuery, "same-origin", kOwn, "", kHost,
       Outcome::kBodyOnly},
      {"GET", Fields::kQuery, "", "", "", "", Outcome::kTimeout},
      {"GET", Fields::kQuery, "same-origin", "", "", kHost, Outcome::kTimeout},
      {"GET", Fields::kBody, "", "", "", "", Outcome::kTimeout},
      {"HEAD", Fields::kQuery, "", "", "", "", Outcome::kTimeout},
      {"POST", Fields::kQuery, "", "", "", "", Outcome::kTimeout},
      {"POST", Fields::kQuery, "same-origin", kOwn, "", kHost, Outcome::kTimeout},
      {"post", Fields::kBody, "", "", "", "", Outcome::kTimeout},
      {"POST", Fields::kBody, "cross-site", "http://evil.test", "http://evil.test/", kHost,
       Outcome::kRefused},
      {"POST", Fields::kBody, "cross-site", "", "", kHost, Outcome::kRefused},
      {"POST", Fields::kBody, "same-site", "http://acesso.test:9999", "", kHost, Outcome::kRefused},
      {"POST", Fields::kBody, "", "http://acesso.test:9999", "", kHost, Outcome::kRefused},
      {"POST", Fields::kBody, "", "null", "", kHost, Outcome::kRefused},
      {"POST", Fields::kBody, "", kOwn, "", "", Outcome::kRefused},  // no Host to match
      {"POST", Fields::kBody, "", kOwn, "", "evil.test:8888", Outcome::kRefused},
      {"POST", Fields::kBody, "", "", "http://evil.test/page.html", kHost, Outcome::kRefused},
      {"POST", Fields::kBody, "same-origin", "http://evil.test", "", kHost, Outcome::kRefused},
  };

  HeadlessHost host;
  // Filled by the new-session hook, so that the state can be read around a request. Each round
  // starts its own session and uses it when it is one minute idle, well short of the time-out, so
  // the pointer is to a live object.
  TIWApplication* session = nullptr;
  host.hooks().on_new_session = [&](TIWApplication& started) { session = &started; };
  std::vector<std::string> clicks;
  host.hooks().on_go = [&](TTestPage& page) { clicks.push_back(page.edtName->Text()); };

  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " fields " + std::to_string(static_cast<int>(c.fields)) +
                 " fetch " + std::string(c.fetch_site) + " origin " + std::string(c.origin) +
                 " referer " + std::string(c.referer) + " host " + std::string(c.host));
    clicks.clear();
    session = nullptr;
    const std::string id = host.StartSession();
    ASSERT_NE(session, nullptr);
    // Puts a minute between the start and the request, so that a last access that was touched
    // differs from one that was left alone.
    host.clock().Advance(1min);
    const SessionState before = StateOf(*session);
    ASSERT_EQ(before.track, 1);

    const FieldList session_fields = {{"IW_SessionID_", id}, {"IW_TrackID_", "1"}};
    const FieldList event_fields = {{"IW_Action", "btnGo"}, {"edtName", "intruder"}};
    TWebRequest request = MakeRequest(std::string(c.method), "/EXEC");
    // The ID and the track go into `first`, the action and the value into `rest`. For kBody and
    // kQuery both name the same list; only the mixed kind splits them.
    FieldList& first = c.fields == Fields::kQuery ? request.QueryFields : request.ContentFields;
    FieldList& rest = c.fields == Fields::kBody ? request.ContentFields : request.QueryFields;
    first.insert(first.end(), session_fields.begin(), session_fields.end());
    rest.insert(rest.end(), event_fields.begin(), event_fields.end());
    // Builds the raw query string from the same fields, so the request says the same whichever of
    // the two is read. Nothing is escaped, as the names and values used here need none.
    for (const auto& [name, value] : request.QueryFields) {
      request.Query.append(request.Query.empty() ? "" : "&").append(name).append("=").append(value);
    }
    if (!c.fetch_site.empty()) request.AddHeader("Sec-Fetch-Site", std::string(c.fetch_site));
    if (!c.origin.empty()) request.AddHeader("Origin", std::string(c.origin));
    if (!c.referer.empty()) request.AddHeader("Referer", std::string(c.referer));
    if (!c.host.empty()) request.AddHeader("Host", std::string(c.host));

    const TWebResponse r = host.Serve(std::move(request));
    const SessionState after = StateOf(*session);
    switch (c.expected) {
      case Outcome::kServed:
        EXPECT_EQ(r.StatusCode, 200);
        EXPECT_THAT(clicks, ::testing::ElementsAre("intruder"));
        EXPECT_EQ(after.track, 2);
        EXPECT_EQ(after.last_access, host.clock().Now());
        break;
      // What counts is that nothing from the address came through: no click, although the action
      // was there, and an edit that is still empty.
      case Outcome::kBodyOnly:
        EXPECT_EQ(r.StatusCode, 200);
        EXPECT_TRUE(clicks.empty());
        EXPECT_EQ(after.typed, "");
        EXPECT_THAT(r.Content, Not(HasSubstr("intruder")));
        break;
      case Outcome::kTimeout:
      case Outcome::kRefused:
        // A request that is no form post, or that has its ID in the address, is answered like one
        // for an unknown session. A foreign origin has a status of its own.
        if (c.expected == Outcome::kTimeout) {
          EXPECT_EQ(r.StatusCode, 500);
          EXPECT_THAT(r.Content, HasSubstr(kTimeoutText));
        } else {
          EXPECT_EQ(r.StatusCode, 403);
          EXPECT_THAT(r.Content, HasSubstr("Cross-site request refused."));
        }
        // These answers do not repeat the ID, not even though the request carried it itself.
        EXPECT_THAT(r.Content, Not(HasSubstr(id)));
        EXPECT_TRUE(clicks.empty());
        EXPECT_EQ(after.track, before.track);
        EXPECT_EQ(after.page, before.page);
        EXPECT_EQ(after.shown, before.shown);
        EXPECT_EQ(after.last_access, before.last_access);
        EXPECT_EQ(after.typed, before.typed);
        break;
    }
  }
}

// The rows cover pages, refusals, errors and a resource, because an answer that is built on a path
// of its own could miss the headers.
TEST_F(SessionManagerTest, EveryAnswerForbidsSniffingForeignFramesAndReferrersElsewhere) {
  HeadlessHost host;
  const std::string id = host.StartSession();
  TWebRequest cross_site = MakeRequest(
      "POST", "/EXEC", {{"IW_SessionID_", id}, {"IW_TrackID_", "1"}, {"IW_Action", "btnGo"}});
  cross_site.AddHeader("Sec-Fetch-Site", "cross-site");
  TWebRequest link = MakeRequest("GET", "/EXEC");
  link.QueryFields = {{"IW_SessionID_", id}, {"IW_TrackID_", "1"}};
  struct Case {
    std::string_view what;
    TWebRequest request;
    int status;
  };
  // The first rows share one session and run in order. The application page uses up track 1; the
  // link and the cross-site post name it again, but they are turned away before the number
  // matters, or they would get the resync page with status 200.
  const Case kCases[] = {
      {"measuring page", MakeRequest("GET", "/"), 200},
      {"application page",
       MakeRequest("POST", "/EXEC", {{"IW_SessionID_", id}, {"IW_TrackID_", "1"}}), 200},
      {"time-out page", MakeRequest("POST", "/EXEC", {{"IW_SessionID_", "gone"}}), 500},
      {"a link into a session", link, 500},
      {"cross-site refusal", cross_site, 403},
      {"error page", MakeRequest("GET", "/favicon.ico"), 500},
      {"resource", MakeRequest("GET", "/iwres/page.js"), 200},
      {"device page", MakeRequest("GET", "/", {}, "Nokia6230/2.0 Profile/MIDP-2.0"), 200},
  };
  const std::pair<std::string_view, std::string_view> kExpected[] = {
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "same-origin"},
      {"Content-Security-Policy", "frame-ancestors 'self'"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const TWebResponse r = host.Serve(c.request);
    EXPECT_EQ(r.StatusCode, c.status);
    const auto lines = r.HeaderLines();
    for (const auto& [name, value] : kExpected) {
      SCOPED_TRACE(name);
      // Counts exact pairs in the finished header lines instead of just looking for one: a header
      // set in two places would be sent twice and fail here.
      EXPECT_EQ(
          std::count(lines.begin(), lines.end(), std::pair<std::string, std::string>(name, value)),
          1);
    }
  }
}

// How a request reached the server: from which peer, what X-Forwarded-Proto it carried, and
// whether the connection itself was TLS.
struct Transport {
  std::string_view what, peer, proto;
  // `https` is the verdict wanted, while the other fields are input: how the visitor reached the
  // site, whatever the last stretch to the server looked like.
  bool tls_connection, https;
};
constexpr std::string_view kProxy = "10.0.0.1";
// X-Forwarded-Proto counts only when it comes from the trusted proxy, and there it outranks the
// connection itself. In the last row the request arrives over TLS and still counts as HTTP,
// because the proxy says that the visitor came that way.
constexpr Transport kTransports[] = {
    {"plain HTTP", "192.0.2.1", "", false, false},
    {"the proxy took it over HTTPS", kProxy, "https", false, true},
    {"the proxy took it over HTTP", kProxy, "http", false, false},
    {"another peer says https", "192.0.2.1", "https", false, false},
    {"a TLS connection of the server's own", "192.0.2.1", "", true, true},
    {"the proxy over TLS took it over HTTP", kProxy, "http", true, false},
};

// Works on a copy of the request, so the one in a test's table stays as it was.
TWebRequest Through(const Transport& t, TWebRequest request) {
  request.RemoteAddr = std::string(t.peer);
  request.SecureConnection = t.tls_connection;
  if (!t.proto.empty()) request.AddHeader("X-Forwarded-Proto", std::string(t.proto));
  return request;
}

// Collects all lines of that name, so a header sent twice fails a comparison with a list of one.
// An absent header gives an empty list. The name must match in case.
std::vector<std::string> HeaderValues(const TWebResponse& r, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& [key, value] : r.HeaderLines()) {
    if (key == name) values.push_back(value);
  }
  return values;
}

// Over HTTPS every answer tells the browser to come back only over HTTPS, and every cookie a
// page sets is Secure; over plain HTTP (what a peer that is no trusted proxy claims included)
// answers are as they always were.
TEST_F(SessionManagerTest, OverHttpsEveryCookieIsSecureAndEveryAnswerCarriesHsts) {
  HeadlessHost host;
  host.controller().MutableSettings().TrustedProxies = {std::string(kProxy)};
  // The page names only the cookie; the platform knows how the visitor came.
  host.hooks().on_go = [](TTestPage& page) {
    TCookie& cookie = page.WebApplication()->Response()->Cookies.Add();
    cookie.Name = "usr";
    cookie.Value = "maria";
  };
  for (const Transport& t : kTransports) {
    SCOPED_TRACE(t.what);
    // A new session for each transport, since the row that sets the cookie uses up track 1.
    const std::string id = host.StartSession();
    struct Answer {
      std::string_view what;
      TWebRequest request;
      int status;
      bool sets_cookie;
    };
    const Answer kAnswers[] = {
        {"measuring page", MakeRequest("GET", "/"), 200, false},
        {"page with a cookie",
         MakeRequest("POST", "/EXEC",
                     {{"IW_SessionID_", id}, {"IW_TrackID_", "1"}, {"IW_Action", "btnGo"}}),
         200, true},
        {"time-out page", MakeRequest("POST", "/EXEC", {{"IW_SessionID_", "gone"}}), 500, false},
        {"error page", MakeRequest("GET", "/favicon.ico"), 500, false},
        {"resource", MakeRequest("GET", "/iwres/page.js"), 200, false},
        {"readiness", MakeRequest("GET", "/iwres/ready"), 200, false},
    };
    using Values = std::vector<std::string>;
    for (const Answer& a : kAnswers) {
      SCOPED_TRACE(a.what);
      const TWebResponse r = host.Serve(Through(t, a.request));
      EXPECT_EQ(r.StatusCode, a.status);
      EXPECT_EQ(HeaderValues(r, "Strict-Transport-Security"),
                t.https ? Values{"max-age=31536000"} : Values{});
      // The cookie line is compared as a whole, so an attribute too many fails just as a missing
      // one does.
      const Values cookie = {t.https ? "usr=maria; path=/; secure" : "usr=maria; path=/"};
      EXPECT_EQ(HeaderValues(r, "Set-Cookie"), a.sets_cookie ? cookie : Values{});
    }
  }

  // Changed while the manager is already serving, so the new value has to be picked up for the
  // next answer. Zero removes the HSTS header but leaves the Secure mark on cookies, which hangs
  // on the transport and not on this setting.
  host.controller().MutableSettings().HstsMaxAge = 0;
  const std::string id = host.StartSession();
  // kTransports[1] is the visit that the proxy took over HTTPS. Reordering that table would change
  // what is checked here.
  const TWebResponse page = host.Serve(
      Through(kTransports[1],
              MakeRequest("POST", "/EXEC",
                          {{"IW_SessionID_", id}, {"IW_TrackID_", "1"}, {"IW_Action", "btnGo"}})));
  EXPECT_TRUE(HeaderValues(page, "Strict-Transport-Security").empty());
  EXPECT_EQ(HeaderValues(page, "Set-Cookie"),
            std::vector<std::string>{"usr=maria; path=/; secure"});
}

// The server's own origin follows how the visitor came: behind a proxy that took the visit
// over HTTPS the browser's page is https://, and an http:// page is another origin.
TEST_F(SessionManagerTest, TheOwnOriginIsHttpsExactlyWhenTheVisitorCameOverHttps) {
  HeadlessHost host;
  host.controller().MutableSettings().TrustedProxies = {std::string(kProxy)};
  int clicks = 0;
  host.hooks().on_go = [&clicks](TTestPage&) { ++clicks; };
  // A post is accepted just when the scheme of its page agrees with how the visitor came. For the
  // last transport, with TLS behind the proxy but http in front of it, that means the http page is
  // accepted and the https page refused.
  for (const Transport& t : kTransports) {
    for (const std::string_view scheme : {"https", "http"}) {
      SCOPED_TRACE(std::string(t.what) + ", a page of " + std::string(scheme));
      const std::string id = host.StartSession();
      clicks = 0;
      TWebRequest post = MakeRequest(
          "POST", "/EXEC", {{"IW_SessionID_", id}, {"IW_TrackID_", "1"}, {"IW_Action", "btnGo"}});
      // Host and Origin name the same host and both leave the port out, so the scheme alone
      // decides whether they match.
      post.AddHeader("Host", "acesso.test");
      post.AddHeader("Origin", std::string(scheme) + "://acesso.test");
      const TWebResponse r = host.Serve(Through(t, std::move(post)));
      const bool same_origin = t.https == (scheme == "https");
      EXPECT_EQ(r.StatusCode, same_origin ? 200 : 403);
      EXPECT_EQ(clicks, same_origin ? 1 : 0);
    }
  }
}

// A browser that is too old or too limited gets an ordinary page with status 200, but only after
// the new-session handler has run. The session therefore exists, is counted and holds its data,
// while the main page is never created.
TEST_F(SessionManagerTest, RefusedBrowsersGetDeviceNotSupportedAfterTheNewSessionHandler) {
  HeadlessHost host;
  int creates = 0;
  host.hooks().on_create = [&](TTestPage&) { ++creates; };
  for (std::string_view agent : {"Mozilla/4.0 (compatible; MSIE 4.01; Windows 98)",
                                 "Nokia6230/2.0 (04.44) Profile/MIDP-2.0 Configuration/CLDC-1.1"}) {
    SCOPED_TRACE(agent);
    const TWebResponse r = host.Start(agent);
    EXPECT_EQ(r.StatusCode, 200);
    EXPECT_THAT(r.Content, HasSubstr("Device not supported"));
  }
  EXPECT_EQ(creates, 0);
  EXPECT_EQ(LivePages(), 0);
  EXPECT_EQ(LiveData(), 2);  // each refused session got its data object and lives on
  EXPECT_EQ(host.manager().Count(), 2u);
}

// With brIE as the only supported browser, Chrome is turned away with an error and no session is
// kept. That differs from a limited device, whose session stays in the list.
TEST_F(SessionManagerTest, AFullClientOutsideSupportedBrowsersIsAnUnknownBrowserType) {
  HeadlessHost host(R"(name = "IWServerController"
class = "TTestController"
SupportedBrowsers = ["brIE"]
OnNewSession = "NewSession"
)");
  const TWebResponse refused = host.Start(test::kChromeAgent);
  EXPECT_EQ(refused.StatusCode, 500);
  EXPECT_THAT(refused.Content, HasSubstr("Unknown browser type."));
  EXPECT_EQ(host.manager().Count(), 0u);
  EXPECT_EQ(LiveData(), 0);
  // The counterpart to the refusal: an agent that names Trident passes as brIE, so the setting
  // turns away other browsers and not every start.
  EXPECT_EQ(host.Start("Mozilla/5.0 (Windows NT 10.0; Trident/7.0; rv:11.0) like Gecko").StatusCode,
            200);
}

// The error comes while the main page is being created, when the session and its data object
// already exist. All of that has to be undone, so that nothing stays in the list and nothing stays
// alive.
TEST_F(SessionManagerTest, AnErrorWhileStartingGivesTheErrorPageAndEndsTheSession) {
  HeadlessHost host;
  host.hooks().on_create = [](TTestPage&) { throw Error("cannot start <now> & \"here\""); };
  const TWebResponse r = host.Start();
  EXPECT_EQ(r.StatusCode, 500);
  EXPECT_EQ(r.ReasonString, "Server error");
  // The message becomes text of an HTML page here and is escaped for HTML, unlike the message of a
  // failing event, which goes into a script literal.
  EXPECT_THAT(r.Content, HasSubstr(HtmlEscape("cannot start <now> & \"here\"")));
  EXPECT_THAT(r.Content, Not(HasSubstr("<now>")));
  EXPECT_EQ(host.manager().Count(), 0u);
  EXPECT_EQ(LivePages(), 0);
  EXPECT_EQ(LiveData(), 0);
}

// Two equal IDs among 200 draws of 128 random bits are too unlikely to be seen, so the set must
// end up as large as the number of starts. A character of this alphabet holds 6 bits; 21 of them
// would give 126, which is too few.
TEST_F(SessionManagerTest, SessionIdsAreUniqueAndCarryAtLeast128Bits) {
  HeadlessHost host;
  std::set<std::string> ids;
  constexpr int kSessions = 200;
  for (int i = 0; i < kSessions; ++i) {
    const std::string id = HiddenField(host.Start().Content, "IW_SessionID_");
    EXPECT_GE(id.size(), 22u) << id;  // 22 base64url characters hold 132 bits
    EXPECT_EQ(
        id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kSessions));
  // None of these sessions ever posts back, and still none had to make room: the default settings
  // of the test host allow this many starts.
  EXPECT_EQ(host.manager().Count(), static_cast<std::size_t>(kSessions));
}

// The first submit is held inside its handler and keeps its session's lock. A second submit with
// the same track must wait, and then finds that the number has moved from 1 to 2, so it is out of
// date: it gets the alert and its value is not applied. A submit to the other session runs through
// in the meantime.
TEST_F(SessionManagerTest, SubmitsOfOneSessionRunOneAfterTheOtherWhileOthersGoOn) {
  HeadlessHost host;
  Gate gate;
  std::atomic<int> clicks{0};
  host.hooks().on_go = [&](TTestPage& page) {
    ++clicks;
    if (page.edtName->Text() == "block") gate.Enter();
  };
  const std::string busy = host.StartSession();
  const std::string other = host.StartSession();

  // Written by the two request threads and read here only after both are joined.
  TWebResponse first, second;
  std::atomic<bool> second_started{false}, second_done{false};
  std::jthread first_thread([&] { first = host.Submit(busy, 1, "btnGo", {{"edtName", "block"}}); });
  ASSERT_TRUE(gate.WaitEntered());
  std::jthread second_thread([&] {
    second_started = true;
    second = host.Submit(busy, 1, "btnGo", {{"edtName", "second window"}});
    second_done = true;
  });
  // Shows only that the second thread is running, not that it has reached the lock. The checks
  // hold either way, since it cannot finish before the gate opens.
  ASSERT_TRUE(WaitFor([&] { return second_started.load(); }));

  const TWebResponse free = host.Submit(other, 1, "btnGo", {{"edtName", "free"}});
  EXPECT_EQ(HiddenField(free.Content, "IW_TrackID_"), "2");
  EXPECT_FALSE(second_done.load());

  gate.Open();
  first_thread.join();
  second_thread.join();
  EXPECT_EQ(clicks.load(), 2);  // the busy session's first submit and the other session's
  EXPECT_EQ(HiddenField(first.Content, "IW_TrackID_"), "2");
  EXPECT_THAT(first.Content, Not(HasSubstr(JsStringLiteral(kResyncMessage))));
  // The stale answer carries the number the first submit left behind. It is not 3, as a stale post
  // does not move it.
  EXPECT_EQ(HiddenField(second.Content, "IW_TrackID_"), "2");
  EXPECT_THAT(second.Content, HasSubstr(JsStringLiteral(kResyncMessage)));
  EXPECT_THAT(second.Content, Not(HasSubstr("second window")));
}

// A session ends at the first pass that finds it idle for the full time-out. With passes a minute
// apart that is anywhere from 10:00, as for A, to just under 11:00, as for B, which is one second
// short at the tenth pass and has to wait for the next.
TEST_F(SessionManagerTest, IdleSessionsEndBetweenTenAndElevenMinutesBusyOnesAreSkipped) {
  HeadlessHost host;
  ManualClock& clock = host.clock();
  Gate gate;
  host.hooks().on_go = [&](TTestPage& page) {
    if (page.edtName->Text() == "block") gate.Enter();
  };
  const Clock::time_point t0 = clock.Now();
  const std::string a = host.StartSession();  // last access t0
  host.Submit(a, 1, "lnkNext");               // a second page for A
  clock.Advance(1s);
  const std::string b = host.StartSession();  // last access t0 + 1 s
  clock.Advance(1s);
  const std::string c = host.StartSession();  // last access t0 + 2 s
  // Two pages for A, one each for B and C.
  ASSERT_EQ(LivePages(), 4);

  // Passes run every 60 s from the first session's start.
  auto run_pass = [&](int k) {
    // Moves the clock to t0 plus k minutes whatever it shows now: after the last start at t0 + 2
    // s, the first pass takes an advance of 58 s. The passes run on the manager's own thread, so
    // the test then waits until that thread has counted k of them.
    clock.Advance(t0 + k * 60s - clock.Now());
    return WaitFor([&] { return host.manager().ExpiryPasses() >= static_cast<std::uint64_t>(k); });
  };
  for (int k = 1; k <= 9; ++k) ASSERT_TRUE(run_pass(k)) << k;
  EXPECT_EQ(host.manager().Count(), 3u);

  TWebResponse c_response;
  // Sent at t0 + 9:00 and held in its handler, so C's lock is taken during the next two passes. A
  // pass does not wait for it but goes on to the other sessions.
  std::jthread busy([&] { c_response = host.Submit(c, 1, "btnGo", {{"edtName", "block"}}); });
  ASSERT_TRUE(gate.WaitEntered());

  ASSERT_TRUE(run_pass(10));  // A idle 10:00 ends; B idle 9:59 stays; C busy
  EXPECT_EQ(host.manager().Count(), 2u);
  EXPECT_EQ(LivePages(), 2);  // both of A's pages are freed
  EXPECT_EQ(LiveData(), 2);
  // Track 2 was A's current number when it ended, so the refusal comes from the missing session
  // and not from a stale post.
  const TWebResponse late = host.Submit(a, 2, "btnGo");
  EXPECT_EQ(late.StatusCode, 500);
  EXPECT_THAT(late.Content, HasSubstr(kTimeoutText));

  ASSERT_TRUE(run_pass(11));  // B idle 10:59 ends; C, idle past its time-out but busy, stays
  EXPECT_EQ(host.manager().Count(), 1u);
  EXPECT_EQ(LivePages(), 1);
  EXPECT_EQ(LiveData(), 1);

  gate.Open();
  busy.join();
  EXPECT_EQ(c_response.StatusCode, 200);
  // C is one minute idle at this pass. Counted from its start at t0 + 2 s it would be 11:58 and
  // would have been ended.
  ASSERT_TRUE(run_pass(12));  // C's last access is now t0 + 11:00
  EXPECT_EQ(host.manager().Count(), 1u);

  // One log event can stand for several sessions, so the counts inside the events are added up and
  // not the events. C is still live, hence three starts but two ends.
  int started = 0, ended = 0;
  for (const ConsoleEvent& e : host.log().Drain(0ms)) {
    if (e.kind == ConsoleEvent::Kind::kSessionStarted) started += static_cast<int>(e.count);
    if (e.kind == ConsoleEvent::Kind::kSessionEnded) ended += static_cast<int>(e.count);
  }
  EXPECT_EQ(started, 3);
  EXPECT_EQ(ended, 2);
}

// A reset first empties the list, so later requests no longer find the sessions, and then waits
// for the request that is still running in one of them. That request finishes normally, with
// status 200 and its next number, before its session is freed.
TEST_F(SessionManagerTest, ResetSessionsWaitsForTheRunningRequest) {
  HeadlessHost host;
  Gate gate;
  host.hooks().on_go = [&](TTestPage& page) {
    if (page.edtName->Text() == "block") gate.Enter();
  };
  const std::string id = host.StartSession();
  host.StartSession();

  TWebResponse running;
  std::jthread request([&] { running = host.Submit(id, 1, "btnGo", {{"edtName", "block"}}); });
  ASSERT_TRUE(gate.WaitEntered());
  std::atomic<bool> reset_done{false};
  std::size_t ended = 0;
  std::jthread reset([&] {
    ended = host.manager().ResetSessions();
    reset_done = true;
  });
  ASSERT_TRUE(WaitFor([&] { return host.manager().Count() == 0; }));  // out of the list at once
  EXPECT_FALSE(reset_done.load());
  // At least one and not exactly one: the idle session may or may not have been freed by this
  // time.
  EXPECT_GE(LiveData(), 1);  // the running request's session is not freed under it

  gate.Open();
  request.join();
  reset.join();
  EXPECT_EQ(ended, 2u);
  EXPECT_EQ(running.StatusCode, 200);
  EXPECT_EQ(HiddenField(running.Content, "IW_TrackID_"), "2");
  EXPECT_EQ(LivePages(), 0);
  EXPECT_EQ(LiveData(), 0);

  const TWebResponse next = host.Submit(id, 2, "btnGo");
  EXPECT_EQ(next.StatusCode, 500);
  EXPECT_THAT(next.Content, HasSubstr(kTimeoutText));
  EXPECT_EQ(host.Start().StatusCode, 200);  // a new session can start
}

// EndAll is final, whereas after ResetSessions a new session can start. The start that is refused
// must not leave a data object behind either.
TEST_F(SessionManagerTest, AfterEndAllNoSessionStarts) {
  HeadlessHost host;
  host.StartSession();
  host.manager().EndAll();
  EXPECT_EQ(LivePages(), 0);
  EXPECT_EQ(LiveData(), 0);
  const TWebResponse r = host.Start();
  EXPECT_THAT(r.Content, HasSubstr(kErrorText));
  EXPECT_NE(r.StatusCode, 200);
  EXPECT_EQ(host.manager().Count(), 0u);
  EXPECT_EQ(LiveData(), 0);
}

// The program may bring its own source of IDs, and the manager draws again when an ID belongs to a
// live session. The first start draws "first"; the second draws "first" and then "second", which
// makes three draws for two sessions.
TEST_F(SessionManagerTest, ATakenIdIsDrawnAgainUpToALimit) {
  std::vector<std::string> ids = {"first", "first", "second"};
  int drawn = 0;
  HeadlessHost host({}, [&](ProgramRegistry& registry) {
    registry.SetSessionIdSource([&] {
      // The index is checked before use, so drawing past the three prepared IDs yields "first"
      // each time.
      std::string id =
          drawn < static_cast<int>(ids.size()) ? ids[static_cast<std::size_t>(drawn)] : "first";
      ++drawn;
      return id;
    });
  });
  EXPECT_EQ(HiddenField(host.Start().Content, "IW_SessionID_"), "first");
  EXPECT_EQ(HiddenField(host.Start().Content, "IW_SessionID_"), "second");  // "first" is live
  EXPECT_EQ(drawn, 3);
  EXPECT_EQ(host.manager().Count(), 2u);

  // From here on every ID is taken: the start gives up after its attempts.
  const TWebResponse refused = host.Start();
  EXPECT_EQ(refused.StatusCode, 500);
  EXPECT_THAT(refused.Content, HasSubstr("No unique session ID could be made."));
  // Eight draws for this one start, each of them taken, and then the refusal. The limit keeps a
  // source that repeats itself from holding the request forever.
  EXPECT_EQ(drawn, 3 + 8);
  EXPECT_EQ(host.manager().Count(), 2u);
  EXPECT_EQ(LiveData(), 2);
}

// A clock whose n-th reading from FailAtReading(n) on throws; otherwise a ManualClock.
class FailingClock final : public Clock {
 public:
  time_point Now() const override {
    // fetch_sub returns the value from before the subtraction. After FailAtReading(2) the first
    // reading gets 2 and passes, the second gets 1 and throws, and the counter rests at 0. The
    // load() in front keeps later readings from counting on below zero, so the clock works again
    // after its one failure.
    if (remaining_.load() > 0 && remaining_.fetch_sub(1) == 1) throw Error("the clock failed");
    return clock_.Now();
  }
  // Goes straight to the inner clock, so waiting does not use up one of the counted readings.
  bool SleepUntil(time_point deadline, std::stop_token stop) override {
    return clock_.SleepUntil(deadline, std::move(stop));
  }
  void FailAtReading(int n) { remaining_ = n; }

 private:
  ManualClock clock_;
  // Mutable because Now() is const and yet counts down, atomic because readings may come from more
  // than one thread.
  mutable std::atomic<int> remaining_{0};
};

// HeadlessHost brings a ManualClock of its own, so the parts are put together by hand here. The
// registry, controller, log and clock are declared before the manager and are therefore destroyed
// after it.
TEST_F(SessionManagerTest, AFailureAfterTheInsertEndsTheSessionAndLeavesNoLockHeld) {
  ProgramRegistry registry;
  registry.SetMainForm<TTestPage>();
  const TIWServerControllerBase::TControllerClass controller_class =
      test::TTestController::MakeClass(test::kTestControllerDefinition);
  // Hands out a reference to the local controller_class, which must stay alive for as long as the
  // registry may ask for it.
  registry.SetControllerClass(
      [&]() -> const TIWServerControllerBase::TControllerClass& { return controller_class; });
  const auto controller = TIWServerControllerBase::Create(registry, "/nonexistent/port.ini");
  LogQueue log;
  FailingClock clock;
  SessionManager manager(registry, *controller, log, clock);

  // The first reading stamps the new session; the second, taken once the session is in the
  // list with its lock held, is the expiry thread's start.
  clock.FailAtReading(2);
  TWebRequest start = MakeRequest("GET", "/");
  TWebResponse failed;
  manager.Handle(start, failed);
  EXPECT_EQ(failed.StatusCode, 500);
  EXPECT_THAT(failed.Content, HasSubstr("the clock failed"));
  // The failed start is reported as started and then as ended, so the two kinds of event stay in
  // balance even though the visitor saw only an error page.
  std::vector<ConsoleEvent::Kind> kinds;
  for (const ConsoleEvent& event : log.Drain(0ms)) kinds.push_back(event.kind);
  EXPECT_THAT(kinds, ::testing::ElementsAre(ConsoleEvent::Kind::kSessionStarted,
                                            ConsoleEvent::Kind::kSessionEnded));
  EXPECT_EQ(manager.Count(), 0u);
  EXPECT_EQ(LiveData(), 0);

  // The server goes on, and shutting down does not wait for a lock that no one holds.
  TWebRequest again = MakeRequest("GET", "/");
  TWebResponse measuring;
  manager.Handle(again, measuring);
  EXPECT_EQ(measuring.StatusCode, 200);
  EXPECT_EQ(manager.Count(), 1u);
  std::atomic<bool> ended{false};
  // Runs on a thread of its own, so that a session lock left held would be reported by the bounded
  // wait below instead of just stalling the test at this call.
  std::jthread end_all([&] {
    manager.EndAll();
    ended = true;
  });
  EXPECT_TRUE(WaitFor([&] { return ended.load(); }));
}

// A HEAD may come from anything that probes the address (a monitor, a link checker): it must
// leave no session behind and run none of the program's code.
TEST_F(SessionManagerTest, HeadStartsNoSessionAndFiresNothing) {
  HeadlessHost host;
  int new_sessions = 0, clicks = 0;
  host.hooks().on_new_session = [&](TIWApplication&) { ++new_sessions; };
  host.hooks().on_go = [&](TTestPage&) { ++clicks; };
  struct Case {
    std::string_view label, path;
    bool with_live_session;  // carries the live session's ID, current track and btnGo
    int status;              // as the GET's: a request into a session gets the time-out page
  };
  const Case kCases[] = {
      {"the start page", "/", false, 200},
      {"the start page with a submit's fields", "/", true, 500},
      {"the submit address", "/EXEC", true, 500},
      {"the submit address in another case", "/exec/more", true, 500},
  };
  // One round without any session and one with a single live one, so the figures wanted are exact
  // in both: 0 or 1 for sessions, pages and calls of the new-session hook.
  for (const bool with_live_session : {false, true}) {
    std::string id;
    if (with_live_session) {
      id = host.StartSession();
      // Clears out the events of this session's own start, which the check for an empty log would
      // otherwise find.
      host.log().Drain(0ms);
    }
    for (const Case& c : kCases) {
      if (c.with_live_session != with_live_session) continue;
      SCOPED_TRACE(c.label);
      FieldList fields;
      if (c.with_live_session) {
        fields = {{"IW_SessionID_", id}, {"IW_TrackID_", "1"}, {"IW_Action", "btnGo"}};
      }
      const TWebResponse r = host.Serve(MakeRequest("HEAD", std::string(c.path), fields));
      EXPECT_EQ(r.StatusCode, c.status);
      EXPECT_EQ(r.ContentType, "text/html; charset=UTF-8");
      if (c.status == 200) {
        EXPECT_EQ(r.Content, "");  // the HTTP layer drops any body
      }
      EXPECT_EQ(new_sessions, with_live_session ? 1 : 0);
      // With a live session the request carries its current track and btnGo, so a HEAD that was
      // handled like a POST would show up here as a click.
      EXPECT_EQ(clicks, 0);
      EXPECT_EQ(host.manager().Count(), with_live_session ? 1u : 0u);
      EXPECT_EQ(LivePages(), with_live_session ? 1 : 0);
      EXPECT_TRUE(host.log().Drain(0ms).empty());  // no session started on the console
    }
    if (with_live_session) {
      // The track the HEADs carried is still the current one: nothing advanced it.
      const TWebResponse next = host.Submit(id, 1, "btnGo");
      EXPECT_EQ(clicks, 1);
      EXPECT_EQ(HiddenField(next.Content, "IW_TrackID_"), "2");
    }
  }
}

}  // namespace
}  // namespace acesso

namespace acesso {
namespace {

using test::HeadlessHost;
using test::HiddenField;
using test::MakeRequest;
using namespace std::chrono_literals;

// The test controller with session budgets of 3 per address and 5 in all.
constexpr std::string_view kBudgetDefinition = R"(name = "IWServerController"
class = "TTestController"
SessionTimeout = 10
OnNewSession = "NewSession"
MaxSessionsPerAddress = 3
MaxSessions = 5
TrustedProxies = "10.0.0.1"
)";

// GET "/" from `peer`, optionally through a proxy that says X-Forwarded-For `forwarded`.
TWebResponse StartFrom(HeadlessHost& host, std::string peer, std::string forwarded = {}) {
  TWebRequest request = MakeRequest("GET", "/");
  request.RemoteAddr = std::move(peer);
  // With kBudgetDefinition this header counts only when `peer` is the one trusted proxy; from
  // another peer the start is charged to the peer's own address.
  if (!forwarded.empty()) request.AddHeader("X-Forwarded-For", std::move(forwarded));
  return host.Serve(std::move(request));
}

// The measuring post of session `id`: true when it was still live.
bool PostBack(HeadlessHost& host, const std::string& id) {
  // Changes the session as well as asking about it: once it has posted, it is no longer ended to
  // make room for others. Calling this again on a live session sends track 0 a second time, which
  // is stale but still answered with 200, so the result goes on telling whether the session lives.
  const TWebResponse r = host.Serve(MakeRequest(
      "POST", "/EXEC", {{"IW_SessionID_", id}, {"IW_TrackID_", "0"}, {"IW_width", "800"}}));
  return r.StatusCode == 200 && r.Content.find(kTimeoutText) == std::string::npos;
}

// Empty for an answer that has no such field, such as a refusal, so tests use it to show that no
// session was started.
std::string StartedId(const TWebResponse& r) { return HiddenField(r.Content, "IW_SessionID_"); }

// Reads only CustomHeaders and not the finished header lines. Returns the first match, with the
// name compared in its exact case, or an empty string when there is none.
std::string HeaderOf(const TWebResponse& r, std::string_view name) {
  for (const auto& [key, value] : r.CustomHeaders) {
    if (key == name) return value;
  }
  return {};
}

// Takes the waiting events out of the queue and drops those that are not log lines, so the next
// call sees only what came later. Some tests call it just to clear the log before the step they
// check.
std::vector<std::string> LogLines(HeadlessHost& host) {
  std::vector<std::string> lines;
  for (ConsoleEvent& e : host.log().Drain(0ms)) {
    if (e.kind == ConsoleEvent::Kind::kLog) lines.push_back(std::move(e.text));
  }
  return lines;
}

// The budgets are 3 sessions per address and 5 in all. A starts five: the fourth start ends a[0]
// and the fifth ends a[2], which leaves a[1], a[3] and a[4], all posted. B then has room for two,
// and its third start is over the total and ends b1.
TEST(SessionBudget, AFloodFromOneAddressMakesRoomFromItsOwnNeverPostedSessionsThenIsRefused) {
  HeadlessHost host(kBudgetDefinition);
  constexpr std::string_view kA = "192.0.2.1", kB = "198.51.100.7";
  std::vector<std::string> a;
  for (int i = 0; i < 3; ++i) a.push_back(StartedId(StartFrom(host, std::string(kA))));
  // The fourth start from A ends A's oldest session, which never came back.
  a.push_back(StartedId(StartFrom(host, std::string(kA))));
  ASSERT_FALSE(a[3].empty());
  EXPECT_EQ(host.manager().Count(), 3u);
  EXPECT_FALSE(PostBack(host, a[0]));
  EXPECT_TRUE(PostBack(host, a[1]));
  // A posted session is kept: the next start ends a[2], not a[1].
  a.push_back(StartedId(StartFrom(host, std::string(kA))));
  EXPECT_FALSE(PostBack(host, a[2]));
  EXPECT_TRUE(PostBack(host, a[3]));
  EXPECT_TRUE(PostBack(host, a[4]));

  // Every session of A came back: a new start is refused, and refused again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    // The second round shows that a refused start leaves nothing behind that would change the next
    // answer.
    const TWebResponse refused = StartFrom(host, std::string(kA));
    EXPECT_EQ(refused.StatusCode, 503);
    EXPECT_EQ(HeaderOf(refused, "Retry-After"), "10");
    EXPECT_THAT(refused.Content, HasSubstr("The server is busy. Try again in a moment."));
    EXPECT_EQ(StartedId(refused), "");
    EXPECT_EQ(host.manager().Count(), 3u);
  }
  // Another address still starts sessions, up to the total; past it the oldest never-posted
  // session of all, B's first, makes room.
  const std::string b1 = StartedId(StartFrom(host, std::string(kB)));
  const std::string b2 = StartedId(StartFrom(host, std::string(kB)));
  const std::string b3 = StartedId(StartFrom(host, std::string(kB)));
  ASSERT_FALSE(b3.empty());
  EXPECT_EQ(host.manager().Count(), 5u);
  EXPECT_FALSE(PostBack(host, b1));
  EXPECT_TRUE(PostBack(host, b2));
  EXPECT_TRUE(PostBack(host, b3));
  EXPECT_TRUE(PostBack(host, a[1]));  // A's posted sessions lived through it all
  // The five sessions left, a[1], a[3], a[4], b2 and b3, have all posted. None can make room, so
  // even an address without a session of its own is refused.
  const TWebResponse full = StartFrom(host, "203.0.113.9");
  EXPECT_EQ(full.StatusCode, 503);
  EXPECT_EQ(HeaderOf(full, "Retry-After"), "10");
}

// Two limits side by side: one minute of waiting for the first post, and the session's time-out
// once a post has come. The same passes apply both, so a session can outlive its limit by up to
// the minute between two passes.
TEST(SessionBudget, ANeverPostedSessionEndsAtTheFirstPassPastAMinuteAPostedOneLivesItsTimeout) {
  HeadlessHost host;
  ManualClock& clock = host.clock();
  const Clock::time_point t0 = clock.Now();
  const std::string posted = host.StartSession();  // last access t0
  clock.Advance(30s);
  const std::string never = StartedId(host.Start());  // started t0 + 30 s
  ASSERT_FALSE(never.empty());
  auto run_pass = [&](int k) {
    clock.Advance(t0 + k * 60s - clock.Now());
    return WaitFor([&] { return host.manager().ExpiryPasses() >= static_cast<std::uint64_t>(k); });
  };
  ASSERT_TRUE(run_pass(1));  // `never` is 30 s old
  EXPECT_EQ(host.manager().Count(), 2u);
  ASSERT_TRUE(run_pass(2));  // 90 s: past its wait for the first post
  EXPECT_EQ(host.manager().Count(), 1u);
  EXPECT_FALSE(PostBack(host, never));
  for (int k = 3; k <= 9; ++k) ASSERT_TRUE(run_pass(k)) << k;
  EXPECT_EQ(host.manager().Count(), 1u);
  ASSERT_TRUE(run_pass(10));  // `posted` idle 10 minutes
  EXPECT_EQ(host.manager().Count(), 0u);
}

// Through the trusted proxy each forwarded client has a budget of its own (ClientAddress()'s
// address); a client that names another address itself does not escape its own.
TEST(SessionBudget, ThroughATrustedProxyEachForwardedClientHasABudgetOfItsOwn) {
  HeadlessHost host(kBudgetDefinition);
  for (int i = 0; i < 3; ++i) {
    // Posted back at once, so none of the three can make room and the client's fourth start has to
    // be refused.
    ASSERT_TRUE(PostBack(host, StartedId(StartFrom(host, "10.0.0.1", "192.0.2.1"))));
  }
  EXPECT_EQ(StartFrom(host, "10.0.0.1", "192.0.2.1").StatusCode, 503);
  EXPECT_EQ(StartFrom(host, "10.0.0.1", "192.0.2.2").StatusCode, 200);
  // Comes straight from the first client's address with a header that names another one. This peer
  // is no trusted proxy, so the header is ignored and the budget already used up through the proxy
  // applies.
  EXPECT_EQ(StartFrom(host, "192.0.2.1", "198.51.100.1").StatusCode, 503);
  // Three sessions of the first client and one of the second; the refused starts added none.
  EXPECT_EQ(host.manager().Count(), 4u);
}

// The first refusal of an address is logged at once. Those of the following minute are only
// counted, and the first one after it writes a line with the count since the last line. For the
// first address the refusals at 0 s (the second one), 30 s, 59 s and 60 s make the 4; the other
// address has a count and a minute of its own.
TEST(SessionBudget, RefusalsAreLoggedOnceAMinutePerAddressWithTheirCount) {
  HeadlessHost host(R"(name = "IWServerController"
class = "TTestController"
SessionTimeout = 10
OnNewSession = "NewSession"
MaxSessionsPerAddress = 1
)");
  // One posted session fills each address's budget of 1 and cannot be ended to make room, so every
  // start in the steps below is a refusal.
  for (const std::string peer : {"192.0.2.1", "192.0.2.2"}) {
    ASSERT_TRUE(PostBack(host, StartedId(StartFrom(host, peer))));
  }
  // Drops what these starts logged, so the first step begins with an empty log.
  LogLines(host);
  struct Step {
    std::chrono::seconds at;  // since the first refusal
    std::string_view peer;
    std::string_view line;  // "" when none is written
  };
  const Step kSteps[] = {
      {0s, "192.0.2.1", "192.0.2.1 (MaxSessionsPerAddress): 1 refusal"},
      {0s, "192.0.2.1", ""},
      {0s, "192.0.2.2", "192.0.2.2 (MaxSessionsPerAddress): 1 refusal"},
      {30s, "192.0.2.1", ""},
      {59s, "192.0.2.1", ""},
      {60s, "192.0.2.1", "192.0.2.1 (MaxSessionsPerAddress): 4 refusals"},
      {61s, "192.0.2.2", "192.0.2.2 (MaxSessionsPerAddress): 1 refusal"},
      {90s, "192.0.2.1", ""},
  };
  const Clock::time_point t0 = host.clock().Now();
  for (const Step& step : kSteps) {
    SCOPED_TRACE(std::to_string(step.at.count()) + " s, " + std::string(step.peer));
    // `at` is counted from t0, so the clock moves by the difference, which is zero for steps of
    // the same second.
    host.clock().Advance(t0 + step.at - host.clock().Now());
    ASSERT_EQ(StartFrom(host, std::string(step.peer)).StatusCode, 503);
    const std::vector<std::string> lines = LogLines(host);
    if (step.line.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_THAT(lines[0], HasSubstr(step.line));
    }
  }
}

// Drain() closes the manager to new sessions and leaves the live ones alone. The readiness address
// turns from 200 to 503 along with it, for GET and HEAD alike, and asking it does not start a
// session.
TEST(Drain, NewStartsGet503LiveSessionsGoOnAndReadinessTurns503) {
  HeadlessHost host;
  const auto readiness = [&host](std::string method) {
    return host.Serve(MakeRequest(std::move(method), "/iwres/ready"));
  };
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    const TWebResponse ready = readiness(method);
    EXPECT_EQ(ready.StatusCode, 200);
    EXPECT_EQ(ready.Content, "ready\n");
    EXPECT_EQ(HeaderOf(ready, "Cache-Control"), "no-store");
  }
  const std::string live = host.StartSession();
  ASSERT_FALSE(live.empty());
  EXPECT_EQ(host.manager().Count(), 1u);  // the readiness answers started none
  EXPECT_TRUE(host.manager().TakesNewSessions());

  host.manager().Drain();
  EXPECT_FALSE(host.manager().TakesNewSessions());
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    const TWebResponse draining = readiness(method);
    EXPECT_EQ(draining.StatusCode, 503);
    EXPECT_EQ(draining.Content, "draining\n");
    EXPECT_EQ(HeaderOf(draining, "Cache-Control"), "no-store");
  }
  const TWebResponse refused = host.Start();
  EXPECT_EQ(refused.StatusCode, 503);
  EXPECT_EQ(HeaderOf(refused, "Retry-After"), "10");
  EXPECT_THAT(refused.Content, HasSubstr("The server is busy. Try again in a moment."));
  EXPECT_EQ(StartedId(refused), "");
  EXPECT_EQ(host.manager().Count(), 1u);
  EXPECT_TRUE(LogLines(host).empty());  // not a budget's refusal

  // The live session is served as before, page after page, until it ends.
  const TWebResponse page = host.Submit(live, 1, "lnkNext");
  EXPECT_EQ(page.StatusCode, 200);
  EXPECT_EQ(HiddenField(page.Content, "IW_SessionID_"), live);
  EXPECT_EQ(HiddenField(page.Content, "IW_TrackID_"), "2");
  // Takes the session past its time-out in one step. The expiry thread goes on during a drain, so
  // the count can fall to zero by itself.
  host.clock().Advance(11min);
  ASSERT_TRUE(WaitFor([&] { return host.manager().Count() == 0; }));
  EXPECT_EQ(host.Submit(live, 2, "btnGo").StatusCode, 500);  // the time-out page
  EXPECT_EQ(host.Start().StatusCode, 503);                   // the drain lasts
}

// Ending all sessions turns readiness off too, without a call of Drain(). The name after /iwres/
// is matched in its exact case, unlike the segment itself, so READY is looked up as a resource and
// gives the error page.
TEST(Drain, ReadinessIs503OnceTheSessionsAreEnded) {
  HeadlessHost host;
  host.manager().EndAll();
  EXPECT_EQ(host.Serve(MakeRequest("GET", "/iwres/ready")).StatusCode, 503);
  EXPECT_EQ(host.Serve(MakeRequest("GET", "/iwres/READY")).StatusCode, 500);  // no such resource
}

// An ID is the instance's name, a dot and a random part. The alphabet of the random part has no
// dot, so in these IDs the dot marks where the name ends. The two hosts have a manager and an ID
// source each and know nothing of each other's sessions.
TEST(InstanceSessionIds, EveryIdStartsWithTheInstanceNameAndTravelsIntact) {
  HeadlessHost web1({}, [](ProgramRegistry& registry) {
    registry.SetSessionIdSource(ProgramRegistry::RandomSessionIds("web1"));
  });
  HeadlessHost web2({}, [](ProgramRegistry& registry) {
    registry.SetSessionIdSource(ProgramRegistry::RandomSessionIds("web2"));
  });
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    const std::string id = web1.StartSession();
    ASSERT_TRUE(id.starts_with("web1.")) << id;
    // 5 is the length of "web1.". The random part must be long enough without the name: 18 bytes
    // are 144 bits, and at 6 bits a character that makes 24.
    const std::string random = id.substr(5);
    EXPECT_EQ(random.size(), 24u) << id;  // 18 bytes in base64url
    EXPECT_EQ(random.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << id;
    ids.insert(random);
  }
  EXPECT_EQ(ids.size(), 50u);
  // The ID comes back from the page's hidden field and form as it went out.
  const std::string id = web1.StartSession();
  const TWebResponse next = web1.Submit(id, 1, "lnkNext");
  EXPECT_EQ(next.StatusCode, 200);
  EXPECT_EQ(HiddenField(next.Content, "IW_SessionID_"), id);
  // Another instance's ID is an unknown one there: the time-out page, nothing started.
  const TWebResponse elsewhere = web2.Submit(id, 2, "btnGo");
  // Track 2 is the number web1 would accept next, so the unknown ID alone is the reason for the
  // time-out page.
  EXPECT_EQ(elsewhere.StatusCode, 500);
  EXPECT_THAT(elsewhere.Content, HasSubstr(kTimeoutText));
  EXPECT_EQ(web2.manager().Count(), 0u);
  // Without a name the IDs are as before.
  EXPECT_EQ(ProgramRegistry::RandomSessionIds()().find('.'), std::string::npos);
}

// Without MaxSessions the cap follows from the memory budget at 4 KiB a session: a budget of 1
// gives 1024 / 4 = 256 and a budget of 2 gives 512. A MaxSessions that is set wins, whether it
// lies above that figure (300) or below it (40), and whichever setting comes first in the
// definition.
TEST(SessionBudget, TheTotalFollowsTheMemoryBudgetUnlessMaxSessionsIsSet) {
  struct Case {
    std::string_view settings;
    std::size_t cap;
  };
  const Case kCases[] = {
      {"SessionMemoryBudget = 1\n", 256},  // 4 KiB a session
      {"SessionMemoryBudget = 2\n", 512},
      {"SessionMemoryBudget = 1\nMaxSessions = 300\n", 300},  // set, it wins either way
      {"MaxSessions = 40\nSessionMemoryBudget = 1\n", 40},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.settings);
    HeadlessHost host(R"(name = "IWServerController"
class = "TTestController"
SessionTimeout = 10
OnNewSession = "NewSession"
)" + std::string(c.settings));
    EXPECT_EQ(host.controller().Settings().MaxSessions, static_cast<int>(c.cap));
    // Every session posts back, so none can make room: the cap itself is what refuses.
    for (std::size_t i = 0; i < c.cap; ++i) {
      // The quotient and the remainder give each session an address of its own; i = 299 ends in 1
      // and 99. The budget per address therefore cannot be what refuses a start here.
      const std::string peer = "10.0." + std::to_string(i / 200) + "." + std::to_string(i % 200);
      ASSERT_TRUE(PostBack(host, StartedId(StartFrom(host, peer)))) << i;
    }
    EXPECT_EQ(host.manager().Count(), c.cap);
    LogLines(host);
    // Another address that has no session yet, so only the total can refuse it, and the log line
    // below has to name MaxSessions as the limit.
    const TWebResponse refused = StartFrom(host, "192.0.2.99");
    EXPECT_EQ(refused.StatusCode, 503);
    EXPECT_EQ(host.manager().Count(), c.cap);
    const std::vector<std::string> lines = LogLines(host);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("192.0.2.99 (MaxSessions): 1 refusal"));
  }
}

// Counts what the session manager tells; its expiry thread tells too.
class RecordedSessionEvents final : public SessionEvents {
 public:
  void SessionStarted() noexcept override { ++started_; }
  void SessionEnded(SessionEnd reason) noexcept override {
    // The reason itself is the index, so the arrays expected in the test below depend on the order
    // in which SessionEnd lists its values.
    ++ended_[static_cast<std::size_t>(reason)];
  }
  int Started() const { return started_.load(); }
  // Copies the counters one by one into plain numbers that can be compared with ==. The result is
  // one consistent picture only while no session is being ended, so tests wait for a pass before
  // they ask.
  std::array<int, kSessionEndCount> Ended() const {
    std::array<int, kSessionEndCount> ended{};
    for (std::size_t i = 0; i < ended.size(); ++i) ended[i] = ended_[i].load();
    return ended;
  }

 private:
  std::atomic<int> started_{0};
  std::array<std::atomic<int>, kSessionEndCount> ended_{};
};

// The steps run in order on one host, and each row gives running totals and not what its step
// added. A start that fails counts both as a start and as an end. By the last row every start has
// its end: 3 + 2 + 1 + 1 + 1 makes 8.
TEST(SessionEvents, EveryStartIsToldAndEveryEndWithWhyItEnded) {
  RecordedSessionEvents events;
  HeadlessHost host(kBudgetDefinition, {}, &events);
  ManualClock& clock = host.clock();
  const Clock::time_point t0 = clock.Now();
  bool fail_next = true;
  host.hooks().on_create = [&fail_next](TTestPage&) {
    // exchange returns the old flag and clears it in one go, so only the first page created throws
    // and the later steps start normally.
    if (std::exchange(fail_next, false)) throw Error("cannot start");
  };
  struct Step {
    const char* name;
    std::function<void()> act;
    int started;                              // in all, so far
    std::array<int, kSessionEndCount> ended;  // expired, reset, evicted, drain, start_failed
  };
  const Step kSteps[] = {
      {"a start that throws", [&] { host.Start(); }, 1, {0, 0, 0, 0, 1}},
      {"a fourth never-posted start from one address",
       [&] {
         // The fourth start goes past the budget of 3 and ends the first of these sessions. The
         // three that are left never post and are what the expiry step finds.
         for (int i = 0; i < 4; ++i) StartFrom(host, "192.0.2.1");
       },
       5,
       {0, 0, 1, 0, 1}},
      {"the first expiry pass past a minute",
       [&] {
         // The clock has not moved so far, so the three sessions date from t0 and are exactly one
         // minute old at this pass. The ends are told on the expiry thread, hence the wait before
         // the counts are compared.
         clock.Advance(t0 + 60s - clock.Now());
         ASSERT_TRUE(WaitFor([&] { return host.manager().ExpiryPasses() >= 1; }));
       },
       5,
       {3, 0, 1, 0, 1}},
      {"Reset Sessions",
       [&] {
         host.StartSession();
         host.StartSession();
         EXPECT_EQ(host.manager().ResetSessions(), 2u);
       },
       7,
       {3, 2, 1, 0, 1}},
      {"the end of all at shutdown",
       [&] {
         host.StartSession();
         host.manager().EndAll();
       },
       8,
       {3, 2, 1, 1, 1}},
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.name);
    step.act();
    EXPECT_EQ(events.Started(), step.started);
    EXPECT_EQ(events.Ended(), step.ended);
  }
}

}  // namespace
}  // namespace acesso
