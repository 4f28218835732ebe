// Filling and comparing memory without the firmware's help.
#include "base/base.h"

typedef UINT32 __attribute__((may_alias)) EXT_WORD;

// Fills Length bytes at Buffer with Value: single bytes up to a 4-byte
// boundary, then whole words, then the tail. Returns Buffer.
VOID *ExtSetMem(VOID *Buffer, UINT8 Value, UINTN Length) {
  UINT8 *Bytes = (UINT8 *)Buffer;
  if (Length >= 4) {
    while (((UINTN)Bytes & 3) != 0) {
      *Bytes++ = Value;
      Length--;
    }
    UINT32 Word = (UINT32)Value * 0x01010101U;
    while (Length >= 4) {
      *(EXT_WORD *)Bytes = Word;
      Bytes += 4;
      Length -= 4;
    }
  }
  while (Length != 0) {
    *Bytes++ = Value;
    Length--;
  }
  return Buffer;
}

// Compares two 16-byte values; 0 when equal, else the signed difference of
// the first differing bytes.
INTN ExtCompareMem(const VOID *A, const VOID *B) {
  const INT8 *Left = (const INT8 *)A;
  const INT8 *Right = (const INT8 *)B;
  for (UINT32 Index = 0; Index < 16; Index++) {
    if (Left[Index] != Right[Index]) {
      return (INTN)Left[Index] - (INTN)Right[Index];
    }
  }
  return 0;
}
