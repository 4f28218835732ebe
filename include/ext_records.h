// The records of a mounted volume, shared by every layer of the driver. The
// functions of each layer are declared in its folder's header.
#ifndef QUVEXT_EXT_RECORDS_H
#define QUVEXT_EXT_RECORDS_H

#include "ext_format.h"
#include "uefi_protocols.h"

// Lists: appended to at Last only, so every list is in order of arrival.
struct EXT_LINK {
  EXT_LINK *Next;
  EXT_LINK *Prev;
};

struct EXT_LIST {
  UINT64 Count;
  EXT_LINK *First;
  EXT_LINK *Last;
};

struct EXT_NODE;
struct EXT_CACHE_BUFFER;
struct EXT_DIR_ENTRY;

// One read-ahead window: bytes of one file, kept for sequential Reads.
struct EXT_READ_WINDOW {
  // EXT_READ_WINDOW_BYTES from the firmware pool, and EXT_READ_WINDOW_SPARE
  // more for map blocks read between joined runs; NULL until first used.
  UINT8 *Data;
  // The file's inode number; 0 when the window holds nothing.
  UINT32 InodeNumber;
  // File offset of Data[0] (a multiple of the block size) and bytes held.
  UINT64 Start;
  UINT64 Bytes;
  // Why the window ends before the file or its size does: the failure of the
  // mapping or disk read met there, answered to the Read that reaches it.
  EFI_STATUS EndStatus;
  // Volume's WindowClock at the last use; the smallest is replaced first.
  UINT64 LastUse;
};

#define EXT_READ_WINDOWS 4
#define EXT_READ_WINDOW_BYTES 0x40000
#define EXT_READ_WINDOW_SPARE 0x4000

struct EXT_POOL_PAGE;

// Room lists of the volume memory pool: one per run length of 1 to 8 slots.
#define EXT_POOL_ROOM_LISTS 8

// A volume block whose newest committed copy sits in the journal: the disk
// block of that copy, and whether its first four bytes were escaped there.
// Data, when not NULL, is the block as the fast-commit replay left it, in
// firmware pool memory, and is served instead of Copy.
struct EXT_JOURNAL_BLOCK {
  UINT64 Block;
  UINT64 Copy;
  BOOLEAN Escaped;
  UINT8 *Data;
};

#define EXT_JOURNAL_CLEAN 0
#define EXT_JOURNAL_REPLAYED 1
#define EXT_JOURNAL_NOT_REPLAYED 2

// What the journal did to a volume's view: its state, the transactions, fast
// commits and blocks replayed, and (not replayed, or replayed in part) the reason in
// ASCII. Map, sorted by Block, is firmware pool memory; it describes the
// medium MediaId and is freed on invalidation.
struct EXT_JOURNAL {
  UINT32 State;
  const CHAR8 *Reason;
  UINT32 Transactions;
  UINT32 FastCommits;
  UINT32 MapCount;
  EXT_JOURNAL_BLOCK *Map;
  UINT32 MediaId;
  BOOLEAN Checked;
};

