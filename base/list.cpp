// The one list discipline: append at Last, unlink anywhere.
#include "base/base.h"

// Appends Link at the tail of List.
VOID ExtListAppend(EXT_LIST *List, EXT_LINK *Link) {
  Link->Next = NULL;
  Link->Prev = List->Last;
  if (List->First != NULL) {
    List->Last->Next = Link;
  } else {
    List->First = Link;
  }
  List->Count++;
  List->Last = Link;
}

// Takes Link out of List; the link's own Next and Prev are left as they were.
VOID ExtListUnlink(EXT_LIST *List, EXT_LINK *Link) {
  if (List->Last == Link) {
    List->Last = Link->Prev;
  } else {
    Link->Next->Prev = Link->Prev;
  }
  if (List->First == Link) {
    List->First = Link->Next;
  } else {
    Link->Prev->Next = Link->Next;
  }
  List->Count--;
}
