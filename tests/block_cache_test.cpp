// The block cache on a mounted 4096-byte-block volume: what reaches the disk,
// which buffer is reused, and what a failed read does to the volume.
#include <algorithm>
#include <cstring>
#include <utility>

#include "driver_fixture.h"
#include "ext_image.h"

namespace {

constexpr UINT64 kBlock = 4096;

using ReadLog = std::vector<std::pair<UINT64, UINT64>>;

class BlockCacheTest : public DriverTest {
 protected:
  static void SetUpTestSuite() {
    testimg::ImageSpec layout;
    layout.blockSize = kBlock;
    layout.sizeKiB = 4096;
    imagePath_ = new std::string(testimg::MakeImageFile(layout, [](const std::string &root) {
      testimg::WriteFile(root + "/a.txt", "cache me\n");
    }));
    volumeImage_ = new std::vector<UINT8>(testimg::ReadWholeFile(*imagePath_));
  }
  static void TearDownTestSuite() {
    delete volumeImage_;
    delete imagePath_;
    volumeImage_ = nullptr;
    imagePath_ = nullptr;
  }

  // Mounts the image; the cache starts empty (the probe reads past it).
  void MountVolume() {
    disk_ = Mount(*volumeImage_);
    volume_ = VolumeOf(disk_);
    ASSERT_NE(volume_, nullptr);
    disk_->ClearReads();
  }

  // The disk reads since the last call, as (offset, length).
  ReadLog TakeReads() {
    ReadLog log;
    for (const host::ReadRecord &read : disk_->Reads()) {
      log.emplace_back(read.offset, read.length);
    }
    disk_->ClearReads();
    return log;
  }

  std::vector<UINT8> Expected(UINT64 offset, UINT64 length) const {
    return std::vector<UINT8>(volumeImage_->begin() + offset, volumeImage_->begin() + offset + length);
  }

  // A read that must succeed and deliver the medium's bytes.
  void ReadAndCheck(UINT64 offset, UINT64 length, UINT32 cls = EXT_CACHE_CLASS_METADATA) {
    std::vector<UINT8> buffer(length);
    ASSERT_EQ(StatusName(ExtReadDisk(volume_, buffer.data(), offset, length, cls)),
              StatusName(EFI_SUCCESS));
    EXPECT_EQ(buffer, Expected(offset, length)) << "offset " << offset;
  }
  void ReadBlock(UINT64 block, UINT32 cls = EXT_CACHE_CLASS_METADATA) {
    ReadAndCheck(block * kBlock + 8, 32, cls);
  }

  // Blocks held by the buffers of a class, least recently used first.
  std::vector<UINT64> Cached(UINT32 cls) const {
    std::vector<UINT64> blocks;
    for (EXT_LINK *link = volume_->CacheBuffers.First; link != nullptr; link = link->Next) {
      EXT_CACHE_BUFFER *header = ExtCacheBufferFromLink(link);
      if (header->Class == cls && header->EndOffset != 0) {
        EXPECT_EQ(header->EndOffset - header->StartOffset, kBlock);
        blocks.push_back(header->StartOffset / kBlock);
      }
    }
    return blocks;
  }

  std::vector<EXT_CACHE_BUFFER *> HeaderOrder() const {
    std::vector<EXT_CACHE_BUFFER *> order;
    for (EXT_LINK *link = volume_->CacheBuffers.First; link != nullptr; link = link->Next) {
      order.push_back(ExtCacheBufferFromLink(link));
    }
    return order;
  }

