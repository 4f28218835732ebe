// Layer 4, ext structures: the superblock and its features, inodes, block
// maps, extent trees, inline data, file data and read-ahead. Calls cache/,
// overlay/ and base/.
#ifndef QUVEXT_EXT_H
#define QUVEXT_EXT_H

#include "cache/cache.h"

// The superblock (ext/superblock.cpp, ext/features.cpp)
EFI_STATUS ExtProbeVolume(EXT_VOLUME *Volume, BOOLEAN MediaCheckOnly);
// Checks the refused features in table order, then names any other unreadable bit "unknown" with
// *Bit set to its lowest set bit, e.g. 0x30 gives 0x10.
const CHAR8 *ExtUnsupportedFeature(const UINT8 *Superblock, UINT32 *Bit);

// Metadata checksums (ext/checksum.cpp)
UINT32 ExtVolumeChecksumSeed(const UINT8 *Superblock);
EFI_STATUS ExtCheckSuperblock(const UINT8 *Superblock);
// Compares 32 bits only when the extra inode space reaches the high checksum half, else 16; a
// record whose first EXT_GOOD_OLD_INODE_SIZE bytes are zero passes despite a mismatch.
EFI_STATUS ExtCheckInodeRecord(const EXT_VOLUME *Volume, UINT32 Number, const UINT8 *Record,
                               UINT32 RecordSize);
// Sets Header->Verified on success, so later checks of the same cached buffer skip the CRC.
EFI_STATUS ExtCheckExtentBlock(const EXT_VOLUME *Volume, UINT32 Number, const UINT8 *Inode,
                               EXT_CACHE_BUFFER *Header);
BOOLEAN ExtDirectoryBlockHasTail(const UINT8 *Block, UINT32 Size);
VOID ExtSealInodeRecord(const EXT_VOLUME *Volume, UINT32 Number, UINT8 *Record,
                        UINT32 RecordSize);
VOID ExtSealExtentBlock(const EXT_VOLUME *Volume, UINT32 Number, const UINT8 *Inode,
                        UINT8 *Block);
VOID ExtSealDirectoryBlock(const EXT_VOLUME *Volume, UINT32 Number, const UINT8 *Inode,
                           UINT8 *Block, UINT32 Size);
// Index blocks are tried before the leaf tail; the dx CRC covers the header and Count entries,
// then the tail's first four bytes, then four zero bytes in place of the stored checksum.
EFI_STATUS ExtCheckDirectoryBlock(const EXT_VOLUME *Volume, UINT32 Number, const UINT8 *Inode,
                                  const UINT8 *Block, UINT32 Size, BOOLEAN Root);
// With metadata_csum this compares the low 16 bits of a CRC-32C; with gdt_csum only, a CRC-16
// started at 0xFFFF.
EFI_STATUS ExtCheckGroupDescriptor(const EXT_VOLUME *Volume, UINT32 Group, const UINT8 *Descriptor,
                                   UINT32 Size);

// Inodes (ext/inode.cpp)
EFI_STATUS ExtLocateInode(EXT_VOLUME *Volume, UINT32 InodeNumber, UINT64 *Offset,
                          UINT32 *RecordSize);
EFI_STATUS ExtReadInode(EXT_VOLUME *Volume, UINT32 InodeNumber, UINT8 *Image);
UINT64 ExtVolumeBlockCount(const EXT_VOLUME *Volume);
BOOLEAN ExtInodeUsesExtents(const UINT8 *Inode);
EFI_STATUS ExtCheckInodeSize(const EXT_VOLUME *Volume, const UINT8 *Inode);
EFI_STATUS ExtCheckDescriptors(EXT_VOLUME *Volume, UINT32 *Groups, UINT32 *Failed,
                               UINT32 *FirstFailed);

// Block maps and extent trees (ext/block_map.cpp, ext/extents.cpp)
EFI_STATUS ExtMapBlockRun(EXT_FILE_HANDLE *Handle, UINT64 Logical, UINT64 MaxBlocks,
                          UINT64 *Start, UINT64 *Length);
UINT64 ExtMapBlockMissing(EXT_FILE_HANDLE *Handle, UINT64 Logical);
// An entry starting past *Logical stops the scan and bounds a hole; with no later entry the hole
// is cut to MaxBlocks.
EFI_STATUS ExtNextExtent(EXT_FILE_HANDLE *Handle, UINT64 *Logical, UINT64 MaxBlocks,
                         UINT64 *Start, UINT64 *Length);

// File data (ext/file_data.cpp)
VOID ExtInitReader(EXT_NODE *Node, EXT_FILE_HANDLE *Reader);
// Logical is passed by value, so ExtNextExtent's advance of it does not reach the caller.
EFI_STATUS ExtMapRun(EXT_FILE_HANDLE *Handle, UINT64 Logical, UINT64 MaxBlocks, UINT64 *Start,
                     UINT64 *Length);
EFI_STATUS ExtReadFileData(EXT_FILE_HANDLE *Handle, VOID *Buffer, UINT64 *Size);
// Joined runs are read along with the map blocks between them, using Spare bytes past Wanted, then
// moved together.
EFI_STATUS ExtReadRuns(EXT_FILE_HANDLE *Handle, UINT64 Position, UINT8 *Buffer, UINT64 Wanted,
                       UINT64 Spare, UINT64 *Done);
// Sets ReadEnd to the new position even when a read fails partway.
EFI_STATUS ExtReadData(EXT_FILE_HANDLE *Handle, VOID *Buffer, UINT64 *Size);

// Inline data (ext/inline_data.cpp)
BOOLEAN ExtInodeHasInlineData(const UINT8 *Inode);
EFI_STATUS ExtReadInlineData(EXT_FILE_HANDLE *Handle, VOID *Buffer, UINT64 *Size);
EFI_STATUS ExtReadInlineDirectory(EXT_FILE_HANDLE *Handle, UINT8 *Buffer, UINT64 *Length);

// Read-ahead windows (ext/read_ahead.cpp)
EFI_STATUS ExtReadAhead(EXT_FILE_HANDLE *Handle, UINT8 *Buffer, UINT64 Wanted, UINT64 *Served);
VOID ExtDropReadWindows(EXT_VOLUME *Volume);

#endif
