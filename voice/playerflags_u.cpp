// The commands with which a player sets its own flags, asks for voice, grants and revokes channel
// and server privileges, registers accounts, keeps its mute list and sets the server's sending
// rate; the notifications about a player's flags and privileges, and the one about the server's
// changed settings.
#include <algorithm>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>

#include "Language.h"
#include "channelobject_u.h"
#include "clientobject_u.h"
#include "serverprivileges_u.h"
#include "serverrecord_u.h"
#include "serversettings_u.h"
#include "udplistener_u.h"
#include "wiretext_u.h"

namespace {

// Codes of the packets sent from here, passed to NotifyEach or NewCommandTo.
// CodePlayerFlagsRequest is different: it is the code of a received command and goes back inside
// an error packet to name the request that failed.
constexpr int16_t CodeFlagsChanged = 104;
constexpr int16_t CodeRequestedVoice = 105;
constexpr int16_t CodeChannelPrivilegeChanged = 106;
constexpr int16_t CodePrivilegesChanged = 107;
constexpr int16_t CodeServerPropertiesChanged = 140;
constexpr int16_t CodeAdminRegisteredOK = 311;
constexpr int16_t CodeMuteReply = 321;
constexpr int16_t CodePlayerFlagsRequest = 304;

// Request sizes count the whole packet, with the 24 bytes ahead of the first field; the Payload
// constants below leave those out. Two bytes of flags make 24 + 2 = 26, two text fields of 30
// bytes make 24 + 30 + 30 = 84.
constexpr size_t FlagsRequestSize = 26;
constexpr size_t RequestVoiceSize = 54;
constexpr size_t PrivilegeRequestSize = 30;
constexpr size_t RegisterRequestSize = 84;
constexpr size_t AdminRegisterRequestSize = 85;
constexpr size_t MuteRequestSize = 29;
constexpr size_t BandwidthRequestSize = 28;
constexpr size_t FlagsChangedPayload = 6;     // 30 bytes in all
constexpr size_t RequestedVoicePayload = 34;  // 58 bytes in all
constexpr size_t PrivilegeChangePayload = 10;  // 34 bytes in all
constexpr size_t MuteReplyPayload = 5;         // 29 bytes in all
// The last field, the server name at 360, takes 30 bytes and ends at 390 = 24 + 366. A field added
// to the notice has to raise this number as well.
constexpr size_t ServerPropertiesPayload = 366;  // 390 bytes in all

// Actions of 306, 307, 106 and 107.
constexpr uint8_t ActionGrant = 0;
// The two ByServer actions mark a change the server makes itself, such as voice that comes along
// with auto voice. They are sent with 0 as the causing player.
constexpr uint8_t ActionGrantedByServer = 1;
constexpr uint8_t ActionRevoke = 2;
constexpr uint8_t ActionRevokedByServer = 3;

// Privilege numbers are the bit numbers of the flags they name.
constexpr uint8_t PrivilegeChannelAdmin = 0;
constexpr uint8_t PrivilegeOperator = 1;
constexpr uint8_t PrivilegeVoice = 2;
constexpr uint8_t PrivilegeAutoOperator = 3;
constexpr uint8_t PrivilegeAutoVoice = 4;
// From here on the numbers count bits of ServerFlags, above they count bits of ChannelFlags. The
// same value therefore means different things in 106 and 107: 0 is channel admin in one and server
// admin in the other.
constexpr uint8_t PrivilegeServerAdmin = 0;
constexpr uint8_t PrivilegeMayRegister = 1;
constexpr uint8_t PrivilegeRegistered = 2;
constexpr uint8_t PrivilegeChannelSticky = 4;

// Looks at the flags alone, not at whether the channel is moderated; a caller for whom that
// matters has to test it first.
bool MaySpeak(const TClientRecord& Client) {
  return (Client.ServerFlags & sfServerAdmin) || (Client.ChannelFlags & (cfChannelAdmin | cfOperator | cfVoice));
}

// std::remove moves the kept characters forward and erase cuts off the rest, so a NUL in the
// middle is taken out and the text behind it stays.
std::string WithoutNul(std::string Text) {
  Text.erase(std::remove(Text.begin(), Text.end(), '\0'), Text.end());
  return Text;
}

}  // namespace

