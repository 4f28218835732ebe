// quvext: runs the real driver on the simulated firmware against a disk image,
// to show what firmware will see on an ext volume before anything is booted.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ext_records.h"
#include "firmware.h"
#include "partitions.h"

namespace {

const char kUsage[] =
    "usage: quvext [--partition N] IMAGE COMMAND [ARGS]\n"
    "\n"
    "Runs the quvext UEFI driver on simulated firmware against IMAGE and shows\n"
    "the volume as firmware sees it, through Simple File System and the file\n"
    "protocol only. IMAGE is an ext2/ext3/ext4 volume, or a whole disk with an\n"
    "MBR or GPT partition table; without --partition the first partition the\n"
    "driver accepts is used (and named on standard error).\n"
    "\n"
    "Commands:\n"
    "  info              driver name, controller name, volume size, block size,\n"
    "                    label, read-only flag\n"
    "  ls [-l] [PATH]    list a directory (-l: attributes, size, modification time)\n"
    "  tree [PATH]       list a directory tree\n"
    "  cat PATH          write a file's bytes to standard output\n"
    "  stat PATH         every field of the file's EFI_FILE_INFO\n"
    "  cp PATH DEST      copy a file, or a directory recursively, to the host\n"
    "  manifest [PATH]   one sorted line per entry below PATH:\n"
    "                    'D path' or 'F path size crc32' (CRC-32 as zlib computes it)\n"
    "\n"
    "Paths use / or \\ as separators and start at the volume's root. Errors are\n"
    "reported on one line with the path and the status, and a non-zero exit code.\n";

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
    units.push_back(c == '/' ? u'\\' : (char16_t)(int16_t)(int8_t)c);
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
  explicit File(EFI_FILE_PROTOCOL *protocol) : protocol_(protocol) {}
  File(const File &) = delete;
  File &operator=(const File &) = delete;
  File(File &&other) noexcept : protocol_(other.protocol_) { other.protocol_ = nullptr; }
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

Info GetFileInfo(const File &file, const std::string &path) {
  Info info;
  UINTN size = 0;
  EFI_STATUS status = file->GetInfo(file.get(), &gEfiFileInfoGuid, &size, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL) {
    Fail(path, status);
  }
  info.bytes.resize(size);
  status = file->GetInfo(file.get(), &gEfiFileInfoGuid, &size, info.bytes.data());
  if (status != EFI_SUCCESS) {
    Fail(path, status);
  }
  return info;
}

File OpenPath(EFI_FILE_PROTOCOL *root, const std::string &path) {
  std::u16string units = ToUnits(path.empty() ? std::string("\\") : path);
  EFI_FILE_PROTOCOL *handle = nullptr;
  EFI_STATUS status = root->Open(root, &handle, units.data(), EFI_FILE_MODE_READ, 0);
  if (status != EFI_SUCCESS) {
    Fail(path.empty() ? "/" : path, status);
  }
  return File(handle);
}

// Entries of a directory handle, without "." and "..", in on-disk order.
std::vector<Info> ReadDirectory(const File &directory, const std::string &path) {
  std::vector<Info> entries;
  std::vector<UINT8> buffer(512);
  for (;;) {
    UINTN size = buffer.size();
    EFI_STATUS status = directory->Read(directory.get(), &size, buffer.data());
    if (status == EFI_BUFFER_TOO_SMALL) {
      buffer.resize(size);
      continue;
    }
    if (status != EFI_SUCCESS) {
      Fail(path, status);
    }
    if (size == 0) {
      return entries;
    }
    Info info;
    info.bytes.assign(buffer.begin(), buffer.begin() + (long)size);
    std::string name = ToBytes(info->FileName);
    if (name != "." && name != "..") {
      entries.push_back(std::move(info));
    }
  }
}

std::string Join(const std::string &parent, const std::string &name) {
  if (parent.empty() || parent == "/") {
    return name;
  }
  return parent.back() == '/' ? parent + name : parent + "/" + name;
}

std::string FormatTime(const EFI_TIME &time) {
  char text[32];
  snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u:%02u", time.Year, time.Month, time.Day,
           time.Hour, time.Minute, time.Second);
  return text;
}

std::string Attributes(UINT64 attribute) {
  std::string text;
  text += (attribute & EFI_FILE_DIRECTORY) ? 'd' : '-';
  text += (attribute & EFI_FILE_READ_ONLY) ? 'r' : '-';
  return text;
}

// Streams a file's bytes to a sink in 1 MiB reads.
template <typename Sink>
void StreamFile(const File &file, const std::string &path, Sink sink) {
  std::vector<UINT8> buffer(1 << 20);
  for (;;) {
    UINTN size = buffer.size();
    EFI_STATUS status = file->Read(file.get(), &size, buffer.data());
    if (status != EFI_SUCCESS) {
      Fail(path, status);
    }
    if (size == 0) {
      return;
    }
    sink(buffer.data(), (size_t)size);
  }
}

