// Journal replay in memory: transactions written by debugfs (journal_open,
// journal_write, journal_close) on small volumes, then crafted damage to the
// journal. Every case mounts, stays inside the journal when reading it, and
// shows either the replayed or the home blocks, with the state recorded.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "driver_fixture.h"
#include "ext_image.h"

namespace {

constexpr uint32_t kBlock = 1024;

// A transaction for debugfs: whole blocks to log, blocks to revoke, and
// whether it gets its commit block.
struct Transaction {
  std::vector<std::pair<uint64_t, std::string>> writes;
  std::vector<uint64_t> revokes;
  bool commit = true;
};

// A log block as debugfs logdump reports it.
struct LogEntry {
  uint32_t sequence;
  uint32_t type;
  uint32_t block;
};

// A 1 KiB-block volume holding /a.txt and /b.txt (one block each) whose
// journal debugfs has filled.
struct JournaledVolume {
  std::string path;
  std::vector<uint8_t> bytes;
  std::vector<uint64_t> journal;  // disk block of each journal block
  uint64_t blockA = 0;
  uint64_t blockB = 0;
  std::vector<LogEntry> log;

  // Disk offset of journal block logBlock.
  uint64_t At(uint32_t logBlock) const { return journal.at(logBlock) * kBlock; }
  // The journal block of transaction `sequence`'s first block of a type (1
  // descriptor, 2 commit, 5 revoke).
  uint32_t Find(uint32_t sequence, uint32_t type) const {
    for (const LogEntry &entry : log) {
      if (entry.sequence == sequence && entry.type == type) {
        return entry.block;
      }
    }
    throw std::runtime_error("no such log block");
  }
};

const std::string kOldA = testimg::PatternBytes(kBlock, 1);
const std::string kOldB = testimg::PatternBytes(kBlock, 2);
const std::string kNewA = testimg::PatternBytes(kBlock, 11);
const std::string kNewerA = testimg::PatternBytes(kBlock, 12);
const std::string kNewB = testimg::PatternBytes(kBlock, 21);

// debugfs output without its version banner line.
std::string DebugfsOutput(const std::string &image, const std::string &request) {
  std::istringstream lines(testimg::Debugfs(image, request));
  std::string output;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("debugfs ", 0) != 0) {
      output += line + "\n";
    }
  }
  return output;
}

uint64_t FirstBlock(const std::string &image, const std::string &path) {
  return std::stoull(DebugfsOutput(image, "bmap " + path + " 0"));
}

// Makes the volume, then logs the transactions `plan` gives for it.
JournaledVolume MakeJournaled(const std::string &features, const std::string &openArgs,
                              const std::function<std::vector<Transaction>(const JournaledVolume &)> &plan) {
  testimg::ImageSpec spec;
  spec.blockSize = kBlock;
  spec.sizeKiB = 8192;
  spec.features = features;
  JournaledVolume volume;
  volume.path = testimg::MakeImageFile(spec, [](const std::string &root) {
    testimg::WriteFile(root + "/a.txt", kOldA);
    testimg::WriteFile(root + "/b.txt", kOldB);
  });
  volume.blockA = FirstBlock(volume.path, "/a.txt");
  volume.blockB = FirstBlock(volume.path, "/b.txt");

  std::string dir = volume.path.substr(0, volume.path.rfind('/'));
  std::ostringstream script;
  script << "journal_open " << openArgs << "\n";
  std::vector<Transaction> transactions = plan(volume);
  for (size_t index = 0; index < transactions.size(); index++) {
    const Transaction &transaction = transactions[index];
    std::string data = dir + "/t" + std::to_string(index);
    std::string blocks;
    std::string content;
    for (const auto &[block, bytes] : transaction.writes) {
      blocks += (blocks.empty() ? "" : ",") + std::to_string(block);
      content += bytes;
    }
    testimg::WriteFile(data, content);
    script << "journal_write -b " << blocks;
    for (size_t r = 0; r < transaction.revokes.size(); r++) {
      script << (r == 0 ? " -r " : ",") << transaction.revokes[r];
    }
    script << (transaction.commit ? "" : " -c") << " " << data << "\n";
    if (!transaction.revokes.empty()) {
      // Without this, debugfs starts the next transaction over this commit.
      script << "journal_close\njournal_open " << openArgs << "\n";
    }
  }
  script << "journal_close\n";
  testimg::WriteFile(dir + "/script", script.str());
  std::string output;
  if (testimg::Run("debugfs -w -f '" + dir + "/script' '" + volume.path + "'", &output) != 0) {
    throw std::runtime_error("debugfs failed: " + output);
  }

  std::istringstream blocks(DebugfsOutput(volume.path, "blocks <8>"));
  for (uint64_t block; blocks >> block;) {
    volume.journal.push_back(block);
  }
  // Lines read "Found expected sequence 2, type 1 (descriptor block) at block 5".
  std::istringstream dump(DebugfsOutput(volume.path, "logdump"));
  for (std::string line; std::getline(dump, line);) {
    LogEntry entry;
    if (line.rfind("Found expected sequence ", 0) == 0 &&
        sscanf(line.c_str(), "Found expected sequence %u, type %u", &entry.sequence,
               &entry.type) == 2 &&
        line.find(" at block ") != std::string::npos) {
      entry.block = (uint32_t)std::stoul(line.substr(line.find(" at block ") + 10));
      volume.log.push_back(entry);
    }
  }
  volume.bytes = testimg::ReadWholeFile(volume.path);
  return volume;
}

