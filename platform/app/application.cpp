#include "platform/app/application.h"

#include <clocale>
#include <cstdio>

#include "platform/app/console_view.h"
#include "platform/app/program_info.h"
#include "platform/app/signals.h"
#include "platform/core/error.h"
#include "platform/core/ids.h"

namespace acesso {

TApplication& TApplicationHandle::Get() {
  static TApplication application;
  return application;
}

ProgramRegistry& TApplication::Registry() { return ProgramRegistry::Program(); }

void TApplication::Initialize() {
  exe_name_ = ProgramPath();
  terminal_console_ = ConsoleIsTerminal() && !overrides_.stdout_taken;
  if (terminal_console_) {
    // So that curses writes UTF-8 log text as text. No other thread runs yet.
    std::setlocale(LC_ALL, "");  // NOLINT(concurrency-mt-unsafe)
  }
  InstallSignalHandlers();
  EnsureSodium();
}

void TApplication::Run() {
  if (main_form_ == nullptr) throw Error("The application has no main window.");
  try {
    main_form_->Run();
  } catch (...) {
    main_form_.reset();
    throw;
  }
  main_form_.reset();
  if (overrides_.on_shutdown) overrides_.on_shutdown();
  // Lines logged while shutting down come after the console has gone; plain mode prints them.
  if (!terminal_console_) PrintPendingLog();
}

int TApplication::ShowException(const std::exception& error) {
  main_form_.reset();
  if (overrides_.on_shutdown) overrides_.on_shutdown();
  PrintPendingLog();
  std::fprintf(stderr, "Application Error: %s\n", error.what());
  std::fflush(stderr);
  return 1;
}

std::string TApplication::Title() const { return ApplicationTitle(exe_name_.filename().string()); }

void TApplication::PrintPendingLog() {
  const auto plain = MakePlainConsole();
  for (const ConsoleEvent& event : log_.Drain(std::chrono::milliseconds(0))) {
    if (event.kind == ConsoleEvent::Kind::kLog) plain->AddLogLine(event.text);
  }
}

}  // namespace acesso
