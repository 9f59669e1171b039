/*
 * Checks how a server controller gets its settings: platform defaults first, then the text of a
 * definition, then the ports from port.ini. Each test puts a definition into the static
 * TCtl::definition and calls TIWServerControllerBase::Create with the fixture's registry and a
 * path to port.ini, which may not exist. It then reads Settings(), or, for bad input, compares the
 * message of the Error thrown. The definition has to be set before Create is called, and it stays
 * in place until the next assignment, across tests too.
 */
#include "platform/forms/server_controller_base.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/ids.h"
#include "platform/forms/program_registry.h"

namespace acesso {
namespace {

using ::testing::HasSubstr;

// The smallest controller that Create can build: a class record with a handler table and a
// factory, whose definition text the tests can change at will.
class TCtl : public TIWServerControllerBase {
 public:
  // Shared by all tests in the process, so each one assigns it before its first Create and relies
  // on nothing left by another.
  static inline std::string definition;
  static const TControllerClass& ControllerClass() {
    // Initialised on the first call only. The definition is therefore copied in below on every
    // call; as part of the initialiser it would keep the first test's text for good.
    static TControllerClass controller_class{
        "TCtl",
        {},
        "ctl.toml",
        {Handler<TCtl, &TCtl::NewSession>("NewSession")},
        []() -> std::unique_ptr<TIWServerControllerBase> { return std::make_unique<TCtl>(); }};
    controller_class.definition = definition;
    return controller_class;
  }
  // Does nothing when called. It is here so that OnNewSession = "NewSession" finds a handler of
  // that name in the table above; a name that is not in the table is refused.
  void NewSession(TIWApplication& /*session*/, TIWAppForm*& /*main_form*/) {}
};

// A scratch directory of its own, removed afterwards.
class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random part keeps test processes that run at the same time out of each other's port.ini.
    dir_ = std::filesystem::temp_directory_path() / ("acesso-ctl-" + NewRandomId(9));
    std::filesystem::create_directories(dir_);
    registry_.SetControllerClass<TCtl>();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes port.ini and returns its path. A second call in the same test replaces the content,
  // since opening the stream truncates the file. The stream is a temporary, closed at the end of
  // its statement, so the text is on disk before the path is returned.
  std::filesystem::path PortIni(std::string_view content) {
    std::filesystem::path path = dir_ / "port.ini";
    std::ofstream(path) << content;
    return path;
  }
  // Names the same path as PortIni but writes nothing, so the file is absent only as long as the
  // test has not called PortIni. Tests that need both cases must create the controller without the
  // file first.
  std::filesystem::path NoPortIni() const { return dir_ / "port.ini"; }

  // Returns the message of the Error that Create throws, or "no error" when it succeeds; the
  // controller is then discarded at once. Other exception types are not caught and fail the test.
  // The definition stays assigned afterwards.
  std::string ErrorOf(const std::string& definition, const std::filesystem::path& ini) const {
    TCtl::definition = definition;
    try {
      TIWServerControllerBase::Create(registry_, ini);
    } catch (const Error& e) {
      return e.what();
    }
    return "no error";
  }