// Replaces the client's whole flag word by the one it sent, apart from two bits that depend on the
// server's view: channel commander needs a privilege, and a voice request needs a moderated
// channel in which the client may not speak yet.
void TVXUDPListener::CMD_cs_PlayerFlagsChanged() {
  try {
    RequireRequestSize(FlagsRequestSize);
    TPacket& Request = *CurrentPacket;
    TClientRecord& Client = *CurrentClient;
    uint16_t Flags = Request.U16(24);
    // Refused before anything is stored, so the other flags of the same request are lost too and
    // the old flag word stays.
    if ((Flags & pfChannelCommander) && !HasPrivilege(&Client, upAllowChannelCommanderStatus, Server->Privileges)) {
      CMD_sc_ErrorPacket(ErrInsufficientRights, CodePlayerFlagsRequest, CommandHeader(Request).Sequence());
      return;
    }
    const TChannelRecord* Channel = Server->Channels->GetChannelById(Client.ChannelId);
    // False as well when the client's channel is not found.
    const bool MayRequestVoice = Channel && (Channel->Flags & chModerated) && !(Client.ServerFlags & sfServerAdmin) &&
                                 !(Client.ChannelFlags & (cfChannelAdmin | cfOperator | cfVoice));
    // Dropped without an error: the remaining flags still take effect, and the notice tells the
    // client what was kept.
    if (!MayRequestVoice) Flags &= static_cast<uint16_t>(~pfVoiceRequested);
    Client.PlayerFlags = Flags;
    // The notice reads PlayerFlags from the client record, so the new value has to be stored
    // before this call.
    CMD_sc_NotifyPlayerFlagsChanged(Client.PlayerId);
  } catch (const std::exception& E) {
    LogHandlerException("CMD_cs_PlayerFlagsChanged", E);
  }
}

