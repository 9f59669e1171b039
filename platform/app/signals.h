#pragma once

namespace acesso {

// What the signals received since the last call ask for.
struct SignalRequests {
  bool shutdown = false;        // SIGINT or SIGTERM
  bool reset_sessions = false;  // SIGHUP
  bool drain = false;           // SIGUSR1
  bool reopen_logs = false;     // SIGUSR2: the program's log files were rotated
};

// Installs the handlers for SIGINT, SIGTERM, SIGHUP, SIGUSR1 and SIGUSR2, which only set
// flags, and ignores SIGPIPE so that a closed peer is an error code, not the end of the
// process.
void InstallSignalHandlers();
// Takes the pending requests and clears them; the console's loop polls this.
SignalRequests TakeSignalRequests();

}  // namespace acesso
