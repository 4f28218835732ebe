// Open: path syntax, name matching and trimming, modes and attributes, and
// the nodes that lookups create.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "driver_fixture.h"
#include "ext_image.h"

namespace {

// Besides being a file on the image, this name is the base for the trimming test: its 255 units
// plus five dots make 260, the most a path may hold.
const std::string kLongName = std::string(250, 'n') + ".long";  // 255 bytes

// One image for every case:
//   /a  /File.TXT  /with space.txt  /name.with.dots  /...  /q?  /{b}  /caf<E9>
//   /link -> a (symlink)   /pipe (FIFO)   /<255-byte name>
//   /dir/sub/file.txt   /dir/note
class OpenPathTest : public DriverTest {
 protected:
  // The image is built on the first SetUp only and kept in the static image_, so every test of
  // this suite and of its parameterised subclasses mounts the same bytes on a fresh disk.
  void SetUp() override {
    DriverTest::SetUp();
    if (image_.empty()) {
      image_ = testimg::MakeImage({}, [](const std::string &root) {
        testimg::WriteFile(root + "/a", "a");
        testimg::WriteFile(root + "/File.TXT", "File.TXT");
        testimg::WriteFile(root + "/with space.txt", "with space.txt");
        testimg::WriteFile(root + "/name.with.dots", "name.with.dots");
        testimg::WriteFile(root + "/...", "...");
        testimg::WriteFile(root + "/q?", "q?");
        testimg::WriteFile(root + "/{b}", "{b}");
        testimg::WriteFile(root + "/caf\xE9", "cafe");
        testimg::WriteFile(root + "/" + kLongName, "long");
        testimg::WriteFile(root + "/dir/sub/file.txt", "file.txt");
        testimg::WriteFile(root + "/dir/note", "note");
        // A symlink and a FIFO are made with POSIX calls because WriteFile makes only regular
        // files; the path table expects both to answer EFI_NOT_FOUND.
        ASSERT_EQ(symlink("a", (root + "/link").c_str()), 0);
        ASSERT_EQ(mkfifo((root + "/pipe").c_str(), 0644), 0);
      });
    }
    disk_ = Mount(image_);
    volume_ = VolumeOf(disk_);
    root_ = OpenRoot(disk_);
    // If the root did not open, root_ stays null and TearDown skips both the close and the leak
    // check.
    ASSERT_NE(root_, nullptr);
  }

  // Kept handles are closed first and the root last, so that UnloadAndExpectNoLeak runs with no
  // handle of this test still open.
  void TearDown() override {
    for (EFI_FILE_PROTOCOL *handle : open_) {
      handle->Close(handle);
    }
    if (root_ != nullptr) {
      root_->Close(root_);
      UnloadAndExpectNoLeak();
    }
    DriverTest::TearDown();
  }

  // Records a non-null handle so TearDown closes it, and returns it unchanged so a call can wrap
  // Open directly.
  EFI_FILE_PROTOCOL *Keep(EFI_FILE_PROTOCOL *handle) {
    if (handle != nullptr) {
      open_.push_back(handle);
    }
    return handle;
  }

  // The name follows the fixed part of EFI_FILE_INFO at SIZE_OF_EFI_FILE_INFO and runs to its
  // terminating zero unit.
  std::u16string NameOf(EFI_FILE_PROTOCOL *handle) {
    std::vector<UINT8> info = FileInfo(handle);
    return std::u16string((const char16_t *)(info.data() + SIZE_OF_EFI_FILE_INFO));
  }

  // Tests compare the Node pointers of two handles to tell whether they share one node.
  static EXT_NODE *NodeOf(EFI_FILE_PROTOCOL *handle) { return ((EXT_FILE_HANDLE *)handle)->Node; }

