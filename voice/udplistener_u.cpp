/*
 * Runs the event loop of a virtual server's listener thread. Each turn takes one event from the
 * packet buffer, looks up the client record for its player id under both list locks, and then runs
 * mailbox work, dispatches a datagram or removes the client. Handlers share CurrentPacket,
 * CurrentClient and Disconnect, which hold for that one event; a handler asks for removal by
 * setting Disconnect, and HandleEvent acts on it afterwards. Copies for many receivers gather in
 * FanOut and go out in one call. The thread is created waiting, starts its loop after Resume, and
 * leaves it only when the buffer reports bsShutDown.
 */
#include "udplistener_u.h"

#include <exception>

#include "channelobject_u.h"
#include "clientobject_u.h"
#include "datetime_u.h"
#include "listlock_u.h"
#include "mailbox_u.h"
#include "serverrecord_u.h"
#include "serversettings_u.h"

namespace {

constexpr size_t MaxCategoryLength = 99;
constexpr size_t ErrorPacketPayload = 6;  // failed code (2) and failed sequence (4)

// Client-to-server command codes handled here.
constexpr int16_t CodeEnterServer = 5;
constexpr int16_t CodeChannelCreate = 201;
constexpr int16_t CodeChannelChangePassword = 203;
constexpr int16_t CodeChannelChangeProperties = 205;
constexpr int16_t CodeChannelChangeName = 206;
constexpr int16_t CodeChannelChangeTopic = 207;
constexpr int16_t CodeChannelChangeDescription = 208;
constexpr int16_t CodeChannelDestroy = 209;
constexpr int16_t CodeChannelChangeMaxUsers = 210;
constexpr int16_t CodeChannelChangeOrder = 212;
constexpr int16_t CodePlayerQuit = 300;
constexpr int16_t CodePlayerKick = 301;
constexpr int16_t CodePlayerKickFromChannel = 302;
constexpr int16_t CodePlayerChannelSwitch = 303;
constexpr int16_t CodePlayerFlags = 304;
constexpr int16_t CodePlayerRequestVoice = 305;
constexpr int16_t CodePlayerChangeChannelPrivilege = 306;
constexpr int16_t CodePlayerChangePrivilege = 307;
constexpr int16_t CodePlayerRegister = 308;
constexpr int16_t CodePlayerAdminRegister = 310;
constexpr int16_t CodeMutePlayer = 320;
constexpr int16_t CodePlayerMovePlayer = 330;
constexpr int16_t CodePlayerSetUploadBandwidth = 340;
constexpr int16_t CodeBanIp = 324;
constexpr int16_t CodeBanIpPlayer = 325;
constexpr int16_t CodeUnbanIp = 326;
constexpr int16_t CodeConnectionInfo = 400;
constexpr int16_t CodeServerInfo = 405;
constexpr int16_t CodeBanList = 410;
constexpr int16_t CodeSendText = 430;

// Voice routes by the target byte of a client's voice datagram.
constexpr uint8_t RouteChannel = 0;
constexpr uint8_t RouteWhisper = 1;
constexpr uint8_t RouteParentChannel = 2;

}  // namespace

// The thread is started in the constructor body, not in the initializer list, so every member the
// lambda reaches through this is already built.
TVXUDPListener::TVXUDPListener(TServerRecord& Server) : Server(&Server) {
  Thread = std::thread([this] {
    // Created suspended: the body runs once Resume signals (or not at all when never resumed).
    if (StartEvent.WaitFor(-1) != ewSignaled || Terminated.load()) return;
    Execute();
  });
}

// Terminated must be set before the event, otherwise a waiting thread could wake, find it still
// false and enter Execute. A thread already in its loop does not look at Terminated; it ends on
// bsShutDown.
TVXUDPListener::~TVXUDPListener() {
  Terminate();
  StartEvent.SetEvent();
  WaitFor();
}

void TVXUDPListener::Resume() { StartEvent.SetEvent(); }

void TVXUDPListener::WaitFor() {
  // The joinable test lets WaitFor be called more than once, as happens when the owner waits first
  // and the destructor waits again.
  if (Thread.joinable()) Thread.join();
}

void TVXUDPListener::LogText(TLogMessageType Type, TLogDepth Depth, const std::string& Category,
                             const std::string& Text) const {
  LogFormatted(Type, Depth, Category, Text, {});
}

