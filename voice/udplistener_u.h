// The one thread per virtual server that acts on what clients send: it takes received datagrams
// and events from the packet buffer, runs the login handshake, relays voice, dispatches client
// commands, removes clients whose connections ended, and tells the players in scope about
// arrivals and departures.
//
// While a virtual server runs, this thread is the only one that changes its channels and clients
// (the stop sequence aside). For every event it holds the client-list lock and then the
// channel-list lock, in this order, for the whole handling; the packet buffer's connection-list
// lock is taken only inside the buffer's own calls. Account passwords are verified by the worker of
// AccountChecks (accountcheck_u.h), which wakes this thread like a mailbox command does. Handlers are methods without arguments: they
// work on CurrentPacket, CurrentClient and CurrentPlayerId and may set Disconnect. The handlers
// live in several sources by area: the login (loginhandshake_u.cpp), the voice relay
// (voicerelay_u.cpp), the channel rights and visibility routines (channelrights_u.cpp), the
// arrival and departure notices (playernotify_u.cpp), the channel commands
// (channelcommands_u.cpp), the moves and kicks of players (playermoves_u.cpp), the player flags,
// privileges, registration and mute list (playerflags_u.cpp), the command mailbox
// (mailboxexec_u.cpp), the flood test (floodguard_u.cpp), the text messages and information
// requests (textmessages_u.cpp) and the ban commands (bancommands_u.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PacketBuffers.h"
#include "clientloglimit_u.h"
#include "Packets.h"
#include "accountcheck_u.h"
#include "events.h"
#include "failedlogins_u.h"
#include "global_types.h"
#include "logdebug.h"
#include "loginfields_u.h"
#include "loginrepeats_u.h"

struct TServerRecord;
struct TClientRecord;
struct TChannelRecord;

// Player flags of a client (TClientRecord::PlayerFlags); the client sets all but voice-requested.
enum TPlayerFlag : uint16_t {
  pfChannelCommander = 1,
  pfVoiceRequested = 2,
  pfNoWhispers = 4,
  pfNoVoice = 32,
};

// The log category of the listener's own lines.
inline constexpr const char* ListenerCategory = "UDP Listener";

// Size of the player entry of the player lists and the scope notices.
inline constexpr size_t PlayerEntrySize = 44;

// The ban rows a server takes from the client commands and the flood test, at most.
inline constexpr int32_t MaxClientBanRows = 20;
// Reasons of the left-scope notice: the player quit (or its connection ended), was kicked from the
// server, the server stops, or the player went out of the receiver's view.
inline constexpr uint16_t LeftReasonQuit = 1;
inline constexpr uint16_t LeftReasonKicked = 2;
inline constexpr uint16_t LeftReasonServerStop = 4;
inline constexpr uint16_t LeftReasonOutOfView = 6;

// The left-scope notice to Receiver: PlayerId left its view for Reason, caused by CausingPlayerId
// (0: nobody), with Text (the kick reason) as a short text. The only place it is built.
std::unique_ptr<TPacket> NewLeftScopeNotice(const TClientRecord& Receiver, int32_t PlayerId, uint16_t Reason,
                                            int32_t CausingPlayerId, const std::string& Text);

class TVXUDPListener {
public:
  // Created suspended; Resume starts it.
  explicit TVXUDPListener(TServerRecord& Server);
  // Terminates and waits; the packet buffer must be shut down for the wait to end.
  ~TVXUDPListener();
  TVXUDPListener(const TVXUDPListener&) = delete;
  TVXUDPListener& operator=(const TVXUDPListener&) = delete;

  void Resume();
  void Terminate() { Terminated = true; }
  // Set by the stop sequence after the packet buffer shut down: whatever is still fetched is dropped.
  void SetStopFlag() { StopFlag = true; }
  // Joins the thread; returns once the packet buffer has shut down.
  void WaitFor();