  ProgramRegistry registry_;
  std::filesystem::path dir_;
};

constexpr std::string_view kHead = "name = \"IWServerController\"\nclass = \"TCtl\"\n";

TEST_F(ControllerTest, AppliesDefaultsThenTheDefinitionInItsOrderThenPortIni) {
  TCtl::definition = std::string(kHead) + R"(Port = 9100
Description = "My Web Application"
Compression.Enabled = true
SSLOptions.SSLVersion = "tlsv1_2"
Browser32Behaviour.Netscape6As32 = false
SupportedBrowsers = ["brIE"]
Version = "1.2.3"
SessionTimeout = 20
OnNewSession = "NewSession"
Height = 310
Width = 342
)";
  auto without_ini = TIWServerControllerBase::Create(registry_, NoPortIni());
  const TIWServerSettings& s = without_ini->Settings();
  EXPECT_EQ(s.Port, 9100);  // over the platform default
  EXPECT_EQ(s.Description, "My Web Application");
  EXPECT_TRUE(s.CompressionEnabled);
  EXPECT_EQ(s.SSLVersion, TSSLVersion::tlsv1_2);
  EXPECT_FALSE(s.Netscape6As32);
  EXPECT_TRUE(s.IExplorer4As32);  // a platform default the definition leaves alone
  EXPECT_EQ(s.SupportedBrowsers, BrowserSet{BrowserFamily::kIE});
  EXPECT_EQ(s.SessionTimeout, 20);
  EXPECT_EQ(s.DesignHeight, 310);
  EXPECT_EQ(s.DesignWidth, 342);
  // This and the code page below are not in the definition, so they show platform defaults that
  // survived it.
  EXPECT_EQ(s.ExecCmd, "EXEC");
  EXPECT_EQ(s.AnsiCodePage, "WINDOWS-1252");
  // The definition's Version = "1.2.3" is accepted but changes nothing: Version() is static and
  // reports the platform's own number.
  EXPECT_EQ(TIWServerSettings::Version(), "10.0.0");

  // The definition still says 9100, so 7000 can only come from the file, which is applied last.
  auto with_ini =
      TIWServerControllerBase::Create(registry_, PortIni("[PORTS]\nPort=7000\nSSLPort=0\n"));
  EXPECT_EQ(with_ini->Settings().Port, 7000);
  EXPECT_EQ(with_ini->Settings().SSLPort, 0);
}

TEST_F(ControllerTest, ReadsTheListenersSettings) {
  TCtl::definition = std::string(kHead);
  const auto defaults = TIWServerControllerBase::Create(registry_, NoPortIni());
  const TIWServerSettings& d = defaults->Settings();
  EXPECT_EQ(d.BoundIP, "");
  EXPECT_EQ(d.MaxConnections, 100'000);
  EXPECT_EQ(std::vector<int>({d.HandlerThreads, d.IoThreads, d.RequestMemoryBudget}),
            (std::vector<int>{0, 0, 256}));  // 0: from the CPUs

  // Create takes the definition as it stands at the call, so one test can build a controller from
  // the defaults and then another from new text.
  TCtl::definition = std::string(kHead) + R"(BoundIP = "127.0.0.1"
MaxConnections = 5000
HandlerThreads = 12
IoThreads = 3
RequestMemoryBudget = 64
)";
  const auto set = TIWServerControllerBase::Create(registry_, NoPortIni());
  const TIWServerSettings& s = set->Settings();
  EXPECT_EQ(s.BoundIP, "127.0.0.1");
  EXPECT_EQ(
      std::vector<int>({s.MaxConnections, s.HandlerThreads, s.IoThreads, s.RequestMemoryBudget}),
      (std::vector<int>{5000, 12, 3, 64}));
}

