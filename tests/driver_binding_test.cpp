// The driver model: entry point and unload, Supported/Start/Stop, the probe
// and the mount's buffers, and the Component Name 2 members.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "ext_image.h"

namespace {

// Every crafted disk is 1 << 20 = 1,048,576 bytes. That covers sector 0 and the superblock at byte
// 1024, and in the mount test it equals exactly 1024 blocks of 1024 bytes or 128 blocks of 8192.
constexpr size_t kCraftedBytes = 1 << 20;

// Superblock fields the probe judges. The defaults make a volume the probe accepts (the "valid"
// case): 1024-byte blocks, nonzero block and inode counts, and the magic at its expected byte
// order.
struct Superblock {
  UINT32 inodes = 256;
  UINT32 blocks = 1024;
  UINT32 freeBlocks = 900;
  UINT32 freeInodes = 200;
  UINT32 firstDataBlock = 1;
  UINT32 logBlockSize = 0;
  UINT16 magic = 0xEF53;
};

// A zeroed 1 MiB image with a hand-written superblock at byte 1024.
std::vector<UINT8> CraftedImage(const Superblock &sb = {}) {
  // Every byte outside the written fields stays zero, which includes all of sector 0. The probe
  // refuses a nonzero first sector, so crafted images pass that check unless a case patches it.
  std::vector<UINT8> image(kCraftedBytes, 0);
  UINT8 *s = image.data() + EXT_SUPERBLOCK_OFFSET;
  ExtWriteLe32(s + EXT_S_INODES_COUNT, sb.inodes);
  ExtWriteLe32(s + EXT_S_BLOCKS_COUNT, sb.blocks);
  ExtWriteLe32(s + EXT_S_FREE_BLOCKS_COUNT, sb.freeBlocks);
  ExtWriteLe32(s + EXT_S_FREE_INODES_COUNT, sb.freeInodes);
  ExtWriteLe32(s + EXT_S_FIRST_DATA_BLOCK, sb.firstDataBlock);
  ExtWriteLe32(s + EXT_S_LOG_BLOCK_SIZE, sb.logBlockSize);
  ExtWriteLe16(s + EXT_S_MAGIC, sb.magic);
  // Bytes the probe copies but does not judge, to check the copy.
  for (size_t i = 0x100; i < EXT_SUPERBLOCK_COPY_SIZE; i++) {
    // The pattern is (i * 13) truncated to a byte; at i = 0x100 it is 0x00, at 0x101 it is 0x0D.
    // It differs from a zero page, so a short or misplaced superblock copy fails the memcmp in
    // ProbeRules.
    s[i] = (UINT8)(i * 13);
  }
  return image;
}

// Sets the 64bit feature (or clears it) and the high halves of the block
// counts of a crafted image.
void SetBlockCountHighs(std::vector<UINT8> &image, bool wide, UINT32 blocksHigh, UINT32 freeHigh) {
  UINT8 *s = image.data() + EXT_SUPERBLOCK_OFFSET;
  // With wide false the whole incompat word is zeroed, not just the 64bit bit, so the case tests
  // the high halves with no other feature present.
  ExtWriteLe32(s + EXT_S_FEATURE_INCOMPAT, wide ? EXT_FEATURE_INCOMPAT_64BIT : 0);
  ExtWriteLe32(s + EXT_S_BLOCKS_COUNT_HI, blocksHigh);
  ExtWriteLe32(s + EXT_S_FREE_BLOCKS_COUNT_HI, freeHigh);
}

// An 8 MiB ext4 volume with one file, made once per run.
const std::vector<UINT8> &RealImage() {
  // A function-local static, so the image tool runs once and every later call returns the same
  // vector. Tests copy it into disks rather than modifying it.
  static const std::vector<UINT8> image = [] {
    testimg::ImageSpec spec;
    spec.sizeKiB = 8192;
    return testimg::MakeImage(spec, [](const std::string &root) {
      // The probe, listing and read tests all expect this one file beside the tool's lost+found
      // directory.
      testimg::WriteFile(root + "/hello.txt", "hello\n");
    });
  }();
  return image;
}

EFI_DRIVER_BINDING_PROTOCOL *Binding() { return &gExtDriverBinding; }

EFI_STATUS Start(host::Disk *disk) {
  // A null remaining device path means Start is asked to bind the whole controller.
  return Binding()->Start(Binding(), disk->Handle(), nullptr);
}

EFI_STATUS Stop(host::Disk *disk, UINTN children = 0, EFI_HANDLE *childBuffer = nullptr) {
  return Binding()->Stop(Binding(), disk->Handle(), children, childBuffer);
}

size_t DiskIoByDriver(host::Disk *disk) {
  // Counts Disk I/O opens made BY_DRIVER on the handle. A mounted volume holds exactly one and an
  // unbound controller none, which is how the tests detect a leaked or missing open.
  return host::OpenRecordCount(disk->Handle(), gEfiDiskIoProtocolGuid,
                               EFI_OPEN_PROTOCOL_BY_DRIVER);
}

bool HasFileSystem(host::Disk *disk) {
  return host::HasProtocol(disk->Handle(), gEfiSimpleFileSystemProtocolGuid);
}

// A failed Start leaves the controller as it found it.
void ExpectNothingLeft(host::Disk *disk, size_t liveBefore) {
  EXPECT_FALSE(HasFileSystem(disk));
  EXPECT_EQ(DiskIoByDriver(disk), 0u);
  EXPECT_EQ(host::LiveAllocations(), liveBefore);
}

class DriverBindingTest : public DriverTest {};

// ---- Probe ------------------------------------------------------------------

struct ProbeCase {
  const char *name;
  // Edits the superblock fields before the image is written; patch below then edits raw bytes
  // afterwards, for things the Superblock struct cannot express.
  std::function<void(Superblock &)> superblock;
  std::function<void(std::vector<UINT8> &)> patch;
  EFI_STATUS expected;
};

TEST_F(DriverBindingTest, ProbeRules) {
  auto none = [](std::vector<UINT8> &) {};
  auto keep = [](Superblock &) {};
  const ProbeCase cases[] = {
      {"valid", keep, none, EFI_SUCCESS},
      {"boot signature in sector 0", keep, [](std::vector<UINT8> &i) { i[511] = 0xAA; },
       EFI_UNSUPPORTED},
      {"first byte of sector 0", keep, [](std::vector<UINT8> &i) { i[0] = 1; }, EFI_UNSUPPORTED},
      {"byte 512 may be anything", keep, [](std::vector<UINT8> &i) { i[512] = 0xEB; },
       EFI_SUCCESS},
      {"log block size 0", [](Superblock &s) { s.logBlockSize = 0; }, none, EFI_SUCCESS},
      {"log block size 1", [](Superblock &s) { s.logBlockSize = 1; }, none, EFI_SUCCESS},
      {"log block size 2", [](Superblock &s) { s.logBlockSize = 2; }, none, EFI_SUCCESS},
      {"log block size 3", [](Superblock &s) { s.logBlockSize = 3; }, none, EFI_SUCCESS},
      {"log block size 4", [](Superblock &s) { s.logBlockSize = 4; }, none, EFI_UNSUPPORTED},
      {"log block size ~0", [](Superblock &s) { s.logBlockSize = 0xFFFFFFFF; }, none,
       EFI_UNSUPPORTED},
      {"first data block 0", [](Superblock &s) { s.firstDataBlock = 0; }, none, EFI_SUCCESS},
      {"first data block 1", [](Superblock &s) { s.firstDataBlock = 1; }, none, EFI_SUCCESS},
      {"first data block 2", [](Superblock &s) { s.firstDataBlock = 2; }, none, EFI_UNSUPPORTED},
      // Free counts are not judged (Linux recomputes them at mount); the
      // volume must count some blocks and inodes.
      {"free blocks == blocks", [](Superblock &s) { s.freeBlocks = s.blocks; }, none,
       EFI_SUCCESS},
      {"free blocks > blocks", [](Superblock &s) { s.freeBlocks = s.blocks + 1; }, none,
       EFI_SUCCESS},
      {"free inodes > inodes", [](Superblock &s) { s.freeInodes = s.inodes + 1; }, none,
       EFI_SUCCESS},
      {"no blocks", [](Superblock &s) { s.blocks = 0; }, none, EFI_UNSUPPORTED},
      {"no inodes", [](Superblock &s) { s.inodes = 0; }, none, EFI_UNSUPPORTED},
      {"no magic", [](Superblock &s) { s.magic = 0; }, none, EFI_UNSUPPORTED},
      {"magic bytes swapped", [](Superblock &s) { s.magic = 0x53EF; }, none, EFI_UNSUPPORTED},
      // 64-bit volumes compare their full block counts; others the low halves.
      {"64bit: 2^32 blocks, 5 free",
       [](Superblock &s) {
         // Low half zero and high half 1 gives 2^32 blocks on a 64bit volume, so the nonzero-block
         // rule only passes if the probe joins both halves.
         s.blocks = 0;
         s.freeBlocks = 5;
       },
       [](std::vector<UINT8> &i) { SetBlockCountHighs(i, true, 1, 0); }, EFI_SUCCESS},
      {"64bit: no blocks in either half",
       [](Superblock &s) {
         s.blocks = 0;
         s.freeBlocks = 0;
       },
       [](std::vector<UINT8> &i) { SetBlockCountHighs(i, true, 0, 0); }, EFI_UNSUPPORTED},
      {"high halves ignored without 64bit",
       [](Superblock &s) {
         // Same counts as the 64bit case but with the feature cleared, so the high half of 1 must
         // be ignored and the block count reads as zero, which is refused.
         s.blocks = 0;
         s.freeBlocks = 5;
       },
       [](std::vector<UINT8> &i) { SetBlockCountHighs(i, false, 1, 0); }, EFI_UNSUPPORTED},
      {"all-zero disk", keep, [](std::vector<UINT8> &i) { std::fill(i.begin(), i.end(), 0); },
       EFI_UNSUPPORTED},
  };
  for (const ProbeCase &c : cases) {
    SCOPED_TRACE(c.name);
    Superblock sb;
    // Each case starts from the default superblock, so only the field it names differs from the
    // valid volume.
    c.superblock(sb);
    std::vector<UINT8> image = CraftedImage(sb);
    c.patch(image);
    host::Disk *disk = AddDisk(image);
    // Taken after AddDisk so only allocations made by Start and Stop are measured against it.
    size_t live = host::LiveAllocations();

    // Comparing status names rather than raw values makes a failure print readable statuses.
    // ASSERT ends the whole test, since later cases would share a broken state.
    ASSERT_EQ(StatusName(Start(disk)), StatusName(c.expected));
    if (c.expected != EFI_SUCCESS) {
      ExpectNothingLeft(disk, live);
      continue;
    }
    EXPECT_TRUE(HasFileSystem(disk));
    // A successful Start keeps exactly one BY_DRIVER Disk I/O open for the life of the mount.
    EXPECT_EQ(DiskIoByDriver(disk), 1u);
    EXT_VOLUME *volume = VolumeOf(disk);
    ASSERT_NE(volume, nullptr);
    // Block size is 1024 shifted by the log field, e.g. log 3 gives 8192; log 4 would give 16384,
    // which the probe refuses.
    EXPECT_EQ(volume->BlockSize, 1024u << sb.logBlockSize);
    EXPECT_EQ(volume->VolumeStatus, EFI_SUCCESS);
    // The volume keeps a byte-for-byte copy of the first EXT_SUPERBLOCK_COPY_SIZE superblock
    // bytes, including the patterned bytes the probe never judges.
    EXPECT_EQ(std::memcmp(volume->Superblock, image.data() + EXT_SUPERBLOCK_OFFSET,
                          EXT_SUPERBLOCK_COPY_SIZE),
              0);
    EXPECT_EQ(StatusName(Stop(disk)), StatusName(EFI_SUCCESS));
    // Stop must return every allocation Start made, bringing the count back to its value before
    // Start.
    EXPECT_EQ(host::LiveAllocations(), live);
  }
}

// Every incompatible feature bit alone on a revision-1 superblock: those the
// driver cannot read refuse the volume, the others (and every compat and
// ro_compat bit) do not. Revision 0 has no feature fields at all.
TEST_F(DriverBindingTest, ProbeRefusesOnlyTheIncompatibleFeaturesItCannotRead) {
  // The incompatible-feature bits this test expects the driver to accept; any bit outside this
  // mask must make Start refuse the volume.
  const UINT32 readable = 0x0002 | 0x0004 | 0x0010 | 0x0040 | 0x0080 | 0x0100 | 0x0200 | 0x0400 |
                          0x2000 | 0x4000 | 0x8000 | 0x10000 | 0x20000;
  // Builds a fresh disk per call so one run's state cannot affect the next, and checks that a file
  // system is installed exactly when Start succeeds.
  auto start = [&](UINT32 revision, UINT32 compat, UINT32 incompat, UINT32 roCompat) {
    std::vector<UINT8> image = CraftedImage();
    UINT8 *s = image.data() + EXT_SUPERBLOCK_OFFSET;
    ExtWriteLe32(s + EXT_S_REV_LEVEL, revision);
    // Revision 1 and an inode size are written alongside the feature words. The high block-count
    // halves are zeroed so that if a tested bit widens the block count, the total stays 1024.
    ExtWriteLe16(s + EXT_S_INODE_SIZE, 128);
    ExtWriteLe32(s + EXT_S_FEATURE_COMPAT, compat);
    ExtWriteLe32(s + EXT_S_FEATURE_INCOMPAT, incompat);
    ExtWriteLe32(s + EXT_S_FEATURE_RO_COMPAT, roCompat);
    ExtWriteLe32(s + EXT_S_BLOCKS_COUNT_HI, 0);
    ExtWriteLe32(s + EXT_S_FREE_BLOCKS_COUNT_HI, 0);
    host::Disk *disk = AddDisk(image);
    EFI_STATUS status = Start(disk);
    EXPECT_EQ(HasFileSystem(disk), status == EFI_SUCCESS);
    return status;
  };
  // Each of the 32 bits is tried alone, so a refusal is tied to that bit and not to a combination.
  for (UINT32 bit = 0; bit < 32; bit++) {
    SCOPED_TRACE("incompat bit " + std::to_string(bit));
    UINT32 mask = 1u << bit;
    EXPECT_EQ(StatusName(start(1, 0, mask, 0)),
              StatusName((readable & mask) != 0 ? EFI_SUCCESS : EFI_UNSUPPORTED));
  }
  // Every compat and ro_compat bit set together with all readable incompat bits still mounts, so
  // only the incompat word can refuse a volume.
  EXPECT_EQ(StatusName(start(1, 0xFFFFFFFF, readable, 0xFFFFFFFF)), StatusName(EFI_SUCCESS));
  // On revision 0 the feature words are not read at all, so even an all-ones incompat word mounts.
  EXPECT_EQ(StatusName(start(0, 0, 0xFFFFFFFF, 0)), StatusName(EFI_SUCCESS));

  // The words the tool shows for a refused volume.
  UINT8 superblock[EXT_SUPERBLOCK_COPY_SIZE] = {};
  // ExtUnsupportedFeature is called directly on a bare buffer, with only the magic, revision and
  // incompat word set, to check the name and bit reported for a refusal.
  ExtWriteLe16(superblock + EXT_S_MAGIC, EXT_SUPER_MAGIC);
  ExtWriteLe32(superblock + EXT_S_REV_LEVEL, 1);
  const struct {
    UINT32 incompat;
    const char *name;
    UINT32 bit;
  } names[] = {{0x0008 | 0x0040, "journal device", 0x0008},
               {0x0001 | 0x0008, "compression", 0x0001},
               {0x1000, "data in directory entries", 0x1000},
               {0x0800 | 0x40000, "unknown", 0x0800},
               {readable, nullptr, 0}};
  for (const auto &n : names) {
    ExtWriteLe32(superblock + EXT_S_FEATURE_INCOMPAT, n.incompat);
    UINT32 bit = 0;
    // Bit is reset to 0 before each call; for a readable word the call is expected to return null
    // and leave bit at 0.
    const CHAR8 *name = ExtUnsupportedFeature(superblock, &bit);
    EXPECT_STREQ(name, n.name);
    EXPECT_EQ(bit, n.bit);
  }
}

TEST_F(DriverBindingTest, ProbeReadsSectorZeroAndTheSuperblockOnlyAndStopsAtANonZeroFirstSector) {
  host::Disk *disk = AddDisk(CraftedImage());
  ASSERT_EQ(Start(disk), EFI_SUCCESS);
  // Exactly two reads: 512 bytes at offset 0 and 1024 bytes at offset 1024. Anything more would
  // mean the probe touches other parts of the disk.
  ASSERT_EQ(disk->ReadCount(), 2u);
  EXPECT_EQ(disk->Reads()[0].offset, 0u);
  EXPECT_EQ(disk->Reads()[0].length, 512u);
  EXPECT_EQ(disk->Reads()[1].offset, 1024u);
  EXPECT_EQ(disk->Reads()[1].length, 1024u);
  // Both reads go through Disk I/O; none use Block I/O directly.
  EXPECT_FALSE(disk->Reads()[0].blockIo || disk->Reads()[1].blockIo);

  std::vector<UINT8> bootSector = CraftedImage();
  // A single nonzero byte in the middle of sector 0 refuses the disk.
  bootSector[100] = 0x90;
  host::Disk *refused = AddDisk(bootSector);
  EXPECT_EQ(Start(refused), EFI_UNSUPPORTED);
  // The sector 0 check comes before the superblock read, so a refused boot sector costs only one
  // read.
  EXPECT_EQ(refused->ReadCount(), 1u);
}

TEST_F(DriverBindingTest, ProbeReturnsTheFailingReadsStatus) {
  struct Case {
    UINT64 read;
    EFI_STATUS status;
  };
  // Read 1 is the sector 0 read and read 2 is the superblock read. Each case makes one of them
  // fail with a given status.
  const Case cases[] = {{1, EFI_DEVICE_ERROR}, {2, EFI_DEVICE_ERROR},
                        {1, EFI_NO_MEDIA},     {2, EFI_MEDIA_CHANGED}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "read " << c.read << " " << StatusName(c.status));
    host::Disk *disk = AddDisk(CraftedImage());
    size_t live = host::LiveAllocations();
    disk->FailRead(c.read, c.status);
    // Start returns the failing read's own status rather than translating it to EFI_UNSUPPORTED.
    EXPECT_EQ(StatusName(Start(disk)), StatusName(c.status));
    // ReadCount equal to the failing read's index shows the probe neither retries nor reads on
    // after a failure.
    EXPECT_EQ(disk->ReadCount(), c.read);
    ExpectNothingLeft(disk, live);
  }
}

