// Finding the partitions of a whole-disk image (MBR or GPT).
#ifndef QUVEXT_TOOLS_PARTITIONS_H
#define QUVEXT_TOOLS_PARTITIONS_H

#include <cstdint>
#include <string>
#include <vector>

struct Partition {
  int number;       // 1-based: GPT entry, MBR primary slot, or 5 on for logical ones
  uint64_t offset;  // bytes from the start of the image
  uint64_t length;  // bytes; offset + length may lie beyond the end of the image
};

struct PartitionTable {
  std::vector<Partition> partitions;
  uint64_t imageBytes;
};

// The partitions of the image at path, in table order: GPT entries when a
// protective MBR and a whole GPT header with its entries are present (the
// backup at the last sector when the primary is damaged), else the primary MBR entries
// followed by the logical partitions of the extended partition's chain.
// No partitions when the image has no partition table (a bare volume).
PartitionTable ReadPartitions(const std::string &path);

#endif
