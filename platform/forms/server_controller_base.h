#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/browser/user_agent.h"
#include "platform/forms/controls.h"
#include "platform/forms/stored_definition.h"

namespace acesso {

class TIWApplication;
class TIWAppForm;
class ProgramRegistry;

// Base of the server controller and of the session data object.
class TDataModule : public TObject {};

// Enumerated server settings, by their stored names. The platform reads none of them at run
// time; a definition must still name one of their values.
enum class TComInitialization : std::uint8_t { ciNone, ciNormal, ciMultiThreaded };
enum class TLogMode : std::uint8_t { loNone, loFile };
enum class TExceptionDisplayMode : std::uint8_t { smAlert, smNewWindow, smSameWindow };
enum class TSessionTrackingMethod : std::uint8_t { tmHidden, tmCookie, tmURL };
enum class TNonSSLRequest : std::uint8_t { nsAccept, nsRedirect, nsBlock };
enum class TSSLVersion : std::uint8_t { sslv2, sslv3, sslv23, tlsv1, tlsv1_1, tlsv1_2 };
enum class TUnknownBrowserAction : std::uint8_t { ubReject, ubAccept };

// Every server setting. Platform defaults first; the controller's stored definition then
// sets them in its stored order, then the port override file. Immutable once the listener
// has opened (Port is set once more to the bound port).
struct TIWServerSettings {
  // Stored definition (the table's settings, with the platform's defaults).
  bool OldCreateOrder = false;
  bool AuthBeforeNewSession = false;
  bool AllowSubFolders = false;
  std::string AppName = "IWApp";
  int CacheExpiry = 120;  // minutes
  TComInitialization ComInitialization = TComInitialization::ciNone;
  bool CompressionEnabled = false;
  int CompressionLevel = 6;
  std::string Description;
  bool DebugHTML = false;
  TLogMode Log = TLogMode::loNone;
  bool EnableImageToolbar = false;
  TExceptionDisplayMode ExceptionDisplayMode = TExceptionDisplayMode::smAlert;
  std::string ExecCmd = "EXEC";
  bool HistoryEnabled = false;
  std::string InternalFilesURL = "/";
  bool Netscape4As32 = true;
  bool Netscape6As32 = true;
  bool IExplorer4As32 = true;
  bool PageTransitions = false;
  int Port = 8888;
  bool AutoCreateSession = false;
  bool RestrictIPs = false;
  bool RestrictSubnet = false;
  int RedirectMsgDelay = 0;
  int ServerResizeTimeout = 0;  // milliseconds; 0 stands for 1000
  TSessionTrackingMethod SessionTrackingMethod = TSessionTrackingMethod::tmHidden;
  bool ShowResyncWarning = true;
  bool ShowLoadingAnimation = true;
  int SessionTimeout = 10;  // minutes, 0..600
  BrowserSet SupportedBrowsers = {BrowserFamily::kIE, BrowserFamily::kGecko, BrowserFamily::kOpera,
                                  BrowserFamily::kSafari, BrowserFamily::kChrome};
  DeviceSet SpecialDeviceSupport;
  TNonSSLRequest NonSSLRequest = TNonSSLRequest::nsAccept;
  int SSLPort = 0;
  TSSLVersion SSLVersion = TSSLVersion::sslv3;
  int ThreadPoolSize = 32;
  TUnknownBrowserAction UnknownBrowserAction = TUnknownBrowserAction::ubReject;
  int DesignHeight = 0, DesignWidth = 0;
  // Platform defaults that no stored definition sets.
  std::string BoundIP;  // empty: 0.0.0.0
  std::string CharSet;  // empty: UTF-8
  // The single-byte code page of the remembered-login cookies, which Linux lacks as a
  // system setting; a definition may name another iconv code page.
  std::string AnsiCodePage = "WINDOWS-1252";
  // Limits of the HTTP host.
  int ListenBacklog = 15;
  // Live connections, whatever each is doing; more wait in the backlog. Each holds a
  // descriptor and, idle, about 2 KiB of memory.
  int MaxConnections = 100'000;
  // Threads that run handlers (pages, logins); 0: twice the CPUs the process may run on.
  int HandlerThreads = 0;
  // Threads that accept, read and write without blocking; 0: half the CPUs, 1 to 4.
  int IoThreads = 0;
  // MiB that the requests still being read may hold together; past it the connection
  // reading slowest is answered 503 and closed.
  int RequestMemoryBudget = 256;
  // Live connections from one client address (a browser opens a handful, an office behind
  // one NAT address more); past it a connection is answered 503 at once. Connections from
  // TrustedProxies are not counted per address. 0: no such budget.
  int MaxConnectionsPerAddress = 256;
  // Answers that wait out their delay (a throttled login's) on their connection's I/O thread,
  // each holding its connection's descriptor on top of MaxConnections: at most MaxDelayedAnswers in
  // all and MaxDelayedAnswersPerAddress for one client address (as the throttle knows it, through
  // TrustedProxies); past either an answer goes at once. Per address 0: no such budget.
  int MaxDelayedAnswers = 1'024;
  int MaxDelayedAnswersPerAddress = 64;
  std::size_t MaxHeaderBytes = std::size_t{8} * 1024;
  std::size_t MaxBodyBytes = std::size_t{1024} * 1024;
  int RequestTimeoutMs = 30'000;  // a request must be complete within this, in total
  // Budgets of live sessions: per client address, and in all. Past one, the oldest session
  // never posted back is ended to make room; without one, a start is refused with 503.
  int MaxSessionsPerAddress = 1'000;
  // The memory the sessions may take, in MiB, from which the total budget follows when
  // MaxSessions is not set: kSessionsPerMiB each, so the default 1 GiB holds 262,144.
  int SessionMemoryBudget = 1'024;
  // 0 until Create() has resolved it: the stored value when set, else what
  // SessionMemoryBudget holds.
  int MaxSessions = 0;
  // The login throttle, which the program's credential check applies: attempts are counted
  // over the window (seconds); past LoginPairThreshold for a name from one address, or
  // LoginAddressThreshold for an address across names, they are refused unchecked after a
  // delay from LoginFirstDelayMs doubling up to LoginMaxDelayMs; past LoginNameThreshold for a
  // name across addresses they are checked, answered after at most LoginMaxNameDelayMs.
  int LoginWindowSeconds = 60;
  int LoginPairThreshold = 5;
  int LoginAddressThreshold = 100;
  int LoginNameThreshold = 5;
  int LoginFirstDelayMs = 1'000;
  int LoginMaxDelayMs = 30'000;
  int LoginMaxNameDelayMs = 3'000;
  // Peers whose last X-Forwarded-For address is taken as the client's, and whose last
  // X-Forwarded-Proto says whether the visitor came over HTTPS (IPv4 text).
  std::vector<std::string> TrustedProxies;
  // Seconds of Strict-Transport-Security on every answer to a visitor who came over HTTPS;
  // 0: no such header.
  int HstsMaxAge = 31'536'000;

