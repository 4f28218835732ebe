// Directories on real volumes: listings against debugfs and the source folder,
// enumeration with Read, cache trimming, media changes during a load, and
// damaged directory blocks.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "driver_fixture.h"
#include "ext_image.h"

namespace {
using ::Show;

using testimg::GetLe32;
using testimg::PutLe16;
using testimg::PutLe32;

namespace fs = std::filesystem;

// Name bytes as the driver shows them: each byte sign-extended to one unit.
std::u16string Units(const std::string &bytes) {
  std::u16string units;
  for (char c : bytes) {
    units.push_back((char16_t)(int16_t)(int8_t)c);
  }
  return units;
}

std::string Show(const std::vector<std::u16string> &names) {
  std::string text;
  for (const std::u16string &name : names) {
    text += (text.empty() ? "" : ", ") + Show(name);
  }
  return "[" + text + "]";
}

// One entry as debugfs "ls -p" prints it.
struct DiskEntry {
  uint32_t inode;
  uint32_t mode;
  std::string name;
};

std::vector<DiskEntry> DebugfsList(const std::string &image, const std::string &path) {
  std::vector<DiskEntry> entries;
  std::istringstream lines(testimg::Debugfs(image, "ls -p " + path));
  std::string line;
  while (std::getline(lines, line)) {
    // "/inode/mode/uid/gid/name/size/"
    if (line.empty() || line[0] != '/') {
      continue;
    }
    std::vector<std::string> fields;
    std::string field;
    std::istringstream parts(line.substr(1));
    while (std::getline(parts, field, '/')) {
      fields.push_back(field);
    }
    if (fields.size() < 5) {
      continue;
    }
    entries.push_back({(uint32_t)std::stoul(fields[0]), (uint32_t)std::stoul(fields[1], nullptr, 8),
                       fields[4]});
  }
  return entries;
}

bool IsFileOrDirectory(uint32_t mode) {
  return (mode & 0170000) == 0100000 || (mode & 0170000) == 0040000;
}

// The names debugfs shows for a directory that the driver should list: regular
// files and directories, in on-disk order.
std::vector<std::u16string> VisibleOnDisk(const std::string &image, const std::string &path) {
  std::vector<std::u16string> names;
  for (const DiskEntry &entry : DebugfsList(image, path)) {
    if (IsFileOrDirectory(entry.mode)) {
      names.push_back(Units(entry.name));
    }
  }
  return names;
}

std::u16string InfoName(const UINT8 *info) {
  return std::u16string((const char16_t *)(info + SIZE_OF_EFI_FILE_INFO));
}

// Wide path with backslashes from a slash-separated relative path.
std::u16string DriverPath(const std::string &relative) {
  std::u16string path = Units(relative);
  std::replace(path.begin(), path.end(), u'/', u'\\');
  return path;
}

// A directory block of an image, entry by entry.
struct RawEntry {
  size_t offset;  // within the image
  uint32_t inode;
  uint16_t recLen;
  uint8_t nameLen;
  std::string name;
};

std::vector<RawEntry> ParseBlock(const std::vector<UINT8> &image, size_t start, size_t size) {
  std::vector<RawEntry> entries;
  size_t offset = start;
  while (offset + 8 <= start + size) {
    RawEntry entry;
    entry.offset = offset;
    entry.inode = GetLe32(image, offset);
    entry.recLen = (uint16_t)(image[offset + 4] | image[offset + 5] << 8);
    entry.nameLen = image[offset + 6];
    entry.name.assign((const char *)&image[offset + 8], entry.nameLen);
    if (entry.recLen == 0) {
      break;
    }
    entries.push_back(entry);
    offset += entry.recLen;
  }
  return entries;
}

// The data blocks of a file or directory, from debugfs "blocks".
std::vector<uint64_t> Blocks(const std::string &image, const std::string &path) {
  std::istringstream lines(testimg::Debugfs(image, "blocks " + path));
  std::string line;
  std::vector<uint64_t> blocks;
  while (std::getline(lines, line)) {
    if (!line.empty() && isdigit((unsigned char)line[0])) {
      std::istringstream numbers(line);
      for (uint64_t block; numbers >> block;) {
        blocks.push_back(block);
      }
    }
  }
  return blocks;
}

uint64_t FirstBlock(const std::string &image, const std::string &path) {
  std::vector<uint64_t> blocks = Blocks(image, path);
  if (blocks.empty()) {
    ADD_FAILURE() << "no blocks for " << path;
    return 0;
  }
  return blocks[0];
}

// Many small files at once (WriteFile runs a shell per file).
void WriteFiles(const std::string &dir, const std::string &prefix, int count,
                const std::string &bytes) {
  fs::create_directories(dir);
  for (int i = 0; i < count; i++) {
    std::ofstream(dir + "/" + prefix + std::to_string(i), std::ios::binary) << bytes;
  }
}

class DirectoryTest : public DriverTest {
 protected:
  // Every entry a directory handle enumerates, as whole records.
  std::vector<std::vector<UINT8>> Records(EFI_FILE_PROTOCOL *directory) {
    std::vector<std::vector<UINT8>> records;
    for (;;) {
      UINTN size = 0;
      EFI_STATUS status = directory->Read(directory, &size, nullptr);
      if (status == EFI_SUCCESS && size == 0) {
        break;
      }
      if (status != EFI_BUFFER_TOO_SMALL) {
        ADD_FAILURE() << "sizing read: " << StatusName(status);
        break;
      }
      std::vector<UINT8> record(size);
      status = directory->Read(directory, &size, record.data());
      if (status != EFI_SUCCESS) {
        ADD_FAILURE() << "read: " << StatusName(status);
        break;
      }
      records.push_back(record);
    }
    return records;
  }

