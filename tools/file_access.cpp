// Errors, names, paths and handles for the quvext tool's commands.
#include "file_access.h"

#include <cstdio>

#include "quvext_driver.h"
#include "hidden_entries.h"

std::string StatusWords(EFI_STATUS status) {
  switch (status) {
    case EFI_SUCCESS: return "success";
    case EFI_INVALID_PARAMETER: return "invalid parameter";
    case EFI_UNSUPPORTED: return "unsupported";
    case EFI_BUFFER_TOO_SMALL: return "buffer too small";
    case EFI_DEVICE_ERROR: return "device error";
    case EFI_WRITE_PROTECTED: return "write protected";
    case EFI_OUT_OF_RESOURCES: return "out of resources";
    case EFI_VOLUME_CORRUPTED: return "volume corrupted";
    case EFI_NO_MEDIA: return "no media";
    case EFI_MEDIA_CHANGED: return "media changed";
    case EFI_NOT_FOUND: return "not found";
    case EFI_ACCESS_DENIED: return "access denied";
    case EFI_END_OF_FILE: return "end of file";
    default: {
      char text[40];
      snprintf(text, sizeof(text), "status 0x%llx", (unsigned long long)status);
      return text;
    }
  }
}

[[noreturn]] void Fail(const std::string &what, EFI_STATUS status) {
  throw ToolError{what + ": " + StatusWords(status)};
}

// Names travel as bytes: each byte widens to one unit by sign extension, as the
// driver widens the bytes on disk, so narrowing gives the bytes back.
std::u16string ToUnits(const std::string &bytes) {
  std::u16string units;
  for (char c : bytes) {
    units.push_back((char16_t)(int16_t)(int8_t)c);
  }
  return units;
}

std::string ToBytes(const CHAR16 *units) {
  std::string bytes;
  for (; *units != 0; units++) {
    bytes.push_back((char)(uint8_t)*units);
  }
  return bytes;
}

bool IsPlainAscii(const CHAR16 *units) {
  for (; *units != 0; units++) {
    if (*units >= 0x80) {
      return false;
    }
  }
  return true;
}

// Units from 0x80 up in \uXXXX form, the rest as they are.
std::string UnitsText(const CHAR16 *units) {
  std::string text;
  for (; *units != 0; units++) {
    if (*units < 0x80) {
      text.push_back((char)*units);
    } else {
      char unit[8];
      snprintf(unit, sizeof(unit), "\\u%04X", (unsigned)*units);
      text += unit;
    }
  }
  return text;
}

// How names are printed: the stored bytes, or with --units what firmware gets.
bool gShowUnits = false;

std::string NameText(const CHAR16 *units) {
  return gShowUnits ? UnitsText(units) : ToBytes(units);
}

VolumePath ParsePath(const std::string &typed) {
  VolumePath path;
  std::string part;
  for (size_t i = 0; i <= typed.size(); i++) {
    if (i < typed.size() && typed[i] != '/' && typed[i] != '\\') {
      part.push_back(typed[i]);
      continue;
    }
    if (part == "..") {
      if (path.parts.empty()) {
        throw ToolError{typed + ": not found (\"..\" above the root)"};
      }
      path.parts.pop_back();
    } else if (!part.empty() && part != ".") {
      path.parts.push_back(part);
    }
    part.clear();
  }
  return path;
}

// The file's EFI_FILE_INFO, or the failing status.
EFI_STATUS TryGetFileInfo(const File &file, Info *info) {
  UINTN size = 0;
  EFI_STATUS status = file->GetInfo(file.get(), &gEfiFileInfoGuid, &size, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL) {
    return status == EFI_SUCCESS ? EFI_DEVICE_ERROR : status;
  }
  info->bytes.resize(size);
  return file->GetInfo(file.get(), &gEfiFileInfoGuid, &size, info->bytes.data());
}

Info GetFileInfo(const File &file, const std::string &path) {
  Info info;
  EFI_STATUS status = TryGetFileInfo(file, &info);
  if (status != EFI_SUCCESS) {
    Fail(path, status);
  }
  return info;
}

// The inode number of the node a handle stands on, to recognise a directory
// that a damaged volume links below itself.
UINT32 InodeNumber(const File &file) {
  const EXT_NODE *node = ((const EXT_FILE_HANDLE *)file.get())->Node;
  return node->IsRoot ? EXT_ROOT_INODE : ExtReadLe32(node->DirEntryHead + EXT_DIRENT_INODE);
}

