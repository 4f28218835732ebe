// The name index: a hash of folded names over the cached entries of the one
// large directory looked up last, so that Open in a directory of thousands of
// names does not compare them all. Smaller directories are searched in order.
#include "dir/dir.h"

// Directories with fewer cached entries are searched in list order.
#define EXT_NAME_INDEX_MIN_ENTRIES 64

// Hash of Length units of Name with a to z folded to upper case, the folding
// of name comparison, so that names that match hash alike.
static UINT32 ExtNameHash(const CHAR16 *Name, UINT32 Length) {
  UINT32 Hash = 2166136261U;
  for (UINT32 Index = 0; Index < Length; Index++) {
    CHAR16 Unit = Name[Index];
    if (Unit >= u'a' && Unit <= u'z') {
      Unit = (CHAR16)(Unit - 0x20);
    }
    Hash = (Hash ^ Unit) * 16777619U;
  }
  return Hash;
}

static UINT32 ExtNameLength(const CHAR16 *Name) {
  UINT32 Length = 0;
  while (Name[Length] != 0) {
    Length++;
  }
  return Length;
}

// Gives back the index's buckets. Called whenever the indexed entries go.
VOID ExtDropNameIndex(EXT_VOLUME *Volume) {
  if (Volume->NameBuckets != NULL) {
    ExtPoolFree(Volume, Volume->NameBuckets);
  }
  Volume->NameBuckets = NULL;
  Volume->NameBucketCount = 0;
  Volume->IndexedNode = NULL;
}

// Builds the index over Node's entries, replacing any other. Each chain keeps
// the directory's order. EFI_OUT_OF_RESOURCES when the buckets are not had.
static EFI_STATUS ExtBuildNameIndex(EXT_NODE *Node) {
  EXT_VOLUME *Volume = Node->Volume;
  ExtDropNameIndex(Volume);
  UINT32 Buckets = 1;
  while (Buckets < Node->Entries.Count && Buckets < 0x1000000) {
    Buckets *= 2;
  }
  EXT_DIR_ENTRY **Table = NULL;
  if (EFI_ERROR(ExtPoolAllocate(Volume, Buckets * (UINT32)sizeof(EXT_DIR_ENTRY *),
                                (VOID **)&Table, TRUE))) {
    return EFI_OUT_OF_RESOURCES;
  }
  // From the last entry to the first, each pushed in front of its chain.
  for (EXT_LINK *Link = Node->Entries.Last; Link != NULL; Link = Link->Prev) {
    EXT_DIR_ENTRY *Entry = ExtEntryFromLink(Link);
    EXT_DIR_ENTRY **Bucket =
        &Table[ExtNameHash(Entry->Name, ExtNameLength(Entry->Name)) & (Buckets - 1)];
    Entry->NameNext = *Bucket;
    *Bucket = Entry;
  }
  Volume->NameBuckets = Table;
  Volume->NameBucketCount = Buckets;
  Volume->IndexedNode = Node;
  return EFI_SUCCESS;
}

// Finds the first cached entry of the directory Node (in directory order)
// whose name matches the Length units of Component. EFI_NOT_FOUND when none
// does.
EFI_STATUS ExtFindEntryByName(EXT_NODE *Node, const CHAR16 *Component, UINT32 Length,
                              EXT_DIR_ENTRY **EntryOut) {
  EXT_VOLUME *Volume = Node->Volume;
  if (Node->Entries.Count >= EXT_NAME_INDEX_MIN_ENTRIES &&
      (Volume->IndexedNode == Node || !EFI_ERROR(ExtBuildNameIndex(Node)))) {
    EXT_DIR_ENTRY *Entry =
        Volume->NameBuckets[ExtNameHash(Component, Length) & (Volume->NameBucketCount - 1)];
    for (; Entry != NULL; Entry = Entry->NameNext) {
      if (ExtNameMatches(Entry->Name, Component, Length)) {
        *EntryOut = Entry;
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }
  for (EXT_LINK *Link = Node->Entries.First; Link != NULL; Link = Link->Next) {
    EXT_DIR_ENTRY *Entry = ExtEntryFromLink(Link);
    if (ExtNameMatches(Entry->Name, Component, Length)) {
      *EntryOut = Entry;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}