  static std::string *imagePath_;
  static std::vector<UINT8> *volumeImage_;
  host::Disk *disk_ = nullptr;
  EXT_VOLUME *volume_ = nullptr;
};

std::string *BlockCacheTest::imagePath_ = nullptr;
std::vector<UINT8> *BlockCacheTest::volumeImage_ = nullptr;

TEST_F(BlockCacheTest, ArenaHoldsAMegabyteOfEmptyMetadataBuffers) {
  MountVolume();
  std::vector<EXT_CACHE_BUFFER *> headers = HeaderOrder();
  EXPECT_EQ(headers.size(), EXT_CACHE_CLASS_BYTES / kBlock);
  for (EXT_CACHE_BUFFER *header : headers) {
    ASSERT_EQ(header->Class, (UINT32)EXT_CACHE_CLASS_METADATA);
  }
  EXPECT_TRUE(Cached(EXT_CACHE_CLASS_METADATA).empty());
  EXPECT_GE(volume_->CacheBucketCount, headers.size());
  EXPECT_EQ(volume_->CacheBucketCount & (volume_->CacheBucketCount - 1), 0u);
  UnloadAndExpectNoLeak();
}

TEST_F(BlockCacheTest, InodeReadTwiceTouchesDiskOnce) {
  MountVolume();
  UINT8 first[EXT_INODE_IMAGE_SIZE];
  ASSERT_EQ(ExtReadInode(volume_, EXT_ROOT_INODE, first), EFI_SUCCESS);
  // The descriptor block, then the inode table block with its neighbours in
  // one request of whole blocks.
  UINT64 offset = testimg::InodeOffset(*imagePath_, EXT_ROOT_INODE);
  ReadLog reads = TakeReads();
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0], std::make_pair(kBlock, kBlock));
  EXPECT_EQ(reads[1].first % kBlock, 0u);
  EXPECT_EQ(reads[1].second % kBlock, 0u);
  EXPECT_LE(reads[1].second, (UINT64)EXT_CACHE_BATCH_BYTES);
  EXPECT_LE(reads[1].first, offset);
  EXPECT_GT(reads[1].first + reads[1].second, offset + EXT_INODE_IMAGE_SIZE);
  EXPECT_EQ(std::vector<UINT8>(first, first + EXT_INODE_IMAGE_SIZE),
            Expected(offset, EXT_INODE_IMAGE_SIZE));

  UINT8 second[EXT_INODE_IMAGE_SIZE];
  ASSERT_EQ(ExtReadInode(volume_, EXT_ROOT_INODE, second), EFI_SUCCESS);
  EXPECT_TRUE(TakeReads().empty());
  EXPECT_EQ(memcmp(first, second, sizeof(first)), 0);

  // Another inode of the same table block is a hit as well.
  uint32_t other = testimg::InodeNumber(*imagePath_, "/a.txt");
  ASSERT_EQ(testimg::InodeOffset(*imagePath_, other) / kBlock, offset / kBlock);
  ASSERT_EQ(ExtReadInode(volume_, other, second), EFI_SUCCESS);
  EXPECT_TRUE(TakeReads().empty());
  UnloadAndExpectNoLeak();
}

TEST_F(BlockCacheTest, ReadAcrossABlockEndFillsTwoBuffers) {
  MountVolume();
  ReadAndCheck(20 * kBlock - 100, EXT_INODE_IMAGE_SIZE);
  EXPECT_EQ(TakeReads(), (ReadLog{{19 * kBlock, kBlock}, {20 * kBlock, kBlock}}));
  EXPECT_EQ(Cached(EXT_CACHE_CLASS_METADATA), (std::vector<UINT64>{19, 20}));

  // Both blocks now come from the cache, in any slice.
  ReadAndCheck(19 * kBlock, kBlock);
  ReadAndCheck(20 * kBlock - 1, 2);
  ReadAndCheck(20 * kBlock + kBlock - 59, 59);
  EXPECT_TRUE(TakeReads().empty());
  UnloadAndExpectNoLeak();
}

TEST_F(BlockCacheTest, FillReadsTheWholeAlignedBlockAndLookupReportsWhereOffsetLies) {
  MountVolume();
  UINT8 *data = nullptr;
  UINT32 available = 0;
  EXT_CACHE_BUFFER *header = nullptr;
  ASSERT_EQ(ExtCacheFill(volume_, 5 * kBlock + 1000, 32, &data, &available, &header,
                         EXT_CACHE_CLASS_METADATA),
            EFI_SUCCESS);
  EXPECT_EQ(TakeReads(), (ReadLog{{5 * kBlock, kBlock}}));
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->StartOffset, 5 * kBlock);
  EXPECT_EQ(header->EndOffset, 6 * kBlock);
  EXPECT_EQ(data, header->Data + 1000);
  EXPECT_EQ(available, 32u);
  EXPECT_EQ(std::vector<UINT8>(header->Data, header->Data + kBlock), Expected(5 * kBlock, kBlock));

  // A request running past the block gets what is left of it.
  ASSERT_TRUE(ExtCacheLookup(volume_, EXT_CACHE_CLASS_METADATA, 5 * kBlock + 4000, 200, &data,
                             &available, &header));
  EXPECT_EQ(data, header->Data + 4000);
  EXPECT_EQ(available, 96u);

  // Misses leave the outputs alone: another block, or the same one in a class
  // without buffers.
  UINT8 *dataOut = (UINT8 *)0x1;
  UINT32 availableOut = 7;
  EXT_CACHE_BUFFER *headerOut = (EXT_CACHE_BUFFER *)0x1;
  EXPECT_FALSE(ExtCacheLookup(volume_, EXT_CACHE_CLASS_METADATA, 6 * kBlock, 32, &dataOut,
                              &availableOut, &headerOut));
  EXPECT_FALSE(ExtCacheLookup(volume_, 2, 5 * kBlock, 32, &dataOut,
                              &availableOut, &headerOut));
  EXPECT_EQ(dataOut, (UINT8 *)0x1);
  EXPECT_EQ(availableOut, 7u);
  EXPECT_EQ(headerOut, (EXT_CACHE_BUFFER *)0x1);
  EXPECT_TRUE(TakeReads().empty());
  UnloadAndExpectNoLeak();
}

