// 64-bit division for the IA32 image. A 32-bit x86 compiler turns every
// 64-bit division or remainder into a call to one of the __a*div/__a*rem
// routines below (stdcall: arguments on the stack, the callee pops them, the
// result in EDX:EAX). Built into the UEFI images only; the host tests build the
// division itself to compare it with the processor's.
#include "base/base.h"

// Unsigned 64-bit division by shift and subtract, with a 32-bit fast path.
// Stores the remainder in *Remainder. A zero divisor gives an all-ones
// quotient and the dividend as remainder instead of a processor fault.
UINT64 ExtDivideU64(UINT64 Dividend, UINT64 Divisor, UINT64 *Remainder) {
  if (Divisor == 0) {
    *Remainder = Dividend;
    return ~(UINT64)0;
  }
  if ((Dividend >> 32) == 0) {
    if ((Divisor >> 32) != 0) {
      *Remainder = Dividend;
      return 0;
    }
    UINT32 Small = (UINT32)Dividend;
    UINT32 SmallDivisor = (UINT32)Divisor;
    *Remainder = Small % SmallDivisor;
    return Small / SmallDivisor;
  }
  if (Divisor > Dividend) {
    *Remainder = Dividend;
    return 0;
  }
  // Line the divisor's top bit up with the dividend's, then take off one
  // shifted divisor per quotient bit.
  int Shift = __builtin_clzll(Divisor) - __builtin_clzll(Dividend);
  UINT64 Shifted = Divisor << Shift;
  UINT64 Quotient = 0;
  for (int Bit = Shift; Bit >= 0; Bit--) {
    Quotient <<= 1;
    if (Dividend >= Shifted) {
      Dividend -= Shifted;
      Quotient |= 1;
    }
    Shifted >>= 1;
  }
  *Remainder = Dividend;
  return Quotient;
}

// Signed division truncates toward zero; the remainder takes the dividend's
// sign. Magnitudes go through the unsigned division, so INT64 minimum works.
INT64 ExtDivideS64(INT64 Dividend, INT64 Divisor, INT64 *Remainder) {
  UINT64 Top = Dividend < 0 ? 0 - (UINT64)Dividend : (UINT64)Dividend;
  UINT64 Bottom = Divisor < 0 ? 0 - (UINT64)Divisor : (UINT64)Divisor;
  UINT64 Rest = 0;
  UINT64 Quotient = ExtDivideU64(Top, Bottom, &Rest);
  *Remainder = Dividend < 0 ? (INT64)(0 - Rest) : (INT64)Rest;
  return (Dividend < 0) != (Divisor < 0) ? (INT64)(0 - Quotient) : (INT64)Quotient;
}

#if defined(__i386__)
extern "C" {
UINT64 __attribute__((stdcall)) ExtAulldiv(UINT64 Dividend, UINT64 Divisor) __asm__("__aulldiv");
UINT64 __attribute__((stdcall)) ExtAullrem(UINT64 Dividend, UINT64 Divisor) __asm__("__aullrem");
INT64 __attribute__((stdcall)) ExtAlldiv(INT64 Dividend, INT64 Divisor) __asm__("__alldiv");
INT64 __attribute__((stdcall)) ExtAllrem(INT64 Dividend, INT64 Divisor) __asm__("__allrem");

UINT64 __attribute__((stdcall)) ExtAulldiv(UINT64 Dividend, UINT64 Divisor) {
  UINT64 Remainder = 0;
  return ExtDivideU64(Dividend, Divisor, &Remainder);
}

UINT64 __attribute__((stdcall)) ExtAullrem(UINT64 Dividend, UINT64 Divisor) {
  UINT64 Remainder = 0;
  ExtDivideU64(Dividend, Divisor, &Remainder);
  return Remainder;
}

INT64 __attribute__((stdcall)) ExtAlldiv(INT64 Dividend, INT64 Divisor) {
  INT64 Remainder = 0;
  return ExtDivideS64(Dividend, Divisor, &Remainder);
}

INT64 __attribute__((stdcall)) ExtAllrem(INT64 Dividend, INT64 Divisor) {
  INT64 Remainder = 0;
  ExtDivideS64(Dividend, Divisor, &Remainder);
  return Remainder;
}
}
#endif
