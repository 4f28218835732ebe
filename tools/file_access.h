// What the quvext tool's commands share: errors, names as bytes and as
// UTF-16 units, paths as the user types them, and handles opened and read
// through the file protocol only.
#ifndef QUVEXT_TOOLS_FILE_ACCESS_H
#define QUVEXT_TOOLS_FILE_ACCESS_H

#include <string>
#include <utility>
#include <vector>

#include "uefi_protocols.h"

// A failure that ends a command: one line on standard error, exit code 1.
struct ToolError {
  std::string message;
};

// "not found", "volume corrupted", ...: a status as the tool prints it.
std::string StatusWords(EFI_STATUS status);
[[noreturn]] void Fail(const std::string &what, EFI_STATUS status);

// Names travel as bytes: each byte widens to one unit by sign extension, as
// the driver widens the bytes on disk, so narrowing gives the bytes back.
std::u16string ToUnits(const std::string &bytes);
std::string ToBytes(const CHAR16 *units);
bool IsPlainAscii(const CHAR16 *units);
// Units from 0x80 up in \uXXXX form, the rest as they are.
std::string UnitsText(const CHAR16 *units);
// How names are printed: the stored bytes, or with --units what firmware gets.
extern bool gShowUnits;
std::string NameText(const CHAR16 *units);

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

VolumePath ParsePath(const std::string &typed);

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
EFI_STATUS TryGetFileInfo(const File &file, Info *info);
Info GetFileInfo(const File &file, const std::string &path);
// The inode number of the node a handle stands on, to recognise a directory
// that a damaged volume links below itself.
UINT32 InodeNumber(const File &file);
// Opens path from the root; a name that firmware cannot see fails with why
// (a symbolic link, say) when the tool can tell.
File OpenPath(EFI_FILE_PROTOCOL *root, const VolumePath &path);
// Reads the next entry of a directory handle into info; false at the end or
// on failure (then status says which).
bool NextEntry(const File &directory, std::vector<UINT8> &buffer, Info *info, EFI_STATUS *status);
bool IsDotEntry(const Info &info);
// Entries of a directory handle, without "." and "..", in on-disk order.
std::vector<Info> ReadDirectory(const File &directory, const std::string &path);
std::string FormatTime(const EFI_TIME &time);
// The four flags of ls -l: directory, read-only, a name that is not ASCII,
// encrypted.
std::string Flags(const EFI_FILE_INFO *info, bool encrypted);
// Why firmware refuses an encrypted entry.
extern const char kEncrypted[];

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

#endif
