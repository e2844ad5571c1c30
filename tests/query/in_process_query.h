#pragma once
// A query interface in this process beside one running virtual server on SQLite, with the
// accounts admin1 (server admin of that server, password adminpw) and root (superadmin, rootpw).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "accounts_u.h"
#include "clientobject_u.h"
#include "loopback_socket.h"
#include "query_client.h"
#include "server_storage_sqlite_u.h"
#include "serverobject_u.h"
#include "serverpaths_u.h"
#include "serverprivileges_u.h"
#include "storage_functions.h"
#include "storage_schema.h"
#include "tcpquery_u.h"
#include "temp_dir.h"

class InProcessQueryTest : public ::testing::Test {
protected:
  void SetUp() override {
    SQLDir = std::string(VX_RUNTIME_DIR) + "/sqlite_sql/";
    IniFileName = Temp.File("server.ini");
    WriteFile(IniFileName, "[Main Config]\nBoundToIp=127.0.0.1\n");
    ASSERT_TRUE(CreateTables(Storage, SQLDir));
    VirtualServerList = std::make_unique<TVirtualServerList>();
    TServerRecord Row;
    Row.Port = FreeUdpPort();
    Row.ServerID = NewServer(Storage, Row.Port, SQLDir);
    Row.MaxUsers = 8;
    Row.ServerType = stClanServer;
    SaveServerToDB(&Storage, Row);
    TServerPrivileges Privileges{};
    SetDefaultServerPrivileges(Privileges);
    for (int G = ugSA; G <= ugAnonymous; ++G)
      DBSaveServerPrivileges(&Storage, Row.ServerID, StoredGroupName(static_cast<TUserGroup>(G)),
                             Privileges[static_cast<size_t>(G)]);
    AddAccount(Row.ServerID, "admin1", "adminpw", sfServerAdmin);
    AddAccount(0, "root", "rootpw", sfSuperAdmin);
    Server = std::make_shared<TServerObject>();
    Server->Rec.Storage = &Storage;
    ASSERT_TRUE(Server->Start(Row.ServerID, 0));
    ServerPort = std::to_string(Server->Rec.Port);
    Query = std::make_unique<TTCPQuery>(&Storage, 0);
    ASSERT_TRUE(Query->Active());
  }
  void TearDown() override {
    Query.reset();
    StopVirtualServer(0);
    Server.reset();
    VirtualServerList.reset();
  }
  void AddAccount(int32_t ServerID, const std::string& Name, const std::string& Password, uint16_t Flags) {
    TClientRecord* Account = NewClient();
    Account->LoginName = Name;
    Account->ServerFlags = Flags;
    Account->SetNewPassword(Password);
    const int32_t Result = ServerID == 0 ? DBAddSuperUser(Storage, Account) : DBAddUser(Storage, ServerID, Account);
    FreeAndClearClient(Account);
    ASSERT_EQ(Result, 0);
  }
  std::unique_ptr<TQueryClient> Connect(const std::string& LocalIP = "") {
    auto Client = std::make_unique<TQueryClient>(Query->BoundPort(), LocalIP);
    EXPECT_EQ(Client->ReadLine().value_or(""), "[VX]");
    return Client;
  }

  TTempDir Temp;
  TSQLiteStorage Storage{Temp.File("server.dbs")};
  TServerObjectRef Server;
  std::string ServerPort;
  std::unique_ptr<TTCPQuery> Query;
};