// ---- Mount buffers ------------------------------------------------------------

TEST_F(DriverBindingTest, MountSizesTheCacheArenaAndScratchBufferForEveryBlockSize) {
  struct Case {
    UINT32 log;
    UINT32 buffers;
    UINT32 buckets;
    UINT64 scratchBytes;
  };
  const Case cases[] = {
      {0, 1024, 1024, 4096}, {1, 512, 512, 4096}, {2, 256, 256, 8192}, {3, 128, 128, 16384}};
  for (const Case &c : cases) {
    const UINT32 blockSize = 1024u << c.log;
    SCOPED_TRACE(testing::Message() << "block size " << blockSize);
    Superblock sb;
    sb.logBlockSize = c.log;
    // Sets the block count to what the 1 MiB disk holds at this block size, e.g. 512 at 2048
    // bytes, with half of them free.
    sb.blocks = kCraftedBytes / blockSize;
    sb.freeBlocks = sb.blocks / 2;
    host::Disk *disk = Mount(CraftedImage(sb));
    EXT_VOLUME *volume = VolumeOf(disk);
    ASSERT_NE(volume, nullptr);

    EXPECT_EQ(volume->BlockSize, blockSize);
    // The class budget does not change with the block size.
    EXPECT_EQ(volume->Class1CacheBytes, (UINT32)EXT_CACHE_CLASS_BYTES);
    ASSERT_TRUE(host::IsLiveBlock(volume->ScratchBuffer));
    EXPECT_EQ(host::BlockSize(volume->ScratchBuffer), c.scratchBytes);

    const UINT32 count = c.buffers;
    ASSERT_TRUE(host::IsLiveBlock(volume->CacheArena));
    // One allocation holds, in order: count block buffers, the batch buffer, count headers and the
    // bucket array. For log 0 that is 1024 × 1024 bytes, plus EXT_CACHE_BATCH_BYTES, plus 1024
    // headers and 1024 bucket pointers.
    const size_t bufferBytes = (size_t)count * blockSize + EXT_CACHE_BATCH_BYTES;
    EXPECT_EQ(host::BlockSize(volume->CacheArena),
              bufferBytes + count * sizeof(EXT_CACHE_BUFFER) +
                  c.buckets * sizeof(EXT_CACHE_BUFFER *));
    EXPECT_EQ(volume->CacheBuffers.Count, count);
    EXPECT_EQ(volume->CacheBucketCount, c.buckets);
    // The batch buffer starts right after the last block buffer, e.g. at CacheArena + 1,048,576
    // for 1024 × 1024.
    EXPECT_EQ(volume->CacheBatch, volume->CacheArena + (size_t)count * blockSize);
    // Buffer i at CacheArena + i * BlockSize; the batch buffer behind them,
    // then the headers packed in list order, then the empty hash buckets.
    const auto *headers = (const EXT_CACHE_BUFFER *)(volume->CacheArena + bufferBytes);
    for (UINT32 bucket = 0; bucket < c.buckets; bucket++) {
      ASSERT_EQ(volume->CacheBuckets[bucket], nullptr);
    }
    UINT32 index = 0;
    // The list order must match the header order in the arena, so walking it visits headers[0],
    // headers[1] and so on, each pointing at its own block slot.
    for (EXT_LINK *link = volume->CacheBuffers.First; link != nullptr; link = link->Next) {
      const EXT_CACHE_BUFFER *header = ExtCacheBufferFromLink(link);
      ASSERT_LT(index, count);
      EXPECT_EQ(header, &headers[index]);
      EXPECT_EQ(header->Data, volume->CacheArena + (size_t)index * blockSize);
      // A fresh buffer is in the metadata class and holds an empty byte range.
      EXPECT_EQ(header->Class, (UINT32)EXT_CACHE_CLASS_METADATA);
      EXPECT_EQ(header->StartOffset, 0u);
      EXPECT_EQ(header->EndOffset, 0u);
      index++;
    }
    EXPECT_EQ(index, count);
    // Mount alone creates no root node and no cached controller name; the later name tests show
    // both appear only once the volume is opened.
    EXPECT_EQ(volume->RootNode, nullptr);
    EXPECT_EQ(volume->ControllerName, nullptr);
    EXPECT_FALSE(volume->ReadOnly);
  }
  UnloadAndExpectNoLeak();
}

