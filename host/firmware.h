// Simulated platform firmware for host tests and tools: system table, boot
// services, pool, task priority, handle database, driver connection, loaded
// images and read-only disks. Single-threaded; every call comes from the
// thread that runs the test.
#ifndef QUVEXT_HOST_FIRMWARE_H
#define QUVEXT_HOST_FIRMWARE_H

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "uefi_protocols.h"

namespace host {

// ---- Firmware as a whole ---------------------------------------------------

// Everything back to a clean platform: fresh tables, empty handle database,
// TPL_APPLICATION, empty pool, no disks, no failure injections, and the
// driver's global state cleared. With withUnicodeCollation, a Unicode
// Collation instance is installed on a handle of its own.
void ResetFirmware(bool withUnicodeCollation = true);

EFI_SYSTEM_TABLE *SystemTable();
EFI_BOOT_SERVICES *BootServices();

// ---- Pool --------------------------------------------------------------------

// Every block lies below 2^40, is 16-byte aligned and arrives filled with
// kPoolFillByte. Freed memory is filled with kPoolFreedByte.
constexpr UINT8 kPoolFillByte = 0xAF;
constexpr UINT8 kPoolFreedByte = 0xDF;

size_t LiveAllocations();
UINT64 LiveBytes();                // sum of the requested sizes of live blocks
UINT64 AllocationCount();          // AllocatePool calls since reset, failed ones included
size_t BadFrees();                 // FreePool calls on anything but a live block
bool AllLiveBlocksHaveType(EFI_MEMORY_TYPE type);
bool IsLiveBlock(const void *p);   // p is the start of a live block
UINT64 BlockSize(const void *p);   // requested size of a live block, 0 otherwise

// The n-th AllocatePool call from now (1-based) fails with
// EFI_OUT_OF_RESOURCES; FailAllocationsFrom makes every call from the n-th on
// fail. Firmware-internal allocations (LocateHandleBuffer's buffer) are
// neither counted nor failed.
void FailAllocation(UINT64 n);
void FailAllocationsFrom(UINT64 n);
void ClearAllocationFailures();

// ---- Task priority -----------------------------------------------------------

EFI_TPL CurrentTpl();
void SetTpl(EFI_TPL tpl);  // direct, for tests that call in at a raised level
EFI_TPL HighestTplSeen();
void ResetHighestTplSeen();  // to the current level
// Lowering the level with RaiseTPL, raising it with RestoreTPL, a level above
// TPL_HIGH_LEVEL, and calling a service above the highest level it allows
// (TPL_NOTIFY for pool and protocol services, TPL_CALLBACK for connecting
// controllers and for disk reads).
size_t TplViolations();
const std::vector<std::string> &TplViolationLog();

// ---- Handle database -----------------------------------------------------------

bool IsValidHandle(EFI_HANDLE handle);
size_t HandleCount();
std::vector<EFI_HANDLE> Handles();  // in creation order
std::vector<EFI_HANDLE> HandlesWithProtocol(const EFI_GUID &guid);
bool HasProtocol(EFI_HANDLE handle, const EFI_GUID &guid);
void *Interface(EFI_HANDLE handle, const EFI_GUID &guid);  // nullptr when absent
size_t ProtocolCount(EFI_HANDLE handle);
// Open records on handle/guid whose attributes share a bit with
// attributeMask, opened by agent (nullptr: by anyone).
size_t OpenRecordCount(EFI_HANDLE handle, const EFI_GUID &guid, UINT32 attributeMask,
                       EFI_HANDLE agent = nullptr);

// Boot services whose failure paths callers must handle.
enum class Service {
  OpenProtocol,
  CloseProtocol,
  InstallMultiple,
  UninstallMultiple,
  LocateHandleBuffer,
  LocateProtocol,
  InstallProtocol,
  UninstallProtocol,
  HandleProtocol,
  ConnectController,
  DisconnectController,
};
constexpr size_t kServiceCount = 11;

// The nth call (1-based) of service s from now returns status and does
// nothing else. Several injections may be pending at once.
void FailCall(Service s, UINT64 nth, EFI_STATUS status);
void ClearCallFailures();

// ---- Images --------------------------------------------------------------------

// A handle carrying a Loaded Image protocol (Revision 0x1000, SystemTable set,
// Unload NULL).
EFI_HANDLE CreateImageHandle();
EFI_LOADED_IMAGE_PROTOCOL *LoadedImage(EFI_HANDLE image);
// CreateImageHandle, then ExtDriverEntryPoint(image, SystemTable()). When the
// entry point fails, the Loaded Image protocol is removed as the firmware
// does when it unloads a failed image (the handle disappears if nothing else
// is left on it).
EFI_HANDLE LoadDriver(EFI_STATUS *status = nullptr);
// Calls the image's Unload: EFI_UNSUPPORTED when it has none,
// EFI_INVALID_PARAMETER when image carries no Loaded Image protocol. On
// success the Loaded Image protocol is removed.
EFI_STATUS UnloadImage(EFI_HANDLE image);

// ---- Disks ---------------------------------------------------------------------

struct DiskOptions {
  bool removable = false;
  UINT32 mediaId = 1;
  UINT32 sectorSize = 512;
  bool installBlockIo = true;
  bool installDiskIo = true;
};

struct ReadRecord {
  UINT64 offset;  // bytes; Block I/O reads record LBA * sector size
  UINT64 length;
  EFI_STATUS status;
  bool blockIo;  // through Block I/O rather than Disk I/O
};

// A read-only disk on a controller handle of its own, with Disk I/O and Block
// I/O. Owned by the firmware: ResetFirmware destroys it.
class Disk {
 public:
  Disk(const Disk &) = delete;
  Disk &operator=(const Disk &) = delete;
  ~Disk();