  std::vector<std::u16string> Names(EFI_FILE_PROTOCOL *directory) {
    std::vector<std::u16string> names;
    for (const std::vector<UINT8> &record : Records(directory)) {
      names.push_back(InfoName(record.data()));
    }
    return names;
  }

  // The next entry's name, or empty at the end.
  std::u16string NextName(EFI_FILE_PROTOCOL *directory) {
    std::vector<UINT8> buffer(1024);
    UINTN size = buffer.size();
    EXPECT_EQ(StatusName(directory->Read(directory, &size, buffer.data())),
              StatusName(EFI_SUCCESS));
    return size == 0 ? std::u16string() : InfoName(buffer.data());
  }

  EFI_FILE_PROTOCOL *OpenWide(EFI_FILE_PROTOCOL *from, const std::u16string &path) {
    EFI_FILE_PROTOCOL *file = nullptr;
    EXPECT_EQ(StatusName(TryOpen(from, path, &file)), StatusName(EFI_SUCCESS)) << Show(path);
    return file;
  }

  static EXT_FILE_HANDLE *HandleOf(EFI_FILE_PROTOCOL *file) { return (EXT_FILE_HANDLE *)file; }
};

// ---- Listings -------------------------------------------------------------------

TEST_F(DirectoryTest, ListsEveryDirectoryAsOnDiskWithOnlyFilesAndDirectories) {
  bool devices = false;
  std::string imagePath = testimg::MakeImageFile({}, [&](const std::string &root) {
    testimg::WriteFile(root + "/hello.txt", "hello\n");
    testimg::WriteFile(root + "/UPPER.TXT", "upper");
    testimg::WriteFile(root + "/with space", std::string(5000, 'w'));
    testimg::WriteFile(root + "/caf\xE9", "accent");
    testimg::WriteFile(root + "/docs/empty", "");
    testimg::WriteFile(root + "/docs/inner/deep.bin", testimg::PatternBytes(70000, 3));
    fs::create_directories(root + "/docs/void");
    ASSERT_EQ(symlink("hello.txt", (root + "/link").c_str()), 0);
    ASSERT_EQ(symlink("inner", (root + "/docs/dirlink").c_str()), 0);
    ASSERT_EQ(mkfifo((root + "/pipe").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo((root + "/docs/inner/fifo").c_str(), 0644), 0);
    devices = mknod((root + "/cdev").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0 &&
              mknod((root + "/docs/bdev").c_str(), S_IFBLK | 0644, makedev(7, 0)) == 0;
  });
  if (!devices) {
    std::cout << "[ INFO ] device nodes need root; listed without them\n";
  }
  // The image really holds the entries that must stay invisible.
  std::set<std::string> hidden;
  for (const char *dir : {"/", "/docs", "/docs/inner"}) {
    for (const DiskEntry &entry : DebugfsList(imagePath, dir)) {
      if (!IsFileOrDirectory(entry.mode)) {
        hidden.insert(entry.name);
      }
    }
  }
  std::set<std::string> wantHidden = {"link", "dirlink", "pipe", "fifo"};
  if (devices) {
    wantHidden.insert({"cdev", "bdev"});
  }
  EXPECT_EQ(hidden, wantHidden);

  std::string source = fs::path(imagePath).parent_path().string() + "/root";
  host::Disk *disk = Mount(testimg::ReadWholeFile(imagePath));
  EFI_FILE_PROTOCOL *root = OpenRoot(disk);
  ASSERT_NE(root, nullptr);

  std::vector<std::string> directories = {""};
  for (const auto &item : fs::recursive_directory_iterator(source)) {
    if (item.is_directory() && !item.is_symlink()) {
      directories.push_back(fs::relative(item.path(), source).string());
    }
  }
  EXPECT_EQ(directories.size(), 4u);
  for (const std::string &relative : directories) {
    SCOPED_TRACE("directory /" + relative);
    EFI_FILE_PROTOCOL *dir = relative.empty() ? root : OpenWide(root, DriverPath(relative));
    ASSERT_NE(dir, nullptr);
    std::vector<std::vector<UINT8>> records = Records(dir);
    std::vector<std::u16string> names;
    for (const std::vector<UINT8> &record : records) {
      names.push_back(InfoName(record.data()));
    }

    // Order and content as on disk.
    EXPECT_EQ(Show(names), Show(VisibleOnDisk(imagePath, "/" + relative)));

    // Content as in the source folder, each record describing its own file.
    std::set<std::u16string> expected = {u".", u".."};
    if (relative.empty()) {
      expected.insert(u"lost+found");
    }
    for (const auto &item : fs::directory_iterator(source + "/" + relative)) {
      fs::file_status status = fs::symlink_status(item.path());
      if (!fs::is_regular_file(status) && !fs::is_directory(status)) {
        continue;
      }
      std::u16string name = Units(item.path().filename().string());
      expected.insert(name);
      auto found = std::find(names.begin(), names.end(), name);
      if (found == names.end()) {
        continue;
      }
      const EFI_FILE_INFO *info = (const EFI_FILE_INFO *)records[found - names.begin()].data();
      EXPECT_EQ(info->Attribute & EFI_FILE_DIRECTORY,
                fs::is_directory(status) ? EFI_FILE_DIRECTORY : 0u)
          << Show(name);
      if (fs::is_regular_file(status)) {
        EXPECT_EQ(info->FileSize, fs::file_size(item.path())) << Show(name);
      }
    }
    EXPECT_EQ(std::set<std::u16string>(names.begin(), names.end()), expected);
    EXPECT_EQ(names.size(), expected.size()) << "no name twice";
    if (dir != root) {
      dir->Close(dir);
    }
  }

  // Byte 0xE9 widens by sign extension, and the name opens as listed.
  EXPECT_EQ(root->SetPosition(root, 0), EFI_SUCCESS);
  std::vector<std::u16string> rootNames = Names(root);
  EXPECT_NE(std::find(rootNames.begin(), rootNames.end(), u"caf\xFFE9"), rootNames.end());
  EXPECT_EQ(std::find(rootNames.begin(), rootNames.end(), u"caf\x00E9"), rootNames.end());
  EFI_FILE_PROTOCOL *accent = OpenWide(root, u"caf\xFFE9");
  ASSERT_NE(accent, nullptr);
  EXPECT_EQ(ReadAll(accent), "accent");
  accent->Close(accent);

  root->Close(root);
  UnloadAndExpectNoLeak();
}

// Without the filetype feature, byte 7 of an entry is the high byte of its
// name length: the type comes from the inode, and only regular files and
// directories are listed and opened.
TEST_F(DirectoryTest, VolumeWithoutFileTypesTakesTypesFromTheInodes) {
  testimg::ImageSpec layout;
  layout.fsType = "ext2";
  layout.blockSize = 1024;
  layout.features = "^filetype";
  host::Disk *disk = Mount(testimg::MakeImage(layout, [](const std::string &root) {
    testimg::WriteFile(root + "/file", "data");
    testimg::WriteFile(root + "/sub/inner", "more");
    ASSERT_EQ(symlink("file", (root + "/link").c_str()), 0);
    ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0644), 0);
  }));
  EFI_FILE_PROTOCOL *root = OpenRoot(disk);
  ASSERT_NE(root, nullptr);

  std::vector<std::string> names = List(root);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "file", "lost+found", "sub"}));

  EFI_FILE_PROTOCOL *file = Open(root, "file");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(ReadAll(file), "data");
  file->Close(file);
  EFI_FILE_PROTOCOL *inner = Open(root, "sub\\inner");
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(ReadAll(inner), "more");
  inner->Close(inner);
  for (const char16_t *hidden : {u"link", u"fifo"}) {
    EFI_FILE_PROTOCOL *none = nullptr;
    EXPECT_EQ(StatusName(TryOpen(root, hidden, &none)), StatusName(EFI_NOT_FOUND));
  }
  root->Close(root);
  UnloadAndExpectNoLeak();
}

