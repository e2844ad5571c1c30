// The client commands that create, change and destroy channels, and the channel notifications
// that tell every connected client about it.
#include <exception>
#include <memory>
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

// Code 204 answers the requester alone, through CMD_sc_ChannelPasswordChanged. Codes 110 to 117 go
// to the whole client list, so a password change sends both 204 and 113.
constexpr int16_t CodePasswordChanged = 204;
constexpr int16_t CodeChannelCreated = 110;
constexpr int16_t CodeNameChanged = 111;
constexpr int16_t CodeTopicChanged = 112;
constexpr int16_t CodePropertiesChanged = 113;
constexpr int16_t CodeDescriptionChanged = 114;
constexpr int16_t CodeChannelDestroyed = 115;
constexpr int16_t CodeMaxUsersChanged = 116;
constexpr int16_t CodeOrderChanged = 117;

// Fixed parts of the requests, header included.
constexpr size_t CreateRequestSize = 40;
// Each size is the end of the last fixed field the handler reads. Here that is the id at 24 and a
// text field at 28 made of a length byte and 29 characters: 28 + 30 = 58.
constexpr size_t PasswordRequestSize = 58;
constexpr size_t PropertiesRequestSize = 32;
constexpr size_t ChannelIdRequestSize = 28;
// An id at 24 and a 16-bit value at 28 end at byte 30. The maximum-users and order requests share
// this layout.
constexpr size_t ValueRequestSize = 30;

// Payloads after the header.
constexpr size_t PasswordChangedPayload = 4;
// Counted from byte 24: the last fixed field, MaxUsers, sits at 42 and takes two bytes, and 44 -
// 24 = 20. The texts are appended from byte 44, so a new fixed field has to raise this number too.
constexpr size_t ChannelCreatedPayload = 20;  // then name, topic and description, each NUL-ended
constexpr size_t TextChangedPayload = 8;      // then the text, NUL-ended
constexpr size_t PropertiesChangedPayload = 12;
// Smaller than the others because the id takes two bytes here: 2 for the id and 4 for the causing
// player.
constexpr size_t ChannelDestroyedPayload = 6;
constexpr size_t ValueChangedPayload = 10;

constexpr int32_t MaxChannelCount = 1001;
// Order given to a new channel whose creator lacks the right to set one; the order in the request
// is then dropped without refusing the request.
constexpr uint16_t OrderWithoutRight = 3200;
// Channel notifications beyond 115 carry the id in 32 bits, but 115 only in 16: the channel list
// keeps every id below this bound so that no client is told the wrong channel.
static_assert(MaxChannelRuntimeId <= 0xFFFF);

// Goes out together with player id 0 as the cause, because the right is lost through the channel's
// state and not by another player's command.
constexpr uint8_t ActionRevokedByServer = 3;
// These numbers match the bit numbers that RemoveModeratedFlags sends, where operator is 1 and
// voice is 2; both places have to stay in step.
constexpr uint8_t PrivilegeOperator = 1;
constexpr uint8_t PrivilegeVoice = 2;

// True only for a known codec that is switched off on this server. The range test comes first
// because Codec is used as an index into Codecs; a number from CodecCount upwards is not refused
// here.
bool CodecRefused(const TServerRecord& Server, uint16_t Codec) {
  return Codec < CodecCount && !Server.Codecs[Codec];
}

}  // namespace

// Takes the name and the two states as values instead of a record, because the destroy handler
// logs after the record is gone. Without a current client nothing is logged, as the text needs
// that client's names.
void TVXUDPListener::LogChannelEvent(const std::string& ChannelName, bool WasRegistered, bool WasTopLevel,
                                     const char* Action) {
  const bool Enabled =
      WasRegistered ? LogSwitchSettings.channel_registerred.Get() : LogSwitchSettings.channel_unregisterred.Get();
  if (!Enabled || !CurrentClient) return;
  // A registered subchannel that is removed gives "registerred subchannel destroyed [ChannelName:
  // ...". The placeholders %1 to %3 are filled in the order of the list passed below.
  const std::string Text = std::string(WasRegistered ? "registerred " : "unregisterred ") +
                           (WasTopLevel ? "channel " : "subchannel ") + Action +
                           " [ChannelName: %1, ClientNickName: %2, ClientLoginName: %3]";
  LogFormatted(lmtAll, lmdInfo, "ChannelLog", Text,
               {ChannelName, CurrentClient->Nickname.str(), CurrentClient->LoginName.str()});
}

// Stores channel admin rights for a client in a channel the client does not enter.
// SetChannelAttribs gets the rights through the client record, so ChannelFlags is swapped for the
// call and then put back; otherwise the client would become admin in the channel he is sitting in.
void TVXUDPListener::RecordChannelAdmin(TChannelRecord* Channel, TClientRecord* Client) {
  const uint16_t Current = Client->ChannelFlags;
  Client->ChannelFlags = cfChannelAdmin;
  Server->Channels->SetChannelAttribs(Channel, Client);
  Client->ChannelFlags = Current;
}

