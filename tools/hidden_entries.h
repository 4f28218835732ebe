// Naming the directory entries that firmware cannot see (symbolic links,
// devices, pipes, sockets) or cannot read (encrypted ones), so that the tool
// can say why a name is missing or refused.
#ifndef QUVEXT_TOOLS_HIDDEN_ENTRIES_H
#define QUVEXT_TOOLS_HIDDEN_ENTRIES_H

#include <set>
#include <string>

#include "uefi_protocols.h"

// What the entry called name (bytes as stored, or differing only in the case
// of a to z) in the directory open on directory is, when the driver leaves it
// out: "symbolic link", "pipe", ... Empty when there is no such entry, or when
// the directory cannot be read.
std::string HiddenEntryKind(EFI_FILE_PROTOCOL *directory, const std::string &name);

// The names (bytes as stored) of the entries of the directory open on
// directory whose inodes are encrypted: firmware lists them but cannot open
// or read them. Empty when the directory cannot be read.
std::set<std::string> EncryptedEntries(EFI_FILE_PROTOCOL *directory);

#endif
