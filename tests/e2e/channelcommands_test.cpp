// The channel commands from the client's side: each request with its refusals, and the channel
// notices every other client receives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_helpers.h"

namespace {

// Each constant is one bit of a channel's Flags, so they combine with |: Unregistered |
// Hierarchical is 1 | 8 = 9. A registered channel has no bit of its own; it is one whose bit 1 is
// clear, which is why a request with flags 0 asks for a registered channel.
constexpr uint16_t Unregistered = 1, Moderated = 2, HasPassword = 4, Hierarchical = 8, DefaultFlag = 16;

// The fixture adds these channels after the default one, which the tests look up as "Default".
// Codec 3 is the only one switched off, so requests with 3 can be refused for their codec while 5,
// 6 and 7 pass; the channels themselves are all stored with codec 5.
TServerSetup ChannelSetup() {
  TServerSetup Setup;
  Setup.DisabledCodecs = {3};
  // Lobby must stand before Corner: the fixture finds a parent among the channels already stored
  // and throws when the name is not there yet. Lobby also needs Hierarchical to hold a subchannel.
  Setup.Channels = {{"Lobby", "", "", Hierarchical, 32},
                    {"Corner", "Lobby", "", 0, 32},
                    {"Stage", "", "", Moderated, 32},
                    {"Locked", "", "pw", 0, 32}};
  Setup.Accounts = {{"boss", "boss-pass", true}, {"member", "member-pass", false}};
  return Setup;
}

// Each test gets a daemon and three players of its own, so no test sees another's channels. Daemon
// must stay the first member: the players connect to it in their initialisers, and as members are
// destroyed in reverse order they are gone before the daemon is stopped.
struct ChannelCommands : ::testing::Test {
  TDaemon Daemon{ChannelSetup()};
  TPlayer Boss = JoinAs(Daemon, AccountLogin("boss", "boss", "boss-pass"));
  TPlayer Anon = JoinAnonymous(Daemon, "anon");
  TPlayer Watcher = JoinAnonymous(Daemon, "watcher");
  // Gives each late joiner a nickname of its own: fresh1, fresh2 and so on.
  int FreshPlayers = 0;

