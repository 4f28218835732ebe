// Map shapes that mke2fs alone does not make: extent trees of depth 2 from a
// fragmented volume, trees deepened to 5 levels, and block maps and extent
// trees patched into corrupt, sparse or uninitialized forms.
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "driver_fixture.h"
#include "ext_image.h"
#include "read_requests.h"

namespace {

using testimg::GetLe16;
using testimg::GetLe32;
using testimg::PutLe16;
using testimg::PutLe32;

// Every image in this file is made with 1 KiB blocks, so a block number times kBlock is its byte
// offset in the image.
constexpr uint64_t kBlock = 1024;

// The low 32 bits of the superblock's block count, read from byte 1024 + 4. The volumes built here
// are 4 MiB to 64 MiB of 1 KiB blocks, so those bits hold the whole count.
uint32_t BlockCount(const std::vector<UINT8> &image) { return GetLe32(image, 1024 + 0x04); }

// No bounds check: the caller keeps offset + length within the image.
std::string ImageBytes(const std::vector<UINT8> &image, uint64_t offset, uint64_t length) {
  return std::string(image.begin() + offset, image.begin() + offset + length);
}

struct ReadResult {
  EFI_STATUS status;
  std::string bytes;
};

// Seeks, then reads up to length bytes. The result is cut to the size Read reports, so after a
// failing read it holds only the bytes delivered before the failure. The min keeps a reported size
// above length from growing the string. The 0x5A fill makes bytes that Read never wrote stand out
// in a comparison.
ReadResult ReadAt(EFI_FILE_PROTOCOL *file, UINT64 position, size_t length) {
  EXPECT_EQ(file->SetPosition(file, position), EFI_SUCCESS);
  std::string buffer(length, '\x5A');
  UINTN size = length;
  EFI_STATUS status = file->Read(file, &size, buffer.data());
  buffer.resize(std::min<size_t>(size, length));
  return {status, buffer};
}

// Tests compare this with the number of bytes a read delivered, to check that a failed read
// advanced the position by exactly that many.
UINT64 PositionOf(EFI_FILE_PROTOCOL *file) {
  UINT64 position = 0;
  EXPECT_EQ(file->GetPosition(file, &position), EFI_SUCCESS);
  return position;
}

// One line of debugfs "ex": an index entry (level < depth) naming a child
// block, or an extent (level == depth).
struct TreeLine {
  uint32_t level;
  uint32_t depth;
  uint64_t first;
  uint64_t last;
  // The child node's block for an index entry, or the first data block for an extent.
  uint64_t physical;  // child block, or first data block of an extent
  // The 1-based entry number printed by debugfs, minus one.
  uint64_t entry;     // 0-based place in its node
};

// Turns '/' and '-' into spaces and pulls each row's leading numbers. Extraction stops at the
// first token that is not a number, so header rows give none and are skipped with other rows of
// under 8 numbers. Example: "2/ 2 5/ 84 100 - 102 9000 - 9002 3" gives level 2, depth 2, entry 4,
// first 100, last 102, physical 9000. The fourth number, the node's entry count, is skipped.
std::vector<TreeLine> ParseExtentTree(const std::string &text) {
  std::vector<TreeLine> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    for (char &ch : line) {
      if (ch == '/' || ch == '-') {
        ch = ' ';
      }
    }
    std::istringstream fields(line);
    std::vector<uint64_t> numbers;
    uint64_t number;
    while (fields >> number) {
      numbers.push_back(number);
    }
    if (numbers.size() < 8) {
      continue;
    }
    lines.push_back({(uint32_t)numbers[0], (uint32_t)numbers[1], numbers[4], numbers[5],
                     numbers[6], numbers[2] - 1});
  }
  return lines;
}

// ---- Fragmented files with depth-2 extent trees ------------------------------------

struct FragmentedFile {
  std::string name;
  std::string content;
  uint64_t inodeOffset = 0;
  std::vector<TreeLine> tree;
  uint32_t depth = 0;

