#pragma once
// Small routines around one statement file each, shared by several subsystems. Each takes the
// storage lock for its whole sequence and lets the storage's exceptions pass, the lock released.
// SQLDir is the statement directory, ending with the path separator.

#include "server_storage_u.h"

#include <cstdint>
#include <string>

// One stored account; ID 0 means that no account was found.
struct TDBClientData {
  int32_t ID = 0;
  std::string LoginName;  // at most 29 characters
  std::string Password;   // the stored form, whole
  TDateTime Created = 0;
  TDateTime LastOnline = 0;
  uint16_t Flags = 0;  // 1 = server admin
};

// One stored channel; ID 0 means that no channel was found.
struct TDBChannelData {
  int32_t ID = 0;
  int32_t ParentID = 0;
  uint16_t Flags = 0;  // 2 moderated, 4 has a password, 8 hierarchical, 16 default
  int32_t Codec = 0;
  int32_t Order = 0;
  int32_t MaxUsers = 0;
  std::string Name;         // at most 29 characters
  std::string Topic;        // at most 29 characters
  std::string Description;  // any length
  std::string Password;     // trimmed, at most 29 characters
  TDateTime Created = 0;
};

// The Boolean routines are True only when their statement ran (a missing statement file gives
// False).
bool SetClientLastOnline(TCustomStorage& Storage, int32_t ServerID, const std::string& SQLDir, int32_t ClientID);
// SetClientLastOnline for a login that has succeeded. The stamp is bookkeeping: a database that
// refuses the write (locked by another process, disk full) must not undo or refuse the login, so
// this one lets no exception pass; it logs LogPrefix + "SetClientLastOnline Exception: ..." as an
// error of LogCategory instead.
void StampLastOnline(TCustomStorage& Storage, int32_t ServerID, const std::string& SQLDir, int32_t ClientID,
                     const std::string& LogCategory, const std::string& LogPrefix = {});
void ReadClientByID(TCustomStorage& Storage, int32_t ServerID, const std::string& SQLDir, TDBClientData& Account,
                    int32_t ClientID);
void ReadChannel(TCustomStorage& Storage, int32_t ServerID, const std::string& SQLDir, int32_t ChannelID,
                 TDBChannelData& Channel);
// The new server's id. A statement that did not run raises EInvalidField: no id is made up, since
// server id 0 is the scope of the superadmin accounts.
int32_t NewServer(TCustomStorage& Storage, int32_t Port, const std::string& SQLDir);
// Removes the server row with every row stored under its id (bans, channels, channel
// privileges, accounts, permission sets) in one transaction. False, with none of them removed,
// when the statement failed; this one catches the storage's exception to roll back.
bool DeleteServer(TCustomStorage& Storage, int32_t ServerID, const std::string& SQLDir);
bool RemoveBans(TCustomStorage& Storage, int32_t ServerID, const std::string& SQLDir);
bool DeleteBanIP(TCustomStorage& Storage, int32_t ServerID, const std::string& SQLDir, const std::string& IP);
bool DeleteBan(TCustomStorage& Storage, int32_t ServerID, const std::string& SQLDir, int32_t BanID);
// The new ban's id; -1 when the insert did not run.
int32_t NewBan(TCustomStorage& Storage, int32_t ServerID, const std::string& SQLDir, const std::string& By,
               const std::string& IP, int32_t Minutes);