// Runs in three stages: read and test the request, build the record and hand it to the channel
// list, then announce it and settle the creator. Channel is non-null only while this handler owns
// the record, which is what the catch block relies on.
void TVXUDPListener::CMD_cs_ChannelCreate() {
  TChannelRecord* Channel = nullptr;
  try {
    RequireRequestSize(CreateRequestSize);
    TPacket& Request = *CurrentPacket;
    TClientRecord& Client = *CurrentClient;
    TChannels& Channels = *Server->Channels;
    const uint16_t Flags = Request.U16(28);
    const uint16_t Codec = Request.U16(30);
    const int32_t ParentId = Request.I32(32);
    const uint16_t Order = Request.U16(36);
    const uint16_t MaxUsers = Request.U16(38);
    // The four texts follow the fixed part with nothing but their NUL ends between them, so the
    // order of the next four reads is the wire format.
    Request.SetPosition(CreateRequestSize);
    const std::string Name = ReadNullTerminatedString(Request);
    const std::string Topic = ReadNullTerminatedString(Request);
    const std::string Description = ReadNullTerminatedString(Request);
    const std::string Password = ReadNullTerminatedString(Request);

    if (Channels.Channels.Count() > MaxChannelCount) return RefuseRequest(ErrMaxRecordCount);
    if (CodecRefused(*Server, Codec)) return RefuseRequest(ErrCodecDisabled);
    // -1 asks for a top-level channel. After the next test a null Parent can mean nothing else,
    // and the code below depends on that.
    TChannelRecord* Parent = ParentId == -1 ? nullptr : Channels.GetChannelById(ParentId);
    if (ParentId != -1 && !Parent) return RefuseRequest(ErrChannelIdNotFound);
    if (!(Client.ServerFlags & sfServerAdmin) && (Client.ServerFlags & sfChannelSticky))
      return RefuseRequest(ErrInsufficientRights);
    const auto& Privileges = Server->Privileges;
    bool Allowed = true;
    // At top level the first right is tested with the client's own flags. The moderated and
    // hierarchical rights are tested as if the client were already channel admin, since the
    // creator becomes admin of the new channel. For a subchannel, what counts is the right to
    // create subchannels in the parent.
    if (!Parent) {
      Allowed = HasPrivilege(&Client, (Flags & chUnregistered) ? upChannelCreateUnregisterred : upChannelCreateRegisterred,
                             Privileges);
      if (Flags & chModerated) Allowed = Allowed && CheckClientCAPermission(&Client, upChannelCreateModerated);
      if (Flags & chHierarchical) Allowed = Allowed && CheckClientCAPermission(&Client, upChannelCreateSubchannels);
    } else {
      Allowed = CheckClientChannelPermission(Parent, &Client, upChannelCreateSubchannels);
    }
    // The right to make a default channel is tested with the client's own flags, on top of
    // whichever branch ran above.
    if ((Flags & chDefault) && !HasPrivilege(&Client, upChannelCreateDefault, Privileges)) Allowed = false;
    if (!Allowed) return RefuseRequest(ErrInsufficientRights);

    Channel = NewChannel();
    if (!Channel) return;
    Channel->Flags = Flags;
    Channel->Codec = Codec;
    Channel->ParentId = ParentId;
    Channel->MaxUsers = MaxUsers;
    Channel->DBId = 0;
    // The parent's stored id, with -1 for a top-level channel just as in ParentId.
    Channel->ParentDBId = Parent ? Parent->DBId : -1;
    Channel->Name = Name;
    Channel->Topic = Topic.substr(0, MaxChannelTopicLength);
    Channel->Description = Description.substr(0, MaxChannelDescriptionLength);
    Channel->Password = Password;
    // ParentId has to be set before this test: the permission check looks at the parent, so that
    // an admin of the parent may also choose the order of the new subchannel.
    Channel->Order = CheckClientChannelPermission(Channel, &Client, upChannelEditOrder) ? Order : OrderWithoutRight;
    // A negative result is an error code and is passed to the client as it is. The list has not
    // taken the record then, so it is freed here before the refusal.
    const int32_t Added = Channels.AddChannel(Channel);
    if (Added < 0) {
      FreeAndClearChannel(Channel);
      return RefuseRequest(Added);
    }
    TChannelRecord& New = *Channel;
    // Without this reset an exception in the announcements below would make the catch block free a
    // record that is still in the list.
    Channel = nullptr;  // the list owns it now

    // AddChannel reports through ChangedIds the channels it altered. The list is shared with other
    // channel operations, such as the tree deletion that ClearChannelUp can start, so it is copied
    // before use.
    const std::vector<int32_t> FormerDefaults = Channels.ChangedIds;
    for (const int32_t Id : FormerDefaults) CMD_sc_NotifyChannelPropertiesChanged(Id, Client.PlayerId);
    // Done before the creation notice so that the notice already carries the final limit of a
    // default channel.
    if (New.Flags & chDefault) New.MaxUsers = Server->MaxUsers;
    Client.PlayerFlags &= static_cast<uint16_t>(~pfVoiceRequested);
    CMD_sc_NotifyPlayerFlagsChanged(Client.PlayerId);
    // Has to precede the switch notice below, which names the new channel by id; clients must have
    // heard of that id first.
    CMD_sc_NotifyChannelCreated(New.Id, Client.PlayerId);

    const bool Registered = (Client.ServerFlags & sfRegistered) != 0;
    // An unregistered creator is moved into any new top-level channel, a registered one only into
    // an unregistered channel. So a registered user who creates a registered channel stays where
    // he is. Left without members, an unregistered top-level channel would be removed by the next
    // sweep in ClearChannelUp.
    if (New.IsTopLevel() && (!Registered || !New.IsRegistered())) {
      // The old id and record are fetched before ChannelId is overwritten, because the switch
      // notice, the leave step and the cleanup still need them.
      const int32_t OldId = Client.ChannelId;
      TChannelRecord* Old = Channels.GetChannelById(OldId);
      Client.ChannelId = New.Id;
      Client.ChannelFlags = cfChannelAdmin;
      Channels.SetChannelAttribs(&New, &Client);
      CMD_sc_NotifyPlayerSwitchedChannel(Client.PlayerId, OldId, New.Id);
      Channels.ClientLeftChannel(Old, &Client);
      Channels.ClientJoinedChannel(&New, &Client);
      // The cleanup comes after both membership changes. Before the leave step the old channel
      // would still count as occupied, and before the join step the sweep could delete the new
      // channel as empty while New is still used for the log. Removal works on whole trees, hence
      // the top channel of the old id.
      ClearChannelUp(Channels.GetTopChannelId(OldId));
    } else {
      // The creator stays in his present channel, so the admin right is only recorded for the new
      // one and his current flags are kept.
      RecordChannelAdmin(&New, &Client);
    }
    LogChannelEvent(New.Name, New.IsRegistered(), New.IsTopLevel(), "created");
  } catch (const std::exception& E) {
    FreeAndClearChannel(Channel);
    LogHandlerException("CMD_cs_ChannelCreate", E);
  }
}

