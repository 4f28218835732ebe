// The release the image was built from, as text a reader finds in the file
// ("quvext 1.0.0", say, with `strings`). Built into the UEFI images only;
// QUVEXT_VERSION comes from the CMake project's version.
#include "uefi_base.h"

// Kept by the compiler and the linker though no code reads it.
extern "C" __attribute__((used)) const CHAR8 gQuvextVersion[] = "quvext " QUVEXT_VERSION;
