/*
 * Supplies the storage layer under CRAM reading and writing: variable-length integers, growable
 * blocks, and the containers, slices and headers made of them. Writers reserve room with
 * cram_block_grow and then advance the block's byte position, which int32_get_blk also uses as its
 * read position. Large buffers pass through one process-wide pool under a lock, so a buffer
 * released on one thread can serve a block on another. Constructors return null on failure after
 * releasing what they had built, and a slice is freed when its last owner lets go.
 */
#include "readdata/cram/CramBlocks.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "readdata/bam/BamRecord.h"
#include "readdata/cram/CramCodecs.h"
#include "readdata/cram/CramEncode.h"
#include "readdata/cram/CramStats.h"
#include "readdata/cram/SamHeaderDict.h"

// ---------------------------------------------------------------------------
// Integers

int itf8_size(int32_t v) {
  // A negative value is 2^31 or more once unsigned, so it takes the full five bytes: 127 takes 1,
  // 128 takes 2, -1 takes 5.
  uint32_t u = static_cast<uint32_t>(v);
  if (u < 0x80) return 1;
  if (u < 0x4000) return 2;
  if (u < 0x200000) return 3;
  if (u < 0x10000000) return 4;
  return 5;
}

// Up to eight bytes, each byte adds 7 value bits, so n bytes hold values below 2^(7n): 2^56 - 1
// takes 8. Anything larger, and every negative value, takes 9.
int ltf8_size(int64_t v) {
  uint64_t u = static_cast<uint64_t>(v);
  int n = 1;
  for (int bits = 7; bits <= 56; bits += 7, ++n)
    if (u < (static_cast<uint64_t>(1) << bits)) return n;
  return 9;
}

// Writes the high bits first and returns the bytes written; cp must have room for five. 300
// (0x12c) takes two bytes: 0x80 | 1, then 0x2c.
int itf8_put(unsigned char* cp, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  switch (itf8_size(v)) {
    case 1:
      cp[0] = static_cast<unsigned char>(u);
      return 1;
    case 2:
      cp[0] = static_cast<unsigned char>(0x80 | (u >> 8));
      cp[1] = static_cast<unsigned char>(u);
      return 2;
    case 3:
      cp[0] = static_cast<unsigned char>(0xc0 | (u >> 16));
      cp[1] = static_cast<unsigned char>(u >> 8);
      cp[2] = static_cast<unsigned char>(u);
      return 3;
    case 4:
      cp[0] = static_cast<unsigned char>(0xe0 | (u >> 24));
      cp[1] = static_cast<unsigned char>(u >> 16);
      cp[2] = static_cast<unsigned char>(u >> 8);
      cp[3] = static_cast<unsigned char>(u);
      return 4;
    default:
      // The five-byte form spends 4 bits in the first byte and only 4 in the last, so the middle
      // shifts are 20, 12 and 4, not multiples of 8. -1 becomes ff ff ff ff 0f.
      cp[0] = static_cast<unsigned char>(0xf0 | ((u >> 28) & 0x0f));
      cp[1] = static_cast<unsigned char>(u >> 20);
      cp[2] = static_cast<unsigned char>(u >> 12);
      cp[3] = static_cast<unsigned char>(u >> 4);
      cp[4] = static_cast<unsigned char>(u & 0x0f);
      return 5;
  }
}

// The 64-bit counterpart, also high bits first; cp must have room for nine bytes. In the nine-byte
// form the first byte is all ones and carries no value bits.
int ltf8_put(unsigned char* cp, int64_t v) {
  uint64_t u = static_cast<uint64_t>(v);
  int n = ltf8_size(v);
  if (n == 9) {
    cp[0] = 0xff;
    for (int i = 0; i < 8; ++i) cp[1 + i] = static_cast<unsigned char>(u >> (56 - 8 * i));
    return 9;
  }
  // n - 1 bytes follow; the first byte carries n - 1 leading ones, a zero,
  // then the top bits of the value.
  const int follow = n - 1;
  // For follow = 2, 0xff00 >> 2 is 0x3fc0, whose low byte 0xc0 is the two leading ones; 0x4000 is
  // thus written c0 40 00.
  const unsigned prefix = (0xff00u >> follow) & 0xff;
  cp[0] = static_cast<unsigned char>(prefix | static_cast<unsigned>(u >> (8 * follow)));
  for (int i = 0; i < follow; ++i) cp[1 + i] = static_cast<unsigned char>(u >> (8 * (follow - 1 - i)));
  return n;
}