// Text is a format string whose %1, %2 and so on stand for the entries of Args. ServerId stays 0
// until Execute copies it, so a line logged before that starts with "SID: 0". Without a GlobalLog
// the line is dropped.
void TVXUDPListener::LogFormatted(TLogMessageType Type, TLogDepth Depth, const std::string& Category,
                                  const std::string& Text, const TLogArgs& Args) const {
  if (!GlobalLog) return;
  GlobalLog->LogFmt(Type, Depth, Category.substr(0, MaxCategoryLength), "SID: " + std::to_string(ServerId) + " " + Text,
                    Args);
}

// The limit is asked with the bare text, before the count is added, so repeats of a warning still
// compare equal. With LeftOut at 3 the line ends in "(3 more left out in the last minute)".
// Senders without a client record all go under player id 0 and share its allowance.
void TVXUDPListener::LogClientWarning(const std::string& Category, const std::string& Text) {
  uint64_t LeftOut = 0;
  const int32_t PlayerId = CurrentClient ? CurrentClient->PlayerId : 0;
  if (!ClientLogLimit.Admit(PlayerId, Text, TClientLogLimit::TClock::now(), LeftOut)) return;
  LogText(lmtWarning, lmdAll, Category,
          LeftOut == 0 ? Text : Text + " (" + std::to_string(LeftOut) + " more left out in the last minute)");
}

void TVXUDPListener::LogHandlerException(const char* Handler, const std::exception& E) const {
  LogText(lmtError, lmdAll, ListenerCategory,
          std::string(Handler) + " Exception: " + ExceptionClassName(E) + "." + E.what());
}

bool TVXUDPListener::IsPublicServer() const { return (Server->ServerType & stPublicServer) != 0; }

bool TVXUDPListener::IsClanServer() const { return (Server->ServerType & stClanServer) != 0; }

// A failure while loading the channels is logged and the loop starts all the same.
void TVXUDPListener::Execute() {
  ServerId = Server->ServerID;
  StopFlag = false;
  try {
    // The guard ends with the try block, so the channel list is not locked while the loop waits
    // for its first event.
    const TListLock<TChannels> ChannelsGuard(*Server->Channels);
    Server->Channels->DBLoadChannels();
    Server->Channels->SetDefaultChannelMaxUsers(Server->MaxUsers);
  } catch (const std::exception& E) {
    LogHandlerException("Execute", E);
  }
  // The verifier below is given a reference to this object, so it has to exist first.
  if (!FailedLogins) FailedLogins = std::make_unique<TFailedLogins>();
  TClients& Clients = *Server->Clients;
  TCustomPacketBuffer& Buffer = *Server->PacketBuffer;
  // The first callback checks a password against the database; the second posts an external
  // command to the buffer, which brings the loop round to FinishAccountLogins.
  AccountChecks = std::make_unique<TAccountVerifier>(
      *FailedLogins, [&Clients](const std::string& LoginName, const std::string& Password) {
        return Clients.DBValidLogin(LoginName, Password);
      },
      [&Buffer] { Buffer.SignalExternalCommand(); });

  for (;;) {
    // Cleared before the fetch, so a failed or packetless fetch cannot leave the previous datagram
    // in place.
    CurrentPacket.reset();
    try {
      Server->PacketBuffer->GetNextPacket(CurrentPlayerId, CurrentStatus, CurrentPacket);
    } catch (const std::exception& E) {
      LogHandlerException("GetNextPacket", E);
      continue;
    }
    // Tested before StopFlag: once that flag is set, remaining events are fetched and dropped, and
    // this test is what still ends the loop.
    if (CurrentStatus == bsShutDown) break;
    if (StopFlag) continue;
    HandleEvent();
  }
  // The verifier goes first because it refers to FailedLogins, which is released last.
  AccountChecks.reset();
  CurrentPacket.reset();
  FailedLogins.reset();
}