  // Level(0) gives the root's index entries, and Level(depth) gives the extents themselves.
  std::vector<TreeLine> Level(uint32_t level) const {
    std::vector<TreeLine> out;
    for (const TreeLine &line : tree) {
      if (line.level == level) {
        out.push_back(line);
      }
    }
    return out;
  }
};

// A 1 KiB-block ext4 volume on which 900 one-block files were made and every
// other one removed before two files were written: big.bin, dense, whose
// extents scatter over the single-block gaps, and holes.bin, one block of
// data in every three. Each has more than 4 x 84 extents, so a tree of
// depth 2.
struct Fragmented {
  std::vector<UINT8> image;
  std::vector<FragmentedFile> files;
  // Found with debugfs "ffb" and used by the deeper-tree test as blocks it may overwrite with
  // index nodes.
  std::vector<uint64_t> freeBlocks;  // three blocks no file uses
};

// Built once, on first use, and shared read-only by every test that calls it. Each test copies
// image before patching it.
const Fragmented &FragmentedVolume() {
  static const Fragmented volume = [] {
    Fragmented made;
    testimg::ImageSpec layout;
    layout.fsType = "ext4";
    layout.blockSize = 1024;
    layout.sizeKiB = 4096;
    layout.features = "^metadata_csum";  // the patched tree blocks carry no checksums
    std::string path = testimg::MakeImageFile(layout, [](const std::string &root) {
      // 900 files of 1000 bytes each take one 1 KiB block apiece. Removing the even-numbered ones
      // then leaves single free blocks between used ones.
      for (int index = 0; index < 900; index++) {
        std::ofstream(root + "/f" + std::to_string(index)) << std::string(1000, 'f');
      }
    });
    std::string dir = testimg::MakeTempDir("fragment");
    std::string commands;
    for (int index = 0; index < 900; index += 2) {
      commands += "rm /f" + std::to_string(index) + "\n";
    }

    FragmentedFile big;
    big.name = "big.bin";
    // 600321 bytes is 586 full blocks plus 257 bytes, so the last block is partial.
    big.content = testimg::PatternBytes(600000 + 321, 40);
    testimg::WriteFile(dir + "/big.bin", big.content);
    std::map<uint64_t, std::string> islands;
    // 400 islands, at logical blocks 0, 3, …, 1197. Each holds 900 bytes from byte 100 of its
    // block.
    for (uint64_t block = 0; block < 1200; block += 3) {
      islands[block * kBlock + 100] = testimg::PatternBytes(900, (uint32_t)block);
    }
    FragmentedFile holes;
    holes.name = "holes.bin";
    // 1300 blocks plus 5 bytes: blocks 1200 to 1300 hold no island, so the file ends in a hole.
    holes.content = std::string(1300 * kBlock + 5, '\0');
    for (const auto &[at, bytes] : islands) {
      holes.content.replace(at, bytes.size(), bytes);
    }
    testimg::WriteSparseFile(dir + "/holes.bin", holes.content.size(), islands);
    made.files = {big, holes};
    for (const FragmentedFile &file : made.files) {
      commands += "write " + dir + "/" + file.name + " /" + file.name + "\n";
    }
    testimg::WriteFile(dir + "/commands", commands);
    std::string output;
    // ADD_FAILURE rather than ASSERT, because ASSERT_* can only be used in a function returning
    // void, and this lambda returns the volume.
    if (testimg::Run("debugfs -w -f '" + dir + "/commands' '" + path + "'", &output) != 0) {
      ADD_FAILURE() << output;
    }
    for (FragmentedFile &file : made.files) {
      file.tree = ParseExtentTree(testimg::Debugfs(path, "ex /" + file.name));
      // An empty tree gives depth 0, which the tests reject with their ASSERT_EQ on depth 2.
      file.depth = file.tree.empty() ? 0 : file.tree[0].depth;
      file.inodeOffset = testimg::InodeOffset(path, testimg::InodeNumber(path, "/" + file.name));
    }
    std::string free = testimg::Debugfs(path, "ffb 3 3500");
    // The block numbers follow the text "found:" in the debugfs output.
    std::istringstream numbers(free.substr(free.find("found:") + 6));
    uint64_t block;
    while (numbers >> block) {
      made.freeBlocks.push_back(block);
    }
    made.image = testimg::ReadWholeFile(path);
    return made;
  }();
  return volume;
}

