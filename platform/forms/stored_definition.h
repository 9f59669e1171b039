#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

// Helpers for property setters: each throws Error naming the setting and the file position
// when the value has the wrong kind or range.
bool AsBool(const StoredSetting& s, const StoredObject& where);
int AsInt(const StoredSetting& s, const StoredObject& where, int min, int max);
const std::string& AsText(const StoredSetting& s, const StoredObject& where);
const std::vector<std::string>& AsSet(const StoredSetting& s, const StoredObject& where);
// Error for a setting that the object's class does not have.
[[noreturn]] void ThrowUnknownSetting(const StoredSetting& s, const StoredObject& where);

}  // namespace acesso
