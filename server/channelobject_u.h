#pragma once
// The channels of one virtual server: two levels (top-level channels and their subchannels),
// the flags clients hold in each channel, and each channel's members.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "clientobject_u.h"
#include "datetime_u.h"
#include "fixedtext_u.h"
#include "multilist_u.h"

class TCustomStorage;

// Flags of a channel record (TChannelRecord::Flags).
enum TChannelFlag : uint16_t {
  chUnregistered = 1,  // lives in memory only
  chModerated = 2,
  chHasPassword = 4,
  chHierarchical = 8,  // may have subchannels
  chDefault = 16,
};

// Runtime channel ids run from 1 to this bound: the channel-destroyed notice carries 16 bits.
inline constexpr int32_t MaxChannelRuntimeId = 65535;

// The longest topic and description a channel keeps: what a client sends beyond them is cut.
// Text messages, from players and from the query alike, are cut at the description's length.
inline constexpr size_t MaxChannelTopicLength = 256;
inline constexpr size_t MaxChannelDescriptionLength = 4096;

// The flags one client holds in one channel (the bits of TChannelClientFlag).
struct TChannelAttribs {
  uint16_t Flags = 0;
  int32_t PlayerId = 0;
};

struct TChannelRecord {
  int32_t Id = 0;  // runtime id, 0 until added to a list
  uint16_t Flags = 0;
  uint16_t Codec = 0;
  int32_t ParentId = 0;  // runtime id of the parent, -1 for a top-level channel
  uint16_t Order = 0;
  uint16_t MaxUsers = 0;
  TShortText Name;
  std::string Topic;        // at most MaxChannelTopicLength, applied by whoever creates or loads it
  std::string Description;  // at most MaxChannelDescriptionLength, likewise
  TShortText Password;      // empty: no password
  TDateTime Created = 0;    // 0 for a new channel: AddChannel stamps it
  int32_t DBId = 0;         // 0 while the channel has no stored row
  int32_t ParentDBId = 0;   // the parent's DBId, -1 for a top-level channel
  TMultiList<TChannelAttribs> Attribs{512};  // key: player id; owned
  TMultiList<TClientRecord> Members{32};     // key: player id; the client list owns the records

  TChannelRecord() = default;
  TChannelRecord(const TChannelRecord&) = delete;
  TChannelRecord& operator=(const TChannelRecord&) = delete;
  ~TChannelRecord() { Attribs.Clear(); }

  bool IsTopLevel() const { return ParentId == -1; }
  bool IsRegistered() const { return (Flags & chUnregistered) == 0; }
};

TChannelRecord* NewChannel();
void FreeAndClearChannel(TChannelRecord*& Channel);

class TChannels {
public:
  TChannels(int32_t ServerID, TCustomStorage* Storage);
  ~TChannels();
  TChannels(const TChannels&) = delete;
  TChannels& operator=(const TChannels&) = delete;

  // The list takes Channel when the result is its new runtime id (> 0); a refused record
  // (negative error code) stays the caller's.
  int32_t AddChannel(TChannelRecord* Channel);
  // The same under the runtime id already in Channel->Id; the channel is not stored.
  int32_t AddChannelID(TChannelRecord* Channel);
  void CreateDefaultChannel();

  TChannelRecord* GetChannelById(int32_t Id) const;
  TChannelRecord* GetChannelByName(const std::string& Name, int32_t ParentId) const;  // -1: any level
  int32_t GetDefaultChannel() const;  // -1 when none
  TChannelRecord* GetDefaultChannelAsPointer() const;
  // The channel that makes Name taken at the level of ParentId (-1: among top-level channels).
  TChannelRecord* ExistsChannelName(const std::string& Name, int32_t ParentId) const;
  int32_t DeleteChannelTree(int32_t Id);
  bool HasSubChannels(const TChannelRecord* Channel) const;
  void UpdateSubChannels(TChannelRecord* Parent);
  void SetDefaultChannelMaxUsers(uint16_t MaxUsers);
  bool SameChannelTree(int32_t IdA, int32_t IdB) const;
  TChannelRecord* GetMainChannel(int32_t Id) const;
  int32_t GetTopChannelId(int32_t Id) const;

  uint16_t GetChannelAttribs(TChannelRecord* Channel, const TClientRecord* Client);
  void SetChannelAttribs(TChannelRecord* Channel, const TClientRecord* Client);
  void ClearChannelAttribs(int32_t PlayerId);

  void ClientJoinedChannel(TChannelRecord* Channel, TClientRecord* Client);
  void ClientLeftChannel(TChannelRecord* Channel, const TClientRecord* Client);
  void ClearChannelClientLists(int32_t PlayerId);

  // Stored rows of channels and of the channel privileges of registered clients.
  void DBSaveChannel(TChannelRecord* Channel);
  void DBDeleteChannel(TChannelRecord* Channel);
  uint16_t DBLoadChannelPrivilege(const TChannelRecord* Channel, const TClientRecord* Client);
  void DBSaveChannelPrivilege(const TChannelRecord* Channel, int32_t ClientDBId, uint16_t Flags);
  void DBSaveClientChannelPrivilege(const TChannelRecord* Channel, const TClientRecord* Client);
  void DBRemoveModeratedAttribs(const TChannelRecord* Channel);
  // The server's stored channels, once when its listener starts (the default channel when none is
  // stored); true when the list holds a channel afterwards.
  bool DBLoadChannels();
  // The stored flags follow the entries of a client that just registered, or of a channel.
  void UpdatePlayerChannelAttribs(const TClientRecord* Client);
  void UpdateChannelAttribs(TChannelRecord* Channel, const TClients* Clients);
  // A channel and its subchannels stop being moderated: only channel admin stays.
  void ClearModeratedChannelAttribs(TChannelRecord* Channel);

  // Callers hold the lock around every whole sequence of calls. Lock order: the client list of
  // the same server first, the storage's lock after this one.
  void Lock();
  void Unlock();

  int32_t LastId = 0;
  TMultiList<TChannelRecord> Channels{128};  // key: runtime id; owns the records
  const int32_t ServerID;
  // After AddChannel, AddChannelID, DeleteChannelTree and UpdateSubChannels: the runtime ids of
  // the other channels they changed or removed, for the caller to tell the clients.
  std::vector<int32_t> ChangedIds;
  int32_t DefaultCodec = 0;
  TCustomStorage* const Storage;  // not owned
  bool Loading = false;           // while the stored channels load, nothing is written back

private:
  int32_t AddChecked(TChannelRecord* Channel, bool CallerChoosesId);
  int32_t NextChannelId();
  void RemoveChannel(TChannelRecord* Channel);
  void LogFailure(const char* Operation, const std::exception& E) const;

  std::recursive_mutex CriticalSection;
};
