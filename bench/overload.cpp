#include "bench/overload.h"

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
  }
  return "?";
}

OverloadRun RunOverload(Attack attack, NormalFlow flow, const OverloadSettings& settings) {
  OverloadRun run;
  std::exception_ptr attack_error;
  {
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
    }
    run.normal = RunLoad(NormalOptions(flow, settings));
  }
  if (attack_error) std::rethrow_exception(attack_error);
  return run;
}

}  // namespace acesso::bench
