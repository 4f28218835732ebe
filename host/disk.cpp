// Read-only disks: Disk I/O and Block I/O over an in-memory image or a window
// of a file, with a log of every read, injected read failures and medium
// changes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "firmware_state.h"

namespace host {

// Each protocol instance carries a pointer back to this Disk, which the static entry points
// recover by casting This to the instance. The medium is always reported read-only, and LastBlock
// stays unset until UpdateLastBlock runs once the backing data is known.
Disk::Disk(const DiskOptions &opts) {
  diskIo_.protocol.Revision = EFI_DISK_IO_PROTOCOL_REVISION;
  diskIo_.protocol.ReadDisk = ReadDiskEntry;
  diskIo_.protocol.WriteDisk = WriteDiskEntry;
  diskIo_.disk = this;

  blockIo_.protocol.Revision = EFI_BLOCK_IO_PROTOCOL_REVISION3;
  blockIo_.protocol.Media = &media_;
  blockIo_.protocol.Reset = ResetEntry;
  blockIo_.protocol.ReadBlocks = ReadBlocksEntry;
  blockIo_.protocol.WriteBlocks = WriteBlocksEntry;
  blockIo_.protocol.FlushBlocks = FlushBlocksEntry;
  blockIo_.disk = this;

  media_.MediaId = opts.mediaId;
  media_.RemovableMedia = opts.removable ? TRUE : FALSE;
  media_.MediaPresent = TRUE;
  media_.LogicalPartition = TRUE;
  media_.ReadOnly = TRUE;
  media_.WriteCaching = FALSE;
  media_.BlockSize = opts.sectorSize;
  media_.IoAlign = 0;
}

Disk::~Disk() {
  if (fd_ >= 0) {
    close(fd_);
  }
}

// On a new handle, so installing cannot fail. With neither protocol there is
// no handle at all.
void Disk::Install(const DiskOptions &opts) {
  if (opts.installDiskIo) {
    detail::InstallProtocol(&handle_, gEfiDiskIoProtocolGuid, &diskIo_.protocol);
  }
  if (opts.installBlockIo) {
    detail::InstallProtocol(&handle_, gEfiBlockIoProtocolGuid, &blockIo_.protocol);
  }
}

UINT64 Disk::Size() const {
  // The backing store decides the size: the declared sparse size, then the file window's length,
  // then the in-memory image.
  return sparse_ ? sparseSize_ : fd_ >= 0 ? fileLength_ : image_.size();
}

// A disk smaller than one sector still reports LastBlock 0. For example, 1000 bytes at 512-byte
// sectors gives 1 block, and 300 bytes gives 0 blocks; both end with LastBlock 0.
void Disk::UpdateLastBlock() {
  UINT64 blocks = Size() / media_.BlockSize;
  media_.LastBlock = blocks == 0 ? 0 : blocks - 1;
}

// Read has already checked the range, so each branch may copy the full size. The sparse branch
// zero-fills the buffer, then overlays every piece that overlaps. For example, a piece of 8 bytes
// at 100 read with offset 104 and size 16 copies 4 bytes to buffer[0..4] and leaves the rest zero.
bool Disk::CopyOut(UINT64 offset, UINT64 size, void *buffer) {
  if (size == 0) {
    return true;
  }
  if (sparse_) {
    std::memset(buffer, 0, size);
    for (const auto &[at, bytes] : pieces_) {
      UINT64 begin = std::max(at, offset);
      UINT64 end = std::min(at + bytes.size(), offset + size);
      if (begin < end) {
        std::memcpy(static_cast<UINT8 *>(buffer) + (begin - offset), bytes.data() + (begin - at),
                    end - begin);
      }
    }
    return true;
  }
  if (fd_ < 0) {
    std::memcpy(buffer, image_.data() + offset, size);
    return true;
  }
  // pread may return fewer bytes than asked, so the loop goes on until everything is read. EINTR
  // is retried; any other error, or end of file, returns false, which Read turns into
  // EFI_DEVICE_ERROR.
  auto *out = static_cast<UINT8 *>(buffer);
  while (size > 0) {
    ssize_t got = pread(fd_, out, size, static_cast<off_t>(fileOffset_ + offset));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return false;
    }
    out += got;
    offset += static_cast<UINT64>(got);
    size -= static_cast<UINT64>(got);
  }
  return true;
}

