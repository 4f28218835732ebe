// The records of a mounted volume and every function the driver's parts share.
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
struct EXT_JOURNAL_BLOCK {
  UINT64 Block;
  UINT64 Copy;
  BOOLEAN Escaped;
};

#define EXT_JOURNAL_CLEAN 0
#define EXT_JOURNAL_REPLAYED 1
#define EXT_JOURNAL_NOT_REPLAYED 2

// What the journal did to a volume's view: its state, the transactions and
// blocks replayed, and (not replayed, or replayed in part) the reason in
// ASCII. Map, sorted by Block, is firmware pool memory; it describes the
// medium MediaId and is freed on invalidation.
struct EXT_JOURNAL {
  UINT32 State;
  const CHAR8 *Reason;
  UINT32 Transactions;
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
  UINT8 Superblock[EXT_SUPERBLOCK_COPY_SIZE];
  CHAR16 Label[17];
  CHAR16 *ControllerName;
  UINT32 BlockSize;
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

// Driver-wide state (driver/entry.cpp).
extern EFI_SYSTEM_TABLE *gExtSystemTable;
extern EFI_BOOT_SERVICES *gExtBootServices;
extern EFI_DRIVER_BINDING_PROTOCOL gExtDriverBinding;
extern EFI_COMPONENT_NAME2_PROTOCOL gExtComponentName2;
extern EFI_UNICODE_COLLATION_PROTOCOL *gExtUnicodeCollation;
// EXT_VOLUME records alive: mounted, or retired by Stop while callers still
// hold detached handles. The image must not go while any remains.
extern UINT32 gExtVolumeCount;

// Driver model (driver/)
extern "C" EFI_STATUS EFIAPI ExtDriverEntryPoint(EFI_HANDLE ImageHandle,
                                                 EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI ExtDriverUnload(EFI_HANDLE ImageHandle);
EFI_STATUS EFIAPI ExtSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                               EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI ExtStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                           EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI ExtStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                          UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer);
EFI_STATUS ExtProbeVolume(EXT_VOLUME *Volume, BOOLEAN MediaCheckOnly);
EFI_STATUS ExtMountVolume(EFI_DISK_IO_PROTOCOL *DiskIo, EFI_BLOCK_IO_PROTOCOL *BlockIo,
                          EFI_HANDLE ControllerHandle);
EFI_STATUS ExtSizeVolumeBuffers(EXT_VOLUME *Volume);
const CHAR8 *ExtUnsupportedFeature(const UINT8 *Superblock, UINT32 *Bit);
EFI_STATUS EFIAPI ExtGetDriverName(EFI_COMPONENT_NAME2_PROTOCOL *This, CHAR8 *Language,
                                   CHAR16 **DriverName);
EFI_STATUS EFIAPI ExtGetControllerName(EFI_COMPONENT_NAME2_PROTOCOL *This,
                                       EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle,
                                       CHAR8 *Language, CHAR16 **ControllerName);
BOOLEAN ExtLanguageMatch(const CHAR8 *Language);

// Volume records, release and invalidation (volume/)
VOID ExtListAppend(EXT_LIST *List, EXT_LINK *Link);
VOID ExtListUnlink(EXT_LIST *List, EXT_LINK *Link);
EFI_STATUS ExtReleaseNode(EXT_NODE *Node);
EFI_STATUS ExtPurgeEntries(EXT_NODE *Node);
EFI_STATUS ExtPurgeOtherEntries(EXT_VOLUME *Volume, EXT_NODE *Keep);
EFI_STATUS EFIAPI ExtClose(EFI_FILE_PROTOCOL *This);
VOID ExtReleaseHandleMemory(EXT_FILE_HANDLE *Handle);
VOID ExtDiscardHandle(EXT_FILE_HANDLE *Handle);
EFI_STATUS ExtInvalidateVolume(EXT_VOLUME *Volume, EFI_STATUS Reason);
VOID ExtFreeVolume(EXT_VOLUME *Volume);

// Sorting (volume/sort.cpp): TRUE when item A must come before B.
typedef BOOLEAN (*EXT_ITEM_BEFORE)(const VOID *A, const VOID *B);
VOID ExtSortItems(VOID *Items, UINTN Count, UINTN Size, EXT_ITEM_BEFORE Before);
VOID ExtSortByHighHalf(UINT64 *Items, UINT64 *Scratch, UINTN Count);

// Volume memory pool (volume/pool.cpp)
EFI_STATUS ExtPoolAllocate(EXT_VOLUME *Volume, UINT32 Size, VOID **Block, BOOLEAN ZeroFill);
EFI_STATUS ExtPoolAllocateSlots(EXT_VOLUME *Volume, UINT32 Size, VOID **Block, BOOLEAN ZeroFill);
EFI_STATUS ExtPoolFree(EXT_VOLUME *Volume, VOID *Block);
VOID ExtPoolReleasePages(EXT_VOLUME *Volume);
VOID *ExtSetMem(VOID *Buffer, UINT8 Value, UINTN Length);

// Bulk copies (volume/copy_forward.cpp)
VOID ExtCopyForward(VOID *To, const VOID *From, UINTN Length);

// Block cache and disk reads (volume/block_cache.cpp)
EFI_STATUS ExtReadDisk(EXT_VOLUME *Volume, VOID *Buffer, UINT64 Offset, UINT64 Length,
                       UINT32 Class);
EFI_STATUS ExtCacheFill(EXT_VOLUME *Volume, UINT64 Offset, UINT32 Length, UINT8 **Data,
                        UINT32 *Available, EXT_CACHE_BUFFER **Header, UINT32 Class);
BOOLEAN ExtCacheLookup(EXT_VOLUME *Volume, UINT32 Class, UINT64 Offset, UINT32 Length,
                       UINT8 **Data, UINT32 *Available, EXT_CACHE_BUFFER **Header);
EFI_STATUS ExtCacheFillBlocks(EXT_VOLUME *Volume, UINT64 FirstBlock, UINT32 Count);
VOID ExtCacheKeepCopy(EXT_VOLUME *Volume, UINT64 Block, const UINT8 *Data);
VOID ExtCacheEmpty(EXT_VOLUME *Volume);

// Read-ahead windows (volume/read_ahead.cpp)
EFI_STATUS ExtReadAhead(EXT_FILE_HANDLE *Handle, UINT8 *Buffer, UINT64 Wanted, UINT64 *Served);
VOID ExtDropReadWindows(EXT_VOLUME *Volume);

// The journal (journal/): the log, its scan, the block map, the read overlay.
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

UINT32 ExtCrc32c(UINT32 Crc, const VOID *Data, UINTN Length);
#define EXT_CRC32C_UNKNOWN 0
#define EXT_CRC32C_TABLES 1
#define EXT_CRC32C_INSTRUCTION 2
extern UINT32 gExtCrc32cMethod;
EFI_STATUS ExtReadHome(EXT_VOLUME *Volume, UINT64 Offset, UINT64 Length, VOID *Buffer);
EFI_STATUS ExtJournalRead(EXT_VOLUME *Volume, UINT64 Offset, UINT64 Length, VOID *Buffer);
VOID ExtJournalRelease(EXT_VOLUME *Volume);
EFI_STATUS ExtJournalMount(EXT_VOLUME *Volume);
EFI_STATUS ExtJournalOpenLog(EXT_VOLUME *Volume, EXT_JOURNAL_LOG *Log, const CHAR8 **Reason);
VOID ExtJournalCloseLog(EXT_JOURNAL_LOG *Log);
EFI_STATUS ExtJournalReadBlock(EXT_JOURNAL_LOG *Log, UINT32 LogBlock, UINT32 Blocks,
                               UINT8 **Data);
UINT64 ExtJournalDiskBlock(const EXT_JOURNAL_LOG *Log, UINT32 LogBlock);
EFI_STATUS ExtJournalGrow(VOID **Array, UINT32 *Capacity, UINT32 Count, UINT32 RecordSize);
EFI_STATUS ExtJournalScan(EXT_JOURNAL_LOG *Log);
UINT32 ExtJournalRevokeBytes(const EXT_JOURNAL_LOG *Log, const UINT8 *Block);

// Opening the volume (volume/open_volume.cpp)
EFI_STATUS EFIAPI ExtOpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);
EFI_STATUS ExtCreateRootNode(EXT_VOLUME *Volume, EXT_NODE **RootOut);
CHAR16 *ExtValueToDecimal(UINT64 Value, CHAR16 *Buffer);

