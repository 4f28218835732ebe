#include "partitions.h"

#include <zlib.h>

#include <cstring>
#include <fstream>

namespace {

constexpr uint64_t kSector = 512;

uint32_t Le32(const uint8_t *p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

uint64_t Le64(const uint8_t *p) { return (uint64_t)Le32(p) | ((uint64_t)Le32(p + 4) << 32); }

bool ReadAt(std::ifstream &in, uint64_t offset, uint8_t *buffer, size_t size) {
  in.clear();
  in.seekg((std::streamoff)offset);
  in.read((char *)buffer, (std::streamsize)size);
  return (size_t)in.gcount() == size;
}

uint32_t Crc32(const uint8_t *data, size_t size) {
  return (uint32_t)crc32(crc32(0L, Z_NULL, 0), data, (uInt)size);
}

// The GPT header at lba with its entry array, when both are whole: the
// signature, the header's CRC (taken with its own field zeroed), the header
// standing at lba and the CRC of the entries. False otherwise.
bool ReadGptHeader(std::ifstream &in, uint64_t lba, uint8_t (&header)[kSector],
                   std::vector<uint8_t> *entries) {
  if (!ReadAt(in, lba * kSector, header, sizeof(header)) || memcmp(header, "EFI PART", 8) != 0) {
    return false;
  }
  uint32_t headerSize = Le32(header + 12);
  if (headerSize < 92 || headerSize > kSector || Le64(header + 24) != lba) {
    return false;
  }
  uint8_t copy[kSector];
  memcpy(copy, header, headerSize);
  memset(copy + 16, 0, 4);
  if (Crc32(copy, headerSize) != Le32(header + 16)) {
    return false;
  }
  uint32_t count = Le32(header + 80);
  uint32_t entrySize = Le32(header + 84);
  if (entrySize < 128 || entrySize > 8 * kSector || entrySize % 8 != 0 || count > 4096) {
    return false;
  }
  entries->resize((size_t)count * entrySize);
  if (!ReadAt(in, Le64(header + 72) * kSector, entries->data(), entries->size())) {
    return false;
  }
  return Crc32(entries->data(), entries->size()) == Le32(header + 88);
}

// The partitions of the GPT, read as firmware reads it: the primary header at
// LBA 1, or when that one is damaged the backup at the disk's last LBA.
std::vector<Partition> ReadGpt(std::ifstream &in, uint64_t imageBytes) {
  std::vector<Partition> partitions;
  uint8_t header[kSector];
  std::vector<uint8_t> entries;
  uint64_t lastLba = imageBytes / kSector - 1;
  if (!ReadGptHeader(in, 1, header, &entries) &&
      (imageBytes < 3 * kSector || !ReadGptHeader(in, lastLba, header, &entries))) {
    return partitions;
  }
  uint32_t count = Le32(header + 80);
  uint32_t entrySize = Le32(header + 84);
  for (uint32_t i = 0; i < count; i++) {
    const uint8_t *entry = entries.data() + (size_t)i * entrySize;
    static const uint8_t unused[16] = {};
    if (memcmp(entry, unused, 16) == 0) {
      continue;
    }
    uint64_t first = Le64(entry + 32);
    uint64_t last = Le64(entry + 40);
    if (last < first) {
      continue;
    }
    partitions.push_back({(int)i + 1, first * kSector, (last - first + 1) * kSector});
  }
  return partitions;
}

bool IsExtended(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// Logical partitions: each extended boot record holds one partition (its start
// counted from that record) and a link to the next record (its start counted
// from the extended partition). A chain that loops or runs long ends.
void ReadLogical(std::ifstream &in, uint64_t extendedFirst, std::vector<Partition> &partitions) {
  constexpr int kMaxLogical = 128;
  uint64_t record = extendedFirst;
  for (int number = 5; number < 5 + kMaxLogical; number++) {
    uint8_t ebr[kSector];
    if (!ReadAt(in, record * kSector, ebr, sizeof(ebr)) || ebr[510] != 0x55 || ebr[511] != 0xAA) {
      return;
    }
    const uint8_t *entry = ebr + 446;
    uint64_t sectors = Le32(entry + 12);
    if (entry[4] != 0 && sectors != 0) {
      partitions.push_back({number, (record + Le32(entry + 8)) * kSector, sectors * kSector});
    }
    const uint8_t *link = ebr + 446 + 16;
    uint64_t next = extendedFirst + Le32(link + 8);
    if (!IsExtended(link[4]) || Le32(link + 8) == 0 || next <= record) {
      return;
    }
    record = next;
  }
}

}  // namespace

PartitionTable ReadPartitions(const std::string &path) {
  PartitionTable table{{}, 0};
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return table;
  }
  in.seekg(0, std::ios::end);
  table.imageBytes = (uint64_t)in.tellg();
  uint8_t mbr[kSector];
  if (!ReadAt(in, 0, mbr, sizeof(mbr)) || mbr[510] != 0x55 || mbr[511] != 0xAA) {
    return table;
  }
  for (int i = 0; i < 4; i++) {
    const uint8_t *entry = mbr + 446 + 16 * i;
    if (entry[4] == 0xEE) {
      table.partitions = ReadGpt(in, table.imageBytes);
      return table;
    }
  }
  uint64_t extendedFirst = 0;
  for (int i = 0; i < 4; i++) {
    const uint8_t *entry = mbr + 446 + 16 * i;
    uint8_t type = entry[4];
    uint64_t first = Le32(entry + 8);
    uint64_t sectors = Le32(entry + 12);
    if (type == 0 || sectors == 0) {
      continue;
    }
    // Extended partitions hold further tables, not volumes.
    if (IsExtended(type)) {
      extendedFirst = extendedFirst == 0 ? first : extendedFirst;
      continue;
    }
    table.partitions.push_back({i + 1, first * kSector, sectors * kSector});
  }
  if (extendedFirst != 0) {
    ReadLogical(in, extendedFirst, table.partitions);
  }
  return table;
}
