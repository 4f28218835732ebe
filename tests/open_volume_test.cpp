// OpenVolume and inode location: reuse of the root on fixed and removable
// media, medium exchange (also to another block size), failed opens, the
// controller name text, and ExtReadInode across groups, descriptor sizes and
// inode sizes.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "driver_fixture.h"
#include "ext_image.h"

namespace {

using testimg::GetLe32;
using testimg::PutLe16;
using testimg::PutLe32;

// The superblock always starts 1024 bytes into the image, whatever the block size, so every
// superblock field below is read or patched at this offset plus the field's offset.
constexpr size_t kSuper = 1024;

// Fills an ImageSpec from the arguments. The optional ones let a case add mke2fs arguments, a
// feature string such as "^flex_bg" or "^64bit", or an explicit inode size.
testimg::ImageSpec Layout(const char *type, uint32_t block, uint64_t sizeKiB,
                        std::vector<std::string> extra = {}, const char *features = "",
                        uint32_t inodeSize = 0) {
  testimg::ImageSpec layout;
  layout.fsType = type;
  layout.blockSize = block;
  layout.sizeKiB = sizeKiB;
  layout.extraArgs = std::move(extra);
  layout.features = features;
  layout.inodeSize = inodeSize;
  return layout;
}

// Reinterprets a file protocol pointer returned by the driver as its handle, so tests can compare
// the Node it refers to.
EXT_FILE_HANDLE *HandleOf(EFI_FILE_PROTOCOL *file) { return (EXT_FILE_HANDLE *)file; }

// Asks the component-name protocol for the controller's name in "en-US", with no child handle. A
// missing name comes back as an empty string, so the later text comparison fails instead of
// dereferencing null.
std::string ControllerName(host::Disk *disk) {
  CHAR8 language[] = "en-US";
  CHAR16 *name = nullptr;
  EFI_STATUS status = gExtComponentName2.GetControllerName(&gExtComponentName2, disk->Handle(),
                                                           nullptr, language, &name);
  EXPECT_EQ(StatusName(status), StatusName(EFI_SUCCESS));
  return name == nullptr ? "" : Narrow(name);
}

// Writes a file below an existing root without a shell (mke2fs input).
void Put(const std::string &root, const std::string &name, const std::string &bytes) {
  std::string path = root + "/" + name;
  // Parent folders are created first, so names such as "d3/f11" can be written directly into the
  // mke2fs input tree.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

bool Contains(const std::vector<std::string> &names, const std::string &name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// ---- ExtReadInode --------------------------------------------------------------------

struct InodeVolume {
  const char *name;
  testimg::ImageSpec layout;
  bool fileTypes = true;  // directory entries carry a file-type byte
};

class InodeLocationTest : public DriverTest, public ::testing::WithParamInterface<InodeVolume> {};

// Few inodes per group, so the files of the later folders land in groups
// past the first; every image read by the driver matches the bytes debugfs
// locates for the inode.
TEST_P(InodeLocationTest, ImagesComeFromTheInodesOwnGroup) {
  // With "-N 64 -g 2048" on an 8192 KiB volume of 1 KiB blocks, there are 8192 / 2048 = 4 groups
  // of 64 / 4 = 16 inodes. The 48 files below therefore need inodes beyond the first group.
  const testimg::ImageSpec &layout = GetParam().layout;
  std::map<std::string, std::string> files;
  for (int dir = 0; dir < 4; dir++) {
    for (int index = 0; index < 12; index++) {
      std::string name = "d" + std::to_string(dir) + "/f" + std::to_string(index);
      // Sizes step by 300 bytes, from 100 for f0 to 3400 for f11, and each file gets its own
      // pattern seed, so no two files can be mistaken for each other.
      files[name] = testimg::PatternBytes(100 + 300 * index, dir * 100 + index);
    }
  }
  std::string path = testimg::MakeImageFile(layout, [&](const std::string &root) {
    for (const auto &[name, bytes] : files) {
      Put(root, name, bytes);
    }
  });
  std::vector<UINT8> image = testimg::ReadWholeFile(path);
  const uint32_t count = GetLe32(image, kSuper + 0x00);
  const uint32_t perGroup = GetLe32(image, kSuper + 0x28);
  ASSERT_LT(perGroup, count);
  // Makes sure the layout really spreads the files: the last file's inode must lie past the first
  // group, or the test would only exercise group 0.
  ASSERT_GT(testimg::InodeNumber(path, "/d3/f11"), perGroup);

  // Inodes at the edges of every group, and the very last one.
  std::vector<uint32_t> inodes = {2, 11};
  // For 16 inodes per group, first takes 1, 17, 33 and 49, adding for example 1, 16 and 9 for
  // group 0. The list then holds both ends and the middle of every group, and the final entry 64
  // is the last inode.
  for (uint32_t first = 1; first <= count; first += perGroup) {
    inodes.push_back(first);
    inodes.push_back(first + perGroup - 1);
    inodes.push_back(first + perGroup / 2);
  }
  std::string commands = testimg::MakeTempDir("imap") + "/commands";
  std::string text;
  for (uint32_t inode : inodes) {
    // One debugfs "imap" command per inode. Each prints the block and byte offset of that inode's
    // on-disk image.
    text += "imap <" + std::to_string(inode) + ">\n";
  }
  testimg::WriteFile(commands, text);
  std::string output;
  ASSERT_EQ(testimg::Run("debugfs -f '" + commands + "' '" + path + "'", &output), 0);
  std::vector<uint64_t> offsets;
  for (size_t at = output.find("located at block "); at != std::string::npos;
       at = output.find("located at block ", at + 1)) {
    // 17 is the length of "located at block ", and the block number is parsed from the text right
    // after it.
    uint64_t block = std::stoull(output.substr(at + 17));
    // 9 skips "offset 0x", and the offset is parsed as hexadecimal. Block times block size plus
    // this offset is the inode's byte position in the image.
    uint64_t inBlock = std::stoull(output.substr(output.find("offset 0x", at) + 9), nullptr, 16);
    offsets.push_back(block * layout.blockSize + inBlock);
  }
  // Each imap must have produced exactly one location, so offsets[index] lines up with
  // inodes[index] in the comparison loop.
  ASSERT_EQ(offsets.size(), inodes.size());

  host::Disk *disk = Mount(image);
  EXT_VOLUME *volume = VolumeOf(disk);
  for (size_t index = 0; index < inodes.size(); index++) {
    UINT8 got[EXT_INODE_IMAGE_SIZE];
    ASSERT_EQ(StatusName(ExtReadInode(volume, inodes[index], got)), StatusName(EFI_SUCCESS))
        << "inode " << inodes[index];
    EXPECT_TRUE(std::equal(got, got + sizeof(got), image.begin() + offsets[index]))
        << "inode " << inodes[index];
  }

  // Numbers that name no inode are refused before anything is read.
  disk->ClearReads();
  // 0 and count + 1 (65 here) fall just outside the valid range 1..count, and 0xFFFFFFFF is the
  // largest value. A zero read count afterwards shows the range check comes before any disk
  // access.
  for (uint32_t inode : {0u, count + 1, 0xFFFFFFFFu}) {
    UINT8 got[EXT_INODE_IMAGE_SIZE];
    EXPECT_EQ(StatusName(ExtReadInode(volume, inode, got)), StatusName(EFI_NOT_FOUND)) << inode;
  }
  EXPECT_EQ(disk->ReadCount(), 0u);

  // And through Open: every file, wherever its inode lies, reads right.
  EFI_FILE_PROTOCOL *root = OpenRoot(disk);
  ASSERT_NE(root, nullptr);
  for (const auto &[name, bytes] : files) {
    std::string dosName = name;
    // UEFI file paths separate components with a backslash, so "d0/f3" is opened as "d0\f3".
    std::replace(dosName.begin(), dosName.end(), '/', '\\');
    EFI_FILE_PROTOCOL *file = Open(root, dosName);
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(ReadAll(file) == bytes) << name;
    file->Close(file);
  }
  root->Close(root);
  UnloadAndExpectNoLeak();
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, InodeLocationTest,
    ::testing::Values(
        InodeVolume{"ext4_1k_64bit", Layout("ext4", 1024, 8192, {"-N", "64", "-g", "2048"})},
        InodeVolume{"ext4_1k_64bit_no_flex_bg",
                    Layout("ext4", 1024, 8192, {"-N", "64", "-g", "2048"}, "^flex_bg")},
        InodeVolume{"ext4_1k_128_byte_descriptors",
                    Layout("ext4", 1024, 8192, {"-N", "64", "-g", "2048", "-E", "desc_size=128"})},
        InodeVolume{"ext4_4k_64bit_128_inodes",
                    Layout("ext4", 4096, 16384, {"-N", "64", "-g", "1024"}, "", 128)},
        InodeVolume{"ext4_2k_no64bit", Layout("ext4", 2048, 8192, {"-N", "64", "-g", "1024"}, "^64bit")},
        InodeVolume{"ext3_4k", Layout("ext3", 4096, 16384, {"-N", "64", "-g", "1024"})},
        InodeVolume{"ext2_1k_rev0", Layout("ext2", 1024, 8192, {"-N", "64", "-g", "2048", "-r", "0"}),
                    false}),
    [](const ::testing::TestParamInfo<InodeVolume> &info) { return info.param.name; });

class ReadInodeTest : public DriverTest {
 protected:
  // An ext4 volume with 1 KiB blocks, 64-bit descriptors and four groups of
  // 16 inodes.
  static const std::vector<UINT8> &Image() {
    // Built once, on the first call, and shared by every test of the fixture. Tests that patch it
    // work on a copy.
    static const std::vector<UINT8> image = testimg::MakeImage(
        Layout("ext4", 1024, 8192, {"-N", "64", "-g", "2048"}), [](const std::string &root) {
          testimg::WriteFile(root + "/a", "a");
        });
    return image;
  }
  static uint32_t PerGroup() { return GetLe32(Image(), kSuper + 0x28); }
};

TEST_F(ReadInodeTest, FailedReadsAnswerNotFound) {
  // With 16 inodes per group, this is inode 35, which lies in group (35 - 1) / 16 = 2. Its
  // descriptor is not the first one, and its table is not group 0's.
  const uint32_t inode = 2 * PerGroup() + 3;  // group 2
  struct Case {
    const char *name;
    UINT64 failingRead;
    EFI_STATUS status;
  };
  // The failing read is numbered in the order the successful run shows: 1 is the descriptor block,
  // 2 the inode table block.
  const Case cases[] = {
      {"descriptor block, device error", 1, EFI_DEVICE_ERROR},
      {"inode table block, device error", 2, EFI_DEVICE_ERROR},
      {"descriptor block, medium changed", 1, EFI_MEDIA_CHANGED},
      {"inode table block, medium gone", 2, EFI_NO_MEDIA},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.name);
    host::Disk *disk = Mount(Image());
    EXT_VOLUME *volume = VolumeOf(disk);
    disk->ClearReads();
    UINT8 expected[EXT_INODE_IMAGE_SIZE];
    ASSERT_EQ(ExtReadInode(volume, inode, expected), EFI_SUCCESS);
    ASSERT_EQ(disk->ReadCount(), 2u);
    // With 1 KiB blocks, block 0 is the boot area, block 1 the superblock, and the descriptor
    // table begins at block 2, that is byte 2048.
    EXPECT_EQ(disk->Reads()[0].offset, 2048u);  // the descriptor table, block 2

    // A fresh volume, so both blocks come from the disk again.
    disk = Mount(Image());
    volume = VolumeOf(disk);
    disk->FailRead(test.failingRead, test.status);
    UINT8 got[EXT_INODE_IMAGE_SIZE];
    EXPECT_EQ(StatusName(ExtReadInode(volume, inode, got)), StatusName(EFI_NOT_FOUND));
    // A device error is only reported as a failed lookup. A changed or missing medium is also
    // recorded in MediaFault, and ExtInvalidateOnMediaFault moves it to VolumeStatus and resets
    // MediaFault. In every case MediaFault ends as EFI_SUCCESS.
    if (test.status != EFI_DEVICE_ERROR) {
      // Recorded below, acted on by the protocol member on its way out.
      EXPECT_EQ(StatusName(volume->MediaFault), StatusName(test.status));
      ExtInvalidateOnMediaFault(volume);
      EXPECT_EQ(StatusName(volume->VolumeStatus), StatusName(test.status));
    }
    EXPECT_EQ(volume->MediaFault, EFI_SUCCESS);
    // The failed block was not kept: the next read fetches it again.
    disk->ClearReads();
    ASSERT_EQ(StatusName(ExtReadInode(volume, inode, got)), StatusName(EFI_SUCCESS));
    EXPECT_TRUE(std::equal(got, got + sizeof(got), expected));
    // At least one read must reach the disk, showing the block that failed was not served from the
    // cache.
    EXPECT_GE(disk->ReadCount(), 1u);
  }
  UnloadAndExpectNoLeak();
}

TEST_F(ReadInodeTest, ImpossibleLayoutsAreRefused) {
  const uint32_t perGroup = PerGroup();
  // The volume's block count, used below to point an inode table exactly one past the last block
  // number.
  const uint32_t blocks = GetLe32(Image(), kSuper + 0x04);
  struct Case {
    const char *name;
    std::function<void(std::vector<UINT8> &)> patch;
    uint32_t inode;
    bool readsNothing;
  };
  // The first five patches make the superblock geometry impossible, so the call must refuse before
  // any read. The last two corrupt group 1's descriptor, which can only be seen after its block
  // has been read.
  const Case cases[] = {
      {"descriptor size below 64 on a 64-bit volume",
       [](auto &image) { PutLe16(image, kSuper + 0xFE, 48); }, 2, true},
      {"descriptor size not a power of two", [](auto &image) { PutLe16(image, kSuper + 0xFE, 96); },
       2, true},
      {"inode size not a power of two", [](auto &image) { PutLe16(image, kSuper + 0x58, 200); },
       2, true},
      {"inode size above the block size",
       [](auto &image) { PutLe16(image, kSuper + 0x58, 2048); }, 2, true},
      {"no inodes per group", [](auto &image) { PutLe32(image, kSuper + 0x28, 0); }, 2, true},
      // Descriptors of group 1 start 64 bytes into the table at block 2.
      {"inode table past the volume",
       [blocks](auto &image) { PutLe32(image, 2048 + 64 + 0x08, blocks); }, perGroup + 1, false},
      {"inode table with a high half",
       [](auto &image) { PutLe32(image, 2048 + 64 + 0x28, 1); }, perGroup + 1, false},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<UINT8> image = Image();
    test.patch(image);
    host::Disk *disk = Mount(image);
    disk->ClearReads();
    UINT8 got[EXT_INODE_IMAGE_SIZE];
    EXPECT_EQ(StatusName(ExtReadInode(VolumeOf(disk), test.inode, got)),
              StatusName(EFI_NOT_FOUND));
    if (test.readsNothing) {
      EXPECT_EQ(disk->ReadCount(), 0u);
    }
  }
  UnloadAndExpectNoLeak();
}

// ---- OpenVolume ------------------------------------------------------------------------

class OpenVolumeTest : public DriverTest {
 protected:
  static const std::vector<UINT8> &SmallImage() {
    // An ext2 volume of 2048 KiB in 1 KiB blocks, which the controller name reports as 2MB.
    static const std::vector<UINT8> image =
        testimg::MakeImage(Layout("ext2", 1024, 2048), [](const std::string &root) {
          testimg::WriteFile(root + "/a.txt", "first medium\n");
          testimg::WriteFile(root + "/data.bin", testimg::PatternBytes(40000, 70));
        });
    return image;
  }
  static const std::vector<UINT8> &OtherImage() {
    // An ext4 volume of 4096 KiB in 4 KiB blocks, reported as 4MB. It has its own b.txt and a
    // larger data.bin, so reading the wrong medium is detectable.
    static const std::vector<UINT8> image =
        testimg::MakeImage(Layout("ext4", 4096, 4096), [](const std::string &root) {
          testimg::WriteFile(root + "/b.txt", "second medium\n");
          testimg::WriteFile(root + "/data.bin", testimg::PatternBytes(90000, 71));
        });
    return image;
  }

  static host::DiskOptions Removable() {
    host::DiskOptions options;
    options.removable = true;
    return options;
  }

  // Calls the OpenVolume member directly, so a test can check the returned status and whether
  // *root was written.
  EFI_STATUS CallOpenVolume(host::Disk *disk, EFI_FILE_PROTOCOL **root) {
    EXT_VOLUME *volume = VolumeOf(disk);
    return volume->OpenVolume((EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *)volume, root);
  }

  // Returns an empty string when the open fails, which makes any comparison with real file content
  // fail.
  std::string ReadFile(EFI_FILE_PROTOCOL *root, const std::string &path) {
    EFI_FILE_PROTOCOL *file = Open(root, path);
    if (file == nullptr) {
      return "";
    }
    std::string data = ReadAll(file, 3000);
    file->Close(file);
    return data;
  }
};

TEST_F(OpenVolumeTest, FixedMediaReuseTheRootWithoutReading) {
  host::Disk *disk = Mount(SmallImage());
  EFI_FILE_PROTOCOL *first = OpenRoot(disk);
  ASSERT_NE(first, nullptr);
  disk->ClearReads();
  EFI_FILE_PROTOCOL *second = OpenRoot(disk);
  ASSERT_NE(second, nullptr);
  // On fixed media, a second OpenVolume reuses the root already held and reads nothing from the
  // disk.
  EXPECT_EQ(disk->ReadCount(), 0u);

  // The two handles are distinct but share the single root node. OpenCount counts both, and
  // Nodes.Count shows no other node was created.
  EXPECT_NE(first, second);
  EXT_NODE *node = HandleOf(first)->Node;
  EXPECT_EQ(node, VolumeOf(disk)->RootNode);
  EXPECT_EQ(HandleOf(second)->Node, node);
  EXPECT_EQ(node->OpenCount, 2);
  EXPECT_EQ(VolumeOf(disk)->Nodes.Count, 1u);
  EXPECT_EQ(ControllerName(disk), "EXT(x) File System [2MB]");

  // Each handle keeps its own position.
  std::vector<std::string> names = List(first);
  EXPECT_TRUE(Contains(names, "a.txt"));
  EXPECT_EQ(List(second), names);
  EXPECT_EQ(first->Close(first), EFI_SUCCESS);
  // Closing one handle lowers OpenCount to 1, and the second handle keeps working.
  EXPECT_EQ(node->OpenCount, 1);
  EXPECT_EQ(ReadFile(second, "a.txt"), "first medium\n");
  second->Close(second);
  UnloadAndExpectNoLeak();
}

TEST_F(OpenVolumeTest, RemovableMediaAreCheckedWithOneSector) {
  host::Disk *disk = Mount(SmallImage(), Removable());
  EFI_FILE_PROTOCOL *first = OpenRoot(disk);
  ASSERT_NE(first, nullptr);
  EXT_NODE *node = HandleOf(first)->Node;
  for (int round = 0; round < 3; round++) {
    disk->ClearReads();
    EFI_FILE_PROTOCOL *again = OpenRoot(disk);
    ASSERT_NE(again, nullptr);
    // On removable media each reopen reads exactly one 512-byte sector at offset 0 to check the
    // medium, then still returns the same root node.
    ASSERT_EQ(disk->ReadCount(), 1u);
    EXPECT_EQ(disk->Reads()[0].offset, 0u);
    EXPECT_EQ(disk->Reads()[0].length, 512u);
    EXPECT_EQ(HandleOf(again)->Node, node);
    again->Close(again);
  }
  EXPECT_EQ(ReadFile(first, "a.txt"), "first medium\n");
  first->Close(first);
  UnloadAndExpectNoLeak();
}

TEST_F(OpenVolumeTest, ExchangedMediumDetachesOldHandlesAndOpensTheNewOne) {
  host::Disk *disk = Mount(SmallImage(), Removable());
  EFI_FILE_PROTOCOL *oldRoot = OpenRoot(disk);
  ASSERT_NE(oldRoot, nullptr);
  EFI_FILE_PROTOCOL *oldFile = Open(oldRoot, "a.txt");
  ASSERT_NE(oldFile, nullptr);
  EXPECT_EQ(ControllerName(disk), "EXT(x) File System [2MB]");

  disk->ExchangeMedium(OtherImage());
  disk->ClearReads();
  EFI_FILE_PROTOCOL *newRoot = OpenRoot(disk);
  ASSERT_NE(newRoot, nullptr);
  ASSERT_GE(disk->ReadCount(), 1u);
  // The first read after the exchange reports EFI_MEDIA_CHANGED. The volume then adopts the new
  // media id and the new 4096-byte block size, and the name follows the new 4MB size.
  EXPECT_EQ(StatusName(disk->Reads()[0].status), StatusName(EFI_MEDIA_CHANGED));
  EXPECT_EQ(VolumeOf(disk)->MediaId, disk->MediaId());
  EXPECT_EQ(VolumeOf(disk)->BlockSize, 4096u);
  EXPECT_EQ(ControllerName(disk), "EXT(x) File System [4MB]");

  // Every operation on handles from the old medium answers EFI_MEDIA_CHANGED, including opening a
  // name that exists only on the new medium.
  for (EFI_FILE_PROTOCOL *old : {oldRoot, oldFile}) {
    UINT64 position = 0;
    EXPECT_EQ(old->GetPosition(old, &position), EFI_MEDIA_CHANGED);
    EXPECT_EQ(old->SetPosition(old, 0), EFI_MEDIA_CHANGED);
    char buffer[64];
    UINTN size = sizeof(buffer);
    EXPECT_EQ(old->Read(old, &size, buffer), EFI_MEDIA_CHANGED);
    UINTN infoSize = 0;
    EXPECT_EQ(old->GetInfo(old, &gEfiFileInfoGuid, &infoSize, nullptr), EFI_MEDIA_CHANGED);
    EFI_FILE_PROTOCOL *child = nullptr;
    EXPECT_EQ(TryOpen(old, u"b.txt", &child), EFI_MEDIA_CHANGED);
  }

  std::vector<std::string> names = List(newRoot);
  EXPECT_TRUE(Contains(names, "b.txt"));
  EXPECT_FALSE(Contains(names, "a.txt"));
  EXPECT_EQ(ReadFile(newRoot, "b.txt"), "second medium\n");
  EXPECT_TRUE(ReadFile(newRoot, "data.bin") == testimg::PatternBytes(90000, 71));

  // Closing detached handles still succeeds, so they can be released after an exchange.
  EXPECT_EQ(oldFile->Close(oldFile), EFI_SUCCESS);
  EXPECT_EQ(oldRoot->Close(oldRoot), EFI_SUCCESS);
  newRoot->Close(newRoot);
  UnloadAndExpectNoLeak();
}

// ---- A new medium with another block size -------------------------------------------------

struct BlockSizeChange {
  const char *name;
  uint32_t from;
  uint32_t to;
};

class BlockSizeChangeTest : public OpenVolumeTest,
                            public ::testing::WithParamInterface<BlockSizeChange> {
 protected:
  // A block-mapped volume whose root directory spans several blocks and whose
  // data.bin reaches into the single-indirect range.
  static std::vector<UINT8> ImageWith(uint32_t blockSize, uint32_t seed) {
    // For 1 KiB blocks this is 20491 bytes, or 21 blocks. That is more than the 12 direct block
    // pointers of the ext2 inode, so reading it needs the single-indirect block.
    uint64_t dataSize = (uint64_t)blockSize * 20 + 11;
    // The size in KiB is half the block size plus 2048: 2560 KiB for 1 KiB blocks, 6144 KiB for 8
    // KiB blocks.
    return testimg::MakeImage(Layout("ext2", blockSize, blockSize * 512 / 1024 + 2048),
                              [&](const std::string &root) {
                                // 150 empty files whose names are 38 to 40 characters long. Each
                                // directory entry then takes about 48 bytes, around 7200 bytes in
                                // all.
                                for (int index = 0; index < 150; index++) {
                                  Put(root, Name(index), "");
                                }
                                testimg::WriteFile(root + "/data.bin",
                                                   testimg::PatternBytes(dataSize, seed));
                              });
  }
  static std::string Name(int index) {
    // The prefix is 37 characters long, and the number adds one to three digits.
    return "entry_with_a_rather_long_name_number_" + std::to_string(index);
  }

  void ExpectVolume(EFI_FILE_PROTOCOL *root, uint32_t blockSize, uint32_t seed) {
    std::vector<std::string> names = List(root);
    for (int index = 0; index < 150; index++) {
      EXPECT_TRUE(Contains(names, Name(index))) << Name(index);
    }
    EXPECT_TRUE(ReadFile(root, "data.bin") ==
                testimg::PatternBytes((uint64_t)blockSize * 20 + 11, seed));
  }
};

TEST_P(BlockSizeChangeTest, NewMediumIsReadWithItsOwnBlockSize) {
  const BlockSizeChange &change = GetParam();
  std::vector<UINT8> from = ImageWith(change.from, 1);
  std::vector<UINT8> to = ImageWith(change.to, 2);
  host::Disk *disk = Mount(from, Removable());
  EFI_FILE_PROTOCOL *root = OpenRoot(disk);
  ASSERT_NE(root, nullptr);
  ExpectVolume(root, change.from, 1);

  // Round 0 exchanges to the second medium, round 1 back to the first. Each time the old root must
  // close cleanly, and the volume must read with the new block size.
  for (int round = 0; round < 2; round++) {
    bool there = round == 0;
    disk->ExchangeMedium(there ? to : from);
    EFI_FILE_PROTOCOL *next = OpenRoot(disk);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(VolumeOf(disk)->BlockSize, there ? change.to : change.from);
    // The cache must switch its block size along with the volume, or blocks of the new medium
    // would be cached at the old size.
    EXPECT_EQ(VolumeOf(disk)->CacheBlockSize, VolumeOf(disk)->BlockSize);
    ExpectVolume(next, there ? change.to : change.from, there ? 2 : 1);
    EXPECT_EQ(root->Close(root), EFI_SUCCESS);
    root = next;
  }
  root->Close(root);
  UnloadAndExpectNoLeak();
}

INSTANTIATE_TEST_SUITE_P(Changes, BlockSizeChangeTest,
                         ::testing::Values(BlockSizeChange{"from_1k_to_4k", 1024, 4096},
                                           BlockSizeChange{"from_4k_to_1k", 4096, 1024},
                                           BlockSizeChange{"from_1k_to_8k", 1024, 8192},
                                           BlockSizeChange{"from_8k_to_2k", 8192, 2048}),
                         [](const ::testing::TestParamInfo<BlockSizeChange> &info) {
                           return info.param.name;
                         });

TEST_F(OpenVolumeTest, AllocationFailuresOnANewMediumLeaveItOpenable) {
  host::Disk *disk = Mount(SmallImage(), Removable());
  EFI_FILE_PROTOCOL *root = OpenRoot(disk);
  ASSERT_NE(root, nullptr);
  root->Close(root);
  bool openedDespiteInjection = false;
  for (UINT64 n = 1; n <= 20 && !openedDespiteInjection; n++) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    // Odd n switches to the other image and even n back, so every pass is a real medium exchange
    // that needs a new root.
    bool other = n % 2 == 1;
    disk->ExchangeMedium(other ? OtherImage() : SmallImage());
    // The nth allocation is made to fail. Once n exceeds the number of allocations an open needs,
    // the open succeeds despite the injection and the loop stops.
    host::FailAllocation(n);
    // An arbitrary pointer that is never dereferenced. If it is still there afterwards, the failed
    // call did not write its output parameter.
    EFI_FILE_PROTOCOL *const sentinel = (EFI_FILE_PROTOCOL *)(uintptr_t)0x5A5A;
    EFI_FILE_PROTOCOL *opened = sentinel;
    EFI_STATUS status = CallOpenVolume(disk, &opened);
    host::ClearAllocationFailures();
    if (status == EFI_SUCCESS) {
      openedDespiteInjection = true;
    } else {
      EXPECT_EQ(StatusName(status), StatusName(EFI_OUT_OF_RESOURCES));
      EXPECT_EQ(opened, sentinel);
      // Without injection, the same medium must open, showing the failed attempt left nothing
      // half-built.
      opened = OpenRoot(disk);
      ASSERT_NE(opened, nullptr);
    }
    EXPECT_TRUE(ReadFile(opened, "data.bin") ==
                (other ? testimg::PatternBytes(90000, 71) : testimg::PatternBytes(40000, 70)));
    opened->Close(opened);
  }
  EXPECT_TRUE(openedDespiteInjection);
  UnloadAndExpectNoLeak();
}

// ---- Failed opens ------------------------------------------------------------------------------

TEST_F(OpenVolumeTest, FailedOpenReturnsItsStatusAndLeavesNoRoot) {
  struct Case {
    const char *name;
    bool removable;
    std::function<void(host::Disk *)> breakIt;
    EFI_STATUS status;
  };
  // Reads are numbered from the break: 1 is the first sector, 2 the superblock, 3 the group
  // descriptor, 4 the root inode. Device errors from the first two pass through unchanged, while
  // failures while locating the root inode become EFI_NOT_FOUND.
  const Case cases[] = {
      {"first sector unreadable", false, [](host::Disk *d) { d->FailRead(1, EFI_DEVICE_ERROR); },
       EFI_DEVICE_ERROR},
      {"superblock unreadable", false, [](host::Disk *d) { d->FailRead(2, EFI_DEVICE_ERROR); },
       EFI_DEVICE_ERROR},
      {"group descriptor unreadable", false,
       [](host::Disk *d) { d->FailRead(3, EFI_DEVICE_ERROR); }, EFI_NOT_FOUND},
      {"root inode unreadable", false, [](host::Disk *d) { d->FailRead(4, EFI_DEVICE_ERROR); },
       EFI_NOT_FOUND},
      {"medium removed", true, [](host::Disk *d) { d->RemoveMedium(); }, EFI_NO_MEDIA},
      {"medium of another kind", true,
       [](host::Disk *d) { d->ExchangeMedium(std::vector<UINT8>(1 << 20, 0x5A)); },
       EFI_UNSUPPORTED},
      {"medium without a valid superblock", true,
       [](host::Disk *d) { d->ExchangeMedium(std::vector<UINT8>(1 << 20, 0)); },
       EFI_UNSUPPORTED},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.name);
    host::DiskOptions options;
    options.removable = test.removable;
    host::Disk *disk = Mount(SmallImage(), options);
    EFI_FILE_PROTOCOL *held = nullptr;
    // On removable media a root is held before the break, so the failing call is a reopen after an
    // exchange or removal. On fixed media the first open itself fails.
    if (test.removable) {
      held = OpenRoot(disk);
      ASSERT_NE(held, nullptr);
    }
    test.breakIt(disk);
    EFI_FILE_PROTOCOL *const sentinel = (EFI_FILE_PROTOCOL *)(uintptr_t)0x5A5A;
    EFI_FILE_PROTOCOL *root = sentinel;
    EXPECT_EQ(StatusName(CallOpenVolume(disk, &root)), StatusName(test.status));
    EXPECT_EQ(root, sentinel);
    // A failed open leaves no root, no nodes and the generic name without a size.
    EXPECT_EQ(VolumeOf(disk)->RootNode, nullptr);
    EXPECT_EQ(VolumeOf(disk)->Nodes.Count, 0u);
    EXPECT_EQ(ControllerName(disk), "EXT File System");
    if (held != nullptr) {
      UINT64 position = 0;
      // The held handle is no longer usable, but it still closes. The good medium is then put back
      // so the reopen below has something to read.
      EXPECT_NE(held->GetPosition(held, &position), EFI_SUCCESS);
      EXPECT_EQ(held->Close(held), EFI_SUCCESS);
      disk->ExchangeMedium(SmallImage());
    }
    // Once the medium is good again, the next OpenVolume succeeds.
    root = OpenRoot(disk);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(ReadFile(root, "a.txt"), "first medium\n");
    root->Close(root);
  }
  UnloadAndExpectNoLeak();
}

