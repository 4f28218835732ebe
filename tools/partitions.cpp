#include "partitions.h"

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

std::vector<Partition> ReadGpt(std::ifstream &in, uint64_t imageSize) {
  std::vector<Partition> partitions;
  uint8_t header[kSector];
  if (!ReadAt(in, kSector, header, sizeof(header)) || memcmp(header, "EFI PART", 8) != 0) {
    return partitions;
  }
  uint64_t entriesLba = Le64(header + 72);
  uint32_t count = Le32(header + 80);
  uint32_t entrySize = Le32(header + 84);
  if (entrySize < 128 || count > 4096) {
    return partitions;
  }
  std::vector<uint8_t> entry(entrySize);
  for (uint32_t i = 0; i < count; i++) {
    if (!ReadAt(in, entriesLba * kSector + (uint64_t)i * entrySize, entry.data(), entrySize)) {
      break;
    }
    static const uint8_t unused[16] = {};
    if (memcmp(entry.data(), unused, 16) == 0) {
      continue;
    }
    uint64_t first = Le64(entry.data() + 32);
    uint64_t last = Le64(entry.data() + 40);
    if (last < first || (last + 1) * kSector > imageSize) {
      continue;
    }
    partitions.push_back({(int)i + 1, first * kSector, (last - first + 1) * kSector});
  }
  return partitions;
}

}  // namespace

std::vector<Partition> ReadPartitions(const std::string &path) {
  std::vector<Partition> partitions;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return partitions;
  }
  in.seekg(0, std::ios::end);
  uint64_t imageSize = (uint64_t)in.tellg();
  uint8_t mbr[kSector];
  if (!ReadAt(in, 0, mbr, sizeof(mbr)) || mbr[510] != 0x55 || mbr[511] != 0xAA) {
    return partitions;
  }
  for (int i = 0; i < 4; i++) {
    const uint8_t *entry = mbr + 446 + 16 * i;
    if (entry[4] == 0xEE) {
      return ReadGpt(in, imageSize);
    }
  }
  for (int i = 0; i < 4; i++) {
    const uint8_t *entry = mbr + 446 + 16 * i;
    uint8_t type = entry[4];
    uint64_t first = Le32(entry + 8);
    uint64_t sectors = Le32(entry + 12);
    // Extended partitions hold further tables, not volumes.
    if (type == 0 || type == 0x05 || type == 0x0F || type == 0x85 || sectors == 0 ||
        (first + sectors) * kSector > imageSize) {
      continue;
    }
    partitions.push_back({i + 1, first * kSector, sectors * kSector});
  }
  return partitions;
}
