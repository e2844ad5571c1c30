// The web administration in a real browser: headless Chromium, driven by puppeteer-core (the
// scripts in tests/web), logs in, looks at the server and account lists, changes a setting, adds
// and deletes an account and logs out; and two sessions save the same settings page. The
// screenshots land in the build's test-output/web directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "daemon_fixture.h"

namespace {

namespace fs = std::filesystem;

// Whether chromium, node and puppeteer-core are there; in CI their absence is a failure.
bool BrowserReady() {
  const fs::path Modules = fs::path(VX_SOURCE_DIR) / "tests" / "web" / "node_modules" / "puppeteer-core";
  if (fs::exists("/usr/bin/chromium") && std::system("node --version >/dev/null 2>&1") == 0 && fs::exists(Modules))
    return true;
  const char* CI = std::getenv("CI");
  if (CI && std::string(CI) == "true") ADD_FAILURE() << "chromium, node or puppeteer-core is missing (scripts/deps.sh)";
  return false;
}

// Runs a script of tests/web against the daemon, logging in as this superadmin.
void ExpectScriptPasses(const char* Script, const TDaemon& Daemon, const std::string& User,
                        const std::string& Password) {
  const std::string Command = "timeout 90 node " + (fs::path(VX_SOURCE_DIR) / "tests" / "web" / Script).string() +
                              " http://127.0.0.1:" + std::to_string(Daemon.HTTPPort()) + "/ " + User + " " +
                              Password + " " + (fs::path(VX_TEST_OUTPUT_DIR) / "web").string();
  EXPECT_EQ(std::system(Command.c_str()), 0) << Command << "\n" << Daemon.LogText();
}

TServerSetup BrowserSetup() {
  TServerSetup Setup;
  Setup.Web = true;
  Setup.SuperAdmins = {{"root", "browserpw"}};
  return Setup;
}

TEST(E2EWebBrowser, LogsInChangesASettingAddsAndDeletesAnAccountAndLogsOut) {
  if (!BrowserReady()) GTEST_SKIP() << "chromium, node or puppeteer-core is missing: run scripts/deps.sh";
  TDaemon Daemon(BrowserSetup());
  ExpectScriptPasses("browser_test.js", Daemon, "root", "browserpw");
  for (const char* Shot : {"login.png", "index.png"})
    EXPECT_TRUE(fs::exists(fs::path(VX_TEST_OUTPUT_DIR) / "web" / Shot)) << Shot;
}

TEST(E2EWebBrowser, TwoSessionsOnOneSettingsPageKeepEachOthersChanges) {
  if (!BrowserReady()) GTEST_SKIP() << "chromium, node or puppeteer-core is missing: run scripts/deps.sh";
  TDaemon Daemon(BrowserSetup());
  ExpectScriptPasses("two_sessions_test.js", Daemon, "root", "browserpw");
}

}  // namespace
