// The login handshake: the login request (control code 3) answered by the login reply (4), then
// the command to enter the server (5) answered by the channel list (6), the player list (7) and
// the end of login (8). The client's acknowledgement of 8 establishes its connection.
#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>

#include "badnames_u.h"
#include "channelobject_u.h"
#include "clientobject_u.h"
#include "ipbans_u.h"
#include "serverfunctions_u.h"
#include "serverpaths_u.h"
#include "serverprivileges_u.h"
#include "serverrecord_u.h"
#include "serversettings_u.h"
#include "storage_functions.h"
#include "udplistener_u.h"
#include "wiretext_u.h"

namespace {

// Exact size: a login request of another length is refused as an unsupported version, and
// ReadLoginFields relies on the full length.
constexpr size_t LoginRequestSize = 180;
constexpr size_t LoginReplySize = 436;
constexpr size_t EnterServerSize = 120;
// Leaves 468 - 28 = 440 bytes after the entry count, which is 44 bytes for each of the 10 players.
constexpr size_t PlayerListSize = 468;
constexpr size_t EndOfLoginSize = 280;
// Tested after a channel is appended, so a list can exceed it by part of one entry: at 470 bytes
// it stays open and takes another channel.
constexpr size_t ChannelListFlushSize = 472;
constexpr int PlayersPerList = 10;

constexpr int16_t CodeChannelList = 6;
constexpr int16_t CodePlayerList = 7;

// Login results.
constexpr int32_t LoginAccepted = 1;
// Refusals are negative. JudgeLogin uses 0 for "no objection so far", and that value is never
// sent.
constexpr int32_t LoginBad = -1;
constexpr int32_t LoginServerFull = -2;
constexpr int32_t LoginNickInUse = -4;
constexpr int32_t LoginVersionRefused = -5;
constexpr int32_t LoginBanned = -6;
constexpr int32_t LoginNameInUse = -7;
constexpr int32_t LoginWrongAccount = -21;

// Offsets of the login reply.
constexpr size_t RepServerName = 20, RepPlatform = 50, RepVersion = 80, RepResult = 88, RepCodecs = 92,
                 RepServerType = 100, RepPrivileges = 102, RepMaxClients = 168, RepSessionKey = 172,
                 RepPlayerId = 176, RepMessage = 180;
// Offsets of the command to enter the server.
constexpr size_t EnterSwitch = 25, EnterChannel = 26, EnterSubChannel = 56, EnterPassword = 86, EnterBandwidth = 116;

// Serves the access log; the client itself gets the number. A code without a case, such as
// LoginWrongAccount, gives an empty reason.
const char* ReasonText(int32_t Result) {
  switch (Result) {
    case LoginBad: return "Bad Login";
    case LoginServerFull: return "Server Full";
    case -3: return "No Anonymous allowed";
    case LoginNickInUse: return "NickName in use";
    case LoginVersionRefused: return "Client Version not supported";
    case LoginBanned: return "Client is banned";
    case LoginNameInUse: return "LoginName in use";
    default: return "";
  }
}

// The cut to the maximum length comes after the removal, so removed characters do not use up any
// of it.
std::string WithoutControlCharacters(const std::string& Text) {
  std::string Clean;
  for (const char C : Text)
    if (C != '\0' && C != '\t' && C != '\n' && C != '\r') Clean += C;
  return Clean.substr(0, ShortTextMaxLength);
}

// Changes ASCII letters only; other bytes, such as accented letters, pass through as they are.
std::string LowerCase(std::string Text) {
  for (char& C : Text)
    if (C >= 'A' && C <= 'Z') C = static_cast<char>(C + 32);
  return Text;
}

// The 436-byte login reply; the caller fills the server information of an accepted one.
std::unique_ptr<TPacket> NewLoginReply(int32_t PlayerId, int32_t SessionKey, int32_t Result, const std::string& Text) {
  // The size passed is that of the body, so the control header is subtracted from the 436 bytes.
  // The message field fills the last 436 - 180 = 256.
  auto Reply = NewControlPacket(CMD_sc_LoginStep2, 0, static_cast<uint32_t>(PlayerId), LoginReplySize - ControlHeaderSize);
  Reply->SetI32(RepResult, Result);
  Reply->SetI32(RepSessionKey, SessionKey);
  Reply->SetI32(RepPlayerId, PlayerId);
  WriteLongTextField(*Reply, RepMessage, Text);
  return Reply;
}

std::string VersionArg(const TClientRecord& Client, size_t I) { return std::to_string(Client.Version[I]); }

// Only a client whose account login was checked holds its login name: a name merely typed into
// an anonymous login must not lock the account's owner out as "LoginName in use".
bool AccountInUse(const TClients& Clients, const std::string& LoginName) {
  if (LoginName.empty()) return false;
  for (int I = 0; I < Clients.Clients.Count(); ++I) {
    const TClientRecord* Other = Clients.Clients.Items(I);
    if ((Other->ServerFlags & sfRegistered) && Other->LoginName == LoginName) return true;
  }
  return false;
}

}  // namespace

