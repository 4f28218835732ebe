// Work per call on hostile and on large directories, counted in disk reads,
// firmware allocations and directory loads: maps that name the same blocks
// again are refused before any entry is walked, and a directory of hundreds
// of thousands of entries is loaded once however it is walked.
#include <functional>

#include "crafted_directories.h"
#include "driver_fixture.h"
#include "ext_image.h"

namespace {

struct RepeatCase {
  const char *name;
  std::function<std::vector<uint8_t>()> make;
};
void PrintTo(const RepeatCase &c, std::ostream *os) { *os << c.name; }

class RepeatedBlocksTest : public DriverTest, public ::testing::WithParamInterface<RepeatCase> {};

TEST_P(RepeatedBlocksTest, AreCorruptionFoundFromTheMapAlone) {
  host::Disk *disk = Mount(GetParam().make());
  EFI_FILE_PROTOCOL *root = OpenRoot(disk);
  ASSERT_NE(root, nullptr);
  disk->ClearReads();
  UINT64 allocations = host::AllocationCount();

  std::vector<UINT8> buffer(1024);
  UINTN size = buffer.size();
  EXPECT_EQ(StatusName(root->Read(root, &size, buffer.data())), StatusName(EFI_VOLUME_CORRUPTED));
  EFI_FILE_PROTOCOL *sub = nullptr;
  EXPECT_EQ(StatusName(TryOpen(root, u"0000", &sub)), StatusName(EFI_VOLUME_CORRUPTED));
  EXPECT_EQ(StatusName(TryOpen(root, u"sub", &sub)), StatusName(EFI_VOLUME_CORRUPTED));

  // Three loads: the map's indirect block is read once, no entry block at
  // all, and nothing is cached.
  EXPECT_LE(disk->ReadCount(), 1u);
  EXPECT_LE(host::AllocationCount() - allocations, 3u * 3u);
  EXPECT_EQ(VolumeOf(disk)->CachedEntryCount, 0u);
  root->Close(root);
  UnloadAndExpectNoLeak();
}

INSTANTIATE_TEST_SUITE_P(
    Maps, RepeatedBlocksTest,
    ::testing::Values(RepeatCase{"OneBlockFor128KiB", [] { return testimg::RepeatedBlockRoot(128, 1); }},
                      RepeatCase{"OneBlockFor256KiB", [] { return testimg::RepeatedBlockRoot(256, 1); }},
                      RepeatCase{"TwoBlocksInTurn", [] { return testimg::RepeatedBlockRoot(256, 2); }},
                      RepeatCase{"OverlappingExtents", testimg::OverlappingExtentsRoot}),
    [](const ::testing::TestParamInfo<RepeatCase> &info) { return info.param.name; });

// A 4 MiB root of 348,160 entries in distinct blocks, naming one file or one
// directory. A listing reads each block once; 200 Opens in between, each
// followed by a read of what it opened, neither reload the root nor lose the
// listing's place.
TEST_F(DriverTest, LargeRootLoadsOnceWhileAWalkOpensItsEntries) {
  std::vector<std::string> names;
  host::Disk *disk = Mount(testimg::RootOfEntries(4096, &names));
  ASSERT_EQ(names.size(), 4096u * testimg::kEntriesPerBlock);
  EFI_FILE_PROTOCOL *root = OpenRoot(disk);
  ASSERT_NE(root, nullptr);
  EFI_FILE_PROTOCOL *lister = Open(root, "");
  ASSERT_NE(lister, nullptr);
  disk->ClearReads();

  std::vector<UINT8> buffer(1024);
  size_t listed = 0;
  size_t mismatches = 0;
  UINT32 loads = 0;
  for (;;) {
    UINTN size = buffer.size();
    ASSERT_EQ(StatusName(lister->Read(lister, &size, buffer.data())), StatusName(EFI_SUCCESS));
    if (size == 0) {
      break;
    }
    std::string name = Narrow(((EFI_FILE_INFO *)buffer.data())->FileName);
    mismatches += listed < names.size() && name == names[listed] ? 0 : 1;
    if (listed == 0) {
      // One read per directory block at most, plus the map's blocks and
      // the named inodes' table block.
      EXPECT_LE(disk->ReadCount(), 4096u + 32u);
      loads = VolumeOf(disk)->RootNode->EntriesGeneration;
      disk->ClearReads();
    }
    if (listed % 1741 == 0 && listed / 1741 < 200) {
      EFI_FILE_PROTOCOL *opened = Open(root, name);
      ASSERT_NE(opened, nullptr);
      if (listed / testimg::kEntriesPerBlock % 2 != 0) {
        EXPECT_EQ(List(opened), (std::vector<std::string>{".", "..", "inside"}));
      } else {
        EXPECT_EQ(ReadAll(opened), "f");
      }
      opened->Close(opened);
    }
    listed++;
  }
  EXPECT_EQ(listed, names.size());
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(VolumeOf(disk)->RootNode->EntriesGeneration, loads) << "the root was loaded again";
  // What the 200 Opens read: the opened file's data or directory block.
  EXPECT_LE(disk->ReadCount(), 2u * 200u);

  lister->Close(lister);
  root->Close(root);
  UnloadAndExpectNoLeak();
}

}  // namespace
