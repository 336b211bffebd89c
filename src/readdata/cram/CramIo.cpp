/*
 * Reads and writes a CRAM file through the one stream a cram_fd holds, building up from ITF8 and
 * LTF8 integers to blocks, slice headers, slices and containers. Opening for reading takes the
 * file definition and the SAM header first, because the version found there decides the layout of
 * everything after them. cram_read_container then sets ctr_left, the byte budget that
 * cram_read_block draws on until the next container or seek. Failures come back as null, false or
 * a negative number, with details mostly left as bits in fd->err, which cram_read_container clears
 * at its start. On the writing side the header goes out first, containers follow whole or in two
 * steps (slice data to one stream, then copied behind the finished headers), and cram_close
 * flushes what is pending and adds the end-of-file container.
 */
#include "readdata/cram/CramIo.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "readdata/cram/CramBlocks.h"
#include "readdata/cram/CramDecode.h"
#include "readdata/cram/CramCompress.h"
#include "readdata/cram/CramEncode.h"
#include "readdata/cram/CramRefProvision.h"
#include "readdata/cram/CramSliceCache.h"
#include "readdata/cram/CramStream.h"
#include "readdata/cram/SamHeaderDict.h"
#include "readdata/io/Crc32.h"

namespace {

// Largest SAM header text accepted from a file.
constexpr int64_t kMaxHeaderText = 256ll << 20;
// Data is read in pieces of at most this size, so that a size read from a
// damaged file costs memory only as far as the file really has bytes.
constexpr size_t kReadPiece = 16u << 20;

// Reads exactly n bytes; false on a short read or an error.
bool readFully(cram_fd* fd, void* buf, size_t n) {
  // The stream may hand over fewer bytes than asked for, hence the loop. No error bit is set here:
  // the caller decides whether a short read is an error or simply the end of the file.
  unsigned char* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    int64_t r = cram_stream_read(p, 1, n, fd->fp);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Unlike readFully this records the failure itself, in err and err_no, so callers only pass the
// result on. With n 0 it succeeds without looking at buf, which lets an empty block with null data
// be written.
bool writeFully(cram_fd* fd, const void* buf, size_t n) {
  if (n == 0) return true;
  const unsigned char* p = static_cast<const unsigned char*>(buf);
  while (n > 0) {
    int64_t r = cram_stream_write(p, 1, n, fd->fp);
    if (r <= 0) {
      fd->err |= kCramErrIo;
      fd->err_no = errno;
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// A malloc'ed buffer of n bytes read from the stream, grown as the bytes
// arrive; null on a short read (kCramErrIo) or no memory (kCramErrMemory).
unsigned char* readData(cram_fd* fd, size_t n) {
  // The first allocation is at most one piece, and later ones double up to n. For n of 40 MiB the
  // capacities are 16, 32 and 40 MiB, each reached only after the previous one was filled from the
  // file. For n 0 one byte is allocated, so that null still means failure.
  size_t cap = n < kReadPiece ? n : kReadPiece;
  unsigned char* data = static_cast<unsigned char*>(malloc(cap ? cap : 1));
  if (!data) {
    fd->err |= kCramErrMemory;
    return nullptr;
  }
  size_t have = 0;
  while (have < n) {
    // False on the first pass, when have is 0 and cap is not. Each pass ends with have equal to
    // cap, so every later pass grows the buffer before it reads.
    if (have == cap) {
      size_t next = cap * 2 < n ? cap * 2 : n;
      unsigned char* p = static_cast<unsigned char*>(realloc(data, next));
      if (!p) {
        free(data);
        fd->err |= kCramErrMemory;
        return nullptr;
      }
      data = p;
      cap = next;
    }
    if (!readFully(fd, data + have, cap - have)) {
      free(data);
      fd->err |= kCramErrIo;
      return nullptr;
    }
    have = cap;
  }
  return data;
}

// Counts bytes taken from the open container, so that no block reads past
// its container's length. False when n more bytes do not fit.
bool takeFromContainer(cram_fd* fd, int64_t n) {
  // A negative ctr_left means that no container is open, as after cram_seek or once the SAM header
  // is read; blocks are then not counted.
  if (fd->ctr_left < 0) return true;
  if (n > fd->ctr_left) return false;
  fd->ctr_left -= n;
  return true;
}

// Fills the lookup tables for bases, flags and substitutions. The flag tables depend on the
// version, so this must run again whenever fd->version changes, as CRAM_OPT_VERSION does. In L1
// the letters ACGT become 0 to 3 and everything else 4; L2 also knows N as 4 and gives 5 to the
// rest. Both accept lower case.
void buildTables(cram_fd* fd) {
  for (int i = 0; i < 256; ++i) fd->L1[i] = 4, fd->L2[i] = 5;
  const char* bases = "ACGTN";
  for (int i = 0; i < 5; ++i) {
    const unsigned char u = static_cast<unsigned char>(bases[i]);
    const unsigned char l = static_cast<unsigned char>(u | 0x20);
    if (i < 4) fd->L1[u] = fd->L1[l] = static_cast<unsigned char>(i);
    fd->L2[u] = fd->L2[l] = static_cast<unsigned char>(i);
  }
  if (cram_major(fd->version) == 1) {
    // Version 1 numbers its nine flag bits the other way round.
    static const int kMap[9][2] = {{0x100, 0x1},  {0x80, 0x2},  {0x40, 0x4},  {0x20, 0x10}, {0x10, 0x40},
                                   {0x08, 0x80},  {0x04, 0x100}, {0x02, 0x200}, {0x01, 0x400}};
    for (int i = 0; i < 0x1000; ++i) fd->bam_flag_swap[i] = fd->cram_flag_swap[i] = 0;
    // cram_flag_swap turns stored flags into BAM flags and bam_flag_swap goes the other way.
    // Stored 0x180, for example, has bits 0x100 and 0x80 and becomes 0x1 | 0x2 = 0x3. BAM bits
    // without an entry in kMap, such as 0x8 and 0x20, are dropped on the way into version 1.
    for (int i = 0; i < 0x200; ++i) {
      int g = 0;
      for (const auto& m : kMap)
        if (i & m[0]) g |= m[1];
      fd->cram_flag_swap[i] = static_cast<uint16_t>(g);
    }
    for (int i = 0; i < 0x1000; ++i) {
      int c = 0;
      for (const auto& m : kMap)
        if (i & m[1]) c |= m[0];
      fd->bam_flag_swap[i] = static_cast<uint16_t>(c);
    }
  } else {
    for (int i = 0; i < 0x1000; ++i) fd->bam_flag_swap[i] = fd->cram_flag_swap[i] = static_cast<uint16_t>(i);
  }
  // Rows and columns are letters masked with 0x1f, which folds case: A is 1, C 3, G 7, N 14, T 20.
  // The general fill must come first, since the loop below overwrites the rows of the five bases.
  // There a code is the position in kSubs: row A holds "CGTN", so column T gets 2.
  memset(fd->cram_sub_matrix, 4, sizeof fd->cram_sub_matrix);
  for (int r = 0; r < 32; ++r)
    for (int i = 0; i < 5; ++i) fd->cram_sub_matrix[r][bases[i] & 0x1f] = static_cast<unsigned char>(i);
  static const char* const kSubs[5] = {"CGTN", "AGTN", "ACTN", "ACGN", "ACGT"};
  for (int i = 0; i < 5; ++i) {
    const int r = bases[i] & 0x1f;
    for (int c = 0; c < 20; ++c) fd->cram_sub_matrix[r][c] = 3;
    for (int k = 0; k < 4; ++k) fd->cram_sub_matrix[r][kSubs[i][k] & 0x1f] = static_cast<unsigned char>(k);
  }
}

void rebuildRefList(cram_fd* fd) { fd->ref_list = cram_ref_list_of(fd->header); }

const char* baseName(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Re-encodes a container header in the shortest forms; the bytes its CRC32
// covers (version 3) and what the writer writes.
int encodeContainerHeader(const cram_container* c, int version, unsigned char* buf) {
  // The buffer must hold the worst case, since nothing is checked here. Version 3 needs at most 4
  // bytes of length, six ITF8 of 5 and two LTF8 of 9, together 52, plus 5 for each landmark.
  unsigned char* cp = buf;
  const int major = cram_major(version);
  if (major == 1) {
    cp += itf8_put(cp, c->length);
  } else {
    const uint32_t u = static_cast<uint32_t>(c->length);
    for (int i = 0; i < 4; ++i) *cp++ = static_cast<unsigned char>(u >> (8 * i));
  }
  // A multi-reference container has no single start or span, so zeros are written whatever the
  // fields hold.
  const bool multi = c->ref_seq_id == kCramRefMulti;
  cp += itf8_put(cp, c->ref_seq_id);
  cp += itf8_put(cp, multi ? 0 : c->ref_seq_start);
  cp += itf8_put(cp, multi ? 0 : c->ref_seq_span);
  cp += itf8_put(cp, c->num_records);
  if (major == 2) {
    cp += itf8_put(cp, static_cast<int32_t>(c->record_counter));
    cp += ltf8_put(cp, c->num_bases);
  } else if (major >= 3) {
    cp += ltf8_put(cp, c->record_counter);
    cp += ltf8_put(cp, c->num_bases);
  }
  cp += itf8_put(cp, c->num_blocks);
  cp += itf8_put(cp, c->num_landmarks);
  for (int32_t l : c->landmark) cp += itf8_put(cp, l);
  return static_cast<int>(cp - buf);
}

// Block header bytes (method, content type, three ITF8 sizes).
int encodeBlockHeader(const cram_block* b, unsigned char* buf) {
  // At most 2 + 3 * 5 = 17 bytes, the size of the buffer cram_write_block passes in.
  unsigned char* cp = buf;
  *cp++ = static_cast<unsigned char>(b->method);
  *cp++ = static_cast<unsigned char>(b->content_type);
  cp += itf8_put(cp, b->content_id);
  cp += itf8_put(cp, b->comp_size);
  cp += itf8_put(cp, b->uncomp_size);
  return static_cast<int>(cp - buf);
}

// Reads an ITF8 or LTF8 and appends the bytes as read to a CRC buffer
// (writers need not have used the shortest form, and the CRC covers what
// they wrote).
bool readVarInto(cram_fd* fd, bool ltf8, int64_t* v, unsigned char* crcBuf, int* crcLen, int crcCap) {
  // End of stream before the first byte returns false without an error bit; a value cut off after
  // its first byte sets kCramErrIo.
  int c = cram_stream_getc(fd->fp);
  if (c < 0) return false;
  int extra = 0;
  // The first byte tells how many bytes follow. LTF8 counts its leading one bits, up to 8: 0xC1
  // starts with two, so two bytes follow. ITF8 does the same with at most 4, looked up by the
  // upper four bits: 0xE5 gives kExtra[14] = 3.
  if (ltf8) {
    while (extra < 8 && (c & (0x80 >> extra))) ++extra;
  } else {
    static const int kExtra[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 3, 4};
    extra = kExtra[c >> 4];
  }
  unsigned char buf[9];
  buf[0] = static_cast<unsigned char>(c);
  if (extra && !readFully(fd, buf + 1, static_cast<size_t>(extra))) {
    fd->err |= kCramErrIo;
    return false;
  }
  // A null crcBuf means that the layout has no checksum to gather for. The callers' buffers take
  // the longest encodings: a block header, for example, starts at 2 and adds at most three times
  // 5, which just fills its 17 bytes.
  if (crcBuf && *crcLen + 1 + extra <= crcCap) {
    memcpy(crcBuf + *crcLen, buf, static_cast<size_t>(1 + extra));
    *crcLen += 1 + extra;
  }
  if (ltf8) return ltf8_get(buf, buf + 1 + extra, v) > 0;
  int32_t v32 = 0;
  if (itf8_get(buf, buf + 1 + extra, &v32) == 0) return false;
  *v = v32;
  return true;
}

// The value was decoded as 32 bits and only widened by readVarInto, so narrowing it again loses
// nothing.
bool readItf8Into(cram_fd* fd, int32_t* v, unsigned char* crcBuf, int* crcLen, int crcCap) {
  int64_t x = 0;
  if (!readVarInto(fd, false, &x, crcBuf, crcLen, crcCap)) return false;
  *v = static_cast<int32_t>(x);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Integers on the stream

int cram_read_itf8(cram_fd* fd, int32_t* v) {
  // Returns the number of bytes used, or -1. When not even the first byte is there, no error bit
  // is set; cram_read_container relies on that to tell the end of a version 1 file from a length
  // that is cut off.
  int c = cram_stream_getc(fd->fp);
  if (c < 0) return -1;
  static const int kExtra[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 3, 4};
  const int extra = kExtra[c >> 4];
  unsigned char rest[4];
  if (extra && !readFully(fd, rest, static_cast<size_t>(extra))) {
    fd->err |= kCramErrIo;
    return -1;
  }
  unsigned char buf[5];
  buf[0] = static_cast<unsigned char>(c);
  memcpy(buf + 1, rest, static_cast<size_t>(extra));
  return itf8_get(buf, buf + 1 + extra, v);
}

int cram_read_ltf8(cram_fd* fd, int64_t* v) {
  int c = cram_stream_getc(fd->fp);
  if (c < 0) return -1;
  int extra = 0;
  while (extra < 8 && (c & (0x80 >> extra))) ++extra;
  unsigned char buf[9];
  buf[0] = static_cast<unsigned char>(c);
  if (extra && !readFully(fd, buf + 1, static_cast<size_t>(extra))) {
    fd->err |= kCramErrIo;
    return -1;
  }
  return ltf8_get(buf, buf + 1 + extra, v);
}

// Little-endian, so the bytes 0F 00 00 00 give 15. The casts to unsigned matter: a byte of 0x80 or
// more shifted by 24 as a plain int would not fit its sign.
int cram_read_int32(cram_fd* fd, int32_t* v) {
  unsigned char b[4];
  if (!readFully(fd, b, 4)) return -1;
  *v = static_cast<int32_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                            static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24);
  return 4;
}

int cram_write_itf8(cram_fd* fd, int32_t v) {
  unsigned char b[5];
  int n = itf8_put(b, v);
  return writeFully(fd, b, static_cast<size_t>(n)) ? 0 : -1;
}

// Success is 4 here, the bytes written, but 0 in cram_write_itf8, so callers must test for a
// negative result and not for a nonzero one.
int cram_write_int32(cram_fd* fd, int32_t v) {
  unsigned char b[4];
  const uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(u >> (8 * i));
  return writeFully(fd, b, 4) ? 4 : -1;
}

// ---------------------------------------------------------------------------
// Opening and closing

cram_fd* cram_open(const char* path, const char* mode) {
  // Only the first letter of mode chooses the direction. A following b or c opens the stream as
  // binary, so "rc" becomes "rb"; the path "-" stands for descriptor 0 when reading and 1 when
  // writing.
  if (!path || !mode || (mode[0] != 'r' && mode[0] != 'w')) return nullptr;
  char streamMode[3] = {mode[0], 0, 0};
  if (mode[1] == 'b' || mode[1] == 'c') streamMode[1] = 'b';
  IOHandle* fp = strcmp(path, "-") == 0 ? cram_stream_fdopen(mode[0] == 'r' ? 0 : 1, streamMode)
                                        : cram_stream_open(path, streamMode);
  if (!fp) return nullptr;
  cram_fd* fd = cram_dopen(fp, path, mode);
  // cram_dopen leaves the stream open when it fails, so it is closed here. errno is kept across
  // the close, which could replace the reason for the failure.
  if (!fd) {
    int saved = errno;
    cram_stream_close(fp);
    errno = saved;
  }
  return fd;
}

// Takes over fp only on success; after null it still belongs to the caller. path and mode must not
// be null, even for a stream without a real path, because both are read directly.
cram_fd* cram_dopen(IOHandle* fp, const char* path, const char* mode) {
  cram_fd* fd = new (std::nothrow) cram_fd();
  if (!fd) return nullptr;
  fd->compression_level = 5;
  // The first digit anywhere in mode is the compression level: "wc7" gives 7, and a mode without
  // digits keeps 5.
  for (const char* m = mode; *m; ++m)
    if (*m >= '0' && *m <= '9') {
      fd->compression_level = *m - '0';
      break;
    }
  fd->fp = fp;
  fd->mode = mode[0];
  fd->file_name = path;
  fd->ctr_left = -1;
  fd->first_base = fd->last_base = -1;
  fd->eof = 1;
  fd->decode_md = 1;
  fd->seqs_per_slice = 10000;
  fd->slices_per_container = 1;
  fd->required_fields = 0xffffffffu;
  fd->range = cram_range{-2, 0, 0};
  fd->multi_seq_per_slice = -1;
  if (fd->mode == 'r') {
    if (cram_read_file_def(fd) < 0) {
      delete fd;
      return nullptr;
    }
    // Major * 256 + minor lets versions be compared as plain integers: 2.1 is 513 and 3.0 is 768.
    fd->version = fd->file_def[4] * 256 + fd->file_def[5];
    fd->header = cram_read_sam_header(fd);
    if (!fd->header) {
      delete fd;
      return nullptr;
    }
  } else {
    // The two version bytes stay open here, since CRAM_OPT_VERSION may still change the version;
    // cram_write_file_def fills them in when the definition is written.
    memcpy(fd->file_def, "CRAM", 4);
    // The file id names the file, never the directory it was written in.
    const char* base = baseName(path);
    // The field has a fixed size: strncpy pads a short name with zeros and cuts a long one, which
    // then has no terminating zero. It must not be read as a C string.
    strncpy(reinterpret_cast<char*>(fd->file_def + 6), base, kCramFileIdSize);
    fd->version = kCramVersion21;
  }
  buildTables(fd);
  fd->prefix = baseName(path);
  fd->use_rans = fd->version >= kCramVersion30;
  fd->shared_lock = cram_shared_lock_get();
  rebuildRefList(fd);
  // Set again after the header, because cram_read_container changes eof while it reads the
  // container the header lies in.
  fd->eof = fd->mode == 'r' ? 0 : 1;
  return fd;
}

// Releases everything and deletes fd even when it returns -1, so fd must not be used again
// whatever the result. An early failure is kept in result and the remaining steps still run.
// Flushing comes first, since it needs the stream, the header and the open container that are
// given up further down.
int cram_close(cram_fd* fd) {
  if (!fd) return -1;
  int result = 0;
  if (fd->mode == 'w') {
    if (cram_flush(fd) < 0) result = -1;
    // After a failed container no end-of-file container is written, so the
    // file never looks complete.
    if (result == 0 && !fd->data_only) {
      // A writer closed before its header was written has no file definition yet; it is added here
      // so that it precedes the end-of-file container.
      if (!fd->file_def_written && cram_write_file_def(fd) < 0) result = -1;
      if (result == 0) {
        // The end-of-file container exists from version 2.1 on.
        if (cram_major(fd->version) >= 3) {
          if (!writeFully(fd, kCramEof3, sizeof kCramEof3)) result = -1;
        } else if (fd->version >= kCramVersion21 && !writeFully(fd, kCramEof2, sizeof kCramEof2)) {
          result = -1;
        }
      }
    }
  }
  cram_read_ahead_free(fd);
  cram_share_slices(fd, nullptr);
  cram_shared_lock_put(fd->shared_lock);
  if (cram_stream_close(fd->fp) != 0) result = -1;
  if (fd->header) sam_header_dict_release(fd->header);
  cram_free_container(fd->ctr);
  // A clone adds its counts to its parent's and prints nothing, so the parent's counters must
  // outlive it. The mutex is shared by all closing clones and is never destroyed, so a clone
  // closing late during program exit can still lock it.
  if (fd->parent_counters) {
    // Clones close on their own threads.
    static std::mutex* parentLock = new std::mutex();
    std::lock_guard<std::mutex> lock(*parentLock);
    for (int i = 0; i < 6; ++i) fd->parent_counters[i] += fd->counters[i];
  } else if (fd->mode == 'r') {
    const char* env = getenv("cram_dumpstat");
    if (env && strtol(env, nullptr, 10) != 0)
      fprintf(stderr,
              "cram stat: total %ld/%ld/%ld containers/slices/rewind_slices %ld/%ld/%ld reads/skipped/dropped %s\n",
              static_cast<long>(fd->counters[3]), static_cast<long>(fd->counters[4]),
              static_cast<long>(fd->counters[5]), static_cast<long>(fd->counters[0]),
              static_cast<long>(fd->counters[1]), static_cast<long>(fd->counters[2]), fd->file_name.c_str());
  }
  delete fd;
  return result;
}

int cram_set_option(cram_fd* fd, int opt, ...) {
  va_list args;
  va_start(args, opt);
  int r = cram_set_voption(fd, opt, args);
  va_end(args);
  return r;
}

// The argument after opt is taken unchecked with the type its case names: int for most options, a
// C string for the prefix and the version, pointers for the range and the shared reference.
// Passing another type is undefined behaviour. Values are stored without a range check, except for
// the version.
int cram_set_voption(cram_fd* fd, int opt, va_list args) {
  if (!fd) return -1;
  switch (opt) {
    case CRAM_OPT_DECODE_MD: fd->decode_md = va_arg(args, int); return 0;
    case CRAM_OPT_PREFIX: {
      const char* p = va_arg(args, const char*);
      if (!p) return -1;
      fd->prefix = p;
      return 0;
    }
    case CRAM_OPT_VERBOSITY: fd->verbose = va_arg(args, int); return 0;
    case CRAM_OPT_SEQS_PER_SLICE: fd->seqs_per_slice = va_arg(args, int); return 0;
    case CRAM_OPT_SLICES_PER_CONTAINER: fd->slices_per_container = va_arg(args, int); return 0;
    case CRAM_OPT_RANGE: {
      const cram_range* r = va_arg(args, const cram_range*);
      if (!r) return -1;
      cram_set_range(fd, *r);
      // Without a hook the range is only stored, the stream stays where it is and 0 is returned.
      return cram_seek_range_hook ? cram_seek_range_hook(fd, r) : 0;
    }
    case CRAM_OPT_VERSION: {
      const char* s = va_arg(args, const char*);
      int major = 0, minor = 0;
      char tail = 0;
      // The extra %c catches trailing characters: "3.0" converts two items and passes, "3.0x"
      // converts three and "3" one, and both are refused.
      if (!s || sscanf(s, "%d.%d%c", &major, &minor, &tail) != 2) {
        fprintf(stderr, "Malformed version string %s\n", s ? s : "(null)");
        return -1;
      }
      const int v = major * 256 + minor;
      if (v != kCramVersion10 && v != kCramVersion20 && v != kCramVersion21 && v != kCramVersion30) {
        fprintf(stderr, "Unknown version string; use 1.0, 2.0, 2.1 or 3.0\n");
        return -1;
      }
      fd->version = v;
      if (v == kCramVersion30) fd->use_rans = 1;
      // The flag tables were filled for the previous version, and version 1 numbers its flags
      // differently.
      buildTables(fd);
      return 0;
    }
    case CRAM_OPT_EMBED_REF: fd->embed_ref = va_arg(args, int); return 0;
    case CRAM_OPT_IGNORE_MD5: fd->ignore_md5 = va_arg(args, int); return 0;
    case CRAM_OPT_MULTI_SEQ_PER_SLICE: fd->multi_seq_per_slice = va_arg(args, int); return 0;
    case CRAM_OPT_NO_REF: fd->no_ref = va_arg(args, int); return 0;
    case CRAM_OPT_USE_BZIP2: fd->use_bzip2 = va_arg(args, int); return 0;
    case CRAM_OPT_SHARED_REF:
      fd->shared_ref = 1;
      // Only the pointer is kept. cram_close does not release it, so the provider stays the
      // caller's and must remain valid while fd uses it.
      fd->refs = va_arg(args, CramRef*);
      return 0;
    case CRAM_OPT_USE_LZMA: fd->use_lzma = va_arg(args, int); return 0;
    case CRAM_OPT_USE_RANS: fd->use_rans = va_arg(args, int); return 0;
    case CRAM_OPT_REQUIRED_FIELDS: fd->required_fields = static_cast<uint32_t>(va_arg(args, int)); return 0;
    case CRAM_OPT_IGNORE_CRC32: fd->ignore_crc32 = va_arg(args, int); return 0;
    case CRAM_OPT_COMPRESSION_LEVEL: fd->compression_level = va_arg(args, int); return 0;
    default:
      fprintf(stderr, "Unknown CRAM option code %d\n", opt);
      return -1;
  }
}

// Entries keep the header's order, so that the index in the list is the reference id cram_get_ref
// looks up. A reference without a name gets an empty one instead of being left out, which would
// shift every id after it.
cram_ref_list cram_ref_list_of(const sam_header_dict* header) {
  if (!header) return cram_ref_list();
  std::vector<cram_ref_entry> refs;
  const int32_t n = sam_header_dict_ref_count(header);
  refs.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    const sam_header_dict_ref* r = sam_header_dict_ref_at(header, i);
    refs.push_back(cram_ref_entry{r->name ? r->name : "", r->len});
  }
  return cram_ref_list(std::move(refs));
}

// fd takes over header even when -1 is returned, so the caller must not release it afterwards.
int cram_set_header(cram_fd* fd, sam_header_dict* header) {
  if (!fd) return -1;
  try {
    return cram_set_header(fd, header, cram_ref_list_of(header));
  } catch (const std::bad_alloc&) {
    // Only building the list can have thrown by then, with fd still unchanged, so the exchange of
    // headers is done here. The list is cleared because its entries describe the previous header.
    if (fd->header && fd->header != header) sam_header_dict_release(fd->header);
    fd->header = header;
    fd->ref_list.clear();
    fd->err |= kCramErrMemory;
    return -1;
  }
}

// Header and list are both in place even when the result is -1, which here says only that the list
// is not fully named. Passing the header fd already has is allowed: it is not released and just
// gets a new list.
int cram_set_header(cram_fd* fd, sam_header_dict* header, cram_ref_list refs) {
  if (!fd) return -1;
  if (fd->header && fd->header != header) sam_header_dict_release(fd->header);
  fd->header = header;
  fd->ref_list = std::move(refs);
  return fd->ref_list.named() ? 0 : -1;
}

// 0 while there may be more to read, 1 after a proper end, 2 when the file stopped short or a
// container header was damaged.
int cram_eof(cram_fd* fd) { return fd->eof; }

void cram_set_range(cram_fd* fd, const cram_range& range) {
  fd->range = range;
  fd->range_ended = 0;
  cram_read_ahead_range_changed(fd);
}

// The slots are, in order, reads, skipped, dropped, containers, slices and rewound slices, as
// cram_close prints them. A counter outside 0 to 5 is ignored.
void cram_stat_add(cram_fd* fd, int counter, int64_t amount) {
  if (counter >= 0 && counter < 6) fd->counters[counter] += amount;
}

int (*cram_seek_range_hook)(cram_fd* fd, const cram_range* range) = nullptr;

// ---------------------------------------------------------------------------
// File definition and SAM header

namespace {
// Kept outside the cram_fd because cram_dopen deletes that object when the version is refused. It
// is per thread and reset by each cram_read_file_def, so it must be asked for on the thread that
// opened the file, before that thread opens another.
thread_local int refusedVersion = 0;
}  // namespace

int cram_refused_version() { return refusedVersion; }

int cram_read_file_def(cram_fd* fd) {
  refusedVersion = 0;
  if (!readFully(fd, fd->file_def, kCramFileDefSize)) {
    fd->err |= kCramErrIo;
    return -1;
  }
  if (memcmp(fd->file_def, "CRAM", 4) != 0) {
    fd->err |= kCramErrHeader;
    return -1;
  }
  // Compared as one number, so 3.1 (769) is refused for being above 3.0 (768).
  const int version = fd->file_def[4] * 256 + fd->file_def[5];
  if (version > kCramVersion30) {
    // A later version may lay out even its header differently: refused
    // before anything else is read.
    refusedVersion = version;
    fd->err |= kCramErrHeader;
    return -1;
  }
  if (fd->file_def[4] < 1) {
    fprintf(stderr, "CRAM version number mismatch\nExpected 1.x, 2.x or 3.x, got %d.%d\n", fd->file_def[4],
            fd->file_def[5]);
    fd->err |= kCramErrHeader;
    return -1;
  }
  fd->first_container += kCramFileDefSize;
  fd->last_slice = 0;
  fd->file_def_written = true;
  return 0;
}

int cram_write_file_def(cram_fd* fd) {
  fd->file_def[4] = static_cast<unsigned char>(cram_major(fd->version));
  fd->file_def[5] = static_cast<unsigned char>(cram_minor(fd->version));
  if (!writeFully(fd, fd->file_def, kCramFileDefSize)) return -1;
  fd->file_def_written = true;
  return 0;
}

// Version 1 stores a 4-byte length and then the text, straight on the stream. From version 2 on
// the same pair sits at the start of the first block of a container, which may hold more blocks
// and padding; all of it has to be consumed so that the next read starts at the first data
// container. The caller owns the result.
sam_header_dict* cram_read_sam_header(cram_fd* fd) {
  if (cram_major(fd->version) == 1) {
    int32_t n = 0;
    if (cram_read_int32(fd, &n) < 0 || n < 0 || n > kMaxHeaderText) {
      fd->err |= kCramErrIo;
      return nullptr;
    }
    unsigned char* text = readData(fd, static_cast<size_t>(n));
    if (!text) return nullptr;
    fd->first_container += 4 + n;
    sam_header_dict* h = sam_header_dict_parse(reinterpret_cast<const char*>(text), static_cast<size_t>(n));
    free(text);
    if (!h) fd->err |= kCramErrHeader;
    return h;
  }
  cram_container* c = cram_read_container(fd);
  if (!c) {
    fd->err |= kCramErrIo;
    return nullptr;
  }
  if (c->num_blocks < 1) {
    cram_free_container(c);
    fd->err |= kCramErrIo;
    return nullptr;
  }
  cram_block* b = cram_read_block(fd);
  if (!b) {
    cram_free_container(c);
    return nullptr;
  }
  // Measured before cram_uncompress_block works on the block, so that it counts the bytes taken
  // from the stream; the padding below is computed from it.
  int64_t used = cram_block_size(b, fd->version);
  if (cram_uncompress_block(b) < 0) {
    fd->err |= kCramErrIo;
    cram_free_block(b);
    cram_free_container(c);
    return nullptr;
  }
  int32_t n = 0;
  // The text must fit behind its 4 length bytes. The sum is made in 64 bits, since an n close to
  // the largest int32 would overflow when 4 is added.
  if (int32_get_blk(b, &n) < 0 || n < 0 || static_cast<int64_t>(n) + 4 > b->uncomp_size) {
    fd->err |= kCramErrIo;
    cram_free_block(b);
    cram_free_container(c);
    return nullptr;
  }
  sam_header_dict* h = sam_header_dict_parse(reinterpret_cast<const char*>(b->data + 4), static_cast<size_t>(n));
  cram_free_block(b);
  bool ok = h != nullptr;
  if (!ok) fd->err |= kCramErrHeader;
  // The remaining blocks are read only to get past them; their sizes go into used.
  for (int i = 1; ok && i < c->num_blocks; ++i) {
    cram_block* pad = cram_read_block(fd);
    if (!pad) {
      ok = false;
      break;
    }
    used += cram_block_size(pad, fd->version);
    cram_free_block(pad);
  }
  // With a length of 12000 and blocks of 9000 bytes, for example, 3000 bytes are still to be
  // skipped.
  if (ok && c->length > 0 && c->length > used) {
    // Padding after the blocks: skipped in pieces.
    int64_t left = c->length - used;
    unsigned char buf[65536];
    while (left > 0) {
      size_t piece = left < static_cast<int64_t>(sizeof buf) ? static_cast<size_t>(left) : sizeof buf;
      if (!readFully(fd, buf, piece)) {
        fd->err |= kCramErrIo;
        ok = false;
        break;
      }
      left -= static_cast<int64_t>(piece);
    }
  }
  // The header's container is finished, and what is left of its budget must not limit blocks read
  // later.
  fd->ctr_left = -1;
  cram_free_container(c);
  if (!ok) {
    if (h) sam_header_dict_release(h);
    return nullptr;
  }
  return h;
}

int cram_write_sam_header(cram_fd* fd, sam_header_dict* header) {
  // The digests are made and checked before anything is written, so that a
  // header the reference does not match leaves no file behind that looks
  // like a CRAM.
  if (!fd->no_ref) {
    if (fd->ref_list.empty() && sam_header_dict_ref_count(header) > 0 && !fd->refs) return -1;
    if (sam_header_dict_ref_count(header) > 0 && cram_fill_sq_m5(fd, header) < 0) return -1;
  }
  if (!fd->file_def_written && cram_write_file_def(fd) < 0) return -1;
  // Has to come before the text is rebuilt, or the added read group would not be in the text that
  // is written.
  if (cram_major(fd->version) == 1 && !sam_header_dict_find_rg(header, "UNKNOWN"))
    sam_header_dict_add_line(header, "RG", "ID", "UNKNOWN", "SM", "UNKNOWN", nullptr);
  if (sam_header_dict_rebuild_text(header) < 0) return -1;
  const char* text = sam_header_dict_text(header);
  const int32_t n = static_cast<int32_t>(sam_header_dict_text_length(header));
  if (cram_major(fd->version) == 1) {
    if (cram_write_int32(fd, n) < 0 || !writeFully(fd, text, static_cast<size_t>(n))) return -1;
    return cram_stream_flush(fd->fp) == 0 ? 0 : -1;
  }
  cram_block* b = cram_new_block(FILE_HEADER, 0);
  cram_container* c = cram_new_container(0, 0);
  if (!b || !c) {
    cram_free_block(b);
    cram_free_container(c);
    fd->err |= kCramErrMemory;
    return -1;
  }
  int result = -1;
  // Runs once; a break leaves result at -1 and goes on to the release of both objects below.
  do {
    if (int32_put_blk(b, n) < 0 || cram_block_append(b, text, static_cast<size_t>(n)) < 0) break;
    b->uncomp_size = b->comp_size = static_cast<int32_t>(b->byte);
    const bool v3 = cram_major(fd->version) >= 3;
    int32_t pad = 0;
    if (v3) {
      if (fd->compression_level > 0) {
        int methods = kMethodBitGzip | (fd->use_bzip2 ? kMethodBitBzip2 : 0) | (fd->use_lzma ? kMethodBitLzma : 0);
        if (cram_compress_block(fd, b, nullptr, methods, fd->compression_level) < 0) break;
      }
      // Room for a longer header is left as a second block of zeros, half the size of the first
      // and at most 10000. If the first block takes 3000 bytes, pad is 1500 and the second
      // landmark 3000. The length is 3000 + 1500 + 2 (method and type) + 4 (CRC32) + 1 (content
      // id) + 2 * 2 (both sizes) = 4511.
      const int32_t l1 = static_cast<int32_t>(cram_block_size(b, fd->version));
      pad = l1 / 2 < 10000 ? l1 / 2 : 10000;
      c->num_blocks = 2;
      c->num_landmarks = 2;
      c->landmark = {0, l1};
      c->length = l1 + pad + 2 + 4 + itf8_size(0) + 2 * itf8_size(pad);
    } else {
      // Before version 3 the room is zeros inside the same block. The length in front of the text
      // excludes them, so a reader stops at the text. The append moves b->byte, hence the sizes
      // are set a second time.
      std::vector<unsigned char> zeros(10000, 0);
      if (cram_block_append(b, zeros.data(), zeros.size()) < 0) break;
      b->uncomp_size = b->comp_size = static_cast<int32_t>(b->byte);
      c->num_blocks = 1;
      c->num_landmarks = 1;
      c->landmark = {0};
      c->length = static_cast<int32_t>(cram_block_size(b, fd->version));
    }
    if (cram_write_container_header(fd, c) < 0 || cram_write_block(fd, b) < 0) break;
    if (v3) {
      cram_block* z = cram_new_block(FILE_HEADER, 0);
      if (!z) break;
      std::vector<unsigned char> zeros(static_cast<size_t>(pad), 0);
      bool ok = cram_block_append(z, zeros.data(), zeros.size()) == 0;
      z->uncomp_size = z->comp_size = pad;
      ok = ok && cram_write_block(fd, z) == 0;
      cram_free_block(z);
      if (!ok) break;
    }
    result = cram_stream_flush(fd->fp) == 0 ? 0 : -1;
  } while (false);
  cram_free_block(b);
  cram_free_container(c);
  return result;
}

// ---------------------------------------------------------------------------
// Containers and blocks

cram_container* cram_read_container(cram_fd* fd) {
  // Null means the end as well as an error; fd->eof and fd->err tell them apart. Bits from earlier
  // work are cleared here, so a caller has to look at them before asking for the next container.
  const int64_t start = cram_stream_tell(fd->fp);
  fd->err = 0;
  fd->eof = 0;
  fd->ctr_left = -1;
  const int major = cram_major(fd->version);
  int32_t length = 0;
  int got = major == 1 ? cram_read_itf8(fd, &length) : cram_read_int32(fd, &length);
  if (got < 0) {
    // A partial length is a cut file; no byte at all is the end.
    const bool clean = fd->empty_container || fd->version == kCramVersion20 || major == 1;
    fd->eof = clean && !(fd->err & kCramErrIo) ? 1 : 2;
    fd->err = 0;
    return nullptr;
  }
  cram_container* c = cram_new_container(0, 0);
  if (!c) {
    fd->err |= kCramErrMemory;
    return nullptr;
  }
  c->length = length;
  unsigned char crcBuf[1024];
  int crcLen = 0;
  if (major >= 3) {
    const uint32_t u = static_cast<uint32_t>(length);
    for (int i = 0; i < 4; ++i) crcBuf[crcLen++] = static_cast<unsigned char>(u >> (8 * i));
  }
  // Only version 3 has a checksum on the header; for the others the null pointer keeps readVarInto
  // from gathering bytes.
  unsigned char* cb = major >= 3 ? crcBuf : nullptr;
  bool ok = readItf8Into(fd, &c->ref_seq_id, cb, &crcLen, sizeof crcBuf) &&
            readItf8Into(fd, &c->ref_seq_start, cb, &crcLen, sizeof crcBuf) &&
            readItf8Into(fd, &c->ref_seq_span, cb, &crcLen, sizeof crcBuf) &&
            readItf8Into(fd, &c->num_records, cb, &crcLen, sizeof crcBuf);
  if (ok && major == 2) {
    // Version 2 stores the record counter as a 32-bit ITF8, version 3 as a 64-bit LTF8.
    int32_t rc = 0;
    ok = readItf8Into(fd, &rc, nullptr, &crcLen, 0) && readVarInto(fd, true, &c->num_bases, nullptr, &crcLen, 0);
    c->record_counter = rc;
  } else if (ok && major >= 3) {
    ok = readVarInto(fd, true, &c->record_counter, cb, &crcLen, sizeof crcBuf) &&
         readVarInto(fd, true, &c->num_bases, cb, &crcLen, sizeof crcBuf);
  }
  ok = ok && readItf8Into(fd, &c->num_blocks, cb, &crcLen, sizeof crcBuf) &&
       readItf8Into(fd, &c->num_landmarks, cb, &crcLen, sizeof crcBuf);
  // Every landmark takes at least one byte of the container.
  ok = ok && c->length >= 0 && c->num_blocks >= 0 && c->num_landmarks >= 0 && c->num_landmarks <= c->length &&
       c->num_records >= 0;
  // The number of landmarks comes from the file, so their bytes go into a growing vector and not
  // into the fixed crcBuf. Both are filled entry by entry, which ties the memory used to the bytes
  // that really arrive.
  std::vector<unsigned char> crcMore;
  for (int32_t i = 0; ok && i < c->num_landmarks; ++i) {
    int32_t l = 0;
    unsigned char tmp[9];
    int k = 0;
    ok = readItf8Into(fd, &l, tmp, &k, sizeof tmp);
    if (!ok) break;
    c->landmark.push_back(l);
    crcMore.insert(crcMore.end(), tmp, tmp + k);
  }
  if (ok && major >= 3) {
    int32_t stored = 0;
    // The stored checksum is read even when it is to be ignored, since the first block begins
    // after it.
    ok = cram_read_int32(fd, &stored) >= 0;
    c->crc32 = static_cast<uint32_t>(stored);
    if (ok && !fd->ignore_crc32) {
      uint32_t crc = crc32_fast(0, crcBuf, crcLen);
      if (!crcMore.empty()) crc = crc32_fast(crc, crcMore.data(), static_cast<int32_t>(crcMore.size()));
      if (crc != c->crc32) {
        fprintf(stderr, "Container header CRC32 failure\n");
        ok = false;
      }
    }
  }
  if (!ok) {
    fd->err |= kCramErrIo;
    fd->eof = 2;
    cram_free_container(c);
    return nullptr;
  }
  c->file_offset = start;
  const int64_t here = cram_stream_tell(fd->fp);
  // The size of the container header in bytes, or 0 on a stream that cannot tell its position.
  c->offset = start >= 0 && here >= 0 ? static_cast<int32_t>(here - start) : 0;
  c->max_slice = c->num_landmarks;
  // One empty place for each landmark; reading the header loads no slice.
  c->slices.assign(static_cast<size_t>(c->num_landmarks), nullptr);
  c->curr_slice = 0;
  c->max_rec = c->curr_rec = 0;
  if (c->ref_seq_id == kCramRefMulti) {
    fd->multi_seq_per_slice = 1;
  } else {
    // The end-of-file container is recognised by its content: no records, reference -1 and the
    // special start value. The flag is looked at when the next read finds no more bytes.
    fd->empty_container = c->num_records == 0 && c->ref_seq_id == -1 && c->ref_seq_start == kCramEofStart;
  }
  // Set only now because the length does not include the header just read. From here on
  // cram_read_block subtracts every block from it.
  fd->ctr_left = c->length;
  fd->counters[3] += 1;
  return c;
}

int cram_write_container_header(cram_fd* fd, cram_container* c) {
  // 64 covers the fixed fields of at most 52 bytes and the 4 of the CRC32; an ITF8 landmark takes
  // up to 5. The count is then taken from the vector, so that the two cannot disagree in the file.
  std::vector<unsigned char> buf(64 + 5 * c->landmark.size());
  c->num_landmarks = static_cast<int32_t>(c->landmark.size());
  int n = encodeContainerHeader(c, fd->version, buf.data());
  if (cram_major(fd->version) >= 3) {
    c->crc32 = crc32_fast(0, buf.data(), n);
    const uint32_t u = c->crc32;
    for (int i = 0; i < 4; ++i) buf[static_cast<size_t>(n++)] = static_cast<unsigned char>(u >> (8 * i));
  }
  return writeFully(fd, buf.data(), static_cast<size_t>(n)) ? 0 : -1;
}

// Returns the block as stored, still compressed, and the caller owns it. Null comes with
// kCramErrIo, with kCramErrMemory, or with both when the data could not be allocated.
cram_block* cram_read_block(cram_fd* fd) {
  int method = cram_stream_getc(fd->fp);
  int type = cram_stream_getc(fd->fp);
  if (method < 0 || type < 0) {
    fd->err |= kCramErrIo;
    return nullptr;
  }
  cram_block* b = cram_new_block(type, 0);
  if (!b) {
    fd->err |= kCramErrMemory;
    return nullptr;
  }
  b->method = b->orig_method = method;
  unsigned char hdr[17];
  hdr[0] = static_cast<unsigned char>(method);
  hdr[1] = static_cast<unsigned char>(type);
  int hlen = 2;
  bool ok = readItf8Into(fd, &b->content_id, hdr, &hlen, sizeof hdr) &&
            readItf8Into(fd, &b->comp_size, hdr, &hlen, sizeof hdr) &&
            readItf8Into(fd, &b->uncomp_size, hdr, &hlen, sizeof hdr);
  // Sizes are checked before anything is allocated: none negative, a raw
  // block stores its raw size, no block beyond its container.
  ok = ok && b->comp_size >= 0 && b->uncomp_size >= 0 && b->uncomp_size <= kCramMaxBlockSize &&
       (method != RAW || b->comp_size == b->uncomp_size);
  const int v3 = cram_major(fd->version) >= 3;
  // The whole block is charged before its data is allocated. In version 3, with content id 5, 1500
  // compressed and 4000 raw bytes, the header takes 2 + 1 + 2 + 2 = 7, so 7 + 1500 + 4 = 1511 are
  // subtracted.
  ok = ok && takeFromContainer(fd, hlen + static_cast<int64_t>(b->comp_size) + (v3 ? 4 : 0));
  if (ok) {
    const size_t n = static_cast<size_t>(method == RAW ? b->uncomp_size : b->comp_size);
    if (n > 0) {
      b->data = readData(fd, n);
      ok = b->data != nullptr;
      b->alloc = ok ? n : 0;
    }
  }
  if (ok && v3) {
    int32_t stored = 0;
    ok = cram_read_int32(fd, &stored) >= 0;
    b->crc32 = static_cast<uint32_t>(stored);
    if (ok && !fd->ignore_crc32) {
      // The checksum covers the header bytes as read and the data as stored, so damage shows
      // before anything is decompressed.
      uint32_t crc = crc32_fast(0, hdr, hlen);
      const int32_t n = method == RAW ? b->uncomp_size : b->comp_size;
      if (n > 0) crc = crc32_fast(crc, b->data, n);
      if (crc != b->crc32) {
        fprintf(stderr, "Block CRC32 failure\n");
        ok = false;
      }
    }
  }
  if (!ok) {
    fd->err |= kCramErrIo;
    cram_free_block(b);
    return nullptr;
  }
  // The reading position starts at the first byte and its highest bit.
  b->byte = 0;
  b->bit = 7;
  b->idx = 0;
  return b;
}

// The sizes in b must already be right: a raw block is written with uncomp_size bytes, any other
// with comp_size. In version 3 the checksum is also left in b->crc32.
int cram_write_block(cram_fd* fd, cram_block* b) {
  unsigned char hdr[17];
  int hlen = encodeBlockHeader(b, hdr);
  const int32_t n = b->method == RAW ? b->uncomp_size : b->comp_size;
  if (!writeFully(fd, hdr, static_cast<size_t>(hlen)) || !writeFully(fd, b->data, static_cast<size_t>(n))) return -1;
  if (cram_major(fd->version) >= 3) {
    uint32_t crc = crc32_fast(0, hdr, hlen);
    if (n > 0) crc = crc32_fast(crc, b->data, n);
    b->crc32 = crc;
    if (cram_write_int32(fd, static_cast<int32_t>(crc)) < 0) return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Slice headers

cram_slice_header* cram_parse_slice_header(cram_fd* fd, cram_block* b) {
  // Expects the block already decompressed and leaves it to the caller. Slices of unplaced reads
  // store no reference id, start, span or embedded reference id, so those fields keep their
  // initial values.
  if (b->content_type != MAPPED_SLICE && b->content_type != UNMAPPED_SLICE) {
    fd->err |= kCramErrIo;
    return nullptr;
  }
  cram_slice_header* h = new (std::nothrow) cram_slice_header();
  if (!h) {
    fd->err |= kCramErrMemory;
    return nullptr;
  }
  h->content_type = b->content_type;
  h->ref_base_id = -1;
  const unsigned char* cp = b->data;
  const unsigned char* end = b->data + (b->uncomp_size > 0 ? b->uncomp_size : 0);
  bool ok = true;
  // After the first failure get does nothing more, so a run of calls needs only one test of ok at
  // its end. Decoding stops at end, whatever the bytes claim.
  auto get = [&](int32_t* v) {
    if (!ok) return;
    int n = itf8_get(cp, end, v);
    if (n == 0) ok = false;
    cp += n;
  };
  const int major = cram_major(fd->version);
  if (b->content_type == MAPPED_SLICE) {
    get(&h->ref_seq_id);
    get(&h->ref_seq_start);
    get(&h->ref_seq_span);
  }
  get(&h->num_records);
  if (major == 2) {
    int32_t rc = 0;
    get(&rc);
    h->record_counter = rc;
  } else if (major >= 3 && ok) {
    int n = ltf8_get(cp, end, &h->record_counter);
    if (n == 0) ok = false;
    cp += n;
  }
  get(&h->num_blocks);
  int32_t nids = 0;
  get(&nids);
  // Each id takes at least one byte, so a count above the bytes left cannot be true; refusing it
  // here bounds the loop below.
  ok = ok && nids >= 0 && nids <= end - cp && h->num_records >= 0 && h->num_blocks >= 0;
  for (int32_t i = 0; ok && i < nids; ++i) {
    int32_t id = 0;
    get(&id);
    if (ok) h->block_content_ids.push_back(id);
  }
  if (b->content_type == MAPPED_SLICE) get(&h->ref_base_id);
  // The 16-byte digest exists from version 2 on. Bytes after it are accepted and not looked at.
  if (ok && major >= 2) {
    if (end - cp < 16) {
      ok = false;
    } else {
      memcpy(h->md5, cp, 16);
      cp += 16;
    }
  }
  if (!ok) {
    fd->err |= kCramErrIo;
    delete h;
    return nullptr;
  }
  return h;
}

// Field order and version differences must stay the mirror image of cram_parse_slice_header. The
// block returned is uncompressed and belongs to the caller; s is not changed.
cram_block* cram_encode_slice_header(cram_fd* fd, cram_slice* s) {
  const cram_slice_header* h = s->hdr;
  cram_block* b = cram_new_block(h->content_type, 0);
  if (!b) return nullptr;
  bool ok = true;
  const int major = cram_major(fd->version);
  if (h->content_type == MAPPED_SLICE) {
    ok = ok && itf8_put_blk(b, h->ref_seq_id) > 0;
    ok = ok && itf8_put_blk(b, h->ref_seq_start) > 0;
    ok = ok && itf8_put_blk(b, h->ref_seq_span) > 0;
  }
  ok = ok && itf8_put_blk(b, h->num_records) > 0;
  if (major == 2)
    ok = ok && itf8_put_blk(b, static_cast<int32_t>(h->record_counter)) > 0;
  else if (major >= 3)
    ok = ok && ltf8_put_blk(b, h->record_counter) > 0;
  ok = ok && itf8_put_blk(b, h->num_blocks) > 0;
  ok = ok && itf8_put_blk(b, static_cast<int32_t>(h->block_content_ids.size())) > 0;
  for (int32_t id : h->block_content_ids) ok = ok && itf8_put_blk(b, id) > 0;
  if (h->content_type == MAPPED_SLICE) ok = ok && itf8_put_blk(b, h->ref_base_id) > 0;
  if (major >= 2) ok = ok && cram_block_append(b, h->md5, 16) == 0;
  if (!ok) {
    cram_free_block(b);
    return nullptr;
  }
  b->uncomp_size = b->comp_size = static_cast<int32_t>(b->byte);
  return b;
}

// Reads the slice header block and then as many blocks as the header announces, leaving the data
// blocks compressed. The stream must stand at a slice header. The slice returned owns all of them.
cram_slice* cram_read_slice(cram_fd* fd) {
  const int64_t offset = cram_stream_tell(fd->fp);
  cram_block* b = cram_read_block(fd);
  if (!b) return nullptr;
  if (b->content_type != MAPPED_SLICE && b->content_type != UNMAPPED_SLICE) {
    fprintf(stderr, "Unexpected block of type %s\n", cram_content_type_name(b->content_type));
    cram_free_block(b);
    fd->err |= kCramErrIo;
    return nullptr;
  }
  if (cram_uncompress_block(b) < 0) {
    cram_free_block(b);
    fd->err |= kCramErrIo;
    return nullptr;
  }
  cram_slice* s = cram_new_slice(b->content_type, 0);
  if (!s) {
    cram_free_block(b);
    fd->err |= kCramErrMemory;
    return nullptr;
  }
  s->file_offset = offset;
  // A new slice comes with a header of its own, which the parsed one replaces. hdr_block is stored
  // before the result is tested, so that cram_free_slice releases the block on failure too.
  delete s->hdr;
  s->hdr = cram_parse_slice_header(fd, b);
  s->hdr_block = b;
  if (!s->hdr) {
    cram_free_slice(s);
    fd->err |= kCramErrIo;
    return nullptr;
  }
  bool table = true;
  for (int32_t i = 0; i < s->hdr->num_blocks; ++i) {
    cram_block* d = cram_read_block(fd);
    if (!d) {
      cram_free_slice(s);
      fd->err |= kCramErrIo;
      return nullptr;
    }
    s->block.push_back(d);
    if (d->content_type == EXTERNAL && (d->content_id < 0 || d->content_id >= 1024)) table = false;
  }
  // When all external ids lie within 0 to 1023, a block is found by plain indexing; a single id
  // outside, such as 1024, moves the whole slice to the sorted list. If an id occurs twice, the
  // table keeps the later block, while the stable sort keeps both in file order.
  if (table) {
    s->block_by_id.assign(1024, nullptr);
    for (cram_block* d : s->block)
      if (d->content_type == EXTERNAL) s->block_by_id[static_cast<size_t>(d->content_id)] = d;
  } else {
    // Each value a record decodes looks its block up: a search among them
    // in order, not a walk through them all.
    for (cram_block* d : s->block)
      if (d->content_type == EXTERNAL) s->blocks_by_id.emplace_back(d->content_id, d);
    std::stable_sort(s->blocks_by_id.begin(), s->blocks_by_id.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  s->last_apos = s->hdr->ref_seq_start;
  return s;
}

// Writes header, compression header, then each slice's header block followed by its data blocks.
// Length and landmarks are written as they stand in c, so they must already agree with the sizes
// of these blocks.
int cram_write_container(cram_fd* fd, cram_container* c) {
  if (cram_write_container_header(fd, c) < 0) return -1;
  if (c->comp_hdr_block && cram_write_block(fd, c->comp_hdr_block) < 0) return -1;
  for (int i = 0; i < c->curr_slice && i < static_cast<int>(c->slices.size()); ++i) {
    cram_slice* s = c->slices[static_cast<size_t>(i)];
    if (!s) continue;
    if (cram_write_block(fd, s->hdr_block) < 0) return -1;
    for (cram_block* b : s->block)
      if (cram_write_block(fd, b) < 0) return -1;
  }
  if (cram_stream_flush(fd->fp) != 0) {
    fd->err |= kCramErrIo;
    fd->err_no = errno;
    return -1;
  }
  return 0;
}

// First half of writing in two steps: only the data blocks go out, without any headers. The bytes
// each slice took are kept in data_size for cram_write_container_copy, and its data is then freed.
// The size is a difference of stream positions, so the stream must be able to tell where it is.
int cram_write_container_slices(cram_fd* fd, cram_container* c) {
  for (int i = 0; i < c->curr_slice && i < static_cast<int>(c->slices.size()); ++i) {
    cram_slice* s = c->slices[static_cast<size_t>(i)];
    if (!s) continue;
    const int64_t start = cram_stream_tell(fd->fp);
    for (cram_block* b : s->block)
      if (cram_write_block(fd, b) < 0) {
        fd->err |= kCramErrIo;
        fd->err_no = errno;
        return -1;
      }
    s->data_size = cram_stream_tell(fd->fp) - start;
    cram_free_slice_data(s);
  }
  if (cram_stream_flush(fd->fp) != 0) {
    fd->err |= kCramErrIo;
    fd->err_no = errno;
    return -1;
  }
  return 0;
}

// Copies exactly n bytes. Reads may come in smaller parts, but src ending before n bytes or a
// short write gives -1, with part of the data already in dst.
int cram_stream_copy(IOHandle* src, IOHandle* dst, int64_t n) {
  unsigned char buf[16384];
  while (n > 0) {
    const size_t want = n < static_cast<int64_t>(sizeof buf) ? static_cast<size_t>(n) : sizeof buf;
    const int64_t got = cram_stream_read(buf, 1, want, src);
    if (got <= 0) return -1;
    if (cram_stream_write(buf, 1, static_cast<size_t>(got), dst) != got) return -1;
    n -= got;
  }
  return 0;
}

// Second half of the two steps: the headers come from memory and the slice data from src, which
// must hold it in slice order and stand at the first slice, apart from the gaps listed in skip.
int cram_write_container_copy(cram_fd* fd, cram_container* c, const int64_t* skip, IOHandle* src) {
  auto failed = [&] {
    fd->err |= kCramErrIo;
    fd->err_no = errno;
    return -1;
  };
  if (cram_write_container_header(fd, c) < 0) return failed();
  if (c->comp_hdr_block && cram_write_block(fd, c->comp_hdr_block) < 0) return failed();
  for (int i = 0; i < c->curr_slice && i < static_cast<int>(c->slices.size()); ++i) {
    cram_slice* s = c->slices[static_cast<size_t>(i)];
    if (!s) continue;
    if (cram_write_block(fd, s->hdr_block) < 0) return failed();
    // skip[i] is the gap in src before slice i, relative to the end of the slice before it. With
    // gaps 0 and 500 and data sizes 2000 and 3000, bytes 0 to 1999 are copied and then 2500 to
    // 5499. A null skip means there are no gaps.
    if (skip && skip[i] != 0 && cram_stream_seek(src, skip[i], SEEK_CUR) != 0) return failed();
    if (cram_stream_copy(src, fd->fp, s->data_size) < 0) return failed();
  }
  if (cram_stream_flush(fd->fp) != 0) return failed();
  return 0;
}

int cram_flush_container(cram_fd* fd, cram_container* c) { return cram_encode_and_write_container(fd, c); }

// Having nothing to write counts as success: a null fd, a reader and a writer without an open
// container all give 0.
int cram_flush(cram_fd* fd) {
  if (!fd || fd->mode != 'w' || !fd->ctr) return 0;
  return cram_flush_container(fd, fd->ctr);
}

// ---------------------------------------------------------------------------
// Positioning

int cram_seek(cram_fd* fd, int64_t offset, int whence) {
  fd->ooc = 0;
  // The budget belonged to the container at the old position. After a seek into the middle of a
  // container, blocks are therefore not checked against its length.
  fd->ctr_left = -1;
  if (cram_stream_seek(fd->fp, offset, whence) == 0) return 0;
  // A stream that cannot seek, such as a pipe, can still move forward by reading and dropping
  // bytes. Going back, or to an absolute position, fails.
  if (whence != SEEK_CUR || offset < 0) return -1;
  unsigned char buf[65536];
  while (offset > 0) {
    size_t piece = offset < static_cast<int64_t>(sizeof buf) ? static_cast<size_t>(offset) : sizeof buf;
    if (!readFully(fd, buf, piece)) {
      fd->err |= kCramErrIo;
      return -1;
    }
    offset -= static_cast<int64_t>(piece);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Reference access

const char* cram_get_ref(cram_fd* fd, CramRef* provider, int id, int first, int last) {
  // The id is turned into a name through the header's list, so the provider needs no ids of its
  // own. An id outside the list, including -1 for unplaced reads, gives null.
  if (id < 0 || id >= static_cast<int>(fd->ref_list.size())) return nullptr;
  CramRef* ref = provider ? provider : fd->refs;
  return cram_ref_get_bases(ref, fd->ref_list[static_cast<size_t>(id)].name.c_str(), first, last);
}

// Must be given the same provider as the cram_get_ref call that returned bases, since that is the
// one asked to take them back.
void cram_release_ref(cram_fd* fd, CramRef* provider, const char* bases) {
  CramRef* ref = provider ? provider : fd->refs;
  cram_ref_release_bases(ref, bases);
}

// Turns the error bit into an exception. It has to be called before the next cram_read_container,
// which clears the bits.
void cram_fd_throw_if_out_of_memory(const cram_fd* fd) {
  if (fd && (fd->err & kCramErrMemory)) throw std::bad_alloc();
}

const char* cram_fd_strerror(cram_fd* fd) {
  // The first matching bit decides, with I/O ahead of the rest. The writing functions store errno
  // in err_no, which then gives the system's message; the reading ones above leave it alone, so
  // damaged input gets the general text. A message from strerror may be overwritten by a later
  // call, so copy it if it is to be kept.
  if (fd->err & kCramErrIo) return fd->err_no ? strerror(fd->err_no) : "corrupted or truncated file";
  if (fd->err & kCramErrHeader) return "corrupted or invalid header";
  if (fd->err & kCramErrLib) return "lib error";
  if (fd->err & kCramErrMemory) return "out of memory";
  if (fd->err & kCramErrUsage) return "usage error";
  if (fd->err & kCramErrOther) return "cram error";
  if (fd->err_no) return strerror(fd->err_no);
  return fd->mode == 'r' ? "cram read error" : "cram write error";
}
