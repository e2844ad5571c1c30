// The player commands: kicks, moves, privileges and channel settings through the selected
// server's command mailbox, and text messages handed to its packet buffer.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PacketBuffers.h"
#include "channelobject_u.h"
#include "clientobject_u.h"
#include "listlock_u.h"
#include "mailbox_u.h"
#include "querylines_u.h"
#include "serverfunctions_u.h"
#include "tcpquery_u.h"
#include "wiretext_u.h"

namespace {

// Command numbers put into a mailbox request. The number decides how the ids are read:
// mcMovePlayer takes the channel in ID1 and the player in ID2, the kick, remove and privilege
// codes take the player in ID1, and mcSetChannel takes the channel there.
enum TMailboxCode : uint8_t { mcMovePlayer = 3, mcKickPlayer = 4, mcRemovePlayer = 5, mcSetPrivileges = 10, mcSetChannel = 11 };

constexpr int16_t CodeTextMessage = 130;
constexpr int32_t ServerSenderField = 255;
constexpr uint8_t MessageToAll = 0;
constexpr uint8_t MessageToPlayer = 2;
// 35 is 4 bytes of sender field at offset 24, 1 byte of mode at 28 and 30 bytes of name from 29,
// so the text starts at offset 59. Changing one of these means changing the offsets in SendMessage
// too.
constexpr size_t MessageHeader = 35;  // sender field, mode and sender name after the datagram header
// Slept on the thread that runs the command, so 200 kicks add at least one second before the
// reply.
constexpr auto PauseBetweenKicks = std::chrono::milliseconds(5);

// The two numbers that address one packet, taken by value so that CmdMsgu can send after the
// client list is unlocked.
struct TReceiver {
  uint32_t SessionKey;
  uint32_t PlayerId;
};

// The text and the sender name of a message: a leading "@" makes it anonymous.
// The text is cut where a player's own text message is cut.
void MessageParts(const std::string& Joined, const std::string& LoginName, std::string& Text, std::string& Sender) {
  // "@hello" gives the text "hello" and an empty sender. The "@" does not count towards the length
  // limit, and a lone "@" gives an empty text, since substr may start at the very end.
  if (!Joined.empty() && Joined[0] == '@') {
    Text = Joined.substr(1, MaxChannelDescriptionLength);
    Sender.clear();
  } else {
    Text = Joined.substr(0, MaxChannelDescriptionLength);
    // The prefix counts towards the limit, so a long login name loses its end, not the "telnet."
    // that marks where the message came from.
    Sender = ("telnet." + LoginName).substr(0, ShortTextMaxLength);
  }
}

// One text message to each receiver, in order, handed to the packet buffer in one call. A receiver
// whose queue is full loses its copy, logged; the others get theirs and the command answers as usual.
void SendMessages(TServerRecord& Rec, const std::vector<TReceiver>& To, uint8_t Mode, const std::string& Sender,
                  const std::string& Text) {
  std::vector<std::unique_ptr<TPacket>> Packets;
  Packets.reserve(To.size());
  for (const TReceiver& Receiver : To) {
    auto Packet = NewCommandPacket(CodeTextMessage, Receiver.SessionKey, Receiver.PlayerId, MessageHeader);
    Packet->SetI32(24, ServerSenderField);
    Packet->SetU8(28, Mode);
    WriteShortTextField(*Packet, 29, Sender);
    AppendNullText(*Packet, Text);
    Packets.push_back(std::move(Packet));
  }
  const std::string Context = "SID: " + std::to_string(Rec.ServerID) + " SendPacket";
  Rec.PacketBuffer->SendPackets(Packets, [&Context](const std::exception& E) {
    LogException(QueryLogCategory, Context, E);
  });
}

}  // namespace