struct EvictionCase {
  const char *name;
  bool hitFirstBeforeLast;
};
void PrintTo(const EvictionCase &c, std::ostream *os) { *os << c.name; }

class BlockCacheEvictionTest : public BlockCacheTest,
                               public ::testing::WithParamInterface<EvictionCase> {};

// With every buffer full, one more block evicts the least recently used.
TEST_P(BlockCacheEvictionTest, OneBlockMoreEvictsTheLeastRecentlyUsed) {
  const EvictionCase &c = GetParam();
  MountVolume();
  const UINT64 count = volume_->CacheBuffers.Count;
  std::vector<UINT64> blocks;
  for (UINT64 block = 10; block < 10 + count; block++) {
    ReadBlock(block);
    blocks.push_back(block);
  }
  EXPECT_EQ(TakeReads().size(), count);
  if (c.hitFirstBeforeLast) {
    ReadBlock(10);
    EXPECT_TRUE(TakeReads().empty());
    blocks.erase(blocks.begin());
    blocks.push_back(10);
  }
  UINT64 evicted = blocks.front();
  ReadBlock(10 + count);
  EXPECT_EQ(TakeReads(), (ReadLog{{(10 + count) * kBlock, kBlock}}));
  blocks.erase(blocks.begin());
  blocks.push_back(10 + count);
  EXPECT_EQ(Cached(EXT_CACHE_CLASS_METADATA), blocks);

  ReadBlock(evicted);
  EXPECT_EQ(TakeReads(), (ReadLog{{evicted * kBlock, kBlock}}));
  UnloadAndExpectNoLeak();
}

INSTANTIATE_TEST_SUITE_P(Lru, BlockCacheEvictionTest,
                         ::testing::Values(EvictionCase{"InOrder", false},
                                           EvictionCase{"HitOnFirst", true}),
                         [](const ::testing::TestParamInfo<EvictionCase> &info) {
                           return info.param.name;
                         });

// Blocks whose numbers share a hash bucket are told apart, and a batch read
// keeps only the blocks that were not cached, in one request.
TEST_F(BlockCacheTest, SharedBucketsAndBatchedFills) {
  MountVolume();
  const UINT64 stride = volume_->CacheBucketCount;
  ASSERT_LT(10 + 2 * stride, volumeImage_->size() / kBlock);
  for (UINT64 block : {10 + stride, (UINT64)10, 10 + 2 * stride}) {
    ReadBlock(block);
  }
  EXPECT_EQ(TakeReads().size(), 3u);
  for (UINT64 block : {10 + 2 * stride, 10 + stride, (UINT64)10}) {
    ReadBlock(block);
  }
  EXPECT_TRUE(TakeReads().empty());

  ReadBlock(33);
  TakeReads();
  ASSERT_EQ(ExtCacheFillBlocks(volume_, 30, 8), EFI_SUCCESS);
  EXPECT_EQ(TakeReads(), (ReadLog{{30 * kBlock, 8 * kBlock}}));
  std::vector<UINT64> cached = Cached(EXT_CACHE_CLASS_METADATA);
  EXPECT_EQ(std::count(cached.begin(), cached.end(), 33u), 1);
  for (UINT64 block = 30; block < 38; block++) {
    ReadAndCheck(block * kBlock, kBlock);
  }
  EXPECT_TRUE(TakeReads().empty());

  // A batch is at most EXT_CACHE_BATCH_BYTES; a failed one keeps nothing.
  ASSERT_EQ(ExtCacheFillBlocks(volume_, 100, 1000), EFI_SUCCESS);
  EXPECT_EQ(TakeReads(), (ReadLog{{100 * kBlock, EXT_CACHE_BATCH_BYTES}}));
  disk_->FailRead(1, EFI_DEVICE_ERROR);
  EXPECT_EQ(ExtCacheFillBlocks(volume_, 200, 4), EFI_DEVICE_ERROR);
  TakeReads();
  ReadBlock(200);
  EXPECT_EQ(TakeReads(), (ReadLog{{200 * kBlock, kBlock}}));
  UnloadAndExpectNoLeak();
}

