#pragma once

#include <memory>

#include "platform/app/application.h"
#include "platform/app/standalone_server.h"
#include "platform/core/clock.h"

namespace acesso {

// The server console: constructing it starts the standalone server (controller, listener,
// start lines); Run() shows the console and serves its commands until Shutdown; destroying
// it shuts the server down. Main thread only.
//
// Commands: F9 or E Execute (opens the start URL with xdg-open), C Copy Start URL,
// R Reset Sessions, D Drain (no new session; Shutdown once no live one is left), Q or F10
// Shutdown; Tab switches between the Server and Log tabs. In both modes SIGINT and SIGTERM
// are Shutdown, SIGHUP is Reset Sessions, SIGUSR1 is Drain and SIGUSR2 reopens the program's
// log files (ServerOverrides::reopen_logs); a terminal that goes away (its window closed) is
// Shutdown.
class TFormIWMain final : public TForm {
 public:
  // Starts the server for Application's executable from Application's registry, logging to
  // Application's queue. Throws Error as TIWStandAloneServer does.
  TFormIWMain();
  ~TFormIWMain() override;

  void Run() override;
  TIWStandAloneServer& Server() { return *server_; }

 private:
  SteadyClock clock_;
  std::unique_ptr<TIWStandAloneServer> server_;
};

// The console window once created; owned by Application.
extern TFormIWMain* FormIWMain;  // NOLINT(readability-identifier-naming): the platform's name

}  // namespace acesso
