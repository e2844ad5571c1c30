// The client commands that put players out of the server or into other channels (kick, kick
// from a channel, channel switch, moving another player) and the notices about such moves.
#include <exception>
#include <string>

#include "Language.h"
#include "channelobject_u.h"
#include "clientobject_u.h"
#include "serverprivileges_u.h"
#include "serverrecord_u.h"
#include "serversettings_u.h"
#include "udplistener_u.h"
#include "wiretext_u.h"

namespace {

// Checks client requests to kick, switch or move a player, changes the player's record and tells
// the affected clients. A handler validates CurrentPacket and CurrentClient, answers a failed
// check through RefuseRequest, and then works on the shared records under Server. For channel
// changes the order is fixed: flags and ChannelId are set around the notice so that scope is
// judged from the intended channel, then the channels are told of the leave and the join, and
// ClearChannelUp gets the old tree last. The notice methods pick receivers by server kind and
// channel tree, splitting a change of tree into leaving one view and entering another.
constexpr int16_t CodeKickedFromChannel = 102;
constexpr int16_t CodeSwitchedChannel = 103;
constexpr int16_t CodeMovedToChannel = 109;

// Counts the 24-byte header: the id sits at 24 to 27 and the text field takes the remaining 30
// bytes from 28 to 57.
constexpr size_t TargetRequestSize = 58;  // player or channel id, then a short text
// Header plus two ids: the player at 24 and the channel at 28, ending at 32.
constexpr size_t MoveRequestSize = 32;

// Payload sizes leave out the header, unlike the request sizes above. Here three ids and the flags
// take 4 + 4 + 4 + 2 = 14 bytes, and the text field adds 30, giving 44.
constexpr size_t KickedFromChannelPayload = 44;
constexpr size_t SwitchedChannelPayload = 14;
constexpr size_t MovedToChannelPayload = 18;
constexpr size_t WrongPasswordPayload = 10;  // failed code, failed sequence, channel id

bool IsServerAdmin(const TClientRecord& Client) { return (Client.ServerFlags & sfServerAdmin) != 0; }

// The sticky flag binds ordinary clients; a server admin who carries it can still change channel.
bool IsStuck(const TClientRecord& Client) {
  return !IsServerAdmin(Client) && (Client.ServerFlags & sfChannelSticky);
}

}  // namespace

// Removes a player from the whole server. The checks run before any message, log entry or change,
// so a refused request leaves no trace beyond its error reply.
void TVXUDPListener::CMD_cs_PlayerKick() {
  try {
    RequireRequestSize(TargetRequestSize);
    TPacket& Request = *CurrentPacket;
    TClientRecord& Requester = *CurrentClient;
    std::string Reason;
    ReadShortTextField(Request, 28, Reason);
    TClientRecord* Target = Server->Clients->GetClientById(Request.I32(24));
    if (!Target) return RefuseRequest(ErrPlayerIdNotFound);
    if (!HasPrivilege(&Requester, upKickPlayerFromServer, Server->Privileges)) return RefuseRequest(ErrInsufficientRights);
    // The kick privilege alone is not enough against a server admin: the requester must be one
    // too.
    if (IsServerAdmin(*Target) && !IsServerAdmin(Requester)) return RefuseRequest(ErrInsufficientRights);

    const std::string TargetNick = Target->Nickname;
    if (Reason.empty())
      DEBUGMessageToALLServerADMINS("Client \"" + TargetNick + "\" got kicked from Server by \"" +
                                    Requester.Nickname.str() + "\"");
    else
      DEBUGMessageToALLServerADMINS("Client \"" + TargetNick + "\" got kicked from Server by \"" +
                                    Requester.Nickname.str() + "\", reason \"" + Reason + "\"");
    // The log switch governs this entry alone; the message to the admins above goes out either
    // way. An empty reason is logged as an empty %7.
    if (LogSwitchSettings.kick_server.Get())
      LogFormatted(lmtAll, lmdInfo, "ServerKickLog",
                   "[PlayerName: %1, LoginName: %2, DBID: %3] got kicked from server by [PlayerName: %4, LoginName: "
                   "%5, DBID: %6], reason: %7",
                   {TargetNick, Target->LoginName.str(), static_cast<long long>(Target->DBId), Requester.Nickname.str(),
                    Requester.LoginName.str(), static_cast<long long>(Requester.DBId), Reason});
    // Comes last because the message and the log entry both describe the target from its record.
    KickFromServer(*Target, LeftReasonKicked, Requester.PlayerId, Reason);
  } catch (const std::exception& E) {
    LogHandlerException("CMD_cs_PlayerKick", E);
  }
}

