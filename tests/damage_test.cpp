// Damage is never served as data: metadata checksums, malformed directory
// entries, impossible sizes and entries naming unused inodes, on real
// mke2fs volumes with one structure damaged at a time. Also volumes e2fsprogs
// makes that must read in full (directories without file types, stale free
// counts).
#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "crafted_directories.h"
#include "driver_fixture.h"
#include "ext_image.h"

namespace {

constexpr uint32_t kBlock = 1024;

// Names debugfs lists in a directory, "." and ".." included.
std::set<std::string> DebugfsNames(const std::string &image, const std::string &directory) {
  std::set<std::string> names;
  std::string listing = testimg::Debugfs(image, "ls -p " + directory);
  // Lines read "/inode/mode/uid/gid/name/size/".
  size_t at = 0;
  while ((at = listing.find('\n', at)) != std::string::npos) {
    size_t start = at + 1;
    at = start;
    std::vector<std::string> fields;
    size_t field = start;
    for (size_t slash; (slash = listing.find('/', field)) != std::string::npos &&
                       slash < listing.find('\n', start);
         field = slash + 1) {
      fields.push_back(listing.substr(field, slash - field));
    }
    if (fields.size() >= 6) {
      names.insert(fields[5]);
    }
  }
  return names;
}

// The names of the entries in one directory block of the image.
std::vector<std::string> NamesInBlock(const std::vector<uint8_t> &image, uint64_t at) {
  std::vector<std::string> names;
  for (uint64_t entry = at; entry + 8 <= at + kBlock;) {
    uint16_t length = testimg::GetLe16(image, entry + 4);
    if (length == 0) {
      break;
    }
    if (testimg::GetLe32(image, entry) != 0) {
      names.push_back(std::string((const char *)&image[entry + 8], image[entry + 6]));
    }
    entry += length;
  }
  return names;
}

std::set<std::string> AsSet(const std::vector<std::string> &names) {
  return std::set<std::string>(names.begin(), names.end());
}

class DamageTest : public DriverTest {
 protected:
  // A 1 KiB-block ext4 volume with metadata checksums: /file.txt, /dir with
  // three files, /sparse (a file of many extents, so its tree has a leaf
  // block) and /big (a directory of many blocks).
  static std::string MakeVolume(const std::string &features = "metadata_csum") {
    testimg::ImageSpec spec;
    spec.blockSize = kBlock;
    spec.sizeKiB = 8192;
    spec.features = features;
    spec.label = "damage";
    return testimg::MakeImageFile(spec, [](const std::string &root) {
      testimg::WriteFile(root + "/file.txt", "file bytes\n");
      for (const char *name : {"one", "two", "three"}) {
        testimg::WriteFile(root + "/dir/" + name, name);
      }
      std::map<uint64_t, std::string> chunks;
      for (uint64_t index = 0; index < 12; index++) {
        chunks[index * 8 * kBlock] = testimg::PatternBytes(kBlock, (uint32_t)index);
      }
      testimg::WriteSparseFile(root + "/sparse", 12 * 8 * kBlock, chunks);
      for (int index = 0; index < 120; index++) {
        testimg::WriteFile(root + "/big/entry_with_a_long_name_" + std::to_string(index), "b");
      }
    });
  }

