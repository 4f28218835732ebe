// Layer 5, journal replay: the journal file, the scan of its log and the
// block map that the overlay then serves. Calls ext/ and the layers below.
#ifndef QUVEXT_JOURNAL_H
#define QUVEXT_JOURNAL_H

#include "ext/ext.h"

// Replay at mount (journal/replay.cpp)
EFI_STATUS ExtJournalMount(EXT_VOLUME *Volume);

// The journal file (journal/journal_file.cpp)
EFI_STATUS ExtJournalOpenLog(EXT_VOLUME *Volume, EXT_JOURNAL_LOG *Log, const CHAR8 **Reason);
VOID ExtJournalCloseLog(EXT_JOURNAL_LOG *Log);
EFI_STATUS ExtJournalReadBlock(EXT_JOURNAL_LOG *Log, UINT32 LogBlock, UINT32 Blocks,
                               UINT8 **Data);
UINT64 ExtJournalDiskBlock(const EXT_JOURNAL_LOG *Log, UINT32 LogBlock);
EFI_STATUS ExtJournalGrow(VOID **Array, UINT32 *Capacity, UINT32 Count, UINT32 RecordSize);

// The scan of the log (journal/scan.cpp)
EFI_STATUS ExtJournalScan(EXT_JOURNAL_LOG *Log);
UINT32 ExtJournalRevokeBytes(const EXT_JOURNAL_LOG *Log, const UINT8 *Block);

// The fast-commit area (journal/fast_commit.cpp, journal/fast_commit_edits.cpp,
// journal/fast_commit_extents.cpp, journal/fast_commit_checksums.cpp)
EFI_STATUS ExtJournalReplayFastCommits(EXT_VOLUME *Volume, EXT_JOURNAL_LOG *Log);
EFI_STATUS ExtFastCommitBlock(EXT_FAST_COMMIT *Fc, UINT64 Block, UINT8 **Data);
EFI_STATUS ExtFastCommitInode(EXT_FAST_COMMIT *Fc, UINT32 InodeNumber, UINT8 **Record,
                              UINT32 *RecordSize);
EFI_STATUS ExtFastCommitFail(EXT_FAST_COMMIT *Fc, const CHAR8 *Reason);
EFI_STATUS ExtFastCommitLookupFailed(EXT_FAST_COMMIT *Fc, EFI_STATUS Status);
EFI_STATUS ExtFastCommitInodeTag(EXT_FAST_COMMIT *Fc, UINT32 InodeNumber, const UINT8 *Logged,
                                 UINT32 Length);
EFI_STATUS ExtFastCommitRangeTag(EXT_FAST_COMMIT *Fc, UINT32 InodeNumber, BOOLEAN Add,
                                 UINT64 First, UINT64 Blocks, UINT64 Start, BOOLEAN Unwritten);
EFI_STATUS ExtFastCommitLinkTag(EXT_FAST_COMMIT *Fc, UINT32 Parent, UINT32 InodeNumber,
                                const UINT8 *Name, UINT32 NameLength, BOOLEAN Create);
EFI_STATUS ExtFastCommitUnlinkTag(EXT_FAST_COMMIT *Fc, UINT32 Parent, UINT32 InodeNumber,
                                  const UINT8 *Name, UINT32 NameLength);

#endif