// ---- Entry point and Unload ----------------------------------------------------

TEST_F(DriverBindingTest, EntryPointPublishesBothProtocolsAndHooksUnload) {
  EXPECT_EQ(host::Interface(image_, gEfiDriverBindingProtocolGuid), &gExtDriverBinding);
  EXPECT_EQ(host::Interface(image_, gEfiComponentName2ProtocolGuid), &gExtComponentName2);
  EXPECT_EQ(gExtDriverBinding.ImageHandle, image_);
  EXPECT_EQ(gExtDriverBinding.DriverBindingHandle, image_);
  // The binding version is compared as published; the test does not interpret the number.
  EXPECT_EQ(gExtDriverBinding.Version, 0x00010000u);
  EXPECT_EQ(std::string((const char *)gExtComponentName2.SupportedLanguages), "en-US");
  ASSERT_NE(host::LoadedImage(image_), nullptr);
  // The entry point installs ExtDriverUnload as the loaded image's Unload, so UnloadImage reaches
  // the driver's own teardown.
  EXPECT_EQ(host::LoadedImage(image_)->Unload, ExtDriverUnload);
}

TEST_F(DriverBindingTest, FailedEntryPointLeavesNoProtocolBehind) {
  struct Case {
    host::Service service;
    EFI_STATUS status;
  };
  // The first InstallMultiple call failing, or the entry point's first OpenProtocol call failing,
  // must both make LoadDriver report that status.
  const Case cases[] = {{host::Service::InstallMultiple, EFI_OUT_OF_RESOURCES},
                        {host::Service::OpenProtocol, EFI_UNSUPPORTED}};
  for (const Case &c : cases) {
    SCOPED_TRACE(StatusName(c.status));
    // Each case needs a fresh firmware, since the previous case's load already ran the entry
    // point.
    host::ResetFirmware();
    host::FailCall(c.service, 1, c.status);
    EFI_STATUS status = EFI_SUCCESS;
    image_ = host::LoadDriver(&status);
    EXPECT_EQ(StatusName(status), StatusName(c.status));
    // The firmware unloads an image whose entry point failed: nothing may
    // still point into it.
    EXPECT_TRUE(host::HandlesWithProtocol(gEfiDriverBindingProtocolGuid).empty());
    EXPECT_TRUE(host::HandlesWithProtocol(gEfiComponentName2ProtocolGuid).empty());
  }
}

