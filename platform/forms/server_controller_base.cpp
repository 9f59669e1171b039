#include "platform/forms/server_controller_base.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <optional>
#include <variant>

#include "platform/core/error.h"
#include "platform/forms/program_registry.h"
#include "platform/text/code_page.h"

namespace acesso {
namespace {

using Settings = TIWServerSettings;

struct IntRange {
  int Settings::*member;
  int min, max;
};
struct Enumeration {
  std::string Settings::*member;
  std::vector<std::string_view> allowed;  // a copy: an initializer_list would dangle here
};
using Target = std::variant<bool Settings::*, IntRange, std::string Settings::*, Enumeration,
                            std::vector<std::string> Settings::*>;

struct Entry {
  std::string_view name;
  Target target;
};

constexpr int kMaxPort = 65535;

// Every stored setting of the controller and where it goes. SessionTimeout, Version and
// OnNewSession have rules of their own and are handled before this table.
const std::vector<Entry>& SettingTable() {
  static const std::vector<Entry> kTable = {
      {"OldCreateOrder", &Settings::OldCreateOrder},
      {"AuthBeforeNewSession", &Settings::AuthBeforeNewSession},
      {"AllowSubFolders", &Settings::AllowSubFolders},
      {"AppName", &Settings::AppName},
      {"CacheExpiry", IntRange{&Settings::CacheExpiry, 0, 1'000'000}},
      {"ComInitialization",
       Enumeration{&Settings::ComInitialization, {"ciNone", "ciNormal", "ciMultiThreaded"}}},
      {"Compression.Enabled", &Settings::CompressionEnabled},
      {"Compression.Level", IntRange{&Settings::CompressionLevel, 0, 9}},
      {"Description", &Settings::Description},
      {"DebugHTML", &Settings::DebugHTML},
      {"Log", Enumeration{&Settings::Log, {"loNone", "loFile"}}},
      {"EnableImageToolbar", &Settings::EnableImageToolbar},
      {"ExceptionDisplayMode",
       Enumeration{&Settings::ExceptionDisplayMode, {"smAlert", "smNewWindow", "smSameWindow"}}},
      {"ExecCmd", &Settings::ExecCmd},
      {"HistoryEnabled", &Settings::HistoryEnabled},
      {"InternalFilesURL", &Settings::InternalFilesURL},
      {"Browser32Behaviour.Netscape4As32", &Settings::Netscape4As32},
      {"Browser32Behaviour.Netscape6As32", &Settings::Netscape6As32},
      {"Browser32Behaviour.IExplorer4As32", &Settings::IExplorer4As32},
      {"PageTransitions", &Settings::PageTransitions},
      {"Port", IntRange{&Settings::Port, 0, kMaxPort}},
      {"ReEntryOptions.AutoCreateSession", &Settings::AutoCreateSession},
      {"RestrictIPs", &Settings::RestrictIPs},
      {"RestrictSubnet", &Settings::RestrictSubnet},
      {"RedirectMsgDelay", IntRange{&Settings::RedirectMsgDelay, 0, 1'000'000}},
      {"ServerResizeTimeout", IntRange{&Settings::ServerResizeTimeout, 0, 1'000'000}},
      {"SessionTrackingMethod",
       Enumeration{&Settings::SessionTrackingMethod, {"tmHidden", "tmCookie", "tmURL"}}},
      {"ShowResyncWarning", &Settings::ShowResyncWarning},
      {"ShowLoadingAnimation", &Settings::ShowLoadingAnimation},
      {"SupportedBrowsers", &Settings::SupportedBrowsers},
      {"SpecialDeviceSupport", &Settings::SpecialDeviceSupport},
      {"SSLOptions.NonSSLRequest",
       Enumeration{&Settings::NonSSLRequest, {"nsAccept", "nsRedirect", "nsBlock"}}},
      {"SSLOptions.Port", IntRange{&Settings::SSLPort, 0, kMaxPort}},
      {"SSLOptions.SSLVersion",
       Enumeration{&Settings::SSLVersion,
                   {"sslv2", "sslv3", "sslv23", "tlsv1", "tlsv1_1", "tlsv1_2"}}},
      {"ThreadPoolSize", IntRange{&Settings::ThreadPoolSize, 1, 100'000}},
      {"UnknownBrowserAction",
       Enumeration{&Settings::UnknownBrowserAction, {"ubReject", "ubAccept"}}},
      {"Height", IntRange{&Settings::DesignHeight, 0, 100'000}},
      {"Width", IntRange{&Settings::DesignWidth, 0, 100'000}},
  };
  return kTable;
}

// Members allowed in the two set-valued settings.
bool IsAllowedMember(std::string_view setting, std::string_view member) {
  static constexpr std::array<std::string_view, 5> kFamilies = {"brIE", "brGecko", "brOpera",
                                                                "brSafari", "brChrome"};
  static constexpr std::array<std::string_view, 3> kDevices = {"brsIpod", "brsIphone", "brsIpad"};
  if (setting == "SupportedBrowsers") {
    return std::find(kFamilies.begin(), kFamilies.end(), member) != kFamilies.end();
  }
  return std::find(kDevices.begin(), kDevices.end(), member) != kDevices.end();
}

[[noreturn]] void FailAt(const StoredSetting& s, const StoredObject& where,
                         const std::string& what) {
  throw Error(where.origin + ":" + std::to_string(s.line) + ": " + what);
}

std::string Trim(std::string_view text) {
  const auto is_blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<int> ParsePort(std::string_view text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > kMaxPort) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

void TIWServerControllerBase::RegisterControllerClass(
    const TControllerClass& (*controller_class)()) {
  ProgramRegistry::Program().SetControllerClass(controller_class);
}

std::unique_ptr<TIWServerControllerBase> TIWServerControllerBase::Create(
    const ProgramRegistry& registry, const std::filesystem::path& port_ini) {
  const ProgramRegistry::ControllerClassAccessor& registered = registry.ControllerClass();
  if (!registered) throw Error("No server controller class is registered.");
  const TControllerClass& controller_class = registered();
  std::unique_ptr<TIWServerControllerBase> controller = controller_class.create();
  controller->class_ = &controller_class;

  const StoredObject definition =
      ParseStoredDefinition(controller_class.definition, controller_class.origin);
  if (definition.class_name != controller_class.class_name) {
    throw Error(controller_class.origin + ":" + std::to_string(definition.line) +
                ": the definition is of class " + definition.class_name + ", not " +
                controller_class.class_name);
  }
  for (const StoredSetting& s : definition.settings) controller->SetProperty(s, definition);

  std::error_code ec;
  if (std::filesystem::exists(port_ini, ec)) controller->ApplyPortOverride(port_ini);
  return controller;
}

void TIWServerControllerBase::DoNewSession(TIWApplication& session, TIWAppForm*& main_form) {
  if (on_new_session_ != nullptr) on_new_session_(*this, session, main_form);
}

void TIWServerControllerBase::SetProperty(const StoredSetting& s, const StoredObject& where) {
  if (s.name == "SessionTimeout") {
    const int minutes =
        AsInt(s, where, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    if (minutes < 0 || minutes > 600) throw Error("Invalid session timeout value.");
    settings_.SessionTimeout = minutes;
    return;
  }
  if (s.name == "AnsiCodePage") {
    const std::string& name = AsText(s, where);
    try {
      const CodePage probe(name);
    } catch (const Error& e) {
      FailAt(s, where, e.what());
    }
    settings_.AnsiCodePage = name;
    return;
  }
  if (s.name == "Version") {
    AsText(s, where);  // read-only: the platform's own version always stands
    return;
  }
  if (s.name == "OnNewSession") {
    const std::string& name = AsText(s, where);
    on_new_session_ = nullptr;
    if (class_ != nullptr) {
      for (const auto& [handler_name, handler] : class_->handlers) {
        if (handler_name == name) on_new_session_ = handler;
      }
    }
    if (on_new_session_ == nullptr) {
      FailAt(s, where, "unknown handler " + name + " of class " + where.class_name);
    }
    return;
  }
  const auto& table = SettingTable();
  const auto entry =
      std::find_if(table.begin(), table.end(), [&](const Entry& e) { return e.name == s.name; });
  if (entry == table.end()) ThrowUnknownSetting(s, where);
  std::visit(
      [&](const auto& target) {
        using T = std::decay_t<decltype(target)>;
        if constexpr (std::is_same_v<T, bool Settings::*>) {
          settings_.*target = AsBool(s, where);
        } else if constexpr (std::is_same_v<T, IntRange>) {
          settings_.*target.member = AsInt(s, where, target.min, target.max);
        } else if constexpr (std::is_same_v<T, std::string Settings::*>) {
          settings_.*target = AsText(s, where);
        } else if constexpr (std::is_same_v<T, Enumeration>) {
          const std::string& text = AsText(s, where);
          if (std::find(target.allowed.begin(), target.allowed.end(), text) ==
              target.allowed.end()) {
            FailAt(s, where, "setting " + s.name + " cannot be " + text);
          }
          settings_.*target.member = text;
        } else {
          const std::vector<std::string>& set = AsSet(s, where);
          for (const std::string& member : set) {
            if (!IsAllowedMember(s.name, member)) {
              FailAt(s, where, "setting " + s.name + " cannot hold " + member);
            }
          }
          settings_.*target = set;
        }
      },
      entry->target);
}

void TIWServerControllerBase::ApplyPortOverride(const std::filesystem::path& port_ini) {
  const std::string file = port_ini.filename().string();
  std::ifstream in(port_ini);
  if (!in) throw Error(file + ": cannot be read");
  std::optional<std::string> port, ssl_port;
  bool in_ports = false;
  std::string raw;
  int line_number = 0;
  while (std::getline(in, raw)) {
    ++line_number;
    const std::string line = Trim(raw);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      if (line.back() != ']') {
        throw Error(file + ":" + std::to_string(line_number) + ": malformed section header");
      }
      in_ports = EqualsNoCase(Trim(std::string_view(line).substr(1, line.size() - 2)), "PORTS");
      continue;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) {
      throw Error(file + ":" + std::to_string(line_number) + ": expected key=value");
    }
    if (!in_ports) continue;
    const std::string key = Trim(std::string_view(line).substr(0, equals));
    std::string value = Trim(std::string_view(line).substr(equals + 1));
    // As with the system's INI reader, the first occurrence of a key wins.
    if (EqualsNoCase(key, "Port")) {
      if (!port) port = std::move(value);
    } else if (EqualsNoCase(key, "SSLPort")) {
      if (!ssl_port) ssl_port = std::move(value);
    }
  }
  auto read = [&](const std::optional<std::string>& value, std::string_view key) {
    if (!value) return 0;
    std::optional<int> number = ParsePort(*value);
    if (!number) {
      throw Error(file + ": [PORTS] " + std::string(key) + " = \"" + *value +
                  "\" is not a port number (0 to 65535)");
    }
    return *number;
  };
  const int new_port = read(port, "Port");
  const int new_ssl_port = read(ssl_port, "SSLPort");
  settings_.Port = new_port;
  settings_.SSLPort = new_ssl_port;
}

}  // namespace acesso
