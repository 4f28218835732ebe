// Crafted root directories that cost a careless driver far more work than
// the blocks they really hold, for tests and benchmarks.
#ifndef QUVEXT_TESTS_CRAFTED_DIRECTORIES_H
#define QUVEXT_TESTS_CRAFTED_DIRECTORIES_H

#include <cstdint>
#include <string>
#include <vector>

namespace testimg {

// The data blocks of a file or directory of the image, in logical order.
std::vector<uint64_t> DataBlocks(const std::string &image, const std::string &path);

// An ext2 volume (1 KiB blocks) whose root is `kib` KiB long while its block
// map names only `distinct` blocks, in turn, for all of them (direct and
// single-indirect slots; at most 268 KiB). Each block is full of entries
// naming the directory /sub.
std::vector<uint8_t> RepeatedBlockRoot(uint32_t kib, uint32_t distinct);

// An ext4 volume whose root has two extents mapping the same four blocks.
std::vector<uint8_t> OverlappingExtentsRoot();

// An ext2 volume (1 KiB blocks) whose root is `kib` KiB of distinct blocks
// full of 12-byte entries (85 a block): those of even blocks name the regular
// file /f (which holds "f"), those of odd blocks the directory /sub (which
// holds the file "inside"). `names` receives the entry names in on-disk order.
constexpr uint32_t kEntriesPerBlock = 85;
std::vector<uint8_t> RootOfEntries(uint32_t kib, std::vector<std::string> *names);

// An ext4 volume whose directory /many holds `count` empty files named
// f0000000 and up, each with an inode of its own (the files also sit in
// folders /d0, /d1, ... of a thousand). `path` receives the image's path.
std::vector<uint8_t> ManyFilesVolume(uint32_t count, std::string *path = nullptr);

}  // namespace testimg

#endif