// Needs a login and a selected server. Exceptions from the mailbox pass through: KickOrRemove and
// CmdKi catch them, while the other callers leave them to whoever runs the command.
TMailboxReply TTCPQuery::PostToSelected(TQueryCommand& C, uint8_t Code, int32_t ID1, int32_t ID2,
                                        const std::string& TextArg, uint16_t PrivilegeFlags) {
  TMailboxRequest Request;
  Request.Command = Code;
  Request.ID1 = ID1;
  Request.ID2 = ID2;
  Request.TextArg = TextArg;
  Request.PrivilegeFlags = PrivilegeFlags;
  Request.Requester = C.Session.Login->LoginName;
  return PostMailboxCommand(C.Session.SelectedServer->Rec, Request, QueryMailboxTimeoutMs);
}

// Gives false alike for an unreadable id, a server without a client list and an unknown player, so
// callers that want a separate number error parse the id themselves first. Copy may be null when
// only the player's presence matters.
bool TTCPQuery::FindPlayer(TQueryCommand& C, const std::string& IdText, TClientRecord* Copy) {
  int32_t Id = 0;
  if (!ParseQueryInteger(IdText, Id)) return false;
  TServerRecord& Rec = C.Session.SelectedServer->Rec;
  if (!Rec.Clients) return false;
  TListLock<TClients> Guard(*Rec.Clients);
  const TClientRecord* Client = Rec.Clients->GetClientById(Id);
  if (!Client) return false;
  // The record may go away once the lock is released, so callers get values instead of the
  // pointer. Just these fields are filled; a caller that needs another one must have it added
  // here.
  if (Copy) {
    Copy->PlayerId = Client->PlayerId;
    Copy->SessionKey = Client->SessionKey;
    Copy->ServerFlags = Client->ServerFlags;
    Copy->LoginName = Client->LoginName;
    Copy->Nickname = Client->Nickname;
  }
  return true;
}

// Everything after the player id is joined into the reason, so it may contain spaces. The id is
// left to FindPlayer, which is why text that is not a number is answered with "invalid id" here.
void TTCPQuery::KickOrRemove(TQueryCommand& C, uint8_t Code) {
  if (C.Params.empty()) return SendError(C, "invalid paramcount");
  TClientRecord Player;
  if (!FindPlayer(C, C.Params[0], &Player)) return SendError(C, "invalid id");
  try {
    AnswerMailboxResult(C, PostToSelected(C, Code, Player.PlayerId, 0, JoinParams(C.Params, 1)).Result);
  } catch (const std::exception&) {
    SendError(C, "error");
  }
}

void TTCPQuery::CmdKick(TQueryCommand& C) { KickOrRemove(C, mcKickPlayer); }

void TTCPQuery::CmdRemoveClient(TQueryCommand& C) { KickOrRemove(C, mcRemovePlayer); }