// Tests here loop over cases, each mounting a patched copy of an image. UnloadAndExpectNoLeak runs
// once, after the last case.
class CraftedMapsTest : public DriverTest {
 protected:
  // Mounts the image and opens one file on it; root_ and file_ are closed by
  // Finish.
  void OpenOn(std::vector<UINT8> image, const std::string &path) {
    // The image is taken by value and moved into the mount, so callers can pass a copy they
    // patched.
    disk_ = Mount(std::move(image));
    root_ = OpenRoot(disk_);
    ASSERT_NE(root_, nullptr);
    file_ = Open(root_, path);
    ASSERT_NE(file_, nullptr);
  }
  void Finish() {
    if (file_ != nullptr) {
      EXPECT_EQ(file_->Close(file_), EFI_SUCCESS);
    }
    if (root_ != nullptr) {
      EXPECT_EQ(root_->Close(root_), EFI_SUCCESS);
    }
    // Cleared so that the next case's OpenOn starts fresh and a second Finish closes nothing
    // twice.
    file_ = root_ = nullptr;
  }

  host::Disk *disk_ = nullptr;
  EFI_FILE_PROTOCOL *root_ = nullptr;
  EFI_FILE_PROTOCOL *file_ = nullptr;
};

TEST_F(CraftedMapsTest, DepthTwoTreesReadExactly) {
  const Fragmented &volume = FragmentedVolume();
  for (const FragmentedFile &file : volume.files) {
    SCOPED_TRACE(file.name);
    // The inode's root holds 4 entries and a 1 KiB node holds (1024 − 12) / 12 = 84. More than 4 ×
    // 84 extents therefore cannot fit under a depth-1 tree.
    ASSERT_EQ(file.depth, 2u);
    std::vector<TreeLine> extents = file.Level(file.depth);
    ASSERT_GT(extents.size(), 4u * 84);

    OpenOn(volume.image, file.name);
    // Chunks smaller than a block, of four blocks, and of 64 blocks.
    for (size_t chunk : {1000, 4096, 65536}) {
      ASSERT_EQ(file_->SetPosition(file_, 0), EFI_SUCCESS);
      EXPECT_TRUE(ReadAll(file_, chunk) == file.content) << "chunk " << chunk;
    }

    // With the tree blocks cached and the read-ahead windows forgotten, a
    // whole read asks the disk once per extent (short extents a block or two
    // apart share one request) and never for a hole.
    ExtDropReadWindows(VolumeOf(disk_));
    disk_->ClearReads();
    ReadResult whole = ReadAt(file_, 0, file.content.size());
    EXPECT_EQ(whole.status, EFI_SUCCESS);
    EXPECT_TRUE(whole.bytes == file.content);
    std::vector<FileRun> runs;
    for (const TreeLine &extent : extents) {
      runs.push_back({extent.first, extent.physical, extent.last - extent.first + 1});
    }
    std::vector<std::pair<UINT64, UINT64>> expected;
    // The expected requests come from the same extent list, fed to ExpectedDataRequests for the
    // whole file from offset 0.
    for (const DataRequest &request : ExpectedDataRequests(runs, kBlock, 0, file.content.size())) {
      expected.push_back({request.offset, request.length});
    }
    std::vector<std::pair<UINT64, UINT64>> requests;
    for (const host::ReadRecord &read : disk_->Reads()) {
      requests.push_back({read.offset, read.length});
    }
    EXPECT_EQ(requests, expected);

    // Reads that cross from one extent, or hole, or leaf, into the next.
    for (const TreeLine &extent : extents) {
      // The first byte of each extent and the byte just past its last block.
      for (uint64_t edge : {extent.first * kBlock, (extent.last + 1) * kBlock}) {
        // One byte before, at, and 1000 bytes after each edge. The edge == 0 test keeps 0 − 1 from
        // wrapping.
        for (uint64_t position : {edge == 0 ? 0 : edge - 1, edge, edge + 1000}) {
          // Positions at or past the end of the file are skipped, as there would be nothing to
          // compare.
          if (position >= file.content.size()) {
            continue;
          }
          // 2500 bytes is more than two blocks, so a read from edge − 1 touches three blocks and
          // crosses the edge.
          ReadResult got = ReadAt(file_, position, 2500);
          EXPECT_EQ(got.status, EFI_SUCCESS);
          EXPECT_TRUE(got.bytes == file.content.substr(position, 2500)) << "at " << position;
        }
      }
    }
    Finish();
  }
  UnloadAndExpectNoLeak();
}

