// Memory of datagrams: blocks in size classes of 64 bytes up to 2 KiB (larger ones come from the
// heap as they are), kept for reuse per thread. A datagram is made on one thread and freed on
// another (receive thread to listener, listener to sender), so each thread keeps a small cache per
// class and trades whole batches with a shared list under one short lock, instead of a heap lock
// per block.
#pragma once

#include <cstddef>

// At least Size bytes, never nullptr for Size 0; nullptr when no memory can be had.
void* PoolAllocate(size_t Size) noexcept;
// Gives back a block of PoolAllocate with the same Size (nullptr is ignored).
void PoolFree(void* Block, size_t Size) noexcept;