// One command serves both directions: a nonzero byte at 28 mutes, zero takes the mute off. The
// reply carries the result of the list routine together with the id it was about.
void TVXUDPListener::CMD_cs_PlayerMutePlayer() {
  try {
    RequireRequestSize(MuteRequestSize);
    TPacket& Request = *CurrentPacket;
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
    // The player is admitted by its address, whatever IsInScope says. It needs the notice because
    // the stored flags can differ from those it sent.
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

// Common body of notices 106 and 107, whose layout is the same. It has no try block: an exception
// goes up to the calling method, which logs it under its own name. Unlike in the flags notice, the
// player itself gets this one only if IsInScope admits it.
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

// Keeps the rule that a player who may speak has no open voice request. Call it after a privilege
// change, when the flags have their final values; it sends nothing if no request is open or the
// player still may not speak.
void TVXUDPListener::DropVoiceRequestOfSpeaker(TClientRecord* Client) {
  if (!(Client->PlayerFlags & pfVoiceRequested) || !MaySpeak(*Client)) return;
  Client->PlayerFlags &= static_cast<uint16_t>(~pfVoiceRequested);
  CMD_sc_NotifyPlayerFlagsChanged(Client->PlayerId);
}

void TVXUDPListener::CMD_cs_PlayerRequestVoice() {
  try {
    RequireRequestSize(RequestVoiceSize);
    std::string Text;
    ReadShortTextField(*CurrentPacket, 24, Text);
    TClientRecord& Client = *CurrentClient;
    const TChannelRecord* Channel = Server->Channels->GetChannelById(Client.ChannelId);
    if (Channel && !(Channel->Flags & chModerated)) return RefuseRequest(ErrUnmoderatedChannel);
    // A repeated request gets the same error as one from a speaker, so the receivers are not
    // notified twice for one open request.
    if (MaySpeak(Client) || (Client.PlayerFlags & pfVoiceRequested)) return RefuseRequest(ErrAlreadyHasPrivilege);
    // No flags notice follows: the voice request notice is the only one sent for this bit.
    Client.PlayerFlags |= pfVoiceRequested;
    CMD_sc_NotifyPlayerRequestedVoice(Client.PlayerId, WithoutNul(Text));
  } catch (const std::exception& E) {
    LogHandlerException("CMD_cs_PlayerRequestVoice", E);
  }
}

// Changes one channel flag of a player. No flag is touched until the checks have passed, so a
// refused request leaves the target as it was.
void TVXUDPListener::CMD_cs_PlayerChangeChannelPrivilege() {
  try {
    RequireRequestSize(PrivilegeRequestSize);
    TPacket& Request = *CurrentPacket;
    TClientRecord& Requester = *CurrentClient;
    const uint8_t Action = Request.U8(28);
    const uint8_t Privilege = Request.U8(29);
    TClientRecord* Target = Server->Clients->GetClientById(Request.I32(24));
    if (!Target) return RefuseRequest(ErrPlayerIdNotFound);
    // The channel is the target's, not the requester's, and the requester's right is checked
    // against that channel.
    TChannelRecord* Channel = Server->Channels->GetChannelById(Target->ChannelId);
    if (!Channel) return RefuseRequest(ErrChannelIdNotFound);
    // Numbers above 4 name no channel flag, and no right guards them.
    if (Privilege > PrivilegeAutoVoice) return RefuseRequest(ErrInsufficientRights);
    // Channel admin is the one privilege that can change in an unmoderated channel.
    if (Privilege != PrivilegeChannelAdmin && !(Channel->Flags & chModerated))
      return RefuseRequest(ErrUnmoderatedChannel);
    // Both tables are indexed by the privilege number: their order must follow the constants, and
    // the range check above must run first. Number 3 picks upPrivilegeGrantAutoOp or
    // upPrivilegeRevokeAutoOp.
    static constexpr TUserPermissions GrantRights[] = {upPrivilegeGrantCA, upPrivilegeGrantOp, upPrivilegeGrantV,
                                                      upPrivilegeGrantAutoOp, upPrivilegeGrantAutoV};
    static constexpr TUserPermissions RevokeRights[] = {upPrivilegeRevokeCA, upPrivilegeRevokeOp, upPrivilegeRevokeV,
                                                       upPrivilegeRevokeAutoOp, upPrivilegeRevokeAutoV};
    const bool Grant = Action == ActionGrant;
    if (!CheckClientChannelPermission(Channel, &Requester, (Grant ? GrantRights : RevokeRights)[Privilege]))
      return RefuseRequest(ErrInsufficientRights);
    // Turns the bit number into a mask: voice, number 2, gives 1 << 2 = 4.
    const auto Flag = static_cast<uint16_t>(1u << Privilege);
    if (Grant && (Target->ChannelFlags & Flag)) {
      static constexpr int32_t AlreadyHeld[] = {ErrAlreadyChannelAdmin, ErrAlreadyChannelOp, ErrAlreadyChannelVoice};
      // The table has three entries. Auto operator and auto voice are not refused when already
      // held: the grant is announced again and can give back a missing operator or voice flag
      // below.
      if (Privilege <= PrivilegeVoice) return RefuseRequest(AlreadyHeld[Privilege]);
    }
    if (Grant) {
      Target->ChannelFlags |= Flag;
    } else if (Action == ActionRevoke) {
      // Tested before the flag is cleared, since an inherited channel admin is refused and must
      // keep it.
      if (Privilege == PrivilegeChannelAdmin && isInheritedChannelAdmin(Channel, Target))
        return RefuseRequest(ErrInheritedRights);
      Target->ChannelFlags &= static_cast<uint16_t>(~Flag);
    }
    CMD_sc_NotifyPlayerChannelPrivilegeChanged(Target->PlayerId, Requester.PlayerId, Action, Privilege);
    // An auto flag brings its plain flag along. Granting number 3 to a player with neither flag
    // sets both and sends two notices: 3 caused by the requester, then 1 granted by the server.
    // Revoking the auto flag leaves the plain one in place.
    if (Grant && Privilege == PrivilegeAutoOperator && !(Target->ChannelFlags & cfOperator)) {
      Target->ChannelFlags |= cfOperator;
      CMD_sc_NotifyPlayerChannelPrivilegeChanged(Target->PlayerId, 0, ActionGrantedByServer, PrivilegeOperator);
    }
    if (Grant && Privilege == PrivilegeAutoVoice && !(Target->ChannelFlags & cfVoice)) {
      Target->ChannelFlags |= cfVoice;
      CMD_sc_NotifyPlayerChannelPrivilegeChanged(Target->PlayerId, 0, ActionGrantedByServer, PrivilegeVoice);
    }
    // Has to follow the auto flags: a grant of auto voice makes the player a speaker only through
    // the cfVoice set just above.
    DropVoiceRequestOfSpeaker(Target);
    Server->Channels->SetChannelAttribs(Channel, Target);
  } catch (const std::exception& E) {
    LogHandlerException("CMD_cs_PlayerChangeChannelPrivilege", E);
  }
}

// Flag and Privilege name the same thing, once as a mask and once as a bit number, and Action has
// to agree with Grant. The caller must keep them matched, as nothing is checked here.
void TVXUDPListener::ChangeServerFlag(TClientRecord* Client, uint16_t Flag, bool Grant, uint8_t Action,
                                      uint8_t Privilege, int32_t CausingPlayerId) {
  if (Grant)
    Client->ServerFlags |= Flag;
  else
    Client->ServerFlags &= static_cast<uint16_t>(~Flag);
  CMD_sc_NotifyPlayerPrivilegesChanged(Client->PlayerId, CausingPlayerId, Action, Privilege);
}

void TVXUDPListener::CMD_cs_PlayerChangePrivilege() {
  try {
    RequireRequestSize(PrivilegeRequestSize);
    TPacket& Request = *CurrentPacket;
    TClientRecord& Requester = *CurrentClient;
    const uint8_t Action = Request.U8(28);
    const uint8_t Privilege = Request.U8(29);
    TClientRecord* Target = Server->Clients->GetClientById(Request.I32(24));
    if (!Target) return RefuseRequest(ErrPlayerIdNotFound);
    const auto Has = [&](TUserPermissions P) { return HasPrivilege(&Requester, P, Server->Privileges); };
    const bool Grant = Action == ActionGrant;
    bool Allowed = false;
    // Allowed starts as false and just the listed numbers can raise it. Number 3 and those above 4
    // are refused, which also bounds the shift below.
    switch (Privilege) {
      case PrivilegeServerAdmin: Allowed = Has(Grant ? upPrivilegeGrantSA : upPrivilegeRevokeSA); break;
      case PrivilegeMayRegister:
        Allowed = Has(Grant ? upPrivilegeGrantAllowRegistration : upPrivilegeRevokeAllowRegistration);
        break;
      // Being registered cannot be granted by this command. Revoking it can delete the account,
      // hence the right to delete players.
      case PrivilegeRegistered: Allowed = !Grant && Has(upPrivilegePlayerDelete); break;
      // Decided by the requester's own flags instead of a privilege. A server admin cannot be made
      // sticky, a rule the code further down restores when a sticky player becomes server admin.
      case PrivilegeChannelSticky:
        Allowed = (Requester.ServerFlags & (sfServerAdmin | sfSuperAdmin)) &&
                  !(Grant && (Target->ServerFlags & sfServerAdmin));
        break;
      default: break;
    }
    if (!Allowed) return RefuseRequest(ErrInsufficientRights);

    const auto Flag = static_cast<uint16_t>(1u << Privilege);
    if (Grant)
      Target->ServerFlags |= Flag;
    else if (Action == ActionRevoke)
      Target->ServerFlags &= static_cast<uint16_t>(~Flag);
    TChannelRecord* Channel = Server->Channels->GetChannelById(Target->ChannelId);
    // Only an account the client logged in with is its own: a login name typed into an anonymous
    // login names somebody else's account, or none.
    const bool OwnAccount = (Target->ServerFlags & sfRegistered) || Target->DBId > 0;
    if (Privilege == PrivilegeRegistered && Action == ActionRevoke) {
      if (OwnAccount) Server->Clients->DeleteUser(Target);
      static constexpr struct {
        uint16_t Flag;
        uint8_t Privilege;
      } AutoFlags[] = {{cfAutoOperator, PrivilegeAutoOperator}, {cfAutoVoice, PrivilegeAutoVoice}};
      // The two auto flags go with the registration, each with its own notice. cfOperator and
      // cfVoice are not touched, so a player with voice goes on speaking.
      for (const auto& A : AutoFlags)
        if (Target->ChannelFlags & A.Flag) {
          Target->ChannelFlags &= static_cast<uint16_t>(~A.Flag);
          CMD_sc_NotifyPlayerChannelPrivilegeChanged(Target->PlayerId, 0, ActionRevokedByServer, A.Privilege);
        }
    } else {
      if (OwnAccount && !Target->LoginName.empty()) Server->Clients->SaveUser(Target);
      Server->Channels->SetChannelAttribs(Channel, Target);
    }
    // A grant of server admin makes the player a speaker, which ends an open voice request.
    DropVoiceRequestOfSpeaker(Target);
    // Server admin and sticky exclude each other. When a sticky player is granted server admin,
    // the loss of sticky is announced first and the grant after it.
    if ((Target->ServerFlags & sfServerAdmin) && (Target->ServerFlags & sfChannelSticky))
      ChangeServerFlag(Target, sfChannelSticky, false, ActionRevoke, PrivilegeChannelSticky, 0);
    CMD_sc_NotifyPlayerPrivilegesChanged(Target->PlayerId, Requester.PlayerId, Action, Privilege);
    // The placeholders count positions in the argument list, not in the text: %5 is the
    // requester's DBId although it stands before %3.
    if (LogSwitchSettings.sa.Get() && Privilege == PrivilegeServerAdmin && (Grant || Action == ActionRevoke))
      LogFormatted(lmtAll, lmdInfo, "SALog",
                   std::string("serveradmin ") + (Grant ? "granted" : "revoked") +
                       " by [Nick: %1, LoginName: %2, DBID: %5] for [Nick: %3, LoginName: %4, DBID: %6] ",
                   {Requester.Nickname.str(), Requester.LoginName.str(), Target->Nickname.str(),
                    Target->LoginName.str(), static_cast<long long>(Requester.DBId),
                    static_cast<long long>(Target->DBId)});
  } catch (const std::exception& E) {
    LogHandlerException("CMD_cs_PlayerChangePrivilege", E);
  }
}

// Registers the connected client under the name and password it sends. Its live record doubles as
// the account record given to AddUser, so a failure has to be undone there.
void TVXUDPListener::CMD_cs_PlayerRegister() {
  try {
    RequireRequestSize(RegisterRequestSize);
    TPacket& Request = *CurrentPacket;
    TClientRecord& Client = *CurrentClient;
    std::string LoginName, Password;
    ReadShortTextField(Request, 24, LoginName);
    ReadShortTextField(Request, 54, Password);
    if (Client.ServerFlags & sfRegistered) return RefuseRequest(ErrAlreadyRegistered);
    if (!HasPrivilege(&Client, upPrivilegeRegisterSelfByDefault, Server->Privileges) &&
        !(Client.ServerFlags & sfMayRegister))
      return RefuseRequest(ErrRegisterNotAllowed);
    // Taken as they come, as by an admin's registration and by the login: a name holding a NUL is
    // refused by the account routines, and a password is checked at login byte for byte.
    Client.LoginName = LoginName;
    // Only the account routines see the clear text: they store its hash.
    Client.SetNewPassword(Password);
    // A negative result is itself the error code and goes to the client unchanged.
    const int32_t Result = Server->Clients->AddUser(&Client);
    if (Result < 0) {
      // Without this reset the client would stay connected under the name and password of an
      // account it did not get.
      Client.LoginName.clear();
      Client.Password.clear();
      Client.PasswordToHash = false;
      Client.DBId = 0;
      return RefuseRequest(Result);
    }
    // The permission to register is used up by registering. With bit 1 for it and bit 2 for
    // registered, flags of 2 become (2 | 4) & ~2 = 4.
    Client.ServerFlags = static_cast<uint16_t>((Client.ServerFlags | sfRegistered) & ~sfMayRegister);
    Server->Channels->UpdatePlayerChannelAttribs(&Client);
    CMD_sc_PlayerRegisterComplete();
  } catch (const std::exception& E) {
    LogHandlerException("CMD_cs_PlayerRegister", E);
  }
}

// Creates an account for somebody else. The data goes through a temporary client record, and the
// requester's own record is not changed.
void TVXUDPListener::CMD_cs_PlayerAdminRegister() {
  try {
    RequireRequestSize(AdminRegisterRequestSize);
    TPacket& Request = *CurrentPacket;
    TClientRecord& Requester = *CurrentClient;
    std::string LoginName, Password;
    ReadShortTextField(Request, 24, LoginName);
    ReadShortTextField(Request, 54, Password);
    // Byte 84 follows the two text fields and makes this request one byte longer than a
    // self-registration.
    const bool ServerAdmin = Request.U8(84) != 0;
    if (!HasPrivilege(&Requester, upPrivilegeAdminPlayerRegister, Server->Privileges))
      return RefuseRequest(ErrInsufficientRights);
    // A server-admin account is a grant of server admin.
    if (ServerAdmin && !HasPrivilege(&Requester, upPrivilegeGrantSA, Server->Privileges))
      return RefuseRequest(ErrInsufficientRights);
    // The record is freed on every way out, refusals and exceptions included. AddUser gets a plain
    // pointer and must not keep it.
    std::unique_ptr<TClientRecord> Account(NewClient());
    if (!Account) return;
    Account->LoginName = LoginName;
    Account->SetNewPassword(Password);
    Account->ServerFlags = ServerAdmin ? sfServerAdmin : 0;
    const int32_t Result = Server->Clients->AddUser(Account.get());
    if (Result < 0) return RefuseRequest(Result);
    CMD_sc_PlayerAdminRegisteredOK();
  } catch (const std::exception& E) {
    LogHandlerException("CMD_cs_PlayerAdminRegister", E);
  }
}

void TVXUDPListener::CMD_cs_PlayerSetUploadBandwidth() {
  try {
    RequireRequestSize(BandwidthRequestSize);
    const int32_t Rate = CurrentPacket->I32(24);
    // The rate is held twice, in the client record and in the packet buffer under the player id;
    // both have to change together.
    CurrentClient->UploadBandwidth = Rate;
    Server->PacketBuffer->SetConnectionBandwidth(static_cast<uint32_t>(CurrentClient->PlayerId), Rate);
  } catch (const std::exception& E) {
    LogHandlerException("CMD_cs_PlayerSetUploadBandwidth", E);
  }
}

void TVXUDPListener::CMD_sc_NotifyPlayerRequestedVoice(int32_t PlayerId, const std::string& Text) {
  try {
    const TClientRecord* Player = Server->Clients->GetClientById(PlayerId);
    if (!Player) return;
    // The requester is admitted too, which serves as its confirmation, as no separate reply is
    // sent. The text field at 28 takes 30 bytes and ends the packet at 58.
    NotifyEach(
        CodeRequestedVoice, RequestedVoicePayload,
        [&](const TClientRecord& Receiver) { return &Receiver == Player || IsInScope(Player, &Receiver); },
        [&](TPacket& Notice) {
          Notice.SetI32(24, PlayerId);
          WriteShortTextField(Notice, 28, Text);
        });
  } catch (const std::exception& E) {
    LogHandlerException("CMD_sc_NotifyPlayerRequestedVoice", E);
  }
}

// A finished self-registration has no code of its own: it is announced as a grant of number 2 by
// the server, to every receiver IsInScope admits.
void TVXUDPListener::CMD_sc_PlayerRegisterComplete() {
  try {
    if (CurrentClient)
      CMD_sc_NotifyPlayerPrivilegesChanged(CurrentClient->PlayerId, 0, ActionGrantedByServer, PrivilegeRegistered);
  } catch (const std::exception& E) {
    LogHandlerException("CMD_sc_PlayerRegisterComplete", E);
  }
}

void TVXUDPListener::CMD_sc_PlayerAdminRegisteredOK() {
  try {
    if (CurrentClient) SendTo(NewCommandTo(*CurrentClient, CodeAdminRegisteredOK, 0), false);
  } catch (const std::exception& E) {
    LogHandlerException("CMD_sc_PlayerAdminRegisteredOK", E);
  }
}

// Reloads the privileges, then announces the settings. The result speaks of the reload alone: a
// failure while announcing is logged and does not change it.
bool TVXUDPListener::CMD_sc_NotifyServerPropertiesChanged() {
  bool Reloaded = true;
  try {
    // Filled as a local set and copied over after the last group, so a failure halfway leaves the
    // complete old set in force and not a mixture.
    TServerPrivileges Privileges{};
    for (size_t G = 0; G < std::size(PrivilegeGroups); ++G)
      Privileges[G] = DBLoadServerPrivileges(Server->Storage, Server->ServerID, StoredGroupName(PrivilegeGroups[G]));
    Server->Privileges = Privileges;
  } catch (const std::exception& E) {
    Reloaded = false;
    LogHandlerException("CMD_sc_NotifyServerPropertiesChanged (Reloading Permissions)", E);
  }
  // A try block of its own: after a failed reload the clients still get the other settings,
  // together with the old privileges.
  try {
    NotifyEach(
        CodeServerPropertiesChanged, ServerPropertiesPayload, [](const TClientRecord&) { return true; },
        [&](TPacket& Notice) {
          Notice.SetU32(24, CodecMaskOf(Server->Codecs));
          Notice.SetU16(32, Server->ServerType);
          // Sent byte for byte as they lie in memory. The room from 34 to 100 is 66 bytes; a
          // larger TServerPrivileges would run into the next field.
          std::memcpy(Notice.Memory() + 34, Server->Privileges.data(), sizeof(TServerPrivileges));
          Notice.SetU32(100, Server->MaxUsers);
          WriteLongTextField(Notice, 104, Server->WelcomeMessage);
          WriteShortTextField(Notice, 360, Server->Name);
        });
    // The default channel's limit follows the server's. It is set first because the notice below
    // is given that channel.
    Server->Channels->SetDefaultChannelMaxUsers(Server->MaxUsers);
    CMD_sc_NotifyChannelMaxUsersChanged(Server->Channels->GetDefaultChannel(), 0);
    if (Server->TypeChanged) {
      // Cleared before the lists go out, so an exception in one update does not make the next call
      // repeat the whole round.
      Server->TypeChanged = false;
      // The ids are collected first, so the updates do not depend on the client list keeping its
      // order and length while they run.
      std::vector<int32_t> PlayerIds;
      TMultiList<TClientRecord>& Clients = Server->Clients->Clients;
      for (int I = 0; I < Clients.Count(); ++I) PlayerIds.push_back(Clients.Items(I)->PlayerId);
      for (const int32_t Id : PlayerIds) {
        if (IsClanServer())
          UpdateClanServerPlayerListTo(Id);
        else if (IsPublicServer())
          UpdatePublicServerPlayerListTo(Id);
      }
    }
  } catch (const std::exception& E) {
    LogHandlerException("CMD_sc_NotifyServerPropertiesChanged", E);
  }
  return Reloaded;
}
