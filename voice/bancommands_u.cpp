// The client commands on the server's address bans: the ban list, a ban of an address, a ban of
// a connected player's address with the kick, and lifting the bans of an address. A ban stored
// here acts on later logins; apart from the banned player of 325 nobody connected is removed.
#include <algorithm>
#include <exception>
#include <mutex>
#include <string>

#include "Language.h"
#include "channelobject_u.h"
#include "clientobject_u.h"
#include "ipbans_u.h"
#include "serverpaths_u.h"
#include "serverprivileges_u.h"
#include "serverrecord_u.h"
#include "storage_functions.h"
#include "udplistener_u.h"
#include "wiretext_u.h"

namespace {

constexpr int16_t CodeBanList = 410;
constexpr int16_t CodeBanListReply = 411;
constexpr int16_t CodeBanIp = 324;
constexpr int16_t CodeBanIpPlayer = 325;
constexpr int16_t CodeUnbanIp = 326;

constexpr size_t BanIpMinSize = 27;
constexpr size_t BanIpPlayerSize = 60;
constexpr size_t UnbanIpMinSize = 25;
constexpr size_t BanListCountPayload = 4;

// A pattern that every address matches would ban everybody, the banning admins too.
bool BansSomeAddresses(const std::string& Pattern) {
  TSplitIP Parts;
  SplitIP(Pattern, Parts);
  return std::any_of(Parts.begin(), Parts.end(), [](const std::string& Part) { return Part != "*"; });
}

std::string NameWithLogin(const TClientRecord& Client) {
  return Client.Nickname.str() + "[LoginName: " + Client.LoginName.str() + "]";
}

void AppendU16(TPacket& Packet, uint16_t Value) {
  const size_t At = Packet.Size();
  Packet.SetSize(At + 2);
  Packet.SetU16(At, Value);
}

}  // namespace

void TVXUDPListener::CMD_cs_InfoRequestBanIpList() {
  try {
    // The list names the banned addresses: it is for those who may ban.
    if (!HasPrivilege(CurrentClient, upAdminBanIp, Server->Privileges)) {
      CMD_sc_ErrorPacket(ErrInsufficientRights, CodeBanList, CommandHeader(*CurrentPacket).Sequence());
      return;
    }
    CMD_sc_InfoReplyBanIpList();
  } catch (const std::exception& E) {
    LogHandlerException("CMD_cs_InfoRequestBanIpList", E);
  }
}

void TVXUDPListener::CMD_sc_InfoReplyBanIpList() {
  try {
    auto Reply = NewCommandTo(*CurrentClient, CodeBanListReply, BanListCountPayload);
    uint32_t Count = 0;
    {
      const std::lock_guard<std::mutex> BansGuard(Server->BansLock);
      if (TStorageContainer* Bans = Server->Bans.get()) {
        for (Bans->First(); !Bans->Eof(); Bans->Next()) {
          const TStorageRow& Ban = Bans->CurrentRow();
          AppendNullText(*Reply, Ban.FieldByName("s_ban_ip").GetAsString());
          AppendU16(*Reply, static_cast<uint16_t>(Ban.FieldByName("i_ban_minutes").GetAsInteger() & 0xFFFF));
          AppendNullText(*Reply, Ban.FieldByName("s_ban_by").GetAsString());
          ++Count;
        }
      }
    }
    Reply->SetU32(24, Count);
    SendTo(std::move(Reply), false);
  } catch (const std::exception& E) {
    LogHandlerException("CMD_sc_InfoReplyBanIpList", E);
  }
}

void TVXUDPListener::CMD_cs_PlayerBanIp() {
  try {
    RequireRequestSize(BanIpMinSize);
    TPacket& Request = *CurrentPacket;
    const uint32_t Sequence = CommandHeader(Request).Sequence();
    const uint16_t Minutes = Request.U16(24);
    Request.SetPosition(26);
    const std::string Address = ReadNullTerminatedString(Request);
    const TClientRecord& Requester = *CurrentClient;

    if (!HasPrivilege(&Requester, upAdminBanIp, Server->Privileges)) {
      CMD_sc_ErrorPacket(ErrInsufficientRights, CodeBanIp, Sequence);
      return;
    }
    if (!BansSomeAddresses(Address)) {
      CMD_sc_ErrorPacket(ErrBadArgument, CodeBanIp, Sequence);
      return;
    }
    if (ServerBanCount(*Server) >= MaxClientBanRows) {
      CMD_sc_ErrorPacket(ErrMaxRecordCount, CodeBanIp, Sequence);
      return;
    }
    if (NewBan(*Server->Storage, Server->ServerID, SQLDir, "IP Ban " + NameWithLogin(Requester), Address, Minutes) < 0)
      return;
    LoadServerBans(*Server);
    const std::string Banned = "IP \"" + Address + "\" got banned from Server by \"" + Requester.Nickname.str() + "\"";
    DEBUGMessageToALLServerADMINS(Minutes != 0 ? Banned + ", for " + std::to_string(Minutes) + " Minutes" : Banned);
  } catch (const std::exception& E) {
    LogHandlerException("CMD_cs_PlayerBanIp", E);
  }
}

