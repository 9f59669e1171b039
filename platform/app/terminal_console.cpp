/*
 * Runs the console on a curses screen with a server tab and a log tab, and turns key presses into
 * console commands. Log lines, tab switches and scrolling only change state and set dirty_; the
 * screen is painted when the next Show() finds that flag set or a status that differs from the one
 * last drawn. So a caller has to keep calling both Poll() and Show() for keys to take visible
 * effect.
 */
#include <curses.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <string_view>

#include "platform/app/console_view.h"
#include "platform/app/desktop.h"

namespace acesso {

namespace {

constexpr std::size_t kMaxLogLines = 2000;
constexpr std::string_view kKeyBar =
    "F9 Execute  C Copy Start URL  R Reset Sessions  D Drain  Q Shutdown  Tab Server/Log";

enum class Tab { kServer, kLog };

class TerminalConsole final : public ConsoleView {
 public:
  TerminalConsole() {
    initscr();
    cbreak();  // Ctrl-C stays a signal, which means Shutdown
    noecho();
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    curs_set(0);
  }
  ~TerminalConsole() override { endwin(); }

  void AddLogLine(const std::string& line) override {
    if (line.empty()) return;
    log_.push_back(line);
    if (log_.size() > kMaxLogLines) log_.pop_front();
    dirty_ = true;
  }

  void Show(const ConsoleStatus& status) override {
    if (!dirty_ && status.active_sessions == shown_.active_sessions &&
        status.sent_bytes == shown_.sent_bytes && status.draining == shown_.draining &&
        status.title == shown_.title && status.start_url == shown_.start_url) {
      return;
    }
    // Compared before shown_ is overwritten, so the window title is sent only when it changes;
    // Draw() then reads the new shown_.
    if (status.title != shown_.title) SetWindowTitle(status.title);
    shown_ = status;
    dirty_ = false;
    Draw();
  }

  // Reads waiting keys until one maps to a command; keys typed after it stay queued for the next
  // call. Navigation keys are handled here and reading goes on.
  ConsoleCommand Poll() override {
    if (TerminalGone()) return ConsoleCommand::kShutdown;
    for (int key = getch(); key != ERR; key = getch()) {
      switch (key) {
        case KEY_F(9):
        case 'e':
        case 'E':
          return ConsoleCommand::kExecute;
        case 'c':
        case 'C':
          return ConsoleCommand::kCopyStartUrl;
        case 'r':
        case 'R':
          return ConsoleCommand::kResetSessions;
        case 'd':
        case 'D':
          return ConsoleCommand::kDrain;
        case 'q':
        case 'Q':
        case KEY_F(10):
          return ConsoleCommand::kShutdown;
        case '\t':
        case KEY_LEFT:
        case KEY_RIGHT:
          tab_ = tab_ == Tab::kServer ? Tab::kLog : Tab::kServer;
          scroll_ = 0;
          dirty_ = true;
          break;
        case KEY_UP:
        case KEY_PPAGE:
          // A page moves one line less than the window shows, so one line stays in view. No upper
          // bound is applied here; Draw() clamps scroll_ to the log's length.
          scroll_ += key == KEY_UP ? 1 : std::max(1, LogRows() - 1);
          dirty_ = true;
          break;
        case KEY_DOWN:
        case KEY_NPAGE:
          scroll_ -= key == KEY_DOWN ? 1 : std::max(1, LogRows() - 1);
          scroll_ = std::max(scroll_, 0);
          dirty_ = true;
          break;
        case KEY_RESIZE:
          dirty_ = true;
          break;
        default:
          break;
      }
    }
    return ConsoleCommand::kNone;
  }

  void CopyThroughTerminal(const std::string& text) override {
    const std::string osc = Osc52Copy(text);
    std::fwrite(osc.data(), 1, osc.size(), stdout);
    std::fflush(stdout);
  }

 private:
  // A closed terminal window hangs the terminal up: that is the window being closed.
  static bool TerminalGone() {
    // A zero timeout makes this a check that does not block. poll() reports hang-up and error
    // conditions even though only POLLIN is asked for.
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    return poll(&fd, 1, 0) > 0 && (fd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
  }

  static void SetWindowTitle(const std::string& title) {
    std::string osc = "\033]0;" + title + "\a";
    std::fwrite(osc.data(), 1, osc.size(), stdout);
    std::fflush(stdout);
  }

  // Five rows are not log: title, tabs, rule, a blank one and the key bar. With 24 rows, 19
  // remain, from row 3 to 21.
  static int LogRows() { return std::max(1, LINES - 5); }

  static void Line(int row, int col, std::string_view text) {
    // The col check also keeps COLS - col positive, as a negative value cast to size_t would
    // become huge and defeat the clipping.
    if (row < 0 || row >= LINES || col >= COLS) return;
    mvaddnstr(
        row, col, text.data(),
        static_cast<int>(std::min<std::size_t>(text.size(), static_cast<std::size_t>(COLS - col))));
  }

  void Draw() {
    erase();
    attron(A_REVERSE);
    mvhline(0, 0, ' ', COLS);
    const int title_col = std::max(0, (COLS - static_cast<int>(shown_.title.size())) / 2);
    Line(0, title_col, shown_.title);
    attroff(A_REVERSE);

    DrawTab(1, 1, "Server", tab_ == Tab::kServer);
    DrawTab(1, 10, "Log", tab_ == Tab::kLog);
    mvhline(2, 0, ACS_HLINE, COLS);

    if (tab_ == Tab::kServer) {
      Line(4, 2, "Active Sessions: " + std::to_string(shown_.active_sessions));
      Line(5, 2, "Sent: " + std::to_string(shown_.sent_bytes));
      Line(7, 2, "Start URL: " + shown_.start_url);
      if (shown_.draining) Line(9, 2, "Draining: no new sessions; ends when none is left");
    } else {
      const int rows = LogRows();
      const int total = static_cast<int>(log_.size());
      // scroll_ counts back from the newest line. With 100 lines, 19 rows and scroll_ 5, the limit
      // is 81 and first is 76, so indexes 76 to 94 show and the last 5 lines stay hidden.
      scroll_ = std::min(scroll_, std::max(0, total - rows));
      const int first = std::max(0, total - rows - scroll_);
      int row = 3;
      for (auto it = log_.begin() + first; it != log_.end() && row < 3 + rows; ++it) {
        Line(row++, 1, *it);
      }
    }

    attron(A_REVERSE);
    mvhline(LINES - 1, 0, ' ', COLS);
    Line(LINES - 1, 1, kKeyBar);
    attroff(A_REVERSE);
    refresh();
  }

  static void DrawTab(int row, int col, std::string_view name, bool active) {
    if (active) attron(A_REVERSE | A_BOLD);
    Line(row, col, " " + std::string(name) + " ");
    if (active) attroff(A_REVERSE | A_BOLD);
  }

  std::deque<std::string> log_;
  ConsoleStatus shown_;
  Tab tab_ = Tab::kServer;
  int scroll_ = 0;  // log lines hidden below the window
  // Starts true so that the first Show() draws even a status equal to the default one.
  bool dirty_ = true;
};

}  // namespace

std::unique_ptr<ConsoleView> MakeTerminalConsole() { return std::make_unique<TerminalConsole>(); }

}  // namespace acesso
