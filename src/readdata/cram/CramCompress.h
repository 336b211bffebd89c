#ifndef DRIVER_READDATA_CRAM_CRAMCOMPRESS_H
#define DRIVER_READDATA_CRAM_CRAMCOMPRESS_H

// Block compression: the methods of the format (gzip, bzip2, xz/LZMA,
// rANS orders 0 and 1) and the adaptive choice among them.
//
// For each data series of a container the first two blocks are compressed
// with every allowed method and the per-method sizes summed; the cheapest
// (after a small handicap for the slower methods at levels up to 6) is then
// used alone, a new trial of three blocks runs every 50 blocks, and a
// method that keeps losing by a wide margin is dropped from the series'
// set. The choice state lives in the container's metrics, so containers
// compress in parallel without locks.
//
// Method sets are bit masks (1 << method): GZIP 0x002, BZIP2 0x004, LZMA
// 0x008, RANS0 0x010, RANS1 0x400, GZIP_RLE 0x800.

#include <cstddef>
#include <cstdint>

#include "readdata/cram/CramStructs.h"

// Compresses a RAW block in place (data, method, comp_size change). Without
// metrics: gzip at level. Level 0, an empty set or an empty block leave it
// RAW with comp_size = uncomp_size. 0, or -1 with the file's error 0x01.
int cram_compress_block(cram_fd* fd, cram_block* b, cram_metrics* metrics, int methods, int level);

// The steps of cram_compress_block with metrics, for a caller that keeps
// the trial schedule itself (containers whose slices compress on several
// threads). A trial compresses with every method of the set, keeps the
// smallest output and gives each method's size in trial order (GZIP_RLE,
// GZIP, RANS0, RANS1, BZIP2, LZMA; 0 outside the set, a failure 2 x raw +
// 1000); *shown is the kept method (RAW: none, the block stays raw and the
// result is 1). cram_compress_one compresses with one method (GZIP with
// the given zlib strategy); 0 or -1. cram_metrics_end_cycle adds the sizes
// of a cycle's n trials, in call order, to the metrics' totals (halved
// first unless it is the first cycle) and makes the choice.
//
// With early, a deflate method of the trial stops once its output cannot
// be the block's choice (nor, as a rule, the cycle's), and early->bounded[i]
// is set where sizes[i] is then only a lower bound; early->raw then takes
// the block's raw bytes, for cram_trial_exact_size (the caller frees it
// with cram_free_block). Bounds decide a cycle's choice alone (see
// cram_metrics_cycle_needs_exact) only where no later cycle of the same
// metrics follows: the totals and culling carried into one would differ.
struct cram_trial_early {
  int fileLevel = 0;  // in: the level that sets the cycle's handicaps
  bool bounded[6] = {};
  cram_block* raw = nullptr;
};
int cram_compress_trial(cram_block* b, int methods, int level, int sizes[6], int* shown,
                        cram_trial_early* early = nullptr);
// The exact trial size of the method at trial-order index on raw bytes.
int cram_trial_exact_size(const cram_block* raw, int index, int level);
// Whether the choice of a cycle whose sizes are partly lower bounds could
// differ with the exact sizes (a bounded method is chosen at its bound).
bool cram_metrics_cycle_needs_exact(const cram_metrics* m, bool first, const int (*sizes)[6],
                                    const bool (*bounded)[6], int n, int fileLevel);
int cram_compress_one(cram_block* b, int method, int strategy, int level);
void cram_metrics_end_cycle(cram_metrics* m, bool first, const int (*sizes)[6], int n, int fileLevel);
// The verbose line of a compressed block (nothing unless the file is verbose).
void cram_report_block(cram_fd* fd, const cram_block* b, int method);
// Decompresses in place to exactly uncomp_size bytes; the block becomes
// RAW. 0, or -1 leaving the block as it was.
int cram_uncompress_block(cram_block* b);

// zlib deflate with gzip framing; a malloc'ed buffer or null.
// With a limit, an output that would pass limit bytes is not finished:
// null with *over set.
char* cram_deflate_buffer(const char* data, size_t size, size_t* outSize, int level, int strategy,
                          size_t limit = SIZE_MAX, bool* over = nullptr);
// zlib inflate (gzip or zlib framing); a malloc'ed buffer or null. The
// output never exceeds maxSize bytes (more is a failure).
char* cram_inflate_buffer(const char* data, size_t size, size_t* outSize, size_t maxSize);

#endif
