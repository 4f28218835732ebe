// Read-ahead and the metadata cache seen from outside: Reads served from the
// windows give exactly what reads straight from the disk give, a media change
// is noticed between two Reads, and the disk requests that sequential reads
// and a cold listing of a hashed directory make stay within their bounds.
#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "driver_fixture.h"
#include "ext_image.h"

namespace {

constexpr INT64 kEnd = 1LL << 62;  // a position counted from the file's end

// One step of a pattern: Seek sets the position of handle `handle` (values at
// or above kEnd / 2 count from the end of the file), Read reads `value` bytes.
struct Step {
  enum Kind { Seek, Read } kind;
  int handle;
  INT64 value;
};

struct Pattern {
  const char *name;
  std::vector<Step> steps;
};

Step SeekTo(INT64 position, int handle = 0) { return {Step::Seek, handle, position}; }
Step FromEnd(INT64 back, int handle = 0) { return {Step::Seek, handle, kEnd - back}; }
Step ReadOf(INT64 bytes, int handle = 0) { return {Step::Read, handle, bytes}; }

// Sequential reads of `chunk` bytes from `from` for `count` Reads.
std::vector<Step> Run(INT64 from, INT64 chunk, int count, int handle = 0) {
  std::vector<Step> steps = {SeekTo(from, handle)};
  for (int i = 0; i < count; i++) {
    steps.push_back(ReadOf(chunk, handle));
  }
  return steps;
}

std::vector<Step> Join(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> steps;
  for (const std::vector<Step> &part : parts) {
    steps.insert(steps.end(), part.begin(), part.end());
  }
  return steps;
}

// The patterns every file is read with; `size` is the file's size.
std::vector<Pattern> Patterns(INT64 size) {
  const INT64 window = EXT_READ_WINDOW_BYTES;
  std::vector<Pattern> patterns;
  patterns.push_back({"forwards in 4 KiB", Run(0, 4096, (int)(size / 4096) + 2)});
  patterns.push_back({"forwards in odd sizes", Run(0, 4093, (int)(size / 4093) + 2)});
  std::vector<Step> backwards;
  for (INT64 at = size / 4096 * 4096; at >= 0; at -= 4096) {
    backwards.push_back(SeekTo(at));
    backwards.push_back(ReadOf(4096));
  }
  patterns.push_back({"backwards in 4 KiB", backwards});
  std::vector<Step> stride;
  for (INT64 at = 17; at < size; at += 300001) {
    stride.push_back(SeekTo(at));
    stride.push_back(ReadOf(1000));
    stride.push_back(ReadOf(5000));
    stride.push_back(ReadOf(70000));
  }
  patterns.push_back({"forward jumps, then sequential", stride});
  patterns.push_back({"astride window ends",
                      Join({Run(0, 7, 1), Run(window - 10, 20, 2), Run(2 * window - 1, 3, 2),
                            Run(window + 5, 100, 3)})});
  patterns.push_back({"past the end",
                      {FromEnd(10), ReadOf(100), ReadOf(100), FromEnd(-1), ReadOf(10), FromEnd(0),
                       ReadOf(10), SeekTo(0), ReadOf(0), ReadOf(10), FromEnd(5000), ReadOf(4096),
                       ReadOf(4096), ReadOf(4096)}});
  patterns.push_back({"large and small Reads mixed",
                      Join({Run(0, 4096, 2), Run(8192, window + 3, 1), Run(window + 8195, 4096, 3),
                            Run(3 * window, 1 << 20, 1), Run(5000, 512, 4)})});
  // Two handles on the file, each reading sequentially, interleaved.
  std::vector<Step> two = {SeekTo(0, 0), SeekTo(size / 2, 1)};
  for (int i = 0; i < 200; i++) {
    two.push_back(ReadOf(3000, 0));
    two.push_back(ReadOf(4096, 1));
  }
  patterns.push_back({"two handles interleaved", two});
  patterns.push_back({"two handles, one behind the other",
                      Join({Run(0, 4096, 70, 0), Run(4096, 4096, 70, 1), Run(0, 65536, 1, 1),
                            Run(70 * 4096, 4096, 5, 0)})});
  return patterns;
}

struct Outcome {
  EFI_STATUS status;
  std::string bytes;
  UINT64 positionAfter;
  bool operator==(const Outcome &other) const {
    return status == other.status && bytes == other.bytes && positionAfter == other.positionAfter;
  }
};

// What a Read of `length` at `position` must give, from one straight read of
// the whole file.
Outcome Reference(const std::string &whole, UINT64 position, UINT64 length) {
  if (position > whole.size()) {
    return {EFI_DEVICE_ERROR, "", position};
  }
  std::string bytes = whole.substr(position, length);
  return {EFI_SUCCESS, bytes, position + bytes.size()};
}

class ReadAheadTest : public DriverTest {
 protected:
  // The files: sparse.bin has islands around window edges and holes between
  // them; dense.bin is pattern bytes throughout; small.txt fits in a block.
  static std::map<std::string, std::string> Sources() {
    std::map<std::string, std::string> files;
    std::string sparse(1300000 + 77, '\0');
    const std::vector<std::pair<size_t, size_t>> islands = {
        {0, 5000}, {EXT_READ_WINDOW_BYTES - 3000, 6000}, {600000, 1}, {2 * EXT_READ_WINDOW_BYTES, 40000},
        {1300000, 77}};
    uint32_t seed = 40;
    for (const auto &[at, length] : islands) {
      sparse.replace(at, length, testimg::PatternBytes(length, seed++));
    }
    files["sparse.bin"] = sparse;
    files["dense.bin"] = testimg::PatternBytes(900000 + 5, 50);
    files["small.txt"] = testimg::PatternBytes(300, 51);
    return files;
  }

