/*
 * Holds BAM records in memory and converts them from and to packed bytes, into SAM text and from
 * separate parts. A record is a fixed core plus one heap buffer with name, CIGAR, bases, qualities
 * and aux fields in a row, so a change of length must keep core, data_len and l_aux in step.
 * bam_unpack_record copies raw bytes in and has bam_check_record verify them and set l_aux.
 * Growing goes through bam_reserve_data, which may move the buffer and leave older pointers into
 * it stale.
 */
#include "readdata/bam/BamRecord.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "base/ErrorFormat.h"
#include "readdata/bam/BamSupport.h"

// A letter's position is its 4-bit code in a BAM record, so the format fixes the order. Each
// nucleotide owns one bit (A 1, C 2, G 4, T 8) and ambiguity letters combine them, as in M = 3 for
// A or C.
const char kBamBases[] = "=ACMGRSVTWYHKDBN";

namespace {

struct BaseCodeTable {
  uint8_t code[256];
  BaseCodeTable() {
    // Characters outside the alphabet read as N, code 15.
    memset(code, 15, sizeof(code));
    for (int i = 0; i < 16; ++i) {
      unsigned char c = static_cast<unsigned char>(kBamBases[i]);
      code[c] = static_cast<uint8_t>(i);
      code[static_cast<unsigned char>(tolower(c))] = static_cast<uint8_t>(i);
    }
  }
};
const BaseCodeTable kBaseCodes;

// Values in the buffer may be unaligned, hence the copy through memcpy. No bytes are swapped, so
// this relies on a little-endian host.
template <typename T>
T loadLE(const uint8_t* p) {
  T v;
  memcpy(&v, p, sizeof(T));
  return v;
}

int elementSize(int subtype) {
  switch (subtype) {
    case 'A': case 'C': case 'c': return 1;
    case 'S': case 's': return 2;
    case 'I': case 'i': case 'F': case 'f': return 4;
    default: return -1;
  }
}

inline uint8_t* auxEnd(const bam1_t* b) { return b->data + b->data_len; }

}  // namespace

// The zeroed struct has no buffer and no capacity, and bam_reserve_data can grow it from there
// because realloc accepts a null pointer.
bam1_t* bam_init1() {
  auto* b = static_cast<bam1_t*>(calloc(1, sizeof(bam1_t)));
  if (!b) throw std::bad_alloc();
  return b;
}

void bam_destroy1(bam1_t* b) {
  if (!b) return;
  free(b->data);
  free(b);
}

// Capacity grows in powers of two from 64, so 100 bytes get 128, capped at 0x7fffffff to fit
// m_data. On -1 the record is unchanged and still owns its buffer.
int bam_reserve_data(bam1_t* b, size_t size) {
  if (size <= static_cast<size_t>(b->m_data)) return 0;
  if (size > 0x7fffffffu) return -1;
  size_t m = 64;
  while (m < size) m <<= 1;
  if (m > 0x7fffffffu) m = 0x7fffffffu;
  uint8_t* p = static_cast<uint8_t*>(realloc(b->data, m));
  if (!p) return -1;
  b->data = p;
  b->m_data = static_cast<int32_t>(m);
  return 0;
}

// Returns the smallest bin that holds all of [beg, end), trying 16 KiB windows first and then ones
// eight times wider at each step. [20000, 20100) lies in window 1 and gives 4682; [16000, 17000)
// crosses a 16 KiB border and gives 585. Position -1 with end 0 wraps to 4680 through the 16-bit
// cast.
uint16_t bam_reg2bin(uint32_t beg, uint32_t end) {
  uint32_t e = end - 1;
  if (beg >> 14 == e >> 14) return static_cast<uint16_t>(4681 + (beg >> 14));
  if (beg >> 17 == e >> 17) return static_cast<uint16_t>(585 + (beg >> 17));
  if (beg >> 20 == e >> 20) return static_cast<uint16_t>(73 + (beg >> 20));
  if (beg >> 23 == e >> 23) return static_cast<uint16_t>(9 + (beg >> 23));
  if (beg >> 26 == e >> 26) return static_cast<uint16_t>(1 + (beg >> 26));
  return 0;
}