// Hard links: three hundred entries naming two files, with a symbolic link
// among them that stays hidden. Each entry lists with its own inode's size and
// opens to it, also when the load's allocations fail one at a time: such a
// load answers EFI_OUT_OF_RESOURCES or lists all the same, and the next call
// loads the whole directory.
TEST_F(DirectoryTest, EntriesNamingTheSameInodesListAndOpenAsThatInode) {
  std::string imagePath = testimg::MakeImageFile({}, [](const std::string &root) {
    testimg::WriteFile(root + "/links/one", "1");
    testimg::WriteFile(root + "/links/three", "333");
    fs::create_directories(root + "/links/sub");
    for (int i = 0; i < 300; i++) {
      std::string target = root + (i % 3 == 0 ? "/links/three" : "/links/one");
      ASSERT_EQ(link(target.c_str(), (root + "/links/l" + std::to_string(i)).c_str()), 0);
    }
    ASSERT_EQ(symlink("one", (root + "/links/symbolic").c_str()), 0);
  });
  std::set<uint32_t> inodes;
  for (const DiskEntry &entry : DebugfsList(imagePath, "/links")) {
    inodes.insert(entry.inode);
  }
  ASSERT_EQ(inodes.size(), 6u) << "links, root, one, three, sub, symbolic";
  const std::vector<std::u16string> visible = VisibleOnDisk(imagePath, "/links");
  ASSERT_EQ(visible.size(), 305u);
  auto fileSize = [](const std::u16string &name) -> int {
    if (name == u"one" || name == u"three") {
      return name == u"one" ? 1 : 3;
    }
    if (name.size() < 2 || name[0] != u'l') {
      return -1;  // a directory
    }
    return std::stoi(std::string(name.begin() + 1, name.end())) % 3 == 0 ? 3 : 1;
  };
  const std::vector<UINT8> image = testimg::ReadWholeFile(imagePath);

  for (UINT64 n = 0;; n++) {
    SCOPED_TRACE(testing::Message() << "allocation " << n << " of the load fails");
    host::Disk *disk = Mount(image);
    EFI_FILE_PROTOCOL *root = OpenRoot(disk);
    ASSERT_NE(root, nullptr);
    EFI_FILE_PROTOCOL *dir = Open(root, "links");
    ASSERT_NE(dir, nullptr);
    UINT64 before = host::AllocationCount();
    host::FailAllocation(n);
    UINTN size = 0;
    EFI_STATUS status = dir->Read(dir, &size, nullptr);
    host::ClearAllocationFailures();
    UINT64 made = host::AllocationCount() - before;
    if (status != EFI_BUFFER_TOO_SMALL) {
      EXPECT_EQ(StatusName(status), StatusName(EFI_OUT_OF_RESOURCES));
    }

    std::vector<std::u16string> names;
    for (const std::vector<UINT8> &record : Records(dir)) {
      std::u16string name = InfoName(record.data());
      const EFI_FILE_INFO *info = (const EFI_FILE_INFO *)record.data();
      if (fileSize(name) >= 0) {
        EXPECT_EQ(info->FileSize, (UINT64)fileSize(name)) << Show(name);
      } else {
        EXPECT_NE(info->Attribute & EFI_FILE_DIRECTORY, 0u) << Show(name);
      }
      names.push_back(name);
    }
    EXPECT_EQ(Show(names), Show(visible));
    for (const auto &[name, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"l3", "333"}, {"l4", "1"}, {"three", "333"}, {"l299", "1"}}) {
      EFI_FILE_PROTOCOL *file = Open(dir, name);
      ASSERT_NE(file, nullptr);
      EXPECT_EQ(ReadAll(file), bytes) << name;
      file->Close(file);
    }
    EFI_FILE_PROTOCOL *file = nullptr;
    EXPECT_EQ(StatusName(TryOpen(dir, u"symbolic", &file)), StatusName(EFI_NOT_FOUND));
    dir->Close(dir);
    root->Close(root);
    if (HasFailure() || n > made) {
      break;
    }
  }
  UnloadAndExpectNoLeak();
}

