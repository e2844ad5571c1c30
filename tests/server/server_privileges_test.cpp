/*
 * Checks the table that gives each user group its set of permissions, in three stages. The default
 * table is compared with a byte image typed out by hand, because clients receive it in exactly
 * that form. HasPrivilege is then run on client records that carry only flags, with the default,
 * an empty and a completely filled table. The last tests save sets to a fresh SQLite database and
 * load them back, one row for each server and group.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "clientobject_u.h"
#include "server_core_fixture.h"
#include "serverprivileges_u.h"

namespace {

TServerPrivileges Defaults() {
  TServerPrivileges P{};
  SetDefaultServerPrivileges(P);
  return P;
}

// Counts over all 88 bits of the 11-byte set, not just the 81 permissions, so a stray bit in the
// unused tail would change the count.
int CountOf(const TUserPermissionSet& Set) {
  int N = 0;
  for (int P = 0; P < 88; ++P) N += Set.Has(static_cast<TUserPermissions>(P)) ? 1 : 0;
  return N;
}

// Placeholders are recognised by their enum name alone. Renaming one so that it no longer contains
// "Reserved" changes what the default table test expects.
bool IsReserved(int P) { return GetEnumNameOf(static_cast<TUserPermissions>(P)).find("Reserved") != std::string::npos; }

std::unique_ptr<TClientRecord> ClientWith(uint16_t ServerFlags, uint16_t ChannelFlags) {
  auto C = std::make_unique<TClientRecord>();
  C->ServerFlags = ServerFlags;
  C->ChannelFlags = ChannelFlags;
  return C;
}

}  // namespace

TEST(ServerPrivileges, DefaultTableHoldsTheListedSetsInTheFixedWireLayout) {
  const TServerPrivileges P = Defaults();
  // Server admins hold every permission that is not a placeholder: 81 permissions less 19
  // placeholders gives 62.
  EXPECT_EQ(CountOf(P[ugSA]), 62);
  for (int I = 0; I < 81; ++I)
    EXPECT_EQ(P[ugSA].Has(static_cast<TUserPermissions>(I)), !IsReserved(I)) << GetEnumNameOf(static_cast<TUserPermissions>(I));
  EXPECT_EQ(CountOf(P[ugCA]), 24);
  EXPECT_EQ(CountOf(P[ugOP]), 12);
  EXPECT_EQ(CountOf(P[ugV]), 3);
  EXPECT_EQ(CountOf(P[ugRegisterred]), 7);
  EXPECT_EQ(CountOf(P[ugAnonymous]), 6);
  // This is the one permission that separates the two groups. It has number 34, so it is bit 2 of
  // byte 4 within a set, and the image below has 0x4E for registered and 0x4A for anonymous
  // players at that place.
  EXPECT_TRUE(P[ugRegisterred].Has(upChannelCreateRegisterred));
  EXPECT_FALSE(P[ugAnonymous].Has(upChannelCreateRegisterred));

  // Group g at bytes 11g..11g+10, permission p at bit p mod 8 of byte p div 8.
  uint8_t Image[66];
  // The copy is valid only while the six sets lie next to each other without padding. For example,
  // the anonymous group has index 5, so its set starts at byte 5 * 11 = 55.
  std::memcpy(Image, P.data(), sizeof Image);
  EXPECT_EQ(Image[55], 0x04);  // anonymous: upAccessVoice (2) is the only permission of byte 0
  EXPECT_EQ(Image[0], 0x07);   // server admins: the three access permissions, not the placeholders
  EXPECT_EQ(Image[9], 0xFE);   // server admins: 73 to 79, not the placeholder 72
  EXPECT_EQ(Image[10], 0x00);  // upOtherReserved7 and the unused bits 81 to 87

  // Clients receive these 66 bytes as they are: the whole image, bit for bit.
  const uint8_t Expected[66] = {
      0x07, 0xFF, 0xFF, 0x0F, 0xFE, 0xFF, 0xFE, 0xFF, 0x03, 0xFE, 0x00,  // server admins
      0x00, 0x00, 0x00, 0x00, 0xE0, 0x7F, 0x7C, 0x3E, 0x00, 0xD4, 0x00,  // channel admins
      0x00, 0x00, 0x00, 0x00, 0x00, 0x6C, 0x50, 0x28, 0x00, 0xD4, 0x00,  // operators
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x94, 0x00,  // voiced players
      0x04, 0x00, 0x00, 0x00, 0x4E, 0x00, 0x00, 0x00, 0x00, 0x90, 0x00,  // registered players
      0x04, 0x00, 0x00, 0x00, 0x4A, 0x00, 0x00, 0x00, 0x00, 0x90, 0x00,  // anonymous players
  };
  for (size_t I = 0; I < sizeof Expected; ++I) EXPECT_EQ(Image[I], Expected[I]) << "byte " << I;
}

// Every client against every permission, compared with the union of the groups it belongs to.
TEST(ServerPrivileges, HasPrivilegeIsTheUnionOfTheClientsGroupsAndAnonymous) {
  const TServerPrivileges P = Defaults();
  struct TCase {
    const char* Name;
    uint16_t ServerFlags;
    uint16_t ChannelFlags;
    std::vector<TUserGroup> Groups;
  };
  const std::vector<TCase> Cases = {
      {"anonymous", 0, 0, {ugAnonymous}},
      {"server admin", sfServerAdmin, 0, {ugSA, ugAnonymous}},
      {"channel admin", 0, cfChannelAdmin, {ugCA, ugAnonymous}},
      {"operator", 0, cfOperator, {ugOP, ugAnonymous}},
      {"voice", 0, cfVoice, {ugV, ugAnonymous}},
      {"registered", sfRegistered, 0, {ugRegisterred, ugAnonymous}},
      {"registered operator", sfRegistered, cfOperator, {ugRegisterred, ugOP, ugAnonymous}},
      {"auto-operator and auto-voice only", 0, cfAutoOperator | cfAutoVoice, {ugAnonymous}},
      {"may register, channel sticky", sfMayRegister | sfChannelSticky, 0, {ugAnonymous}},
  };
  // The expected value is built from the groups listed by hand, so the mapping from flags to
  // groups is tested and not just repeated. The last two cases have flags set that must add
  // nothing to the anonymous rights.
  for (const TCase& Case : Cases) {
    const auto Client = ClientWith(Case.ServerFlags, Case.ChannelFlags);
    for (int I = 0; I < 81; ++I) {
      const auto Permission = static_cast<TUserPermissions>(I);
      bool Expected = false;
      for (TUserGroup G : Case.Groups) Expected = Expected || P[G].Has(Permission);
      EXPECT_EQ(HasPrivilege(Client.get(), Permission, P), Expected) << Case.Name << ": " << GetEnumNameOf(Permission);
    }
  }
  const auto Anonymous = ClientWith(0, 0);
  EXPECT_TRUE(HasPrivilege(Anonymous.get(), upAccessVoice, P));
  EXPECT_FALSE(HasPrivilege(Anonymous.get(), upSendTextToAll, P));
}

TEST(ServerPrivileges, SuperadminPassesEverythingAndNoClientPassesNothing) {
  const TServerPrivileges Empty{};
  const auto Super = ClientWith(sfSuperAdmin, 0);
  // The table is empty and the loop runs far past the 88 bits of a set, so the superadmin flag has
  // to decide before the table is looked at.
  for (int I = 0; I < 256; ++I) EXPECT_TRUE(HasPrivilege(Super.get(), static_cast<TUserPermissions>(I), Empty)) << I;
  const TServerPrivileges P = Defaults();
  // A missing client does not count as anonymous: even upAccessVoice, which the default table
  // grants to anonymous players, is denied.
  for (int I = 0; I < 81; ++I) EXPECT_FALSE(HasPrivilege(nullptr, static_cast<TUserPermissions>(I), P));
}

TEST(ServerPrivileges, PermissionsPastTheSetAreHeldByNoGroup) {
  TServerPrivileges All{};
  for (TUserPermissionSet& Set : All) Set.Bytes.fill(0xFF);
  const auto Everything = ClientWith(sfServerAdmin | sfRegistered, cfChannelAdmin | cfOperator | cfVoice);
  EXPECT_TRUE(HasPrivilege(Everything.get(), upOtherReserved7, All));
  // Every bit is set, including the unused ones, so the refusal must come from a range check.
  // Number 80 is the last one that passes; 87 would still hit a set bit in byte 10, and 88 would
  // already read beyond the set.
  for (int I : {81, 87, 88, 255}) EXPECT_FALSE(HasPrivilege(Everything.get(), static_cast<TUserPermissions>(I), All)) << I;
}

using ServerPrivilegesStorage = ServerCoreStorageTest;

TEST_F(ServerPrivilegesStorage, DefaultTableStoredAndLoadedBackGivesTheSame66Bytes) {
  const TServerPrivileges P = Defaults();
  for (int G = 0; G < 6; ++G)
    DBSaveServerPrivileges(Storage.get(), 3, StoredGroupName(static_cast<TUserGroup>(G)), P[G]);
  TServerPrivileges Loaded{};
  for (int G = 0; G < 6; ++G) Loaded[G] = DBLoadServerPrivileges(Storage.get(), 3, StoredGroupName(static_cast<TUserGroup>(G)));
  EXPECT_EQ(std::memcmp(Loaded.data(), P.data(), 66), 0);
  // One row is stored for each of the six groups.
  EXPECT_EQ(RowCount("SELECT i_sp_server_id FROM vx2_server_privileges"), 6);
}

TEST_F(ServerPrivilegesStorage, StoringAgainRewritesTheRowAndEveryColumnIsBound) {
  const TServerPrivileges P = Defaults();
  // Storing the full set first means that the empty set has to clear columns that were true, and
  // not merely leave a new row at its defaults.
  DBSaveServerPrivileges(Storage.get(), 1, "_ugSA", P[ugSA]);
  // An unbound column would read as NULL, which loads as true: the empty set shows every one.
  DBSaveServerPrivileges(Storage.get(), 1, "_ugSA", TUserPermissionSet{});
  EXPECT_EQ(DBLoadServerPrivileges(Storage.get(), 1, "_ugSA"), TUserPermissionSet{});
  TUserPermissionSet OnlyTextToAll;  // its parameter is :bSendTextToAllPlayers
  OnlyTextToAll.Include(upSendTextToAll);
  DBSaveServerPrivileges(Storage.get(), 1, "_ugSA", OnlyTextToAll);
  // With exactly one permission set, a value bound to the wrong column would come back as a
  // different permission.
  EXPECT_EQ(DBLoadServerPrivileges(Storage.get(), 1, "_ugSA"), OnlyTextToAll);
  // Three saves for the same server and group must leave a single row.
  EXPECT_EQ(RowCount("SELECT i_sp_server_id FROM vx2_server_privileges"), 1);
}

TEST_F(ServerPrivilegesStorage, AGroupWithoutRowOrWithoutStorageLoadsEmpty) {
  // The lookups below each miss this row by one key, first the server id and then the group name,
  // so a query that ignored either would return a filled set.
  DBSaveServerPrivileges(Storage.get(), 1, "_ugSA", Defaults()[ugSA]);
  EXPECT_EQ(DBLoadServerPrivileges(Storage.get(), 2, "_ugSA"), TUserPermissionSet{});
  EXPECT_EQ(DBLoadServerPrivileges(Storage.get(), 1, "_ugCA"), TUserPermissionSet{});
  EXPECT_EQ(DBLoadServerPrivileges(nullptr, 1, "_ugSA"), TUserPermissionSet{});
  // There is no result to compare; the test passes if the call returns.
  DBSaveServerPrivileges(nullptr, 1, "_ugCA", Defaults()[ugCA]);  // nothing to store into
}
