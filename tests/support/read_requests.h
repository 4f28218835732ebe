// The disk requests the driver makes for one file Read that finds nothing in
// the read-ahead windows, given where the file's blocks lie: a model of the
// direct read path for tests that pin request patterns.
#ifndef QUVEXT_TESTS_READ_REQUESTS_H
#define QUVEXT_TESTS_READ_REQUESTS_H

#include <cstdint>
#include <vector>

// A mapped run of a file: `count` blocks from logical block `logical` at
// physical block `physical`.
struct FileRun {
  uint64_t logical;
  uint64_t physical;
  uint64_t count;
};

// One disk request: bytes asked for at a byte offset of the volume, and the
// file bytes it delivers (fewer when it spans the map blocks between runs).
struct DataRequest {
  uint64_t offset;
  uint64_t length;
  uint64_t delivered;
  bool operator==(const DataRequest &other) const {
    return offset == other.offset && length == other.length && delivered == other.delivered;
  }
};

// Requests of a Read of `length` bytes at byte `position` (inside the file).
// `runs` are the file's mapped runs as the driver finds them (block-map runs
// physically contiguous, one per extent), sorted by logical block; anything
// between them is a hole, read as zeros without a request. One request per
// run, except that a run of at most 512 KiB that follows the run before it in
// the file and lies at most two blocks after it on disk joins that run's
// request (up to 64 runs), as far as whole blocks of it fit in what is left
// of the caller's buffer.
std::vector<DataRequest> ExpectedDataRequests(const std::vector<FileRun> &runs,
                                              uint64_t blockSize, uint64_t position,
                                              uint64_t length);

#endif