  static std::vector<UINT8> MakeVolume(const char *type, uint32_t blockSize) {
    testimg::ImageSpec layout;
    layout.fsType = type;
    layout.blockSize = blockSize;
    layout.sizeKiB = 8192;
    return testimg::MakeImage(layout, [](const std::string &root) {
      for (const auto &[name, bytes] : Sources()) {
        testimg::WriteFile(root + "/" + name, bytes);
      }
    });
  }

  // One straight Read of the whole file through a new handle.
  std::string StraightRead(EFI_FILE_PROTOCOL *root, const std::string &name, size_t size) {
    EFI_FILE_PROTOCOL *file = Open(root, name);
    std::string bytes(size + 1, '\0');
    UINTN length = bytes.size();
    EXPECT_EQ(StatusName(file->Read(file, &length, bytes.data())), StatusName(EFI_SUCCESS));
    bytes.resize(length);
    file->Close(file);
    return bytes;
  }
};

TEST_F(ReadAheadTest, PatternsOfReadsGiveWhatOneStraightReadGives) {
  struct Layout {
    const char *type;
    uint32_t blockSize;
  };
  for (const Layout &layout : {Layout{"ext2", 1024}, Layout{"ext4", 4096}}) {
    SCOPED_TRACE(std::string(layout.type) + " " + std::to_string(layout.blockSize));
    host::Disk *disk = Mount(MakeVolume(layout.type, layout.blockSize));
    EFI_FILE_PROTOCOL *root = OpenRoot(disk);
    ASSERT_NE(root, nullptr);
    for (const auto &[name, source] : Sources()) {
      SCOPED_TRACE(name);
      const std::string whole = StraightRead(root, name, source.size());
      ASSERT_TRUE(whole == source);
      const INT64 size = (INT64)source.size();
      for (const Pattern &pattern : Patterns(size)) {
        SCOPED_TRACE(pattern.name);
        EFI_FILE_PROTOCOL *handles[2] = {Open(root, name), Open(root, name)};
        size_t stepIndex = 0;
        for (const Step &step : pattern.steps) {
          stepIndex++;
          EFI_FILE_PROTOCOL *file = handles[step.handle];
          if (step.kind == Step::Seek) {
            INT64 position = step.value >= kEnd / 2 ? size + (step.value - kEnd) : step.value;
            ASSERT_EQ(file->SetPosition(file, (UINT64)position), EFI_SUCCESS);
            continue;
          }
          UINT64 position = 0;
          ASSERT_EQ(file->GetPosition(file, &position), EFI_SUCCESS);
          std::string buffer((size_t)step.value + 1, '\x5A');
          UINTN length = (UINTN)step.value;
          Outcome got{file->Read(file, &length, buffer.data()), buffer.substr(0, length), 0};
          ASSERT_EQ(file->GetPosition(file, &got.positionAfter), EFI_SUCCESS);
          Outcome expected = Reference(whole, position, (UINT64)step.value);
          ASSERT_TRUE(got == expected)
              << "step " << stepIndex << ": Read of " << step.value << " at " << position << " gave "
              << StatusName(got.status) << " with " << got.bytes.size() << " bytes, position "
              << got.positionAfter << "; wanted " << StatusName(expected.status) << " with "
              << expected.bytes.size() << " bytes";
        }
        handles[0]->Close(handles[0]);
        handles[1]->Close(handles[1]);
      }
    }
    root->Close(root);
  }
  UnloadAndExpectNoLeak();
}

// Bytes a window holds must never outlive their medium: the Read after a
// change answers the media status even though no disk request is needed.
TEST_F(ReadAheadTest, MediaChangeBetweenTwoReadsAnswersTheMediaStatus) {
  const std::string dense = Sources()["dense.bin"];
  for (auto [change, later] : {std::pair<EFI_STATUS, size_t>{EFI_MEDIA_CHANGED, 4096},
                               {EFI_NO_MEDIA, 4096},
                               {EFI_MEDIA_CHANGED, 2 * EXT_READ_WINDOW_BYTES},
                               {EFI_NO_MEDIA, 2 * EXT_READ_WINDOW_BYTES}}) {
    SCOPED_TRACE(StatusName(change) + " before a Read of " + std::to_string(later));
    host::Disk *disk = Mount(MakeVolume("ext4", 4096), host::DiskOptions{.removable = true});
    EXT_VOLUME *volume = VolumeOf(disk);
    EFI_FILE_PROTOCOL *root = OpenRoot(disk);
    EFI_FILE_PROTOCOL *file = Open(root, "dense.bin");
    ASSERT_NE(file, nullptr);
    std::string buffer(4096, '\0');
    UINTN size = buffer.size();
    ASSERT_EQ(file->Read(file, &size, buffer.data()), EFI_SUCCESS);
    ASSERT_TRUE(buffer == dense.substr(0, 4096));
    // The next 4 KiB are in memory already.
    disk->ClearReads();
    size = buffer.size();
    ASSERT_EQ(file->Read(file, &size, buffer.data()), EFI_SUCCESS);
    ASSERT_TRUE(buffer == dense.substr(4096, 4096));
    ASSERT_EQ(disk->ReadCount(), 0u);

    const std::string other = testimg::PatternBytes(dense.size(), 77);
    if (change == EFI_MEDIA_CHANGED) {
      testimg::ImageSpec layout;
      disk->ExchangeMedium(testimg::MakeImage(layout, [&](const std::string &r) {
        testimg::WriteFile(r + "/dense.bin", other);
      }));
    } else {
      disk->RemoveMedium();
    }
    // Small Reads and large ones alike: both would be served from the windows.
    buffer.assign(later, '\x5A');
    size = buffer.size();
    EXPECT_EQ(StatusName(file->Read(file, &size, buffer.data())), StatusName(change));
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(buffer, std::string(later, '\x5A'));
    EXPECT_EQ(StatusName(file->SetPosition(file, 0)), StatusName(change));
    // The windows went with the medium.
    for (const EXT_READ_WINDOW &window : volume->Windows) {
      EXPECT_EQ(window.Data, nullptr);
    }
    file->Close(file);
    root->Close(root);

    if (change == EFI_MEDIA_CHANGED) {
      root = OpenRoot(disk);
      ASSERT_NE(root, nullptr);
      file = Open(root, "dense.bin");
      ASSERT_NE(file, nullptr);
      EXPECT_TRUE(ReadAll(file, 4096) == other);
      file->Close(file);
      root->Close(root);
    }
  }
  UnloadAndExpectNoLeak();
}

// ---- Disk requests ------------------------------------------------------------------

// A Read of a window or more fills no window, but takes what the windows hold
// from its position on and asks the disk only for the rest.
TEST_F(ReadAheadTest, LargeReadTakesWhatTheWindowsHoldAndReadsTheRest) {
  const std::string dense = Sources()["dense.bin"];
  const UINT64 window = EXT_READ_WINDOW_BYTES;
  for (uint32_t blockSize : {1024u, 4096u}) {
    SCOPED_TRACE(blockSize);
    host::Disk *disk = Mount(MakeVolume(blockSize == 1024 ? "ext2" : "ext4", blockSize));
    EFI_FILE_PROTOCOL *root = OpenRoot(disk);
    EFI_FILE_PROTOCOL *file = Open(root, "dense.bin");
    ASSERT_NE(file, nullptr);
    // Small Reads to just past the first window: the windows hold [0, 2 * window).
    std::string bytes(window + 4096, '\0');
    for (UINT64 at = 0; at < bytes.size(); at += 4096) {
      UINTN size = 4096;
      ASSERT_EQ(file->Read(file, &size, bytes.data() + at), EFI_SUCCESS);
    }
    // The last blocks' map is cached, so only data is asked for below.
    ASSERT_EQ(file->SetPosition(file, dense.size() - 1), EFI_SUCCESS);
    UINTN one = 1;
    ASSERT_EQ(file->Read(file, &one, bytes.data()), EFI_SUCCESS);

    for (UINT64 from : {UINT64{0}, window - 5, 2 * window - 1}) {
      SCOPED_TRACE(from);
      ASSERT_EQ(file->SetPosition(file, from), EFI_SUCCESS);
      disk->ClearReads();
      std::string got(dense.size(), '\0');
      UINTN size = got.size();
      EXPECT_EQ(file->Read(file, &size, got.data()), EFI_SUCCESS);
      got.resize(size);
      EXPECT_TRUE(got == dense.substr(from));
      UINT64 asked = 0;
      for (const host::ReadRecord &read : disk->Reads()) {
        asked += read.length;
      }
      // Map blocks of the rest may be read too, one block each.
      EXPECT_GE(asked, dense.size() - 2 * window);
      EXPECT_LE(asked, dense.size() - 2 * window + 8 * blockSize);
    }
    file->Close(file);
    root->Close(root);
  }
  UnloadAndExpectNoLeak();
}

// Map blocks of a file (indirect blocks, extent tree blocks) that debugfs
// stat lists as "(IND):n", "(DIND):n", "(ETB0):n"...
std::set<uint64_t> MapBlocks(const std::string &image, const std::string &path) {
  std::string stat = testimg::Debugfs(image, "stat " + path);
  std::set<uint64_t> blocks;
  for (const char *tag : {"(IND):", "(DIND):", "(TIND):", "(ETB"}) {
    for (size_t at = stat.find(tag); at != std::string::npos; at = stat.find(tag, at + 1)) {
      size_t colon = stat.find(':', at);
      blocks.insert(std::stoull(stat.substr(colon + 1)));
    }
  }
  return blocks;
}

// Physical block numbers of a file's data in logical order: debugfs blocks
// without the map blocks.
std::vector<uint64_t> DataBlocks(const std::string &image, const std::string &path) {
  std::set<uint64_t> maps = MapBlocks(image, path);
  std::istringstream words(testimg::Debugfs(image, "blocks " + path));
  std::vector<uint64_t> blocks;
  std::string word;
  while (words >> word) {
    if (std::all_of(word.begin(), word.end(), ::isdigit) && maps.count(std::stoull(word)) == 0) {
      blocks.push_back(std::stoull(word));
    }
  }
  return blocks;
}

TEST_F(ReadAheadTest, SequentialSmallReadsMakeAboutOneRequestPerWindow) {
  const size_t fileBytes = 64u << 20;
  for (uint32_t blockSize : {1024u, 4096u}) {
    SCOPED_TRACE(blockSize);
    testimg::ImageSpec layout;
    layout.fsType = blockSize == 1024 ? "ext2" : "ext4";
    layout.blockSize = blockSize;
    layout.sizeKiB = 80 * 1024;
    const std::string source = testimg::PatternBytes(fileBytes, 60);
    std::string imagePath = testimg::MakeImageFile(layout, [&](const std::string &root) {
      testimg::WriteFile(root + "/big.bin", source);
    });
    std::vector<uint64_t> blocks = DataBlocks(imagePath, "/big.bin");
    ASSERT_EQ(blocks.size(), fileBytes / blockSize);
    size_t runs = 1;
    for (size_t i = 1; i < blocks.size(); i++) {
      runs += blocks[i] != blocks[i - 1] + 1;
    }
    const size_t mapBlocks = MapBlocks(imagePath, "/big.bin").size();

    host::Disk *disk = Mount(testimg::ReadWholeFile(imagePath));
    EFI_FILE_PROTOCOL *root = OpenRoot(disk);
    EFI_FILE_PROTOCOL *file = Open(root, "big.bin");
    ASSERT_NE(file, nullptr);
    disk->ClearReads();
    EXPECT_TRUE(ReadAll(file, 4096) == source);
    const size_t bound = fileBytes / EXT_READ_WINDOW_BYTES + runs + mapBlocks;
    EXPECT_LE(disk->ReadCount(), bound)
        << runs << " runs, " << mapBlocks << " map blocks";
    file->Close(file);
    root->Close(root);
  }
  UnloadAndExpectNoLeak();
}

// On 1 KiB blocks a block-mapped file keeps each map block right after the
// data it follows. Cold reads send their request before mapping past such a
// block and take it from what the request brought, so no map block is asked
// for alone. Where the data does not follow the map block (the image is
// rearranged so), the bytes stay right and the request that guessed wrong is
// not repeated for the rest of the Read.
TEST_F(ReadAheadTest, ColdReadsTakeMapBlocksFromTheirDataRequests) {
  const size_t fileBytes = 8u << 20;
  testimg::ImageSpec layout;
  layout.fsType = "ext2";
  layout.blockSize = 1024;
  layout.sizeKiB = 16 * 1024;
  const std::string source = testimg::PatternBytes(fileBytes, 61);
  const std::string imagePath = testimg::MakeImageFile(layout, [&](const std::string &root) {
    testimg::WriteFile(root + "/big.bin", source);
  });
  const std::set<uint64_t> maps = MapBlocks(imagePath, "/big.bin");
  const std::vector<uint64_t> blocks = DataBlocks(imagePath, "/big.bin");
  ASSERT_EQ(blocks.size(), fileBytes / 1024);
  ASSERT_EQ(maps.count(blocks[11] + 1), 1u);  // the first map block follows the direct blocks
  ASSERT_EQ(blocks[12], blocks[11] + 2);

  // The data under the first map block moved to free blocks near the end.
  std::vector<uint8_t> moved = testimg::ReadWholeFile(imagePath);
  const uint64_t target = 15 * 1024;
  ASSERT_EQ(testimg::Debugfs(imagePath, "testb " + std::to_string(target) + " 256")
                .find("marked in use"),
            std::string::npos);
  for (uint64_t i = 0; i < 256; i++) {
    std::copy_n(moved.begin() + (blocks[12 + i] * 1024), 1024, moved.begin() + (target + i) * 1024);
    testimg::PutLe32(moved, (blocks[11] + 1) * 1024 + 4 * i, (uint32_t)(target + i));
  }

  // A Read's requests sent before mapping start at 1 MiB and double while
  // they deliver most of what they read: a wrong guess or the jump to the
  // next block group wastes at most the first one. After a wrong guess the
  // rest of the Read maps first, asking for each map block alone.
  const size_t windows = fileBytes / EXT_READ_WINDOW_BYTES;
  const size_t mostBytes = fileBytes + (1u << 20) + 64 * 1024;
  struct Case {
    const char *name;
    bool rearranged;
    size_t chunk;
    size_t mostRequests;
  };
  const Case cases[] = {
      // A request per window, the window with the group jump two.
      {"4 KiB reads", false, 4096, windows + 2},
      // The map blocks a 1 MiB request brings take room: the last blocks of
      // each Read are a second request.
      {"1 MiB reads", false, 1u << 20, 2 * (fileBytes >> 20) + 1},
      // 1, 2 and 4 MiB, the rest before the jump, after it, the last blocks.
      {"one Read", false, fileBytes, 6},
      // The wrong guess, the moved run, the two map blocks after it alone.
      {"4 KiB reads, rearranged", true, 4096, windows + 6},
      {"one Read, rearranged", true, fileBytes, maps.size() + 6},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.name);
    host::Disk *disk = Mount(test.rearranged ? moved : testimg::ReadWholeFile(imagePath));
    EFI_FILE_PROTOCOL *root = OpenRoot(disk);
    EFI_FILE_PROTOCOL *file = Open(root, "big.bin");
    ASSERT_NE(file, nullptr);
    disk->ClearReads();
    EXPECT_TRUE(ReadAll(file, test.chunk) == source);
    uint64_t asked = 0;
    for (const host::ReadRecord &read : disk->Reads()) {
      asked += read.length;
      EXPECT_FALSE(!test.rearranged && read.length == 1024 && maps.count(read.offset / 1024) != 0)
          << "map block " << read.offset / 1024 << " asked for alone";
    }
    EXPECT_LE(disk->ReadCount(), test.mostRequests);
    EXPECT_LE(asked, mostBytes);
    file->Close(file);
    root->Close(root);
  }
  UnloadAndExpectNoLeak();
}