void TVXUDPListener::CMD_cs_PlayerBanIpPlayer() {
  try {
    RequireRequestSize(BanIpPlayerSize);
    TPacket& Request = *CurrentPacket;
    const uint32_t Sequence = CommandHeader(Request).Sequence();
    const int32_t TargetId = Request.I32(24);
    const uint16_t Minutes = Request.U16(28);
    // An over-long reason is taken cut to its field.
    std::string Reason;
    ReadShortTextField(Request, 30, Reason);
    const TClientRecord& Requester = *CurrentClient;

    if (!HasPrivilege(&Requester, upAdminBanIp, Server->Privileges)) {
      CMD_sc_ErrorPacket(ErrInsufficientRights, CodeBanIpPlayer, Sequence);
      return;
    }
    TClientRecord* Target = Server->Clients->GetClientById(TargetId);
    if (!Target) {
      CMD_sc_ErrorPacket(ErrPlayerIdNotFound, CodeBanIpPlayer, Sequence);
      return;
    }
    if ((Target->ServerFlags & sfServerAdmin) && !(Requester.ServerFlags & sfServerAdmin)) {
      CMD_sc_ErrorPacket(ErrInsufficientRights, CodeBanIpPlayer, Sequence);
      return;
    }
    TConnectionInfo Connection;
    Server->PacketBuffer->GetConnectionInfo(static_cast<uint32_t>(TargetId), Connection);
    // Without an address to ban (its connection is gone) the player is still kicked.
    if (!BansSomeAddresses(Connection.IP)) {
      CMD_sc_ErrorPacket(ErrBadArgument, CodeBanIpPlayer, Sequence);
    } else if (ServerBanCount(*Server) >= MaxClientBanRows) {
      CMD_sc_ErrorPacket(ErrMaxRecordCount, CodeBanIpPlayer, Sequence);
    } else {
      const std::string By = NameWithLogin(Requester) + " banned " + NameWithLogin(*Target);
      if (NewBan(*Server->Storage, Server->ServerID, SQLDir, By, Connection.IP, Minutes) < 0) return;
      LoadServerBans(*Server);
    }
    const std::string Banned =
        "Client \"" + Target->Nickname.str() + "\" got banned from Server by \"" + Requester.Nickname.str() + "\"";
    DEBUGMessageToALLServerADMINS(Reason.empty() ? Banned : Banned + ", reason \"" + Reason + "\"");
    KickFromServer(*Target, LeftReasonKicked, Requester.PlayerId, Reason);
  } catch (const std::exception& E) {
    LogHandlerException("CMD_cs_PlayerBanIpPlayer", E);
  }
}

void TVXUDPListener::CMD_cs_PlayerUnbanIp() {
  try {
    RequireRequestSize(UnbanIpMinSize);
    TPacket& Request = *CurrentPacket;
    Request.SetPosition(24);
    const std::string Address = ReadNullTerminatedString(Request);
    TClientRecord& Requester = *CurrentClient;
    if (!HasPrivilege(&Requester, upAdminBanIp, Server->Privileges)) {
      CMD_sc_ErrorPacket(ErrInsufficientRights, CodeUnbanIp, CommandHeader(Request).Sequence());
      return;
    }
    if (!DeleteBanIP(*Server->Storage, Server->ServerID, SQLDir, Address)) return;
    // An unban does not count towards the flood limit.
    Requester.FloodWindowStart = Now();
    if (Requester.FloodCommandCount > 1) --Requester.FloodCommandCount;
    LoadServerBans(*Server);
  } catch (const std::exception& E) {
    LogHandlerException("CMD_cs_PlayerUnbanIp", E);
  }
}

void TVXUDPListener::KickFromServer(TClientRecord& Target, uint16_t LeftReason, int32_t CausingPlayerId,
                                    const std::string& Reason) {
  // Every kick, a ban's too, takes the player out of its channel at once, not when its connection
  // has closed, so that no member count or list still shows it.
  Server->Channels->ClientLeftChannel(Server->Channels->GetChannelById(Target.ChannelId), &Target);
  if (Target.LoggedIn) {
    CMD_sc_NotifyPlayerLeftScope(Target.PlayerId, LeftReason, CausingPlayerId, Reason);
    return;
  }
  if (Target.Disconnecting) return;
  // Nobody sees a player that is still logging in: the notice goes to the player alone and its
  // connection closes after it; the disconnect handling then removes the record.
  SendTo(NewLeftScopeNotice(Target, Target.PlayerId, LeftReason, CausingPlayerId, Reason), true);
  Target.Disconnecting = true;
}
