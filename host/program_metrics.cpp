/*
 * Counts login results and times password verifications beside the platform's server metrics.
 * Request records arrive through Observe and verification times through PasswordVerified, while
 * Collectables hands all the sources to the scrape.
 */
#include "host/program_metrics.h"

#include <string>
#include <string_view>

#include "pages/untLogin.h"

namespace acesso {
namespace {

// A result's index here is also its counter's index in logins_, so the size must match that array.
constexpr std::array<std::string_view, 4> kLoginResults = {
    login_note::kAccepted, login_note::kRefused, login_note::kThrottled, login_note::kError};
// Around one Argon2id verification on a quiet machine (tens of milliseconds) and up to a
// login that waited its turn behind a burst.
const std::vector<double> kVerifyBuckets = {0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};

}  // namespace

ProgramMetrics::ProgramMetrics()
    : registry_(std::make_shared<prometheus::Registry>()),
      password_verify_(std::make_shared<DurationHistogram>(
          "acesso_password_verify_seconds",
          "Time of each password verification, its wait for a hashing place included, in "
          "seconds.",
          kVerifyBuckets)) {
  auto& logins = prometheus::BuildCounter()
                     .Name("acesso_logins_total")
                     .Help("Logins tried with Entrar, by result.")
                     .Register(*registry_);
  for (std::size_t i = 0; i < kLoginResults.size(); ++i) {
    // Adding all four now makes each result appear as 0 before its first login. The registry owns
    // the counters; these pointers rely on registry_.
    logins_[i] = &logins.Add({{"result", std::string(kLoginResults[i])}});
  }
}

void ProgramMetrics::Observe(const RequestRecord& record) noexcept {
  server_.Observe(record);
  // Requests without this field are not logins, and an unlisted result increments nothing.
  if (const std::string* result = record.note.Field(kLoginNoteField)) {
    for (std::size_t i = 0; i < kLoginResults.size(); ++i) {
      if (*result == kLoginResults[i]) logins_[i]->Increment();
    }
  }
}

void ProgramMetrics::PasswordVerified(std::chrono::nanoseconds took) noexcept {
  password_verify_->Observe(took);
}

std::vector<std::weak_ptr<prometheus::Collectable>> ProgramMetrics::Collectables() const {
  std::vector<std::weak_ptr<prometheus::Collectable>> all = server_.Collectables();
  // The login counters come along inside registry_; a metric kept outside it must be listed here.
  all.insert(all.end(), {registry_, password_verify_});
  return all;
}

}  // namespace acesso