  void LogText(TLogMessageType Type, TLogDepth Depth, const std::string& Category, const std::string& Text) const;
  void LogFormatted(TLogMessageType Type, TLogDepth Depth, const std::string& Category, const std::string& Text,
                    const TLogArgs& Args) const;

private:
  // ---- loop and dispatch (udplistener_u.cpp)
  void Execute();
  void HandleEvent();
  void DispatchPacket();
  void DispatchCommand(int16_t Code);
  void HandleDisconnect();
  void LogHandlerException(const char* Handler, const std::exception& E) const;
  // A warning the current client can cause with every datagram: at most once a minute per client
  // (TClientLogLimit), with the count of the copies left out meanwhile.
  void LogClientWarning(const std::string& Category, const std::string& Text);
  void CMD_sc_ErrorPacket(int16_t ErrorCode, int16_t FailedCode, uint32_t FailedSequence);
  // A command datagram to Receiver: header with its session key and player id, PayloadSize zero bytes.
  static std::unique_ptr<TPacket> NewCommandTo(const TClientRecord& Receiver, int16_t Code, size_t PayloadSize);
  // SendPacket that goes on when one receiver cannot take the datagram (a full queue).
  void SendTo(std::unique_ptr<TPacket> Datagram, bool CloseAfter);
  // Queues FanOut (the copies of one datagram to many receivers) in one call to the packet buffer;
  // a receiver that cannot take its copy is logged and the others get theirs.
  void SendFanOut();
  // One notice of Code with PayloadSize to every client Admit accepts, in client-list order; Fill
  // writes its fields.
  void NotifyEach(int16_t Code, size_t PayloadSize, const std::function<bool(const TClientRecord&)>& Admit,
                  const std::function<void(TPacket&)>& Fill);
  bool IsPublicServer() const;
  bool IsClanServer() const;
  // The fixed part of the current request is read in one piece: a shorter datagram raises EPacket,
  // which the handler logs as its failure, and no reply goes out.
  void RequireRequestSize(size_t Size) const;
  // The error reply to the current request (its code and sequence number).
  void RefuseRequest(int32_t ErrorCode);
  // A client that has entered the server and is not leaving: the only kind that player lists and
  // scope notices show or reach.
  static bool IsPresent(const TClientRecord& Client);
  // Everything the server holds of PlayerId goes: its client record (after the left-scope notice,
  // reason 1), its place in every channel, its connection, then empty unregistered channels.
  void RemovePlayer(int32_t PlayerId);

  // ---- login (loginhandshake_u.cpp)
  // Step 1 answers a repeat and the early refusals, and hands an account login to AccountChecks;
  // JudgeLogin decides the rest, with the request's fields and digest as step 1 took them and the
  // verified account (nullptr: refused) of an account login.
  void CMD_cs_LoginStep1();
  void RefuseLoginEarly(int32_t Result, const std::string& Text);
  // The failed-login guard: refuses the login request in CurrentPacket when its address has had
  // too many failures, with the guard's own reply (the address stays blocked); true when it did.
  bool RefusedByLoginGuard();
  // The guard's reply to CurrentPacket; the address is marked banned.
  void RefuseBannedLogin();
  void JudgeLogin(const TLoginFields& Fields, const TLoginRequestDigest& Digest, const TClientRecord* Account);
  // Completes the logins whose account checks are finished.
  void FinishAccountLogins();
  void CMD_cs_LoginStep3();
  void CMD_sc_LoginStep4();
  void CMD_sc_LoginStep5();
  void CMD_sc_LoginStep6();
  // The login reply of Result for Client, with the server's name, settings and, when accepted,
  // its welcome message.
  std::unique_ptr<TPacket> NewServerLoginReply(const TClientRecord& Client, int32_t Result) const;
  TChannelRecord* ChooseLoginChannel(const std::string& ChannelName, const std::string& SubChannelName,
                                     const std::string& Password);

