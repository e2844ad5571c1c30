// Every mailbox command posted from a test thread to a running virtual server, with its result
// and the notices that connected protocol clients receive.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "Language.h"
#include "loopback_socket.h"
#include "channelobject_u.h"
#include "clientobject_u.h"
#include "clientsession_u.h"
#include "listlock_u.h"
#include "mailbox_u.h"
#include "playercommands_u.h"
#include "server_core_fixture.h"
#include "serverobject_u.h"
#include "serverpaths_u.h"

namespace {

// Wait limits how long a test waits for something that must arrive. Quiet is the time after which
// a test concludes that nothing more is coming, so a successful silence check uses it up in full.
constexpr int Wait = 5000;
constexpr int Quiet = 400;

using TPlayer = std::unique_ptr<TClientSession>;

// Each test starts with a running server and one client, the watcher, that has already entered it.
// Commands go in through Post, and their effects are read from the notices that reach the watcher
// or further clients made with Join.
class MailboxCommands : public ServerCoreStorageTest {
protected:
  void SetUp() override {
    ServerCoreStorageTest::SetUp();
    IniFileName = (Dir / "server.ini").string();
    std::ofstream(IniFileName) << "[Main Config]\nBoundToIp1=127.0.0.1\n[Spam]\nmax_commands=10000\n";
    StartLog();
    VirtualServerList = std::make_unique<TVirtualServerList>();
    Server = std::make_shared<TServerObject>();
    Server->Rec.Storage = Storage.get();
    Port = FreeUdpPort();
    ASSERT_TRUE(Server->Start(0, Port)) << LogText();
    Watcher = Join("watcher");
    ASSERT_TRUE(Watcher);
    // The first channel in the watcher's list serves as the default channel. Later tests rely on
    // newly joined players landing there too, for instance when a move to it is refused because
    // the player is already a member.
    DefaultChannel = Watcher->Channels().at(0).Id;
  }

  // The watcher disconnects while the server still runs, and the server stops before the base
  // class closes the database to which Rec.Storage points.
  void TearDown() override {
    Watcher.reset();
    StopVirtualServer(Server->Rec.ServerID);
    Server.reset();
    VirtualServerList.reset();
    ServerCoreStorageTest::TearDown();
  }

  TClientOptions Options() const {
    TClientOptions O;
    O.ServerPort = Port;
    return O;
  }

  static TLoginRequest Anonymous(const std::string& Nick) {
    TLoginRequest R;
    R.Nickname = Nick;
    return R;
  }

  // Joining takes two steps, and a failure in either returns null, so callers must assert the
  // result before using it. A session that has only done the Login step is known to the server but
  // has not entered; some tests create that state on purpose.
  TPlayer Join(const std::string& Nick) {
    auto Player = std::make_unique<TClientSession>(Options());
    if (Player->Login(Anonymous(Nick), Wait).LoginResult != 1) return nullptr;
    if (!Player->EnterServer("", "", "", 0, Wait)) return nullptr;
    return Player;
  }

  // What ID1 and ID2 hold depends on the command. A kick takes the player in ID1, a move (3) takes
  // the channel in ID1 and the player in ID2, and adding a channel (6) takes the new id in ID1 and
  // the codec in ID2.
  TMailboxReply Post(uint8_t Command, int32_t ID1 = 0, int32_t ID2 = 0, const std::string& Text = "",
                     uint16_t PrivilegeFlags = 0) {
    TMailboxRequest Request;
    Request.Command = Command;
    Request.ID1 = ID1;
    Request.ID2 = ID2;
    Request.TextArg = Text;
    Request.Requester = "tester";
    Request.PrivilegeFlags = PrivilegeFlags;
    return PostMailboxCommand(Server->Rec, Request, QueryMailboxTimeoutMs);
  }

  // The listener works on the same list from its own thread, so the lookup needs the lock. Only
  // the comparison with null leaves the function; the client pointer must not be used once the
  // lock is released.
  bool HasClient(int32_t PlayerId) {
    const TListLock<TClients> Guard(*Server->Rec.Clients);
    return Server->Rec.Clients->GetClientById(PlayerId) != nullptr;
  }