  // Static, so the image is made once and outlives each test's fixture.
  static std::vector<UINT8> image_;
  host::Disk *disk_ = nullptr;
  EXT_VOLUME *volume_ = nullptr;
  EFI_FILE_PROTOCOL *root_ = nullptr;
  std::vector<EFI_FILE_PROTOCOL *> open_;
};

std::vector<UINT8> OpenPathTest::image_;

// ---- Path syntax as a table ---------------------------------------------------------

struct PathCase {
  const char *from;       // "", "dir" or "dir\\sub": the handle Open is called on
  // Passed to Open as it stands, so it may hold units that no name on the disk can match.
  std::u16string path;
  const char16_t *opens;  // the FileName of the node reached; nullptr: EFI_NOT_FOUND
};

// "a" plus 259 spaces is exactly 260 units, and the trailing spaces trim away to "a"; k261Units is
// one space longer.
const std::u16string k260Units = u"a" + std::u16string(259, u' ');
const std::u16string k261Units = u"a" + std::u16string(260, u' ');

// An empty `opens` means the root, whose FileName is empty; "dir\\.." therefore expects u"".
const PathCase kPathCases[] = {
    // Backslashes.
    {"", u"\\", u""},
    {"dir\\sub", u"\\", u""},
    {"", u"\\\\", u""},
    {"", u"\\\\a", u"a"},
    {"dir", u"\\\\dir\\sub", u"sub"},
    {"", u"\\a", u"a"},
    {"", u"\\a\\", nullptr},
    {"", u"a\\", nullptr},
    {"", u"dir\\", u"dir"},
    {"", u"\\dir\\", u"dir"},
    {"", u"\\dir\\sub\\file.txt", u"file.txt"},
    {"", u"dir\\sub\\file.txt\\", u"file.txt"},
    {"", u"dir\\\\sub", u"sub"},
    {"", u"dir\\sub\\\\file.txt", u"file.txt"},
    {"", u"dir\\sub\\file.txt\\\\", u"file.txt"},
    {"dir", u"sub\\file.txt", u"file.txt"},
    {"dir", u"\\a", u"a"},
    // "." and "..".
    {"", u".", u""},
    {"", u"dir\\.\\sub\\.", u"sub"},
    {"dir\\sub", u"..", u"dir"},
    {"dir\\sub", u"..\\note", u"note"},
    {"dir\\sub", u"..\\..\\a", u"a"},
    {"", u"dir\\..", u""},
    {"", u"..", nullptr},
    {"", u"\\..", nullptr},
    {"dir", u"..\\..", nullptr},
    {"", u"a\\x", nullptr},
    {"", u"a\\.", u"a"},
    {"", u"dir\\note\\..", u"dir"},
    {"", u"dir\\note\\..\\sub", u"sub"},
    // Case: a to z fold, nothing else does.
    {"", u"FILE.txt", u"File.TXT"},
    {"", u"file.txt", u"File.TXT"},
    {"", u"DIR\\SUB\\FILE.TXT", u"file.txt"},
    {"", u"A", u"a"},
    {"", u"{B}", u"{b}"},
    {"", u"[B]", nullptr},
    {"", u"caf\xFFE9", u"caf\xFFE9"},
    {"", u"CAF\xFFE9", u"caf\xFFE9"},
    {"", u"caf\xFFC9", nullptr},
    {"", u"caf\x00E9", nullptr},
    // Trimming.
    {"", u"a.", u"a"},
    {"", u"a . . ", u"a"},
    {"", u"   a", u"a"},
    {"", u"dir. \\sub..", u"sub"},
    {"", u"with space.txt  ", u"with space.txt"},
    {"", u"name.with.dots...", u"name.with.dots"},
    {"", u". .", nullptr},
    {"", u" ", nullptr},
    {"", u"...", u"..."},
    {"", u"....", nullptr},
    {"", u"... ", nullptr},
    // Units no name may hold, even where the disk has such a name.
    {"", u"q?", nullptr},
    {"", u"a*", nullptr},
    {"", u"a:b", nullptr},
    {"", u"a/b", nullptr},
    {"", u"a\x01", nullptr},
    // Length: 260 units pass the test and trim to "a"; 261 do not.
    {"", k260Units, u"a"},
    {"", k261Units, nullptr},
    {"", u"dir\\" + std::u16string(257, u' ') + u"sub", u"sub"},
    // Only regular files and directories can be opened.
    {"", u"link", nullptr},
    {"", u"pipe", nullptr},
    {"", u"missing", nullptr},
};

class PathTableTest : public OpenPathTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(PathTableTest, OpensTheNodeThePathNames) {
  const PathCase &c = GetParam();
  SCOPED_TRACE("from \"" + std::string(c.from) + "\" open \"" + Show(c.path) + "\"");
  EFI_FILE_PROTOCOL *from = root_;
  // An empty `from` means the lookup starts at the root handle itself.
  if (*c.from != 0) {
    from = Keep(Open(root_, c.from));
    ASSERT_NE(from, nullptr);
  }
  // The sentinel is only compared, never dereferenced, so a failed Open that writes NewHandle
  // shows up as a changed pointer.
  EFI_FILE_PROTOCOL *sentinel = (EFI_FILE_PROTOCOL *)0x1234;
  EFI_FILE_PROTOCOL *opened = sentinel;
  EFI_STATUS status = TryOpen(from, c.path, &opened);
  if (c.opens == nullptr) {
    EXPECT_EQ(StatusName(status), StatusName(EFI_NOT_FOUND));
    EXPECT_EQ(opened, sentinel) << "NewHandle is written only on success";
    return;
  }
  ASSERT_EQ(StatusName(status), StatusName(EFI_SUCCESS));
  // Kept so TearDown closes it even when a later expectation fails.
  Keep(opened);
  EXPECT_EQ(Show(NameOf(opened)), Show(c.opens));
  // Only the root has an empty name, so IsRoot must hold exactly for those cases; "dir\\sub" with
  // "\\" must land on the root, not on sub.
  EXPECT_EQ(NodeOf(opened)->IsRoot, *c.opens == 0);
}

// Cases are named by index because their paths hold characters a gtest name cannot.
INSTANTIATE_TEST_SUITE_P(Paths, PathTableTest, ::testing::ValuesIn(kPathCases),
                         [](const ::testing::TestParamInfo<PathCase> &info) {
                           return "case" + std::to_string(info.index);
                         });

// ---- Other lookups ---------------------------------------------------------------------

// A run of backslashes inside a path counts as one separator: each doubled
// path reaches what its single-separator twin reaches, or fails alike.
TEST_F(OpenPathTest, RunsOfSeparatorsCountAsOne) {
  const std::pair<std::u16string, std::u16string> pairs[] = {
      {u"dir\\\\sub", u"dir\\sub"},
      {u"dir\\\\\\sub", u"dir\\sub"},
      {u"\\\\a", u"\\a"},
      {u"a\\\\", u"a\\"},
      {u"dir\\\\", u"dir\\"},
      {u"\\\\", u"\\"},
      {u"\\\\\\dir\\\\sub\\\\\\file.txt", u"\\dir\\sub\\file.txt"},
      {u"dir\\\\sub\\\\", u"dir\\sub\\"},
      {u"dir\\\\missing", u"dir\\missing"},
  };
  EFI_FILE_PROTOCOL *sub = Keep(Open(root_, "dir\\sub"));
  ASSERT_NE(sub, nullptr);
  // Running each pair from sub as well shows that a leading run of backslashes still means the
  // root there.
  for (EFI_FILE_PROTOCOL *from : {root_, sub}) {
    for (const auto &pair : pairs) {
      SCOPED_TRACE("open \"" + Show(pair.first) + "\" against \"" + Show(pair.second) + "\"");
      EFI_FILE_PROTOCOL *doubled = nullptr;
      EFI_FILE_PROTOCOL *single = nullptr;
      EFI_STATUS doubledStatus = TryOpen(from, pair.first, &doubled);
      EFI_STATUS singleStatus = TryOpen(from, pair.second, &single);
      EXPECT_EQ(StatusName(doubledStatus), StatusName(singleStatus));
      // Nodes are compared only when both opens succeed; both handles are kept so TearDown closes
      // them.
      if (doubledStatus == EFI_SUCCESS && singleStatus == EFI_SUCCESS) {
        EXPECT_EQ(NodeOf(Keep(doubled)), NodeOf(Keep(single)));
      }
    }
  }
}

TEST_F(OpenPathTest, EmptyNameGivesASecondHandleOnTheSameNode) {
  EFI_FILE_PROTOCOL *dir = Keep(Open(root_, "dir"));
  ASSERT_NE(dir, nullptr);
  for (EFI_FILE_PROTOCOL *from : {root_, dir}) {
    EFI_FILE_PROTOCOL *again = nullptr;
    ASSERT_EQ(TryOpen(from, u"", &again), EFI_SUCCESS);
    EXPECT_NE(again, from);
    EXPECT_EQ(NodeOf(again), NodeOf(from));
    // Two: the handle it was opened from (root_ from SetUp, or dir from the Keep above) plus the
    // new one.
    EXPECT_EQ(NodeOf(from)->OpenCount, 2u);
    again->Close(again);
    EXPECT_EQ(NodeOf(from)->OpenCount, 1u);
  }
}

TEST_F(OpenPathTest, LongestNameOpensAndTrimmingStopsAt260Units) {
  ASSERT_EQ(kLongName.size(), 255u);
  std::u16string name = Wide(kLongName);
  EFI_FILE_PROTOCOL *file = nullptr;
  ASSERT_EQ(TryOpen(root_, name, &file), EFI_SUCCESS);
  Keep(file);
  EXPECT_EQ(ReadAll(file), "long");
  EXPECT_EQ(NameOf(file), name);

  // Five trailing dots make 260 units and are trimmed; six are too many.
  EFI_FILE_PROTOCOL *trimmed = nullptr;
  // 255 units plus five dots make 260, still within the limit, and the dots trim away to the same
  // node.
  ASSERT_EQ(TryOpen(root_, name + u".....", &trimmed), EFI_SUCCESS);
  Keep(trimmed);
  EXPECT_EQ(NodeOf(trimmed), NodeOf(file));
  EFI_FILE_PROTOCOL *refused = nullptr;
  // A sixth dot makes 261 units, refused before any trimming, and NewHandle is left as it was.
  EXPECT_EQ(TryOpen(root_, name + u"......", &refused), EFI_NOT_FOUND);
  EXPECT_EQ(refused, nullptr);
}

TEST_F(OpenPathTest, NamesDifferingOnlyInCaseResolveToTheFirstMet) {
  // A second image: "twin" and "TWIN" in one directory.
  std::string imagePath = testimg::MakeImageFile({}, [](const std::string &root) {
    testimg::WriteFile(root + "/pair/twin", "lower");
    testimg::WriteFile(root + "/pair/TWIN", "upper");
  });
  // In the parseable `ls -p` form each entry's name sits between slashes, and entries appear in
  // directory order, so whichever of the two comes first in the listing is the one every spelling
  // must open.
  std::string listing = testimg::Debugfs(imagePath, "ls -p /pair");
  size_t lower = listing.find("/twin/");
  size_t upper = listing.find("/TWIN/");
  ASSERT_TRUE(lower != std::string::npos && upper != std::string::npos);
  std::string first = lower < upper ? "lower" : "upper";

  // This image is mounted on a disk of its own, apart from the shared image in disk_.
  host::Disk *disk = Mount(testimg::ReadWholeFile(imagePath));
  EFI_FILE_PROTOCOL *root = OpenRoot(disk);
  ASSERT_NE(root, nullptr);
  for (const char *path : {"pair\\twin", "pair\\TWIN", "pair\\Twin"}) {
    EFI_FILE_PROTOCOL *file = Open(root, path);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(ReadAll(file), first) << path;
    file->Close(file);
  }
  root->Close(root);
}

TEST_F(OpenPathTest, LookupsBelowAnOpenDirectoryCreateOneNodePerNewName) {
  EFI_FILE_PROTOCOL *dir = Keep(Open(root_, "dir"));
  ASSERT_NE(dir, nullptr);
  // SetUp opened the root and Open above made dir, so exactly two nodes exist here.
  UINT64 nodes = volume_->Nodes.Count;
  EXPECT_EQ(nodes, 2u) << "root and dir";

  EFI_FILE_PROTOCOL *note = Keep(Open(dir, "note"));
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(volume_->Nodes.Count, nodes + 1);
  EXPECT_EQ(NodeOf(note)->Parent, NodeOf(dir));

  // Again, from the directory and from the root, in another case: same node.
  for (const char *path : {"note", "\\dir\\NOTE", "sub\\..\\note"}) {
    EFI_FILE_PROTOCOL *again = Keep(Open(dir, path));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(NodeOf(again), NodeOf(note)) << path;
  }
  EXPECT_EQ(volume_->Nodes.Count, nodes + 2) << "only sub was new";
  // One handle from the first Open plus one from each of the three paths in the loop.
  EXPECT_EQ(NodeOf(note)->OpenCount, 4u);

  // A failed lookup keeps the nodes made on its way.
  EFI_FILE_PROTOCOL *missing = nullptr;
  // The lookup walks dir and sub, both already nodes, before failing on missing, so the count
  // stays where it was.
  EXPECT_EQ(TryOpen(root_, u"dir\\sub\\missing", &missing), EFI_NOT_FOUND);
  EXPECT_EQ(volume_->Nodes.Count, nodes + 2);
}

TEST_F(OpenPathTest, FinalNodeGetsAFreshInodeImage) {
  EFI_FILE_PROTOCOL *file = Keep(Open(root_, "a"));
  ASSERT_NE(file, nullptr);
  EXT_NODE *node = NodeOf(file);
  // Spoil the in-memory image; the next Open of the same node reads it again.
  std::vector<UINT8> saved(node->Inode, node->Inode + EXT_INODE_IMAGE_SIZE);
  // Overwrites the low size bytes of the cached inode; an Open that reused the cached image would
  // keep this and read the wrong length.
  memset(node->Inode + EXT_I_SIZE_LO, 0x77, 4);
  EFI_FILE_PROTOCOL *again = Keep(Open(root_, "a"));
  ASSERT_NE(again, nullptr);
  ASSERT_EQ(std::vector<UINT8>(node->Inode, node->Inode + EXT_INODE_IMAGE_SIZE), saved);
  EXPECT_EQ(ReadAll(again), "a");
}

// ---- Modes, attributes and arguments ----------------------------------------------------

struct ModeCase {
  // Raw UEFI mode bits: 0x1 read, 0x2 write, the top bit create.
  UINT64 mode;
  UINT64 attributes;
  const char16_t *path;
  EFI_STATUS expected;
};

class OpenModeTest : public OpenPathTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(OpenModeTest, AnswersForModeAndAttributes) {
  const ModeCase &c = GetParam();
  EFI_FILE_PROTOCOL *sentinel = (EFI_FILE_PROTOCOL *)0x1234;
  EFI_FILE_PROTOCOL *opened = sentinel;
  EFI_STATUS status = TryOpen(root_, c.path, &opened, c.mode, c.attributes);
  EXPECT_EQ(StatusName(status), StatusName(c.expected));
  if (status == EFI_SUCCESS) {
    Keep(opened);
  } else {
    EXPECT_EQ(opened, sentinel);
  }
}

// On this volume every valid write mode answers EFI_WRITE_PROTECTED, even for a missing or new
// file; write without read, no read at all, or an unknown bit like 0x4 is EFI_INVALID_PARAMETER.
// With read alone, attribute 0x08 or 0x40, both outside 0x37, the set of valid UEFI attribute
// bits, answer EFI_NOT_FOUND.
INSTANTIATE_TEST_SUITE_P(
    Modes, OpenModeTest,
    ::testing::Values(ModeCase{0x1, 0, u"a", EFI_SUCCESS},
                      ModeCase{0x2, 0, u"a", EFI_INVALID_PARAMETER},
                      ModeCase{0x0, 0, u"a", EFI_INVALID_PARAMETER},
                      ModeCase{0x8000000000000001ULL, 0, u"a", EFI_INVALID_PARAMETER},
                      ModeCase{0x8000000000000000ULL, 0, u"a", EFI_INVALID_PARAMETER},
                      ModeCase{0x5, 0, u"a", EFI_INVALID_PARAMETER},
                      ModeCase{0x3, 0, u"a", EFI_WRITE_PROTECTED},
                      ModeCase{0x3, 0, u"missing", EFI_WRITE_PROTECTED},
                      ModeCase{0x8000000000000003ULL, 0, u"a", EFI_WRITE_PROTECTED},
                      ModeCase{0x8000000000000003ULL, 0, u"new", EFI_WRITE_PROTECTED},
                      ModeCase{0x2, 0x08, u"a", EFI_INVALID_PARAMETER},
                      ModeCase{0x3, 0x08, u"a", EFI_WRITE_PROTECTED},
                      ModeCase{0x1, 0x08, u"a", EFI_NOT_FOUND},
                      ModeCase{0x1, 0x40, u"a", EFI_NOT_FOUND},
                      ModeCase{0x1, 0x37, u"a", EFI_SUCCESS},
                      ModeCase{0x1, 0x10, u"dir", EFI_SUCCESS}));

TEST_F(OpenPathTest, MissingArgumentsAreRefused) {
  EFI_FILE_PROTOCOL *opened = nullptr;
  // A null NewHandle is EFI_INVALID_PARAMETER, while a null FileName is answered as EFI_NOT_FOUND
  // and writes nothing to NewHandle.
  EXPECT_EQ(root_->Open(root_, nullptr, (CHAR16 *)u"a", EFI_FILE_MODE_READ, 0),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(root_->Open(root_, &opened, nullptr, EFI_FILE_MODE_READ, 0), EFI_NOT_FOUND);
  EXPECT_EQ(opened, nullptr);
}

}  // namespace