  // ---- arrivals and departures (playernotify_u.cpp)
  void CMD_cs_PlayerQuit();
  void CMD_sc_NotifyPlayerEnteredScope(int32_t PlayerId);
  void CMD_sc_NotifyPlayerLeftScope(int32_t PlayerId, uint16_t Reason, int32_t CausingPlayerId, const std::string& Text);
  // The left-scope notice (out of view) of PlayerId to every client Admit accepts, in one fan-out.
  void NotifyLeftView(int32_t PlayerId, const std::function<bool(const TClientRecord&)>& Admit);
  // Writes the 44-byte player entry of Client at Offset.
  static void WritePlayerEntry(TPacket& Packet, size_t Offset, const TClientRecord& Client);

  // ---- channel commands and notifications (channelcommands_u.cpp)
  void CMD_cs_ChannelCreate();
  void CMD_cs_ChannelChangePassword();
  void CMD_cs_ChannelChangeProperties();
  void CMD_cs_ChannelChangeName();
  void CMD_cs_ChannelChangeTopic();
  void CMD_cs_ChannelChangeDescription();
  void CMD_cs_ChannelDestroy();
  void CMD_cs_ChannelChangeMaxUsers();
  void CMD_cs_ChannelChangeOrder();
  void CMD_sc_ChannelPasswordChanged(int32_t ChannelId);
  void CMD_sc_NotifyChannelCreated(int32_t ChannelId, int32_t CausingPlayerId);
  void CMD_sc_NotifyChannelNameChanged(int32_t ChannelId, int32_t CausingPlayerId);
  void CMD_sc_NotifyChannelTopicChanged(int32_t ChannelId, int32_t CausingPlayerId);
  void CMD_sc_NotifyChannelPropertiesChanged(int32_t ChannelId, int32_t CausingPlayerId);
  void CMD_sc_NotifyChannelDescriptionChanged(int32_t ChannelId, int32_t CausingPlayerId);
  void CMD_sc_NotifyChannelDestroyed(int32_t ChannelId, int32_t CausingPlayerId);
  void CMD_sc_NotifyChannelMaxUsersChanged(int32_t ChannelId, int32_t CausingPlayerId);
  void CMD_sc_NotifyChannelOrderChanged(int32_t ChannelId, int32_t CausingPlayerId);
  // One notice about a channel to every client; nothing when the channel is gone.
  void NotifyChannel(const char* Sender, int16_t Code, size_t PayloadSize, int32_t ChannelId,
                     const std::function<void(TPacket&, const TChannelRecord&)>& Fill);
  // After a top-level channel's flags changed: its subchannels take them over, their stored
  // attributes follow and every client is told; when moderation ended their members also lose
  // what only a moderated channel gives.
  void PassFlagsToSubchannels(TChannelRecord* Channel, int32_t CausingPlayerId, bool ModerationEnded);
  // The channel admin of a new channel: its current channel flags stay as they are.
  void RecordChannelAdmin(TChannelRecord* Channel, TClientRecord* Client);
  void LogChannelEvent(const std::string& ChannelName, bool WasRegistered, bool WasTopLevel, const char* Action);

  // ---- moves and kicks of players (playermoves_u.cpp)
  void CMD_cs_PlayerKick();
  void CMD_cs_PlayerKickFromChannel();
  void CMD_cs_PlayerChannelSwitch();
  void CMD_cs_PlayerMovePlayer();
  void CMD_sc_NotifyPlayerKickedFromChannel(int32_t PlayerId, int32_t OldChannelId, int32_t NewChannelId,
                                            uint16_t Flags, const std::string& Reason);
  void CMD_sc_NotifyPlayerSwitchedChannel(int32_t PlayerId, int32_t OldChannelId, int32_t NewChannelId);
  void CMD_sc_NotifyPlayerMovedToChannel(int32_t PlayerId, int32_t CausingPlayerId, int32_t OldChannelId,
                                         int32_t NewChannelId, uint16_t Flags);
  // Client goes from its current channel into Channel: flags, membership and the notices of a
  // move (109, causing player CausingPlayerId), then the clean-up of the old channel tree.
  void MovePlayerToChannel(TClientRecord* Client, TChannelRecord* Channel, int32_t CausingPlayerId);

