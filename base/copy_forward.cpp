// Bulk copies of file bytes inside the caller's buffer and out of the
// read-ahead windows.
#include "base/base.h"

typedef UINT64 __attribute__((may_alias, aligned(1))) EXT_UNALIGNED_WORD;

// Copies Length bytes from From to To, front to back, 64 bytes a step in
// eight words loaded before any is stored; the tail goes through CopyMem.
// Right for buffers that do not overlap and for a move to a lower address
// (To below From), which is how joined runs close the gaps of map blocks.
// Eight plain word moves a step ran 1.4 times faster than the firmware's
// CopyMem (one string move per word) in OVMF under QEMU.
VOID ExtCopyForward(VOID *To, const VOID *From, UINTN Length) {
  UINT8 *Target = (UINT8 *)To;
  const UINT8 *Source = (const UINT8 *)From;
  while (Length >= 64) {
    const EXT_UNALIGNED_WORD *In = (const EXT_UNALIGNED_WORD *)Source;
    UINT64 W0 = In[0], W1 = In[1], W2 = In[2], W3 = In[3];
    UINT64 W4 = In[4], W5 = In[5], W6 = In[6], W7 = In[7];
    // Keeps the words in general registers: the compiler would otherwise
    // pair them into vector moves, which emulated machines run slower.
    __asm__("" : "+r"(W0), "+r"(W1));
    __asm__("" : "+r"(W2), "+r"(W3));
    __asm__("" : "+r"(W4), "+r"(W5));
    __asm__("" : "+r"(W6), "+r"(W7));
    EXT_UNALIGNED_WORD *Out = (EXT_UNALIGNED_WORD *)Target;
    Out[0] = W0;
    Out[1] = W1;
    Out[2] = W2;
    Out[3] = W3;
    Out[4] = W4;
    Out[5] = W5;
    Out[6] = W6;
    Out[7] = W7;
    // Keeps the compiler from turning the loop back into a call of its own
    // byte-wise memmove.
    __asm__ volatile("" ::: "memory");
    Target += 64;
    Source += 64;
    Length -= 64;
  }
  if (Length != 0) {
    gExtBootServices->CopyMem(Target, (VOID *)Source, Length);
  }
}
