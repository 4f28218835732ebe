// Whole-path checks on real mke2fs volumes: mount, list, open and read.
#include "driver_fixture.h"
#include "ext_image.h"

namespace {

// The name becomes the test's suffix through the naming lambda at the instantiation.
struct VolumeCase {
  const char *name;
  testimg::ImageSpec spec;
};

class EndToEndTest : public DriverTest, public ::testing::WithParamInterface<VolumeCase> {};

// Three files are written: a one-line file, a 300000-byte pattern spanning many blocks, and an
// empty file in a subfolder.
TEST_P(EndToEndTest, ListsAndReadsEveryFileExactly) {
  const std::string small = "hello, ext\n";
  const std::string big = testimg::PatternBytes(300000, 7);
  std::vector<UINT8> image = testimg::MakeImage(GetParam().spec, [&](const std::string &root) {
    testimg::WriteFile(root + "/hello.txt", small);
    testimg::WriteFile(root + "/docs/big.bin", big);
    testimg::WriteFile(root + "/docs/empty", "");
  });
  host::Disk *disk = Mount(image);
  EFI_FILE_PROTOCOL *root = OpenRoot(disk);
  ASSERT_NE(root, nullptr);

  std::vector<std::string> names = List(root);
  EXPECT_NE(std::find(names.begin(), names.end(), "hello.txt"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "docs"), names.end());
  // The root listing must include ".", not only the created entries.
  EXPECT_NE(std::find(names.begin(), names.end(), "."), names.end());

  // The opens use three path forms: a bare name, an absolute path with a leading backslash, and a
  // relative path with a separator. Each is resolved from the root handle.
  EFI_FILE_PROTOCOL *hello = Open(root, "hello.txt");
  ASSERT_NE(hello, nullptr);
  EXPECT_EQ(ReadAll(hello), small);
  EXPECT_EQ(hello->Close(hello), EFI_SUCCESS);

  // The chunks are one byte, an odd size that divides no block size, one 4 KiB page, and one read
  // spanning many blocks. Reopening the file for each chunk size makes every pass start at offset
  // 0.
  for (size_t chunk : {1u, 511u, 4096u, 70000u}) {
    EFI_FILE_PROTOCOL *file = Open(root, "\\docs\\big.bin");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(ReadAll(file, chunk), big) << "chunk " << chunk;
    file->Close(file);
  }
  EFI_FILE_PROTOCOL *empty = Open(root, "docs\\empty");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(ReadAll(empty), "");
  empty->Close(empty);
  root->Close(root);
  // Every handle is closed first, so any allocation still held by the driver counts as a leak.
  UnloadAndExpectNoLeak();
}

// Every case uses an 8 MiB volume, and the features string goes to mke2fs.
testimg::ImageSpec Spec(const char *type, uint32_t block, const char *features = "",
                        uint32_t inodeSize = 0) {
  testimg::ImageSpec spec;
  spec.fsType = type;
  spec.blockSize = block;
  spec.features = features;
  spec.inodeSize = inodeSize;
  spec.sizeKiB = 8192;
  return spec;
}

// The volumes cover ext2, ext3 and ext4, block sizes from 1 KiB to 8 KiB, ext4 with "^64bit"
// (64bit disabled), and ext4 with 128-byte inodes.
INSTANTIATE_TEST_SUITE_P(
    Volumes, EndToEndTest,
    ::testing::Values(VolumeCase{"ext2_1k", Spec("ext2", 1024)},
                      VolumeCase{"ext2_4k", Spec("ext2", 4096)},
                      VolumeCase{"ext3_2k", Spec("ext3", 2048)},
                      VolumeCase{"ext4_4k_64bit", Spec("ext4", 4096)},
                      VolumeCase{"ext4_1k_no64bit", Spec("ext4", 1024, "^64bit")},
                      VolumeCase{"ext4_128_inodes", Spec("ext4", 4096, "", 128)},
                      VolumeCase{"ext4_8k", Spec("ext4", 8192)}),
    [](const ::testing::TestParamInfo<VolumeCase> &info) { return info.param.name; });

}  // namespace
