// quvext: runs the real driver on the simulated firmware against a disk image,
// to show what firmware will see on an ext volume before anything is booted.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "ext_records.h"
#include "firmware.h"
#include "hidden_entries.h"
#include "partitions.h"

namespace {

const char kUsage[] =
    "usage: quvext [OPTIONS] IMAGE COMMAND [ARGS]\n"
    "\n"
    "Runs the quvext UEFI driver on simulated firmware against IMAGE and shows\n"
    "the volume as firmware sees it, through Simple File System and the file\n"
    "protocol only. IMAGE is an ext2/ext3/ext4 volume, or a whole disk with an\n"
    "MBR (primary and logical partitions) or GPT partition table; without\n"
    "--partition the first partition the driver accepts is used.\n"
    "\n"
    "Options:\n"
    "  --partition N, --partition=N   use partition N (logical MBR partitions from 5)\n"
    "  -v, --verbose                  say which partition is used\n"
    "  --units                        show names as the UTF-16 units firmware gets:\n"
    "                                 each byte from 0x80 becomes a unit such as \\uFFC3\n"
    "  -h, --help                     this text\n"
    "\n"
    "Commands:\n"
    "  info              driver name, controller name, volume size, block size,\n"
    "                    label, read-only flag\n"
    "  ls [-l] [PATH]    list a directory; -l prints one line per entry:\n"
    "                      FLAGS SIZE DATE TIME NAME\n"
    "                    FLAGS are three characters: 'd' directory, 'r' read-only,\n"
    "                    'u' a name that is not plain ASCII (firmware shows other\n"
    "                    characters; see --units), '-' otherwise. SIZE is in bytes;\n"
    "                    DATE TIME is the modification time; directories end in '/'\n"
    "  tree [PATH]       list a directory tree\n"
    "  cat PATH          write a file's bytes to standard output\n"
    "  stat PATH         every field of the file's EFI_FILE_INFO\n"
    "  cp PATH DEST      copy a file, or a directory recursively, to the host,\n"
    "                    keeping modification times\n"
    "  manifest [PATH]   one sorted line per entry below PATH: 'D path',\n"
    "                    'F path size crc32' (CRC-32 as zlib computes it), or\n"
    "                    'ERR path: status' for an entry firmware cannot read\n"
    "\n"
    "Paths use / or \\ as separators (repeated and trailing ones are ignored) and\n"
    "start at the volume's root. Firmware folds a to z to upper case, trims\n"
    "trailing dots and spaces and leading spaces, cannot open names holding\n"
    "\" * : < > ? | or control characters, and does not see symbolic links,\n"
    "devices, pipes or sockets. Errors are reported on one line with the path\n"
    "and the status, with exit code 1 (2 for a wrong command line); tree,\n"
    "manifest and cp report entries they cannot read, go on with the rest and\n"
    "exit with 1 at the end.\n";

// Exit codes.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

struct ToolError {
  std::string message;
};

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
bool gVerbose = false;

std::string NameText(const CHAR16 *units) {
  return gShowUnits ? UnitsText(units) : ToBytes(units);
}

// A path as the user typed it, reduced to its components: / and \ both
// separate, empty components (doubled or trailing separators) and "." drop
// out, ".." removes the component before it. Handing firmware a doubled
// separator would open only the part before it.
struct VolumePath {
  std::vector<std::string> parts;

  std::string Text() const {
    std::string text;
    for (const std::string &part : parts) {
      text += "/" + part;
    }
    return text.empty() ? "/" : text;
  }
  std::u16string Units() const {
    std::u16string units;
    for (const std::string &part : parts) {
      units += u"\\" + ToUnits(part);
    }
    return units.empty() ? std::u16string(u"\\") : units;
  }
  VolumePath Prefix(size_t count) const {
    return VolumePath{std::vector<std::string>(parts.begin(), parts.begin() + (long)count)};
  }
  std::string Base() const { return parts.empty() ? "" : parts.back(); }
};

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

// ---- CRC-32 (the zlib polynomial, reflected) ----
uint32_t Crc32Update(uint32_t crc, const uint8_t *data, size_t size) {
  static uint32_t table[256];
  static bool ready = false;
  if (!ready) {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) {
        c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      }
      table[i] = c;
    }
    ready = true;
  }
  crc = ~crc;
  for (size_t i = 0; i < size; i++) {
    crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  }
  return ~crc;
}