// ---- Enumeration ------------------------------------------------------------------

TEST_F(DirectoryTest, ReadEnumeratesInOrderThenReportsTheEndUntilRestarted) {
  std::string imagePath = testimg::MakeImageFile({}, [](const std::string &root) {
    testimg::WriteFile(root + "/dir/zulu", "z");
    testimg::WriteFile(root + "/dir/alpha", "a");
  });
  std::vector<std::u16string> expected = VisibleOnDisk(imagePath, "/dir");
  ASSERT_EQ(expected.size(), 4u);
  host::Disk *disk = Mount(testimg::ReadWholeFile(imagePath));
  EFI_FILE_PROTOCOL *root = OpenRoot(disk);
  ASSERT_NE(root, nullptr);
  EFI_FILE_PROTOCOL *dir = Open(root, "dir");
  ASSERT_NE(dir, nullptr);

  EXPECT_EQ(Show(Names(dir)), Show(expected));
  for (int again = 0; again < 3; again++) {
    std::vector<UINT8> buffer(512, 0xCC);
    UINTN size = buffer.size();
    EXPECT_EQ(dir->Read(dir, &size, buffer.data()), EFI_SUCCESS);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(buffer, std::vector<UINT8>(512, 0xCC));
    size = 0;
    EXPECT_EQ(dir->Read(dir, &size, nullptr), EFI_SUCCESS) << "no entry left to size";
    EXPECT_EQ(size, 0u);
  }

  // Restart after the end and in the middle.
  EXPECT_EQ(dir->SetPosition(dir, 0), EFI_SUCCESS);
  EXPECT_EQ(Show(Names(dir)), Show(expected));
  EXPECT_EQ(dir->SetPosition(dir, 0), EFI_SUCCESS);
  EXPECT_EQ(Show(NextName(dir)), Show(expected[0]));
  EXPECT_EQ(Show(NextName(dir)), Show(expected[1]));
  EXPECT_EQ(dir->SetPosition(dir, 0), EFI_SUCCESS);

  // A zero-size Read only sizes the next entry; the sized Read returns it.
  UINTN size = 0;
  EXPECT_EQ(dir->Read(dir, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, SIZE_OF_EFI_FILE_INFO + 2 * expected[0].size() + 2);
  std::vector<UINT8> record(size);
  EXPECT_EQ(dir->Read(dir, &size, record.data()), EFI_SUCCESS);
  EXPECT_EQ(Show(InfoName(record.data())), Show(expected[0]));
  EXPECT_EQ(Show(NextName(dir)), Show(expected[1]));

  dir->Close(dir);
  root->Close(root);
  UnloadAndExpectNoLeak();
}

// ---- Trimming with real directories -------------------------------------------------

// big1 and big2: 150 files each (152 entries); huge: 250 files (252 entries);
// small: 3 files (5 entries). The root holds 7 entries.
class TrimmingTest : public DirectoryTest {
 protected:
  void SetUp() override {
    DirectoryTest::SetUp();
    imagePath_ = testimg::MakeImageFile(Layout(), [](const std::string &root) {
      WriteFiles(root + "/big1", "one_", 150, "1");
      WriteFiles(root + "/big2", "two_", 150, "2");
      WriteFiles(root + "/huge", "entry_with_a_longer_name_", 250, "h");
      WriteFiles(root + "/small", "s", 3, "s");
    });
    disk_ = Mount(testimg::ReadWholeFile(imagePath_));
    volume_ = VolumeOf(disk_);
    root_ = OpenRoot(disk_);
    ASSERT_NE(root_, nullptr);
  }

  static testimg::ImageSpec Layout() {
    testimg::ImageSpec layout;
    layout.blockSize = 1024;  // several blocks per big directory
    layout.sizeKiB = 8192;
    return layout;
  }

  std::string imagePath_;
  host::Disk *disk_ = nullptr;
  EXT_VOLUME *volume_ = nullptr;
  EFI_FILE_PROTOCOL *root_ = nullptr;
};

TEST_F(TrimmingTest, LoadPastThresholdPurgesEveryDirectoryOffItsPathFirst) {
  std::vector<std::u16string> big1 = VisibleOnDisk(imagePath_, "/big1");
  ASSERT_EQ(big1.size(), 152u);
  EFI_FILE_PROTOCOL *one = Open(root_, "big1");
  EFI_FILE_PROTOCOL *two = Open(root_, "big2");
  EFI_FILE_PROTOCOL *small = Open(root_, "small");
  ASSERT_TRUE(one && two && small);
  EXPECT_EQ(volume_->CachedEntryCount, 7u);

  // Enumerate big1 part of the way: 159 cached, no trim yet.
  std::vector<std::u16string> seen;
  for (int i = 0; i < 3; i++) {
    seen.push_back(NextName(one));
  }
  EXPECT_EQ(volume_->CachedEntryCount, 159u);
  EXPECT_EQ(Names(two).size(), 152u);
  EXPECT_EQ(volume_->CachedEntryCount, 311u) << "159 were cached: big2 loads without a trim";

  // 311 > 200: loading small drops everything else first, except the root
  // it hangs from.
  EXPECT_EQ(Names(small).size(), 5u);
  EXPECT_EQ(volume_->CachedEntryCount, 7u + 5u);

  // big1's enumeration goes on where it was after the reload.
  for (std::u16string name = NextName(one); !name.empty(); name = NextName(one)) {
    seen.push_back(name);
  }
  EXPECT_EQ(Show(seen), Show(big1));
  EXPECT_EQ(volume_->CachedEntryCount, 7u + 5u + 152u);

  small->Close(small);
  two->Close(two);
  one->Close(one);
  root_->Close(root_);
  UnloadAndExpectNoLeak();
}

TEST_F(TrimmingTest, DirectoryAboveThresholdIsListedWhole) {
  EFI_FILE_PROTOCOL *huge = Open(root_, "huge");
  ASSERT_NE(huge, nullptr);
  std::vector<std::u16string> expected = VisibleOnDisk(imagePath_, "/huge");
  ASSERT_EQ(expected.size(), 252u);
  EXPECT_EQ(Show(Names(huge)), Show(expected));
  EXPECT_EQ(volume_->CachedEntryCount, 7u + 252u);
  EXPECT_EQ(huge->SetPosition(huge, 0), EFI_SUCCESS);
  EXPECT_EQ(Names(huge).size(), 252u);

  // Every entry is found by name too.
  for (size_t i = 2; i < expected.size(); i += 50) {
    EFI_FILE_PROTOCOL *file = nullptr;
    EXPECT_EQ(TryOpen(huge, expected[i], &file), EFI_SUCCESS) << Show(expected[i]);
    if (file != nullptr) {
      EXPECT_EQ(ReadAll(file), "h");
      file->Close(file);
    }
  }
  huge->Close(huge);
  root_->Close(root_);
  UnloadAndExpectNoLeak();
}

struct NodeTrimCase {
  int filesOpened;
  UINT64 nodesAfter;
};

class NodeTrimTest : public TrimmingTest, public ::testing::WithParamInterface<NodeTrimCase> {};

// Files of big1 opened and closed one by one leave idle leaf nodes; once big2
// pushes the cache past 200 entries, a close releases them when more than 32
// nodes exist, and purges every directory but the closed file's own and the
// root above it.
TEST_P(NodeTrimTest, CloseReleasesIdleLeavesOnlyPastThirtyTwoNodes) {
  EFI_FILE_PROTOCOL *one = Open(root_, "big1");
  ASSERT_NE(one, nullptr);
  std::vector<std::u16string> names = Names(one);
  ASSERT_EQ(names.size(), 152u);
  for (int i = 0; i < GetParam().filesOpened; i++) {
    EFI_FILE_PROTOCOL *file = OpenWide(one, names[2 + i]);
    ASSERT_NE(file, nullptr);
    file->Close(file);
  }
  EXPECT_EQ(volume_->CachedEntryCount, 159u) << "no trim below 200 entries";
  EXPECT_EQ(volume_->Nodes.Count, 2u + GetParam().filesOpened);

  EFI_FILE_PROTOCOL *two = Open(root_, "big2");
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(Names(two).size(), 152u);
  EXPECT_EQ(volume_->CachedEntryCount, 311u);

  // Reopening an existing file node adds no node; its close trims.
  EFI_FILE_PROTOCOL *first = OpenWide(one, names[2]);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(volume_->Nodes.Count, 3u + GetParam().filesOpened);
  first->Close(first);
  EXPECT_EQ(volume_->Nodes.Count, GetParam().nodesAfter);
  EXPECT_EQ(volume_->CachedEntryCount, 7u + 152u) << "only big1's and the root's entries stay";

  // The purged directory lists whole again.
  EXPECT_EQ(two->SetPosition(two, 0), EFI_SUCCESS);
  EXPECT_EQ(Show(Names(two)), Show(VisibleOnDisk(imagePath_, "/big2")));

  two->Close(two);
  one->Close(one);
  root_->Close(root_);
  UnloadAndExpectNoLeak();
}

// 29 files: root, big1, the files and big2 make 32 nodes, and none goes. 30
// files: 33 nodes; every idle leaf but the one being closed goes, leaving
// root, big1, big2 and that file.
INSTANTIATE_TEST_SUITE_P(Thresholds, NodeTrimTest,
                         ::testing::Values(NodeTrimCase{29, 32}, NodeTrimCase{30, 4},
                                           NodeTrimCase{40, 4}),
                         [](const ::testing::TestParamInfo<NodeTrimCase> &info) {
                           return "files" + std::to_string(info.param.filesOpened);
                         });

// ---- Media change in the middle of a directory load ------------------------------------

enum class MediaOp { LookupDataRead, LookupInodeRead, DirectoryRead, RootFileInfo, RootLabel };

struct MediaCase {
  const char *name;
  MediaOp op;
  EFI_STATUS expected;
};

class MediaChangeTest : public DirectoryTest, public ::testing::WithParamInterface<MediaCase> {
 protected:
  // Runs the case's operation on a fresh root of disk; failAt > 0 makes that
  // read (counted from the operation's start) answer EFI_MEDIA_CHANGED.
  EFI_STATUS RunOp(host::Disk *disk, UINT64 failAt, std::vector<EFI_FILE_PROTOCOL *> *handles) {
    EFI_FILE_PROTOCOL *root = OpenRoot(disk);
    handles->push_back(root);
    MediaOp op = GetParam().op;
    EFI_FILE_PROTOCOL *target = root;
    if (op == MediaOp::DirectoryRead) {
      target = Open(root, "dir");
      handles->push_back(target);
    }
    disk->ClearReads();
    if (failAt != 0) {
      disk->FailRead(failAt, EFI_MEDIA_CHANGED);
    }
    std::vector<UINT8> buffer(1024, 0xCC);
    UINTN size = buffer.size();
    switch (op) {
      case MediaOp::LookupDataRead:
      case MediaOp::LookupInodeRead: {
        EFI_FILE_PROTOCOL *file = nullptr;
        EFI_STATUS status = TryOpen(root, u"dir\\f07", &file);
        if (file != nullptr) {
          handles->push_back(file);
        }
        return status;
      }
      case MediaOp::DirectoryRead:
        return target->Read(target, &size, buffer.data());
      case MediaOp::RootFileInfo:
        return root->GetInfo(root, &gEfiFileInfoGuid, &size, buffer.data());
      case MediaOp::RootLabel:
        return root->GetInfo(root, &gEfiFileSystemVolumeLabelInfoIdGuid, &size, buffer.data());
    }
    return EFI_ABORTED;
  }
};

TEST_P(MediaChangeTest, AnswersTheMediaStatusDetachesHandlesAndLeaksNothing) {
  testimg::ImageSpec layout;
  layout.blockSize = 1024;  // four inodes per table block: the entries' inodes need reads
  std::string imagePath = testimg::MakeImageFile(layout, [](const std::string &root) {
    for (int i = 0; i < 12; i++) {
      char name[8];
      snprintf(name, sizeof(name), "f%02d", i);
      testimg::WriteFile(root + "/dir/" + name, name);
    }
  });
  std::vector<UINT8> image = testimg::ReadWholeFile(imagePath);
  uint64_t rootBlock = FirstBlock(imagePath, "/") * 1024;
  uint64_t dirBlock = FirstBlock(imagePath, "/dir") * 1024;

  // A twin disk shows which read of the operation to fail.
  host::Disk *twin = Mount(image);
  std::vector<EFI_FILE_PROTOCOL *> twinHandles;
  ASSERT_EQ(StatusName(RunOp(twin, 0, &twinHandles)), StatusName(EFI_SUCCESS));
  const std::vector<host::ReadRecord> &reads = twin->Reads();
  MediaOp op = GetParam().op;
  // Inode-table blocks come in batches: the root's load brings those of the
  // files in dir as well, so the inode read to fail is the one after the
  // root's data.
  uint64_t dataBlock = (op == MediaOp::RootFileInfo || op == MediaOp::RootLabel ||
                        op == MediaOp::LookupInodeRead)
                           ? rootBlock
                           : dirBlock;
  UINT64 failAt = 0;
  for (size_t i = 0; i < reads.size() && failAt == 0; i++) {
    if (reads[i].offset == dataBlock) {
      failAt = i + 1;
      if (op == MediaOp::LookupInodeRead) {
        // The first inode-table read of the load that follows.
        failAt = i + 1 < reads.size() ? i + 2 : 0;
        ASSERT_NE(failAt, 0u) << "no inode read after the directory data";
        ASSERT_NE(reads[i + 1].offset, dataBlock);
      }
    }
  }
  ASSERT_NE(failAt, 0u) << "the directory's data read was not seen";
  for (EFI_FILE_PROTOCOL *handle : twinHandles) {
    handle->Close(handle);
  }

  host::Disk *disk = Mount(image);
  std::vector<EFI_FILE_PROTOCOL *> handles;
  EXPECT_EQ(StatusName(RunOp(disk, failAt, &handles)), StatusName(GetParam().expected));
  ASSERT_GE(disk->ReadCount(), failAt);
  EXPECT_EQ(disk->Reads()[failAt - 1].status, EFI_MEDIA_CHANGED);

  // Every handle of the volume is detached and answers the media status.
  EXT_VOLUME *volume = VolumeOf(disk);
  EXPECT_EQ(volume->RootNode, nullptr);
  EXPECT_EQ(volume->Nodes.Count, 0u);
  EXPECT_EQ(volume->CachedEntryCount, 0u);
  for (EFI_FILE_PROTOCOL *handle : handles) {
    EXPECT_EQ(HandleOf(handle)->Node, nullptr);
    std::vector<UINT8> buffer(256, 0xCC);
    UINTN size = buffer.size();
    EXPECT_EQ(handle->Read(handle, &size, buffer.data()), EFI_MEDIA_CHANGED);
    EXPECT_EQ(size, 256u);
    EXPECT_EQ(handle->GetInfo(handle, &gEfiFileInfoGuid, &size, buffer.data()),
              EFI_MEDIA_CHANGED);
    EFI_FILE_PROTOCOL *file = nullptr;
    EXPECT_EQ(TryOpen(handle, u"dir", &file), EFI_MEDIA_CHANGED);
    EXPECT_EQ(buffer, std::vector<UINT8>(256, 0xCC));
  }

  // The volume comes back with the next OpenVolume.
  EFI_FILE_PROTOCOL *root = OpenRoot(disk);
  ASSERT_NE(root, nullptr);
  EFI_FILE_PROTOCOL *file = Open(root, "dir\\f07");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(ReadAll(file), "f07");
  file->Close(file);
  root->Close(root);

  for (EFI_FILE_PROTOCOL *handle : handles) {
    EXPECT_EQ(handle->Close(handle), EFI_SUCCESS);
  }
  UnloadAndExpectNoLeak();
}

// The label is built from the superblock whatever the root's load answers,
// so that request still succeeds; the handle is detached all the same.
INSTANTIATE_TEST_SUITE_P(
    Loads, MediaChangeTest,
    ::testing::Values(MediaCase{"LookupDataRead", MediaOp::LookupDataRead, EFI_MEDIA_CHANGED},
                      MediaCase{"LookupInodeRead", MediaOp::LookupInodeRead, EFI_MEDIA_CHANGED},
                      MediaCase{"DirectoryRead", MediaOp::DirectoryRead, EFI_MEDIA_CHANGED},
                      MediaCase{"RootFileInfo", MediaOp::RootFileInfo, EFI_MEDIA_CHANGED},
                      MediaCase{"RootLabel", MediaOp::RootLabel, EFI_SUCCESS}),
    [](const ::testing::TestParamInfo<MediaCase> &info) { return info.param.name; });

// ---- Damaged directory blocks --------------------------------------------------------

// "dir" holds alpha, bravo, charlie, delta and echo; entry 4 (charlie, after
// ".", "..", alpha and bravo) is damaged.
constexpr size_t kDamaged = 4;

// The rest of the block is left out from the damaged entry on, as Linux does,
// and the directory is marked damaged: a name it does not list may lie in
// what was left out, so Open of it is corruption, not "not found".
struct DamageCase {
  const char *name;
  // Patches the image; entries are those of dir's block.
  std::function<void(std::vector<UINT8> &, const std::vector<RawEntry> &, const std::string &)>
      patch;
};

class DamagedDirectoryTest : public DirectoryTest,
                             public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedDirectoryTest, KeepsTheEntriesBeforeTheDamage) {
  std::string imagePath = testimg::MakeImageFile({}, [](const std::string &root) {
    for (const char *name : {"alpha", "bravo", "charlie", "delta", "echo"}) {
      testimg::WriteFile(root + "/dir/" + name, name);
    }
  });
  std::vector<UINT8> image = testimg::ReadWholeFile(imagePath);
  // A checksum tail (inode 0) may follow the five files.
  std::vector<RawEntry> entries = ParseBlock(image, FirstBlock(imagePath, "/dir") * 4096, 4096);
  ASSERT_GE(entries.size(), 7u);
  ASSERT_EQ(entries[kDamaged].name, "charlie");
  GetParam().patch(image, entries, imagePath);
  // The block's and the inode's checksums are made to fit the damage, so the
  // walk meets the damaged entry itself.
  uint32_t dirInode = testimg::InodeNumber(imagePath, "/dir");
  testimg::SealDirectoryBlock(image, imagePath, dirInode, entries[0].offset, 4096);
  testimg::SealInode(image, imagePath, dirInode);

  std::vector<std::u16string> expected;
  for (size_t i = 0; i < kDamaged; i++) {
    if (entries[i].inode != 0) {
      expected.push_back(Units(entries[i].name));
    }
  }

  host::Disk *disk = Mount(image);
  EFI_FILE_PROTOCOL *root = OpenRoot(disk);
  ASSERT_NE(root, nullptr);
  EFI_FILE_PROTOCOL *dir = Open(root, "dir");
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(Show(Names(dir)), Show(expected));
  EXPECT_EQ(VolumeOf(disk)->CachedEntryCount, 4u + expected.size()) << "root: 4 entries";
  for (size_t i = 2; i < 7; i++) {
    bool listed = std::find(expected.begin(), expected.end(), Units(entries[i].name)) !=
                  expected.end();
    EFI_FILE_PROTOCOL *file = nullptr;
    EXPECT_EQ(StatusName(TryOpen(dir, Units(entries[i].name), &file)),
              StatusName(listed ? EFI_SUCCESS : EFI_VOLUME_CORRUPTED))
        << entries[i].name;
    if (file != nullptr) {
      EXPECT_EQ(ReadAll(file), entries[i].name);
      file->Close(file);
    }
  }
  dir->Close(dir);
  root->Close(root);
  UnloadAndExpectNoLeak();
}

