// Real ext volumes for tests: made by mke2fs -d from a generated folder, and
// inspected or rearranged with debugfs.
#ifndef QUVEXT_TESTS_EXT_IMAGE_H
#define QUVEXT_TESTS_EXT_IMAGE_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testimg {

struct ImageSpec {
  std::string fsType = "ext4";   // ext2, ext3 or ext4
  uint32_t blockSize = 4096;
  uint32_t inodeSize = 0;        // 0: mke2fs's default
  std::string features;          // passed to -O when not empty, e.g. "^64bit"
  std::string label;
  uint64_t sizeKiB = 4096;
  std::vector<std::string> extraArgs;
};

// A fresh empty folder below the test work directory.
std::string MakeTempDir(const std::string &tag);

// Writes a file (creating parent folders) with the given bytes.
void WriteFile(const std::string &path, const std::string &bytes);
// Writes a sparse file of `size` bytes holding `data` at each given offset.
void WriteSparseFile(const std::string &path, uint64_t size,
                     const std::map<uint64_t, std::string> &data);

// Deterministic pseudo-random bytes.
std::string PatternBytes(size_t size, uint32_t seed);

// Runs mke2fs -d over a folder that populate() fills; returns the image path.
std::string MakeImageFile(const ImageSpec &spec,
                          const std::function<void(const std::string &root)> &populate);
std::vector<uint8_t> ReadWholeFile(const std::string &path);
// Both at once.
std::vector<uint8_t> MakeImage(const ImageSpec &spec,
                               const std::function<void(const std::string &root)> &populate);

// Runs one debugfs request (read-only unless writable) and returns its output.
std::string Debugfs(const std::string &image, const std::string &request, bool writable = false);
// The inode number of a path on the image.
uint32_t InodeNumber(const std::string &image, const std::string &path);
// Byte offset of an inode on the image (from debugfs imap).
uint64_t InodeOffset(const std::string &image, uint32_t inode);

// Little-endian fields of an image held in memory, for patching on-disk structures.
uint16_t GetLe16(const std::vector<uint8_t> &image, uint64_t at);
uint32_t GetLe32(const std::vector<uint8_t> &image, uint64_t at);
void PutLe16(std::vector<uint8_t> &image, uint64_t at, uint16_t value);
void PutLe32(std::vector<uint8_t> &image, uint64_t at, uint32_t value);

// After a patch of the superblock, writes its checksum anew (on volumes with
// metadata checksums, whose checksum type is then CRC-32C). Images of fewer
// than 2048 bytes or without the ext magic are left as they are.
void SealSuperblock(std::vector<uint8_t> &image);

// After a patch of inode `inode`'s record, writes its checksum anew (on
// volumes with metadata checksums), as e2fsprogs would, so that a test of
// something else is not refused as a bad checksum.
void SealInode(std::vector<uint8_t> &image, const std::string &imagePath, uint32_t inode);

// The same for the directory block at `at` (block size `blockSize`) of the
// directory inode `inode`, when the block ends in a checksum tail.
void SealDirectoryBlock(std::vector<uint8_t> &image, const std::string &imagePath, uint32_t inode,
                        uint64_t at, uint32_t blockSize);

// Runs a shell command; returns its exit status and, when asked, its output.
int Run(const std::string &command, std::string *output = nullptr);

}  // namespace testimg

#endif