void PutBe32(std::vector<uint8_t> &image, uint64_t at, uint32_t value) {
  for (int i = 0; i < 4; i++) {
    image.at(at + i) = (uint8_t)(value >> (24 - 8 * i));
  }
}

class JournalTest : public DriverTest {
 protected:
  std::string Read(EFI_FILE_PROTOCOL *root, const std::string &path, size_t chunk = 65536) {
    EFI_FILE_PROTOCOL *file = Open(root, path);
    if (file == nullptr) {
      return "";
    }
    std::string data = ReadAll(file, chunk);
    file->Close(file);
    return data;
  }

  // Fails the test for any read of the disk that touches neither the journal
  // nor the blocks every mount of a journaled volume reads (boot block,
  // superblock, descriptors, the journal inode's table block with the
  // neighbours of its batch).
  void ExpectReadsInJournal(host::Disk *disk, const JournaledVolume &volume) {
    uint64_t tableStart = testimg::InodeOffset(volume.path, 1) / kBlock;
    uint64_t perBatch = EXT_CACHE_BATCH_BYTES / kBlock;
    uint64_t batchStart =
        tableStart + (testimg::InodeOffset(volume.path, 8) / kBlock - tableStart) / perBatch * perBatch;
    for (const host::ReadRecord &read : disk->Reads()) {
      for (uint64_t block = read.offset / kBlock; block * kBlock < read.offset + read.length;
           block++) {
        bool inJournal = std::find(volume.journal.begin(), volume.journal.end(), block) !=
                         volume.journal.end();
        bool inBatch = block >= batchStart && block < batchStart + perBatch;
        EXPECT_TRUE(inJournal || block <= 2 || inBatch)
            << "read of block " << block << " outside the journal";
      }
    }
  }
};

// Three committed transactions and an uncommitted one: a later copy replaces
// an earlier one, a revoke cancels its own and earlier transactions' copies
// but not later ones, and the uncommitted transaction is left out. Files read
// in odd chunks cross mapped and unmapped blocks. Tags of 8, 12, 10, 14 and
// 16 bytes.
TEST_F(JournalTest, CommittedTransactionsReplayInOrderWithRevokes) {
  struct Format {
    const char *features;
    const char *openArgs;
  };
  for (Format format : {Format{"^64bit,^metadata_csum", ""}, Format{"64bit", ""},
                        Format{"^64bit", "-c -v 2"}, Format{"64bit", "-c -v 2"},
                        Format{"64bit,metadata_csum", "-c -v 3"}}) {
    SCOPED_TRACE(std::string(format.features) + " " + format.openArgs);
    JournaledVolume volume =
        MakeJournaled(format.features, format.openArgs, [](const JournaledVolume &v) {
          std::string junk = testimg::PatternBytes(kBlock, 99);
          return std::vector<Transaction>{
              {{{v.blockA, kNewA}, {v.blockB, junk}}, {}},
              {{{v.blockA, kNewerA}}, {v.blockB}},
              {{{v.blockB, kNewB}}, {}},
              {{{v.blockA, junk}, {v.blockB, junk}}, {}, false},
          };
        });
    host::Disk *disk = Mount(volume.bytes);
    EXT_VOLUME *ext = VolumeOf(disk);
    EXPECT_EQ(ext->Journal.State, (UINT32)EXT_JOURNAL_REPLAYED);
    EXPECT_EQ(ext->Journal.Transactions, 3u);
    EXPECT_EQ(ext->Journal.MapCount, 2u);
    ExpectReadsInJournal(disk, volume);
    EFI_FILE_PROTOCOL *root = OpenRoot(disk);
    EXPECT_EQ(Read(root, "a.txt", 100), kNewerA);
    EXPECT_EQ(Read(root, "b.txt", 333), kNewB);
    root->Close(root);
  }
  UnloadAndExpectNoLeak();
}