  // A session is budgeted at 4 KiB, twice what the bench measures for a fresh one, which
  // leaves room for the pages it goes on to; so a MiB holds 256.
  static constexpr int kSessionsPerMiB = 1'024 / 4;

  // Always "10.0.0", whatever a definition stores.
  static constexpr std::string_view Version() { return "10.0.0"; }
};

// The one server controller of the process, created from the registered class.
class TIWServerControllerBase : public TDataModule {
 public:
  // OnNewSession: raised once per session before any of its pages exists.
  using TOnNewSession = void (*)(TIWServerControllerBase& self, TIWApplication& ASession,
                                 TIWAppForm*& VMainForm);

  // A controller class: its name, stored definition and published handlers.
  struct TControllerClass {
    std::string class_name;
    std::string_view definition;
    std::string origin;
    std::vector<std::pair<std::string, TOnNewSession>> handlers;
    std::unique_ptr<TIWServerControllerBase> (*create)();
  };

  // Publishes a handler method of C for the definition: `Handler<&C::OnX>("OnX")`.
  template <class C, void (C::*method)(TIWApplication&, TIWAppForm*&)>
  static std::pair<std::string, TOnNewSession> Handler(std::string name) {
    return {std::move(name), [](TIWServerControllerBase& self, TIWApplication& s, TIWAppForm*& f) {
              (static_cast<C&>(self).*method)(s, f);
            }};
  }

  // Makes C the controller class in the program's registry. C provides
  // `static const TControllerClass& ControllerClass()`. Call from module initialisation.
  template <class C>
  static void SetServerControllerClass() {
    RegisterControllerClass(&C::ControllerClass);
  }

  // Creates the controller from the class in `registry`: platform defaults, then the stored
  // definition in its order, then `port_ini` if that file exists. Throws Error for a
  // missing class, an unknown setting or handler, a bad value ("Invalid session timeout
  // value."), or a bad port override file.
  static std::unique_ptr<TIWServerControllerBase> Create(const ProgramRegistry& registry,
                                                         const std::filesystem::path& port_ini);

  ~TIWServerControllerBase() override = default;

  const TIWServerSettings& Settings() const { return settings_; }
  TIWServerSettings& MutableSettings() { return settings_; }  // only while starting
  // Raises OnNewSession when bound.
  void DoNewSession(TIWApplication& session, TIWAppForm*& main_form);

  // Applies one stored setting; throws Error for an unknown name or a bad value.
  void SetProperty(const StoredSetting& s, const StoredObject& where);
  // Reads section PORTS, keys Port and SSLPort (names without regard to case; a missing
  // key reads 0). Throws Error naming the file for a value that is not a port number.
  void ApplyPortOverride(const std::filesystem::path& port_ini);

 protected:
  TIWServerControllerBase() = default;

 private:
  static void RegisterControllerClass(const TControllerClass& (*controller_class)());

  TIWServerSettings settings_;
  TOnNewSession on_new_session_ = nullptr;
  const TControllerClass* class_ = nullptr;
};

}  // namespace acesso
