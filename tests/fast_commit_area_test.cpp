// The fast-commit area, crafted: a volume with one committed transaction
// (written by debugfs) whose fast-commit area gets tags built here. The
// kernel's own crash states are compared with its recovery in
// tests/fast_commit/fast_commit_test.py; these cases reach what it does not
// write: damaged tags and blocks, tids of another transaction, tags that name
// what the volume does not hold. Each shows the volume either with the whole
// area replayed or as after the main journal, with the reason recorded.
#include <cstring>
#include <functional>
#include <sstream>

#include "driver_fixture.h"
#include "ext_image.h"

namespace {

constexpr uint32_t kBlock = 1024;
const std::string kOldA = testimg::PatternBytes(kBlock, 1);

// A journaled volume with /a.txt and /dir/b.txt whose journal holds one
// committed transaction (tid 1), so the fast commits that count carry tid 2.
struct FastCommitVolume {
  std::vector<uint8_t> bytes;
  std::vector<uint64_t> journal;  // disk block of each journal block
  uint32_t firstArea = 0;         // journal block where the area starts
  uint32_t inodeA = 0;
  uint32_t inodeB = 0;
  uint32_t inodeDir = 0;
  uint64_t dirBlock = 0;
  std::vector<uint8_t> recordA;   // a.txt's on-disk inode record
};

// A debugfs request's answer without the version banner.
std::string DebugfsAnswer(const std::string &image, const std::string &request) {
  std::istringstream lines(testimg::Debugfs(image, request));
  std::string answer;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("debugfs ", 0) != 0) {
      answer += line + "\n";
    }
  }
  return answer;
}

uint32_t GetBe32(const std::vector<uint8_t> &image, uint64_t at) {
  return (uint32_t)image.at(at) << 24 | (uint32_t)image.at(at + 1) << 16 |
         (uint32_t)image.at(at + 2) << 8 | image.at(at + 3);
}

FastCommitVolume MakeVolume() {
  testimg::ImageSpec spec;
  spec.blockSize = kBlock;
  spec.sizeKiB = 8192;
  spec.features = "fast_commit,^metadata_csum";
  spec.extraArgs = {"-J", "size=1"};
  std::string path = testimg::MakeImageFile(spec, [](const std::string &root) {
    testimg::WriteFile(root + "/a.txt", kOldA);
    testimg::WriteFile(root + "/dir/b.txt", "bee");
  });
  FastCommitVolume volume;
  volume.inodeA = testimg::InodeNumber(path, "/a.txt");
  volume.inodeB = testimg::InodeNumber(path, "/dir/b.txt");
  volume.inodeDir = testimg::InodeNumber(path, "/dir");
  volume.dirBlock = std::stoull(DebugfsAnswer(path, "bmap /dir 0"));
  std::string dir = path.substr(0, path.rfind('/'));
  testimg::WriteFile(dir + "/same", kOldA);
  uint64_t blockA = std::stoull(DebugfsAnswer(path, "bmap /a.txt 0"));
  testimg::WriteFile(dir + "/script", "journal_open\njournal_write -b " + std::to_string(blockA) +
                                          " " + dir + "/same\njournal_close\n");
  std::string output;
  if (testimg::Run("debugfs -w -f '" + dir + "/script' '" + path + "'", &output) != 0) {
    throw std::runtime_error("debugfs failed: " + output);
  }
  std::istringstream blocks(DebugfsAnswer(path, "blocks <8>"));
  for (uint64_t block; blocks >> block;) {
    volume.journal.push_back(block);
  }
  volume.bytes = testimg::ReadWholeFile(path);
  uint64_t super = volume.journal.at(0) * kBlock;
  // The kernel sets the journal's fast-commit feature when it mounts.
  uint32_t incompat = GetBe32(volume.bytes, super + JBD2_S_FEATURE_INCOMPAT);
  incompat |= JBD2_FEATURE_INCOMPAT_FAST_COMMIT;
  for (int i = 0; i < 4; i++) {
    volume.bytes[super + JBD2_S_FEATURE_INCOMPAT + i] = (uint8_t)(incompat >> (24 - 8 * i));
  }
  uint32_t maxLen = GetBe32(volume.bytes, super + JBD2_S_MAXLEN);
  uint32_t areaBlocks = GetBe32(volume.bytes, super + JBD2_S_NUM_FC_BLKS);
  volume.firstArea = maxLen - (areaBlocks != 0 ? areaBlocks : JBD2_DEFAULT_FC_BLOCKS) + 1;
  uint64_t at = testimg::InodeOffset(path, volume.inodeA);
  volume.recordA.assign(volume.bytes.begin() + at, volume.bytes.begin() + at + 512);
  return volume;
}