// Puts a player back into the default channel and strips the channel rights the requester is
// entitled to revoke. The request names just the player; the channel is the one the player is in
// at that moment, and the requester's permission is checked against that channel.
void TVXUDPListener::CMD_cs_PlayerKickFromChannel() {
  try {
    RequireRequestSize(TargetRequestSize);
    TPacket& Request = *CurrentPacket;
    TClientRecord& Requester = *CurrentClient;
    TChannels& Channels = *Server->Channels;
    std::string Reason;
    ReadShortTextField(Request, 28, Reason);
    TClientRecord* Target = Server->Clients->GetClientById(Request.I32(24));
    if (!Target) return RefuseRequest(ErrPlayerIdNotFound);
    TChannelRecord* Channel = Channels.GetChannelById(Target->ChannelId);
    if (!Channel) return RefuseRequest(ErrChannelIdNotFound);
    if (!CheckClientChannelPermission(Channel, &Requester, upKickPlayerFromChannel))
      return RefuseRequest(ErrInsufficientRights);
    if (IsServerAdmin(*Target) && !IsServerAdmin(Requester)) return RefuseRequest(ErrInsufficientRights);
    TChannelRecord* Default = Channels.GetDefaultChannelAsPointer();
    // With no default channel there is nowhere to put the target, so the command ends before any
    // flag has changed.
    if (!Default) return;

    // What the requester may take away follows its own rank in the channel.
    const uint16_t Rank = Channels.GetChannelAttribs(Channel, &Requester);
    // Stays 0 for a requester without rank, so such a kick moves the target but revokes nothing.
    // Each rank covers itself and the ranks below: an operator kicking a channel admin who also
    // has voice can take the voice, while cfChannelAdmin remains.
    uint16_t Takeable = 0;
    if (IsServerAdmin(Requester) || (Rank & cfChannelAdmin))
      Takeable = cfChannelAdmin | cfOperator | cfVoice | cfAutoOperator | cfAutoVoice;
    else if (Rank & cfOperator)
      Takeable = cfOperator | cfVoice | cfAutoOperator | cfAutoVoice;
    else if (Rank & cfVoice)
      Takeable = cfVoice | cfAutoVoice;
    // Pairs a channel flag with the permission needed to revoke it, so rank and permission are
    // tested separately for each flag.
    static constexpr struct {
      uint16_t Flag;
      TUserPermissions Right;
    } Revocations[] = {{cfChannelAdmin, upPrivilegeRevokeCA},
                       {cfOperator, upPrivilegeRevokeOp},
                       {cfVoice, upPrivilegeRevokeV},
                       {cfAutoOperator, upPrivilegeRevokeAutoOp},
                       {cfAutoVoice, upPrivilegeRevokeAutoV}};
    // A flag goes only if the rank covers it, the target has it and the requester holds the
    // matching right. An operator lacking upPrivilegeRevokeAutoV therefore clears cfOperator but
    // leaves cfAutoVoice in place.
    for (const auto& R : Revocations)
      if ((Takeable & R.Flag) && (Target->ChannelFlags & R.Flag) &&
          CheckClientChannelPermission(Channel, &Requester, R.Right))
        Target->ChannelFlags &= static_cast<uint16_t>(~R.Flag);
    // Must run while ChannelFlags still holds the reduced set for the old channel; the next call
    // sets the flags for the default channel.
    Channels.SetChannelAttribs(Channel, Target);

    SetPlayerChannelFlagsAndPrivileges(Default, Target);
    // Sent before ChannelId changes, so IsInScope still places the target in the channel it is
    // being kicked from. The flags passed are already those for the default channel.
    CMD_sc_NotifyPlayerKickedFromChannel(Target->PlayerId, Channel->Id, Default->Id, Target->ChannelFlags, Reason);
    Target->ChannelId = Default->Id;
    // ChannelId now names the default channel, so the entered-scope notice reaches the players who
    // can see the target there. Moving this above the assignment would announce the arrival to the
    // old surroundings.
    if (IsPublicServer()) {
      CMD_sc_NotifyPlayerEnteredScope(Target->PlayerId);
      CMD_sc_NotifyPlayersInSwitchedChannel(Target->PlayerId);
    }
    CMD_sc_NotifyPlayerFlagsChanged(Target->PlayerId);
    Channels.ClientLeftChannel(Channel, Target);
    Channels.ClientJoinedChannel(Default, Target);
    if (LogSwitchSettings.kick_channel.Get())
      LogFormatted(lmtAll, lmdInfo, "ChannelKickLog",
                   "[PlayerName: %1, LoginName: %2, DBID: %3] got kicked from channel %8 by [PlayerName: %4, "
                   "LoginName: %5, DBID: %6], reason: %7",
                   {Target->Nickname.str(), Target->LoginName.str(), static_cast<long long>(Target->DBId),
                    Requester.Nickname.str(), Requester.LoginName.str(), static_cast<long long>(Requester.DBId), Reason,
                    Channel->Name.str()});
    // Works on the tree that was left, so it waits until the target is out of it and the log entry
    // has read the channel's name.
    ClearChannelUp(Channels.GetTopChannelId(Channel->Id));
  } catch (const std::exception& E) {
    LogHandlerException("CMD_cs_PlayerKickFromChannel", E);
  }
}

