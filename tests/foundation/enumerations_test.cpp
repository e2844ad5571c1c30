/*
 * Pins fixed tables and layouts: error texts by code, identifiers by ordinal, the bits of a
 * permission set, the descrambling of hex text and the version strings. Expected values are typed
 * out here, so a reordered enumeration or an altered text fails. The name tests complement each
 * other: the lists prove ordinal to name, the round trip proves name back to ordinal, and the bit
 * test shows where an ordinal lands in the set's bytes.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Language.h"
#include "global_types.h"
#include "version_u.h"

namespace {

TEST(GetErrorText, ListedCodes) {
  EXPECT_EQ(GetErrorText(-10), "Connection Timed out");
  // Used by name here, while the table below goes by number. Together they tie this constant to
  // -11 and ErrMaxRecordCount to -1900, if both lie between -2100 and 0, since no other code there
  // may have those texts.
  EXPECT_EQ(GetErrorText(ErrNoReplyFromServer),
            "No reply from server\r\nMaybe the server is offline\r\nor maybe Voxmantle is not running on it");
  EXPECT_EQ(GetErrorText(-111), "Wrong password");
  // This text differs from that of -111 only in the capital P, so the two entries cannot be
  // merged.
  EXPECT_EQ(GetErrorText(-12), "Wrong Password");
  EXPECT_EQ(GetErrorText(-1007),
            "Need server admin, channel admin or channel operator rights to complete operation");
  EXPECT_EQ(GetErrorText(ErrMaxRecordCount), "Maximum Recordcount reached");
  EXPECT_EQ(GetErrorText(-2000), "Server is blacklisted (banned)");
}

TEST(GetErrorText, UnlistedCodesGiveEmptyText) {
  // Several of these border on listed codes: -24 follows -23, -122 follows -121, and -1002 is the
  // gap between -1001 and -1003. The 32-bit limits show that codes far outside the table get empty
  // text too.
  for (int Code : {0, 1, 815, -1, -24, -122, -1002, -1010, -2001, INT32_MIN, INT32_MAX})
    EXPECT_EQ(GetErrorText(Code), "") << Code;
}

// The whole table, typed from the error list: the texts are reply texts of the query interface and
// of the voice protocol's error reply.
TEST(GetErrorText, EveryCodeAndItsText) {
  const std::vector<std::pair<int, std::string>> Table = {
      {-10, "Connection Timed out"},
      {-11, "No reply from server\r\nMaybe the server is offline\r\nor maybe Voxmantle is not running on it"},
      {-12, "Wrong Password"},
      {-13, "Server is full"},
      {-14, "Unable to resolve hostname to ip number"},
      {-15, "Port on the server is closed"},
      {-16, "Got a bad response from the server"},
      {-17, "This server does not allow anonymous login's"},
      {-18, "Server does not support this client version"},
      {-19, "This Client does not support the server version"},
      {-20, "Connection reset by peer.\r\nMaybe there is no server running"},
      {-21, "Bad Login (name and/or password wrong)"},
      {-22, "Unable to login. Your IP has been banned."},
      {-23, "This user is already logged in on the server"},
      {-50, "Undefined internal error"},
      {-100, "Playerid does not exist"},
      {-101, "loginName does not exist"},
      {-102, "ChannelId does not exist"},
      {-103, "Parent channel does not exist"},
      {-104, "Invalid Codec"},
      {-105, "Codec not supported"},
      {-106, "Player is not connected"},
      {-107, "Bad argument"},
      {-108, "Codec is disabled"},
      {-109, "Channel is not empty"},
      {-110, "Channel is password protected"},
      {-111, "Wrong password"},
      {-112, "Channel uses an unsupported codec"},
      {-113, "Maximum players reached for this channel"},
      {-114, "Channel already exists"},
      {-115, "Channel is not hierarchical"},
      {-116, "Nickname already in use"},
      {-117, "Default channel cannot be deleted"},
      {-118, "Cant remove flag, subchannels are still present"},
      {-119, "Allready member of channel"},
      {-120, "Subchannels cannot have a password"},
      {-121, "Subchannel limit reached"},
      {-130, "Command not valid in unmoderated channels"},
      {-131, "Already has this privilege"},
      {-140, "Not allowed to register"},
      {-141, "Loginname already in use"},
      {-142, "Bad user password"},
      {-143, "Already registered"},
      {-1000, "Need server admin rights to complete operation"},
      {-1001, "Need Channel admin rights to complete operation"},
      {-1003, "Need to be a channel operator to grant voice"},
      {-1004, "Need to be a channel operator to grant op"},
      {-1005, "Need to be a channel operator to devoice"},
      {-1006, "Need to be a channel operator to deop"},
      {-1007, "Need server admin, channel admin or channel operator rights to complete operation"},
      {-1008, "Need server admin or channel admin rights to complete operation"},
      {-1009, "Insufficient permission rights!"},
      {-1020, "Already server admin"},
      {-1021, "Already channel admin"},
      {-1022, "Already channel operator"},
      {-1023, "Already channel voice"},
      {-1024, "Already is allowed to register"},
      {-1030, "Not a server admin"},
      {-1031, "Not a channel admin"},
      {-1032, "Not a channel operator"},
      {-1033, "Hasn't got channel voice"},
      {-1034, "Is not allowed to register"},
      {-1035, "Is not registered"},
      {-1036, "Cant revoke inherited rights"},
      {-1900, "Maximum Recordcount reached"},
      {-2000, "Server is blacklisted (banned)"}};
  // A row lost or added while typing stops the test here, before the sweep reports it less
  // directly.
  ASSERT_EQ(Table.size(), 66u);
  for (const auto& [Code, Text] : Table) EXPECT_EQ(GetErrorText(Code), Text) << Code;
  // No other code in the bands has a text.
  std::set<int> Listed;
  for (const auto& Entry : Table) Listed.insert(Entry.first);
  // Of the 2101 codes in this range the 66 listed are skipped, so 2035 must give empty text. A new
  // error code here needs a row in the table and a higher count above.
  for (int Code = -2100; Code <= 0; ++Code) {
    if (Listed.count(Code)) continue;
    EXPECT_EQ(GetErrorText(Code), "") << Code;
  }
}

// Every identifier in ordinal order: the permission identifiers name database columns and form
// fields, the group identifiers the stored group names.
TEST(Enumerations, EveryIdentifierInOrdinalOrder) {
  // The position in the list is the ordinal, four to a row: upAdminRegisterPlayer opens the third
  // row, so it is 8. Spellings such as Registerred and Allod belong to the identifiers and must
  // match letter for letter. An entry inserted in the middle shifts every ordinal after it.
  const std::vector<std::string> Permissions = {
      "upAccessWebAdminServer", "upAccessTcpServer", "upAccessVoice", "upAccesReserved5",
      "upAccesReserved6", "upAccesReserved7", "upAccesReserved8", "upAccesReserved9",
      "upAdminRegisterPlayer", "upAdminListDBUsers", "upAdminChangeOwnPassword", "upAdminChangeUserPassword",
      "upAdminSetServerPermissions", "upAdminListDBServers", "upAdminAddServer", "upAdminDeleteServer",
      "upAdminEditServerIpPort", "upAdminEditServerWebpostUrl", "upAdminEditServerName", "upAdminEditServerMaxUsers",
      "upAdminEditServerWelcomeMessage", "upAdminEditServerPassword", "upAdminEditServerType", "upAdminEditServerAllodCodecs",
      "upAdminBanIp", "upAdminMovePlayer", "upAdminStopServer", "upAdminStartServer",
      "upAdminReserved19", "upAdminReserved20", "upAdminReserved21", "upAdminReserved22",
      "upAdminReserved23", "upChannelJoinRegisterred", "upChannelCreateRegisterred", "upChannelCreateUnregisterred",
      "upChannelCreateDefault", "upChannelCreateSubchannels", "upChannelCreateModerated", "upChannelDelete",
      "upChannelEditName", "upChannelEditPassword", "upChannelEditTopic", "upChannelEditDescription",
      "upChannelEditOrder", "upChannelEditMaxUsers", "upChannelEditCodec", "upChannelJoinChannelWithoutPassword",
      "upChannelReserved15", "upPrivilegeGrantSA", "upPrivilegeGrantCA", "upPrivilegeGrantAutoOp",
      "upPrivilegeGrantOp", "upPrivilegeGrantAutoV", "upPrivilegeGrantV", "upPrivilegeGrantAllowRegistration",
      "upPrivilegeRevokeSA", "upPrivilegeRevokeCA", "upPrivilegeRevokeAutoOp", "upPrivilegeRevokeOp",
      "upPrivilegeRevokeAutoV", "upPrivilegeRevokeV", "upPrivilegeRevokeAllowRegistration", "upPrivilegeAdminPlayerRegister",
      "upPrivilegePlayerDelete", "upPrivilegeRegisterSelfByDefault", "upPrivilegeReserved19", "upPrivilegeReserved20",
      "upPrivilegeReserved21", "upPrivilegeReserved22", "upPrivilegeReserved23", "upPrivilegeReserved24",
      "upPrivilegeReserved25", "upSendTextToAll", "upSendTextToOwnChannel", "upSendTextToAllChannel",
      "upSendTextToPlayer", "upKickPlayerFromServer", "upKickPlayerFromChannel", "upAllowChannelCommanderStatus",
      "upOtherReserved7",
  };
  ASSERT_EQ(Permissions.size(), 81u);
  // Both counts are asserted, not just expected, so the loop cannot index past the end of the
  // list.
  ASSERT_EQ(EnumValueCount<TUserPermissions>(), 81);
  for (int P = 0; P < 81; ++P) EXPECT_EQ(GetEnumNameOf(static_cast<TUserPermissions>(P)), Permissions[P]) << P;

  // One group's expected ordinal, identifier and stored name; the stored name is the identifier
  // behind an underscore.
  struct TGroupCase {
    int Ordinal;
    std::string Identifier;
    std::string Stored;
  };
  const std::vector<TGroupCase> Groups = {
      {0, "ugSA", "_ugSA"},
      {1, "ugCA", "_ugCA"},
      {2, "ugOP", "_ugOP"},
      {3, "ugV", "_ugV"},
      {4, "ugRegisterred", "_ugRegisterred"},
      {5, "ugAnonymous", "_ugAnonymous"}};
  ASSERT_EQ(EnumValueCount<TUserGroup>(), 6);
  for (const TGroupCase& G : Groups) {
    EXPECT_EQ(GetEnumNameOf(static_cast<TUserGroup>(G.Ordinal)), G.Identifier);
    EXPECT_EQ(StoredGroupName(static_cast<TUserGroup>(G.Ordinal)), G.Stored);
  }
}

TEST(Enumerations, NamesAndCounts) {
  EXPECT_EQ(EnumValueCount<TUserGroup>(), 6);
  EXPECT_EQ(EnumValueCount<TUserPermissions>(), 81);
  EXPECT_EQ(GetEnumNameOf(upOtherReserved7), "upOtherReserved7");
  EXPECT_EQ(GetEnumNameOf(static_cast<TUserPermissions>(80)), "upOtherReserved7");
  EXPECT_EQ(GetEnumNameOf(ugRegisterred), "ugRegisterred");
  EXPECT_EQ(GetEnumNameOf(upKickPlayerFromServer), "upKickPlayerFromServer");
  EXPECT_EQ(GetEnumNameOf(upAdminEditServerAllodCodecs), "upAdminEditServerAllodCodecs");
  EXPECT_EQ(StoredGroupName(ugSA), "_ugSA");
  EXPECT_EQ(StoredGroupName(ugAnonymous), "_ugAnonymous");
}

TEST(Enumerations, NamesRoundTripAndNineteenArePlaceholders) {
  int Reserved = 0;
  for (int P = 0; P < EnumValueCount<TUserPermissions>(); ++P) {
    const std::string Name = GetEnumNameOf(static_cast<TUserPermissions>(P));
    // Also fails if two identifiers are equal apart from case: the lookup ignores case and returns
    // one index for a name, so only one of them could get its own ordinal back.
    EXPECT_EQ(EnumIndexOfName<TUserPermissions>(Name), P) << Name;
    // The search is for Reserved alone because the prefixes differ: 5 upAcces, 5 upAdmin, 1
    // upChannel, 7 upPrivilege and 1 upOther make 19.
    if (Name.find("Reserved") != std::string::npos) ++Reserved;
  }
  EXPECT_EQ(Reserved, 19);
}

TEST(Enumerations, IndexOfName) {
  EXPECT_EQ(EnumIndexOfName<TUserPermissions>("upaccessvoice"), 2);
  EXPECT_EQ(EnumIndexOfName<TUserGroup>("UGSA"), 0);
  // A name without a match gives -1. Apart from case the whole name must agree: an identifier of
  // the other enumeration, the stored form with its underscore and a name with one letter too many
  // all fail.
  EXPECT_EQ(EnumIndexOfName<TUserPermissions>(""), -1);
  EXPECT_EQ(EnumIndexOfName<TUserPermissions>("ugSA"), -1);
  EXPECT_EQ(EnumIndexOfName<TUserGroup>("_ugSA"), -1);
  EXPECT_EQ(EnumIndexOfName<TUserGroup>("ugSAx"), -1);
}

// A permission sits in byte ordinal / 8 at bit ordinal % 8, counted from the lowest bit: 80 gives
// byte 10, bit 0.
TEST(TUserPermissionSet, BitLayout) {
  TUserPermissionSet Set;
  Set.Include(upAccessTcpServer);   // 1: byte 0 bit 1
  Set.Include(upAdminRegisterPlayer);  // 8: byte 1 bit 0
  Set.Include(upOtherReserved7);    // 80: byte 10 bit 0
  EXPECT_EQ(Set.Bytes[0], 0x02);
  EXPECT_EQ(Set.Bytes[1], 0x01);
  EXPECT_EQ(Set.Bytes[10], 0x01);
  EXPECT_TRUE(Set.Has(upAdminRegisterPlayer));
  EXPECT_FALSE(Set.Has(upAccessVoice));
  Set.Exclude(upAdminRegisterPlayer);
  EXPECT_FALSE(Set.Has(upAdminRegisterPlayer));
  EXPECT_EQ(Set.Bytes[1], 0x00);
  // Ordinal 200 would fall in byte 25, while the last permission, 80, is in byte 10. Has must
  // answer false for it even after Include.
  const auto Beyond = static_cast<TUserPermissions>(200);
  Set.Include(Beyond);
  EXPECT_FALSE(Set.Has(Beyond));
}

// Each pair of hex digits gives one byte, XORed with the key's high byte. The key changes after a
// pair, so pairs have to be taken from left to right. In the "4142" example 0x42 ^ 0x01 is 0x43,
// which makes the whole result "AC".
TEST(Descramble, Rules) {
  EXPECT_EQ(Descramble("", 0x1234), "");
  // High byte 0: the first pair comes out unchanged; the second is XORed with the high byte of
  // the key plus the first pair (0x00F0 + 0x41 = 0x0131 -> 0x01).
  EXPECT_EQ(Descramble("4142", 0x00F0), std::string("A") + static_cast<char>(0x42 ^ 0x01));
  EXPECT_EQ(Descramble("414", 0x0000), "A");  // odd last digit ignored
  // A pair that is no number repeats the byte before.
  EXPECT_EQ(Descramble("41zz", 0x0000), "AA");
  // With no byte before it, the bad pair counts as 0 and yields one NUL byte. The expected string
  // is built by length, since a literal "\0" would convert to an empty string.
  EXPECT_EQ(Descramble("zz", 0x0000), std::string(1, '\0'));
}

TEST(VersionText, SuffixAndNumber) {
  // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
  EXPECT_STREQ(VersionNumber, "2.0.24.1");
  // Has to run before VersionSuffix is read below; the expected text is the one for a Linux build.
  InitVersionSuffix();
  EXPECT_EQ(VersionSuffix, "Linux");
}

}  // namespace
