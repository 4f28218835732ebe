// quvext: runs the real driver on the simulated firmware against a disk image,
// to show what firmware will see on an ext volume before anything is booted.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "quvext_driver.h"
#include "firmware.h"
#include "file_access.h"
#include "hidden_entries.h"
#include "partitions.h"
#include "walks.h"

namespace {

// Printed to standard output for --help and to standard error when the command line names fewer
// than two positional arguments.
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
    "  --version                      the release of quvext and its driver\n"
    "\n"
    "Commands:\n"
    "  info              driver name, controller name, volume size, block size,\n"
    "                    label, read-only flag\n"
    "  ls [-l] [PATH]    list a directory in the order firmware gets the entries\n"
    "                    (on-disk order, not sorted); -l prints one line per entry,\n"
    "                    or for the file PATH:\n"
    "                      FLAGS SIZE DATE TIME NAME\n"
    "                    FLAGS are four characters: 'd' directory, 'r' read-only,\n"
    "                    'u' a name that is not plain ASCII (firmware shows other\n"
    "                    characters; see --units), 'e' encrypted (firmware lists\n"
    "                    it but cannot read it), '-' otherwise. SIZE is in bytes;\n"
    "                    DATE TIME is the modification time; directories end in '/'\n"
    "  tree [PATH]       list a directory tree\n"
    "  cat PATH          write a file's bytes to standard output\n"
    "  stat PATH         every field of the file's EFI_FILE_INFO\n"
    "  cp PATH DEST      copy a file, or a directory recursively, to the host,\n"
    "                    keeping modification times and the holes of sparse\n"
    "                    files; an existing file is never overwritten (cp says\n"
    "                    so and goes on with the rest)\n"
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
// Returned by main when a ToolError escapes Run, and by Run when tree, cp or manifest count
// entries they could not read.
constexpr int kExitFailure = 1;
// Returned by UsageError and by Run when the image or command is missing.
constexpr int kExitUsage = 2;

// Says which partition is used (-v).
bool gVerbose = false;

// ---- Commands ----
struct Volume {
  // Filled by TryMount by casting the Simple File System interface pointer, so CommandInfo reads
  // the driver's journal and descriptor state through it.
  EXT_VOLUME *volume;
  // Opened by OpenVolume in TryMount; Run closes it after the command finishes.
  EFI_FILE_PROTOCOL *root;
  // The disk handle the driver was connected to, passed to GetControllerName by CommandInfo.
  EFI_HANDLE controller;
  // The partition length, or for a bare image the file size minus the offset (0 when stat fails);
  // WarnIfCutShort compares it with the volume size.
  UINT64 diskBytes;  // what the image holds for this volume
};

// A size as messages give it: bytes below 1 MiB, else MiB.
std::string SizeText(UINT64 bytes) {
  // 48 bytes hold the longest 64-bit decimal number plus its unit.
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
  // Reused for both name calls; the driver and controller names are asked for in "en-US".
  CHAR16 *name = nullptr;
  CHAR8 language[] = "en-US";
  gExtComponentName2.GetDriverName(&gExtComponentName2, language, &name);
  printf("Driver:      %s\n", ToBytes(name).c_str());
  // The child handle is null because the controller itself is named, not a child of it.
  gExtComponentName2.GetControllerName(&gExtComponentName2, v.controller, nullptr, language, &name);
  printf("Controller:  %s\n", ToBytes(name).c_str());

  UINTN size = 0;
  // First call with size 0 and no buffer only learns the size the info needs; only the second
  // call's status is checked.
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
  // A replayed journal prints its transaction, fast-commit and block counts, with the driver's
  // Reason appended after "; " only when one is set.
  if (journal.State == EXT_JOURNAL_REPLAYED) {
    printf("Journal:     replayed %u transactions, ", journal.Transactions);
    if (journal.FastCommits != 0) {
      printf("%u fast commits, ", journal.FastCommits);
    }
    printf("%u blocks%s%s\n", journal.MapCount, journal.Reason ? "; " : "",
           journal.Reason ? journal.Reason : "");
  } else if (journal.State == EXT_JOURNAL_NOT_REPLAYED) {
    printf("Journal:     journal needs recovery but could not be replayed: %s\n", journal.Reason);
  } else {
    printf("Journal:     clean\n");
  }
  UINT32 groups = 0;
  UINT32 failed = 0;
  UINT32 first = 0;
  // Fills the group count, the number that fail their checksum and the first failing group;
  // EFI_UNSUPPORTED means the volume keeps no descriptor checksums.
  status = ExtCheckDescriptors(v.volume, &groups, &failed, &first);
  if (status == EFI_UNSUPPORTED) {
    printf("Descriptors: no checksums\n");
  } else if (status != EFI_SUCCESS) {
    printf("Descriptors: cannot be checked: %s\n", StatusWords(status).c_str());
  } else if (failed == 0) {
    printf("Descriptors: %u groups, every checksum matches\n", groups);
  } else {
    printf("Descriptors: %u of %u groups fail their checksum (the first: group %u); "
           "read all the same, as Linux does read-only\n",
           failed, groups, first);
  }
}

// A volume that the image cuts short mounts, but reads past the cut fail.
void WarnIfCutShort(const Volume &v, const std::string &image) {
  // Example: a 512 MiB image of a 1 GiB volume warns "holds 512 MiB of a 1024 MiB volume"; stdout
  // is flushed first so earlier output stays ahead of the warning.
  if (v.volume->VolumeSize > v.diskBytes) {
    fflush(stdout);
    fprintf(stderr, "quvext: warning: %s holds %s of a %s volume; reads beyond it will fail\n",
            image.c_str(), SizeText(v.diskBytes).c_str(), SizeText(v.volume->VolumeSize).c_str());
  }
}

// One line of ls -l: FLAGS SIZE DATE TIME NAME.
void PrintLong(const Info &entry, const std::string &name, bool encrypted) {
  // Size is padded to 12 columns; Flags gets the raw EFI_FILE_INFO pointer through Info's
  // operator->.
  printf("%s %12llu %s %s%s\n", Flags(entry.operator->(), encrypted).c_str(),
         (unsigned long long)entry->FileSize, FormatTime(entry->ModificationTime).c_str(),
         name.c_str(), entry.IsDirectory() ? "/" : "");
}

// Entries in the order firmware reads them; a file is shown by itself.
void CommandLs(const Volume &v, const VolumePath &path, bool longFormat) {
  // OpenPath and GetFileInfo end the command on failure, so the rest runs only on an open handle
  // with valid info.
  File file = OpenPath(v.root, path);
  Info self = GetFileInfo(file, path.Text());
  // A file is listed by itself under its typed path; its encrypted flag is always false because
  // only directory entries are scanned for encryption.
  if (!self.IsDirectory()) {
    if (longFormat) {
      PrintLong(self, path.Text(), false);
    } else {
      printf("%s\n", path.Text().c_str());
    }
    return;
  }
  std::set<std::string> encrypted;
  // The raw scan runs only for -l, where the 'e' flag needs it.
  if (longFormat) {
    encrypted = EncryptedEntries(file.get());
  }
  for (const Info &entry : ReadDirectory(file, path.Text())) {
    std::string name = NameText(entry->FileName);
    if (longFormat) {
      // ToBytes narrows the firmware's units back to the stored bytes, so they match the raw names
      // that EncryptedEntries collects.
      PrintLong(entry, name, encrypted.count(ToBytes(entry->FileName)) != 0);
    } else {
      printf("%s%s\n", name.c_str(), entry.IsDirectory() ? "/" : "");
    }
  }
}

void CommandCat(const Volume &v, const VolumePath &path) {
  File file = OpenPath(v.root, path);
  if (GetFileInfo(file, path.Text()).IsDirectory()) {
    // Checked before streaming, so cat on a directory fails with a clear message instead of
    // reading directory entries.
    throw ToolError{path.Text() + ": is a directory"};
  }
  StreamFile(file, path.Text(), [&](const UINT8 *data, size_t size) {
    // Throwing from inside the sink unwinds through StreamFile, and File's destructor closes the
    // handle.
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

// ---- Mounting ----
bool TryMount(const std::string &image, UINT64 offset, UINT64 length, Volume *volume) {
  // Mount passes offset and length 0 for a bare image; a null disk means the image could not be
  // added and counts as a refusal.
  host::Disk *disk = host::AddDiskFromFile(image, offset, length);
  if (disk == nullptr) {
    return false;
  }
  // Connecting lets the loaded driver bind to the disk; when it refuses, no Simple File System
  // interface appears and TryMount returns false so Mount can try elsewhere.
  host::BootServices()->ConnectController(disk->Handle(), nullptr, nullptr, 0);
  auto *fileSystem = (EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *)host::Interface(
      disk->Handle(), gEfiSimpleFileSystemProtocolGuid);
  if (fileSystem == nullptr) {
    return false;
  }
  EFI_FILE_PROTOCOL *root = nullptr;
  EFI_STATUS status = fileSystem->OpenVolume(fileSystem, &root);
  // Unlike a refusal, a volume the driver accepted but cannot open ends the command.
  if (status != EFI_SUCCESS) {
    Fail(image + ": opening the volume", status);
  }
  UINT64 diskBytes = length;
  if (diskBytes == 0) {
    struct stat st;
    // With length 0 the volume runs to the end of the file, so what the image holds is the file
    // size less the offset.
    diskBytes = stat(image.c_str(), &st) == 0 ? (UINT64)st.st_size - offset : 0;
  }
  *volume = {(EXT_VOLUME *)fileSystem, root, disk->Handle(), diskBytes};
  return true;
}

// Superblock fields the refusal explanation reads beyond the driver's copy.
constexpr size_t kSuperblockBytes = 1024;
// The checksum is the superblock's last four bytes, and CRC32c covers the 0x3FC bytes before it.
constexpr size_t kSuperblockChecksum = 0x3FC;
constexpr UINT32 kRoCompatMetadataCsum = 0x400;

// Why the driver refuses the ext volume at offset of the image, in the order
// the driver checks: "first sector is not zero (boot code?)", an unsupported
// feature, the block size, a wrong superblock checksum. Empty when there is
// no ext superblock there or none of these is the cause.
std::string RefusalReason(const std::string &image, UINT64 offset) {
  // Reads the image's first 512 bytes at offset and the 1024-byte superblock at offset plus
  // EXT_SUPERBLOCK_OFFSET; any short read or seek failure yields an empty reason.
  UINT8 sector[512] = {};
  UINT8 superblock[kSuperblockBytes] = {};
  FILE *file = fopen(image.c_str(), "rb");
  bool read = file != nullptr && fseeko(file, (off_t)offset, SEEK_SET) == 0 &&
              fread(sector, 1, sizeof(sector), file) == sizeof(sector) &&
              fseeko(file, (off_t)(offset + EXT_SUPERBLOCK_OFFSET), SEEK_SET) == 0 &&
              fread(superblock, 1, sizeof(superblock), file) == sizeof(superblock);
  if (file != nullptr) {
    fclose(file);
  }
  // Without the ext magic there is nothing to explain, so the caller falls back to its generic
  // message.
  if (!read || ExtReadLe16(superblock + EXT_S_MAGIC) != EXT_SUPER_MAGIC) {
    return "";
  }
  char text[128];
  // Any nonzero byte in the first sector is taken as the cause, ahead of every superblock check.
  if (std::any_of(std::begin(sector), std::end(sector), [](UINT8 b) { return b != 0; })) {
    return "first sector is not zero (boot code?)";
  }
  UINT32 bit = 0;
  const CHAR8 *name = ExtUnsupportedFeature(superblock, &bit);
  if (name != nullptr) {
    // Only a feature the driver calls "unknown" gets its incompat bit printed, since a known one
    // is named.
    snprintf(text, sizeof(text),
             strcmp(name, "unknown") == 0 ? "unsupported feature: %s (incompat 0x%x)"
                                          : "unsupported feature: %s",
             name, bit);
    return text;
  }
  UINT32 logBlockSize = ExtReadLe32(superblock + EXT_S_LOG_BLOCK_SIZE);
  // Block size is 1024 << field, so fields 0 to 3 give 1024 to 8192; example: field 4 reports
  // 16384 bytes. From 22 the shift passes 32 bits, so the raw field is printed instead.
  if (logBlockSize >= 4) {
    if (logBlockSize < 22) {
      snprintf(text, sizeof(text), "block size %u bytes is not supported (1024 to 8192)",
               1024U << logBlockSize);
    } else {
      snprintf(text, sizeof(text), "block size field %u is not supported (1024 to 8192 bytes)",
               logBlockSize);
    }
    return text;
  }
  // The superblock checksum is compared only when the metadata checksum feature bit is set.
  if ((ExtReadLe32(superblock + EXT_S_FEATURE_RO_COMPAT) & kRoCompatMetadataCsum) != 0) {
    UINT32 stored = ExtReadLe32(superblock + kSuperblockChecksum);
    UINT32 computed = ExtCrc32c(~0U, superblock, kSuperblockChecksum);
    if (stored != computed) {
      snprintf(text, sizeof(text),
               "bad superblock checksum (stored 0x%08x, computed 0x%08x)", stored, computed);
      return text;
    }
  }
  return "";
}

Volume Mount(const std::string &image, int partitionNumber) {
  struct stat st;
  // File checks come before the firmware is reset, so an unreadable path fails with the system's
  // error text.
  if (stat(image.c_str(), &st) != 0) {
    throw ToolError{image + ": " + strerror(errno)};
  }
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
    throw ToolError{image + ": not a file"};
  }
  if (access(image.c_str(), R_OK) != 0) {
    throw ToolError{image + ": " + strerror(errno)};
  }
  // The firmware is reset and the driver loaded fresh before any disk is added.
  host::ResetFirmware();
  EFI_STATUS status = EFI_SUCCESS;
  host::LoadDriver(&status);
  if (status != EFI_SUCCESS) {
    Fail("loading the driver", status);
  }

  PartitionTable table = ReadPartitions(image);
  Volume volume{};
  // An explicit partition is mounted or the command ends: there is no fallback to other partitions
  // or the bare image.
  if (partitionNumber > 0) {
    for (const Partition &p : table.partitions) {
      if (p.number != partitionNumber) {
        continue;
      }
      // Example: a 100 MiB image whose partition 2 ends at 120 MiB reports "(100 MiB < 120 MiB)"
      // instead of mounting it.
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
    // Reached when no partition carries that number; an image with no table says so.
    throw ToolError{image + ": no partition " + std::to_string(partitionNumber) +
                    (table.partitions.empty() ? " (no partition table)" : "")};
  }
  // Counts partitions skipped for ending past the image, used only for the last error message.
  size_t beyondEnd = 0;
  // Partitions are tried in table order and the first the driver accepts wins.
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
  // With no accepted partition the whole image is tried as a bare volume.
  if (TryMount(image, 0, 0, &volume)) {
    return volume;
  }
  // The reason for offset 0 comes first; otherwise the first partition with a non-empty reason is
  // used.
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
  // At most six digits keeps atoi from overflowing; "0" returns 0 too, which Run rejects. Example:
  // "007" gives 7.
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) {
    return 0;
  }
  return atoi(text.c_str());
}

// Prints one line pointing at --help and returns exit code 2 for Run to pass on.
int UsageError(const std::string &message) {
  fprintf(stderr, "quvext: %s (see --help)\n", message.c_str());
  return kExitUsage;
}

int Run(int argc, char **argv) {
  // Options and positional arguments may mix; positional ones collect in rest as image, command,
  // then operands.
  std::vector<std::string> args(argv + 1, argv + argc);
  int partition = 0;
  bool longFormat = false;
  std::vector<std::string> rest;
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string &arg = args[i];
    // A lone "-" and anything after "--" count as positional.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      rest.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "--help" || arg == "-h") {
      fputs(kUsage, stdout);
      return kExitOk;
    } else if (arg == "--version") {
      printf("quvext %s\n", QUVEXT_VERSION);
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
  // Operand counts: info takes none, ls, tree and manifest take zero or one, cat and stat exactly
  // one, cp exactly two.
  size_t required = (command == "cat" || command == "stat") ? 1 : command == "cp" ? 2 : 0;
  size_t allowed = command == "info" ? 0 : (command == "cp") ? 2 : 1;
  if (operands.size() < required || operands.size() > allowed) {
    return UsageError("wrong arguments for '" + command + "'");
  }
  // Paths default to the root; for cp the first operand is the source on the volume.
  VolumePath path = ParsePath(operands.empty() ? std::string("/") : operands[0]);

  Volume volume = Mount(image, partition);
  WarnIfCutShort(volume, image);
  // Only tree, cp and manifest count unreadable entries; the other commands end on their first
  // error.
  size_t problems = 0;
  if (command == "info") {
    CommandInfo(volume);
  } else if (command == "ls") {
    CommandLs(volume, path, longFormat);
  } else if (command == "tree") {
    problems = CommandTree(volume.root, path);
  } else if (command == "cat") {
    CommandCat(volume, path);
  } else if (command == "stat") {
    CommandStat(volume, path);
  } else if (command == "cp") {
    problems = CommandCp(volume.root, path, operands[1]);
  } else {
    problems = CommandManifest(volume.root, path);
  }
  // The root handle is closed before the output flush, so a flush failure still leaves it closed.
  volume.root->Close(volume.root);
  // Buffered output may fail only when flushed, so a full disk or closed pipe is caught here.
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
    // Flushing first keeps already printed output ahead of the error line.
    fflush(stdout);
    fprintf(stderr, "quvext: %s\n", error.message.c_str());
    return kExitFailure;
  }
}