// Moves the requesting client itself. Access is settled in stages: stickiness, existence of the
// channel, password, registration, then CheckChannelJoin, whose result may still be overruled by
// the privilege to join without a password.
void TVXUDPListener::CMD_cs_PlayerChannelSwitch() {
  try {
    RequireRequestSize(TargetRequestSize);
    TPacket& Request = *CurrentPacket;
    TClientRecord& Client = *CurrentClient;
    TChannels& Channels = *Server->Channels;
    const int32_t ChannelId = Request.I32(24);
    std::string Password;
    ReadShortTextField(Request, 28, Password);
    const auto& Privileges = Server->Privileges;
    if (IsStuck(Client)) return RefuseRequest(ErrInsufficientRights);
    TChannelRecord* Channel = Channels.GetChannelById(ChannelId);
    if (!Channel) return RefuseRequest(ErrChannelIdNotFound);
    const bool MayJoinWithoutPassword = HasPrivilege(&Client, upChannelJoinChannelWithoutPassword, Privileges);
    // Covers a missing password only. A password that was supplied but does not match is answered
    // further down with its own reply.
    if (!Channel->Password.empty() && Password.empty() && !MayJoinWithoutPassword)
      return RefuseRequest(ErrInsufficientRights);
    // The default channel is exempt, so clients without the privilege can still enter it when it
    // is registered.
    if (!(Channel->Flags & chDefault) && Channel->IsRegistered() &&
        !HasPrivilege(&Client, upChannelJoinRegisterred, Privileges))
      return RefuseRequest(ErrInsufficientRights);
    const int32_t Join = CheckChannelJoin(ChannelId, Password);
    // The privilege overrides the password result but not the user limit, which is therefore
    // tested here: with MaxUsers 8 and 8 players inside, the join is refused.
    if (Join == ErrChannelPasswordProtected && MayJoinWithoutPassword) {
      if (GetPlayersInChannel(Channel) >= Channel->MaxUsers) return RefuseRequest(ErrChannelFull);
    } else if (Join < 0) {
      return RefuseRequest(Join);
    } else if (Join == 1) {
      // Echoes the code and sequence of the request, so the client can tell which command failed.
      // The fields fill the 10 payload bytes: code at 24, sequence at 26, channel id at 30.
      const TCommandHeader Header = CommandHeader(Request);
      auto Reply = NewCommandTo(Client, ErrWrongChannelPassword, WrongPasswordPayload);
      Reply->SetI16(24, Header.Code());
      Reply->SetU32(26, Header.Sequence());
      Reply->SetI32(30, ChannelId);
      SendTo(std::move(Reply), false);
      return;
    }

    // The old channel and the tree comparison must be captured before ChannelId is overwritten;
    // the notice and the cleanup below depend on them.
    const int32_t OldId = Client.ChannelId;
    TChannelRecord* Old = Channels.GetChannelById(OldId);
    const bool SameTree = Channels.SameChannelTree(OldId, ChannelId);
    Client.ChannelId = ChannelId;
    // A pending voice request ends with any switch, whereas channel commander survives a switch
    // within the same tree.
    Client.PlayerFlags &= static_cast<uint16_t>(~pfVoiceRequested);
    if (!SameTree) Client.PlayerFlags &= static_cast<uint16_t>(~pfChannelCommander);
    SetPlayerChannelFlagsAndPrivileges(Channel, &Client);
    // Runs after ChannelId is set, because a change of tree makes it call the entered-scope
    // notice, which judges scope from the player's current channel. The old channel is passed
    // along as an id.
    CMD_sc_NotifyPlayerSwitchedChannel(Client.PlayerId, OldId, ChannelId);
    CMD_sc_NotifyPlayerFlagsChanged(Client.PlayerId);
    Channels.ClientLeftChannel(Old, &Client);
    Channels.ClientJoinedChannel(Channel, &Client);
    ClearChannelUp(Channels.GetTopChannelId(OldId));
  } catch (const std::exception& E) {
    LogHandlerException("CMD_cs_PlayerChannelSwitch", E);
  }
}