// Both guards last until the function returns, after CurrentClient is cleared, so the raw record
// pointer is never kept beyond the locks that cover it.
void TVXUDPListener::HandleEvent() {
  const TListLock<TClients> ClientsGuard(*Server->Clients);
  const TListLock<TChannels> ChannelsGuard(*Server->Channels);
  try {
    // Null when the sender has no client record, as with a first login datagram; the code below
    // has to allow for that.
    CurrentClient = Server->Clients->GetClientById(static_cast<int32_t>(CurrentPlayerId));
    // Reset for each event, otherwise one client's removal would carry over to the sender of the
    // next event.
    Disconnect = false;
    switch (CurrentStatus) {
      case bsExternalCommand:
        // One status serves two sources, so a wake-up may find no mailbox request; finished
        // account checks are looked for in either case.
        if (ClaimMailboxRequest(*Server)) ProcessExternalCommand();
        // The account checks wake the listener the same way.
        FinishAccountLogins();
        break;
      case bsPacket:
        if (CurrentPacket) DispatchPacket();
        break;
      case bsTimedOut:
      case bsClosed:
        Disconnect = true;
        break;
      default:
        break;
    }
    // Removal frees the client record, so it waits until the handler has returned; a handler may
    // set Disconnect and still use CurrentClient.
    if (Disconnect) HandleDisconnect();
    // Player ids start over only when no connection and no client record is left, since a
    // remaining record could clash with a newly issued id.
    if (Server->PacketBuffer->ConnectionCount() == 0) {
      if (Server->Clients->Clients.Count() > 0)
        LogText(lmtError, lmdAll, ListenerCategory, "unable to reset playerid.");
      else
        Server->Clients->ResetPlayerID();
    }
  } catch (const std::exception& E) {
    LogHandlerException("HandleEvent", E);
  }
  // Placed after the catch so that it also runs when a handler has thrown.
  CurrentPacket.reset();
  CurrentClient = nullptr;
}

void TVXUDPListener::DispatchPacket() {
  TPacket& Packet = *CurrentPacket;
  // Done before the datagram is classified, so voice and even unrecognised datagrams count as
  // activity.
  if (CurrentClient) CurrentClient->LastActivity = Now();

  if (IsVoiceC2SPacket(Packet)) {
    if (!CurrentClient) return;
    // The route methods only collect copies in FanOut; an unknown target byte adds none.
    switch (VoiceC2SHeader(Packet).TargetKind()) {
      case RouteChannel: ProgressVoiceData_SendVoiceDataToChannel(); break;
      case RouteWhisper: ProgressVoiceData_SendVoiceDataWhisper(); break;
      case RouteParentChannel: ProgressVoiceData_SendVoiceDataToParentChannel(); break;
      default: break;
    }
    SendFanOut();
    return;
  }
  if (IsControlPacket(Packet)) {
    // Accepted without a CurrentClient, because the login is what creates one. Other control codes
    // are ignored.
    if (ControlHeader(Packet).Code() == ::CMD_cs_LoginStep1) CMD_cs_LoginStep1();
    return;
  }
  if (!IsCommandPacket(Packet)) return;

  const int16_t Code = CommandHeader(Packet).Code();
  // Command 5 enters the server once: a client that is already in is not let in again.
  if (Code == CodeEnterServer && !(CurrentClient && CurrentClient->LoggedIn)) {
    CMD_cs_LoginStep3();
    // It counts for the flood test of a client that is in now.
    if (CurrentClient && CurrentClient->LoggedIn && !Disconnect) ClientIsSpammer();
    return;
  }
  // A client on its way out (kicked, flood-banned) is no longer present: the commands it sent
  // before it learnt that, still queued here, are dropped rather than carried out past the guard.
  if (!CurrentClient || !IsPresent(*CurrentClient)) return;
  // Tested before the code is looked at, so unknown commands count towards the limit as well.
  if (ClientIsSpammer()) return;
  DispatchCommand(Code);
}

