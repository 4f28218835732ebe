// Layer 3, the block cache: metadata blocks through an LRU cache, file data
// straight to the caller, and the cache's memory. A media error is recorded
// in the volume's MediaFault for the protocol layer to act on. Calls overlay/
// and base/.
#ifndef QUVEXT_CACHE_H
#define QUVEXT_CACHE_H

#include "overlay/overlay.h"

// Reads and the cache (cache/block_cache.cpp)
EFI_STATUS ExtReadDisk(EXT_VOLUME *Volume, VOID *Buffer, UINT64 Offset, UINT64 Length,
                       UINT32 Class);
EFI_STATUS ExtCacheFill(EXT_VOLUME *Volume, UINT64 Offset, UINT32 Length, UINT8 **Data,
                        UINT32 *Available, EXT_CACHE_BUFFER **Header, UINT32 Class);
BOOLEAN ExtCacheLookup(EXT_VOLUME *Volume, UINT32 Class, UINT64 Offset, UINT32 Length,
                       UINT8 **Data, UINT32 *Available, EXT_CACHE_BUFFER **Header);
EFI_STATUS ExtCacheFillBlocks(EXT_VOLUME *Volume, UINT64 FirstBlock, UINT32 Count);
VOID ExtCacheKeepCopy(EXT_VOLUME *Volume, UINT64 Block, const UINT8 *Data);
VOID ExtCacheEmpty(EXT_VOLUME *Volume);
VOID ExtNoteMediaFault(EXT_VOLUME *Volume, EFI_STATUS Status);

// The cache's memory (cache/cache_arena.cpp)
EFI_STATUS ExtSizeVolumeBuffers(EXT_VOLUME *Volume);

#endif
