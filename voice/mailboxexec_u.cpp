// The listener's side of the command mailbox: the request that another thread posted and the
// listener claimed is carried out here, between two datagrams, with the client-list and
// channel-list locks held.
#include <cctype>
#include <exception>
#include <memory>
#include <string>

#include "Language.h"
#include "PacketBuffers.h"
#include "channelobject_u.h"
#include "clientobject_u.h"
#include "datetime_u.h"
#include "mailbox_u.h"
#include "serverfunctions_u.h"
#include "serverrecord_u.h"
#include "udpserver_u.h"
#include "udplistener_u.h"

namespace {

constexpr int32_t CheckServerOKAnswer = 815;
// These two values go both into the login reply and into ReplyValue.
constexpr int32_t LoginAccepted = 1;
constexpr int32_t LoginBad = -1;
constexpr uint16_t NewChannelMaxUsers = 64000;

// Actions and privilege numbers of notice 107 as the server itself reports them.
constexpr uint8_t ActionGrant = 0;
constexpr uint8_t ActionRevoke = 2;

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char above 127 can have.
std::string LowerCase(std::string Text) {
  for (char& C : Text) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  return Text;
}

}  // namespace

// Wipes the arguments but leaves Result and ReplyValue alone, since those are the answer the
// poster reads.
void TVXUDPListener::ClearExternalRequest() {
  Server->Command = 0;
  Server->TextArg.clear();
  Server->Requester.clear();
  Server->ID1 = 0;
  Server->ID2 = 0;
  Server->PrivilegeFlags = 0;
}

void TVXUDPListener::ClearExternalReply() {
  Server->ReplyValue = 0;
  Server->Result = 0;
}

// Runs one claimed request. The handlers take their arguments from Server's ID1, ID2, TextArg,
// Requester and PrivilegeFlags, whose meaning depends on the command, and leave the answer in
// Result, where 0 is success, and for some commands in ReplyValue.
void TVXUDPListener::ProcessExternalCommand() {
  ClearExternalReply();
  // Preset for the paths that set no result: an unknown command number, a record that could not be
  // made, or an exception before the handler reached its own result.
  Server->Result = MailboxNotRun;
  switch (Server->Command) {
    case 1: ExternalCommand_PreConnectClient(); break;
    case 2: ExternalCommand_DelClient(); break;
    case 3: ExternalCommand_MoveClientToChannel(); break;
    case 4: ExternalCommand_KickPlayer(false); break;
    case 5: ExternalCommand_KickPlayer(true); break;
    case 6: ExternalCommand_AddChannel(); break;
    case 7: ExternalCommand_DeleteChannel(); break;
    case 8: ExternalCommand_NotifyChangedServerProperties(); break;
    case 9: ExternalCommand_CheckServerOK(); break;
    case 10: ExternalCommand_SetUserPrivilege(); break;
    case 11: ExternalCommand_SetChannel(); break;
    default: break;
  }
  // Wiped before completion, so that the listener no longer touches the request fields once the
  // poster has been released.
  ClearExternalRequest();
  // Completing releases the poster, whatever a handler did.
  CompleteMailboxRequest(*Server);
}

void TVXUDPListener::ExternalCommand_CheckServerOK() {
  try {
    Server->Result = CheckServerOKAnswer;
  } catch (const std::exception& E) {
    LogHandlerException("ExternalCommand_CheckServerOK", E);
  }
}

