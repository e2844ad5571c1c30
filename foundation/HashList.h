#pragma once
// Integer-keyed hash table with a fixed power-of-two bucket count. It never rehashes,
// so the bucket of a key is just its low bits. No lock: the owner serialises access.
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

class EHashList : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

template <class T>
class THashList {
public:
  explicit THashList(int Size) {
    if (Size <= 0) throw EHashList(std::to_string(Size) + " is not a positive number");
    if ((Size & (Size - 1)) != 0) throw EHashList(std::to_string(Size) + " is not a power of 2");
    FBuckets.resize(static_cast<size_t>(Size));
    FMask = static_cast<unsigned>(Size - 1);
  }

  void Add(int Key, T* Data) {
    auto& Chain = Bucket(Key);
    if (IndexIn(Chain, Key) >= 0) throw EHashList("Item nr " + std::to_string(Key) + " already exists");
    Chain.emplace_back(Key, Data);
  }

  void Remove(int Key) {
    auto& Chain = Bucket(Key);
    const int I = IndexIn(Chain, Key);
    if (I < 0) throw EHashList("Item nr " + std::to_string(Key) + " does not exist");
    Chain[static_cast<size_t>(I)] = Chain.back();
    Chain.pop_back();
  }

  T* Get(int Key) const {
    const auto& Chain = Bucket(Key);
    const int I = IndexIn(Chain, Key);
    return I < 0 ? nullptr : Chain[static_cast<size_t>(I)].second;
  }

  bool Exists(int Key) const { return IndexIn(Bucket(Key), Key) >= 0; }

  // Visits every entry (key, data) in no particular order; the callback must not change the table.
  template <class F>
  void ForEach(F&& Visit) const {
    for (const auto& Chain : FBuckets)
      for (const auto& [Key, Data] : Chain) Visit(Key, Data);
  }

  void Clear() {
    for (auto& Chain : FBuckets) Chain.clear();
  }

  int Size() const { return static_cast<int>(FBuckets.size()); }

private:
  using TChain = std::vector<std::pair<int, T*>>;

  TChain& Bucket(int Key) { return FBuckets[static_cast<unsigned>(Key) & FMask]; }
  const TChain& Bucket(int Key) const { return FBuckets[static_cast<unsigned>(Key) & FMask]; }

  static int IndexIn(const TChain& Chain, int Key) {
    for (size_t I = 0; I < Chain.size(); ++I)
      if (Chain[I].first == Key) return static_cast<int>(I);
    return -1;
  }

  std::vector<TChain> FBuckets;
  unsigned FMask = 0;
};