// One per mounted volume. The Simple File System protocol comes first, so the
// protocol pointer a caller holds is the record's address.
struct EXT_VOLUME {
  UINT64 Revision;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME OpenVolume;
  EFI_HANDLE ControllerHandle;
  EFI_STATUS VolumeStatus;
  // The first media error (EFI_MEDIA_CHANGED, EFI_NO_MEDIA) a read met since
  // the volume's state was built; reads refuse with it until the protocol
  // member on the way out invalidates the volume, which clears it.
  EFI_STATUS MediaFault;
  UINT8 Superblock[EXT_SUPERBLOCK_COPY_SIZE];
  CHAR16 Label[17];
  CHAR16 *ControllerName;
  UINT32 BlockSize;
  // Metadata checksums: whether the volume has them, and the seed of every
  // structure's checksum (s_checksum_seed, or the CRC-32C of the UUID).
  BOOLEAN MetadataChecksums;
  UINT32 ChecksumSeed;
  UINT64 VolumeSize;
  BOOLEAN ReadOnly;
  EFI_DISK_IO_PROTOCOL *DiskIo;
  EFI_BLOCK_IO_PROTOCOL *BlockIo;
  UINT32 MediaId;
  UINT32 CachedEntryCount;
  UINT32 Class1CacheBytes;
  UINT8 *ScratchBuffer;
  UINT8 *CacheArena;
  // The cache's hash of block number to buffer (chained through HashNext),
  // a power of two of buckets, and the buffer batched metadata reads land in.
  EXT_CACHE_BUFFER **CacheBuckets;
  UINT32 CacheBucketCount;
  UINT8 *CacheBatch;
  EXT_NODE *RootNode;
  EXT_LIST Nodes;
  EXT_LIST OpenHandles;
  EXT_LIST CacheBuffers;
  EXT_LIST PoolPages;
  // Handles detached by invalidation that their holders have not closed yet;
  // they live in the pool, so the pool outlives Stop until the last is closed.
  UINT32 DetachedHandles;
  // Set by Stop when detached handles remain: the record then lives on only to
  // take back their memory, and the last Close frees it.
  BOOLEAN Retired;
  // The block size the cache arena and the scratch buffer were sized for.
  UINT32 CacheBlockSize;
  EXT_JOURNAL Journal;
  EXT_READ_WINDOW Windows[EXT_READ_WINDOWS];
  UINT64 WindowClock;
  // The name index over the entries of IndexedNode (dir/name_index.cpp).
  EXT_NODE *IndexedNode;
  EXT_DIR_ENTRY **NameBuckets;
  UINT32 NameBucketCount;
  // Pool pages by the longest free run they may hold (list n - 1: n slots),
  // and the index that finds a block's page from its address.
  EXT_LIST PoolRoom[EXT_POOL_ROOM_LISTS];
  EXT_POOL_PAGE **PoolIndex;
  UINT32 PoolIndexSize;
};

// One per file or directory that has been looked up.
struct EXT_NODE {
  EXT_VOLUME *Volume;
  BOOLEAN IsRoot;
  CHAR16 *Name;
  UINT8 DirEntryHead[EXT_DIRENT_HEAD_SIZE];
  UINT8 Inode[EXT_INODE_IMAGE_SIZE];
  UINT16 OpenCount;
  EXT_NODE *Parent;
  EXT_LIST Entries;
  // The inode images the cached entries point to, one per inode they name,
  // in one block; NULL while no entries are cached.
  UINT8 *EntryImages;
  EXT_LINK VolumeLink;
  EXT_LIST Children;
  EXT_LINK ChildLink;
  // Counts the loads of Entries, so a handle can tell whether the entry it
  // remembered (Cursor) still belongs to the list.
  UINT32 EntriesGeneration;
  // Set when the last load left something out because of damage: a block
  // that failed its checksum or held a malformed entry, or an entry whose
  // inode is unused or fails its checksum.
  BOOLEAN EntriesDamaged;
};

// One cached directory entry. The fields that walks of the list read come
// first, so that a walk touches one cache line of each entry.
struct EXT_DIR_ENTRY {
  EXT_LINK Link;
  // The name, stored just past the entry in the same pool block.
  CHAR16 *Name;
  // Next entry of the same name-index bucket, while the directory is indexed.
  EXT_DIR_ENTRY *NameNext;
  // The inode's image, in the directory node's EntryImages; entries naming
  // the same inode share one.
  const UINT8 *Inode;
  UINT32 Index;
  UINT8 DirEntryHead[EXT_DIRENT_HEAD_SIZE];
};

// One per open handle. The file protocol comes first, so the protocol pointer
// a caller holds is the record's address.
struct EXT_FILE_HANDLE {
  EFI_FILE_PROTOCOL Protocol;
  EFI_STATUS HandleStatus;
  EXT_NODE *Node;
  UINT64 Position;
  EXT_LINK VolumeLink;
  // Directory handles: the cached entry whose Index equals Position, valid
  // while CursorGeneration equals the node's EntriesGeneration; it spares
  // each Read a walk from the start of the list.
  EXT_DIR_ENTRY *Cursor;
  UINT32 CursorGeneration;
  // The volume whose pool holds this handle; still valid after detachment.
  // (Map blocks are read in place from the block cache, so a handle holds no
  // map buffers of its own.)
  EXT_VOLUME *Volume;
  // File handles: the position the last data Read ended at (0 before any), so
  // a Read that goes on from there counts as sequential.
  UINT64 ReadEnd;
};

