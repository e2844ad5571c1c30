// The commands with which a player sets its own flags and keeps its mute list, and the
// notifications about a player's flags and privileges.
#include <exception>

#include "Language.h"
#include "channelobject_u.h"
#include "clientobject_u.h"
#include "serverprivileges_u.h"
#include "serverrecord_u.h"
#include "udplistener_u.h"

namespace {

constexpr int16_t CodeFlagsChanged = 104;
constexpr int16_t CodeChannelPrivilegeChanged = 106;
constexpr int16_t CodePrivilegesChanged = 107;
constexpr int16_t CodeMuteReply = 321;
constexpr int16_t CodePlayerFlagsRequest = 304;

constexpr size_t FlagsRequestSize = 26;
constexpr size_t MuteRequestSize = 29;
constexpr size_t FlagsChangedPayload = 6;     // 30 bytes in all
constexpr size_t PrivilegeChangePayload = 10;  // 34 bytes in all
constexpr size_t MuteReplyPayload = 5;         // 29 bytes in all

}  // namespace

void TVXUDPListener::CMD_cs_PlayerFlagsChanged() {
  try {
    TPacket& Request = *CurrentPacket;
    if (Request.Size() < FlagsRequestSize) return;
    TClientRecord& Client = *CurrentClient;
    uint16_t Flags = Request.U16(24);
    if ((Flags & pfChannelCommander) && !HasPrivilege(&Client, upAllowChannelCommanderStatus, Server->Privileges)) {
      CMD_sc_ErrorPacket(ErrInsufficientRights, CodePlayerFlagsRequest, CommandHeader(Request).Sequence());
      return;
    }
    const TChannelRecord* Channel = Server->Channels->GetChannelById(Client.ChannelId);
    const bool MayRequestVoice = Channel && (Channel->Flags & chModerated) && !(Client.ServerFlags & sfServerAdmin) &&
                                 !(Client.ChannelFlags & (cfChannelAdmin | cfOperator | cfVoice));
    if (!MayRequestVoice) Flags &= static_cast<uint16_t>(~pfVoiceRequested);
    Client.PlayerFlags = Flags;
    CMD_sc_NotifyPlayerFlagsChanged(Client.PlayerId);
  } catch (const std::exception& E) {
    LogHandlerException("CMD_cs_PlayerFlagsChanged", E);
  }
}

void TVXUDPListener::CMD_cs_PlayerMutePlayer() {
  try {
    TPacket& Request = *CurrentPacket;
    if (Request.Size() < MuteRequestSize) return;
    const int32_t PlayerId = Request.I32(24);
    const bool Mute = Request.U8(28) != 0;
    const bool Result = Mute ? AddToPlayerMuteList(CurrentClient, PlayerId)
                             : RemoveFromPlayerMuteList(CurrentClient, PlayerId);
    CMD_sc_PlayerMutePlayerReply(Result ? 1 : 0, PlayerId);
  } catch (const std::exception& E) {
    LogHandlerException("CMD_cs_PlayerMutePlayer", E);
  }
}

void TVXUDPListener::CMD_sc_NotifyPlayerFlagsChanged(int32_t PlayerId) {
  try {
    const TClientRecord* Player = Server->Clients->GetClientById(PlayerId);
    if (!Player) return;
    NotifyEach(
        CodeFlagsChanged, FlagsChangedPayload,
        [&](const TClientRecord& Receiver) { return &Receiver == Player || IsInScope(Player, &Receiver); },
        [&](TPacket& Notice) {
          Notice.SetI32(24, PlayerId);
          Notice.SetU16(28, Player->PlayerFlags);
        });
  } catch (const std::exception& E) {
    LogHandlerException("CMD_sc_NotifyPlayerFlagsChanged", E);
  }
}

void TVXUDPListener::CMD_sc_PlayerMutePlayerReply(uint8_t Result, int32_t PlayerId) {
  try {
    if (!CurrentClient) return;
    auto Reply = NewCommandTo(*CurrentClient, CodeMuteReply, MuteReplyPayload);
    Reply->SetI32(24, PlayerId);
    Reply->SetU8(28, Result);
    SendTo(std::move(Reply), false);
  } catch (const std::exception& E) {
    LogHandlerException("CMD_sc_PlayerMutePlayerReply", E);
  }
}

void TVXUDPListener::NotifyPrivilegeChange(int16_t Code, int32_t PlayerId, int32_t CausingPlayerId, uint8_t Action,
                                           uint8_t Privilege) {
  const TClientRecord* Player = Server->Clients->GetClientById(PlayerId);
  if (!Player) return;
  NotifyEach(
      Code, PrivilegeChangePayload, [&](const TClientRecord& Receiver) { return IsInScope(Player, &Receiver); },
      [&](TPacket& Notice) {
        Notice.SetI32(24, PlayerId);
        Notice.SetU8(28, Action);
        Notice.SetU8(29, Privilege);
        Notice.SetI32(30, CausingPlayerId);
      });
}

void TVXUDPListener::CMD_sc_NotifyPlayerChannelPrivilegeChanged(int32_t PlayerId, int32_t CausingPlayerId,
                                                                uint8_t Action, uint8_t Privilege) {
  try {
    NotifyPrivilegeChange(CodeChannelPrivilegeChanged, PlayerId, CausingPlayerId, Action, Privilege);
  } catch (const std::exception& E) {
    LogHandlerException("CMD_sc_NotifyPlayerChannelPrivilegeChanged", E);
  }
}

void TVXUDPListener::CMD_sc_NotifyPlayerPrivilegesChanged(int32_t PlayerId, int32_t CausingPlayerId, uint8_t Action,
                                                          uint8_t Privilege) {
  try {
    NotifyPrivilegeChange(CodePrivilegesChanged, PlayerId, CausingPlayerId, Action, Privilege);
  } catch (const std::exception& E) {
    LogHandlerException("CMD_sc_NotifyPlayerPrivilegesChanged", E);
  }
}