// Inode tables of the image, as [first, last] block ranges (dumpe2fs).
std::vector<std::pair<uint64_t, uint64_t>> InodeTables(const std::string &image) {
  std::string output;
  EXPECT_EQ(testimg::Run("dumpe2fs '" + image + "'", &output), 0);
  std::vector<std::pair<uint64_t, uint64_t>> tables;
  const std::string tag = "Inode table at ";
  for (size_t at = output.find(tag); at != std::string::npos; at = output.find(tag, at + 1)) {
    uint64_t first = 0;
    uint64_t last = 0;
    if (sscanf(output.c_str() + at + tag.size(), "%lu-%lu", &first, &last) == 2) {
      tables.push_back({first, last});
    }
  }
  return tables;
}

// A directory that e2fsck -D turned into a hashed one lists its names in hash
// order, which scatters their inodes; the load still reads each inode-table
// block at most twice, and Open of a listed name reads nothing.
TEST_F(ReadAheadTest, ColdListingOfAHashedDirectoryReadsEachInodeTableBlockAtMostTwice) {
  testimg::ImageSpec layout;
  layout.sizeKiB = 32768;
  const int count = 5000;
  std::string imagePath = testimg::MakeImageFile(layout, [&](const std::string &root) {
    std::string command = "mkdir -p '" + root + "/hashed' && cd '" + root +
                          "/hashed' && seq -f 'name-%05g.txt' 0 " + std::to_string(count - 1) +
                          " | xargs touch";
    ASSERT_EQ(testimg::Run(command), 0);
  });
  int fsck = testimg::Run("e2fsck -fyD '" + imagePath + "'");
  ASSERT_TRUE(fsck == 0 || fsck == 1) << fsck;
  std::string stat = testimg::Debugfs(imagePath, "stat /hashed");
  size_t flags = stat.find("Flags: 0x");
  ASSERT_NE(flags, std::string::npos);
  ASSERT_NE(std::stoul(stat.substr(flags + 9), nullptr, 16) & 0x1000, 0u)
      << "the directory is not hashed";
  std::vector<std::pair<uint64_t, uint64_t>> tables = InodeTables(imagePath);
  ASSERT_FALSE(tables.empty());

  host::Disk *disk = Mount(testimg::ReadWholeFile(imagePath));
  EFI_FILE_PROTOCOL *root = OpenRoot(disk);
  EFI_FILE_PROTOCOL *dir = Open(root, "hashed");
  ASSERT_NE(dir, nullptr);
  disk->ClearReads();
  std::vector<std::string> names = List(dir);
  ASSERT_EQ(names.size(), (size_t)count + 2);  // with . and ..

  std::map<uint64_t, int> tableBlockReads;
  for (const host::ReadRecord &read : disk->Reads()) {
    for (uint64_t block = read.offset / 4096; block * 4096 < read.offset + read.length; block++) {
      for (const auto &[first, last] : tables) {
        if (block >= first && block <= last) {
          tableBlockReads[block]++;
        }
      }
    }
  }
  ASSERT_FALSE(tableBlockReads.empty());
  for (const auto &[block, reads] : tableBlockReads) {
    EXPECT_LE(reads, 2) << "inode-table block " << block;
  }

  disk->ClearReads();
  for (const std::string &name : names) {
    if (name == "." || name == "..") {
      continue;
    }
    EFI_FILE_PROTOCOL *file = nullptr;
    ASSERT_EQ(TryOpen(dir, Wide(name), &file), EFI_SUCCESS) << name;
    file->Close(file);
  }
  EXPECT_EQ(disk->ReadCount(), 0u);
  dir->Close(dir);
  root->Close(root);
  UnloadAndExpectNoLeak();
}

