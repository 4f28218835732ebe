// The commands that walk a tree: tree, manifest and cp. Each goes on past
// entries it cannot open or read, reports them, and returns how many there
// were; a failure at the starting path throws ToolError.
#ifndef QUVEXT_TOOLS_WALKS_H
#define QUVEXT_TOOLS_WALKS_H

#include <string>

#include "file_access.h"

// tree: the names below path, indented by level; problems on standard error.
size_t CommandTree(EFI_FILE_PROTOCOL *root, const VolumePath &path);
// manifest: 'D path', 'F path size crc32' or 'ERR path: why', sorted by path.
size_t CommandManifest(EFI_FILE_PROTOCOL *root, const VolumePath &path);
// cp: a file, or a directory and everything below it, to destination on the
// host, keeping modification times; problems on standard error.
size_t CommandCp(EFI_FILE_PROTOCOL *root, const VolumePath &path, std::string destination);

#endif
