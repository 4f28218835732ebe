// The 64-bit division behind the IA32 image's compiler helpers, checked
// against the host processor's division.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "quvext_driver.h"

namespace {

// The remainder starts at a value none of these divisions produce as a remainder, so a helper that
// never writes it fails the second check. The host's own / and % are the reference, and each
// failure prints both operands.
void ExpectUnsigned(UINT64 dividend, UINT64 divisor) {
  UINT64 remainder = 0xDEAD;
  UINT64 quotient = ExtDivideU64(dividend, divisor, &remainder);
  EXPECT_EQ(quotient, dividend / divisor) << dividend << " / " << divisor;
  EXPECT_EQ(remainder, dividend % divisor) << dividend << " % " << divisor;
}

// C++ signed division truncates toward zero, and the remainder takes the dividend's sign, so
// ExtDivideS64 has to match both rules.
void ExpectSigned(INT64 dividend, INT64 divisor) {
  INT64 remainder = 0xDEAD;
  INT64 quotient = ExtDivideS64(dividend, divisor, &remainder);
  EXPECT_EQ(quotient, dividend / divisor) << dividend << " / " << divisor;
  EXPECT_EQ(remainder, dividend % divisor) << dividend << " % " << divisor;
}

TEST(EfiDivide, UnsignedEdgesMatchTheProcessor) {
  const UINT64 max = UINT64_MAX;
  // Many pairs sit on the 32-bit boundary (divisors 0xFFFFFFFF and 2^32, dividends with the top
  // bit set), where splitting operands into 32-bit halves can go wrong.
  const UINT64 cases[][2] = {
      {0, 1}, {1, 1}, {7, 8}, {8, 8}, {max, 1}, {max, max}, {max - 1, max}, {max, 2},
      {max, 0xFFFFFFFFull}, {max, 0x100000000ull}, {0xFFFFFFFFull, 0x100000000ull},
      {0x100000000ull, 0xFFFFFFFFull}, {0x123456789ABCDEFull, 4096}, {1ull << 63, 3},
      {(1ull << 63) + 1, 1ull << 63}, {0x8000000000000000ull, 0x8000000000000001ull},
      {5000000000ull, 1000000000ull}, {0xFFFFFFFFFFFF0000ull, 0xFFFF0000FFFFull}};
  for (const auto &c : cases) {
    ExpectUnsigned(c[0], c[1]);
  }
}

// Host division by zero is undefined, so this case is checked against fixed values. The quotient
// is all ones and the remainder is the dividend unchanged.
TEST(EfiDivide, ZeroDivisorGivesAllOnesAndTheDividend) {
  UINT64 remainder = 0;
  EXPECT_EQ(ExtDivideU64(12345, 0, &remainder), UINT64_MAX);
  EXPECT_EQ(remainder, 12345u);
}

// For example, -7 / 2 gives -3 remainder -1, and 7 / -2 gives -3 remainder 1.
TEST(EfiDivide, SignedTruncatesTowardZero) {
  const INT64 cases[][2] = {{7, 2}, {-7, 2}, {7, -2}, {-7, -2}, {INT64_MIN, 1}, {INT64_MIN, 2},
                            {INT64_MIN, INT64_MAX}, {INT64_MAX, INT64_MIN}, {INT64_MIN, -3},
                            {-1, INT64_MIN}, {-5000000000ll, 7}};
  for (const auto &c : cases) {
    ExpectSigned(c[0], c[1]);
  }
}

// Operands of every width from 1 to 64 bits, in both orders of size.
TEST(EfiDivide, RandomOperandsOfAllWidthsMatchTheProcessor) {
  // A fixed seed makes every run draw the same operands.
  std::mt19937_64 random(14);
  for (int round = 0; round < 20000; round++) {
    // A right shift of 0 to 63 bits gives operands of every width. A shift of 40, for instance,
    // leaves at most 24 significant bits.
    UINT64 dividend = random() >> (random() % 64);
    UINT64 divisor = random() >> (random() % 64);
    // A zero divisor is replaced by 1 because the host reference would be undefined.
    if (divisor == 0) {
      divisor = 1;
    }
    ExpectUnsigned(dividend, divisor);
    ExpectSigned((INT64)dividend, (INT64)divisor);
    // Halving before negating keeps the value negatable and gives a negative dividend for each
    // divisor.
    ExpectSigned(-(INT64)(dividend >> 1), (INT64)divisor);
  }
}

}  // namespace
