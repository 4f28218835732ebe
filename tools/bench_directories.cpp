// How the cost of directory calls grows: listings of real directories of
// 10^3 to 10^5 files, next to crafted roots that would make a careless driver
// work far more than the blocks they hold. Each iteration mounts the volume
// afresh (untimed), so every listing includes loading the directory. The
// max_call_ms counter is the slowest single protocol call seen, in CPU time
// of the calling thread, so that other work on the machine does not count.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "crafted_directories.h"
#include "quvext_driver.h"
#include "firmware.h"

namespace {

double ThreadCpuMs() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return (double)now.tv_sec * 1e3 + (double)now.tv_nsec / 1e6;
}

// Times single calls and keeps the slowest.
struct CallTimer {
  double maxMs = 0;
  template <typename Call>
  EFI_STATUS operator()(Call call) {
    double start = ThreadCpuMs();
    EFI_STATUS status = call();
    maxMs = std::max(maxMs, ThreadCpuMs() - start);
    return status;
  }
};

EFI_FILE_PROTOCOL *MountAndOpenRoot(const std::vector<uint8_t> &image, CallTimer &timer) {
  host::ResetFirmware();
  host::LoadDriver();
  host::Disk *disk = host::AddDisk(image);
  host::BootServices()->ConnectController(disk->Handle(), nullptr, nullptr, 0);
  auto *fs = (EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *)host::Interface(disk->Handle(),
                                                                gEfiSimpleFileSystemProtocolGuid);
  EFI_FILE_PROTOCOL *root = nullptr;
  timer([&] { return fs->OpenVolume(fs, &root); });
  return root;
}

EFI_FILE_PROTOCOL *OpenPath(EFI_FILE_PROTOCOL *from, const std::string &path, CallTimer &timer) {
  std::u16string wide(path.begin(), path.end());
  EFI_FILE_PROTOCOL *opened = nullptr;
  timer([&] { return from->Open(from, &opened, wide.data(), EFI_FILE_MODE_READ, 0); });
  return opened;
}

// Reads entries until the end or an error; returns how many came, or -1 on
// an error.
int64_t ListAll(EFI_FILE_PROTOCOL *directory, CallTimer &timer) {
  std::vector<UINT8> buffer(1024);
  int64_t count = 0;
  for (;;) {
    UINTN size = buffer.size();
    if (EFI_ERROR(timer([&] { return directory->Read(directory, &size, buffer.data()); }))) {
      return -1;
    }
    if (size == 0) {
      return count;
    }
    count++;
  }
}

const std::vector<uint8_t> &ManyFiles(uint32_t count) {
  static std::map<uint32_t, std::vector<uint8_t>> images;
  auto found = images.find(count);
  if (found == images.end()) {
    found = images.emplace(count, testimg::ManyFilesVolume(count)).first;
  }
  return found->second;
}

void Report(benchmark::State &state, const CallTimer &timer, int64_t entries) {
  state.counters["max_call_ms"] = timer.maxMs;
  state.counters["entries"] = (double)entries;
  state.SetItemsProcessed(state.iterations() * entries);
}

// A fresh listing of /many: Open, a Read per entry, Close.
void ListRealDirectory(benchmark::State &state) {
  const std::vector<uint8_t> &image = ManyFiles((uint32_t)state.range(0));
  CallTimer timer;
  int64_t entries = 0;
  for (auto _ : state) {
    state.PauseTiming();
    EFI_FILE_PROTOCOL *root = MountAndOpenRoot(image, timer);
    state.ResumeTiming();
    EFI_FILE_PROTOCOL *many = OpenPath(root, "many", timer);
    entries = ListAll(many, timer);
    timer([&] { return many->Close(many); });
    state.PauseTiming();
    root->Close(root);
    state.ResumeTiming();
  }
  Report(state, timer, entries);
}
BENCHMARK(ListRealDirectory)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Open and Close of names near the end of a loaded /many, a different one
// each time (cycling through the last thousand).
void OpenNameNearTheEnd(benchmark::State &state) {
  uint32_t count = (uint32_t)state.range(0);
  CallTimer timer;
  EFI_FILE_PROTOCOL *root = MountAndOpenRoot(ManyFiles(count), timer);
  EFI_FILE_PROTOCOL *many = OpenPath(root, "many", timer);
  ListAll(many, timer);
  uint32_t next = 0;
  for (auto _ : state) {
    char name[16];
    snprintf(name, sizeof(name), "f%07u", count - 1 - next);
    next = (next + 1) % std::min(count, 1000u);
    EFI_FILE_PROTOCOL *file = OpenPath(many, name, timer);
    file->Close(file);
  }
  many->Close(many);
  root->Close(root);
}
BENCHMARK(OpenNameNearTheEnd)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// Roots whose map names one block (or two in turn) for 128 or 256 KiB: the
// first Read answers EFI_VOLUME_CORRUPTED.
void CraftedRepeatedBlockRoot(benchmark::State &state) {
  std::vector<uint8_t> image =
      testimg::RepeatedBlockRoot((uint32_t)state.range(0), (uint32_t)state.range(1));
  CallTimer timer;
  for (auto _ : state) {
    state.PauseTiming();
    EFI_FILE_PROTOCOL *root = MountAndOpenRoot(image, timer);
    state.ResumeTiming();
    if (ListAll(root, timer) != -1) {
      state.SkipWithError("the repeated blocks were walked");
    }
    state.PauseTiming();
    root->Close(root);
    state.ResumeTiming();
  }
  Report(state, timer, 0);
}
BENCHMARK(CraftedRepeatedBlockRoot)
    ->Args({128, 1})
    ->Args({256, 1})
    ->Args({256, 2})
    ->Unit(benchmark::kMillisecond);

// A root of 85 entries per 1 KiB block in distinct blocks, naming a file or a
// directory: a listing with 200 Opens of its entries along the way, each
// followed by one Read of what it opened and its Close.
void CraftedRootOfEntries(benchmark::State &state) {
  std::vector<std::string> names;
  std::vector<uint8_t> image = testimg::RootOfEntries((uint32_t)state.range(0), &names);
  CallTimer timer;
  std::vector<UINT8> buffer(1024);
  int64_t entries = 0;
  for (auto _ : state) {
    state.PauseTiming();
    EFI_FILE_PROTOCOL *root = MountAndOpenRoot(image, timer);
    state.ResumeTiming();
    size_t step = names.size() / 200 + 1;
    entries = 0;
    for (;;) {
      UINTN size = buffer.size();
      if (EFI_ERROR(timer([&] { return root->Read(root, &size, buffer.data()); })) || size == 0) {
        break;
      }
      if ((size_t)entries % step == 0) {
        EFI_FILE_PROTOCOL *opened = OpenPath(root, names[(size_t)entries], timer);
        if (opened != nullptr) {
          UINTN length = buffer.size();
          timer([&] { return opened->Read(opened, &length, buffer.data()); });
          timer([&] { return opened->Close(opened); });
        }
      }
      entries++;
    }
    state.PauseTiming();
    root->Close(root);
    state.ResumeTiming();
  }
  Report(state, timer, entries);
}
BENCHMARK(CraftedRootOfEntries)->Arg(128)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
