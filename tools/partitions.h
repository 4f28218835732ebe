// Finding the partitions of a whole-disk image (MBR or GPT).
#ifndef QUVEXT_TOOLS_PARTITIONS_H
#define QUVEXT_TOOLS_PARTITIONS_H

#include <cstdint>
#include <string>
#include <vector>

struct Partition {
  int number;       // 1-based, as the table orders them
  uint64_t offset;  // bytes from the start of the image
  uint64_t length;  // bytes
};

// The partitions of the image at path, in table order: GPT entries when a
// protective MBR and a GPT header are present, else the primary MBR entries.
// Empty when the image has no partition table (a bare volume).
std::vector<Partition> ReadPartitions(const std::string &path);

#endif
