/*
 * Holds the process-wide settings and moves them between memory and the ini file.
 * ReadBasicSettings copies keys into the global holders, and SaveBasicSettings writes the holders
 * back, either into a file the caller has open or into one it opens itself. TServerIniFile ties an
 * open file to IniLock, so that two threads cannot each read the old file and then overwrite the
 * other's change. A new setting needs its key in both the reading and the writing function, or a
 * changed value is lost at the next start.
 */
#include "serversettings_u.h"

#include <exception>

#include "logdebug.h"
#include "serverfunctions_u.h"
#include "serverpaths_u.h"

TMainConfigSettings MainConfigSettings;
TWebPostSettings WebPostSettings;
TISPSettings ISPSettings;
TLogSwitchSettings LogSwitchSettings;
TSpamSettings SpamSettings;

TDateTime ProcessStartTime = 0;

// Recursive, so a thread that already holds a TServerIniFile can open another one without blocking
// itself.
std::recursive_mutex IniLock;

namespace {

const char* const MainConfig = "Main Config";
const char* const WebPost = "WebPost";
const char* const ISP = "ISP";
const char* const LogSection = "log";
const char* const Spam = "Spam";

// The current value serves as the default of the lookup, so a missing key stores the same value
// again. Without the key "HTTPServer Port", a port of 14534 stays 14534.
void ReadInteger(const TIniFile& Ini, const char* Section, const char* Key, TIntegerSetting& Setting) {
  Setting.Set(Ini.ReadInteger(Section, Key, Setting.Get()));
}

void ReadBool(const TIniFile& Ini, const char* Section, const char* Key, TBoolSetting& Setting) {
  Setting.Set(Ini.ReadBool(Section, Key, Setting.Get()));
}

// Trims before it cuts, so blanks at the ends do not use up the limit. With a limit of 29, two
// leading blanks followed by 29 characters keep all 29; cutting first would lose the last two.
// Shorter values pass whole.
void ReadText(const TIniFile& Ini, const char* Section, const char* Key, TTextSetting& Setting,
              size_t MaxLength, bool Trimmed) {
  std::string Value = Ini.ReadString(Section, Key, Setting.Get());
  if (Trimmed) Value = TrimText(Value);
  Setting.Set(Value.substr(0, MaxLength));
}

// For texts without a length limit, which are stored as the file gives them.
void ReadText(const TIniFile& Ini, const char* Section, const char* Key, TTextSetting& Setting) {
  Setting.Set(Ini.ReadString(Section, Key, Setting.Get()));
}

}  // namespace

// Members are initialised in the order the class declares them, so the lock is taken before the
// file is read. Swapping the two declarations would read the file unlocked. If opening throws,
// FGuard is already complete and its destructor releases the lock.
TServerIniFile::TServerIniFile(const std::string& FileName) : FGuard(IniLock), FIni(FileName) {}

void TServerIniFile::Release() {
  // Moves the lock into a local, which lets go of it when this method ends, also when UpdateFile
  // throws. FGuard is left empty, so the destructor does not unlock a second time. The object no
  // longer protects the file after this call.
  const std::unique_lock<std::recursive_mutex> Guard(std::move(FGuard));
  FIni.UpdateFile();
}

std::unique_ptr<TServerIniFile> OpenServerIni(const std::string& Context) {
  try {
    return std::make_unique<TServerIniFile>(IniFileName);
  } catch (const std::exception&) {
    // GlobalLog may be null, in which case the failure shows only in the null result.
    if (GlobalLog)
      GlobalLog->LogFmt(lmtError, lmdAll, "SERVER", Context + ": unable to open server config file: %1 ", {IniFileName});
    return nullptr;
  }
}

// Each holder is replaced on its own, not the structures as a whole, so a thread reading meanwhile
// can see some settings already reset and others not yet.
void ResetBasicSettings() {
  MainConfigSettings = TMainConfigSettings{};
  WebPostSettings = TWebPostSettings{};
  ISPSettings = TISPSettings{};
  LogSwitchSettings = TLogSwitchSettings{};
  SpamSettings = TSpamSettings{};
}

