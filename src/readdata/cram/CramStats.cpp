/*
 * Counts 32-bit values and picks a codec kind from the counts. Adding, deleting and merging split
 * values the same way, an array slot for 0..1023 and a map entry otherwise, and the range and
 * codec functions walk both parts. A zero in the array means absent, while a map entry stands for
 * a present value whatever its count.
 */
#include "readdata/cram/CramStats.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "readdata/cram/CramFormat.h"
#include "readdata/cram/CramStructs.h"

cram_stats* cram_stats_new() {
  cram_stats* st = new (std::nothrow) cram_stats;
  if (!st) return nullptr;
  // new without parentheses leaves these plain members unset, so they are filled in here.
  memset(st->freqs, 0, sizeof(st->freqs));
  st->h = nullptr;
  st->nsamp = 0;
  st->nvals = 0;
  return st;
}

void cram_stats_free(cram_stats* st) {
  if (!st) return;
  delete st->h;
  delete st;
}

void cram_stats_add(cram_stats* st, int32_t val) {
  ++st->nsamp;
  if (val >= 0 && val < 1024) {
    ++st->freqs[val];
    return;
  }
  if (!st->h) st->h = new std::map<int32_t, int32_t>();
  ++(*st->h)[val];
}

void cram_stats_add_n(cram_stats* st, int32_t val, int32_t n) {
  if (n <= 0) return;
  st->nsamp += n;
  if (val >= 0 && val < 1024) {
    st->freqs[val] += n;
    return;
  }
  if (!st->h) st->h = new std::map<int32_t, int32_t>();
  (*st->h)[val] += n;
}

void cram_stats_del(cram_stats* st, int32_t val) {
  if (val >= 0 && val < 1024) {
    if (st->freqs[val] > 0) {
      --st->freqs[val];
      --st->nsamp;
      return;
    }
  } else if (st->h) {
    auto it = st->h->find(val);
    if (it != st->h->end()) {
      --st->nsamp;
      // An entry left at zero would still pass for a distinct value in cram_stats_encoding, which
      // tests only the array's counts for zero.
      if (--it->second <= 0) st->h->erase(it);
      return;
    }
  }
  fprintf(stderr, "Failed to remove val %d from cram_stats\n", val);
}

void cram_stats_clear(cram_stats* st) {
  memset(st->freqs, 0, sizeof(st->freqs));
  if (st->h) st->h->clear();
  st->nsamp = 0;
  st->nvals = 0;
}

void cram_stats_merge(cram_stats* dst, const cram_stats* src) {
  for (int i = 0; i < 1024; ++i) dst->freqs[i] += src->freqs[i];
  if (src->h && !src->h->empty()) {
    if (!dst->h) dst->h = new std::map<int32_t, int32_t>();
    for (const auto& kv : *src->h) (*dst->h)[kv.first] += kv.second;
  }
  dst->nsamp += src->nsamp;
}

bool cram_stats_range(const cram_stats* st, int32_t* minVal, int32_t* maxVal) {
  bool any = false;
  for (int i = 0; i < 1024; ++i) {
    if (!st->freqs[i]) continue;
    if (!any) *minVal = i;
    *maxVal = i;
    any = true;
  }
  // Keys here may lie on both sides of the array's: with -1, 5 and 2000 counted, the loop above
  // gives 5..5 and this one widens it to -1..2000.
  if (st->h) {
    for (const auto& kv : *st->h) {
      if (!any || kv.first < *minVal) *minVal = kv.first;
      if (!any || kv.first > *maxVal) *maxVal = kv.first;
      any = true;
    }
  }
  return any;
}

int cram_stats_encoding(cram_fd* fd, cram_stats* st) {
  int64_t nvals = 0, ntot = 0;
  for (int i = 0; i < 1024; ++i) {
    if (!st->freqs[i]) continue;
    ++nvals;
    ntot += st->freqs[i];
  }
  if (st->h) {
    for (const auto& kv : *st->h) {
      ++nvals;
      ntot += kv.second;
    }
  }
  st->nvals = static_cast<int32_t>(nvals);
  if (nvals <= 1) return CRAM_CODEC_HUFFMAN;
  if (fd && fd->verbose >= 2) {
    int32_t lo = 0, hi = 0;
    cram_stats_range(st, &lo, &hi);
    fprintf(stderr, "Range = %d..%d, nvals=%d, ntot=%d\n", lo, hi, static_cast<int>(nvals), static_cast<int>(ntot));
  }
  // The sample count is tested first: 300 samples of 250 distinct values give EXTERNAL, 240 of 200
  // distinct values BETA, and 240 of 199 HUFFMAN.
  if (ntot > 256) return CRAM_CODEC_EXTERNAL;
  if (nvals > 199) return CRAM_CODEC_BETA;
  return CRAM_CODEC_HUFFMAN;
}
