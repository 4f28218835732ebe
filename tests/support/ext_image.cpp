/*
 * Builds real ext images for tests by running mke2fs -d over a fresh folder that a callback fills,
 * then loads them into memory where tests patch little-endian fields. Debugfs output is parsed to
 * find a path's inode number and the byte offset of its inode record. After a patch, the Seal
 * functions recompute the CRC-32C metadata checksums with the driver's own ExtCrc32c, so that a
 * test sees only the damage it meant; they change nothing when the metadata_csum feature bit is
 * clear. Every shell command goes through Run, which captures stderr together with stdout.
 */
#include "ext_image.h"

#include "quvext_driver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testimg {

namespace {

// Creates the work directory on every call, so MakeTempDir can place a template below it without
// checking first.
std::string WorkDir() {
  std::string dir = QUVEXT_TEST_WORK_DIR;
  Run("mkdir -p '" + dir + "'");
  return dir;
}

std::string Quote(const std::string &text) { return "'" + text + "'"; }

}  // namespace

// Stderr is merged so that a thrown failure shows the tool's message; the pipe is drained before
// pclose, which waits for the child. The result is the exit code, or -1 when popen fails or the
// child did not exit normally, such as when a signal ends it.
int Run(const std::string &command, std::string *output) {
  FILE *pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    return -1;
  }
  std::string text;
  char buffer[4096];
  size_t count;
  while ((count = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    text.append(buffer, count);
  }
  int status = pclose(pipe);
  if (output != nullptr) {
    *output = text;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// mkdtemp rewrites the trailing XXXXXX in place, so the pattern is copied into a writable
// NUL-terminated buffer; tag "image" gives a folder such as <workdir>/image-k3Zq9P.
std::string MakeTempDir(const std::string &tag) {
  std::string pattern = WorkDir() + "/" + tag + "-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back(0);
  if (mkdtemp(name.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed for " + pattern);
  }
  return name.data();
}

void WriteFile(const std::string &path, const std::string &bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), (std::streamsize)bytes.size());
  if (!out) {
    throw std::runtime_error("cannot write " + path);
  }
}

// Truncate gives the file its full size with unwritten ranges reading as zeros; the stream is
// opened in and out so that it does not truncate again, and each piece is then written at its own
// offset.
void WriteSparseFile(const std::string &path, uint64_t size,
                     const std::map<uint64_t, std::string> &data) {
  WriteFile(path, "");
  if (truncate(path.c_str(), (off_t)size) != 0) {
    throw std::runtime_error("cannot size " + path);
  }
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  for (const auto &[offset, bytes] : data) {
    out.seekp((std::streamoff)offset);
    out.write(bytes.data(), (std::streamsize)bytes.size());
  }
}

// A linear congruential sequence seeded from `seed`; each byte takes bits 16 to 23 of the state,
// so the same size and seed always give the same bytes.
std::string PatternBytes(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t state = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < size; i++) {
    state = state * 1103515245u + 12345u;
    bytes[i] = (char)(state >> 16);
  }
  return bytes;
}

// populate runs before mke2fs, because -d copies the folder's contents into the new image; -F lets
// mke2fs write a regular file, and root_owner=0:0 makes uid and gid 0 own the root directory.
std::string MakeImageFile(const ImageSpec &spec,
                          const std::function<void(const std::string &root)> &populate) {
  std::string dir = MakeTempDir("image");
  std::string root = dir + "/root";
  Run("mkdir -p " + Quote(root));
  if (populate) {
    populate(root);
  }
  std::string image = dir + "/volume.img";
  std::ostringstream command;
  command << "mke2fs -q -F -t " << spec.fsType << " -b " << spec.blockSize;
  if (spec.inodeSize != 0) {
    command << " -I " << spec.inodeSize;
  }
  if (!spec.features.empty()) {
    command << " -O " << spec.features;
  }
  if (!spec.label.empty()) {
    command << " -L " << Quote(spec.label);
  }
  for (const std::string &arg : spec.extraArgs) {
    command << " " << arg;
  }
  // The size comes last, in KiB with the k suffix, so sizeKiB 4096 makes a 4 MiB image.
  command << " -E root_owner=0:0 -d " << Quote(root) << " " << Quote(image) << " "
          << spec.sizeKiB << "k";
  std::string output;
  if (Run(command.str(), &output) != 0) {
    throw std::runtime_error("mke2fs failed: " + command.str() + "\n" + output);
  }
  return image;
}

