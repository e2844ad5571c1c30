/*
 * Exercises reading, saving and resetting the server's basic settings through an ini file in a
 * temporary directory. The settings are global objects, and so is IniFileName, which
 * SaveBasicSettings(nullptr) uses to find its file, so the fixture resets both around each test.
 * Tests write an ini text, let ReadBasicSettings fill the globals, and check them through Get();
 * the save tests go the other way and reopen the file with a new TIniFile. The later tests cover
 * saving into an ini file that is already open and two threads changing one file.
 */
#include "serversettings_u.h"

#include <gtest/gtest.h>
#include <thread>

#include "serverpaths_u.h"
#include "test_dir.h"

namespace {

// Every key SaveBasicSettings writes, by section.
const std::pair<const char*, std::vector<const char*>> WrittenKeys[] = {
    {"Main Config",
     {"ExternalIPDectection", "HTTPServer Port", "HTTPServer Enabled", "DateTimeFormat", "TCPQueryPort",
      "AllowedClientNameChars", "DisAllowedClientNameChars"}},
    {"WebPost", {"AdminEmail", "ISPLinkURL", "ISPName", "ISPCountryNumber", "Enabled", "PostURL", "ListPublic", "UserAgent",
                 "ListHost", "ListPort", "WaitSeconds"}},
    {"log", {"access_r", "access_u", "channel_registerred", "channel_unregisterred", "sa", "chat", "kick_server", "kick_channel"}},
    {"Spam", {"max_commands", "in_seconds"}},
};

class SettingsTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Settings left over from an earlier test in the same process would otherwise pass for
    // defaults or for values read from the file.
    ResetBasicSettings();
    IniFileName = Dir.File("server.ini");
  }
  void TearDown() override {
    ResetBasicSettings();
    IniFileName.clear();
  }
  TTestDir Dir;
};

TEST_F(SettingsTest, DefaultsWhenKeysAreMissing) {
  // Nothing has written server.ini at this point, so each value checked below has to come from the
  // default of its setting.
  ReadBasicSettings(TIniFile(IniFileName));
  EXPECT_EQ(MainConfigSettings.HTTPServerPort.Get(), 14534);
  EXPECT_TRUE(MainConfigSettings.HTTPServerEnabled.Get());
  EXPECT_TRUE(MainConfigSettings.ExternalIPDectection.Get());
  EXPECT_EQ(MainConfigSettings.DateTimeFormat.Get(), "dd-mm-yyyy hh:nn:ss");
  EXPECT_EQ(MainConfigSettings.TCPQueryPort.Get(), 51234);
  EXPECT_EQ(MainConfigSettings.AllowedClientNameChars.Get(), "");
  EXPECT_EQ(MainConfigSettings.DisAllowedClientNameChars.Get(), "()[]{}");
  EXPECT_EQ(WebPostSettings.AdminEmail.Get(), "na");
  EXPECT_EQ(WebPostSettings.ISPLinkURL.Get(), "na");
  EXPECT_EQ(WebPostSettings.ISPName.Get(), "Private");
  EXPECT_EQ(WebPostSettings.ISPCountryNumber.Get(), 0);
  EXPECT_TRUE(WebPostSettings.Enabled.Get());
  EXPECT_EQ(WebPostSettings.PostURL.Get(), "");
  EXPECT_TRUE(WebPostSettings.ListPublic.Get());
  EXPECT_EQ(WebPostSettings.UserAgent.Get(), "voxmantle");
  EXPECT_EQ(WebPostSettings.ListHost.Get(), "");
  EXPECT_EQ(WebPostSettings.ListPort.Get(), 45647);
  EXPECT_EQ(WebPostSettings.WaitSeconds.Get(), 150);
  EXPECT_EQ(ISPSettings.GFXURL.Get(), "");
  for (const TBoolSetting* Switch :
       {&LogSwitchSettings.access_r, &LogSwitchSettings.access_u, &LogSwitchSettings.channel_registerred,
        &LogSwitchSettings.channel_unregisterred, &LogSwitchSettings.sa, &LogSwitchSettings.chat,
        &LogSwitchSettings.kick_server, &LogSwitchSettings.kick_channel})
    EXPECT_FALSE(Switch->Get());
  EXPECT_EQ(SpamSettings.max_commands.Get(), 10);
  EXPECT_EQ(SpamSettings.in_seconds.Get(), 2);
}

TEST_F(SettingsTest, ValuesAreTrimmedAndCutAsConfigured) {
  const std::string Long(300, 'u');
  // The lengths lie above the limits on purpose: 40 letters for ISPName must come back as 29, and
  // 300 letters for AdminEmail and GFX URL as 255. The numeric and boolean keys take values other
  // than the defaults, except for in_seconds, whose text cannot be converted.
  WriteFile(IniFileName, "[WebPost]\nISPName=" + std::string(40, 'n') + "\nAdminEmail=" + Long +
                             "\nEnabled=0\nListPublic=7\n[ISP]\nGFX URL=" + Long +
                             "\n[log]\nchat=-1\nsa=0\n[Spam]\nmax_commands=25\nin_seconds=junk\n"
                             "[Main Config]\nHTTPServer Enabled=0\nTCPQueryPort=0\n");
  ReadBasicSettings(TIniFile(IniFileName));
  EXPECT_EQ(WebPostSettings.ISPName.Get(), std::string(29, 'n'));
  EXPECT_EQ(WebPostSettings.AdminEmail.Get(), std::string(255, 'u'));
  EXPECT_EQ(ISPSettings.GFXURL.Get(), std::string(255, 'u'));
  EXPECT_FALSE(WebPostSettings.Enabled.Get());
  EXPECT_TRUE(WebPostSettings.ListPublic.Get());  // Booleans read as integers: non-zero is on
  EXPECT_TRUE(LogSwitchSettings.chat.Get());
  EXPECT_FALSE(LogSwitchSettings.sa.Get());
  EXPECT_EQ(SpamSettings.max_commands.Get(), 25);
  EXPECT_EQ(SpamSettings.in_seconds.Get(), 2);  // not a number: the default stays
  EXPECT_FALSE(MainConfigSettings.HTTPServerEnabled.Get());
  EXPECT_EQ(MainConfigSettings.TCPQueryPort.Get(), 0);
}