// Returns the bytes consumed, or 0 with *v untouched when the input is empty or ends inside the
// value. The first byte alone fixes the length, so the bound is checked before any later byte is
// read.
int itf8_get(const unsigned char* cp, const unsigned char* end, int32_t* v) {
  if (cp >= end) return 0;
  const unsigned b0 = cp[0];
  int n = b0 < 0x80 ? 1 : b0 < 0xc0 ? 2 : b0 < 0xe0 ? 3 : b0 < 0xf0 ? 4 : 5;
  if (end - cp < n) return 0;
  uint32_t u;
  switch (n) {
    case 1: u = b0; break;
    case 2: u = (b0 & 0x3f) << 8 | cp[1]; break;
    case 3: u = (b0 & 0x1f) << 16 | cp[1] << 8 | cp[2]; break;
    case 4: u = (b0 & 0x0f) << 24 | cp[1] << 16 | cp[2] << 8 | cp[3]; break;
    default:
      // Mirrors the five-byte form of itf8_put: only the low 4 bits of the last byte count, its
      // high 4 are ignored.
      u = (static_cast<uint32_t>(b0 & 0x0f) << 28) | static_cast<uint32_t>(cp[1]) << 20 |
          static_cast<uint32_t>(cp[2]) << 12 | static_cast<uint32_t>(cp[3]) << 4 | (cp[4] & 0x0f);
      break;
  }
  *v = static_cast<int32_t>(u);
  return n;
}

// Returns 0 on empty or cut input, as itf8_get does. The leading ones of the first byte count the
// bytes that follow: c0 40 00 has two, leaving no value bits in the first byte, and gives 0x4000.
int ltf8_get(const unsigned char* cp, const unsigned char* end, int64_t* v) {
  if (cp >= end) return 0;
  const unsigned b0 = cp[0];
  int follow = 0;
  while (follow < 8 && (b0 & (0x80u >> follow))) ++follow;
  if (end - cp < follow + 1) return 0;
  // With seven or eight leading ones the first byte has no value bits left, so the value comes
  // wholly from the bytes after it.
  uint64_t u = follow >= 7 ? 0 : (b0 & (0x7fu >> follow));
  for (int i = 0; i < follow; ++i) u = (u << 8) | cp[1 + i];
  *v = static_cast<int64_t>(u);
  return follow + 1;
}

// ---------------------------------------------------------------------------
// Block buffers

namespace {

// Buffers of the growth sizes (powers of two from 256 KiB) are kept for
// reuse rather than freed: slices are encoded and decoded one after the
// other, often on other threads, and fresh memory for each would be paged
// in again every time. Each size keeps at most 8 MiB (and at least four
// buffers) idle.
constexpr int kPoolMinShift = 18;
constexpr int kPoolClasses = 13;  // up to 1 GiB
constexpr size_t kPoolBytesPerClass = 8u << 20;

// idle[k] holds buffers of exactly 2^(18 + k) bytes; the mutex guards all the lists.
struct BufferPool {
  std::mutex mutex;
  std::vector<void*> idle[kPoolClasses];
};

// Never destroyed, so a block released while the program is exiting still finds its pool.
BufferPool& bufferPool() {
  static BufferPool* pool = new BufferPool();
  return *pool;
}

// Matches exact sizes only; -1 sends the buffer to plain malloc and free. Blocks start at 16 KiB
// and double, so they reach the first pooled size after four doublings.
int poolClass(size_t capacity) {
  for (int k = 0; k < kPoolClasses; ++k)
    if (capacity == static_cast<size_t>(1) << (kPoolMinShift + k)) return k;
  return -1;
}

// A reused buffer still holds its old bytes, so callers must not expect zeros. Returns null when
// malloc fails.
void* takeBuffer(size_t capacity) {
  const int k = poolClass(capacity);
  if (k >= 0) {
    BufferPool& pool = bufferPool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (!pool.idle[k].empty()) {
      void* p = pool.idle[k].back();
      pool.idle[k].pop_back();
      return p;
    }
  }
  return malloc(capacity);
}

// capacity must be the size the buffer really has: a wrong one would file it under another class,
// and a later taker would overrun it.
void giveBuffer(void* p, size_t capacity) {
  if (!p) return;
  const int k = poolClass(capacity);
  if (k >= 0) {
    BufferPool& pool = bufferPool();
    // 256 KiB buffers: 8 MiB >> 18 keeps 32. 4 MiB buffers: the shift gives 2, raised to four.
    const size_t keep = std::max<size_t>(4, kPoolBytesPerClass >> (kPoolMinShift + k));
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (pool.idle[k].size() < keep) {
      pool.idle[k].push_back(p);
      return;
    }
  }
  free(p);
}

// A block's first buffer: most series blocks of a slice hold a few KiB.
constexpr size_t kFirstCapacity = 16384;

}  // namespace