  // ---- player flags, privileges, registration and mute list (playerflags_u.cpp)
  void CMD_cs_PlayerFlagsChanged();
  void CMD_cs_PlayerRequestVoice();
  void CMD_cs_PlayerChangeChannelPrivilege();
  void CMD_cs_PlayerChangePrivilege();
  void CMD_cs_PlayerRegister();
  void CMD_cs_PlayerAdminRegister();
  void CMD_cs_PlayerMutePlayer();
  void CMD_cs_PlayerSetUploadBandwidth();
  void CMD_sc_NotifyPlayerRequestedVoice(int32_t PlayerId, const std::string& Text);
  void CMD_sc_PlayerRegisterComplete();
  void CMD_sc_PlayerAdminRegisteredOK();
  // Applies the server's changed settings and tells every client; false when the permission sets
  // could not be read again (the rest still runs).
  bool CMD_sc_NotifyServerPropertiesChanged();
  // The server flag of Privilege cleared (Grant false) or set, announced with 107 (Action).
  void ChangeServerFlag(TClientRecord* Client, uint16_t Flag, bool Grant, uint8_t Action, uint8_t Privilege,
                        int32_t CausingPlayerId);
  // A pending voice request ends once the player may speak anyway; announced with 104.
  void DropVoiceRequestOfSpeaker(TClientRecord* Client);
  void CMD_sc_NotifyPlayerFlagsChanged(int32_t PlayerId);
  void CMD_sc_NotifyPlayerPrivilegesChanged(int32_t PlayerId, int32_t CausingPlayerId, uint8_t Action,
                                            uint8_t Privilege);
  void CMD_sc_PlayerMutePlayerReply(uint8_t Result, int32_t PlayerId);
  void CMD_sc_NotifyPlayerChannelPrivilegeChanged(int32_t PlayerId, int32_t CausingPlayerId, uint8_t Action,
                                                  uint8_t Privilege);
  // The 106 and 107 notices share one layout.
  void NotifyPrivilegeChange(int16_t Code, int32_t PlayerId, int32_t CausingPlayerId, uint8_t Action,
                             uint8_t Privilege);

  // ---- voice relay (voicerelay_u.cpp)
  bool CanTalkToChannel(const TClientRecord* Speaker, const TChannelRecord* Channel) const;
  void ProgressVoiceData_SendVoiceDataToChannel();
  void ProgressVoiceData_SendVoiceDataWhisper();
  void ProgressVoiceData_SendVoiceDataToParentChannel();
  // Copies the voice bytes from Offset into VoiceBuffer, at most MaxVoiceSize; true when it had to cut.
  bool TakeVoice(size_t Offset);
  // Adds the receiver's copy to FanOut; DispatchPacket sends what is left once the route is done.
  void SendVoiceTo(const TClientRecord& Receiver, uint8_t Route);
  bool MayRelayFrom(const TClientRecord* Speaker) const;

  // ---- channel rights and visibility (channelrights_u.cpp)
  int32_t GetPlayersInChannel(const TChannelRecord* Channel) const;
  int32_t GetPlayersInChannelTree(const TChannelRecord* Channel) const;
  int32_t CheckChannelTreeForPlayers(const TChannelRecord* Channel) const;
  bool IsInScope(const TClientRecord* A, const TClientRecord* B) const;
  int32_t CheckChannelJoin(int32_t ChannelId, const std::string& Password) const;
  std::string GetGuestPlayerName(const std::string& Nick) const;
  void ClearChannelUp(int32_t ChannelId);
  bool isInheritedChannelAdmin(TChannelRecord* Channel, const TClientRecord* Client) const;
  void SetPlayerChannelFlagsAndPrivileges(TChannelRecord* Channel, TClientRecord* Client) const;
  bool CheckClientChannelPermission(TChannelRecord* Channel, const TClientRecord* Client,
                                    TUserPermissions Permission) const;
  bool CheckClientCAPermission(const TClientRecord* Client, TUserPermissions Permission) const;
  void RemoveModeratedFlags(int32_t ChannelId);
  void CMD_sc_NotifyPlayersInSwitchedChannel(int32_t PlayerId);
  void UpdateClanServerPlayerListTo(int32_t PlayerId);
  void UpdatePublicServerPlayerListTo(int32_t PlayerId);
  void DEBUGMessageToALLServerADMINS(const std::string& Text);
  // Removes Channel's tree when it is an unregistered, empty top-level channel; true when it did.
  bool RemoveEmptyUnregisteredTree(TChannelRecord* Channel, int32_t CausingPlayerId);
  // Code 108 lists to Player of the players Include accepts, ten to a datagram.
  template <class TInclude>
  void SendPlayerLists(const TClientRecord& Player, TInclude Include);