// Makes a client record ahead of any login datagram, for channel ID1. ReplyValue is a player id
// when Result is 0; on the other paths that reach the reply it still holds the login result.
void TVXUDPListener::ExternalCommand_PreConnectClient() {
  // Declared outside the try so that the handler below can free a record that was not yet handed
  // to the client list.
  TClientRecord* Client = nullptr;
  try {
    TClients& Clients = *Server->Clients;
    // Tested before anything is allocated, so this return has nothing to free.
    if (!Server->Channels->GetChannelById(Server->ID1)) {
      Server->Result = ErrChannelIdNotFound;
      return;
    }
    Client = NewClient();
    if (!Client) return;
    Client->SessionKey = Clients.GetNewConnectionID();
    Client->LastActivity = Now();
    Client->LoginTime = Client->LastActivity;
    Client->ChannelId = Server->ID1;
    // An id from outside could be one a live player holds: the counter gives one nobody has.
    Client->PlayerId = Clients.GetNewPlayerID();
    Client->Nickname = GetGuestPlayerName("");
    // No datagram is at hand: the connection sends from the server's first binding until the
    // client's first datagram tells where it is.
    const std::string LocalIP = Server->UDPServer && Server->UDPServer->BindingCount() > 0
                                    ? Server->UDPServer->BindingIP(0)
                                    : std::string();
    // The connection is set up before the reply is sent, because the reply goes to this new
    // client; its address is still empty and its port 0.
    Server->PacketBuffer->AddConnection(static_cast<uint32_t>(Client->PlayerId),
                                        static_cast<uint32_t>(Client->SessionKey), "", 0, 1, LocalIP);
    // Compared trimmed and in lower case, so " Server " is refused just like "server".
    const bool Refused = LowerCase(TrimText(Client->Nickname)) == "server";
    const int32_t LoginResult = Refused ? LoginBad : LoginAccepted;
    // Sent for a refusal as well, then carrying -1.
    SendTo(NewServerLoginReply(*Client, LoginResult), false);
    Server->ReplyValue = LoginResult;
    if (Refused || !Clients.AddClient(Client)) {
      FreeAndClearClient(Client);
      return;
    }
    // The poster learns the player id the client must log in with.
    Server->ReplyValue = Client->PlayerId;
    // The list owns the record now; clearing the pointer keeps the exception path from freeing it.
    Client = nullptr;
    Server->Result = 0;
  } catch (const std::exception& E) {
    FreeAndClearClient(Client);
    LogHandlerException("CMD_cs_LoginStep1", E);
  }
}

void TVXUDPListener::ExternalCommand_DelClient() {
  try {
    if (!Server->Clients->GetClientById(Server->ID1)) {
      Server->Result = ErrPlayerIdNotFound;
      return;
    }
    RemovePlayer(Server->ID1);
    // Set after the removal has returned, so an exception in it leaves MailboxNotRun as the
    // answer.
    Server->Result = 0;
  } catch (const std::exception& E) {
    LogHandlerException("ExternalCommand_DelClient", E);
  }
}

// ID1 is the channel here and ID2 the player, unlike the kick and delete commands, where ID1 is
// the player.
void TVXUDPListener::ExternalCommand_MoveClientToChannel() {
  try {
    TChannelRecord* Channel = Server->Channels->GetChannelById(Server->ID1);
    if (!Channel) {
      Server->Result = ErrChannelIdNotFound;
      return;
    }
    TClientRecord* Client = Server->Clients->GetClientById(Server->ID2);
    // A player that has not entered yet takes its channel from its own entry request.
    if (!Client || !IsPresent(*Client)) {
      Server->Result = ErrPlayerIdNotFound;
      return;
    }
    if (Client->ChannelId == Channel->Id) {
      Server->Result = ErrAlreadyChannelMember;
      return;
    }
    MovePlayerToChannel(Client, Channel, 0);
    Server->Result = 0;
  } catch (const std::exception& E) {
    LogHandlerException("ExternalCommand_MoveClientToChannel", E);
  }
}

// Serves commands 4 and 5. The quiet form skips the message to the server admins and gives the
// reason code of a normal quit, but the reason text is passed on in both forms.
void TVXUDPListener::ExternalCommand_KickPlayer(bool Quiet) {
  try {
    TClientRecord* Client = Server->Clients->GetClientById(Server->ID1);
    if (!Client) {
      Server->Result = ErrPlayerIdNotFound;
      return;
    }
    const std::string Reason = Server->TextArg;
    if (!Quiet) {
      // Built before the kick, while the client's nickname can still be read. With reason "spam"
      // the text ends in: by "Bob", reason "spam"; without one it ends after the requester's name.
      const std::string Head = "Client \"" + Client->Nickname.str() + "\" got kicked from Server by \"" +
                               Server->Requester.str() + "\"";
      DEBUGMessageToALLServerADMINS(Reason.empty() ? Head : Head + ", reason \"" + Reason + "\"");
    }
    KickFromServer(*Client, Quiet ? LeftReasonQuit : LeftReasonKicked, 0, Reason);
    Server->Result = 0;
  } catch (const std::exception& E) {
    LogHandlerException("ExternalCommand_KickPlayer", E);
  }
}