// Writes a one-entry index node of the given depth into block `block`.
void WriteIndexNode(std::vector<UINT8> &image, uint64_t block, uint16_t depth, uint64_t child) {
  uint64_t at = block * kBlock;
  std::fill(image.begin() + at, image.begin() + at + kBlock, 0);
  PutLe16(image, at + 0, 0xF30A);
  PutLe16(image, at + 2, 1);
  PutLe16(image, at + 4, (kBlock - 12) / 12);
  PutLe16(image, at + 6, depth);
  PutLe32(image, at + 12 + 0, 0);  // ei_block
  PutLe32(image, at + 12 + 4, (uint32_t)child);
  PutLe16(image, at + 12 + 8, (uint16_t)(child >> 32));
}

TEST_F(CraftedMapsTest, DeeperTreesAndTheirDepthChecks) {
  const Fragmented &volume = FragmentedVolume();
  const FragmentedFile &big = volume.files[0];
  ASSERT_EQ(big.depth, 2u);
  std::vector<TreeLine> rootEntries = big.Level(0);
  // The root has one entry, so redirecting entry 0 hangs the whole file under the patched chain.
  ASSERT_EQ(rootEntries.size(), 1u);
  ASSERT_EQ(volume.freeBlocks.size(), 3u);
  // Depth 1: the chain's last node points here, and its children are the leaves at depth 0.
  const uint64_t middle = rootEntries[0].physical;  // the depth-1 node
  const uint64_t *spare = volume.freeBlocks.data();
  // The extent root lies 40 bytes into the inode.
  const uint64_t rootHeader = big.inodeOffset + 40;

  struct Case {
    const char *name;
    uint16_t rootDepth;
    uint16_t depths[3];  // of the chain root -> spare[0] -> spare[1] -> spare[2]
    EFI_STATUS status;
  };
  const Case cases[] = {
      {"depth 5", 5, {4, 3, 2}, EFI_SUCCESS},
      {"a chain node one level short", 5, {4, 2, 2}, EFI_VOLUME_CORRUPTED},
      {"a chain node one level deep", 5, {4, 3, 3}, EFI_VOLUME_CORRUPTED},
      {"depth 6", 6, {5, 4, 3}, EFI_VOLUME_CORRUPTED},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<UINT8> image = volume.image;
    PutLe16(image, rootHeader + 6, test.rootDepth);
    PutLe32(image, rootHeader + 12 + 4, (uint32_t)spare[0]);
    // The free blocks lie below 2^32, so the child's high half is zero.
    PutLe16(image, rootHeader + 12 + 8, 0);
    WriteIndexNode(image, spare[0], test.depths[0], spare[1]);
    WriteIndexNode(image, spare[1], test.depths[1], spare[2]);
    WriteIndexNode(image, spare[2], test.depths[2], middle);

    OpenOn(image, "big.bin");
    ReadResult got = ReadAt(file_, 0, big.content.size());
    EXPECT_EQ(StatusName(got.status), StatusName(test.status));
    if (test.status == EFI_SUCCESS) {
      EXPECT_TRUE(got.bytes == big.content);
    } else {
      // The broken chain is met before any data is read, so nothing is delivered and the position
      // stays at 0.
      EXPECT_EQ(got.bytes.size(), 0u);
      EXPECT_EQ(PositionOf(file_), 0u);
    }
    Finish();
  }
  UnloadAndExpectNoLeak();
}

