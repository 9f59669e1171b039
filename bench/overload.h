#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bench/load_driver.h"

namespace acesso::bench {

// What comes from the attacker's address while the normal flow is measured.
enum class Attack {
  kNone,     // nothing: the normal flow's idle figures
  kFlood,    // session starts (GET "/") at full speed over many connections
  kTrickle,  // thousands of connections each sending a header byte every few seconds
  // one client address posting wrong passwords for an existing user through the login form,
  // over guesser_connections connections at once
  kGuesser,
};
std::string_view AttackName(Attack attack);

// The visitors measured beside an attack, at a steady rate.
enum class NormalFlow {
  kVisit,  // a browser's first visit: start, measuring post, the login page
  kLogin,  // start, measuring post, "Entrar" with the right password, "Voltar"
};

struct OverloadSettings {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  // Any 127.x address reaches the loopback server; the server knows clients by address. The
  // visits of kVisit come from normal_address, each login of kLogin from the next address of
  // 127.1.0.0/16 (LoadOptions::spread_sources).
  std::string attacker_address = "127.0.0.2", normal_address = "127.0.0.3";
  std::chrono::milliseconds window{60'000};  // the normal flow's counted time
  std::chrono::milliseconds lead{2'000};     // the attack runs this long before the window
  int flood_connections = 256;
  int tricklers = 4'300;
  std::chrono::milliseconds trickle_interval{5'000};
  int visit_users = 4;
  // Every visit's session outlives the run (it has posted, so it lives its time-out): over
  // lead + window the flow stays below the server's sessions per address.
  double visits_per_s = 10;
  int login_users = 2;
  double logins_per_s = 4;
  std::string normal_user, normal_password;  // kLogin
  std::string guessed_user;                  // the guesser's target, another user
  int guesser_connections = 1;
  // The server's login throttle window: the guesser's checked answers are counted per window.
  std::chrono::milliseconds throttle_window{60'000};
};

struct OverloadRun {
  LoadResult normal;
  std::optional<LoadResult> attacker;    // kFlood, kGuesser
  std::optional<TrickleResult> trickle;  // kTrickle
};

// Runs `flow` against the server on `settings.port` for lead + window, beside `attack` from
// the attacker's address, which starts `lead` before the counted window and lasts past it.
// The server is the caller's. Throws Error when a driver cannot run.
OverloadRun RunOverload(Attack attack, NormalFlow flow, const OverloadSettings& settings);

}  // namespace acesso::bench
