// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78) as the journal uses
// it: the caller gives the starting value and no final inversion is done.
#include "ext_records.h"

#define EXT_CRC32C_POLYNOMIAL 0x82F63B78U

// Eight tables of 256 entries: table 0 advances the value by one byte, table
// k by one byte followed by k zero bytes, so eight bytes take eight lookups.
static UINT32 mExtCrc32cTable[8][256];
static BOOLEAN mExtCrc32cReady = FALSE;

static VOID ExtCrc32cBuildTables() {
  for (UINT32 Byte = 0; Byte < 256; Byte++) {
    UINT32 Value = Byte;
    for (UINT32 Bit = 0; Bit < 8; Bit++) {
      Value = (Value & 1) != 0 ? (Value >> 1) ^ EXT_CRC32C_POLYNOMIAL : Value >> 1;
    }
    mExtCrc32cTable[0][Byte] = Value;
  }
  for (UINT32 Byte = 0; Byte < 256; Byte++) {
    for (UINT32 Table = 1; Table < 8; Table++) {
      UINT32 Previous = mExtCrc32cTable[Table - 1][Byte];
      mExtCrc32cTable[Table][Byte] = (Previous >> 8) ^ mExtCrc32cTable[0][Previous & 0xFF];
    }
  }
  mExtCrc32cReady = TRUE;
}

// Continues the CRC-32C value Crc over Length bytes at Data and returns it.
UINT32 ExtCrc32c(UINT32 Crc, const VOID *Data, UINTN Length) {
  if (!mExtCrc32cReady) {
    ExtCrc32cBuildTables();
  }
  const UINT8 *Bytes = (const UINT8 *)Data;
  while (Length >= 8) {
    UINT32 Low = Crc ^ ExtReadLe32(Bytes);
    UINT32 High = ExtReadLe32(Bytes + 4);
    Crc = mExtCrc32cTable[7][Low & 0xFF] ^ mExtCrc32cTable[6][(Low >> 8) & 0xFF] ^
          mExtCrc32cTable[5][(Low >> 16) & 0xFF] ^ mExtCrc32cTable[4][Low >> 24] ^
          mExtCrc32cTable[3][High & 0xFF] ^ mExtCrc32cTable[2][(High >> 8) & 0xFF] ^
          mExtCrc32cTable[1][(High >> 16) & 0xFF] ^ mExtCrc32cTable[0][High >> 24];
    Bytes += 8;
    Length -= 8;
  }
  while (Length != 0) {
    Crc = mExtCrc32cTable[0][(Crc ^ *Bytes) & 0xFF] ^ (Crc >> 8);
    Bytes++;
    Length--;
  }
  return Crc;
}