// Works in two passes: it picks the ids of idle players under the list locks, then kicks them one
// by one without the locks. The parameters are minutes, a mask and an optional reason.
void TTCPQuery::CmdKi(TQueryCommand& C) {
  TQuerySession& Session = C.Session;
  // The login must be checked before its flags are read, and the server before its record is used.
  // The order also decides which error is reported when several apply.
  if (!Session.Login) return SendError(C, "not logged in");
  if (Session.LineRejected) return SendError(C, "error");
  if (!Session.SelectedServer) return SendError(C, "no server selected");
  if (C.Params.size() < 2) return SendError(C, "invalid paramcount");
  if (!(Session.Login->ServerFlags & sfSuperAdmin)) return SendError(C, "invalid permissions");
  int32_t Minutes = 0, Mask = 0;
  if (!ParseQueryInteger(C.Params[0], Minutes) || !ParseQueryInteger(C.Params[1], Mask))
    return SendError(C, "invalid number format");
  const std::string Reason = C.Params.size() >= 3 ? JoinParams(C.Params, 2) : std::string();
  TServerRecord& Rec = Session.SelectedServer->Rec;
  std::vector<int32_t> Idle;
  if (Rec.Clients && Rec.Channels) {
    // Both lists stay locked while a client is matched with its channel. Code that takes both
    // should keep this order, clients before channels, or two threads could block each other. The
    // block ends before the kicks, so no list is held while the mailbox is waited for.
    TListLock<TClients> ClientsGuard(*Rec.Clients);
    TListLock<TChannels> ChannelsGuard(*Rec.Channels);
    const TDateTime NowTime = Now();
    // Widened before multiplying: 40,000,000 minutes are 2,400,000,000 seconds, more than 32
    // signed bits hold.
    const int64_t IdleSeconds = int64_t{Minutes} * 60;
    for (int I = 0; I < Rec.Clients->Clients.Count(); ++I) {
      const TClientRecord* Client = Rec.Clients->Clients.Items(I);
      const TChannelRecord* Channel = Rec.Channels->GetChannelById(Client->ChannelId);
      // The limit is inclusive: with 10 minutes, a player idle for 600 seconds is taken and one
      // idle for 599 is not. A client whose channel is not found is passed over.
      if (!Channel || DateTimeDiffSeconds(Client->LastActivity, NowTime) < IdleSeconds) continue;
      // Server admins are spared whatever the mask says.
      if (Client->ServerFlags & sfServerAdmin) continue;
      const bool Registered = Client->ServerFlags & sfRegistered;
      // Bits 1 and 2 choose unregistered and registered players, bits 4 and 8 unregistered and
      // registered channels. Each pair needs a match: 13 (1+4+8) takes unregistered players in
      // either kind of channel, while 3 names no channel kind and takes nobody.
      const bool PlayerMatches = ((Mask & 1) && !Registered) || ((Mask & 2) && Registered);
      const bool ChannelMatches = ((Mask & 4) && !Channel->IsRegistered()) || ((Mask & 8) && Channel->IsRegistered());
      if (PlayerMatches && ChannelMatches) Idle.push_back(Client->PlayerId);
    }
  }
  // Ids are kept rather than record pointers, because a player may have left since the lists were
  // unlocked.
  for (const int32_t Id : Idle) {
    try {
      PostToSelected(C, mcKickPlayer, Id, 0, Reason);
    } catch (const std::exception&) {
      // Each kick stands alone: the count reports the players chosen.
    }
    std::this_thread::sleep_for(PauseBetweenKicks);
  }
  SendText(C, "kicked=" + std::to_string(Idle.size()) + "\r\nOK\r\n");
}

// The user gives player, then channel: "7 3" is posted with ID1 = 3 and ID2 = 7. Neither id is
// looked up here, so the listener's result decides the answer.
void TTCPQuery::CmdMptc(TQueryCommand& C) {
  if (C.Params.size() != 2) return SendError(C, "invalid paramcount");
  int32_t PlayerId = 0, ChannelId = 0;
  if (!ParseQueryInteger(C.Params[0], PlayerId) || !ParseQueryInteger(C.Params[1], ChannelId))
    return SendError(C, "invalid number format");
  // The listener's move takes the channel first and the player second.
  AnswerMailboxResult(C, PostToSelected(C, mcMovePlayer, ChannelId, PlayerId).Result);
}

// Changes one privilege by sending the player's complete flag set with a single bit altered. A
// third parameter of "1" grants, and any other text revokes.
void TTCPQuery::CmdSppriv(TQueryCommand& C) {
  if (C.Params.size() < 3) return SendError(C, "invalid paramcount");
  int32_t Id = 0;
  if (!ParseQueryInteger(C.Params[0], Id)) return SendError(C, "invalid number format");
  TClientRecord Player;
  if (!FindPlayer(C, C.Params[0], &Player)) return SendError(C, "invalid id");
  const std::string Word = LowerQueryText(C.Params[1]);
  const bool On = C.Params[2] == "1";
  uint16_t Flag = 0;
  if (Word == "privilege_serveradmin") {
    Flag = sfServerAdmin;
    LogSA(On ? "tcpquery : serveradmin granted by [LoginName: %1] for [NickName: %3, LoginName: %2]"
             : "tcpquery : serveradmin revoked by [LoginName: %1] for [NickName: %3, LoginName: %2]",
          {C.Session.Login->LoginName.str(), Player.LoginName.str(), Player.Nickname.str()});
  } else if (Word == "privilege_canregister") {
    Flag = sfMayRegister;
  } else if (Word == "privilege_channelsticky" && !(Player.ServerFlags & sfServerAdmin)) {
    // Reached only for a player who is not a server admin; for an admin the same word ends in
    // "error".
    Flag = sfChannelSticky;
  } else {
    return SendError(C, "error");
  }
  // With bits 0101 and the flag 0010, granting gives 0111; revoking the flag from 0111 gives 0101.
  // The other bits must be carried along because the request holds the whole set.
  const uint16_t Flags = On ? static_cast<uint16_t>(Player.ServerFlags | Flag) : static_cast<uint16_t>(Player.ServerFlags & ~Flag);
  AnswerMailboxResult(C, PostToSelected(C, mcSetPrivileges, Player.PlayerId, 0, "", Flags).Result);
}

