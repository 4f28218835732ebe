/*
 * Models the disk requests of one direct Read. It walks the byte range block by block, skips holes
 * without a request, and for a mapped run asks from the position to the run's end. It may extend
 * that request over later runs, within the limits below.
 */
#include "read_requests.h"

#include <algorithm>

namespace {

// Limits on joining: the bytes taken from one joined run, the largest on-disk gap bridged in
// blocks, and the runs in one request.
constexpr uint64_t kJoinRunMaxBytes = 512 * 1024;
constexpr uint64_t kJoinGapMaxBlocks = 2;
constexpr uint64_t kJoinMaxRuns = 64;

}  // namespace

std::vector<DataRequest> ExpectedDataRequests(const std::vector<FileRun> &runs,
                                              uint64_t blockSize, uint64_t position,
                                              uint64_t length) {
  std::vector<DataRequest> requests;
  uint64_t at = position;
  uint64_t left = length;
  while (left > 0) {
    uint64_t block = at / blockSize;
    uint64_t offset = at % blockSize;
    auto run = std::find_if(runs.begin(), runs.end(), [&](const FileRun &r) {
      return block >= r.logical && block < r.logical + r.count;
    });
    if (run == runs.end()) {
      // A hole: zeros up to the next run.
      uint64_t next = UINT64_MAX;
      for (const FileRun &r : runs) {
        if (r.logical > block) {
          next = std::min(next, r.logical * blockSize);
        }
      }
      uint64_t skip = next == UINT64_MAX ? left : std::min(left, next - at);
      at += skip;
      left -= skip;
      continue;
    }
    uint64_t inRun = block - run->logical;
    uint64_t start = (run->physical + inRun) * blockSize + offset;
    // Bytes from the position to the run's end: with block size 4096, run {0, 100, 3} and position
    // 5000, start is 101 * 4096 + 904 = 414600 and first is 8192 - 904 = 7288.
    uint64_t first = (run->count - inRun) * blockSize - offset;
    if (first >= left) {
      requests.push_back({start, left, left});
      break;
    }
    uint64_t span = first;
    uint64_t delivered = first;
    uint64_t joined = 1;
    uint64_t previousEnd = run->physical + run->count;
    for (auto next = run + 1; next != runs.end() && joined < kJoinMaxRuns && span < left; ++next) {
      const FileRun &prior = *(next - 1);
      uint64_t blocks = std::min(next->count, (left - span) / blockSize + 2);
      if (next->logical != prior.logical + prior.count || next->physical < previousEnd ||
          next->physical - previousEnd > kJoinGapMaxBlocks ||
          blocks * blockSize > kJoinRunMaxBytes) {
        break;
      }
      // Gap blocks between runs are requested but not delivered, so span grows past delivered; the
      // join stops unless at least one whole block of the buffer is left.
      uint64_t spanOffset = span + (next->physical - previousEnd) * blockSize;
      if (spanOffset >= left || left - spanOffset < blockSize) {
        break;
      }
      uint64_t bytes = std::min(blocks * blockSize, (left - spanOffset) / blockSize * blockSize);
      span = spanOffset + bytes;
      delivered += bytes;
      joined++;
      previousEnd = next->physical + next->count;
      // A run joined only in part ends the request, and the outer loop resumes from the first
      // undelivered byte.
      if (bytes < next->count * blockSize) {
        break;
      }
    }
    requests.push_back({start, span, delivered});
    at += delivered;
    left -= delivered;
  }
  return requests;
}