// A clean volume reads no journal block; a journaled superblock is what the
// volume shows (its label), and the first OpenVolume after the mount reads
// the journal no more than for that superblock.
TEST_F(JournalTest, CleanVolumeReadsNoJournalAndReplayedSuperblockIsUsed) {
  JournaledVolume clean = MakeJournaled("", "", [](const JournaledVolume &) {
    return std::vector<Transaction>{};
  });
  std::vector<uint8_t> cleanBytes = clean.bytes;
  cleanBytes[kBlock + EXT_S_FEATURE_INCOMPAT] &= (uint8_t)~EXT_FEATURE_INCOMPAT_RECOVER;
  host::Disk *disk = Mount(cleanBytes);
  EFI_FILE_PROTOCOL *root = OpenRoot(disk);
  EXPECT_EQ(Read(root, "a.txt"), kOldA);
  EXPECT_EQ(VolumeOf(disk)->Journal.State, (UINT32)EXT_JOURNAL_CLEAN);
  for (const host::ReadRecord &read : disk->Reads()) {
    for (uint64_t block : clean.journal) {
      EXPECT_FALSE(read.offset < (block + 1) * kBlock && block * kBlock < read.offset + read.length)
          << "journal block " << block << " read";
    }
  }
  root->Close(root);

  // The superblock as it was before journal_open, with a new label.
  JournaledVolume labelled = MakeJournaled("", "", [](const JournaledVolume &v) {
    std::vector<uint8_t> before = testimg::ReadWholeFile(v.path);
    std::string super(before.begin() + kBlock, before.begin() + 2 * kBlock);
    memcpy(&super[EXT_S_VOLUME_NAME], "replayed", 9);
    return std::vector<Transaction>{{{{1, super}}, {}}};
  });
  disk = Mount(labelled.bytes);
  EXT_VOLUME *ext = VolumeOf(disk);
  disk->ClearReads();
  root = OpenRoot(disk);
  size_t journalReads = 0;
  for (const host::ReadRecord &read : disk->Reads()) {
    uint64_t block = read.offset / kBlock;
    journalReads += std::count(labelled.journal.begin(), labelled.journal.end(), block);
  }
  EXPECT_LE(journalReads, 1u);
  std::vector<UINT8> info(512);
  UINTN size = info.size();
  ASSERT_EQ(root->GetInfo(root, &gEfiFileSystemInfoGuid, &size, info.data()), EFI_SUCCESS);
  EXPECT_EQ(Narrow(((EFI_FILE_SYSTEM_INFO *)info.data())->VolumeLabel), "replayed");
  EXPECT_EQ(ext->Journal.MapCount, 1u);
  root->Close(root);
  UnloadAndExpectNoLeak();
}

// A medium exchange drops the map; the new medium's journal decides.
TEST_F(JournalTest, MediumExchangeReplaysTheNewMedium) {
  auto plan = [](const JournaledVolume &v) {
    return std::vector<Transaction>{{{{v.blockA, kNewA}}, {}}};
  };
  JournaledVolume first = MakeJournaled("", "", plan);
  JournaledVolume second = MakeJournaled("", "", plan);
  second.bytes[kBlock + EXT_S_FEATURE_INCOMPAT] &= (uint8_t)~EXT_FEATURE_INCOMPAT_RECOVER;
  host::DiskOptions removable;
  removable.removable = true;
  host::Disk *disk = Mount(first.bytes, removable);
  EFI_FILE_PROTOCOL *root = OpenRoot(disk);
  EXPECT_EQ(Read(root, "a.txt"), kNewA);
  root->Close(root);

  disk->ExchangeMedium(second.bytes);
  root = OpenRoot(disk);
  EXPECT_EQ(Read(root, "a.txt"), kOldA);
  EXPECT_EQ(VolumeOf(disk)->Journal.State, (UINT32)EXT_JOURNAL_CLEAN);
  EXPECT_EQ(VolumeOf(disk)->Journal.Map, nullptr);
  root->Close(root);

  disk->ExchangeMedium(first.bytes);
  root = OpenRoot(disk);
  EXPECT_EQ(Read(root, "a.txt"), kNewA);
  root->Close(root);
  UnloadAndExpectNoLeak();
}

