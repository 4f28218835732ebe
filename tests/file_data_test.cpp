// File data read through the driver from mke2fs volumes: block maps into the
// triple-indirect range, extents, holes and zero runs, positions and the
// end-of-file rules, the disk requests a read makes, and reads that fail or
// meet a media change.
#include <algorithm>
#include <map>

#include "driver_fixture.h"
#include "ext_image.h"
#include "read_requests.h"

namespace {

constexpr UINT64 kAllOnes = 0xFFFFFFFFFFFFFFFFULL;
// Files up to this size are also read whole; larger ones only at positions.
constexpr uint64_t kWholeReadLimit = 80ull << 20;

// A source file: zeros everywhere except its islands of pattern bytes.
struct SourceFile {
  std::string path;  // below the root, '/' separated
  uint64_t size = 0;
  std::map<uint64_t, std::string> islands;
  bool writeDense = false;  // write every byte (zero runs included) rather than seek

  std::string Bytes(uint64_t pos, uint64_t len) const {
    if (pos >= size) {
      return "";
    }
    len = std::min(len, size - pos);
    std::string out(len, '\0');
    for (const auto &[at, bytes] : islands) {
      uint64_t begin = std::max(at, pos);
      uint64_t end = std::min(at + bytes.size(), pos + len);
      if (begin < end) {
        out.replace(begin - pos, end - begin, bytes, begin - at, end - begin);
      }
    }
    return out;
  }