// Password and flag are changed first, then the requester gets his reply, a registered channel is
// saved, and the other clients learn of the new flags through the properties notice.
void TVXUDPListener::CMD_cs_ChannelChangePassword() {
  try {
    RequireRequestSize(PasswordRequestSize);
    TPacket& Request = *CurrentPacket;
    std::string Password;
    // An over-long length byte still gives the first 29 characters.
    ReadShortTextField(Request, 28, Password);
    TChannelRecord* Channel = Server->Channels->GetChannelById(Request.I32(24));
    if (!Channel) return RefuseRequest(ErrChannelIdNotFound);
    if (!CheckClientChannelPermission(Channel, CurrentClient, upChannelEditPassword))
      return RefuseRequest(ErrInsufficientRights);
    // An empty password is let through for a subchannel because it only confirms the state it
    // already has: CheckChannelJoin uses the parent's password there.
    if (!Channel->IsTopLevel() && !Password.empty()) return RefuseRequest(ErrSubchannelPassword);
    // Password and chHasPassword have to change together. The join test looks at the text, while
    // clients see just the flag, since no notice carries the password.
    Channel->Password = Password;
    if (Password.empty())
      Channel->Flags &= static_cast<uint16_t>(~chHasPassword);
    else
      Channel->Flags |= chHasPassword;
    CMD_sc_ChannelPasswordChanged(Channel->Id);
    if (Channel->IsRegistered()) Server->Channels->DBSaveChannel(Channel);
    CMD_sc_NotifyChannelPropertiesChanged(Channel->Id, CurrentClient->PlayerId);
  } catch (const std::exception& E) {
    LogHandlerException("CMD_cs_ChannelChangePassword", E);
  }
}

