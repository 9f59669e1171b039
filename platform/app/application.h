#pragma once

#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/app/standalone_server.h"
#include "platform/core/log_queue.h"
#include "platform/forms/program_registry.h"

namespace acesso {

// A window of the application: the first one created is the main window, whose loop Run()
// runs and whose destruction ends the program.
class TForm {
 public:
  virtual ~TForm() = default;
  // Shows the window and runs its message loop until it is closed.
  virtual void Run() = 0;
};

// The application object: start hooks, the main window and its loop, the log that every
// thread posts to, and the error report of a failed start.
class TApplication {
 public:
  // Runs the start hooks: reads the program's own path, picks the console mode (terminal UI
  // when standard input and output are terminals and no log of the overrides takes standard
  // output, else plain), installs the signal handlers. Throws Error.
  void Initialize();
  // Constructs the main window of class F (F derives from TForm) and stores a non-owning
  // pointer to it in `reference`; the application owns it. Errors of F's constructor
  // propagate, with everything that F had created already destroyed.
  template <class F>
  void CreateForm(F*& reference) {
    auto form = std::make_unique<F>();
    reference = form.get();
    main_form_ = std::move(form);
  }
  // Runs the main window's loop, then destroys the window (the shutdown) and runs the
  // overrides' on_shutdown. Throws Error when no window was created.
  void Run();
  // Reports a failed start: destroys what of the window was created and runs on_shutdown,
  // then log lines not yet shown go to standard output, then "Application Error: <message>"
  // to standard error. Returns the exit status, 1.
  int ShowException(const std::exception& error);

  // The queue through which every thread reaches the console; it belongs to the main thread.
  LogQueue& Log() { return log_; }
  // The program's registry, which the start-up fronts (SetAsMainForm,
  // SetServerControllerClass) filled during module initialisation; the main window hands
  // it to the server. Fill the rest before CreateForm.
  ProgramRegistry& Registry();
  // True when the console is the terminal UI (both standard streams are terminals).
  bool TerminalConsole() const { return terminal_console_; }
  // The running executable.
  const std::filesystem::path& ExeName() const { return exe_name_; }
  // What the command line sets over port.ini and the stored definition; set before
  // CreateForm, read by the main window.
  void SetServerOverrides(ServerOverrides overrides) { overrides_ = std::move(overrides); }
  const ServerOverrides& Overrides() const { return overrides_; }
  // The program directory: the overrides' one, else the executable's directory.
  std::filesystem::path ProgramDirectory() const {
    return overrides_.program_dir.empty() ? exe_name_.parent_path() : overrides_.program_dir;
  }
  // The executable's file name up to its first ".", capitalised: "Acesso".
  std::string Title() const;

 private:
  void PrintPendingLog();

  LogQueue log_;
  bool terminal_console_ = false;
  std::filesystem::path exe_name_;
  ServerOverrides overrides_;
  std::unique_ptr<TForm> main_form_;
};

// The process-wide application object, reached as `Application->Initialize()`. The handle
// is constant-initialised and the object is created on first use, so it is safe to use
// from any module's initialisation.
class TApplicationHandle {
 public:
  TApplication* operator->() const { return &Get(); }
  TApplication& operator*() const { return Get(); }

 private:
  static TApplication& Get();
};
// NOLINTNEXTLINE(readability-identifier-naming): the platform's name
inline constexpr TApplicationHandle Application{};

}  // namespace acesso
