// Text building for the EFI applications: each helper appends to a CHAR16
// buffer, keeps it terminated and returns the new end.
#ifndef QUVEXT_EFI_TEXT_H
#define QUVEXT_EFI_TEXT_H

#include "uefi_base.h"

static inline CHAR16 *Append(CHAR16 *To, const CHAR16 *Text) {
  while (*Text != 0) {
    *To++ = *Text++;
  }
  *To = 0;
  return To;
}

static inline CHAR16 *AppendHex(CHAR16 *To, UINT64 Value, UINT32 Digits) {
  static const char Hex[] = "0123456789abcdef";
  for (UINT32 Index = 0; Index < Digits; Index++) {
    To[Index] = (CHAR16)Hex[(Value >> (4 * (Digits - 1 - Index))) & 0xF];
  }
  To[Digits] = 0;
  return To + Digits;
}

static inline CHAR16 *AppendDecimal(CHAR16 *To, UINT64 Value) {
  CHAR16 Digits[24];
  UINT32 Count = 0;
  do {
    Digits[Count++] = (CHAR16)(u'0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  while (Count != 0) {
    *To++ = Digits[--Count];
  }
  *To = 0;
  return To;
}

#endif
