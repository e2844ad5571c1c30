#pragma once
// Process-wide settings of server.ini (sections "Main Config", "WebPost", "ISP", "log", "Spam")
// and the lock that serialises every open-change-write of that file.
//
// Every thread reads the settings without a lock; the query and web commands change one value
// at a time and then call SaveBasicSettings. Each value is therefore a small atomic holder: an
// integer or Boolean is one atomic word, and a text is replaced as a whole, so a reader sees the
// old or the new text and never a mixture.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "datetime_u.h"
#include "inifile.h"

template <class T>
class TAtomicSetting {
public:
  TAtomicSetting(T Value = T{}) : FValue(Value) {}
  TAtomicSetting(const TAtomicSetting& Other) : FValue(Other.Get()) {}
  TAtomicSetting& operator=(const TAtomicSetting& Other) {
    Set(Other.Get());
    return *this;
  }
  T Get() const { return FValue.load(std::memory_order_relaxed); }
  void Set(T Value) { FValue.store(Value, std::memory_order_relaxed); }

private:
  std::atomic<T> FValue;
};

using TIntegerSetting = TAtomicSetting<int>;
using TBoolSetting = TAtomicSetting<bool>;

class TTextSetting {
public:
  TTextSetting(std::string Value = {}) : FValue(std::make_shared<const std::string>(std::move(Value))) {}
  TTextSetting(const TTextSetting& Other) : FValue(Other.Snapshot()) {}
  TTextSetting& operator=(const TTextSetting& Other) {
    auto Value = Other.Snapshot();
    const std::lock_guard<std::mutex> Guard(FLock);
    FValue = std::move(Value);
    return *this;
  }
  std::string Get() const { return *Snapshot(); }
  void Set(std::string Value) {
    auto Fresh = std::make_shared<const std::string>(std::move(Value));
    const std::lock_guard<std::mutex> Guard(FLock);
    FValue = std::move(Fresh);
  }

private:
  std::shared_ptr<const std::string> Snapshot() const {
    const std::lock_guard<std::mutex> Guard(FLock);
    return FValue;
  }
  mutable std::mutex FLock;
  std::shared_ptr<const std::string> FValue;
};

// Section "Main Config". The bind addresses of this section belong to ApplyBoundToIp.
struct TMainConfigSettings {
  TIntegerSetting HTTPServerPort{14534};
  TBoolSetting HTTPServerEnabled{true};
  TBoolSetting ExternalIPDectection{true};  // only read and written back
  TTextSetting DateTimeFormat{"dd-mm-yyyy hh:nn:ss"};
  TIntegerSetting TCPQueryPort{51234};  // 0 or less: no query interface
  TTextSetting AllowedClientNameChars{""};
  TTextSetting DisAllowedClientNameChars{"()[]{}"};
};

// Section "WebPost": the server-list announcement.
struct TWebPostSettings {
  TTextSetting AdminEmail{"na"};     // trimmed, at most 255 characters
  TTextSetting ISPLinkURL{"na"};     // trimmed, at most 255 characters
  TTextSetting ISPName{"Private"};   // trimmed, at most 29 characters
  TIntegerSetting ISPCountryNumber{0};
  TBoolSetting Enabled{true};        // the HTTP announcement
  TTextSetting PostURL{""};          // at most 255 characters
  TBoolSetting ListPublic{true};
  TTextSetting UserAgent{"voxmantle"};
  // Host of the server list that takes the UDP record; empty: no record is sent.
  TTextSetting ListHost{""};
  TIntegerSetting ListPort{45647};
  // Half an announcement cycle: the first cycle runs after one wait, then one every two.
  TIntegerSetting WaitSeconds{150};
};

// Section "ISP". Read at start only; never written back.
struct TISPSettings {
  TTextSetting GFXURL{""};  // key "GFX URL", at most 255 characters
};

// Section "log": switches of the optional audit lines.
struct TLogSwitchSettings {
  TBoolSetting access_r{false};
  TBoolSetting access_u{false};
  TBoolSetting channel_registerred{false};
  TBoolSetting channel_unregisterred{false};
  TBoolSetting sa{false};
  TBoolSetting chat{false};
  TBoolSetting kick_server{false};
  TBoolSetting kick_channel{false};
};

// Section "Spam": the flood test.
struct TSpamSettings {
  TIntegerSetting max_commands{10};
  TIntegerSetting in_seconds{2};
};

extern TMainConfigSettings MainConfigSettings;
extern TWebPostSettings WebPostSettings;
extern TISPSettings ISPSettings;
extern TLogSwitchSettings LogSwitchSettings;
extern TSpamSettings SpamSettings;

// Set when Start_Server begins; the process uptime counts from it.
extern TDateTime ProcessStartTime;

// Held around every open-change-write of server.ini.
extern std::recursive_mutex IniLock;

// server.ini opened under IniLock for one open-change-write. Release() writes the whole file
// back, also when nothing changed (so a missing file is created), and lets go of IniLock.
// Dropping the object without Release() lets go of the lock and writes nothing.
class TServerIniFile {
public:
  // Throws std::runtime_error when the file exists but cannot be read.
  explicit TServerIniFile(const std::string& FileName);
  TServerIniFile(const TServerIniFile&) = delete;
  TServerIniFile& operator=(const TServerIniFile&) = delete;

  TIniFile& Ini() { return FIni; }
  // Throws std::runtime_error when the file cannot be written; IniLock is let go in any case.
  void Release();

private:
  std::unique_lock<std::recursive_mutex> FGuard;
  TIniFile FIni;
};

// IniFileName opened as above; when it cannot be read, nullptr after the log line
// "<Context>: unable to open server config file: <IniFileName> ".
std::unique_ptr<TServerIniFile> OpenServerIni(const std::string& Context);

// Every setting of the five sections back to its default.
void ResetBasicSettings();
// Reads the five sections in the order of start-up; a missing key keeps the current value.
void ReadBasicSettings(const TIniFile& Ini);
// Writes every setting but "GFX URL" into Ini and writes the file. With Ini == nullptr it opens
// IniFileName under IniLock itself and releases it afterwards. Failures are logged, not thrown.
void SaveBasicSettings(TIniFile* Ini);
