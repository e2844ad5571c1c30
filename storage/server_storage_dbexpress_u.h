#pragma once
// The MySQL back end of the storage: one connection to a MySQL or MariaDB server through MariaDB
// Connector/C, real prepared statements, the statement files' named parameters sent as bound
// values and never pasted into the SQL.

#include "inifile.h"
#include "server_storage_u.h"

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct st_mysql;

// A failure reported by the database client or server (its text as it gave it).
class EDatabaseError : public std::runtime_error {
public:
  explicit EDatabaseError(const std::string& Text, bool ConnectionLost = false)
      : std::runtime_error(Text), FConnectionLost(ConnectionLost) {}
  // The connection broke (server restarted, connection killed, network gone).
  bool ConnectionLost() const { return FConnectionLost; }

private:
  bool FConnectionLost;
};

// One statement of a statement text, its named parameters turned into "?" placeholders.
struct TMySQLStatement {
  std::string Text;
  std::vector<std::string> Params;  // the names, with their colon, in placeholder order
};

// Cuts a statement text at each ";" that stands outside quotes and comments and turns every
// parameter name there (":" and a letter or "_", then letters, digits and "_") into a "?". A
// statement after the last ";" counts too; statements of blanks and comments only are left out.
std::vector<TMySQLStatement> SplitStatements(std::string_view SQL);

// Where the Hostname of the DBEXPRESS section points: a host name or address with an optional
// ":port" ("[address]:port" for an IPv6 address), or the path of a local socket ("/..."). Empty:
// the client library's default local connection.
struct TMySQLAddress {
  std::string Host;
  unsigned Port = 0;  // 0: the default port
  std::string Socket;
};
// EDatabaseError for a port that is not a number from 1 to 65535.
TMySQLAddress ParseMySQLHostname(const std::string& Hostname);

// Section "DBEXPRESS" of server.ini. Database, Hostname, User_name and Password make the
// connection. The dbExpress keys Drivername, GetDriverFunc, LibraryName and VendorLib have no
// counterpart in the client library: they stay in the file as written and are not used.
class TDBExpressStorage : public TCustomStorage {
public:
  // Reads ConfigFile, the path of server.ini; a section without a Database gets the template
  // keys it lacks, is saved, and leaves the storage without a connection, so that every
  // statement and table test fails.
  explicit TDBExpressStorage(const std::string& ConfigFile);
  // The same on a server.ini that the caller holds open and writes back itself.
  explicit TDBExpressStorage(TIniFile& Config);
  ~TDBExpressStorage() override;

  // A broken connection is opened again and the statement run once more; a statement that fails
  // on a sound connection is not repeated.
  bool ExecSQL() override;
  std::unique_ptr<TStorageContainer> OpenSQL() override;
  int32_t GetLastInsertID() override;
  bool TableExists(const std::string& Table) override;
  bool ColumnExists(const std::string& Table, const std::string& Column) override;

private:
  // False when the section lacked a Database and got the template.
  bool Configure(TIniFile& Ini);
  void Connect();
  void Disconnect();
  // Runs the statements, the first one again on a new connection when the connection broke.
  bool RunStatements(const std::vector<TMySQLStatement>& Statements, const TStorageParams& Values,
                     TStorageContainer* Rows, bool Timed);
  void RunStatement(const TMySQLStatement& Statement, const TStorageParams& Values, TStorageContainer* Rows);

  bool FConfigured = false;
  std::string FDatabase;
  std::string FUserName;
  std::string FPassword;  // never logged
  TMySQLAddress FAddress;
  st_mysql* FConnection = nullptr;
  int64_t FLastInsertID = 0;
};