TEST_F(OpenVolumeTest, RepeatedOpensAndMountsLeaveThePoolWhereItWas) {
  host::Disk *disk = Mount(SmallImage());
  const std::string data = testimg::PatternBytes(40000, 70);
  size_t blocks = 0;
  UINT64 bytes = 0;
  for (int round = 0; round < 5; round++) {
    EFI_FILE_PROTOCOL *root = OpenRoot(disk);
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(ReadFile(root, "data.bin") == data);
    root->Close(root);
    // The counts are taken after the first round, once anything kept for the volume's lifetime is
    // allocated. Later rounds must add nothing.
    if (round == 0) {
      blocks = host::LiveAllocations();
      bytes = host::LiveBytes();
    }
  }
  EXPECT_EQ(host::LiveAllocations(), blocks);
  EXPECT_EQ(host::LiveBytes(), bytes);

  ASSERT_EQ(host::BootServices()->DisconnectController(disk->Handle(), nullptr, nullptr),
            EFI_SUCCESS);
  // The new baseline is taken after disconnecting. Each connect, open and disconnect cycle must
  // return the pool exactly to it.
  blocks = host::LiveAllocations();
  bytes = host::LiveBytes();
  for (int round = 0; round < 3; round++) {
    ASSERT_EQ(host::BootServices()->ConnectController(disk->Handle(), nullptr, nullptr, 0),
              EFI_SUCCESS);
    EFI_FILE_PROTOCOL *root = OpenRoot(disk);
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(ReadFile(root, "data.bin") == data);
    root->Close(root);
    ASSERT_EQ(host::BootServices()->DisconnectController(disk->Handle(), nullptr, nullptr),
              EFI_SUCCESS);
    EXPECT_EQ(host::LiveAllocations(), blocks);
    EXPECT_EQ(host::LiveBytes(), bytes);
  }
  UnloadAndExpectNoLeak();
}