// The checks every read makes, in the order a device makes them: medium,
// medium identity, the caller's parameters (paramStatus, from the protocol
// entry), the range, then whatever failure a test has injected.
EFI_STATUS Disk::Read(UINT32 mediaId, UINT64 offset, UINT64 size, void *buffer, bool blockIo,
                      EFI_STATUS paramStatus) {
  // Every call takes a number, including calls that fail their checks, so the counts given to
  // FailRead and BeforeRead cover all reads. The action is moved out and disarmed before it runs,
  // so it can arm another action or change the medium, and that change affects this very read's
  // checks.
  detail::CheckTpl(TPL_CALLBACK, blockIo ? "ReadBlocks" : "ReadDisk");
  UINT64 number = ++readNumber_;
  if (actionRead_ != 0 && number == actionRead_) {
    actionRead_ = 0;
    std::function<void()> action = std::move(action_);
    action();
  }
  EFI_STATUS status = EFI_SUCCESS;
  if (!media_.MediaPresent) {
    status = EFI_NO_MEDIA;
  } else if (mediaId != media_.MediaId) {
    status = EFI_MEDIA_CHANGED;
  } else if (EFI_ERROR(paramStatus)) {
    status = paramStatus;
  } else if (size > 0 && buffer == nullptr) {
    status = EFI_INVALID_PARAMETER;
  } else if (offset > Size() || size > Size() - offset) {
    status = EFI_INVALID_PARAMETER;
  } else {
    // Injected failures apply only to reads whose parameters are valid. The first matching entry
    // in the list decides the status.
    for (const ReadFailure &f : readFailures_) {
      if (number == f.from || (f.onward && number > f.from)) {
        status = f.status;
        break;
      }
    }
    if (!EFI_ERROR(status) && !CopyOut(offset, size, buffer)) {
      status = EFI_DEVICE_ERROR;
    }
  }
  // Every read is logged, failed reads included.
  reads_.push_back(ReadRecord{offset, size, status, blockIo});
  return status;
}

EFI_STATUS EFIAPI Disk::ReadDiskEntry(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset,
                                      UINTN BufferSize, VOID *Buffer) {
  Disk *disk = reinterpret_cast<DiskIoInstance *>(This)->disk;
  return disk->Read(MediaId, Offset, BufferSize, Buffer, false, EFI_SUCCESS);
}

// For a bad request the offset is set to 0, so Lba * blockSize is never computed from a rejected
// LBA. A range that starts inside the disk but runs past its end is rejected later, in Read. For
// example, 2 blocks starting at LastBlock give EFI_INVALID_PARAMETER.
EFI_STATUS EFIAPI Disk::ReadBlocksEntry(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba,
                                        UINTN BufferSize, VOID *Buffer) {
  Disk *disk = reinterpret_cast<BlockIoInstance *>(This)->disk;
  UINT32 blockSize = disk->media_.BlockSize;
  EFI_STATUS paramStatus = EFI_SUCCESS;
  if (Buffer == nullptr) {
    paramStatus = EFI_INVALID_PARAMETER;
  } else if (BufferSize % blockSize != 0) {
    paramStatus = EFI_BAD_BUFFER_SIZE;
  } else if (Lba > disk->media_.LastBlock) {
    paramStatus = EFI_INVALID_PARAMETER;
  }
  UINT64 offset = paramStatus == EFI_SUCCESS ? Lba * blockSize : 0;
  return disk->Read(MediaId, offset, BufferSize, Buffer, true, paramStatus);
}