// ID1 is the wanted channel id and ID2 the codec.
void TVXUDPListener::ExternalCommand_AddChannel() {
  TChannelRecord* Channel = nullptr;
  try {
    const int32_t Codec = Server->ID2;
    // The range test must come first, because the codec is the index into Codecs.
    if (Codec >= 0 && Codec < CodecCount && !Server->Codecs[static_cast<size_t>(Codec)]) {
      Server->Result = ErrCodecDisabled;
      return;
    }
    Channel = NewChannel();
    if (!Channel) return;
    Channel->Flags = 0;
    Channel->Codec = static_cast<uint16_t>(Codec);
    Channel->ParentId = -1;
    Channel->MaxUsers = NewChannelMaxUsers;
    Channel->Order = 0;
    Channel->Created = 0;
    Channel->Id = Server->ID1;
    // A negative value is an error code that is handed to the poster as it is. The list has not
    // taken the record then, so it is freed here.
    const int32_t Added = Server->Channels->AddChannelID(Channel);
    if (Added < 0) {
      FreeAndClearChannel(Channel);
      Server->Result = Added;
      return;
    }
    const int32_t Id = Channel->Id;
    Channel = nullptr;  // the list owns it now
    // ChangedIds is filled anew by channel operations, deletion included, so a copy is taken
    // before the notifications run. Channels changed by the insertion are announced before the new
    // one.
    const std::vector<int32_t> Changed = Server->Channels->ChangedIds;
    for (const int32_t ChangedId : Changed) CMD_sc_NotifyChannelPropertiesChanged(ChangedId, 0);
    CMD_sc_NotifyChannelCreated(Id, 0);
    Server->Result = 0;
  } catch (const std::exception& E) {
    FreeAndClearChannel(Channel);
    LogHandlerException("ExternalCommand_AddChannel", E);
  }
}

void TVXUDPListener::ExternalCommand_DeleteChannel() {
  try {
    TChannelRecord* Channel = Server->Channels->GetChannelById(Server->ID1);
    if (!Channel) {
      Server->Result = ErrChannelIdNotFound;
      return;
    }
    // Players in a subchannel would be left in a channel that is gone: the whole tree must be empty.
    if (const int32_t Occupied = CheckChannelTreeForPlayers(Channel); Occupied != 0) {
      Server->Result = Occupied;
      return;
    }
    // Removes the channel with its subchannels; a negative value is an error code for the poster.
    // The removed ids are read from ChangedIds afterwards, since the records can no longer be
    // asked.
    const int32_t Deleted = Server->Channels->DeleteChannelTree(Server->ID1);
    if (Deleted < 0) {
      Server->Result = Deleted;
      return;
    }
    const std::vector<int32_t> Removed = Server->Channels->ChangedIds;
    for (const int32_t Id : Removed) CMD_sc_NotifyChannelDestroyed(Id, 0);
    Server->Result = 0;
  } catch (const std::exception& E) {
    LogHandlerException("ExternalCommand_AddChannel", E);
  }
}

void TVXUDPListener::ExternalCommand_NotifyChangedServerProperties() {
  try {
    // A server whose permission sets could not be read again must not be reported as updated.
    Server->Result = CMD_sc_NotifyServerPropertiesChanged() ? 0 : ErrInternal;
  } catch (const std::exception& E) {
    LogHandlerException("ExternalCommand_NotifyChangedServerProperties", E);
  }
}

