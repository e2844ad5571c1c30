// The virtual server the benchmarks measure: a stored clan server with room for MaxUsers and every
// codec allowed, started in this process on a free loopback port, its settings and database in
// Dir. It stops, and the server list goes, when this object does.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "loopback_socket.h"
#include "server_storage_sqlite_u.h"
#include "serverobject_u.h"
#include "serverpaths_u.h"
#include "storage_functions.h"
#include "storage_schema.h"

class TBenchServer {
public:
  TBenchServer(const std::filesystem::path& Dir, int MaxUsers) : FStorage(Prepared(Dir)) {
    CreateTables(FStorage, SQLDir);
    VirtualServerList = std::make_unique<TVirtualServerList>();
    FPort = FreeUdpPort();
    TServerRecord Row;
    Row.ServerID = NewServer(FStorage, FPort, SQLDir);
    Row.Port = FPort;
    Row.MaxUsers = MaxUsers;
    Row.ServerType = stClanServer;
    Row.Codecs.fill(true);
    SaveServerToDB(&FStorage, Row);
    auto Server = std::make_shared<TServerObject>();
    Server->Rec.Storage = &FStorage;
    FStarted = Server->Start(Row.ServerID, 0);
  }
  ~TBenchServer() {
    StopVirtualServer(0);
    VirtualServerList.reset();
  }
  TBenchServer(const TBenchServer&) = delete;
  TBenchServer& operator=(const TBenchServer&) = delete;

  bool Started() const { return FStarted; }
  uint16_t Port() const { return FPort; }
  TSQLiteStorage& Storage() { return FStorage; }

private:
  // The settings every server of the process reads, written before the database is opened.
  static std::string Prepared(const std::filesystem::path& Dir) {
    SQLDir = std::string(VX_RUNTIME_DIR) + "/sqlite_sql/";
    IniFileName = (Dir / "server.ini").string();
    std::ofstream(IniFileName) << "[Main Config]\nBoundToIp=127.0.0.1\n[Spam]\nmax_commands=100000\n";
    return (Dir / "server.dbs").string();
  }

  TSQLiteStorage FStorage;
  uint16_t FPort = 0;
  bool FStarted = false;
};