// Why firmware found no component of path: the first component it cannot
// open, and, when the directory holds it as a symbolic link, device, pipe or
// socket, that kind. Falls back to plain "not found".
[[noreturn]] static void FailNotFound(EFI_FILE_PROTOCOL *root, const VolumePath &path) {
  File parent;
  for (size_t count = 1; count <= path.parts.size(); count++) {
    std::u16string units = path.Prefix(count).Units();
    EFI_FILE_PROTOCOL *handle = nullptr;
    if (root->Open(root, &handle, units.data(), EFI_FILE_MODE_READ, 0) == EFI_SUCCESS) {
      parent = File(handle);
      continue;
    }
    std::string kind;
    if (count == 1) {
      File rootAgain;
      if (root->Open(root, &handle, (CHAR16 *)u"\\", EFI_FILE_MODE_READ, 0) == EFI_SUCCESS) {
        rootAgain = File(handle);
        kind = HiddenEntryKind(rootAgain.get(), path.parts[0]);
      }
    } else if (parent.get() != nullptr) {
      kind = HiddenEntryKind(parent.get(), path.parts[count - 1]);
    }
    if (kind.empty()) {
      break;
    }
    if (count == path.parts.size()) {
      throw ToolError{path.Text() + ": not visible to firmware (" + kind + ")"};
    }
    throw ToolError{path.Text() + ": not visible to firmware (" + path.Prefix(count).Text() +
                    " is a " + kind + ")"};
  }
  Fail(path.Text(), EFI_NOT_FOUND);
}

// Why firmware denied path: the first component that is encrypted, when the
// tool finds one. Falls back to plain "access denied".
[[noreturn]] static void FailDenied(EFI_FILE_PROTOCOL *root, const VolumePath &path) {
  File parent;
  EFI_FILE_PROTOCOL *handle = nullptr;
  if (root->Open(root, &handle, (CHAR16 *)u"\\", EFI_FILE_MODE_READ, 0) == EFI_SUCCESS) {
    parent = File(handle);
  }
  for (size_t count = 1; count <= path.parts.size() && parent.get() != nullptr; count++) {
    if (EncryptedEntries(parent.get()).count(path.parts[count - 1]) != 0) {
      if (count == path.parts.size()) {
        throw ToolError{path.Text() + ": " + kEncrypted};
      }
      throw ToolError{path.Text() + ": " + path.Prefix(count).Text() + " is " + kEncrypted};
    }
    std::u16string units = path.Prefix(count).Units();
    handle = nullptr;
    if (root->Open(root, &handle, units.data(), EFI_FILE_MODE_READ, 0) != EFI_SUCCESS) {
      break;
    }
    parent = File(handle);
  }
  Fail(path.Text(), EFI_ACCESS_DENIED);
}

File OpenPath(EFI_FILE_PROTOCOL *root, const VolumePath &path) {
  std::u16string units = path.Units();
  EFI_FILE_PROTOCOL *handle = nullptr;
  EFI_STATUS status = root->Open(root, &handle, units.data(), EFI_FILE_MODE_READ, 0);
  if (status == EFI_NOT_FOUND) {
    FailNotFound(root, path);
  }
  if (status == EFI_ACCESS_DENIED) {
    FailDenied(root, path);
  }
  if (status != EFI_SUCCESS) {
    Fail(path.Text(), status);
  }
  return File(handle);
}

// Reads the next entry of a directory handle into info; false at the end.
// Returns the failing status through status.
bool NextEntry(const File &directory, std::vector<UINT8> &buffer, Info *info, EFI_STATUS *status) {
  for (;;) {
    UINTN size = buffer.size();
    *status = directory->Read(directory.get(), &size, buffer.data());
    if (*status == EFI_BUFFER_TOO_SMALL) {
      buffer.resize(size);
      continue;
    }
    if (*status != EFI_SUCCESS || size == 0) {
      return false;
    }
    info->bytes.assign(buffer.begin(), buffer.begin() + (long)size);
    return true;
  }
}

bool IsDotEntry(const Info &info) {
  const CHAR16 *name = info->FileName;
  return name[0] == u'.' && (name[1] == 0 || (name[1] == u'.' && name[2] == 0));
}

// Entries of a directory handle, without "." and "..", in on-disk order.
std::vector<Info> ReadDirectory(const File &directory, const std::string &path) {
  std::vector<Info> entries;
  std::vector<UINT8> buffer(512);
  Info info;
  EFI_STATUS status = EFI_SUCCESS;
  while (NextEntry(directory, buffer, &info, &status)) {
    if (!IsDotEntry(info)) {
      entries.push_back(std::move(info));
    }
  }
  if (status != EFI_SUCCESS) {
    Fail(path, status);
  }
  return entries;
}

std::string FormatTime(const EFI_TIME &time) {
  char text[32];
  snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u:%02u", time.Year, time.Month, time.Day,
           time.Hour, time.Minute, time.Second);
  return text;
}

std::string Flags(const EFI_FILE_INFO *info, bool encrypted) {
  std::string text;
  text += (info->Attribute & EFI_FILE_DIRECTORY) ? 'd' : '-';
  text += (info->Attribute & EFI_FILE_READ_ONLY) ? 'r' : '-';
  text += IsPlainAscii(info->FileName) ? '-' : 'u';
  text += encrypted ? 'e' : '-';
  return text;
}

const char kEncrypted[] = "encrypted (firmware cannot read it)";

