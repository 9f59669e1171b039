/*
 * Turns a registered controller class and its stored definition into one configured server
 * controller. Create takes the class from the registry, parses its definition, feeds the settings
 * one by one through SetProperty, derives the session limit and finally lets a port file replace
 * both ports. SetProperty looks the name up in one shared table, whose rows mostly pair a settings
 * member with the parser that checks its value. A failure is thrown, so a caller of Create gets
 * either a fully configured controller or none.
 */
#include "platform/forms/server_controller_base.h"

#include <array>
#include <fstream>
#include <limits>
#include <optional>

#include "platform/core/error.h"
#include "platform/forms/program_registry.h"
#include "platform/text/ascii.h"
#include "platform/text/code_page.h"
#include "platform/web/web_request.h"

namespace acesso {
namespace {

using Settings = TIWServerSettings;

constexpr int kMaxPort = 65535;
// 1 TiB: its sessions (kSessionsPerMiB a MiB) still fit an int.
constexpr int kMaxSessionMemoryMiB = 1 << 20;

// EnumValue keeps a reference to its name table, and the setting table that holds the parsers
// lives until the process ends, so this array and those below need static storage.
constexpr std::array<EnumName<TComInitialization>, 3> kComInitializationNames = {{
    {"ciNone", TComInitialization::ciNone},
    {"ciNormal", TComInitialization::ciNormal},
    {"ciMultiThreaded", TComInitialization::ciMultiThreaded},
}};
constexpr std::array<EnumName<TLogMode>, 2> kLogModeNames = {{
    {"loNone", TLogMode::loNone},
    {"loFile", TLogMode::loFile},
}};
constexpr std::array<EnumName<TExceptionDisplayMode>, 3> kExceptionDisplayModeNames = {{
    {"smAlert", TExceptionDisplayMode::smAlert},
    {"smNewWindow", TExceptionDisplayMode::smNewWindow},
    {"smSameWindow", TExceptionDisplayMode::smSameWindow},
}};
constexpr std::array<EnumName<TSessionTrackingMethod>, 3> kSessionTrackingMethodNames = {{
    {"tmHidden", TSessionTrackingMethod::tmHidden},
    {"tmCookie", TSessionTrackingMethod::tmCookie},
    {"tmURL", TSessionTrackingMethod::tmURL},
}};
constexpr std::array<EnumName<TNonSSLRequest>, 3> kNonSSLRequestNames = {{
    {"nsAccept", TNonSSLRequest::nsAccept},
    {"nsRedirect", TNonSSLRequest::nsRedirect},
    {"nsBlock", TNonSSLRequest::nsBlock},
}};
constexpr std::array<EnumName<TSSLVersion>, 6> kSSLVersionNames = {{
    {"sslv2", TSSLVersion::sslv2},
    {"sslv3", TSSLVersion::sslv3},
    {"sslv23", TSSLVersion::sslv23},
    {"tlsv1", TSSLVersion::tlsv1},
    {"tlsv1_1", TSSLVersion::tlsv1_1},
    {"tlsv1_2", TSSLVersion::tlsv1_2},
}};
constexpr std::array<EnumName<TUnknownBrowserAction>, 2> kUnknownBrowserActionNames = {{
    {"ubReject", TUnknownBrowserAction::ubReject},
    {"ubAccept", TUnknownBrowserAction::ubAccept},
}};

// The blanks at both ends belong to the message: SetValue joins the setting name, this text and
// the unknown member. It keeps only a view, so the text must outlive the table.
constexpr std::string_view kCannotHold = " cannot hold ";

// Minutes, 0 to 600. Out of range fails with the platform's own message, without a position.
struct SessionTimeoutValue {
  int operator()(const StoredSetting& s, const StoredObject& where) const {
    // AsInt gets the whole int range so that a value such as 601 passes it and meets the check
    // below; with 0 to 600 here, AsInt would raise its own positioned message instead.
    const int minutes =
        AsInt(s, where, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    if (minutes < 0 || minutes > 600) throw Error("Invalid session timeout value.");
    return minutes;
  }
};

// The name of a code page that iconv knows.
struct CodePageNameValue {
  const std::string& operator()(const StoredSetting& s, const StoredObject& where) const {
    const std::string& name = AsText(s, where);
    try {
      // Built only to see whether the constructor throws; the probe is gone at the end of the
      // block, and the name itself is what gets stored.
      const CodePage probe(name);
    } catch (const Error& e) {
      // Repeats the converter's message with the position of the setting. FailAt does not return,
      // so a rejected name never reaches the return below.
      FailAt(s, where, e.what());
    }
    return name;
  }
};

// IPv4 addresses separated by commas or blanks; an empty text is an empty list.
struct AddressListValue {
  std::vector<std::string> operator()(const StoredSetting& s, const StoredObject& where) const {
    std::vector<std::string> addresses;
    std::string_view text = AsText(s, where);
    // Each pass cuts one item off the front. For two addresses written "A, B" it takes A, then
    // skips the empty item between comma and blank, then takes B. Order and duplicates are kept.
    while (!text.empty()) {
      const std::size_t end = text.find_first_of(", \t");
      const std::string_view item = text.substr(0, end);
      if (!item.empty()) {
        // One bad item fails the whole list, so no partial list is stored.
        if (!IsIPv4Text(item))
          FailAt(s, where, "setting " + s.name + " cannot hold " + std::string(item));
        addresses.emplace_back(item);
      }
      // Must come before the cut: npos + 1 wraps to 0, so nothing would be removed and the loop
      // would not end.
      if (end == std::string_view::npos) break;
      text.remove_prefix(end + 1);
    }
    return addresses;
  }
};

// One IPv4 address, or empty for every local one.
struct AddressValue {
  std::string operator()(const StoredSetting& s, const StoredObject& where) const {
    const std::string_view text = AsText(s, where);
    if (!text.empty() && !IsIPv4Text(text)) {
      FailAt(s, where, "setting " + s.name + " cannot hold " + std::string(text));
    }
    return std::string(text);
  }
};

}  // namespace

// Passes on the accessor without calling it; Create calls it later, so registration during module
// initialisation does not depend on the class object being built.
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
  // Set before the definition is applied, because the OnNewSession setting looks its handler up in
  // class_. The controller keeps the bare pointer, so the class object must outlive it.
  controller->class_ = &controller_class;

