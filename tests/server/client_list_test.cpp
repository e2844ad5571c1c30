/*
 * Exercises a server's client list and the client records it holds: handing out player ids and
 * session keys, adding, finding and removing records, login names, mute lists and the list lock.
 * The list tests fill the list through one helper that gives each record a fresh id; the record
 * tests mostly work on a bare record without a list. Taking a client off the list only unlinks it,
 * and freeing the record is a separate step that must come after. The last test runs on the server
 * core fixture, because it also reads the log that a refused add leaves.
 */
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>

#include "clientobject_u.h"
#include "listlock_u.h"
#include "server_core_fixture.h"

namespace {

class ClientList : public ::testing::Test {
protected:
  // A record in the list under the next player id.
  TClientRecord* Connect(const std::string& Nickname = "", const std::string& LoginName = "") {
    TClientRecord* Client = NewClient();
    // The id has to be set before AddClient, which refuses one that is already held; a new record
    // carries 0.
    Client->PlayerId = Clients.GetNewPlayerID();
    Client->Nickname = Nickname;
    Client->LoginName = LoginName;
    EXPECT_TRUE(Clients.AddClient(Client));
    return Client;
  }

  // The first argument is the server id, which AddClient names after "SID:" when it logs a
  // refusal.
  TClients Clients{1, nullptr};
};

}  // namespace

TEST_F(ClientList, PlayerIdsCountFromOneAndStartAgainAfterReset) {
  EXPECT_EQ(Clients.GetNewPlayerID(), 1);
  EXPECT_EQ(Clients.GetNewPlayerID(), 2);
  EXPECT_EQ(Clients.GetNewPlayerID(), 3);
  Clients.ResetPlayerID();
  EXPECT_EQ(Clients.LastPlayerId, 0);
  EXPECT_EQ(Clients.GetNewPlayerID(), 1);
}

