// Information records: EFI_FILE_INFO of handles and directory entries, time
// conversion, EFI_FILE_SYSTEM_INFO, the volume label and GetInfo's answers.
#include <sys/stat.h>
#include <utime.h>

#include <cstring>
#include <sstream>

#include "driver_fixture.h"
#include "ext_image.h"

namespace {

using testimg::GetLe32;
using testimg::PutLe32;

// Returns the UTF-16 name that follows the fixed EFI_FILE_INFO header, read up to its first zero
// unit, so it relies on the record carrying its terminator.
std::u16string InfoName(const std::vector<UINT8> &info) {
  return std::u16string((const char16_t *)(info.data() + SIZE_OF_EFI_FILE_INFO));
}

// Views the front of a record buffer as EFI_FILE_INFO; the vector must be at least a header long
// and must outlive the pointer.
const EFI_FILE_INFO *AsInfo(const std::vector<UINT8> &bytes) {
  return (const EFI_FILE_INFO *)bytes.data();
}

// Renders every EFI_TIME field, the pads included, so that one string comparison checks all of
// them and a failure shows which fields differ.
std::string ShowTime(const EFI_TIME &t) {
  char text[80];
  snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u:%02u tz=%d dl=%u ns=%u pads=%u,%u",
           t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second, t.TimeZone, t.Daylight,
           t.Nanosecond, t.Pad1, t.Pad2);
  return text;
}

// The 0xFF fill makes any field that ExtUnixTimeToEfiTime leaves unwritten show up in ShowTime, so
// the expected zeros for nanoseconds, daylight and pads check that the conversion writes each
// field.
EFI_TIME Converted(UINT64 seconds) {
  EFI_TIME time;
  memset(&time, 0xFF, sizeof(time));
  ExtUnixTimeToEfiTime(&time, seconds);
  return time;
}

// A time field of "debugfs stat": seconds with the epoch bits of its extra word.
uint64_t DebugfsTime(const std::string &image, const std::string &path, const std::string &field) {
  std::string stat = testimg::Debugfs(image, "stat " + path);
  // Looks for "field: 0x"; a missing field records a test failure and yields 0.
  size_t at = stat.find(field + ": 0x");
  if (at == std::string::npos) {
    ADD_FAILURE() << "no " << field << " in\n" << stat;
    return 0;
  }
  // Skips the ": 0x" that follows the field name, then takes 8 hex digits as seconds and, if a ':'
  // follows them, the next 8 as the extra word.
  at += field.size() + 4;
  uint64_t seconds = std::stoull(stat.substr(at, 8), nullptr, 16);
  uint64_t extra = stat[at + 8] == ':' ? std::stoull(stat.substr(at + 9, 8), nullptr, 16) : 0;
  // Only the two low bits of the extra word are kept, shifted above the 32 seconds bits: seconds
  // 0x80000000 with extra 1 give 0x180000000.
  return ((extra & 3) << 32) | seconds;
}

// Builds an ImageSpec with only the type, block size and inode size set; the other fields keep
// their defaults.
testimg::ImageSpec Layout(const char *type, uint32_t block, uint32_t inodeSize = 0) {
  testimg::ImageSpec layout;
  layout.fsType = type;
  layout.blockSize = block;
  layout.inodeSize = inodeSize;
  return layout;
}

// Adds two readers of information records, one through a directory's Read and one through GetInfo,
// that the tests compare byte for byte.
class FileInfoTest : public DriverTest {
 protected:
  // The root's directory record of name, read through Read.
  std::vector<UINT8> EntryRecord(EFI_FILE_PROTOCOL *directory, const std::u16string &name) {
    // Rewinding first makes the search independent of where earlier reads left the directory; each
    // Read then fills a 1024-byte buffer, which is cut to the length Read reports.
    EXPECT_EQ(directory->SetPosition(directory, 0), EFI_SUCCESS);
    for (;;) {
      std::vector<UINT8> record(1024);
      UINTN size = record.size();
      // A failing status or a zero size, the end of the directory, ends the search with a test
      // failure and an empty vector.
      if (directory->Read(directory, &size, record.data()) != EFI_SUCCESS || size == 0) {
        ADD_FAILURE() << "no entry " << Show(name);
        return {};
      }
      record.resize(size);
      if (InfoName(record) == name) {
        return record;
      }
    }
  }