// Both ways of computing CRC-32C agree with a bit-by-bit reference, at every
// length and alignment around the eight-byte steps.
TEST(JournalCrc32cTest, TablesAndInstructionMatchTheReference) {
  std::string data = testimg::PatternBytes(300, 5);
  auto reference = [](uint32_t crc, const uint8_t *bytes, size_t length) {
    for (size_t i = 0; i < length; i++) {
      crc ^= bytes[i];
      for (int bit = 0; bit < 8; bit++) {
        crc = (crc & 1) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
      }
    }
    return crc;
  };
  EXPECT_EQ(~ExtCrc32c(0xFFFFFFFFu, "123456789", 9), 0xE3069283u);
  UINT32 saved = gExtCrc32cMethod;
  for (UINT32 method : {(UINT32)EXT_CRC32C_TABLES, (UINT32)EXT_CRC32C_UNKNOWN}) {
    gExtCrc32cMethod = method;
    for (size_t start = 0; start < 9; start++) {
      for (size_t length = 0; length + start <= data.size(); length += 7) {
        const uint8_t *bytes = (const uint8_t *)data.data() + start;
        ASSERT_EQ(ExtCrc32c(0x12345678u, bytes, length), reference(0x12345678u, bytes, length))
            << "method " << method << " start " << start << " length " << length;
      }
    }
  }
  gExtCrc32cMethod = saved;
}

// ---- Damage --------------------------------------------------------------

struct Damage {
  const char *name;
  const char *features;
  const char *openArgs;
  std::function<void(JournaledVolume &)> apply;
  UINT32 state;
  const char *reason;  // part of the recorded reason, or nullptr for none
  bool newA;           // a.txt shows the copy of transaction 1
  bool newB;           // b.txt shows the copy of transaction 2
};

void PrintTo(const Damage &damage, std::ostream *out) { *out << damage.name; }

const char *kNoCsum = "^64bit,^metadata_csum";
const char *kCsum = "64bit,metadata_csum";

std::vector<Damage> DamageCases() {
  return {
      {"journal superblock magic", kNoCsum, "",
       [](JournaledVolume &v) { v.bytes[v.At(0)] ^= 0xFF; },
       EXT_JOURNAL_NOT_REPLAYED, "superblock is damaged", false, false},
      {"journal superblock checksum", kCsum, "-c -v 3",
       [](JournaledVolume &v) { v.bytes[v.At(0) + 0x90] ^= 1; },
       EXT_JOURNAL_NOT_REPLAYED, "checksum", false, false},
      {"log start past the end", kNoCsum, "",
       [](JournaledVolume &v) { PutBe32(v.bytes, v.At(0) + JBD2_S_START, 5000); },
       EXT_JOURNAL_NOT_REPLAYED, "geometry", false, false},
      {"journal longer than its file", kNoCsum, "",
       [](JournaledVolume &v) { PutBe32(v.bytes, v.At(0) + JBD2_S_MAXLEN, 1u << 30); },
       EXT_JOURNAL_NOT_REPLAYED, "geometry", false, false},
      {"unknown journal feature", kNoCsum, "",
       [](JournaledVolume &v) { v.bytes[v.At(0) + JBD2_S_FEATURE_INCOMPAT] |= 0x80; },
       EXT_JOURNAL_NOT_REPLAYED, "features", false, false},
      {"external journal", kNoCsum, "",
       [](JournaledVolume &v) { testimg::PutLe32(v.bytes, kBlock + EXT_S_JOURNAL_INUM, 0); },
       EXT_JOURNAL_NOT_REPLAYED, "external", false, false},
      {"journal inode out of range", kNoCsum, "",
       [](JournaledVolume &v) {
         testimg::PutLe32(v.bytes, kBlock + EXT_S_JOURNAL_INUM, 0xFFFFFF00);
       },
       EXT_JOURNAL_NOT_REPLAYED, "inode", false, false},
      {"fast commits, none in the area", kNoCsum, "",
       [](JournaledVolume &v) {
         v.bytes[v.At(0) + JBD2_S_FEATURE_INCOMPAT + 3] |= JBD2_FEATURE_INCOMPAT_FAST_COMMIT;
       },
       EXT_JOURNAL_REPLAYED, nullptr, true, true},
      {"version 1 superblock", kNoCsum, "",
       [](JournaledVolume &v) { PutBe32(v.bytes, v.At(0) + JBD2_H_BLOCKTYPE, 3); },
       EXT_JOURNAL_REPLAYED, nullptr, true, true},
      {"log starts at zero", kNoCsum, "",
       [](JournaledVolume &v) { PutBe32(v.bytes, v.At(0) + JBD2_S_START, 0); },
       EXT_JOURNAL_REPLAYED, nullptr, false, false},
      {"descriptor checksum", kCsum, "-c -v 3",
       [](JournaledVolume &v) { v.bytes[v.At(v.Find(2, 1)) + 40] ^= 1; },
       EXT_JOURNAL_REPLAYED, nullptr, true, false},
      {"commit checksum", kCsum, "-c -v 2",
       [](JournaledVolume &v) { v.bytes[v.At(v.Find(2, 2)) + 200] ^= 1; },
       EXT_JOURNAL_REPLAYED, nullptr, true, false},
      // Transaction 2's copy of a.txt fails its tag checksum: transaction 1's stays.
      {"data block checksum", kCsum, "-c -v 3",
       [](JournaledVolume &v) { v.bytes[v.At(v.Find(2, 1) + 1) + 7] ^= 1; },
       EXT_JOURNAL_REPLAYED, nullptr, true, true},
      {"unexpected tid", kNoCsum, "",
       [](JournaledVolume &v) { PutBe32(v.bytes, v.At(v.Find(2, 1)) + JBD2_H_SEQUENCE, 7); },
       EXT_JOURNAL_REPLAYED, nullptr, true, false},
      {"unknown block type", kNoCsum, "",
       [](JournaledVolume &v) { PutBe32(v.bytes, v.At(v.Find(2, 1)) + JBD2_H_BLOCKTYPE, 9); },
       EXT_JOURNAL_REPLAYED, nullptr, true, false},
      // Tags filling the whole block, none of them the last, in a journal cut
      // down to 40 blocks: their data would run past what the scan may visit.
      {"more tags than blocks left", kNoCsum, "",
       [](JournaledVolume &v) {
         PutBe32(v.bytes, v.At(0) + JBD2_S_MAXLEN, 40);
         uint64_t descriptor = v.At(v.Find(2, 1));
         for (uint64_t tag = descriptor + 12; tag + 8 <= descriptor + kBlock; tag += 8) {
           PutBe32(v.bytes, tag, (uint32_t)v.blockB);
           PutBe32(v.bytes, tag + 4, JBD2_FLAG_SAME_UUID);
         }
       },
       EXT_JOURNAL_REPLAYED, nullptr, true, false},
      {"revoke count past the block", kNoCsum, "",
       [](JournaledVolume &v) { PutBe32(v.bytes, v.At(v.Find(2, 5)) + JBD2_R_COUNT, 5000); },
       EXT_JOURNAL_REPLAYED, nullptr, true, false},
  };
}