TEST_F(BlockCacheTest, EmptyDirectAndInvalidReads) {
  MountVolume();
  ReadBlock(10);
  ReadBlock(11);
  TakeReads();
  std::vector<EXT_CACHE_BUFFER *> order = HeaderOrder();

  // Nothing to read: no disk, no cache, the buffer untouched.
  UINT8 byte = 0x5A;
  EXPECT_EQ(ExtReadDisk(volume_, &byte, 10 * kBlock, 0, EXT_CACHE_CLASS_METADATA), EFI_SUCCESS);
  EXPECT_EQ(byte, 0x5A);
  EXPECT_TRUE(TakeReads().empty());
  EXPECT_EQ(HeaderOrder(), order);

  // Direct reads go to the disk every time with the exact range.
  for (int round = 0; round < 2; round++) {
    ReadAndCheck(10 * kBlock + 345, 777, EXT_CACHE_CLASS_DIRECT);
    EXPECT_EQ(TakeReads(), (ReadLog{{10 * kBlock + 345, 777}}));
  }
  EXPECT_EQ(HeaderOrder(), order);
  EXPECT_EQ(Cached(EXT_CACHE_CLASS_METADATA), (std::vector<UINT64>{10, 11}));

  struct Invalid {
    UINT32 cls;
    UINT64 length;
  };
  for (const Invalid &bad : {Invalid{0, 16}, Invalid{2, 16}, Invalid{4, 16},
                             Invalid{EXT_CACHE_CLASS_METADATA, 0x100000000ULL}}) {
    EXPECT_EQ(ExtReadDisk(volume_, &byte, 0, bad.length, bad.cls), EFI_INVALID_PARAMETER)
        << "class " << bad.cls << " length " << bad.length;
  }
  EXPECT_TRUE(TakeReads().empty());
  UnloadAndExpectNoLeak();
}

struct FailureCase {
  const char *name;
  UINT32 cls;
  EFI_STATUS status;
  bool invalidates;
};
void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class BlockCacheFailureTest : public BlockCacheTest,
                              public ::testing::WithParamInterface<FailureCase> {};

