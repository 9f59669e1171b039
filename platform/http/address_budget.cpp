/*
 * Counts live connections per address and undoes each count through its slot. TryTake adds one and
 * returns a slot; releasing or destroying that slot calls GiveBack, which subtracts it under the
 * same mutex.
 */
#include "platform/http/address_budget.h"

#include <cassert>
#include <utility>

namespace acesso {

AddressSlot::AddressSlot(AddressSlot&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), address_(other.address_) {}

AddressSlot& AddressSlot::operator=(AddressSlot&& other) noexcept {
  if (this != &other) {
    Release();
    budget_ = std::exchange(other.budget_, nullptr);
    address_ = other.address_;
  }
  return *this;
}

void AddressSlot::Release() noexcept {
  // The pointer is cleared before the call, so a second Release does nothing.
  if (AddressBudget* budget = std::exchange(budget_, nullptr)) budget->GiveBack(address_);
}

std::optional<AddressSlot> AddressBudget::TryTake(std::uint32_t address) {
  MutexLock lock(mu_);
  std::size_t& live = live_[address];
  if (live >= per_address_) {
    // Indexing has just created this entry if the address was new; with a limit of 0 it must go
    // again.
    if (live == 0) live_.erase(address);
    return std::nullopt;
  }
  ++live;
  return AddressSlot(*this, address);
}

std::size_t AddressBudget::Live(std::uint32_t address) const {
  MutexLock lock(mu_);
  const auto it = live_.find(address);
  return it == live_.end() ? 0 : it->second;
}

void AddressBudget::GiveBack(std::uint32_t address) noexcept {
  MutexLock lock(mu_);
  const auto it = live_.find(address);
  assert(it != live_.end() && it->second > 0);
  if (it == live_.end()) return;
  if (--it->second == 0) live_.erase(it);
}

}  // namespace acesso
