#pragma once
// The permission table of a virtual server and the permission test every privileged action of
// the voice protocol, the query interface and the web administration runs first.
#include <array>
#include <cstdint>
#include <string>

#include "global_types.h"

struct TClientRecord;
class TCustomStorage;

// One permission set per group, in the order of TUserGroup. The 66 bytes are sent to clients as
// they are, so the layout is fixed.
using TServerPrivileges = std::array<TUserPermissionSet, 6>;
static_assert(sizeof(TServerPrivileges) == 66, "the permission table is a 66-byte wire image");

void SetDefaultServerPrivileges(TServerPrivileges& Privileges);

// Whether Client may do Permission on a server with these sets: a superadmin account always;
// otherwise any of its groups (server admin, channel admin, operator, voice in its current
// channel, registered, and always anonymous) holding it. False for no client.
bool HasPrivilege(const TClientRecord* Client, TUserPermissions Permission, const TServerPrivileges& Privileges);

// One group's set of one server ("_ugSA" ...), stored or loaded under the storage's lock. With no
// storage nothing is stored and the empty set loads; a group without a row loads as the empty
// set. Storage errors pass to the caller.
void DBSaveServerPrivileges(TCustomStorage* Storage, int32_t ServerID, const std::string& Group,
                            const TUserPermissionSet& Permissions);
TUserPermissionSet DBLoadServerPrivileges(TCustomStorage* Storage, int32_t ServerID, const std::string& Group);