TEST_F(CraftedMapsTest, CorruptTreeNodesStopTheReadWhereTheyBegin) {
  const Fragmented &volume = FragmentedVolume();
  const FragmentedFile &big = volume.files[0];
  ASSERT_EQ(big.depth, 2u);
  const uint64_t middle = big.Level(0).at(0).physical;
  const std::vector<TreeLine> leaves = big.Level(1);
  ASSERT_GE(leaves.size(), 4u);
  // This leaf is reached through entry 2 of the depth-1 node, which is why the index-entry cases
  // patch entry 2 there.
  const TreeLine third = leaves[2];  // the third leaf, entry 2 of the depth-1 node
  const uint64_t leaf = third.physical * kBlock;
  const uint64_t rootHeader = big.inodeOffset + 40;
  const uint32_t blocks = BlockCount(volume.image);
  // The logical start (the first 32-bit field) of an extent in that leaf, read from the patched
  // image.
  auto extentStart = [&](const std::vector<UINT8> &image, int entry) {
    return (uint64_t)GetLe32(image, leaf + 12 + 12 * entry);
  };

  struct Case {
    const char *name;
    std::function<void(std::vector<UINT8> &)> patch;
    // First logical block the read cannot deliver.
    std::function<uint64_t(const std::vector<UINT8> &)> stopsAt;
  };
  // Damage to the leaf itself, or to the index entry naming it, stops the read at the leaf's first
  // logical block.
  auto atLeaf = [&](const std::vector<UINT8> &) { return third.first; };
  auto atStart = [](const std::vector<UINT8> &) { return (uint64_t)0; };
  const Case cases[] = {
      {"leaf with a bad magic", [&](auto &image) { PutLe16(image, leaf, 0xF30B); }, atLeaf},
      {"leaf counting more entries than it holds",
       [&](auto &image) { PutLe16(image, leaf + 2, GetLe16(image, leaf + 4) + 1); }, atLeaf},
      {"leaf claiming to be an index node", [&](auto &image) { PutLe16(image, leaf + 6, 1); },
       atLeaf},
      {"zero-length extent", [&](auto &image) { PutLe16(image, leaf + 12 + 12 * 4 + 4, 0); },
       [&](const std::vector<UINT8> &image) { return extentStart(image, 4); }},
      {"extent starting past the volume",
       [&](auto &image) { PutLe32(image, leaf + 12 + 12 * 2 + 8, blocks); },
       [&](const std::vector<UINT8> &image) { return extentStart(image, 2); }},
      {"extent with a high start half",
       [&](auto &image) { PutLe16(image, leaf + 12 + 12 * 2 + 6, 1); },
       [&](const std::vector<UINT8> &image) { return extentStart(image, 2); }},
      {"index entry naming a block past the volume",
       [&](auto &image) { PutLe32(image, middle * kBlock + 12 + 12 * 2 + 4, blocks + 7); },
       atLeaf},
      {"index entry naming block 0",
       [&](auto &image) { PutLe32(image, middle * kBlock + 12 + 12 * 2 + 4, 0); }, atLeaf},
      {"index node claiming to be a leaf",
       [&](auto &image) { PutLe16(image, middle * kBlock + 6, 0); }, atStart},
      {"root deeper than five levels", [&](auto &image) { PutLe16(image, rootHeader + 6, 6); },
       atStart},
      {"root counting five entries", [&](auto &image) { PutLe16(image, rootHeader + 2, 5); },
       atStart},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<UINT8> image = volume.image;
    test.patch(image);
    const uint64_t delivered = test.stopsAt(image) * kBlock;
    // The damage must lie inside the file, or the read could succeed in full.
    ASSERT_LT(delivered, big.content.size());

    OpenOn(image, "big.bin");
    ReadResult got = ReadAt(file_, 0, big.content.size());
    EXPECT_EQ(StatusName(got.status), StatusName(EFI_VOLUME_CORRUPTED));
    // The read delivers exactly the blocks before the damage, returns EFI_VOLUME_CORRUPTED, and
    // leaves the position just after what it delivered.
    EXPECT_EQ(got.bytes.size(), delivered);
    EXPECT_TRUE(got.bytes == big.content.substr(0, got.bytes.size()));
    EXPECT_EQ(PositionOf(file_), got.bytes.size());
    if (delivered != 0) {
      // What lies before the damage still reads.
      ReadResult head = ReadAt(file_, 0, delivered);
      EXPECT_EQ(head.status, EFI_SUCCESS);
      EXPECT_TRUE(head.bytes == big.content.substr(0, delivered));
    }
    Finish();
  }
  UnloadAndExpectNoLeak();
}

