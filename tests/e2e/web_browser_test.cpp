// The web administration in a real browser: headless Chromium, driven by puppeteer-core
// (tests/web/browser_test.js), logs in, looks at the server and account lists, changes a setting,
// adds and deletes an account and logs out. The screenshots land in the build's test-output/web
// directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "daemon_fixture.h"

namespace {

namespace fs = std::filesystem;

TEST(E2EWebBrowser, LogsInChangesASettingAddsAndDeletesAnAccountAndLogsOut) {
  const fs::path Script = fs::path(VX_SOURCE_DIR) / "tests" / "web" / "browser_test.js";
  const fs::path Modules = fs::path(VX_SOURCE_DIR) / "tests" / "web" / "node_modules" / "puppeteer-core";
  const bool Ready = fs::exists("/usr/bin/chromium") && std::system("node --version >/dev/null 2>&1") == 0 &&
                     fs::exists(Modules);
  if (!Ready) {
    const char* CI = std::getenv("CI");
    if (CI && std::string(CI) == "true") FAIL() << "chromium, node or puppeteer-core is missing (scripts/deps.sh)";
    GTEST_SKIP() << "chromium, node or puppeteer-core is missing: run scripts/deps.sh";
  }
  TServerSetup Setup;
  Setup.Web = true;
  Setup.SuperAdmins = {{"root", "browserpw"}};
  TDaemon Daemon(Setup);
  const fs::path Out = fs::path(VX_TEST_OUTPUT_DIR) / "web";
  const std::string Command = "timeout 90 node " + Script.string() + " http://127.0.0.1:" +
                              std::to_string(Daemon.HTTPPort()) + "/ root browserpw " + Out.string();
  EXPECT_EQ(std::system(Command.c_str()), 0) << Command << "\n" << Daemon.LogText();
  for (const char* Shot : {"login.png", "index.png"}) EXPECT_TRUE(fs::exists(Out / Shot)) << Shot;
}

}  // namespace
