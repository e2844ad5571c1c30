#pragma once
// The record of one virtual server: its settings, pointers to its live parts, and the command
// mailbox through which query and web threads have the server's listener thread act. The
// listener and sender threads keep a pointer to it; its address stays fixed while the server
// object lives.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "datetime_u.h"
#include "events.h"
#include "fixedtext_u.h"
#include "server_storage_u.h"
#include "serverprivileges_u.h"

class TCustomPacketBuffer;
class TUDPServer;
class TChannels;
class TClients;

// Bits of TServerRecord::ServerType.
enum TServerTypeFlag : uint16_t {
  stClanServer = 1,    // every client sees every client
  stPublicServer = 2,  // a client sees the players of its own channel tree only
  stFreeware = 4,
};

// States of a mailbox request (TServerRecord::MailboxState); see mailbox_u.h.
enum TMailboxState : uint8_t { msIdle = 0, msPosted = 1, msRunning = 2 };

// Codec numbers 0 to 12: celp51, celp63, gsm148, gsm164, celp52, speex2150, speex3950,
// speex5950, speex8000, speex11000, speex15000, speex18200, speex24600.
constexpr int CodecCount = 13;

// Codec columns of a server row, by codec number.
inline constexpr const char* CodecColumns[CodecCount] = {
    "b_server_allow_codec_celp51",     "b_server_allow_codec_celp63",     "b_server_allow_codec_gsm148",
    "b_server_allow_codec_gsm164",     "b_server_allow_codec_celp52",     "b_server_allow_codec_speex2150",
    "b_server_allow_codec_speex3950",  "b_server_allow_codec_speex5950",  "b_server_allow_codec_speex8000",
    "b_server_allow_codec_speex11000", "b_server_allow_codec_speex15000", "b_server_allow_codec_speex18200",
    "b_server_allow_codec_speex24600"};

// The group names in the order of TServerPrivileges.
inline constexpr TUserGroup PrivilegeGroups[] = {ugSA, ugCA, ugOP, ugV, ugRegisterred, ugAnonymous};

// Bit k set when codec k is allowed: the form in which clients are told.
inline uint32_t CodecMaskOf(const std::array<bool, CodecCount>& Codecs) {
  uint32_t Mask = 0;
  for (size_t C = 0; C < Codecs.size(); ++C)
    if (Codecs[C]) Mask |= 1u << C;
  return Mask;
}

struct TServerRecord {
  // Command mailbox. Requesters write the request fields (Command to PrivilegeFlags) and read
  // the reply fields (ReplyValue, Result) only while holding MailboxLock; the listener, which
  // never takes the lock, touches them only between claiming a request and completing it.
  // MailboxState hands the fields over between the two (PostMailboxCommand, mailbox_u.h).
  TWindowsEvent Event;
  std::atomic<uint8_t> MailboxState{msIdle};
  uint8_t Command = 0;  // 1 to 11; 0: no request
  TLongText TextArg;
  TLongText Requester;  // login name of the administrator the command runs for
  int32_t ID1 = 0;
  int32_t ID2 = 0;
  uint16_t PrivilegeFlags = 0;
  int32_t ReplyValue = 0;
  int32_t Result = 0;
  std::recursive_mutex MailboxLock;

  int32_t ServerID = 0;  // database id
  // Live parts, made by the server object when it starts and freed when it stops; the record
  // only points at them.
  TCustomPacketBuffer* PacketBuffer = nullptr;
  TUDPServer* UDPServer = nullptr;
  TChannels* Channels = nullptr;
  TClients* Clients = nullptr;

  int32_t Port = 0;
  TShortText Name;
  TShortText Platform;
  std::array<uint16_t, 4> Version{};
  uint16_t ServerType = 0;  // TServerTypeFlag bits
  TLongText WelcomeMessage;
  std::array<bool, CodecCount> Codecs{};  // allowed codecs by codec number
  uint16_t MaxUsers = 0;
  TShortText Password;  // empty: none
  bool LoginSwitch = false;
  TServerPrivileges Privileges{};
  TDateTime ServerStartTime = 0;
  TLongText WebLinkURL;
  TLongText WebPostURL;
  std::atomic<int32_t> LoginCount{0};  // counted by the listener, read by query threads
  TCustomStorage* Storage = nullptr;   // not owned: the process's storage
  std::unique_ptr<TStorageContainer> Bans;  // nullptr when there are none; guarded by BansLock
  std::mutex BansLock;
  // Reads of the ban rows are numbered in the order they run (under the storage lock); BansRead
  // is the number of the read that Bans holds (under BansLock), so an older read never replaces
  // a newer one.
  std::atomic<uint64_t> BansReads{0};
  uint64_t BansRead = 0;
  TDateTime LastBanCleanup = 0;
  bool TypeChanged = false;
  // Start completed and Stop not begun. Stop clears it holding MailboxLock; requesters read it
  // under that lock and registry lookups read it under theirs.
  std::atomic<bool> Running{false};
};
