#include "host/ServerController.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/UserSessionUnit.h"
#include "platform/app/application.h"

namespace acesso {
namespace {

// The controller exactly as the host creates it: from the class that module initialisation
// wrote into the program's registry, with no port override file.
std::unique_ptr<TIWServerControllerBase> CreateRegisteredController() {
  // The override path lies in a directory that does not exist, so the Port that the settings test
  // expects is the definition's 8888 and not a value from the machine running the test.
  return TIWServerControllerBase::Create(Application->Registry(), "/nonexistent-dir/port.ini");
}

TEST(UserSessionUnit, StoredDefinitionIsCheckedAtStartUp) {
  EXPECT_NO_THROW(TIWUserSession::CheckDefinition());
  EXPECT_NO_THROW(Application->Registry().RunDefinitionChecks());  // the unit's check
}

TEST(ServerController, ModuleInitialisationRegistersTheControllerClass) {
  const ProgramRegistry::ControllerClassAccessor& registered =
      Application->Registry().ControllerClass();
  // Fatal, because the next line calls the accessor and has no class to ask when none was
  // registered.
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered().class_name, "TIWServerController");
  // The temporary controller lives until the end of this statement, long enough for the cast; the
  // pointer is compared with null and not kept.
  EXPECT_NE(dynamic_cast<TIWServerController*>(CreateRegisteredController().get()), nullptr);
}

// Loading fails for any setting or handler that the platform does not know, so this also
// guards the definition against typos.
TEST(ServerController, StoredDefinitionGivesEverySettingItsValue) {
  const auto controller = CreateRegisteredController();
  // A reference into the controller, which therefore has to stay in scope for all the checks
  // below.
  const TIWServerSettings& s = controller->Settings();
  EXPECT_FALSE(s.OldCreateOrder);
  EXPECT_FALSE(s.AuthBeforeNewSession);
  EXPECT_FALSE(s.AllowSubFolders);
  EXPECT_EQ(s.AppName, "MyApp");
  EXPECT_EQ(s.CacheExpiry, 120);
  EXPECT_EQ(s.ComInitialization, TComInitialization::ciNone);
  EXPECT_FALSE(s.CompressionEnabled);
  EXPECT_EQ(s.CompressionLevel, 6);
  EXPECT_EQ(s.Description, "My Web Application");
  EXPECT_FALSE(s.DebugHTML);
  EXPECT_EQ(s.Log, TLogMode::loNone);
  EXPECT_FALSE(s.EnableImageToolbar);
  EXPECT_EQ(s.ExceptionDisplayMode, TExceptionDisplayMode::smAlert);
  EXPECT_EQ(s.ExecCmd, "EXEC");
  EXPECT_FALSE(s.HistoryEnabled);
  EXPECT_EQ(s.InternalFilesURL, "/");
  EXPECT_TRUE(s.Netscape4As32);
  EXPECT_TRUE(s.Netscape6As32);
  EXPECT_TRUE(s.IExplorer4As32);
  EXPECT_FALSE(s.PageTransitions);
  EXPECT_EQ(s.Port, 8888);
  EXPECT_FALSE(s.AutoCreateSession);
  EXPECT_FALSE(s.RestrictIPs);
  EXPECT_FALSE(s.RestrictSubnet);
  EXPECT_EQ(s.RedirectMsgDelay, 0);
  EXPECT_EQ(s.ServerResizeTimeout, 0);
  EXPECT_EQ(s.SessionTrackingMethod, TSessionTrackingMethod::tmHidden);
  EXPECT_TRUE(s.ShowResyncWarning);
  EXPECT_TRUE(s.ShowLoadingAnimation);
  EXPECT_EQ(s.SessionTimeout, 10);
  EXPECT_EQ(s.SupportedBrowsers,
            (BrowserSet{BrowserFamily::kIE, BrowserFamily::kGecko, BrowserFamily::kOpera,
                        BrowserFamily::kSafari, BrowserFamily::kChrome}));
  EXPECT_EQ(s.SpecialDeviceSupport, (DeviceSet{SpecialDevice::kIpod, SpecialDevice::kIphone}));
  EXPECT_EQ(s.NonSSLRequest, TNonSSLRequest::nsAccept);
  EXPECT_EQ(s.SSLPort, 0);
  EXPECT_EQ(s.SSLVersion, TSSLVersion::sslv3);
  EXPECT_EQ(s.ThreadPoolSize, 32);
  EXPECT_EQ(s.UnknownBrowserAction, TUnknownBrowserAction::ubReject);
  EXPECT_EQ(TIWServerSettings::Version(), "10.0.0");
  EXPECT_EQ(s.DesignHeight, 310);
  EXPECT_EQ(s.DesignWidth, 342);
  // Platform defaults that the definition leaves alone.
  EXPECT_EQ(s.BoundIP, "");
  EXPECT_EQ(s.CharSet, "");
}

TEST(ServerController, NewSessionStoresAnEmptyUserSessionAndLeavesTheMainPage) {
  const auto controller = CreateRegisteredController();
  const ProgramRegistry registry;
  TIWApplication session(registry, "s1", BrowserKind{}, 10, Clock::time_point{});
  // Declared after the session, so the lock is released before the session is destroyed; it is
  // held over the handler call, the look at the session's data and Close.
  MutexLock lock(session.Lock());
  TIWAppForm* main_form = nullptr;
  // main_form starts as null, so null afterwards means that the handler chose no main page.
  controller->DoNewSession(session, main_form);
  EXPECT_NE(dynamic_cast<TIWUserSession*>(session.Data()), nullptr);
  EXPECT_EQ(main_form, nullptr);
  session.Close();
}

// The throttle's settings default to the limits the login throttle is documented with, and a
// definition that sets them reaches the throttle.
TEST(ServerController, LoginThrottleSettingsBecomeTheThrottlesLimits) {
  using namespace std::chrono_literals;
  const LoginLimits defaults = ThrottleLimits(CreateRegisteredController()->Settings());
  const LoginLimits documented;
  EXPECT_EQ(defaults.window, documented.window);
  EXPECT_EQ(defaults.pair_threshold, documented.pair_threshold);
  EXPECT_EQ(defaults.address_threshold, documented.address_threshold);
  EXPECT_EQ(defaults.name_threshold, documented.name_threshold);
  EXPECT_EQ(defaults.first_delay, documented.first_delay);
  EXPECT_EQ(defaults.max_delay, documented.max_delay);
  EXPECT_EQ(defaults.max_name_delay, documented.max_name_delay);

  TIWServerSettings set;
  set.LoginWindowSeconds = 300;
  set.LoginPairThreshold = 3;
  set.LoginAddressThreshold = 50;
  set.LoginNameThreshold = 10;
  set.LoginFirstDelayMs = 500;
  set.LoginMaxDelayMs = 8'000;
  set.LoginMaxNameDelayMs = 2'000;
  const LoginLimits limits = ThrottleLimits(set);
  EXPECT_EQ(limits.window, 300s);
  EXPECT_EQ(limits.pair_threshold, 3u);
  EXPECT_EQ(limits.address_threshold, 50u);
  EXPECT_EQ(limits.name_threshold, 10u);
  EXPECT_EQ(limits.first_delay, 500ms);
  EXPECT_EQ(limits.max_delay, 8s);
  EXPECT_EQ(limits.max_name_delay, 2s);
}

}  // namespace
}  // namespace acesso
