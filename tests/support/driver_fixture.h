// A test fixture that runs the driver on clean simulated firmware, with
// helpers to mount images and walk them through the file protocol.
#ifndef QUVEXT_TESTS_DRIVER_FIXTURE_H
#define QUVEXT_TESTS_DRIVER_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quvext_driver.h"
#include "firmware.h"

// Text of a status, for readable failures.
std::string StatusName(EFI_STATUS status);

// UTF-16 path from a narrow one (bytes widened one by one).
std::u16string Wide(const std::string &text);
// Printable text for UTF-16 units: ASCII as is, anything else as \uXXXX.
std::string Show(const std::u16string &text);
// Narrow text from CHAR16 units (units above 0xFF shown as '?').
std::string Narrow(const CHAR16 *text);

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Adds a disk with the image and connects the driver to it; the disk's
  // controller then carries the driver's Simple File System.
  host::Disk *Mount(std::vector<UINT8> image, const host::DiskOptions &options = {});
  // Adds a disk; its superblock checksum is written anew first (tests patch
  // superblock fields to try other rules), unless the test damages it on
  // purpose with AddUnsealedDisk.
  host::Disk *AddDisk(std::vector<UINT8> image, const host::DiskOptions &options = {});
  host::Disk *AddUnsealedDisk(std::vector<UINT8> image, const host::DiskOptions &options = {});
  EXT_VOLUME *VolumeOf(host::Disk *disk);
  EFI_FILE_PROTOCOL *OpenRoot(host::Disk *disk);

  // Open by path below `from` (read mode). Fails the test unless it succeeds.
  EFI_FILE_PROTOCOL *Open(EFI_FILE_PROTOCOL *from, const std::string &path);
  EFI_STATUS TryOpen(EFI_FILE_PROTOCOL *from, const std::u16string &path,
                     EFI_FILE_PROTOCOL **out, UINT64 mode = EFI_FILE_MODE_READ,
                     UINT64 attributes = 0);

  // Reads the rest of a file in chunks of `chunk` bytes.
  std::string ReadAll(EFI_FILE_PROTOCOL *file, size_t chunk = 65536);
  // Names of a directory's entries, in the order Read returns them.
  std::vector<std::string> List(EFI_FILE_PROTOCOL *directory);
  // EFI_FILE_INFO of a handle.
  std::vector<UINT8> FileInfo(EFI_FILE_PROTOCOL *file);

  // Disconnects every disk and unloads the driver; then nothing the driver
  // took from the pool may still be live.
  void UnloadAndExpectNoLeak();

  EFI_HANDLE image_ = nullptr;
  std::vector<host::Disk *> disks_;
  bool unloaded_ = false;
};

#endif