// Tags laid block by block as the kernel lays them; Tail seals the tags since
// the previous tail with their crc32c.
class Area {
 public:
  Area &Tag(uint16_t tag, const std::vector<uint8_t> &value) {
    if (used_ % kBlock + 4 + value.size() > kBlock) {
      Pad();
    }
    Put16(tag);
    Put16((uint16_t)value.size());
    for (uint8_t byte : value) {
      Put8(byte);
    }
    return *this;
  }
  Area &Head(uint32_t tid, uint32_t features = 0) { return Tag(EXT_FC_TAG_HEAD, Le32s({features, tid})); }
  // The tail's value runs to the end of its block, as the kernel writes it.
  Area &Tail(uint32_t tid, uint32_t crcFlip = 0) {
    if (used_ % kBlock + 12 > kBlock) {
      Pad();
    }
    size_t start = used_;
    Put16(EXT_FC_TAG_TAIL);
    Put16((uint16_t)(kBlock - start % kBlock - 4));
    for (uint8_t byte : Le32s({tid})) {
      Put8(byte);
    }
    crc_ = ExtCrc32c(crc_, bytes_.data() + sealed_, (start + 8) - sealed_);
    for (uint8_t byte : Le32s({crc_ ^ crcFlip})) {
      Put8(byte);
    }
    crc_ = 0;
    used_ += kBlock - used_ % kBlock;
    sealed_ = used_;
    return *this;
  }
  static std::vector<uint8_t> Le32s(std::initializer_list<uint32_t> values) {
    std::vector<uint8_t> out;
    for (uint32_t value : values) {
      for (int i = 0; i < 4; i++) {
        out.push_back((uint8_t)(value >> (8 * i)));
      }
    }
    return out;
  }
  static std::vector<uint8_t> Dentry(uint32_t parent, uint32_t inode, const std::string &name) {
    std::vector<uint8_t> out = Le32s({parent, inode});
    out.insert(out.end(), name.begin(), name.end());
    return out;
  }
  // Writes the area into the volume's journal.
  void Into(FastCommitVolume &volume) const {
    for (size_t block = 0; block * kBlock < bytes_.size(); block++) {
      uint64_t disk = volume.journal.at(volume.firstArea + block) * kBlock;
      std::copy(bytes_.begin() + block * kBlock, bytes_.begin() + (block + 1) * kBlock,
                volume.bytes.begin() + disk);
    }
  }

 private:
  // A pad tag over the rest of the block.
  void Pad() {
    size_t rest = kBlock - used_ % kBlock;
    Put16(EXT_FC_TAG_PAD);
    Put16((uint16_t)(rest - 4));
    used_ += rest - 4;
  }
  void Put8(uint8_t byte) {
    if (bytes_.size() < (used_ / kBlock + 1) * kBlock) {
      bytes_.resize((used_ / kBlock + 1) * kBlock, 0);
    }
    bytes_[used_++] = byte;
  }
  void Put16(uint16_t value) {
    Put8((uint8_t)value);
    Put8((uint8_t)(value >> 8));
  }
  std::vector<uint8_t> bytes_;
  size_t used_ = 0;
  size_t sealed_ = 0;
  uint32_t crc_ = 0;
};

