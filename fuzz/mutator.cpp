// A mutator that knows where an ext volume keeps its metadata. Most inputs
// are mostly file data and free space, where a random byte change tells the
// driver nothing; this one aims at the superblock, the group descriptors,
// the inode table, and the extent, directory and indirect blocks it finds,
// and writes values that matter there (zero, one, all ones, the block size,
// the block count, a neighbour's value). Inputs without an ext superblock,
// and one mutation in four, go to libFuzzer's own mutator.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t maxSize);

namespace {

constexpr size_t kSuperblock = 1024;

struct Region {
  size_t start;
  size_t length;
};

uint32_t Le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
uint16_t Le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
void Put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) {
    p[i] = (uint8_t)(v >> (8 * i));
  }
}
void Put16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}

// A block whose directory records chain exactly to its end, with sane
// lengths and at least one name.
bool LooksLikeDirectoryBlock(const uint8_t *block, size_t blockSize) {
  size_t at = 0;
  int named = 0;
  while (at + 8 <= blockSize) {
    uint16_t recLen = Le16(block + at + 4);
    uint8_t nameLen = block[at + 6];
    if (recLen < 12 || recLen % 4 != 0 || at + recLen > blockSize || nameLen + 8u > recLen) {
      return false;
    }
    if (Le32(block + at) != 0 && nameLen > 0) {
      named++;
    }
    at += recLen;
  }
  return at == blockSize && named > 0;
}

struct Layout {
  size_t blockSize = 0;
  uint64_t blockCount = 0;
  std::vector<Region> regions;
};

// Finds the metadata of the volume in data; false when there is no ext
// superblock to go by.
bool FindMetadata(const uint8_t *data, size_t size, Layout *layout) {
  if (size < kSuperblock + 1024 || Le16(data + kSuperblock + 56) != 0xEF53) {
    return false;
  }
  const uint8_t *sb = data + kSuperblock;
  uint32_t logBlockSize = Le32(sb + 24);
  if (logBlockSize > 6) {
    return false;
  }
  size_t blockSize = 1024u << logBlockSize;
  layout->blockSize = blockSize;
  layout->blockCount = Le32(sb + 4);
  layout->regions.push_back({kSuperblock, 1024});

  uint32_t firstDataBlock = Le32(sb + 20);
  bool is64 = (Le32(sb + 96) & 0x80) != 0;
  size_t descSize = is64 ? Le16(sb + 254) : 32;
  if (descSize < 32 || descSize > 1024) {
    descSize = 32;
  }
  size_t gdt = (size_t)(firstDataBlock + 1) * blockSize;
  if (gdt + blockSize <= size) {
    layout->regions.push_back({gdt, blockSize});
  }
  size_t inodeSize = Le32(sb + 76) >= 1 ? Le16(sb + 88) : 128;
  if (inodeSize < 128 || inodeSize > blockSize) {
    inodeSize = 128;
  }
  uint32_t inodesPerGroup = Le32(sb + 40);
  if (gdt + descSize <= size) {
    uint64_t table = Le32(data + gdt + 8);
    if (is64 && descSize >= 64) {
      table |= (uint64_t)Le32(data + gdt + 0x28) << 32;
    }
    size_t count = inodesPerGroup < 64 ? inodesPerGroup : 64;
    if (count > 0 && table != 0 && table < size / blockSize &&
        table * blockSize + count * inodeSize <= size) {
      size_t start = (size_t)table * blockSize;
      layout->regions.push_back({start, count * inodeSize});
      // The indirect blocks of block-mapped inodes.
      for (size_t i = 0; i < count; i++) {
        const uint8_t *inode = data + start + i * inodeSize;
        if ((Le32(inode + 32) & 0x10000000) != 0 || (Le32(inode + 32) & 0x80000) != 0) {
          continue;
        }
        for (int slot = 12; slot < 15; slot++) {
          uint32_t block = Le32(inode + 40 + 4 * slot);
          if (block != 0 && (uint64_t)block * blockSize + blockSize <= size) {
            layout->regions.push_back({(size_t)block * blockSize, blockSize});
          }
        }
      }
    }
  }
  // Extent blocks (by their magic) and directory blocks (by their shape).
  for (size_t block = firstDataBlock + 1; (block + 1) * blockSize <= size && block < 8192; block++) {
    const uint8_t *bytes = data + block * blockSize;
    if (Le16(bytes) == 0xF30A || LooksLikeDirectoryBlock(bytes, blockSize)) {
      layout->regions.push_back({block * blockSize, blockSize});
    }
  }
  return true;
}

// One targeted change inside region r.
void MutateRegion(uint8_t *data, size_t size, const Layout &layout, const Region &r,
                  std::mt19937 &rng) {
  size_t at = r.start + (rng() % r.length);
  switch (rng() % 4) {
    case 0:
    case 1: {  // a 16- or 32-bit field set to a value that matters
      at &= ~(size_t)3;
      if (at + 4 > size) {
        return;
      }
      const uint32_t values[] = {0,
                                 1,
                                 2,
                                 0xFFFFFFFFu,
                                 0x7FFFFFFFu,
                                 0x80000000u,
                                 (uint32_t)layout.blockSize,
                                 (uint32_t)layout.blockSize - 1,
                                 (uint32_t)layout.blockCount,
                                 (uint32_t)layout.blockCount - 1,
                                 Le32(data + at) + 1,
                                 Le32(data + at) - 1,
                                 Le32(data + at) * 2,
                                 Le32(data + r.start + ((rng() % r.length) & ~(size_t)3)),
                                 (uint32_t)(rng() % 64)};
      uint32_t value = values[rng() % (sizeof(values) / sizeof(values[0]))];
      if (rng() % 2 == 0) {
        Put32(data + at, value);
      } else {
        Put16(data + at + 2 * (rng() % 2), (uint16_t)value);
      }
      break;
    }
    case 2: {  // libFuzzer's mutations on a window of the region, size kept
      size_t length = r.length < 64 ? r.length : 8 + rng() % 56;
      size_t start = r.start + rng() % (r.length - length + 1);
      std::vector<uint8_t> window(data + start, data + start + length);
      size_t got = LLVMFuzzerMutate(window.data(), length, length);
      std::memcpy(data + start, window.data(), got < length ? got : length);
      break;
    }
    default: {  // a copy of another region's bytes over this one
      const Region &from = layout.regions[rng() % layout.regions.size()];
      size_t length = from.length < r.length ? from.length : r.length;
      length = 1 + rng() % length;
      std::memmove(data + r.start, data + from.start, length);
      break;
    }
  }
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t maxSize,
                                          unsigned int seed) {
  std::mt19937 rng(seed);
  Layout layout;
  if (rng() % 4 == 0 || !FindMetadata(data, size, &layout)) {
    return LLVMFuzzerMutate(data, size, maxSize);
  }
  int changes = 1 + rng() % 3;
  for (int i = 0; i < changes; i++) {
    const Region &r = layout.regions[rng() % layout.regions.size()];
    MutateRegion(data, size, layout, r, rng);
  }
  return size;
}