// The byte position and the sizes keep their values; only the buffer goes. With alloc at 0, the
// next grow starts again from the first capacity.
void cram_block_release_data(cram_block* b) {
  giveBuffer(b->data, b->alloc);
  b->data = nullptr;
  b->alloc = 0;
}

// ---------------------------------------------------------------------------
// Blocks

cram_block* cram_new_block(int contentType, int contentId) {
  cram_block* b = static_cast<cram_block*>(calloc(1, sizeof(cram_block)));
  if (!b) return nullptr;
  b->method = b->orig_method = RAW;
  b->content_type = contentType;
  b->content_id = contentId;
  b->bit = 7;
  return b;
}

void cram_free_block(cram_block* b) {
  if (!b) return;
  cram_block_release_data(b);
  free(b);
}

// Makes room for n bytes after the current position, returning 0, or -1 with the block unchanged.
// The buffer may move, so pointers into data must be taken again afterwards.
int cram_block_grow(cram_block* b, size_t n) {
  if (b->byte + n < b->alloc) return 0;
  size_t want = b->byte + n;
  size_t cap = b->alloc == 0 ? kFirstCapacity : b->alloc;
  while (cap < want) {
    // Ends the doubling long before the shift could overflow to 0 and loop forever.
    if (cap > (static_cast<size_t>(1) << 40)) return -1;
    cap <<= 1;
  }
  // Reached with cap unchanged when the request fills the buffer exactly: alloc 16384, byte 16000
  // and n 384 pass the first test, and the buffer doubles to 32768.
  if (cap == b->alloc) cap <<= 1;
  unsigned char* p = static_cast<unsigned char*>(takeBuffer(cap));
  if (!p) return -1;
  // Copies the whole old buffer, not just the bytes before the current position, and must do so
  // before the release hands it to the pool.
  if (b->data && b->alloc > 0) memcpy(p, b->data, b->alloc);
  cram_block_release_data(b);
  b->data = p;
  b->alloc = cap;
  return 0;
}

// data must not point into b's own buffer, which growing may release before the copy. With n = 0
// data may be null.
int cram_block_append(cram_block* b, const void* data, size_t n) {
  if (cram_block_grow(b, n) < 0) return -1;
  if (n) memcpy(b->data + b->byte, data, n);
  b->byte += n;
  return 0;
}

// Reserves the longest form, five bytes, since the value is encoded straight into the buffer.
// Returns the bytes written or -1.
int itf8_put_blk(cram_block* b, int32_t v) {
  if (cram_block_grow(b, 5) < 0) return -1;
  int n = itf8_put(b->data + b->byte, v);
  b->byte += static_cast<size_t>(n);
  return n;
}

int ltf8_put_blk(cram_block* b, int64_t v) {
  if (cram_block_grow(b, 9) < 0) return -1;
  int n = ltf8_put(b->data + b->byte, v);
  b->byte += static_cast<size_t>(n);
  return n;
}

// Fixed four bytes, lowest first whatever the host's byte order: 1 is stored as 01 00 00 00.
int int32_put_blk(cram_block* b, int32_t v) {
  unsigned char cp[4];
  uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) cp[i] = static_cast<unsigned char>(u >> (8 * i));
  return cram_block_append(b, cp, 4) < 0 ? -1 : 4;
}

int int32_get_blk(cram_block* b, int32_t* v) {
  // The bound is uncomp_size, not the capacity, so a block still being written must have that size
  // set before it is read. A negative size is refused first, as the cast would make it huge.
  if (b->uncomp_size < 0 || b->byte + 4 > static_cast<size_t>(b->uncomp_size)) return -1;
  const unsigned char* cp = b->data + b->byte;
  *v = static_cast<int32_t>(static_cast<uint32_t>(cp[0]) | static_cast<uint32_t>(cp[1]) << 8 |
                            static_cast<uint32_t>(cp[2]) << 16 | static_cast<uint32_t>(cp[3]) << 24);
  b->byte += 4;
  return 4;
}