struct AreaCase {
  const char *name;
  // Builds the area (and may damage the volume).
  std::function<void(FastCommitVolume &, Area &)> build;
  uint32_t fastCommits;     // replayed; 0 when the area is not
  const char *reason;       // part of Journal.Reason, or nullptr for none
  std::string sizeA;        // bytes of a.txt as read
  bool linked;              // c.txt in the root, a link to a.txt
  int b;                    // dir/b.txt: 1 there, 0 unlinked, -1 not looked at
};

void PrintTo(const AreaCase &c, std::ostream *out) { *out << c.name; }

// a.txt's record with its size set to Size.
std::vector<uint8_t> InodeTag(const FastCommitVolume &v, uint32_t size, size_t recordBytes = 160) {
  std::vector<uint8_t> value = Area::Le32s({v.inodeA});
  value.insert(value.end(), v.recordA.begin(), v.recordA.begin() + recordBytes);
  for (int i = 0; i < 4; i++) {
    value[4 + EXT_I_SIZE_LO + i] = (uint8_t)(size >> (8 * i));
  }
  return value;
}

std::vector<AreaCase> Cases() {
  const std::string full = std::to_string(kBlock);
  return {
      {"inode, link and unlink replayed",
       [](FastCommitVolume &v, Area &a) {
         a.Head(2).Tag(EXT_FC_TAG_INODE, InodeTag(v, 10))
             .Tag(EXT_FC_TAG_LINK, Area::Dentry(EXT_ROOT_INODE, v.inodeA, "c.txt"))
             .Tail(2)
             .Tag(EXT_FC_TAG_UNLINK, Area::Dentry(v.inodeDir, v.inodeB, "b.txt"))
             .Tail(2);
       },
       2, nullptr, "10", true, 0},
      {"a bad last tail ends the replay before it",
       [](FastCommitVolume &v, Area &a) {
         a.Head(2).Tag(EXT_FC_TAG_INODE, InodeTag(v, 10)).Tail(2)
             .Tag(EXT_FC_TAG_UNLINK, Area::Dentry(v.inodeDir, v.inodeB, "b.txt"))
             .Tail(2, 1);
       },
       1, nullptr, "10", false, 1},
      {"a tail of another tid ends the replay before it",
       [](FastCommitVolume &v, Area &a) {
         a.Head(2).Tag(EXT_FC_TAG_INODE, InodeTag(v, 10)).Tail(2)
             .Tag(EXT_FC_TAG_UNLINK, Area::Dentry(v.inodeDir, v.inodeB, "b.txt"))
             .Tail(3);
       },
       1, nullptr, "10", false, 1},
      {"an area of an older tid is left alone",
       [](FastCommitVolume &v, Area &a) { a.Head(1).Tag(EXT_FC_TAG_INODE, InodeTag(v, 10)).Tail(1); },
       0, nullptr, full, false, 1},
      {"a bad first tail",
       [](FastCommitVolume &v, Area &a) { a.Head(2).Tag(EXT_FC_TAG_INODE, InodeTag(v, 10)).Tail(2, 4); },
       0, "first fast commit is damaged", full, false, 1},
      {"head features unknown",
       [](FastCommitVolume &v, Area &a) { a.Head(2, 1).Tag(EXT_FC_TAG_INODE, InodeTag(v, 10)).Tail(2); },
       0, "features", full, false, 1},
      {"an unknown tag",
       [](FastCommitVolume &, Area &a) { a.Head(2).Tag(42, {1, 2, 3, 4}).Tail(2); },
       0, "first fast commit is damaged", full, false, 1},
      {"an inode tag larger than the volume's inodes",
       [](FastCommitVolume &v, Area &a) { a.Head(2).Tag(EXT_FC_TAG_INODE, InodeTag(v, 10, 257)).Tail(2); },
       0, "first fast commit is damaged", full, false, 1},
      {"an inode beyond the volume's",
       [](FastCommitVolume &v, Area &a) {
         std::vector<uint8_t> tag = InodeTag(v, 10);
         tag[3] = 0x7F;
         a.Head(2).Tag(EXT_FC_TAG_INODE, tag).Tail(2);
       },
       0, "does not hold", full, false, 1},
      {"an added range beyond the volume",
       [](FastCommitVolume &v, Area &a) {
         std::vector<uint8_t> range = Area::Le32s({v.inodeA, 1, 0, 0x7FFFFFF0});
         range[8] = 1;  // ee_len 1 (le16 at 4 of the extent)
         a.Head(2).Tag(EXT_FC_TAG_ADD_RANGE, range).Tail(2);
       },
       0, "out of bounds", full, false, 1},
      {"an unlink of another inode's name",
       [](FastCommitVolume &v, Area &a) {
         a.Head(2).Tag(EXT_FC_TAG_UNLINK, Area::Dentry(v.inodeDir, v.inodeA, "b.txt")).Tail(2);
       },
       0, "another inode", full, false, 1},
      {"a link into a damaged directory block",
       [](FastCommitVolume &v, Area &a) {
         // The block's first entry ends four bytes before the block does.
         v.bytes[v.dirBlock * kBlock + EXT_DIRENT_REC_LEN] = (uint8_t)(kBlock - 4);
         v.bytes[v.dirBlock * kBlock + EXT_DIRENT_REC_LEN + 1] = (uint8_t)((kBlock - 4) >> 8);
         a.Head(2).Tag(EXT_FC_TAG_LINK, Area::Dentry(v.inodeDir, v.inodeA, "c.txt")).Tail(2);
       },
       0, "damaged", full, false, -1},
  };
}