// Exclusive end on the contig: the start plus the length of each operation that consumes
// reference, marked by 2 in its type. A 1 in the type marks read bases.
int32_t bam_end_pos(const bam1_t* b, const uint32_t* cigar) {
  const int n = b->core.n_cigar;
  int64_t end = b->core.pos;
  for (int i = 0; i < n; ++i) {
    const uint32_t word = bam_cigar_word(cigar, i);
    const int op = bam_cigar_op(word);
    const int64_t len = bam_cigar_oplen(word);
    if (op != kCigarB) {
      if (bam_cigar_type(op) & 2) end += len;
      continue;
    }
    // A back operation steps the alignment back by len read bases.
    if (i == n - 1) break;
    // Walk back over earlier operations, counting read bases in q and reference bases in r, until
    // len read bases are covered. For 10M3B5M the 3 fit inside 10M, so the reference length is 10
    // - 3 + 5 = 12.
    int64_t q = 0, r = 0;
    bool met = false;
    for (int j = i - 1; j >= 0; --j) {
      const uint32_t wj = bam_cigar_word(cigar, j);
      const int t = bam_cigar_type(bam_cigar_op(wj));
      const int64_t lj = bam_cigar_oplen(wj);
      if ((t & 1) && q + lj >= len) {
        end -= (t & 2) ? r + (len - q) : r;
        met = true;
        break;
      }
      if (t & 1) q += lj;
      if (t & 2) r += lj;
    }
    if (!met) end = b->core.pos;
  }
  return static_cast<int32_t>(end);
}

// Counts the read bases the CIGAR accounts for, soft clips included: 5S10M2D3I gives 18, since the
// deletion consumes none.
int64_t bam_cigar_query_len(const uint32_t* cigar, int n) {
  int64_t q = 0;
  for (int i = 0; i < n; ++i) {
    const uint32_t w = bam_cigar_word(cigar, i);
    if (bam_cigar_type(bam_cigar_op(w)) & 1) q += bam_cigar_oplen(w);
  }
  return q;
}

// Measures a value whose type byte is field[0], with avail bytes behind that byte. The result
// leaves the type byte out, so walkers step 3 + size from one tag to the next. -1 means an unknown
// type or a value that runs past avail.
int64_t bam_aux_value_size(const uint8_t* field, int64_t avail) {
  if (avail < 0) return -1;
  int64_t size;
  // Types match without regard to case (so "c" is one byte like "C").
  switch (field[0]) {
    case 'A': case 'a': case 'C': case 'c': size = 1; break;
    case 'S': case 's': size = 2; break;
    case 'I': case 'i': case 'F': case 'f': size = 4; break;
    case 'D': case 'd': size = 8; break;
    case 'Z': case 'z': case 'H': case 'h': {
      const void* nul = memchr(field + 1, 0, static_cast<size_t>(avail));
      if (!nul) return -1;
      size = static_cast<const uint8_t*>(nul) - (field + 1) + 1;
      break;
    }
    case 'B': case 'b': {
      if (avail < 5) return -1;
      const int es = elementSize(field[1]);
      if (es < 0) return -1;
      const uint32_t count = loadLE<uint32_t>(field + 2);
      // One subtype byte, four count bytes, then the elements: three S values give 5 + 3 * 2 = 11.
      // The sum is 64-bit because count can be close to 2^32.
      size = 5 + static_cast<int64_t>(count) * es;
      break;
    }
    default: return -1;
  }
  return size <= avail ? size : -1;
}

// Returns the type byte of the first field with this tag, not the tag itself. Each field before it
// has to be measured, so a malformed one on the way also gives null.
uint8_t* bam_aux_find(const bam1_t* b, const char tag[2]) {
  uint8_t* p = bam_get_aux(b);
  uint8_t* const end = auxEnd(b);
  while (end - p >= 3) {
    if (p[0] == static_cast<uint8_t>(tag[0]) && p[1] == static_cast<uint8_t>(tag[1])) return p + 2;
    const int64_t size = bam_aux_value_size(p + 2, end - p - 3);
    if (size < 0) return nullptr;
    p += 3 + size;
  }
  return nullptr;
}

// Does not look for an existing field of the same tag, which bam_aux_find would go on returning.
// value must not point into this record, as the reserve may move the buffer.
int bam_aux_append(bam1_t* b, const char tag[2], char type, int len, const uint8_t* value) {
  if (len < 0 || bam_reserve_data(b, static_cast<size_t>(b->data_len) + 3 + static_cast<size_t>(len)) < 0) return -1;
  uint8_t* p = b->data + b->data_len;
  p[0] = static_cast<uint8_t>(tag[0]);
  p[1] = static_cast<uint8_t>(tag[1]);
  p[2] = static_cast<uint8_t>(type);
  if (len > 0) memcpy(p + 3, value, static_cast<size_t>(len));
  b->l_aux += 3 + len;
  b->data_len += 3 + len;
  return 0;
}