// Size of the block as stored: method and content type bytes, three ITF8 fields, the data, and a
// 4-byte CRC from version 3. A raw block with id 1 and both sizes 200 takes 2 + 1 + 2 + 2 + 200 +
// 4 = 211 bytes in version 3.
int64_t cram_block_size(const cram_block* b, int version) {
  int64_t data = b->method == RAW ? b->uncomp_size : b->comp_size;
  return 2 + itf8_size(b->content_id) + itf8_size(b->comp_size) + itf8_size(b->uncomp_size) + data +
         (cram_major(version) >= 3 ? 4 : 0);
}

cram_metrics* cram_new_metrics() {
  cram_metrics* m = static_cast<cram_metrics*>(calloc(1, sizeof(cram_metrics)));
  if (!m) return nullptr;
  m->trial = 2;
  m->next_trial = 50;
  return m;
}

// ---------------------------------------------------------------------------
// Compression headers, containers, slices

cram_compression_header* cram_new_compression_header() {
  cram_compression_header* h = new (std::nothrow) cram_compression_header();
  if (!h) return nullptr;
  h->AP_delta = 1;
  h->no_ref = 0;
  // One row per reference base in the order A, C, G, T, N, listing the four other bases by
  // substitution code: row 1 (C), code 2 is T.
  static const char kRows[5][5] = {"CGTN", "AGTN", "ACTN", "ACGN", "ACGT"};
  for (int r = 0; r < 5; ++r)
    for (int k = 0; k < 4; ++k) h->substitution_matrix[r][k] = static_cast<unsigned char>(kRows[r][k]);
  h->TD_blk = nullptr;
  for (auto& c : h->codecs) c = nullptr;
  return h;
}

void cram_free_compression_header(cram_compression_header* h) {
  if (!h) return;
  // Each codec is released through its own free function, since its layout depends on its kind.
  for (auto& c : h->codecs)
    if (c) c->free(c);
  for (auto& kv : h->tag_codecs)
    if (kv.second) kv.second->free(kv.second);
  cram_free_block(h->TD_blk);
  delete h;
}

