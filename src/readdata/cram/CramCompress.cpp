#include "readdata/cram/CramCompress.h"

#include <bzlib.h>
#include <libdeflate.h>
#include <lzma.h>
#include <zlib.h>

#include <climits>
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

// One method on the block's raw bytes; a malloc'ed output or null.
char* compressWith(const cram_block* b, int method, int level, int strategy, size_t* outSize) {
  const char* in = reinterpret_cast<const char*>(b->data);
  const size_t n = static_cast<size_t>(b->uncomp_size);
  switch (method) {
    case GZIP: return cram_deflate_buffer(in, n, outSize, level, strategy);
    case GZIP_RLE: return cram_deflate_buffer(in, n, outSize, 1, Z_RLE);
    case BZIP2: return bzip2Compress(in, n, outSize, level);
    case LZMA: return lzmaCompress(in, n, outSize, level);
    case RANS0: return ransCompress(in, n, outSize, 0);
    case RANS1: return ransCompress(in, n, outSize, 1);
    default: return nullptr;
  }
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

// Ends a trial cycle: handicaps by level, chooses, culls losing methods.
void endTrialCycle(cram_metrics* m, int level) {
  static const double kLow[6] = {1.0, 1.04, 1.0, 1.02, 1.08, 1.10};
  static const double kMid[6] = {1.0, 1.02, 1.0, 1.01, 1.03, 1.05};
  const double* scale = level <= 3 ? kLow : level <= 6 ? kMid : nullptr;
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
  if (chosen < 0) return;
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
}

}  // namespace

char* cram_deflate_buffer(const char* data, size_t size, size_t* outSize, int level, int strategy) {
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
  size_t bound = deflateBound(&s, static_cast<uLong>(size)) + 64;
  char* out = static_cast<char*>(malloc(bound));
  if (!out) return nullptr;
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  s.avail_in = static_cast<uInt>(size);
  s.next_out = reinterpret_cast<Bytef*>(out);
  s.avail_out = static_cast<uInt>(bound);
  r = deflate(&s, Z_FINISH);
  if (r != Z_STREAM_END) {
    fprintf(stderr, "zlib deflate error: %s\n", s.msg ? s.msg : zError(r));
    free(out);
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

int cram_compress_trial(cram_block* b, int methods, int level, int sizes[6], int* shown) {
  char* best = nullptr;
  size_t bestSize = 0;
  int bestMethod = RAW;
  for (int i = 0; i < 6; ++i) {
    sizes[i] = 0;
    const int method = kTrialOrder[i];
    if (!(methods & (1 << method))) continue;
    size_t n = 0;
    char* out = compressWith(b, method, level, Z_FILTERED, &n);
    if (!out) {
      sizes[i] = static_cast<int>(2 * static_cast<int64_t>(b->uncomp_size) + 1000 > INT_MAX
                                      ? INT_MAX
                                      : 2 * static_cast<int64_t>(b->uncomp_size) + 1000);
      continue;
    }
    sizes[i] = n >= static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    if (n < static_cast<size_t>(INT_MAX) && (!best || n < bestSize)) {
      free(best);
      best = out;
      bestSize = n;
      bestMethod = method;
    } else {
      free(out);
    }
  }
  *shown = bestMethod;
  if (!best) {
    b->comp_size = b->uncomp_size;
    return 1;
  }
  install(b, best, bestSize, bestMethod == GZIP_RLE ? GZIP : bestMethod);
  if (b->method == RANS1) b->method = RANS0;
  return 0;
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
  if (!first)
    for (int& s : m->sz) s /= 2;
  for (int t = 0; t < n; ++t)
    for (int i = 0; i < 6; ++i) {
      const int64_t s = static_cast<int64_t>(m->sz[i]) + sizes[t][i];
      m->sz[i] = s > INT_MAX ? INT_MAX : static_cast<int>(s);
    }
  m->trial = 0;
  endTrialCycle(m, fileLevel);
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
