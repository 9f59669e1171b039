#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "platform/core/mutex.h"

namespace acesso {

// The budget of answers that must not go before a time (a throttled login's): each waits on
// its connection's I/O thread, holding the connection's descriptor but no place among the
// live connections. At most `max_waiting` wait at once, and at most `max_per_address` for one
// client address, so that a few addresses throttled at length cannot take every place from
// the others.
class DelayedAnswers {
 public:
  // One waiting answer's place, given back when it is destroyed or reset. Movable, so that
  // it travels with its connection; an empty one gives back nothing.
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept;
    Place& operator=(Place&& other) noexcept;
    ~Place() { Release(); }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    void Release() noexcept;
    bool Held() const { return answers_ != nullptr; }

   private:
    friend class DelayedAnswers;
    Place(DelayedAnswers& answers, std::uint32_t client) : answers_(&answers), client_(client) {}
    DelayedAnswers* answers_ = nullptr;  // not owned; nullptr when empty
    std::uint32_t client_ = 0;
  };

  // `max_per_address` 0: no budget per client. It must outlive every place it hands out.
  DelayedAnswers(std::size_t max_waiting, std::size_t max_per_address);
  DelayedAnswers(const DelayedAnswers&) = delete;
  DelayedAnswers& operator=(const DelayedAnswers&) = delete;

  // A place for one more answer to `client` (its IPv4 address, host order); nullopt when
  // max_waiting answers wait already, or max_per_address of that client's, or once closed:
  // the answer then goes at once. Any thread.
  std::optional<Place> TryTake(std::uint32_t client) EXCLUDES(mu_);
  // Refuses every further place (the server stops). Idempotent.
  void Close() EXCLUDES(mu_);
  // Places held right now.
  std::size_t Waiting() const EXCLUDES(mu_);

 private:
  void GiveBack(std::uint32_t client) noexcept EXCLUDES(mu_);

  const std::size_t max_waiting_;
  const std::size_t max_per_address_;
  mutable Mutex mu_;  // a leaf
  std::size_t waiting_ GUARDED_BY(mu_) = 0;
  // Clients with at least one answer waiting; a client leaves with its last one.
  std::unordered_map<std::uint32_t, std::size_t> per_address_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace acesso