// Sorts a login request before any client record is made. A repeat is answered from memory, a
// blocked address or wrong size is refused early, and the rest goes to JudgeLogin, either at once
// or after the account check. The repeat test comes before the guard, so a client that lost its
// reply still gets it when its address has meanwhile used up its attempts.
void TVXUDPListener::CMD_cs_LoginStep1() {
  try {
    TPacket& Request = *CurrentPacket;
    const std::string IP = Request.PeerIP;
    TClients& Clients = *Server->Clients;

    FailedLogins->PurgeLoginAttempts();
    const TLoginRequestDigest Digest = DigestLoginRequest(Request);
    // The client's own repeat, sent because the reply was lost: the same reply again.
    std::unique_ptr<TPacket> Reply;
    if (const uint32_t PlayerId = LoginRepeats.FindRepeat(Request, Digest, Reply)) {
      const TClientRecord* Accepted = Clients.GetClientById(static_cast<int32_t>(PlayerId));
      // The kept reply is valid only while the accepted client is still in the list and has not
      // finished its login. Otherwise the entry is stale; it is dropped and the request is judged
      // as a new login.
      if (Accepted && !Accepted->LoggedIn) {
        Server->PacketBuffer->NoteLoginRepeat(PlayerId);
        SendTo(std::move(Reply), false);
        return;
      }
      LoginRepeats.Forget(PlayerId);
    }
    if (RefusedByLoginGuard()) return;
    if (Request.Size() != LoginRequestSize) {
      RefuseLoginEarly(LoginVersionRefused, "");
      return;
    }
    TLoginFields Fields = ReadLoginFields(Request);
    // Also true for a request with a refused version or bad texts, and for a registered login with
    // an empty name. These need no account lookup and are judged here without an account.
    if (!Fields.NeedsAccountCheck()) {
      JudgeLogin(Fields, Digest, nullptr);
      return;
    }
    // Completed in FinishAccountLogins; a request beyond the bounded queue is dropped and sent
    // again by the client.
    AccountChecks->Submit(std::move(CurrentPacket), std::move(Fields), Digest);
  } catch (const std::exception& E) {
    LogHandlerException("CMD_cs_LoginStep1", E);
  }
}

// Takes up the logins that CMD_cs_LoginStep1 handed to the account check. The kept request becomes
// CurrentPacket again, because the judging and refusing methods read address and port from there.
void TVXUDPListener::FinishAccountLogins() {
  for (TAccountCheck& Check : AccountChecks->TakeFinished()) {
    CurrentPacket = std::move(Check.Request);
    CurrentClient = nullptr;
    if (Check.Blocked) {
      // Has its own handler so that one failed refusal does not end the loop and lose the other
      // finished checks; JudgeLogin catches its exceptions itself.
      try {
        RefuseBannedLogin();
      } catch (const std::exception& E) {
        LogHandlerException("CMD_cs_LoginStep1", E);
      }
      continue;
    }
    JudgeLogin(Check.Fields, Check.Digest, Check.Account.get());
  }
  // The last request must not stay behind as the current packet once its login is settled.
  CurrentPacket.reset();
}

bool TVXUDPListener::RefusedByLoginGuard() {
  const std::string IP = CurrentPacket->PeerIP;
  if (!FailedLogins->LoginAttemptsExceeded(IP)) return false;
  // An attempt made while blocked counts as a further failure.
  FailedLogins->CountFailedLogin(IP);
  RefuseBannedLogin();
  return true;
}

