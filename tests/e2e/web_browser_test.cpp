// The web administration in a real browser: headless Chromium, driven by puppeteer-core
// (tests/web/*.js). One script logs in, looks at the server and account lists, changes a setting,
// adds and deletes an account and logs out; one has two sessions save the same settings page; one
// logs in and tries to add an account while another process holds the database's write lock. The
// screenshots land in the build's test-output/web directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "daemon_fixture.h"
#include "database_write_lock.h"

namespace {

namespace fs = std::filesystem;

class E2EWebBrowser : public ::testing::Test {
protected:
  void SetUp() override {
    const fs::path Modules = fs::path(VX_SOURCE_DIR) / "tests" / "web" / "node_modules" / "puppeteer-core";
    const bool Ready = fs::exists("/usr/bin/chromium") && std::system("node --version >/dev/null 2>&1") == 0 &&
                       fs::exists(Modules);
    if (Ready) return;
    const char* CI = std::getenv("CI");
    if (CI && std::string(CI) == "true") FAIL() << "chromium, node or puppeteer-core is missing (scripts/deps.sh)";
    GTEST_SKIP() << "chromium, node or puppeteer-core is missing: run scripts/deps.sh";
  }
  // Runs the script against the daemon's web administration with the superadmin root; true when
  // every step of it passed.
  static bool RunScript(const char* Script, const TDaemon& Daemon) {
    const fs::path Path = fs::path(VX_SOURCE_DIR) / "tests" / "web" / Script;
    const std::string Command = "timeout 90 node " + Path.string() + " http://127.0.0.1:" +
                                std::to_string(Daemon.HTTPPort()) + "/ root browserpw " + Out.string();
    return std::system(Command.c_str()) == 0;
  }
  static TServerSetup BrowserSetup() {
    TServerSetup Setup;
    Setup.Web = true;
    Setup.SuperAdmins = {{"root", "browserpw"}};
    return Setup;
  }
  static inline const fs::path Out = fs::path(VX_TEST_OUTPUT_DIR) / "web";
};

TEST_F(E2EWebBrowser, LogsInChangesASettingAddsAndDeletesAnAccountAndLogsOut) {
  TDaemon Daemon(BrowserSetup());
  EXPECT_TRUE(RunScript("browser_test.js", Daemon)) << Daemon.LogText();
  for (const char* Shot : {"login.png", "index.png"}) EXPECT_TRUE(fs::exists(Out / Shot)) << Shot;
}

TEST_F(E2EWebBrowser, TwoSessionsOnOneSettingsPageKeepEachOthersChanges) {
  TDaemon Daemon(BrowserSetup());
  EXPECT_TRUE(RunScript("two_sessions_test.js", Daemon)) << Daemon.LogText();
}

TEST_F(E2EWebBrowser, LogsInAndIsToldOfARefusedAddWhileTheDatabaseIsWriteLocked) {
  TDaemon Daemon(BrowserSetup());
  const TDatabaseWriteLock Lock((Daemon.Dir() / "server.dbs").string());
  ASSERT_TRUE(Lock.Locked());
  EXPECT_TRUE(RunScript("locked_database_test.js", Daemon)) << Daemon.LogText();
  EXPECT_TRUE(fs::exists(Out / "locked-database.png"));
}

}  // namespace