// field is a type byte as returned by bam_aux_find. The aux data behind the field slides down over
// it, so pointers to later fields go stale. Deleting a C field removes 4 bytes.
int bam_aux_del(bam1_t* b, uint8_t* field) {
  uint8_t* const end = auxEnd(b);
  const int64_t size = bam_aux_value_size(field, end - field - 1);
  if (size < 0) return -1;
  uint8_t* tag = field - 2;
  uint8_t* next = field + 1 + size;
  memmove(tag, next, static_cast<size_t>(end - next));
  const int removed = static_cast<int>(next - tag);
  b->l_aux -= removed;
  b->data_len -= removed;
  return 0;
}

void bam_aux_del_pg(bam1_t* b) {
  if (uint8_t* f = bam_aux_find(b, "PG")) bam_aux_del(b, f);
}

// Null and non-integer types give 0, which cannot be told from a stored 0.
int bam_aux_to_int(const uint8_t* f) {
  if (!f) return 0;
  switch (f[0]) {
    case 'c': return static_cast<int8_t>(f[1]);
    case 'C': return f[1];
    case 's': return loadLE<int16_t>(f + 1);
    case 'S': return loadLE<uint16_t>(f + 1);
    case 'i': case 'I': return loadLE<int32_t>(f + 1);
    default: return 0;
  }
}

char bam_aux_to_char(const uint8_t* f) { return f && f[0] == 'A' ? static_cast<char>(f[1]) : 0; }

const char* bam_aux_to_str(const uint8_t* f) {
  return f && (f[0] == 'Z' || f[0] == 'H') ? reinterpret_cast<const char*>(f + 1) : nullptr;
}

// Unlike bam_aux_find, this hands out pointers to the tag bytes. A malformed field ends the walk,
// and the fields before it are kept.
void bam_aux_list(const bam1_t* b, std::vector<uint8_t*>& tags) {
  tags.clear();
  uint8_t* p = bam_get_aux(b);
  uint8_t* const end = auxEnd(b);
  while (end - p >= 3) {
    const int64_t size = bam_aux_value_size(p + 2, end - p - 3);
    if (size < 0) return;
    tags.push_back(p);
    p += 3 + size;
  }
}

int bam_aux_format(char* buf, size_t size, const uint8_t* t) {
  const uint8_t* f = t + 2;
  switch (f[0]) {
    case 'A': return snprintf(buf, size, "%c%c:%c:%c", t[0], t[1], 'A', f[1]);
    case 'B': return snprintf(buf, size, "%c%c:%c:-", t[0], t[1], 'B');
    case 'c': case 'C': case 's': case 'S': case 'i': case 'I':
      return snprintf(buf, size, "%c%c:i:%d", t[0], t[1], bam_aux_to_int(f));
    case 'Z': case 'H': return snprintf(buf, size, "%c%c:%c:%s", t[0], t[1], f[0], f + 1);
    case 'f': return snprintf(buf, size, "%c%c:%c:%f", t[0], t[1], 'f', static_cast<double>(loadLE<float>(f + 1)));
    case 'd': return snprintf(buf, size, "%c%c:%c:%lf", t[0], t[1], 'd', loadLE<double>(f + 1));
    default: if (size) buf[0] = 0; return 0;
  }
}

// Two bases share a byte, the first in the upper half, where an odd last base also sits. No
// terminating NUL is written, so out needs just l_qseq bytes.
void bam_get_seq_string(const bam1_t* b, char* out) {
  const uint8_t* s = bam_get_seq(b);
  const int n = b->core.l_qseq;
  int i = 0;
  for (; i + 1 < n; i += 2) {
    out[i] = kBamBases[s[i >> 1] >> 4];
    out[i + 1] = kBamBases[s[i >> 1] & 0xf];
  }
  if (i < n) out[i] = kBamBases[s[i >> 1] >> 4];
}

uint8_t bam_base_code(char c) { return kBaseCodes.code[static_cast<unsigned char>(c)]; }

void bam_set_seq_string(bam1_t* b, const char* bases) {
  uint8_t* s = bam_get_seq(b);
  const int n = b->core.l_qseq;
  // The bases are or-ed in, so old bits must go first. Even positions shift by 4 and odd ones by
  // 0: ACG becomes 0x12 0x40.
  memset(s, 0, static_cast<size_t>((n + 1) / 2));
  for (int i = 0; i < n; ++i) s[i >> 1] |= bam_base_code(bases[i]) << ((~i & 1) << 2);
}