void TVXUDPListener::RefuseBannedLogin() {
  FailedLogins->MarkBanned(CurrentPacket->PeerIP);
  RefuseLoginEarly(LoginBanned, "Your IP has been banned for 10 Minutes!");
}

// Refuses without a client record. The reply still needs a player id, a session key and a
// connection to go out on, so these are created first.
void TVXUDPListener::RefuseLoginEarly(int32_t Result, const std::string& Text) {
  const TPacket& Request = *CurrentPacket;
  TClients& Clients = *Server->Clients;
  const int32_t SessionKey = Clients.GetNewConnectionID();
  const int32_t PlayerId = Clients.GetNewPlayerID();
  Server->PacketBuffer->AddConnection(static_cast<uint32_t>(PlayerId), static_cast<uint32_t>(SessionKey),
                                      Request.PeerIP, Request.PeerPort, 1, Request.LocalIP);
  SendTo(NewLoginReply(PlayerId, SessionKey, Result, Text), true);
}

// Judges in two stages. The first gathers objections into Result, where a later test overrides an
// earlier one, and refuses with a reply that lacks the server information. The second tests
// capacity and nickname and answers with the full reply. A null Account means a failed check only
// if Fields.NeedsAccountCheck() is true; otherwise no check was made.
void TVXUDPListener::JudgeLogin(const TLoginFields& Fields, const TLoginRequestDigest& Digest,
                                const TClientRecord* Account) {
  // Declared outside the try so that the handler can free a half-built record. This method owns
  // the record until AddClient has taken it.
  TClientRecord* Client = nullptr;
  try {
    TPacket& Request = *CurrentPacket;
    const std::string IP = Request.PeerIP;
    TClients& Clients = *Server->Clients;

    Client = NewClient();
    if (!Client) return;
    Client->SessionKey = Clients.GetNewConnectionID();
    Client->Platform = Fields.Platform;
    Client->OS = Fields.OS;
    for (size_t I = 0; I < 4; ++I) Client->Version[I] = Fields.Version[I];
    Client->LoggedIn = false;

    int32_t Result = 0;
    std::string RefusalText;
    if (!Fields.VersionValid()) Result = LoginVersionRefused;
    // Overrides the version refusal: a request with both an old version and an over-long text gets
    // -1, not -5.
    if (!Fields.TextsValid) Result = LoginBad;
    if (Fields.VersionValid() && Fields.TextsValid) {
      Client->LoginName = Fields.LoginName;
      // The password is only compared here; the record keeps no clear text of it.
      Client->Nickname = WithoutControlCharacters(Fields.Nickname);
      Client->LastActivity = Now();
      Client->LoginTime = Client->LastActivity;
      // In no channel until CMD_cs_LoginStep3 has chosen one.
      Client->ChannelId = -1;
      Client->ChannelFlags = 0;
      Client->ServerFlags = 0;
      Client->PlayerFlags = 0;
      if (Fields.NeedsAccountCheck()) {
        if (Account) {
          // sfRegistered marks a checked account from here on: it spares the server password below
          // and makes AccountInUse find this client later. The right to register is taken away, as
          // the client already has an account.
          Client->ServerFlags = static_cast<uint16_t>((Account->ServerFlags | sfRegistered) & ~sfMayRegister);
          Client->Created = Account->Created;
          Client->DBId = Account->DBId;
          Client->Password = Account->Password;  // the stored hash
        } else {
          Result = LoginWrongAccount;  // counted, or cleared when right, by the check's guess
        }
      }
      // Asked only when nothing else is wrong, so a failed account check keeps its own code.
      if (Result == 0 && AccountInUse(Clients, Fields.LoginName)) Result = LoginNameInUse;
      // The guest name replaces the nickname before the character, duplicate and bad name tests,
      // so these see the final name.
      if (Fields.AutoNick != 0) Client->Nickname = GetGuestPlayerName(Client->Nickname);
    }
    const std::string& LoginPassword = Fields.LoginPassword;
    Client->PlayerId = Clients.GetNewPlayerID();
    // The connection must exist before any reply, a refusal included, can be sent to this player
    // id.
    Server->PacketBuffer->AddConnection(static_cast<uint32_t>(Client->PlayerId), static_cast<uint32_t>(Client->SessionKey),
                                        IP, Request.PeerPort, 1, Request.LocalIP);
    // Taken from the checked flags, not from the requested login kind. A login whose account check
    // failed therefore counts as unregistered and is also held to the server password: with a
    // wrong one, -21 becomes -1.
    const bool Registered = (Client->ServerFlags & sfRegistered) != 0;
    const std::string ServerPassword = Server->Password.str();
    if (!Registered && !ServerPassword.empty() && LoginPassword != ServerPassword) Result = LoginBad;
    const std::string Invalid = CheckClientNameChars(Client->Nickname);
    if (!Invalid.empty()) {
      Result = LoginBad;
      RefusalText = "Your nickname contains the following invalid characters \"" + Invalid + "\".";
    }
    // Must run before the lock below is taken: it locks BansLock itself, and a std::mutex must not
    // be locked twice by one thread.
    DBRemoveOldBans();
    {
      std::string Remaining;
      const std::lock_guard<std::mutex> BansGuard(Server->BansLock);
      // The last test of this stage, so a ban hides every other reason. A ban that reports no
      // remaining time is refused without a text.
      if (IsBanned(IP, Server->Bans.get(), Remaining)) {
        Result = LoginBanned;
        RefusalText = Remaining.empty() ? ""
                                        : "You have been timebanned from this server, you may connect in " + Remaining;
      }
    }

    // Only logins with a checked account are logged here, when either access switch is on.
    if (Result != 0) {
      if (Registered && (LogSwitchSettings.access_r.Get() || LogSwitchSettings.access_u.Get()))
        LogFormatted(lmtAll, lmdInfo, "AccessLog",
                     "client disconnected, reason %1 [IP: %2, Nick: %3, LoginName: %4, Version: %5.%6.%7.%8]",
                     {std::string(ReasonText(Result)), IP, Client->Nickname.str(), Client->LoginName.str(),
                      VersionArg(*Client, 0), VersionArg(*Client, 1), VersionArg(*Client, 2), VersionArg(*Client, 3)});
      SendTo(NewLoginReply(Client->PlayerId, Client->SessionKey, Result, RefusalText), true);
      FreeAndClearClient(Client);
      return;
    }

    // The newcomer is not in the list yet: with MaxUsers 10, nine listed clients let it in and ten
    // do not.
    if (Clients.Clients.Count() >= Server->MaxUsers) Result = LoginServerFull;
    if (Result == 0 && Fields.LoginKind == LoginKindAnonymous && !ServerPassword.empty() && LoginPassword != ServerPassword)
      Result = LoginBad;
    // Still provisional, as the nickname tests below can turn it into a refusal. They also
    // override "server full".
    if (Result == 0) Result = LoginAccepted;
    // Works only before AddClient, since the client would otherwise find its own nickname.
    if (Clients.GetClientByNickName(Client->Nickname)) Result = LoginNickInUse;
    // Used for the tests only; the record keeps the nickname untrimmed.
    const std::string Trimmed = TrimText(Client->Nickname);
    if (Trimmed.empty()) Result = LoginBad;
    if (BadNames && BadNames->Contains(LowerCase(Trimmed))) Result = LoginBad;

    // Refusals of this stage carry the server information too, but not the welcome message.
    auto Reply = NewServerLoginReply(*Client, Result);

    if (Result != LoginAccepted) {
      SendTo(std::move(Reply), true);
      FreeAndClearClient(Client);
      return;
    }
    // Must come before the send, which moves the reply away and leaves the pointer null.
    LoginRepeats.Remember(static_cast<uint32_t>(Client->PlayerId), Request, Digest, *Reply);
    SendTo(std::move(Reply), false);
    // If this fails, the remembered login does no harm to a repeat: CMD_cs_LoginStep1 finds no
    // client for its id, forgets it and judges the request anew.
    if (!Clients.AddClient(Client)) {
      FreeAndClearClient(Client);
      return;
    }
    TClientRecord& Added = *Client;
    // The list holds the record now. Without this, an exception while logging would make the
    // handler free a client that is still listed.
    Client = nullptr;
    // With access_r off and access_u on, a registered client is logged by the second form, without
    // its login name.
    if (Registered && LogSwitchSettings.access_r.Get())
      LogFormatted(lmtAll, lmdInfo, "AccessLog",
                   "client connected [IP: %1, Nick: %2, LoginName: %3, DBID: %4, Version: %5.%6.%7.%8]",
                   {IP, Added.Nickname.str(), Added.LoginName.str(), static_cast<long long>(Added.DBId),
                    VersionArg(Added, 0), VersionArg(Added, 1), VersionArg(Added, 2), VersionArg(Added, 3)});
    else if (LogSwitchSettings.access_u.Get())
      LogFormatted(lmtAll, lmdInfo, "AccessLog", "client connected [IP: %1, Nick: %2, Version: %3.%4.%5.%6]",
                   {IP, Added.Nickname.str(), VersionArg(Added, 0), VersionArg(Added, 1), VersionArg(Added, 2),
                    VersionArg(Added, 3)});
  } catch (const std::exception& E) {
    FreeAndClearClient(Client);
    LogHandlerException("CMD_cs_LoginStep1", E);
  }
}