// Inodes, block maps, extents and file data (ext/)
EFI_STATUS ExtLocateInode(EXT_VOLUME *Volume, UINT32 InodeNumber, UINT64 *Offset,
                          UINT32 *RecordSize);
EFI_STATUS ExtReadInode(EXT_VOLUME *Volume, UINT32 InodeNumber, UINT8 *Image);
UINT64 ExtVolumeBlockCount(const EXT_VOLUME *Volume);
BOOLEAN ExtInodeUsesExtents(const UINT8 *Inode);
EFI_STATUS ExtMapBlockRun(EXT_FILE_HANDLE *Handle, UINT64 Logical, UINT64 MaxBlocks,
                          UINT64 *Start, UINT64 *Length);
UINT64 ExtMapBlockMissing(EXT_FILE_HANDLE *Handle, UINT64 Logical);
EFI_STATUS ExtNextExtent(EXT_FILE_HANDLE *Handle, UINT64 *Logical, UINT64 MaxBlocks,
                         UINT64 *Start, UINT64 *Length);
EFI_STATUS ExtMapRun(EXT_FILE_HANDLE *Handle, UINT64 Logical, UINT64 MaxBlocks, UINT64 *Start,
                     UINT64 *Length);
EFI_STATUS ExtReadFileData(EXT_FILE_HANDLE *Handle, VOID *Buffer, UINT64 *Size);
EFI_STATUS ExtReadRuns(EXT_FILE_HANDLE *Handle, UINT64 Position, UINT8 *Buffer, UINT64 Wanted,
                       UINT64 Spare, UINT64 *Done);