  // ---- command mailbox (mailboxexec_u.cpp): runs the claimed request and completes it
  void ProcessExternalCommand();
  void ClearExternalRequest();
  void ClearExternalReply();
  void ExternalCommand_PreConnectClient();
  void ExternalCommand_DelClient();
  void ExternalCommand_MoveClientToChannel();
  void ExternalCommand_KickPlayer(bool Quiet);
  void ExternalCommand_AddChannel();
  void ExternalCommand_DeleteChannel();
  void ExternalCommand_NotifyChangedServerProperties();
  void ExternalCommand_CheckServerOK();
  void ExternalCommand_SetUserPrivilege();
  void ExternalCommand_SetChannel();

  // ---- flood test and ban clean-up (floodguard_u.cpp)
  bool ClientIsSpammer();
  void DBRemoveOldBans();

  // ---- text messages and information requests (textmessages_u.cpp)
  void CMD_cs_InfoSendText();
  // Kind 0 reaches every client, 1 the clients in channel Target, 2 the client with player id Target.
  void CMD_sc_NotifyTextMessage(const std::string& Text, int32_t SenderField, uint8_t Kind,
                                const std::string& SenderNickname, int32_t Target);
  void CMD_cs_InfoRequestPlayerConnectionInfoOnId();
  void CMD_cs_InfoRequestServerInfo();
  // One 130 notice to every client Admit accepts; the server's own messages go out in the same layout.
  void SendTextMessages(const std::function<bool(const TClientRecord&)>& Admit, int32_t SenderField, uint8_t Kind,
                        const std::string& SenderNickname, const std::string& Text);
  void LogChatMessage(const std::string& Text, uint8_t Kind, const std::string& SenderNickname, int32_t Target) const;

  // ---- ban commands (bancommands_u.cpp)
  void CMD_cs_InfoRequestBanIpList();
  void CMD_sc_InfoReplyBanIpList();
  void CMD_cs_PlayerBanIp();
  void CMD_cs_PlayerBanIpPlayer();
  void CMD_cs_PlayerUnbanIp();
  // Target leaves its channel and the server with the left-scope notice of LeftReason (kicked, or
  // quietly removed); one still logging in sees no scope notices, but its connection closes all the same.
  void KickFromServer(TClientRecord& Target, uint16_t LeftReason, int32_t CausingPlayerId, const std::string& Reason);

public:
  static constexpr size_t MaxVoiceSize = 16385;

private:
  std::vector<uint8_t> VoiceBuffer;
  std::vector<std::unique_ptr<TPacket>> FanOut;
  static constexpr size_t FanOutChunk = 64;
  int32_t ServerId = 0;
  uint32_t CurrentPlayerId = 0;
  TBufferStatus CurrentStatus = bsPacket;
  std::unique_ptr<TPacket> CurrentPacket;
  TClientRecord* CurrentClient = nullptr;
  bool Disconnect = false;
  std::atomic<bool> StopFlag{false};
  std::unique_ptr<TFailedLogins> FailedLogins;
  TClientLogLimit ClientLogLimit;
  TLoginRepeats LoginRepeats;
  // Its worker runs while Execute does.
  std::unique_ptr<TAccountVerifier> AccountChecks;
  TServerRecord* const Server;

  std::atomic<bool> Terminated{false};
  TWindowsEvent StartEvent;
  std::thread Thread;
};
