#pragma once
// Records kept in the order of their Add and found by an integer key through a THashList
// index over the same pointers. No lock: the owner serialises access.
//
// Ownership: the list never frees an item on its own - not in Remove, not in the destructor.
// An owning list (the client list, the channel list) calls Clear(), which deletes every item;
// a list that only points at records owned elsewhere (a channel's member table) uses
// ClearNoFree() and Remove().
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "HashList.h"

template <class T>
class TMultiList {
public:
  explicit TMultiList(int HashSize) : FIndex(HashSize) {}
  TMultiList(const TMultiList&) = delete;
  TMultiList& operator=(const TMultiList&) = delete;

  // The key goes into the index first, so a duplicate key raises with nothing changed.
  void Add(T* Item, int Key) {
    FIndex.Add(Key, Item);
    try {
      FItems.push_back(Item);
    } catch (...) {
      FIndex.Remove(Key);
      throw;
    }
  }

  // Takes the item out of the list and the index and hands it back; the item is not freed.
  T* Remove(int Key) {
    T* Item = FIndex.Get(Key);
    FIndex.Remove(Key);  // raises "does not exist" for a missing key, nothing changed
    auto Pos = std::find(FItems.begin(), FItems.end(), Item);
    if (Pos != FItems.end()) FItems.erase(Pos);
    return Item;
  }

  T* Find(int Key) const { return FIndex.Get(Key); }
  bool Exists(int Key) const { return FIndex.Exists(Key); }
  int Count() const { return static_cast<int>(FItems.size()); }

  T* Items(int Index) const {
    if (Index < 0 || Index >= Count())
      throw std::out_of_range("List index out of bounds (" + std::to_string(Index) + ")");
    return FItems[static_cast<size_t>(Index)];
  }

  // Deletes every item, the last first, then empties list and index.
  void Clear() {
    for (auto It = FItems.rbegin(); It != FItems.rend(); ++It) delete *It;
    ClearNoFree();
  }

  void ClearNoFree() {
    FItems.clear();
    FIndex.Clear();
  }

private:
  std::vector<T*> FItems;
  THashList<T> FIndex;
};