// ---- Extents written into the inode ------------------------------------------------

struct Extent {
  uint32_t logical;
  uint16_t length;  // as stored: above 32768 marks an uninitialized extent
  uint64_t physical;
};

TEST_F(CraftedMapsTest, InodeExtentsFoundByTheirLogicalBlock) {
  // 1 KiB blocks and more than 32768 of them, so one extent may span 32768.
  testimg::ImageSpec layout;
  layout.fsType = "ext4";
  layout.blockSize = 1024;
  // 40 MiB of 1 KiB blocks is 40960 blocks, enough for a 32768-block extent starting at p.
  layout.sizeKiB = 40 * 1024;
  layout.features = "^metadata_csum";  // the patched tree blocks carry no checksums
  std::string path = testimg::MakeImageFile(layout, [](const std::string &root) {
    testimg::WriteFile(root + "/four.bin", testimg::PatternBytes(4 * kBlock, 50));
  });
  const std::vector<UINT8> base = testimg::ReadWholeFile(path);
  const uint64_t inode = testimg::InodeOffset(path, testimg::InodeNumber(path, "/four.bin"));
  // The low start field of the first extent in the inode's root, 40 + 12 + 8 bytes into the inode.
  const uint64_t p = GetLe32(base, inode + 40 + 12 + 8);  // the file's first block
  const uint32_t blocks = BlockCount(base);
  ASSERT_GT(blocks, p + 32768);
  auto disk = [&](uint64_t block, uint64_t count) {
    return ImageBytes(base, block * kBlock, count * kBlock);
  };
  auto zeros = [](uint64_t count) { return std::string(count * kBlock, '\0'); };

  struct Case {
    const char *name;
    std::vector<Extent> extents;
    uint64_t size;
    EFI_STATUS status;
    std::string expected;  // the bytes delivered
  };
  const Case cases[] = {
      {"gaps between extents read as zeros",
       {{0, 2, p}, {5, 1, p + 2}},
       8 * kBlock,
       EFI_SUCCESS,
       disk(p, 2) + zeros(3) + disk(p + 2, 1) + zeros(2)},
      {"a gap before the first extent", {{3, 1, p}}, 4 * kBlock, EFI_SUCCESS, zeros(3) + disk(p, 1)},
      {"uninitialized extent reads zeros",
       {{0, 2, p}, {2, 32768 + 2, p + 2}},
       4 * kBlock,
       EFI_SUCCESS,
       disk(p, 2) + zeros(2)},
      {"32768 blocks is an initialized extent", {{0, 32768, p}}, 3 * kBlock + 5, EFI_SUCCESS,
       disk(p, 4).substr(0, 3 * kBlock + 5)},
      {"extents shorter than the file", {{0, 2, p}}, 5 * kBlock + 10, EFI_SUCCESS,
       disk(p, 2) + zeros(4).substr(0, 3 * kBlock + 10)},
      {"zero-length first extent", {{0, 0, p}}, 4 * kBlock, EFI_VOLUME_CORRUPTED, ""},
      {"zero-length second extent",
       {{0, 2, p}, {2, 0, p + 2}},
       4 * kBlock,
       EFI_VOLUME_CORRUPTED,
       disk(p, 2)},
      {"extent running past the volume",
       {{0, 2, p}, {2, 2, blocks - 1}},
       4 * kBlock,
       EFI_VOLUME_CORRUPTED,
       disk(p, 2)},
      {"extent at block 0", {{0, 1, 0}}, kBlock, EFI_VOLUME_CORRUPTED, ""},
      {"extent above 2^32", {{0, 1, p + (1ull << 32)}}, kBlock, EFI_VOLUME_CORRUPTED, ""},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<UINT8> image = base;
    uint64_t header = inode + 40;
    // Only the entry count changes. Each case has at most 2 extents, within the root's 4 slots.
    PutLe16(image, header + 2, (uint16_t)test.extents.size());
    for (size_t index = 0; index < test.extents.size(); index++) {
      uint64_t entry = header + 12 + 12 * index;
      PutLe32(image, entry + 0, test.extents[index].logical);
      PutLe16(image, entry + 4, test.extents[index].length);
      PutLe16(image, entry + 6, (uint16_t)(test.extents[index].physical >> 32));
      PutLe32(image, entry + 8, (uint32_t)test.extents[index].physical);
    }
    // The size's low half is at inode offset 4 and its high half at 108.
    PutLe32(image, inode + 4, (uint32_t)test.size);
    PutLe32(image, inode + 108, (uint32_t)(test.size >> 32));

    OpenOn(image, "four.bin");
    // Asking for 100 bytes past the size checks that the read stops at the end of the file.
    ReadResult got = ReadAt(file_, 0, test.size + 100);
    EXPECT_EQ(StatusName(got.status), StatusName(test.status));
    EXPECT_EQ(got.bytes.size(), test.expected.size());
    EXPECT_TRUE(got.bytes == test.expected);
    if (test.status == EFI_SUCCESS) {
      // Block by block from an odd offset gives the same bytes.
      ASSERT_EQ(file_->SetPosition(file_, 0), EFI_SUCCESS);
      // 1021-byte reads never line up with a block edge.
      EXPECT_TRUE(ReadAll(file_, kBlock - 3) == test.expected);
    }
    Finish();
  }
  UnloadAndExpectNoLeak();
}