bam1_t* bam_dup(const bam1_t* src) {
  bam1_t* b = bam_init1();
  if (!b) return nullptr;
  b->core = src->core;
  b->l_aux = src->l_aux;
  b->data_len = src->data_len;
  if (src->data_len > 0) {
    b->data = static_cast<uint8_t*>(malloc(static_cast<size_t>(src->data_len)));
    if (!b->data) {
      free(b);
      return nullptr;
    }
    memcpy(b->data, src->data, static_cast<size_t>(src->data_len));
  }
  b->m_data = src->data_len;
  return b;
}

// Reuses the buffer of dst when it is large enough. The reserve comes first, so on failure dst
// still holds its old record.
bam1_t* bam_copy(bam1_t* dst, const bam1_t* src) {
  if (bam_reserve_data(dst, static_cast<size_t>(src->data_len)) < 0) return nullptr;
  if (src->data_len > 0) memcpy(dst->data, src->data, static_cast<size_t>(src->data_len));
  dst->core = src->core;
  dst->l_aux = src->l_aux;
  dst->data_len = src->data_len;
  return dst;
}

int bam_build(bam1_t* b, const BamBuildParts& p) {
  if (p.nameLen > static_cast<size_t>(kBamMaxNameLength) || p.nCigar < 0 || p.nCigar > 0xffff || p.lQseq < 0 ||
      p.lAux < 0)
    return -1;
  // A 2-letter name, one operation and 5 bases without aux need 3 + 4 + 3 + 5 = 15 bytes. The sum
  // is 64-bit so that it can be tested against the 32-bit limit before b is changed.
  const int64_t dataLen = static_cast<int64_t>(p.nameLen) + 1 + 4 * static_cast<int64_t>(p.nCigar) +
                          (static_cast<int64_t>(p.lQseq) + 1) / 2 + p.lQseq + p.lAux;
  if (dataLen > 0x7fffffff || bam_reserve_data(b, static_cast<size_t>(dataLen)) < 0) return -1;
  // The lengths go in before the parts, because the accessors below locate each part from them.
  bam1_core_t& c = b->core;
  c.tid = p.tid;
  c.pos = p.pos;
  c.bin = bam_reg2bin(static_cast<uint32_t>(p.pos), static_cast<uint32_t>(p.end));
  c.qual = p.mapq;
  c.l_qname = static_cast<uint8_t>(p.nameLen + 1);
  c.flag = p.flag;
  c.n_cigar = static_cast<uint16_t>(p.nCigar);
  c.l_qseq = p.lQseq;
  c.mtid = p.mtid;
  c.mpos = p.mpos;
  c.isize = p.isize;
  b->l_aux = p.lAux;
  b->data_len = static_cast<int32_t>(dataLen);
  memcpy(b->data, p.name, p.nameLen);
  b->data[p.nameLen] = 0;
  if (p.nCigar) memcpy(bam_get_cigar(b), p.cigar, 4 * static_cast<size_t>(p.nCigar));
  bam_set_seq_string(b, p.bases);
  if (p.quals)
    memcpy(bam_get_qual(b), p.quals, static_cast<size_t>(p.lQseq));
  else
    memset(bam_get_qual(b), 0xff, static_cast<size_t>(p.lQseq));
  if (p.lAux) memcpy(bam_get_aux(b), p.aux, static_cast<size_t>(p.lAux));
  return 0;
}

// Orders by contig, position, strand, name, flag, mapping quality, mate, template length and bin;
// the first difference decides. The low 16 bits of mask name flag bits to leave out of the flag
// comparison, and 0x10000000 leaves out isize.
int bam_compare(const bam1_t* a, const bam1_t* b, bool ignoreTid, uint32_t mask) {
  const bam1_core_t& x = a->core;
  const bam1_core_t& y = b->core;
  // Compared as unsigned, tid -1 becomes the largest value, so unplaced reads come last.
  if (!ignoreTid && x.tid != y.tid) return static_cast<uint32_t>(x.tid) < static_cast<uint32_t>(y.tid) ? -1 : 1;
  if (x.pos != y.pos) return x.pos < y.pos ? -1 : 1;
  const bool ra = x.flag & kBamFReverse, rb = y.flag & kBamFReverse;
  if (ra != rb) return ra ? 1 : -1;
  if (int c = strcmp(bam_get_qname(a), bam_get_qname(b))) return c;
  const int fa = x.flag & ~mask & 0xffff, fb = y.flag & ~mask & 0xffff;
  if (fa != fb) return fa - fb;
  if (x.qual != y.qual) return x.qual - y.qual;
  if (x.mtid != y.mtid) return static_cast<uint32_t>(x.mtid) < static_cast<uint32_t>(y.mtid) ? -1 : 1;
  if (x.mpos != y.mpos) return x.mpos < y.mpos ? -1 : 1;
  if (!(mask & 0x10000000u) && x.isize != y.isize) return x.isize < y.isize ? -1 : 1;
  return x.bin - y.bin;
}

