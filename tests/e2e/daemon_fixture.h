// The real daemon for end-to-end tests: a temporary directory of its own with server.ini, a
// database prepared beforehand (one virtual server on a free loopback UDP port, with the
// channels and accounts a test asks for) and the log, then the built program started on it as a
// user would, and stopped with SIGTERM at the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "clientsession_u.h"
#include "testpackets_u.h"
#include "serverprivileges_u.h"
#include "temp_dir.h"

struct TChannelSetup {
  std::string Name;
  std::string Parent;  // empty: a top-level channel
  std::string Password;
  uint16_t Flags = 0;  // moderated 2, hierarchical 8 (a top-level channel with subchannels needs it)
  uint16_t MaxUsers = 32;
};

struct TAccountSetup {
  std::string LoginName;
  std::string Password;
  bool ServerAdmin = false;
};

// Flags an account holds, stored, in a channel (channel admin 1, operator 2, voice 4, ...).
struct TChannelPrivilegeSetup {
  std::string LoginName;
  std::string Channel;
  uint16_t Flags = 0;
};

// A stored ban row, set MinutesAgo minutes before the daemon starts.
struct TBanSetup {
  std::string IP;
  int32_t Minutes = 0;  // 0: permanent
  int32_t MinutesAgo = 0;
  std::string By = "e2e setup";
};

struct TServerSetup {
  std::string Name = "e2e server";
  std::string Welcome = "welcome to the e2e server";
  bool Clan = true;  // false: a public server
  uint16_t MaxUsers = 32;
  std::string Password;
  std::vector<int> DisabledCodecs;  // codec numbers 0 to 12 the server does not allow
  std::vector<TChannelSetup> Channels;
  std::vector<TAccountSetup> Accounts;
  std::vector<TChannelPrivilegeSetup> ChannelPrivileges;
  std::vector<TBanSetup> Bans;
  // Flood test: the end-to-end tests send commands faster than a player does.
  int MaxCommands = 10000;
  int InSeconds = 1;
  std::string ExtraIni;  // further server.ini lines
  // The query interface on a free loopback TCP port (QueryPort()); off otherwise.
  bool QueryInterface = false;
  // The web administration on a free loopback TCP port, with the lines of whitelist.txt.
  bool Web = false;
  // Superadmin accounts, for the web administration and the query interface.
  std::vector<TAccountSetup> SuperAdmins;
  std::string Whitelist;
  // When set: the daemon serves a copy of the installed document root, changed by this first.
  std::function<void(const std::filesystem::path&)> AdjustDocs;
  // Changes to the default permission table before it is stored.
  std::function<void(TServerPrivileges&)> AdjustPrivileges;
};

class TDaemon {
public:
  explicit TDaemon(const TServerSetup& Setup = {});
  ~TDaemon();
  TDaemon(const TDaemon&) = delete;
  TDaemon& operator=(const TDaemon&) = delete;

  uint16_t Port() const { return FPort; }
  uint16_t QueryPort() const { return FQueryPort; }
  // The web administration's port; 0 without it.
  uint16_t HTTPPort() const { return FHTTPPort; }
  const std::filesystem::path& Dir() const { return FDir; }
  TClientOptions ClientOptions() const;
  std::string LogText() const;
  std::filesystem::path LogPath() const { return FDir / "server.log"; }
  std::filesystem::path PidPath() const { return FDir / "server.pid"; }
  int Pid() const { return FPid; }
  // A file of the daemon's directory, such as "server.ini".
  std::string FileText(const std::string& Name) const;
  // Stops the daemon; its exit status (-1 abnormal, -3 did not end).
  int Stop();

private:
  void PrepareDatabase(const TServerSetup& Setup);
  void WriteIni(const TServerSetup& Setup);
  void PrepareDocs(const TServerSetup& Setup);
  void Start(const TServerSetup& Setup);

  TTempDir FTemp;
  const std::filesystem::path FDir = FTemp.Path();
  uint16_t FPort = 0;
  uint16_t FQueryPort = 0;
  uint16_t FHTTPPort = 0;
  int FPid = 0;
};

// A login request for an anonymous player with this nickname.
TLoginRequest AnonymousLogin(const std::string& Nickname);
TLoginRequest AccountLogin(const std::string& Nickname, const std::string& LoginName, const std::string& Password);

// The login result of Request, asked again while the answer is that the server is full or that the
// nickname or account is in use, until Patience has passed. A place, nickname or account that an
// earlier session held comes free once the server has closed its connection after its quit, or
// after its 2-second login time-out, which a loaded server reaches late: Patience is well past it.
int32_t LoginWhenFree(TClientSession& Session, const TLoginRequest& Request, int TimeoutMs,
                      std::chrono::milliseconds Patience = std::chrono::seconds(10));