void TVXUDPListener::DispatchCommand(int16_t Code) {
  switch (Code) {
    case CodeChannelCreate: CMD_cs_ChannelCreate(); break;
    case CodeChannelChangePassword: CMD_cs_ChannelChangePassword(); break;
    case CodeChannelChangeProperties: CMD_cs_ChannelChangeProperties(); break;
    case CodeChannelChangeName: CMD_cs_ChannelChangeName(); break;
    case CodeChannelChangeTopic: CMD_cs_ChannelChangeTopic(); break;
    case CodeChannelChangeDescription: CMD_cs_ChannelChangeDescription(); break;
    case CodeChannelDestroy: CMD_cs_ChannelDestroy(); break;
    case CodeChannelChangeMaxUsers: CMD_cs_ChannelChangeMaxUsers(); break;
    case CodeChannelChangeOrder: CMD_cs_ChannelChangeOrder(); break;
    case CodePlayerQuit: CMD_cs_PlayerQuit(); break;
    case CodePlayerKick: CMD_cs_PlayerKick(); break;
    case CodePlayerKickFromChannel: CMD_cs_PlayerKickFromChannel(); break;
    case CodePlayerChannelSwitch: CMD_cs_PlayerChannelSwitch(); break;
    case CodePlayerFlags: CMD_cs_PlayerFlagsChanged(); break;
    case CodePlayerRequestVoice: CMD_cs_PlayerRequestVoice(); break;
    case CodePlayerChangeChannelPrivilege: CMD_cs_PlayerChangeChannelPrivilege(); break;
    case CodePlayerChangePrivilege: CMD_cs_PlayerChangePrivilege(); break;
    case CodePlayerRegister: CMD_cs_PlayerRegister(); break;
    case CodePlayerAdminRegister: CMD_cs_PlayerAdminRegister(); break;
    case CodeMutePlayer: CMD_cs_PlayerMutePlayer(); break;
    case CodePlayerMovePlayer: CMD_cs_PlayerMovePlayer(); break;
    case CodePlayerSetUploadBandwidth: CMD_cs_PlayerSetUploadBandwidth(); break;
    case CodeBanIp: CMD_cs_PlayerBanIp(); break;
    case CodeBanIpPlayer: CMD_cs_PlayerBanIpPlayer(); break;
    case CodeUnbanIp: CMD_cs_PlayerUnbanIp(); break;
    case CodeConnectionInfo: CMD_cs_InfoRequestPlayerConnectionInfoOnId(); break;
    case CodeServerInfo: CMD_cs_InfoRequestServerInfo(); break;
    case CodeBanList: CMD_cs_InfoRequestBanIpList(); break;
    case CodeSendText: CMD_cs_InfoSendText(); break;
    // Commands without a handler yet do nothing, like every unknown code.
    default: break;
  }
}

// The log lines need the client record, so they come before RemovePlayer frees it. They have their
// own try block so that a failed log line cannot prevent the removal. A registered server admin
// can produce two lines, one in each category.
void TVXUDPListener::HandleDisconnect() {
  try {
    if (const TClientRecord* Client = CurrentClient) {
      const bool Registered = (Client->ServerFlags & sfRegistered) != 0;
      if (Registered && LogSwitchSettings.access_r.Get())
        LogFormatted(lmtAll, lmdInfo, "AccessLog", "client disconnected. [Nick: %1, LoginName: %2, DBID: %3]",
                     {Client->Nickname.str(), Client->LoginName.str(), static_cast<long long>(Client->DBId)});
      else if (!Registered && LogSwitchSettings.access_u.Get())
        LogFormatted(lmtAll, lmdInfo, "AccessLog", "client disconnected. [Nick: %1]", {Client->Nickname.str()});
      if (LogSwitchSettings.sa.Get() && (Client->ServerFlags & sfServerAdmin))
        LogFormatted(lmtAll, lmdInfo, "SALog", "serveradmin disconnected [Nick: %1, LoginName: %2]",
                     {Client->Nickname.str(), Client->LoginName.str()});
    }
  } catch (const std::exception& E) {
    LogHandlerException("HandleDisconnect", E);
  }
  // Goes by the id, not by CurrentClient, so a connection that never got a client record is
  // cleaned up too.
  RemovePlayer(static_cast<int32_t>(CurrentPlayerId));
}

