// The system table and boot-services table, the memory utilities, and
// ResetFirmware, which puts the whole platform back to its starting state.
#include <cstring>

#include "quvext_driver.h"
#include "firmware_state.h"

namespace host {
namespace detail {

namespace {

// Holds the whole platform state. It stays null until the first S() call and is replaced by each
// ResetFirmware.
std::unique_ptr<State> gState;

char16_t gFirmwareVendor[] = u"quvext host firmware";

// The major revision is in the high 16 bits and the minor in the low: (2 << 16) | 70 is
// 0x00020046.
constexpr UINT32 kTableRevision = (2U << 16) | 70U;

UINT32 Crc32(const void *data, size_t size) {
  const auto *bytes = static_cast<const UINT8 *>(data);
  // Standard reflected CRC-32: it starts from all ones and inverts at the end. 0U - (crc & 1U) is
  // all ones when the low bit is set and zero otherwise, so the polynomial is applied only on odd
  // values.
  UINT32 crc = 0xFFFFFFFFU;
  for (size_t i = 0; i < size; i++) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; bit++) {
      crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
    }
  }
  return ~crc;
}

template <typename Table>
void SealHeader(Table *table, UINT64 signature) {
  table->Hdr.Signature = signature;
  table->Hdr.Revision = kTableRevision;
  table->Hdr.HeaderSize = sizeof(Table);
  // The checksum covers the whole table, including its own CRC field, so that field must be zero
  // while it is computed.
  table->Hdr.CRC32 = 0;
  table->Hdr.CRC32 = Crc32(table, sizeof(Table));
}

VOID EFIAPI CopyMem(VOID *Destination, VOID *Source, UINTN Length) {
  // A zero length skips the library call, so null pointers with a zero length are never passed to
  // it. memmove also allows overlapping ranges.
  if (Length != 0) {
    std::memmove(Destination, Source, Length);
  }
}

VOID EFIAPI SetMem(VOID *Buffer, UINTN Size, UINT8 Value) {
  if (Size != 0) {
    std::memset(Buffer, Value, Size);
  }
}

void InitTables(State &s) {
  EFI_BOOT_SERVICES &bs = s.bootServices;
  bs.RaiseTPL = RaiseTpl;
  bs.RestoreTPL = RestoreTpl;
  bs.AllocatePool = AllocatePool;
  bs.FreePool = FreePool;
  bs.InstallProtocolInterface = InstallProtocolInterface;
  bs.UninstallProtocolInterface = UninstallProtocolInterface;
  bs.HandleProtocol = HandleProtocol;
  bs.ConnectController = ConnectController;
  bs.DisconnectController = DisconnectController;
  bs.OpenProtocol = OpenProtocol;
  bs.CloseProtocol = CloseProtocol;
  bs.LocateHandleBuffer = LocateHandleBuffer;
  bs.LocateProtocol = LocateProtocol;
  bs.InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfaces;
  bs.UninstallMultipleProtocolInterfaces = UninstallMultipleProtocolInterfaces;
  bs.CopyMem = CopyMem;
  bs.SetMem = SetMem;
  // The table is sealed after every pointer is set because the CRC covers them. A field changed
  // afterwards no longer matches the CRC unless the table is sealed again.
  SealHeader(&bs, EFI_BOOT_SERVICES_SIGNATURE);

  EFI_SYSTEM_TABLE &st = s.systemTable;
  st.FirmwareVendor = gFirmwareVendor;
  st.FirmwareRevision = 0x00010000;
  st.BootServices = &bs;
  // The system table is sealed last, after BootServices points at the finished boot-services
  // table.
  SealHeader(&st, EFI_SYSTEM_TABLE_SIGNATURE);
}

}  // namespace

State &S() {
  if (!gState) {
    // On first use, the state is built by ResetFirmware with its default argument.
    ResetFirmware();
  }
  return *gState;
}

}  // namespace detail

void ResetFirmware(bool withUnicodeCollation) {
  using namespace detail;
  // The old state is destroyed and the pool emptied before the new tables are built, so no handle,
  // protocol or pool block survives a reset.
  gState.reset();
  PoolReset();
  gState = std::make_unique<State>();
  InitTables(*gState);

  // The driver's globals are cleared so that the next LoadDriver starts from the same state as a
  // first load.
  gExtSystemTable = nullptr;
  gExtBootServices = nullptr;
  gExtUnicodeCollation = nullptr;
  gExtVolumeCount = 0;
  gExtDriverBinding.ImageHandle = nullptr;
  gExtDriverBinding.DriverBindingHandle = nullptr;

  if (withUnicodeCollation) {
    InitUnicodeCollation(&gState->collation);
    EFI_HANDLE handle = nullptr;
    // The collation protocol goes on a new handle and is the only protocol installed after the
    // reset.
    InstallProtocol(&handle, gEfiUnicodeCollationProtocolGuid, &gState->collation);
  }
}

EFI_SYSTEM_TABLE *SystemTable() { return &detail::S().systemTable; }
EFI_BOOT_SERVICES *BootServices() { return &detail::S().bootServices; }

}  // namespace host
