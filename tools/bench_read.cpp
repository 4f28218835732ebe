// Benchmarks of the driver's hot paths on real mke2fs volumes, run on the
// simulated firmware: sequential file reads, random-position reads, a large
// directory listing and repeated path lookups.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "quvext_driver.h"
#include "firmware.h"

namespace {

// Size of big.bin; also the byte count reported by SequentialRead and the range RandomRead keeps
// its positions inside.
constexpr size_t kFileBytes = 32u << 20;

// Builds an image under a fresh /tmp directory through one shell command: a tree with many/ and 32
// MiB of random bytes in big.bin, then mke2fs -d copies that tree into a 96M image of the given
// type and block size. Any failing step exits the process.
std::string MakeVolume(const std::string &type, int blockSize, int files) {
  char pattern[] = "/tmp/quvext-bench-XXXXXX";
  std::string dir = mkdtemp(pattern);
  std::string root = dir + "/root";
  std::string image = dir + "/volume.img";
  std::string command = "mkdir -p " + root + "/many && head -c " + std::to_string(kFileBytes) +
                        " /dev/urandom > " + root + "/big.bin";
  // Names are touched in batches of 500 so no single xargs input grows with the file count; with
  // files = 2000 the ranges are 0–499, 500–999, 1000–1499 and 1500–1999, giving f00000 to f01999,
  // and std::min stops the last batch at files − 1.
  for (int i = 0; i < files; i += 500) {
    command += " && (cd " + root + "/many && seq -f 'f%05g' " + std::to_string(i) + " " +
               std::to_string(std::min(i + 499, files - 1)) + " | xargs touch)";
  }
  command += " && mke2fs -q -F -t " + type + " -b " + std::to_string(blockSize) + " -d " + root +
             " " + image + " 96M > /dev/null 2>&1";
  if (system(command.c_str()) != 0) {
    fprintf(stderr, "cannot make %s\n", image.c_str());
    exit(1);
  }
  return image;
}

// The disk is kept next to the root so benchmarks can read its request count.
struct Mounted {
  EFI_FILE_PROTOCOL *root = nullptr;
  host::Disk *disk = nullptr;
};

// Disk requests per iteration, as a counter beside the timings.
void CountRequests(benchmark::State &state, const Mounted &mounted, size_t before) {
  // Requests since `before`, averaged over iterations: 800 reads over 4 iterations reports 200.
  state.counters["requests"] = benchmark::Counter(
      (double)(mounted.disk->ReadCount() - before) / (double)state.iterations());
}

// ResetFirmware and LoadDriver come first, so no driver state from an earlier benchmark carries
// over into this mount.
Mounted Mount(const std::string &image) {
  host::ResetFirmware();
  host::LoadDriver();
  host::Disk *disk = host::AddDiskFromFile(image);
  host::BootServices()->ConnectController(disk->Handle(), nullptr, nullptr, 0);
  auto *fs = (EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *)host::Interface(disk->Handle(),
                                                                gEfiSimpleFileSystemProtocolGuid);
  Mounted mounted;
  mounted.disk = disk;
  fs->OpenVolume(fs, &mounted.root);
  return mounted;
}

// Open takes a non-const CHAR16 pointer, so the literal is copied into a writable string first.
EFI_FILE_PROTOCOL *OpenFile(EFI_FILE_PROTOCOL *root, const char16_t *path) {
  std::u16string copy = path;
  EFI_FILE_PROTOCOL *file = nullptr;
  root->Open(root, &file, copy.data(), EFI_FILE_MODE_READ, 0);
  return file;
}

// Static locals build each image once, on first use; index 0 picks ext2 with 1 KiB blocks, any
// other index ext4 with 4 KiB blocks.
const std::string &Volume(int index) {
  static const std::string ext2 = MakeVolume("ext2", 1024, 2000);
  static const std::string ext4 = MakeVolume("ext4", 4096, 2000);
  return index == 0 ? ext2 : ext4;
}

// Whole 32 MiB file, in chunks of state.range(1) bytes.
void SequentialRead(benchmark::State &state) {
  // Mounting once, outside the loop, means only the first iteration starts from an empty driver.
  Mounted mounted = Mount(Volume((int)state.range(0)));
  std::vector<UINT8> buffer((size_t)state.range(1));
  size_t before = mounted.disk->ReadCount();
  for (auto _ : state) {
    EFI_FILE_PROTOCOL *file = OpenFile(mounted.root, u"big.bin");
    for (;;) {
      UINTN size = buffer.size();
      file->Read(file, &size, buffer.data());
      // A Read that returns zero bytes marks the end of the file.
      if (size == 0) {
        break;
      }
    }
    file->Close(file);
  }
  CountRequests(state, mounted, before);
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kFileBytes);
}
// The "ext4" argument is 0 for the ext2 volume and 1 for ext4.
BENCHMARK(SequentialRead)
    ->ArgNames({"ext4", "chunk"})
    ->Args({0, 4096})
    ->Args({0, 1 << 20})
    ->Args({1, 4096})
    ->Args({1, 1 << 20})
    ->Unit(benchmark::kMillisecond);