// Puts the integer widths into one class, so that a 5 stored as c equals a 5 stored as i. Types
// without a class, B among them, give 0.
int bam_aux_type_class(int type) {
  switch (type) {
    case 'c': case 'C': case 's': case 'S': case 'i': case 'I': return 1;
    case 'f': return 2;
    case 'd': return 3;
    case 'A': return 4;
    case 'Z': case 'H': return 5;
    default: return 0;
  }
}

namespace {

// Different classes order by class number. Floats, doubles and types of class 0 count as equal
// once their classes match.
int compareAuxValues(const uint8_t* fa, const uint8_t* fb) {
  const int ca = bam_aux_type_class(fa[0]), cb = bam_aux_type_class(fb[0]);
  if (ca != cb) return ca - cb;
  switch (ca) {
    case 1: {
      const int64_t va = bam_aux_to_int(fa), vb = bam_aux_to_int(fb);
      return va < vb ? -1 : va > vb ? 1 : 0;
    }
    case 4: return fa[1] - fb[1];
    case 5: return strcmp(reinterpret_cast<const char*>(fa + 1), reinterpret_cast<const char*>(fb + 1));
    default: return 0;
  }
}

void checkIndelQualTag(const bam1_t* r, const uint8_t* f, const char* tag, bool first) {
  if (!f || (strcmp(tag, "BI") != 0 && strcmp(tag, "BD") != 0)) return;
  // A BI or BD value needs room for one byte per base, counted from f + 1, before the end of the
  // record.
  if (f + r->core.l_qseq + 1 > r->data + r->data_len) {
    if (first)
      throw std::runtime_error(formatError("Corrupted aux data for tag %s in the first bam file, read name %s\n", tag,
                                           printableText(bam_get_qname(r)).c_str()));
    throw std::runtime_error(formatError("Corrupted aux data for tag %s in the second bam file, read name %s\n", tag,
                                         printableText(bam_get_qname(r)).c_str()));
  }
}

}  // namespace

// Compares in stages. Level 0 stops after bam_compare; 1 adds CIGAR, bases and qualities; 2 and 3
// add the listed tags; 4 adds the tags that are not listed. Higher levels, and 2 or 3 without a
// list, compare the raw aux bytes. out receives the bam_compare result alone, so a caller can tell
// at which stage the records differ.
int bam_compare_records(const bam1_t* a, const bam1_t* b, int level, const std::vector<std::string>* tags, int* out,
                        bool ignoreTid, uint32_t mask) {
  const int c = bam_compare(a, b, ignoreTid, mask);
  if (out) *out = c;
  if (c != 0 || level <= 0) return c;
  auto bodySize = [](const bam1_t* r) {
    return 4 * r->core.n_cigar + (r->core.l_qseq + 1) / 2 + r->core.l_qseq;
  };
  const int sa = bodySize(a), sb = bodySize(b);
  if (sa != sb) return sa - sb;
  // The three parts lie side by side in the buffer, so one memcmp from the CIGAR on covers them.
  if (int d = memcmp(bam_get_cigar(a), bam_get_cigar(b), static_cast<size_t>(sa))) return d;
  if (level == 1) return 0;
  if ((level == 2 || level == 3) && tags) {
    for (const std::string& tag : *tags) {
      const uint8_t* fa = bam_aux_find(a, tag.c_str());
      const uint8_t* fb = bam_aux_find(b, tag.c_str());
      if (!fa && !fb) continue;
      if (!fb) return 1;
      if (!fa) return -1;
      checkIndelQualTag(a, fa, tag.c_str(), true);
      checkIndelQualTag(b, fb, tag.c_str(), false);
      if (int d = compareAuxValues(fa, fb)) return d;
    }
    return 0;
  }
  if (level == 4) {
    // Drops the first field of each listed tag and sorts the rest by tag, so the order of fields
    // in the record does not matter. The stable sort keeps repeated tags in record order.
    auto collect = [tags](const bam1_t* r) {
      std::vector<uint8_t*> all;
      bam_aux_list(r, all);
      if (tags) {
        for (const std::string& tag : *tags) {
          for (auto it = all.begin(); it != all.end(); ++it) {
            if (tag.size() >= 2 && (*it)[0] == tag[0] && (*it)[1] == tag[1]) {
              all.erase(it);
              break;
            }
          }
        }
      }
      std::stable_sort(all.begin(), all.end(), [](const uint8_t* x, const uint8_t* y) { return memcmp(x, y, 2) < 0; });
      return all;
    };
    const std::vector<uint8_t*> la = collect(a), lb = collect(b);
    if (la.size() != lb.size()) return static_cast<int>(la.size()) - static_cast<int>(lb.size());
    for (size_t i = 0; i < la.size(); ++i) {
      if (int d = memcmp(la[i], lb[i], 2)) return d;
      if (int d = compareAuxValues(la[i] + 2, lb[i] + 2)) return d;
    }
    return 0;
  }
  if (a->l_aux != b->l_aux) return a->l_aux - b->l_aux;
  return memcmp(bam_get_aux(a), bam_get_aux(b), static_cast<size_t>(a->l_aux));
}