// Works in two guarded stages: the client record first, then whatever else is kept under the id.
// The second stage runs even if there was no record or the first one threw.
void TVXUDPListener::RemovePlayer(int32_t PlayerId) {
  try {
    if (TClientRecord* Client = Server->Clients->GetClientById(PlayerId)) {
      Server->Channels->ClientLeftChannel(Server->Channels->GetChannelById(Client->ChannelId), Client);
      // The notice is given only the player id, so it goes out while the record is still in the
      // client list.
      CMD_sc_NotifyPlayerLeftScope(PlayerId, LeftReasonQuit, 0, "");
      Server->Clients->DeleteClient(Client);
      // The player removed need not be the one whose event is being handled. If it is, the pointer
      // is cleared before the record is freed, and later code sees null instead of a dangling
      // pointer.
      if (CurrentClient == Client) CurrentClient = nullptr;
      FreeAndClearClient(Client);
    }
  } catch (const std::exception& E) {
    LogHandlerException("HandleDisconnect", E);
  }
  try {
    Server->Channels->ClearChannelClientLists(PlayerId);
    Server->Channels->ClearChannelAttribs(PlayerId);
    Server->PacketBuffer->RemoveConnection(static_cast<uint32_t>(PlayerId));
    LoginRepeats.Forget(static_cast<uint32_t>(PlayerId));
    // Comes last, because a channel can count as empty only after the player has been taken out of
    // the channel lists.
    ClearChannelUp(-1);
  } catch (const std::exception& E) {
    LogHandlerException("HandleDisconnect", E);
  }
}

void TVXUDPListener::RequireRequestSize(size_t Size) const {
  // The same failure as a field read beyond the end.
  if (!CurrentPacket || CurrentPacket->Size() < Size) throw EPacket("Packet too short");
}

// CurrentPacket must hold a command datagram here; its code and sequence number are read without a
// check.
void TVXUDPListener::RefuseRequest(int32_t ErrorCode) {
  const TCommandHeader Header = CommandHeader(*CurrentPacket);
  CMD_sc_ErrorPacket(static_cast<int16_t>(ErrorCode), Header.Code(), Header.Sequence());
}

bool TVXUDPListener::IsPresent(const TClientRecord& Client) { return Client.LoggedIn && !Client.Disconnecting; }

std::unique_ptr<TPacket> TVXUDPListener::NewCommandTo(const TClientRecord& Receiver, int16_t Code,
                                                      size_t PayloadSize) {
  return NewCommandPacket(Code, static_cast<uint32_t>(Receiver.SessionKey), static_cast<uint32_t>(Receiver.PlayerId),
                          PayloadSize);
}

void TVXUDPListener::SendTo(std::unique_ptr<TPacket> Datagram, bool CloseAfter) {
  try {
    Server->PacketBuffer->SendPacket(std::move(Datagram), CloseAfter);
  } catch (const std::exception& E) {
    // One receiver whose queue is full must not cost the others their copy.
    LogHandlerException("SendPacket", E);
  }
}

// Sends everything in FanOut, including copies queued before the caller added its own.
void TVXUDPListener::SendFanOut() {
  Server->PacketBuffer->SendPackets(FanOut, [this](const std::exception& E) { LogHandlerException("SendPacket", E); });
}

// Admit is asked before a packet is built, so rejected clients cost no allocation. Fill receives a
// packet already addressed to its receiver and writes only the payload.
void TVXUDPListener::NotifyEach(int16_t Code, size_t PayloadSize,
                                const std::function<bool(const TClientRecord&)>& Admit,
                                const std::function<void(TPacket&)>& Fill) {
  TMultiList<TClientRecord>& Clients = Server->Clients->Clients;
  try {
    for (int I = 0; I < Clients.Count(); ++I) {
      const TClientRecord& Receiver = *Clients.Items(I);
      if (!Admit(Receiver)) continue;
      auto Notice = NewCommandTo(Receiver, Code, PayloadSize);
      Fill(*Notice);
      FanOut.push_back(std::move(Notice));
    }
  } catch (...) {
    // The copies made so far still go out, as they did one by one.
    SendFanOut();
    // Rethrown so that the calling handler still learns of the failure after the finished copies
    // have gone out.
    throw;
  }
  SendFanOut();
}

// ErrorCode becomes the command code of the reply itself, while the payload names the request that
// failed. Refusing command 205 with sequence 17 puts 205 in bytes 24 and 25 and 17 in bytes 26 to
// 29. Without a current client there is no one to address, so nothing is sent.
void TVXUDPListener::CMD_sc_ErrorPacket(int16_t ErrorCode, int16_t FailedCode, uint32_t FailedSequence) {
  try {
    if (!CurrentClient) return;
    auto Reply = NewCommandTo(*CurrentClient, ErrorCode, ErrorPacketPayload);
    Reply->SetI16(24, FailedCode);
    Reply->SetU32(26, FailedSequence);
    SendTo(std::move(Reply), false);
  } catch (const std::exception& E) {
    LogHandlerException("CMD_sc_ErrorPacket", E);
  }
}
