#pragma once
// One virtual server running in this process on a free loopback UDP port, on a SQLite database in
// a temporary directory of its own: the packet buffer, the listener with its account checks, the
// sender and the UDP receive thread, as the daemon runs them. For tests and benchmarks that drive
// it with the protocol client and look into its connections.
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "PacketBuffers.h"
#include "accounts_u.h"
#include "channelobject_u.h"
#include "clientobject_u.h"
#include "clientsocket_u.h"
#include "global_types.h"
#include "logdebug.h"
#include "server_storage_sqlite_u.h"
#include "serverobject_u.h"
#include "serverpaths_u.h"
#include "serversettings_u.h"
#include "storage_functions.h"
#include "storage_schema.h"

struct TLocalAccount {
  std::string LoginName;
  std::string Password;
};

struct TLocalServerSetup {
  std::string StatementDir;  // the sqlite_sql directory, ending with '/'
  int ExtraChannels = 0;     // top-level channels besides the default one
  size_t LongDescription = 0;  // characters of one more channel's description (0: none)
  uint16_t MaxUsers = 64;
  std::vector<TLocalAccount> Accounts{};
};

class TLocalVoiceServer {
public:
  explicit TLocalVoiceServer(const TLocalServerSetup& Setup)
      : FDir(std::filesystem::temp_directory_path() /
             ("vx_local_server_" + std::to_string(::getpid()) + "_" + std::to_string(++Instances()))) {
    std::filesystem::create_directories(FDir);
    SQLDir = Setup.StatementDir;
    IniFileName = (FDir / "server.ini").string();
    std::ofstream(IniFileName) << "[Main Config]\nBoundToIp1=127.0.0.1\n";  // loopback only
    // Commands are sent faster than a player sends them.
    SpamSettings.max_commands.Set(100000);
    InitLog(IniFileName, "debug", (FDir / "server.log").string());
    FStorage = std::make_unique<TSQLiteStorage>((FDir / "server.dbs").string());
    if (!CreateTables(*FStorage, SQLDir)) throw std::runtime_error("tables not created");
    VirtualServerList = std::make_unique<TVirtualServerList>();
    FPort = TClientSocket("127.0.0.1", 9).LocalPort();  // free a moment ago
    TServerRecord Row;
    Row.ServerID = NewServer(*FStorage, FPort, SQLDir);
    Row.Port = FPort;
    Row.Name = "local server";
    Row.MaxUsers = Setup.MaxUsers;
    Row.ServerType = stClanServer;
    Row.Codecs.fill(true);
    SaveServerToDB(FStorage.get(), Row);
    for (const TLocalAccount& A : Setup.Accounts) {
      TClientRecord* Account = NewClient();
      Account->LoginName = A.LoginName;
      Account->SetNewPassword(A.Password);
      const int32_t Result = DBAddUser(*FStorage, Row.ServerID, Account);
      FreeAndClearClient(Account);
      if (Result != 0) throw std::runtime_error("account not stored");
    }
    {
      TChannels Channels(Row.ServerID, FStorage.get());
      Channels.CreateDefaultChannel();
      for (int I = 0; I <= Setup.ExtraChannels; ++I) {
        const bool Long = I == Setup.ExtraChannels;
        if (Long && Setup.LongDescription == 0) break;
        auto Channel = std::make_unique<TChannelRecord>();
        Channel->Name = Long ? "long" : "channel " + std::to_string(I);
        Channel->Topic = Channel->Name.str() + " topic";
        Channel->Description = Long ? LongText(Setup.LongDescription) : Channel->Name.str() + " description";
        Channel->MaxUsers = Setup.MaxUsers;
        Channel->Codec = 5;
        Channel->ParentId = -1;
        if (Channels.AddChannel(Channel.get()) <= 0) throw std::runtime_error("channel not stored");
        Channel.release();
      }
    }
    FServer = std::make_shared<TServerObject>();
    FServer->Rec.Storage = FStorage.get();
    if (!FServer->Start(Row.ServerID, 0)) throw std::runtime_error("the virtual server did not start");
  }

  ~TLocalVoiceServer() {
    FServer.reset();
    StopVirtualServer(0);
    VirtualServerList.reset();
    FStorage.reset();
    ResetBasicSettings();
    FreeLog();
    std::error_code Ignored;
    std::filesystem::remove_all(FDir, Ignored);
  }

  TLocalVoiceServer(const TLocalVoiceServer&) = delete;
  TLocalVoiceServer& operator=(const TLocalVoiceServer&) = delete;

  uint16_t Port() const { return FPort; }
  std::string DatabaseFile() const { return (FDir / "server.dbs").string(); }
  TServerObject& Server() { return *FServer; }

  // A description of Length characters that shows where a piece went missing.
  static std::string LongText(size_t Length) {
    std::string Text;
    for (size_t I = 0; Text.size() < Length; ++I) Text += std::to_string(I % 10);
    return Text;
  }

  // Runs F on the connection of PlayerId under the packet buffer's lock; false when there is none.
  bool WithConnection(uint32_t PlayerId, const std::function<void(TSingleConnection&)>& F) {
    TCustomPacketBuffer& Buffer = *FServer->Rec.PacketBuffer;
    Buffer.Lock();
    TSingleConnection* Connection = Buffer.FindConnection(PlayerId);
    if (Connection) F(*Connection);
    Buffer.Unlock();
    return Connection != nullptr;
  }

private:
  static int& Instances() {
    static int Count = 0;
    return Count;
  }

  std::filesystem::path FDir;
  std::unique_ptr<TSQLiteStorage> FStorage;
  uint16_t FPort = 0;
  TServerObjectRef FServer;
};