// ---- Block maps -------------------------------------------------------------------------

TEST_F(CraftedMapsTest, BlockMapHolesAndBlocksOutsideTheVolume) {
  // 12 direct blocks plus 256 through the single-indirect block leave 32 blocks reached through
  // the double-indirect block.
  const uint64_t fileBlocks = 300;  // direct, single- and into double-indirect
  const std::string source = testimg::PatternBytes(fileBlocks * kBlock - 17, 60);
  testimg::ImageSpec layout;
  layout.fsType = "ext2";
  layout.blockSize = 1024;
  layout.sizeKiB = 4096;
  std::string path = testimg::MakeImageFile(layout, [&](const std::string &root) {
    testimg::WriteFile(root + "/dense.bin", source);
  });
  const std::vector<UINT8> base = testimg::ReadWholeFile(path);
  const uint64_t map = testimg::InodeOffset(path, testimg::InodeNumber(path, "/dense.bin")) + 40;
  // The single-indirect and double-indirect blocks are map entries 12 and 13.
  const uint64_t single = GetLe32(base, map + 4 * 12) * kBlock;
  const uint64_t dbl = GetLe32(base, map + 4 * 13) * kBlock;
  const uint32_t blocks = BlockCount(base);
  // The number of 4-byte block entries in one indirect block: 256.
  const uint64_t c = kBlock / 4;
  // Zeros logical blocks [from, to), clipped to the file size.
  auto holed = [&](uint64_t from, uint64_t to) {
    std::string bytes = source;
    to = std::min<uint64_t>(to * kBlock, bytes.size());
    std::fill(bytes.begin() + from * kBlock, bytes.begin() + to, '\0');
    return bytes;
  };

  struct Case {
    const char *name;
    std::function<void(std::vector<UINT8> &)> patch;
    EFI_STATUS status;
    std::string expected;
  };
  const Case cases[] = {
      {"hole among the direct blocks", [&](auto &image) { PutLe32(image, map + 4 * 3, 0); },
       EFI_SUCCESS, holed(3, 4)},
      {"hole over the single-indirect range", [&](auto &image) { PutLe32(image, map + 48, 0); },
       EFI_SUCCESS, holed(12, 12 + c)},
      {"hole in a single-indirect entry", [&](auto &image) { PutLe32(image, single + 4 * 5, 0); },
       EFI_SUCCESS, holed(17, 18)},
      {"hole in a double-indirect entry", [&](auto &image) { PutLe32(image, dbl, 0); },
       EFI_SUCCESS, holed(12 + c, 12 + 2 * c)},
      {"direct block past the volume", [&](auto &image) { PutLe32(image, map + 4 * 3, blocks); },
       EFI_VOLUME_CORRUPTED, source.substr(0, 3 * kBlock)},
      {"single-indirect block past the volume",
       [&](auto &image) { PutLe32(image, map + 48, blocks + 5); }, EFI_VOLUME_CORRUPTED,
       source.substr(0, 12 * kBlock)},
      {"single-indirect entry past the volume",
       [&](auto &image) { PutLe32(image, single + 4 * 5, 0xFFFFFFFF); }, EFI_VOLUME_CORRUPTED,
       source.substr(0, 17 * kBlock)},
      {"double-indirect entry past the volume",
       [&](auto &image) { PutLe32(image, dbl, blocks); }, EFI_VOLUME_CORRUPTED,
       source.substr(0, (12 + c) * kBlock)},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<UINT8> image = base;
    test.patch(image);
    OpenOn(image, "dense.bin");
    ReadResult got = ReadAt(file_, 0, source.size());
    EXPECT_EQ(StatusName(got.status), StatusName(test.status));
    EXPECT_EQ(got.bytes.size(), test.expected.size());
    EXPECT_TRUE(got.bytes == test.expected);
    EXPECT_EQ(PositionOf(file_), got.bytes.size());
    if (test.status == EFI_SUCCESS) {
      ASSERT_EQ(file_->SetPosition(file_, 0), EFI_SUCCESS);
      EXPECT_TRUE(ReadAll(file_, 3000) == test.expected);
    }
    Finish();
  }
  UnloadAndExpectNoLeak();
}

}  // namespace