void SetRecLen(std::vector<UINT8> &image, const RawEntry &entry, uint32_t recLen) {
  PutLe16(image, entry.offset + 4, (uint16_t)recLen);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedDirectoryTest,
    ::testing::Values(
        DamageCase{"RecLenCrossesBlockEnd",
                   [](std::vector<UINT8> &image, const std::vector<RawEntry> &e,
                      const std::string &) {
                     size_t blockEnd = e[0].offset + 4096;
                     SetRecLen(image, e[kDamaged], (uint32_t)(blockEnd - e[kDamaged].offset + 4));
                   }},
        DamageCase{"RecLenNotMultipleOfFour",
                   [](std::vector<UINT8> &image, const std::vector<RawEntry> &e,
                      const std::string &) { SetRecLen(image, e[kDamaged], e[kDamaged].recLen + 2); }},
        DamageCase{"NameLongerThanRecord",
                   [](std::vector<UINT8> &image, const std::vector<RawEntry> &e,
                      const std::string &) {
                     image[e[kDamaged].offset + 6] = (UINT8)(e[kDamaged].recLen - 8 + 1);
                   }},
        DamageCase{"RecLenZeroInTheMiddle",
                   [](std::vector<UINT8> &image, const std::vector<RawEntry> &e,
                      const std::string &) { SetRecLen(image, e[kDamaged], 0); }},
        DamageCase{"DirectorySizeEndsInsideAnEntry",
                   [](std::vector<UINT8> &image, const std::vector<RawEntry> &e,
                      const std::string &path) {
                     // Header readable, record crossing the end of the directory.
                     uint64_t inode = testimg::InodeOffset(path, testimg::InodeNumber(path, "/dir"));
                     PutLe32(image, inode + 4, (uint32_t)(e[kDamaged].offset - e[0].offset + 10));
                   }},
        DamageCase{"InodeAboveInodesCount",
                   [](std::vector<UINT8> &image, const std::vector<RawEntry> &e,
                      const std::string &) {
                     uint32_t inodesCount = GetLe32(image, 1024 + EXT_S_INODES_COUNT);
                     PutLe32(image, e[kDamaged].offset, inodesCount + 1);
                   }}),
    [](const ::testing::TestParamInfo<DamageCase> &info) { return info.param.name; });