TEST_F(SettingsTest, SaveWritesEveryKeyButTheHosterGraphic) {
  // Both rounds change GFXURL in memory, and neither may carry that change into the file. Without
  // the key in the file, saving must not create it; with the key, its old text must survive.
  for (const bool WithGfx : {false, true}) {
    // TCPQueryPort=4711 differs from the default 51234, so finding 4711 after the save shows that
    // the value went through read and write. The debug section belongs to no setting here and
    // shows whether foreign sections are kept.
    WriteFile(IniFileName, std::string("[Main Config]\nTCPQueryPort=4711\n[debug]\nMessageTypes=LMTERROR\n") +
                               (WithGfx ? "[ISP]\nGFX URL=http://example.org/a.png\n" : ""));
    ResetBasicSettings();
    ReadBasicSettings(TIniFile(IniFileName));
    ISPSettings.GFXURL.Set("changed at run time");
    SpamSettings.max_commands.Set(33);
    // With nullptr the save opens the file named by IniFileName itself; the test further down
    // passes an ini object that is already open.
    SaveBasicSettings(nullptr);

    const TIniFile Ini(IniFileName);
    for (const auto& [Section, Keys] : WrittenKeys)
      for (const char* Key : Keys) EXPECT_TRUE(Ini.ValueExists(Section, Key)) << Section << "/" << Key;
    EXPECT_EQ(Ini.ReadString("Main Config", "TCPQueryPort", ""), "4711");
    EXPECT_EQ(Ini.ReadString("Spam", "max_commands", ""), "33");
    EXPECT_EQ(Ini.ReadString("WebPost", "Enabled", ""), "1");
    EXPECT_EQ(Ini.ReadString("log", "kick_channel", ""), "0");
    EXPECT_EQ(Ini.ReadString("debug", "MessageTypes", ""), "LMTERROR");  // other sections stay
    EXPECT_EQ(Ini.ValueExists("ISP", "GFX URL"), WithGfx);
    if (WithGfx) {
      EXPECT_EQ(Ini.ReadString("ISP", "GFX URL", ""), "http://example.org/a.png");
    }
  }
}

TEST_F(SettingsTest, SaveIntoAnOpenFileKeepsItsOtherChanges) {
  // The key written to Config.Ini() has not been released to disk when the save runs. Had
  // SaveBasicSettings opened the file on its own, one of the two sets of changes could overwrite
  // the other.
  TServerIniFile Config(IniFileName);
  Config.Ini().WriteString("Other", "key", "value");
  SaveBasicSettings(&Config.Ini());
  Config.Release();
  const TIniFile Ini(IniFileName);
  EXPECT_EQ(Ini.ReadString("Other", "key", ""), "value");
  EXPECT_TRUE(Ini.ValueExists("Spam", "in_seconds"));
}

TEST_F(SettingsTest, SaveWithAnUnreadableFileWritesNothingAndDoesNotThrow) {
  // A directory stands where the ini file is expected, so it can be neither read nor written as a
  // file.
  IniFileName = Dir.Path().string();
  EXPECT_NO_THROW(SaveBasicSettings(nullptr));
}

TEST_F(SettingsTest, IniLockSerialisesWholeFileWrites) {
  // Two threads that each add their own key in an open-change-write: without the lock one
  // whole-file write would drop the other's key.
  WriteFile(IniFileName, "");
  // Each round opens, changes and releases the file again, which gives the two threads 50 chances
  // each to overlap. The prefixes keep the keys apart, a0 to a49 and b0 to b49, so a complete file
  // holds 100 keys and a lower count means a lost write.
  auto AddKeys = [this](const std::string& Prefix) {
    for (int I = 0; I < 50; ++I) {
      TServerIniFile Config(IniFileName);
      Config.Ini().WriteInteger("Keys", Prefix + std::to_string(I), I);
      Config.Release();
    }
  };
  std::thread A(AddKeys, "a"), B(AddKeys, "b");
  A.join();
  B.join();
  EXPECT_EQ(TIniFile(IniFileName).ReadSection("Keys").size(), 100u);
}

TEST_F(SettingsTest, ResetRestoresDefaults) {
  // The three values cover a text, a boolean and a number, each set to something other than its
  // default so that the reset has something to undo.
  MainConfigSettings.DateTimeFormat.Set("x");
  WebPostSettings.Enabled.Set(false);
  SpamSettings.in_seconds.Set(99);
  ResetBasicSettings();
  EXPECT_EQ(MainConfigSettings.DateTimeFormat.Get(), "dd-mm-yyyy hh:nn:ss");
  EXPECT_TRUE(WebPostSettings.Enabled.Get());
  EXPECT_EQ(SpamSettings.in_seconds.Get(), 2);
}

}  // namespace