std::vector<uint8_t> ReadWholeFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<uint8_t> MakeImage(const ImageSpec &spec,
                               const std::function<void(const std::string &root)> &populate) {
  return ReadWholeFile(MakeImageFile(spec, populate));
}

// The request is quoted as a single argument; -w opens the image for writing, and a nonzero exit
// throws with the full command and output.
std::string Debugfs(const std::string &image, const std::string &request, bool writable) {
  std::string output;
  std::string command = std::string("debugfs ") + (writable ? "-w " : "") + "-R " +
                        Quote(request) + " " + Quote(image);
  if (Run(command, &output) != 0) {
    throw std::runtime_error("debugfs failed: " + command + "\n" + output);
  }
  return output;
}

uint32_t InodeNumber(const std::string &image, const std::string &path) {
  std::string output = Debugfs(image, "stat " + path);
  // stoul reads the digits after "Inode: " and stops at the first character that is not a digit.
  size_t at = output.find("Inode: ");
  if (at == std::string::npos) {
    throw std::runtime_error("no inode for " + path + ": " + output);
  }
  return (uint32_t)std::stoul(output.substr(at + 7));
}

// imap gives the block and the hex offset of the record within it, and stats gives the block size;
// for example block 35, offset 0x100 and block size 4096 give 35 * 4096 + 256 = 143616.
uint64_t InodeOffset(const std::string &image, uint32_t inode) {
  std::string output = Debugfs(image, "imap <" + std::to_string(inode) + ">");
  size_t block = output.find("located at block ");
  size_t offset = output.find("offset 0x");
  std::string sizeOutput = Debugfs(image, "stats");
  size_t blockSize = sizeOutput.find("Block size:");
  if (block == std::string::npos || offset == std::string::npos || blockSize == std::string::npos) {
    throw std::runtime_error("imap failed: " + output);
  }
  uint64_t blockNumber = std::stoull(output.substr(block + 17));
  uint64_t inBlock = std::stoull(output.substr(offset + 9), nullptr, 16);
  uint64_t size = std::stoull(sizeOutput.substr(blockSize + 11));
  return blockNumber * size + inBlock;
}

// at() throws std::out_of_range for an offset past the image instead of reading beyond the vector.
uint16_t GetLe16(const std::vector<uint8_t> &image, uint64_t at) {
  return (uint16_t)(image.at(at) | image.at(at + 1) << 8);
}

uint32_t GetLe32(const std::vector<uint8_t> &image, uint64_t at) {
  return GetLe16(image, at) | (uint32_t)GetLe16(image, at + 2) << 16;
}

void PutLe16(std::vector<uint8_t> &image, uint64_t at, uint16_t value) {
  image.at(at) = (uint8_t)value;
  image.at(at + 1) = (uint8_t)(value >> 8);
}

void PutLe32(std::vector<uint8_t> &image, uint64_t at, uint32_t value) {
  PutLe16(image, at, (uint16_t)value);
  PutLe16(image, at + 2, (uint16_t)(value >> 16));
}