// One header per block-cache buffer, packed behind the buffers in the arena.
struct EXT_CACHE_BUFFER {
  UINT64 StartOffset;
  UINT64 EndOffset;
  UINT8 *Data;
  UINT32 Class;
  // Set by the reader that verified the block's checksum, so a block read
  // once is verified once; cleared whenever the buffer takes another block.
  BOOLEAN Verified;
  EXT_LINK Link;
  EXT_CACHE_BUFFER *HashNext;
};

// Descriptor of one page of the volume memory pool.
struct EXT_POOL_PAGE {
  UINT8 *Page;
  UINT8 *SlotsStart;
  UINT8 *SlotsEnd;
  EXT_LINK Link;
  // The longest free run the page may hold, at most 8 slots: exact after a
  // release, an upper bound after an allocation; 0 keeps it off the room lists.
  UINT32 Room;
  // Every slot below this one is in use.
  UINT32 FirstFree;
  EXT_LINK RoomLink;
  // Next pages in the index buckets of the 64 KiB windows the page touches.
  EXT_POOL_PAGE *IndexNext[2];
};

#define EXT_POOL_PAGE_BYTES 0x8100
#define EXT_POOL_MAP_BYTES 256
#define EXT_POOL_SLOT_BYTES 128
#define EXT_POOL_SLOTS 256
#define EXT_POOL_MAX_SLOT_REQUEST 1024
#define EXT_POOL_ADDRESS_LIMIT 0xFFFFFFFFFFULL

#define EXT_CACHE_CLASS_METADATA 1
#define EXT_CACHE_CLASS_DIRECT 3
// Metadata cache size, and the most one batched metadata read fetches.
#define EXT_CACHE_CLASS_BYTES 0x100000
#define EXT_CACHE_BATCH_BYTES 0x10000

#define EXT_CONTROLLER_NAME_BYTES 80
#define EXT_TRIM_ENTRY_THRESHOLD 200
#define EXT_TRIM_NODE_THRESHOLD 32

// Record from link: subtract the position of the link within its record.
static inline EXT_NODE *ExtNodeFromVolumeLink(EXT_LINK *Link) {
  return (EXT_NODE *)((UINT8 *)Link - __builtin_offsetof(EXT_NODE, VolumeLink));
}
static inline EXT_NODE *ExtNodeFromChildLink(EXT_LINK *Link) {
  return (EXT_NODE *)((UINT8 *)Link - __builtin_offsetof(EXT_NODE, ChildLink));
}
static inline EXT_DIR_ENTRY *ExtEntryFromLink(EXT_LINK *Link) {
  return (EXT_DIR_ENTRY *)((UINT8 *)Link - __builtin_offsetof(EXT_DIR_ENTRY, Link));
}
static inline EXT_FILE_HANDLE *ExtHandleFromVolumeLink(EXT_LINK *Link) {
  return (EXT_FILE_HANDLE *)((UINT8 *)Link - __builtin_offsetof(EXT_FILE_HANDLE, VolumeLink));
}
static inline EXT_CACHE_BUFFER *ExtCacheBufferFromLink(EXT_LINK *Link) {
  return (EXT_CACHE_BUFFER *)((UINT8 *)Link - __builtin_offsetof(EXT_CACHE_BUFFER, Link));
}
static inline EXT_POOL_PAGE *ExtPoolPageFromLink(EXT_LINK *Link) {
  return (EXT_POOL_PAGE *)((UINT8 *)Link - __builtin_offsetof(EXT_POOL_PAGE, Link));
}
static inline EXT_POOL_PAGE *ExtPoolPageFromRoomLink(EXT_LINK *Link) {
  return (EXT_POOL_PAGE *)((UINT8 *)Link - __builtin_offsetof(EXT_POOL_PAGE, RoomLink));
}

