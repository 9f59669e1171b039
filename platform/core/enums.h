#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace acesso {

// One enumerator and the name under which definitions store it ("brIE", "crAuto").
template <class E>
struct EnumName {
  std::string_view name;
  E value;
};

// The enumerator stored as `name`, or nullopt when the table has no such name.
template <class E, std::size_t N>
constexpr std::optional<E> EnumFromName(const std::array<EnumName<E>, N>& names,
                                        std::string_view name) {
  for (const EnumName<E>& entry : names) {
    if (entry.name == name) return entry.value;
  }
  return std::nullopt;
}

// The stored name of `value`; empty when the table does not name it.
template <class E, std::size_t N>
constexpr std::string_view NameOfEnum(const std::array<EnumName<E>, N>& names, E value) {
  for (const EnumName<E>& entry : names) {
    if (entry.value == value) return entry.name;
  }
  return {};
}

// A set of enumerators of E (each below 32) as one bit mask, for set-valued settings that
// are read on every request.
template <class E>
class EnumSet {
 public:
  constexpr EnumSet() = default;
  constexpr EnumSet(std::initializer_list<E> members) {
    for (const E member : members) Insert(member);
  }

  constexpr void Insert(E member) { bits_ |= Bit(member); }
  constexpr bool Contains(E member) const { return (bits_ & Bit(member)) != 0; }
  constexpr bool Empty() const { return bits_ == 0; }
  friend constexpr bool operator==(EnumSet a, EnumSet b) = default;

 private:
  static constexpr std::uint32_t Bit(E member) {
    const auto index = static_cast<std::uint32_t>(member);
    assert(index < 32);
    return std::uint32_t{1} << index;
  }

  std::uint32_t bits_ = 0;
};

}  // namespace acesso