TEST_F(DriverBindingTest, UnloadDisconnectsEveryControllerAndWithdrawsTheDriver) {
  host::Disk *first = Mount(RealImage());
  host::Disk *second = Mount(CraftedImage());
  // A disk filled with 0x5A is not an ext volume. Unload must pass over a controller it never
  // bound and still succeed.
  host::Disk *notExt = AddDisk(std::vector<UINT8>(kCraftedBytes, 0x5A));
  EXPECT_EQ(StatusName(host::UnloadImage(image_)), StatusName(EFI_SUCCESS));
  for (host::Disk *disk : {first, second, notExt}) {
    EXPECT_FALSE(HasFileSystem(disk));
    EXPECT_EQ(DiskIoByDriver(disk), 0u);
  }
  EXPECT_FALSE(host::HasProtocol(image_, gEfiDriverBindingProtocolGuid));
  EXPECT_FALSE(host::HasProtocol(image_, gEfiComponentName2ProtocolGuid));
  // Unloading disconnects both mounted volumes and frees everything, leaving no live allocations
  // at all.
  EXPECT_EQ(host::LiveAllocations(), 0u);
  unloaded_ = true;
}

// An unload refused leaves every volume as it was: mounted, listing and
// reading, its held handles working; once they are closed it goes through.
TEST_F(DriverBindingTest, RefusedUnloadLeavesEveryVolumeMounted) {
  struct Case {
    const char *name;
    bool holdFile;          // a file left open on the first volume
    bool detachSecond;      // the second volume's root held across its Stop
    // The second case counts uninstalls across the unload, so the earlier ones succeed and only
    // the second is refused.
    UINT64 failUninstall;   // the nth uninstall during the unload fails (0: none)
  };
  const Case cases[] = {{"a file left open", true, false, 0},
                        {"a detached root still held", false, true, 0},
                        {"the second volume will not let go", false, false, 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case reloads the driver and clears the fixture's disk list, because a case ends with a
    // successful unload.
    host::ResetFirmware();
    disks_.clear();
    EFI_STATUS status = EFI_LOAD_ERROR;
    image_ = host::LoadDriver(&status);
    ASSERT_EQ(status, EFI_SUCCESS);
    host::Disk *first = Mount(RealImage());
    host::Disk *second = Mount(RealImage());
    EFI_FILE_PROTOCOL *held = nullptr;
    if (c.holdFile) {
      EFI_FILE_PROTOCOL *root = OpenRoot(first);
      held = Open(root, "hello.txt");
      // Closing the root while the file stays open shows the open file alone is enough to hold the
      // volume.
      EXPECT_EQ(root->Close(root), EFI_SUCCESS);
    }
    if (c.detachSecond) {
      held = OpenRoot(second);
      // Disconnect succeeds with the root still open. The root then stays behind detached, and its
      // handle is what refuses the unload.
      EXPECT_EQ(host::BootServices()->DisconnectController(second->Handle(), image_, nullptr),
                EFI_SUCCESS);
    }
    if (c.failUninstall != 0) {
      host::FailCall(host::Service::UninstallMultiple, c.failUninstall, EFI_ACCESS_DENIED);
    }
    // Each reason for refusal shows up as EFI_ACCESS_DENIED, including an uninstall failure
    // injected in the middle of the unload.
    EXPECT_EQ(StatusName(host::UnloadImage(image_)), StatusName(EFI_ACCESS_DENIED));
    // Failures are cleared so that the checks and the final unload below run against a firmware
    // that grants every call.
    host::ClearCallFailures();
    EXPECT_TRUE(host::HasProtocol(image_, gEfiDriverBindingProtocolGuid));
    EXPECT_TRUE(host::HasProtocol(image_, gEfiComponentName2ProtocolGuid));
    for (host::Disk *disk : {first, second}) {
      // The detached volume was already taken down by its disconnect; only its held root remains.
      if (c.detachSecond && disk == second) {
        EXPECT_FALSE(HasFileSystem(disk));
        continue;
      }
      // Even after a refused unload partway through, the volume still lists, opens and reads like
      // a fresh mount.
      ASSERT_TRUE(HasFileSystem(disk));
      EXPECT_EQ(DiskIoByDriver(disk), 1u);
      EFI_FILE_PROTOCOL *root = OpenRoot(disk);
      ASSERT_NE(root, nullptr);
      EXPECT_EQ(List(root), (std::vector<std::string>{".", "..", "lost+found", "hello.txt"}));
      EFI_FILE_PROTOCOL *file = Open(root, "hello.txt");
      EXPECT_EQ(ReadAll(file), "hello\n");
      EXPECT_EQ(file->Close(file), EFI_SUCCESS);
      EXPECT_EQ(root->Close(root), EFI_SUCCESS);
    }
    if (c.holdFile) {
      EXPECT_EQ(ReadAll(held), "hello\n");
    }
    // In both the held-file and detached-root cases this is the last handle keeping the unload
    // from going through.
    if (held != nullptr) {
      EXPECT_EQ(held->Close(held), EFI_SUCCESS);
    }
    EXPECT_EQ(StatusName(host::UnloadImage(image_)), StatusName(EFI_SUCCESS));
    EXPECT_FALSE(host::HasProtocol(image_, gEfiDriverBindingProtocolGuid));
    EXPECT_FALSE(HasFileSystem(first));
    EXPECT_FALSE(HasFileSystem(second));
    EXPECT_EQ(host::LiveAllocations(), 0u);
  }
  unloaded_ = true;
}

TEST_F(DriverBindingTest, UnloadStopsWhenHandlesCannotBeListed) {
  host::Disk *disk = Mount(CraftedImage());
  // The first LocateHandleBuffer call fails. The unload stops there and returns that status,
  // before any controller is touched.
  host::FailCall(host::Service::LocateHandleBuffer, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(StatusName(host::UnloadImage(image_)), StatusName(EFI_OUT_OF_RESOURCES));
  EXPECT_TRUE(host::HasProtocol(image_, gEfiDriverBindingProtocolGuid));
  EXPECT_TRUE(host::HasProtocol(image_, gEfiComponentName2ProtocolGuid));
  EXPECT_TRUE(HasFileSystem(disk));
  EXPECT_EQ(DiskIoByDriver(disk), 1u);
  // With failures cleared, a second unload goes through normally.
  UnloadAndExpectNoLeak();
}

// ---- Supported -------------------------------------------------------------------

TEST_F(DriverBindingTest, SupportedWantsFreeDiskIoAndBlockIoAndReadsNothing) {
  host::DiskOptions noBlockIo;
  // Each of these disks lacks one of the two protocols Supported requires.
  noBlockIo.installBlockIo = false;
  host::DiskOptions noDiskIo;
  noDiskIo.installDiskIo = false;
  host::Disk *plain = AddDisk(CraftedImage());
  host::Disk *withoutBlockIo = AddDisk(CraftedImage(), noBlockIo);
  host::Disk *withoutDiskIo = AddDisk(CraftedImage(), noDiskIo);
  host::Disk *started = AddDisk(CraftedImage());
  // This disk's Disk I/O is already open BY_DRIVER by this driver, so a second bind must be
  // refused.
  ASSERT_EQ(Start(started), EFI_SUCCESS);
  host::Disk *otherDriver = AddDisk(CraftedImage());
  EFI_HANDLE otherAgent = host::CreateImageHandle();
  VOID *iface = nullptr;
  // Another agent's BY_DRIVER open of Disk I/O makes the controller unavailable to this driver.
  ASSERT_EQ(host::BootServices()->OpenProtocol(otherDriver->Handle(), &gEfiDiskIoProtocolGuid,
                                               &iface, otherAgent, otherDriver->Handle(),
                                               EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);

  struct Case {
    const char *name;
    host::Disk *disk;
    EFI_STATUS expected;
  };
  const Case cases[] = {{"plain", plain, EFI_SUCCESS},
                        {"no Block I/O", withoutBlockIo, EFI_UNSUPPORTED},
                        {"no Disk I/O", withoutDiskIo, EFI_UNSUPPORTED},
                        {"already started", started, EFI_UNSUPPORTED},
                        {"another driver's", otherDriver, EFI_UNSUPPORTED}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Snapshots are taken so Supported can be shown to read nothing and to leave no Disk I/O open
    // of its own.
    size_t reads = c.disk->ReadCount();
    size_t byDriver = DiskIoByDriver(c.disk);
    EXPECT_EQ(StatusName(Binding()->Supported(Binding(), c.disk->Handle(), nullptr)),
              StatusName(c.expected));
    EXPECT_EQ(c.disk->ReadCount(), reads);
    EXPECT_EQ(DiskIoByDriver(c.disk), byDriver);
  }
  // Asking Supported about the started disk did not tear down its volume.
  EXPECT_TRUE(HasFileSystem(started));
}

// ---- Start -----------------------------------------------------------------------

TEST_F(DriverBindingTest, StartWithoutUnicodeCollationIsRefused) {
  // The false argument leaves Unicode Collation out of the fresh firmware. Start must then refuse
  // before reading the disk or keeping anything.
  host::ResetFirmware(false);
  EFI_STATUS status = EFI_LOAD_ERROR;
  image_ = host::LoadDriver(&status);
  ASSERT_EQ(status, EFI_SUCCESS);
  host::Disk *disk = AddDisk(CraftedImage());
  size_t live = host::LiveAllocations();
  EXPECT_EQ(StatusName(Start(disk)), StatusName(EFI_UNSUPPORTED));
  EXPECT_EQ(disk->ReadCount(), 0u);
  ExpectNothingLeft(disk, live);
}

TEST_F(DriverBindingTest, EveryFailedStartLeavesNothingBehind) {
  host::Disk *disk = AddDisk(CraftedImage());
  size_t live = host::LiveAllocations();

  // Boot services refusing: each is tried on a driver that has not located
  // Unicode Collation yet.
  struct ServiceCase {
    const char *name;
    host::Service service;
    UINT64 nth;
    EFI_STATUS injected;
  };
  const ServiceCase services[] = {
      {"Unicode Collation not located", host::Service::LocateProtocol, 1, EFI_NOT_FOUND},
      {"Disk I/O not opened", host::Service::OpenProtocol, 1, EFI_ACCESS_DENIED},
      {"Block I/O not opened", host::Service::OpenProtocol, 2, EFI_UNSUPPORTED},
      {"install fails", host::Service::InstallMultiple, 1, EFI_OUT_OF_RESOURCES},
  };
  for (const ServiceCase &c : services) {
    SCOPED_TRACE(c.name);
    host::FailCall(c.service, c.nth, c.injected);
    // Every injected service failure is reported from Start as EFI_UNSUPPORTED, whatever status
    // was injected.
    EXPECT_EQ(StatusName(Start(disk)), StatusName(EFI_UNSUPPORTED));
    host::ClearCallFailures();
    ExpectNothingLeft(disk, live);
  }

  // Every allocation of the mount in turn, until Start gets through.
  UINT64 n = 1;
  // Fails allocation 1, then 2, and so on. Once n exceeds the number of allocations Start makes,
  // nothing fails and Start succeeds. 64 is only an upper bound for the search.
  for (; n < 64; n++) {
    SCOPED_TRACE(testing::Message() << "allocation " << n);
    host::FailAllocation(n);
    EFI_STATUS status = Start(disk);
    host::ClearAllocationFailures();
    if (status == EFI_SUCCESS) {
      break;
    }
    // Any allocation failure surfaces as EFI_OUT_OF_RESOURCES and is fully unwound before the next
    // attempt.
    EXPECT_EQ(StatusName(status), StatusName(EFI_OUT_OF_RESOURCES));
    ExpectNothingLeft(disk, live);
  }
  // Start is expected to allocate at least once, and fewer than 63 times.
  EXPECT_GT(n, 1u);
  EXPECT_LT(n, 64u);
  EXPECT_TRUE(HasFileSystem(disk));
  EXPECT_EQ(Stop(disk), EFI_SUCCESS);
  EXPECT_EQ(host::LiveAllocations(), live);
}

// ---- Stop ------------------------------------------------------------------------

TEST_F(DriverBindingTest, StopRefusesChildrenAndControllersItDoesNotManage) {
  host::Disk *disk = Mount(RealImage());
  host::Disk *unmounted = AddDisk(CraftedImage());
  EFI_HANDLE child = host::CreateImageHandle();

  // The driver creates no child handles, so any Stop naming children is refused and the volume
  // stays up.
  EXPECT_EQ(StatusName(Stop(disk, 1, &child)), StatusName(EFI_UNSUPPORTED));
  EXPECT_EQ(StatusName(Stop(unmounted)), StatusName(EFI_UNSUPPORTED));
  EXPECT_TRUE(HasFileSystem(disk));
  EXPECT_EQ(DiskIoByDriver(disk), 1u);
  EFI_FILE_PROTOCOL *root = OpenRoot(disk);
  ASSERT_NE(root, nullptr);
  root->Close(root);
  UnloadAndExpectNoLeak();
}

TEST_F(DriverBindingTest, StopKeepsTheVolumeWhenTheFirmwareRefuses) {
  struct Case {
    const char *name;
    host::Service service;
    EFI_STATUS injected;
  };
  const Case cases[] = {{"uninstall", host::Service::UninstallMultiple, EFI_ACCESS_DENIED},
                        {"close Disk I/O", host::Service::CloseProtocol, EFI_DEVICE_ERROR}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    host::Disk *disk = Mount(RealImage());
    EXT_VOLUME *volume = VolumeOf(disk);
    EFI_FILE_PROTOCOL *root = OpenRoot(disk);
    ASSERT_NE(root, nullptr);
    // Saved so the checks below can show a refused Stop neither freed nor replaced the scratch
    // buffer or the cache arena.
    UINT8 *scratch = volume->ScratchBuffer;
    UINT8 *arena = volume->CacheArena;

    host::FailCall(c.service, 1, c.injected);
    // Stop returns the firmware's own error, whether the uninstall or the Disk I/O close was
    // refused.
    EXPECT_EQ(StatusName(Stop(disk)), StatusName(c.injected));
    host::ClearCallFailures();

    // The Disk I/O open is still held after either refusal.
    EXPECT_EQ(DiskIoByDriver(disk), 1u);
    ASSERT_TRUE(host::IsLiveBlock(volume));
    EXPECT_EQ(volume->ScratchBuffer, scratch);
    EXPECT_EQ(volume->CacheArena, arena);
    EXPECT_TRUE(host::IsLiveBlock(scratch));
    EXPECT_TRUE(host::IsLiveBlock(arena));
    EXPECT_NE(volume->RootNode, nullptr);
    EXPECT_EQ(volume->VolumeStatus, EFI_SUCCESS);
    // The open handle still works.
    EFI_FILE_PROTOCOL *hello = Open(root, "hello.txt");
    ASSERT_NE(hello, nullptr);
    EXPECT_EQ(ReadAll(hello), "hello\n");
    hello->Close(hello);
    root->Close(root);
    // The volume is still installed, so a later Stop takes it down.
    EXPECT_TRUE(host::HasProtocol(disk->Handle(), gEfiSimpleFileSystemProtocolGuid));
    EXPECT_EQ(StatusName(Stop(disk)), StatusName(EFI_SUCCESS));
    EXPECT_EQ(DiskIoByDriver(disk), 0u);
    EXPECT_FALSE(host::IsLiveBlock(volume));
  }
}

TEST_F(DriverBindingTest, StartOpenVolumeStopCyclesGiveEverythingBack) {
  host::Disk *disk = AddDisk(RealImage());
  const size_t live = host::LiveAllocations();
  for (int cycle = 0; cycle < 3; cycle++) {
    SCOPED_TRACE(testing::Message() << "cycle " << cycle);
    // ConnectController with no driver list lets the firmware pick drivers through Supported and
    // Start, the path a real boot takes.
    ASSERT_EQ(host::BootServices()->ConnectController(disk->Handle(), nullptr, nullptr, 0),
              EFI_SUCCESS);
    EFI_FILE_PROTOCOL *root = OpenRoot(disk);
    ASSERT_NE(root, nullptr);
    EFI_FILE_PROTOCOL *hello = Open(root, "hello.txt");
    ASSERT_NE(hello, nullptr);
    EXPECT_EQ(ReadAll(hello), "hello\n");
    hello->Close(hello);
    // On odd cycles the root stays open over Stop and is closed detached.
    if (cycle % 2 == 0) {
      root->Close(root);
    }
    ASSERT_EQ(host::BootServices()->DisconnectController(disk->Handle(), nullptr, nullptr),
              EFI_SUCCESS);
    EXPECT_FALSE(HasFileSystem(disk));
    EXPECT_EQ(DiskIoByDriver(disk), 0u);
    if (cycle % 2 != 0) {
      // The detached root keeps its memory after Stop until it is closed.
      EXPECT_GT(host::LiveAllocations(), live);
      UINT64 position = 0;
      // A detached root answers EFI_NO_MEDIA for its position, but can still be closed.
      EXPECT_EQ(root->GetPosition(root, &position), EFI_NO_MEDIA);
      EXPECT_EQ(root->Close(root), EFI_SUCCESS);
    }
    // Each cycle, including those with a detached root, brings the allocation count back to what
    // it was before Connect.
    EXPECT_EQ(host::LiveAllocations(), live);
  }
  UnloadAndExpectNoLeak();
}

// ---- Component Name 2 ---------------------------------------------------------------

EFI_STATUS DriverName(const char *language, CHAR16 **name) {
  // Copied into a std::string so the protocol receives a writable CHAR8 buffer, since its
  // parameter is not const.
  std::string copy = language;
  return gExtComponentName2.GetDriverName(&gExtComponentName2, (CHAR8 *)copy.data(), name);
}

EFI_STATUS ControllerName(EFI_HANDLE controller, const char *language, CHAR16 **name,
                          EFI_HANDLE child = nullptr) {
  std::string copy = language;
  return gExtComponentName2.GetControllerName(&gExtComponentName2, controller, child,
                                              (CHAR8 *)copy.data(), name);
}

// A sentinel pointer that is never dereferenced. A refused call must leave the output exactly
// equal to it.
CHAR16 *const kUntouched = (CHAR16 *)(UINTN)0x5A5A5A5A;

TEST_F(DriverBindingTest, LanguageCodes) {
  host::Disk *disk = Mount(CraftedImage());
  struct Case {
    const char *language;
    bool matches;
  };
  // The match is case-insensitive but exact: five bytes, a hyphen, no padding. Bytes above 0x7F in
  // any position refuse, so case folding must not map them onto ASCII letters or the hyphen.
  const Case cases[] = {
      {"en-US", true},       {"en-us", true},       {"EN-US", true},     {"En-uS", true},
      {"", false},           {"en", false},         {"en-U", false},     {"en-USA", false},
      {"en-US ", false},     {"en_US", false},      {"eng", false},      {"fr-FR", false},
      {"\xE5n-US", false},   {"en-u\xD3", false},   {"en\xAD" "US", false},
      {"\xC5N-US", false},   {"en-US\xFF", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "language \"" << c.language << "\"");
    CHAR16 *name = kUntouched;
    EFI_STATUS expected = c.matches ? EFI_SUCCESS : EFI_UNSUPPORTED;
    EXPECT_EQ(StatusName(DriverName(c.language, &name)), StatusName(expected));
    if (c.matches) {
      EXPECT_EQ(Narrow(name), "QUV EXT Driver");
    } else {
      // On refusal the output pointer is left as it was.
      EXPECT_EQ(name, kUntouched);
    }
    name = kUntouched;
    EXPECT_EQ(StatusName(ControllerName(disk->Handle(), c.language, &name)),
              StatusName(expected));
    if (c.matches) {
      // Right after Mount no volume has been opened, so the controller name is the plain form
      // without a size.
      EXPECT_EQ(Narrow(name), "EXT File System");
    } else {
      EXPECT_EQ(name, kUntouched);
    }
  }
}

TEST_F(DriverBindingTest, NameRequestsThatAreRefused) {
  host::Disk *mounted = Mount(CraftedImage());
  host::Disk *unmounted = AddDisk(CraftedImage());
  host::Disk *notExt = AddDisk(std::vector<UINT8>(kCraftedBytes, 0xE9));
  // The 0xE9-filled disk has a nonzero sector 0, so Start refuses it and leaves the handle free
  // for a foreign file system.
  ASSERT_EQ(Start(notExt), EFI_UNSUPPORTED);
  ASSERT_NE(host::AddForeignFileSystem(notExt->Handle()), nullptr);
  EFI_HANDLE foreignAlone = host::AddForeignFileSystem();
  ASSERT_NE(foreignAlone, nullptr);
  EFI_HANDLE child = host::CreateImageHandle();
  CHAR8 english[] = "en-US";
  CHAR16 *name = kUntouched;

  EXPECT_EQ(gExtComponentName2.GetDriverName(&gExtComponentName2, nullptr, &name),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(gExtComponentName2.GetDriverName(&gExtComponentName2, english, nullptr),
            EFI_INVALID_PARAMETER);

  struct Case {
    const char *name;
    EFI_HANDLE controller;
    EFI_HANDLE child;
    bool nullLanguage;
    bool nullOutput;
    EFI_STATUS expected;
  };
  const Case cases[] = {
      {"NULL language", mounted->Handle(), nullptr, true, false, EFI_INVALID_PARAMETER},
      {"NULL output", mounted->Handle(), nullptr, false, true, EFI_INVALID_PARAMETER},
      {"NULL language, child", mounted->Handle(), child, true, false, EFI_INVALID_PARAMETER},
      {"NULL output, child", mounted->Handle(), child, false, true, EFI_INVALID_PARAMETER},
      {"child handle", mounted->Handle(), child, false, false, EFI_UNSUPPORTED},
      {"no volume", unmounted->Handle(), nullptr, false, false, EFI_UNSUPPORTED},
      {"foreign file system on a disk", notExt->Handle(), nullptr, false, false,
       EFI_UNSUPPORTED},
      {"foreign file system alone", foreignAlone, nullptr, false, false, EFI_UNSUPPORTED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    name = kUntouched;
    EXPECT_EQ(StatusName(gExtComponentName2.GetControllerName(
                  &gExtComponentName2, c.controller, c.child, c.nullLanguage ? nullptr : english,
                  c.nullOutput ? nullptr : &name)),
              StatusName(c.expected));
    // No refusal writes the output.
    EXPECT_EQ(name, kUntouched);
  }
}

TEST_F(DriverBindingTest, ControllerNameFollowsTheVolumesLife) {
  host::DiskOptions removable;
  removable.removable = true;
  // Mounted as removable media, which the medium removal and exchange below act on.
  host::Disk *disk = Mount(RealImage(), removable);
  CHAR16 *name = nullptr;
  ASSERT_EQ(ControllerName(disk->Handle(), "en-US", &name), EFI_SUCCESS);
  EXPECT_EQ(Narrow(name), "EXT File System");

  EFI_FILE_PROTOCOL *root = OpenRoot(disk);
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(ControllerName(disk->Handle(), "en-US", &name), EFI_SUCCESS);
  // After the volume is opened, the name includes its size; an 8192 KiB volume reads as 8MB.
  EXPECT_EQ(Narrow(name), "EXT(x) File System [8MB]");
  // The returned string is the one stored in the volume, not a fresh copy.
  EXPECT_EQ(name, VolumeOf(disk)->ControllerName);

  // The medium goes: OpenVolume's media check invalidates the volume.
  disk->RemoveMedium();
  EFI_FILE_PROTOCOL *again = nullptr;
  EXT_VOLUME *volume = VolumeOf(disk);
  // The volume pointer is handed over as the protocol instance. With the medium gone, OpenVolume
  // fails and the volume is marked no longer valid.
  EXPECT_EQ(StatusName(volume->OpenVolume((EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *)volume, &again)),
            StatusName(EFI_NO_MEDIA));
  ASSERT_EQ(ControllerName(disk->Handle(), "en-US", &name), EFI_SUCCESS);
  // An invalid volume falls back to the plain name.
  EXPECT_EQ(Narrow(name), "EXT File System");
  root->Close(root);

  // A fresh copy of the same image. The next OpenRoot mounts it again and brings back the sized
  // name.
  disk->ExchangeMedium(RealImage());
  root = OpenRoot(disk);
  ASSERT_NE(root, nullptr);
  // Mixed case is matched here too.
  ASSERT_EQ(ControllerName(disk->Handle(), "EN-us", &name), EFI_SUCCESS);
  EXPECT_EQ(Narrow(name), "EXT(x) File System [8MB]");
  root->Close(root);
  UnloadAndExpectNoLeak();
}

TEST_F(DriverBindingTest, ControllerNameCarriesTheVolumeSize) {
  struct Case {
    uint64_t sizeKiB;
    UINT32 patchedBlocks;  // 0: as made
    const char *expected;
  };
  // Size is block count times block size, in the unit shown: 900 KiB stays 900KB, and 2048 KiB
  // gives 2MB. 3 << 20 = 3,145,728 blocks of 1024 bytes gives 3GB.
  const Case cases[] = {{900, 0, "EXT(x) File System [900KB]"},
                        {2048, 0, "EXT(x) File System [2MB]"},
                        {2048, 3u << 20, "EXT(x) File System [3GB]"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.expected);
    testimg::ImageSpec spec;
    spec.fsType = "ext2";
    spec.blockSize = 1024;
    spec.sizeKiB = c.sizeKiB;
    std::vector<UINT8> image = testimg::MakeImage(spec, [](const std::string &) {});
    if (c.patchedBlocks != 0) {
      // The patched count is larger than the 2 MiB disk. The mount still succeeds, and the name
      // reports the superblock's count rather than the disk's size.
      ExtWriteLe32(image.data() + EXT_SUPERBLOCK_OFFSET + EXT_S_BLOCKS_COUNT, c.patchedBlocks);
    }
    host::Disk *disk = Mount(image);
    EFI_FILE_PROTOCOL *root = OpenRoot(disk);
    ASSERT_NE(root, nullptr);
    CHAR16 *name = nullptr;
    ASSERT_EQ(ControllerName(disk->Handle(), "en-US", &name), EFI_SUCCESS);
    EXPECT_EQ(Narrow(name), c.expected);
    root->Close(root);
  }
  UnloadAndExpectNoLeak();
}

}  // namespace