// Carries out a move without checking rights, password or capacity; that is up to the caller,
// which must also pass a non-null Client and Channel.
void TVXUDPListener::MovePlayerToChannel(TClientRecord* Client, TChannelRecord* Channel, int32_t CausingPlayerId) {
  TChannels& Channels = *Server->Channels;
  const int32_t OldId = Client->ChannelId;
  TChannelRecord* Old = Channels.GetChannelById(OldId);
  SetPlayerChannelFlagsAndPrivileges(Channel, Client);
  Client->ChannelId = Channel->Id;
  // Unlike the kick notice, this one is sent with ChannelId already changed, so its scope test
  // uses the new channel. Those in the old tree are found through OldId.
  CMD_sc_NotifyPlayerMovedToChannel(Client->PlayerId, CausingPlayerId, OldId, Channel->Id, Client->ChannelFlags);
  CMD_sc_NotifyPlayerFlagsChanged(Client->PlayerId);
  Channels.ClientLeftChannel(Old, Client);
  Channels.ClientJoinedChannel(Channel, Client);
  ClearChannelUp(Channels.GetTopChannelId(OldId));
}

// Moves a player, possibly the requester, into a given channel. The privilege is tested first, so
// without it neither id is looked up.
void TVXUDPListener::CMD_cs_PlayerMovePlayer() {
  try {
    RequireRequestSize(MoveRequestSize);
    TPacket& Request = *CurrentPacket;
    TClientRecord& Requester = *CurrentClient;
    const auto& Privileges = Server->Privileges;
    if (!HasPrivilege(&Requester, upAdminMovePlayer, Privileges)) return RefuseRequest(ErrInsufficientRights);
    TChannelRecord* Channel = Server->Channels->GetChannelById(Request.I32(28));
    if (!Channel) return RefuseRequest(ErrChannelIdNotFound);
    // The request has no password field, so a protected channel needs the privilege to join
    // without one.
    if (!Channel->Password.empty() && !HasPrivilege(&Requester, upChannelJoinChannelWithoutPassword, Privileges))
      return RefuseRequest(ErrInsufficientRights);
    TClientRecord* Target = Server->Clients->GetClientById(Request.I32(24));
    // A player that has not entered yet takes its channel from its own entry request.
    if (!Target || !IsPresent(*Target)) return RefuseRequest(ErrPlayerIdNotFound);
    if (Target->ChannelId == Channel->Id) return RefuseRequest(ErrAlreadyChannelMember);
    // Stickiness stops clients from moving themselves by this route, as it does for a channel
    // switch. It does not stop a privileged requester from moving another stuck player.
    if (Target == &Requester && IsStuck(Requester)) return RefuseRequest(ErrInsufficientRights);
    MovePlayerToChannel(Target, Channel, Requester.PlayerId);
  } catch (const std::exception& E) {
    LogHandlerException("CMD_cs_PlayerMovePlayer", E);
  }
}