TEST_F(ControllerTest, ReadsTheSessionBudgetsAndTrustedProxies) {
  TCtl::definition = std::string(kHead);
  const auto defaults = TIWServerControllerBase::Create(registry_, NoPortIni());
  EXPECT_EQ(defaults->Settings().MaxSessionsPerAddress, 1'000);
  EXPECT_EQ(defaults->Settings().SessionMemoryBudget, 1'024);
  EXPECT_EQ(defaults->Settings().MaxSessions, 262'144);  // 1 GiB at 4 KiB a session
  EXPECT_EQ(defaults->Settings().MaxConnectionsPerAddress, 256);
  EXPECT_EQ(defaults->Settings().MaxDelayedAnswers, 1'024);
  EXPECT_EQ(defaults->Settings().MaxDelayedAnswersPerAddress, 64);
  EXPECT_TRUE(defaults->Settings().TrustedProxies.empty());
  EXPECT_EQ(defaults->Settings().HstsMaxAge, 31'536'000);  // a year

  // A zero is a valid value for the two per-address limits set to it here, and for HstsMaxAge.
  // MaxSessionsPerAddress, MaxSessions and MaxDelayedAnswers refuse zero, as RefusesBadDefinitions
  // shows.
  TCtl::definition = std::string(kHead) + R"(MaxSessionsPerAddress = 20
MaxSessions = 500
SessionMemoryBudget = 4
MaxConnectionsPerAddress = 0
MaxDelayedAnswers = 300
MaxDelayedAnswersPerAddress = 0
TrustedProxies = "10.0.0.1, 192.168.1.254 127.0.0.1"
HstsMaxAge = 0
LoginThrottle.WindowSeconds = 300
LoginThrottle.PairThreshold = 3
LoginThrottle.AddressThreshold = 50
LoginThrottle.NameThreshold = 10
LoginThrottle.FirstDelayMs = 500
LoginThrottle.MaxDelayMs = 8000
LoginThrottle.MaxNameDelayMs = 2000
)";
  const auto set = TIWServerControllerBase::Create(registry_, NoPortIni());
  EXPECT_EQ(set->Settings().MaxSessionsPerAddress, 20);
  // At 4 KiB a session, the budget of 4 MiB would have given 4 * 256 = 1,024 sessions.
  EXPECT_EQ(set->Settings().MaxSessions, 500);  // set, it wins over the memory budget
  EXPECT_EQ(set->Settings().MaxConnectionsPerAddress, 0);
  EXPECT_EQ(set->Settings().MaxDelayedAnswers, 300);
  EXPECT_EQ(set->Settings().MaxDelayedAnswersPerAddress, 0);
  // The text separates its addresses once by a comma and a space and once by a space alone. Both
  // split it, leave no empty entries, and keep the order.
  EXPECT_EQ(set->Settings().TrustedProxies,
            (std::vector<std::string>{"10.0.0.1", "192.168.1.254", "127.0.0.1"}));
  EXPECT_EQ(set->Settings().HstsMaxAge, 0);
  const TIWServerSettings& s = set->Settings();
  EXPECT_EQ(std::vector<int>({s.LoginWindowSeconds, s.LoginPairThreshold, s.LoginAddressThreshold,
                              s.LoginNameThreshold, s.LoginFirstDelayMs, s.LoginMaxDelayMs,
                              s.LoginMaxNameDelayMs}),
            std::vector<int>({300, 3, 50, 10, 500, 8000, 2000}));
}

// Enumerations and sets are parsed once, into enumerators and bit sets.
TEST_F(ControllerTest, TakesEveryStoredNameOfEnumeratedAndSetValuedSettings) {
  TCtl::definition = std::string(kHead) + R"(ComInitialization = "ciMultiThreaded"
Log = "loFile"
ExceptionDisplayMode = "smSameWindow"
SessionTrackingMethod = "tmURL"
SSLOptions.NonSSLRequest = "nsBlock"
UnknownBrowserAction = "ubAccept"
SupportedBrowsers = ["brGecko", "brOpera", "brSafari", "brChrome", "brIE"]
SpecialDeviceSupport = ["brsIpad", "brsIphone", "brsIpod"]
)";
  const auto enumerated = TIWServerControllerBase::Create(registry_, NoPortIni());
  const TIWServerSettings& e = enumerated->Settings();
  EXPECT_EQ(e.ComInitialization, TComInitialization::ciMultiThreaded);
  EXPECT_EQ(e.Log, TLogMode::loFile);
  EXPECT_EQ(e.ExceptionDisplayMode, TExceptionDisplayMode::smSameWindow);
  EXPECT_EQ(e.SessionTrackingMethod, TSessionTrackingMethod::tmURL);
  EXPECT_EQ(e.NonSSLRequest, TNonSSLRequest::nsBlock);
  EXPECT_EQ(e.UnknownBrowserAction, TUnknownBrowserAction::ubAccept);
  // The definition lists brIE last and the expected set names it first: the order of the names has
  // no effect on the result.
  EXPECT_EQ(e.SupportedBrowsers,
            (BrowserSet{BrowserFamily::kIE, BrowserFamily::kGecko, BrowserFamily::kOpera,
                        BrowserFamily::kSafari, BrowserFamily::kChrome}));
  EXPECT_EQ(e.SpecialDeviceSupport,
            (DeviceSet{SpecialDevice::kIpod, SpecialDevice::kIphone, SpecialDevice::kIpad}));
}

TEST_F(ControllerTest, ReadsPortIni) {
  struct Case {
    std::string_view content;
    int port, ssl_port;
    std::string_view error;  // empty: no error expected
  };
  // The ports are left at 0 in the rows that expect an error, where they are not compared. In the
  // row with two Port keys the first one counts, and the Port under [OTHER] is ignored.
  const Case kCases[] = {
      {"[PORTS]\nPort=9000\nSSLPort=0\n", 9000, 0, ""},
      {"[ports]\r\n  port = 9001 \r\n", 9001, 0, ""},  // names in any case; SSLPort missing
      {"; a comment\n# another\n\n[Ports]\nSSLPort=0\n", 0, 0, ""},  // Port missing: 0
      {"[OTHER]\nPort=1\n[PORTS]\nPort=2\nPort=3\n", 2, 0, ""},
      {"[PORTS]\nPort=65535\nSSLPort=443\n", 65535, 443, ""},
      {"", 0, 0, ""},
      {"[PORTS]\nPort=abc\n", 0, 0, "port.ini: [PORTS] Port = \"abc\" is not a port number"},
      {"[PORTS]\nPort=-1\n", 0, 0, "Port = \"-1\" is not a port number"},
      {"[PORTS]\nPort=65536\n", 0, 0, "Port = \"65536\" is not a port number"},
      {"[PORTS]\nPort=80x\n", 0, 0, "Port = \"80x\" is not a port number"},
      {"[PORTS]\nPort=\n", 0, 0, "Port = \"\" is not a port number"},
      {"[PORTS]\nSSLPort=1e3\n", 0, 0, "SSLPort = \"1e3\" is not a port number"},
      {"[PORTS]\nPort 9000\n", 0, 0, "port.ini:2: expected key=value"},
  };
  // Both ports are set to values that no row expects. A file that exists replaces both of them, so
  // a key it lacks gives 0 rather than 8888 or 5, even when the file is empty.
  TCtl::definition = std::string(kHead) + "Port = 8888\nSSLOptions.Port = 5\n";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.content);
    const std::filesystem::path ini = PortIni(c.content);
    if (!c.error.empty()) {
      // The definition itself is valid, so the error has to come from port.ini. Most rows give
      // only part of the message, hence the substring match.
      EXPECT_THAT(ErrorOf(TCtl::definition, ini), HasSubstr(c.error));
      continue;
    }
    auto controller = TIWServerControllerBase::Create(registry_, ini);
    EXPECT_EQ(controller->Settings().Port, c.port);
    EXPECT_EQ(controller->Settings().SSLPort, c.ssl_port);
  }
}