cram_container* cram_new_container(int recordsPerSlice, int slices) {
  cram_container* c = new (std::nothrow) cram_container();
  if (!c) return nullptr;
  c->curr_ref = -2;
  c->max_c_rec = recordsPerSlice * slices;
  c->pos_sorted = true;
  c->max_slice = slices;
  c->first_base = c->last_base = -1;
  c->comp_hdr = cram_new_compression_header();
  bool ok = c->comp_hdr != nullptr;
  // Cleared before any is made, because the failure path below frees every entry, reached or not.
  for (int i = 0; i < DS_END; ++i) {
    c->stats[i] = nullptr;
    c->metrics[i] = nullptr;
  }
  // Only these series get statistics; the other entries stay null for the container's lifetime
  // unless a user of it fills them.
  for (int i = DS_RN; ok && i < DS_END; ++i) {
    if ((i >= DS_RN && i <= DS_TN) || i == DS_TC) {
      c->stats[i] = cram_stats_new();
      ok = c->stats[i] != nullptr;
    }
  }
  for (int i = 0; ok && i < DS_END; ++i) {
    c->metrics[i] = cram_new_metrics();
    ok = c->metrics[i] != nullptr;
  }
  // A failed vector allocation throws, and is turned into the null return the callers of this
  // constructor get for other failures.
  try {
    if (ok && slices > 0) c->slices.assign(static_cast<size_t>(slices), nullptr);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (!ok) {
    cram_free_container(c);
    return nullptr;
  }
  return c;
}

void cram_free_container(cram_container* c) {
  if (!c) return;
  cram_free_compression_header(c->comp_hdr);
  cram_free_block(c->comp_hdr_block);
  // The current slice may also stand in the array; releasing it in both places would drop two
  // owners for one share.
  bool sliceInArray = false;
  for (cram_slice* s : c->slices) {
    if (s == c->slice) sliceInArray = true;
    cram_free_slice(s);
  }
  if (!sliceInArray) cram_free_slice(c->slice);
  for (int i = 0; i < DS_END; ++i) {
    cram_stats_free(c->stats[i]);
    free(c->metrics[i]);
  }
  delete c;
}

cram_slice* cram_new_slice(int contentType, int records) {
  cram_slice* s = new (std::nothrow) cram_slice();
  if (!s) return nullptr;
  s->hdr = new (std::nothrow) cram_slice_header();
  bool ok = s->hdr != nullptr;
  if (ok) {
    s->hdr->content_type = contentType;
    s->hdr->ref_base_id = -1;
    s->hdr->num_records = records;
  }
  // All six blocks are tried before the check, so the failure path simply frees whichever exist.
  s->seqs_blk = cram_new_block(EXTERNAL, 0);
  s->qual_blk = cram_new_block(EXTERNAL, DS_QS);
  s->name_blk = cram_new_block(EXTERNAL, DS_RN);
  s->aux_blk = cram_new_block(EXTERNAL, DS_AUX);
  s->base_blk = cram_new_block(EXTERNAL, DS_IN);
  s->soft_blk = cram_new_block(EXTERNAL, DS_SC);
  ok = ok && s->seqs_blk && s->qual_blk && s->name_blk && s->aux_blk && s->base_blk && s->soft_blk;
  s->ref_id = -1;
  if (!ok) {
    cram_free_slice(s);
    return nullptr;
  }
  try {
    if (records > 0) s->crecs.reserve(static_cast<size_t>(records));
  } catch (const std::bad_alloc&) {
    cram_free_slice(s);
    return nullptr;
  }
  return s;
}

// Drops the bulk of a slice but keeps the struct, its header and its header block. Pointers are
// nulled and lists emptied, so the later call from cram_free_slice finds nothing to free twice.
void cram_free_slice_data(cram_slice* s) {
  for (cram_block* b : s->block) {
    // The block list may also name the working blocks; those are skipped here and freed once
    // below.
    bool working = b == s->seqs_blk || b == s->qual_blk || b == s->name_blk || b == s->aux_blk ||
                   b == s->base_blk || b == s->soft_blk || b == s->ref_blk;
    for (cram_block* x : s->aux_extra) working = working || b == x;
    if (!working) cram_free_block(b);
  }
  s->block.clear();
  // clear alone would keep the vector's memory; here and below, shrink_to_fit asks for it back.
  s->block.shrink_to_fit();
  s->block_by_id.clear();
  s->block_by_id.shrink_to_fit();
  s->blocks_by_id.clear();
  s->blocks_by_id.shrink_to_fit();
  cram_free_block(s->seqs_blk);
  cram_free_block(s->qual_blk);
  cram_free_block(s->name_blk);
  cram_free_block(s->aux_blk);
  cram_free_block(s->base_blk);
  cram_free_block(s->soft_blk);
  cram_free_block(s->ref_blk);
  s->seqs_blk = s->qual_blk = s->name_blk = s->aux_blk = s->base_blk = s->soft_blk = s->ref_blk = nullptr;
  for (auto& x : s->aux_extra) {
    cram_free_block(x);
    x = nullptr;
  }
  s->crecs.clear();
  s->crecs.shrink_to_fit();
  s->cigar.clear();
  s->cigar.shrink_to_fit();
  s->features.clear();
  s->features.shrink_to_fit();
  s->TN.clear();
  s->TN.shrink_to_fit();
  s->encode_blocks.clear();
  s->encode_blocks.shrink_to_fit();
  cram_enc_slice_free(s->enc);
  s->enc = nullptr;
}

void cram_free_slice(cram_slice* s) {
  // fetch_sub gives the count before the drop, so above 1 means others still hold the slice. The
  // acquire-release order makes their writes visible to the last owner before it frees.
  if (!s || s->owners.fetch_sub(1, std::memory_order_acq_rel) > 1) return;
  cram_free_slice_data(s);
  cram_free_block(s->hdr_block);
  delete s->hdr;
  delete s;
}

// The caller must already hold a share, which keeps the slice alive during the call and lets the
// increment be relaxed. Each share needs its own cram_free_slice.
cram_slice* cram_share_slice(cram_slice* s) {
  s->owners.fetch_add(1, std::memory_order_relaxed);
  return s;
}

// ---------------------------------------------------------------------------
// Records and headers

int cram_build_bam_record(bam1_t* b, const cram_bam_parts& p, size_t tagBytes) {
  // The limits come from the record's fields: l_qname is 8 bits and counts the terminating NUL,
  // n_cigar is 16 bits. Returns -1 when a limit or the allocation fails.
  if (p.nameLen < 0 || p.nameLen > kBamMaxNameLength || p.ncigar < 0 || p.ncigar > 0xffff || p.len < 0) return -1;
  // Name with NUL, CIGAR, bases at two a byte, qualities, tags. A 10-letter name, 1 operation, 101
  // bases and 20 tag bytes give 11 + 4 + 51 + 101 + 20 = 187.
  const int64_t dataLen = static_cast<int64_t>(p.nameLen) + 1 + 4 * static_cast<int64_t>(p.ncigar) +
                          (static_cast<int64_t>(p.len) + 1) / 2 + p.len + static_cast<int64_t>(tagBytes);
  if (dataLen > 0x7fffffff || bam_reserve_data(b, static_cast<size_t>(dataLen)) < 0) return -1;
  bam1_core_t& c = b->core;
  c.tid = p.refId;
  c.pos = p.pos - 1;
  // Positions in p are 1-based and BAM's 0-based with an exclusive end, so only the start is
  // shifted: 101 to 200 becomes [100, 200).
  c.bin = bam_reg2bin(static_cast<uint32_t>(p.pos - 1), static_cast<uint32_t>(p.lastPos));
  c.qual = static_cast<uint8_t>(p.mapq);
  c.l_qname = static_cast<uint8_t>(p.nameLen + 1);
  c.flag = static_cast<uint16_t>(p.flag);
  c.n_cigar = static_cast<uint16_t>(p.ncigar);
  c.l_qseq = p.len;
  c.mtid = p.mateRefId;
  c.mpos = p.matePos - 1;
  c.isize = p.tlen;
  b->data_len = static_cast<int32_t>(dataLen);
  // Room for the tags is counted but not filled here: the caller must write exactly tagBytes at
  // the end of the data.
  b->l_aux = static_cast<int32_t>(tagBytes);
  uint8_t* cp = b->data;
  memcpy(cp, p.name, static_cast<size_t>(p.nameLen));
  cp[p.nameLen] = 0;
  cp += p.nameLen + 1;
  if (p.ncigar) memcpy(cp, p.cigar, 4 * static_cast<size_t>(p.ncigar));
  cp += 4 * p.ncigar;
  if (p.seq) {
    int i = 0;
    // The first base of each pair takes the high 4 bits; an odd last base leaves the low 4 at
    // zero.
    for (; i + 1 < p.len; i += 2) *cp++ = static_cast<uint8_t>(bam_base_code(p.seq[i]) << 4 | bam_base_code(p.seq[i + 1]));
    if (i < p.len) *cp++ = static_cast<uint8_t>(bam_base_code(p.seq[i]) << 4);
  } else {
    // No sequence given: each 4-bit code becomes 15, which is N in BAM.
    memset(cp, 0xff, static_cast<size_t>((p.len + 1) / 2));
    cp += (p.len + 1) / 2;
  }
  // Without qualities, every one is 0xff, BAM's mark for absent.
  if (p.qual)
    memcpy(cp, p.qual, static_cast<size_t>(p.len));
  else
    memset(cp, 0xff, static_cast<size_t>(p.len));
  return 0;
}

bam_header_t* cram_header_to_bam(sam_header_dict* dict) {
  // The caller owns the result. Zeroed memory lets the failure paths destroy a half-filled header,
  // and free(h) is separate because bam_header_destroy is used for the contents.
  bam_header_t* h = static_cast<bam_header_t*>(calloc(1, sizeof(bam_header_t)));
  if (!h) return nullptr;
  const size_t len = sam_header_dict_text_length(dict);
  h->text = static_cast<char*>(malloc(len + 1));
  const int32_t n = sam_header_dict_ref_count(dict);
  // One entry more than needed, so a header without references does not ask for zero bytes, where
  // a null result would look like a failure.
  h->target_name = static_cast<char**>(calloc(static_cast<size_t>(n) + 1, sizeof(char*)));
  h->target_len = static_cast<uint32_t*>(calloc(static_cast<size_t>(n) + 1, sizeof(uint32_t)));
  if (!h->text || !h->target_name || !h->target_len) {
    bam_header_destroy(h);
    free(h);
    return nullptr;
  }
  memcpy(h->text, sam_header_dict_text(dict), len);
  h->text[len] = '\0';
  h->l_text = static_cast<uint32_t>(len);
  h->n_targets = n;
  for (int32_t i = 0; i < n; ++i) {
    const sam_header_dict_ref* r = sam_header_dict_ref_at(dict, i);
    h->target_name[i] = strdup(r->name ? r->name : "");
    h->target_len[i] = static_cast<uint32_t>(r->len);
    if (!h->target_name[i]) {
      bam_header_destroy(h);
      free(h);
      return nullptr;
    }
  }
  return h;
}

sam_header_dict* cram_header_from_bam(const bam_header_t* header) {
  // Only the text is parsed; the target names and lengths are not consulted. A null text counts as
  // empty whatever l_text says.
  return sam_header_dict_parse(header->text ? header->text : "", header->text ? header->l_text : 0);
}