class JournalDamageTest : public JournalTest, public ::testing::WithParamInterface<Damage> {};

// Transaction 1 logs a new a.txt; transaction 2 a newer a.txt and a new b.txt
// and revokes a block no tag names.
TEST_P(JournalDamageTest, MountsAndReadsOnlyTheJournal) {
  const Damage &damage = GetParam();
  JournaledVolume volume =
      MakeJournaled(damage.features, damage.openArgs, [](const JournaledVolume &v) {
        return std::vector<Transaction>{{{{v.blockA, kNewA}}, {}},
                                        {{{v.blockA, kNewA}, {v.blockB, kNewB}}, {3000}}};
      });
  damage.apply(volume);
  host::Disk *disk = Mount(volume.bytes);
  EXT_VOLUME *ext = VolumeOf(disk);
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->Journal.State, damage.state);
  if (damage.reason == nullptr) {
    EXPECT_EQ(ext->Journal.Reason, nullptr) << ext->Journal.Reason;
  } else {
    ASSERT_NE(ext->Journal.Reason, nullptr);
    EXPECT_NE(std::string(ext->Journal.Reason).find(damage.reason), std::string::npos)
        << ext->Journal.Reason;
  }
  ExpectReadsInJournal(disk, volume);
  EFI_FILE_PROTOCOL *root = OpenRoot(disk);
  EXPECT_EQ(Read(root, "a.txt"), damage.newA ? kNewA : kOldA);
  EXPECT_EQ(Read(root, "b.txt"), damage.newB ? kNewB : kOldB);
  root->Close(root);
  UnloadAndExpectNoLeak();
}

INSTANTIATE_TEST_SUITE_P(Cases, JournalDamageTest, ::testing::ValuesIn(DamageCases()),
                         [](const ::testing::TestParamInfo<Damage> &info) {
                           std::string name = info.param.name;
                           for (char &c : name) {
                             c = isalnum((unsigned char)c) ? c : '_';
                           }
                           return name;
                         });

}  // namespace
