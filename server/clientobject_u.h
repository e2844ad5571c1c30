#pragma once
// The clients connected to one virtual server, and the client record, which also serves as the
// account record of the account routines and of query and web logins.
#include <array>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>

#include "datetime_u.h"
#include "fixedtext_u.h"
#include "multilist_u.h"

class TCustomStorage;

// Server flags of a client (TClientRecord::ServerFlags).
enum TClientServerFlag : uint16_t {
  sfServerAdmin = 1,
  sfMayRegister = 2,
  sfRegistered = 4,  // logged in with an account
  sfSuperAdmin = 8,  // a superadmin account: passes every permission test
  sfChannelSticky = 16,
};

// Flags of a client in one channel (TClientRecord::ChannelFlags, TChannelAttribs::Flags).
enum TChannelClientFlag : uint16_t {
  cfChannelAdmin = 1,
  cfOperator = 2,
  cfVoice = 4,
  cfAutoOperator = 8,
  cfAutoVoice = 16,
};

// A mute list only records keys; its items carry no data.
struct TMuteMark {};

struct TClientRecord {
  int32_t SessionKey = 0;
  int32_t PlayerId = 0;
  int32_t ChannelId = 0;  // runtime channel id, -1 while in none
  uint16_t ChannelFlags = 0;
  uint16_t ServerFlags = 0;
  uint16_t PlayerFlags = 0;
  TShortText Nickname;
  TShortText Platform;
  TShortText OS;
  std::array<uint16_t, 4> Version{};
  TShortText LoginName;
  // The account password as the account routines keep it: the stored salted hash
  // (crypto_pwhash_str, longer than any short text) as read from the database, or - while
  // PasswordToHash is set - a new password in clear, which the save routine hashes and stores.
  std::string Password;
  bool PasswordToHash = false;
  TDateTime Created = 0;
  bool SwitchRequest = false;
  bool Disconnecting = false;
  TDateTime LastActivity = 0;
  TDateTime LoginTime = 0;
  int32_t UploadBandwidth = 0;
  bool LoggedIn = false;
  int32_t DBId = 0;  // 0: no row yet; -1: its account was deleted
  TMultiList<TMuteMark> MuteList{8};  // keys: the player ids this client does not want to hear
  TDateTime FloodWindowStart = 0;
  uint32_t FloodCommandCount = 0;

  // A password the client or an administrator has just chosen: cut like every short text and
  // marked to be hashed when the account is saved.
  void SetNewPassword(const std::string& ClearText);
};

class TClients {
public:
  TClients(int32_t ServerID, TCustomStorage* Storage);
  ~TClients();
  TClients(const TClients&) = delete;
  TClients& operator=(const TClients&) = delete;

  // Takes ownership of Client under its PlayerId. False (and logged) when the id is taken:
  // the record then stays the caller's.
  bool AddClient(TClientRecord* Client);
  // Removes Client from the list without freeing it; the remover frees it.
  void DeleteClient(TClientRecord* Client);
  TClientRecord* GetClientById(int32_t PlayerId) const;
  TClientRecord* GetClientByNickName(const std::string& NickName) const;  // exact, first in list order
  bool isLoggedIn(const std::string& LoginName) const;                    // exact; false for ""
  // A session key from 0 to 16777214 that no listed client holds. Hold the lock until the new
  // record carrying it is added.
  int32_t GetNewConnectionID() const;
  // The next player id: 1 after creation and after ResetPlayerID.
  int32_t GetNewPlayerID();
  void ResetPlayerID();

  // The account routines (accounts_u.h) with this list's storage and server id.
  TClientRecord* DBValidLogin(const std::string& LoginName, const std::string& Password);  // nullptr: refused
  int32_t AddUser(TClientRecord* Rec);
  bool SaveUser(TClientRecord* Rec);
  void DeleteUser(TClientRecord* Rec);
  TClientRecord* LoadUser(int32_t AccountId);
  bool DeleteUserByID(int32_t AccountId);

  // Callers hold the lock around every whole sequence of calls. Lock order: the client list
  // before the channel list of the same server.
  void Lock();
  void Unlock();

  int32_t LastPlayerId = 0;
  TMultiList<TClientRecord> Clients{512};  // owns the records
  const int32_t ServerID;
  TCustomStorage* const Storage;  // not owned

private:
  void LogFailure(const char* Operation, const std::exception& E) const;

  std::recursive_mutex CriticalSection;
};

TClientRecord* NewClient();
void FreeAndClearClient(TClientRecord*& Client);

// Whether PlayerId is muted afterwards, when the call changed the list: AddToPlayerMuteList is
// true when it added the id, RemoveFromPlayerMuteList false when it removed it.
bool AddToPlayerMuteList(TClientRecord* Client, int32_t PlayerId);
bool RemoveFromPlayerMuteList(TClientRecord* Client, int32_t PlayerId);
bool IsInPlayerMuteList(const TClientRecord* Client, int32_t PlayerId);
