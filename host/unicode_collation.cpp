// A small Unicode Collation instance for the language "en": case folding and
// wildcard matching over the ASCII letters, other characters compared as is.
#include "firmware_state.h"

namespace host::detail {

namespace {

CHAR8 gLanguages[] = "en";

// Only A to Z and a to z are folded. Any other character, such as U+00E9, is returned unchanged.
CHAR16 Upper(CHAR16 c) { return (c >= u'a' && c <= u'z') ? CHAR16(c - u'a' + u'A') : c; }
CHAR16 Lower(CHAR16 c) { return (c >= u'A' && c <= u'Z') ? CHAR16(c - u'A' + u'a') : c; }

INTN EFIAPI StriColl(EFI_UNICODE_COLLATION_PROTOCOL *, CHAR16 *Str1, CHAR16 *Str2) {
  // Stops at the end of Str1 or at the first mismatch. If Str2 ends first, its 0 differs from
  // Str1's character. "abc" against "ABD" gives 'C' - 'D' = -1.
  while (*Str1 != 0 && Upper(*Str1) == Upper(*Str2)) {
    Str1++;
    Str2++;
  }
  return INTN(Upper(*Str1)) - INTN(Upper(*Str2));
}

// '*' matches any run, '?' one character, "[abc]" / "[a-z]" one of a set.
bool Match(const CHAR16 *s, const CHAR16 *p) {
  for (; *p != 0; p++) {
    if (*p == u'*') {
      // Backtracking: '*' first tries to match nothing, then one more subject character each time.
      // Against "a.txt", the pattern "*.txt" fails at rest "a.txt" and matches at ".txt".
      for (const CHAR16 *rest = s;; rest++) {
        if (Match(rest, p + 1)) {
          return true;
        }
        if (*rest == 0) {
          return false;
        }
      }
    }
    // Every pattern character other than '*' needs one subject character, so a subject that has
    // ended fails here.
    if (*s == 0) {
      return false;
    }
    if (*p == u'?') {
      s++;
      continue;
    }
    if (*p == u'[') {
      const CHAR16 *q = p + 1;
      bool hit = false;
      for (; *q != 0 && *q != u']'; q++) {
        // A range needs a '-' followed by a character that is neither the end nor ']'. In "[a-]",
        // the '-' is taken as a literal.
        if (q[1] == u'-' && q[2] != 0 && q[2] != u']') {
          // The character and both range ends are upper-cased first, so "[a-z]" matches 'Q'.
          hit = hit || (Upper(*s) >= Upper(q[0]) && Upper(*s) <= Upper(q[2]));
          q += 2;
        } else {
          hit = hit || Upper(*s) == Upper(*q);
        }
      }
      // A set with no closing ']' never matches.
      if (!hit || *q == 0) {
        return false;
      }
      // p is left on the ']', so the loop's p++ moves past it.
      p = q;
      s++;
      continue;
    }
    if (Upper(*s) != Upper(*p)) {
      return false;
    }
    s++;
  }
  // A match also requires that the whole subject has been used up.
  return *s == 0;
}

BOOLEAN EFIAPI MetaiMatch(EFI_UNICODE_COLLATION_PROTOCOL *, CHAR16 *String, CHAR16 *Pattern) {
  return Match(String, Pattern) ? TRUE : FALSE;
}

VOID EFIAPI StrLwr(EFI_UNICODE_COLLATION_PROTOCOL *, CHAR16 *Str) {
  for (; *Str != 0; Str++) {
    *Str = Lower(*Str);
  }
}

VOID EFIAPI StrUpr(EFI_UNICODE_COLLATION_PROTOCOL *, CHAR16 *Str) {
  for (; *Str != 0; Str++) {
    *Str = Upper(*Str);
  }
}

VOID EFIAPI FatToStr(EFI_UNICODE_COLLATION_PROTOCOL *, UINTN FatSize, CHAR8 *Fat,
                     CHAR16 *String) {
  // Copies until FatSize bytes or a NUL, widening each byte unchanged. String needs room for one
  // more character than it receives, for the terminator.
  for (UINTN i = 0; i < FatSize && Fat[i] != 0; i++) {
    *String++ = CHAR16(UINT8(Fat[i]));
  }
  *String = 0;
}

// Upper-cases into at most FatSize characters, dropping '.' and ' ' and
// turning anything outside printable ASCII into '_'. TRUE when lossy.
BOOLEAN EFIAPI StrToFat(EFI_UNICODE_COLLATION_PROTOCOL *, CHAR16 *String, UINTN FatSize,
                        CHAR8 *Fat) {
  BOOLEAN lossy = FALSE;
  UINTN n = 0;
  // The loop stops once FatSize characters are written. Characters beyond that are dropped without
  // setting lossy, and Fat gets no terminator.
  for (; *String != 0 && n < FatSize; String++) {
    if (*String == u'.' || *String == u' ') {
      continue;
    }
    CHAR16 c = Upper(*String);
    // The test comes after upper-casing, so for example U+00E9 becomes '_' and marks the result
    // lossy.
    if (c < 0x20 || c > 0x7E) {
      c = u'_';
      lossy = TRUE;
    }
    Fat[n++] = CHAR8(c);
  }
  return lossy;
}

}  // namespace

void InitUnicodeCollation(EFI_UNICODE_COLLATION_PROTOCOL *protocol) {
  protocol->StriColl = StriColl;
  protocol->MetaiMatch = MetaiMatch;
  protocol->StrLwr = StrLwr;
  protocol->StrUpr = StrUpr;
  protocol->FatToStr = FatToStr;
  protocol->StrToFat = StrToFat;
  // The languages string points at the static "en", which lasts for the whole program.
  protocol->SupportedLanguages = gLanguages;
}

}  // namespace host::detail
