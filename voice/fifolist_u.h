// Bounded first-in first-out rings: datagrams (with the byte total of what they hold, so the send
// path can compare queued voice with a rate limit) and connection ids (each held at most once).
// They start small, grow in steps up to a hard maximum and have no lock: their owners serialise use.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "Packets.h"

class EFIFOList : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TFIFOList {
 public:
  // EFIFOList for MaxItems below StartItems, MaxItems above 100000, GrowBy above 10000 or a
  // negative parameter.
  TFIFOList(int32_t StartItems, int32_t GrowBy, int32_t MaxItems);

  // Ignores nullptr. A ring full at MaxItems (or one that cannot grow) raises EFIFOList
  // "TFIFOList max items reached( capacity, growby, max)" and leaves Item with the caller.
  void Push(std::unique_ptr<TPacket>&& Item);
  // The oldest datagram, or nullptr when empty.
  std::unique_ptr<TPacket> Pop();
  // Sender of the oldest datagram: SpeakerId of server-to-client voice, else PlayerId. False when
  // empty (Id untouched) or when that id is 0.
  bool PeekSender(uint32_t& Id) const;
  // Datagrams that still fit (growing as needed) before the maximum is reached.
  int32_t Room() const { return MaxItems - FCount; }
  bool HasRoomFor(int32_t Extra) const { return Extra <= Room(); }
  // Raises the max-items error of a push when Extra more datagrams would not fit, so that a
  // caller can queue several datagrams all or none.
  void CheckRoomFor(int32_t Extra) const;

  int32_t Count() const { return FCount; }
  int64_t Bytes() const { return FBytes; }
  int32_t Capacity() const { return static_cast<int32_t>(Items.size()); }

 private:
  void Grow();

  std::vector<std::unique_ptr<TPacket>> Items;
  int32_t FCount = 0;
  int64_t FBytes = 0;
  int32_t GrowBy;
  int32_t MaxItems;
  int32_t Tail = 0;
  int32_t Head = 0;
};

class TFIFOList_Playerid {
 public:
  TFIFOList_Playerid(int32_t StartItems, int32_t GrowBy, int32_t MaxItems);

  // Appends Id unless it is already held; grows first when full.
  void PushUnique(int32_t Id);
  // Appends Id without the search, for an owner that knows by a flag of its own whether Id is held.
  void Push(int32_t Id);
  // False when empty; otherwise the oldest id, removed.
  bool Pop(int32_t& Id);

  int32_t Count() const { return FCount; }
  int32_t Capacity() const { return static_cast<int32_t>(Items.size()); }

 private:
  void Grow();

  std::vector<int32_t> Items;
  int32_t FCount = 0;
  int32_t GrowBy;
  int32_t MaxItems;
  int32_t Tail = 0;
  int32_t Head = 0;
};
