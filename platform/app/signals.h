#pragma once

namespace acesso {

// What the signals received since the last call ask for.
struct SignalRequests {
  bool shutdown = false;        // SIGINT or SIGTERM
  bool reset_sessions = false;  // SIGHUP
  bool drain = false;           // SIGUSR1
};

// Installs the handlers for SIGINT, SIGTERM, SIGHUP and SIGUSR1, which only set flags, and ignores
// SIGPIPE so that a closed peer is an error code, not the end of the process.
void InstallSignalHandlers();
// Takes the pending requests and clears them; the console's loop polls this.
SignalRequests TakeSignalRequests();

}  // namespace acesso