  void WriteUnder(const std::string &root) const {
    std::string target = root + "/" + path;
    if (writeDense) {
      testimg::WriteFile(target, Bytes(0, size));
    } else {
      testimg::WriteSparseFile(target, size, islands);
    }
  }
};

SourceFile Dense(const std::string &path, uint64_t size, uint32_t seed) {
  SourceFile file{path, size, {}, true};
  if (size != 0) {
    file.islands[0] = testimg::PatternBytes(size, seed);
  }
  return file;
}

// The files every volume of the table carries, shaped for its block size B:
// map range boundaries at 12 B (single), (12 + c) B (double) and
// (12 + c + c^2) B (triple), with c = B / 4.
std::vector<SourceFile> SourceFiles(uint64_t blockSize) {
  uint64_t b = blockSize;
  uint64_t c = b / 4;
  uint64_t single = 12 * b;
  uint64_t dbl = (12 + c) * b;
  uint64_t triple = (12 + c + c * c) * b;
  std::vector<SourceFile> files;
  files.push_back(Dense("small.txt", 5000, 1));
  files.push_back(Dense("exact.bin", 2 * b, 2));
  files.push_back(Dense("sub/deeper/tail.bin", 3 * b + 1, 3));
  files.push_back(Dense("empty", 0, 4));
  // Direct, single-indirect and the start of the double-indirect range.
  files.push_back(Dense("dense.bin", b <= 4096 ? dbl + 20 * b + 123 : 300 * 1024 + 123, 5));

  // Zero runs written out: mke2fs -d keeps all-zero blocks as holes.
  SourceFile zeros{"zeros.bin", 20 * b + 77, {}, true};
  zeros.islands[0] = testimg::PatternBytes(b + 10, 6);
  zeros.islands[5 * b] = testimg::PatternBytes(b / 2, 7);
  zeros.islands[9 * b - 1] = testimg::PatternBytes(2, 8);
  zeros.islands[20 * b] = testimg::PatternBytes(77, 9);
  files.push_back(zeros);

  // Islands astride the single and double range boundaries, trailing hole.
  SourceFile sparse{"sparse.bin", 0, {}};
  sparse.islands[0] = testimg::PatternBytes(100, 10);
  sparse.islands[single - 300] = testimg::PatternBytes(600, 11);
  sparse.islands[dbl - 500] = testimg::PatternBytes(1000, 12);
  sparse.islands[dbl + 40 * b + 5] = testimg::PatternBytes(3000, 13);
  sparse.size = dbl + 45 * b + 11;
  files.push_back(sparse);

  // Astride the double/triple boundary and deeper in the triple range.
  SourceFile huge{"huge.bin", 0, {}};
  huge.islands[7] = testimg::PatternBytes(50, 14);
  huge.islands[triple - 700] = testimg::PatternBytes(2000, 15);
  huge.islands[triple + 3 * c * b + 17] = testimg::PatternBytes(5000, 16);
  huge.size = triple + 3 * c * b + 9000;
  files.push_back(huge);

  // Past the first subtree of the triple-indirect block: the second entry at
  // every level of the chain.
  SourceFile deep{"deep.bin", 0, {}};
  uint64_t second = triple + (c * c + c + 1) * b;
  deep.islands[second - 100] = testimg::PatternBytes(5000, 17);
  deep.size = second + 8000;
  files.push_back(deep);
  return files;
}

// Runs several debugfs requests in one go; one output per request.
std::vector<std::string> DebugfsBatch(const std::string &image,
                                      const std::vector<std::string> &requests) {
  std::string commands = testimg::MakeTempDir("debugfs") + "/commands";
  std::string text;
  for (const std::string &request : requests) {
    text += request + "\n";
  }
  testimg::WriteFile(commands, text);
  std::string output;
  EXPECT_EQ(testimg::Run("debugfs -f '" + commands + "' '" + image + "'", &output), 0) << output;
  std::vector<std::string> outputs;
  size_t at = output.find("debugfs: ");
  while (at != std::string::npos) {
    size_t next = output.find("\ndebugfs: ", at);
    outputs.push_back(output.substr(at, next == std::string::npos ? next : next - at));
    at = next == std::string::npos ? next : next + 1;
  }
  EXPECT_EQ(outputs.size(), requests.size());
  return outputs;
}

struct MappedRange {
  uint64_t logical;
  uint64_t physical;
  uint64_t count;
};

// The data ranges that debugfs "stat" lists, "(L1-L2):P1-P2" or "(L):P";
// map blocks such as (IND) or (ETB0) are left out. extents tells which
// kind of map the inode has.
std::vector<MappedRange> ParseStatRanges(const std::string &stat, bool *extents) {
  size_t at = stat.find("EXTENTS:");
  *extents = at != std::string::npos;
  if (at == std::string::npos) {
    at = stat.find("BLOCKS:");
  }
  std::vector<MappedRange> ranges;
  if (at == std::string::npos) {
    return ranges;
  }
  std::string list = stat.substr(at);
  for (size_t open = list.find('('); open != std::string::npos; open = list.find('(', open + 1)) {
    size_t close = list.find(')', open);
    size_t colon = list.find(':', close);
    std::string logical = list.substr(open + 1, close - open - 1);
    if (logical.empty() || !isdigit((unsigned char)logical[0])) {
      continue;
    }
    uint64_t l1 = std::stoull(logical);
    size_t dash = logical.find('-');
    uint64_t l2 = dash == std::string::npos ? l1 : std::stoull(logical.substr(dash + 1));
    uint64_t p1 = std::stoull(list.substr(colon + 1));
    ranges.push_back({l1, p1, l2 - l1 + 1});
  }
  return ranges;
}

// The disk requests of a read of the whole file in one call, with the map
// cached and nothing read ahead: the runs are the block map's physically
// contiguous ones, or the extents.
std::vector<DataRequest> WholeReadRequests(std::vector<MappedRange> ranges, bool extents,
                                           uint64_t blockSize, uint64_t fileSize) {
  std::sort(ranges.begin(), ranges.end(),
            [](const MappedRange &a, const MappedRange &b) { return a.logical < b.logical; });
  std::vector<FileRun> runs;
  for (const MappedRange &range : ranges) {
    if (!extents && !runs.empty() && runs.back().logical + runs.back().count == range.logical &&
        runs.back().physical + runs.back().count == range.physical) {
      runs.back().count += range.count;
    } else {
      runs.push_back({range.logical, range.physical, range.count});
    }
  }
  return ExpectedDataRequests(runs, blockSize, 0, fileSize);
}

// (offset, length) of each request.
std::vector<std::pair<UINT64, UINT64>> Pairs(const std::vector<DataRequest> &requests) {
  std::vector<std::pair<UINT64, UINT64>> pairs;
  for (const DataRequest &request : requests) {
    pairs.push_back({request.offset, request.length});
  }
  return pairs;
}

std::vector<std::pair<UINT64, UINT64>> Requests(host::Disk *disk) {
  std::vector<std::pair<UINT64, UINT64>> requests;
  for (const host::ReadRecord &read : disk->Reads()) {
    requests.push_back({read.offset, read.length});
  }
  return requests;
}

struct ReadResult {
  EFI_STATUS status;
  std::string bytes;
};

// SetPosition, then one Read of up to len bytes.
ReadResult ReadAt(EFI_FILE_PROTOCOL *file, UINT64 position, size_t len) {
  EXPECT_EQ(StatusName(file->SetPosition(file, position)), StatusName(EFI_SUCCESS));
  std::string buffer(len + 1, '\x5A');
  UINTN size = len;
  EFI_STATUS status = file->Read(file, &size, buffer.data());
  EXPECT_LE(size, len);
  buffer.resize(std::min<size_t>(size, len));
  return {status, buffer};
}

UINT64 PositionOf(EFI_FILE_PROTOCOL *file) {
  UINT64 position = kAllOnes;
  EXPECT_EQ(StatusName(file->GetPosition(file, &position)), StatusName(EFI_SUCCESS));
  return position;
}

std::string Backslashes(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// ---- Every byte of every file, on every kind of volume ------------------------

struct VolumeCase {
  const char *name;
  testimg::ImageSpec layout;
  // Applied to the image bytes before mounting.
  void (*patch)(std::vector<UINT8> &image) = nullptr;
};

// A revision-0 superblock: inodes are 128 bytes whatever s_inode_size says.
// (mke2fs -r 0 also drops the filetype feature, so the volume is made as
// revision 1 with 128-byte inodes and the revision patched.)
void MakeRevisionZero(std::vector<UINT8> &image) {
  const size_t super = 1024;
  image[super + 0x4C] = 0;  // s_rev_level
  image[super + 0x4D] = 0;
  image[super + 0x4E] = 0;
  image[super + 0x4F] = 0;
  image[super + 0x58] = 0x00;  // s_inode_size: 512, to be ignored
  image[super + 0x59] = 0x02;
}

class VolumeDataTest : public DriverTest, public ::testing::WithParamInterface<VolumeCase> {};

TEST_P(VolumeDataTest, EveryByteMatchesTheSource) {
  const testimg::ImageSpec &layout = GetParam().layout;
  const uint64_t b = layout.blockSize;
  std::vector<SourceFile> files = SourceFiles(b);
  std::string imagePath = testimg::MakeImageFile(layout, [&](const std::string &root) {
    for (const SourceFile &file : files) {
      file.WriteUnder(root);
    }
  });
  std::vector<std::string> stats;
  for (const SourceFile &file : files) {
    stats.push_back("stat /" + file.path);
  }
  stats = DebugfsBatch(imagePath, stats);
  ASSERT_EQ(stats.size(), files.size());

  std::vector<UINT8> image = testimg::ReadWholeFile(imagePath);
  if (GetParam().patch != nullptr) {
    GetParam().patch(image);
  }
  host::Disk *disk = Mount(std::move(image));
  EFI_FILE_PROTOCOL *root = OpenRoot(disk);
  ASSERT_NE(root, nullptr);

  const uint64_t c = b / 4;
  for (size_t index = 0; index < files.size(); index++) {
    const SourceFile &file = files[index];
    SCOPED_TRACE(file.path);
    EFI_FILE_PROTOCOL *handle = Open(root, Backslashes(file.path));
    ASSERT_NE(handle, nullptr);

    if (file.size <= kWholeReadLimit) {
      std::string expected = file.Bytes(0, file.size);
      std::vector<size_t> chunks = {65536};
      if (file.size <= (8u << 20)) {
        chunks.push_back(4093);
      }
      if (file.size <= 65536) {
        chunks.push_back(1);
      }
      for (size_t chunk : chunks) {
        ASSERT_EQ(handle->SetPosition(handle, 0), EFI_SUCCESS);
        std::string data = ReadAll(handle, chunk);
        EXPECT_TRUE(data == expected) << "chunk " << chunk << ": " << data.size() << " of "
                                      << expected.size() << " bytes";
      }

      // The map blocks are cached now: with the read-ahead windows emptied, a
      // read of the whole file from a new position asks the disk for its data
      // runs and nothing else, holes included.
      bool extents = false;
      std::vector<MappedRange> ranges = ParseStatRanges(stats[index], &extents);
      ExtDropReadWindows(VolumeOf(disk));
      disk->ClearReads();
      ReadResult whole = ReadAt(handle, 0, file.size);
      EXPECT_EQ(StatusName(whole.status), StatusName(EFI_SUCCESS));
      EXPECT_TRUE(whole.bytes == expected);
      EXPECT_EQ(Requests(disk), Pairs(WholeReadRequests(ranges, extents, b, file.size)));
      EXPECT_EQ(PositionOf(handle), file.size);
    }

    // Reads at positions around block, range and island edges.
    std::vector<uint64_t> positions = {0, 1, b - 1, b, b + 1, 12 * b - 1, 12 * b, (12 + c) * b - 1,
                                       (12 + c) * b, (12 + c + c * c) * b - 1,
                                       (12 + c + c * c) * b};
    for (const auto &[at, bytes] : file.islands) {
      for (uint64_t edge : {at, at + bytes.size()}) {
        positions.push_back(edge);
        if (edge > 0) {
          positions.push_back(edge - 1);
        }
      }
    }
    for (uint64_t tail : {file.size, file.size + 1}) {
      positions.push_back(tail);
      if (tail >= 3) {
        positions.push_back(tail - 3);
      }
    }
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    for (uint64_t position : positions) {
      if (position > file.size + 1) {
        continue;
      }
      for (size_t length : {(size_t)1, (size_t)7, (size_t)(b + 3), (size_t)(3 * b + 5),
                            (size_t)70000}) {
        ReadResult got = ReadAt(handle, position, length);
        std::string expected = file.Bytes(position, length);
        EFI_STATUS status = position > file.size ? EFI_DEVICE_ERROR : EFI_SUCCESS;
        EXPECT_EQ(StatusName(got.status), StatusName(status)) << position << "+" << length;
        EXPECT_TRUE(got.bytes == expected) << position << "+" << length << ": " << got.bytes.size()
                                           << " bytes, wanted " << expected.size();
        EXPECT_EQ(PositionOf(handle), position + expected.size()) << position << "+" << length;
      }
    }
    EXPECT_EQ(handle->Close(handle), EFI_SUCCESS);
  }
  root->Close(root);
  UnloadAndExpectNoLeak();
}

testimg::ImageSpec Layout(const char *type, uint32_t block, const char *features = "",
                        uint32_t inodeSize = 0, std::vector<std::string> extra = {}) {
  testimg::ImageSpec layout;
  layout.fsType = type;
  layout.blockSize = block;
  layout.features = features;
  layout.inodeSize = inodeSize;
  layout.sizeKiB = block <= 1024 ? 8192 : 24576;
  layout.extraArgs = std::move(extra);
  return layout;
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, VolumeDataTest,
    ::testing::Values(
        VolumeCase{"ext2_1k", Layout("ext2", 1024)},
        VolumeCase{"ext2_1k_rev0", Layout("ext2", 1024, "", 128), MakeRevisionZero},
        VolumeCase{"ext2_2k", Layout("ext2", 2048)},
        VolumeCase{"ext2_4k_128_inodes", Layout("ext2", 4096, "", 128)},
        VolumeCase{"ext3_1k", Layout("ext3", 1024)},
        VolumeCase{"ext3_4k", Layout("ext3", 4096)},
        VolumeCase{"ext4_1k_no64bit", Layout("ext4", 1024, "^64bit")},
        VolumeCase{"ext4_1k_block_maps", Layout("ext4", 1024, "^extent,^64bit")},
        VolumeCase{"ext4_4k_64bit", Layout("ext4", 4096)},
        VolumeCase{"ext4_4k_128_inodes", Layout("ext4", 4096, "", 128)},
        VolumeCase{"ext4_8k", Layout("ext4", 8192)}),
    [](const ::testing::TestParamInfo<VolumeCase> &info) { return info.param.name; });

// ---- Positions and the end of the file -------------------------------------------

class FileDataTest : public DriverTest {
 protected:
  // An ext2 volume with 1 KiB blocks: dense.bin's runs are broken by its map
  // blocks, so a whole read makes several disk requests.
  static const std::string &ImagePath() {
    static const std::string path = testimg::MakeImageFile(
        Layout("ext2", 1024), [](const std::string &root) {
          testimg::WriteFile(root + "/dense.bin", Source());
          testimg::WriteFile(root + "/small.txt", testimg::PatternBytes(5000, 21));
          testimg::WriteFile(root + "/empty", "");
          testimg::WriteFile(root + "/dir/a", "a");
          testimg::WriteFile(root + "/dir/b", "b");
        });
    return path;
  }
  static std::string Source() { return testimg::PatternBytes(600 * 1024 + 99, 20); }
  // The disk requests of a whole read of dense.bin once its map is cached.
  static std::vector<DataRequest> DenseRequests() {
    bool extents = false;
    std::vector<MappedRange> ranges =
        ParseStatRanges(testimg::Debugfs(ImagePath(), "stat /dense.bin"), &extents);
    return WholeReadRequests(ranges, extents, 1024, Source().size());
  }

  host::Disk *MountImage(const host::DiskOptions &options = {}) {
    return Mount(testimg::ReadWholeFile(ImagePath()), options);
  }
};

TEST_F(FileDataTest, PositionsAndEndOfFile) {
  host::Disk *disk = MountImage();
  EFI_FILE_PROTOCOL *root = OpenRoot(disk);
  EFI_FILE_PROTOCOL *file = Open(root, "small.txt");
  ASSERT_NE(file, nullptr);
  const UINT64 size = 5000;
  const std::string source = testimg::PatternBytes(size, 21);

  struct Case {
    const char *name;
    UINT64 position;
    size_t request;
    EFI_STATUS status;
    size_t delivered;
    UINT64 positionAfter;
  };
  const Case cases[] = {
      {"all ones means the end", kAllOnes, 10, EFI_SUCCESS, 0, size},
      {"at the end", size, 10, EFI_SUCCESS, 0, size},
      {"one past the end", size + 1, 10, EFI_DEVICE_ERROR, 0, size + 1},
      {"far beyond the end", 1ULL << 62, 10, EFI_DEVICE_ERROR, 0, 1ULL << 62},
      {"zero bytes inside", 1000, 0, EFI_SUCCESS, 0, 1000},
      {"zero bytes at the start", 0, 0, EFI_SUCCESS, 0, 0},
      {"more than is left", size - 10, 100, EFI_SUCCESS, 10, size},
      {"whole file and then some", 0, size + 4096, EFI_SUCCESS, size, size},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.name);
    disk->ClearReads();
    ReadResult got = ReadAt(file, test.position, test.request);
    EXPECT_EQ(StatusName(got.status), StatusName(test.status));
    EXPECT_EQ(got.bytes.size(), test.delivered);
    EXPECT_TRUE(got.bytes ==
                source.substr(std::min<UINT64>(test.position, size), test.delivered));
    EXPECT_EQ(PositionOf(file), test.positionAfter);
    if (test.delivered == 0) {
      EXPECT_EQ(disk->ReadCount(), 0u);
    }
  }

  // After a read that took the rest, the next one gives nothing.
  ReadAt(file, size - 10, 100);
  UINTN none = 100;
  char buffer[100];
  EXPECT_EQ(file->Read(file, &none, buffer), EFI_SUCCESS);
  EXPECT_EQ(none, 0u);

  // Missing size or buffer: refused, position untouched.
  ASSERT_EQ(file->SetPosition(file, 10), EFI_SUCCESS);
  EXPECT_EQ(file->Read(file, nullptr, buffer), EFI_INVALID_PARAMETER);
  UINTN ten = 10;
  EXPECT_EQ(file->Read(file, &ten, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(PositionOf(file), 10u);

  // An empty file gives nothing and reads nothing from the disk.
  EFI_FILE_PROTOCOL *empty = Open(root, "empty");
  ASSERT_NE(empty, nullptr);
  disk->ClearReads();
  UINTN size100 = 100;
  EXPECT_EQ(empty->Read(empty, &size100, buffer), EFI_SUCCESS);
  EXPECT_EQ(size100, 0u);
  EXPECT_EQ(empty->SetPosition(empty, kAllOnes), EFI_SUCCESS);
  EXPECT_EQ(PositionOf(empty), 0u);
  EXPECT_EQ(disk->ReadCount(), 0u);

  empty->Close(empty);
  file->Close(file);
  root->Close(root);
  UnloadAndExpectNoLeak();
}

// mke2fs -r 0 writes directory entries without the file-type byte.
TEST_F(FileDataTest, RevisionZeroVolumeFromMke2fs) {
  const std::string data = testimg::PatternBytes(300 * 1024 + 7, 30);
  host::Disk *disk = Mount(testimg::MakeImage(Layout("ext2", 1024, "", 0, {"-r", "0"}),
                                              [&](const std::string &root) {
                                                testimg::WriteFile(root + "/data.bin", data);
                                              }));
  EFI_FILE_PROTOCOL *root = OpenRoot(disk);
  ASSERT_NE(root, nullptr);
  EFI_FILE_PROTOCOL *file = Open(root, "data.bin");
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(ReadAll(file, 4093) == data);
  file->Close(file);
  root->Close(root);
  UnloadAndExpectNoLeak();
}

TEST_F(FileDataTest, DirectoryPositionOnlyRestarts) {
  host::Disk *disk = MountImage();
  EFI_FILE_PROTOCOL *root = OpenRoot(disk);
  EFI_FILE_PROTOCOL *dir = Open(root, "dir");
  ASSERT_NE(dir, nullptr);
  std::vector<std::string> all = List(dir);
  ASSERT_GE(all.size(), 3u);

  EXPECT_EQ(dir->SetPosition(dir, 5), EFI_UNSUPPORTED);
  EXPECT_EQ(dir->SetPosition(dir, kAllOnes), EFI_UNSUPPORTED);
  EXPECT_EQ(dir->SetPosition(dir, 0), EFI_SUCCESS);
  std::vector<UINT8> info(1024);
  for (size_t round = 0; round < 2; round++) {
    UINTN size = info.size();
    ASSERT_EQ(dir->Read(dir, &size, info.data()), EFI_SUCCESS);
    EXPECT_EQ(Narrow(((EFI_FILE_INFO *)info.data())->FileName), all[0]);
    size = info.size();
    ASSERT_EQ(dir->Read(dir, &size, info.data()), EFI_SUCCESS);
    EXPECT_EQ(Narrow(((EFI_FILE_INFO *)info.data())->FileName), all[1]);
    EXPECT_EQ(dir->SetPosition(dir, 0), EFI_SUCCESS);
  }
  EXPECT_EQ(List(dir), all);
  dir->Close(dir);
  root->Close(root);
  UnloadAndExpectNoLeak();
}

// Runs a map block apart are read with one request that also fetches the map
// blocks between them; the runs are then moved together. Whatever the Read's
// position and size, the bytes are right and nothing past the buffer is
// written, while the read-ahead windows are out of the way.
TEST_F(FileDataTest, JoinedRunsStayInsideTheBuffer) {
  const std::string source = Source();
  host::Disk *disk = MountImage();
  EFI_FILE_PROTOCOL *root = OpenRoot(disk);
  EFI_FILE_PROTOCOL *file = Open(root, "dense.bin");
  ASSERT_NE(file, nullptr);
  const UINT64 k = 1024;
  for (UINT64 position : {UINT64{0}, UINT64{5}, 12 * k - 1, 12 * k, 268 * k + 3}) {
    for (UINT64 length : {256 * k + 7, 300 * k, 523 * k, UINT64{source.size()}}) {
      SCOPED_TRACE(std::to_string(position) + "+" + std::to_string(length));
      ExtDropReadWindows(VolumeOf(disk));
      const std::string guard(4096, '\xA5');
      std::string buffer(length, '\0');
      buffer += guard;
      ASSERT_EQ(file->SetPosition(file, position), EFI_SUCCESS);
      UINTN size = length;
      ASSERT_EQ(file->Read(file, &size, buffer.data()), EFI_SUCCESS);
      std::string expected = source.substr(position, length);
      EXPECT_EQ(size, expected.size());
      EXPECT_TRUE(buffer.compare(0, size, expected) == 0);
      EXPECT_TRUE(buffer.compare(size, length - size, std::string(length - size, '\0')) == 0);
      EXPECT_TRUE(buffer.compare(length, guard.size(), guard) == 0);
      EXPECT_EQ(PositionOf(file), position + size);
    }
  }
  file->Close(file);
  root->Close(root);
  UnloadAndExpectNoLeak();
}

// ---- Reads that fail ------------------------------------------------------------------

TEST_F(FileDataTest, FailingReadsDeliverTheBytesBeforeTheFailure) {
  const std::string source = Source();
  // The first request joins the runs and the map blocks between them; the
  // second reads the tail that did not fit in the buffer with them.
  const std::vector<DataRequest> requests = DenseRequests();
  ASSERT_GE(requests.size(), 2u);
  ASSERT_GT(requests[0].length, requests[0].delivered);

  struct Case {
    const char *name;
    UINT64 failingRequest;  // 1-based, among the data requests of a whole read
    EFI_STATUS status;
  };
  const Case cases[] = {
      {"joined runs, device error", 1, EFI_DEVICE_ERROR},
      {"tail, device error", 2, EFI_DEVICE_ERROR},
      {"joined runs, medium changed", 1, EFI_MEDIA_CHANGED},
      {"tail, medium changed", 2, EFI_MEDIA_CHANGED},
      {"tail, medium gone", 2, EFI_NO_MEDIA},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.name);
    host::Disk *disk = MountImage();
    EFI_FILE_PROTOCOL *root = OpenRoot(disk);
    EFI_FILE_PROTOCOL *file = Open(root, "dense.bin");
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(ReadAll(file) == source);  // caches the map blocks
    // The whole read below goes to the disk, not to the windows.
    ExtDropReadWindows(VolumeOf(disk));

    UINT64 before = 0;
    for (UINT64 index = 0; index + 1 < test.failingRequest; index++) {
      before += requests[index].delivered;
    }
    ASSERT_EQ(file->SetPosition(file, 0), EFI_SUCCESS);
    disk->ClearReads();
    disk->FailRead(test.failingRequest, test.status);
    std::string buffer(source.size(), '\0');
    UINTN size = buffer.size();
    EXPECT_EQ(StatusName(file->Read(file, &size, buffer.data())), StatusName(test.status));
    EXPECT_EQ(size, before);
    EXPECT_TRUE(buffer.compare(0, before, source, 0, before) == 0);
    EXPECT_EQ(disk->ReadCount(), test.failingRequest);

    if (test.status == EFI_DEVICE_ERROR) {
      // The handle stays usable and goes on where the delivered bytes end.
      EXPECT_EQ(PositionOf(file), before);
      EXPECT_TRUE(buffer.substr(0, before) + ReadAll(file) == source);
    } else {
      // A media error detaches every handle of the volume.
      UINT64 position = 0;
      EXPECT_EQ(file->GetPosition(file, &position), test.status);
      EXPECT_EQ(file->SetPosition(file, 0), test.status);
      UINTN one = 1;
      EXPECT_EQ(file->Read(file, &one, buffer.data()), test.status);
      UINTN infoSize = 0;
      EXPECT_EQ(file->GetInfo(file, &gEfiFileInfoGuid, &infoSize, nullptr), test.status);
      EXPECT_EQ(root->SetPosition(root, 0), test.status);
      EXPECT_EQ(VolumeOf(disk)->RootNode, nullptr);
    }
    EXPECT_EQ(file->Close(file), EFI_SUCCESS);
    EXPECT_EQ(root->Close(root), EFI_SUCCESS);

    // The volume opens again and reads right.
    root = OpenRoot(disk);
    ASSERT_NE(root, nullptr);
    file = Open(root, "dense.bin");
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(ReadAll(file) == source);
    file->Close(file);
    root->Close(root);
  }
  UnloadAndExpectNoLeak();
}

// The single-indirect block is not read by Open. A read inside its range
// fetches it first. A read from 0 sends its request before mapping past the
// direct blocks, since the map block lies right after them, and takes it from
// what that brought; when that request fails without a media error, the map
// block is fetched alone, and when that fails too the run before it is still
// delivered.
TEST_F(FileDataTest, FailingMapBlockReads) {
  const std::string source = Source();
  // A window and room for the few map blocks inside it.
  const size_t kWindowRequest = (256 + 4) * 1024;
  struct Case {
    const char *name;
    UINT64 position;
    size_t length;
    EFI_STATUS injected;
    UINT64 failingReads;
    size_t firstRequest;
    EFI_STATUS status;
    size_t delivered;
  };
  const Case cases[] = {
      {"map of the first block, device error", 13 * 1024 + 5, 3000, EFI_DEVICE_ERROR, 1, 1024,
       EFI_DEVICE_ERROR, 0},
      {"map of the first block, medium changed", 13 * 1024 + 5, 3000, EFI_MEDIA_CHANGED, 1, 1024,
       EFI_MEDIA_CHANGED, 0},
      {"map of a later block, device error", 0, 20 * 1024, EFI_DEVICE_ERROR, 2, kWindowRequest,
       EFI_SUCCESS, 20 * 1024},
      {"map of a later block, medium changed", 0, 20 * 1024, EFI_MEDIA_CHANGED, 1,
       kWindowRequest, EFI_MEDIA_CHANGED, 0},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.name);
    host::Disk *disk = MountImage();
    EFI_FILE_PROTOCOL *root = OpenRoot(disk);
    EFI_FILE_PROTOCOL *file = Open(root, "dense.bin");
    ASSERT_NE(file, nullptr);
    disk->ClearReads();
    for (UINT64 n = 1; n <= test.failingReads; n++) {
      disk->FailRead(n, test.injected);
    }
    ReadResult got = ReadAt(file, test.position, test.length);
    EXPECT_EQ(StatusName(got.status), StatusName(test.status));
    EXPECT_EQ(got.bytes.size(), test.delivered);
    EXPECT_TRUE(got.bytes == source.substr(test.position, got.bytes.size()));
    ASSERT_GE(disk->ReadCount(), test.failingReads);
    EXPECT_EQ(disk->Reads()[0].length, test.firstRequest);
    if (test.failingReads > 1) {
      EXPECT_EQ(disk->Reads()[1].length, 1024u);
    }

    if (test.injected == EFI_DEVICE_ERROR) {
      // The failed map block was not kept: reading again gives the right bytes.
      EXPECT_EQ(PositionOf(file), test.position + test.delivered);
      got = ReadAt(file, test.position, test.length);
      EXPECT_EQ(StatusName(got.status), StatusName(EFI_SUCCESS));
      EXPECT_TRUE(got.bytes == source.substr(test.position, test.length));
    } else {
      UINT64 position = 0;
      EXPECT_EQ(file->GetPosition(file, &position), test.injected);
    }
    file->Close(file);
    root->Close(root);
  }
  UnloadAndExpectNoLeak();
}

TEST_F(FileDataTest, MediumExchangedBetweenReads) {
  host::Disk *disk = MountImage();
  EFI_FILE_PROTOCOL *root = OpenRoot(disk);
  EFI_FILE_PROTOCOL *file = Open(root, "dense.bin");
  ASSERT_NE(file, nullptr);
  const std::string source = Source();
  ReadResult first = ReadAt(file, 0, 300000);
  ASSERT_EQ(first.status, EFI_SUCCESS);
  EXPECT_TRUE(first.bytes == source.substr(0, 300000));

  const std::string other = testimg::PatternBytes(70000, 99);
  disk->ExchangeMedium(testimg::MakeImage(Layout("ext4", 4096), [&](const std::string &r) {
    testimg::WriteFile(r + "/dense.bin", other);
  }));
  std::string buffer(1000, '\0');
  UINTN size = buffer.size();
  EXPECT_EQ(file->Read(file, &size, buffer.data()), EFI_MEDIA_CHANGED);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(file->SetPosition(file, 0), EFI_MEDIA_CHANGED);
  size = buffer.size();
  EXPECT_EQ(file->Read(file, &size, buffer.data()), EFI_MEDIA_CHANGED);
  EXPECT_EQ(file->Close(file), EFI_SUCCESS);
  EXPECT_EQ(root->Close(root), EFI_SUCCESS);

  // The next OpenVolume mounts the new medium.
  root = OpenRoot(disk);
  ASSERT_NE(root, nullptr);
  file = Open(root, "dense.bin");
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(ReadAll(file, 5000) == other);
  file->Close(file);
  root->Close(root);
  UnloadAndExpectNoLeak();
}

}  // namespace
