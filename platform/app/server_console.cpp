/*
 * Runs the operator's console around a server that the window's constructor has already started.
 * One loop takes the events other threads have queued, the pending signals and the view's next
 * command, acts on them, then shows the updated status. The session and byte counters on show are
 * built up from events, while a drain asks the server itself how many sessions are left. Leaving
 * the loop does not stop the server; the window's destructor does.
 */
#include "platform/app/server_console.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "platform/app/console_view.h"
#include "platform/app/desktop.h"
#include "platform/app/drain_report.h"
#include "platform/app/signals.h"

namespace acesso {

TFormIWMain* FormIWMain = nullptr;

namespace {

// How long one turn of the loop waits for news from other threads; bounds the latency of
// keys and signals.
constexpr std::chrono::milliseconds kLoopWait{50};
// How often the program's housekeeping runs.
constexpr std::chrono::seconds kTidyEvery{1};

// Log events go straight to the view; the other kinds only change `status`, which the operator
// sees at the next Show.
void Apply(const ConsoleEvent& event, ConsoleView& view, ConsoleStatus& status) {
  switch (event.kind) {
    case ConsoleEvent::Kind::kLog:
      view.AddLogLine(event.text);
      break;
    case ConsoleEvent::Kind::kSessionStarted:
      status.active_sessions += static_cast<std::int64_t>(event.count);
      break;
    case ConsoleEvent::Kind::kSessionEnded:
      // Held at zero, so that ends counted beyond the starts cannot show a negative number: 2
      // active and 3 ended gives 0.
      status.active_sessions = std::max<std::int64_t>(
          0, status.active_sessions - static_cast<std::int64_t>(event.count));
      break;
    case ConsoleEvent::Kind::kBytesSent:
      status.sent_bytes += event.count;
      break;
  }
}

}  // namespace

// The server is given a reference to clock_, which is declared before server_ and so is built
// first and destroyed last.
TFormIWMain::TFormIWMain()
    : server_(std::make_unique<TIWStandAloneServer>(Application->Registry(), Application->ExeName(),
                                                    Application->Log(), clock_,
                                                    Application->Overrides())) {}

TFormIWMain::~TFormIWMain() {
  server_.reset();
  // Cleared only when it still points at this window, so that the pointer to another one is left
  // alone.
  if (FormIWMain == this) FormIWMain = nullptr;
}

void TFormIWMain::Run() {
  LogQueue& log = Application->Log();
  const std::unique_ptr<ConsoleView> view =
      Application->TerminalConsole() ? MakeTerminalConsole() : MakePlainConsole();
  // Read once: the server has started by now, so its port no longer changes.
  const std::string url = server_->StartURL();
  ConsoleStatus status{Application->Title() + " Server", url, 0, 0};
  Desktop desktop;
  std::optional<DrainReport> drain;
  Clock::time_point next_tidy = clock_.Now();

  for (;;) {
    for (const ConsoleEvent& event : log.Drain(kLoopWait)) Apply(event, *view, status);
    const SignalRequests signals = TakeSignalRequests();
    const ConsoleCommand command = view->Poll();
    // Shutdown wins over whatever else was asked in the same turn; those requests have already
    // been taken and are dropped.
    if (signals.shutdown || command == ConsoleCommand::kShutdown) break;
    if (signals.reset_sessions || command == ConsoleCommand::kResetSessions) {
      const std::size_t ended = server_->ResetSessions();
      // active_sessions is not reset here, because only session events change it.
      status.sent_bytes = 0;
      log.Log("Reset Sessions: " + std::to_string(ended) + " ended");
    }
    if (signals.reopen_logs) {
      if (const auto& reopen = Application->Overrides().reopen_logs) reopen();
    }
    // Once `drain` is set, further requests do nothing, so the start line is logged a single time.
    if ((signals.drain || command == ConsoleCommand::kDrain) && !drain) {
      server_->Drain();
      status.draining = true;
      log.Log(drain.emplace().Started(server_->SessionCount(), clock_.Now()));
    }
    if (drain) {
      const std::size_t left = server_->SessionCount();
      if (auto line = drain->Update(left, clock_.Now())) log.Log(*line);
      if (left == 0) break;  // the shutdown, as if asked for
    }
    if (command == ConsoleCommand::kExecute) {
      if (auto error = desktop.OpenUrl(url)) log.Log("Execute: " + *error);
    }
    if (command == ConsoleCommand::kCopyStartUrl) {
      view->CopyThroughTerminal(url);
      desktop.CopyToClipboard(url);
      log.Log("Start URL copied: " + url);
    }
    desktop.Reap();
    if (clock_.Now() >= next_tidy) {
      if (const auto& tidy = Application->Overrides().tidy) tidy();
      // Counted from the end of the pass, so a slow one delays the next instead of causing a run
      // of late ones.
      next_tidy = clock_.Now() + kTidyEvery;
    }
    view->Show(status);
  }
}

}  // namespace acesso
