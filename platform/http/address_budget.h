#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "platform/core/mutex.h"

namespace acesso {

class AddressBudget;

// One live connection's place in its client address's budget, given back when the slot is
// released or destroyed. It is movable so that it can travel with its socket (ClientSocket
// holds both): the place is held exactly as long as the descriptor is open, whichever thread
// closes it, the connection thread or one that answers later after that thread went on. An
// empty slot (default, moved from, or of a connection that is not counted) gives back nothing.
class AddressSlot {
 public:
  AddressSlot() = default;
  AddressSlot(AddressSlot&& other) noexcept;
  // Gives back this slot's own place first.
  AddressSlot& operator=(AddressSlot&& other) noexcept;
  ~AddressSlot() { Release(); }
  AddressSlot(const AddressSlot&) = delete;
  AddressSlot& operator=(const AddressSlot&) = delete;

  // Gives the place back now, once; the slot is empty afterwards.
  void Release() noexcept;
  bool Held() const { return budget_ != nullptr; }

 private:
  friend class AddressBudget;
  AddressSlot(AddressBudget& budget, std::uint32_t address) : budget_(&budget), address_(address) {}

  AddressBudget* budget_ = nullptr;  // not owned; nullptr when empty
  std::uint32_t address_ = 0;
};

// Live connections per client IPv4 address, at most `per_address` each. Its mutex is taken
// alone. It must outlive every slot it hands out.
class AddressBudget {
 public:
  explicit AddressBudget(std::size_t per_address) : per_address_(per_address) {}
  AddressBudget(const AddressBudget&) = delete;
  AddressBudget& operator=(const AddressBudget&) = delete;

  // A held slot for one more connection from `address` (host byte order), or nullopt when
  // that address already holds per_address.
  std::optional<AddressSlot> TryTake(std::uint32_t address) EXCLUDES(mu_);
  // Slots held for `address` right now.
  std::size_t Live(std::uint32_t address) const EXCLUDES(mu_);

 private:
  friend class AddressSlot;
  void GiveBack(std::uint32_t address) noexcept EXCLUDES(mu_);

  const std::size_t per_address_;
  mutable Mutex mu_;
  // Addresses holding at least one slot; an address leaves with its last slot.
  std::unordered_map<std::uint32_t, std::size_t> live_ GUARDED_BY(mu_);
};

}  // namespace acesso