// Changes memory only. A key that has been removed from the file keeps its last value in memory
// unless ResetBasicSettings runs first.
void ReadBasicSettings(const TIniFile& Ini) {
  ReadInteger(Ini, MainConfig, "HTTPServer Port", MainConfigSettings.HTTPServerPort);
  ReadBool(Ini, MainConfig, "HTTPServer Enabled", MainConfigSettings.HTTPServerEnabled);
  ReadBool(Ini, MainConfig, "ExternalIPDectection", MainConfigSettings.ExternalIPDectection);
  ReadText(Ini, MainConfig, "DateTimeFormat", MainConfigSettings.DateTimeFormat);
  ReadInteger(Ini, MainConfig, "TCPQueryPort", MainConfigSettings.TCPQueryPort);

  ReadText(Ini, WebPost, "AdminEmail", WebPostSettings.AdminEmail, 255, true);
  ReadText(Ini, WebPost, "ISPLinkURL", WebPostSettings.ISPLinkURL, 255, true);
  ReadText(Ini, WebPost, "ISPName", WebPostSettings.ISPName, 29, true);
  ReadInteger(Ini, WebPost, "ISPCountryNumber", WebPostSettings.ISPCountryNumber);
  ReadBool(Ini, WebPost, "Enabled", WebPostSettings.Enabled);
  // Cut to 255 characters but not trimmed, unlike the other length-limited texts of this section.
  ReadText(Ini, WebPost, "PostURL", WebPostSettings.PostURL, 255, false);
  ReadBool(Ini, WebPost, "ListPublic", WebPostSettings.ListPublic);
  ReadText(Ini, WebPost, "UserAgent", WebPostSettings.UserAgent);
  ReadText(Ini, WebPost, "ListHost", WebPostSettings.ListHost, 255, true);
  ReadInteger(Ini, WebPost, "ListPort", WebPostSettings.ListPort);
  ReadInteger(Ini, WebPost, "WaitSeconds", WebPostSettings.WaitSeconds);

  ReadText(Ini, MainConfig, "AllowedClientNameChars", MainConfigSettings.AllowedClientNameChars);
  ReadText(Ini, MainConfig, "DisAllowedClientNameChars", MainConfigSettings.DisAllowedClientNameChars);
  ReadText(Ini, ISP, "GFX URL", ISPSettings.GFXURL, 255, false);

  ReadBool(Ini, LogSection, "access_r", LogSwitchSettings.access_r);
  ReadBool(Ini, LogSection, "access_u", LogSwitchSettings.access_u);
  ReadBool(Ini, LogSection, "channel_registerred", LogSwitchSettings.channel_registerred);
  ReadBool(Ini, LogSection, "channel_unregisterred", LogSwitchSettings.channel_unregisterred);
  ReadBool(Ini, LogSection, "sa", LogSwitchSettings.sa);
  ReadBool(Ini, LogSection, "chat", LogSwitchSettings.chat);
  ReadBool(Ini, LogSection, "kick_channel", LogSwitchSettings.kick_channel);
  ReadBool(Ini, LogSection, "kick_server", LogSwitchSettings.kick_server);

  ReadInteger(Ini, Spam, "max_commands", SpamSettings.max_commands);
  ReadInteger(Ini, Spam, "in_seconds", SpamSettings.in_seconds);
}