// A failed data read ends the load with its status and drops what the load
// had cached before it; the next call loads the directory again.
TEST_F(DirectoryTest, FailedDirectoryReadIsReportedAndTheNextCallLoadsAgain) {
  testimg::ImageSpec layout;
  layout.blockSize = 1024;
  std::string imagePath = testimg::MakeImageFile(layout, [](const std::string &root) {
    WriteFiles(root + "/dir", "an_entry_with_a_long_name_", 60, "x");
    testimg::WriteFile(root + "/other/beta", "beta");
  });
  std::vector<uint64_t> blocks = Blocks(imagePath, "/dir");
  ASSERT_GE(blocks.size(), 2u);
  std::vector<UINT8> image = testimg::ReadWholeFile(imagePath);
  const std::u16string last = u"an_entry_with_a_long_name_59";

  // A twin disk shows which read brings the directory's second block.
  host::Disk *twin = Mount(image);
  EFI_FILE_PROTOCOL *twinRoot = OpenRoot(twin);
  ASSERT_NE(twinRoot, nullptr);
  EFI_FILE_PROTOCOL *twinDir = Open(twinRoot, "dir");
  ASSERT_NE(twinDir, nullptr);
  twin->ClearReads();
  EFI_FILE_PROTOCOL *file = OpenWide(twinDir, last);
  ASSERT_NE(file, nullptr);
  UINT64 secondBlockRead = 0;
  for (size_t i = 0; i < twin->ReadCount() && secondBlockRead == 0; i++) {
    if (twin->Reads()[i].offset == blocks[1] * 1024) {
      secondBlockRead = i + 1;
    }
  }
  ASSERT_GT(secondBlockRead, 1u);
  file->Close(file);
  twinDir->Close(twinDir);
  twinRoot->Close(twinRoot);

  host::Disk *disk = Mount(image);
  EXT_VOLUME *volume = VolumeOf(disk);
  EFI_FILE_PROTOCOL *root = OpenRoot(disk);
  ASSERT_NE(root, nullptr);
  EFI_FILE_PROTOCOL *dir = Open(root, "dir");
  EFI_FILE_PROTOCOL *other = Open(root, "other");
  ASSERT_TRUE(dir && other);
  UINT32 cached = volume->CachedEntryCount;

  // Through a lookup, failing after the first block's entries were cached.
  disk->ClearReads();
  disk->FailRead(secondBlockRead, EFI_DEVICE_ERROR);
  file = nullptr;
  EXPECT_EQ(StatusName(TryOpen(dir, last, &file)), StatusName(EFI_DEVICE_ERROR));
  EXPECT_EQ(file, nullptr);
  ASSERT_GE(disk->ReadCount(), secondBlockRead);
  EXPECT_EQ(disk->Reads()[secondBlockRead - 1].status, EFI_DEVICE_ERROR);
  EXPECT_EQ(volume->CachedEntryCount, cached) << "nothing of the failed load stays";
  file = OpenWide(dir, last);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(ReadAll(file), "x");
  file->Close(file);
  EXPECT_EQ(Names(dir).size(), 62u);

  // Through a directory Read, failing its first read.
  cached = volume->CachedEntryCount;
  disk->FailRead(1, EFI_DEVICE_ERROR);
  std::vector<UINT8> buffer(512, 0xCC);
  UINTN size = buffer.size();
  EXPECT_EQ(StatusName(other->Read(other, &size, buffer.data())), StatusName(EFI_DEVICE_ERROR));
  EXPECT_EQ(size, 512u);
  EXPECT_EQ(buffer, std::vector<UINT8>(512, 0xCC));
  EXPECT_EQ(volume->CachedEntryCount, cached);
  EXPECT_EQ(Show(Names(other)), Show(VisibleOnDisk(imagePath, "/other")));

  // Nothing was detached: the volume goes on.
  EXPECT_EQ(volume->VolumeStatus, EFI_SUCCESS);
  EXPECT_EQ(Names(root).size(), 5u);
  other->Close(other);
  dir->Close(dir);
  root->Close(root);
  UnloadAndExpectNoLeak();
}

}  // namespace

