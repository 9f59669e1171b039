/*
 * Writes log lines to standard output without taking commands, and tells whether both standard
 * streams are terminals.
 */
#include "platform/app/console_view.h"

#include <unistd.h>

#include <cstdio>

namespace acesso {

namespace {

class PlainConsole final : public ConsoleView {
 public:
  void AddLogLine(const std::string& line) override {
    if (line.empty()) return;
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Standard output is fully buffered when it is a pipe or a file, so without the flush lines
    // would sit unseen until the buffer fills.
    std::fflush(stdout);
  }
  void Show(const ConsoleStatus& /*status*/) override {}
  ConsoleCommand Poll() override { return ConsoleCommand::kNone; }
  void CopyThroughTerminal(const std::string& /*text*/) override {}
};

}  // namespace

std::unique_ptr<ConsoleView> MakePlainConsole() { return std::make_unique<PlainConsole>(); }

bool ConsoleIsTerminal() { return isatty(STDIN_FILENO) == 1 && isatty(STDOUT_FILENO) == 1; }

}  // namespace acesso