  const StoredObject definition =
      ParseStoredDefinition(controller_class.definition, controller_class.origin);
  // Checked before a setting is applied; the names must match exactly, case included.
  if (definition.class_name != controller_class.class_name) {
    FailAt(controller_class.origin, definition.line,
           "the definition is of class " + definition.class_name + ", not " +
               controller_class.class_name);
  }
  for (const StoredSetting& s : definition.settings) controller->SetProperty(s, definition);
  TIWServerSettings& settings = controller->settings_;
  // Derived after the whole definition, so the order of the two settings does not matter.
  if (settings.MaxSessions == 0) {
    // 0 means not set, since the table accepts MaxSessions only from 1. A budget of 512 MiB gives
    // 512 * 256 = 131,072 sessions; the largest budget gives 268,435,456, more than a stored
    // MaxSessions may be but still an int.
    settings.MaxSessions = settings.SessionMemoryBudget * TIWServerSettings::kSessionsPerMiB;
  }

  std::error_code ec;
  // Runs last, so its ports win over those of the definition. The error_code form of exists does
  // not throw; a check that fails counts as no file.
  if (std::filesystem::exists(port_ini, ec)) controller->ApplyPortOverride(port_ini);
  return controller;
}

void TIWServerControllerBase::DoNewSession(TIWApplication& session, TIWAppForm*& main_form) {
  // Without a handler main_form stays as the caller passed it; a handler may replace the pointer,
  // which comes by reference.
  if (on_new_session_ != nullptr) on_new_session_(*this, session, main_form);
}

void TIWServerControllerBase::SetProperty(const StoredSetting& s, const StoredObject& where) {
  using C = TIWServerControllerBase;
  // Puts settings_ in front of a member, so the row for Port reaches controller.settings_.Port.
  const auto in_settings = [](auto member) { return Nested(&C::settings_, member); };
  // Built on the first call and shared by all controllers, so a row must not capture anything of
  // one controller. The first row with the exact name is taken, and a second row of that name
  // would have no effect. A new setting needs a member in TIWServerSettings and a row here, else
  // its name is refused as unknown.
  static const SettingTable<TIWServerControllerBase> kTable = {
      Bind("OldCreateOrder", in_settings(&Settings::OldCreateOrder), BoolValue{}),
      Bind("AuthBeforeNewSession", in_settings(&Settings::AuthBeforeNewSession), BoolValue{}),
      Bind("AllowSubFolders", in_settings(&Settings::AllowSubFolders), BoolValue{}),
      Bind("AppName", in_settings(&Settings::AppName), TextValue{}),
      Bind("AnsiCodePage", in_settings(&Settings::AnsiCodePage), CodePageNameValue{}),
      Bind("CacheExpiry", in_settings(&Settings::CacheExpiry), IntValue{0, 1'000'000}),
      Bind("ComInitialization", in_settings(&Settings::ComInitialization),
           EnumValue{kComInitializationNames}),
      Bind("Compression.Enabled", in_settings(&Settings::CompressionEnabled), BoolValue{}),
      Bind("Compression.Level", in_settings(&Settings::CompressionLevel), IntValue{0, 9}),
      Bind("Description", in_settings(&Settings::Description), TextValue{}),
      Bind("DebugHTML", in_settings(&Settings::DebugHTML), BoolValue{}),
      Bind("Log", in_settings(&Settings::Log), EnumValue{kLogModeNames}),
      Bind("EnableImageToolbar", in_settings(&Settings::EnableImageToolbar), BoolValue{}),
      Bind("ExceptionDisplayMode", in_settings(&Settings::ExceptionDisplayMode),
           EnumValue{kExceptionDisplayModeNames}),
      Bind("ExecCmd", in_settings(&Settings::ExecCmd), TextValue{}),
      Bind("HistoryEnabled", in_settings(&Settings::HistoryEnabled), BoolValue{}),
      Bind("InternalFilesURL", in_settings(&Settings::InternalFilesURL), TextValue{}),
      Bind("Browser32Behaviour.Netscape4As32", in_settings(&Settings::Netscape4As32), BoolValue{}),
      Bind("Browser32Behaviour.Netscape6As32", in_settings(&Settings::Netscape6As32), BoolValue{}),
      Bind("Browser32Behaviour.IExplorer4As32", in_settings(&Settings::IExplorer4As32),
           BoolValue{}),
      Bind("PageTransitions", in_settings(&Settings::PageTransitions), BoolValue{}),
      Bind("Port", in_settings(&Settings::Port), IntValue{0, kMaxPort}),
      Bind("ReEntryOptions.AutoCreateSession", in_settings(&Settings::AutoCreateSession),
           BoolValue{}),
      Bind("RestrictIPs", in_settings(&Settings::RestrictIPs), BoolValue{}),
      Bind("RestrictSubnet", in_settings(&Settings::RestrictSubnet), BoolValue{}),
      Bind("RedirectMsgDelay", in_settings(&Settings::RedirectMsgDelay), IntValue{0, 1'000'000}),
      Bind("ServerResizeTimeout", in_settings(&Settings::ServerResizeTimeout),
           IntValue{0, 1'000'000}),
      Bind("SessionTrackingMethod", in_settings(&Settings::SessionTrackingMethod),
           EnumValue{kSessionTrackingMethodNames}),
      Bind("ShowResyncWarning", in_settings(&Settings::ShowResyncWarning), BoolValue{}),
      Bind("ShowLoadingAnimation", in_settings(&Settings::ShowLoadingAnimation), BoolValue{}),
      Bind("SessionTimeout", in_settings(&Settings::SessionTimeout), SessionTimeoutValue{}),
      Bind("SupportedBrowsers", in_settings(&Settings::SupportedBrowsers),
           SetValue{kBrowserFamilyNames, kCannotHold}),
      Bind("SpecialDeviceSupport", in_settings(&Settings::SpecialDeviceSupport),
           SetValue{kSpecialDeviceNames, kCannotHold}),
      Bind("SSLOptions.NonSSLRequest", in_settings(&Settings::NonSSLRequest),
           EnumValue{kNonSSLRequestNames}),
      Bind("SSLOptions.Port", in_settings(&Settings::SSLPort), IntValue{0, kMaxPort}),
      Bind("SSLOptions.SSLVersion", in_settings(&Settings::SSLVersion),
           EnumValue{kSSLVersionNames}),
      Bind("ThreadPoolSize", in_settings(&Settings::ThreadPoolSize), IntValue{1, 100'000}),
      Bind("UnknownBrowserAction", in_settings(&Settings::UnknownBrowserAction),
           EnumValue{kUnknownBrowserActionNames}),
      // Read-only: the platform's own version always stands.
      Check("Version", TextValue{}),
      {"OnNewSession",
       [](C& controller, const StoredSetting& setting, const StoredObject& object) {
         const std::string& name = AsText(setting, object);
         // Cleared first, so that null after the search means the name was not found, even if an
         // earlier setting had bound a handler.
         controller.on_new_session_ = nullptr;
         if (controller.class_ != nullptr) {
           for (const auto& [handler_name, handler] : controller.class_->handlers) {
             // The search goes on after a match, so of two handlers with one name the last is
             // taken.
             if (handler_name == name) controller.on_new_session_ = handler;
           }
         }
         if (controller.on_new_session_ == nullptr) {
           FailAt(setting, object, "unknown handler " + name + " of class " + object.class_name);
         }
       }},
      Bind("Height", in_settings(&Settings::DesignHeight), IntValue{0, 100'000}),
      Bind("Width", in_settings(&Settings::DesignWidth), IntValue{0, 100'000}),
      Bind("MaxSessionsPerAddress", in_settings(&Settings::MaxSessionsPerAddress),
           IntValue{1, 100'000'000}),
      Bind("MaxSessions", in_settings(&Settings::MaxSessions), IntValue{1, 100'000'000}),
      Bind("SessionMemoryBudget", in_settings(&Settings::SessionMemoryBudget),
           IntValue{1, kMaxSessionMemoryMiB}),
      Bind("MaxConnectionsPerAddress", in_settings(&Settings::MaxConnectionsPerAddress),
           IntValue{0, 1'000'000}),
      Bind("BoundIP", in_settings(&Settings::BoundIP), AddressValue{}),
      Bind("MaxConnections", in_settings(&Settings::MaxConnections), IntValue{1, 10'000'000}),
      Bind("HandlerThreads", in_settings(&Settings::HandlerThreads), IntValue{0, 10'000}),
      Bind("IoThreads", in_settings(&Settings::IoThreads), IntValue{0, 64}),
      Bind("RequestMemoryBudget", in_settings(&Settings::RequestMemoryBudget),
           IntValue{1, kMaxSessionMemoryMiB}),
      Bind("MaxDelayedAnswers", in_settings(&Settings::MaxDelayedAnswers), IntValue{1, 1'000'000}),
      Bind("MaxDelayedAnswersPerAddress", in_settings(&Settings::MaxDelayedAnswersPerAddress),
           IntValue{0, 1'000'000}),
      Bind("TrustedProxies", in_settings(&Settings::TrustedProxies), AddressListValue{}),
      Bind("HstsMaxAge", in_settings(&Settings::HstsMaxAge), IntValue{0, 2'147'483'647}),
      Bind("LoginThrottle.WindowSeconds", in_settings(&Settings::LoginWindowSeconds),
           IntValue{1, 86'400}),
      Bind("LoginThrottle.PairThreshold", in_settings(&Settings::LoginPairThreshold),
           IntValue{1, 1'000'000}),
      Bind("LoginThrottle.AddressThreshold", in_settings(&Settings::LoginAddressThreshold),
           IntValue{1, 1'000'000}),
      Bind("LoginThrottle.NameThreshold", in_settings(&Settings::LoginNameThreshold),
           IntValue{1, 1'000'000}),
      Bind("LoginThrottle.FirstDelayMs", in_settings(&Settings::LoginFirstDelayMs),
           IntValue{0, 3'600'000}),
      Bind("LoginThrottle.MaxDelayMs", in_settings(&Settings::LoginMaxDelayMs),
           IntValue{0, 3'600'000}),
      Bind("LoginThrottle.MaxNameDelayMs", in_settings(&Settings::LoginMaxNameDelayMs),
           IntValue{0, 3'600'000}),
  };
  // Throws for a name without a row. A bound value is parsed before it is assigned, so a bad one
  // leaves its member as it was.
  kTable.Apply(*this, s, where);
}

// Collects both keys over the whole file, then converts them, then assigns. Both ports are
// replaced each time: a file holding only Port=8080 under [PORTS] sets Port to 8080 and SSLPort to
// 0, whatever the definition said.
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
    // A view into raw, valid only until the next getline, which is why the values kept below are
    // copied into strings.
    const std::string_view line = TrimSpace(raw);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      // A lone "[" fails here too, since its last character is "[". So the line has at least two
      // characters below, and size() - 2 cannot wrap.
      if (line.back() != ']') {
        throw Error(file + ":" + std::to_string(line_number) + ": malformed section header");
      }
      in_ports = EqualsIgnoreCase(TrimSpace(line.substr(1, line.size() - 2)), "PORTS");
      continue;
    }
    const std::size_t equals = line.find('=');
    // Stands before the section test, so a line without = is an error in other sections as well.
    if (equals == std::string::npos) {
      throw Error(file + ":" + std::to_string(line_number) + ": expected key=value");
    }
    if (!in_ports) continue;
    const std::string_view key = TrimSpace(line.substr(0, equals));
    const std::string_view value = TrimSpace(line.substr(equals + 1));
    // As with the system's INI reader, the first occurrence of a key wins.
    if (EqualsIgnoreCase(key, "Port")) {
      // The optional tells a missing key from one already seen, so with Port=80 followed by
      // Port=81 the value stays 80.
      if (!port) port = std::string(value);
    } else if (EqualsIgnoreCase(key, "SSLPort")) {
      if (!ssl_port) ssl_port = std::string(value);
    }
  }
  auto read = [&](const std::optional<std::string>& value, std::string_view key) {
    if (!value) return 0;
    std::optional<int> number = ParseDecimal(*value, 0, kMaxPort);
    if (!number) {
      throw Error(file + ": [PORTS] " + std::string(key) + " = \"" + *value +
                  "\" is not a port number (0 to 65535)");
    }
    return *number;
  };
  // Both are converted before either is stored, so a bad SSLPort leaves Port unchanged as well.
  const int new_port = read(port, "Port");
  const int new_ssl_port = read(ssl_port, "SSLPort");
  settings_.Port = new_port;
  settings_.SSLPort = new_ssl_port;
}

}  // namespace acesso
