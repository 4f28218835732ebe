// Kinds of volume that real systems make: meta_bg descriptor placement,
// inline data, encrypted inodes, files above 4 GiB, volumes above 2^32
// blocks and bigalloc.
#include <algorithm>
#include <cstring>
#include <map>

#include "driver_fixture.h"
#include "ext_image.h"

namespace {

constexpr UINT64 kAllOnes = 0xFFFFFFFFFFFFFFFFULL;

std::string Backslashes(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

UINT64 InfoFileSize(const std::vector<UINT8> &info) {
  return reinterpret_cast<const EFI_FILE_INFO *>(info.data())->FileSize;
}

class VolumeKindsTest : public DriverTest {
 protected:
  // Opens every path below root and compares its bytes with the source.
  void ExpectFiles(EFI_FILE_PROTOCOL *root, const std::map<std::string, std::string> &files) {
    for (const auto &[path, bytes] : files) {
      SCOPED_TRACE(path);
      EFI_FILE_PROTOCOL *file = Open(root, Backslashes(path));
      ASSERT_NE(file, nullptr);
      EXPECT_TRUE(ReadAll(file) == bytes);
      EXPECT_EQ(InfoFileSize(FileInfo(file)), bytes.size());
      file->Close(file);
    }
  }
};

// ---- meta_bg ------------------------------------------------------------------

// Small files, perFolder in each of the folders: with few inodes per group
// their inodes fill more groups than one meta-group has.
std::map<std::string, std::string> SpreadTree(int folders = 15, int perFolder = 20) {
  std::map<std::string, std::string> files;
  for (int d = 0; d < folders; d++) {
    for (int f = 0; f < perFolder; f++) {
      files["d" + std::to_string(d) + "/f" + std::to_string(f)] =
          testimg::PatternBytes(1 + (d * perFolder + f) % 700, d * 100 + f);
    }
  }
  return files;
}

struct MetaBgCase {
  const char *name;
  uint32_t blockSize;
  const char *features;
  uint32_t blocksPerGroup;
  uint64_t sizeKiB;
  uint32_t inodesPerGroup;  // the fewest that fill a block of 128-byte inodes
  int folders;
  int perFolder;
};

TEST_F(VolumeKindsTest, MetaBgVolumesReadInodesInEveryMetaGroup) {
  const MetaBgCase cases[] = {
      {"1k, 64-byte descriptors", 1024, "meta_bg,^resize_inode,64bit", 512, 24576, 8, 15, 20},
      {"1k, 32-byte descriptors", 1024, "meta_bg,^resize_inode,^64bit", 512, 24576, 8, 15, 20},
      // Every group holds a superblock backup: descriptors come after it.
      {"1k, backups in every group", 1024, "meta_bg,^resize_inode,^64bit,^sparse_super", 512,
       24576, 8, 15, 20},
      {"1k, sparse_super2", 1024, "meta_bg,^resize_inode,64bit,sparse_super2", 512, 24576, 8, 15,
       20},
      {"4k, 64-byte descriptors", 4096, "meta_bg,^resize_inode,64bit", 256, 73728, 32, 30, 72},
  };
  for (const MetaBgCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> files = SpreadTree(c.folders, c.perFolder);
    testimg::ImageSpec spec;
    spec.blockSize = c.blockSize;
    spec.features = c.features;
    spec.sizeKiB = c.sizeKiB;
    spec.inodeSize = 128;
    uint64_t groups = c.sizeKiB * 1024 / c.blockSize / c.blocksPerGroup;
    spec.extraArgs = {"-g", std::to_string(c.blocksPerGroup), "-N",
                      std::to_string(groups * c.inodesPerGroup)};
    std::string path = testimg::MakeImageFile(spec, [&](const std::string &root) {
      for (const auto &[name, bytes] : files) {
        testimg::WriteFile(root + "/" + name, bytes);
      }
    });
    // More inodes are in use than the first meta-group's groups hold.
    std::vector<UINT8> image = testimg::ReadWholeFile(path);
    uint32_t perMetaGroup = c.blockSize / (std::string(c.features).find("^64bit") ==
                                                   std::string::npos
                                               ? 64
                                               : 32);
    ASSERT_EQ(testimg::GetLe32(image, 1024 + EXT_S_INODES_PER_GROUP), c.inodesPerGroup);
    ASSERT_GT(testimg::GetLe32(image, 1024 + EXT_S_INODES_COUNT) -
                  testimg::GetLe32(image, 1024 + EXT_S_FREE_INODES_COUNT),
              perMetaGroup * c.inodesPerGroup);
    host::Disk *disk = Mount(std::move(image));
    EFI_FILE_PROTOCOL *root = OpenRoot(disk);
    ASSERT_NE(root, nullptr);
    // Every file of the small trees; one in ten of the large one, the last too.
    std::map<std::string, std::string> sample;
    size_t index = 0;
    for (const auto &[name, bytes] : files) {
      if (files.size() < 1000 || index++ % 10 == 0 || name == files.rbegin()->first) {
        sample[name] = bytes;
      }
    }
    ExpectFiles(root, sample);
    root->Close(root);
  }
}

// Meta-groups below s_first_meta_bg keep their descriptors in the blocks after
// the superblock (a volume grown by resize2fs): move the second meta-group's
// descriptor block there and raise s_first_meta_bg to 2.
TEST_F(VolumeKindsTest, MetaGroupsBelowTheFirstMetaBgUseTheClassicDescriptorBlocks) {
  testimg::ImageSpec spec;
  spec.blockSize = 1024;
  spec.features = "meta_bg,^resize_inode,^64bit,^flex_bg";
  spec.sizeKiB = 24576;
  spec.inodeSize = 128;
  spec.extraArgs = {"-g", "512", "-N", "384"};
  std::map<std::string, std::string> files = SpreadTree();
  std::string path = testimg::MakeImageFile(spec, [&](const std::string &root) {
    for (const auto &[name, bytes] : files) {
      testimg::WriteFile(root + "/" + name, bytes);
    }
  });
  std::vector<UINT8> image = testimg::ReadWholeFile(path);
  ASSERT_GT(testimg::GetLe32(image, 1024 + EXT_S_INODES_COUNT) -
                testimg::GetLe32(image, 1024 + EXT_S_FREE_INODES_COUNT),
            32u * 8);  // some inodes live in meta-group 1
  // Without flex_bg, group 0's block bitmap follows its descriptor block; the
  // driver never reads it, so the moved descriptors may take its place.
  const uint64_t classic = 3 * 1024;                 // block 1 + 1 + meta-group 1
  const uint64_t metaGroup1 = (1 + 32 * 512) * 1024;  // group 32's first block; no backup
  std::copy(image.begin() + metaGroup1, image.begin() + metaGroup1 + 1024,
            image.begin() + classic);
  std::fill(image.begin() + metaGroup1, image.begin() + metaGroup1 + 1024, 0);
  testimg::PutLe32(image, 1024 + EXT_S_FIRST_META_BG, 2);
  host::Disk *disk = Mount(std::move(image));
  EFI_FILE_PROTOCOL *root = OpenRoot(disk);
  ASSERT_NE(root, nullptr);
  ExpectFiles(root, files);
  root->Close(root);
}

// ---- Inline data -----------------------------------------------------------------

class InlineDataTest : public VolumeKindsTest {
 protected:
  // Sizes around the 60 bytes of i_block and up to what a 512-byte inode
  // holds, a file too large to be inline, and folders whose entries fit in
  // i_block, spill into system.data, or are none. mke2fs never spills a
  // folder, so debugfs writes the value: entries for two of the files.
  void SetUp() override {
    VolumeKindsTest::SetUp();
    for (size_t size : {0, 1, 59, 60, 61, 100, 150}) {
      files_["file-" + std::to_string(size)] = testimg::PatternBytes(size, (uint32_t)size);
    }
    files_["small/a"] = "a\n";
    files_["spill/first"] = "first\n";
    files_["big.bin"] = testimg::PatternBytes(9000, 7);
    testimg::ImageSpec spec;
    spec.features = "inline_data";
    spec.inodeSize = 512;
    spec.sizeKiB = 8192;
    path_ = testimg::MakeImageFile(spec, [&](const std::string &root) {
      for (const auto &[name, bytes] : files_) {
        testimg::WriteFile(root + "/" + name, bytes);
      }
      testimg::Run("mkdir '" + root + "/empty'");
    });
    std::string value;
    auto entry = [&](uint32_t inode, const std::string &name, uint16_t length) {
      std::string bytes(length, '\0');
      bytes[0] = (char)inode;
      bytes[1] = (char)(inode >> 8);
      bytes[4] = (char)length;
      bytes[6] = (char)name.size();
      bytes[7] = EXT_FT_REG_FILE;
      bytes.replace(8, name.size(), name);
      value += bytes;
    };
    entry(testimg::InodeNumber(path_, "/file-1"), "second", 16);
    entry(testimg::InodeNumber(path_, "/file-60"), "third", 48);
    std::string valueFile = testimg::MakeTempDir("value") + "/value";
    testimg::WriteFile(valueFile, value);
    testimg::Debugfs(path_, "ea_set -f " + valueFile + " /spill system.data", true);
    testimg::Debugfs(path_, "set_inode_field /spill size " + std::to_string(60 + value.size()),
                     true);
    files_["spill/second"] = files_["file-1"];
    files_["spill/third"] = files_["file-60"];
  }

  // Byte offset of the inode of path, and whether it is inline.
  uint64_t InlineInode(const std::string &name) {
    std::string stat = testimg::Debugfs(path_, "stat " + name);
    EXPECT_NE(stat.find("Size of inline data"), std::string::npos) << name << "\n" << stat;
    return testimg::InodeOffset(path_, testimg::InodeNumber(path_, name));
  }

  std::map<std::string, std::string> files_;
  std::string path_;
};

TEST_F(InlineDataTest, FilesAndDirectoriesReadAndListAsOthersDo) {
  InlineInode("/file-150");
  InlineInode("/spill");
  host::Disk *disk = Mount(testimg::ReadWholeFile(path_));
  EFI_FILE_PROTOCOL *root = OpenRoot(disk);
  ASSERT_NE(root, nullptr);
  ExpectFiles(root, files_);

  using Names = std::vector<std::string>;
  const std::pair<const char *, Names> listings[] = {
      {"small", {".", "..", "a"}},
      {"spill", {".", "..", "first", "second", "third"}},
      {"empty", {".", ".."}},
  };
  for (const auto &[folder, names] : listings) {
    SCOPED_TRACE(folder);
    EFI_FILE_PROTOCOL *dir = Open(root, folder);
    ASSERT_NE(dir, nullptr);
    Names got = List(dir);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, names);
    // ".." leads back to the root, "." to the folder itself.
    EFI_FILE_PROTOCOL *up = Open(dir, "..\\file-61");
    ASSERT_NE(up, nullptr);
    EXPECT_TRUE(ReadAll(up) == files_["file-61"]);
    up->Close(up);
    dir->Close(dir);
  }

  // Positions: reads across the end of i_block, from the end and past it.
  EFI_FILE_PROTOCOL *file = Open(root, "file-150");
  const std::string &bytes = files_["file-150"];
  for (UINT64 at : {0, 1, 58, 59, 60, 61, 149, 150}) {
    SCOPED_TRACE(at);
    ASSERT_EQ(file->SetPosition(file, at), EFI_SUCCESS);
    char buffer[40] = {};
    UINTN size = sizeof(buffer);
    ASSERT_EQ(StatusName(file->Read(file, &size, buffer)), StatusName(EFI_SUCCESS));
    EXPECT_EQ(std::string(buffer, size), bytes.substr(at, 40));
    UINT64 position = 0;
    file->GetPosition(file, &position);
    EXPECT_EQ(position, at + size);
  }
  ASSERT_EQ(file->SetPosition(file, kAllOnes), EFI_SUCCESS);
  UINT64 position = 0;
  file->GetPosition(file, &position);
  EXPECT_EQ(position, 150u);
  ASSERT_EQ(file->SetPosition(file, 151), EFI_SUCCESS);
  UINTN size = 1;
  char byte = 0;
  EXPECT_EQ(StatusName(file->Read(file, &size, &byte)), StatusName(EFI_DEVICE_ERROR));
  file->Close(file);
  root->Close(root);
}

// Damage inside the inode: the read or the listing answers
// EFI_VOLUME_CORRUPTED, nothing is read outside the inode, and the rest of
// the volume reads on.
TEST_F(InlineDataTest, DamagedInlineInodesAreCorrupted) {
  const uint64_t file = InlineInode("/file-150");
  const uint64_t spill = InlineInode("/spill");
  // In-inode attributes start at 128 + i_extra_isize with the magic; the
  // first entry follows.
  auto firstEntry = [](const std::vector<UINT8> &image, uint64_t inode) {
    return inode + 128 + testimg::GetLe16(image, inode + 128) + 4;
  };
  struct Damage {
    const char *name;
    const char *open;
    std::function<void(std::vector<UINT8> &)> patch;
  };
  const Damage damages[] = {
      {"value larger than the inode", "file-150",
       [&](auto &image) { testimg::PutLe32(image, firstEntry(image, file) + 8, 4000); }},
      {"value offset outside the inode", "file-150",
       [&](auto &image) { testimg::PutLe16(image, firstEntry(image, file) + 2, 0xFFF0); }},
      {"value in another inode", "file-150",
       [&](auto &image) { testimg::PutLe32(image, firstEntry(image, file) + 4, 12); }},
      {"size beyond the inline bytes", "file-150",
       [&](auto &image) { testimg::PutLe32(image, file + 4, 5000); }},
      {"entry in i_block past its end", "spill",
       [&](auto &image) { testimg::PutLe16(image, spill + 40 + 4 + 4, 60); }},
      {"entry in the value past its end", "spill",
       [&](auto &image) {
         uint64_t value = firstEntry(image, spill) + testimg::GetLe16(image, firstEntry(image, spill) + 2);
         testimg::PutLe16(image, value + 4, 1000);
       }},
  };
  for (const Damage &d : damages) {
    SCOPED_TRACE(d.name);
    std::vector<UINT8> image = testimg::ReadWholeFile(path_);
    d.patch(image);
    host::Disk *disk = Mount(std::move(image));
    EFI_FILE_PROTOCOL *root = OpenRoot(disk);
    ASSERT_NE(root, nullptr);
    EFI_FILE_PROTOCOL *handle = nullptr;
    EFI_STATUS status = TryOpen(root, Wide(d.open), &handle);
    if (status == EFI_SUCCESS) {
      std::vector<UINT8> buffer(8192);
      UINTN size = buffer.size();
      status = handle->Read(handle, &size, buffer.data());
      if (std::string(d.open) != "spill") {
        EXPECT_EQ(size, 0u);
      }
      handle->Close(handle);
    }
    EXPECT_EQ(StatusName(status), StatusName(EFI_VOLUME_CORRUPTED));
    EFI_FILE_PROTOCOL *other = Open(root, "small\\a");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(ReadAll(other), "a\n");
    other->Close(other);
    root->Close(root);
  }
}

// ---- Encrypted inodes -----------------------------------------------------------

TEST_F(VolumeKindsTest, EncryptedInodesAreListedButNotOpened) {
  testimg::ImageSpec spec;
  spec.features = "encrypt";
  spec.sizeKiB = 8192;
  std::string path = testimg::MakeImageFile(spec, [](const std::string &root) {
    testimg::WriteFile(root + "/plain.txt", "plain\n");
    testimg::WriteFile(root + "/secret.bin", "ciphertext");
    testimg::WriteFile(root + "/vault/inside", "hidden");
    testimg::WriteFile(root + "/open/file", "readable");
  });
  for (const char *name : {"/secret.bin", "/vault"}) {
    std::string flags = testimg::Debugfs(path, std::string("stat ") + name);
    size_t at = flags.find("Flags: 0x");
    ASSERT_NE(at, std::string::npos);
    unsigned long value = std::stoul(flags.substr(at + 9), nullptr, 16) | 0x800;
    testimg::Debugfs(path, std::string("set_inode_field ") + name + " flags " + std::to_string(value),
                     true);
  }
  host::Disk *disk = Mount(testimg::ReadWholeFile(path));
  EFI_FILE_PROTOCOL *root = OpenRoot(disk);
  ASSERT_NE(root, nullptr);

  std::vector<std::string> names = List(root);
  for (const char *name : {"secret.bin", "vault", "plain.txt", "open"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  for (const char *denied : {"secret.bin", "vault", "vault\\inside", "vault\\..\\vault",
                             "open\\..\\vault\\"}) {
    SCOPED_TRACE(denied);
    EFI_FILE_PROTOCOL *handle = nullptr;
    EXPECT_EQ(StatusName(TryOpen(root, Wide(denied), &handle)), StatusName(EFI_ACCESS_DENIED));
    EXPECT_EQ(handle, nullptr);
  }
  ExpectFiles(root, {{"plain.txt", "plain\n"}, {"open/file", "readable"}});
  root->Close(root);
}

// ---- Above 4 GiB and above 2^32 blocks --------------------------------------------

// Sizes, positions and bytes past 2^32 bytes, block-mapped (the
// triple-indirect range) and extent-mapped.
TEST_F(VolumeKindsTest, FilesAbove4GiB) {
  const uint64_t size = (5ULL << 30) + 12345;
  const std::map<uint64_t, std::string> islands = {
      {0, "head"},
      {(4ULL << 30) - 3, testimg::PatternBytes(4096, 1)},
      {size - 5000, testimg::PatternBytes(5000, 2)}};
  for (const char *type : {"ext2", "ext4"}) {
    SCOPED_TRACE(type);
    testimg::ImageSpec spec;
    spec.fsType = type;
    spec.sizeKiB = 16384;
    std::vector<UINT8> image = testimg::MakeImage(spec, [&](const std::string &root) {
      testimg::WriteSparseFile(root + "/huge.bin", size, islands);
    });
    host::Disk *disk = Mount(std::move(image));
    EFI_FILE_PROTOCOL *root = OpenRoot(disk);
    ASSERT_NE(root, nullptr);
    EFI_FILE_PROTOCOL *file = Open(root, "huge.bin");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(InfoFileSize(FileInfo(file)), size);
    // Each island with a byte of zeros around it (none past the end).
    for (const auto &[at, bytes] : islands) {
      SCOPED_TRACE(at);
      UINT64 from = at > 0 ? at - 1 : 0;
      std::string want = std::string(at - from, '\0') + bytes;
      if (at + bytes.size() < size) {
        want += '\0';
      }
      ASSERT_EQ(file->SetPosition(file, from), EFI_SUCCESS);
      // One byte more than the island asks for: the end of the file stops it.
      std::string got(want.size() + 1, '\xEE');
      UINTN count = got.size();
      ASSERT_EQ(file->Read(file, &count, got.data()), EFI_SUCCESS);
      EXPECT_EQ(count, std::min<UINT64>(got.size(), size - from));
      EXPECT_TRUE(got.substr(0, want.size()) == want) << "at " << from;
    }
    ASSERT_EQ(file->SetPosition(file, kAllOnes), EFI_SUCCESS);
    UINT64 position = 0;
    file->GetPosition(file, &position);
    EXPECT_EQ(position, size);
    file->Close(file);
    root->Close(root);
  }
}

// A 64bit volume of more than 2^32 blocks on a sparse disk: a small real
// volume whose inode table and one file's data are moved past block 2^32,
// with the descriptor's and the extent's high halves pointing at them.
TEST_F(VolumeKindsTest, VolumesAbove2To32Blocks) {
  testimg::ImageSpec spec;
  spec.features = "64bit,^flex_bg,^metadata_csum";  // the patched structures carry no checksums
  spec.sizeKiB = 8192;
  const std::string data = testimg::PatternBytes(3 * 4096 + 100, 3);
  std::string path = testimg::MakeImageFile(spec, [&](const std::string &root) {
    testimg::WriteFile(root + "/far.bin", data);
    testimg::WriteFile(root + "/near.txt", "near\n");
  });
  const uint64_t fileInode = testimg::InodeOffset(path, testimg::InodeNumber(path, "/far.bin"));
  std::vector<UINT8> image = testimg::ReadWholeFile(path);
  const uint64_t block = 4096;
  const uint64_t blocks = (1ULL << 32) + 2048;
  const uint64_t farTable = (1ULL << 32) + 100;
  const uint64_t farData = (1ULL << 32) + 1000;

  // The file's single extent: ee_start_hi = 1, ee_start_lo = 1000.
  const uint64_t extent = fileInode + 40 + 12;
  ASSERT_EQ(testimg::GetLe16(image, fileInode + 40), 0xF30A);
  ASSERT_EQ(testimg::GetLe16(image, fileInode + 40 + 2), 1);
  uint64_t dataStart = testimg::GetLe32(image, extent + 8);
  std::vector<UINT8> dataBytes(image.begin() + dataStart * block,
                               image.begin() + (dataStart + 4) * block);
  testimg::PutLe16(image, extent + 6, 1);
  testimg::PutLe32(image, extent + 8, 1000);

  // Group 0's inode table, moved past 2^32 blocks (after patching the file's
  // inode, which lives in it).
  const uint64_t descriptor = block;  // the first descriptor block
  uint64_t table = testimg::GetLe32(image, descriptor + 8);
  uint32_t tableBlocks = testimg::GetLe32(image, 1024 + EXT_S_INODES_PER_GROUP) *
                         testimg::GetLe16(image, 1024 + EXT_S_INODE_SIZE) / block;
  std::vector<UINT8> tableBytes(image.begin() + table * block,
                                image.begin() + (table + tableBlocks) * block);
  testimg::PutLe32(image, descriptor + 8, (uint32_t)farTable);
  testimg::PutLe32(image, descriptor + 0x28, (uint32_t)(farTable >> 32));
  std::fill(image.begin() + table * block, image.begin() + (table + tableBlocks) * block, 0);

  testimg::PutLe32(image, 1024 + EXT_S_BLOCKS_COUNT, (uint32_t)blocks);
  testimg::PutLe32(image, 1024 + EXT_S_BLOCKS_COUNT_HI, (uint32_t)(blocks >> 32));
  std::map<UINT64, std::vector<UINT8>> pieces;
  pieces[0] = image;
  pieces[farTable * block] = tableBytes;
  pieces[farData * block] = dataBytes;
  host::Disk *disk = host::AddSparseDisk(blocks * block, std::move(pieces));
  ASSERT_NE(disk, nullptr);
  disks_.push_back(disk);
  ASSERT_EQ(host::BootServices()->ConnectController(disk->Handle(), nullptr, nullptr, 0),
            EFI_SUCCESS);
  EFI_FILE_PROTOCOL *root = OpenRoot(disk);
  ASSERT_NE(root, nullptr);
  ExpectFiles(root, {{"far.bin", data}, {"near.txt", "near\n"}});

  std::vector<UINT8> info(512);
  UINTN size = info.size();
  ASSERT_EQ(root->GetInfo(root, &gEfiFileSystemInfoGuid, &size, info.data()), EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<EFI_FILE_SYSTEM_INFO *>(info.data())->VolumeSize, blocks * block);
  root->Close(root);
}

// ---- bigalloc -----------------------------------------------------------------

TEST_F(VolumeKindsTest, BigallocVolumesReadAndList) {
  std::map<std::string, std::string> files;
  for (size_t size : {1, 4095, 4097, 16384, 16385, 100000}) {
    files["data/f-" + std::to_string(size)] = testimg::PatternBytes(size, (uint32_t)size);
  }
  for (int i = 0; i < 150; i++) {
    files["many/entry-" + std::to_string(i)] = std::to_string(i);
  }
  testimg::ImageSpec spec;
  spec.features = "bigalloc";
  spec.sizeKiB = 32768;
  spec.extraArgs = {"-C", "16384"};
  host::Disk *disk = Mount(testimg::MakeImage(spec, [&](const std::string &root) {
    for (const auto &[name, bytes] : files) {
      testimg::WriteFile(root + "/" + name, bytes);
    }
  }));
  EFI_FILE_PROTOCOL *root = OpenRoot(disk);
  ASSERT_NE(root, nullptr);
  ExpectFiles(root, files);
  EFI_FILE_PROTOCOL *many = Open(root, "many");
  EXPECT_EQ(List(many).size(), 152u);
  many->Close(many);
  root->Close(root);
}

}  // namespace
