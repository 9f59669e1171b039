#include "bench/overload.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "platform/core/error.h"

namespace acesso::bench {
namespace {

using namespace std::chrono_literals;

// The attack outlasts the window, so that the normal flow's last requests still meet it.
constexpr auto kAttackTail = 1s;
// A full-speed attacker is bounded by time; the count only guards against a runaway.
constexpr std::uint64_t kAttackMaxRequests = 100'000'000;
// A refused guess is answered after its delay, up to the server's LoginMaxDelayMs (30 s).
constexpr auto kGuessTimeout = 60s;
// Held connections are stopped when the normal flow ends; past this margin they stop anyway.
constexpr auto kHoldMargin = 30s;

LoadOptions NormalOptions(NormalFlow flow, const OverloadSettings& s) {
  LoadOptions o;
  o.host = s.host;
  o.port = s.port;
  o.source = s.normal_address;
  o.scenario = flow == NormalFlow::kVisit ? Scenario::kVisit : Scenario::kLogin;
  o.concurrency = flow == NormalFlow::kVisit ? s.visit_users : s.login_users;
  o.visit_rate = flow == NormalFlow::kVisit ? s.visits_per_s : s.logins_per_s;
  o.threads = 1;
  o.warmup = s.lead;
  o.duration = s.window;
  o.user = s.normal_user;
  o.password = s.normal_password;
  // Each login from an address of its own, as a crowd of users logs in; the visits keep
  // normal_address: the flood and the trickle are measured beside one other client.
  o.spread_sources = flow == NormalFlow::kLogin;
  return o;
}

LoadOptions AttackerOptions(Scenario scenario, int connections, const OverloadSettings& s) {
  LoadOptions o;
  o.host = s.host;
  o.port = s.port;
  o.source = s.attacker_address;
  o.scenario = scenario;
  o.concurrency = connections;
  o.warmup = 0ms;
  o.duration = s.lead + s.window + kAttackTail;
  o.max_requests = kAttackMaxRequests;
  o.user = s.guessed_user;
  o.guess_window = s.throttle_window;
  if (scenario == Scenario::kGuess) o.request_timeout = kGuessTimeout;
  return o;
}

HoldOptions HolderOptions(Attack attack, const OverloadSettings& s) {
  HoldOptions o;
  o.host = s.host;
  o.port = s.port;
  if (attack == Attack::kSlowBody) {
    o.first_source = s.slow_body_source;
    o.addresses = s.slow_body_addresses;
    o.per_address = s.slow_body_per_address;
    o.body_rate = s.slow_body_rate;
  } else {
    const int per_address = std::max(1, s.held_per_address);
    o.first_source = s.held_source;
    o.addresses = std::max(1, (s.held_connections + per_address - 1) / per_address);
    o.per_address = per_address;
    o.connections = s.held_connections;
    o.ramp = s.held_ramp;
  }
  // Stopped once the normal flow is done; this only bounds a run that hangs.
  o.duration = s.hold_wait + s.lead + s.window + kAttackTail + kHoldMargin;
  return o;
}

}  // namespace

std::string_view AttackName(Attack attack) {
  switch (attack) {
    case Attack::kNone:
      return "idle";
    case Attack::kFlood:
      return "flood";
    case Attack::kTrickle:
      return "trickle";
    case Attack::kGuesser:
      return "guesser";
    case Attack::kSlowBody:
      return "slow body";
    case Attack::kHeld:
      return "held";
  }
  return "?";
}

std::optional<Attack> ParseAttack(std::string_view name) {
  for (const Attack a : {Attack::kNone, Attack::kFlood, Attack::kTrickle, Attack::kGuesser,
                         Attack::kSlowBody, Attack::kHeld}) {
    std::string spelled(AttackName(a));
    std::replace(spelled.begin(), spelled.end(), ' ', '-');
    if (spelled == name) return a;
  }
  return std::nullopt;
}

OverloadRun RunOverload(Attack attack, NormalFlow flow, const OverloadSettings& settings) {
  OverloadRun run;
  std::exception_ptr attack_error;
  HoldProgress progress;
  {
    // Joined (and for kSlowBody and kHeld asked to stop) once the normal flow is done.
    std::jthread attacker;
    const auto guarded = [&attack_error](auto body) {
      return [&attack_error, body] {
        try {
          body();
        } catch (...) {
          attack_error = std::current_exception();
        }
      };
    };
    switch (attack) {
      case Attack::kNone:
        break;
      case Attack::kFlood:
        attacker = std::jthread(guarded([&] {
          run.attacker =
              RunLoad(AttackerOptions(Scenario::kStart, settings.flood_connections, settings));
        }));
        break;
      case Attack::kGuesser:
        attacker = std::jthread(guarded([&] {
          run.attacker =
              RunLoad(AttackerOptions(Scenario::kGuess, settings.guesser_connections, settings));
        }));
        break;
      case Attack::kTrickle:
        attacker = std::jthread(guarded([&] {
          TrickleOptions t;
          t.host = settings.host;
          t.port = settings.port;
          t.source = settings.attacker_address;
          t.connections = settings.tricklers;
          t.byte_interval = settings.trickle_interval;
          t.duration = settings.lead + settings.window + kAttackTail;
          run.trickle = RunTrickle(t);
        }));
        break;
      case Attack::kSlowBody:
      case Attack::kHeld: {
        const HoldOptions h = HolderOptions(attack, settings);
        attacker = std::jthread([&run, &attack_error, &progress, h](std::stop_token stop) {
          try {
            run.hold = RunHold(h, stop, &progress);
          } catch (...) {
            attack_error = std::current_exception();
          }
        });
        const int room = h.addresses * h.per_address;
        const int slots = h.connections > 0 ? std::min(h.connections, room) : room;
        const auto started = std::chrono::steady_clock::now();
        while (progress.open.load() < slots &&
               std::chrono::steady_clock::now() - started < settings.hold_wait) {
          std::this_thread::sleep_for(100ms);
        }
        run.hold_wait_s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        run.held_at_start = progress.open.load();
        break;
      }
    }
    run.normal = RunLoad(NormalOptions(flow, settings));
  }
  if (attack_error) std::rethrow_exception(attack_error);
  return run;
}

}  // namespace acesso::bench