  // Status of opening and reading the whole file at path.
  EFI_STATUS OpenAndRead(EFI_FILE_PROTOCOL *root, const std::u16string &path) {
    EFI_FILE_PROTOCOL *file = nullptr;
    EFI_STATUS status = TryOpen(root, path, &file);
    if (status != EFI_SUCCESS) {
      return status;
    }
    std::vector<UINT8> buffer(4096);
    for (;;) {
      UINTN size = buffer.size();
      status = file->Read(file, &size, buffer.data());
      if (status != EFI_SUCCESS || size == 0) {
        break;
      }
    }
    file->Close(file);
    return status;
  }
};

struct Flip {
  const char *name;
  // Offset of the byte to flip in the image.
  std::function<uint64_t(const std::string &image)> where;
  // The path whose Open and whole Read must fail with EFI_VOLUME_CORRUPTED.
  const char16_t *fails;
};
void PrintTo(const Flip &flip, std::ostream *os) { *os << flip.name; }

uint64_t LeafBlockOf(const std::string &image, const std::string &path) {
  // The inode's tree has depth 1: its one index entry names the leaf.
  uint64_t inode = testimg::InodeOffset(image, testimg::InodeNumber(image, path));
  std::vector<uint8_t> bytes = testimg::ReadWholeFile(image);
  uint16_t depth = testimg::GetLe16(bytes, inode + EXT_I_BLOCK + EXT_EH_DEPTH);
  if (depth == 0) {
    throw std::runtime_error(path + " has no tree block");
  }
  return testimg::GetLe32(bytes, inode + EXT_I_BLOCK + 12 + EXT_EI_LEAF_LO);
}

const Flip kFlips[] = {
    {"file inode", [](const std::string &image) {
       return testimg::InodeOffset(image, testimg::InodeNumber(image, "/file.txt")) + EXT_I_MTIME;
     }, u"file.txt"},
    {"extent tree block", [](const std::string &image) {
       return LeafBlockOf(image, "/sparse") * kBlock + 12 + EXT_EE_START_LO;
     }, u"sparse"},
    {"directory block names", [](const std::string &image) {
       return testimg::DataBlocks(image, "/dir").at(0) * kBlock + 24 + EXT_DIRENT_NAME;
     }, u"dir\\one"},
};

class ChecksumFlipTest : public DamageTest, public ::testing::WithParamInterface<Flip> {};

// The damaged structure answers EFI_VOLUME_CORRUPTED, never other bytes; the
// rest of the volume reads as before.
TEST_P(ChecksumFlipTest, DamagedStructureIsAnErrorTheRestReads) {
  std::string path = MakeVolume();
  std::vector<uint8_t> image = testimg::ReadWholeFile(path);
  image[GetParam().where(path)] ^= 0x04;
  host::Disk *disk = Mount(image);
  EFI_FILE_PROTOCOL *root = OpenRoot(disk);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(StatusName(OpenAndRead(root, GetParam().fails)), StatusName(EFI_VOLUME_CORRUPTED));
  for (const char16_t *other : {u"file.txt", u"sparse", u"dir\\two", u"big\\entry_with_a_long_name_7"}) {
    if (std::u16string(other) != GetParam().fails &&
        !(std::u16string(GetParam().fails).rfind(u"dir\\", 0) == 0 &&
          std::u16string(other).rfind(u"dir\\", 0) == 0)) {
      EXPECT_EQ(StatusName(OpenAndRead(root, other)), StatusName(EFI_SUCCESS)) << Show(other);
    }
  }
  root->Close(root);
  UnloadAndExpectNoLeak();
}

INSTANTIATE_TEST_SUITE_P(Flips, ChecksumFlipTest, ::testing::ValuesIn(kFlips),
                         [](const ::testing::TestParamInfo<Flip> &info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

// A flipped bit in the superblock (its label) refuses the volume, as Linux
// refuses to mount it; one in a group descriptor does not (Linux mounts
// read-only all the same), and the check names the group.
TEST_F(DamageTest, SuperblockRefusesTheVolumeDescriptorDoesNot) {
  std::string path = MakeVolume();
  std::vector<uint8_t> image = testimg::ReadWholeFile(path);
  std::vector<uint8_t> label = image;
  label[EXT_SUPERBLOCK_OFFSET + EXT_S_VOLUME_NAME] ^= 0x01;
  host::Disk *refused = AddUnsealedDisk(label);
  EXPECT_EQ(StatusName(gExtDriverBinding.Start(&gExtDriverBinding, refused->Handle(), nullptr)),
            StatusName(EFI_VOLUME_CORRUPTED));
  EXPECT_EQ(VolumeOf(refused), nullptr);

  std::vector<uint8_t> descriptor = image;
  descriptor[2 * kBlock + 0x0C] ^= 0x01;  // group 0's free-blocks count
  host::Disk *disk = Mount(descriptor);
  ASSERT_NE(disk, nullptr);
  EXT_VOLUME *volume = VolumeOf(disk);
  EXPECT_EQ(StatusName(ExtCheckGroupDescriptor(volume, 0, &descriptor[2 * kBlock], 64)),
            StatusName(EFI_VOLUME_CORRUPTED));
  EXPECT_EQ(StatusName(ExtCheckGroupDescriptor(volume, 0, &image[2 * kBlock], 64)),
            StatusName(EFI_SUCCESS));
  EFI_FILE_PROTOCOL *root = OpenRoot(disk);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(StatusName(OpenAndRead(root, u"file.txt")), StatusName(EFI_SUCCESS));
  root->Close(root);
  UnloadAndExpectNoLeak();
}

// A malformed entry (rec_len 0) drops only the rest of its block: the later
// blocks still list, and a name that may have been in the dropped part is
// corruption, not "not found". A block that fails its checksum gives no
// entries; the others still do.
TEST_F(DamageTest, DamagedDirectoryBlockLosesOnlyItsOwnEntries) {
  std::string path = MakeVolume();
  std::vector<uint64_t> blocks = testimg::DataBlocks(path, "/big");
  ASSERT_GE(blocks.size(), 3u);
  std::set<std::string> all = DebugfsNames(path, "/big");
  std::vector<uint8_t> original = testimg::ReadWholeFile(path);
  uint32_t big = testimg::InodeNumber(path, "/big");

  for (bool sealed : {true, false}) {
    SCOPED_TRACE(sealed ? "rec_len 0, block checksum sealed" : "block checksum fails");
    std::vector<uint8_t> image = original;
    uint64_t first = blocks[0] * kBlock;
    // The third entry of the first block: ".", "..", then a name.
    uint64_t third = first + testimg::GetLe16(image, first + 4);
    third += testimg::GetLe16(image, third + 4);
    std::string lostFrom((const char *)&image[third + 8], image[third + 6]);
    if (sealed) {
      testimg::PutLe16(image, third + 4, 0);
      testimg::SealDirectoryBlock(image, path, big, first, kBlock);
    } else {
      image[third + 8] ^= 0x20;
    }
    host::Disk *disk = Mount(image);
    EFI_FILE_PROTOCOL *root = OpenRoot(disk);
    ASSERT_NE(root, nullptr);
    EFI_FILE_PROTOCOL *dir = Open(root, "big");
    ASSERT_NE(dir, nullptr);
    std::set<std::string> listed = AsSet(List(dir));
    // Every name of the later blocks, none that is not on the volume.
    std::vector<std::string> later = NamesInBlock(image, blocks.back() * kBlock);
    ASSERT_FALSE(later.empty());
    for (const std::string &name : later) {
      EXPECT_TRUE(listed.count(name)) << "a later block's " << name << " is missing";
    }
    std::u16string lastName(later.back().begin(), later.back().end());
    for (const std::string &name : listed) {
      EXPECT_TRUE(all.count(name)) << name;
    }
    EXPECT_LT(listed.size(), all.size());
    EXPECT_FALSE(listed.count(lostFrom));
    EXPECT_EQ(StatusName(OpenAndRead(dir, lastName)), StatusName(EFI_SUCCESS));
    std::u16string lost(lostFrom.begin(), lostFrom.end());
    EXPECT_EQ(StatusName(OpenAndRead(dir, lost)), StatusName(EFI_VOLUME_CORRUPTED));
    EXPECT_TRUE(((EXT_FILE_HANDLE *)dir)->Node->EntriesDamaged);
    dir->Close(dir);
    root->Close(root);
  }
  UnloadAndExpectNoLeak();
}

// A hole in a directory holds no entries and is skipped, as Linux's readdir
// does: the blocks after it still list, nothing is marked damaged, and the
// hole costs no walk of its own.
TEST_F(DamageTest, HoleInADirectoryIsSkipped) {
  testimg::ImageSpec spec;
  spec.fsType = "ext2";
  spec.blockSize = kBlock;
  std::string path = testimg::MakeImageFile(spec, [](const std::string &root) {
    for (int index = 0; index < 120; index++) {
      testimg::WriteFile(root + "/big/entry_with_a_long_name_" + std::to_string(index), "b");
    }
  });
  std::vector<uint8_t> image = testimg::ReadWholeFile(path);
  std::vector<uint64_t> blocks = testimg::DataBlocks(path, "/big");
  ASSERT_GE(blocks.size(), 3u);
  uint64_t inode = testimg::InodeOffset(path, testimg::InodeNumber(path, "/big"));
  testimg::PutLe32(image, inode + EXT_I_BLOCK + 4, 0);  // block 1 becomes a hole
  std::vector<std::string> lost = NamesInBlock(image, blocks[1] * kBlock);
  std::vector<std::string> after = NamesInBlock(image, blocks[2] * kBlock);
  host::Disk *disk = Mount(image);
  EFI_FILE_PROTOCOL *root = OpenRoot(disk);
  ASSERT_NE(root, nullptr);
  EFI_FILE_PROTOCOL *dir = Open(root, "big");
  ASSERT_NE(dir, nullptr);
  std::set<std::string> listed = AsSet(List(dir));
  for (const std::string &name : after) {
    EXPECT_TRUE(listed.count(name)) << name;
  }
  for (const std::string &name : lost) {
    EXPECT_FALSE(listed.count(name)) << name;
  }
  EXPECT_FALSE(((EXT_FILE_HANDLE *)dir)->Node->EntriesDamaged);
  dir->Close(dir);
  root->Close(root);
  UnloadAndExpectNoLeak();
}

// Sizes a file's map cannot reach are corruption at Open, for extent trees,
// block maps and inline data alike; the largest reachable size is not.
TEST_F(DamageTest, SizeBeyondWhatTheMapReachesIsCorruption) {
  struct Case {
    const char *features;
    const char *fsType;
    uint64_t size;
    EFI_STATUS opens;
  };
  const uint64_t perBlock = kBlock / 4;
  const uint64_t mapMost = (12 + perBlock + perBlock * perBlock + perBlock * perBlock * perBlock) * kBlock;
  const Case cases[] = {
      {"metadata_csum", "ext4", 3314649325744685064ULL, EFI_VOLUME_CORRUPTED},
      {"metadata_csum", "ext4", (1ULL << 32) * kBlock, EFI_SUCCESS},
      {"metadata_csum", "ext4", (1ULL << 32) * kBlock + 1, EFI_VOLUME_CORRUPTED},
      {"^has_journal", "ext2", mapMost, EFI_SUCCESS},
      {"^has_journal", "ext2", mapMost + 1, EFI_VOLUME_CORRUPTED},
      {"inline_data,metadata_csum", "ext4", 4096, EFI_VOLUME_CORRUPTED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.fsType) + " " + c.features + " size " + std::to_string(c.size));
    testimg::ImageSpec spec;
    spec.fsType = c.fsType;
    spec.blockSize = kBlock;
    spec.sizeKiB = 4096;
    spec.features = c.features;
    std::string path = testimg::MakeImageFile(spec, [](const std::string &root) {
      testimg::WriteFile(root + "/small", "nine byte");
    });
    std::vector<uint8_t> image = testimg::ReadWholeFile(path);
    uint32_t inode = testimg::InodeNumber(path, "/small");
    uint64_t at = testimg::InodeOffset(path, inode);
    testimg::PutLe32(image, at + EXT_I_SIZE_LO, (uint32_t)c.size);
    testimg::PutLe32(image, at + EXT_I_SIZE_HIGH, (uint32_t)(c.size >> 32));
    testimg::SealInode(image, path, inode);
    host::Disk *disk = Mount(image);
    EFI_FILE_PROTOCOL *root = OpenRoot(disk);
    ASSERT_NE(root, nullptr);
    EFI_FILE_PROTOCOL *file = nullptr;
    EXPECT_EQ(StatusName(TryOpen(root, u"small", &file)), StatusName(c.opens));
    if (file != nullptr) {
      file->Close(file);
    }
    root->Close(root);
  }
  UnloadAndExpectNoLeak();
}

// An entry naming an unused inode (zeroed, or with a checksum that fails) is
// left out of the listing, its name is corruption, and the directory is
// marked damaged so the tool can say so.
TEST_F(DamageTest, EntryNamingAnUnusedInodeIsDamage) {
  for (const char *features : {"metadata_csum", "^metadata_csum"}) {
    SCOPED_TRACE(features);
    std::string path = MakeVolume(features);
    std::vector<uint8_t> image = testimg::ReadWholeFile(path);
    uint64_t at = testimg::InodeOffset(path, testimg::InodeNumber(path, "/dir/two"));
    uint32_t inodeSize = testimg::GetLe16(image, EXT_SUPERBLOCK_OFFSET + EXT_S_INODE_SIZE);
    std::fill(image.begin() + at, image.begin() + at + inodeSize, 0);
    host::Disk *disk = Mount(image);
    EFI_FILE_PROTOCOL *root = OpenRoot(disk);
    ASSERT_NE(root, nullptr);
    EFI_FILE_PROTOCOL *dir = Open(root, "dir");
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(AsSet(List(dir)), (std::set<std::string>{".", "..", "one", "three"}));
    EXPECT_TRUE(((EXT_FILE_HANDLE *)dir)->Node->EntriesDamaged);
    EXPECT_EQ(StatusName(OpenAndRead(dir, u"two")), StatusName(EFI_VOLUME_CORRUPTED));
    EXPECT_EQ(StatusName(OpenAndRead(dir, u"one")), StatusName(EFI_SUCCESS));
    dir->Close(dir);
    root->Close(root);
  }
  UnloadAndExpectNoLeak();
}

// Volumes e2fsprogs makes that must read in full.
// ext4 without filetype (checksums on): the name length is one byte in every
// directory, and the checksum tail of each block never ends the walk.
TEST_F(DamageTest, DirectoryWithoutFileTypesListsEveryBlock) {
  testimg::ImageSpec spec;
  spec.blockSize = kBlock;
  spec.sizeKiB = 16384;
  spec.features = "^filetype";
  std::string path = testimg::MakeImageFile(spec, [](const std::string &root) {
    for (int index = 1; index <= 60; index++) {
      testimg::WriteFile(root + "/d/file_with_a_longer_name_" + std::to_string(index), "x\n");
    }
  });
  host::Disk *disk = Mount(testimg::ReadWholeFile(path));
  EFI_FILE_PROTOCOL *root = OpenRoot(disk);
  ASSERT_NE(root, nullptr);
  EFI_FILE_PROTOCOL *dir = Open(root, "d");
  ASSERT_NE(dir, nullptr);
  std::set<std::string> listed = AsSet(List(dir));
  EXPECT_EQ(listed.size(), 62u);
  EXPECT_EQ(listed, DebugfsNames(path, "/d"));
  EXPECT_FALSE(((EXT_FILE_HANDLE *)dir)->Node->EntriesDamaged);
  dir->Close(dir);
  root->Close(root);
  UnloadAndExpectNoLeak();
}

// A free-blocks count that is out of date (bigalloc after the journal is
// removed) does not refuse the volume: reading never uses it.
TEST_F(DamageTest, StaleFreeCountDoesNotRefuseTheVolume) {
  testimg::ImageSpec spec;
  spec.sizeKiB = 48 * 1024;
  spec.features = "bigalloc";
  spec.extraArgs = {"-C", "65536"};
  std::string path = testimg::MakeImageFile(spec, [](const std::string &root) {
    testimg::WriteFile(root + "/hello", "hello\n");
  });
  ASSERT_EQ(testimg::Run("tune2fs -O ^has_journal '" + path + "' >/dev/null 2>&1"), 0);
  host::Disk *disk = Mount(testimg::ReadWholeFile(path));
  EFI_FILE_PROTOCOL *root = OpenRoot(disk);
  ASSERT_NE(root, nullptr);
  EFI_FILE_PROTOCOL *file = Open(root, "hello");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(ReadAll(file), "hello\n");
  file->Close(file);
  root->Close(root);
  UnloadAndExpectNoLeak();
}

}  // namespace
