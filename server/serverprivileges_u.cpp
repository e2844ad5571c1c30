/*
 * Decides whether a client may do something and keeps the group permission sets in the database.
 * StoredPermissions derives the column and parameter names from the permission identifiers, and
 * saving, loading and the server admin default all walk that one table, so they agree on which
 * permissions count. A save first looks for the group's row and then edits or inserts it; a load
 * turns the row's Boolean columns back into a set. HasPrivilege works on sets in memory and never
 * touches the storage.
 */
#include "serverprivileges_u.h"

#include <initializer_list>
#include <memory>
#include <vector>

#include "clientobject_u.h"
#include "server_storage_u.h"
#include "serverpaths_u.h"

namespace {

struct TStoredPermission {
  TUserPermissions Permission;
  std::string Column;     // b_sp_ and the identifier without "up"
  std::string Parameter;  // :b and the same
};

// The 62 permissions that have a column; the placeholders are neither stored nor loaded.
const std::vector<TStoredPermission>& StoredPermissions() {
  // Built by the lambda on the first call and shared from then on; initialisation of a local
  // static is thread-safe, so callers need no lock for it.
  static const std::vector<TStoredPermission> Table = [] {
    std::vector<TStoredPermission> Result;
    for (int P = 0; P < EnumValueCount<TUserPermissions>(); ++P) {
      const auto Permission = static_cast<TUserPermissions>(P);
      const std::string Name = GetEnumNameOf(Permission);
      if (Name.find("Reserved") != std::string::npos) continue;
      // Drops the leading "up": upChannelDelete becomes "ChannelDelete", which gives column
      // "b_sp_ChannelDelete" and parameter ":bChannelDelete". Renaming an enumerator therefore
      // changes the names expected in the database and the SQL files.
      const std::string Bare = Name.substr(2);
      // The one statement parameter that does not follow its column's name.
      const std::string Parameter = Permission == upSendTextToAll ? ":bSendTextToAllPlayers" : ":b" + Bare;
      Result.push_back({Permission, "b_sp_" + Bare, Parameter});
    }
    return Result;
  }();
  return Table;
}

TUserPermissionSet SetOf(std::initializer_list<TUserPermissions> Permissions) {
  TUserPermissionSet Set;
  for (TUserPermissions P : Permissions) Set.Include(P);
  return Set;
}

// Loads and runs a statement on the shared storage object, so the caller must already hold the
// storage's lock. A null result means that the group has no row for this server.
std::unique_ptr<TStorageContainer> ReadGroupRow(TCustomStorage& Storage, int32_t ServerID, const std::string& Group) {
  Storage.LoadSQL(SQLDir + "read_server_privilege.sql");
  Storage.SetParamInteger(":iServerID", ServerID);
  Storage.SetParamString(":sGroup", Group);
  return Storage.OpenSQL();
}

}  // namespace

void SetDefaultServerPrivileges(TServerPrivileges& Privileges) {
  // Server admins get every permission that has a column; the placeholders stay out of the set.
  TUserPermissionSet ServerAdmins;
  for (const TStoredPermission& Stored : StoredPermissions()) ServerAdmins.Include(Stored.Permission);
  Privileges[ugSA] = ServerAdmins;
  Privileges[ugCA] = SetOf({upChannelCreateSubchannels, upChannelCreateModerated, upChannelDelete, upChannelEditName,
                            upChannelEditPassword, upChannelEditTopic, upChannelEditDescription, upChannelEditOrder,
                            upChannelEditMaxUsers, upChannelEditCodec, upPrivilegeGrantCA, upPrivilegeGrantAutoOp,
                            upPrivilegeGrantOp, upPrivilegeGrantAutoV, upPrivilegeGrantV, upPrivilegeRevokeCA,
                            upPrivilegeRevokeAutoOp, upPrivilegeRevokeOp, upPrivilegeRevokeAutoV, upPrivilegeRevokeV,
                            upSendTextToOwnChannel, upSendTextToPlayer, upKickPlayerFromChannel,
                            upAllowChannelCommanderStatus});
  Privileges[ugOP] = SetOf({upChannelEditTopic, upChannelEditDescription, upChannelEditMaxUsers, upChannelEditCodec,
                            upPrivilegeGrantOp, upPrivilegeGrantV, upPrivilegeRevokeOp, upPrivilegeRevokeV,
                            upSendTextToOwnChannel, upSendTextToPlayer, upKickPlayerFromChannel,
                            upAllowChannelCommanderStatus});
  Privileges[ugV] = SetOf({upSendTextToOwnChannel, upSendTextToPlayer, upAllowChannelCommanderStatus});
  // Differs from the anonymous set below in one permission, upChannelCreateRegisterred.
  Privileges[ugRegisterred] =
      SetOf({upAccessVoice, upChannelJoinRegisterred, upChannelCreateRegisterred, upChannelCreateUnregisterred,
             upChannelCreateModerated, upSendTextToPlayer, upAllowChannelCommanderStatus});
  Privileges[ugAnonymous] = SetOf({upAccessVoice, upChannelJoinRegisterred, upChannelCreateUnregisterred,
                                   upChannelCreateModerated, upSendTextToPlayer, upAllowChannelCommanderStatus});
}