// Sets each read's mate bits from the other's own bits. Own bits are only read, so the order of
// these lines does not matter: flags 4 and 16 become 36 and 24.
void bam_sync_mate_flags(int& x, int& y) {
  y = (y & ~kBamFMUnmap) | ((x & kBamFUnmap) ? kBamFMUnmap : 0);
  x = (x & ~kBamFMUnmap) | ((y & kBamFUnmap) ? kBamFMUnmap : 0);
  y = (y & ~kBamFMReverse) | ((x & kBamFReverse) ? kBamFMReverse : 0);
  x = (x & ~kBamFMReverse) | ((y & kBamFReverse) ? kBamFMReverse : 0);
}

int32_t bam_compute_tlen(int32_t tid1, int flag1, int32_t start1, int32_t end1, int32_t tid2, int flag2,
                         int32_t start2, int32_t end2) {
  if ((flag1 & kBamFUnmap) || (flag2 & kBamFUnmap) || tid1 != tid2) return 0;
  // Measures between 5' ends, which for a reverse read is its last covered base. A forward read
  // starting at 100 and a reverse mate ending at 300 give 299 - 100 + 1 = 200; swapped, they give
  // -200.
  const int64_t p1 = (flag1 & kBamFReverse) ? end1 - 1 : start1;
  const int64_t p2 = (flag2 & kBamFReverse) ? end2 - 1 : start2;
  if (p2 > p1) return static_cast<int32_t>(p2 - p1 + 1);
  if (p2 < p1) return static_cast<int32_t>(p2 - p1 - 1);
  return 0;
}

// Returns null for a well-formed record, else a message in static storage. Lengths are tested
// before the data they locate is read, so the order of the checks matters.
const char* bam_check_record(bam1_t* b) {
  const bam1_core_t& c = b->core;
  if (c.l_qname < 1) return "empty read name";
  if (c.l_qseq < 0) return "negative sequence length";
  const int64_t fixed = static_cast<int64_t>(c.l_qname) + 4 * static_cast<int64_t>(c.n_cigar) +
                        (static_cast<int64_t>(c.l_qseq) + 1) / 2 + c.l_qseq;
  if (fixed > b->data_len) return "record shorter than its name, CIGAR, bases and qualities";
  if (b->data[c.l_qname - 1] != 0) return "read name not terminated";
  if (c.pos < -1 || c.mpos < -1) return "negative position";
  const uint32_t* cigar = bam_get_cigar(b);
  // B (back) is no operation of the format, only of some old tools: what
  // steps back over a read is no alignment our algorithms or the peers can
  // take.
  int64_t covered = 0;
  for (int i = 0; i < c.n_cigar; ++i) {
    const uint32_t w = bam_cigar_word(cigar, i);
    if (bam_cigar_op(w) > kCigarX) return "unknown CIGAR operation";
    if (bam_cigar_type(bam_cigar_op(w)) & 1) covered += bam_cigar_oplen(w);
  }
  if (c.l_qseq > 0 && c.n_cigar > 0) {
    // A placed read's CIGAR covers its sequence exactly; an unplaced read's
    // is not read, but must not run past its bases.
    if (covered > c.l_qseq) return "CIGAR consumes more bases than the read has";
    if (covered < c.l_qseq && !(c.flag & kBamFUnmap)) return "CIGAR consumes fewer bases than the read has";
  }
  // The packed record does not store the aux length, so it is derived here as whatever follows the
  // fixed parts, before the fields themselves are checked.
  b->l_aux = static_cast<int32_t>(b->data_len - fixed);
  const uint8_t* p = b->data + fixed;
  const uint8_t* const end = b->data + b->data_len;
  while (p < end) {
    if (end - p < 3) return "truncated aux field";
    const int64_t size = bam_aux_value_size(p + 2, end - p - 3);
    if (size < 0) return "malformed aux field";
    p += 3 + size;
  }
  return nullptr;
}