  // A failed join leaves a null player. The fatal assertion here keeps the test body from running,
  // so the bodies may dereference all three without a check.
  void SetUp() override { ASSERT_TRUE(Boss && Anon && Watcher); }
  // Looks the name up in Watcher's session; a name not listed there gives -1.
  int32_t Channel(const std::string& Name) const { return ChannelIdOf(*Watcher, Name); }
  // The channel as a player who joins now is shown it.
  std::optional<TChannelEntry> ListedChannel(const std::string& Name) {
    // A new session gets its channel list from the server at login, so it shows what the server
    // holds now, even where no notice was sent. The result is empty when the join fails and when
    // the name is not listed.
    TPlayer Fresh = JoinAnonymous(Daemon, "fresh" + std::to_string(++FreshPlayers));
    if (!Fresh) return std::nullopt;
    const TChannelEntry* Entry = Fresh->FindChannel(Name);
    // Entry comes from Fresh, which is destroyed on return, so the entry is copied out.
    return Entry ? std::optional<TChannelEntry>(*Entry) : std::nullopt;
  }
  // Waits up to CommandWait for the notice. Empty means that none came in time or that it could
  // not be parsed.
  std::optional<TChannelNotice> WatcherSees(int16_t Code) {
    auto Notice = NextOf(*Watcher, Code);
    return Notice ? ParseChannelNotice(*Notice) : std::nullopt;
  }
};

TEST_F(ChannelCommands, CreateRefusals) {
  const int32_t Lobby = Channel("Lobby");
  // Builds a request from the four values the cases vary. Anonymous players may create an
  // unregistered top-level channel with codec 5, so each case departs from that in the one point
  // it is to be refused for.
  auto Request = [](uint16_t Flags, uint16_t Codec, int32_t Parent, const std::string& Name) {
    TChannelCreateRequest R;
    R.Flags = Flags;
    R.Codec = Codec;
    R.ParentId = Parent;
    R.Name = Name;
    return ChannelCreatePayload(R);
  };
  // As every case expects an error, RunCases hands Outcome 0 in place of CodeChannelCreated. A
  // request that draws no error reply within 400 ms then counts as 0, which differs from the
  // expected code and fails the case. "lobby" against the existing "Lobby" shows that names are
  // compared without regard to case.
  RunCases(*Anon,
           {{"codec the server does not allow", CodeChannelCreate, Request(Unregistered, 3, -1, "c1"), -108},
            {"parent that does not exist", CodeChannelCreate, Request(Unregistered, 5, 9999, "c2"), -102},
            {"registered channel without the right", CodeChannelCreate, Request(0, 5, -1, "c3"), -1009},
            {"default channel without the right", CodeChannelCreate, Request(Unregistered | DefaultFlag, 5, -1, "c4"),
             -1009},
            {"subchannel without being channel admin of the parent", CodeChannelCreate,
             Request(Unregistered, 5, Lobby, "c5"), -1009},
            {"name taken at that level", CodeChannelCreate, Request(Unregistered, 5, -1, "lobby"), -114}},
           CodeChannelCreated);
  // A refused request must not be announced to others either.
  EXPECT_TRUE(Watcher->NoCommandFor(CodeChannelCreated, CommandQuiet));
}

// SendAcked waits only for the transport's acknowledgement, not for an answer, so the proof that
// the request was carried out comes from the notices Watcher receives.
TEST_F(ChannelCommands, AnonymousCreatesAnUnregisteredChannelAndMovesIntoItAsChannelAdmin) {
  TChannelCreateRequest R;
  R.Flags = Unregistered | Hierarchical;
  R.Codec = 5;
  R.Order = 4;
  R.MaxUsers = 9;
  R.Name = std::string(40, 'n');
  R.Topic = "my topic";
  R.Description = "my description";
  SendAcked(*Anon, CodeChannelCreate, ChannelCreatePayload(R));
  const auto Created = WatcherSees(CodeChannelCreated);
  ASSERT_TRUE(Created);
  EXPECT_EQ(Created->CausingPlayerId, Id(*Anon));
  // The name of 40 characters is cut to 29; it is not refused.
  EXPECT_EQ(Created->Name, std::string(29, 'n'));
  EXPECT_EQ(Created->Flags, Unregistered | Hierarchical);
  EXPECT_EQ(Created->ParentId, -1);
  EXPECT_EQ(Created->MaxUsers, 9);
  EXPECT_EQ(Created->Order, 3200);  // no right to choose the order
  EXPECT_EQ(Created->Topic, "my topic");
  // Creating an unregistered channel also moves its creator, which reaches the others as a second
  // notice of its own.
  const auto Switched = NextOf(*Watcher, CodeSwitchedChannel);
  ASSERT_TRUE(Switched);
  const auto Move = ParseMoveNotice(*Switched);
  EXPECT_EQ(Move->PlayerId, Id(*Anon));
  EXPECT_EQ(Move->NewChannelId, Created->ChannelId);
  EXPECT_EQ(Move->ChannelFlags, 1);  // channel admin

  // Once it is empty again the unregistered channel goes.
  SendAcked(*Anon, CodePlayerChannelSwitch, IdAndTextPayload(Channel("Lobby"), ""));
  const auto Destroyed = WatcherSees(CodeChannelDestroyed);
  ASSERT_TRUE(Destroyed);
  EXPECT_EQ(Destroyed->ChannelId, Created->ChannelId);
}

// The account has no admin rights, yet it may create a registered channel, which the anonymous
// player is refused with -1009. Flags stay 0, so bit 1 is clear.
TEST_F(ChannelCommands, RegisteredMemberCreatesAStoredChannelAndStaysWhereItIs) {
  TPlayer Member = JoinAs(Daemon, AccountLogin("member", "member", "member-pass"));
  ASSERT_TRUE(Member);
  TChannelCreateRequest R;
  R.Codec = 5;
  R.Name = "Stored";
  ASSERT_EQ(Outcome(*Member, CodeChannelCreate, ChannelCreatePayload(R), CodeChannelCreated), 0);
  // Unlike the creator of an unregistered channel, this one is not moved: no switch notice may
  // arrive during the quiet period.
  EXPECT_TRUE(Member->NoCommandFor(CodeSwitchedChannel, CommandQuiet));
  const auto Listed = ListedChannel("Stored");
  ASSERT_TRUE(Listed);
  EXPECT_EQ(Listed->Flags & Unregistered, 0);
}

// One request leads to two notices: first the old default channel without its flag, then the new
// channel with it. The test reads them in that order.
TEST_F(ChannelCommands, NewDefaultChannelTakesTheFlagFromTheOldOne) {
  const int32_t OldDefault = Channel("Default");
  TChannelCreateRequest R;
  R.Flags = DefaultFlag;
  R.Codec = 5;
  R.MaxUsers = 3;
  R.Name = "NewHome";
  SendAcked(*Boss, CodeChannelCreate, ChannelCreatePayload(R));
  const auto Old = WatcherSees(CodeChannelPropertiesChanged);
  ASSERT_TRUE(Old);
  EXPECT_EQ(Old->ChannelId, OldDefault);
  EXPECT_EQ(Old->Flags & DefaultFlag, 0);
  const auto Created = WatcherSees(CodeChannelCreated);
  ASSERT_TRUE(Created);
  EXPECT_EQ(Created->Flags & DefaultFlag, DefaultFlag);
  // The request asks for 3. ChannelSetup leaves the server's MaxUsers at 32, and the default
  // channel gets that value.
  EXPECT_EQ(Created->MaxUsers, 32);  // the server's maximum
}

TEST_F(ChannelCommands, ChangePropertiesRefusalsChangeNothing) {
  const int32_t Lobby = Channel("Lobby"), Corner = Channel("Corner"), Stage = Channel("Stage");
  const int32_t Home = Channel("Default");
  // Boss has the rights, so these refusals come from the state of the channel or the values sent.
  // In the last two, the new flags leave out a bit that the channel must keep: Lobby goes from 8
  // to 1 while Corner is still in it, and the default channel from 16 to 1.
  RunCases(*Boss,
           {{"channel that does not exist", CodeChannelChangeProperties, ChannelPropertiesPayload(9999, 0, 5), -102},
            {"subchannel flags", CodeChannelChangeProperties, ChannelPropertiesPayload(Corner, Moderated, 5), -123},
            {"codec the server does not allow", CodeChannelChangeProperties, ChannelPropertiesPayload(Stage, Moderated, 3),
             -108},
            {"password flag without a password", CodeChannelChangeProperties,
             ChannelPropertiesPayload(Stage, Moderated | HasPassword, 5), -1009},
            // Both would have made the channel unregistered before they were refused.
            {"hierarchical flag with subchannels", CodeChannelChangeProperties,
             ChannelPropertiesPayload(Lobby, Unregistered, 5), -118},
            {"default flag taken from the default channel", CodeChannelChangeProperties,
             ChannelPropertiesPayload(Home, Unregistered, 5), -117}},
           CodeChannelPropertiesChanged);
  RunCases(*Anon,
           {{"subchannels allowed without the right", CodeChannelChangeProperties,
             ChannelPropertiesPayload(Stage, Moderated | Hierarchical, 5), -1009}},
           CodeChannelPropertiesChanged);
  EXPECT_TRUE(Watcher->NoCommandFor(CodeChannelPropertiesChanged, CommandQuiet));
  // Watcher's silence does not prove that nothing changed, since a half-applied change might go
  // unannounced. The lists of new players must still show exactly 8 and 16, without bit 1.
  const auto ListedLobby = ListedChannel("Lobby");
  const auto ListedHome = ListedChannel("Default");
  ASSERT_TRUE(ListedLobby && ListedHome);
  EXPECT_EQ(ListedLobby->Flags, Hierarchical);
  EXPECT_EQ(ListedHome->Flags, DefaultFlag);
}

TEST_F(ChannelCommands, ChangePropertiesIsAnnounced) {
  const int32_t Stage = Channel("Stage"), Corner = Channel("Corner");
  // Stage goes from flags 2 and codec 5 to flags 0 and codec 6. Boss receives the change notice
  // too, and Outcome takes it as the sign of success.
  ASSERT_EQ(Outcome(*Boss, CodeChannelChangeProperties, ChannelPropertiesPayload(Stage, 0, 6),
                    CodeChannelPropertiesChanged),
            0);
  auto Seen = WatcherSees(CodeChannelPropertiesChanged);
  ASSERT_TRUE(Seen);
  EXPECT_EQ(Seen->ChannelId, Stage);
  EXPECT_EQ(Seen->Flags, 0);
  EXPECT_EQ(Seen->Codec, 6);
  EXPECT_EQ(Seen->CausingPlayerId, Id(*Boss));
  // A subchannel may change its codec alone.
  ASSERT_EQ(Outcome(*Boss, CodeChannelChangeProperties, ChannelPropertiesPayload(Corner, 0, 7),
                    CodeChannelPropertiesChanged),
            0);
  // Corner's flags were 0 and are sent as 0, so only the codec differs. With Moderated in the same
  // request the answer would be -123.
  Seen = WatcherSees(CodeChannelPropertiesChanged);
  ASSERT_TRUE(Seen);
  EXPECT_EQ(Seen->ChannelId, Corner);
  EXPECT_EQ(Seen->Codec, 7);
}

TEST_F(ChannelCommands, PasswordChanges) {
  const int32_t Stage = Channel("Stage"), Corner = Channel("Corner");
  RunCases(*Boss,
           {{"channel that does not exist", CodeChannelChangePassword, ChannelPasswordPayload(9999, "x"), -102},
            {"subchannel with a password", CodeChannelChangePassword, ChannelPasswordPayload(Corner, "x"), -120}},
           CodeChannelPasswordChanged);
  RunCases(*Anon, {{"without the right", CodeChannelChangePassword, ChannelPasswordPayload(Stage, "x"), -1009}},
           CodeChannelPasswordChanged);
  // Boss's own answer is kept because it has another code than the notice to the others: Boss gets
  // CodeChannelPasswordChanged, Watcher gets CodeChannelPropertiesChanged with the new flags.
  std::optional<TClientCommand> Reply;
  ASSERT_EQ(Outcome(*Boss, CodeChannelChangePassword, ChannelPasswordPayload(Stage, "secret"),
                    CodeChannelPasswordChanged, &Reply),
            0);
  EXPECT_EQ(ParseChannelNotice(*Reply)->ChannelId, Stage);
  auto Seen = WatcherSees(CodeChannelPropertiesChanged);
  ASSERT_TRUE(Seen);
  // Setting a password adds bit 4 and keeps the rest: 2 | 4 = 6. An empty password below takes the
  // bit away again, back to 2.
  EXPECT_EQ(Seen->Flags, Moderated | HasPassword);
  ASSERT_EQ(Outcome(*Boss, CodeChannelChangePassword, ChannelPasswordPayload(Stage, ""), CodeChannelPasswordChanged),
            0);
  Seen = WatcherSees(CodeChannelPropertiesChanged);
  ASSERT_TRUE(Seen);
  EXPECT_EQ(Seen->Flags, Moderated);
}

TEST_F(ChannelCommands, NameTopicDescriptionMaxUsersAndOrder) {
  const int32_t Stage = Channel("Stage");
  // The cases mix several commands, so no single success code would fit. The 1 is never used,
  // because each case expects an error and RunCases then passes 0. An empty name gets the same
  // -114 as a name already taken.
  RunCases(*Boss,
           {{"rename of a missing channel", CodeChannelChangeName, ChannelTextPayload(9999, "x"), -102},
            {"empty name", CodeChannelChangeName, ChannelTextPayload(Stage, ""), -114},
            {"name of another top-level channel", CodeChannelChangeName, ChannelTextPayload(Stage, "LOBBY"), -114},
            {"topic of a missing channel", CodeChannelChangeTopic, ChannelTextPayload(9999, "x"), -102},
            {"description of a missing channel", CodeChannelChangeDescription, ChannelTextPayload(9999, "x"), -102},
            {"limit of a missing channel", CodeChannelChangeMaxUsers, ChannelValuePayload(9999, 3), -102},
            {"order of a missing channel", CodeChannelChangeOrder, ChannelValuePayload(9999, 3), -102}},
           1);
  RunCases(*Anon,
           {{"rename without the right", CodeChannelChangeName, ChannelTextPayload(Stage, "x"), -1009},
            {"topic without the right", CodeChannelChangeTopic, ChannelTextPayload(Stage, "x"), -1009},
            {"description without the right", CodeChannelChangeDescription, ChannelTextPayload(Stage, "x"), -1009},
            {"limit without the right", CodeChannelChangeMaxUsers, ChannelValuePayload(Stage, 3), -1009},
            {"order without the right", CodeChannelChangeOrder, ChannelValuePayload(Stage, 3), -1009}},
           1);

  // From here on Stage is listed under the 29 characters that remain of its new name; the later
  // requests reach it by its id, which stays the same.
  SendAcked(*Boss, CodeChannelChangeName, ChannelTextPayload(Stage, std::string(40, 'h')));
  auto Seen = WatcherSees(CodeChannelNameChanged);
  ASSERT_TRUE(Seen);
  EXPECT_EQ(Seen->ChannelId, Stage);
  EXPECT_EQ(Seen->Name, std::string(29, 'h'));
  EXPECT_EQ(Seen->CausingPlayerId, Id(*Boss));
  // Topic and description are cut as at creation.
  SendAcked(*Boss, CodeChannelChangeTopic, ChannelTextPayload(Stage, std::string(300, 't')));
  Seen = WatcherSees(CodeChannelTopicChanged);
  ASSERT_TRUE(Seen);
  EXPECT_EQ(Seen->Topic, std::string(256, 't'));
  SendAcked(*Boss, CodeChannelChangeDescription, ChannelTextPayload(Stage, std::string(5000, 'd')));
  Seen = WatcherSees(CodeChannelDescriptionChanged);
  ASSERT_TRUE(Seen);
  EXPECT_EQ(Seen->Description, std::string(4096, 'd'));
  // The limit is kept as sent, although the server's own maximum is 32.
  SendAcked(*Boss, CodeChannelChangeMaxUsers, ChannelValuePayload(Stage, 65535));
  Seen = WatcherSees(CodeChannelMaxUsersChanged);
  ASSERT_TRUE(Seen);
  EXPECT_EQ(Seen->MaxUsers, 65535);
  // Boss has the right to choose the order, so 12 is kept, where the anonymous creator's 4 became
  // 3200.
  SendAcked(*Boss, CodeChannelChangeOrder, ChannelValuePayload(Stage, 12));
  Seen = WatcherSees(CodeChannelOrderChanged);
  ASSERT_TRUE(Seen);
  EXPECT_EQ(Seen->Order, 12);
  // The lookup must use the shortened name. A player who joins now gets the changed values as
  // well.
  const auto Listed = ListedChannel(std::string(29, 'h'));
  ASSERT_TRUE(Listed);
  EXPECT_EQ(Listed->Topic.size(), 256u);
  EXPECT_EQ(Listed->Order, 12);
}

TEST_F(ChannelCommands, DestroyRefusalsAndDestruction) {
  const int32_t Lobby = Channel("Lobby"), Locked = Channel("Locked");
  // This player sits in Corner, not in Lobby itself, and is what makes the destruction of Lobby
  // fail with -109.
  TPlayer InCorner = JoinAnonymous(Daemon, "incorner", "Lobby", "Corner");
  ASSERT_TRUE(InCorner);
  // The default channel empties.
  for (TClientSession* Player : {Boss.get(), Anon.get(), Watcher.get()})
    ASSERT_EQ(Outcome(*Player, CodePlayerChannelSwitch, IdAndTextPayload(Channel("Stage"), ""), 0), 0);
  // With the other players in Stage and Corner the default channel is empty, so its -117 comes
  // from being the default and not from a player inside.
  RunCases(*Boss,
           {{"channel that does not exist", CodeChannelDestroy, ChannelIdPayload(9999), -102},
            {"a subchannel holds a player", CodeChannelDestroy, ChannelIdPayload(Lobby), -109},
            {"the default channel", CodeChannelDestroy, ChannelIdPayload(Channel("Default")), -117}},
           CodeChannelDestroyed);
  // Locked is empty and not the default, so only the missing right can refuse Anon. Boss then
  // destroys the same channel without giving its password.
  RunCases(*Anon, {{"without the right", CodeChannelDestroy, ChannelIdPayload(Locked), -1009}}, CodeChannelDestroyed);
  ASSERT_EQ(Outcome(*Boss, CodeChannelDestroy, ChannelIdPayload(Locked), CodeChannelDestroyed), 0);
  const auto Seen = WatcherSees(CodeChannelDestroyed);
  ASSERT_TRUE(Seen);
  EXPECT_EQ(Seen->ChannelId, Locked);
  EXPECT_EQ(Seen->CausingPlayerId, Id(*Boss));
  EXPECT_FALSE(ListedChannel("Locked"));
}

}  // namespace