namespace {

// A directory far larger than any real one (a size field gone wrong, or a
// map looping over the same blocks) is refused before it is walked.
TEST_F(DriverTest, OversizedDirectoryIsCorruption) {
  std::string imagePath = testimg::MakeImageFile({}, [](const std::string &root) {
    testimg::WriteFile(root + "/dir/inside", "i");
  });
  std::vector<UINT8> image = testimg::ReadWholeFile(imagePath);
  uint64_t inode = testimg::InodeOffset(imagePath, testimg::InodeNumber(imagePath, "/dir"));
  testimg::PutLe32(image, inode + EXT_I_SIZE_LO, 0);
  testimg::PutLe32(image, inode + EXT_I_SIZE_HIGH, 1);  // 4 GiB
  testimg::SealInode(image, imagePath, testimg::InodeNumber(imagePath, "/dir"));

  host::Disk *disk = Mount(image);
  EFI_FILE_PROTOCOL *root = OpenRoot(disk);
  ASSERT_NE(root, nullptr);
  EFI_FILE_PROTOCOL *dir = Open(root, "dir");
  ASSERT_NE(dir, nullptr);
  disk->ClearReads();
  EFI_FILE_PROTOCOL *file = nullptr;
  EXPECT_EQ(StatusName(TryOpen(dir, u"inside", &file)), StatusName(EFI_VOLUME_CORRUPTED));
  UINTN size = 512;
  std::vector<UINT8> buffer(size);
  EXPECT_EQ(StatusName(dir->Read(dir, &size, buffer.data())), StatusName(EFI_VOLUME_CORRUPTED));
  EXPECT_EQ(disk->ReadCount(), 0u);
  dir->Close(dir);
  root->Close(root);
  UnloadAndExpectNoLeak();
}

}  // namespace
