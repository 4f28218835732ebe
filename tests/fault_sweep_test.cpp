// Faults injected at each point of a full walk of a realistic volume: the
// medium exchanged or removed, or a device error, at the k-th disk read, and
// a failure of the n-th allocation. Whatever failed, every later call answers
// an error or works, every success carries the right bytes, a second walk
// (after OpenVolume, on the medium back in place) is complete and right, and
// the driver leaves nothing behind.
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "ext_image.h"

namespace {

struct Volume {
  std::vector<UINT8> image;
  std::map<std::string, std::string> files;                  // path: content
  std::map<std::string, std::set<std::string>> directories;  // path: names inside
};

// A small root file system: kernel and initrd, a grub folder, /etc, docs, a
// spool folder spanning several directory blocks, a sparse file, an empty
// file and an empty folder; ext4, 4 KiB blocks, with a journal.
const Volume &Realistic() {
  static const Volume volume = [] {
    Volume v;
    v.files["boot/vmlinuz"] = testimg::PatternBytes(600000, 1);
    v.files["boot/initrd.img"] = testimg::PatternBytes(900001, 2);
    v.files["boot/grub/grub.cfg"] = "set default=0\nmenuentry linux { linux /vmlinuz }\n";
    for (int i = 0; i < 20; i++) {
      v.files["etc/conf-" + std::to_string(i)] = testimg::PatternBytes(40 + 37 * i, 10 + i);
    }
    for (const char *package : {"bash", "coreutils", "grub"}) {
      for (const char *doc : {"copyright", "changelog.gz", "README"}) {
        v.files[std::string("usr/share/doc/") + package + "/" + doc] =
            testimg::PatternBytes(3000 + 700 * std::string(doc).size(), package[0] + doc[0]);
      }
    }
    for (int i = 0; i < 150; i++) {
      v.files["var/spool/message-number-" + std::to_string(i)] =
          testimg::PatternBytes(1 + (13 * i) % 200, 100 + i);
    }
    v.files["home/user/notes.txt"] = "remember the milk\n";
    v.files["empty"] = "";
    std::string sparse(1 << 20, '\0');
    sparse.replace(0, 5, "start");
    sparse.replace(700000, 6, "middle");
    v.files["var/lib/sparse"] = sparse;

    v.directories[""];
    v.directories["srv"];
    v.directories[""].insert("srv");
    for (const auto &[path, content] : v.files) {
      std::string child = path;
      for (size_t slash = child.rfind('/'); slash != std::string::npos; slash = child.rfind('/')) {
        std::string parent = child.substr(0, slash);
        v.directories[parent].insert(child.substr(slash + 1));
        child = parent;
      }
      v.directories[""].insert(child);
    }

    testimg::ImageSpec spec;
    spec.sizeKiB = 8192;
    v.image = testimg::MakeImage(spec, [&](const std::string &root) {
      testimg::Run("mkdir -p '" + root + "/srv'");
      for (const auto &[path, content] : v.files) {
        if (path == "var/lib/sparse") {
          testimg::WriteSparseFile(root + "/" + path, content.size(),
                                   {{0, "start"}, {700000, "middle"}});
        } else {
          testimg::WriteFile(root + "/" + path, content);
        }
      }
    });
    return v;
  }();
  return volume;
}

std::string Join(const std::string &directory, const std::string &name) {
  return directory.empty() ? name : directory + "/" + name;
}

// Walks the whole volume through the file protocol, checking every success
// against the volume's content. Strict: every call must succeed and every
// file and folder must be seen; otherwise failures only cut the walk short.
class Walker {
 public:
  Walker(const Volume &volume, bool strict) : volume_(volume), strict_(strict) {}

  void Run(EXT_VOLUME *fs) {
    EFI_FILE_PROTOCOL *root = nullptr;
    EFI_STATUS status = fs->OpenVolume((EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *)fs, &root);
    if (Refused(status, "OpenVolume")) {
      return;
    }
    Directory(root, "");
    Close(root);
    if (strict_) {
      EXPECT_EQ(seen_, volume_.files.size() + volume_.directories.size() - 1);
    }
  }

