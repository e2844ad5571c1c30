#include <gtest/gtest.h>

#include "Language.h"
#include "global_types.h"
#include "version_u.h"

namespace {

TEST(GetErrorText, ListedCodes) {
  EXPECT_EQ(GetErrorText(-10), "Connection Timed out");
  EXPECT_EQ(GetErrorText(ErrNoReplyFromServer),
            "No reply from server\r\nMaybe the server is offline\r\nor maybe Voxmantle is not running on it");
  EXPECT_EQ(GetErrorText(-111), "Wrong password");
  EXPECT_EQ(GetErrorText(-12), "Wrong Password");
  EXPECT_EQ(GetErrorText(-1007),
            "Need server admin, channel admin or channel operator rights to complete operation");
  EXPECT_EQ(GetErrorText(ErrMaxRecordCount), "Maximum Recordcount reached");
  EXPECT_EQ(GetErrorText(-2000), "Server is blacklisted (banned)");
}

TEST(GetErrorText, UnlistedCodesGiveEmptyText) {
  for (int Code : {0, 1, 815, -1, -24, -122, -1002, -1010, -2001, INT32_MIN, INT32_MAX})
    EXPECT_EQ(GetErrorText(Code), "") << Code;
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
    EXPECT_EQ(EnumIndexOfName<TUserPermissions>(Name), P) << Name;
    if (Name.find("Reserved") != std::string::npos) ++Reserved;
  }
  EXPECT_EQ(Reserved, 19);
}

TEST(Enumerations, IndexOfName) {
  EXPECT_EQ(EnumIndexOfName<TUserPermissions>("upaccessvoice"), 2);
  EXPECT_EQ(EnumIndexOfName<TUserGroup>("UGSA"), 0);
  EXPECT_EQ(EnumIndexOfName<TUserPermissions>(""), -1);
  EXPECT_EQ(EnumIndexOfName<TUserPermissions>("ugSA"), -1);
  EXPECT_EQ(EnumIndexOfName<TUserGroup>("_ugSA"), -1);
  EXPECT_EQ(EnumIndexOfName<TUserGroup>("ugSAx"), -1);
}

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
  const auto Beyond = static_cast<TUserPermissions>(200);
  Set.Include(Beyond);
  EXPECT_FALSE(Set.Has(Beyond));
}

TEST(Descramble, Rules) {
  EXPECT_EQ(Descramble("", 0x1234), "");
  // High byte 0: the first pair comes out unchanged; the second is XORed with the high byte of
  // the key plus the first pair (0x00F0 + 0x41 = 0x0131 -> 0x01).
  EXPECT_EQ(Descramble("4142", 0x00F0), std::string("A") + static_cast<char>(0x42 ^ 0x01));
  EXPECT_EQ(Descramble("414", 0x0000), "A");  // odd last digit ignored
  // A pair that is no number repeats the byte before.
  EXPECT_EQ(Descramble("41zz", 0x0000), "AA");
  EXPECT_EQ(Descramble("zz", 0x0000), std::string(1, '\0'));
}

TEST(VersionText, SuffixAndNumber) {
  EXPECT_STREQ(VersionNumber, "2.0.24.1");
  InitVersionSuffix();
  EXPECT_EQ(VersionSuffix, "Linux");
}

}  // namespace