  EFI_HANDLE Handle() const { return handle_; }
  EFI_DISK_IO_PROTOCOL *DiskIo() { return &diskIo_.protocol; }
  EFI_BLOCK_IO_PROTOCOL *BlockIo() { return &blockIo_.protocol; }
  EFI_BLOCK_IO_MEDIA *Media() { return &media_; }
  UINT32 MediaId() const { return media_.MediaId; }
  UINT64 Size() const;  // bytes of the current medium

  // The bytes of an in-memory medium; empty for a file-backed one. Patch
  // bytes freely; do not resize.
  std::vector<UINT8> &Image() { return image_; }

  // Every read through Disk I/O or Block I/O, in order.
  const std::vector<ReadRecord> &Reads() const { return reads_; }
  size_t ReadCount() const { return reads_.size(); }
  void ClearReads() { reads_.clear(); }

  // The n-th read from now (1-based, either protocol) answers status and
  // copies nothing; FailReadsFrom fails every read from the n-th on.
  void FailRead(UINT64 n, EFI_STATUS status);
  void FailReadsFrom(UINT64 n, EFI_STATUS status);
  void ClearReadFailures();
  // Runs action just before the n-th read from now (1-based) is served, so
  // that the read meets what it did (a medium exchanged or removed).
  void BeforeRead(UINT64 n, std::function<void()> action);

  // New in-memory medium: MediaId goes up by one, the medium is present.
  void ExchangeMedium(std::vector<UINT8> image);
  // No medium: every read answers EFI_NO_MEDIA.
  void RemoveMedium();

  size_t WriteAttempts() const { return writeAttempts_; }

 private:
  friend Disk *AddDisk(std::vector<UINT8> image, const DiskOptions &opts);
  friend Disk *AddDiskFromFile(const std::string &path, UINT64 offset, UINT64 length,
                               const DiskOptions &opts);
  friend Disk *AddSparseDisk(UINT64 size, std::map<UINT64, std::vector<UINT8>> pieces,
                             const DiskOptions &opts);