 private:
  // True when the call failed; a strict walk records that as a failure.
  bool Refused(EFI_STATUS status, const std::string &what) {
    if (!EFI_ERROR(status)) {
      return false;
    }
    if (strict_) {
      ADD_FAILURE() << what << ": " << StatusName(status);
    }
    return true;
  }

  void Close(EFI_FILE_PROTOCOL *file) { EXPECT_EQ(file->Close(file), EFI_SUCCESS); }

  void Directory(EFI_FILE_PROTOCOL *directory, const std::string &path) {
    const std::set<std::string> &expected = volume_.directories.at(path);
    std::set<std::string> listed;
    std::vector<UINT8> buffer(SIZE_OF_EFI_FILE_INFO + 8);
    for (;;) {
      UINTN size = buffer.size();
      EFI_STATUS status = directory->Read(directory, &size, buffer.data());
      if (status == EFI_BUFFER_TOO_SMALL) {
        buffer.resize(size);
        continue;
      }
      if (Refused(status, "listing /" + path)) {
        return;
      }
      if (size == 0) {
        break;
      }
      std::string name = Narrow(((EFI_FILE_INFO *)buffer.data())->FileName);
      if (name != "." && name != ".." && name != "lost+found") {
        EXPECT_TRUE(expected.count(name)) << "/" << path << " lists " << name;
        listed.insert(name);
      }
    }
    if (strict_) {
      EXPECT_EQ(listed, expected) << "listing /" << path;
    }
    for (const std::string &name : listed) {
      EFI_FILE_PROTOCOL *child = nullptr;
      std::u16string wide = Wide(name);
      if (Refused(directory->Open(directory, &child, wide.data(), EFI_FILE_MODE_READ, 0),
                  "opening " + Join(path, name))) {
        continue;
      }
      std::string childPath = Join(path, name);
      if (volume_.directories.count(childPath)) {
        seen_++;
        Directory(child, childPath);
      } else {
        File(child, childPath);
      }
      Close(child);
      if (::testing::Test::HasFailure()) {
        return;
      }
    }
  }

  void File(EFI_FILE_PROTOCOL *file, const std::string &path) {
    const std::string &content = volume_.files.at(path);
    std::vector<UINT8> info(SIZE_OF_EFI_FILE_INFO + 256);
    UINTN size = info.size();
    if (!Refused(file->GetInfo(file, &gEfiFileInfoGuid, &size, info.data()), "GetInfo " + path)) {
      EXPECT_EQ(((EFI_FILE_INFO *)info.data())->FileSize, content.size()) << path;
    }
    // Odd-sized chunks from the start, then once more from the middle.
    std::string read;
    std::vector<char> chunk(65521);
    for (int pass = 0; pass < 2; pass++) {
      UINT64 position = pass == 0 ? 0 : content.size() / 2;
      if (pass == 1 && Refused(file->SetPosition(file, position), "SetPosition " + path)) {
        return;
      }
      for (;;) {
        UINTN got = chunk.size();
        if (Refused(file->Read(file, &got, chunk.data()), "reading " + path)) {
          return;
        }
        UINT64 expected = std::min<UINT64>(chunk.size(), content.size() - position);
        ASSERT_EQ(got, expected) << path << " at " << position;
        ASSERT_TRUE(std::equal(chunk.begin(), chunk.begin() + got, content.begin() + position))
            << path << " at " << position;
        position += got;
        if (got == 0) {
          break;
        }
      }
    }
    seen_++;
  }

  const Volume &volume_;
  bool strict_;
  size_t seen_ = 0;
};

class FaultSweepTest : public DriverTest {
 protected:
  // Clean firmware and a fresh driver, the checks of TearDown made first.
  void Fresh() {
    DriverTest::TearDown();
    disks_.clear();
    host::ResetFirmware();
    EFI_STATUS status = EFI_LOAD_ERROR;
    image_ = host::LoadDriver(&status);
    ASSERT_EQ(status, EFI_SUCCESS);
  }

