/*
 * Implements two growing rings over a vector, one owning packets and one holding ids. Tail is the
 * next slot to write, Head the oldest entry, and both wrap at the capacity. Since Head equals Tail
 * in an empty ring as well as in a full one, FCount tells the two apart. A push into a full ring
 * first moves the entries to a larger array through Relay, or throws at the limit.
 */
#include "fifolist_u.h"

#include <algorithm>
#include <string>

namespace {

constexpr int32_t MaxFifoItems = 100000;
constexpr int32_t MaxFifoGrowBy = 10000;

void CheckParameters(int32_t StartItems, int32_t GrowBy, int32_t MaxItems) {
  if (MaxItems < StartItems) throw EFIFOList("StartItems if more than MaxItems");
  if (MaxItems > MaxFifoItems)
    throw EFIFOList(std::to_string(MaxItems) + " Items is to much. A FifoList can contain 100.000 items");
  if (GrowBy > MaxFifoGrowBy)
    throw EFIFOList(std::to_string(GrowBy) + " Items is to much. A FifoList can grow with 10.000 items at a time max");
  // Must pass before the constructors resize: a negative StartItems cast to size_t would ask for a
  // huge array.
  if (StartItems < 0 || GrowBy < 0 || MaxItems < 0) throw EFIFOList("Negative parameter is not allowed");
}

[[noreturn]] void MaxItemsReached(int32_t Capacity, int32_t GrowBy, int32_t MaxItems) {
  throw EFIFOList("TFIFOList max items reached( " + std::to_string(Capacity) + ", " + std::to_string(GrowBy) + ", " +
                  std::to_string(MaxItems) + ")");
}

// New capacity of a full ring; a ring that cannot grow (at its maximum, or GrowBy 0) is full for good.
int32_t GrownCapacity(int32_t Capacity, int32_t GrowBy, int32_t MaxItems) {
  // Capacity 10, GrowBy 5 and MaxItems 12 give 12, not 15. The checked limits keep the sum far
  // below overflow.
  int32_t NewCapacity = std::min(Capacity + GrowBy, MaxItems);
  if (Capacity >= MaxItems || NewCapacity <= Capacity) MaxItemsReached(Capacity, GrowBy, MaxItems);
  return NewCapacity;
}

// Re-lays a full ring in age order into a larger array: the entries from Tail to the end, then
// those before Tail.
template <class T>
void Relay(std::vector<T>& Items, int32_t NewCapacity, int32_t& Head, int32_t& Tail) {
  std::vector<T> Grown(static_cast<size_t>(NewCapacity));
  int32_t Old = static_cast<int32_t>(Items.size());
  // In a full ring Tail is also the oldest entry. With Old 4 and Tail 2 the slots are read as 2,
  // 3, 0, 1.
  for (int32_t I = 0; I < Old; ++I) Grown[static_cast<size_t>(I)] = std::move(Items[static_cast<size_t>((Tail + I) % Old)]);
  Items = std::move(Grown);
  Head = 0;
  Tail = Old;
}

}  // namespace

// ---- TFIFOList ----

TFIFOList::TFIFOList(int32_t StartItems, int32_t GrowBy_, int32_t MaxItems_) : GrowBy(GrowBy_), MaxItems(MaxItems_) {
  CheckParameters(StartItems, GrowBy_, MaxItems_);
  Items.resize(static_cast<size_t>(StartItems));
}

// GrownCapacity throws before Relay starts, so a failed growth leaves the ring as it was.
void TFIFOList::Grow() { Relay(Items, GrownCapacity(Capacity(), GrowBy, MaxItems), Head, Tail); }

void TFIFOList::Push(std::unique_ptr<TPacket>&& Item) {
  if (!Item) return;
  if (FCount == Capacity()) Grow();
  // Read before the move, which leaves Item empty.
  FBytes += static_cast<int64_t>(Item->Size());
  Items[static_cast<size_t>(Tail)] = std::move(Item);
  Tail = (Tail + 1) % Capacity();
  ++FCount;
}

void TFIFOList::CheckRoomFor(int32_t Extra) const {
  if (!HasRoomFor(Extra)) MaxItemsReached(Capacity(), GrowBy, MaxItems);
}

std::unique_ptr<TPacket> TFIFOList::Pop() {
  if (FCount == 0) return nullptr;
  std::unique_ptr<TPacket> Item = std::move(Items[static_cast<size_t>(Head)]);
  Head = (Head + 1) % Capacity();
  --FCount;
  // Subtracts the size as it is now, so a packet must keep its size while queued or FBytes drifts.
  FBytes -= static_cast<int64_t>(Item->Size());
  return Item;
}

bool TFIFOList::PeekSender(uint32_t& Id) const {
  if (FCount == 0) return false;
  const TPacket& Oldest = *Items[static_cast<size_t>(Head)];
  if (IsVoiceS2CPacket(Oldest))
    Id = Oldest.U32(16);
  else
    Id = GetPlayerId(Oldest);
  return Id != 0;
}

// ---- TFIFOList_Playerid ----

TFIFOList_Playerid::TFIFOList_Playerid(int32_t StartItems, int32_t GrowBy_, int32_t MaxItems_)
    : GrowBy(GrowBy_), MaxItems(MaxItems_) {
  CheckParameters(StartItems, GrowBy_, MaxItems_);
  Items.resize(static_cast<size_t>(StartItems));
}

void TFIFOList_Playerid::Grow() { Relay(Items, GrownCapacity(Capacity(), GrowBy, MaxItems), Head, Tail); }

void TFIFOList_Playerid::PushUnique(int32_t Id) {
  int32_t Cap = Capacity();
  // Searches from the newest entry back. The added Cap is needed because % keeps the sign: with
  // Cap 4 and Tail 1 the slots are 0, 3, 2, where -1 % 4 alone gives -1.
  for (int32_t I = 0; I < FCount; ++I)
    if (Items[static_cast<size_t>(((Tail - 1 - I) % Cap + Cap) % Cap)] == Id) return;
  Push(Id);
}

void TFIFOList_Playerid::Push(int32_t Id) {
  if (FCount == Capacity()) Grow();
  Items[static_cast<size_t>(Tail)] = Id;
  Tail = (Tail + 1) % Capacity();
  ++FCount;
}

bool TFIFOList_Playerid::Pop(int32_t& Id) {
  if (FCount == 0) return false;
  Id = Items[static_cast<size_t>(Head)];
  Head = (Head + 1) % Capacity();
  --FCount;
  return true;
}
