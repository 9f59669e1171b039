#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "platform/core/enums.h"

namespace acesso {

// One value of a stored definition: a Boolean, an integer, a text (also enumerations,
// colours and handler names) or a set of names.
using StoredValue = std::variant<bool, std::int64_t, std::string, std::vector<std::string>>;

struct StoredSetting {
  std::string name;  // dotted for nested settings: "Font.Size", "Compression.Enabled"
  StoredValue value;
  int line = 0;  // where it stands in its file, for messages
};

// One object of a stored definition: its object name, class name, settings in the order in
// which they stand in the file, and its child objects (a page's controls) in their order.
struct StoredObject {
  std::string name;
  std::string class_name;
  std::vector<StoredSetting> settings;
  std::vector<StoredObject> children;
  std::string origin;  // file name, for messages
  int line = 1;        // where the object starts in its file
};

// Parses a definition file (TOML):
//   name = "frmLogin"          object name
//   class = "TfrmLogin"        class name
//   Width = 496                settings, in file order; dotted keys for nested settings
//   [[controls]]               child objects, each with its own name, class and settings
// Throws Error("<origin>:<line>: <what>") for bad TOML, a missing name or class, or a value
// of a kind that no setting takes.
StoredObject ParseStoredDefinition(std::string_view text, std::string_view origin);

// Parses a definition that holds only design-time values (OldCreateOrder, Height, Width) of an
// object of class `class_name`. Throws Error for any other setting or class.
StoredObject CheckDesignTimeDefinition(std::string_view text, std::string_view origin,
                                       std::string_view class_name);

// Errors of a definition: Error("<origin>:<line>: <what>").
[[noreturn]] void FailAt(std::string_view origin, int line, const std::string& what);
// The same at the position of setting `s` of `where`.
[[noreturn]] void FailAt(const StoredSetting& s, const StoredObject& where,
                         const std::string& what);

// Helpers for property setters: each throws Error naming the setting and the file position
// when the value has the wrong kind or range.
bool AsBool(const StoredSetting& s, const StoredObject& where);
int AsInt(const StoredSetting& s, const StoredObject& where, int min, int max);
const std::string& AsText(const StoredSetting& s, const StoredObject& where);
const std::vector<std::string>& AsSet(const StoredSetting& s, const StoredObject& where);
// Error for a setting that the object's class does not have.
[[noreturn]] void ThrowUnknownSetting(const StoredSetting& s, const StoredObject& where);

// Parsers of stored values for setting tables. Each reads one setting's value and throws
// Error at its position for a value of the wrong kind, range or name.
struct BoolValue {
  bool operator()(const StoredSetting& s, const StoredObject& where) const {
    return AsBool(s, where);
  }
};
struct IntValue {
  int min, max;
  int operator()(const StoredSetting& s, const StoredObject& where) const {
    return AsInt(s, where, min, max);
  }
};
struct TextValue {
  const std::string& operator()(const StoredSetting& s, const StoredObject& where) const {
    return AsText(s, where);
  }
};
// One name of `names`, as its enumerator: "setting Cursor cannot be crPointer".
template <class E, std::size_t N>
struct EnumValue {
  const std::array<EnumName<E>, N>& names;
  E operator()(const StoredSetting& s, const StoredObject& where) const {
    const std::string& text = AsText(s, where);
    const std::optional<E> value = EnumFromName(names, text);
    if (!value) FailAt(s, where, "setting " + s.name + " cannot be " + text);
    return *value;
  }
};
template <class E, std::size_t N>
EnumValue(const std::array<EnumName<E>, N>&) -> EnumValue<E, N>;
// A set of names of `names`, as a bit set. An unknown member fails with "setting <name>",
// then `unknown`, then the member: `unknown` = " cannot hold " or ": unknown font style ".
template <class E, std::size_t N>
struct SetValue {
  const std::array<EnumName<E>, N>& names;
  std::string_view unknown;
  EnumSet<E> operator()(const StoredSetting& s, const StoredObject& where) const {
    EnumSet<E> set;
    for (const std::string& member : AsSet(s, where)) {
      const std::optional<E> value = EnumFromName(names, member);
      if (!value) FailAt(s, where, "setting " + s.name + std::string(unknown) + member);
      set.Insert(*value);
    }
    return set;
  }
};
template <class E, std::size_t N>
SetValue(const std::array<EnumName<E>, N>&, std::string_view) -> SetValue<E, N>;
// Only the empty set, for features that the platform does not have.
struct EmptySetValue {
  void operator()(const StoredSetting& s, const StoredObject& where) const {
    if (!AsSet(s, where).empty()) FailAt(s, where, "setting " + s.name + " must be empty");
  }
};

// How a setting reaches an object of class T: the member it sets (or a check of its own) and
// the parser that reads its stored value.
template <class T>
struct SettingEntry {
  std::string_view name;
  std::function<void(T& target, const StoredSetting& s, const StoredObject& where)> apply;
};

// The member of `target` that a chain of member pointers reaches.
template <class T, class Member, class... Rest>
decltype(auto) MemberOf(T& target, Member member, Rest... rest) {
  if constexpr (sizeof...(Rest) == 0) {
    return (target.*member);
  } else {
    return MemberOf(target.*member, rest...);
  }
}

// A chain of member pointers to a nested member: Nested(&TIWControl::Font, &TIWFont::Size).
template <class... Members>
struct MemberPath {
  std::tuple<Members...> members;
  template <class T>
  decltype(auto) Of(T& target) const {
    return std::apply([&](auto... member) -> decltype(auto) { return MemberOf(target, member...); },
                      members);
  }
};
template <class... Members>
MemberPath<Members...> Nested(Members... members) {
  return {{members...}};
}

// A table row that stores what `parse` reads in a member; it becomes the SettingEntry of any
// class that has the member.
template <class Path, class Parser>
struct MemberBinding {
  std::string_view name;
  Path path;
  Parser parse;
  template <class T>
  operator SettingEntry<T>() const {  // NOLINT(google-explicit-constructor)
    return {name, [path = path, parse = parse](T& target, const StoredSetting& s,
                                               const StoredObject& where) {
              path.Of(target) = parse(s, where);
            }};
  }
};
template <class... Members, class Parser>
MemberBinding<MemberPath<Members...>, Parser> Bind(std::string_view name,
                                                   MemberPath<Members...> path, Parser parse) {
  return {name, std::move(path), std::move(parse)};
}
// A plain member; the overload above, more specialised, takes Nested paths.
template <class Member, class Parser>
MemberBinding<MemberPath<Member>, Parser> Bind(std::string_view name, Member member, Parser parse) {
  return {name, MemberPath<Member>{{member}}, std::move(parse)};
}

// A table row for a setting that is accepted and validated but stored nowhere.
template <class Parser>
struct CheckOnly {
  std::string_view name;
  Parser parse;
  template <class T>
  operator SettingEntry<T>() const {  // NOLINT(google-explicit-constructor)
    return {name, [parse = parse](T&, const StoredSetting& s, const StoredObject& where) {
              parse(s, where);
            }};
  }
};
template <class Parser>
CheckOnly<Parser> Check(std::string_view name, Parser parse) {
  return {name, std::move(parse)};
}

// Every setting of a class, each listed once: its name, its member and its parser. Built once
// (a function-local static); lookups are by exact name.
template <class T>
class SettingTable {
 public:
  SettingTable(std::initializer_list<SettingEntry<T>> entries) : entries_(entries) {}

  // Applies `s` to `target` and returns true; false when the table lacks its name (a base
  // class's table may have it). Throws Error as the entry's parser does.
  bool TryApply(T& target, const StoredSetting& s, const StoredObject& where) const {
    for (const SettingEntry<T>& entry : entries_) {
      if (entry.name == s.name) {
        entry.apply(target, s, where);
        return true;
      }
    }
    return false;
  }
  // As TryApply, and throws ThrowUnknownSetting's Error when the table lacks the name.
  void Apply(T& target, const StoredSetting& s, const StoredObject& where) const {
    if (!TryApply(target, s, where)) ThrowUnknownSetting(s, where);
  }

 private:
  std::vector<SettingEntry<T>> entries_;
};

}  // namespace acesso