std::unique_ptr<TPacket> TVXUDPListener::NewServerLoginReply(const TClientRecord& Client, int32_t Result) const {
  auto Reply = NewLoginReply(Client.PlayerId, Client.SessionKey, Result,
                             Result == LoginAccepted ? Server->WelcomeMessage.str() : "");
  WriteShortTextField(*Reply, RepServerName, Server->Name);
  WriteShortTextField(*Reply, RepPlatform, Server->Platform);
  // Four 16-bit numbers at 80, 82, 84 and 86, ending right before the result at 88.
  for (size_t I = 0; I < 4; ++I) Reply->SetU16(RepVersion + 2 * I, Server->Version[I]);
  Reply->SetU32(RepCodecs, CodecMaskOf(Server->Codecs));
  Reply->SetU16(RepServerType, Server->ServerType);
  // There is room for 168 - 102 = 66 bytes; a larger TServerPrivileges would run into the client
  // limit that follows.
  std::memcpy(Reply->Memory() + RepPrivileges, Server->Privileges.data(), sizeof(TServerPrivileges));
  Reply->SetU32(RepMaxClients, Server->MaxUsers);
  return Reply;
}

// Looks up the wanted channel and falls back to the default one when it is not found, needs a
// privilege the client lacks, or refuses the join. The default channel is returned even if its own
// join check fails, so the result is null only when there is no default channel.
TChannelRecord* TVXUDPListener::ChooseLoginChannel(const std::string& ChannelName, const std::string& SubChannelName,
                                                   const std::string& Password) {
  TChannels& Channels = *Server->Channels;
  TChannelRecord* Default = Channels.GetDefaultChannelAsPointer();
  TChannelRecord* Chosen = nullptr;
  if (!ChannelName.empty()) {
    // Parent -1 stands for the top level. A subchannel is searched only under the channel named
    // with it; if it is not there, the default channel is taken and not the parent. A subchannel
    // name without a channel name is ignored.
    TChannelRecord* Top = Channels.ExistsChannelName(ChannelName, -1);
    if (SubChannelName.empty())
      Chosen = Top;
    else if (Top)
      Chosen = Channels.ExistsChannelName(SubChannelName, Top->Id);
  }
  if (!Chosen) Chosen = Default;
  if (Chosen && Chosen != Default && Chosen->IsRegistered() &&
      !HasPrivilege(CurrentClient, upChannelJoinRegisterred, Server->Privileges))
    Chosen = Default;
  if (Chosen && CheckChannelJoin(Chosen->Id, Password) != 0) Chosen = Default;
  return Chosen;
}

