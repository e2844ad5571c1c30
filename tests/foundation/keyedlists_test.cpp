/*
 * Tests the integer-keyed hash list and the ordered list that adds positions and ownership to
 * keyed lookup. Both report duplicate keys, missing keys and bad sizes as EHashList, whose texts
 * are compared through MessageOf. TRecord counts its destructions, which shows when the list
 * deletes an item and when it leaves it alone.
 */
#include <gtest/gtest.h>

#include <functional>

#include "HashList.h"
#include "multilist_u.h"

namespace {

// Returns a marker text when nothing is thrown, so a missing error shows up as a mismatch;
// exceptions of other types pass through.
std::string MessageOf(const std::function<void()>& Action) {
  try {
    Action();
  } catch (const EHashList& E) {
    return E.what();
  }
  return "(no EHashList)";
}

TEST(THashList, SizeMustBeAPositivePowerOfTwo) {
  const std::pair<int, const char*> Cases[] = {
      {0, "0 is not a positive number"},
      {-8, "-8 is not a positive number"},
      {100, "100 is not a power of 2"},
      {3, "3 is not a power of 2"},
  };
  for (const auto& [Size, Message] : Cases) EXPECT_EQ(MessageOf([&] { THashList<int> H(Size); }), Message);
  EXPECT_NO_THROW(THashList<int>(1));
  EXPECT_NO_THROW(THashList<int>(1024));
}

// With 16 buckets, keys 3 and 19 share one because 19 & 15 = 3; with a single bucket all three
// keys collide. Removing the first must not cut off the others.
TEST(THashList, KeysSharingABucketStayReachable) {
  for (int Size : {1, 16}) {
    THashList<int> H(Size);
    int A = 1, B = 2, C = 3;
    H.Add(3, &A);
    H.Add(3 + Size, &B);
    H.Add(-5, &C);  // negative keys use their low bits too
    EXPECT_EQ(H.Get(3), &A);
    EXPECT_EQ(H.Get(3 + Size), &B);
    EXPECT_EQ(H.Get(-5), &C);
    H.Remove(3);
    EXPECT_FALSE(H.Exists(3));
    EXPECT_EQ(H.Get(3), nullptr);
    EXPECT_EQ(H.Get(3 + Size), &B);
    EXPECT_EQ(H.Get(-5), &C);
  }
}

TEST(THashList, DuplicateAndMissingKeysRaise) {
  THashList<int> H(8);
  int A = 1;
  H.Add(7, &A);
  EXPECT_EQ(MessageOf([&] { H.Add(7, &A); }), "Item nr 7 already exists");
  EXPECT_EQ(MessageOf([&] { H.Remove(-3); }), "Item nr -3 does not exist");
  EXPECT_EQ(H.Get(7), &A);
}

// Adds one to the counter at Freed on destruction; a null pointer turns counting off.
struct TRecord {
  explicit TRecord(int Id, int* Freed = nullptr) : Id(Id), Freed(Freed) {}
  ~TRecord() {
    if (Freed) ++*Freed;
  }
  int Id;
  int* Freed;
};

class TMultiListTest : public ::testing::Test {
protected:
  void SetUp() override {
    for (int Key : {10, 20, 30}) List.Add(new TRecord(Key, &Freed), Key);
  }
  // Clear deletes what is still in the list, so a test must not leave an item there that it
  // deletes itself.
  void TearDown() override { List.Clear(); }

  std::vector<int> Order() const {
    std::vector<int> Ids;
    for (int I = 0; I < List.Count(); ++I) Ids.push_back(List.Items(I)->Id);
    return Ids;
  }

  // Declared before List and therefore destroyed after it, so the counter outlives the list.
  int Freed = 0;
  TMultiList<TRecord> List{32};
};

TEST_F(TMultiListTest, KeepsOrderOfAddAndFindsByKey) {
  EXPECT_EQ(Order(), (std::vector<int>{10, 20, 30}));
  EXPECT_EQ(List.Find(20)->Id, 20);
  EXPECT_TRUE(List.Exists(30));
  EXPECT_EQ(List.Find(40), nullptr);
  EXPECT_THROW(List.Items(3), std::out_of_range);
  EXPECT_THROW(List.Items(-1), std::out_of_range);
}

TEST_F(TMultiListTest, DuplicateKeyChangesNothing) {
  // A stack object: had the failed Add kept it, Clear in TearDown would delete memory that was not
  // allocated with new.
  TRecord Extra(99);
  EXPECT_EQ(MessageOf([&] { List.Add(&Extra, 20); }), "Item nr 20 already exists");
  EXPECT_EQ(Order(), (std::vector<int>{10, 20, 30}));
  EXPECT_EQ(List.Find(20)->Id, 20);
}

TEST_F(TMultiListTest, RemoveHandsBackTheItemAndClosesTheGap) {
  EXPECT_EQ(MessageOf([&] { List.Remove(40); }), "Item nr 40 does not exist");
  EXPECT_EQ(List.Count(), 3);
  // Remove passes ownership to the caller, hence the unchanged counter and the explicit delete
  // below.
  TRecord* Removed = List.Remove(10);
  EXPECT_EQ(Removed->Id, 10);
  EXPECT_EQ(Freed, 0);
  delete Removed;
  EXPECT_EQ(List.Find(10), nullptr);
  EXPECT_EQ(Order(), (std::vector<int>{20, 30}));
}

TEST_F(TMultiListTest, ClearFreesEveryItemAndForgetsEveryKey) {
  List.Clear();
  EXPECT_EQ(Freed, 3);
  EXPECT_EQ(List.Count(), 0);
  for (int Key : {10, 20, 30}) EXPECT_EQ(List.Find(Key), nullptr);
  List.Add(new TRecord(10, &Freed), 10);  // a former key may come back
  EXPECT_EQ(List.Count(), 1);
}

TEST(TMultiList, ClearNoFreeLeavesItemsToTheirOwner) {
  TRecord A(1), B(2);
  int Freed = 0;
  A.Freed = B.Freed = &Freed;
  {
    // The inner scope ends the list's life before Freed is checked, so its destructor is covered
    // as well.
    TMultiList<TRecord> Members(8);
    Members.Add(&A, 1);
    Members.Add(&B, 2);
    Members.ClearNoFree();
    EXPECT_EQ(Members.Count(), 0);
    EXPECT_FALSE(Members.Exists(1));
  }
  EXPECT_EQ(Freed, 0);
  // Freed was declared after A and B and dies before them; without this their destructors would
  // write to a dead variable.
  A.Freed = B.Freed = nullptr;
}

TEST(TMultiList, BadHashSizePassesTheError) {
  EXPECT_THROW(TMultiList<TRecord>(100), EHashList);
}

}  // namespace