// The request holds the complete wanted flag word, not a difference, so each right is tested
// against the bits that differ from the present flags. After the tests, the registration change
// and a move of the default flag are handled first, because they can remove this channel or alter
// another one.
void TVXUDPListener::CMD_cs_ChannelChangeProperties() {
  try {
    RequireRequestSize(PropertiesRequestSize);
    TPacket& Request = *CurrentPacket;
    TClientRecord& Client = *CurrentClient;
    TChannels& Channels = *Server->Channels;
    TChannelRecord* Channel = Channels.GetChannelById(Request.I32(24));
    uint16_t N = Request.U16(28);
    const uint16_t Codec = Request.U16(30);
    if (!Channel) return RefuseRequest(ErrChannelIdNotFound);
    const uint16_t O = Channel->Flags;
    // With O = chModerated and N = chModerated | chHierarchical, Added(chHierarchical) is true and
    // Added(chModerated) is false. Both helpers see N by reference, so a call placed after N is
    // altered below would compare the altered word.
    const auto Added = [&](uint16_t Flag) { return (N & Flag) && !(O & Flag); };
    const auto Removed = [&](uint16_t Flag) { return !(N & Flag) && (O & Flag); };
    const auto ChannelTest = [&](TUserPermissions P) { return CheckClientChannelPermission(Channel, &Client, P); };

    // Every test runs before anything changes: a refused request leaves the channel as it was.
    if (!Channel->IsTopLevel() && N != O) return RefuseRequest(ErrSubchannelOwnSetting);
    // The codec right is needed only when the codec really differs. This is also the one property
    // a subchannel can change by this command, as its flags must arrive unchanged.
    if (Codec != Channel->Codec) {
      if (!ChannelTest(upChannelEditCodec)) return RefuseRequest(ErrInsufficientRights);
      if (CodecRefused(*Server, Codec)) return RefuseRequest(ErrCodecDisabled);
    }
    // Going unregistered takes both creation rights, going registered just the one for registered
    // channels.
    bool Allowed = true;
    if (Added(chUnregistered))
      Allowed = ChannelTest(upChannelCreateUnregisterred) && ChannelTest(upChannelCreateRegisterred);
    else if (Removed(chUnregistered))
      Allowed = ChannelTest(upChannelCreateRegisterred);
    if ((Added(chModerated) || Removed(chModerated)) && !ChannelTest(upChannelCreateModerated)) Allowed = false;
    if ((Added(chHierarchical) || Removed(chHierarchical)) && !ChannelTest(upChannelCreateSubchannels))
      Allowed = false;
    if (Removed(chHasPassword) && !ChannelTest(upChannelEditPassword)) Allowed = false;
    if (Added(chHasPassword)) Allowed = false;  // a password is set with its own command only
    if (Added(chDefault) && !HasPrivilege(&Client, upChannelCreateDefault, Server->Privileges)) Allowed = false;
    if (!Allowed) return RefuseRequest(ErrInsufficientRights);
    // Subchannels hang on a hierarchical parent, so the flag cannot be dropped until they are
    // gone.
    if (Removed(chHierarchical) && Channels.HasSubChannels(Channel)) return RefuseRequest(ErrSubchannelsPresent);
    // The default flag cannot be given up, only taken over: another channel asks for it and the
    // block further down clears it here. That way the server is not left without a default
    // channel.
    if ((O & chDefault) && !(N & chDefault)) return RefuseRequest(ErrDefaultChannelNotDeletable);

    // Kept apart from the record because the cleanup below may delete the channel; the id is then
    // the one way to find out whether it still exists.
    const int32_t ChannelId = Channel->Id;
    // CheckChannelJoin tests the password text and not the flag, so dropping the flag alone would
    // leave the channel locked.
    if (!(N & chHasPassword)) Channel->Password.clear();
    const auto LogChange = [&](const char* Text) {
      if (LogSwitchSettings.channel_unregisterred.Get())
        LogFormatted(lmtAll, lmdInfo, "ChannelLog", Text,
                     {Channel->Name.str(), Client.Nickname.str(), Client.LoginName.str()});
    };
    if (Removed(chUnregistered))
      LogChange("channel set to registerred [ChannelName: %1, ClientNickName: %2, ClientLoginName: %3]");
    // The unregistered flag is set ahead of the other new flags because the steps in this block
    // depend on it: the subchannels take over the state, and ClearChannelUp leaves registered
    // channels alone.
    if (Added(chUnregistered)) {
      LogChange("channel set to unregisterred [ChannelName: %1, ClientNickName: %2, ClientLoginName: %3]");
      Channel->Flags |= chUnregistered;
      Channels.UpdateSubChannels(Channel);
      Channels.DBDeleteChannel(Channel);
      // If the requester sits in the channel it cannot be empty. Otherwise it may have just become
      // an empty unregistered tree, which the cleanup deletes and announces. The pointer is stale
      // then, so the channel is looked up again and the handler ends if it is gone.
      if (Client.ChannelId != ChannelId) {
        ClearChannelUp(Channels.GetTopChannelId(ChannelId));
        Channel = Channels.GetChannelById(ChannelId);
        if (!Channel) return;
      }
    }
    if (N & chDefault) {
      // A default channel is kept registered: chDefault | chUnregistered is stored as chDefault
      // alone. The bit has to go before the flags are written, since saving depends on
      // IsRegistered.
      N &= static_cast<uint16_t>(~chUnregistered);
      // Looked up while this channel does not yet carry the new flag, so the search can still find
      // the previous holder. A channel that already is the default finds itself and nothing is
      // announced.
      TChannelRecord* Former = Channels.GetDefaultChannelAsPointer();
      if (Former && Former != Channel) {
        Former->Flags &= static_cast<uint16_t>(~chDefault);
        CMD_sc_NotifyChannelPropertiesChanged(Former->Id, Client.PlayerId);
      }
    }
    const bool ModerationEnds = Removed(chModerated);
    // Clears the stored attributes as well as the flags of the connected clients; if the stored
    // ones stayed, they would return when a player next enters the channel.
    if (ModerationEnds) {
      Channels.ClearModeratedChannelAttribs(Channel);
      RemoveModeratedFlags(ChannelId);
    }
    // The flags must be in the record before the steps that follow, because saving, the notices
    // and the subchannel update read them from there and not from N.
    Channel->Flags = N;
    Channel->Codec = Codec;
    if (Channel->IsRegistered()) {
      Channels.DBSaveChannel(Channel);
      Channels.UpdateChannelAttribs(Channel, Server->Clients);
    }
    CMD_sc_NotifyChannelPropertiesChanged(ChannelId, Client.PlayerId);
    // The limit of a default channel follows the server's. This notice names player 0 as the
    // cause, because the requester did not ask for a new limit.
    if (N & chDefault) {
      Channel->MaxUsers = Server->MaxUsers;
      CMD_sc_NotifyChannelMaxUsersChanged(ChannelId, 0);
    }
    PassFlagsToSubchannels(Channel, Client.PlayerId, ModerationEnds);
  } catch (const std::exception& E) {
    LogHandlerException("CMD_cs_ChannelChangeProperties", E);
  }
}