// The inode's own type decides what a node is, whatever the entry naming it says.
static inline BOOLEAN ExtInodeIsDirectory(const UINT8 *Inode) {
  return (ExtReadLe16(Inode + EXT_I_MODE) & EXT_S_IFMT) == EXT_S_IFDIR;
}
static inline BOOLEAN ExtInodeIsFileOrDirectory(const UINT8 *Inode) {
  UINT16 Type = ExtReadLe16(Inode + EXT_I_MODE) & EXT_S_IFMT;
  return Type == EXT_S_IFREG || Type == EXT_S_IFDIR;
}

static inline BOOLEAN ExtInodeIsEncrypted(const UINT8 *Inode) {
  return (ExtReadLe32(Inode + EXT_I_FLAGS) & EXT_INODE_FLAG_ENCRYPT) != 0;
}

static inline BOOLEAN ExtIsMediaError(EFI_STATUS Status) {
  return Status == EFI_MEDIA_CHANGED || Status == EFI_NO_MEDIA;
}

static inline UINT64 ExtInodeSize(const UINT8 *Inode) {
  return ((UINT64)ExtReadLe32(Inode + EXT_I_SIZE_HIGH) << 32) | ExtReadLe32(Inode + EXT_I_SIZE_LO);
}

// The journal being replayed (journal/): the runs of its file, the tags and
// revokes its scan collects.
// A run of the journal file: Length blocks from logical block Logical sit at
// disk block Physical on.
struct EXT_JOURNAL_RUN {
  UINT64 Logical;
  UINT64 Physical;
  UINT64 Length;
};

// A tag of a committed transaction: volume block Block, logged at journal
// block LogBlock by transaction Tid, Order-th in the log. Revoked holds the
// newest tid that revoked Block (valid in the first tag of a Block's group
// when HasRevoke is set).
struct EXT_JOURNAL_TAG {
  UINT64 Block;
  UINT32 LogBlock;
  UINT32 Tid;
  UINT32 Order;
  UINT32 Checksum;
  UINT32 Revoked;
  UINT16 Flags;
  BOOLEAN HasRevoke;
};

// A revoke block of a committed transaction.
struct EXT_JOURNAL_REVOKE {
  UINT32 LogBlock;
  UINT32 Tid;
};

// The journal being read: the geometry its superblock gives, the runs of its
// file, a window of blocks read ahead, and what the scan collects.
struct EXT_JOURNAL_LOG {
  EXT_VOLUME *Volume;
  UINT32 BlockSize;
  UINT32 MaxLen;
  UINT32 First;
  UINT32 Last;
  UINT32 Start;
  UINT32 Sequence;
  UINT32 Incompat;
  UINT32 TagBytes;
  BOOLEAN Checksums;
  // The old per-transaction CRC-32 in commit blocks (compat CHECKSUM).
  BOOLEAN OldChecksums;
  // Why the scan abandoned the whole replay, or NULL.
  const CHAR8 *Abandoned;
  UINT32 ChecksumSeed;
  EXT_JOURNAL_RUN *Runs;
  UINT32 RunCount;
  UINT32 RunCapacity;
  UINT8 *Window;
  UINT32 WindowFirst;
  UINT32 WindowCount;
  UINT32 WindowCapacity;
  EXT_JOURNAL_TAG *Tags;
  UINT32 TagCount;
  UINT32 TagCapacity;
  EXT_JOURNAL_REVOKE *Revokes;
  UINT32 RevokeCount;
  UINT32 RevokeCapacity;
  UINT32 Transactions;
};

// A volume block the fast-commit replay changed: its contents, a block of
// firmware pool memory.
struct EXT_FAST_COMMIT_BLOCK {
  UINT64 Block;
  UINT8 *Data;
};

// The fast-commit replay: the blocks it changed so far, and why it cannot
// replay the area in full (NULL while it can).
struct EXT_FAST_COMMIT {
  EXT_VOLUME *Volume;
  EXT_FAST_COMMIT_BLOCK *Blocks;
  UINT32 BlockCount;
  UINT32 BlockCapacity;
  const CHAR8 *Failure;
};

#endif
