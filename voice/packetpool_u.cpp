#include "packetpool_u.h"

#include <array>
#include <cstdlib>
#include <mutex>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define VX_POOL_BYPASS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VX_POOL_BYPASS 1
#endif
#endif

#ifdef VX_POOL_BYPASS
// Under the address sanitizer every block goes to the heap and back, so that a datagram used after
// it was freed is caught instead of hidden by reuse.
void* PoolAllocate(size_t Size) noexcept { return std::malloc(Size == 0 ? 1 : Size); }
void PoolFree(void* Block, size_t) noexcept { std::free(Block); }
#else

namespace {

constexpr size_t ClassStep = 64;
constexpr size_t ClassCount = 32;  // up to 2 KiB
constexpr size_t BatchSize = 32;   // blocks moved between a thread's cache and the shared list
constexpr size_t CacheLimit = 2 * BatchSize;
// Blocks of one class the shared list keeps; beyond it they go back to the heap, so that a burst
// leaves no lasting hoard.
constexpr size_t SharedLimit = 4096;

size_t ClassOf(size_t Size) { return Size == 0 ? 0 : (Size - 1) / ClassStep; }
size_t ClassBytes(size_t Class) { return (Class + 1) * ClassStep; }

struct TSharedClass {
  std::mutex Lock;
  std::vector<void*> Free;
};

// Never destroyed: threads may give blocks back while the program ends.
std::array<TSharedClass, ClassCount>& Shared() {
  static auto* Classes = new std::array<TSharedClass, ClassCount>();
  return *Classes;
}

// Set once the thread's cache is gone (thread-local destructors of a thread that ends run in no
// fixed order): blocks go straight to the heap then.
thread_local bool CacheGone = false;

struct TThreadCache {
  std::array<std::vector<void*>, ClassCount> Free;
  ~TThreadCache() {
    for (size_t C = 0; C < ClassCount; ++C) GiveBack(C, Free[C].size());
    CacheGone = true;
  }
  // Moves the newest Count blocks of the class to the shared list (or the heap, above its limit).
  void GiveBack(size_t Class, size_t Count) {
    std::vector<void*>& Local = Free[Class];
    TSharedClass& S = Shared()[Class];
    std::lock_guard<std::mutex> Guard(S.Lock);
    for (size_t I = 0; I < Count; ++I) {
      void* Block = Local.back();
      Local.pop_back();
      try {
        if (S.Free.size() < SharedLimit) {
          S.Free.push_back(Block);
          continue;
        }
      } catch (...) {
      }
      std::free(Block);
    }
  }
  void Refill(size_t Class) {
    std::vector<void*>& Local = Free[Class];
    TSharedClass& S = Shared()[Class];
    std::lock_guard<std::mutex> Guard(S.Lock);
    for (size_t I = 0; I < BatchSize && !S.Free.empty(); ++I) {
      Local.push_back(S.Free.back());
      S.Free.pop_back();
    }
  }
};

TThreadCache& Cache() {
  thread_local TThreadCache ThreadCache;
  return ThreadCache;
}

}  // namespace

void* PoolAllocate(size_t Size) noexcept {
  const size_t Class = ClassOf(Size);
  // Every block, pooled or not, is the heap's, so that any path may give it back to the heap.
  if (Class >= ClassCount) return std::malloc(Size);
  if (CacheGone) return std::malloc(ClassBytes(Class));
  TThreadCache& C = Cache();
  if (C.Free[Class].empty()) C.Refill(Class);
  if (C.Free[Class].empty()) return std::malloc(ClassBytes(Class));
  void* Block = C.Free[Class].back();
  C.Free[Class].pop_back();
  return Block;
}

void PoolFree(void* Block, size_t Size) noexcept {
  if (!Block) return;
  const size_t Class = ClassOf(Size);
  if (Class >= ClassCount || CacheGone) {
    std::free(Block);
    return;
  }
  TThreadCache& C = Cache();
  try {
    C.Free[Class].push_back(Block);
  } catch (...) {
    std::free(Block);
    return;
  }
  if (C.Free[Class].size() > CacheLimit) C.GiveBack(Class, BatchSize);
}
#endif