TEST_P(BlockCacheFailureTest, MediaErrorsInvalidateOtherErrorsDoNot) {
  const FailureCase &c = GetParam();
  MountVolume();
  EFI_FILE_PROTOCOL *root = OpenRoot(disk_);
  ASSERT_NE(root, nullptr);
  EFI_FILE_PROTOCOL *file = Open(root, "a.txt");
  ASSERT_NE(file, nullptr);
  for (UINT64 block = 10; block < 18; block++) {
    ReadBlock(block);
  }
  TakeReads();
  std::vector<EXT_CACHE_BUFFER *> order = HeaderOrder();
  std::vector<UINT64> cachedBefore = Cached(EXT_CACHE_CLASS_METADATA);

  disk_->FailRead(1, c.status);
  std::vector<UINT8> buffer(32, 0);
  EXPECT_EQ(StatusName(ExtReadDisk(volume_, buffer.data(), 20 * kBlock + 8, 32, c.cls)),
            StatusName(c.status));
  ASSERT_EQ(TakeReads().size(), 1u);
  EXPECT_EQ(HeaderOrder(), order);

  UINT64 position = 99;
  if (c.invalidates) {
    // The cache records the fault and refuses further reads without asking
    // the disk; the protocol member on the way out invalidates the volume.
    EXPECT_EQ(StatusName(volume_->MediaFault), StatusName(c.status));
    EXPECT_EQ(StatusName(ExtReadDisk(volume_, buffer.data(), 30 * kBlock, 32, c.cls)),
              StatusName(c.status));
    EXPECT_TRUE(TakeReads().empty());
    ExtInvalidateOnMediaFault(volume_);
    EXPECT_EQ(volume_->MediaFault, EFI_SUCCESS);
    EXPECT_EQ(StatusName(volume_->VolumeStatus), StatusName(c.status));
    EXPECT_EQ(volume_->Nodes.Count, 0u);
    EXPECT_EQ(volume_->OpenHandles.Count, 0u);
    EXPECT_EQ(volume_->DetachedHandles, 2u);
    EXPECT_EQ(((EXT_FILE_HANDLE *)file)->Node, nullptr);
    EXPECT_EQ(StatusName(file->GetPosition(file, &position)), StatusName(c.status));
    EXPECT_TRUE(Cached(EXT_CACHE_CLASS_METADATA).empty());
    // Every block that was cached goes to the disk again.
    for (UINT64 block = 10; block < 18; block++) {
      ReadBlock(block);
    }
    EXPECT_EQ(TakeReads().size(), 8u);
  } else {
    ExtInvalidateOnMediaFault(volume_);
    EXPECT_EQ(volume_->VolumeStatus, EFI_SUCCESS);
    EXPECT_EQ(volume_->DetachedHandles, 0u);
    EXPECT_EQ(volume_->OpenHandles.Count, 2u);
    EXPECT_EQ(file->GetPosition(file, &position), EFI_SUCCESS);
    EXPECT_EQ(position, 0u);
    // A failed fill hands the least recently used buffer, an empty one here,
    // to the read: it still holds nothing and stays where it was.
    EXPECT_EQ(order.front()->EndOffset, 0u);
    EXPECT_EQ(Cached(EXT_CACHE_CLASS_METADATA), cachedBefore);
    if (c.cls != EXT_CACHE_CLASS_DIRECT) {
      ReadBlock(20);
      EXPECT_EQ(TakeReads(), (ReadLog{{20 * kBlock, kBlock}}));
    }
  }
  EXPECT_EQ(file->Close(file), EFI_SUCCESS);
  EXPECT_EQ(root->Close(root), EFI_SUCCESS);
  UnloadAndExpectNoLeak();
}

INSTANTIATE_TEST_SUITE_P(
    Reads, BlockCacheFailureTest,
    ::testing::Values(
        FailureCase{"DirectNoMedia", EXT_CACHE_CLASS_DIRECT, EFI_NO_MEDIA, true},
        FailureCase{"DirectMediaChanged", EXT_CACHE_CLASS_DIRECT, EFI_MEDIA_CHANGED, true},
        FailureCase{"FillMediaChanged", EXT_CACHE_CLASS_METADATA, EFI_MEDIA_CHANGED, true},
        FailureCase{"FillNoMedia", EXT_CACHE_CLASS_METADATA, EFI_NO_MEDIA, true},
        FailureCase{"FillDeviceError", EXT_CACHE_CLASS_METADATA, EFI_DEVICE_ERROR, false},
        FailureCase{"DirectDeviceError", EXT_CACHE_CLASS_DIRECT, EFI_DEVICE_ERROR, false}),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return info.param.name; });

}  // namespace

namespace {

// A volume whose medium ends before the blocks it names (a truncated image):
// reads past the end answer EFI_VOLUME_CORRUPTED, cached or direct, and the
// volume stays usable for what the medium does hold.
TEST_F(BlockCacheTest, ReadsPastTheEndOfTheMediumAreCorruption) {
  std::vector<UINT8> truncated(volumeImage_->begin(), volumeImage_->begin() + 64 * kBlock);
  host::Disk *disk = Mount(truncated);
  EXT_VOLUME *volume = VolumeOf(disk);
  ASSERT_NE(volume, nullptr);
  std::vector<UINT8> buffer(2 * kBlock);
  for (UINT32 cls : {(UINT32)EXT_CACHE_CLASS_METADATA, (UINT32)EXT_CACHE_CLASS_DIRECT}) {
    SCOPED_TRACE(cls);
    EXPECT_EQ(StatusName(ExtReadDisk(volume, buffer.data(), 64 * kBlock, 32, cls)),
              StatusName(EFI_VOLUME_CORRUPTED));
    EXPECT_EQ(StatusName(ExtReadDisk(volume, buffer.data(), 63 * kBlock, 2 * kBlock, cls)),
              StatusName(EFI_VOLUME_CORRUPTED));
  }
  EXPECT_EQ(volume->VolumeStatus, EFI_SUCCESS);
  EXPECT_EQ(StatusName(ExtReadDisk(volume, buffer.data(), 8 * kBlock, 32, EXT_CACHE_CLASS_METADATA)),
            StatusName(EFI_SUCCESS));
}

}  // namespace
