#pragma once
// A serveradd on a UDP port that another socket holds, as a superadmin of the query interface
// sees it: the start's error, then nothing of the new server in the database, so that a retry
// on the freed port creates it. The same for every storage back end.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "loopback_socket.h"
#include "query_client.h"

// The row count of a table by the query's own sql command: its line, or the whole reply.
inline std::string QueryRowCount(TQueryClient& Client, const std::string& Table) {
  const std::vector<std::string> Reply = Client.Command("sql SELECT COUNT(*) AS i_rows FROM " + Table);
  if (Reply.size() == 2 && Reply[1] == "OK") return Reply[0];
  std::string Text;
  for (const std::string& Line : Reply) Text += Line + "|";
  return Text;
}

inline void ExpectFailedServerAddStoresNothing(uint16_t QueryPort, const std::string& SuperName,
                                               const std::string& SuperPassword) {
  TQueryClient Client(QueryPort);
  ASSERT_EQ(Client.ReadLine().value_or("<nothing>"), "[VX]");
  ASSERT_EQ(Client.Last("slogin " + SuperName + " " + SuperPassword), "OK");
  const std::vector<std::string> Tables = {"vx2_servers", "vx2_server_privileges", "vx2_channels"};
  std::vector<std::string> Before;
  for (const std::string& Table : Tables) Before.push_back(QueryRowCount(Client, Table));
  const std::vector<std::string> ListBefore = Client.Command("dbserverlist");

  TLoopbackSocket Busy(false, SOCK_DGRAM);
  const std::string Port = std::to_string(Busy.Port());
  EXPECT_EQ(Client.Last("serveradd " + Port), "ERROR, unable to initialize server");
  EXPECT_EQ(Client.Command("dbserverlist"), ListBefore);
  for (size_t I = 0; I < Tables.size(); ++I) EXPECT_EQ(QueryRowCount(Client, Tables[I]), Before[I]) << Tables[I];
  EXPECT_EQ(Client.Last("si"), "ERROR, invalid paramcount");  // nothing was selected

  Busy.Close();
  EXPECT_EQ(Client.Last("serveradd " + Port), "OK");
  size_t Rows = 0;
  for (const std::string& Line : Client.Command("dbserverlist"))
    if (SplitTabs(Line).size() > 1 && SplitTabs(Line)[1] == Port) ++Rows;
  EXPECT_EQ(Rows, 1u);
}