// Hands a parent's new state down to its subchannels and announces each one that changed. Must run
// after the parent's flags are written. ModerationEnded is passed in because the former flags can
// no longer be read from the record.
void TVXUDPListener::PassFlagsToSubchannels(TChannelRecord* Channel, int32_t CausingPlayerId, bool ModerationEnded) {
  TChannels& Channels = *Server->Channels;
  if (!Channels.HasSubChannels(Channel)) return;
  Channels.UpdateSubChannels(Channel);
  // Copied because the calls in the loop may use the shared list again. Each id is looked up
  // afresh, and one that no longer exists is skipped.
  const std::vector<int32_t> Subchannels = Channels.ChangedIds;
  for (const int32_t Id : Subchannels) {
    TChannelRecord* Sub = Channels.GetChannelById(Id);
    if (!Sub) continue;
    if (Sub->IsRegistered()) Channels.UpdateChannelAttribs(Sub, Server->Clients);
    CMD_sc_NotifyChannelPropertiesChanged(Id, CausingPlayerId);
    // Clears flags in the whole tree, so repeated calls find nothing left to clear and send no
    // second notice.
    if (ModerationEnded) RemoveModeratedFlags(Id);
  }
}

void TVXUDPListener::CMD_cs_ChannelChangeName() {
  try {
    RequireRequestSize(ChannelIdRequestSize);
    TPacket& Request = *CurrentPacket;
    TChannelRecord* Channel = Server->Channels->GetChannelById(Request.I32(24));
    Request.SetPosition(ChannelIdRequestSize);
    // Cut before the duplicate test, so the test sees the name that will be stored: two long names
    // that differ only after the cut count as the same.
    const std::string Name = ReadNullTerminatedString(Request).substr(0, ShortTextMaxLength);
    if (!Channel) return RefuseRequest(ErrChannelIdNotFound);
    if (!CheckClientChannelPermission(Channel, CurrentClient, upChannelEditName))
      return RefuseRequest(ErrInsufficientRights);
    // A name has to be unique among channels with the same parent, so two subchannels of different
    // parents may share one. Finding the channel itself is accepted, which lets a client send the
    // present name again.
    const TChannelRecord* Holder = Server->Channels->ExistsChannelName(Name, Channel->ParentId);
    if (Name.empty() || (Holder && Holder != Channel)) return RefuseRequest(ErrChannelExists);
    Channel->Name = Name;
    if (Channel->IsRegistered()) Server->Channels->DBSaveChannel(Channel);
    CMD_sc_NotifyChannelNameChanged(Channel->Id, CurrentClient->PlayerId);
  } catch (const std::exception& E) {
    LogHandlerException("CMD_cs_ChannelChangeName", E);
  }
}

void TVXUDPListener::CMD_cs_ChannelChangeTopic() {
  try {
    RequireRequestSize(ChannelIdRequestSize);
    TPacket& Request = *CurrentPacket;
    TChannelRecord* Channel = Server->Channels->GetChannelById(Request.I32(24));
    Request.SetPosition(ChannelIdRequestSize);
    // Cut as at creation: the stored column and the channel list carry no more.
    const std::string Topic = ReadNullTerminatedString(Request).substr(0, MaxChannelTopicLength);
    if (!Channel) return RefuseRequest(ErrChannelIdNotFound);
    if (!CheckClientChannelPermission(Channel, CurrentClient, upChannelEditTopic))
      return RefuseRequest(ErrInsufficientRights);
    // The notice reads the topic from the record, not from the request, so the assignment has to
    // come first. The name and description handlers keep the same order: change, save if
    // registered, announce.
    Channel->Topic = Topic;
    if (Channel->IsRegistered()) Server->Channels->DBSaveChannel(Channel);
    CMD_sc_NotifyChannelTopicChanged(Channel->Id, CurrentClient->PlayerId);
  } catch (const std::exception& E) {
    LogHandlerException("CMD_cs_ChannelChangeTopic", E);
  }
}