// PrivilegeFlags is the wanted end state of three server flags, not a list of changes. A flag that
// already matches causes no notice, and the client's other server flags stay as they are.
void TVXUDPListener::ExternalCommand_SetUserPrivilege() {
  try {
    TClientRecord* Client = Server->Clients->GetClientById(Server->ID1);
    if (!Client) {
      Server->Result = ErrPlayerIdNotFound;
      return;
    }
    // Server admin, may register and channel sticky with the privilege numbers of notice 107.
    static constexpr struct {
      uint16_t Flag;
      uint8_t Privilege;
    } Flags[] = {{sfServerAdmin, 0}, {sfMayRegister, 1}, {sfChannelSticky, 4}};
    const uint16_t Wanted = Server->PrivilegeFlags;
    // Revokes run before grants. A client that may register and shall be server admin instead gets
    // notice action 2 for privilege 1, then action 0 for privilege 0, and does not hold both in
    // between.
    for (const auto& F : Flags)
      if ((Client->ServerFlags & F.Flag) && !(Wanted & F.Flag))
        ChangeServerFlag(Client, F.Flag, false, ActionRevoke, F.Privilege, 0);
    for (const auto& F : Flags)
      if (!(Client->ServerFlags & F.Flag) && (Wanted & F.Flag))
        ChangeServerFlag(Client, F.Flag, true, ActionGrant, F.Privilege, 0);
    if (Client->ServerFlags & sfRegistered) Server->Clients->SaveUser(Client);
    // Server admin excludes channel sticky. If both are wanted by a client that has neither, both
    // are granted and sticky is then revoked again.
    if ((Client->ServerFlags & sfServerAdmin) && (Client->ServerFlags & sfChannelSticky))
      ChangeServerFlag(Client, sfChannelSticky, false, ActionRevoke, 4, 0);
    // Comes after the flag changes, because a client that has just become server admin may speak
    // and needs no pending voice request.
    DropVoiceRequestOfSpeaker(Client);
    Server->Result = 0;
  } catch (const std::exception& E) {
    LogHandlerException("ExternalCommand_SetUserPrivilege", E);
  }
}

// Switches top-level channel ID1 between registered and unregistered by the word in TextArg, in
// any letter case, then brings the stored channel, the clients and the subchannels in line.
void TVXUDPListener::ExternalCommand_SetChannel() {
  try {
    TChannels& Channels = *Server->Channels;
    TChannelRecord* Channel = Channels.GetChannelById(Server->ID1);
    if (!Channel) {
      Server->Result = ErrChannelIdNotFound;
      return;
    }
    if (!Channel->IsTopLevel()) {
      Server->Result = ErrSubchannelOwnSetting;
      return;
    }
    // The answer for the default channel and for an unknown word; replaced by 0 once the word is
    // recognised.
    Server->Result = ErrBadArgument;
    if (Channel->Flags & chDefault) return;
    const std::string Wanted = LowerCase(Server->TextArg);
    const int32_t ChannelId = Channel->Id;
    if (Wanted == "registered") {
      Channel->Flags &= static_cast<uint16_t>(~chUnregistered);
    } else if (Wanted == "unregistered") {
      Channel->Flags |= chUnregistered;
    } else {
      return;
    }
    Server->Result = 0;
    if (Wanted == "unregistered") {
      // The subchannels are updated before the clearing starts from the top channel.
      Channels.UpdateSubChannels(Channel);
      ClearChannelUp(Channels.GetTopChannelId(ChannelId));
      // Clearing can remove the channel itself, so the old pointer must not be used and the record
      // is looked up again by id. If it is gone, there is nothing left to store or announce.
      Channel = Channels.GetChannelById(ChannelId);
      if (!Channel) return;
    }
    // A registered channel is written to the database, an unregistered one is deleted from it; the
    // channel goes on running either way.
    if (Channel->IsRegistered()) {
      Channels.DBSaveChannel(Channel);
      Channels.UpdateChannelAttribs(Channel, Server->Clients);
    } else {
      Channels.DBDeleteChannel(Channel);
    }
    CMD_sc_NotifyChannelPropertiesChanged(ChannelId, 0);
    PassFlagsToSubchannels(Channel, 0, false);
  } catch (const std::exception& E) {
    LogHandlerException("ExternalCommand_SetChannel", E);
  }
}