TEST_F(ControllerTest, RefusesBadDefinitions) {
  struct Case {
    std::string_view settings, error;
  };
  const Case kCases[] = {
      {"SessionTimeout = 601\n", "Invalid session timeout value."},
      {"SessionTimeout = -1\n", "Invalid session timeout value."},
      {"Prot = 8888\n", "ctl.toml:3: unknown setting Prot of class TCtl"},
      {"OnNewSession = \"Missing\"\n", "ctl.toml:3: unknown handler Missing of class TCtl"},
      {"Port = 70000\n", "ctl.toml:3: setting Port is out of range (0 to 65535)"},
      {"Log = \"loEverything\"\n", "ctl.toml:3: setting Log cannot be loEverything"},
      {"SupportedBrowsers = [\"brLynx\"]\n", "setting SupportedBrowsers cannot hold brLynx"},
      {"DebugHTML = 1\n", "ctl.toml:3: setting DebugHTML needs true or false"},
      {"AnsiCodePage = \"NO-SUCH-PAGE\"\n", "ctl.toml:3: Unknown code page"},
      {"SpecialDeviceSupport = [\"brsIpod\", \"brsKindle\"]\n",
       "ctl.toml:3: setting SpecialDeviceSupport cannot hold brsKindle"},
      {"SupportedBrowsers = [\"brsIpod\"]\n", "setting SupportedBrowsers cannot hold brsIpod"},
      {"SSLOptions.SSLVersion = \"tlsv1_3\"\n",
       "ctl.toml:3: setting SSLOptions.SSLVersion cannot be tlsv1_3"},
      {"UnknownBrowserAction = \"ubIgnore\"\n",
       "ctl.toml:3: setting UnknownBrowserAction cannot be ubIgnore"},
      {"Version = 10\n", "ctl.toml:3: setting Version needs a text"},
      {"OnNewSession = 1\n", "ctl.toml:3: setting OnNewSession needs a text"},
      {"SessionTimeout = \"10\"\n", "ctl.toml:3: setting SessionTimeout needs an integer"},
      {"MaxSessions = 0\n", "ctl.toml:3: setting MaxSessions is out of range"},
      {"MaxSessionsPerAddress = 0\n", "ctl.toml:3: setting MaxSessionsPerAddress is out of range"},
      {"LoginThrottle.PairThreshold = 0\n",
       "ctl.toml:3: setting LoginThrottle.PairThreshold is out of range"},
      {"SessionMemoryBudget = 0\n", "ctl.toml:3: setting SessionMemoryBudget is out of range"},
      {"SessionMemoryBudget = 1048577\n", "setting SessionMemoryBudget is out of range"},
      {"MaxConnectionsPerAddress = -1\n",
       "ctl.toml:3: setting MaxConnectionsPerAddress is out of range"},
      {"MaxDelayedAnswers = 0\n", "ctl.toml:3: setting MaxDelayedAnswers is out of range"},
      {"MaxDelayedAnswers = 1000001\n", "setting MaxDelayedAnswers is out of range"},
      {"MaxDelayedAnswersPerAddress = -1\n",
       "ctl.toml:3: setting MaxDelayedAnswersPerAddress is out of range"},
      {"TrustedProxies = \"10.0.0.1, proxy.local\"\n",
       "ctl.toml:3: setting TrustedProxies cannot hold proxy.local"},
      {"TrustedProxies = \"10.0.0.256\"\n", "setting TrustedProxies cannot hold 10.0.0.256"},
      {"BoundIP = \"localhost\"\n", "ctl.toml:3: setting BoundIP cannot hold localhost"},
      {"MaxConnections = 0\n", "ctl.toml:3: setting MaxConnections is out of range"},
      {"HandlerThreads = -1\n", "ctl.toml:3: setting HandlerThreads is out of range"},
      {"RequestMemoryBudget = 0\n", "ctl.toml:3: setting RequestMemoryBudget is out of range"},
      {"TrustedProxies = \"010.0.0.1\"\n", "setting TrustedProxies cannot hold 010.0.0.1"},
      {"HstsMaxAge = -1\n", "ctl.toml:3: setting HstsMaxAge is out of range"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.settings);
    const std::string message = ErrorOf(std::string(kHead) + std::string(c.settings), NoPortIni());
    // The timeout's message carries no file and line, unlike the others, so a substring match
    // would not notice if a prefix were added to it.
    if (c.error == "Invalid session timeout value.") {
      EXPECT_EQ(message, c.error);  // the exact text, nothing around it
    } else {
      EXPECT_THAT(message, HasSubstr(c.error));
    }
  }
  // With -1 and 601 refused above, accepting 0 and 600 fixes both ends of the timeout's range. The
  // known code page shows that AnsiCodePage is refused for its value, not for being set.
  for (const char* accepted :
       {"SessionTimeout = 0\n", "SessionTimeout = 600\n", "AnsiCodePage = \"ISO-8859-15\"\n"}) {
    EXPECT_EQ(ErrorOf(std::string(kHead) + accepted, NoPortIni()), "no error") << accepted;
  }
}

}  // namespace
}  // namespace acesso
