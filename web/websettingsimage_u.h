#pragma once
// The settings image: a copy of one virtual server's stored settings that the web administration
// reads and edits instead of the running server. A running server takes changed settings only
// through its mailbox.
#include <array>
#include <cstdint>

#include "fixedtext_u.h"
#include "serverprivileges_u.h"
#include "serverrecord_u.h"

class TCustomStorage;

struct TServerSettingsImage {
  int32_t ServerID = 0;  // 0: no server was loaded
  TShortText Name;
  TLongText WelcomeMessage;
  uint16_t MaxUsers = 0;
  int32_t Port = 0;
  TShortText Password;
  uint16_t ServerType = 0;  // stClanServer or stPublicServer
  std::array<bool, CodecCount> Codecs{};
  TLongText WebLinkURL;
  TLongText WebPostURL;
  TServerPrivileges Privileges{};
  bool TypeChanged = false;  // set by a settings change that flips clan and public
};

// Fills Image from the row of "read_server.sql" and the six group sets; without a row the image
// stays zero. Storage errors pass to the caller, the storage's lock released.
void LoadServerRecord(TCustomStorage& Storage, int32_t ServerID, TServerSettingsImage& Image);

// Copies the image's settings into a server record (for SaveServerToDB or a running server's
// mailbox exchange); the record's live parts and mailbox are left alone.
void CopySettingsToRecord(const TServerSettingsImage& Image, TServerRecord& Record);