void TVXUDPListener::CMD_cs_ChannelChangeDescription() {
  try {
    RequireRequestSize(ChannelIdRequestSize);
    TPacket& Request = *CurrentPacket;
    TChannelRecord* Channel = Server->Channels->GetChannelById(Request.I32(24));
    Request.SetPosition(ChannelIdRequestSize);
    // The cut text goes to the record, the database and the notice alike, so clients see exactly
    // what is kept.
    const std::string Description = ReadNullTerminatedString(Request).substr(0, MaxChannelDescriptionLength);
    if (!Channel) return RefuseRequest(ErrChannelIdNotFound);
    if (!CheckClientChannelPermission(Channel, CurrentClient, upChannelEditDescription))
      return RefuseRequest(ErrInsufficientRights);
    Channel->Description = Description;
    if (Channel->IsRegistered()) Server->Channels->DBSaveChannel(Channel);
    CMD_sc_NotifyChannelDescriptionChanged(Channel->Id, CurrentClient->PlayerId);
  } catch (const std::exception& E) {
    LogHandlerException("CMD_cs_ChannelChangeDescription", E);
  }
}

void TVXUDPListener::CMD_cs_ChannelChangeMaxUsers() {
  try {
    RequireRequestSize(ValueRequestSize);
    TPacket& Request = *CurrentPacket;
    TChannelRecord* Channel = Server->Channels->GetChannelById(Request.I32(24));
    if (!Channel) return RefuseRequest(ErrChannelIdNotFound);
    if (!CheckClientChannelPermission(Channel, CurrentClient, upChannelEditMaxUsers))
      return RefuseRequest(ErrInsufficientRights);
    // Lowering the limit removes nobody. With 8 players in a top-level channel's tree and a new
    // limit of 5, CheckChannelJoin answers ErrChannelFull until the count falls to 4. A limit of 0
    // refuses each join.
    Channel->MaxUsers = Request.U16(28);
    if (Channel->IsRegistered()) Server->Channels->DBSaveChannel(Channel);
    CMD_sc_NotifyChannelMaxUsersChanged(Channel->Id, CurrentClient->PlayerId);
  } catch (const std::exception& E) {
    LogHandlerException("CMD_cs_ChannelChangeMaxUsers", E);
  }
}

void TVXUDPListener::CMD_cs_ChannelChangeOrder() {
  try {
    RequireRequestSize(ValueRequestSize);
    TPacket& Request = *CurrentPacket;
    TChannelRecord* Channel = Server->Channels->GetChannelById(Request.I32(24));
    if (!Channel) return RefuseRequest(ErrChannelIdNotFound);
    if (!CheckClientChannelPermission(Channel, CurrentClient, upChannelEditOrder))
      return RefuseRequest(ErrInsufficientRights);
    // Stored as sent and not compared with other channels, so two channels may share an order
    // value.
    Channel->Order = Request.U16(28);
    if (Channel->IsRegistered()) Server->Channels->DBSaveChannel(Channel);
    CMD_sc_NotifyChannelOrderChanged(Channel->Id, CurrentClient->PlayerId);
  } catch (const std::exception& E) {
    LogHandlerException("CMD_cs_ChannelChangeOrder", E);
  }
}

// Deletes a channel with its subchannels. Rights, occupancy and the default flag are tested while
// the record exists; after the deletion only copies and ids are used.
void TVXUDPListener::CMD_cs_ChannelDestroy() {
  try {
    RequireRequestSize(ChannelIdRequestSize);
    TChannels& Channels = *Server->Channels;
    TChannelRecord* Channel = Channels.GetChannelById(CurrentPacket->I32(24));
    if (!Channel) return RefuseRequest(ErrChannelIdNotFound);
    bool Allowed = CheckClientChannelPermission(Channel, CurrentClient, upChannelDelete);
    // For a subchannel the right to delete in its parent is enough. If the parent is not found,
    // the permission test gets null and answers false.
    if (!Allowed && !Channel->IsTopLevel())
      Allowed = CheckClientChannelPermission(Channels.GetChannelById(Channel->ParentId), CurrentClient, upChannelDelete);
    if (!Allowed) return RefuseRequest(ErrInsufficientRights);
    // The result is itself the error code for the client. For a top-level channel one player in a
    // subchannel is enough to refuse, because the subchannels would be deleted as well.
    if (const int32_t Occupied = CheckChannelTreeForPlayers(Channel); Occupied != 0) return RefuseRequest(Occupied);
    if (Channel->Flags & chDefault) return RefuseRequest(ErrDefaultChannelNotDeletable);
    // The next three values are copied because the log line is written after the deletion, when
    // Channel no longer points to a live record.
    const std::string Name = Channel->Name;
    const bool WasRegistered = Channel->IsRegistered();
    const bool WasTopLevel = Channel->IsTopLevel();
    const int32_t Result = Channels.DeleteChannelTree(Channel->Id);
    if (Result < 0) return RefuseRequest(Result);
    LogChannelEvent(Name, WasRegistered, WasTopLevel, "destroyed");
    const std::vector<int32_t> Removed = Channels.ChangedIds;
    // One notice goes out per removed channel: a top-level channel with two subchannels gives
    // three. The ids come from ChangedIds, as the records can no longer be looked up.
    for (const int32_t Id : Removed) CMD_sc_NotifyChannelDestroyed(Id, CurrentClient->PlayerId);
  } catch (const std::exception& E) {
    LogHandlerException("CMD_cs_ChannelDestroy", E);
  }
}

