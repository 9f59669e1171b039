#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace acesso {

// What the operator asks of the console.
enum class ConsoleCommand { kNone, kExecute, kCopyStartUrl, kResetSessions, kDrain, kShutdown };

// What the console shows besides its log.
struct ConsoleStatus {
  std::string title;      // "acesso Server"
  std::string start_url;  // "http://127.0.0.1:8888/"
  std::int64_t active_sessions = 0;
  std::uint64_t sent_bytes = 0;
  bool draining = false;  // no new session; the server ends once the live ones have
};

// The operator's view of the server. Main thread only.
class ConsoleView {
 public:
  virtual ~ConsoleView() = default;
  // Adds one line to the log; an empty line adds nothing.
  virtual void AddLogLine(const std::string& line) = 0;
  // Shows `status` (the view keeps nothing of it).
  virtual void Show(const ConsoleStatus& status) = 0;
  // The operator's next command, without waiting; kShutdown once the terminal is gone.
  virtual ConsoleCommand Poll() = 0;
  // Asks the terminal itself to copy `text` (OSC 52); the plain view has no terminal.
  virtual void CopyThroughTerminal(const std::string& text) = 0;
};

// Plain mode: every log line on standard output as it comes, flushed; no commands.
std::unique_ptr<ConsoleView> MakePlainConsole();
// The terminal UI (curses) on standard input and output, which must be terminals. Leaves
// curses mode when destroyed.
std::unique_ptr<ConsoleView> MakeTerminalConsole();

// True when standard input and standard output are both terminals.
bool ConsoleIsTerminal();

}  // namespace acesso