namespace {

// Takes no lock itself, so whoever supplies Ini has to hold IniLock. Each value is fetched
// separately; a setting changed by another thread during the run may miss this write and is then
// saved by the next one.
void WriteBasicSettings(TIniFile& Ini) {
  Ini.WriteBool(MainConfig, "ExternalIPDectection", MainConfigSettings.ExternalIPDectection.Get());
  Ini.WriteInteger(MainConfig, "HTTPServer Port", MainConfigSettings.HTTPServerPort.Get());
  Ini.WriteBool(MainConfig, "HTTPServer Enabled", MainConfigSettings.HTTPServerEnabled.Get());
  Ini.WriteString(MainConfig, "DateTimeFormat", MainConfigSettings.DateTimeFormat.Get());
  Ini.WriteInteger(MainConfig, "TCPQueryPort", MainConfigSettings.TCPQueryPort.Get());

  Ini.WriteString(WebPost, "AdminEmail", WebPostSettings.AdminEmail.Get());
  Ini.WriteString(WebPost, "ISPLinkURL", WebPostSettings.ISPLinkURL.Get());
  Ini.WriteString(WebPost, "ISPName", WebPostSettings.ISPName.Get());
  Ini.WriteInteger(WebPost, "ISPCountryNumber", WebPostSettings.ISPCountryNumber.Get());
  Ini.WriteBool(WebPost, "Enabled", WebPostSettings.Enabled.Get());
  Ini.WriteString(WebPost, "PostURL", WebPostSettings.PostURL.Get());
  Ini.WriteBool(WebPost, "ListPublic", WebPostSettings.ListPublic.Get());
  Ini.WriteString(WebPost, "UserAgent", WebPostSettings.UserAgent.Get());
  Ini.WriteString(WebPost, "ListHost", WebPostSettings.ListHost.Get());
  Ini.WriteInteger(WebPost, "ListPort", WebPostSettings.ListPort.Get());
  Ini.WriteInteger(WebPost, "WaitSeconds", WebPostSettings.WaitSeconds.Get());

  Ini.WriteString(MainConfig, "AllowedClientNameChars", MainConfigSettings.AllowedClientNameChars.Get());
  Ini.WriteString(MainConfig, "DisAllowedClientNameChars", MainConfigSettings.DisAllowedClientNameChars.Get());

  Ini.WriteBool(LogSection, "access_r", LogSwitchSettings.access_r.Get());
  Ini.WriteBool(LogSection, "access_u", LogSwitchSettings.access_u.Get());
  Ini.WriteBool(LogSection, "channel_registerred", LogSwitchSettings.channel_registerred.Get());
  Ini.WriteBool(LogSection, "channel_unregisterred", LogSwitchSettings.channel_unregisterred.Get());
  Ini.WriteBool(LogSection, "sa", LogSwitchSettings.sa.Get());
  Ini.WriteBool(LogSection, "chat", LogSwitchSettings.chat.Get());
  Ini.WriteBool(LogSection, "kick_server", LogSwitchSettings.kick_server.Get());
  Ini.WriteBool(LogSection, "kick_channel", LogSwitchSettings.kick_channel.Get());

  Ini.WriteInteger(Spam, "max_commands", SpamSettings.max_commands.Get());
  Ini.WriteInteger(Spam, "in_seconds", SpamSettings.in_seconds.Get());

  // The calls above change Ini; this one puts the result on disk and may throw, which
  // SaveBasicSettings catches.
  Ini.UpdateFile();
}

}  // namespace

void SaveBasicSettings(TIniFile* Ini) {
  // Declared outside the branch so that the file object, and IniLock with it, lasts until the
  // write is over. It stays null when the caller passed its own file.
  std::unique_ptr<TServerIniFile> Own;
  if (!Ini) {
    Own = OpenServerIni("SaveBasicSettings");
    // OpenServerIni has logged the failure already. Returning here leaves an unreadable file as it
    // is instead of replacing it with the values in memory.
    if (!Own) return;
    Ini = &Own->Ini();
  }
  try {
    // Writes to disk at once for a caller's file too, so the caller need not call UpdateFile for
    // these settings.
    WriteBasicSettings(*Ini);
  } catch (const std::exception& E) {
    // A failed write ends here: the settings keep their new values in memory, and the caller gets
    // no sign that they were not saved.
    LogException("SERVER", "SaveBasicSettings", E);
  }
  // WriteBasicSettings has written the file already; the release only lets go of IniLock.
  Own.reset();
}