TEST_F(ClientList, PlayerIdsWrapBackToOneAtTheEndOfTheRangePassingHeldIds) {
  Connect();  // holds 1
  // The next id is the counter plus one, here 2147483647. After that the counter cannot go up, so
  // it starts over at 1, finds that held by the connected client and gives 2.
  Clients.LastPlayerId = std::numeric_limits<int32_t>::max() - 1;
  EXPECT_EQ(Clients.GetNewPlayerID(), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(Clients.GetNewPlayerID(), 2);
}

TEST_F(ClientList, SessionKeysLieInRangeAndAreNeverHeldByAListedClient) {
  std::set<int32_t> Held;
  for (int I = 0; I < 2000; ++I) {
    const int32_t Key = Clients.GetNewConnectionID();
    EXPECT_GE(Key, 0);
    EXPECT_LE(Key, 16777214);
    EXPECT_EQ(Held.count(Key), 0u);
    TClientRecord* Client = Connect();
    // The key counts as held only once a listed record carries it, so it is stored before the next
    // one is drawn.
    Client->SessionKey = Key;
    Held.insert(Key);
  }
  EXPECT_EQ(Clients.Clients.Count(), 2000);
}

TEST_F(ClientList, AddLookUpAndDelete) {
  TClientRecord* A = Connect("Anna");
  TClientRecord* B = Connect("Bert");
  EXPECT_EQ(Clients.GetClientById(A->PlayerId), A);
  EXPECT_EQ(Clients.GetClientById(99), nullptr);
  Clients.DeleteClient(A);
  EXPECT_EQ(Clients.GetClientById(A->PlayerId), nullptr);
  EXPECT_EQ(A->Nickname, "Anna");  // the record is left to its remover
  EXPECT_EQ(Clients.Clients.Count(), 1);
  EXPECT_EQ(Clients.Clients.Items(0), B);
  // The pointer is taken by reference and set to null, which is what lets the second call do
  // nothing.
  FreeAndClearClient(A);
  EXPECT_EQ(A, nullptr);
  FreeAndClearClient(A);  // nil: nothing
  Clients.AddClient(nullptr);
  Clients.DeleteClient(nullptr);
}

TEST_F(ClientList, ATakenPlayerIdIsRefusedAndChangesNothing) {
  TClientRecord* Listed = Connect("Listed");
  TClientRecord* Twin = NewClient();
  Twin->PlayerId = Listed->PlayerId;
  EXPECT_FALSE(Clients.AddClient(Twin));
  Clients.DeleteClient(Twin);  // not the listed record: it stays
  EXPECT_EQ(Clients.GetClientById(Listed->PlayerId), Listed);
  EXPECT_EQ(Clients.Clients.Count(), 1);
  // A refused record never entered the list, so it stays with the caller to free.
  FreeAndClearClient(Twin);
}

TEST_F(ClientList, NicknameLookupIsExactAndTheFirstAddedWins) {
  TClientRecord* First = Connect("Echo");
  // Nicknames may repeat in the list; the id alone has to be unique.
  Connect("Echo");
  EXPECT_EQ(Clients.GetClientByNickName("Echo"), First);
  EXPECT_EQ(Clients.GetClientByNickName("echo"), nullptr);
  EXPECT_EQ(Clients.GetClientByNickName("Ech"), nullptr);
}

TEST_F(ClientList, LoggedInTestsLoginNamesExactlyAndNeverTheEmptyName) {
  // This client has an empty login name, so a plain comparison would report "" as logged in.
  Connect("Guest1");
  EXPECT_FALSE(Clients.isLoggedIn(""));
  Connect("Member", "member");
  EXPECT_TRUE(Clients.isLoggedIn("member"));
  EXPECT_FALSE(Clients.isLoggedIn("Member"));
}

TEST(ClientRecord, NewClientIsEmpty) {
  TClientRecord* Client = NewClient();
  EXPECT_EQ(Client->PlayerId, 0);
  EXPECT_EQ(Client->ChannelId, 0);
  EXPECT_EQ(Client->DBId, 0);
  EXPECT_TRUE(Client->Nickname.empty());
  EXPECT_TRUE(Client->Password.empty());
  EXPECT_FALSE(Client->PasswordToHash);
  EXPECT_EQ(Client->MuteList.Count(), 0);
  FreeAndClearClient(Client);
}

TEST(ClientRecord, ShortTextsAreCutTo29Characters) {
  TClientRecord Client;
  const std::string Long(40, 'n');
  Client.Nickname = Long;
  Client.Platform = Long;
  Client.OS = Long;
  Client.LoginName = Long;
  for (const TShortText* Text : {&Client.Nickname, &Client.Platform, &Client.OS, &Client.LoginName})
    EXPECT_EQ(Text->str(), std::string(29, 'n'));
}

TEST(ClientRecord, PasswordHoldsAWholeStoredHashAndMarksANewPassword) {
  TClientRecord Client;
  // The text is 96 characters long (30 + 22 + 1 + 43), far over the 29 that the short texts keep.
  const std::string Hash = "$argon2id$v=19$m=4096,t=2,p=1$" + std::string(22, 's') + "$" + std::string(43, 'h');
  Client.Password = Hash;
  EXPECT_EQ(Client.Password, Hash);
  EXPECT_FALSE(Client.PasswordToHash);
  // Unlike a plain assignment, this cuts 35 characters to 29 and raises the flag.
  Client.SetNewPassword(std::string(35, 'p'));
  EXPECT_EQ(Client.Password, std::string(29, 'p'));
  EXPECT_TRUE(Client.PasswordToHash);
}

TEST(ClientRecord, MuteList) {
  TClientRecord Client;
  EXPECT_TRUE(AddToPlayerMuteList(&Client, 7));
  EXPECT_FALSE(AddToPlayerMuteList(&Client, 7));
  EXPECT_TRUE(IsInPlayerMuteList(&Client, 7));
  EXPECT_FALSE(IsInPlayerMuteList(&Client, 8));
  // Removal answers the other way round from adding: false for the call made while 7 is listed,
  // true for the next one and for a null client.
  EXPECT_FALSE(RemoveFromPlayerMuteList(&Client, 7));
  EXPECT_TRUE(RemoveFromPlayerMuteList(&Client, 7));
  EXPECT_FALSE(IsInPlayerMuteList(&Client, 7));
  EXPECT_TRUE(AddToPlayerMuteList(&Client, -5));  // any id: it need not be connected
  EXPECT_FALSE(AddToPlayerMuteList(nullptr, 7));
  EXPECT_TRUE(RemoveFromPlayerMuteList(nullptr, 7));
  EXPECT_FALSE(IsInPlayerMuteList(nullptr, 7));
}

TEST_F(ClientList, LockIsRecursive) {
  TListLock<TClients> Outer(Clients);
  // Both locks belong to the same thread; one that could not be taken twice would hang here.
  TListLock<TClients> Inner(Clients);
}

using ClientListLog = ServerCoreTest;

TEST_F(ClientListLog, ATakenPlayerIdIsLoggedWithTheServerId) {
  StartLog();
  TClients Clients(7, nullptr);
  TClientRecord* First = NewClient();
  First->PlayerId = 1;
  ASSERT_TRUE(Clients.AddClient(First));
  TClientRecord* Second = NewClient();
  Second->PlayerId = 1;
  EXPECT_FALSE(Clients.AddClient(Second));
  FreeAndClearClient(Second);
  // AddClient turns the list's exception into this line and a false result, so the caller sees no
  // throw.
  EXPECT_NE(LogText().find("CLIENT,\tSID: 7 AddClient Exception: EHashList.Item nr 1 already exists"), std::string::npos)
      << LogText();
}
