// Reads a directory's on-disk entries through the driver's own data path and
// finds the ones the driver does not list, and the encrypted ones it lists
// but will not open. Used only to explain what firmware cannot read.
#include "hidden_entries.h"

#include <set>
#include <vector>

#include "quvext_driver.h"

namespace {

// Larger directories are not scanned: the explanation is a courtesy.
constexpr UINT64 kMaxScanBytes = 64ULL << 20;

const char *KindOfFileType(UINT8 fileType) {
  switch (fileType) {
    case 3: return "character device";
    case 4: return "block device";
    case 5: return "pipe";
    case 6: return "socket";
    case 7: return "symbolic link";
    default: return "entry without a file type";
  }
}

char FoldAtoZ(char c) { return (c >= 'a' && c <= 'z') ? (char)(c - 0x20) : c; }

bool SameName(const UINT8 *stored, size_t length, const std::string &name) {
  if (length != name.size()) {
    return false;
  }
  for (size_t i = 0; i < length; i++) {
    if (FoldAtoZ((char)stored[i]) != FoldAtoZ(name[i])) {
      return false;
    }
  }
  return true;
}

// The directory's bytes, read with the handle's position moved to byte
// offsets and put back afterwards. Empty when a read fails.
std::vector<UINT8> ReadRawDirectory(EXT_FILE_HANDLE *handle) {
  UINT64 size = ExtInodeSize(handle->Node->Inode);
  if (size > kMaxScanBytes) {
    return {};
  }
  std::vector<UINT8> bytes(size);
  UINT64 saved = handle->Position;
  handle->Position = 0;
  UINT64 done = 0;
  while (done < size) {
    UINT64 count = size - done;
    if (ExtReadFileData(handle, bytes.data() + done, &count) != EFI_SUCCESS || count == 0) {
      bytes.clear();
      break;
    }
    done += count;
    handle->Position = done;
  }
  handle->Position = saved;
  return bytes;
}

// Calls visit(entry bytes) for each well-formed entry of the directory open on
// directory, in on-disk order; nothing when it is not a directory or cannot
// be read. Entries never cross a block; a damaged length skips to the next
// block.
template <typename Visit>
void ForEachRawEntry(EFI_FILE_PROTOCOL *directory, Visit visit) {
  auto *handle = (EXT_FILE_HANDLE *)directory;
  if (handle == nullptr || handle->Node == nullptr || !ExtInodeIsDirectory(handle->Node->Inode)) {
    return;
  }
  UINT32 blockSize = handle->Node->Volume->BlockSize;
  std::vector<UINT8> bytes = ReadRawDirectory(handle);
  for (size_t block = 0; block + blockSize <= bytes.size(); block += blockSize) {
    size_t offset = 0;
    while (offset + EXT_DIRENT_NAME <= blockSize) {
      const UINT8 *entry = bytes.data() + block + offset;
      UINT16 recLen = ExtReadLe16(entry + EXT_DIRENT_REC_LEN);
      UINT8 nameLen = entry[EXT_DIRENT_NAME_LEN];
      if (recLen < EXT_DIRENT_NAME || offset + recLen > blockSize ||
          EXT_DIRENT_NAME + (size_t)nameLen > recLen) {
        break;
      }
      if (ExtReadLe32(entry + EXT_DIRENT_INODE) != 0) {
        visit(entry);
      }
      offset += recLen;
    }
  }
}

}  // namespace

std::string HiddenEntryKind(EFI_FILE_PROTOCOL *directory, const std::string &name) {
  std::string kind;
  ForEachRawEntry(directory, [&](const UINT8 *entry) {
    UINT8 fileType = entry[EXT_DIRENT_FILE_TYPE];
    if (kind.empty() && fileType != EXT_FT_REG_FILE && fileType != EXT_FT_DIR &&
        SameName(entry + EXT_DIRENT_NAME, entry[EXT_DIRENT_NAME_LEN], name)) {
      kind = KindOfFileType(fileType);
    }
  });
  return kind;
}

std::set<std::string> EncryptedEntries(EFI_FILE_PROTOCOL *directory) {
  std::set<std::string> names;
  ForEachRawEntry(directory, [&](const UINT8 *entry) {
    EXT_VOLUME *volume = ((EXT_FILE_HANDLE *)directory)->Node->Volume;
    UINT8 inode[EXT_INODE_IMAGE_SIZE];
    if (ExtReadInode(volume, ExtReadLe32(entry + EXT_DIRENT_INODE), inode) == EFI_SUCCESS &&
        ExtInodeIsEncrypted(inode)) {
      names.insert(std::string((const char *)entry + EXT_DIRENT_NAME, entry[EXT_DIRENT_NAME_LEN]));
    }
  });
  return names;
}