// ---- Commands ----
struct Volume {
  EXT_VOLUME *volume;
  EFI_FILE_PROTOCOL *root;
  EFI_HANDLE controller;
};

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
  printf("Label:       %s\n", ToBytes(info->VolumeLabel).c_str());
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

void CommandLs(const Volume &v, const std::string &path, bool longFormat) {
  File file = OpenPath(v.root, path);
  Info self = GetFileInfo(file, path);
  if (!self.IsDirectory()) {
    printf("%s\n", path.c_str());
    return;
  }
  for (const Info &entry : ReadDirectory(file, path)) {
    std::string name = ToBytes(entry->FileName);
    if (longFormat) {
      printf("%s %12llu %s %s%s\n", Attributes(entry->Attribute).c_str(),
             (unsigned long long)entry->FileSize, FormatTime(entry->ModificationTime).c_str(),
             name.c_str(), entry.IsDirectory() ? "/" : "");
    } else {
      printf("%s%s\n", name.c_str(), entry.IsDirectory() ? "/" : "");
    }
  }
}

void TreeBelow(const Volume &v, const std::string &path, const std::string &indent) {
  File directory = OpenPath(v.root, path);
  for (const Info &entry : ReadDirectory(directory, path)) {
    std::string name = ToBytes(entry->FileName);
    printf("%s%s%s\n", indent.c_str(), name.c_str(), entry.IsDirectory() ? "/" : "");
    if (entry.IsDirectory()) {
      TreeBelow(v, Join(path, name), indent + "    ");
    }
  }
}

void CommandCat(const Volume &v, const std::string &path) {
  File file = OpenPath(v.root, path);
  if (GetFileInfo(file, path).IsDirectory()) {
    throw ToolError{path + ": is a directory"};
  }
  StreamFile(file, path, [&](const UINT8 *data, size_t size) {
    if (fwrite(data, 1, size, stdout) != size) {
      throw ToolError{"standard output: write failed"};
    }
  });
}

void CommandStat(const Volume &v, const std::string &path) {
  File file = OpenPath(v.root, path);
  Info info = GetFileInfo(file, path);
  printf("Size:             %llu\n", (unsigned long long)info->Size);
  printf("FileName:         %s\n", ToBytes(info->FileName).c_str());
  printf("FileSize:         %llu\n", (unsigned long long)info->FileSize);
  printf("PhysicalSize:     %llu\n", (unsigned long long)info->PhysicalSize);
  printf("CreateTime:       %s\n", FormatTime(info->CreateTime).c_str());
  printf("LastAccessTime:   %s\n", FormatTime(info->LastAccessTime).c_str());
  printf("ModificationTime: %s\n", FormatTime(info->ModificationTime).c_str());
  printf("Attribute:        0x%llx%s%s\n", (unsigned long long)info->Attribute,
         (info->Attribute & EFI_FILE_DIRECTORY) ? " directory" : "",
         (info->Attribute & EFI_FILE_READ_ONLY) ? " read-only" : "");
}

void CopyFile(const Volume &v, const std::string &path, const std::string &destination) {
  File file = OpenPath(v.root, path);
  UINT64 total = GetFileInfo(file, path)->FileSize;
  FILE *out = fopen(destination.c_str(), "wb");
  if (out == nullptr) {
    throw ToolError{destination + ": " + strerror(errno)};
  }
  bool progress = isatty(2) && total >= (64ULL << 20);
  UINT64 done = 0;
  try {
    StreamFile(file, path, [&](const UINT8 *data, size_t size) {
      if (fwrite(data, 1, size, out) != size) {
        throw ToolError{destination + ": write failed"};
      }
      done += size;
      if (progress) {
        fprintf(stderr, "\r%s: %llu%%", path.c_str(), (unsigned long long)(done * 100 / total));
      }
    });
  } catch (...) {
    fclose(out);
    throw;
  }
  if (progress) {
    fprintf(stderr, "\n");
  }
  if (fclose(out) != 0) {
    throw ToolError{destination + ": write failed"};
  }
}

void CopyTree(const Volume &v, const std::string &path, const std::string &destination) {
  File directory = OpenPath(v.root, path);
  if (!GetFileInfo(directory, path).IsDirectory()) {
    CopyFile(v, path, destination);
    return;
  }
  if (mkdir(destination.c_str(), 0755) != 0 && errno != EEXIST) {
    throw ToolError{destination + ": " + strerror(errno)};
  }
  for (const Info &entry : ReadDirectory(directory, path)) {
    std::string name = ToBytes(entry->FileName);
    CopyTree(v, Join(path, name), destination + "/" + name);
  }
}