// ---- Memory -------------------------------------------------------------------------

// What a mounted volume may hold besides the pages of its directory cache:
// the record, the metadata cache arena, the read-ahead windows, the scratch
// buffer and the controller name (README states the same figure).
constexpr UINT64 kFixedVolumeBytes = 2255ull * 1024;

// A volume busy with reads on many files and directories takes no more than
// its fixed buffers and the pool pages of its directory cache.
TEST_F(ReadAheadTest, AMountedVolumeTakesAtMostItsFixedBuffersAndCachePages) {
  for (uint32_t blockSize : {1024u, 8192u}) {
    SCOPED_TRACE(blockSize);
    testimg::ImageSpec layout;
    layout.blockSize = blockSize;
    layout.sizeKiB = 16384;
    host::Disk *disk = nullptr;
    const UINT64 before = host::LiveBytes();
    disk = Mount(testimg::MakeImage(layout, [](const std::string &root) {
      for (int i = 0; i < 6; i++) {
        testimg::WriteFile(root + "/d" + std::to_string(i) + "/f.bin",
                           testimg::PatternBytes(600000 + i, 70 + i));
      }
    }));
    EXT_VOLUME *volume = VolumeOf(disk);
    EFI_FILE_PROTOCOL *root = OpenRoot(disk);
    ASSERT_NE(root, nullptr);
    std::vector<EFI_FILE_PROTOCOL *> files;
    for (int i = 0; i < 6; i++) {
      files.push_back(Open(root, "d" + std::to_string(i) + "\\f.bin"));
      ASSERT_NE(files.back(), nullptr);
    }
    // Interleaved sequential reads keep every window busy.
    std::vector<char> buffer(4096);
    for (int round = 0; round < 100; round++) {
      for (EFI_FILE_PROTOCOL *file : files) {
        UINTN size = buffer.size();
        ASSERT_EQ(file->Read(file, &size, buffer.data()), EFI_SUCCESS);
      }
    }
    for (const EXT_READ_WINDOW &window : volume->Windows) {
      EXPECT_NE(window.Data, nullptr);
    }
    const UINT64 pages = volume->PoolPages.Count * (EXT_POOL_PAGE_BYTES + sizeof(EXT_POOL_PAGE));
    EXPECT_LE(host::LiveBytes() - before, kFixedVolumeBytes + pages);
    for (EFI_FILE_PROTOCOL *file : files) {
      file->Close(file);
    }
    root->Close(root);
  }
  UnloadAndExpectNoLeak();
}

}  // namespace
