// Stored channels and channel privileges: what a list stores comes back in a fresh list, what the
// loader must leave out stays out, and the clients' flags follow to storage.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include "channelobject_u.h"
#include "clientobject_u.h"
#include "server_core_fixture.h"

namespace {

// ParentId is the database id of the parent's row, or -1 for a top-level channel, and not a
// runtime id as in AddChannel.
struct TRow {
  TRow(int32_t ParentId, std::string Name, uint16_t Flags = 0, std::string Password = "", int32_t Codec = 0)
      : ParentId(ParentId), Name(std::move(Name)), Flags(Flags), Password(std::move(Password)), Codec(Codec) {}
  int32_t ParentId;
  std::string Name;
  uint16_t Flags;  // moderated, hierarchical, default as in TChannelFlag
  std::string Password;
  int32_t Codec;
};

// Data gets in by two ways. InsertRow writes a row past the list and can so store what AddChannel
// would refuse, while Add goes through a list with all its rules. Loaded then reads the same
// database into a new list.
class ChannelStorageTest : public ServerCoreStorageTest {
protected:
  // A stored row as the statement file writes it.
  int32_t InsertRow(const TRow& Row, int32_t ServerID = 1) {
    // Held from LoadSQL to GetLastInsertID, because the statement, its parameters and the last id
    // are all state of the one Storage; another user in between could change them.
    TStorageLock Guard(*Storage);
    Storage->LoadSQL(SQLDir + "new_channel.sql");
    Storage->SetParamInteger(":iParentID", Row.ParentId);
    Storage->SetParamDateTime(":dtCreated", EncodeDateTime(2004, 3, 5, 14, 7, 9, 123));
    Storage->SetParamInteger(":iServerID", ServerID);
    Storage->SetParamString(":sPassword", Row.Password);
    Storage->SetParamString(":sName", Row.Name);
    Storage->SetParamString(":sTopic", "topic of " + Row.Name);
    Storage->SetParamString(":sDescription", "description of " + Row.Name);
    Storage->SetParamInteger(":iMaxUsers", 20);
    Storage->SetParamInteger(":iOrder", 4);
    Storage->SetParamInteger(":iCodec", Row.Codec);
    Storage->SetParamBool(":bModerated", (Row.Flags & chModerated) != 0);
    Storage->SetParamBool(":bHierarchical", (Row.Flags & chHierarchical) != 0);
    Storage->SetParamBool(":bDefault", (Row.Flags & chDefault) != 0);
    Storage->ExecSQL();
    // Tests pass this id as the ParentId of later rows.
    return Storage->GetLastInsertID();
  }

  std::unique_ptr<TChannels> Loaded(int32_t ServerID = 1) {
    auto List = std::make_unique<TChannels>(ServerID, Storage.get());
    // The list is locked around the load, since DBLoadChannels fills it.
    List->Lock();
    List->DBLoadChannels();
    List->Unlock();
    return List;
  }

  // Codec, user limit, order and texts get different values, so that a mixed-up column shows after
  // a reload. ParentId is a runtime id of this list.
  int32_t Add(TChannels& List, const std::string& Name, int32_t ParentId, uint16_t Flags,
              const std::string& Password = "") {
    TChannelRecord* Rec = NewChannel();
    Rec->Name = Name;
    Rec->ParentId = ParentId;
    Rec->ParentDBId = -1;
    Rec->Flags = Flags;
    Rec->Password = Password;
    Rec->Codec = 5;
    Rec->MaxUsers = 12;
    Rec->Order = 7;
    Rec->Topic = Name + " topic";
    Rec->Description = Name + " description";
    const int32_t Id = List.AddChannel(Rec);
    if (Id < 0) FreeAndClearChannel(Rec);
    return Id;
  }