  // The result is empty if no such command arrives in time, so callers assert it before parsing
  // the payload.
  std::optional<TClientCommand> Next(TClientSession& Player, int16_t Code) {
    return Player.Client().WaitForCommandCode(Code, Wait);
  }

  TServerObjectRef Server;
  uint16_t Port = 0;
  TPlayer Watcher;
  int32_t DefaultChannel = 0;
};

int32_t IdOf(const TClientSession& Player) { return static_cast<int32_t>(Player.PlayerId()); }

TEST_F(MailboxCommands, PreConnectGivesAPlayerIdOfTheServersOwn) {
  // No channel 999 exists, and the command fails on that without creating a client.
  EXPECT_EQ(Post(1, 999, 5).Result, ErrChannelIdNotFound);
  // The id asked for is the watcher's: the new client gets another one.
  const TMailboxReply Reply = Post(1, DefaultChannel, IdOf(*Watcher));
  EXPECT_EQ(Reply.Result, 0);
  EXPECT_GT(Reply.ReplyValue, 0);
  EXPECT_NE(Reply.ReplyValue, IdOf(*Watcher));
  EXPECT_TRUE(HasClient(Reply.ReplyValue));
  EXPECT_TRUE(HasClient(IdOf(*Watcher)));
  // Not yet in: nobody is told of it.
  EXPECT_FALSE(Watcher->Client().WaitForCommandCode(CodeEnteredScope, Quiet));
}

TEST_F(MailboxCommands, DelClientAndKicks) {
  EXPECT_EQ(Post(2, 999).Result, ErrPlayerIdNotFound);
  EXPECT_EQ(Post(4, 999).Result, ErrPlayerIdNotFound);
  EXPECT_EQ(Post(5, 999).Result, ErrPlayerIdNotFound);

  TPlayer Removed = Join("removed");
  TPlayer Kicked = Join("kicked");
  // This local hides the Quiet constant for the rest of the test, so a silence check added here
  // could not use that name as a duration.
  TPlayer Quiet = Join("quiet");
  ASSERT_TRUE(Removed && Kicked && Quiet);
  // Both kicks carry a text, but only command 4 shows as reason 2. Command 5 shows the watcher
  // reason 1, the same as a plain removal with command 2, whose text is not compared.
  struct {
    uint8_t Command;
    TClientSession* Target;
    const char* Text;
    uint16_t Reason;
  } const Cases[] = {{2, Removed.get(), "", 1}, {4, Kicked.get(), "go away", 2}, {5, Quiet.get(), "silently", 1}};
  for (const auto& C : Cases) {
    EXPECT_EQ(Post(C.Command, IdOf(*C.Target), 0, C.Text).Result, 0) << int(C.Command);
    std::optional<TLeftNotice> Left;
    // Leave notices about other players are skipped. If the wait runs out, Left stays empty and
    // the assertion after the loop fails.
    while (auto Notice = Watcher->WaitForLeftScope(Wait))
      if (Notice->PlayerId == IdOf(*C.Target)) {
        Left = Notice;
        break;
      }
    ASSERT_TRUE(Left) << int(C.Command);
    EXPECT_EQ(Left->Reason, C.Reason) << int(C.Command);
    if (C.Command != 2) {
      EXPECT_EQ(Left->Text, C.Text);
    }
  }
  EXPECT_FALSE(HasClient(IdOf(*Removed)));
  // The kicked player is told too, and its connection closes after that notice.
  std::optional<TLeftNotice> Told;
  // This client was still connected when the first player was removed, so a notice about that
  // player can come ahead of the one about itself.
  while ((Told = Kicked->WaitForLeftScope(Wait)) && Told->PlayerId != IdOf(*Kicked)) {
  }
  ASSERT_TRUE(Told);
  EXPECT_EQ(Told->Reason, 2);
  EXPECT_EQ(Told->Text, "go away");
}

TEST_F(MailboxCommands, KicksOfAPlayerStillLoggingInCloseItsConnection) {
  for (const uint8_t Command : {4, 5}) {
    // Login without EnterServer leaves the player halfway in: it has an id and a client record,
    // but the watcher has not been told of it.
    TClientSession Entering(Options());
    const TLoginReply Reply = Entering.Login(Anonymous("entering"), Wait);
    ASSERT_EQ(Reply.LoginResult, 1);
    const auto PlayerId = static_cast<int32_t>(Reply.PlayerId);
    ASSERT_TRUE(HasClient(PlayerId));
    EXPECT_EQ(Post(Command, PlayerId, 0, "reason").Result, 0);
    // Only the player itself is told; its connection closes after that notice.
    const auto Left = Entering.WaitForLeftScope(Wait);
    ASSERT_TRUE(Left) << int(Command);
    EXPECT_EQ(Left->Reason, Command == 4 ? 2 : 1);
    // The connection closes only after the notice, so the session is pumped for a while before the
    // test checks that the record is gone.
    Entering.Client().Pump(200);
    EXPECT_FALSE(HasClient(PlayerId)) << int(Command);
  }
}

TEST_F(MailboxCommands, AddMoveAndDeleteChannels) {
  Server->Rec.Codecs[3] = false;  // the listener reads it only while it runs a request
  EXPECT_EQ(Post(6, 50, 3).Result, ErrCodecDisabled);
  // One past the highest permitted id is the smallest value that must be refused. Neither refused
  // post may leave a channel behind, or the creation of channel 50 below would fail.
  EXPECT_EQ(Post(6, MaxChannelRuntimeId + 1, 5).Result, ErrBadArgument);
  ASSERT_EQ(Post(6, 50, 5).Result, 0);
  auto Created = Next(*Watcher, CodeChannelCreated);
  ASSERT_TRUE(Created);
  EXPECT_EQ(ParseChannelNotice(*Created)->ChannelId, 50);
  // The causing player is 0 because the command came through the mailbox and not from a connected
  // player. The move notice further down shows the same.
  EXPECT_EQ(ParseChannelNotice(*Created)->CausingPlayerId, 0);
  // A refused step ends the command with its error.
  EXPECT_EQ(Post(6, 50, 5).Result, ErrChannelExists);
  EXPECT_FALSE(Watcher->Client().WaitForCommandCode(CodeChannelCreated, Quiet));

  TPlayer Mover = Join("mover");
  ASSERT_TRUE(Mover);
  EXPECT_EQ(Post(3, 999, IdOf(*Mover)).Result, ErrChannelIdNotFound);
  EXPECT_EQ(Post(3, 50, 999).Result, ErrPlayerIdNotFound);
  // The mover has just joined and is in the default channel, so moving it there is an error and
  // not a silent success.
  EXPECT_EQ(Post(3, DefaultChannel, IdOf(*Mover)).Result, ErrAlreadyChannelMember);
  {
    // Not entered yet: its entry request chooses its channel.
    TClientSession Entering(Options());
    const TLoginReply Reply = Entering.Login(Anonymous("entering"), Wait);
    ASSERT_EQ(Reply.LoginResult, 1);
    EXPECT_EQ(Post(3, 50, static_cast<int32_t>(Reply.PlayerId)).Result, ErrPlayerIdNotFound);
  }
  ASSERT_EQ(Post(3, 50, IdOf(*Mover)).Result, 0);
  const auto Moved = Next(*Watcher, CodeMovedToChannel);
  ASSERT_TRUE(Moved);
  const auto Move = ParseMoveNotice(*Moved);
  EXPECT_EQ(Move->PlayerId, IdOf(*Mover));
  EXPECT_EQ(Move->OldChannelId, DefaultChannel);
  EXPECT_EQ(Move->NewChannelId, 50);
  EXPECT_EQ(Move->CausingPlayerId, 0);

  EXPECT_EQ(Post(7, 999).Result, ErrChannelIdNotFound);
  // Channel 50 holds the mover and the default channel holds the watcher, so both deletions are
  // refused. Once the mover is sent back, 50 is empty and the same command succeeds.
  EXPECT_EQ(Post(7, 50).Result, ErrChannelNotEmpty);
  EXPECT_EQ(Post(7, DefaultChannel).Result, ErrChannelNotEmpty);
  ASSERT_EQ(Post(3, DefaultChannel, IdOf(*Mover)).Result, 0);
  ASSERT_EQ(Post(7, 50).Result, 0);
  const auto Destroyed = Next(*Watcher, CodeChannelDestroyed);
  ASSERT_TRUE(Destroyed);
  EXPECT_EQ(ParseChannelNotice(*Destroyed)->ChannelId, 50);
}

TEST_F(MailboxCommands, DeleteRefusesATreeWithPlayersInASubchannel) {
  TPlayer Builder = Join("builder");
  ASSERT_TRUE(Builder);
  TChannelCreateRequest Tree;
  Tree.Flags = 1 | 8;
  Tree.Codec = 5;
  Tree.Name = "Tree";
  Builder->Client().SendCommand(CodeChannelCreate, ChannelCreatePayload(Tree));
  const auto TreeNotice = Next(*Watcher, CodeChannelCreated);
  ASSERT_TRUE(TreeNotice);
  // The server picks the id of a channel created by a client, so it has to be read from the notice
  // before the leaf can name its parent.
  const int32_t TreeId = ParseChannelNotice(*TreeNotice)->ChannelId;
  TChannelCreateRequest Leaf;
  Leaf.Flags = 1;
  Leaf.Codec = 5;
  Leaf.ParentId = TreeId;
  Leaf.Name = "Leaf";
  Builder->Client().SendCommand(CodeChannelCreate, ChannelCreatePayload(Leaf));
  const auto LeafNotice = Next(*Watcher, CodeChannelCreated);
  ASSERT_TRUE(LeafNotice);
  const int32_t LeafId = ParseChannelNotice(*LeafNotice)->ChannelId;
  // With the builder in the leaf, the tree channel has no player of its own. The refusal below
  // therefore shows that the emptiness check looks into subchannels as well.
  ASSERT_EQ(Post(3, LeafId, IdOf(*Builder)).Result, 0);
  EXPECT_EQ(Post(7, TreeId).Result, ErrChannelNotEmpty);
  // Whether a channel is registered cannot be set on a subchannel by itself, and the command
  // reports that with an error of its own.
  EXPECT_EQ(Post(11, LeafId, 0, "registered").Result, ErrSubchannelOwnSetting);
}

TEST_F(MailboxCommands, ServerPropertiesReachEveryClientAndAFailedReloadIsReported) {
  {
    // The listener reads the settings under the client lock (a login reply, say).
    const TListLock<TClients> Guard(*Server->Rec.Clients);
    Server->Rec.Name = "renamed server";
  }
  // The new name exists only in memory. It must survive the reload that this command does, since
  // the notice below is expected to carry it.
  ASSERT_EQ(Post(8).Result, 0);
  const auto Notice = Next(*Watcher, CodeServerPropertiesChanged);
  ASSERT_TRUE(Notice);
  // The expected 366 bytes add up as 4 for the mask, 4 zeros, 2 for the type, 66 for permissions,
  // 4 for maximum users, 256 for the welcome message and 30 for the name.
  ASSERT_EQ(Notice->Payload.size(), 390u - 24u);
  // The layout typed out: codec mask, 4 zero bytes, type word, the 66 permission bytes, maximum
  // users, the welcome message (length byte and 255) and the name (length byte and 29).
  const TServerRecord& Rec = Server->Rec;
  // Numbers go out with the low byte first, so the codec mask 0x1FFF becomes FF 1F 00 00.
  TBytes Expected = {0xFF, 0x1F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, static_cast<uint8_t>(Rec.ServerType),
                     static_cast<uint8_t>(Rec.ServerType >> 8)};
  const auto* Permissions = reinterpret_cast<const uint8_t*>(Rec.Privileges.data());
  Expected.insert(Expected.end(), Permissions, Permissions + 66);
  Expected.insert(Expected.end(), {static_cast<uint8_t>(Rec.MaxUsers), static_cast<uint8_t>(Rec.MaxUsers >> 8), 0, 0});
  const std::string Welcome = Rec.WelcomeMessage.str();
  Expected.push_back(static_cast<uint8_t>(Welcome.size()));
  Expected.insert(Expected.end(), Welcome.begin(), Welcome.end());
  Expected.resize(Expected.size() + 255 - Welcome.size(), 0);
  const std::string Name = "renamed server";
  Expected.push_back(static_cast<uint8_t>(Name.size()));
  Expected.insert(Expected.end(), Name.begin(), Name.end());
  // Text fields have a fixed width and are padded with zeros. "renamed server" has 14 characters,
  // so its length byte is 14 and 15 zeros follow to fill the 29.
  Expected.resize(Expected.size() + 29 - Name.size(), 0);
  EXPECT_EQ(Notice->Payload, Expected);
  const auto Properties = ParseServerProperties(*Notice);
  EXPECT_EQ(Properties->Name, "renamed server");
  EXPECT_EQ(Properties->CodecMask, 0x1FFFu);
  EXPECT_EQ(Properties->MaxUsers, Server->Rec.MaxUsers);
  EXPECT_EQ(0, std::memcmp(Properties->Privileges.data(), Server->Rec.Privileges.data(), 66));
  // The default channel's limit follows the server's.
  const auto Limit = Next(*Watcher, CodeChannelMaxUsersChanged);
  ASSERT_TRUE(Limit);
  EXPECT_EQ(ParseChannelNotice(*Limit)->MaxUsers, Server->Rec.MaxUsers);
  {
    // The running server shares this storage, so the statement is set and executed under one lock.
    // Without the table the next reload cannot read the privileges.
    TStorageLock Guard(*Storage);
    Storage->SetSQL("DROP TABLE vx2_server_privileges");
    Storage->ExecSQL();
  }
  EXPECT_EQ(Post(8).Result, ErrInternal);
  // The clients still get the properties notice although the command reports an error.
  EXPECT_TRUE(Next(*Watcher, CodeServerPropertiesChanged));
}

TEST_F(MailboxCommands, ChangedServerTypeUpdatesWhoSeesWhom) {
  TPlayer Away = Join("away");
  ASSERT_TRUE(Away);
  ASSERT_EQ(Post(6, 50, 5).Result, 0);
  ASSERT_EQ(Post(3, 50, IdOf(*Away)).Result, 0);
  Watcher->Client().Pump(200);
  // Joining and moving the second player already caused notices. They are dropped here so that the
  // waits below do not match an old one.
  Watcher->Client().ClearLog();
  // Public: the players of other channel trees leave each other's view.
  TMailboxRequest Request;
  Request.Command = 8;
  // The type change is handed over as a callback, which the Post helper has no parameter for,
  // hence the direct call. TypeChanged is set together with the new type.
  const auto Retype = [&](uint16_t Type) {
    return PostMailboxCommand(Server->Rec, Request, QueryMailboxTimeoutMs, [&] {
      Server->Rec.ServerType = Type;
      Server->Rec.TypeChanged = true;
    });
  };
  ASSERT_EQ(Retype(2).Result, 0);
  for (TClientSession* Player : {Watcher.get(), Away.get()}) {
    const auto Left = Player->WaitForLeftScope(Wait);
    ASSERT_TRUE(Left);
    // The view changes on both sides: the watcher is told that the other player left, and the
    // other player is told the same of the watcher. Reason 6 sets this apart from the kicks and
    // removals tested above.
    EXPECT_EQ(Left->PlayerId, IdOf(Player == Watcher.get() ? *Away : *Watcher));
    EXPECT_EQ(Left->Reason, 6);
  }
  // Clan again: each learns of the other from a player list.
  ASSERT_EQ(Retype(1).Result, 0);
  for (TClientSession* Player : {Watcher.get(), Away.get()}) {
    const auto List = Next(*Player, CodeSwitchedPlayerList);
    ASSERT_TRUE(List);
    const auto Players = ParsePlayerList(List->Payload);
    // The list names only the player who came into view, not the receiver itself.
    ASSERT_EQ(Players.size(), 1u);
    EXPECT_EQ(Players[0].PlayerId, IdOf(Player == Watcher.get() ? *Away : *Watcher));
  }
}

TEST_F(MailboxCommands, SetUserPrivilege) {
  EXPECT_EQ(Post(10, 999, 0, "", 1).Result, ErrPlayerIdNotFound);
  // Server admin and channel sticky: the admin loses sticky again.
  ASSERT_EQ(Post(10, IdOf(*Watcher), 0, "", 1 | 16).Result, 0);
  // Each row is an action and a privilege, in the order in which the notices must arrive. The
  // privilege is the bit number of its flag: 1 is bit 0 and 16 is bit 4. Action 0 grants and 2
  // revokes, so the last row takes sticky away again.
  const uint8_t Expected[][2] = {{0, 0}, {0, 4}, {2, 4}};
  for (const auto& E : Expected) {
    const auto Notice = Next(*Watcher, CodePrivilegesChanged);
    ASSERT_TRUE(Notice);
    const auto P = ParsePrivilegeNotice(*Notice);
    EXPECT_EQ(P->PlayerId, IdOf(*Watcher));
    EXPECT_EQ(P->Action, E[0]);
    EXPECT_EQ(P->Privilege, E[1]);
  }
  // Revoked again.
  ASSERT_EQ(Post(10, IdOf(*Watcher), 0, "", 0).Result, 0);
  // Sticky was already gone, so clearing all flags leaves only privilege 0 to revoke.
  const auto Revoked = Next(*Watcher, CodePrivilegesChanged);
  ASSERT_TRUE(Revoked);
  EXPECT_EQ(ParsePrivilegeNotice(*Revoked)->Action, 2);
  EXPECT_EQ(ParsePrivilegeNotice(*Revoked)->Privilege, 0);
}

TEST_F(MailboxCommands, SetChannel) {
  ASSERT_EQ(Post(6, 60, 5).Result, 0);
  ASSERT_EQ(Post(6, 61, 5).Result, 0);
  EXPECT_EQ(Post(11, 999, 0, "registered").Result, ErrChannelIdNotFound);
  // Only the two words for registered and unregistered are accepted, in upper or lower case as the
  // posts below show. The default channel refuses the second one.
  EXPECT_EQ(Post(11, 60, 0, "stored").Result, ErrBadArgument);
  EXPECT_EQ(Post(11, DefaultChannel, 0, "unregistered").Result, ErrBadArgument);
  // Drains notices left over from the setup until none comes for the Quiet time, so that the next
  // one found belongs to the command under test.
  while (Watcher->Client().WaitForCommandCode(CodeChannelPropertiesChanged, Quiet)) {
  }
  ASSERT_EQ(Post(11, 60, 0, "Registered").Result, 0);
  const auto Changed = Next(*Watcher, CodeChannelPropertiesChanged);
  ASSERT_TRUE(Changed);
  EXPECT_EQ(ParseChannelNotice(*Changed)->ChannelId, 60);
  // Bit 0 of the flags marks an unregistered channel, so it must be clear here.
  EXPECT_EQ(ParseChannelNotice(*Changed)->Flags & 1, 0);
  // An empty channel that stops being registered goes at once; the command still succeeds.
  ASSERT_EQ(Post(11, 61, 0, "UNREGISTERED").Result, 0);
  const auto Destroyed = Next(*Watcher, CodeChannelDestroyed);
  ASSERT_TRUE(Destroyed);
  EXPECT_EQ(ParseChannelNotice(*Destroyed)->ChannelId, 61);
}

TEST_F(MailboxCommands, UnknownCodesRunNothing) {
  EXPECT_EQ(Post(12).Result, MailboxNotRun);
  // The listener still answers after it was given a code it does not know.
  EXPECT_EQ(Post(9).Result, 815);
}

}  // namespace
