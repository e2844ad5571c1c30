/*
 * Moves a virtual server's settings from a database row into a detached image, and from an image
 * into a server record. Loading starts from a blank image and fills it under the storage lock;
 * copying takes no lock itself.
 */
#include "websettingsimage_u.h"

#include <iterator>

#include "server_storage_u.h"
#include "serverpaths_u.h"

void LoadServerRecord(TCustomStorage& Storage, int32_t ServerID, TServerSettingsImage& Image) {
  Image = TServerSettingsImage{};
  // Held to the end of the function, so the privilege sets are read under the same lock as the
  // row.
  const TStorageLock Guard(Storage);
  Storage.LoadSQL(SQLDir + "read_server.sql");
  Storage.SetParamInteger(":iServerID", ServerID);
  const std::unique_ptr<TStorageContainer> Rows = Storage.OpenSQL();
  if (!Rows) return;
  const TStorageRow& Row = Rows->CurrentRow();
  Image.Name = Row.FieldByName("s_server_name").GetAsString();
  Image.WelcomeMessage = Row.FieldByName("s_server_welcomemessage").GetAsString();
  const int32_t MaxUsers = Row.FieldByName("i_server_maxusers").GetAsInteger();
  // Clamped before narrowing: 70000 becomes 65535, where a bare cast would wrap it to 4464, and -5
  // becomes 0.
  Image.MaxUsers = static_cast<uint16_t>(MaxUsers < 0 ? 0 : MaxUsers > 0xFFFF ? 0xFFFF : MaxUsers);
  Image.Port = Row.FieldByName("i_server_udpport").GetAsInteger();
  Image.Password = Row.FieldByName("s_server_password").GetAsString();
  Image.ServerType = Row.FieldByName("b_server_clan_server").GetAsBoolean() ? stClanServer : stPublicServer;
  for (int C = 0; C < CodecCount; ++C)
    Image.Codecs[static_cast<size_t>(C)] = Row.FieldByName(CodecColumns[C]).GetAsBoolean();
  Image.WebLinkURL = Row.FieldByName("s_server_weblinkurl").GetAsString();
  Image.WebPostURL = Row.FieldByName("s_server_webposturl").GetAsString();
  // Set only once a row was found, so 0 still tells the caller that nothing was loaded.
  Image.ServerID = ServerID;
  for (size_t G = 0; G < std::size(PrivilegeGroups); ++G)
    Image.Privileges[G] = DBLoadServerPrivileges(&Storage, ServerID, StoredGroupName(PrivilegeGroups[G]));
}

// Nothing is checked or merged: an image without a row blanks these fields, and a false
// TypeChanged overwrites an earlier true.
void CopySettingsToRecord(const TServerSettingsImage& Image, TServerRecord& Record) {
  Record.ServerID = Image.ServerID;
  Record.Name = Image.Name;
  Record.WelcomeMessage = Image.WelcomeMessage;
  Record.MaxUsers = Image.MaxUsers;
  Record.Port = Image.Port;
  Record.Password = Image.Password;
  Record.ServerType = Image.ServerType;
  Record.Codecs = Image.Codecs;
  Record.WebLinkURL = Image.WebLinkURL;
  Record.WebPostURL = Image.WebPostURL;
  Record.Privileges = Image.Privileges;
  Record.TypeChanged = Image.TypeChanged;
}
