// The inode's own type decides what a node is: a root that is no directory
// makes the volume corrupted, and an entry whose type disagrees with its
// inode is listed and opened as the inode says (or not at all when the inode
// is neither a file nor a directory).
#include "crafted_directories.h"
#include "driver_fixture.h"
#include "ext_image.h"

namespace {

constexpr uint16_t kRegular = 0100644;
constexpr uint16_t kDirectory = 0040755;
constexpr uint16_t kSocket = 0140644;  // carries the directory bit among its type bits
constexpr uint16_t kSymlink = 0120777;

std::string MakeTree() {
  return testimg::MakeImageFile({}, [](const std::string &root) {
    testimg::WriteFile(root + "/file", "data");
    testimg::WriteFile(root + "/dir/inner", "in");
    testimg::WriteFile(root + "/other", "o");
  });
}

// Offset in the image of the entry called `name` in the directory's first block.
uint64_t EntryOffset(const std::vector<uint8_t> &image, const std::string &imagePath,
                     const std::string &directory, const std::string &name) {
  uint64_t start = testimg::DataBlocks(imagePath, directory).at(0) * 4096;
  for (uint64_t at = start; at < start + 4096;) {
    uint16_t recLen = testimg::GetLe16(image, at + 4);
    if (std::string((const char *)&image[at + 8], image[at + 6]) == name) {
      return at;
    }
    if (recLen == 0) {
      break;
    }
    at += recLen;
  }
  throw std::runtime_error("no entry " + name);
}

void SetMode(std::vector<uint8_t> &image, const std::string &imagePath, uint32_t inode,
             uint16_t mode) {
  testimg::PutLe16(image, testimg::InodeOffset(imagePath, inode) + EXT_I_MODE, mode);
  testimg::SealInode(image, imagePath, inode);
}

class RootTypeTest : public DriverTest, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(RootTypeTest, RootThatIsNoDirectoryMakesTheVolumeCorrupted) {
  std::string imagePath = MakeTree();
  std::vector<uint8_t> image = testimg::ReadWholeFile(imagePath);
  SetMode(image, imagePath, EXT_ROOT_INODE, GetParam());
  host::Disk *disk = Mount(image);
  EXT_VOLUME *volume = VolumeOf(disk);
  ASSERT_NE(volume, nullptr);
  for (int attempt = 0; attempt < 2; attempt++) {
    EFI_FILE_PROTOCOL *root = nullptr;
    EXPECT_EQ(StatusName(volume->OpenVolume((EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *)volume, &root)),
              StatusName(EFI_VOLUME_CORRUPTED));
    EXPECT_EQ(root, nullptr);
    EXPECT_EQ(volume->RootNode, nullptr);
    EXPECT_EQ(volume->OpenHandles.Count, 0u);
  }
  UnloadAndExpectNoLeak();
}

INSTANTIATE_TEST_SUITE_P(RootModes, RootTypeTest,
                         ::testing::Values(kRegular, kSocket, kSymlink, uint16_t{0}),
                         [](const ::testing::TestParamInfo<uint16_t> &info) {
                           return "mode" + std::to_string(info.param);
                         });

struct Listed {
  std::string name;
  bool directory;
  bool operator==(const Listed &other) const {
    return name == other.name && directory == other.directory;
  }
};
void PrintTo(const Listed &entry, std::ostream *os) {
  *os << entry.name << (entry.directory ? "/" : "");
}

bool IsDirectory(const std::vector<UINT8> &info) {
  return (((const EFI_FILE_INFO *)info.data())->Attribute & EFI_FILE_DIRECTORY) != 0;
}

// "dir" is entered as a regular file, "file" as a directory, and the inode of
// "other" (entered as a regular file) is made a socket.
TEST_F(DriverTest, EntryTypesThatContradictTheInodeFollowTheInode) {
  std::string imagePath = MakeTree();
  std::vector<uint8_t> image = testimg::ReadWholeFile(imagePath);
  image[EntryOffset(image, imagePath, "/", "dir") + EXT_DIRENT_FILE_TYPE] = EXT_FT_REG_FILE;
  image[EntryOffset(image, imagePath, "/", "file") + EXT_DIRENT_FILE_TYPE] = EXT_FT_DIR;
  testimg::SealDirectoryBlock(image, imagePath, EXT_ROOT_INODE,
                              testimg::DataBlocks(imagePath, "/").at(0) * 4096, 4096);
  SetMode(image, imagePath, testimg::InodeNumber(imagePath, "/other"), kSocket);
  host::Disk *disk = Mount(image);
  EFI_FILE_PROTOCOL *root = OpenRoot(disk);
  ASSERT_NE(root, nullptr);

  // The listing: each entry with the inode's type, the socket left out.
  std::vector<Listed> listed;
  std::vector<UINT8> buffer(1024);
  for (;;) {
    UINTN size = buffer.size();
    ASSERT_EQ(root->Read(root, &size, buffer.data()), EFI_SUCCESS);
    if (size == 0) {
      break;
    }
    listed.push_back({Narrow(((EFI_FILE_INFO *)buffer.data())->FileName), IsDirectory(buffer)});
  }
  EXPECT_EQ(listed, (std::vector<Listed>{{".", true},
                                         {"..", true},
                                         {"lost+found", true},
                                         {"dir", true},
                                         {"file", false}}));

  // Open agrees with the listing.
  EFI_FILE_PROTOCOL *dir = Open(root, "dir");
  ASSERT_NE(dir, nullptr);
  EXPECT_TRUE(IsDirectory(FileInfo(dir)));
  EXPECT_EQ(List(dir), (std::vector<std::string>{".", "..", "inner"}));
  EFI_FILE_PROTOCOL *inner = Open(root, "dir\\inner");
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(ReadAll(inner), "in");

  EFI_FILE_PROTOCOL *file = Open(root, "file");
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(IsDirectory(FileInfo(file)));
  EXPECT_EQ(ReadAll(file), "data");
  EFI_FILE_PROTOCOL *none = nullptr;
  EXPECT_EQ(StatusName(TryOpen(root, u"file\\inner", &none)), StatusName(EFI_NOT_FOUND));
  EXPECT_EQ(StatusName(TryOpen(root, u"other", &none)), StatusName(EFI_NOT_FOUND));

  for (EFI_FILE_PROTOCOL *handle : {inner, file, dir, root}) {
    handle->Close(handle);
  }
  UnloadAndExpectNoLeak();
}

}  // namespace
