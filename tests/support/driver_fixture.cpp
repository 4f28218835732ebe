/*
 * Helpers and a gtest fixture for running the file-system driver on the host firmware emulation.
 * SetUp resets the host and loads the driver. Tests then add disk images, connect the driver and
 * work through the file protocol with Open, ReadAll, List and FileInfo. Every disk added through
 * the fixture is remembered so that TearDown can check none of them was written, along with checks
 * on TPL state and frees.
 */
#include "driver_fixture.h"

#include <cstdio>

#include "ext_image.h"

// Known statuses map to their names, so comparing two names with EXPECT_EQ prints readable
// failures; any other value prints as "status 0x" plus its hex.
std::string StatusName(EFI_STATUS status) {
  struct Name {
    EFI_STATUS status;
    const char *text;
  };
  static const Name names[] = {
      {EFI_SUCCESS, "EFI_SUCCESS"},
      {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
      {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
      {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
      {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
      {EFI_WRITE_PROTECTED, "EFI_WRITE_PROTECTED"},
      {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
      {EFI_VOLUME_CORRUPTED, "EFI_VOLUME_CORRUPTED"},
      {EFI_NO_MEDIA, "EFI_NO_MEDIA"},
      {EFI_MEDIA_CHANGED, "EFI_MEDIA_CHANGED"},
      {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
      {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
      {EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED"},
      {EFI_END_OF_FILE, "EFI_END_OF_FILE"},
      {EFI_WARN_DELETE_FAILURE, "EFI_WARN_DELETE_FAILURE"},
  };
  for (const Name &name : names) {
    if (name.status == status) {
      return name.text;
    }
  }
  char text[32];
  snprintf(text, sizeof(text), "status 0x%llx", (unsigned long long)status);
  return text;
}

// Each byte becomes one UTF-16 unit of the same value, so the conversion is only meaningful for
// single-byte characters.
std::u16string Wide(const std::string &text) {
  std::u16string wide;
  for (char c : text) {
    wide.push_back((char16_t)(unsigned char)c);
  }
  return wide;
}

std::string Show(const std::u16string &text) {
  std::string shown;
  char escape[8];
  for (char16_t unit : text) {
    if (unit >= 0x20 && unit < 0x7F) {
      shown.push_back((char)unit);
    } else {
      snprintf(escape, sizeof(escape), "\\u%x", (unsigned)unit);
      shown += escape;
    }
  }
  return shown;
}

// Stops at the NUL terminator; units above 0xFF become '?'.
std::string Narrow(const CHAR16 *text) {
  std::string narrow;
  for (; *text != 0; text++) {
    narrow.push_back(*text <= 0xFF ? (char)*text : '?');
  }
  return narrow;
}

void DriverTest::SetUp() {
  host::ResetFirmware();
  // The status starts as a failure, so a load that never sets it still fails the assertion.
  EFI_STATUS status = EFI_LOAD_ERROR;
  image_ = host::LoadDriver(&status);
  ASSERT_EQ(status, EFI_SUCCESS);
}

void DriverTest::TearDown() {
  // After every test the driver must have caused no TPL violations or bad frees, must be back at
  // TPL_APPLICATION, and must not have tried to write any registered disk.
  EXPECT_EQ(host::TplViolations(), 0u);
  EXPECT_EQ(host::BadFrees(), 0u);
  EXPECT_EQ(host::CurrentTpl(), (EFI_TPL)TPL_APPLICATION);
  for (host::Disk *disk : disks_) {
    EXPECT_EQ(disk->WriteAttempts(), 0u);
  }
}

host::Disk *DriverTest::AddDisk(std::vector<UINT8> image, const host::DiskOptions &options) {
  // AddDisk passes the image through SealSuperblock first; AddUnsealedDisk skips that step and
  // registers the image as given.
  testimg::SealSuperblock(image);
  return AddUnsealedDisk(std::move(image), options);
}

host::Disk *DriverTest::AddUnsealedDisk(std::vector<UINT8> image,
                                        const host::DiskOptions &options) {
  host::Disk *disk = host::AddDisk(std::move(image), options);
  // The disk is remembered so TearDown can check it for write attempts.
  disks_.push_back(disk);
  return disk;
}

host::Disk *DriverTest::Mount(std::vector<UINT8> image, const host::DiskOptions &options) {
  host::Disk *disk = AddDisk(std::move(image), options);
  // The recursive flag is 0, so only the disk's own handle is connected. The call is expected to
  // succeed and install Simple File System on the disk.
  EFI_STATUS status = host::BootServices()->ConnectController(disk->Handle(), nullptr, nullptr, 0);
  EXPECT_EQ(StatusName(status), StatusName(EFI_SUCCESS));
  EXPECT_TRUE(host::HasProtocol(disk->Handle(), gEfiSimpleFileSystemProtocolGuid));
  return disk;
}

EXT_VOLUME *DriverTest::VolumeOf(host::Disk *disk) {
  return (EXT_VOLUME *)host::Interface(disk->Handle(), gEfiSimpleFileSystemProtocolGuid);
}

EFI_FILE_PROTOCOL *DriverTest::OpenRoot(host::Disk *disk) {
  EXT_VOLUME *volume = VolumeOf(disk);
  if (volume == nullptr) {
    ADD_FAILURE() << "no file system on the disk";
    return nullptr;
  }
  EFI_FILE_PROTOCOL *root = nullptr;
  EFI_STATUS status = volume->OpenVolume((EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *)volume, &root);
  EXPECT_EQ(StatusName(status), StatusName(EFI_SUCCESS));
  return root;
}

EFI_STATUS DriverTest::TryOpen(EFI_FILE_PROTOCOL *from, const std::u16string &path,
                               EFI_FILE_PROTOCOL **out, UINT64 mode, UINT64 attributes) {
  // Open takes a non-const CHAR16 pointer, so the path is copied; data() of a std::u16string is
  // NUL-terminated.
  std::u16string copy = path;
  return from->Open(from, out, copy.data(), mode, attributes);
}

EFI_FILE_PROTOCOL *DriverTest::Open(EFI_FILE_PROTOCOL *from, const std::string &path) {
  EFI_FILE_PROTOCOL *file = nullptr;
  EFI_STATUS status = TryOpen(from, Wide(path), &file);
  EXPECT_EQ(StatusName(status), StatusName(EFI_SUCCESS)) << "opening " << path;
  return file;
}

std::string DriverTest::ReadAll(EFI_FILE_PROTOCOL *file, size_t chunk) {
  std::string data;
  std::vector<char> buffer(chunk);
  // Reads `chunk` bytes at a time until a read returns zero bytes. On an error it records a
  // failure and returns what was read so far.
  for (;;) {
    UINTN size = chunk;
    EFI_STATUS status = file->Read(file, &size, buffer.data());
    if (status != EFI_SUCCESS) {
      ADD_FAILURE() << "read failed: " << StatusName(status);
      break;
    }
    if (size == 0) {
      break;
    }
    data.append(buffer.data(), size);
  }
  return data;
}

std::vector<std::string> DriverTest::List(EFI_FILE_PROTOCOL *directory) {
  std::vector<std::string> names;
  std::vector<UINT8> buffer(1024);
  for (;;) {
    UINTN size = buffer.size();
    EFI_STATUS status = directory->Read(directory, &size, buffer.data());
    // On EFI_BUFFER_TOO_SMALL the driver reports the size it needs, so the buffer grows and the
    // read is retried. Each successful read yields one EFI_FILE_INFO, and a zero size marks the
    // end of the directory.
    if (status == EFI_BUFFER_TOO_SMALL) {
      buffer.resize(size);
      continue;
    }
    if (status != EFI_SUCCESS) {
      ADD_FAILURE() << "directory read failed: " << StatusName(status);
      break;
    }
    if (size == 0) {
      break;
    }
    names.push_back(Narrow(((EFI_FILE_INFO *)buffer.data())->FileName));
  }
  return names;
}

std::vector<UINT8> DriverTest::FileInfo(EFI_FILE_PROTOCOL *file) {
  UINTN size = 0;
  // The first call, with size 0 and no buffer, is expected to return EFI_BUFFER_TOO_SMALL along
  // with the needed size; the second call then fills a buffer of that size.
  EFI_STATUS status = file->GetInfo(file, &gEfiFileInfoGuid, &size, nullptr);
  EXPECT_EQ(StatusName(status), StatusName(EFI_BUFFER_TOO_SMALL));
  std::vector<UINT8> buffer(size);
  status = file->GetInfo(file, &gEfiFileInfoGuid, &size, buffer.data());
  EXPECT_EQ(StatusName(status), StatusName(EFI_SUCCESS));
  return buffer;
}

void DriverTest::UnloadAndExpectNoLeak() {
  // After unloading, the driver must hold no live allocations.
  EXPECT_EQ(StatusName(host::UnloadImage(image_)), StatusName(EFI_SUCCESS));
  unloaded_ = true;
  EXPECT_EQ(host::LiveAllocations(), 0u);
}