namespace {

// Reads the metadata_csum bit from the read-only compatible features of the primary superblock.
bool HasMetadataChecksums(const std::vector<uint8_t> &image) {
  return (GetLe32(image, EXT_SUPERBLOCK_OFFSET + EXT_S_FEATURE_RO_COMPAT) &
          EXT_FEATURE_RO_COMPAT_METADATA_CSUM) != 0;
}

// The seed of the checksums of an inode's structures.
uint32_t InodeSeed(const std::vector<uint8_t> &image, uint32_t inode, uint64_t record) {
  const uint64_t super = EXT_SUPERBLOCK_OFFSET;
  // With the csum_seed feature the superblock stores the seed; otherwise it is the CRC-32C of the
  // UUID. It is then extended with the inode number in little-endian order and the record's
  // generation field.
  uint32_t seed = (GetLe32(image, super + EXT_S_FEATURE_INCOMPAT) & EXT_FEATURE_INCOMPAT_CSUM_SEED)
                      ? GetLe32(image, super + EXT_S_CHECKSUM_SEED)
                      : ExtCrc32c(0xFFFFFFFFU, &image[super + EXT_S_UUID], EXT_S_UUID_SIZE);
  uint8_t number[4];
  ExtWriteLe32(number, inode);
  return ExtCrc32c(ExtCrc32c(seed, number, 4), &image[record + EXT_I_GENERATION], 4);
}

}  // namespace

void SealSuperblock(std::vector<uint8_t> &image) {
  // The image must reach at least twice the superblock offset to hold the superblock, and must
  // carry the magic and the checksum feature.
  if (image.size() < 2 * EXT_SUPERBLOCK_OFFSET ||
      GetLe16(image, EXT_SUPERBLOCK_OFFSET + EXT_S_MAGIC) != EXT_SUPER_MAGIC ||
      !HasMetadataChecksums(image)) {
    return;
  }
  uint8_t *super = &image[EXT_SUPERBLOCK_OFFSET];
  // The type byte lies inside the checksummed range, so it is set before the CRC over every byte
  // in front of the checksum field.
  super[EXT_S_CHECKSUM_TYPE] = EXT_CHECKSUM_TYPE_CRC32C;
  PutLe32(image, EXT_SUPERBLOCK_OFFSET + EXT_S_CHECKSUM, ExtCrc32c(0xFFFFFFFFU, super, EXT_S_CHECKSUM));
}

void SealDirectoryBlock(std::vector<uint8_t> &image, const std::string &imagePath, uint32_t inode,
                        uint64_t at, uint32_t blockSize) {
  // The CRC covers the whole block except its tail, seeded from the directory's inode, and goes
  // into the tail's checksum field.
  if (!HasMetadataChecksums(image) || !ExtDirectoryBlockHasTail(&image[at], blockSize)) {
    return;
  }
  uint32_t crc = ExtCrc32c(InodeSeed(image, inode, InodeOffset(imagePath, inode)), &image[at],
                           blockSize - EXT_DIRENT_TAIL_SIZE);
  PutLe32(image, at + blockSize - EXT_DIRENT_TAIL_SIZE + EXT_DIRENT_TAIL_CHECKSUM, crc);
}

void SealInode(std::vector<uint8_t> &image, const std::string &imagePath, uint32_t inode) {
  if (!HasMetadataChecksums(image)) {
    return;
  }
  uint32_t size = GetLe16(image, EXT_SUPERBLOCK_OFFSET + EXT_S_INODE_SIZE);
  uint64_t at = InodeOffset(imagePath, inode);
  uint8_t *record = &image[at];
  uint32_t crc = InodeSeed(image, inode, at);
  // The high half of the checksum exists only when records exceed the old 128-byte size and
  // i_extra_isize reaches past that field. Both halves are zeroed before the CRC over the whole
  // record, because they lie inside it.
  bool high = size > EXT_GOOD_OLD_INODE_SIZE &&
              EXT_GOOD_OLD_INODE_SIZE + GetLe16(image, at + EXT_I_EXTRA_ISIZE) >= EXT_I_CHECKSUM_HI + 2;
  PutLe16(image, at + EXT_I_CHECKSUM_LO, 0);
  if (high) {
    PutLe16(image, at + EXT_I_CHECKSUM_HI, 0);
  }
  crc = ExtCrc32c(crc, record, size);
  PutLe16(image, at + EXT_I_CHECKSUM_LO, (uint16_t)crc);
  if (high) {
    PutLe16(image, at + EXT_I_CHECKSUM_HI, (uint16_t)(crc >> 16));
  }
}

}  // namespace testimg
