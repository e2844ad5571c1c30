/*
 * Drives TChannels through adding, deleting, looking up and updating channels, first in memory
 * alone and then with a database behind the list. A channel is built as a TChannelRecord, handed
 * over through AddChannel or AddChannelID and read back by its runtime id; a negative result is a
 * refusal and leaves the record with the caller. The operations refill ChangedIds, so a test must
 * read it right after the call it belongs to. In the storage tests a DBId of 0 means that the
 * channel has no row.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Language.h"
#include "channelobject_u.h"
#include "listlock_u.h"
#include "server_core_fixture.h"

namespace {

using Ids = std::vector<int32_t>;

// A channel the list is offered; Add hands it over and frees it again when the list refuses it.
struct TChannelFields {
  // Not explicit, so that a test can write {"Sub", Tree} in a call. The defaults give a registered
  // top-level channel without a password; -1 stands for no parent.
  TChannelFields(std::string Name, int32_t ParentId = -1, uint16_t Flags = 0, std::string Password = "",
               uint16_t Codec = 0)
      : Name(std::move(Name)), ParentId(ParentId), Flags(Flags), Password(std::move(Password)), Codec(Codec) {}
  std::string Name;
  int32_t ParentId;
  uint16_t Flags;
  std::string Password;
  uint16_t Codec;
};

// ParentDBId starts at -1, the value a top-level channel keeps; a subchannel gets its parent's
// DBId while it is added. The caller owns the record until a list accepts it.
TChannelRecord* MakeChannel(const TChannelFields& Fields) {
  TChannelRecord* Rec = NewChannel();
  Rec->Name = Fields.Name;
  Rec->ParentId = Fields.ParentId;
  Rec->ParentDBId = -1;
  Rec->Flags = Fields.Flags;
  Rec->Password = Fields.Password;
  Rec->Codec = Fields.Codec;
  return Rec;
}

// Returns the new runtime id, or the refusal code unchanged so that a test can compare it. Once
// the id is positive the list owns the record, and freeing it here would leave the list with a
// dangling pointer.
int32_t Add(TChannels& List, const TChannelFields& Fields) {
  TChannelRecord* Rec = MakeChannel(Fields);
  const int32_t Id = List.AddChannel(Rec);
  if (Id < 0) FreeAndClearChannel(Rec);
  return Id;
}

// The id is set before the call because AddChannelID takes it from the record; on success the same
// id comes back.
int32_t AddWithId(TChannels& List, int32_t Id, const TChannelFields& Fields) {
  TChannelRecord* Rec = MakeChannel(Fields);
  Rec->Id = Id;
  const int32_t Result = List.AddChannelID(Rec);
  if (Result < 0) FreeAndClearChannel(Rec);
  return Result;
}

class ChannelList : public ::testing::Test {
protected:
  // Server id 1 and no storage, so these tests see the rules of the list in memory alone.
  TChannels List{1, nullptr};
};

}  // namespace

TEST_F(ChannelList, NamesAreUniquePerLevelIgnoringAsciiCase) {
  const int32_t Lobby = Add(List, {"Lobby"});
  EXPECT_EQ(Lobby, 1);
  EXPECT_EQ(Add(List, {"Lobby"}), -114);
  EXPECT_EQ(Add(List, {"LOBBY"}), -114);
  // An empty name is refused with the same code as a taken one.
  EXPECT_EQ(Add(List, {""}), -114);
  const int32_t Hall = Add(List, {"Hall", -1, chHierarchical});
  EXPECT_GT(Add(List, {"lobby", Hall}), 0);  // a subchannel may share a top-level name
  EXPECT_EQ(Add(List, {"LoBbY", Hall}), -114);
  EXPECT_GT(Add(List, {"\xC4rger"}), 0);
  EXPECT_GT(Add(List, {"\xE4rger"}), 0);  // only a to z match without regard to case
  // Lobby, Hall, the lobby below Hall and the two names that differ in a byte above ASCII; a
  // refused channel is not counted.
  EXPECT_EQ(List.Channels.Count(), 5);
  EXPECT_EQ(List.GetChannelByName("LOBBY", -1)->Id, Lobby);
  EXPECT_EQ(List.GetChannelByName("lobby", Hall)->ParentId, Hall);
  EXPECT_EQ(List.GetChannelByName("Lobby", 99), nullptr);
}

// Where a call breaks two rules, the code shows which test comes first. A password on a subchannel
// gives -120 although parent 77 does not exist, and a parent that is itself a subchannel gives
// -122 although it also lacks chHierarchical, which alone gives -115 as with Flat.
TEST_F(ChannelList, SubchannelRefusalsInTheirOrder) {
  const int32_t Flat = Add(List, {"Flat"});
  const int32_t Tree = Add(List, {"Tree", -1, chHierarchical});
  const int32_t Sub = Add(List, {"Sub", Tree});
  ASSERT_GT(Sub, 0);
  EXPECT_EQ(Add(List, {"A", 77, 0, "secret"}), -120);  // before every other test
  EXPECT_EQ(Add(List, {"A", Sub}), -122);
  EXPECT_EQ(Add(List, {"A", Flat}), -115);
  EXPECT_EQ(Add(List, {"A", 77}), -103);
  EXPECT_EQ(Add(List, {"A", 0}), -103);  // a record fresh from NewChannel has parent 0
  EXPECT_EQ(List.Channels.Count(), 3);
}

TEST_F(ChannelList, SubchannelTakesModerationCodecAndRegistrationFromItsParent) {
  const int32_t Parent = Add(List, {"Parent", -1, chHierarchical | chModerated, "pw", 7});
  // Sub asks for the default, hierarchical and unregistered flags and for codec 2, and is
  // overruled in all of them without being refused.
  const int32_t Sub = Add(List, {"Sub", Parent, chDefault | chHierarchical | chUnregistered, "", 2});
  ASSERT_GT(Sub, 0);
  const TChannelRecord* Rec = List.GetChannelById(Sub);
  // The parent's chHasPassword is absent too: adding does not pass it on, whereas
  // UpdateSubChannels does.
  EXPECT_EQ(Rec->Flags, chModerated);  // registered, moderated, not default, not hierarchical
  EXPECT_EQ(Rec->Codec, 7);
  EXPECT_EQ(List.GetChannelById(Parent)->Flags, chHierarchical | chModerated | chHasPassword);
  // -1 means that the list has no default channel: the flag was dropped from Sub and did not take
  // effect.
  EXPECT_EQ(List.GetDefaultChannel(), -1);
}

// Fault mended: a registered subchannel under an unregistered parent was kept registered, and
// its row then pointed at no parent row and never loaded again.
TEST_F(ChannelList, SubchannelOfAnUnregisteredParentIsUnregistered) {
  const int32_t Parent = Add(List, {"Temp", -1, chHierarchical | chUnregistered});
  const int32_t Sub = Add(List, {"Sub", Parent, 0});
  ASSERT_GT(Sub, 0);
  EXPECT_FALSE(List.GetChannelById(Sub)->IsRegistered());
  // AddChannelID applies the same rule, although it skips others such as the test for a taken
  // name.
  const int32_t ById = AddWithId(List, 40, {"ById", Parent, 0});
  ASSERT_EQ(ById, 40);
  EXPECT_FALSE(List.GetChannelById(ById)->IsRegistered());
}

// The flag is worked out from Password and the caller's bit is ignored: "pw" without the bit gains
// it, and the bit without a password is lost.
TEST_F(ChannelList, HasPasswordFlagFollowsThePassword) {
  const int32_t With = Add(List, {"With", -1, 0, "pw"});
  const int32_t Without = Add(List, {"Without", -1, chHasPassword});
  EXPECT_EQ(List.GetChannelById(With)->Flags, chHasPassword);
  EXPECT_EQ(List.GetChannelById(Without)->Flags, 0);
}

TEST_F(ChannelList, PasswordAndNameAreCutTo29Characters) {
  const std::string Long(40, 'x');
  const int32_t Id = Add(List, {Long, -1, 0, Long});
  ASSERT_GT(Id, 0);
  EXPECT_EQ(List.GetChannelById(Id)->Name.str(), std::string(29, 'x'));
  EXPECT_EQ(List.GetChannelById(Id)->Password.str(), std::string(29, 'x'));
  // Thirty characters that differ in the last one still collide, so nothing after the 29th can
  // tell two channels apart.
  EXPECT_EQ(Add(List, {std::string(29, 'x') + "y"}), -114);  // the same name once cut
}

TEST_F(ChannelList, NewChannelGetsTheCurrentTimeAndALoadedOneKeepsItsOwn) {
  const int32_t Fresh = Add(List, {"Fresh"});
  // Add has no way to set Created, so the record is built and handed over by hand. The kept
  // 12345.5 and a clock value above 40000 lie too far apart to be mistaken for each other.
  TChannelRecord* Loaded = MakeChannel({"Loaded"});
  Loaded->Created = 12345.5;
  const int32_t LoadedId = List.AddChannel(Loaded);
  EXPECT_GT(List.GetChannelById(Fresh)->Created, 40000.0);
  EXPECT_EQ(List.GetChannelById(LoadedId)->Created, 12345.5);
}

TEST_F(ChannelList, DefaultFlagMovesToTheChannelAddedLast) {
  const int32_t First = Add(List, {"First", -1, chDefault});
  // The first default channel takes the flag from nobody, so nothing is listed.
  EXPECT_TRUE(List.ChangedIds.empty());
  const int32_t Second = Add(List, {"Second", -1, chDefault});
  EXPECT_EQ(List.GetDefaultChannel(), Second);
  EXPECT_EQ(List.GetDefaultChannelAsPointer(), List.GetChannelById(Second));
  // At most one channel carries the default flag. Adding Second takes it from First, and
  // ChangedIds names the channel that lost it, not the new one.
  EXPECT_EQ(List.ChangedIds, Ids{First});
  EXPECT_FALSE(List.GetChannelById(First)->Flags & chDefault);
  Add(List, {"Third"});
  EXPECT_TRUE(List.ChangedIds.empty());  // emptied by every add
}

TEST_F(ChannelList, CreateDefaultChannelAndItsUserLimit) {
  List.SetDefaultChannelMaxUsers(5);  // no default channel: nothing happens
  EXPECT_EQ(List.GetDefaultChannel(), -1);
  // Set before the call because CreateDefaultChannel copies it into the new record, where 8 turns
  // up as the codec.
  List.DefaultCodec = 8;
  List.CreateDefaultChannel();
  const TChannelRecord* Rec = List.GetDefaultChannelAsPointer();
  ASSERT_NE(Rec, nullptr);
  EXPECT_EQ(Rec->Id, 1);
  EXPECT_EQ(Rec->Flags, chDefault);
  EXPECT_EQ(Rec->Codec, 8);
  EXPECT_EQ(Rec->ParentId, -1);
  EXPECT_EQ(Rec->Name, "Default");
  EXPECT_EQ(Rec->Topic, "Default");
  EXPECT_EQ(Rec->Description, "Default Channel");
  EXPECT_EQ(Rec->MaxUsers, 32000);
  // Rec points at the list's own record, so the new limit shows through the pointer fetched
  // earlier.
  List.SetDefaultChannelMaxUsers(16);
  EXPECT_EQ(Rec->MaxUsers, 16);
  List.CreateDefaultChannel();  // the name is taken: refused, and nothing leaks
  EXPECT_EQ(List.Channels.Count(), 1);
}

TEST_F(ChannelList, DeleteChannelTreeRemovesSubchannelsLastFirstThenTheChannel) {
  Add(List, {"Default", -1, chDefault});
  const int32_t Top = Add(List, {"Top", -1, chHierarchical});
  const int32_t SubA = Add(List, {"A", Top});
  const int32_t Other = Add(List, {"Other", -1, chHierarchical});
  const int32_t OtherSub = Add(List, {"A", Other});
  const int32_t SubB = Add(List, {"B", Top});
  // Id 1 is the default channel, being the first one added. A refusal, here -117 or -102 for an
  // unknown id, removes nothing and leaves ChangedIds empty.
  EXPECT_EQ(List.DeleteChannelTree(1), -117);
  EXPECT_EQ(List.Channels.Count(), 6);
  EXPECT_EQ(List.DeleteChannelTree(99), -102);
  EXPECT_TRUE(List.ChangedIds.empty());
  EXPECT_EQ(List.DeleteChannelTree(Top), 0);
  // The ids run in the order of adding: Top 2, its A 3, Other 4, the A below it 5, B 6. Deleting
  // Top lists 6, 3, 2, so a subchannel is gone before the parent it refers to, and the A below
  // Other stays.
  EXPECT_EQ((List.ChangedIds), (Ids{SubB, SubA, Top}));
  EXPECT_EQ(List.Channels.Count(), 3);
  EXPECT_EQ(List.GetChannelById(SubA), nullptr);
  EXPECT_EQ(List.DeleteChannelTree(OtherSub), 0);  // a subchannel goes alone
  EXPECT_EQ(List.ChangedIds, Ids{OtherSub});
  EXPECT_NE(List.GetChannelById(Other), nullptr);
}

// Deleting does not lower LastId. After 5 is gone the next channel is 6, so a reference still held
// to 5 finds no channel instead of a different one.
TEST_F(ChannelList, RuntimeIdsAreNotReusedAfterADelete) {
  for (const char* Name : {"1", "2", "3", "4", "5"}) Add(List, {Name});
  ASSERT_EQ(List.DeleteChannelTree(5), 0);
  EXPECT_EQ(Add(List, {"6"}), 6);
  EXPECT_EQ(List.LastId, 6);
}

TEST_F(ChannelList, AddChannelIDRefusesBadAndTakenIds) {
  Add(List, {"One"});
  EXPECT_EQ(AddWithId(List, 0, {"Zero"}), -107);
  EXPECT_EQ(AddWithId(List, -3, {"Negative"}), -107);
  // Here -114 means that the id is in use, the code AddChannel gives for a taken name.
  EXPECT_EQ(AddWithId(List, 1, {"Taken"}), -114);
  EXPECT_EQ(AddWithId(List, 9, {"One"}), 9);  // names are not tested here
  // The ban on subchannel passwords holds on this path too, and it is tested before the parent: 9
  // is not hierarchical, yet the answer is -120.
  EXPECT_EQ(AddWithId(List, 10, {"Pw", 9, 0, "x"}), -120);
}

// Fault mended: the id counter stayed behind an id given to AddChannelID, so a later
// AddChannel collided with it.
TEST_F(ChannelList, AddChannelIDMovesTheIdCounterPastItsId) {
  Add(List, {"One"});
  // The counter rises to the largest id given: 1, then 50, so that the next AddChannel takes 51.
  // Adding 20 afterwards must not pull it back, or later adds would run into ids already in use.
  ASSERT_EQ(AddWithId(List, 50, {"Fifty"}), 50);
  EXPECT_EQ(List.LastId, 50);
  EXPECT_EQ(Add(List, {"Next"}), 51);
  ASSERT_EQ(AddWithId(List, 20, {"Twenty"}), 20);
  EXPECT_EQ(List.LastId, 51);  // an id below the counter leaves it
  EXPECT_EQ(List.Channels.Count(), 4);
}

// With LastId at the maximum there is no next id, so the search starts again from 1. "One" holds
// that id, which leaves 2.
TEST_F(ChannelList, IdCounterAtItsEndStartsAgainAtTheFirstFreeId) {
  Add(List, {"One"});
  ASSERT_EQ(AddWithId(List, MaxChannelRuntimeId, {"Last"}), MaxChannelRuntimeId);
  EXPECT_EQ(Add(List, {"Wrapped"}), 2);
}

TEST_F(ChannelList, RuntimeIdsStayWithinSixteenBits) {
  // The channel-destroyed notice carries 16 bits of the id: a wider one would name another channel.
  EXPECT_EQ(AddWithId(List, MaxChannelRuntimeId + 1, {"Wide"}), ErrBadArgument);
  EXPECT_EQ(AddWithId(List, std::numeric_limits<int32_t>::max(), {"Widest"}), ErrBadArgument);
  // Setting the counter directly reaches the top of the range without filling it. The next add
  // gets the last id and the one after it goes back to 1, which is free here.
  List.LastId = MaxChannelRuntimeId - 1;
  EXPECT_EQ(Add(List, {"Top"}), MaxChannelRuntimeId);
  EXPECT_EQ(Add(List, {"Next"}), 1);
}

TEST_F(ChannelList, TreeHoldingTheDefaultChannelIsNotDeleted) {
  const int32_t Tree = Add(List, {"Tree", -1, chHierarchical});
  // AddChannel would drop chDefault from a subchannel, so AddChannelID has to put it there.
  ASSERT_EQ(AddWithId(List, 40, {"Sub", Tree, chDefault}), 40);
  ASSERT_EQ(List.GetDefaultChannel(), 40);
  // The refusal must look at the whole tree before anything is removed: Tree itself is not the
  // default channel, but deleting it would take 40 along and leave the list without one.
  EXPECT_EQ(List.DeleteChannelTree(Tree), ErrDefaultChannelNotDeletable);
  EXPECT_NE(List.GetChannelById(Tree), nullptr);
  EXPECT_EQ(List.GetDefaultChannel(), 40);
}

TEST_F(ChannelList, AddChannelIDKeepsTheDefaultFlagOfASubchannelAndMovesIt) {
  const int32_t Old = Add(List, {"Old", -1, chDefault});
  const int32_t Tree = Add(List, {"Tree", -1, chHierarchical | chModerated, "", 3});
  // AddChannelID handles a subchannel's flags differently from AddChannel: chDefault stays and
  // moderation is not inherited. The codec still comes from the parent.
  ASSERT_EQ(AddWithId(List, 30, {"Sub", Tree, chDefault | chHierarchical}), 30);
  const TChannelRecord* Sub = List.GetChannelById(30);
  EXPECT_EQ(Sub->Flags, chDefault);  // not moderated from the parent, hierarchical removed
  EXPECT_EQ(Sub->Codec, 3);
  EXPECT_EQ(List.GetDefaultChannel(), 30);
  EXPECT_EQ(List.ChangedIds, Ids{Old});
}

TEST_F(ChannelList, TreeLookups) {
  const int32_t A = Add(List, {"A", -1, chHierarchical});
  const int32_t A1 = Add(List, {"A1", A});
  const int32_t A2 = Add(List, {"A2", A});
  const int32_t B = Add(List, {"B"});
  EXPECT_TRUE(List.HasSubChannels(List.GetChannelById(A)));
  EXPECT_FALSE(List.HasSubChannels(List.GetChannelById(B)));
  EXPECT_FALSE(List.HasSubChannels(nullptr));
  // GetMainChannel gives the parent's record, hence null for a top-level channel as well as for an
  // unknown id. GetTopChannelId tells the two apart: a top-level channel answers with its own id,
  // an unknown one gives -1.
  EXPECT_EQ(List.GetMainChannel(A1), List.GetChannelById(A));
  EXPECT_EQ(List.GetMainChannel(A), nullptr);
  EXPECT_EQ(List.GetMainChannel(99), nullptr);
  EXPECT_EQ(List.GetTopChannelId(A2), A);
  EXPECT_EQ(List.GetTopChannelId(B), B);
  EXPECT_EQ(List.GetTopChannelId(99), -1);
  EXPECT_TRUE(List.SameChannelTree(A1, A2));
  EXPECT_TRUE(List.SameChannelTree(A, A1));
  EXPECT_FALSE(List.SameChannelTree(A1, B));
  // Both ids have -1 as their top channel, so comparing the results alone would call them the same
  // tree.
  EXPECT_FALSE(List.SameChannelTree(99, 99));
}

TEST_F(ChannelList, UpdateSubChannelsCopiesTheParentsFlagsAndClearsPasswords) {
  const int32_t Top = Add(List, {"Top", -1, chHierarchical});
  const int32_t S1 = Add(List, {"S1", Top});
  Add(List, {"Elsewhere"});
  const int32_t S2 = Add(List, {"S2", Top});
  TChannelRecord* Parent = List.GetChannelById(Top);
  // Changed directly on the record; the subchannels learn of it through UpdateSubChannels. Of
  // these five flags the default and hierarchical ones must stay with the parent.
  Parent->Flags = chHierarchical | chDefault | chModerated | chUnregistered | chHasPassword;
  List.GetChannelById(S2)->Password = "left over";
  List.UpdateSubChannels(Parent);
  // "Elsewhere" stands between the two in the list and is passed over because its parent differs.
  // The ids come in list order.
  EXPECT_EQ((List.ChangedIds), (Ids{S1, S2}));
  for (int32_t Id : {S1, S2}) {
    EXPECT_EQ(List.GetChannelById(Id)->Flags, chModerated | chUnregistered | chHasPassword);
    EXPECT_TRUE(List.GetChannelById(Id)->Password.empty());
  }
  // A null parent touches no channel but still empties ChangedIds, so no old ids are left to be
  // read.
  List.UpdateSubChannels(nullptr);
  EXPECT_TRUE(List.ChangedIds.empty());
}

TEST_F(ChannelList, ChannelAttribsAddOperatorAndVoiceForTheAutoFlags) {
  const int32_t Id = Add(List, {"Room"});
  TChannelRecord* Room = List.GetChannelById(Id);
  TClientRecord Client;
  Client.PlayerId = 4;
  EXPECT_EQ(List.GetChannelAttribs(Room, &Client), 0);  // anonymous, no entry: nothing stored is read
  EXPECT_EQ(Room->Attribs.Count(), 0);
  Client.ChannelFlags = cfAutoVoice;
  // Stores the client's current ChannelFlags as its entry for this room, keyed by PlayerId. The
  // voice flag that follows from cfAutoVoice is added to the result of GetChannelAttribs and not
  // written back.
  List.SetChannelAttribs(Room, &Client);
  EXPECT_EQ(List.GetChannelAttribs(Room, &Client), cfAutoVoice | cfVoice);
  EXPECT_EQ(Room->Attribs.Find(4)->Flags, cfAutoVoice);  // the entry keeps 16
  Client.ChannelFlags = cfChannelAdmin | cfAutoOperator;
  List.SetChannelAttribs(Room, &Client);
  // The second call replaced the entry for player 4 instead of adding another.
  EXPECT_EQ(Room->Attribs.Count(), 1);
  EXPECT_EQ(List.GetChannelAttribs(Room, &Client), cfChannelAdmin | cfAutoOperator | cfOperator);
  EXPECT_EQ(List.GetChannelAttribs(nullptr, &Client), 0);
  EXPECT_EQ(List.GetChannelAttribs(Room, nullptr), 0);
}

// Player 10 has an entry beside player 9 in both channels, which shows that clearing goes by
// player and not by channel.
TEST_F(ChannelList, ClearChannelAttribsRemovesThePlayerEverywhere) {
  TClientRecord Client;
  Client.PlayerId = 9;
  Client.ChannelFlags = cfChannelAdmin;
  TClientRecord Other;
  Other.PlayerId = 10;
  for (const char* Name : {"A", "B"}) {
    TChannelRecord* Rec = List.GetChannelById(Add(List, {Name}));
    List.SetChannelAttribs(Rec, &Client);
    List.SetChannelAttribs(Rec, &Other);
  }
  List.ClearChannelAttribs(9);
  for (int32_t Id : {1, 2}) {
    EXPECT_FALSE(List.GetChannelById(Id)->Attribs.Exists(9));
    EXPECT_TRUE(List.GetChannelById(Id)->Attribs.Exists(10));
  }
}

TEST_F(ChannelList, MembersAreReferencesToClientRecords) {
  TClients Clients(1, nullptr);
  TClientRecord* Client = NewClient();
  Client->PlayerId = Clients.GetNewPlayerID();
  // From here the client list owns the record; the channels hold references to it.
  ASSERT_TRUE(Clients.AddClient(Client));
  const int32_t A = Add(List, {"A", -1, chHierarchical});
  const int32_t B = Add(List, {"B", A});
  TChannelRecord* ChannelA = List.GetChannelById(A);
  List.ClientJoinedChannel(ChannelA, Client);
  // Joining twice leaves one membership, so a single leave is enough to end it.
  List.ClientJoinedChannel(ChannelA, Client);
  EXPECT_EQ(ChannelA->Members.Count(), 1);
  List.ClientJoinedChannel(List.GetChannelById(B), Client);
  List.ClientLeftChannel(ChannelA, Client);
  EXPECT_EQ(ChannelA->Members.Count(), 0);
  List.ClientLeftChannel(ChannelA, Client);  // not a member: nothing
  List.ClientJoinedChannel(ChannelA, Client);
  // The client is a member of both A and B at this point, and one call with its player id takes it
  // out of both.
  List.ClearChannelClientLists(Client->PlayerId);
  EXPECT_EQ(ChannelA->Members.Count(), 0);
  EXPECT_EQ(List.GetChannelById(B)->Members.Count(), 0);
  // A channel freed with a member left in it does not free the client record.
  List.ClientJoinedChannel(List.GetChannelById(B), Client);
  ASSERT_EQ(List.DeleteChannelTree(A), 0);
  EXPECT_EQ(Clients.GetClientById(Client->PlayerId), Client);
}

// Passes by reaching its end: Inner takes a lock that this thread already holds, which would block
// for good if the lock were not recursive.
TEST_F(ChannelList, LockIsRecursive) {
  TListLock<TChannels> Outer(List);
  TListLock<TChannels> Inner(List);
}

// With a database behind the list.
using ChannelListStorage = ServerCoreStorageTest;

TEST_F(ChannelListStorage, RegisteredChannelsAreStoredAndDeletedWithTheirTree) {
  TChannels List(1, Storage.get());
  const int32_t Top = Add(List, {"Top", -1, chHierarchical});
  const int32_t Sub = Add(List, {"Sub", Top});
  Add(List, {"Temp", -1, chUnregistered});
  const TChannelRecord* TopRec = List.GetChannelById(Top);
  const TChannelRecord* SubRec = List.GetChannelById(Sub);
  EXPECT_GT(TopRec->DBId, 0);
  EXPECT_GT(SubRec->DBId, 0);
  // The row of a subchannel refers to its parent by DBId, not by runtime id, so the parent has to
  // be stored first.
  EXPECT_EQ(SubRec->ParentDBId, TopRec->DBId);
  // Three channels but two rows, because Temp is unregistered.
  EXPECT_EQ(RowCount("SELECT i_channel_id FROM vx2_channels"), 2);
  EXPECT_EQ(RowCount("SELECT i_channel_id FROM vx2_channels WHERE i_channel_parent_id = " + std::to_string(TopRec->DBId)), 1);
  ASSERT_EQ(List.DeleteChannelTree(Top), 0);
  EXPECT_EQ(RowCount("SELECT i_channel_id FROM vx2_channels"), 0);
}

// Fault mended: no subchannel row is ever written whose parent has no row.
TEST_F(ChannelListStorage, NoSubchannelRowWithoutItsParentsRow) {
  TChannels List(1, Storage.get());
  const int32_t Temp = Add(List, {"Temp", -1, chHierarchical | chUnregistered});
  const int32_t UnderTemp = Add(List, {"Sub", Temp});
  EXPECT_EQ(List.GetChannelById(UnderTemp)->DBId, 0);
  // A registered channel added by id has no row either; its subchannel waits for one.
  ASSERT_EQ(AddWithId(List, 20, {"Posted", -1, chHierarchical}), 20);
  const int32_t UnderPosted = Add(List, {"Sub", 20});
  EXPECT_EQ(List.GetChannelById(UnderPosted)->DBId, 0);
  EXPECT_EQ(RowCount("SELECT i_channel_id FROM vx2_channels"), 0);
  // Once the parent is stored, the subchannel update stores the subchannel under it.
  TChannelRecord* Posted = List.GetChannelById(20);
  // The order matters. Saving gives Posted its DBId, and UpdateSubChannels then writes the
  // subchannel's row with that id as its parent. The other way round there would be no parent row
  // to point at.
  List.DBSaveChannel(Posted);
  ASSERT_GT(Posted->DBId, 0);
  List.UpdateSubChannels(Posted);
  EXPECT_GT(List.GetChannelById(UnderPosted)->DBId, 0);
  EXPECT_EQ(RowCount("SELECT i_channel_id FROM vx2_channels WHERE i_channel_parent_id = " + std::to_string(Posted->DBId)), 1);
}

TEST_F(ChannelListStorage, UpdateSubChannelsDeletesRowsUnderAnUnregisteredParent) {
  TChannels List(1, Storage.get());
  const int32_t Top = Add(List, {"Top", -1, chHierarchical});
  const int32_t Sub = Add(List, {"Sub", Top});
  ASSERT_GT(List.GetChannelById(Sub)->DBId, 0);
  TChannelRecord* Parent = List.GetChannelById(Top);
  Parent->Flags |= chUnregistered;
  List.DBDeleteChannel(Parent);
  // Copies the unregistered state to Sub, deletes its row and sets its DBId back to 0, so no row
  // is left that refers to the deleted parent.
  List.UpdateSubChannels(Parent);
  EXPECT_EQ(List.GetChannelById(Sub)->DBId, 0);
  EXPECT_EQ(RowCount("SELECT i_channel_id FROM vx2_channels"), 0);
}

TEST_F(ChannelListStorage, StoredChannelPrivilegesOfRegisteredClients) {
  TChannels List(1, Storage.get());
  TChannelRecord* Room = List.GetChannelById(Add(List, {"Room"}));
  TClientRecord Client;
  Client.PlayerId = 3;
  // The stored privilege belongs to the account id 17, while the entry in memory belongs to player
  // id 3.
  Client.DBId = 17;
  Client.ServerFlags = sfRegistered;
  Client.ChannelFlags = cfAutoOperator;
  List.SetChannelAttribs(Room, &Client);
  EXPECT_EQ(List.DBLoadChannelPrivilege(Room, &Client), cfAutoOperator);
  // A fresh list reads the stored flags once and keeps them in an entry.
  List.ClearChannelAttribs(3);
  EXPECT_EQ(List.GetChannelAttribs(Room, &Client), cfAutoOperator | cfOperator);
  // An entry made from storage keeps the operator flag worked out on reading, whereas one made by
  // SetChannelAttribs keeps the flags as they were given.
  EXPECT_EQ(Room->Attribs.Find(3)->Flags, cfAutoOperator | cfOperator);
  // Operator alone is not stored: the row goes.
  List.DBSaveChannelPrivilege(Room, 17, cfOperator);
  EXPECT_EQ(RowCount("SELECT i_cp_client_id FROM vx2_channel_privileges"), 0);
  List.DBSaveChannelPrivilege(Room, 17, cfChannelAdmin | cfAutoVoice);
  // Saved twice on purpose: the second call must replace the row, not add one.
  List.DBSaveChannelPrivilege(Room, 17, cfChannelAdmin | cfAutoVoice);
  EXPECT_EQ(RowCount("SELECT i_cp_client_id FROM vx2_channel_privileges"), 1);
  EXPECT_EQ(List.DBLoadChannelPrivilege(Room, &Client), cfChannelAdmin | cfAutoVoice);
}
