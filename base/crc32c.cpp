// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78) as the journal uses
// it: the caller gives the starting value and no final inversion is done.
// Eight bytes per step: with the processor's instruction where there is one,
// else with tables.
#include "base/base.h"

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

// How ExtCrc32c computes: EXT_CRC32C_UNKNOWN until its first call picks the
// processor's CRC32 instruction (x86-64 with SSE4.2) or the tables.
UINT32 gExtCrc32cMethod = EXT_CRC32C_UNKNOWN;

#if defined(__x86_64__)
// TRUE when CPUID leaf 1 reports SSE4.2, which brings the CRC32 instruction.
static BOOLEAN ExtCpuHasCrc32() {
  UINT32 Eax = 1;
  UINT32 Ebx = 0;
  UINT32 Ecx = 0;
  UINT32 Edx = 0;
  __asm__ volatile("cpuid" : "+a"(Eax), "=b"(Ebx), "+c"(Ecx), "=d"(Edx));
  return (Ecx & (1U << 20)) != 0;
}

// CRC-32C with the CRC32 instruction, which computes this very polynomial.
static UINT32 ExtCrc32cInstruction(UINT32 Crc, const UINT8 *Bytes, UINTN Length) {
  UINT64 Value = Crc;
  while (Length >= 8) {
    UINT64 Word = ExtReadLe64(Bytes);
    __asm__("crc32q %1, %0" : "+r"(Value) : "r"(Word));
    Bytes += 8;
    Length -= 8;
  }
  UINT32 Narrow = (UINT32)Value;
  while (Length != 0) {
    UINT8 Byte = *Bytes;
    __asm__("crc32b %1, %0" : "+r"(Narrow) : "r"(Byte));
    Bytes++;
    Length--;
  }
  return Narrow;
}
#endif

// Continues the CRC-32C value Crc over Length bytes at Data and returns it.
UINT32 ExtCrc32c(UINT32 Crc, const VOID *Data, UINTN Length) {
  const UINT8 *Bytes = (const UINT8 *)Data;
  if (gExtCrc32cMethod == EXT_CRC32C_UNKNOWN) {
    gExtCrc32cMethod = EXT_CRC32C_TABLES;
#if defined(__x86_64__)
    if (ExtCpuHasCrc32()) {
      gExtCrc32cMethod = EXT_CRC32C_INSTRUCTION;
    }
#endif
  }
#if defined(__x86_64__)
  if (gExtCrc32cMethod == EXT_CRC32C_INSTRUCTION) {
    return ExtCrc32cInstruction(Crc, Bytes, Length);
  }
#endif
  if (!mExtCrc32cReady) {
    ExtCrc32cBuildTables();
  }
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