// Puts the accepted client into a channel and sends it the state of the server. A request without
// a client, a switch request the server does not allow, or the lack of a channel sets Disconnect;
// a wrong size is ignored without an answer.
void TVXUDPListener::CMD_cs_LoginStep3() {
  try {
    if (!CurrentClient) {
      Disconnect = true;
      return;
    }
    // Its command 5 shows that the client has its login reply.
    LoginRepeats.Forget(CurrentPlayerId);
    TPacket& Request = *CurrentPacket;
    if (Request.Size() != EnterServerSize) return;
    TClientRecord& Client = *CurrentClient;
    Client.SwitchRequest = Request.U8(EnterSwitch) == 1;
    if (Client.SwitchRequest && !Server->LoginSwitch) {
      Disconnect = true;
      return;
    }
    // Over-long texts are taken cut to their 29 characters: a wrong name only leads to the
    // default channel, a wrong password to a refused join.
    std::string ChannelName, SubChannelName, Password;
    // The three fields lie 30 bytes apart, at 26, 56 and 86: a length byte and 29 characters each.
    ReadShortTextField(Request, EnterChannel, ChannelName);
    ReadShortTextField(Request, EnterSubChannel, SubChannelName);
    ReadShortTextField(Request, EnterPassword, Password);
    TChannelRecord* Channel = ChooseLoginChannel(ChannelName, SubChannelName, Password);
    if (!Channel) {
      Disconnect = true;
      return;
    }
    // Channel, flags and privileges are set before the lists go out, because the player list can
    // contain the newcomer's own entry.
    Server->Channels->ClientJoinedChannel(Channel, &Client);
    Client.ChannelId = Channel->Id;
    SetPlayerChannelFlagsAndPrivileges(Channel, &Client);

    const uint32_t Bandwidth = Request.U32(EnterBandwidth);
    // The record holds a signed 32-bit value, so a request of 4294967295 is stored as 2147483647.
    // The packet buffer gets the full number in 64 bits.
    Client.UploadBandwidth = static_cast<int32_t>(std::min<uint32_t>(Bandwidth, std::numeric_limits<int32_t>::max()));
    Server->PacketBuffer->SetConnectionBandwidth(static_cast<uint32_t>(Client.PlayerId), static_cast<int64_t>(Bandwidth));

    // The order matters: channels, then players, then the end, which sets LoggedIn. Each step
    // catches its own standard exceptions, so a failed list does not keep the next step from
    // running.
    CMD_sc_LoginStep4();
    CMD_sc_LoginStep5();
    CMD_sc_LoginStep6();
  } catch (const std::exception& E) {
    LogHandlerException("CMD_cs_LoginStep3", E);
  }
}

