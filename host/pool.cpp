// The pool: AllocatePool and FreePool served from a private arena in the low
// 2 GiB, so every block address is far below 2^40. Under AddressSanitizer the
// blocks carry poisoned redzones and freed blocks sit poisoned in a quarantine
// before their memory is reused.
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>

#include "firmware_state.h"

#if defined(__SANITIZE_ADDRESS__)
#define HOST_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOST_POOL_ASAN 1
#endif
#endif

#ifdef HOST_POOL_ASAN
#include <sanitizer/asan_interface.h>
#define HOST_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define HOST_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define HOST_POISON(p, n) ((void)(p), (void)(n))
#define HOST_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace host {
namespace {

constexpr UINT64 kAlign = 16;
#ifdef HOST_POOL_ASAN
constexpr UINT64 kRedzone = 32;
#else
constexpr UINT64 kRedzone = 0;
#endif
// Freed memory waits this long (in bytes) before reuse.
constexpr UINT64 kQuarantineBytes = 64ULL << 20;
// A free span is split only if the rest is worth keeping.
constexpr UINT64 kMinSplit = 64;

struct Block {
  UINT64 size;
  uintptr_t span;
  UINT64 spanLength;
  EFI_MEMORY_TYPE type;
};

struct Span {
  uintptr_t start;
  UINT64 length;
};

struct Pool {
  uintptr_t base = 0;
  UINT64 capacity = 0;
  uintptr_t top = 0;        // everything from top to the end is untouched
  uintptr_t highWater = 0;  // highest top since the last reset
  std::unordered_map<uintptr_t, Block> live;
  std::map<uintptr_t, UINT64> freeByAddress;
  std::set<std::pair<UINT64, uintptr_t>> freeBySize;
  std::deque<Span> quarantine;
  UINT64 quarantined = 0;

  UINT64 liveBytes = 0;
  UINT64 allocationCalls = 0;
  size_t badFrees = 0;
  UINT64 failFrom = 0;  // call number from which every call fails (0: none)
  std::set<UINT64> failCalls;
};

Pool &P() {
  static Pool pool;
  if (pool.base == 0) {
    // MAP_32BIT keeps the arena in the low 2 GiB, the only range below 2^40
    // that AddressSanitizer leaves to the program.
    for (UINT64 size = 512ULL << 20; size >= (32ULL << 20); size /= 2) {
      void *m = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                     MAP_32BIT | MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (m != MAP_FAILED) {
        pool.base = reinterpret_cast<uintptr_t>(m);
        pool.capacity = size;
        break;
      }
    }
    if (pool.base == 0) {
      std::fprintf(stderr, "host pool: cannot map an arena in the low 2 GiB\n");
      std::abort();
    }
    pool.top = pool.highWater = pool.base;
    HOST_POISON(reinterpret_cast<void *>(pool.base), pool.capacity);
  }
  return pool;
}

void AddFree(Pool &p, uintptr_t start, UINT64 length) {
  p.freeByAddress[start] = length;
  p.freeBySize.insert({length, start});
}

void RemoveFree(Pool &p, std::map<uintptr_t, UINT64>::iterator it) {
  p.freeBySize.erase({it->second, it->first});
  p.freeByAddress.erase(it);
}

// Gives a span back for reuse, merging it with free neighbours and with the
// untouched top.
void ReleaseSpan(Pool &p, uintptr_t start, UINT64 length) {
  auto next = p.freeByAddress.lower_bound(start);
  if (next != p.freeByAddress.end() && next->first == start + length) {
    length += next->second;
    RemoveFree(p, next);
  }
  auto after = p.freeByAddress.lower_bound(start);
  if (after != p.freeByAddress.begin()) {
    auto prev = std::prev(after);
    if (prev->first + prev->second == start) {
      start = prev->first;
      length += prev->second;
      RemoveFree(p, prev);
    }
  }
  if (start + length == p.top) {
    p.top = start;
  } else {
    AddFree(p, start, length);
  }
}

void DrainQuarantine(Pool &p, UINT64 limit) {
  while (p.quarantined > limit && !p.quarantine.empty()) {
    Span s = p.quarantine.front();
    p.quarantine.pop_front();
    p.quarantined -= s.length;
    ReleaseSpan(p, s.start, s.length);
  }
}

// Finds room for length bytes: the best-fitting free span, else the untouched
// top. *granted receives the span length actually used (a free span too small
// to split is handed out whole). Returns 0 when nothing fits.
uintptr_t TakeSpan(Pool &p, UINT64 length, UINT64 *granted) {
  auto fit = p.freeBySize.lower_bound({length, 0});
  if (fit != p.freeBySize.end()) {
    UINT64 have = fit->first;
    uintptr_t start = fit->second;
    RemoveFree(p, p.freeByAddress.find(start));
    if (have - length >= kMinSplit) {
      AddFree(p, start + length, have - length);
      *granted = length;
    } else {
      *granted = have;
    }
    return start;
  }
  if (p.base + p.capacity - p.top >= length) {
    uintptr_t start = p.top;
    p.top += length;
    if (p.top > p.highWater) {
      p.highWater = p.top;
    }
    *granted = length;
    return start;
  }
  return 0;
}

void *Allocate(Pool &p, EFI_MEMORY_TYPE type, UINT64 size) {
  if (size > p.capacity) {
    return nullptr;
  }
  UINT64 body = (size == 0 ? kAlign : (size + kAlign - 1) & ~(kAlign - 1));
  UINT64 length = body + 2 * kRedzone;
  UINT64 granted = 0;
  uintptr_t span = TakeSpan(p, length, &granted);
  if (span == 0 && !p.quarantine.empty()) {
    DrainQuarantine(p, 0);
    span = TakeSpan(p, length, &granted);
  }
  if (span == 0) {
    return nullptr;
  }
  uintptr_t block = span + kRedzone;
  HOST_UNPOISON(reinterpret_cast<void *>(block), size);
  std::memset(reinterpret_cast<void *>(block), kPoolFillByte, size);
  p.live[block] = Block{size, span, granted, type};
  p.liveBytes += size;
  return reinterpret_cast<void *>(block);
}

}  // namespace