// The second parameter goes to the listener as it stands, and exactly two are accepted, so nothing
// is joined here.
void TTCPQuery::CmdChannelSet(TQueryCommand& C) {
  if (C.Params.size() != 2) return SendError(C, "invalid paramcount");
  int32_t ChannelId = 0;
  if (!ParseQueryInteger(C.Params[0], ChannelId)) return SendError(C, "invalid number format");
  AnswerMailboxResult(C, PostToSelected(C, mcSetChannel, ChannelId, 0, C.Params[1]).Result);
}

bool TTCPQuery::MessageServer(TQueryCommand& C, TServerRecord& Rec) {
  if (C.Params.empty()) {
    SendError(C, "invalid paramcount");
    return false;
  }
  std::string Text, Sender;
  MessageParts(JoinParams(C.Params, 0), C.Session.Login->LoginName, Text, Sender);
  if (!Rec.Clients || !Rec.PacketBuffer) return true;
  TListLock<TClients> Guard(*Rec.Clients);
  std::vector<TReceiver> Everyone;
  Everyone.reserve(static_cast<size_t>(Rec.Clients->Clients.Count()));
  for (int I = 0; I < Rec.Clients->Clients.Count(); ++I) {
    const TClientRecord* Client = Rec.Clients->Clients.Items(I);
    Everyone.push_back({static_cast<uint32_t>(Client->SessionKey), static_cast<uint32_t>(Client->PlayerId)});
  }
  SendMessages(Rec, Everyone, MessageToAll, Sender, Text);
  return true;
}

void TTCPQuery::CmdMsg(TQueryCommand& C) {
  if (MessageServer(C, C.Session.SelectedServer->Rec)) SendOK(C);
}

void TTCPQuery::CmdMsgu(TQueryCommand& C) {
  if (C.Params.size() < 2) return SendError(C, "invalid paramcount");
  int32_t Id = 0;
  if (!ParseQueryInteger(C.Params[0], Id)) return SendError(C, "invalid number format");
  TClientRecord Player;
  if (!FindPlayer(C, C.Params[0], &Player)) return SendError(C, "invalid id");
  std::string Text, Sender;
  MessageParts(JoinParams(C.Params, 1), C.Session.Login->LoginName, Text, Sender);
  TServerRecord& Rec = C.Session.SelectedServer->Rec;
  if (Rec.PacketBuffer)
    SendMessages(Rec, {{static_cast<uint32_t>(Player.SessionKey), static_cast<uint32_t>(Player.PlayerId)}},
                 MessageToPlayer, Sender, Text);
  SendOK(C);
}

// Walks the session's snapshot, so no server need be selected, and a server started after the
// snapshot was taken is not reached.
void TTCPQuery::CmdMsgAll(TQueryCommand& C) {
  for (const TVirtualServerEntry& Entry : C.Session.ServerSnapshot) {
    try {
      MessageServer(C, Entry.Server->Rec);
    } catch (const std::exception&) {
      // One server's failure does not keep the message from the others.
    }
  }
  SendOK(C);
}