namespace {

// Only the extents flag makes an inode extent-mapped: a block map whose first
// entries happen to read as an extent header (block 0xF30A, then a block
// whose low half is 4) is still a block map.
TEST_F(DriverTest, BlockMapThatLooksLikeAnExtentHeaderIsReadAsABlockMap) {
  testimg::ImageSpec layout;
  layout.fsType = "ext2";
  layout.blockSize = 1024;
  // 64 MiB of 1 KiB blocks puts block 0xF30A inside the volume, so the block-map reading has a
  // real block there to read.
  layout.sizeKiB = 64 * 1024;
  std::string imagePath = testimg::MakeImageFile(layout, [](const std::string &root) {
    testimg::WriteFile(root + "/lookalike", std::string(2048, 'x'));
  });
  std::vector<UINT8> image = testimg::ReadWholeFile(imagePath);
  uint64_t inode = testimg::InodeOffset(imagePath, testimg::InodeNumber(imagePath, "/lookalike"));
  const uint32_t first = 0xF30A;  // eh_magic, eh_entries 0
  const uint32_t second = 4;      // eh_max 4
  testimg::PutLe32(image, inode + EXT_I_BLOCK, first);
  testimg::PutLe32(image, inode + EXT_I_BLOCK + 4, second);
  std::string data = testimg::PatternBytes(1024, 5);
  // The block-map reading's first data block now holds this known pattern. The file is 2048 bytes,
  // so its second block is whatever block 4 already holds.
  std::copy(data.begin(), data.end(), image.begin() + first * 1024);
  std::string expected = data + std::string(image.begin() + second * 1024,
                                            image.begin() + second * 1024 + 1024);

  host::Disk *disk = Mount(image);
  EFI_FILE_PROTOCOL *root = OpenRoot(disk);
  ASSERT_NE(root, nullptr);
  EFI_FILE_PROTOCOL *file = Open(root, "lookalike");
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(ReadAll(file) == expected);
  file->Close(file);
  root->Close(root);
  UnloadAndExpectNoLeak();
}

}  // namespace
