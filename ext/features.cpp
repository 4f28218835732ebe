// The incompatible features of a superblock that this driver cannot read.
#include "ext/ext.h"

// Incompatible features that change how the bytes on disk must be read in ways
// this driver does not follow, with the words that name them.
struct EXT_FEATURE_NAME {
  UINT32 Bit;
  const CHAR8 *Name;
};

static const EXT_FEATURE_NAME gExtRefusedFeatures[] = {
    {EXT_FEATURE_INCOMPAT_COMPRESSION, "compression"},
    {EXT_FEATURE_INCOMPAT_JOURNAL_DEV, "journal device"},
    {EXT_FEATURE_INCOMPAT_DIRDATA, "data in directory entries"},
};

// Names the first incompatible feature of the superblock (its first bytes,
// at least EXT_SUPERBLOCK_COPY_SIZE) that the driver cannot read; *Bit (when
// not NULL) receives its bit. NULL when every feature can be read, and for a
// superblock without the ext magic or of revision 0, which has no feature
// fields. A bit no known feature uses is named "unknown".
const CHAR8 *ExtUnsupportedFeature(const UINT8 *Superblock, UINT32 *Bit) {
  if (ExtReadLe16(Superblock + EXT_S_MAGIC) != EXT_SUPER_MAGIC ||
      ExtReadLe32(Superblock + EXT_S_REV_LEVEL) == 0) {
    return NULL;
  }
  UINT32 Incompat = ExtReadLe32(Superblock + EXT_S_FEATURE_INCOMPAT);
  for (UINT32 Index = 0; Index < sizeof(gExtRefusedFeatures) / sizeof(gExtRefusedFeatures[0]);
       Index++) {
    if ((Incompat & gExtRefusedFeatures[Index].Bit) != 0) {
      if (Bit != NULL) {
        *Bit = gExtRefusedFeatures[Index].Bit;
      }
      return gExtRefusedFeatures[Index].Name;
    }
  }
  UINT32 Unknown = Incompat & ~EXT_FEATURE_INCOMPAT_READABLE;
  if (Unknown != 0) {
    if (Bit != NULL) {
      *Bit = Unknown & (~Unknown + 1);
    }
    return "unknown";
  }
  return NULL;
}
