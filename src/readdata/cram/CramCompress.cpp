#include "readdata/cram/CramCompress.h"

#include <bzlib.h>
#include <libdeflate.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "readdata/cram/CramBlocks.h"
#include "readdata/cram/Rans.h"

namespace {

// Methods in trial order, with their bits and the index of their metrics.
constexpr int kTrialOrder[6] = {GZIP_RLE, GZIP, RANS0, RANS1, BZIP2, LZMA};

// Memory the xz decoder may use: enough for every preset (9e needs 65 MiB),
// bounded so that a hostile block cannot ask for gigabytes.
constexpr uint64_t kLzmaMemLimit = 128ull << 20;

// One decompressor per thread, kept for the thread's life.
libdeflate_decompressor* threadDecompressor() {
  struct Holder {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    ~Holder() {
      if (d) libdeflate_free_decompressor(d);
    }
  };
  thread_local Holder holder;
  return holder.d;
}

char* bzip2Compress(const char* in, size_t n, size_t* outSize, int level) {
  unsigned int outLen = static_cast<unsigned int>(n + n / 100 + 601);
  char* out = static_cast<char*>(malloc(outLen));
  if (!out) return nullptr;
  int blockSize = level < 1 ? 1 : level > 9 ? 9 : level;
  if (BZ2_bzBuffToBuffCompress(out, &outLen, const_cast<char*>(in), static_cast<unsigned int>(n), blockSize, 0, 30) !=
      BZ_OK) {
    free(out);
    return nullptr;
  }
  *outSize = outLen;
  return out;
}

char* lzmaCompress(const char* in, size_t n, size_t* outSize, int level) {
  size_t bound = lzma_stream_buffer_bound(n);
  char* out = static_cast<char*>(malloc(bound));
  if (!out) return nullptr;
  size_t pos = 0;
  uint32_t preset = static_cast<uint32_t>(level < 0 ? 6 : level > 9 ? 9 : level);
  if (lzma_easy_buffer_encode(preset, LZMA_CHECK_CRC32, nullptr, reinterpret_cast<const uint8_t*>(in), n,
                              reinterpret_cast<uint8_t*>(out), &pos, bound) != LZMA_OK) {
    free(out);
    return nullptr;
  }
  *outSize = pos;
  return out;
}

char* ransCompress(const char* in, size_t n, size_t* outSize, int order) {
  if (n > 0xffffffffu) return nullptr;
  uint32_t len = 0;
  unsigned char* out = rans_compress(reinterpret_cast<const unsigned char*>(in), static_cast<uint32_t>(n), &len, order);
  if (!out) return nullptr;
  *outSize = len;
  return reinterpret_cast<char*>(out);
}

// One method on the block's raw bytes; a malloc'ed output or null. The
// deflate methods stop once their output would pass limit bytes (null
// with *over set).
char* compressWith(const cram_block* b, int method, int level, int strategy, size_t* outSize,
                   size_t limit = SIZE_MAX, bool* over = nullptr) {
  const char* in = reinterpret_cast<const char*>(b->data);
  const size_t n = static_cast<size_t>(b->uncomp_size);
  switch (method) {
    case GZIP: return cram_deflate_buffer(in, n, outSize, level, strategy, limit, over);
    case GZIP_RLE: return cram_deflate_buffer(in, n, outSize, 1, Z_RLE, limit, over);
    case BZIP2: return bzip2Compress(in, n, outSize, level);
    case LZMA: return lzmaCompress(in, n, outSize, level);
    case RANS0: return ransCompress(in, n, outSize, 0);
    case RANS1: return ransCompress(in, n, outSize, 1);
    default: return nullptr;
  }
}

// A method that failed counts as twice the raw size and a bit.
int failedTrialSize(const cram_block* b) {
  const int64_t n = 2 * static_cast<int64_t>(b->uncomp_size) + 1000;
  return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

// The output buffers are sized for the worst case; the block keeps only
// what the output needs.
void install(cram_block* b, char* data, size_t size, int method) {
  if (char* fit = static_cast<char*>(realloc(data, size ? size : 1))) data = fit;
  cram_block_release_data(b);
  b->data = reinterpret_cast<unsigned char*>(data);
  b->alloc = size;
  b->comp_size = static_cast<int32_t>(size);
  b->method = method;
}

void reportBlock(cram_fd* fd, const cram_block* b, int method) {
  if (fd && fd->verbose)
    fprintf(stderr, "Compressed block ID %d from %d to %d by method %s\n", b->content_id, b->uncomp_size,
            b->comp_size, method == GZIP_RLE ? "GZIP" : cram_method_name(method));
}

// The handicaps of a cycle's totals by trial order at a file level: the
// slower methods must win by a margin below level 7.
const double* cycleScales(int level) {
  static const double kLow[6] = {1.0, 1.04, 1.0, 1.02, 1.08, 1.10};
  static const double kMid[6] = {1.0, 1.02, 1.0, 1.01, 1.03, 1.05};
  static const double kNone[6] = {1.0, 1.0, 1.0, 1.0, 1.0, 1.0};
  return level <= 3 ? kLow : level <= 6 ? kMid : kNone;
}

// Ends a trial cycle: handicaps by level, chooses, culls losing methods.
// The chosen index in trial order, or -1.
int endTrialCycle(cram_metrics* m, int level) {
  const double* scale = level <= 6 ? cycleScales(level) : nullptr;
  if (scale)
    for (int i = 0; i < 6; ++i) m->sz[i] = static_cast<int>(m->sz[i] * scale[i]);
  int best = INT_MAX, chosen = -1;
  for (int i = 0; i < 6; ++i) {
    if (!(m->revised_method & (1 << kTrialOrder[i]))) continue;
    if (m->sz[i] < best) {
      best = m->sz[i];
      chosen = i;
    }
  }
  if (chosen < 0) return -1;
  if (kTrialOrder[chosen] == GZIP_RLE) {
    m->method = GZIP;
    m->strategy = Z_RLE;
  } else {
    m->method = kTrialOrder[chosen];
    m->strategy = Z_FILTERED;
  }
  for (int i = 0; i < 6; ++i) {
    if (i == chosen) {
      m->cnt[i] = 0;
      m->extra[i] = 0;
      continue;
    }
    if (m->sz[i] <= m->sz[chosen]) continue;
    if (++m->cnt[i] >= 4) {
      m->extra[i] += best > 0 ? static_cast<double>(m->sz[i]) / best - 1.0 : 1.0;
      if (m->extra[i] >= 0.2) m->revised_method &= ~(1 << kTrialOrder[i]);
    }
  }
  return chosen;
}

// Adds a cycle's trial sizes to the totals (see cram_metrics_end_cycle).
void addCycleSizes(cram_metrics* m, bool first, const int (*sizes)[6], int n) {
  if (!first)
    for (int& s : m->sz) s /= 2;
  for (int t = 0; t < n; ++t)
    for (int i = 0; i < 6; ++i) {
      const int64_t s = static_cast<int64_t>(m->sz[i]) + sizes[t][i];
      m->sz[i] = s > INT_MAX ? INT_MAX : static_cast<int>(s);
    }
}

}  // namespace

char* cram_deflate_buffer(const char* data, size_t size, size_t* outSize, int level, int strategy, size_t limit,
                          bool* over) {
  if (over) *over = false;
  // Each thread keeps one stream: a reset stream given the level and
  // strategy deflates exactly as a new one, without the new one's buffers
  // to allocate and clear.
  struct Stream {
    z_stream s;
    bool ready = false;
    ~Stream() {
      if (ready) deflateEnd(&s);
    }
  };
  static thread_local Stream stream;
  z_stream& s = stream.s;
  int r;
  if (!stream.ready) {
    memset(&s, 0, sizeof s);
    r = deflateInit2(&s, level, Z_DEFLATED, 15 + 16, 9, strategy);
    if (r != Z_OK) {
      fprintf(stderr, "zlib deflateInit2 error: %s\n", s.msg ? s.msg : zError(r));
      return nullptr;
    }
    stream.ready = true;
  } else if ((r = deflateReset(&s)) != Z_OK || (r = deflateParams(&s, level, strategy)) != Z_OK) {
    fprintf(stderr, "zlib deflateInit2 error: %s\n", s.msg ? s.msg : zError(r));
    deflateEnd(&s);
    stream.ready = false;
    return nullptr;
  }
  // Deflate's output does not depend on the room it is given, so a stream
  // that ends within a limited buffer holds the bytes an unlimited one
  // would. One byte above the limit tells an output of exactly limit + 1
  // bytes (over) from one that ends in the last byte.
  size_t bound = deflateBound(&s, static_cast<uLong>(size)) + 64;
  const bool limited = limit < bound - 1;
  if (limited) bound = limit + 1;
  char* out = static_cast<char*>(malloc(bound ? bound : 1));
  if (!out) return nullptr;
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  s.avail_in = static_cast<uInt>(size);
  s.next_out = reinterpret_cast<Bytef*>(out);
  s.avail_out = static_cast<uInt>(bound);
  r = deflate(&s, Z_FINISH);
  if (r != Z_STREAM_END) {
    free(out);
    if (limited && (r == Z_OK || r == Z_BUF_ERROR) && s.avail_out == 0) {
      if (over) *over = true;
      return nullptr;
    }
    fprintf(stderr, "zlib deflate error: %s\n", s.msg ? s.msg : zError(r));
    return nullptr;
  }
  *outSize = s.total_out;
  return out;
}

char* cram_inflate_buffer(const char* data, size_t size, size_t* outSize, size_t maxSize) {
  z_stream s;
  memset(&s, 0, sizeof s);
  int r = inflateInit2(&s, 15 + 32);
  if (r != Z_OK) {
    fprintf(stderr, "zlib inflateInit error: %s\n", s.msg ? s.msg : zError(r));
    return nullptr;
  }
  size_t cap = size + size / 5 + 100;
  if (cap > maxSize) cap = maxSize;
  if (cap == 0) cap = 1;
  char* out = static_cast<char*>(malloc(cap));
  if (!out) {
    inflateEnd(&s);
    return nullptr;
  }
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  s.avail_in = static_cast<uInt>(size);
  bool ok = false;
  for (;;) {
    s.next_out = reinterpret_cast<Bytef*>(out + s.total_out);
    s.avail_out = static_cast<uInt>(cap - s.total_out);
    r = inflate(&s, Z_NO_FLUSH);
    if (r == Z_STREAM_END) {
      ok = true;
      break;
    }
    if (r != Z_OK && r != Z_BUF_ERROR) {
      fprintf(stderr, "zlib inflate error: %s\n", s.msg ? s.msg : zError(r));
      break;
    }
    if (s.avail_out > 0 && s.avail_in == 0) break;  // input ended inside the stream
    if (cap >= maxSize) break;                     // more output than allowed
    size_t grow = cap;
    if (cap + grow > maxSize) grow = maxSize - cap;
    char* p = static_cast<char*>(realloc(out, cap + grow));
    if (!p) break;
    out = p;
    cap += grow;
  }
  *outSize = s.total_out;
  inflateEnd(&s);
  if (!ok) {
    free(out);
    return nullptr;
  }
  return out;
}

int cram_uncompress_block(cram_block* b) {
  if (b->uncomp_size == 0) {
    b->method = RAW;
    return 0;
  }
  if (b->method == RAW) return 0;
  if (b->method > RANS0 || b->uncomp_size < 0 || b->comp_size < 0) return -1;
  const size_t want = static_cast<size_t>(b->uncomp_size);
  char* out = nullptr;
  switch (b->method) {
    case GZIP: {
      out = static_cast<char*>(malloc(want));
      if (!out) return -1;
      size_t got = 0;
      libdeflate_decompressor* d = threadDecompressor();
      libdeflate_result r = LIBDEFLATE_BAD_DATA;
      if (d && b->comp_size >= 2 && b->data[0] == 0x1f && b->data[1] == 0x8b)
        r = libdeflate_gzip_decompress(d, b->data, static_cast<size_t>(b->comp_size), out, want, &got);
      if (r != LIBDEFLATE_SUCCESS || got != want) {
        // Not a single gzip member of exactly that size: let zlib try (zlib
        // framing, several members), still to exactly uncomp_size.
        free(out);
        size_t n = 0;
        out = cram_inflate_buffer(reinterpret_cast<const char*>(b->data), static_cast<size_t>(b->comp_size), &n,
                                  want + 1);
        if (!out || n != want) {
          free(out);
          return -1;
        }
      }
      break;
    }
    case BZIP2: {
      out = static_cast<char*>(malloc(want));
      if (!out) return -1;
      unsigned int len = static_cast<unsigned int>(want);
      int r = BZ2_bzBuffToBuffDecompress(out, &len, reinterpret_cast<char*>(b->data),
                                         static_cast<unsigned int>(b->comp_size), 0, 0);
      if (r != BZ_OK || len != want) {
        free(out);
        return -1;
      }
      break;
    }
    case LZMA: {
      out = static_cast<char*>(malloc(want));
      if (!out) return -1;
      uint64_t memlimit = kLzmaMemLimit;
      size_t inPos = 0, outPos = 0;
      lzma_ret r = lzma_stream_buffer_decode(&memlimit, 0, nullptr, b->data, &inPos, static_cast<size_t>(b->comp_size),
                                             reinterpret_cast<uint8_t*>(out), &outPos, want);
      if (r != LZMA_OK || outPos != want) {
        if (r != LZMA_OK) fprintf(stderr, "r=%d\n", static_cast<int>(r));
        free(out);
        return -1;
      }
      break;
    }
    case RANS0: {
      uint32_t len = 0;
      out = reinterpret_cast<char*>(
          rans_uncompress(b->data, static_cast<uint32_t>(b->comp_size), &len, static_cast<uint32_t>(want)));
      if (!out) return -1;
      break;
    }
    default:
      return -1;
  }
  cram_block_release_data(b);
  b->data = reinterpret_cast<unsigned char*>(out);
  b->alloc = want;
  b->method = RAW;
  return 0;
}

int cram_compress_trial(cram_block* b, int methods, int level, int sizes[6], int* shown, cram_trial_early* early) {
  if (early) *early = cram_trial_early{early->fileLevel, {}, nullptr};
  const double* scale = cycleScales(early ? early->fileLevel : 0);
  char* best = nullptr;
  size_t bestSize = 0;
  int bestIndex = -1;
  size_t lens[6] = {};
  bool over[6] = {};
  bool anyOver = false;
  // The first of the smallest outputs in trial order is kept. The deflate
  // methods come first in that order but run last, so that each may stop
  // once it can be neither the block's choice (past the smallest size of a
  // method after it, or at the size of one before it) nor, most likely, the
  // cycle's (past the smallest other size times its handicap over this
  // one's, with a little to spare). GZIP_RLE is the cheap one and runs
  // first, to bound GZIP.
  static const int kRunOrder[6] = {5, 4, 3, 2, 0, 1};
  for (int i : kRunOrder) {
    const int method = kTrialOrder[i];
    sizes[i] = 0;
    if (!(methods & (1 << method))) continue;
    size_t limit = SIZE_MAX;
    if (early && i <= 1) {
      size_t blockLimit = SIZE_MAX;
      double cycleBest = -1;
      for (int j = 0; j < 6; ++j) {
        if (j == i || !(methods & (1 << kTrialOrder[j])) || lens[j] == 0 || over[j]) continue;
        const size_t beat = j < i ? lens[j] - 1 : lens[j];
        if (beat < blockLimit) blockLimit = beat;
        const double scaled = static_cast<double>(lens[j]) * scale[j];
        if (cycleBest < 0 || scaled < cycleBest) cycleBest = scaled;
      }
      if (cycleBest >= 0) {
        const size_t cycleLimit = static_cast<size_t>(cycleBest * 1.001 / scale[i]) + 16;
        limit = std::max(blockLimit, cycleLimit);
      }
    }
    size_t n = 0;
    char* out = compressWith(b, method, level, Z_FILTERED, &n, limit, &over[i]);
    if (over[i]) {
      // Longer than limit: a lower bound, and not the block's choice.
      lens[i] = limit + 1;
      sizes[i] = limit >= static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(limit + 1);
      anyOver = true;
      continue;
    }
    if (!out) {
      sizes[i] = failedTrialSize(b);
      continue;
    }
    lens[i] = n;
    sizes[i] = n >= static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    if (n < static_cast<size_t>(INT_MAX) && (!best || n < bestSize || (n == bestSize && i < bestIndex))) {
      free(best);
      best = out;
      bestSize = n;
      bestIndex = i;
    } else {
      free(out);
    }
  }
  *shown = best ? kTrialOrder[bestIndex] : RAW;
  if (!best) {
    b->comp_size = b->uncomp_size;
    return 1;
  }
  if (anyOver) {
    // The raw bytes go to the caller instead of back to the pool, for an
    // exact size should the cycle need one; failing that, the exact sizes
    // are taken now.
    cram_block* keep = cram_new_block(b->content_type, b->content_id);
    if (keep) {
      keep->data = b->data;
      keep->alloc = b->alloc;
      keep->byte = b->byte;
      keep->uncomp_size = keep->comp_size = b->uncomp_size;
      b->data = nullptr;
      b->alloc = 0;
      early->raw = keep;
      for (int i = 0; i < 6; ++i) early->bounded[i] = over[i];
    } else {
      for (int i = 0; i < 6; ++i)
        if (over[i]) sizes[i] = cram_trial_exact_size(b, i, level);
    }
  }
  install(b, best, bestSize, bestIndex == 0 ? GZIP : kTrialOrder[bestIndex]);
  if (b->method == RANS1) b->method = RANS0;
  return 0;
}

int cram_trial_exact_size(const cram_block* raw, int index, int level) {
  size_t n = 0;
  char* out = compressWith(raw, kTrialOrder[index], level, Z_FILTERED, &n);
  if (!out) return failedTrialSize(raw);
  free(out);
  return n >= static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

int cram_compress_one(cram_block* b, int method, int strategy, int level) {
  size_t n = 0;
  char* out = nullptr;
  if (method == GZIP || method == BZIP2 || method == LZMA || method == RANS0 || method == RANS1)
    out = compressWith(b, method, level, strategy, &n);
  if (!out || n >= static_cast<size_t>(INT_MAX)) {
    free(out);
    return -1;
  }
  install(b, out, n, method == RANS1 ? RANS0 : method);
  return 0;
}

void cram_metrics_end_cycle(cram_metrics* m, bool first, const int (*sizes)[6], int n, int fileLevel) {
  addCycleSizes(m, first, sizes, n);
  m->trial = 0;
  endTrialCycle(m, fileLevel);
}

bool cram_metrics_cycle_needs_exact(const cram_metrics* m, bool first, const int (*sizes)[6],
                                    const bool (*bounded)[6], int n, int fileLevel) {
  // A bounded size only grows towards the exact one, and the handicapped
  // totals grow with it: a method that is not chosen at its bound is not
  // chosen at any larger size, and the others' sizes are exact.
  cram_metrics copy = *m;
  addCycleSizes(&copy, first, sizes, n);
  const int chosen = endTrialCycle(&copy, fileLevel);
  if (chosen < 0) return false;
  for (int t = 0; t < n; ++t)
    if (bounded[t][chosen]) return true;
  return false;
}

void cram_report_block(cram_fd* fd, const cram_block* b, int method) {
  if (method != RAW) reportBlock(fd, b, method);
}

int cram_compress_block(cram_fd* fd, cram_block* b, cram_metrics* m, int methods, int level) {
  if (b->method != RAW) return 0;
  if (methods == 0 || level == 0 || b->uncomp_size == 0) {
    b->comp_size = b->uncomp_size;
    return 0;
  }
  if (!m) {
    if (cram_compress_one(b, GZIP, Z_FILTERED, level) < 0) {
      fprintf(stderr, "Compression failed!\n");
      if (fd) fd->err |= kCramErrLib;
      return -1;
    }
    reportBlock(fd, b, GZIP);
    return 0;
  }

  if (m->trial <= 0 && --m->next_trial > 0) {
    // The chosen method alone.
    if (cram_compress_one(b, m->method, m->strategy, level) < 0) {
      fprintf(stderr, "Compression failed!\n");
      if (fd) fd->err |= kCramErrLib;
      return -1;
    }
    reportBlock(fd, b, m->method);
    return 0;
  }
  // A trial of every method of the set.
  if (m->revised_method)
    methods = m->revised_method;
  else
    m->revised_method = methods;
  if (m->next_trial == 0) {
    m->next_trial = 50;
    m->trial = 3;
    for (int& s : m->sz) s /= 2;
  }
  int sizes[6];
  int shown = RAW;
  // Every method failed: the block stays as it is, stored raw.
  cram_compress_trial(b, methods, level, sizes, &shown);
  for (int i = 0; i < 6; ++i) {
    int64_t s = static_cast<int64_t>(m->sz[i]) + sizes[i];
    m->sz[i] = s > INT_MAX ? INT_MAX : static_cast<int>(s);
  }
  --m->trial;
  if (m->trial == 0) endTrialCycle(m, fd ? fd->compression_level : level);
  if (shown != RAW) reportBlock(fd, b, shown);
  return 0;
}
