// Growth, limits and order of the bounded rings.
#include <gtest/gtest.h>

#include "fifolist_u.h"

namespace {

// Size is the length of the whole datagram, so the 24 header bytes are taken off to get the
// payload. It must be at least 24, or the unsigned subtraction wraps to a huge number.
std::unique_ptr<TPacket> Numbered(uint32_t PlayerId, size_t Size = 24) {
  auto P = NewCommandPacket(1, 0, PlayerId, Size - 24);
  return P;
}

}  // namespace

TEST(FIFOList, GrowsInStepsUpToTheMaximum) {
  TFIFOList L(16, 4, 1024);
  for (uint32_t I = 1; I <= 16; ++I) L.Push(Numbered(I));
  EXPECT_EQ(L.Capacity(), 16);
  // The sixteen starting places are taken, so this push adds one step of 4: 16 + 4 = 20.
  L.Push(Numbered(17));
  EXPECT_EQ(L.Capacity(), 20);
  for (uint32_t I = 18; I <= 1024; ++I) L.Push(Numbered(I));
  EXPECT_EQ(L.Count(), 1024);
  auto Extra = Numbered(1025);
  try {
    L.Push(std::move(Extra));
    FAIL() << "pushed beyond the maximum";
  } catch (const EFIFOList& E) {
    EXPECT_STREQ(E.what(), "TFIFOList max items reached( 1024, 4, 1024)");
  }
  ASSERT_TRUE(Extra);  // still the caller's
  EXPECT_EQ(L.Count(), 1024);
  EXPECT_EQ(GetPlayerId(*L.Pop()), 1u);
}

TEST(FIFOList, GrowthOfAWrappedRingKeepsPushOrderAndBytes) {
  TFIFOList L(4, 4, 100);
  for (uint32_t I = 1; I <= 4; ++I) L.Push(Numbered(I, 30));
  // Two pops free places at the front. Items 5 and 6 reuse them, and item 7 then makes the ring
  // grow while its oldest item, 3, is not in the first place.
  L.Pop();
  L.Pop();
  for (uint32_t I = 5; I <= 9; ++I) L.Push(Numbered(I, 30));
  EXPECT_EQ(L.Bytes(), 7 * 30);
  for (uint32_t I = 3; I <= 9; ++I) EXPECT_EQ(GetPlayerId(*L.Pop()), I);
  EXPECT_EQ(L.Pop(), nullptr);
  EXPECT_EQ(L.Bytes(), 0);
  // A null push is ignored: it takes no place and raises nothing.
  L.Push(nullptr);
  EXPECT_EQ(L.Count(), 0);
}

TEST(FIFOList, CreationChecks) {
  struct Case {
    int32_t Start, Grow, Max;
    const char* Text;
  };
  const Case Cases[] = {
      {10, 5, 5, "StartItems if more than MaxItems"},
      {0, 0, 100001, "100001 Items is to much. A FifoList can contain 100.000 items"},
      {0, 10001, 10, "10001 Items is to much. A FifoList can grow with 10.000 items at a time max"},
      {-1, 1, 1, "Negative parameter is not allowed"},
  };
  for (const Case& C : Cases) {
    try {
      TFIFOList L(C.Start, C.Grow, C.Max);
      // ADD_FAILURE does not leave the function, unlike FAIL, so the remaining cases still run.
      ADD_FAILURE() << C.Text;
    } catch (const EFIFOList& E) {
      EXPECT_STREQ(E.what(), C.Text);
    }
    EXPECT_THROW(TFIFOList_Playerid(C.Start, C.Grow, C.Max), EFIFOList);
  }
}

TEST(FIFOList, ARingThatCannotGrowIsFull) {
  // With a growth step of 0 the starting size is the real limit: the third push throws although
  // the maximum is 4.
  TFIFOList L(2, 0, 4);
  L.Push(Numbered(1));
  L.Push(Numbered(2));
  EXPECT_THROW(L.Push(Numbered(3)), EFIFOList);
}

TEST(FIFOList, PeekSenderReadsTheSpeakerOfRelayedVoice) {
  TFIFOList L(4, 4, 8);
  uint32_t Id = 99;
  EXPECT_FALSE(L.PeekSender(Id));
  EXPECT_EQ(Id, 99u);
  L.Push(NewVoiceS2CPacket(0, 1, 5, 0, 7, 0, nullptr, 0));
  EXPECT_TRUE(L.PeekSender(Id));
  EXPECT_EQ(Id, 7u);
  TFIFOList Zero(4, 4, 8);
  // A sender id of 0 counts as no sender, even though a datagram is waiting.
  Zero.Push(Numbered(0));
  EXPECT_FALSE(Zero.PeekSender(Id));
}

TEST(FIFOListPlayerid, HoldsEachIdOnce) {
  TFIFOList_Playerid L(2, 2, 8);
  L.PushUnique(1);
  L.PushUnique(2);
  L.PushUnique(1);  // exactly full, already held
  EXPECT_EQ(L.Count(), 2);
  EXPECT_EQ(L.Capacity(), 2);
  // Only a new id needs room: 3 makes the full ring grow from 2 to 4, while the repeated 1 left it
  // alone.
  L.PushUnique(3);
  EXPECT_EQ(L.Capacity(), 4);
  int32_t Id = 0;
  std::vector<int32_t> Order;
  while (L.Pop(Id)) Order.push_back(Id);
  EXPECT_EQ(Order, (std::vector<int32_t>{1, 2, 3}));
}
