// The byte layouts of the replies and notices of the channel, movement, flag and privilege
// commands, typed out field by field and compared with what the server sends. Runtime ids are
// fixed by the order of logins and stored channels, which the test checks first.
#include <gtest/gtest.h>

#include <string>

#include "command_helpers.h"

namespace {

constexpr uint16_t Moderated = 2, Hierarchical = 8;

// Bytes after the 24-byte header.
using TLayout = TBytes;

TBytes Zeros(size_t Count) { return TBytes(Count, 0); }

TBytes operator+(TBytes A, const TBytes& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

void ExpectLayout(TClientSession& Receiver, int16_t Code, const TLayout& Expected) {
  const auto Command = NextOf(Receiver, Code);
  ASSERT_TRUE(Command) << "no " << Code;
  EXPECT_EQ(Command->Payload, Expected) << "layout of " << Code;
}

TEST(E2EGoldenBytes, RepliesAndNoticesOfTheClientCommands) {
  TServerSetup Setup;
  Setup.Channels = {{"Stage", "", "", Moderated, 32}, {"Lobby", "", "", Hierarchical, 32}, {"Corner", "Lobby", "", 0, 32}};
  Setup.Accounts = {{"boss", "boss-pass", true}};
  TDaemon Daemon(Setup);
  TPlayer Boss = JoinAs(Daemon, AccountLogin("boss", "boss", "boss-pass"));
  TPlayer Anon = JoinAnonymous(Daemon, "anon");
  TPlayer Watcher = JoinAnonymous(Daemon, "watcher");
  ASSERT_TRUE(Boss && Anon && Watcher);
  ASSERT_EQ(Id(*Boss), 1);
  ASSERT_EQ(Id(*Anon), 2);
  ASSERT_EQ(Id(*Watcher), 3);
  ASSERT_EQ(ChannelIdOf(*Watcher, "Default"), 1);
  ASSERT_EQ(ChannelIdOf(*Watcher, "Stage"), 2);
  ASSERT_EQ(ChannelIdOf(*Watcher, "Lobby"), 3);
  ASSERT_EQ(ChannelIdOf(*Watcher, "Corner"), 4);

  // 204 to the requester, 113 to everyone: channel 2, flags moderated and password, codec 5, by player 1.
  SendAcked(*Boss, CodeChannelChangePassword, ChannelPasswordPayload(2, "pw"));
  ExpectLayout(*Boss, CodeChannelPasswordChanged, {0x02, 0x00, 0x00, 0x00});
  ExpectLayout(*Watcher, CodeChannelPropertiesChanged,
               {0x02, 0x00, 0x00, 0x00, 0x06, 0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00});
  // 111, 112, 114: channel, causing player, NUL-ended text.
  SendAcked(*Boss, CodeChannelChangeName, ChannelTextPayload(2, "Hall"));
  ExpectLayout(*Watcher, CodeChannelNameChanged,
               {0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 'H', 'a', 'l', 'l', 0x00});
  SendAcked(*Boss, CodeChannelChangeTopic, ChannelTextPayload(3, "t"));
  ExpectLayout(*Watcher, CodeChannelTopicChanged, {0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 't', 0x00});
  SendAcked(*Boss, CodeChannelChangeDescription, ChannelTextPayload(3, "d"));
  ExpectLayout(*Watcher, CodeChannelDescriptionChanged, {0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 'd', 0x00});
  // 116 and 117: channel, value, causing player.
  SendAcked(*Boss, CodeChannelChangeMaxUsers, ChannelValuePayload(3, 7));
  ExpectLayout(*Watcher, CodeChannelMaxUsersChanged, {0x03, 0x00, 0x00, 0x00, 0x07, 0x00, 0x01, 0x00, 0x00, 0x00});
  SendAcked(*Boss, CodeChannelChangeOrder, ChannelValuePayload(3, 0x0109));
  ExpectLayout(*Watcher, CodeChannelOrderChanged, {0x03, 0x00, 0x00, 0x00, 0x09, 0x01, 0x01, 0x00, 0x00, 0x00});

  // 110: causing player, channel 5, flags unregistered, codec 5, parent -1, order 3, limit 10, texts;
  // then 103 of the creator moving into it as its channel admin.
  TChannelCreateRequest Create;
  Create.Flags = 1;
  Create.Codec = 5;
  Create.Order = 3;
  Create.MaxUsers = 10;
  Create.Name = "New";
  Create.Topic = "tp";
  Create.Description = "ds";
  SendAcked(*Boss, CodeChannelCreate, ChannelCreatePayload(Create));
  ExpectLayout(*Watcher, CodeChannelCreated,
               {0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x05, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,
                0x03, 0x00, 0x0A, 0x00, 'N', 'e', 'w', 0x00, 't', 'p', 0x00, 'd', 's', 0x00});
  ExpectLayout(*Watcher, CodeSwitchedChannel,
               {0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00});
  // 115: the low 16 bits of the channel id, causing player.
  SendAcked(*Boss, CodeChannelDestroy, ChannelIdPayload(4));
  ExpectLayout(*Watcher, CodeChannelDestroyed, {0x04, 0x00, 0x01, 0x00, 0x00, 0x00});

  // 109: player 2 from channel 1 to 3 by player 1, channel flags 0.
  SendAcked(*Boss, CodePlayerMove, MovePlayerPayload(2, 3));
  ExpectLayout(*Watcher, CodeMovedToChannel,
               {0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                0x00, 0x00});
  // 102: player 2 from channel 3 to the default channel 1, flags 0, reason "go".
  SendAcked(*Boss, CodePlayerKickFromChannel, IdAndTextPayload(2, "go"));
  ExpectLayout(*Watcher, CodeKickedFromChannel,
               TBytes{0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 'g', 'o'} +
                   Zeros(27));
  // 104: player 2, player flags 4.
  Watcher->Client().Pump(200);
  while (NextOf(*Watcher, CodeFlagsChanged, 0)) {
    // the notices of earlier flag changes (the creator's, the moved and kicked player's)
  }
  SendAcked(*Anon, CodePlayerFlags, PlayerFlagsPayload(4));
  ExpectLayout(*Watcher, CodeFlagsChanged, {0x02, 0x00, 0x00, 0x00, 0x04, 0x00});

  // 105: player 3 asks for voice in the moderated channel 2, text "hi".
  SendAcked(*Watcher, CodePlayerChannelSwitch, IdAndTextPayload(2, "pw"));
  SendAcked(*Watcher, CodePlayerRequestVoice, RequestVoicePayload("hi"));
  ExpectLayout(*Anon, CodeRequestedVoice, TBytes{0x03, 0x00, 0x00, 0x00, 0x02, 'h', 'i'} + Zeros(27));
  // 106: player 3, action 0 (granted), privilege 2 (voice), by player 1.
  SendAcked(*Boss, CodePlayerChannelPrivilege, PrivilegePayload(3, 0, 2));
  ExpectLayout(*Anon, CodeChannelPrivilegeChanged, {0x03, 0x00, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00, 0x00});
  // 107: player 2, action 0, privilege 1 (may register), by player 1.
  SendAcked(*Boss, CodePlayerPrivilege, PrivilegePayload(2, 0, 1));
  ExpectLayout(*Watcher, CodePrivilegesChanged, {0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00});
  // 311: nothing after the header.
  SendAcked(*Boss, CodePlayerAdminRegister, AdminRegisterPayload("made", "made-pass", false));
  ExpectLayout(*Boss, CodeAdminRegisteredOK, {});
  // 321: player id, result.
  SendAcked(*Anon, CodePlayerMute, MutePayload(3, true));
  ExpectLayout(*Anon, CodeMuteReply, {0x03, 0x00, 0x00, 0x00, 0x01});

  // The wrong-password reply: failed code 303, its sequence number, then the channel id.
  const uint32_t Sequence = Anon->Client().SendCommand(CodePlayerChannelSwitch, IdAndTextPayload(2, "bad"));
  const auto Reply = NextOf(*Anon, CodeWrongChannelPassword);
  ASSERT_TRUE(Reply);
  const auto S = [&](int Shift) { return static_cast<uint8_t>(Sequence >> Shift); };
  EXPECT_EQ(Reply->Payload, (TBytes{0x2F, 0x01, S(0), S(8), S(16), S(24), 0x02, 0x00, 0x00, 0x00}));
}

}  // namespace