// ---- An open handle, closed when it goes out of scope ----
class File {
 public:
  File() : protocol_(nullptr) {}
  explicit File(EFI_FILE_PROTOCOL *protocol) : protocol_(protocol) {}
  File(const File &) = delete;
  File &operator=(const File &) = delete;
  File(File &&other) noexcept : protocol_(other.protocol_) { other.protocol_ = nullptr; }
  File &operator=(File &&other) noexcept {
    std::swap(protocol_, other.protocol_);
    return *this;
  }
  ~File() {
    if (protocol_ != nullptr) {
      protocol_->Close(protocol_);
    }
  }
  EFI_FILE_PROTOCOL *operator->() const { return protocol_; }
  EFI_FILE_PROTOCOL *get() const { return protocol_; }

 private:
  EFI_FILE_PROTOCOL *protocol_;
};

struct Info {
  std::vector<UINT8> bytes;
  const EFI_FILE_INFO *operator->() const { return (const EFI_FILE_INFO *)bytes.data(); }
  bool IsDirectory() const { return ((*this)->Attribute & EFI_FILE_DIRECTORY) != 0; }
};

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
[[noreturn]] void FailNotFound(EFI_FILE_PROTOCOL *root, const VolumePath &path) {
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

File OpenPath(EFI_FILE_PROTOCOL *root, const VolumePath &path) {
  std::u16string units = path.Units();
  EFI_FILE_PROTOCOL *handle = nullptr;
  EFI_STATUS status = root->Open(root, &handle, units.data(), EFI_FILE_MODE_READ, 0);
  if (status == EFI_NOT_FOUND) {
    FailNotFound(root, path);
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

std::string Flags(const EFI_FILE_INFO *info) {
  std::string text;
  text += (info->Attribute & EFI_FILE_DIRECTORY) ? 'd' : '-';
  text += (info->Attribute & EFI_FILE_READ_ONLY) ? 'r' : '-';
  text += IsPlainAscii(info->FileName) ? '-' : 'u';
  return text;
}

// Streams a file's bytes to a sink in 1 MiB reads; the failing status, if any.
template <typename Sink>
EFI_STATUS TryStreamFile(const File &file, Sink sink) {
  std::vector<UINT8> buffer(1 << 20);
  for (;;) {
    UINTN size = buffer.size();
    EFI_STATUS status = file->Read(file.get(), &size, buffer.data());
    if (status != EFI_SUCCESS || size == 0) {
      return status;
    }
    sink(buffer.data(), (size_t)size);
  }
}

template <typename Sink>
void StreamFile(const File &file, const std::string &path, Sink sink) {
  EFI_STATUS status = TryStreamFile(file, sink);
  if (status != EFI_SUCCESS) {
    Fail(path, status);
  }
}

// ---- Walking a tree as a firmware caller does ----

// Deeper trees are reported instead of walked; real volumes stay far below.
constexpr size_t kMaxWalkDepth = 1024;

// What a walk does with what it meets. Paths are relative to the walk's start
// ("" for the start itself) and '/'-separated, names narrowed to bytes (or in
// units with --units).
class Walker {
 public:
  virtual ~Walker() = default;
  // A directory that opened; false leaves its contents out.
  virtual bool EnterDirectory(const std::string &path, const Info &info) = 0;
  // After the contents of a directory that EnterDirectory accepted.
  virtual void LeaveDirectory(const std::string &path, const Info &info) {
    (void)path;
    (void)info;
  }
  virtual void VisitFile(const std::string &path, const Info &info, const File &file) = 0;
  // An entry the walk could not open, read or enter (entry: as listed, when
  // the listing gave one), with why.
  virtual void Problem(const std::string &path, const std::string &why,
                       const Info *entry = nullptr) = 0;

  size_t problems = 0;
};

std::string Join(const std::string &parent, const std::string &name) {
  return parent.empty() ? name : parent + "/" + name;
}

// Opens the entry listed as info inside directory by its name, as firmware
// callers do, and checks that the handle is that entry: a name that firmware
// trims, folds onto another entry or reads as a path opens something else.
// Empty on success, else why not.
std::string OpenEntry(const File &directory, const Info &entry, File *file) {
  std::u16string name(entry->FileName);
  EFI_FILE_PROTOCOL *handle = nullptr;
  EFI_STATUS status = directory->Open(directory.get(), &handle, name.data(), EFI_FILE_MODE_READ, 0);
  if (status != EFI_SUCCESS) {
    return StatusWords(status) + " (firmware cannot open this name)";
  }
  *file = File(handle);
  Info opened;
  status = TryGetFileInfo(*file, &opened);
  if (status != EFI_SUCCESS) {
    return StatusWords(status);
  }
  if (std::u16string(opened->FileName) != name || opened.IsDirectory() != entry.IsDirectory()) {
    return "firmware opens '" + NameText(opened->FileName) + "' by this name";
  }
  return "";
}

void WalkBelow(const File &directory, const std::string &path, std::vector<UINT32> &ancestors,
               Walker &walker) {
  std::vector<UINT8> buffer(512);
  Info entry;
  EFI_STATUS status = EFI_SUCCESS;
  while (NextEntry(directory, buffer, &entry, &status)) {
    if (IsDotEntry(entry)) {
      continue;
    }
    std::string entryPath = Join(path, NameText(entry->FileName));
    File file;
    std::string why = OpenEntry(directory, entry, &file);
    if (!why.empty()) {
      walker.Problem(entryPath, why, &entry);
      continue;
    }
    if (!entry.IsDirectory()) {
      walker.VisitFile(entryPath, entry, file);
      continue;
    }
    UINT32 inode = InodeNumber(file);
    if (std::find(ancestors.begin(), ancestors.end(), inode) != ancestors.end()) {
      walker.Problem(entryPath, "volume corrupted (a directory inside itself)", &entry);
      continue;
    }
    if (ancestors.size() >= kMaxWalkDepth) {
      walker.Problem(entryPath, "more than " + std::to_string(kMaxWalkDepth) + " levels deep",
                     &entry);
      continue;
    }
    if (!walker.EnterDirectory(entryPath, entry)) {
      continue;
    }
    ancestors.push_back(inode);
    WalkBelow(file, entryPath, ancestors, walker);
    ancestors.pop_back();
    walker.LeaveDirectory(entryPath, entry);
  }
  if (status != EFI_SUCCESS) {
    walker.Problem(path.empty() ? "." : path, StatusWords(status) + " (listing stopped)");
  }
}

// Walks the tree below the directory open as start.
void Walk(const File &start, Walker &walker) {
  std::vector<UINT32> ancestors{InodeNumber(start)};
  WalkBelow(start, "", ancestors, walker);
}

// ---- Commands ----
struct Volume {
  EXT_VOLUME *volume;
  EFI_FILE_PROTOCOL *root;
  EFI_HANDLE controller;
  UINT64 diskBytes;  // what the image holds for this volume
};

std::string SizeText(UINT64 bytes) {
  char text[48];
  if (bytes < (1ULL << 20)) {
    snprintf(text, sizeof(text), "%llu bytes", (unsigned long long)bytes);
  } else if (bytes % (1ULL << 20) == 0) {
    snprintf(text, sizeof(text), "%llu MiB", (unsigned long long)(bytes >> 20));
  } else {
    snprintf(text, sizeof(text), "%.1f MiB", (double)bytes / (1 << 20));
  }
  return text;
}

void CommandInfo(const Volume &v) {
  CHAR16 *name = nullptr;
  CHAR8 language[] = "en-US";
  gExtComponentName2.GetDriverName(&gExtComponentName2, language, &name);
  printf("Driver:      %s\n", ToBytes(name).c_str());
  gExtComponentName2.GetControllerName(&gExtComponentName2, v.controller, nullptr, language, &name);
  printf("Controller:  %s\n", ToBytes(name).c_str());

  UINTN size = 0;
  v.root->GetInfo(v.root, &gEfiFileSystemInfoGuid, &size, nullptr);
  std::vector<UINT8> buffer(size);
  EFI_STATUS status = v.root->GetInfo(v.root, &gEfiFileSystemInfoGuid, &size, buffer.data());
  if (status != EFI_SUCCESS) {
    Fail("file system information", status);
  }
  const EFI_FILE_SYSTEM_INFO *info = (const EFI_FILE_SYSTEM_INFO *)buffer.data();
  printf("Volume size: %llu bytes\n", (unsigned long long)info->VolumeSize);
  printf("Block size:  %u bytes\n", info->BlockSize);
  printf("Label:       %s\n", NameText(info->VolumeLabel).c_str());
  printf("Read-only:   %s\n", info->ReadOnly ? "yes" : "no");
  const EXT_JOURNAL &journal = v.volume->Journal;
  if (journal.State == EXT_JOURNAL_REPLAYED) {
    printf("Journal:     replayed %u transactions, %u blocks%s%s\n", journal.Transactions,
           journal.MapCount, journal.Reason ? "; " : "", journal.Reason ? journal.Reason : "");
  } else if (journal.State == EXT_JOURNAL_NOT_REPLAYED) {
    printf("Journal:     journal needs recovery but could not be replayed: %s\n", journal.Reason);
  } else {
    printf("Journal:     clean\n");
  }
}

// A volume that the image cuts short mounts, but reads past the cut fail.
void WarnIfCutShort(const Volume &v, const std::string &image) {
  if (v.volume->VolumeSize > v.diskBytes) {
    fflush(stdout);
    fprintf(stderr, "quvext: warning: %s holds %s of a %s volume; reads beyond it will fail\n",
            image.c_str(), SizeText(v.diskBytes).c_str(), SizeText(v.volume->VolumeSize).c_str());
  }
}

void CommandLs(const Volume &v, const VolumePath &path, bool longFormat) {
  File file = OpenPath(v.root, path);
  Info self = GetFileInfo(file, path.Text());
  if (!self.IsDirectory()) {
    printf("%s\n", path.Text().c_str());
    return;
  }
  for (const Info &entry : ReadDirectory(file, path.Text())) {
    std::string name = NameText(entry->FileName);
    if (longFormat) {
      printf("%s %12llu %s %s%s\n", Flags(entry.operator->()).c_str(),
             (unsigned long long)entry->FileSize, FormatTime(entry->ModificationTime).c_str(),
             name.c_str(), entry.IsDirectory() ? "/" : "");
    } else {
      printf("%s%s\n", name.c_str(), entry.IsDirectory() ? "/" : "");
    }
  }
}

// Problems of tree and cp go to standard error, one line each.
void ReportOnStderr(const std::string &path, const std::string &why) {
  fflush(stdout);
  fprintf(stderr, "quvext: %s: %s\n", path.c_str(), why.c_str());
}

std::string WalkPathText(const VolumePath &start, const std::string &relative) {
  if (relative.empty()) {
    return start.Text();
  }
  return start.parts.empty() ? "/" + relative : start.Text() + "/" + relative;
}

class TreeWalker : public Walker {
 public:
  explicit TreeWalker(const VolumePath &start) : start_(start) {}
  bool EnterDirectory(const std::string &path, const Info &info) override {
    Print(path, info);
    return true;
  }
  void VisitFile(const std::string &path, const Info &info, const File &) override {
    Print(path, info);
  }
  // Firmware lists the entry even when it cannot open it.
  void Problem(const std::string &path, const std::string &why, const Info *entry) override {
    problems++;
    if (entry != nullptr) {
      Print(path, *entry);
    }
    ReportOnStderr(WalkPathText(start_, path), why);
  }

 private:
  // Indented four spaces per level: the number of separators in path.
  static void Print(const std::string &path, const Info &info) {
    size_t depth = (size_t)std::count(path.begin(), path.end(), '/');
    printf("%s%s%s\n", std::string(depth * 4, ' ').c_str(),
           NameText(info->FileName).c_str(), info.IsDirectory() ? "/" : "");
  }
  VolumePath start_;
};

size_t CommandTree(const Volume &v, const VolumePath &path) {
  File directory = OpenPath(v.root, path);
  if (!GetFileInfo(directory, path.Text()).IsDirectory()) {
    throw ToolError{path.Text() + ": not a directory"};
  }
  TreeWalker walker(path);
  Walk(directory, walker);
  return walker.problems;
}

void CommandCat(const Volume &v, const VolumePath &path) {
  File file = OpenPath(v.root, path);
  if (GetFileInfo(file, path.Text()).IsDirectory()) {
    throw ToolError{path.Text() + ": is a directory"};
  }
  StreamFile(file, path.Text(), [&](const UINT8 *data, size_t size) {
    if (fwrite(data, 1, size, stdout) != size) {
      throw ToolError{"standard output: write failed"};
    }
  });
}

void CommandStat(const Volume &v, const VolumePath &path) {
  File file = OpenPath(v.root, path);
  Info info = GetFileInfo(file, path.Text());
  printf("Size:             %llu\n", (unsigned long long)info->Size);
  if (IsPlainAscii(info->FileName)) {
    printf("FileName:         %s\n", NameText(info->FileName).c_str());
  } else {
    printf("FileName:         %s (not plain ASCII; firmware gets %s)\n",
           ToBytes(info->FileName).c_str(), UnitsText(info->FileName).c_str());
  }
  printf("FileSize:         %llu\n", (unsigned long long)info->FileSize);
  printf("PhysicalSize:     %llu\n", (unsigned long long)info->PhysicalSize);
  printf("CreateTime:       %s\n", FormatTime(info->CreateTime).c_str());
  printf("LastAccessTime:   %s\n", FormatTime(info->LastAccessTime).c_str());
  printf("ModificationTime: %s\n", FormatTime(info->ModificationTime).c_str());
  printf("Attribute:        0x%llx%s%s\n", (unsigned long long)info->Attribute,
         (info->Attribute & EFI_FILE_DIRECTORY) ? " directory" : "",
         (info->Attribute & EFI_FILE_READ_ONLY) ? " read-only" : "");
}

// The driver's times are UTC.
void SetModificationTime(const std::string &destination, const EFI_TIME &time) {
  struct tm calendar = {};
  calendar.tm_year = (int)time.Year - 1900;
  calendar.tm_mon = (int)time.Month - 1;
  calendar.tm_mday = time.Day;
  calendar.tm_hour = time.Hour;
  calendar.tm_min = time.Minute;
  calendar.tm_sec = time.Second;
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = timegm(&calendar);
  times[1].tv_nsec = (long)time.Nanosecond;
  utimensat(AT_FDCWD, destination.c_str(), times, 0);
}

// Copies an open file to destination; empty on success, else why not.
std::string CopyFile(const File &file, const Info &info, const std::string &path,
                     const std::string &destination) {
  FILE *out = fopen(destination.c_str(), "wb");
  if (out == nullptr) {
    return destination + ": " + strerror(errno);
  }
  UINT64 total = info->FileSize;
  bool progress = isatty(2) && total >= (64ULL << 20);
  UINT64 done = 0;
  bool written = true;
  EFI_STATUS status = TryStreamFile(file, [&](const UINT8 *data, size_t size) {
    written = written && fwrite(data, 1, size, out) == size;
    done += size;
    if (progress) {
      fprintf(stderr, "\r%s: %llu%%", path.c_str(), (unsigned long long)(done * 100 / total));
    }
  });
  if (progress) {
    fprintf(stderr, "\n");
  }
  written = fclose(out) == 0 && written;
  if (status != EFI_SUCCESS) {
    return path + ": " + StatusWords(status);
  }
  if (!written) {
    return destination + ": write failed";
  }
  SetModificationTime(destination, info->ModificationTime);
  return "";
}

class CopyWalker : public Walker {
 public:
  CopyWalker(const VolumePath &start, const std::string &destination)
      : start_(start), destination_(destination) {}
  bool EnterDirectory(const std::string &path, const Info &) override {
    std::string target = Target(path);
    if (mkdir(target.c_str(), 0755) != 0 && errno != EEXIST) {
      Problem(path, target + ": " + strerror(errno), nullptr);
      return false;
    }
    return true;
  }
  void LeaveDirectory(const std::string &path, const Info &info) override {
    SetModificationTime(Target(path), info->ModificationTime);
  }
  void VisitFile(const std::string &path, const Info &info, const File &file) override {
    std::string why = CopyFile(file, info, WalkPathText(start_, path), Target(path));
    if (!why.empty()) {
      problems++;
      fflush(stdout);
      fprintf(stderr, "quvext: %s\n", why.c_str());
    }
  }
  void Problem(const std::string &path, const std::string &why, const Info *) override {
    problems++;
    ReportOnStderr(WalkPathText(start_, path), why);
  }

 private:
  std::string Target(const std::string &path) const { return destination_ + "/" + path; }
  VolumePath start_;
  std::string destination_;
};

size_t CommandCp(const Volume &v, const VolumePath &path, std::string destination) {
  File source = OpenPath(v.root, path);
  Info info = GetFileInfo(source, path.Text());
  struct stat st;
  bool exists = stat(destination.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode) && !path.parts.empty()) {
    destination += "/" + path.Base();
    exists = stat(destination.c_str(), &st) == 0;
  }
  if (!info.IsDirectory()) {
    if (exists && S_ISDIR(st.st_mode)) {
      throw ToolError{destination + ": is a directory"};
    }
    std::string why = CopyFile(source, info, path.Text(), destination);
    if (!why.empty()) {
      throw ToolError{why};
    }
    return 0;
  }
  if (exists && !S_ISDIR(st.st_mode)) {
    throw ToolError{destination + ": is a file; a directory is copied into a directory or to a new name"};
  }
  if (!exists && mkdir(destination.c_str(), 0755) != 0) {
    throw ToolError{destination + ": " + strerror(errno)};
  }
  CopyWalker walker(path, destination);
  Walk(source, walker);
  SetModificationTime(destination, info->ModificationTime);
  return walker.problems;
}

class ManifestWalker : public Walker {
 public:
  bool EnterDirectory(const std::string &path, const Info &) override {
    lines.push_back({path, "D " + path});
    return true;
  }
  void VisitFile(const std::string &path, const Info &, const File &file) override {
    uint32_t crc = 0;
    UINT64 size = 0;
    EFI_STATUS status = TryStreamFile(file, [&](const UINT8 *data, size_t count) {
      crc = Crc32Update(crc, data, count);
      size += count;
    });
    if (status != EFI_SUCCESS) {
      Problem(path, StatusWords(status), nullptr);
      return;
    }
    char line[64];
    snprintf(line, sizeof(line), " %llu %08x", (unsigned long long)size, crc);
    lines.push_back({path, "F " + path + line});
  }
  void Problem(const std::string &path, const std::string &why, const Info *) override {
    problems++;
    lines.push_back({path, "ERR " + path + ": " + why});
  }

  // (path, line), sorted by path when printed.
  std::vector<std::pair<std::string, std::string>> lines;
};

size_t CommandManifest(const Volume &v, const VolumePath &path) {
  File directory = OpenPath(v.root, path);
  if (!GetFileInfo(directory, path.Text()).IsDirectory()) {
    throw ToolError{path.Text() + ": not a directory"};
  }
  ManifestWalker walker;
  Walk(directory, walker);
  std::stable_sort(walker.lines.begin(), walker.lines.end(),
                   [](const auto &a, const auto &b) { return a.first < b.first; });
  for (const auto &line : walker.lines) {
    printf("%s\n", line.second.c_str());
  }
  return walker.problems;
}

// ---- Mounting ----
bool TryMount(const std::string &image, UINT64 offset, UINT64 length, Volume *volume) {
  host::Disk *disk = host::AddDiskFromFile(image, offset, length);
  if (disk == nullptr) {
    return false;
  }
  host::BootServices()->ConnectController(disk->Handle(), nullptr, nullptr, 0);
  auto *fileSystem = (EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *)host::Interface(
      disk->Handle(), gEfiSimpleFileSystemProtocolGuid);
  if (fileSystem == nullptr) {
    return false;
  }
  EFI_FILE_PROTOCOL *root = nullptr;
  EFI_STATUS status = fileSystem->OpenVolume(fileSystem, &root);
  if (status != EFI_SUCCESS) {
    Fail(image + ": opening the volume", status);
  }
  UINT64 diskBytes = length;
  if (diskBytes == 0) {
    struct stat st;
    diskBytes = stat(image.c_str(), &st) == 0 ? (UINT64)st.st_size - offset : 0;
  }
  *volume = {(EXT_VOLUME *)fileSystem, root, disk->Handle(), diskBytes};
  return true;
}

// Why the driver refuses the ext volume at offset of the image, when it says:
// "unsupported feature: journal device"; empty otherwise.
std::string RefusalReason(const std::string &image, UINT64 offset) {
  UINT8 superblock[EXT_SUPERBLOCK_COPY_SIZE] = {};
  FILE *file = fopen(image.c_str(), "rb");
  bool read = file != nullptr && fseeko(file, (off_t)(offset + EXT_SUPERBLOCK_OFFSET), SEEK_SET) == 0 &&
              fread(superblock, 1, sizeof(superblock), file) == sizeof(superblock);
  if (file != nullptr) {
    fclose(file);
  }
  UINT32 bit = 0;
  const CHAR8 *name = read ? ExtUnsupportedFeature(superblock, &bit) : nullptr;
  if (name == nullptr) {
    return "";
  }
  char text[96];
  snprintf(text, sizeof(text), strcmp(name, "unknown") == 0 ? "unsupported feature: %s (incompat 0x%x)"
                                                             : "unsupported feature: %s",
           name, bit);
  return text;
}

Volume Mount(const std::string &image, int partitionNumber) {
  struct stat st;
  if (stat(image.c_str(), &st) != 0) {
    throw ToolError{image + ": " + strerror(errno)};
  }
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
    throw ToolError{image + ": not a file"};
  }
  if (access(image.c_str(), R_OK) != 0) {
    throw ToolError{image + ": " + strerror(errno)};
  }
  host::ResetFirmware();
  EFI_STATUS status = EFI_SUCCESS;
  host::LoadDriver(&status);
  if (status != EFI_SUCCESS) {
    Fail("loading the driver", status);
  }

  PartitionTable table = ReadPartitions(image);
  Volume volume{};
  if (partitionNumber > 0) {
    for (const Partition &p : table.partitions) {
      if (p.number != partitionNumber) {
        continue;
      }
      if (p.offset + p.length > table.imageBytes) {
        throw ToolError{image + ": partition " + std::to_string(partitionNumber) +
                        " ends beyond the end of the image (" + SizeText(table.imageBytes) +
                        " < " + SizeText(p.offset + p.length) + ")"};
      }
      if (TryMount(image, p.offset, p.length, &volume)) {
        return volume;
      }
      std::string reason = RefusalReason(image, p.offset);
      throw ToolError{image + ": partition " + std::to_string(partitionNumber) +
                      (reason.empty() ? " is not an ext volume the driver accepts" : ": " + reason)};
    }
    throw ToolError{image + ": no partition " + std::to_string(partitionNumber) +
                    (table.partitions.empty() ? " (no partition table)" : "")};
  }
  size_t beyondEnd = 0;
  for (const Partition &p : table.partitions) {
    if (p.offset + p.length > table.imageBytes) {
      beyondEnd++;
      continue;
    }
    if (TryMount(image, p.offset, p.length, &volume)) {
      if (gVerbose) {
        fprintf(stderr, "quvext: using partition %d\n", p.number);
      }
      return volume;
    }
  }
  if (TryMount(image, 0, 0, &volume)) {
    return volume;
  }
  std::string reason = RefusalReason(image, 0);
  for (const Partition &p : table.partitions) {
    reason = reason.empty() ? RefusalReason(image, p.offset) : reason;
  }
  if (!reason.empty()) {
    throw ToolError{image + ": " + reason};
  }
  if (beyondEnd != 0) {
    throw ToolError{image + ": not an ext volume the driver accepts (" +
                    std::to_string(beyondEnd) + " partition(s) end beyond the end of the image)"};
  }
  throw ToolError{image + ": not an ext volume the driver accepts"};
}

// Reads a partition number; 0 when text is not one.
int PartitionNumber(const std::string &text) {
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) {
    return 0;
  }
  return atoi(text.c_str());
}