bool HasPrivilege(const TClientRecord* Client, TUserPermissions Permission, const TServerPrivileges& Privileges) {
  if (!Client) return false;
  const uint16_t Server = Client->ServerFlags;
  const uint16_t Channel = Client->ChannelFlags;
  // Comes before the sets are consulted, so a superadmin passes even when every group's set is
  // empty.
  if (Server & sfSuperAdmin) return true;
  // The groups add up, and one that holds the permission is enough. With the default sets, a
  // registered client with voice is refused upKickPlayerFromChannel, and gaining cfOperator allows
  // it. The anonymous set is tested without a flag, so whatever it holds is granted to every
  // client.
  return ((Server & sfServerAdmin) && Privileges[ugSA].Has(Permission)) ||
         ((Channel & cfChannelAdmin) && Privileges[ugCA].Has(Permission)) ||
         ((Channel & cfOperator) && Privileges[ugOP].Has(Permission)) ||
         ((Channel & cfVoice) && Privileges[ugV].Has(Permission)) ||
         ((Server & sfRegistered) && Privileges[ugRegisterred].Has(Permission)) ||
         Privileges[ugAnonymous].Has(Permission);
}

void DBSaveServerPrivileges(TCustomStorage* Storage, int32_t ServerID, const std::string& Group,
                            const TUserPermissionSet& Permissions) {
  if (!Storage) return;
  // Held from the lookup to the write, so no other thread using this lock can add the row or load
  // another statement in between.
  TStorageLock Guard(*Storage);
  // Only the presence of the row matters; the returned container is freed at the end of this line,
  // before the next statement is loaded.
  const bool RowExists = ReadGroupRow(*Storage, ServerID, Group) != nullptr;
  Storage->LoadSQL(SQLDir + (RowExists ? "edit_server_privilege.sql" : "new_server_privilege.sql"));
  Storage->SetParamInteger(":iServerID", ServerID);
  Storage->SetParamString(":sGroup", Group);
  // Both statements take the same parameters. Permissions missing from the set are passed as
  // false, so editing a row also takes away what it granted before.
  for (const TStoredPermission& Stored : StoredPermissions())
    Storage->SetParamBool(Stored.Parameter, Permissions.Has(Stored.Permission));
  Storage->ExecSQL();
}

TUserPermissionSet DBLoadServerPrivileges(TCustomStorage* Storage, int32_t ServerID, const std::string& Group) {
  TUserPermissionSet Result;
  if (!Storage) return Result;
  std::unique_ptr<TStorageContainer> Rows;
  {
    // The lock covers only the query; the columns are decoded from Rows after it is released.
    TStorageLock Guard(*Storage);
    Rows = ReadGroupRow(*Storage, ServerID, Group);
  }
  if (!Rows) return Result;
  const TStorageRow& Row = Rows->CurrentRow();
  for (const TStoredPermission& Stored : StoredPermissions())
    if (Row.FieldByName(Stored.Column).GetAsBoolean()) Result.Include(Stored.Permission);
  return Result;
}