  host::Disk *Connect(host::Disk *disk) {
    host::BootServices()->ConnectController(disk->Handle(), nullptr, nullptr, FALSE);
    return disk;
  }

  // One run: arm() places the fault on a new disk before the driver sees it;
  // the walk meets it; restore() puts the medium back; then a strict walk
  // and an unload that must leave nothing behind. Returns the disk reads
  // and allocations the first walk made.
  std::pair<UINT64, UINT64> Run(const std::function<void(host::Disk *)> &arm,
                                const std::function<void(host::Disk *)> &restore) {
    const Volume &volume = Realistic();
    host::DiskOptions options;
    options.removable = true;
    host::Disk *disk = AddDisk(volume.image, options);
    UINT64 allocations = host::AllocationCount();
    arm(disk);
    Connect(disk);
    if (EXT_VOLUME *fs = VolumeOf(disk)) {
      Walker(volume, false).Run(fs);
    }
    std::pair<UINT64, UINT64> made{disk->ReadCount(), host::AllocationCount() - allocations};

    restore(disk);
    host::ClearAllocationFailures();
    if (VolumeOf(disk) == nullptr) {
      Connect(disk);
    }
    EXT_VOLUME *fs = VolumeOf(disk);
    EXPECT_NE(fs, nullptr) << "no file system after the fault";
    if (fs != nullptr) {
      Walker(volume, true).Run(fs);
    }
    UnloadAndExpectNoLeak();
    return made;
  }

  // Every read up to `dense`, then every stride-th: the probe and the first
  // loads are where most paths part.
  static std::vector<UINT64> Points(UINT64 count, UINT64 dense, UINT64 stride) {
    std::vector<UINT64> points;
    for (UINT64 k = 1; k <= count; k += (k < dense ? 1 : stride)) {
      points.push_back(k);
    }
    return points;
  }
};

struct ReadFault {
  const char *name;
  std::function<void(host::Disk *, UINT64 k)> arm;
};

TEST_F(FaultSweepTest, MediaChangeNoMediaAndDeviceErrorAtEveryPointOfAWalk) {
  auto none = [](host::Disk *) {};
  UINT64 reads = Run(none, none).first;
  ASSERT_GT(reads, 50u);
  const std::vector<UINT8> &image = Realistic().image;
  const ReadFault faults[] = {
      {"media change",
       [&](host::Disk *disk, UINT64 k) {
         disk->BeforeRead(k, [disk, &image] { disk->ExchangeMedium(image); });
       }},
      {"no media", [](host::Disk *disk, UINT64 k) { disk->BeforeRead(k, [disk] { disk->RemoveMedium(); }); }},
      {"device error", [](host::Disk *disk, UINT64 k) { disk->FailRead(k, EFI_DEVICE_ERROR); }},
  };
  for (const ReadFault &fault : faults) {
    for (UINT64 k : Points(reads, 40, 7)) {
      SCOPED_TRACE(testing::Message() << fault.name << " at read " << k << " of " << reads);
      Fresh();
      Run([&](host::Disk *disk) { fault.arm(disk, k); },
          [&](host::Disk *disk) {
            disk->ClearReadFailures();
            disk->BeforeRead(0, nullptr);
            if (!disk->Media()->MediaPresent) {
              disk->ExchangeMedium(image);
            }
          });
      if (HasFailure()) {
        return;
      }
    }
  }
}

TEST_F(FaultSweepTest, FailureOfEveryAllocationOfAWalk) {
  auto none = [](host::Disk *) {};
  UINT64 allocations = Run(none, none).second;
  ASSERT_GT(allocations, 3u);
  for (UINT64 n = 1; n <= allocations; n++) {
    SCOPED_TRACE(testing::Message() << "allocation " << n << " of " << allocations);
    Fresh();
    Run([n](host::Disk *) { host::FailAllocation(n); }, none);
    if (HasFailure()) {
      return;
    }
  }
}

}  // namespace