  // Fetches a record the way a careful caller does: a null buffer with size 0 to learn the needed
  // size, then a buffer of exactly that size, checking both statuses and that the size did not
  // change.
  std::vector<UINT8> Info(EFI_FILE_PROTOCOL *file, const EFI_GUID &type) {
    UINTN size = 0;
    // GetInfo takes a non-const GUID pointer, so the type is copied.
    EFI_GUID copy = type;
    EXPECT_EQ(StatusName(file->GetInfo(file, &copy, &size, nullptr)),
              StatusName(EFI_BUFFER_TOO_SMALL));
    std::vector<UINT8> buffer(size);
    EXPECT_EQ(StatusName(file->GetInfo(file, &copy, &size, buffer.data())),
              StatusName(EFI_SUCCESS));
    EXPECT_EQ(size, buffer.size());
    return buffer;
  }
};

// ---- Record fields ----------------------------------------------------------------------

struct FileCase {
  const char *name;
  mode_t mode;
  size_t size;       // bytes of a file; directories ignore it
  bool directory;
  // The Attribute value that EFI_FILE_INFO is expected to carry for this mode.
  UINT64 attribute;
};

// EFI_FILE_READ_ONLY appears only where no write bit of owner, group or others is set, so 0200,
// 0464 and 0446 stay writable while 0444, 0000 and 0555 are read-only; directories add
// EFI_FILE_DIRECTORY.
const FileCase kFiles[] = {
    {"empty", 0644, 0, false, 0},
    {"one", 0644, 1, false, 0},
    {"big", 0644, 10000, false, 0},
    {"owner-writes", 0200, 3, false, 0},
    {"group-writes", 0464, 3, false, 0},
    {"others-write", 0446, 3, false, 0},
    {"read-only", 0444, 3, false, EFI_FILE_READ_ONLY},
    {"no-bits", 0000, 3, false, EFI_FILE_READ_ONLY},
    {"executable", 0555, 3, false, EFI_FILE_READ_ONLY},
    {"rodir", 0555, 0, true, EFI_FILE_DIRECTORY | EFI_FILE_READ_ONLY},
    {"rwdir", 0755, 0, true, EFI_FILE_DIRECTORY},
};

class RecordTest : public FileInfoTest,
                   public ::testing::WithParamInterface<testimg::ImageSpec> {};

TEST_P(RecordTest, SizesAttributesAndNamesMatchEveryInode) {
  const testimg::ImageSpec &layout = GetParam();
  // Directories get one file "inside" so that they exist, files get PatternBytes of their size,
  // and chmod runs after the contents are written, so a read-only directory has already been
  // filled.
  std::string imagePath = testimg::MakeImageFile(layout, [](const std::string &root) {
    for (const FileCase &f : kFiles) {
      std::string path = root + "/" + f.name;
      if (f.directory) {
        testimg::WriteFile(path + "/inside", "x");
      } else {
        testimg::WriteFile(path, testimg::PatternBytes(f.size, 1));
      }
      ASSERT_EQ(chmod(path.c_str(), f.mode), 0);
    }
  });
  host::Disk *disk = Mount(testimg::ReadWholeFile(imagePath));
  EFI_FILE_PROTOCOL *root = OpenRoot(disk);
  ASSERT_NE(root, nullptr);
  const UINT64 block = layout.blockSize;

  for (const FileCase &f : kFiles) {
    SCOPED_TRACE(f.name);
    EFI_FILE_PROTOCOL *file = Open(root, f.name);
    ASSERT_NE(file, nullptr);
    std::vector<UINT8> info = Info(file, gEfiFileInfoGuid);
    const EFI_FILE_INFO *record = AsInfo(info);
    std::u16string name = Wide(f.name);
    // Size counts the header, two bytes per UTF-16 unit of the name and a 2-byte terminator: "big"
    // gives SIZE_OF_EFI_FILE_INFO + 6 + 2.
    EXPECT_EQ(record->Size, SIZE_OF_EFI_FILE_INFO + 2 * name.size() + 2);
    EXPECT_EQ(info.size(), record->Size);
    EXPECT_EQ(Show(InfoName(info)), Show(name));
    EXPECT_EQ(record->Attribute, f.attribute);
    // A directory's FileSize is expected to be one block, a file's its byte count; PhysicalSize
    // rounds up to whole blocks, so "big" (10000 bytes) gives 12288 with 4096-byte blocks and
    // 10240 with 1024-byte blocks.
    UINT64 size = f.directory ? block : f.size;
    EXPECT_EQ(record->FileSize, size);
    EXPECT_EQ(record->PhysicalSize, (size + block - 1) / block * block);

    // The directory's record of the same file is the same record.
    std::vector<UINT8> entry = EntryRecord(root, name);
    EXPECT_EQ(entry, info);
    file->Close(file);
  }
  // The fixed cases of the size rule.
  std::vector<UINT8> empty = EntryRecord(root, u"empty");
  std::vector<UINT8> one = EntryRecord(root, u"one");
  ASSERT_FALSE(empty.empty() || one.empty());
  EXPECT_EQ(AsInfo(empty)->PhysicalSize, 0u);
  EXPECT_EQ(AsInfo(one)->PhysicalSize, block);

  // The root: empty name, Size 82, a directory its owner may write.
  std::vector<UINT8> rootInfo = Info(root, gEfiFileInfoGuid);
  EXPECT_EQ(AsInfo(rootInfo)->Size, 82u);
  EXPECT_EQ(rootInfo.size(), 82u);
  EXPECT_EQ(InfoName(rootInfo), u"");
  EXPECT_EQ(AsInfo(rootInfo)->Attribute, EFI_FILE_DIRECTORY);
  EXPECT_EQ(AsInfo(rootInfo)->FileSize, block);
  root->Close(root);
  UnloadAndExpectNoLeak();
}