// ---- The controller name text ------------------------------------------------------------------

TEST_F(OpenVolumeTest, ControllerNameUnitsFollowTheVolumeSize) {
  // The name comes from the superblock alone: block counts are patched in.
  const std::vector<UINT8> oneKiB = SmallImage();
  const std::vector<UINT8> eightKiB = testimg::MakeImage(Layout("ext2", 8192, 4096), nullptr);
  const std::vector<UINT8> wide = testimg::MakeImage(Layout("ext4", 4096, 4096), nullptr);
  struct Case {
    const char *name;
    const std::vector<UINT8> *base;
    uint32_t blocksLo;
    uint32_t blocksHi;
    const char *text;
  };
  // With 1 KiB blocks, 1023 blocks is 1023 KiB. 1024 and 1025 both give 1MB, because the unit
  // division truncates. 1048576 blocks is 1 GiB.
  const Case cases[] = {
      {"1023 KiB", &oneKiB, 1023, 0, "EXT(x) File System [1023KB]"},
      {"1 MiB", &oneKiB, 1024, 0, "EXT(x) File System [1MB]"},
      {"1 MiB and a block", &oneKiB, 1025, 0, "EXT(x) File System [1MB]"},
      {"512 MiB", &oneKiB, 524288, 0, "EXT(x) File System [512MB]"},
      {"1023 MiB", &oneKiB, 1048575, 0, "EXT(x) File System [1023MB]"},
      {"1 GiB", &oneKiB, 1048576, 0, "EXT(x) File System [1GB]"},
      {"high half ignored without 64bit", &oneKiB, 1024, 7, "EXT(x) File System [1MB]"},
      {"largest 32-bit count of 8 KiB blocks", &eightKiB, 0xFFFFFFFF, 0,
       "EXT(x) File System [32767GB]"},
      {"64-bit count", &wide, 1, 1, "EXT(x) File System [16384GB]"},
      // Block numbers are 48 bits wide: a larger count is capped at 2^48 blocks.
      {"largest 64-bit count", &wide, 0xFFFFFFFF, 0xFFFFFFFF,
       "EXT(x) File System [1073741824GB]"},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<UINT8> image = *test.base;
    PutLe32(image, kSuper + 0x04, test.blocksLo);
    PutLe32(image, kSuper + 0x0C, 0);  // free blocks below the count
    // The high half of the block count is written in every case. The ext2 case without 64-bit
    // shows it is ignored there.
    PutLe32(image, kSuper + 0x150, test.blocksHi);
    host::Disk *disk = Mount(image);
    // Before any open, the name carries no size, since the superblock has not been read yet.
    EXPECT_EQ(ControllerName(disk), "EXT File System");
    EFI_FILE_PROTOCOL *root = OpenRoot(disk);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(ControllerName(disk), test.text);
    root->Close(root);
  }
  UnloadAndExpectNoLeak();
}

TEST(ValueToDecimalTest, WritesDigitsAndATerminator) {
  struct Case {
    UINT64 value;
    const char *text;
  };
  // The longest value, 2^64 - 1, has 20 digits, so with the terminator at most 21 of the 24 slots
  // are written.
  const Case cases[] = {{0, "0"},
                        {7, "7"},
                        {10, "10"},
                        {1023, "1023"},
                        {100000, "100000"},
                        {4294967295ULL, "4294967295"},
                        {18446744073709551615ULL, "18446744073709551615"}};
  for (const Case &test : cases) {
    CHAR16 buffer[24];
    // Every slot is filled with 0xAAAA first, so any write past the terminator shows up as a
    // changed slot.
    std::fill(buffer, buffer + 24, (CHAR16)0xAAAA);
    EXPECT_EQ(ExtValueToDecimal(test.value, buffer), buffer);
    EXPECT_EQ(Narrow(buffer), test.text);
    size_t length = strlen(test.text);
    EXPECT_EQ(buffer[length], 0);
    EXPECT_EQ(buffer[length + 1], (CHAR16)0xAAAA) << "written past the terminator";
  }
}

}  // namespace