// Takes the core without the block length that precedes it in a file. Shared words are split by
// shifts: 0x12493C03 in w[2] holds bin 4681, mapping quality 60 and name length 3.
void bam_unpack_core(const uint8_t in[kBamCoreSize], bam1_core_t* c) {
  uint32_t w[8];
  memcpy(w, in, sizeof(w));
  c->tid = static_cast<int32_t>(w[0]);
  c->pos = static_cast<int32_t>(w[1]);
  c->bin = static_cast<uint16_t>(w[2] >> 16);
  c->qual = static_cast<uint8_t>(w[2] >> 8);
  c->l_qname = static_cast<uint8_t>(w[2]);
  c->flag = static_cast<uint16_t>(w[3] >> 16);
  c->n_cigar = static_cast<uint16_t>(w[3]);
  c->l_qseq = static_cast<int32_t>(w[4]);
  c->mtid = static_cast<int32_t>(w[5]);
  c->mpos = static_cast<int32_t>(w[6]);
  c->isize = static_cast<int32_t>(w[7]);
}

// Exact reverse of bam_unpack_core, so a change to one layout needs the same change in the other.
void bam_pack_core(const bam1_t* b, uint8_t out[kBamCoreSize]) {
  const bam1_core_t& c = b->core;
  uint32_t w[8];
  w[0] = static_cast<uint32_t>(c.tid);
  w[1] = static_cast<uint32_t>(c.pos);
  w[2] = static_cast<uint32_t>(c.bin) << 16 | static_cast<uint32_t>(c.qual) << 8 | c.l_qname;
  w[3] = static_cast<uint32_t>(c.flag) << 16 | c.n_cigar;
  w[4] = static_cast<uint32_t>(c.l_qseq);
  w[5] = static_cast<uint32_t>(c.mtid);
  w[6] = static_cast<uint32_t>(c.mpos);
  w[7] = static_cast<uint32_t>(c.isize);
  memcpy(out, w, sizeof(w));
}

// n counts core and data; a bare core is refused because even an empty name needs its NUL. After
// an error, the core and data of b may not belong together.
const char* bam_unpack_record(const uint8_t* bytes, size_t n, bam1_t* b) {
  if (n <= static_cast<size_t>(kBamCoreSize)) return "record shorter than its core";
  if (n - kBamCoreSize > 0x7fffffffu) return "record too long";
  bam_unpack_core(bytes, &b->core);
  const size_t dataLen = n - kBamCoreSize;
  if (bam_reserve_data(b, dataLen) < 0) return "out of memory";
  memcpy(b->data, bytes + kBamCoreSize, dataLen);
  b->data_len = static_cast<int32_t>(dataLen);
  return bam_check_record(b);
}

