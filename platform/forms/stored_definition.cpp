/*
 * Turns the TOML text of a definition into a tree of objects and reads their settings with checked
 * kinds and ranges. ParseStoredDefinition hands the root table to ParseObject, which takes the
 * name and class, lets Collect flatten the other keys, restores file order and then parses the
 * controls the same way. The As functions serve later, when a SettingTable applies a setting to
 * its target. Failures are thrown as Error through FailAt, except two whole-file checks in
 * CheckDesignTimeDefinition that give no line.
 */
#include "platform/forms/stored_definition.h"

#include <toml++/toml.h>

#include <algorithm>
#include <tuple>
#include <vector>

#include "platform/core/error.h"

namespace acesso {
namespace {

constexpr std::string_view kControlsKey = "controls";

// Carries the column as well as the line, which a StoredSetting lacks, because two settings can
// share a line.
struct Positioned {
  toml::source_position position;
  StoredSetting setting;
};

int LineOf(const toml::node& node) { return static_cast<int>(node.source().begin.line); }

StoredValue ToValue(const toml::node& node, const std::string& name, std::string_view origin) {
  if (const auto* b = node.as_boolean()) return b->get();
  if (const auto* i = node.as_integer()) return i->get();
  if (const auto* s = node.as_string()) return s->get();
  if (const auto* a = node.as_array()) {
    std::vector<std::string> set;
    for (const toml::node& element : *a) {
      const auto* text = element.as_string();
      if (text == nullptr)
        FailAt(origin, LineOf(element), "setting " + name + " holds a non-text set member");
      set.push_back(text->get());
    }
    return set;
  }
  FailAt(origin, LineOf(node), "setting " + name + " has a kind of value that no setting takes");
}

// Flattens nested tables into dotted names ("Font.Size"), keeping each value's position.
// At the top level, `name`, `class` and the controls array are not settings.
void Collect(const toml::table& table, const std::string& prefix, std::string_view origin,
             std::vector<Positioned>& out) {
  for (const auto& [key, node] : table) {
    // The exemption holds only while the prefix is empty, so a nested `name` becomes a setting
    // such as "Font.name". A `controls` that is not an array of tables is collected like the other
    // keys.
    if (prefix.empty() &&
        (key == "name" || key == "class" || (key == kControlsKey && node.is_array_of_tables()))) {
      continue;
    }
    const std::string name = prefix + std::string(key.str());
    if (const auto* sub = node.as_table()) {
      Collect(*sub, name + ".", origin, out);
      continue;
    }
    out.push_back({node.source().begin, {name, ToValue(node, name, origin), LineOf(node)}});
  }
}

std::string TakeText(const toml::table& table, std::string_view key, std::string_view origin,
                     int line) {
  const toml::node* node = table.get(key);
  // An absent key has no node and so no position; the error then uses the owner's line.
  if (node == nullptr) FailAt(origin, line, "missing " + std::string(key));
  const auto* text = node->as_string();
  if (text == nullptr || text->get().empty()) {
    FailAt(origin, LineOf(*node), std::string(key) + " must be a non-empty text");
  }
  return text->get();
}

// Recursion goes one level deep: children are parsed with `root` false, and a child that has its
// own array of control tables fails.
StoredObject ParseObject(const toml::table& table, std::string_view origin, int line, bool root) {
  StoredObject object;
  object.origin = std::string(origin);
  object.line = line;
  object.name = TakeText(table, "name", origin, line);
  object.class_name = TakeText(table, "class", origin, line);

  const toml::array* controls = nullptr;
  if (const toml::node* node = table.get(kControlsKey); node && node->is_array_of_tables()) {
    if (!root) FailAt(origin, LineOf(*node), "a control cannot hold controls");
    controls = node->as_array();
  }
  std::vector<Positioned> positioned;
  Collect(table, "", origin, positioned);
  // toml++ keeps keys sorted; the file's order is the order in which settings apply.
  std::stable_sort(positioned.begin(), positioned.end(),
                   [](const Positioned& a, const Positioned& b) {
                     return std::tie(a.position.line, a.position.column) <
                            std::tie(b.position.line, b.position.column);
                   });
  for (Positioned& p : positioned) object.settings.push_back(std::move(p.setting));

  if (controls != nullptr) {
    for (const toml::node& child : *controls) {
      object.children.push_back(
          ParseObject(*child.as_table(), origin, LineOf(child), /*root=*/false));
    }
  }
  return object;
}

std::string KindError(const StoredSetting& s, std::string_view wanted) {
  return "setting " + s.name + " needs " + std::string(wanted);
}

}  // namespace

StoredObject ParseStoredDefinition(std::string_view text, std::string_view origin) {
  toml::table root;
  try {
    // Parser exceptions are rethrown as Error, so callers handle one type for bad TOML and bad
    // content.
    root = toml::parse(text, origin);
  } catch (const toml::parse_error& e) {
    FailAt(origin, static_cast<int>(e.source().begin.line), std::string(e.description()));
  }
  return ParseObject(root, origin, 1, /*root=*/true);
}

void FailAt(std::string_view origin, int line, const std::string& what) {
  throw Error(std::string(origin) + ":" + std::to_string(line) + ": " + what);
}

void FailAt(const StoredSetting& s, const StoredObject& where, const std::string& what) {
  FailAt(where.origin, s.line, what);
}

bool AsBool(const StoredSetting& s, const StoredObject& where) {
  if (const bool* b = std::get_if<bool>(&s.value)) return *b;
  FailAt(s, where, KindError(s, "true or false"));
}

int AsInt(const StoredSetting& s, const StoredObject& where, int min, int max) {
  const std::int64_t* i = std::get_if<std::int64_t>(&s.value);
  if (i == nullptr) FailAt(s, where, KindError(s, "an integer"));
  // The comparison is made in 64 bits before the cast: with a range of 0 to 100, 4294967297 is
  // refused, whereas casting first could turn it into 1.
  if (*i < min || *i > max) {
    FailAt(s, where,
           "setting " + s.name + " is out of range (" + std::to_string(min) + " to " +
               std::to_string(max) + ")");
  }
  return static_cast<int>(*i);
}

// The reference points into `s`, so it must not outlive the setting.
const std::string& AsText(const StoredSetting& s, const StoredObject& where) {
  if (const std::string* t = std::get_if<std::string>(&s.value)) return *t;
  FailAt(s, where, KindError(s, "a text"));
}

const std::vector<std::string>& AsSet(const StoredSetting& s, const StoredObject& where) {
  if (const auto* set = std::get_if<std::vector<std::string>>(&s.value)) return *set;
  FailAt(s, where, KindError(s, "a set of names"));
}

void ThrowUnknownSetting(const StoredSetting& s, const StoredObject& where) {
  FailAt(s, where, "unknown setting " + s.name + " of class " + where.class_name);
}

StoredObject CheckDesignTimeDefinition(std::string_view text, std::string_view origin,
                                       std::string_view class_name) {
  StoredObject object = ParseStoredDefinition(text, origin);
  if (object.class_name != class_name) {
    throw Error(std::string(origin) + ": the definition is of class " + object.class_name +
                ", not " + std::string(class_name));
  }
  // Values that only the designer uses: accepted and checked, stored nowhere.
  struct DesignTime {};
  // The rows touch no member of the target, so an empty type is enough. Both limits are included:
  // a Width of 100000 passes and 100001 fails at its line.
  static const SettingTable<DesignTime> kTable = {
      Check("OldCreateOrder", BoolValue{}),
      Check("Height", IntValue{0, 100'000}),
      Check("Width", IntValue{0, 100'000}),
  };
  DesignTime design_time;
  for (const StoredSetting& s : object.settings) kTable.Apply(design_time, s, object);
  // The parser accepts controls under any root, so they have to be refused here.
  if (!object.children.empty()) {
    throw Error(std::string(origin) + ": a data module's definition declares no controls");
  }
  return object;
}

}  // namespace acesso