// Expects the player's record to still hold the old channel, since receivers are chosen by
// IsInScope on that record. The ids and flags written come from the arguments.
void TVXUDPListener::CMD_sc_NotifyPlayerKickedFromChannel(int32_t PlayerId, int32_t OldChannelId,
                                                          int32_t NewChannelId, uint16_t Flags,
                                                          const std::string& Reason) {
  try {
    const TClientRecord* Player = Server->Clients->GetClientById(PlayerId);
    if (!Player) return;
    NotifyEach(
        CodeKickedFromChannel, KickedFromChannelPayload,
        [&](const TClientRecord& Receiver) { return IsInScope(Player, &Receiver); },
        [&](TPacket& Notice) {
          Notice.SetI32(24, PlayerId);
          Notice.SetI32(28, OldChannelId);
          Notice.SetI32(32, NewChannelId);
          Notice.SetU16(36, Flags);
          WriteShortTextField(Notice, 38, Reason);
        });
  } catch (const std::exception& E) {
    LogHandlerException("CMD_sc_NotifyPlayerKickedFromChannel", E);
  }
}

// Chooses receivers in three ways: a clan server admits everyone, a switch inside one tree admits
// that tree, and a change of tree gives the switch notice to the player alone while others see a
// departure or an arrival.
void TVXUDPListener::CMD_sc_NotifyPlayerSwitchedChannel(int32_t PlayerId, int32_t OldChannelId,
                                                        int32_t NewChannelId) {
  try {
    const TClientRecord* Player = Server->Clients->GetClientById(PlayerId);
    if (!Player) return;
    TChannels& Channels = *Server->Channels;
    const auto FillSwitch = [&](TPacket& Notice) {
      Notice.SetI32(24, PlayerId);
      Notice.SetI32(28, OldChannelId);
      Notice.SetI32(32, NewChannelId);
      Notice.SetU16(36, Player->ChannelFlags);
    };
    if (IsClanServer()) {
      NotifyEach(CodeSwitchedChannel, SwitchedChannelPayload, [](const TClientRecord&) { return true; }, FillSwitch);
      return;
    }
    const TChannelRecord* Old = Channels.GetChannelById(OldChannelId);
    const TChannelRecord* New = Channels.GetChannelById(NewChannelId);
    // Compares parents over two levels. From top-level channel 5, a channel whose ParentId is 5 is
    // in the tree; from subchannel 7 under 5, both a sibling under 5 and channel 5 itself are. If
    // either channel no longer exists, the result stays false and the switch counts as a change of
    // tree.
    bool SameTree = false;
    if (Old && New) {
      // A switch into the channel the player is in stays inside its tree.
      if (Old == New)
        SameTree = true;
      else if (Old->IsTopLevel())
        SameTree = New->ParentId == Old->Id;
      else
        SameTree = New->ParentId == Old->ParentId || New->Id == Old->ParentId;
    }
    // Goes by where the receiver is now. After a change of tree the switching player no longer
    // matches, which is why it is admitted by address instead.
    const auto InOldTree = [&](const TClientRecord& Receiver) {
      return Channels.SameChannelTree(Receiver.ChannelId, OldChannelId);
    };
    if (SameTree) {
      NotifyEach(
          CodeSwitchedChannel, SwitchedChannelPayload,
          [&](const TClientRecord& Receiver) { return &Receiver == Player || InOldTree(Receiver); }, FillSwitch);
      return;
    }
    NotifyEach(CodeSwitchedChannel, SwitchedChannelPayload,
               [&](const TClientRecord& Receiver) { return &Receiver == Player; }, FillSwitch);
    // The others in the old tree get a left-view notice in place of the switch notice. The player
    // is excluded, since it has not left its own view.
    NotifyLeftView(PlayerId, [&](const TClientRecord& Receiver) {
      return &Receiver != Player && IsPresent(Receiver) && InOldTree(Receiver);
    });
    CMD_sc_NotifyPlayerEnteredScope(PlayerId);
    CMD_sc_NotifyPlayersInSwitchedChannel(PlayerId);
  } catch (const std::exception& E) {
    LogHandlerException("CMD_sc_NotifyPlayerSwitchedChannel", E);
  }
}

