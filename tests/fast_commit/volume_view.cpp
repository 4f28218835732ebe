// Writes a volume as the driver reads it, with its journal and fast-commit
// area replayed, to a host file, so that e2fsprogs can check what the replay
// made in memory. A test helper: volume_view IMAGE OUT.
#include <cstdio>
#include <vector>

#include "quvext_driver.h"
#include "firmware.h"

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: volume_view IMAGE OUT\n");
    return 2;
  }
  host::ResetFirmware();
  EFI_STATUS status = EFI_SUCCESS;
  host::LoadDriver(&status);
  host::Disk *disk = host::AddDiskFromFile(argv[1]);
  if (status != EFI_SUCCESS || disk == nullptr) {
    fprintf(stderr, "volume_view: %s cannot be opened\n", argv[1]);
    return 1;
  }
  host::BootServices()->ConnectController(disk->Handle(), nullptr, nullptr, 0);
  auto *volume = (EXT_VOLUME *)host::Interface(disk->Handle(), gEfiSimpleFileSystemProtocolGuid);
  EFI_FILE_PROTOCOL *root = nullptr;
  if (volume == nullptr || volume->OpenVolume((EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *)volume, &root) != EFI_SUCCESS) {
    fprintf(stderr, "volume_view: the driver does not mount %s\n", argv[1]);
    return 1;
  }
  FILE *out = fopen(argv[2], "wb");
  if (out == nullptr) {
    fprintf(stderr, "volume_view: %s cannot be written\n", argv[2]);
    return 1;
  }
  UINT64 blocks = volume->VolumeSize / volume->BlockSize;
  std::vector<UINT8> block(volume->BlockSize);
  for (UINT64 index = 0; index < blocks; index++) {
    status = ExtJournalRead(volume, index * volume->BlockSize, volume->BlockSize, block.data());
    if (status != EFI_SUCCESS || fwrite(block.data(), 1, block.size(), out) != block.size()) {
      fprintf(stderr, "volume_view: block %llu cannot be read or written\n",
              (unsigned long long)index);
      fclose(out);
      return 1;
    }
  }
  root->Close(root);
  return fclose(out) == 0 ? 0 : 1;
}
