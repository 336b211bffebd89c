#ifndef DRIVER_READDATA_CRAM_CRAMSTATS_H
#define DRIVER_READDATA_CRAM_CRAMSTATS_H

// Value counts of one data series in one container, gathered while records
// are encoded; they choose the series' codec and give it its symbol table.
// Values 0..1023 are counted in a flat array, all others in a map.
//
// Codec choice (cram_stats_encoding), from the distinct values (nvals) and
// the number of samples (ntot):
//   nvals 0 or 1      HUFFMAN (a single symbol costs no bits)
//   ntot above 256    EXTERNAL
//   nvals 200 or more BETA
//   otherwise         HUFFMAN
// One thread at a time per object.

#include <cstdint>
#include <map>

struct cram_fd;

struct cram_stats {
  int32_t freqs[1024];
  std::map<int32_t, int32_t>* h;  // values outside 0..1023; null until needed
  int32_t nsamp;                  // values added minus values deleted
  int32_t nvals;                  // distinct values, set by cram_stats_encoding
};

cram_stats* cram_stats_new();
void cram_stats_free(cram_stats* st);
void cram_stats_add(cram_stats* st, int32_t val);
// Counts val n times.
void cram_stats_add_n(cram_stats* st, int32_t val, int32_t n);
// Removes one occurrence of a value counted earlier; a value never added
// prints "Failed to remove val %d from cram_stats" and changes nothing.
void cram_stats_del(cram_stats* st, int32_t val);
// Forgets every value counted.
void cram_stats_clear(cram_stats* st);
// Adds every count of src to dst.
void cram_stats_merge(cram_stats* dst, const cram_stats* src);
// The codec kind for the series (fd supplies the verbose level, may be
// null); also stores nvals.
int cram_stats_encoding(cram_fd* fd, cram_stats* st);
// Smallest and largest value counted; false when there is none.
bool cram_stats_range(const cram_stats* st, int32_t* minVal, int32_t* maxVal);

#endif