// Writes change nothing. They are only counted so a test can assert that the driver never tried
// one.
EFI_STATUS EFIAPI Disk::WriteDiskEntry(EFI_DISK_IO_PROTOCOL *This, UINT32, UINT64, UINTN, VOID *) {
  reinterpret_cast<DiskIoInstance *>(This)->disk->writeAttempts_++;
  return EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI Disk::WriteBlocksEntry(EFI_BLOCK_IO_PROTOCOL *This, UINT32, EFI_LBA, UINTN,
                                         VOID *) {
  reinterpret_cast<BlockIoInstance *>(This)->disk->writeAttempts_++;
  return EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI Disk::ResetEntry(EFI_BLOCK_IO_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI Disk::FlushBlocksEntry(EFI_BLOCK_IO_PROTOCOL *) { return EFI_SUCCESS; }

// n counts from the next read: n = 1 fails the very next read, and n = 0 adds nothing. Entries
// accumulate until ClearReadFailures is called.
void Disk::FailRead(UINT64 n, EFI_STATUS status) {
  if (n != 0) {
    readFailures_.push_back(ReadFailure{readNumber_ + n, false, status});
  }
}

// This fails read number readNumber_ + n and every read after it.
void Disk::FailReadsFrom(UINT64 n, EFI_STATUS status) {
  if (n != 0) {
    readFailures_.push_back(ReadFailure{readNumber_ + n, true, status});
  }
}

void Disk::ClearReadFailures() { readFailures_.clear(); }

// Only one action can be pending at a time; a new call replaces the old one. n = 0 disarms it.
void Disk::BeforeRead(UINT64 n, std::function<void()> action) {
  actionRead_ = n == 0 ? 0 : readNumber_ + n;
  action_ = std::move(action);
}

// The file descriptor is closed and the disk switches to the in-memory image. The bump of MediaId
// makes reads that still pass the old id fail with EFI_MEDIA_CHANGED.
void Disk::ExchangeMedium(std::vector<UINT8> image) {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  image_ = std::move(image);
  sparse_ = false;
  media_.MediaId++;
  media_.MediaPresent = TRUE;
  UpdateLastBlock();
}

// MediaId is left unchanged, so reads fail with EFI_NO_MEDIA until ExchangeMedium is called.
void Disk::RemoveMedium() { media_.MediaPresent = FALSE; }

// A sector size of 0 is rejected because UpdateLastBlock divides by it. The firmware state owns
// the disk, so the returned pointer stays valid after RemoveDisk.
Disk *AddDisk(std::vector<UINT8> image, const DiskOptions &opts) {
  if (opts.sectorSize == 0) {
    return nullptr;
  }
  std::unique_ptr<Disk> disk(new Disk(opts));
  disk->image_ = std::move(image);
  disk->UpdateLastBlock();
  disk->Install(opts);
  detail::S().disks.push_back(std::move(disk));
  return detail::S().disks.back().get();
}

Disk *AddDiskFromFile(const std::string &path, UINT64 offset, UINT64 length,
                      const DiskOptions &opts) {
  if (opts.sectorSize == 0) {
    return nullptr;
  }
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return nullptr;
  }
  std::unique_ptr<Disk> disk(new Disk(opts));
  // From here on, every early return frees the descriptor through the unique_ptr.
  disk->fd_ = fd;  // closed by the destructor from here on
  off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0) {
    return nullptr;
  }
  UINT64 fileSize = static_cast<UINT64>(end);
  if (offset > fileSize) {
    return nullptr;
  }
  // A length of 0 means the rest of the file after offset.
  if (length == 0) {
    length = fileSize - offset;
  }
  if (length > fileSize - offset) {
    return nullptr;
  }
  disk->fileOffset_ = offset;
  disk->fileLength_ = length;
  disk->UpdateLastBlock();
  disk->Install(opts);
  detail::S().disks.push_back(std::move(disk));
  return detail::S().disks.back().get();
}

Disk *AddSparseDisk(UINT64 size, std::map<UINT64, std::vector<UINT8>> pieces,
                    const DiskOptions &opts) {
  if (opts.sectorSize == 0) {
    return nullptr;
  }
  std::unique_ptr<Disk> disk(new Disk(opts));
  disk->sparse_ = true;
  disk->sparseSize_ = size;
  disk->pieces_ = std::move(pieces);
  disk->UpdateLastBlock();
  disk->Install(opts);
  detail::S().disks.push_back(std::move(disk));
  return detail::S().disks.back().get();
}

// Drivers are disconnected before the protocols are uninstalled, and any failure stops the removal
// at that point. The Disk object stays alive with its medium marked absent, so later reads through
// a kept pointer get EFI_NO_MEDIA.
EFI_STATUS RemoveDisk(Disk *disk) {
  EFI_HANDLE handle = disk->Handle();
  if (!IsValidHandle(handle)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS status = detail::Disconnect(handle, nullptr, nullptr);
  if (EFI_ERROR(status)) {
    return status;
  }
  for (const EFI_GUID *guid : {&gEfiDiskIoProtocolGuid, &gEfiBlockIoProtocolGuid}) {
    if (HasProtocol(handle, *guid)) {
      status = detail::UninstallProtocol(handle, *guid, Interface(handle, *guid));
      if (EFI_ERROR(status)) {
        return status;
      }
    }
  }
  disk->RemoveMedium();
  return EFI_SUCCESS;
}

}  // namespace host