// Confirms the change to the requester only and carries just the channel id; the password itself
// is not sent back.
void TVXUDPListener::CMD_sc_ChannelPasswordChanged(int32_t ChannelId) {
  try {
    if (!CurrentClient) return;
    auto Reply = NewCommandTo(*CurrentClient, CodePasswordChanged, PasswordChangedPayload);
    Reply->SetI32(24, ChannelId);
    SendTo(std::move(Reply), false);
  } catch (const std::exception& E) {
    LogHandlerException("CMD_sc_ChannelPasswordChanged", E);
  }
}

// Common body of the channel notices that read their values from the record. Fill writes the
// fields after the header into each receiver's own packet. An unknown id sends nothing, so a
// channel must be announced while it is in the list. Sender is used just for the exception log.
void TVXUDPListener::NotifyChannel(const char* Sender, int16_t Code, size_t PayloadSize, int32_t ChannelId,
                                   const std::function<void(TPacket&, const TChannelRecord&)>& Fill) {
  try {
    const TChannelRecord* Channel = Server->Channels->GetChannelById(ChannelId);
    if (!Channel) return;
    NotifyEach(
        Code, PayloadSize, [](const TClientRecord&) { return true; },
        [&](TPacket& Notice) { Fill(Notice, *Channel); });
  } catch (const std::exception& E) {
    LogHandlerException(Sender, E);
  }
}

void TVXUDPListener::CMD_sc_NotifyChannelCreated(int32_t ChannelId, int32_t CausingPlayerId) {
  NotifyChannel("CMD_sc_NotifyChannelCreated", CodeChannelCreated, ChannelCreatedPayload, ChannelId,
                [&](TPacket& Notice, const TChannelRecord& Channel) {
                  // Here the causing player comes before the channel id, the reverse of the name,
                  // topic and description notices.
                  Notice.SetI32(24, CausingPlayerId);
                  Notice.SetI32(28, Channel.Id);
                  Notice.SetU16(32, Channel.Flags);
                  Notice.SetU16(34, Channel.Codec);
                  Notice.SetI32(36, Channel.ParentId);
                  Notice.SetU16(40, Channel.Order);
                  Notice.SetU16(42, Channel.MaxUsers);
                  // The receiver can tell the texts apart only by their order and their NUL ends,
                  // so an empty topic must still be appended.
                  AppendNullText(Notice, Channel.Name);
                  AppendNullText(Notice, Channel.Topic);
                  AppendNullText(Notice, Channel.Description);
                });
}

void TVXUDPListener::CMD_sc_NotifyChannelNameChanged(int32_t ChannelId, int32_t CausingPlayerId) {
  NotifyChannel("CMD_sc_NotifyChannelNameChanged", CodeNameChanged, TextChangedPayload, ChannelId,
                [&](TPacket& Notice, const TChannelRecord& Channel) {
                  Notice.SetI32(24, Channel.Id);
                  Notice.SetI32(28, CausingPlayerId);
                  // The two 32-bit fields end at byte 32, where the text begins. The topic and
                  // description notices use the same layout.
                  AppendNullText(Notice, Channel.Name);
                });
}

void TVXUDPListener::CMD_sc_NotifyChannelTopicChanged(int32_t ChannelId, int32_t CausingPlayerId) {
  NotifyChannel("CMD_sc_NotifyChannelTopicChanged", CodeTopicChanged, TextChangedPayload, ChannelId,
                [&](TPacket& Notice, const TChannelRecord& Channel) {
                  Notice.SetI32(24, Channel.Id);
                  Notice.SetI32(28, CausingPlayerId);
                  AppendNullText(Notice, Channel.Topic);
                });
}

void TVXUDPListener::CMD_sc_NotifyChannelDescriptionChanged(int32_t ChannelId, int32_t CausingPlayerId) {
  NotifyChannel("CMD_sc_NotifyChannelDescriptionChanged", CodeDescriptionChanged, TextChangedPayload, ChannelId,
                [&](TPacket& Notice, const TChannelRecord& Channel) {
                  Notice.SetI32(24, Channel.Id);
                  Notice.SetI32(28, CausingPlayerId);
                  AppendNullText(Notice, Channel.Description);
                });
}