namespace {

// Falls back to the plain number when there is no header or tid lies beyond it.
void appendContig(const bam_header_t* h, int32_t tid, std::string& out) {
  if (tid < 0) {
    out += '*';
  } else if (h && tid < h->n_targets) {
    out += h->target_name[tid];
  } else {
    out += std::to_string(tid);
  }
}

void appendNumber(std::string& out, double v) {
  char buf[64];
  snprintf(buf, sizeof(buf), "%g", v);
  out += buf;
}

// Expects a field listed by bam_aux_list: the value is read without further bounds checks, because
// that walk has already measured it.
void appendAux(const uint8_t* t, std::string& out) {
  const uint8_t* f = t + 2;
  out += static_cast<char>(t[0]);
  out += static_cast<char>(t[1]);
  switch (f[0]) {
    case 'A': out += ":A:"; out += static_cast<char>(f[1]); break;
    case 'c': case 'C': case 's': case 'S': case 'i':
      out += ":i:";
      out += std::to_string(bam_aux_to_int(f));
      break;
    // Read as unsigned here, since bam_aux_to_int returns values above 2147483647 as negative
    // numbers.
    case 'I': out += ":i:"; out += std::to_string(loadLE<uint32_t>(f + 1)); break;
    case 'f': out += ":f:"; appendNumber(out, loadLE<float>(f + 1)); break;
    case 'd': out += ":d:"; appendNumber(out, loadLE<double>(f + 1)); break;
    case 'Z': case 'H':
      out += ':';
      out += static_cast<char>(f[0]);
      out += ':';
      out += reinterpret_cast<const char*>(f + 1);
      break;
    case 'B': {
      const int sub = f[1];
      const uint32_t count = loadLE<uint32_t>(f + 2);
      const uint8_t* v = f + 6;
      out += ":B:";
      out += static_cast<char>(sub);
      for (uint32_t i = 0; i < count; ++i) {
        out += ',';
        switch (sub) {
          case 'c': out += std::to_string(static_cast<int8_t>(v[i])); break;
          case 'C': out += std::to_string(v[i]); break;
          case 's': out += std::to_string(loadLE<int16_t>(v + 2 * i)); break;
          case 'S': out += std::to_string(loadLE<uint16_t>(v + 2 * i)); break;
          case 'i': out += std::to_string(loadLE<int32_t>(v + 4 * i)); break;
          case 'I': out += std::to_string(loadLE<uint32_t>(v + 4 * i)); break;
          case 'f': appendNumber(out, loadLE<float>(v + 4 * i)); break;
          default: break;
        }
      }
      break;
    }
    default: break;
  }
}

}  // namespace

// Appends the SAM line without a newline and keeps what out already holds.
void bam_format_sam(const bam_header_t* h, const bam1_t* b, std::string& out) {
  const bam1_core_t& c = b->core;
  out += bam_get_qname(b);
  out += '\t';
  out += std::to_string(c.flag);
  out += '\t';
  appendContig(h, c.tid, out);
  out += '\t';
  // BAM counts from 0 and SAM from 1, so an absent position of -1 prints as 0. The sum is 64-bit
  // to keep the largest position from overflowing.
  out += std::to_string(static_cast<int64_t>(c.pos) + 1);
  out += '\t';
  out += std::to_string(c.qual);
  out += '\t';
  if (c.n_cigar == 0) {
    out += '*';
  } else {
    const uint32_t* cigar = bam_get_cigar(b);
    for (int i = 0; i < c.n_cigar; ++i) {
      const uint32_t w = bam_cigar_word(cigar, i);
      out += std::to_string(bam_cigar_oplen(w));
      out += kBamCigarOps[bam_cigar_op(w)];
    }
  }
  out += '\t';
  // Two unplaced mates both have -1, hence the test for a real contig: they print as *, not =.
  if (c.mtid >= 0 && c.mtid == c.tid)
    out += '=';
  else
    appendContig(h, c.mtid, out);
  out += '\t';
  out += std::to_string(static_cast<int64_t>(c.mpos) + 1);
  out += '\t';
  out += std::to_string(c.isize);
  out += '\t';
  if (c.l_qseq == 0) {
    out += "*\t*";
  } else {
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(c.l_qseq));
    bam_get_seq_string(b, &out[at]);
    out += '\t';
    const uint8_t* q = bam_get_qual(b);
    // A first byte of 0xff means the qualities are absent as a whole, as bam_build stores them
    // when given none. Otherwise 33 is added, so a quality of 30 prints as ?.
    if (q[0] == 0xff) {
      out += '*';
    } else {
      for (int i = 0; i < c.l_qseq; ++i) out += static_cast<char>(q[i] + 33);
    }
  }
  std::vector<uint8_t*> tags;
  bam_aux_list(b, tags);
  for (const uint8_t* t : tags) {
    out += '\t';
    appendAux(t, out);
  }
}

// Frees what the header holds but not h itself, which stays with the caller. With pointers and
// counts cleared, a second call finds nothing to free.
void bam_header_destroy(bam_header_t* h) {
  if (!h) return;
  if (h->target_name)
    for (int32_t i = 0; i < h->n_targets; ++i) free(h->target_name[i]);
  free(h->target_name);
  free(h->target_len);
  free(h->text);
  h->target_name = nullptr;
  h->target_len = nullptr;
  h->text = nullptr;
  h->n_targets = 0;
  h->l_text = 0;
}