void CommandCp(const Volume &v, const std::string &path, std::string destination) {
  struct stat st;
  if (stat(destination.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::string base = path;
    while (!base.empty() && (base.back() == '/' || base.back() == '\\')) {
      base.pop_back();
    }
    size_t cut = base.find_last_of("/\\");
    base = cut == std::string::npos ? base : base.substr(cut + 1);
    if (!base.empty()) {
      destination += "/" + base;
    }
  }
  CopyTree(v, path, destination);
}

void ManifestBelow(const Volume &v, const std::string &path, const std::string &relative,
                   std::vector<std::string> &lines) {
  File directory = OpenPath(v.root, path);
  for (const Info &entry : ReadDirectory(directory, path)) {
    std::string name = ToBytes(entry->FileName);
    std::string entryPath = relative.empty() ? name : relative + "/" + name;
    if (entry.IsDirectory()) {
      lines.push_back("D " + entryPath);
      ManifestBelow(v, Join(path, name), entryPath, lines);
      continue;
    }
    File file = OpenPath(v.root, Join(path, name));
    uint32_t crc = 0;
    UINT64 size = 0;
    StreamFile(file, Join(path, name), [&](const UINT8 *data, size_t count) {
      crc = Crc32Update(crc, data, count);
      size += count;
    });
    char line[64];
    snprintf(line, sizeof(line), " %llu %08x", (unsigned long long)size, crc);
    lines.push_back("F " + entryPath + line);
  }
}

void CommandManifest(const Volume &v, const std::string &path) {
  std::vector<std::string> lines;
  ManifestBelow(v, path, "", lines);
  std::sort(lines.begin(), lines.end(),
            [](const std::string &a, const std::string &b) { return a.substr(2) < b.substr(2); });
  for (const std::string &line : lines) {
    printf("%s\n", line.c_str());
  }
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
  *volume = {(EXT_VOLUME *)fileSystem, root, disk->Handle()};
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

  std::vector<Partition> partitions = ReadPartitions(image);
  Volume volume{};
  if (partitionNumber > 0) {
    for (const Partition &p : partitions) {
      if (p.number == partitionNumber) {
        if (TryMount(image, p.offset, p.length, &volume)) {
          return volume;
        }
        std::string reason = RefusalReason(image, p.offset);
        throw ToolError{image + ": partition " + std::to_string(partitionNumber) +
                        (reason.empty() ? " is not an ext volume the driver accepts" : ": " + reason)};
      }
    }
    throw ToolError{image + ": no partition " + std::to_string(partitionNumber)};
  }
  for (const Partition &p : partitions) {
    if (TryMount(image, p.offset, p.length, &volume)) {
      fprintf(stderr, "quvext: using partition %d\n", p.number);
      return volume;
    }
  }
  if (TryMount(image, 0, 0, &volume)) {
    return volume;
  }
  std::string reason = RefusalReason(image, 0);
  for (const Partition &p : partitions) {
    reason = reason.empty() ? RefusalReason(image, p.offset) : reason;
  }
  throw ToolError{image + ": " + (reason.empty() ? "not an ext volume the driver accepts" : reason)};
}

int Run(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int partition = 0;
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); i++) {
    if (args[i] == "--help" || args[i] == "-h") {
      fputs(kUsage, stdout);
      return kExitOk;
    }
    if (args[i] == "--partition" && i + 1 < args.size()) {
      partition = atoi(args[++i].c_str());
      if (partition <= 0) {
        fputs("quvext: --partition takes a number from 1\n", stderr);
        return kExitUsage;
      }
      continue;
    }
    rest.push_back(args[i]);
  }
  if (rest.size() < 2) {
    fputs(kUsage, stderr);
    return kExitUsage;
  }
  const std::string &image = rest[0];
  const std::string &command = rest[1];
  std::vector<std::string> operands(rest.begin() + 2, rest.end());

  bool longFormat = false;
  if (command == "ls" && !operands.empty() && operands[0] == "-l") {
    longFormat = true;
    operands.erase(operands.begin());
  }
  size_t required = (command == "cat" || command == "stat") ? 1 : command == "cp" ? 2 : 0;
  size_t allowed = command == "info" ? 0 : (command == "cp") ? 2 : 1;
  static const char *known[] = {"info", "ls", "tree", "cat", "stat", "cp", "manifest"};
  if (std::find(std::begin(known), std::end(known), command) == std::end(known)) {
    fprintf(stderr, "quvext: unknown command '%s' (see --help)\n", command.c_str());
    return kExitUsage;
  }
  if (operands.size() < required || operands.size() > allowed) {
    fprintf(stderr, "quvext: wrong arguments for '%s' (see --help)\n", command.c_str());
    return kExitUsage;
  }
  std::string path = operands.empty() ? std::string("/") : operands[0];

  Volume volume = Mount(image, partition);
  if (command == "info") {
    CommandInfo(volume);
  } else if (command == "ls") {
    CommandLs(volume, path, longFormat);
  } else if (command == "tree") {
    TreeBelow(volume, path, "");
  } else if (command == "cat") {
    CommandCat(volume, path);
  } else if (command == "stat") {
    CommandStat(volume, path);
  } else if (command == "cp") {
    CommandCp(volume, path, operands[1]);
  } else {
    CommandManifest(volume, path);
  }
  volume.root->Close(volume.root);
  if (fflush(stdout) != 0) {
    throw ToolError{"standard output: write failed"};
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