namespace detail {

void *PoolAllocate(EFI_MEMORY_TYPE type, UINT64 size) { return Allocate(P(), type, size); }

void PoolReset() {
  Pool &p = P();
  HOST_POISON(reinterpret_cast<void *>(p.base), p.highWater - p.base);
  p.top = p.highWater = p.base;
  p.live.clear();
  p.freeByAddress.clear();
  p.freeBySize.clear();
  p.quarantine.clear();
  p.quarantined = 0;
  p.liveBytes = 0;
  p.allocationCalls = 0;
  p.badFrees = 0;
  p.failFrom = 0;
  p.failCalls.clear();
}

EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  CheckTpl(TPL_NOTIFY, "AllocatePool");
  Pool &p = P();
  UINT64 call = ++p.allocationCalls;
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (PoolType >= EfiMaxMemoryType || PoolType == EfiConventionalMemory ||
      PoolType == EfiPersistentMemory) {
    return EFI_INVALID_PARAMETER;
  }
  if (p.failCalls.erase(call) != 0 || (p.failFrom != 0 && call >= p.failFrom)) {
    return EFI_OUT_OF_RESOURCES;
  }
  void *block = Allocate(p, PoolType, Size);
  if (block == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  *Buffer = block;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FreePool(VOID *Buffer) {
  CheckTpl(TPL_NOTIFY, "FreePool");
  Pool &p = P();
  auto it = p.live.find(reinterpret_cast<uintptr_t>(Buffer));
  if (it == p.live.end()) {
    p.badFrees++;
    return EFI_INVALID_PARAMETER;
  }
  Block b = it->second;
  p.live.erase(it);
  p.liveBytes -= b.size;
  // The block is the caller's no longer, whatever it poisoned inside it.
  HOST_UNPOISON(Buffer, b.size);
  std::memset(Buffer, kPoolFreedByte, b.size);
  HOST_POISON(reinterpret_cast<void *>(b.span), b.spanLength);
  p.quarantine.push_back(Span{b.span, b.spanLength});
  p.quarantined += b.spanLength;
  DrainQuarantine(p, kQuarantineBytes);
  return EFI_SUCCESS;
}

}  // namespace detail

size_t LiveAllocations() { return P().live.size(); }
UINT64 LiveBytes() { return P().liveBytes; }
UINT64 AllocationCount() { return P().allocationCalls; }
size_t BadFrees() { return P().badFrees; }

bool AllLiveBlocksHaveType(EFI_MEMORY_TYPE type) {
  for (const auto &entry : P().live) {
    if (entry.second.type != type) {
      return false;
    }
  }
  return true;
}

bool IsLiveBlock(const void *p) {
  return P().live.count(reinterpret_cast<uintptr_t>(p)) != 0;
}

UINT64 BlockSize(const void *p) {
  auto it = P().live.find(reinterpret_cast<uintptr_t>(p));
  return it == P().live.end() ? 0 : it->second.size;
}

void FailAllocation(UINT64 n) {
  if (n != 0) {
    P().failCalls.insert(P().allocationCalls + n);
  }
}

void FailAllocationsFrom(UINT64 n) {
  if (n != 0) {
    P().failFrom = P().allocationCalls + n;
  }
}

void ClearAllocationFailures() {
  P().failCalls.clear();
  P().failFrom = 0;
}

}  // namespace host