// Tells clients about a forced move, naming who caused it. It must be called after ChannelId is
// updated, as both IsInScope and the entered-scope notice read the new channel from the record.
void TVXUDPListener::CMD_sc_NotifyPlayerMovedToChannel(int32_t PlayerId, int32_t CausingPlayerId,
                                                       int32_t OldChannelId, int32_t NewChannelId, uint16_t Flags) {
  try {
    const TClientRecord* Player = Server->Clients->GetClientById(PlayerId);
    if (!Player) return;
    TChannels& Channels = *Server->Channels;
    // Only a public server splits its view by tree, so elsewhere the move notice alone is enough.
    const bool LeavesView = IsPublicServer() && !Channels.SameChannelTree(OldChannelId, NewChannelId);
    TMultiList<TClientRecord>& Clients = Server->Clients->Clients;
    for (int I = 0; I < Clients.Count(); ++I) {
      const TClientRecord* Receiver = Clients.Items(I);
      // Receivers in the old tree first learn that the player left their view. They get the move
      // notice as well only if IsInScope also admits them.
      if (LeavesView && Receiver != Player && IsPresent(*Receiver) &&
          Channels.SameChannelTree(Receiver->ChannelId, OldChannelId)) {
        SendTo(NewLeftScopeNotice(*Receiver, PlayerId, LeftReasonOutOfView, 0, ""), false);
      }
      // The moved player is let through without a scope test, so it learns of its own move.
      if (Receiver != Player && !IsInScope(Player, Receiver)) continue;
      auto Notice = NewCommandTo(*Receiver, CodeMovedToChannel, MovedToChannelPayload);
      Notice->SetI32(24, PlayerId);
      Notice->SetI32(28, OldChannelId);
      Notice->SetI32(32, NewChannelId);
      Notice->SetI32(36, CausingPlayerId);
      Notice->SetU16(40, Flags);
      SendTo(std::move(Notice), false);
    }
    // Follows the loop so that the moved player has its move notice before the calls that deal
    // with its new surroundings.
    if (LeavesView) {
      CMD_sc_NotifyPlayerEnteredScope(PlayerId);
      CMD_sc_NotifyPlayersInSwitchedChannel(PlayerId);
    }
  } catch (const std::exception& E) {
    LogHandlerException("CMD_sc_NotifyPlayerMovedToChannel", E);
  }
}
