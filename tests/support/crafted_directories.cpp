/*
 * Builds ext2 and ext4 test images whose root directory, or a file turned into a directory, is
 * patched in memory so that its directory data is larger or stranger than what it really stores.
 * Each builder makes an image with MakeImageFile and reads it into a byte vector. DataBlocks,
 * which parses debugfs output, finds the blocks of a placeholder file, and FillDirectoryBlock
 * fills them with hand-built entries. An inode's size and block map are then redirected to those
 * blocks at raw inode offsets. Only ManyFilesVolume writes its patched bytes back to the image
 * file; the others just return them.
 */
#include "crafted_directories.h"

#include <algorithm>
#include <fstream>
#include <cctype>
#include <sstream>
#include <stdexcept>

#include "ext_image.h"

namespace testimg {

namespace {

// Block size of the ext2 layouts; RepeatedBlockRoot and RootOfEntries multiply block numbers by it
// to get byte offsets.
constexpr uint32_t kBlock = 1024;

// Four-character names, distinct for every number below 36^4 even when
// compared without regard to case.
std::string ShortName(uint32_t number) {
  // Digits are filled from position 3 down, least significant last: 37 gives "0011" and 84 gives
  // "002c".
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string name(4, '0');
  for (int at = 3; at >= 0; at--) {
    name[(size_t)at] = kDigits[number % 36];
    number /= 36;
  }
  return name;
}

// Fills one directory block with entries naming `inode`, of type `fileType`.
void FillDirectoryBlock(std::vector<uint8_t> &image, uint64_t at, uint32_t inode,
                        uint8_t fileType, uint32_t firstName,
                        std::vector<std::string> *names, uint32_t blockSize = kBlock) {
  // Each entry is 12 bytes: inode, record length, name length 4, file type, then four name bytes.
  // A 1024-byte block therefore holds 85 entries and a 4096-byte block holds 341.
  uint32_t count = blockSize / 12;
  for (uint32_t i = 0; i < count; i++) {
    uint64_t entry = at + 12ull * i;
    std::string name = ShortName(firstName + i);
    PutLe32(image, entry, inode);
    // The last entry's record length runs to the end of the block so the lengths chain exactly
    // across it. With 1024 bytes, entry 84 starts at 1008 and gets 16, taking in the four leftover
    // bytes.
    PutLe16(image, entry + 4, (uint16_t)(i + 1 == count ? blockSize - 12 * i : 12));
    image[entry + 6] = 4;
    image[entry + 7] = fileType;
    for (size_t k = 0; k < 4; k++) {
      image[entry + 8 + k] = (uint8_t)name[k];
    }
    if (names != nullptr) {
      names->push_back(name);
    }
  }
}

ImageSpec Ext2Layout(uint64_t sizeKiB) {
  ImageSpec spec;
  spec.fsType = "ext2";
  spec.blockSize = kBlock;
  spec.sizeKiB = sizeKiB;
  return spec;
}

}  // namespace

// From the "(0-11):562-573" runs of debugfs stat; map blocks such as
// "(IND):574" are left out.
std::vector<uint64_t> DataBlocks(const std::string &image, const std::string &path) {
  std::string text = Debugfs(image, "stat " + path);
  // Reads the digits at `at` into `value`; false when there are none.
  auto number = [&](size_t &at, uint64_t &value) {
    size_t start = at;
    value = 0;
    while (at < text.size() && isdigit((unsigned char)text[at])) {
      value = value * 10 + (uint64_t)(text[at++] - '0');
    }
    return at > start;
  };
  std::vector<uint64_t> blocks;
  // Each '(' is a candidate run. Runs that don't parse as digits, optional "-digits", "):", digits
  // and optional "-digits" are skipped, which is how "(IND)" entries drop out. Logical numbers are
  // read only to step past them, and blocks are appended in the order the runs appear.
  for (size_t open = text.find('('); open != std::string::npos; open = text.find('(', open + 1)) {
    size_t at = open + 1;
    uint64_t logical = 0;
    uint64_t first = 0;
    uint64_t last = 0;
    if (!number(at, logical)) {
      continue;
    }
    if (at < text.size() && text[at] == '-' && !number(++at, logical)) {
      continue;
    }
    if (text.compare(at, 2, "):") != 0 || !number(at += 2, first)) {
      continue;
    }
    last = first;
    if (at < text.size() && text[at] == '-' && !number(++at, last)) {
      continue;
    }
    for (uint64_t block = first; block <= last; block++) {
      blocks.push_back(block);
    }
  }
  // An empty result is an error, so callers can index the vector without checking it.
  if (blocks.empty()) {
    throw std::runtime_error("no blocks for " + path);
  }
  return blocks;
}

std::vector<uint8_t> RepeatedBlockRoot(uint32_t kib, uint32_t distinct) {
  // The sizes must reach past the 12 direct slots into the single indirect block, which has 256
  // four-byte slots, so kib runs from 13 to 268.
  if (kib <= 12 || kib > 12 + kBlock / 4 || distinct == 0) {
    throw std::runtime_error("RepeatedBlockRoot: unsupported size");
  }
  std::string path = MakeImageFile(Ext2Layout(4096), [&](const std::string &root) {
    WriteFile(root + "/sub/inside", "i");
    // /spare gets distinct + 1 blocks: the first `distinct` become directory blocks and the last
    // becomes the indirect block.
    WriteFile(root + "/spare", PatternBytes(kBlock * (distinct + 1), 7));
  });
  std::vector<uint8_t> image = ReadWholeFile(path);
  std::vector<uint64_t> spare = DataBlocks(path, "/spare");
  uint32_t sub = InodeNumber(path, "/sub");
  for (uint32_t k = 0; k < distinct; k++) {
    FillDirectoryBlock(image, spare[k] * kBlock, sub, 2, 0, nullptr);
  }
  uint64_t indirect = spare[distinct];
  // Slot j of the indirect block maps logical block 12 + j, so the whole root maps block n to
  // spare[n % distinct]. With distinct 3 and kib 20, logical blocks 0, 3, 6, 9, 12, 15 and 18 all
  // read spare[0].
  for (uint32_t j = 0; j < kib - 12; j++) {
    PutLe32(image, indirect * kBlock + 4ull * j, (uint32_t)spare[(12 + j) % distinct]);
  }
  // Inode 2 is the root. Its size sits at byte 4, its 12 direct slots start at byte 40, and the
  // single indirect slot follows at 40 + 48.
  uint64_t inode = InodeOffset(path, 2);
  for (uint32_t i = 0; i < 12; i++) {
    PutLe32(image, inode + 40 + 4ull * i, (uint32_t)spare[i % distinct]);
  }
  PutLe32(image, inode + 40 + 48, (uint32_t)indirect);
  PutLe32(image, inode + 4, kib * kBlock);
  return image;
}

std::vector<uint8_t> OverlappingExtentsRoot() {
  ImageSpec spec;
  spec.features = "^metadata_csum";  // the patched blocks carry no checksums
  std::string path = MakeImageFile(spec, [&](const std::string &root) {
    WriteFile(root + "/sub/inside", "i");
    WriteFile(root + "/spare", PatternBytes(4 * 4096, 9));
  });
  std::vector<uint8_t> image = ReadWholeFile(path);
  std::vector<uint64_t> spare = DataBlocks(path, "/spare");
  uint32_t sub = InodeNumber(path, "/sub");
  for (uint32_t k = 0; k < 4; k++) {
    FillDirectoryBlock(image, spare[k] * 4096, sub, 2, 0, nullptr, 4096);
  }
  uint64_t inode = InodeOffset(path, 2);
  uint64_t tree = inode + 40;
  // The extent tree occupies the 60-byte block map area: a 12-byte header (magic, entry count,
  // capacity, depth 0 for a leaf) with room after it for four 12-byte extents, hence max 4.
  PutLe16(image, tree, 0xF30A);
  PutLe16(image, tree + 2, 2);  // entries
  PutLe16(image, tree + 4, 4);  // max
  PutLe16(image, tree + 6, 0);  // depth
  // Both extents start at physical block spare[0] and cover four blocks, one for logical blocks
  // 0-3 and one for 4-7, so the 8-block size set below reads the same run twice.
  for (uint32_t e = 0; e < 2; e++) {
    uint64_t extent = tree + 12 + 12ull * e;
    PutLe32(image, extent, 4 * e);           // first logical block
    PutLe16(image, extent + 4, 4);           // length
    PutLe16(image, extent + 6, 0);           // start, high
    PutLe32(image, extent + 8, (uint32_t)spare[0]);
  }
  PutLe32(image, inode + 4, 8 * 4096);
  return image;
}

std::vector<uint8_t> RootOfEntries(uint32_t kib, std::vector<std::string> *names) {
  // For kib 1024 the image is 1024 + 512 + 2048 = 3584 KiB.
  std::string path = MakeImageFile(Ext2Layout(kib + kib / 2 + 2048), [&](const std::string &root) {
    WriteFile(root + "/f", "f");
    WriteFile(root + "/sub/inside", "i");
    WriteFile(root + "/filler", PatternBytes((size_t)kib * kBlock, 3));
  });
  std::vector<uint8_t> image = ReadWholeFile(path);
  std::vector<uint64_t> blocks = DataBlocks(path, "/filler");
  if (blocks.size() != kib) {
    throw std::runtime_error("RootOfEntries: filler is not whole");
  }
  uint32_t file = InodeNumber(path, "/f");
  uint32_t directory = InodeNumber(path, "/sub");
  // Names start at b * 85, so no name repeats across blocks. Block 0 holds "0000" to "002c",
  // naming /f as a regular file, and block 1 starts at "002d", naming /sub as a directory.
  for (uint32_t b = 0; b < kib; b++) {
    bool odd = b % 2 != 0;
    FillDirectoryBlock(image, blocks[b] * kBlock, odd ? directory : file, odd ? 2 : 1,
                       b * kEntriesPerBlock, names);
  }
  // The root takes over the filler's size, block count and map.
  uint64_t root = InodeOffset(path, 2);
  uint64_t filler = InodeOffset(path, InodeNumber(path, "/filler"));
  // Offset 4 is the size and offset 28 the count of 512-byte sectors. Bytes 40 to 99 are the
  // 60-byte block map, copied whole so the indirect slots come along too.
  for (uint64_t field : {4ull, 28ull}) {
    PutLe32(image, root + field, GetLe32(image, filler + field));
  }
  for (uint64_t at = 40; at < 100; at++) {
    image[root + at] = image[filler + at];
  }
  return image;
}

std::vector<uint8_t> ManyFilesVolume(uint32_t count, std::string *path) {
  // mke2fs links each name with a scan of the whole directory, so a large one
  // would take it hours: it makes the files in folders of a thousand and a
  // regular file /many of the right size, whose blocks then receive the
  // entries (as ext4 lays them out, 16 bytes each) and whose inode becomes a
  // directory.
  constexpr uint32_t kPerFolder = 1000;
  constexpr uint32_t kBlockBytes = 4096;
  constexpr uint32_t kPerBlock = kBlockBytes / 16;
  // With count 1000 this gives one folder and ceil(1002 / 256) = 4 blocks; the two extra records
  // are "." and "..".
  uint32_t folders = (count + kPerFolder - 1) / kPerFolder;
  uint32_t blocks = (count + 2 + kPerBlock - 1) / kPerBlock;
  ImageSpec spec;
  spec.sizeKiB = 16384 + count / 2;
  spec.features = "^metadata_csum";  // the patched blocks carry no checksums
  spec.extraArgs = {"-N", std::to_string(count + folders + 64)};
  std::string image = MakeImageFile(spec, [&](const std::string &root) {
    WriteFile(root + "/many", PatternBytes((size_t)blocks * kBlockBytes, 5));
    // A single shell command makes each folder and touches its files, which seq names as f
    // followed by seven zero-padded digits.
    std::string command = "cd '" + root + "'";
    for (uint32_t folder = 0; folder < folders; folder++) {
      uint32_t first = folder * kPerFolder;
      uint32_t last = std::min(count, first + kPerFolder) - 1;
      std::string name = "d" + std::to_string(folder);
      command += " && mkdir " + name + " && (cd " + name + " && seq -f 'f%07g' " +
                 std::to_string(first) + " " + std::to_string(last) + " | xargs touch)";
    }
    if (Run(command) != 0) {
      throw std::runtime_error("cannot make " + std::to_string(count) + " files");
    }
  });

  // Inode numbers of the files, from one debugfs session over the folders.
  std::string script = image + ".ls";
  std::string requests;
  for (uint32_t folder = 0; folder < folders; folder++) {
    requests += "ls -p /d" + std::to_string(folder) + "\n";
  }
  WriteFile(script, requests);
  std::string listing;
  if (Run("debugfs -f '" + script + "' '" + image + "'", &listing) != 0) {
    throw std::runtime_error("debugfs failed on " + image);
  }
  // Lines "/inode/mode/uid/gid/name/size/".
  std::vector<uint32_t> inodes(count, 0);
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    std::string field;
    while (std::getline(parts, field, '/')) {
      fields.push_back(field);
    }
    // Splitting a line on '/' leaves fields[0] empty, the inode in fields[1] and the name in
    // fields[5]. Only eight-character names starting with f are kept, and their number indexes
    // `inodes`.
    if (fields.size() < 6 || !fields[0].empty() || fields[5].size() != 8 || fields[5][0] != 'f') {
      continue;
    }
    uint32_t number = (uint32_t)std::stoul(fields[5].substr(1));
    if (number < count) {
      inodes[number] = (uint32_t)std::stoul(fields[1]);
    }
  }