class FastCommitAreaTest : public DriverTest, public ::testing::WithParamInterface<AreaCase> {};

TEST_P(FastCommitAreaTest, ReplaysTheWholeAreaOrNone) {
  const AreaCase &c = GetParam();
  FastCommitVolume volume = MakeVolume();
  Area area;
  c.build(volume, area);
  area.Into(volume);
  host::Disk *disk = Mount(volume.bytes);
  EXT_VOLUME *ext = VolumeOf(disk);
  EXPECT_EQ(ext->Journal.State, (UINT32)EXT_JOURNAL_REPLAYED);
  EXPECT_EQ(ext->Journal.FastCommits, c.fastCommits);
  std::string reason = ext->Journal.Reason != nullptr ? ext->Journal.Reason : "";
  if (c.reason != nullptr) {
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
  } else {
    EXPECT_EQ(reason, "");
  }
  EFI_FILE_PROTOCOL *root = OpenRoot(disk);
  EFI_FILE_PROTOCOL *file = Open(root, "a.txt");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(std::to_string(ReadAll(file).size()), c.sizeA);
  file->Close(file);
  std::vector<std::string> names = List(root);
  EXPECT_EQ(std::count(names.begin(), names.end(), "c.txt"), c.linked ? 1 : 0);
  if (c.b >= 0) {
    EFI_FILE_PROTOCOL *b = nullptr;
    EXPECT_EQ(TryOpen(root, Wide("dir\\b.txt"), &b) == EFI_SUCCESS, c.b == 1);
    if (b != nullptr) {
      b->Close(b);
    }
  }
  root->Close(root);
  UnloadAndExpectNoLeak();
}

INSTANTIATE_TEST_SUITE_P(Areas, FastCommitAreaTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<AreaCase> &info) {
                           std::string name;
                           for (const char *p = info.param.name; *p != '\0'; p++) {
                             name += isalnum((unsigned char)*p) ? *p : '_';
                           }
                           return name;
                         });

}  // namespace