void TVXUDPListener::CMD_sc_LoginStep4() {
  try {
    const TClientRecord& Client = *CurrentClient;
    std::unique_ptr<TPacket> List;
    uint32_t Entries = 0;
    // The count is known only now and is written in front of the entries. The send leaves List
    // null, which makes the next channel start a new packet.
    auto Flush = [&] {
      List->SetU32(24, Entries);
      SendTo(std::move(List), false);
      Entries = 0;
    };
    TMultiList<TChannelRecord>& Channels = Server->Channels->Channels;
    for (int I = 0; I < Channels.Count(); ++I) {
      const TChannelRecord& Channel = *Channels.Items(I);
      // Created on demand, with a body of just the 4-byte count; without channels nothing is sent.
      if (!List) List = NewCommandTo(Client, CodeChannelList, 4);
      TPacket& P = *List;
      P.Seek(0, TPacketMemoryStream::soEnd);
      const size_t At = P.Size();
      // Makes room for the 16 fixed bytes of the entry. They are written by offset, so the
      // position is then moved to the end for the three texts.
      P.SetSize(At + 16);
      P.SetI32(At, Channel.Id);
      P.SetU16(At + 4, Channel.Flags);
      P.SetU16(At + 6, Channel.Codec);
      P.SetI32(At + 8, Channel.ParentId);
      P.SetU16(At + 12, Channel.Order);
      P.SetU16(At + 14, Channel.MaxUsers);
      P.Seek(0, TPacketMemoryStream::soEnd);
      WriteNullTerminatedString(P, Channel.Name);
      WriteNullTerminatedString(P, Channel.Topic);
      WriteNullTerminatedString(P, Channel.Description);
      ++Entries;
      // Checked between entries, so a channel is never split over two packets.
      if (P.Size() > ChannelListFlushSize) Flush();
    }
    if (List && Entries > 0) Flush();
  } catch (const std::exception& E) {
    LogHandlerException("CMD_sc_LoginStep4", E);
  }
}