  // Sets what a stored privilege needs: the registered flag and an account id. PlayerId just keys
  // the entries in memory, so two records with different player ids and the same DBId stand for
  // one account.
  static void MakeRegistered(TClientRecord& Client, int32_t PlayerId, int32_t DBId, uint16_t ChannelFlags) {
    Client.PlayerId = PlayerId;
    Client.DBId = DBId;
    Client.ServerFlags = sfRegistered;
    Client.ChannelFlags = ChannelFlags;
  }

  int PrivilegeRows() { return RowCount("SELECT i_cp_client_id FROM vx2_channel_privileges"); }
};

TEST_F(ChannelStorageTest, WithoutStoredChannelsTheDefaultChannelIsCreatedAndStored) {
  auto List = Loaded();
  ASSERT_EQ(List->Channels.Count(), 1);
  const TChannelRecord* Default = List->GetDefaultChannelAsPointer();
  ASSERT_TRUE(Default);
  EXPECT_EQ(Default->Name, "Default");
  EXPECT_GT(Default->DBId, 0);
  // The mark must be off again once the load is over, also when the default channel was created
  // during it.
  EXPECT_FALSE(List->Loading);
  EXPECT_EQ(RowCount("SELECT i_channel_id FROM vx2_channels WHERE i_channel_id = " + std::to_string(Default->DBId)), 1);
  // Loaded again: the stored default channel, no second one.
  auto Again = Loaded();
  ASSERT_EQ(Again->Channels.Count(), 1);
  // The same DBId shows that the row was read back and not replaced by a new one.
  EXPECT_EQ(Again->Channels.Items(0)->DBId, Default->DBId);
}

TEST_F(ChannelStorageTest, StoredChannelsAndPrivilegesComeBackInAFreshList) {
  TChannels First(1, Storage.get());
  const int32_t Lobby = Add(First, "Lobby", -1, chHierarchical | chModerated, "  pw ");
  const int32_t Corner = Add(First, "Corner", Lobby, 0);
  Add(First, "Main", -1, chDefault);
  Add(First, "Temp", -1, chUnregistered);
  TClientRecord Client;
  MakeRegistered(Client, 3, 17, cfChannelAdmin | cfAutoOperator | cfOperator);
  First.SetChannelAttribs(First.GetChannelById(Lobby), &Client);
  const TDateTime LobbyCreated = First.GetChannelById(Lobby)->Created;

  auto Second = Loaded();
  // Four channels were added, but Temp is unregistered and so was not stored.
  ASSERT_EQ(Second->Channels.Count(), 3);
  const TChannelRecord* L = Second->GetChannelByName("Lobby", -1);
  ASSERT_TRUE(L);
  EXPECT_EQ(L->Flags, chHierarchical | chModerated | chHasPassword);
  // Given as "  pw ": the blanks around a password do not survive being stored and loaded.
  EXPECT_EQ(L->Password, "pw");
  EXPECT_EQ(L->Codec, 5);
  EXPECT_EQ(L->MaxUsers, 12);
  EXPECT_EQ(L->Order, 7);
  EXPECT_EQ(L->Topic, "Lobby topic");
  EXPECT_EQ(L->Description, "Lobby description");
  // Created counts in days, so this allows a difference of two milliseconds for the rounding of
  // the stored time.
  EXPECT_NEAR(L->Created, LobbyCreated, 1.0 / 86400000 * 2);
  EXPECT_EQ(L->DBId, First.GetChannelById(Lobby)->DBId);
  EXPECT_EQ(L->ParentDBId, -1);

  // Runtime ids need not match between two lists, so Corner is looked up below the new id of
  // Lobby, and the lists are compared by DBId.
  const TChannelRecord* C = Second->GetChannelByName("Corner", L->Id);
  ASSERT_TRUE(C);
  EXPECT_EQ(C->ParentId, L->Id);
  EXPECT_EQ(C->ParentDBId, L->DBId);
  EXPECT_EQ(C->DBId, First.GetChannelById(Corner)->DBId);
  // Added with flags 0; the moderation comes from Lobby.
  EXPECT_EQ(C->Flags, chModerated);
  EXPECT_EQ(C->Codec, 5);
  EXPECT_EQ(Second->GetDefaultChannelAsPointer()->Name, "Main");
  EXPECT_FALSE(Second->GetChannelByName("Temp", -1));

  // The stored flags of the registered client: channel admin and auto-operator (operator from it).
  TClientRecord Later;
  // Player id 9 instead of 3, with the same account 17: the privilege must be found by account.
  MakeRegistered(Later, 9, 17, 0);
  // The cast is needed because reading the attributes can add an entry to the channel.
  EXPECT_EQ(Second->GetChannelAttribs(const_cast<TChannelRecord*>(L), &Later),
            cfChannelAdmin | cfAutoOperator | cfOperator);

  // Another server's list sees none of it.
  auto Other = Loaded(2);
  // Server 2 has no rows, so its load creates a default channel of its own.
  ASSERT_EQ(Other->Channels.Count(), 1);
  EXPECT_EQ(Other->Channels.Items(0)->Name, "Default");
}

// Ten rows go in and three channels come out: Lobby, Sub and Plain. Only -1 marks a top-level row;
// with a parent id of 0, -5 or the unknown 99999 the row is left out, not raised to the top level.
// Parents are matched by row id, so the rows below "LOBBY" do not move to the channel that holds
// the name.
TEST_F(ChannelStorageTest, TheLoaderLeavesOutWhatCannotStandInTheTree) {
  const int32_t Lobby = InsertRow({-1, "Lobby", chHierarchical});
  const int32_t Shadow = InsertRow({-1, "LOBBY", chHierarchical});  // the name is taken: dropped
  const int32_t Sub = InsertRow({Lobby, "Sub", chDefault | chHierarchical, "subpw", 9});
  InsertRow({Shadow, "UnderShadow"});  // its parent was not loaded: never under "Lobby"
  InsertRow({Sub, "UnderSub"});        // its parent row is a subchannel row
  InsertRow({0, "ParentZero"});
  InsertRow({-5, "ParentNegative"});
  InsertRow({99999, "ParentMissing"});
  InsertRow({-1, "Plain", 0, "", 2});
  InsertRow({-1, "Elsewhere"}, 2);

  auto List = Loaded();
  ASSERT_EQ(List->Channels.Count(), 3);
  const TChannelRecord* L = List->GetChannelByName("Lobby", -1);
  ASSERT_TRUE(L);
  EXPECT_EQ(L->DBId, Lobby);
  EXPECT_EQ(L->Name, "Lobby");
  const TChannelRecord* S = List->GetChannelByName("Sub", L->Id);
  ASSERT_TRUE(S);
  // AddChannel refuses a subchannel with a password, but the loader keeps the row and drops the
  // password. The default and hierarchical flags go the same way, and codec 9 gives way to Lobby's
  // 0.
  EXPECT_TRUE(S->Password.empty());
  EXPECT_EQ(S->Codec, 0);  // the parent's
  EXPECT_EQ(S->Flags & (chDefault | chHierarchical | chHasPassword), 0);
  EXPECT_TRUE(List->GetChannelByName("Plain", -1));
}

// Each default row takes the flag from the one before it, as adding a second default channel does,
// so two stored flags leave one in memory.
TEST_F(ChannelStorageTest, TheLastStoredDefaultRowKeepsTheFlag) {
  InsertRow({-1, "One", chDefault});
  InsertRow({-1, "Two", chDefault});
  auto List = Loaded();
  ASSERT_EQ(List->Channels.Count(), 2);
  EXPECT_EQ(List->GetDefaultChannelAsPointer()->Name, "Two");
}

TEST_F(ChannelStorageTest, AtMostAThousandChannelsAreLoaded) {
  {
    // The inner block gives the lock back before InsertRow and the loader use the storage.
    TStorageLock Guard(*Storage);
    // Writes the 1200 top-level rows c1 to c1200 in one statement, all of them hierarchical so
    // that one can serve as a parent.
    Storage->SetSQL(
        "WITH RECURSIVE N(X) AS (SELECT 1 UNION ALL SELECT X + 1 FROM N WHERE X < 1200) "
        "INSERT INTO vx2_channels (i_channel_server_id, i_channel_parent_id, s_channel_name, "
        "b_channel_flag_hierarchical, dt_channel_created) SELECT 1, -1, 'c' || X, -1, '' FROM N");
    Storage->ExecSQL();
  }
  // Its parent is row 1, which is c1 and gets loaded, so Sub is missing because the thousand
  // places are already taken.
  InsertRow({1, "Sub"});
  auto List = Loaded();
  EXPECT_EQ(List->Channels.Count(), 1000);
  EXPECT_TRUE(List->GetChannelByName("c1000", -1));
  EXPECT_FALSE(List->GetChannelByName("c1001", -1));
  EXPECT_FALSE(List->GetChannelByName("Sub", -1));
}

// Fault mended: a registered subchannel of a parent without a row was stored with parent id 0
// and never loaded again. It is now unregistered and has no row until its parent has one.
TEST_F(ChannelStorageTest, ASubchannelIsStoredOnlyUnderItsParentsRow) {
  TChannels List(1, Storage.get());
  // A channel posted through the mailbox is registered but has no row.
  TChannelRecord* Posted = NewChannel();
  Posted->Id = 20;
  Posted->ParentId = -1;
  Posted->ParentDBId = -1;
  Posted->Name = "Posted";
  Posted->Flags = chHierarchical;
  // Accepted without a row: AddChannelID leaves the DBId at 0 even though storage is present.
  ASSERT_EQ(List.AddChannelID(Posted), 20);
  const int32_t Sub = Add(List, "Sub", 20, 0);
  ASSERT_GT(Sub, 0);
  EXPECT_EQ(List.GetChannelById(Sub)->DBId, 0);
  EXPECT_FALSE(List.GetChannelById(Sub)->IsRegistered());
  // Such a row would be neither top-level nor below a parent, and the loader would leave it out.
  EXPECT_EQ(RowCount("SELECT i_channel_id FROM vx2_channels WHERE i_channel_parent_id <= 0 AND i_channel_parent_id <> -1"), 0);

  // An unregistered parent that becomes registered takes its subchannel along, under its new row.
  const int32_t Temp = Add(List, "Temp", -1, chHierarchical | chUnregistered);
  const int32_t UnderTemp = Add(List, "Below", Temp, 0);
  TChannelRecord* TempRec = List.GetChannelById(Temp);
  // The flag has to go first, then the save gives Temp its DBId, and the update passes both on to
  // the subchannel.
  TempRec->Flags &= ~chUnregistered;
  List.DBSaveChannel(TempRec);
  List.UpdateSubChannels(TempRec);
  ASSERT_GT(TempRec->DBId, 0);
  EXPECT_EQ(List.GetChannelById(UnderTemp)->ParentDBId, TempRec->DBId);

  auto Fresh = Loaded();
  const TChannelRecord* T = Fresh->GetChannelByName("Temp", -1);
  ASSERT_TRUE(T);
  EXPECT_TRUE(Fresh->GetChannelByName("Below", T->Id));
  // Neither Posted nor Sub got a row, so a new list knows nothing of them.
  EXPECT_FALSE(Fresh->GetChannelByName("Sub", -1));
}

TEST_F(ChannelStorageTest, ClientFlagsFollowToStorage) {
  TChannels List(1, Storage.get());
  const int32_t Room = Add(List, "Room", -1, chModerated | chHierarchical);
  const int32_t Nook = Add(List, "Nook", Room, 0);
  const int32_t Temp = Add(List, "Temp", -1, chUnregistered);
  TChannelRecord* RoomRec = List.GetChannelById(Room);
  TChannelRecord* NookRec = List.GetChannelById(Nook);

  // Entries made before the client registered are stored once it has an account.
  TClientRecord Client;
  MakeRegistered(Client, 4, 21, cfAutoVoice | cfVoice);
  // The account id 21 stays but the registered flag is taken away, and without it nothing is
  // stored.
  Client.ServerFlags = 0;
  List.SetChannelAttribs(RoomRec, &Client);
  List.SetChannelAttribs(List.GetChannelById(Temp), &Client);
  // The flags are taken at the time of each call, so this one record leaves auto-voice in Room and
  // auto-operator in Nook.
  Client.ChannelFlags = cfAutoOperator;
  List.SetChannelAttribs(NookRec, &Client);
  EXPECT_EQ(PrivilegeRows(), 0);
  List.UpdatePlayerChannelAttribs(&Client);
  EXPECT_EQ(PrivilegeRows(), 0);  // not registered yet
  Client.ServerFlags = sfRegistered;
  List.UpdatePlayerChannelAttribs(&Client);
  // Three entries but two rows: Temp is unregistered and has no row a privilege could belong to.
  EXPECT_EQ(PrivilegeRows(), 2);
  // The entry also holds cfVoice, which is left out of storage; it follows from cfAutoVoice on
  // reading.
  EXPECT_EQ(List.DBLoadChannelPrivilege(RoomRec, &Client), cfAutoVoice);
  EXPECT_EQ(List.DBLoadChannelPrivilege(NookRec, &Client), cfAutoOperator);

  // A channel's entries of connected registered clients; an absent player's entry is left alone.
  TClients Clients(1, Storage.get());
  TClientRecord* Connected = NewClient();
  MakeRegistered(*Connected, 5, 22, 0);
  ASSERT_TRUE(Clients.AddClient(Connected));
  TClientRecord Absent;
  MakeRegistered(Absent, 6, 23, cfChannelAdmin);
  // Absent is registered, so its privilege is stored at once and makes the third row.
  List.SetChannelAttribs(RoomRec, &Absent);
  ASSERT_EQ(PrivilegeRows(), 3);
  // Writing this 0 to storage would lose the stored privilege. UpdateChannelAttribs goes by the
  // client list, where player 6 is missing.
  RoomRec->Attribs.Find(6)->Flags = 0;  // changed while not connected: stays stored
  TChannelAttribs* Entry = new TChannelAttribs{cfChannelAdmin, 5};
  // Put in directly, because SetChannelAttribs would store it at once and leave
  // UpdateChannelAttribs nothing to show.
  RoomRec->Attribs.Add(Entry, 5);
  List.UpdateChannelAttribs(RoomRec, &Clients);
  EXPECT_EQ(List.DBLoadChannelPrivilege(RoomRec, Connected), cfChannelAdmin);
  EXPECT_EQ(List.DBLoadChannelPrivilege(RoomRec, &Absent), cfChannelAdmin);

  // The tree stops being moderated: auto flags go in storage and memory, channel admin stays.
  RoomRec->Attribs.Find(5)->Flags = cfChannelAdmin | cfOperator | cfAutoVoice;
  // Called for Room but must reach Nook below it as well. It takes no client list, so it also
  // covers player 4, who is in none.
  List.ClearModeratedChannelAttribs(RoomRec);
  EXPECT_EQ(RoomRec->Attribs.Find(5)->Flags, cfChannelAdmin);
  EXPECT_EQ(RoomRec->Attribs.Find(4)->Flags, 0);
  EXPECT_EQ(NookRec->Attribs.Find(4)->Flags, 0);
  EXPECT_EQ(List.DBLoadChannelPrivilege(RoomRec, &Client), 0);
  EXPECT_EQ(List.DBLoadChannelPrivilege(NookRec, &Client), 0);
  // The entry in memory is 0 while the row still holds channel admin, so clearing must not simply
  // write the entry over the row.
  EXPECT_EQ(List.DBLoadChannelPrivilege(RoomRec, &Absent), cfChannelAdmin);
}

}  // namespace