  struct DiskIoInstance {
    EFI_DISK_IO_PROTOCOL protocol;
    Disk *disk;
  };
  struct BlockIoInstance {
    EFI_BLOCK_IO_PROTOCOL protocol;
    Disk *disk;
  };
  struct ReadFailure {
    UINT64 from;  // read number, counted since the disk was made
    bool onward;
    EFI_STATUS status;
  };

  explicit Disk(const DiskOptions &opts);
  void Install(const DiskOptions &opts);
  void UpdateLastBlock();
  EFI_STATUS Read(UINT32 mediaId, UINT64 offset, UINT64 size, void *buffer, bool blockIo,
                  EFI_STATUS paramStatus);
  bool CopyOut(UINT64 offset, UINT64 size, void *buffer);

  static EFI_STATUS EFIAPI ReadDiskEntry(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId,
                                         UINT64 Offset, UINTN BufferSize, VOID *Buffer);
  static EFI_STATUS EFIAPI WriteDiskEntry(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId,
                                          UINT64 Offset, UINTN BufferSize, VOID *Buffer);
  static EFI_STATUS EFIAPI ResetEntry(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN ExtendedVerification);
  static EFI_STATUS EFIAPI ReadBlocksEntry(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId,
                                           EFI_LBA Lba, UINTN BufferSize, VOID *Buffer);
  static EFI_STATUS EFIAPI WriteBlocksEntry(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId,
                                            EFI_LBA Lba, UINTN BufferSize, VOID *Buffer);
  static EFI_STATUS EFIAPI FlushBlocksEntry(EFI_BLOCK_IO_PROTOCOL *This);

  EFI_HANDLE handle_ = nullptr;
  DiskIoInstance diskIo_{};
  BlockIoInstance blockIo_{};
  EFI_BLOCK_IO_MEDIA media_{};
  std::vector<UINT8> image_;
  int fd_ = -1;  // file-backed medium when >= 0
  UINT64 fileOffset_ = 0;
  UINT64 fileLength_ = 0;
  bool sparse_ = false;  // pieces_ over sparseSize_ zero bytes
  UINT64 sparseSize_ = 0;
  std::map<UINT64, std::vector<UINT8>> pieces_;
  std::vector<ReadRecord> reads_;
  UINT64 readNumber_ = 0;
  std::vector<ReadFailure> readFailures_;
  UINT64 actionRead_ = 0;  // read number the action waits for (0: none)
  std::function<void()> action_;
  size_t writeAttempts_ = 0;
};

// An in-memory disk. Returns nullptr if opts.sectorSize is 0.
Disk *AddDisk(std::vector<UINT8> image, const DiskOptions &opts = {});
// A disk backed by the read-only file at path, presenting the window
// [offset, offset + length) of it (length 0: to the end of the file). Read
// with pread on demand. Returns nullptr if the file cannot be opened or the
// window lies outside it.
Disk *AddDiskFromFile(const std::string &path, UINT64 offset = 0, UINT64 length = 0,
                      const DiskOptions &opts = {});
// An in-memory disk of size bytes that holds only the given pieces (byte
// offset -> bytes, not overlapping) and reads as zeros everywhere else: a
// volume of many terabytes in a few megabytes. nullptr if opts.sectorSize is 0.
Disk *AddSparseDisk(UINT64 size, std::map<UINT64, std::vector<UINT8>> pieces,
                    const DiskOptions &opts = {});
// Hot removal: disconnects every driver from the disk and uninstalls its
// protocols. The Disk object itself lives on until ResetFirmware. Returns the
// failing status if a driver will not let go.
EFI_STATUS RemoveDisk(Disk *disk);

// ---- Other protocols ------------------------------------------------------------

// A Simple File System from some other driver (OpenVolume answers
// EFI_UNSUPPORTED), on controller or, when nullptr, on a new handle. Returns
// the handle, or nullptr if controller already has one.
EFI_HANDLE AddForeignFileSystem(EFI_HANDLE controller = nullptr);

bool GuidEqual(const EFI_GUID &a, const EFI_GUID &b);

}  // namespace host

#endif
