#pragma once
// The permission model of a virtual server: six user groups, 81 permissions, and the
// identifier tables that the database columns, the stored group names and the web forms use.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

enum TUserGroup : uint8_t { ugSA, ugCA, ugOP, ugV, ugRegisterred, ugAnonymous };

enum TUserPermissions : uint8_t {
  // access
  upAccessWebAdminServer, upAccessTcpServer, upAccessVoice, upAccesReserved5, upAccesReserved6,
  upAccesReserved7, upAccesReserved8, upAccesReserved9,
  // administration
  upAdminRegisterPlayer, upAdminListDBUsers, upAdminChangeOwnPassword, upAdminChangeUserPassword,
  upAdminSetServerPermissions, upAdminListDBServers, upAdminAddServer, upAdminDeleteServer,
  upAdminEditServerIpPort, upAdminEditServerWebpostUrl, upAdminEditServerName, upAdminEditServerMaxUsers,
  upAdminEditServerWelcomeMessage, upAdminEditServerPassword, upAdminEditServerType,
  upAdminEditServerAllodCodecs, upAdminBanIp, upAdminMovePlayer, upAdminStopServer, upAdminStartServer,
  upAdminReserved19, upAdminReserved20, upAdminReserved21, upAdminReserved22, upAdminReserved23,
  // channels
  upChannelJoinRegisterred, upChannelCreateRegisterred, upChannelCreateUnregisterred, upChannelCreateDefault,
  upChannelCreateSubchannels, upChannelCreateModerated, upChannelDelete, upChannelEditName,
  upChannelEditPassword, upChannelEditTopic, upChannelEditDescription, upChannelEditOrder,
  upChannelEditMaxUsers, upChannelEditCodec, upChannelJoinChannelWithoutPassword, upChannelReserved15,
  // privileges
  upPrivilegeGrantSA, upPrivilegeGrantCA, upPrivilegeGrantAutoOp, upPrivilegeGrantOp, upPrivilegeGrantAutoV,
  upPrivilegeGrantV, upPrivilegeGrantAllowRegistration, upPrivilegeRevokeSA, upPrivilegeRevokeCA,
  upPrivilegeRevokeAutoOp, upPrivilegeRevokeOp, upPrivilegeRevokeAutoV, upPrivilegeRevokeV,
  upPrivilegeRevokeAllowRegistration, upPrivilegeAdminPlayerRegister, upPrivilegePlayerDelete,
  upPrivilegeRegisterSelfByDefault, upPrivilegeReserved19, upPrivilegeReserved20, upPrivilegeReserved21,
  upPrivilegeReserved22, upPrivilegeReserved23, upPrivilegeReserved24, upPrivilegeReserved25,
  // other
  upSendTextToAll, upSendTextToOwnChannel, upSendTextToAllChannel, upSendTextToPlayer, upKickPlayerFromServer,
  upKickPlayerFromChannel, upAllowChannelCommanderStatus, upOtherReserved7
};

// A set of permissions in its wire and storage form: 11 bytes, permission p is bit p mod 8
// of byte p div 8.
struct TUserPermissionSet {
  std::array<uint8_t, 11> Bytes{};

  // A value beyond the enumeration (cast from outside input) is held by no set.
  bool Has(TUserPermissions P) const { return P <= upOtherReserved7 && ((Bytes[P / 8] >> (P % 8)) & 1u); }
  void Include(TUserPermissions P) {
    if (P <= upOtherReserved7) Bytes[P / 8] = static_cast<uint8_t>(Bytes[P / 8] | (1u << (P % 8)));
  }
  void Exclude(TUserPermissions P) {
    if (P <= upOtherReserved7) Bytes[P / 8] = static_cast<uint8_t>(Bytes[P / 8] & ~(1u << (P % 8)));
  }
  bool operator==(const TUserPermissionSet&) const = default;
};

// Identifier table of an enumeration, in ordinal order.
template <class E>
struct TEnumNames;

template <>
struct TEnumNames<TUserGroup> {
  static const std::array<std::string_view, 6> Names;
};

template <>
struct TEnumNames<TUserPermissions> {
  static const std::array<std::string_view, 81> Names;
};

template <class E>
constexpr int EnumValueCount() {
  return static_cast<int>(TEnumNames<E>::Names.size());
}

// The identifier of Value ("upOtherReserved7"); the empty text for a value out of range.
template <class E>
std::string GetEnumNameOf(E Value) {
  const auto Index = static_cast<size_t>(Value);
  return Index < TEnumNames<E>::Names.size() ? std::string(TEnumNames<E>::Names[Index]) : std::string();
}

int EnumIndexOfNameIn(std::string_view Name, const std::string_view* Names, int Count);

// The ordinal whose identifier equals Name regardless of ASCII letter case; -1 when none does.
template <class E>
int EnumIndexOfName(std::string_view Name) {
  return EnumIndexOfNameIn(Name, TEnumNames<E>::Names.data(), EnumValueCount<E>());
}

// The group's name as stored in the database: "_" and the identifier ("_ugSA").
std::string StoredGroupName(TUserGroup Group);