  std::vector<uint8_t> bytes = ReadWholeFile(image);
  uint32_t many = InodeNumber(image, "/many");
  std::vector<uint64_t> data = DataBlocks(image, "/many");
  if (data.size() != blocks) {
    throw std::runtime_error("ManyFilesVolume: /many is not whole");
  }
  // Record 0 is "." (the /many inode), record 1 is ".." (the root, inode 2), and record r after
  // those names file r - 2. For the first two records `number` wraps, but the ternaries never use
  // it.
  for (uint32_t record = 0; record < count + 2; record++) {
    uint32_t number = record - 2;
    uint64_t at = data[record / kPerBlock] * kBlockBytes + 16ull * (record % kPerBlock);
    // The last record of a block, or of the whole directory, stretches to the block's end. Record
    // 1001 of 1002 sits at slot 1001 % 256 = 233 and gets 4096 - 3728 = 368 bytes.
    bool lastInBlock = record % kPerBlock == kPerBlock - 1 || record == count + 1;
    std::string name = record == 0   ? "."
                       : record == 1 ? ".."
                                     : "f" + std::string(7 - std::to_string(number).size(), '0') +
                                           std::to_string(number);
    uint32_t inode = record == 0 ? many : record == 1 ? 2 : inodes[number];
    if (inode == 0) {
      throw std::runtime_error("ManyFilesVolume: no inode for " + name);
    }
    // Zeroing first leaves zero padding after the short names "." and "..".
    std::fill(bytes.begin() + (ptrdiff_t)at, bytes.begin() + (ptrdiff_t)(at + 16), 0);
    PutLe32(bytes, at, inode);
    PutLe16(bytes, at + 4,
            (uint16_t)(lastInBlock ? kBlockBytes - 16 * (record % kPerBlock) : 16));
    bytes[at + 6] = (uint8_t)name.size();
    bytes[at + 7] = record < 2 ? 2 : 1;
    std::copy(name.begin(), name.end(), bytes.begin() + (ptrdiff_t)(at + 8));
  }
  // Writing the mode field at inode offset 0 turns /many from a regular file into a directory with
  // permissions 755.
  PutLe16(bytes, InodeOffset(image, many), 040755);

  // The root's entry for /many says directory too.
  uint64_t rootBlock = DataBlocks(image, "/").at(0) * kBlockBytes;
  // Walks the root's first block by record length; a zero length ends the walk instead of looping
  // forever.
  for (uint64_t at = rootBlock; at < rootBlock + kBlockBytes;) {
    if (std::string((const char *)&bytes[at + 8], bytes[at + 6]) == "many") {
      bytes[at + 7] = 2;
      break;
    }
    uint16_t recLen = GetLe16(bytes, at + 4);
    if (recLen == 0) {
      break;
    }
    at += recLen;
  }
  // The patched bytes overwrite the image file, so the path handed out matches the returned bytes.
  std::ofstream out(image, std::ios::binary | std::ios::trunc);
  out.write((const char *)bytes.data(), (std::streamsize)bytes.size());
  if (path != nullptr) {
    *path = image;
  }
  return bytes;
}

}  // namespace testimg
