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
  // many client addresses, each with many connections sending a POST body just above the
  // server's minimum rate, cut by the server's total deadline and connecting again
  kSlowBody,
  // a crowd of connections that send nothing, spread over the client addresses they need
  kHeld,
};
std::string_view AttackName(Attack attack);
// The attack named as AttackName() names it, with "-" for a blank ("slow-body").
std::optional<Attack> ParseAttack(std::string_view name);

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
  // kSlowBody: slow_body_addresses addresses from slow_body_source on, each with
  // slow_body_per_address connections (under the server's 256 per address), every body at
  // slow_body_rate bytes/s on average (the server's floor is 500).
  std::string slow_body_source = "127.4.0.1";
  int slow_body_addresses = 40;
  int slow_body_per_address = 200;
  double slow_body_rate = 600;
  // kHeld: held_connections silent connections, held_per_address from each address from
  // held_source on, their first connects spread over held_ramp.
  std::string held_source = "127.5.0.1";
  int held_connections = 100'000;
  int held_per_address = 250;
  std::chrono::milliseconds held_ramp{10'000};
  // kSlowBody, kHeld: the normal flow starts once every connection is held, or after this.
  std::chrono::milliseconds hold_wait{60'000};
};

struct OverloadRun {
  LoadResult normal;
  std::optional<LoadResult> attacker;    // kFlood, kGuesser
  std::optional<TrickleResult> trickle;  // kTrickle
  std::optional<HoldResult> hold;        // kSlowBody, kHeld
  // kSlowBody, kHeld: seconds from the attack's start to the normal flow's, and the
  // connections held then.
  double hold_wait_s = 0;
  int held_at_start = 0;
};

// Runs `flow` against the server on `settings.port` for lead + window, beside `attack` from
// the attacker's address, which starts `lead` before the counted window and lasts past it.
// kSlowBody and kHeld come from their own addresses, and the flow starts once their
// connections are all held (at most hold_wait). The server is the caller's. Throws Error
// when a driver cannot run.
OverloadRun RunOverload(Attack attack, NormalFlow flow, const OverloadSettings& settings);

}  // namespace acesso::bench
