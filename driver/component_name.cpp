// Component Name 2: readable names for the driver and its controllers.
#include "driver/driver.h"

static CHAR16 gExtDriverName[] = u"QUV EXT Driver";
static CHAR16 gExtFallbackControllerName[] = u"EXT File System";
static const CHAR8 gExtLanguage[] = "en-US";

static UINT8 ExtFoldLetter(UINT8 Byte, UINT8 NonLetter) {
  if (Byte >= 'a' && Byte <= 'z') {
    return (UINT8)(Byte - 0x20);
  }
  if (Byte >= 'A' && Byte <= 'Z') {
    return Byte;
  }
  return NonLetter;
}

// TRUE when Language names "en-US", ignoring the case of ASCII letters only.
BOOLEAN ExtLanguageMatch(const CHAR8 *Language) {
  UINT32 Index = 0;
  for (; Language[Index] != 0; Index++) {
    UINT8 Asked = (UINT8)Language[Index];
    UINT8 Ours = (UINT8)gExtLanguage[Index];
    if (Asked == Ours) {
      continue;
    }
    // Ours ends with a zero that no non-zero Asked byte can equal; folding a
    // non-letter to 0xFF on one side and 0 on the other keeps them apart.
    if (ExtFoldLetter(Asked, 0xFF) != ExtFoldLetter(Ours, 0)) {
      return FALSE;
    }
  }
  return gExtLanguage[Index] == 0 ? TRUE : FALSE;
}

// Serves "QUV EXT Driver". EFI_INVALID_PARAMETER for a NULL argument,
// EFI_UNSUPPORTED for a language other than en-US.
EFI_STATUS EFIAPI ExtGetDriverName(EFI_COMPONENT_NAME2_PROTOCOL *This, CHAR8 *Language,
                                   CHAR16 **DriverName) {
  (VOID) This;
  if (Language == NULL || DriverName == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  if (!ExtLanguageMatch(Language)) {
    return EFI_UNSUPPORTED;
  }
  *DriverName = gExtDriverName;
  return EFI_SUCCESS;
}

// Serves the volume's name text, or "EXT File System" before OpenVolume has
// built it. EFI_INVALID_PARAMETER for a NULL argument; EFI_UNSUPPORTED for a
// child handle, a controller without this driver's Simple File System, or a
// language other than en-US.
EFI_STATUS EFIAPI ExtGetControllerName(EFI_COMPONENT_NAME2_PROTOCOL *This,
                                       EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle,
                                       CHAR8 *Language, CHAR16 **ControllerName) {
  (VOID) This;
  if (Language == NULL || ControllerName == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  if (ChildHandle != NULL) {
    return EFI_UNSUPPORTED;
  }
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem = NULL;
  EFI_STATUS Status = gExtBootServices->OpenProtocol(
      ControllerHandle, &gEfiSimpleFileSystemProtocolGuid, (VOID **)&FileSystem,
      gExtDriverBinding.DriverBindingHandle, ControllerHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    return EFI_UNSUPPORTED;
  }
  // Another driver's Simple File System is not an EXT_VOLUME: only ours opens
  // volumes through ExtOpenVolume.
  if (FileSystem->OpenVolume != ExtOpenVolume) {
    return EFI_UNSUPPORTED;
  }
  if (!ExtLanguageMatch(Language)) {
    return EFI_UNSUPPORTED;
  }
  EXT_VOLUME *Volume = (EXT_VOLUME *)FileSystem;
  *ControllerName =
      Volume->ControllerName != NULL ? Volume->ControllerName : gExtFallbackControllerName;
  return EFI_SUCCESS;
}
