// Layer 6, directories: nodes, loading a directory's entries, the name index,
// path lookup and the release of nodes and entries. Calls journal/ and the
// layers below.
#ifndef QUVEXT_DIR_H
#define QUVEXT_DIR_H

#include "journal/journal.h"

// Nodes (dir/nodes.cpp, dir/release.cpp)
EFI_STATUS ExtCreateRootNode(EXT_VOLUME *Volume, EXT_NODE **RootOut);
EFI_STATUS ExtCreateChildNode(EXT_DIR_ENTRY *Entry, EXT_NODE *Parent, EXT_NODE **NodeOut);
EFI_STATUS ExtReleaseNode(EXT_NODE *Node);
EFI_STATUS ExtPurgeEntries(EXT_NODE *Node);
EFI_STATUS ExtPurgeOtherEntries(EXT_VOLUME *Volume, EXT_NODE *Keep);

// Directory loads (dir/load_directory.cpp, dir/directory_blocks.cpp)
EFI_STATUS ExtLoadDirectory(EXT_NODE *Node);
EFI_STATUS ExtCheckDirectoryBlocks(EXT_FILE_HANDLE *Reader, UINT64 Size);

// Names and paths (dir/lookup.cpp, dir/name_index.cpp)
EFI_STATUS ExtLookupPath(EXT_NODE *Start, const CHAR16 *Path, EXT_NODE **Found);
BOOLEAN ExtNameMatches(const CHAR16 *Name, const CHAR16 *Component, UINT32 Length);
EFI_STATUS ExtFindEntryByName(EXT_NODE *Node, const CHAR16 *Component, UINT32 Length,
                              EXT_DIR_ENTRY **EntryOut);
VOID ExtDropNameIndex(EXT_VOLUME *Volume);

#endif