EFI_STATUS ExtReadData(EXT_FILE_HANDLE *Handle, VOID *Buffer, UINT64 *Size);
BOOLEAN ExtInodeHasInlineData(const UINT8 *Inode);
EFI_STATUS ExtReadInlineData(EXT_FILE_HANDLE *Handle, VOID *Buffer, UINT64 *Size);
EFI_STATUS ExtReadInlineDirectory(EXT_FILE_HANDLE *Handle, UINT8 *Buffer, UINT64 *Length);

// Directories and Open (dir/)
EFI_STATUS ExtLoadDirectory(EXT_NODE *Node);
EFI_STATUS ExtCheckDirectoryBlocks(EXT_FILE_HANDLE *Reader, UINT64 Size);
EFI_STATUS ExtLookupPath(EXT_FILE_HANDLE *Handle, const CHAR16 *Path,
                         EFI_FILE_PROTOCOL **NewHandle);
EFI_STATUS ExtCreateChildNode(EXT_DIR_ENTRY *Entry, EXT_NODE *Parent, EXT_NODE **NodeOut);
BOOLEAN ExtNameMatches(const CHAR16 *Name, const CHAR16 *Component, UINT32 Length);
EFI_STATUS ExtFindEntryByName(EXT_NODE *Node, const CHAR16 *Component, UINT32 Length,
                              EXT_DIR_ENTRY **EntryOut);
VOID ExtDropNameIndex(EXT_VOLUME *Volume);

// Information records (file/info.cpp, file/get_info.cpp)
EFI_STATUS ExtFillNodeInfo(EXT_NODE *Node, UINTN *BufferSize, EFI_FILE_INFO *Buffer);
EFI_STATUS ExtFillEntryInfo(EXT_DIR_ENTRY *Entry, EXT_VOLUME *Volume, UINTN *BufferSize,
                            EFI_FILE_INFO *Buffer);
VOID ExtUnixTimeToEfiTime(EFI_TIME *Time, UINT64 Seconds);
EFI_STATUS ExtGetVolumeLabel(EXT_VOLUME *Volume, UINTN *Size, CHAR16 *Out);

// File handles and simple operations (file/)
EFI_STATUS ExtCreateHandle(EXT_NODE *Node, EXT_FILE_HANDLE **HandleOut);
EFI_STATUS ExtCheckHandle(EXT_FILE_HANDLE *Handle);
EFI_TPL ExtGetLockTpl();
INTN ExtCompareMem(const VOID *A, const VOID *B);
EFI_STATUS EFIAPI ExtGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position);
EFI_STATUS EFIAPI ExtDelete(EFI_FILE_PROTOCOL *This);
EFI_STATUS EFIAPI ExtWrite(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
EFI_STATUS EFIAPI ExtSetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *InformationType,
                             UINTN BufferSize, VOID *Buffer);
EFI_STATUS EFIAPI ExtFlush(EFI_FILE_PROTOCOL *This);
EFI_STATUS EFIAPI ExtOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                          CHAR16 *FileName, UINT64 OpenMode, UINT64 Attributes);
EFI_STATUS EFIAPI ExtRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
EFI_STATUS EFIAPI ExtSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position);
EFI_STATUS EFIAPI ExtGetInfo(EFI_FILE_PROTOCOL *This, EFI_GUID *InformationType,
                             UINTN *BufferSize, VOID *Buffer);

// 64-bit division behind the IA32 image's compiler helpers (driver/efi_divide.cpp)
UINT64 ExtDivideU64(UINT64 Dividend, UINT64 Divisor, UINT64 *Remainder);
INT64 ExtDivideS64(INT64 Dividend, INT64 Divisor, INT64 *Remainder);

#endif
