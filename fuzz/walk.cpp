// The fuzz target: each input is a disk image. It is mounted on the simulated
// firmware and walked through the protocols a firmware caller uses
// (OpenVolume, directory Reads, Open of every entry, the three GetInfo kinds,
// file Reads in odd chunk sizes, SetPosition at the edges, Close, Stop).
// Whatever a damaged image makes the driver answer, these must hold, or the
// input fails (abort):
//  - a successful file Read returns exactly min(asked, size - position)
//    bytes, moves the position by that much, and the same position gives the
//    same bytes twice;
//  - information records fit the buffers they were written into;
//  - after every Close, each run of slots in the volume's pool belongs to a
//    record the volume can still reach;
//  - after Stop, nothing the driver took from the firmware pool is left.
// The walk is bounded (entries, depth, bytes) so one input stays well below
// a second.
#include <algorithm>
#include <bitset>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quvext_driver.h"
#include "firmware.h"

namespace {

constexpr int kMaxDepth = 4;
constexpr int kMaxEntriesPerDirectory = 40;
constexpr int kMaxNamesPerDirectory = 4096;
constexpr int kMaxOpens = 160;
constexpr UINT64 kMaxBytesPerFile = 48 * 1024;
constexpr UINT64 kMaxBytesPerInput = 1024 * 1024;

[[noreturn]] void Fail(const char *what, EFI_STATUS status = EFI_SUCCESS) {
  std::fprintf(stderr, "fuzz walk: %s (status 0x%llx)\n", what, (unsigned long long)status);
  std::abort();
}

void Check(bool ok, const char *what, EFI_STATUS status = EFI_SUCCESS) {
  if (!ok) {
    Fail(what, status);
  }
}

struct Walk {
  host::Disk *disk = nullptr;
  EXT_VOLUME *volume = nullptr;
  int opens = 0;
  UINT64 bytes = 0;
};

// The bytes of a record's name, up to its terminating zero, which must lie
// within limit bytes of the buffer.
std::u16string NameWithin(const CHAR16 *name, size_t limit) {
  std::u16string text;
  for (size_t i = 0; (i + 1) * sizeof(CHAR16) <= limit; i++) {
    if (name[i] == 0) {
      return text;
    }
    text.push_back(name[i]);
  }
  Fail("name runs past the end of its record");
}

// GetInfo of one kind: a size query, then a buffer of exactly the size asked
// for. Returns the record (empty when the driver refused).
std::vector<UINT8> GetInfo(EFI_FILE_PROTOCOL *file, EFI_GUID *kind) {
  UINTN size = 0;
  EFI_STATUS status = file->GetInfo(file, kind, &size, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL) {
    Check(EFI_ERROR(status), "GetInfo with no buffer succeeded", status);
    return {};
  }
  Check(size > 0 && size < (1u << 20), "GetInfo asked for an absurd buffer size");
  std::vector<UINT8> buffer(size);
  UINTN given = size;
  status = file->GetInfo(file, kind, &size, buffer.data());
  if (EFI_ERROR(status)) {
    return {};
  }
  Check(size <= given, "GetInfo reports more bytes than its buffer holds");
  buffer.resize(size);
  return buffer;
}

// Checks an EFI_FILE_INFO record of `size` bytes and returns its name.
std::u16string CheckFileInfo(const std::vector<UINT8> &record) {
  Check(record.size() >= SIZE_OF_EFI_FILE_INFO + sizeof(CHAR16), "file information too short");
  const auto *info = reinterpret_cast<const EFI_FILE_INFO *>(record.data());
  Check(info->Size >= SIZE_OF_EFI_FILE_INFO + sizeof(CHAR16) && info->Size <= record.size(),
        "file information Size does not fit its buffer");
  return NameWithin(info->FileName, info->Size - SIZE_OF_EFI_FILE_INFO);
}

void CheckAllInfo(EFI_FILE_PROTOCOL *file) {
  std::vector<UINT8> fileInfo = GetInfo(file, &gEfiFileInfoGuid);
  if (!fileInfo.empty()) {
    CheckFileInfo(fileInfo);
  }
  std::vector<UINT8> system = GetInfo(file, &gEfiFileSystemInfoGuid);
  if (!system.empty()) {
    Check(system.size() >= SIZE_OF_EFI_FILE_SYSTEM_INFO + sizeof(CHAR16), "system info too short");
    const auto *info = reinterpret_cast<const EFI_FILE_SYSTEM_INFO *>(system.data());
    Check(info->Size <= system.size(), "system info Size does not fit its buffer");
    Check(info->ReadOnly, "volume not reported read-only");
    NameWithin(info->VolumeLabel, system.size() - SIZE_OF_EFI_FILE_SYSTEM_INFO);
  }
  std::vector<UINT8> label = GetInfo(file, &gEfiFileSystemVolumeLabelInfoIdGuid);
  if (!label.empty()) {
    NameWithin(reinterpret_cast<const CHAR16 *>(label.data()), label.size());
  }
}

// Slot runs and firmware blocks of the volume, checked against the records it
// can reach: nodes and their names, cached entries (their names lie inside
// them) and their inode images, open handles, the name index. A run start in a page's map (mark 1) must be one of them; anything
// else they point to must be a live firmware block. (Firmware blocks as a
// whole are checked after Stop, when none may be left.)
void CheckPoolAccounting(const Walk &walk) {
  EXT_VOLUME *volume = walk.volume;
  // This runs after every Close, so it avoids sorting the records: each one
  // is placed in its page by a binary search over the few pages, and marked.
  struct PageMarks {
    const UINT8 *start;
    const UINT8 *end;
    const EXT_POOL_PAGE *page;
    std::bitset<EXT_POOL_SLOTS> found;
  };
  std::vector<PageMarks> pages;
  for (EXT_LINK *link = volume->PoolPages.First; link != nullptr; link = link->Next) {
    EXT_POOL_PAGE *page = ExtPoolPageFromLink(link);
    pages.push_back({page->SlotsStart, page->SlotsEnd, page, {}});
  }
  std::sort(pages.begin(), pages.end(),
            [](const PageMarks &a, const PageMarks &b) { return a.start < b.start; });
  std::vector<const void *> firmwareBlocks;
  auto record = [&](const void *pointer) {
    if (pointer == nullptr) {
      return;
    }
    const UINT8 *bytes = static_cast<const UINT8 *>(pointer);
    auto after = std::upper_bound(pages.begin(), pages.end(), bytes,
                                  [](const UINT8 *p, const PageMarks &m) { return p < m.start; });
    if (after == pages.begin() || bytes >= std::prev(after)->end) {
      firmwareBlocks.push_back(pointer);
      return;
    }
    PageMarks &marks = *std::prev(after);
    size_t offset = (size_t)(bytes - marks.start);
    Check(offset % EXT_POOL_SLOT_BYTES == 0 && marks.page->Page[offset / EXT_POOL_SLOT_BYTES] == 1,
          "a record of the volume does not start a run of pool slots");
    marks.found.set(offset / EXT_POOL_SLOT_BYTES);
  };
  for (EXT_LINK *link = volume->Nodes.First; link != nullptr; link = link->Next) {
    EXT_NODE *node = ExtNodeFromVolumeLink(link);
    record(node);
    record(node->Name);
    record(node->EntryImages);
    for (EXT_LINK *e = node->Entries.First; e != nullptr; e = e->Next) {
      EXT_DIR_ENTRY *entry = ExtEntryFromLink(e);
      record(entry);
      Check(entry->Name == (const CHAR16 *)(entry + 1), "an entry's name does not follow it");
    }
  }
  for (EXT_LINK *link = volume->OpenHandles.First; link != nullptr; link = link->Next) {
    record(ExtHandleFromVolumeLink(link));
  }
  record(volume->NameBuckets);

  for (const PageMarks &marks : pages) {
    for (UINT32 slot = 0; slot < EXT_POOL_SLOTS; slot++) {
      Check(marks.page->Page[slot] != 1 || marks.found.test(slot),
            "a run of pool slots belongs to no record of the volume");
    }
  }
  for (const void *block : firmwareBlocks) {
    Check(host::IsLiveBlock(block), "a record of the volume is no live block");
  }
}

void Close(Walk &walk, EFI_FILE_PROTOCOL *file) {
  EFI_STATUS status = file->Close(file);
  Check(status == EFI_SUCCESS, "Close failed", status);
  // Detached handles live in the pool but no list reaches them.
  if (walk.volume->DetachedHandles == 0) {
    CheckPoolAccounting(walk);
  }
}

UINT64 Position(EFI_FILE_PROTOCOL *file) {
  UINT64 position = 0;
  EFI_STATUS status = file->GetPosition(file, &position);
  Check(status == EFI_SUCCESS, "GetPosition failed on a file", status);
  return position;
}

// One Read of `asked` bytes at the current position; returns the bytes, or
// false when the driver refused.
bool ReadChunk(Walk &walk, EFI_FILE_PROTOCOL *file, UINT64 size, UINTN asked, std::string *out) {
  UINT64 position = Position(file);
  std::vector<char> buffer(asked == 0 ? 1 : asked);
  UINTN got = asked;
  EFI_STATUS status = file->Read(file, &got, buffer.data());
  if (EFI_ERROR(status)) {
    Check(status != EFI_BUFFER_TOO_SMALL, "file Read answered EFI_BUFFER_TOO_SMALL");
    return false;
  }
  UINT64 expected = position >= size ? 0 : (size - position < asked ? size - position : asked);
  Check(got == expected, "file Read returned the wrong number of bytes");
  Check(Position(file) == position + got, "file Read moved the position wrongly");
  walk.bytes += got;
  out->assign(buffer.data(), got);
  return true;
}

// Reads at position and compares with what an earlier read there returned.
void Reread(Walk &walk, EFI_FILE_PROTOCOL *file, UINT64 size, UINT64 position,
            const std::string &earlier) {
  if (file->SetPosition(file, position) != EFI_SUCCESS) {
    Fail("SetPosition inside a file failed");
  }
  std::string again;
  if (ReadChunk(walk, file, size, earlier.size(), &again)) {
    Check(again == earlier, "the same position gave other bytes");
  }
}

// Reads from the start in odd chunk sizes (bounded), then at the edges.
void WalkFile(Walk &walk, EFI_FILE_PROTOCOL *file, UINT64 size) {
  static const UINTN kChunks[] = {1, 7, 333, 4099, 65537, 2, 1021};
  std::string content;
  UINT64 limit = size < kMaxBytesPerFile ? size : kMaxBytesPerFile;
  for (size_t i = 0; content.size() < limit && walk.bytes < kMaxBytesPerInput; i++) {
    UINTN asked = kChunks[i % (sizeof(kChunks) / sizeof(kChunks[0]))];
    std::string chunk;
    if (!ReadChunk(walk, file, size, asked, &chunk)) {
      return;
    }
    if (chunk.empty()) {
      break;
    }
    content += chunk;
  }
  if (!content.empty()) {
    Reread(walk, file, size, 0, content.substr(0, 3000));
    Reread(walk, file, size, content.size() / 2, content.substr(content.size() / 2, 517));
  }

  // The edges: the last bytes twice, the end, beyond the end, and "end".
  if (size > 0 && walk.bytes < kMaxBytesPerInput) {
    UINT64 tail = size > 1500 ? size - 1500 : 0;
    if (file->SetPosition(file, tail) == EFI_SUCCESS) {
      std::string last;
      if (ReadChunk(walk, file, size, 2000, &last)) {
        Reread(walk, file, size, tail, last);
      }
    }
  }
  std::string none;
  for (UINT64 position : {size, size + 1, size + 4096}) {
    if (file->SetPosition(file, position) == EFI_SUCCESS) {
      Check(Position(file) == position, "SetPosition did not move to the position");
      if (ReadChunk(walk, file, size, 16, &none)) {
        Check(none.empty(), "a Read at or past the end returned bytes");
      }
    }
  }
  if (file->SetPosition(file, 0xFFFFFFFFFFFFFFFFULL) == EFI_SUCCESS) {
    Check(Position(file) == size, "SetPosition to the end did not land on the size");
  }
}

void WalkDirectory(Walk &walk, EFI_FILE_PROTOCOL *directory, int depth);

// The name as Open compares it: ASCII letters folded.
std::u16string Folded(const std::u16string &name) {
  std::u16string folded = name;
  for (char16_t &c : folded) {
    if (c >= u'A' && c <= u'Z') {
      c = char16_t(c - u'A' + u'a');
    }
  }
  return folded;
}

// The name as Open looks it up: folded, and unless it is all dots, without
// leading spaces and trailing spaces and dots ("a." and "a" name one entry).
std::u16string LookupKey(const std::u16string &name) {
  std::u16string key = Folded(name);
  if (key.find_first_not_of(u'.') == std::u16string::npos) {
    return key;
  }
  size_t first = key.find_first_not_of(u' ');
  size_t last = key.find_last_not_of(u" .");
  if (first == std::u16string::npos || last == std::u16string::npos || last < first) {
    return std::u16string();
  }
  return key.substr(first, last - first + 1);
}

// Opens one listed entry and walks it. Unless its name is ambiguous (another
// entry looks up the same, or it is a path), Open must show what the listing
// showed.
void WalkEntry(Walk &walk, EFI_FILE_PROTOCOL *directory, const std::vector<UINT8> &listed,
               bool ambiguous, int depth) {
  const auto *info = reinterpret_cast<const EFI_FILE_INFO *>(listed.data());
  std::u16string name = NameWithin(info->FileName, info->Size - SIZE_OF_EFI_FILE_INFO);
  if (name.empty() || walk.opens >= kMaxOpens) {
    return;
  }
  walk.opens++;
  EFI_FILE_PROTOCOL *file = nullptr;
  EFI_STATUS status = directory->Open(directory, &file, name.data(), EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(status)) {
    return;
  }
  Check(file != nullptr, "Open succeeded without a handle");
  CheckAllInfo(file);
  std::vector<UINT8> opened = GetInfo(file, &gEfiFileInfoGuid);
  bool isDot = name == u"." || name == u"..";
  if (!opened.empty()) {
    const auto *own = reinterpret_cast<const EFI_FILE_INFO *>(opened.data());
    bool isDirectory = (own->Attribute & EFI_FILE_DIRECTORY) != 0;
    if (!isDot && !ambiguous) {
      Check(isDirectory == ((info->Attribute & EFI_FILE_DIRECTORY) != 0),
            "listing and Open disagree on being a directory");
      Check(own->FileSize == info->FileSize, "listing and Open disagree on the size");
    }
    if (!isDirectory) {
      WalkFile(walk, file, own->FileSize);
    } else if (!isDot && depth < kMaxDepth) {
      WalkDirectory(walk, file, depth + 1);
    }
  }
  Close(walk, file);
}

// Lists a directory (a too-small buffer first, then the size asked for),
// restarts it and compares the first entry, then opens every entry listed.
void WalkDirectory(Walk &walk, EFI_FILE_PROTOCOL *directory, int depth) {
  std::vector<std::vector<UINT8>> records;
  std::multiset<std::u16string> names;
  for (int count = 0; count < kMaxEntriesPerDirectory; count++) {
    UINTN size = SIZE_OF_EFI_FILE_INFO + 3;
    std::vector<UINT8> record(size);
    EFI_STATUS status = directory->Read(directory, &size, record.data());
    if (status == EFI_BUFFER_TOO_SMALL) {
      Check(size > SIZE_OF_EFI_FILE_INFO + 3 && size < (1u << 20),
            "directory Read asked for an absurd buffer size");
      record.assign(size, 0);
      status = directory->Read(directory, &size, record.data());
    }
    if (EFI_ERROR(status)) {
      break;
    }
    Check(size <= record.size(), "directory Read reports more bytes than its buffer holds");
    if (size == 0) {
      break;
    }
    record.resize(size);
    names.insert(LookupKey(CheckFileInfo(record)));
    records.push_back(std::move(record));
  }
  // The names past the entries walked may still make one of them ambiguous.
  for (int count = 0; records.size() == kMaxEntriesPerDirectory && count < kMaxNamesPerDirectory;
       count++) {
    UINTN size = 4096;
    std::vector<UINT8> record(size);
    if (directory->Read(directory, &size, record.data()) != EFI_SUCCESS || size == 0) {
      break;
    }
    record.resize(size);
    names.insert(LookupKey(CheckFileInfo(record)));
  }

  Check(directory->SetPosition(directory, 1) != EFI_SUCCESS,
        "a directory accepted a nonzero position");
  if (!records.empty() && directory->SetPosition(directory, 0) == EFI_SUCCESS) {
    UINTN size = 4096;
    std::vector<UINT8> record(size);
    if (directory->Read(directory, &size, record.data()) == EFI_SUCCESS && size > 0) {
      record.resize(size);
      Check(CheckFileInfo(record) == CheckFileInfo(records.front()),
            "a restarted listing begins elsewhere");
    }
  }

  for (const std::vector<UINT8> &record : records) {
    std::u16string name = CheckFileInfo(record);
    bool ambiguous = names.count(LookupKey(name)) > 1 || name.find(u'\\') != std::u16string::npos;
    WalkEntry(walk, directory, record, ambiguous, depth);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  host::ResetFirmware();
  EFI_STATUS status = EFI_LOAD_ERROR;
  EFI_HANDLE image = host::LoadDriver(&status);
  Check(status == EFI_SUCCESS, "the driver did not load", status);
  size_t baseline = host::LiveAllocations();

  Walk walk;
  walk.disk = host::AddDisk(std::vector<UINT8>(data, data + size));
  host::BootServices()->ConnectController(walk.disk->Handle(), nullptr, nullptr, FALSE);
  walk.volume = static_cast<EXT_VOLUME *>(
      host::Interface(walk.disk->Handle(), gEfiSimpleFileSystemProtocolGuid));
  if (walk.volume != nullptr) {
    EFI_FILE_PROTOCOL *root = nullptr;
    status = walk.volume->OpenVolume(
        reinterpret_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(walk.volume), &root);
    if (!EFI_ERROR(status)) {
      Check(root != nullptr, "OpenVolume succeeded without a handle");
      CheckAllInfo(root);
      // A root that is no directory is walked as what it claims to be.
      std::vector<UINT8> info = GetInfo(root, &gEfiFileInfoGuid);
      if (!info.empty()) {
        const auto *own = reinterpret_cast<const EFI_FILE_INFO *>(info.data());
        if ((own->Attribute & EFI_FILE_DIRECTORY) != 0) {
          WalkDirectory(walk, root, 0);
        } else {
          WalkFile(walk, root, own->FileSize);
        }
      }
      Close(walk, root);
    }
  }

  if (std::getenv("QUVEXT_FUZZ_TRACE") != nullptr) {
    std::fprintf(stderr, "fuzz walk: %s, %d opens, %llu bytes read, %zu disk reads\n",
                 walk.volume != nullptr ? "mounted" : "not mounted", walk.opens,
                 (unsigned long long)walk.bytes, walk.disk->ReadCount());
  }
  status = host::BootServices()->DisconnectController(walk.disk->Handle(), nullptr, nullptr);
  Check(status == EFI_SUCCESS, "Stop failed", status);
  Check(gExtVolumeCount == 0, "a volume record outlived Stop");
  Check(host::LiveAllocations() == baseline, "firmware blocks left after Stop");
  Check(host::BadFrees() == 0, "FreePool of something that is no live block");
  Check(host::TplViolations() == 0, "task priority misused");
  Check(host::CurrentTpl() == TPL_APPLICATION, "task priority left raised");
  Check(walk.disk->WriteAttempts() == 0, "the driver wrote to the disk");
  Check(host::UnloadImage(image) == EFI_SUCCESS, "the driver did not unload");
  return 0;
}
