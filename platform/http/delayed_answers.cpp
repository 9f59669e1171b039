/*
 * Counts the answers being held back, in all and per client, under one mutex. TryTake raises the
 * counts and hands out a move-only Place; releasing that Place, by hand, by destruction or by
 * assigning over it, lowers them again through GiveBack. Close refuses new places only, so those
 * already held still come back afterwards.
 */
#include "platform/http/delayed_answers.h"

#include <cassert>
#include <utility>

namespace acesso {

DelayedAnswers::Place::Place(Place&& other) noexcept
    : answers_(std::exchange(other.answers_, nullptr)), client_(other.client_) {}

DelayedAnswers::Place& DelayedAnswers::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    // The place held so far goes back first; overwriting it without this would leave its count
    // raised for good.
    Release();
    answers_ = std::exchange(other.answers_, nullptr);
    client_ = other.client_;
  }
  return *this;
}

void DelayedAnswers::Place::Release() noexcept {
  // Emptied before the count drops, so a second Release, or the destructor after one, does
  // nothing.
  if (DelayedAnswers* answers = std::exchange(answers_, nullptr)) answers->GiveBack(client_);
}

DelayedAnswers::DelayedAnswers(std::size_t max_waiting, std::size_t max_per_address)
    : max_waiting_(max_waiting), max_per_address_(max_per_address) {}

std::optional<DelayedAnswers::Place> DelayedAnswers::TryTake(std::uint32_t client) {
  MutexLock lock(mu_);
  if (closed_ || waiting_ >= max_waiting_) return std::nullopt;
  if (max_per_address_ != 0) {
    // A new client starts here with a count of 0, which passes the check below because the cap is
    // at least 1, so a refusal leaves no zero entry behind.
    std::size_t& mine = per_address_[client];
    if (mine >= max_per_address_) return std::nullopt;
    ++mine;
  }
  ++waiting_;
  return Place(*this, client);
}

void DelayedAnswers::GiveBack(std::uint32_t client) noexcept {
  MutexLock lock(mu_);
  assert(waiting_ > 0);
  --waiting_;
  if (max_per_address_ == 0) return;
  const auto it = per_address_.find(client);
  assert(it != per_address_.end() && it->second > 0);
  if (it == per_address_.end()) return;
  if (--it->second == 0) per_address_.erase(it);
}

void DelayedAnswers::Close() {
  MutexLock lock(mu_);
  closed_ = true;
}

std::size_t DelayedAnswers::Waiting() const {
  MutexLock lock(mu_);
  return waiting_;
}

}  // namespace acesso