int UsageError(const std::string &message) {
  fprintf(stderr, "quvext: %s (see --help)\n", message.c_str());
  return kExitUsage;
}

int Run(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int partition = 0;
  bool longFormat = false;
  std::vector<std::string> rest;
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string &arg = args[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      rest.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "--help" || arg == "-h") {
      fputs(kUsage, stdout);
      return kExitOk;
    } else if (arg == "-v" || arg == "--verbose") {
      gVerbose = true;
    } else if (arg == "--units") {
      gShowUnits = true;
    } else if (arg == "-l" && rest.size() >= 2 && rest[1] == "ls") {
      longFormat = true;
    } else if (arg == "--partition" || arg.rfind("--partition=", 0) == 0) {
      std::string value;
      if (arg == "--partition") {
        if (i + 1 >= args.size()) {
          return UsageError("--partition needs a number");
        }
        value = args[++i];
      } else {
        value = arg.substr(strlen("--partition="));
      }
      partition = PartitionNumber(value);
      if (partition <= 0) {
        return UsageError("--partition takes a number from 1, not '" + value + "'");
      }
    } else {
      return UsageError("unknown option '" + arg + "'");
    }
  }
  if (rest.size() < 2) {
    fputs(kUsage, stderr);
    return kExitUsage;
  }
  const std::string &image = rest[0];
  const std::string &command = rest[1];
  std::vector<std::string> operands(rest.begin() + 2, rest.end());

  static const char *known[] = {"info", "ls", "tree", "cat", "stat", "cp", "manifest"};
  if (std::find(std::begin(known), std::end(known), command) == std::end(known)) {
    return UsageError("unknown command '" + command + "'");
  }
  size_t required = (command == "cat" || command == "stat") ? 1 : command == "cp" ? 2 : 0;
  size_t allowed = command == "info" ? 0 : (command == "cp") ? 2 : 1;
  if (operands.size() < required || operands.size() > allowed) {
    return UsageError("wrong arguments for '" + command + "'");
  }
  VolumePath path = ParsePath(operands.empty() ? std::string("/") : operands[0]);

  Volume volume = Mount(image, partition);
  size_t problems = 0;
  if (command == "info") {
    CommandInfo(volume);
    WarnIfCutShort(volume, image);
  } else if (command == "ls") {
    CommandLs(volume, path, longFormat);
  } else if (command == "tree") {
    problems = CommandTree(volume, path);
  } else if (command == "cat") {
    CommandCat(volume, path);
  } else if (command == "stat") {
    CommandStat(volume, path);
  } else if (command == "cp") {
    problems = CommandCp(volume, path, operands[1]);
  } else {
    problems = CommandManifest(volume, path);
  }
  volume.root->Close(volume.root);
  if (fflush(stdout) != 0) {
    throw ToolError{"standard output: write failed"};
  }
  if (problems != 0) {
    fprintf(stderr, "quvext: %zu %s could not be read\n", problems,
            problems == 1 ? "entry" : "entries");
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    return Run(argc, argv);
  } catch (const ToolError &error) {
    fflush(stdout);
    fprintf(stderr, "quvext: %s\n", error.message.c_str());
    return kExitFailure;
  }
}