// 4 KiB reads at scattered positions.
void RandomRead(benchmark::State &state) {
  Mounted mounted = Mount(Volume((int)state.range(0)));
  EFI_FILE_PROTOCOL *file = OpenFile(mounted.root, u"big.bin");
  std::vector<UINT8> buffer(4096);
  UINT64 position = 0;
  size_t before = mounted.disk->ReadCount();
  for (auto _ : state) {
    // Each step adds 7919·4096 + 123 modulo 32 MiB − 4096, so positions are unaligned and every 4
    // KiB read ends inside the file: the first is 32436347, the second 64872694 − 33550336 =
    // 31322358.
    position = (position + 7919 * 4096 + 123) % (kFileBytes - 4096);
    file->SetPosition(file, position);
    UINTN size = buffer.size();
    file->Read(file, &size, buffer.data());
  }
  CountRequests(state, mounted, before);
  file->Close(file);
}
BENCHMARK(RandomRead)->ArgName("ext4")->Arg(0)->Arg(1);

// Listing a directory of 2000 entries through a fresh handle.
void ListDirectory(benchmark::State &state) {
  Mounted mounted = Mount(Volume((int)state.range(0)));
  std::vector<UINT8> buffer(1024);
  size_t before = mounted.disk->ReadCount();
  for (auto _ : state) {
    EFI_FILE_PROTOCOL *dir = OpenFile(mounted.root, u"many");
    int count = 0;
    for (;;) {
      UINTN size = buffer.size();
      dir->Read(dir, &size, buffer.data());
      if (size == 0) {
        break;
      }
      count++;
    }
    dir->Close(dir);
    // Keeps the counting loop from being discarded as unused.
    benchmark::DoNotOptimize(count);
  }
  CountRequests(state, mounted, before);
}
BENCHMARK(ListDirectory)->ArgName("ext4")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A volume whose directory "hashed" holds 5000 empty files, indexed by e2fsck -fD.
const std::string &HashedVolume(int index) {
  auto make = [](const std::string &type, int blockSize) {
    char pattern[] = "/tmp/quvext-bench-XXXXXX";
    std::string dir = mkdtemp(pattern);
    // Makes name-00000.txt to name-04999.txt in a 64M image. e2fsck -fyD rebuilds directory
    // indexes; exit status 1 means it changed the volume, so statuses 0 and 1 are both accepted.
    std::string command = "mkdir -p " + dir + "/root/hashed && cd " + dir +
                          "/root/hashed && seq -f 'name-%05g.txt' 0 4999 | xargs touch && mke2fs -q "
                          "-F -t " + type + " -b " + std::to_string(blockSize) + " -d " + dir +
                          "/root " + dir + "/volume.img 64M > /dev/null 2>&1 && { e2fsck -fyD " + dir +
                          "/volume.img > /dev/null 2>&1; [ $? -le 1 ]; }";
    if (system(command.c_str()) != 0) {
      fprintf(stderr, "cannot make %s/volume.img\n", dir.c_str());
      exit(1);
    }
    return dir + "/volume.img";
  };
  static const std::string ext2 = make("ext2", 1024);
  static const std::string ext4 = make("ext4", 4096);
  return index == 0 ? ext2 : ext4;
}

// The names of a directory, listed through a fresh handle.
std::vector<std::u16string> ListNames(EFI_FILE_PROTOCOL *root, const char16_t *path) {
  std::vector<std::u16string> names;
  std::vector<UINT8> buffer(1024);
  EFI_FILE_PROTOCOL *dir = OpenFile(root, path);
  for (;;) {
    UINTN size = buffer.size();
    dir->Read(dir, &size, buffer.data());
    if (size == 0) {
      break;
    }
    // The name is copied into its own string before the next Read overwrites the buffer.
    names.push_back((const char16_t *)((EFI_FILE_INFO *)buffer.data())->FileName);
  }
  dir->Close(dir);
  return names;
}

// First listing of the hashed directory on a freshly mounted volume.
void ColdHashedListing(benchmark::State &state) {
  size_t requests = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Mounting is paused out of the timing, so only the listing counts; `before` is taken per
    // mount because each mount adds a new disk.
    Mounted mounted = Mount(HashedVolume((int)state.range(0)));
    size_t before = mounted.disk->ReadCount();
    state.ResumeTiming();
    benchmark::DoNotOptimize(ListNames(mounted.root, u"hashed").size());
    requests += mounted.disk->ReadCount() - before;
  }
  state.counters["requests"] = benchmark::Counter((double)requests / (double)state.iterations());
}
BENCHMARK(ColdHashedListing)->ArgName("ext4")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Open and Close of every name of the hashed directory, in listing order, after
// the first listing.
void OpenEveryName(benchmark::State &state) {
  Mounted mounted = Mount(HashedVolume((int)state.range(0)));
  // The listing runs before `before` is taken, so its disk requests stay out of the count; the
  // names are then opened relative to one directory handle kept open for the whole run.
  std::vector<std::u16string> names = ListNames(mounted.root, u"hashed");
  EFI_FILE_PROTOCOL *dir = OpenFile(mounted.root, u"hashed");
  size_t before = mounted.disk->ReadCount();
  for (auto _ : state) {
    for (const std::u16string &name : names) {
      EFI_FILE_PROTOCOL *file = OpenFile(dir, name.c_str());
      file->Close(file);
    }
  }
  CountRequests(state, mounted, before);
  dir->Close(dir);
}
BENCHMARK(OpenEveryName)->ArgName("ext4")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Opening a file by its path once the path is cached.
void OpenCachedPath(benchmark::State &state) {
  Mounted mounted = Mount(Volume(1));
  for (auto _ : state) {
    // f01999 is the last of the 2000 names MakeVolume creates; the path is resolved from the root
    // through many on each iteration.
    EFI_FILE_PROTOCOL *file = OpenFile(mounted.root, u"\\many\\f01999");
    file->Close(file);
  }
}
BENCHMARK(OpenCachedPath);

}  // namespace

BENCHMARK_MAIN();