// Sends the players in packets of fixed size, so 23 visible players go out as lists of 10, 10 and
// 3. The count tells how many slots of the last one are in use.
void TVXUDPListener::CMD_sc_LoginStep5() {
  try {
    const TClientRecord& Client = *CurrentClient;
    std::unique_ptr<TPacket> List;
    uint32_t Entries = 0;
    auto Flush = [&] {
      List->SetU32(24, Entries);
      SendTo(std::move(List), false);
      Entries = 0;
    };
    TMultiList<TClientRecord>& Clients = Server->Clients->Clients;
    for (int I = 0; I < Clients.Count(); ++I) {
      const TClientRecord* Other = Clients.Items(I);
      // The newcomer itself is not in yet; others who are leaving or not yet in would be ghosts.
      if (Other != &Client && !IsPresent(*Other)) continue;
      if (!IsInScope(&Client, Other)) continue;
      if (!List) List = NewCommandTo(Client, CodePlayerList, PlayerListSize - CommandHeaderSize);
      // Entries is still the number of earlier entries here, so the first player lands at 28,
      // right behind the count.
      WritePlayerEntry(*List, 28 + PlayerEntrySize * Entries, *Other);
      if (++Entries == PlayersPerList) Flush();
    }
    if (List && Entries > 0) Flush();
  } catch (const std::exception& E) {
    LogHandlerException("CMD_sc_LoginStep5", E);
  }
}

// Ends the login: sends the last packet, announces the newcomer, settles its admin flag and marks
// it as logged in.
void TVXUDPListener::CMD_sc_LoginStep6() {
  try {
    TClientRecord& Client = *CurrentClient;
    // The leading :: selects the global command code; inside the class the bare name means this
    // method.
    auto End = NewCommandTo(Client, ::CMD_sc_LoginStep6, EndOfLoginSize - CommandHeaderSize);
    WriteLongTextField(*End, CommandHeaderSize, ISPSettings.GFXURL.Get());
    const std::string ISPLink = TrimText(WebPostSettings.ISPLinkURL.Get());
    // Goes behind the fixed 280 bytes, so the packet is longer only when a link is set.
    if (!ISPLink.empty()) AppendNullText(*End, ISPLink);
    SendTo(std::move(End), false);

    CMD_sc_NotifyPlayerEnteredScope(Client.PlayerId);
    ++Server->LoginCount;
    const std::string IP = CurrentPacket->PeerIP;
    if (LogSwitchSettings.sa.Get() && (Client.ServerFlags & sfServerAdmin))
      LogFormatted(lmtAll, lmdInfo, "SALog", "serveradmin connected [IP: %1, Nick: %2, LoginName: %3]",
                   {IP, Client.Nickname.str(), Client.LoginName.str()});
    // Server admin rights are kept only with a registered account. The flag is cleared before the
    // change is announced, and after the newcomer itself was announced.
    if ((Client.ServerFlags & sfServerAdmin) && !(Client.ServerFlags & sfRegistered)) {
      LogFormatted(lmtAll, lmdInfo, "SALog",
                   "unregistered serveradmin connected [IP: %1, Nick: %2, LoginName: %3] right auto revoked",
                   {IP, Client.Nickname.str(), Client.LoginName.str()});
      Client.ServerFlags &= static_cast<uint16_t>(~sfServerAdmin);
      // Action 3: revoked by the server itself; privilege 0: server admin.
      CMD_sc_NotifyPlayerPrivilegesChanged(Client.PlayerId, 0, 3, 0);
    }
    if ((Client.ServerFlags & sfRegistered) && Client.DBId > 0)
      StampLastOnline(*Server->Storage, Server->ServerID, SQLDir, Client.DBId, ListenerCategory,
                      "SID: " + std::to_string(ServerId) + " ");
    // Set last. Until then ClientIsSpammer does not count this client's commands, and an exception
    // above leaves it not logged in.
    Client.LoggedIn = true;
  } catch (const std::exception& E) {
    LogHandlerException("CMD_sc_LoginStep6", E);
  }
}
