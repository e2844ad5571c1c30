/*
 * Holds the identifier texts of the user groups and permissions and looks them up by name. The
 * templates in the header pass their table to one shared search here, so the loop exists once for
 * both enumerations. A position in a table is the ordinal of the enumeration value.
 */
#include "global_types.h"


const std::array<std::string_view, 6> TEnumNames<TUserGroup>::Names = {
    "ugSA", "ugCA", "ugOP", "ugV", "ugRegisterred", "ugAnonymous"};

// Order and spelling both matter: the position must equal the ordinal in TUserPermissions, and the
// odd spellings are the identifiers themselves.
const std::array<std::string_view, 81> TEnumNames<TUserPermissions>::Names = {
    "upAccessWebAdminServer", "upAccessTcpServer", "upAccessVoice", "upAccesReserved5", "upAccesReserved6",
    "upAccesReserved7", "upAccesReserved8", "upAccesReserved9",
    "upAdminRegisterPlayer", "upAdminListDBUsers", "upAdminChangeOwnPassword", "upAdminChangeUserPassword",
    "upAdminSetServerPermissions", "upAdminListDBServers", "upAdminAddServer", "upAdminDeleteServer",
    "upAdminEditServerIpPort", "upAdminEditServerWebpostUrl", "upAdminEditServerName",
    "upAdminEditServerMaxUsers", "upAdminEditServerWelcomeMessage", "upAdminEditServerPassword",
    "upAdminEditServerType", "upAdminEditServerAllodCodecs", "upAdminBanIp", "upAdminMovePlayer",
    "upAdminStopServer", "upAdminStartServer", "upAdminReserved19", "upAdminReserved20", "upAdminReserved21",
    "upAdminReserved22", "upAdminReserved23",
    "upChannelJoinRegisterred", "upChannelCreateRegisterred", "upChannelCreateUnregisterred",
    "upChannelCreateDefault", "upChannelCreateSubchannels", "upChannelCreateModerated", "upChannelDelete",
    "upChannelEditName", "upChannelEditPassword", "upChannelEditTopic", "upChannelEditDescription",
    "upChannelEditOrder", "upChannelEditMaxUsers", "upChannelEditCodec", "upChannelJoinChannelWithoutPassword",
    "upChannelReserved15",
    "upPrivilegeGrantSA", "upPrivilegeGrantCA", "upPrivilegeGrantAutoOp", "upPrivilegeGrantOp",
    "upPrivilegeGrantAutoV", "upPrivilegeGrantV", "upPrivilegeGrantAllowRegistration", "upPrivilegeRevokeSA",
    "upPrivilegeRevokeCA", "upPrivilegeRevokeAutoOp", "upPrivilegeRevokeOp", "upPrivilegeRevokeAutoV",
    "upPrivilegeRevokeV", "upPrivilegeRevokeAllowRegistration", "upPrivilegeAdminPlayerRegister",
    "upPrivilegePlayerDelete", "upPrivilegeRegisterSelfByDefault", "upPrivilegeReserved19",
    "upPrivilegeReserved20", "upPrivilegeReserved21", "upPrivilegeReserved22", "upPrivilegeReserved23",
    "upPrivilegeReserved24", "upPrivilegeReserved25",
    "upSendTextToAll", "upSendTextToOwnChannel", "upSendTextToAllChannel", "upSendTextToPlayer",
    "upKickPlayerFromServer", "upKickPlayerFromChannel", "upAllowChannelCommanderStatus", "upOtherReserved7"};

// Ties the last ordinals to the table lengths, 81 and 6. It does not compare the texts, so a new
// value has to be put at the same place in both lists.
static_assert(upOtherReserved7 == 80 && ugAnonymous == 5);

namespace {

// Changes only a to z, whatever the locale; other bytes must match exactly.
char AsciiUpper(char C) { return C >= 'a' && C <= 'z' ? static_cast<char>(C - 'a' + 'A') : C; }

bool SameAsciiText(std::string_view A, std::string_view B) {
  // Equal length is required, so a mere prefix is no match, and the loop can index both texts.
  if (A.size() != B.size()) return false;
  for (size_t I = 0; I < A.size(); ++I)
    if (AsciiUpper(A[I]) != AsciiUpper(B[I])) return false;
  return true;
}

}  // namespace

int EnumIndexOfNameIn(std::string_view Name, const std::string_view* Names, int Count) {
  // Stays -1 when nothing matches. The loop runs to the end, so the last match would win, but the
  // identifiers in each table are distinct.
  int Result = -1;
  for (int I = 0; I < Count; ++I)
    if (SameAsciiText(Names[I], Name)) Result = I;
  return Result;
}

// A value out of range has an empty identifier and gives just "_".
std::string StoredGroupName(TUserGroup Group) { return "_" + GetEnumNameOf(Group); }