// Runs RecordTest on ext4 with 4096-byte blocks and ext2 with 1024-byte blocks; the generator
// names the tests by type and block size, for example ext4_4096.
INSTANTIATE_TEST_SUITE_P(Volumes, RecordTest,
                         ::testing::Values(Layout("ext4", 4096), Layout("ext2", 1024)),
                         [](const ::testing::TestParamInfo<testimg::ImageSpec> &info) {
                           return info.param.fsType + "_" + std::to_string(info.param.blockSize);
                         });

// ---- Buffer sizes -------------------------------------------------------------------------

enum class Request { FileInfoOfFile, FileInfoOfRoot, DirectoryRead };

// Call sends the same size and buffer either to Read, which returns the next directory entry, or
// to GetInfo with the file-info type, so one test body checks the same buffer rules on both paths.
class BufferSizeTest : public FileInfoTest, public ::testing::WithParamInterface<Request> {
 protected:
  EFI_STATUS Call(EFI_FILE_PROTOCOL *handle, UINTN *size, void *buffer) {
    if (GetParam() == Request::DirectoryRead) {
      return handle->Read(handle, size, buffer);
    }
    return handle->GetInfo(handle, &gEfiFileInfoGuid, size, buffer);
  }
};

TEST_P(BufferSizeTest, SizesExactFitsAndOneByteShortLeavesTheBufferAlone) {
  host::Disk *disk = Mount(testimg::MakeImage({}, [](const std::string &root) {
    testimg::WriteFile(root + "/one", "1");
  }));
  EFI_FILE_PROTOCOL *root = OpenRoot(disk);
  ASSERT_NE(root, nullptr);
  // In both root cases the handle is the root itself, which is why it is closed only once at the
  // end.
  EFI_FILE_PROTOCOL *handle = GetParam() == Request::FileInfoOfFile ? Open(root, "one") : root;
  ASSERT_NE(handle, nullptr);
  // "one" has 3 units, the root none, the first entry "." one.
  UINTN required = GetParam() == Request::FileInfoOfFile   ? 88
                   : GetParam() == Request::FileInfoOfRoot ? 82
                                                           : 84;

  // The required sizes are header + 2 bytes per unit + 2: 88 for "one", 82 for the root's empty
  // name and 84 for ".". A size-0 query with a null buffer must return BUFFER_TOO_SMALL and the
  // needed size.
  UINTN size = 0;
  EXPECT_EQ(Call(handle, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, required);

  // One byte short must still fail and report the full size, and every byte of the 0xCC-filled
  // buffer must stay as it was, so nothing is written before the size check.
  std::vector<UINT8> buffer(required, 0xCC);
  size = required - 1;
  EXPECT_EQ(Call(handle, &size, buffer.data()), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, required);
  EXPECT_EQ(buffer, std::vector<UINT8>(required, 0xCC));

  size = required;
  EXPECT_EQ(Call(handle, &size, buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(size, required);
  EXPECT_EQ(AsInfo(buffer)->Size, required);
  // The last two bytes are the name's UTF-16 terminator.
  EXPECT_EQ(buffer[required - 2], 0u);
  EXPECT_EQ(buffer[required - 1], 0u);
  if (GetParam() == Request::DirectoryRead) {
    // The short reads did not move the position: the first entry came now.
    EXPECT_EQ(InfoName(buffer), u".");
  }

  // Missing pointers.
  EXPECT_EQ(Call(handle, nullptr, buffer.data()), EFI_INVALID_PARAMETER);
  // A null size pointer, a null buffer with a nonzero size and a null type GUID are each
  // INVALID_PARAMETER; the last call goes to GetInfo directly, even in the directory-read case.
  size = required;
  EXPECT_EQ(Call(handle, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(handle->GetInfo(handle, nullptr, &size, buffer.data()), EFI_INVALID_PARAMETER);

  if (handle != root) {
    handle->Close(handle);
  }
  root->Close(root);
  UnloadAndExpectNoLeak();
}

INSTANTIATE_TEST_SUITE_P(Requests, BufferSizeTest,
                         ::testing::Values(Request::FileInfoOfFile, Request::FileInfoOfRoot,
                                           Request::DirectoryRead));

// ---- Time conversion --------------------------------------------------------------------

struct TimeCase {
  // Seconds since 1970 UTC, with the calendar fields they must convert to.
  UINT64 seconds;
  UINT16 year;
  UINT8 month, day, hour, minute, second;
};

class UnixTimeTest : public ::testing::TestWithParam<TimeCase> {};

TEST_P(UnixTimeTest, ConvertsToTheUtcCalendarTime) {
  const TimeCase &c = GetParam();
  // The fields follow EFI_TIME's member order (Year to Second, Pad1, Nanosecond, TimeZone,
  // Daylight, Pad2): every conversion is expected to give zero nanoseconds, daylight and pads, and
  // EFI_UNSPECIFIED_TIMEZONE.
  EFI_TIME expected = {c.year, c.month, c.day, c.hour, c.minute, c.second, 0, 0,
                       EFI_UNSPECIFIED_TIMEZONE, 0, 0};
  EXPECT_EQ(ShowTime(Converted(c.seconds)), ShowTime(expected)) << c.seconds << " s";
}

// The instants cover the epoch, year ends, leap days under the 4-, 100- and 400-year rules (2000
// has 29 February, 2100 does not), 2^32 - 1 and 2^32 on either side of the 32-bit limit, and
// 17179869183 = 2^34 - 1, the largest value that two epoch bits above 32 seconds bits can hold.
INSTANTIATE_TEST_SUITE_P(
    Instants, UnixTimeTest,
    ::testing::Values(TimeCase{0, 1970, 1, 1, 0, 0, 0},
                      TimeCase{31535999, 1970, 12, 31, 23, 59, 59},
                      TimeCase{94651200, 1972, 12, 31, 12, 0, 0},
                      TimeCase{951782400, 2000, 2, 29, 0, 0, 0},
                      TimeCase{951868800, 2000, 3, 1, 0, 0, 0},
                      TimeCase{978220799, 2000, 12, 30, 23, 59, 59},
                      TimeCase{978220800, 2000, 12, 31, 0, 0, 0},
                      TimeCase{978307199, 2000, 12, 31, 23, 59, 59},
                      TimeCase{978307200, 2001, 1, 1, 0, 0, 0},
                      TimeCase{1234567890, 2009, 2, 13, 23, 31, 30},
                      TimeCase{4007836799, 2096, 12, 31, 23, 59, 59},
                      TimeCase{4107542399, 2100, 2, 28, 23, 59, 59},
                      TimeCase{4107542400, 2100, 3, 1, 0, 0, 0},
                      TimeCase{4294967295, 2106, 2, 7, 6, 28, 15},
                      TimeCase{4294967296, 2106, 2, 7, 6, 28, 16},
                      TimeCase{17179869183, 2514, 5, 30, 1, 53, 3}));

// ---- Times from real inodes ----------------------------------------------------------------

struct TimeVolumeCase {
  const char *name;
  testimg::ImageSpec layout;
  bool creationTimeUsed;  // extent-mapped and inodes above 128 bytes
};

class InodeTimeTest : public FileInfoTest,
                      public ::testing::WithParamInterface<TimeVolumeCase> {};

// The times are set on the host with utime, and debugfs reports what the image stores, so the
// expected values come from the image. crtime is compared only on volumes where it is used;
// elsewhere CreateTime must equal mtime.
TEST_P(InodeTimeTest, ShowsTheInodeTimes) {
  std::string imagePath = testimg::MakeImageFile(GetParam().layout, [](const std::string &root) {
    testimg::WriteFile(root + "/stamped", "stamped");
    struct utimbuf times = {951782400, 1234567890};  // access, modification
    ASSERT_EQ(utime((root + "/stamped").c_str(), &times), 0);
  });
  uint64_t mtime = DebugfsTime(imagePath, "/stamped", "mtime");
  ASSERT_EQ(mtime, 1234567890u);
  uint64_t atime = DebugfsTime(imagePath, "/stamped", "atime");
  uint64_t crtime = GetParam().creationTimeUsed ? DebugfsTime(imagePath, "/stamped", "crtime")
                                                : mtime;

  host::Disk *disk = Mount(testimg::ReadWholeFile(imagePath));
  EFI_FILE_PROTOCOL *root = OpenRoot(disk);
  ASSERT_NE(root, nullptr);
  EFI_FILE_PROTOCOL *file = Open(root, "stamped");
  ASSERT_NE(file, nullptr);
  std::vector<UINT8> info = Info(file, gEfiFileInfoGuid);
  EXPECT_EQ(ShowTime(AsInfo(info)->ModificationTime), ShowTime(Converted(mtime)));
  EXPECT_EQ(ShowTime(AsInfo(info)->LastAccessTime), ShowTime(Converted(atime)));
  EXPECT_EQ(ShowTime(AsInfo(info)->CreateTime), ShowTime(Converted(crtime)));
  // The directory entry's record for the same file must match the handle's record byte for byte,
  // times included.
  EXPECT_EQ(EntryRecord(root, u"stamped"), info);
  file->Close(file);
  root->Close(root);
  UnloadAndExpectNoLeak();
}

// Where the extra fields are used, a time is ext4's encoding: the 32-bit
// field signed, plus 2^32 seconds per epoch (the two low bits of the extra
// field; the other 30 bits, nanoseconds, are not used), so 2038 to 2106 are
// written as epoch 1 with the high bit set; instants before 1970 show as 1970.
// Elsewhere the time is the 32-bit field alone, taken as unsigned.
TEST_P(InodeTimeTest, EpochBitsCountOnlyWhereTheExtraFieldsAreUsed) {
  std::string imagePath = testimg::MakeImageFile(GetParam().layout, [](const std::string &root) {
    testimg::WriteFile(root + "/epoch", "e");
  });
  // One image is built and its /epoch inode is found by number and byte offset; each case patches
  // mtime and its extra word in a fresh copy, so the cases do not affect each other.
  const std::vector<UINT8> image = testimg::ReadWholeFile(imagePath);
  uint32_t number = testimg::InodeNumber(imagePath, "/epoch");
  uint64_t inode = testimg::InodeOffset(imagePath, number);
  // Worked cases: 0x80000000 taken as signed is -2^31, plus epoch 1 (2^32), gives 2^31; 0x12345679
  // has low bits 01, so the epoch is 1 and the upper 30 bits are ignored; 0xFFFFFFFF with epoch 0
  // is -1 and shows as 0.
  struct {
    uint32_t mtime;
    uint32_t extra;
    UINT64 seconds;  // with the extra fields
  } const cases[] = {{0, 1, 1ULL << 32},
                     {0, 2, 2ULL << 32},
                     {0, 3, 3ULL << 32},
                     {0, 0xFFFFFFFC, 0},
                     {0, 0x12345679, 1ULL << 32},
                     {0x80000000u, 1, 1ULL << 31},           // 2038-01-19 03:14:08
                     {0x8F000000u, 1, 0x8F000000ULL},        // 2046
                     {0xFFFFFFFFu, 0, 0},                    // 1969-12-31 23:59:59
                     {0x7FFFFFFFu, 3, (3ULL << 32) + 0x7FFFFFFF}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.mtime << " " << c.extra);
    std::vector<UINT8> patched = image;
    PutLe32(patched, inode + EXT_I_MTIME, c.mtime);
    PutLe32(patched, inode + EXT_I_MTIME_EXTRA, c.extra);
    // SealInode is applied to the patched copy before it is mounted.
    testimg::SealInode(patched, imagePath, number);
    host::Disk *disk = Mount(patched);
    EFI_FILE_PROTOCOL *root = OpenRoot(disk);
    ASSERT_NE(root, nullptr);
    EFI_FILE_PROTOCOL *file = Open(root, "epoch");
    ASSERT_NE(file, nullptr);
    std::vector<UINT8> info = Info(file, gEfiFileInfoGuid);
    // Without the extra fields the raw 32-bit value is taken unsigned, so 0xFFFFFFFF converts to
    // 2106-02-07 06:28:15 rather than to 1970.
    UINT64 expected = GetParam().creationTimeUsed ? c.seconds : c.mtime;
    EXPECT_EQ(ShowTime(AsInfo(info)->ModificationTime), ShowTime(Converted(expected)));
    // On those volumes CreateTime is expected to carry the modification time as well.
    if (!GetParam().creationTimeUsed) {
      EXPECT_EQ(ShowTime(AsInfo(info)->CreateTime), ShowTime(Converted(c.mtime)));
    }
    file->Close(file);
    root->Close(root);
  }
  UnloadAndExpectNoLeak();
}

// ext4_extents_128 has extents but 128-byte inodes, and ext2_block_map_256 has large inodes but no
// extents; the creation time and the epoch bits count only when both are present.
INSTANTIATE_TEST_SUITE_P(
    Volumes, InodeTimeTest,
    ::testing::Values(TimeVolumeCase{"ext4_extents_256", Layout("ext4", 4096, 256), true},
                      TimeVolumeCase{"ext4_extents_128", Layout("ext4", 4096, 128), false},
                      TimeVolumeCase{"ext2_block_map_256", Layout("ext2", 1024, 256), false}),
    [](const ::testing::TestParamInfo<TimeVolumeCase> &info) { return info.param.name; });

// ---- File-system information and the label -------------------------------------------------

struct LabelCase {
  const char *name;
  std::string bytes;  // the 16 bytes of s_volume_name, zero padded
  std::u16string label;
};

class LabelTest : public FileInfoTest, public ::testing::WithParamInterface<LabelCase> {};

TEST_P(LabelTest, FileSystemInfoCarriesTheLabel) {
  std::vector<UINT8> image = testimg::MakeImage({}, [](const std::string &root) {
    testimg::WriteFile(root + "/file", "f");
  });
  // The label is zero-padded to EXT_S_VOLUME_NAME_SIZE bytes and written into the superblock, 1024
  // bytes into the image, before the disk is mounted.
  std::string bytes = GetParam().bytes;
  bytes.resize(EXT_S_VOLUME_NAME_SIZE, '\0');
  memcpy(&image[1024 + EXT_S_VOLUME_NAME], bytes.data(), bytes.size());
  // VolumeSize is expected to equal this block count times the 4096-byte block of the default
  // layout.
  uint64_t blocks = GetLe32(image, 1024 + EXT_S_BLOCKS_COUNT);
  host::Disk *disk = Mount(image);
  EFI_FILE_PROTOCOL *root = OpenRoot(disk);
  ASSERT_NE(root, nullptr);
  EFI_FILE_PROTOCOL *file = Open(root, "file");
  ASSERT_NE(file, nullptr);

  const std::u16string &label = GetParam().label;
  // A label of n units needs 2n + 2 bytes with its terminator, so an empty label needs 2.
  const UINTN labelBytes = 2 * label.size() + 2;
  const UINTN required = SIZE_OF_EFI_FILE_SYSTEM_INFO + labelBytes;

  UINTN size = 0;
  EXPECT_EQ(file->GetInfo(file, &gEfiFileSystemInfoGuid, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, required);

  std::vector<UINT8> buffer(required, 0xCC);
  size = required - 1;
  EXPECT_EQ(file->GetInfo(file, &gEfiFileSystemInfoGuid, &size, buffer.data()),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, required);
  EXPECT_EQ(buffer, std::vector<UINT8>(required, 0xCC));

  size = required;
  ASSERT_EQ(file->GetInfo(file, &gEfiFileSystemInfoGuid, &size, buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(size, required);
  const EFI_FILE_SYSTEM_INFO *info = (const EFI_FILE_SYSTEM_INFO *)buffer.data();
  EXPECT_EQ(info->Size, required);
  // The volume is reported read-only, with no free space.
  EXPECT_EQ(info->ReadOnly, 1u);
  EXPECT_EQ(info->FreeSpace, 0u);
  EXPECT_EQ(info->BlockSize, 4096u) << "the volume's block, not the 512-byte sector";
  EXPECT_EQ(info->VolumeSize, blocks * 4096);
  // Bytes 9 to 15 lie between the one-byte ReadOnly and VolumeSize; because they stay 0xCC, the
  // driver writes the fields and leaves the padding alone.
  for (size_t i = 9; i < 16; i++) {
    EXPECT_EQ(buffer[i], 0xCC) << "byte " << i << " is padding";
  }
  EXPECT_EQ(Show(std::u16string((const char16_t *)(buffer.data() + SIZE_OF_EFI_FILE_SYSTEM_INFO))),
            Show(label));
  EXPECT_EQ(buffer[required - 2], 0u);
  EXPECT_EQ(buffer[required - 1], 0u);

  // The same through the root directory's handle.
  std::vector<UINT8> again(required, 0xCC);
  size = required;
  ASSERT_EQ(root->GetInfo(root, &gEfiFileSystemInfoGuid, &size, again.data()), EFI_SUCCESS);
  EXPECT_EQ(again, buffer);

  // The label alone.
  std::vector<UINT8> alone = Info(root, gEfiFileSystemVolumeLabelInfoIdGuid);
  EXPECT_EQ(alone.size(), labelBytes);
  EXPECT_EQ(Show(std::u16string((const char16_t *)alone.data())), Show(label));
  EXPECT_EQ(Info(file, gEfiFileSystemVolumeLabelInfoIdGuid), alone);

  file->Close(file);
  root->Close(root);
  UnloadAndExpectNoLeak();
}

// "StopsAtTheFirstZero" shows that the label ends at the first zero among its 16 bytes;
// "HighByteSignExtends" shows that each byte is widened as a signed char, so 0xE9 becomes U+FFE9
// while 0x7F stays 0x7F.
INSTANTIATE_TEST_SUITE_P(
    Labels, LabelTest,
    ::testing::Values(LabelCase{"Empty", "", u""},
                      LabelCase{"Short", "BOOT", u"BOOT"},
                      LabelCase{"SixteenBytesNoZero", "ABCDEFGHIJKLMNOP", u"ABCDEFGHIJKLMNOP"},
                      LabelCase{"StopsAtTheFirstZero", std::string("AB\0CDEF", 7), u"AB"},
                      LabelCase{"HighByteSignExtends", "caf\xE9\x7F", u"caf\xFFE9\x7F"}),
    [](const ::testing::TestParamInfo<LabelCase> &info) { return info.param.name; });

// The default image's label is empty, so only the 2-byte terminator is needed: size 1 must fail,
// report 2 and leave buffer[0] alone, and size 2 succeeds and writes two zeros.
TEST_F(FileInfoTest, LabelRequestFollowsTheSizeRuleDownToOneByte) {
  host::Disk *disk = Mount(testimg::MakeImage({}, nullptr));
  EFI_FILE_PROTOCOL *root = OpenRoot(disk);
  ASSERT_NE(root, nullptr);
  UINT8 buffer[2] = {0xCC, 0xCC};
  UINTN size = 1;
  EXPECT_EQ(root->GetInfo(root, &gEfiFileSystemVolumeLabelInfoIdGuid, &size, buffer),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(buffer[0], 0xCC);
  size = 2;
  EXPECT_EQ(root->GetInfo(root, &gEfiFileSystemVolumeLabelInfoIdGuid, &size, buffer),
            EFI_SUCCESS);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(buffer[0], 0u);
  EXPECT_EQ(buffer[1], 0u);
  root->Close(root);
  UnloadAndExpectNoLeak();
}

// On ext2 with 1024- and 2048-byte blocks, BlockSize follows the volume's block, VolumeSize is the
// block count times that block, and Size 38 is the fixed part plus the empty label's terminator.
TEST_F(FileInfoTest, FileSystemInfoOnOtherBlockSizes) {
  for (uint32_t block : {1024u, 2048u}) {
    SCOPED_TRACE(block);
    std::vector<UINT8> image = testimg::MakeImage(Layout("ext2", block), nullptr);
    uint64_t blocks = GetLe32(image, 1024 + EXT_S_BLOCKS_COUNT);
    host::Disk *disk = Mount(image);
    EFI_FILE_PROTOCOL *root = OpenRoot(disk);
    ASSERT_NE(root, nullptr);
    std::vector<UINT8> buffer = Info(root, gEfiFileSystemInfoGuid);
    const EFI_FILE_SYSTEM_INFO *info = (const EFI_FILE_SYSTEM_INFO *)buffer.data();
    EXPECT_EQ(info->BlockSize, block);
    EXPECT_EQ(info->VolumeSize, blocks * block);
    EXPECT_EQ(info->Size, 38u);
    root->Close(root);
  }
  UnloadAndExpectNoLeak();
}

// ---- Information types ---------------------------------------------------------------------

const EFI_GUID kKnownTypes[] = {gEfiFileInfoGuid, gEfiFileSystemInfoGuid,
                                gEfiFileSystemVolumeLabelInfoIdGuid};

TEST_F(FileInfoTest, OnlyTheThreeExactTypesAreAnswered) {
  host::Disk *disk = Mount(testimg::MakeImage({}, nullptr));
  EFI_FILE_PROTOCOL *root = OpenRoot(disk);
  ASSERT_NE(root, nullptr);
  std::vector<UINT8> buffer(512);
  // A GUID that matches none of the three types is refused even with a 512-byte buffer.
  EFI_GUID unknown = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
  UINTN size = buffer.size();
  EXPECT_EQ(root->GetInfo(root, &unknown, &size, buffer.data()), EFI_UNSUPPORTED);

  // Each of the 16 bytes of every known type is flipped in turn, so a match must compare all of
  // them; the unchanged GUID then succeeds, which shows the buffer was large enough.
  for (const EFI_GUID &known : kKnownTypes) {
    for (size_t byte = 0; byte < sizeof(EFI_GUID); byte++) {
      EFI_GUID changed = known;
      // (File info and file-system info differ in byte 0 by 0x01 only.)
      ((UINT8 *)&changed)[byte] ^= 0x80;
      size = buffer.size();
      EXPECT_EQ(root->GetInfo(root, &changed, &size, buffer.data()), EFI_UNSUPPORTED)
          << "byte " << byte;
    }
    EFI_GUID exact = known;
    size = buffer.size();
    EXPECT_EQ(root->GetInfo(root, &exact, &size, buffer.data()), EFI_SUCCESS);
  }
  root->Close(root);
  UnloadAndExpectNoLeak();
}

enum class Detach { MediaChanged, MediumRemoved };

class DetachedInfoTest : public FileInfoTest, public ::testing::WithParamInterface<Detach> {};

TEST_P(DetachedInfoTest, DetachedHandleAnswersItsStatusForEveryType) {
  host::Disk *disk = Mount(testimg::MakeImage({}, [](const std::string &root) {
    testimg::WriteFile(root + "/file", testimg::PatternBytes(5000, 2));
  }));
  EFI_FILE_PROTOCOL *root = OpenRoot(disk);
  ASSERT_NE(root, nullptr);
  EFI_FILE_PROTOCOL *file = Open(root, "file");
  ASSERT_NE(file, nullptr);
  EFI_STATUS reason = EFI_MEDIA_CHANGED;
  // The handles are detached either by a read that fails with EFI_MEDIA_CHANGED or by removing the
  // medium, which gives EFI_NO_MEDIA; the file read below must report that status.
  if (GetParam() == Detach::MediaChanged) {
    disk->FailRead(1, EFI_MEDIA_CHANGED);
  } else {
    disk->RemoveMedium();
    reason = EFI_NO_MEDIA;
  }
  std::vector<UINT8> data(100);
  UINTN dataSize = data.size();
  EXPECT_EQ(StatusName(file->Read(file, &dataSize, data.data())), StatusName(reason));

  EFI_GUID unknown = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
  // offByOne differs from the file-system info GUID only in its last byte.
  EFI_GUID offByOne = gEfiFileSystemInfoGuid;
  offByOne.Data4[7] ^= 1;
  // The file and the root both answer the detach status for all five types, known or not, and
  // leave the size and the buffer untouched; the null-buffer call also gets that status rather
  // than BUFFER_TOO_SMALL, so the handle check comes before the type and size checks.
  for (EFI_FILE_PROTOCOL *handle : {file, root}) {
    for (EFI_GUID type : {gEfiFileInfoGuid, gEfiFileSystemInfoGuid,
                          gEfiFileSystemVolumeLabelInfoIdGuid, unknown, offByOne}) {
      std::vector<UINT8> buffer(512, 0xCC);
      UINTN size = buffer.size();
      EXPECT_EQ(StatusName(handle->GetInfo(handle, &type, &size, buffer.data())),
                StatusName(reason));
      EXPECT_EQ(size, 512u);
      EXPECT_EQ(buffer, std::vector<UINT8>(512, 0xCC));
      size = 0;
      EXPECT_EQ(StatusName(handle->GetInfo(handle, &type, &size, nullptr)), StatusName(reason));
    }
  }
  // Close still succeeds on detached handles.
  EXPECT_EQ(file->Close(file), EFI_SUCCESS);
  EXPECT_EQ(root->Close(root), EFI_SUCCESS);
  UnloadAndExpectNoLeak();
}

INSTANTIATE_TEST_SUITE_P(Reasons, DetachedInfoTest,
                         ::testing::Values(Detach::MediaChanged, Detach::MediumRemoved));

}  // namespace