// Has its own loop instead of NotifyChannel because it also changes client records: when the
// channel is not moderated, its members lose their voice request, operator and voice flags. This
// happens on each call, even if the notice was sent for another reason such as a new password.
void TVXUDPListener::CMD_sc_NotifyChannelPropertiesChanged(int32_t ChannelId, int32_t CausingPlayerId) {
  try {
    const TChannelRecord* Channel = Server->Channels->GetChannelById(ChannelId);
    if (!Channel) return;
    const bool Moderated = (Channel->Flags & chModerated) != 0;
    TMultiList<TClientRecord>& Clients = Server->Clients->Clients;
    for (int I = 0; I < Clients.Count(); ++I) {
      TClientRecord* Receiver = Clients.Items(I);
      auto Notice = NewCommandTo(*Receiver, CodePropertiesChanged, PropertiesChangedPayload);
      Notice->SetI32(24, Channel->Id);
      Notice->SetU16(28, Channel->Flags);
      Notice->SetU16(30, Channel->Codec);
      Notice->SetI32(32, CausingPlayerId);
      SendTo(std::move(Notice), false);
      // Members of a channel that is not moderated have nothing to ask for and no operator or
      // voice to hold.
      if (Receiver->ChannelId != ChannelId || Moderated) continue;
      // Each flag is tested before it is cleared, so a member who held nothing causes no notice.
      // The record is changed first because the notice gets only the player id and has to take the
      // flags from there.
      if (Receiver->PlayerFlags & pfVoiceRequested) {
        Receiver->PlayerFlags &= static_cast<uint16_t>(~pfVoiceRequested);
        CMD_sc_NotifyPlayerFlagsChanged(Receiver->PlayerId);
      }
      // Only operator and voice are dropped here. The automatic forms of both are left to
      // RemoveModeratedFlags, which runs when moderation ends.
      if (Receiver->ChannelFlags & cfOperator) {
        Receiver->ChannelFlags &= static_cast<uint16_t>(~cfOperator);
        CMD_sc_NotifyPlayerChannelPrivilegeChanged(Receiver->PlayerId, 0, ActionRevokedByServer, PrivilegeOperator);
      }
      if (Receiver->ChannelFlags & cfVoice) {
        Receiver->ChannelFlags &= static_cast<uint16_t>(~cfVoice);
        CMD_sc_NotifyPlayerChannelPrivilegeChanged(Receiver->PlayerId, 0, ActionRevokedByServer, PrivilegeVoice);
      }
    }
  } catch (const std::exception& E) {
    LogHandlerException("CMD_sc_NotifyChannelPropertiesChanged", E);
  }
}

// Works from the id alone, because the record is already deleted when this is called;
// NotifyChannel would find nothing and stay silent. A negative id is ignored.
void TVXUDPListener::CMD_sc_NotifyChannelDestroyed(int32_t ChannelId, int32_t CausingPlayerId) {
  try {
    if (ChannelId < 0) return;
    NotifyEach(
        CodeChannelDestroyed, ChannelDestroyedPayload, [](const TClientRecord&) { return true; },
        [&](TPacket& Notice) {
          Notice.SetU16(24, static_cast<uint16_t>(ChannelId & 0xFFFF));
          // At 26 rather than 28, because the channel id before it takes just two bytes.
          Notice.SetI32(26, CausingPlayerId);
        });
  } catch (const std::exception& E) {
    LogHandlerException("CMD_sc_NotifyChannelDestroyed", E);
  }
}

void TVXUDPListener::CMD_sc_NotifyChannelMaxUsersChanged(int32_t ChannelId, int32_t CausingPlayerId) {
  NotifyChannel("CMD_sc_NotifyChannelMaxUsersChanged", CodeMaxUsersChanged, ValueChangedPayload, ChannelId,
                [&](TPacket& Notice, const TChannelRecord& Channel) {
                  Notice.SetI32(24, Channel.Id);
                  Notice.SetU16(28, Channel.MaxUsers);
                  // Follows the 16-bit value directly at byte 30 without padding. It is 0 when the
                  // limit changed because the channel became the default one.
                  Notice.SetI32(30, CausingPlayerId);
                });
}

void TVXUDPListener::CMD_sc_NotifyChannelOrderChanged(int32_t ChannelId, int32_t CausingPlayerId) {
  NotifyChannel("CMD_sc_NotifyChannelOrderChanged", CodeOrderChanged, ValueChangedPayload, ChannelId,
                [&](TPacket& Notice, const TChannelRecord& Channel) {
                  Notice.SetI32(24, Channel.Id);
                  Notice.SetU16(28, Channel.Order);
                  // Same layout as the maximum-users notice, so the code number alone tells the
                  // receiver which value changed.
                  Notice.SetI32(30, CausingPlayerId);
                });
}
