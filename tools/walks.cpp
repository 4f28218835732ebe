// tree, manifest and cp: walks of a directory tree as a firmware caller makes
// them, opening each entry by name from its directory's handle.
#include "walks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "hidden_entries.h"
#include "quvext_driver.h"

namespace {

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
  if (status == EFI_ACCESS_DENIED &&
      EncryptedEntries(directory.get()).count(ToBytes(entry->FileName)) != 0) {
    return kEncrypted;
  }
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
    return;
  }
  // Damage the driver left out of the listing is still damage.
  const EXT_FILE_HANDLE *handle = (const EXT_FILE_HANDLE *)directory.get();
  if (handle->Node != nullptr && handle->Node->EntriesDamaged) {
    walker.Problem(path.empty() ? "." : path,
                   "volume corrupted (entries left out, from a damaged directory block or an "
                   "entry naming an unused or damaged inode)");
  }
}

// Walks the tree below the directory open as start.
void Walk(const File &start, Walker &walker) {
  std::vector<UINT32> ancestors{InodeNumber(start)};
  WalkBelow(start, "", ancestors, walker);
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

}  // namespace

// tree: the names below path, indented by level.
size_t CommandTree(EFI_FILE_PROTOCOL *root, const VolumePath &path) {
  File directory = OpenPath(root, path);
  if (!GetFileInfo(directory, path.Text()).IsDirectory()) {
    throw ToolError{path.Text() + ": not a directory"};
  }
  TreeWalker walker(path);
  Walk(directory, walker);
  return walker.problems;
}

namespace {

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

// Said of a destination that is already there: cp never overwrites.
const char kExists[] = ": already exists (cp does not overwrite; remove it first)";

// Writes data at the file's offset, seeking over each all-zero 4 KiB piece
// so that the copy keeps the holes of a sparse file; false when a write
// fails.
bool WriteKeepingHoles(int fd, const UINT8 *data, size_t size) {
  constexpr size_t kPiece = 4096;
  static const UINT8 zeros[kPiece] = {};
  for (size_t done = 0; done < size;) {
    size_t count = std::min(kPiece, size - done);
    if (memcmp(data + done, zeros, count) == 0) {
      if (lseek(fd, (off_t)count, SEEK_CUR) < 0) {
        return false;
      }
      done += count;
      continue;
    }
    ssize_t written = write(fd, data + done, count);
    if (written <= 0) {
      return false;
    }
    done += (size_t)written;
  }
  return true;
}

// Copies an open file to destination, a new file, keeping holes; empty on
// success, else why not.
std::string CopyFile(const File &file, const Info &info, const std::string &path,
                     const std::string &destination) {
  int fd = open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) {
    return destination + (errno == EEXIST ? kExists : std::string(": ") + strerror(errno));
  }
  UINT64 total = info->FileSize;
  bool progress = isatty(2) && total >= (64ULL << 20);
  UINT64 done = 0;
  bool written = true;
  EFI_STATUS status = TryStreamFile(file, [&](const UINT8 *data, size_t size) {
    written = written && WriteKeepingHoles(fd, data, size);
    done += size;
    if (progress) {
      fprintf(stderr, "\r%s: %llu%%", path.c_str(), (unsigned long long)(done * 100 / total));
    }
  });
  if (progress) {
    fprintf(stderr, "\n");
  }
  // A file ending in a hole gets its length here.
  written = written && ftruncate(fd, (off_t)done) == 0;
  written = close(fd) == 0 && written;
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

}  // namespace

// cp: a file, or a directory and everything below it, to the host.
size_t CommandCp(EFI_FILE_PROTOCOL *root, const VolumePath &path, std::string destination) {
  File source = OpenPath(root, path);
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

namespace {

class ManifestWalker : public Walker {
 public:
  bool EnterDirectory(const std::string &path, const Info &) override {
    lines.push_back({path, "D " + path});
    return true;
  }
  void VisitFile(const std::string &path, const Info &, const File &file) override {
    uLong crc = crc32(0L, Z_NULL, 0);
    UINT64 size = 0;
    EFI_STATUS status = TryStreamFile(file, [&](const UINT8 *data, size_t count) {
      crc = crc32(crc, data, (uInt)count);
      size += count;
    });
    if (status != EFI_SUCCESS) {
      Problem(path, StatusWords(status), nullptr);
      return;
    }
    char line[64];
    snprintf(line, sizeof(line), " %llu %08lx", (unsigned long long)size, (unsigned long)crc);
    lines.push_back({path, "F " + path + line});
  }
  void Problem(const std::string &path, const std::string &why, const Info *) override {
    problems++;
    lines.push_back({path, "ERR " + path + ": " + why});
  }

  // (path, line), sorted by path when printed.
  std::vector<std::pair<std::string, std::string>> lines;
};

}  // namespace

// manifest: a sorted line per entry below path.
size_t CommandManifest(EFI_FILE_PROTOCOL *root, const VolumePath &path) {
  File directory = OpenPath(root, path);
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
