#include "readdata/cram/CramEncode.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "readdata/bam/BamRecord.h"
#include "readdata/cram/CramBlocks.h"
#include "readdata/cram/CramCodecs.h"
#include "readdata/cram/CramCompress.h"
#include "readdata/cram/CramIo.h"
#include "readdata/cram/CramRefProvision.h"
#include "readdata/cram/CramStats.h"
#include "readdata/cram/SamHeaderDict.h"

namespace {

const char kNibbleBases[] = "=ACMGRSVTWYHKDBN";

// ---------------------------------------------------------------------------
// Tags

// The external block that holds a tag's values. Text tags with well-known
// names get blocks of their own, since like values compress better
// together; version 1 keeps every tag in block 1.
int tagBlockId(int major, char t0, char t1, char type) {
  if (major == 1) return DS_AUX;
  auto is = [&](const char* name) { return t0 == name[0] && t1 == name[1]; };
  if (type == 'B') return is("FZ") || is("ZM") ? DS_AUX_FZ : DS_AUX;
  if (type != 'Z' && type != 'H') return DS_AUX;
  if (is("OQ")) return DS_AUX_OQ;
  if (is("BQ")) return DS_AUX_BQ;
  if (is("BD")) return DS_AUX_BD;
  if (is("BI")) return DS_AUX_BI;
  if (is("Q2") || is("U2") || is("QT") || is("CQ")) return DS_AUX_OQZ;
  if (is("BC") || is("E2") || is("R2") || is("RT") || is("CS")) return DS_AUX_BSZ;
  return DS_AUX_OTHER;
}

// Bytes of a fixed-size tag value; 0 for the other types.
int fixedTagSize(char type) {
  switch (type) {
    case 'A': case 'c': case 'C': return 1;
    case 's': case 'S': return 2;
    case 'i': case 'I': case 'f': return 4;
    case 'd': return 8;
    default: return 0;
  }
}

int arrayElementSize(char sub) {
  switch (sub) {
    case 'c': case 'C': return 1;
    case 's': case 'S': return 2;
    case 'i': case 'I': case 'f': return 4;
    default: return 0;
  }
}

// The tag map encoding of a tag key: fixed sizes as BYTE_ARRAY_LEN of a
// one-symbol HUFFMAN length and EXTERNAL values; arrays as BYTE_ARRAY_LEN
// of EXTERNAL lengths and values; text as BYTE_ARRAY_STOP at TAB. False
// for a type without an encoding.
bool putTagEncoding(cram_block* b, int major, int32_t key) {
  const char t0 = static_cast<char>(key >> 16), t1 = static_cast<char>(key >> 8), type = static_cast<char>(key);
  const int id = tagBlockId(major, t0, t1, type);
  bool ok = true;
  auto put = [&](int32_t v) { ok = ok && itf8_put_blk(b, v) > 0; };
  if (const int size = fixedTagSize(type)) {
    put(CRAM_CODEC_BYTE_ARRAY_LEN);
    put(2 + 3 + itf8_size(size) + 2 + itf8_size(id));
    put(CRAM_CODEC_HUFFMAN);
    put(3 + itf8_size(size));
    put(1), put(size), put(1), put(0);
    put(CRAM_CODEC_EXTERNAL);
    put(itf8_size(id));
    put(id);
  } else if (type == 'B') {
    put(CRAM_CODEC_BYTE_ARRAY_LEN);
    put(4 + 2 * itf8_size(id));
    put(CRAM_CODEC_EXTERNAL), put(itf8_size(id)), put(id);
    put(CRAM_CODEC_EXTERNAL), put(itf8_size(id)), put(id);
  } else if (type == 'Z' || type == 'H') {
    put(CRAM_CODEC_BYTE_ARRAY_STOP);
    if (major == 1) {
      put(5);
      const unsigned char p[5] = {'\t', static_cast<unsigned char>(id), 0, 0, 0};
      ok = ok && cram_block_append(b, p, 5) == 0;
    } else {
      put(1 + itf8_size(id));
      ok = ok && cram_block_append(b, "\t", 1) == 0;
      put(id);
    }
  } else {
    return false;
  }
  return ok;
}

cram_block* sliceTagBlock(cram_slice* s, int id) {
  if (id == DS_AUX) return s->aux_blk;
  if (!s->aux_extra[id]) s->aux_extra[id] = cram_new_block(EXTERNAL, id);
  return s->aux_extra[id];
}

// The tag line of the record just appended to the dictionary block at
// lineStart (its NUL included): an identical earlier line is reused and the
// bytes cut back, otherwise the line gets the next index.
int32_t tagLineIndex(cram_compression_header* h, size_t lineStart) {
  cram_block* td = h->TD_blk;
  const char* line = reinterpret_cast<const char*>(td->data + lineStart);
  const size_t len = td->byte - lineStart;
  // Neighbouring records nearly always store the same tags.
  static thread_local const void* lastHeader = nullptr;
  static thread_local int32_t lastIndex = -1;
  if (lastHeader == h && lastIndex >= 0 && static_cast<size_t>(lastIndex) < h->TL.size()) {
    const size_t at = h->TL[static_cast<size_t>(lastIndex)];
    const size_t end = static_cast<size_t>(lastIndex) + 1 < h->TL.size() ? h->TL[static_cast<size_t>(lastIndex) + 1]
                                                                             : lineStart;
    if (end - at == len && memcmp(td->data + at, line, len) == 0) {
      td->byte = lineStart;
      return lastIndex;
    }
  }
  std::string key(line, len);
  auto it = h->TD_lines.find(key);
  int32_t index;
  if (it != h->TD_lines.end()) {
    index = it->second;
    td->byte = lineStart;
  } else {
    index = static_cast<int32_t>(h->TL.size());
    h->TL.push_back(static_cast<uint32_t>(lineStart));
    h->TD_lines.emplace(std::move(key), index);
  }
  lastHeader = h;
  lastIndex = index;
  return index;
}

void tagFailure(const bam1_t* b, const unsigned char* tag, const char* what) {
  fprintf(stderr, "Cannot encode tag %c%c:%c of read %s: %s\n", tag[0], tag[1], tag[2], bam_get_qname(b), what);
}

// Stores the record's tags (all versions); *rg becomes the @RG number of an
// RG:Z tag that names a header line. False after a message.
bool encodeAux(cram_fd* fd, cram_container* c, cram_slice* s, cram_record* r, const bam1_t* b, int32_t* rg) {
  const int major = cram_major(fd->version);
  const unsigned char* p = bam_get_aux(b);
  const unsigned char* end = b->data + b->data_len;
  cram_compression_header* h = c->comp_hdr;
  size_t lineStart = 0;
  if (major > 1) {
    if (!h->TD_blk && !(h->TD_blk = cram_new_block(CORE, 0))) return false;
    lineStart = h->TD_blk->byte;
  } else {
    r->tn = static_cast<int32_t>(s->TN.size());
  }
  cram_block* aux = s->aux_blk;
  r->aux = static_cast<int32_t>(aux->byte);
  *rg = -1;
  while (end - p >= 3 && p[0]) {
    const unsigned char* tag = p;
    const char type = static_cast<char>(p[2]);
    const int64_t size = bam_aux_value_size(p + 2, end - p - 3);
    if (size < 0) {
      tagFailure(b, tag, "unknown type or truncated value");
      return false;
    }
    const unsigned char* v = p + 3;
    p += 3 + size;
    // Readers make MD and NM again from the reference; without one they are
    // kept as they are.
    if (!fd->no_ref && tag[0] == 'M' && tag[1] == 'D' && type == 'Z') continue;
    if (!fd->no_ref && tag[0] == 'N' && tag[1] == 'M') continue;
    if (tag[0] == 'R' && tag[1] == 'G' && type == 'Z' && *rg < 0) {
      // A read group the header lacks is kept as an ordinary tag.
      const sam_header_dict_rg* g = sam_header_dict_find_rg(fd->header, reinterpret_cast<const char*>(v));
      if (g) {
        *rg = g->id;
        continue;
      }
    }
    if (!fixedTagSize(type) && type != 'Z' && type != 'H' &&
        (type != 'B' || arrayElementSize(static_cast<char>(v[0])) == 0)) {
      tagFailure(b, tag, "unknown type");
      return false;
    }
    const int32_t key = tag[0] << 16 | tag[1] << 8 | static_cast<unsigned char>(type);
    c->tags_used.insert(key);
    if (major > 1) {
      if (cram_block_append(h->TD_blk, tag, 3) < 0) return false;
    } else {
      s->TN.push_back(key);
      ++r->ntags;
      cram_stats_add(c->stats[DS_TN], key);
    }
    cram_block* out = sliceTagBlock(s, tagBlockId(major, static_cast<char>(tag[0]), static_cast<char>(tag[1]), type));
    if (!out) return false;
    bool ok;
    if (type == 'Z' || type == 'H') {
      ok = cram_block_append(out, v, static_cast<size_t>(size)) == 0 && cram_block_append(out, "\t", 1) == 0;
    } else if (type == 'B') {
      ok = itf8_put_blk(out, static_cast<int32_t>(size)) > 0 && cram_block_append(out, v, static_cast<size_t>(size)) == 0;
    } else {
      ok = cram_block_append(out, v, static_cast<size_t>(size)) == 0;
    }
    if (!ok) return false;
  }
  if (major > 1) {
    if (cram_block_append(h->TD_blk, "", 1) < 0) return false;
    r->TL = tagLineIndex(h, lineStart);
    cram_stats_add(c->stats[DS_TL], r->TL);
  } else {
    if (r->ntags > 255) {
      fprintf(stderr, "Read %s has more than 255 tags\n", bam_get_qname(b));
      return false;
    }
    cram_stats_add(c->stats[DS_TC], r->ntags);
  }
  r->aux_size = static_cast<int32_t>(aux->byte) - r->aux;
  return true;
}

// ---------------------------------------------------------------------------
// Features

bool addFeature(cram_container* c, cram_slice* s, cram_record* r, int32_t pos, char code, int32_t a, int32_t b) {
  if (r->nfeature == 0) {
    r->feature = static_cast<int32_t>(s->features.size());
    cram_stats_add(c->stats[DS_FP], pos);
  } else {
    cram_stats_add(c->stats[DS_FP], pos - s->features.back().pos);
  }
  ++r->nfeature;
  cram_stats_add(c->stats[DS_FC], static_cast<unsigned char>(code));
  try {
    s->features.push_back(cram_feature{pos, static_cast<unsigned char>(code), a, b});
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// A base stored as it is, with its quality (0-based read position).
bool addBase(cram_container* c, cram_slice* s, cram_record* r, int32_t q, char base, unsigned char qual) {
  cram_stats_add(c->stats[DS_BA], static_cast<unsigned char>(base));
  cram_stats_add(c->stats[DS_QS], qual);
  if (cram_block_append(s->qual_blk, &qual, 1) < 0) return false;
  return addFeature(c, s, r, q + 1, 'B', static_cast<unsigned char>(base), qual);
}

bool addQuality(cram_container* c, cram_slice* s, cram_record* r, int32_t q, unsigned char qual) {
  cram_stats_add(c->stats[DS_QS], qual);
  if (cram_block_append(s->qual_blk, &qual, 1) < 0) return false;
  return addFeature(c, s, r, q + 1, 'Q', qual, 0);
}

// ---------------------------------------------------------------------------
// Mates

// What the reader will make of the pair (earlier record p, stored detached
// with its own mate fields, and later record r from b) when r is stored as
// attached to p: it must give back both records' mate fields and template
// lengths exactly.
bool pairRoundTrips(const cram_record& p, const cram_record& r, const bam1_t* b) {
  if (!(p.flags & kBamFPaired) || !(r.flags & kBamFPaired)) return false;
  if ((p.flags | r.flags) & kBamFSupplementary) return false;
  auto flagsOk = [](const cram_record& x, const cram_record& m) {
    return ((x.flags & kBamFMUnmap) != 0) == ((m.flags & kBamFUnmap) != 0) &&
           ((x.flags & kBamFMReverse) != 0) == ((m.flags & kBamFReverse) != 0);
  };
  if (!flagsOk(p, r) || !flagsOk(r, p)) return false;
  if (p.mate_ref_id != r.ref_id || p.mate_pos != r.apos) return false;
  if (b->core.mtid != p.ref_id || (b->core.mpos < 0 ? 0 : b->core.mpos + 1) != p.apos) return false;
  const bool rFirst = (p.flags & kBamFRead2) != 0;
  const cram_record& first = rFirst ? r : p;
  const cram_record& second = rFirst ? p : r;
  int32_t t = 0;
  if (!((first.flags | second.flags) & kBamFUnmap) && first.ref_id == second.ref_id) {
    const int64_t left = std::min(first.apos, second.apos), right = std::max(first.aend, second.aend);
    const int64_t span = right - left + 1;
    t = static_cast<int32_t>(first.apos <= second.apos ? span : -span);
  }
  int32_t tp = rFirst ? -t : t, tr = rFirst ? t : -t;
  if ((r.flags | p.flags) & kBamFUnmap) tp = tr = 0;
  return p.tlen == tp && b->core.isize == tr;
}

void detach(cram_container* c, cram_record* r, const bam1_t* b) {
  r->mate_flags = ((b->core.flag & kBamFMUnmap) ? kCramMateUnmapped : 0) | ((b->core.flag & kBamFMReverse) ? kCramMateReverse : 0);
  cram_stats_add(c->stats[DS_MF], r->mate_flags);
  r->mate_pos = b->core.mpos < 0 ? 0 : b->core.mpos + 1;
  cram_stats_add(c->stats[DS_NP], r->mate_pos);
  r->tlen = b->core.isize;
  cram_stats_add(c->stats[DS_TS], r->tlen);
  r->cram_flags |= kCramFlagDetached;
  cram_stats_add(c->stats[DS_CF], r->cram_flags);
  r->mate_ref_id = b->core.mtid;
  cram_stats_add(c->stats[DS_NS], r->mate_ref_id);
}

bool encodeMate(cram_container* c, cram_slice* s, cram_record* r, const bam1_t* b, int n) {
  if (!(b->core.flag & kBamFPaired)) {
    detach(c, r, b);
    return true;
  }
  const int kind = (b->core.flag & kBamFSecondary) ? 1 : 0;
  const char* pooled = cram_string_pool_strndup(s->pair_keys, bam_get_qname(b), static_cast<size_t>(r->name_len));
  if (!pooled) return false;
  std::string_view name(pooled);
  auto it = s->pair[kind].find(name);
  if (it == s->pair[kind].end()) {
    s->pair[kind].emplace(name, n);
    detach(c, r, b);
    return true;
  }
  const int pi = it->second;
  cram_record& p = s->crecs[static_cast<size_t>(pi)];
  if (!(p.cram_flags & kCramFlagDetached) || !pairRoundTrips(p, *r, b)) {
    detach(c, r, b);
    return true;
  }
  r->mate_pos = p.apos;
  r->tlen = b->core.isize;
  r->mate_ref_id = b->core.mtid;
  r->mate_flags = ((b->core.flag & kBamFMUnmap) ? kCramMateUnmapped : 0) | ((b->core.flag & kBamFMReverse) ? kCramMateReverse : 0);
  cram_stats_del(c->stats[DS_NP], p.mate_pos);
  cram_stats_del(c->stats[DS_MF], p.mate_flags);
  cram_stats_del(c->stats[DS_TS], p.tlen);
  cram_stats_del(c->stats[DS_NS], p.mate_ref_id);
  r->cram_flags &= ~kCramFlagDetached;
  cram_stats_add(c->stats[DS_CF], r->cram_flags);
  cram_stats_del(c->stats[DS_CF], p.cram_flags);
  p.cram_flags = (p.cram_flags & ~kCramFlagDetached) | kCramFlagMateDownstream;
  cram_stats_add(c->stats[DS_CF], p.cram_flags);
  p.mate_line = n - pi - 1;  // NF
  cram_stats_add(c->stats[DS_NF], p.mate_line);
  it->second = n;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// One record

int cram_process_one_read(cram_fd* fd, cram_container* c, cram_slice* s, cram_record* r, const bam1_t* b, int n) {
  const int major = cram_major(fd->version);
  const bam1_core_t& core = b->core;
  const char* name = bam_get_qname(b);
  *r = cram_record{};
  r->mate_line = -1;
  const int32_t origLen = core.l_qseq;
  int32_t rl = origLen;
  r->flags = core.flag | (core.n_cigar == 0 ? kBamFUnmap : 0);
  const bool mapped = !(r->flags & kBamFUnmap);
  const uint32_t* cigar = bam_get_cigar(b);
  if (mapped && rl > 0) {
    const int64_t qlen = bam_cigar_query_len(cigar, core.n_cigar);
    if (qlen != rl) {
      fprintf(stderr, "Read %s: its CIGAR covers %ld bases but it has %d\n", name, static_cast<long>(qlen), rl);
      return -1;
    }
  }
  cram_stats_add(c->stats[DS_RL], rl);

  int32_t rg = -1;
  if (!encodeAux(fd, c, s, r, b, &rg)) return -1;
  if (rg < 0 && major == 1) {
    const sam_header_dict_rg* g = sam_header_dict_find_rg(fd->header, "UNKNOWN");
    rg = g ? g->id : -1;
  }
  r->rg = rg;
  cram_stats_add(c->stats[DS_RG], rg);

  r->ref_id = core.tid;
  cram_stats_add(c->stats[DS_RI], r->ref_id);
  cram_stats_add(c->stats[DS_BF], fd->bam_flag_swap[r->flags & 0xfff]);
  r->cram_flags = fd->no_ref && major < 3 ? 0 : kCramFlagPreserveQualities;

  c->num_bases += rl;
  r->apos = core.pos + 1;
  if (c->pos_sorted) {
    if (r->apos < s->last_apos) {
      c->pos_sorted = false;
    } else {
      cram_stats_add(c->stats[DS_AP], r->apos - s->last_apos);
      s->last_apos = r->apos;
    }
  }
  c->max_apos = std::max(c->max_apos, r->apos);

  r->name = static_cast<int32_t>(s->name_blk->byte);
  r->name_len = core.l_qname;
  cram_stats_add(c->stats[DS_RN], r->name_len);
  if (cram_block_append(s->name_blk, name, core.l_qname) < 0) return -1;

  r->seq = static_cast<int32_t>(s->seqs_blk->byte);
  r->qual = static_cast<int32_t>(s->qual_blk->byte);
  if (cram_block_grow(s->seqs_blk, static_cast<size_t>(rl)) < 0) return -1;
  char* seq = reinterpret_cast<char*>(s->seqs_blk->data + r->seq);
  const uint8_t* packed = bam_get_seq(b);
  for (int32_t i = 0; i < rl; ++i) seq[i] = kNibbleBases[bam_seqi(packed, i)];
  s->seqs_blk->byte += static_cast<size_t>(rl);
  const uint8_t* qual = bam_get_qual(b);

  int32_t q = 0;
  if (!mapped) {
    r->cigar = static_cast<int32_t>(s->cigar.size());
    r->ncigar = 0;
    r->aend = r->apos;
    for (int32_t i = 0; i < rl; ++i) cram_stats_add(c->stats[DS_BA], static_cast<unsigned char>(seq[i]));
    r->cram_flags |= kCramFlagPreserveQualities;
  } else {
    r->cigar = static_cast<int32_t>(s->cigar.size());
    r->ncigar = core.n_cigar;
    for (int i = 0; i < core.n_cigar; ++i) s->cigar.push_back(bam_cigar_word(cigar, i));
    // The reference this record is compared with, when held.
    const bool haveRef = !fd->no_ref && c->ref && c->ref_id == r->ref_id;
    int64_t p = core.pos;  // 0-based reference position
    for (int i = 0; i < core.n_cigar; ++i) {
      const uint32_t w = bam_cigar_word(cigar, i);
      const int op = bam_cigar_op(w);
      const int32_t len = static_cast<int32_t>(bam_cigar_oplen(w));
      switch (op) {
        case 0: case 7: case 8: {  // M, =, X
          if (rl > 0 && !fd->no_ref) {
            int64_t m = haveRef ? std::min<int64_t>(len, c->ref_end - p) : 0;
            if (m < 0) m = 0;
            const char* ref = haveRef ? c->ref + (p - (c->ref_start - 1)) : nullptr;
            for (int64_t k = 0; k < m; ++k) {
              const unsigned char rb = static_cast<unsigned char>(ref[k]);
              const unsigned char sb = static_cast<unsigned char>(seq[q + k]);
              if (rb == sb) continue;
              if (fd->L2[sb] <= 3 || (fd->L2[sb] == 4 && fd->L1[rb] <= 3)) {
                const int code = fd->cram_sub_matrix[rb & 0x1f][sb & 0x1f];
                cram_stats_add(c->stats[DS_BS], code);
                if (!addFeature(c, s, r, static_cast<int32_t>(q + k + 1), 'X', code, 0)) return -1;
              } else if (!addBase(c, s, r, static_cast<int32_t>(q + k), static_cast<char>(sb), qual[q + k])) {
                return -1;
              }
            }
            // Bases the reference does not cover are stored as they are.
            for (int64_t k = m; k < len; ++k)
              if (!addBase(c, s, r, static_cast<int32_t>(q + k), seq[q + k], qual[q + k])) return -1;
          } else if (rl > 0) {
            if (major >= 3) {
              if (!addFeature(c, s, r, q + 1, 'b', r->seq + q, len)) return -1;
            } else {
              for (int32_t k = 0; k < len; ++k)
                if (!addBase(c, s, r, q + k, seq[q + k], qual[q + k])) return -1;
            }
          }
          q += len;
          p += len;
          break;
        }
        case 1: {  // I
          if (len == 1) {
            const char base = rl > 0 ? seq[q] : 'N';
            cram_stats_add(c->stats[DS_BA], static_cast<unsigned char>(base));
            if (!addFeature(c, s, r, q + 1, 'i', static_cast<unsigned char>(base), 0)) return -1;
          } else {
            if (!addFeature(c, s, r, q + 1, 'I', len, static_cast<int32_t>(s->base_blk->byte))) return -1;
            if (cram_block_grow(s->base_blk, static_cast<size_t>(len) + 1) < 0) return -1;
            if (rl > 0)
              memcpy(s->base_blk->data + s->base_blk->byte, seq + q, static_cast<size_t>(len));
            else
              memset(s->base_blk->data + s->base_blk->byte, 'N', static_cast<size_t>(len));
            s->base_blk->byte += static_cast<size_t>(len);
            s->base_blk->data[s->base_blk->byte++] = 0;
          }
          if (fd->no_ref && rl > 0)
            for (int32_t k = 0; k < len; ++k)
              if (!addQuality(c, s, r, q + k, qual[q + k])) return -1;
          q += len;
          break;
        }
        case 2:  // D
          if (!addFeature(c, s, r, q + 1, 'D', len, 0)) return -1;
          cram_stats_add(c->stats[DS_DL], len);
          p += len;
          break;
        case 3:  // N
          if (!addFeature(c, s, r, q + 1, 'N', len, 0)) return -1;
          cram_stats_add(c->stats[DS_RS], len);
          p += len;
          break;
        case 4: {  // S
          cram_block* to = major == 1 ? s->base_blk : s->soft_blk;
          if (!addFeature(c, s, r, q + 1, 'S', len, static_cast<int32_t>(to->byte))) return -1;
          if (cram_block_grow(to, static_cast<size_t>(len) + 1) < 0) return -1;
          if (rl > 0)
            memcpy(to->data + to->byte, seq + q, static_cast<size_t>(len));
          else
            memset(to->data + to->byte, 'N', static_cast<size_t>(len));
          to->byte += static_cast<size_t>(len);
          to->data[to->byte++] = 0;
          if (fd->no_ref && !(r->cram_flags & kCramFlagPreserveQualities))
            for (int32_t k = 0; k < len; ++k)
              if (!addQuality(c, s, r, q + k, rl > 0 ? qual[q + k] : 255)) return -1;
          q += len;
          break;
        }
        case 5:  // H
          if (!addFeature(c, s, r, q + 1, 'H', len, 0)) return -1;
          cram_stats_add(c->stats[DS_HC], len);
          break;
        case 6:  // P
          if (!addFeature(c, s, r, q + 1, 'P', len, 0)) return -1;
          cram_stats_add(c->stats[DS_PD], len);
          break;
        default:
          break;
      }
    }
    const int64_t end = haveRef ? std::min<int64_t>(p, c->ref_end) : p;
    r->aend = static_cast<int32_t>(end);
    cram_stats_add(c->stats[DS_FN], r->nfeature);
  }

  if (origLen > 0) {
    if ((r->cram_flags & kCramFlagPreserveQualities) && cram_block_append(s->qual_blk, qual, static_cast<size_t>(rl)) < 0)
      return -1;
  } else {
    rl = q;
    cram_stats_add(c->stats[DS_RL], rl);
    // The reader shows no bases for such a read, whatever its length.
    if (rl > 0) r->cram_flags |= kCramFlagNoSeq;
    if ((r->cram_flags & kCramFlagPreserveQualities) && rl > 0) {
      if (cram_block_grow(s->qual_blk, static_cast<size_t>(rl)) < 0) return -1;
      memset(s->qual_blk->data + s->qual_blk->byte, 255, static_cast<size_t>(rl));
      s->qual_blk->byte += static_cast<size_t>(rl);
    }
  }
  r->len = rl;

  r->mqual = core.qual;
  cram_stats_add(c->stats[DS_MQ], r->mqual);
  if (!encodeMate(c, s, r, b, n)) return -1;
  if (!(core.flag & kBamFUnmap)) {
    if (c->first_base < 0 || r->apos < c->first_base) c->first_base = r->apos;
    c->last_base = std::max(c->last_base, r->aend);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Containers

namespace {

// Reference range of the run of records from first on that share its
// reference: 1-based start of the first, largest end, never past the
// reference's end.
void runRange(cram_fd* fd, const cram_container* c, int first, int32_t* start, int32_t* end) {
  const int32_t tid = c->bams[static_cast<size_t>(first)]->core.tid;
  int64_t lo = INT64_MAX, hi = 0;
  for (int i = first; i < c->curr_c_rec; ++i) {
    const bam1_t* b = c->bams[static_cast<size_t>(i)];
    if (b->core.tid != tid) break;
    lo = std::min<int64_t>(lo, b->core.pos + 1);
    hi = std::max<int64_t>(hi, bam_footprint_end(b));
  }
  const int64_t len = tid >= 0 && tid < static_cast<int32_t>(fd->ref_list.size())
                          ? fd->ref_list[static_cast<size_t>(tid)].length
                          : 0;
  if (lo < 1) lo = 1;
  if (hi > len) hi = len;
  *start = static_cast<int32_t>(lo);
  *end = static_cast<int32_t>(hi);
}

void releaseRef(cram_fd* fd, cram_container* c) {
  if (c->ref_held) cram_release_ref(fd, nullptr, c->ref);
  c->ref = nullptr;
  c->ref_held = false;
}

// Fetches the bases of the run from record first on; a reference that
// exists but gives no bases is a failure.
int fetchRun(cram_fd* fd, cram_container* c, int first) {
  releaseRef(fd, c);
  const int32_t tid = c->bams[static_cast<size_t>(first)]->core.tid;
  c->ref_id = tid;
  c->ref_start = 1;
  c->ref_end = 0;
  if (tid < 0) return 0;
  if (tid >= static_cast<int32_t>(fd->ref_list.size())) {
    fprintf(stderr, "Read %s names reference %d, which the header lacks\n",
            bam_get_qname(c->bams[static_cast<size_t>(first)]), tid);
    return -1;
  }
  int32_t start, end;
  runRange(fd, c, first, &start, &end);
  c->ref_start = start;
  c->ref_end = end;
  if (fd->no_ref || end < start) return 0;  // nothing of the reference is covered
  c->ref = cram_get_ref(fd, nullptr, tid, start, end);
  if (!c->ref) {
    fprintf(stderr, "Failed to fetch reference %s:%d-%d\n", fd->ref_list[static_cast<size_t>(tid)].name.c_str(), start,
            end);
    return -1;
  }
  c->ref_held = true;
  return 0;
}

cram_bam_list* takeSpareSlots(cram_fd* fd) {
  cram_lock(fd->shared_lock);
  cram_bam_list* l = nullptr;
  if (!fd->spare_bams.empty()) {
    l = fd->spare_bams.back();
    fd->spare_bams.pop_back();
  }
  cram_unlock(fd->shared_lock);
  return l;
}

void giveBackSlots(cram_fd* fd, cram_container* c) {
  cram_bam_list* l = new (std::nothrow) cram_bam_list();
  if (!l) return;
  l->bams.swap(c->bams);
  cram_lock(fd->shared_lock);
  try {
    fd->spare_bams.push_back(l);
    l = nullptr;
  } catch (const std::bad_alloc&) {
  }
  cram_unlock(fd->shared_lock);
  if (l) {
    for (bam1_t* b : l->bams) bam_destroy1(b);
    delete l;
  }
}

cram_container* newWriterContainer(cram_fd* fd) {
  cram_container* c = cram_new_container(fd->seqs_per_slice, fd->slices_per_container);
  if (!c) {
    fd->err |= kCramErrMemory;
    return nullptr;
  }
  c->record_counter = fd->record_counter;
  return c;
}

// Written size of the blocks of a slice, header block included.
int64_t sliceSize(const cram_fd* fd, const cram_slice* s) {
  int64_t n = cram_block_size(s->hdr_block, fd->version);
  for (const cram_block* b : s->block) n += cram_block_size(b, fd->version);
  return n;
}

struct SeriesOrder {
  char key[3];
  int series;
};
// The data-series map lists the series in this order.
constexpr SeriesOrder kSeriesOrder[] = {
    {"BF", DS_BF}, {"CF", DS_CF}, {"RL", DS_RL}, {"AP", DS_AP}, {"RG", DS_RG}, {"MF", DS_MF}, {"NS", DS_NS},
    {"NP", DS_NP}, {"TS", DS_TS}, {"NF", DS_NF}, {"TC", DS_TC}, {"TN", DS_TN}, {"TL", DS_TL}, {"FN", DS_FN},
    {"FC", DS_FC}, {"FP", DS_FP}, {"BS", DS_BS}, {"IN", DS_IN}, {"DL", DS_DL}, {"BA", DS_BA}, {"BB", DS_BB},
    {"MQ", DS_MQ}, {"RN", DS_RN}, {"QS", DS_QS}, {"QQ", DS_QQ}, {"RI", DS_RI}, {"SC", DS_SC}, {"RS", DS_RS},
    {"PD", DS_PD}, {"HC", DS_HC},
};

// Codecs of the container from its statistics, plus the fixed ones.
bool makeCodecs(cram_fd* fd, cram_container* c) {
  cram_compression_header* h = c->comp_hdr;
  const int major = cram_major(fd->version);
  auto fromStats = [&](int ds, int valueType) {
    cram_stats* st = c->stats[ds];
    const int kind = cram_stats_encoding(fd, st);
    if (st->nvals == 0) return true;
    const int32_t id = ds;
    h->codecs[ds] = cram_encoder_init(kind, st, valueType, kind == CRAM_CODEC_EXTERNAL ? &id : nullptr, fd->version);
    return h->codecs[ds] != nullptr;
  };
  bool ok = fromStats(DS_BF, CRAM_VALUE_INT) && fromStats(DS_CF, CRAM_VALUE_INT);
  if (c->pos_sorted) {
    ok = ok && fromStats(DS_AP, CRAM_VALUE_INT);
  } else {
    const cram_beta_range range{0, std::max(c->max_apos, 0)};
    ok = ok && (h->codecs[DS_AP] = cram_encoder_init(CRAM_CODEC_BETA, nullptr, CRAM_VALUE_INT, &range, fd->version));
  }
  for (int ds : {DS_RG, DS_MQ, DS_NS, DS_MF, DS_TS, DS_NP, DS_NF, DS_RL, DS_FN}) ok = ok && fromStats(ds, CRAM_VALUE_INT);
  ok = ok && fromStats(DS_FC, CRAM_VALUE_BYTE) && fromStats(DS_FP, CRAM_VALUE_INT) && fromStats(DS_DL, CRAM_VALUE_INT);
  ok = ok && fromStats(DS_BA, CRAM_VALUE_BYTE) && fromStats(DS_BS, CRAM_VALUE_BYTE);
  if (major >= 3) {
    const int32_t lenId = DS_BB_len, valId = DS_BB;
    const cram_byte_array_len_params p{CRAM_CODEC_EXTERNAL, CRAM_CODEC_EXTERNAL, &lenId, &valId};
    ok = ok && (h->codecs[DS_BB] = cram_encoder_init(CRAM_CODEC_BYTE_ARRAY_LEN, nullptr, CRAM_VALUE_BYTES, &p, fd->version));
  }
  if (major == 1) {
    ok = ok && fromStats(DS_TC, CRAM_VALUE_BYTE) && fromStats(DS_TN, CRAM_VALUE_INT);
  } else {
    ok = ok && fromStats(DS_TL, CRAM_VALUE_INT) && fromStats(DS_RI, CRAM_VALUE_INT);
  }
  // Version 1 files get these too when a read needs them, so that skips,
  // paddings and hard clips are never lost.
  for (int ds : {DS_RS, DS_PD, DS_HC}) ok = ok && fromStats(ds, CRAM_VALUE_INT);
  auto stop = [&](int ds) {
    const cram_byte_array_stop_params p{0, ds};
    return (h->codecs[ds] = cram_encoder_init(CRAM_CODEC_BYTE_ARRAY_STOP, nullptr, CRAM_VALUE_BYTES, &p, fd->version));
  };
  if (major >= 2) ok = ok && stop(DS_SC);
  ok = ok && stop(DS_IN) && stop(DS_RN);
  const int32_t qsId = DS_QS;
  ok = ok && (h->codecs[DS_QS] = cram_encoder_init(CRAM_CODEC_EXTERNAL, nullptr, CRAM_VALUE_BYTE, &qsId, fd->version));
  return ok;
}

// Writes the records of s through the codecs into its blocks.
bool writeRecords(cram_fd* fd, cram_container* c, cram_slice* s) {
  cram_compression_header* h = c->comp_hdr;
  const int major = cram_major(fd->version);
  bool ok = true;
  auto putInt = [&](int ds, int32_t v) {
    cram_codec* k = h->codecs[ds];
    ok = ok && k && k->encode(s, k, reinterpret_cast<const char*>(&v), 1) == 0;
  };
  auto putBytes = [&](int ds, const char* v, int n) {
    cram_codec* k = h->codecs[ds];
    ok = ok && k && k->encode(s, k, v, n) == 0;
  };
  int32_t prevAp = s->hdr->ref_seq_start;
  for (size_t i = 0; i < s->crecs.size() && ok; ++i) {
    const cram_record& r = s->crecs[i];
    putInt(DS_BF, fd->bam_flag_swap[r.flags & 0xfff]);
    putInt(DS_CF, r.cram_flags);
    if (major >= 2 && s->hdr->ref_seq_id == kCramRefMulti) putInt(DS_RI, r.ref_id);
    putInt(DS_RL, r.len);
    if (c->pos_sorted) {
      putInt(DS_AP, r.apos - prevAp);
      prevAp = r.apos;
    } else {
      putInt(DS_AP, r.apos);
    }
    putInt(DS_RG, r.rg);
    if (r.cram_flags & kCramFlagDetached) {
      putInt(DS_MF, r.mate_flags);
      putInt(DS_NS, r.mate_ref_id);
      putInt(DS_NP, r.mate_pos);
      putInt(DS_TS, r.tlen);
    } else if (r.cram_flags & kCramFlagMateDownstream) {
      putInt(DS_NF, r.mate_line);
    }
    if (major == 1) {
      const char tc = static_cast<char>(r.ntags);
      putBytes(DS_TC, &tc, 1);
      for (int t = 0; t < r.ntags; ++t) putInt(DS_TN, s->TN[static_cast<size_t>(r.tn + t)]);
    } else {
      putInt(DS_TL, r.TL);
    }
    if (r.flags & kBamFUnmap) {
      if (r.len > 0) putBytes(DS_BA, reinterpret_cast<const char*>(s->seqs_blk->data + r.seq), r.len);
      continue;
    }
    putInt(DS_FN, r.nfeature);
    int32_t prev = 0;
    for (int f = 0; f < r.nfeature && ok; ++f) {
      const cram_feature& ft = s->features[static_cast<size_t>(r.feature + f)];
      const char code = static_cast<char>(ft.code);
      putBytes(DS_FC, &code, 1);
      putInt(DS_FP, ft.pos - prev);
      prev = ft.pos;
      const char a = static_cast<char>(ft.a);
      switch (code) {
        case 'B': case 'i': putBytes(DS_BA, &a, 1); break;
        case 'X': putBytes(DS_BS, &a, 1); break;
        case 'D': putInt(DS_DL, ft.a); break;
        case 'N': putInt(DS_RS, ft.a); break;
        case 'P': putInt(DS_PD, ft.a); break;
        case 'H': putInt(DS_HC, ft.a); break;
        case 'b': putBytes(DS_BB, reinterpret_cast<const char*>(s->seqs_blk->data + ft.a), ft.b); break;
        case 'I': case 'Q': case 'S': break;
        default:
          fprintf(stderr, "unhandled feature code %c\n", code);
          return false;
      }
    }
    putInt(DS_MQ, r.mqual);
  }
  if (!ok) {
    fprintf(stderr, "Failed to encode the records of a slice at record %ld\n", static_cast<long>(s->hdr->record_counter));
  }
  return ok;
}

bool compressSlot(cram_fd* fd, cram_container* c, std::vector<cram_block*>& slot, int id, int methods, int level) {
  cram_block* b = slot[static_cast<size_t>(id)];
  if (!b || b == slot[0]) return true;
  return cram_compress_block(fd, b, c->metrics[id], methods, level) == 0;
}

// Blocks of slice s: the core block and one per external content id, the
// records written, then compressed by the schedule of the level.
bool encodeSliceBlocks(cram_fd* fd, cram_container* c, cram_slice* s) {
  const int major = cram_major(fd->version);
  cram_compression_header* h = c->comp_hdr;
  std::vector<cram_block*>& slot = s->encode_blocks;
  slot.assign(DS_END, nullptr);
  cram_block* core = cram_new_block(CORE, 0);
  if (!core) return false;
  s->block.push_back(core);  // owned by the slice from here on
  slot[0] = core;
  auto external = [&](int id) -> cram_block* {
    if (!slot[static_cast<size_t>(id)]) {
      cram_block* b = cram_new_block(EXTERNAL, id);
      if (!b) return nullptr;
      s->block.push_back(b);
      slot[static_cast<size_t>(id)] = b;
    }
    return slot[static_cast<size_t>(id)];
  };
  if (s->hdr->ref_base_id == DS_REF) {
    cram_block* r = external(DS_REF);
    if (!r) return false;
    const int64_t from = static_cast<int64_t>(s->hdr->ref_seq_start) - c->ref_start;
    const int64_t len = std::min<int64_t>(s->hdr->ref_seq_span, static_cast<int64_t>(c->ref_end) - s->hdr->ref_seq_start + 1);
    if (c->ref && from >= 0 && len > 0 && cram_block_append(r, c->ref + from, static_cast<size_t>(len)) < 0)
      return false;
  }
  auto place = [&](int ds) -> bool {
    cram_codec* k = h->codecs[ds];
    if (!k) return true;
    switch (k->kind) {
      case CRAM_CODEC_EXTERNAL:
      case CRAM_CODEC_BYTE_ARRAY_STOP:
        k->content_id = ds;
        return (k->out = external(ds)) != nullptr;
      case CRAM_CODEC_BYTE_ARRAY_LEN:
        return (k->len_codec->out = external(k->len_codec->content_id)) != nullptr &&
               (k->val_codec->out = external(k->val_codec->content_id)) != nullptr;
      default:
        k->out = core;
        return true;
    }
  };
  for (int ds = DS_BF; ds <= DS_QQ; ++ds)
    if (!place(ds)) return false;
  if (major == 1 && !place(DS_TC)) return false;
  if (major == 1 && !place(DS_TN)) return false;
  if (!writeRecords(fd, c, s)) return false;
  core->uncomp_size = core->comp_size = static_cast<int32_t>(core->byte + (core->bit != 7 ? 1 : 0));

  // The slice's own data blocks take their slots.
  auto adopt = [&](int id, cram_block* b) {
    if (!b) return;
    b->content_id = id;
    slot[static_cast<size_t>(id)] = b;
    s->block.push_back(b);
  };
  adopt(DS_RN, s->name_blk);
  adopt(DS_QS, s->qual_blk);
  adopt(DS_IN, s->base_blk);
  if (major >= 2) adopt(DS_SC, s->soft_blk);
  adopt(DS_AUX, s->aux_blk);
  for (int id = DS_AUX_OQ; id <= DS_AUX_OTHER; ++id) adopt(id, s->aux_extra[id]);
  for (int id = 1; id < DS_END; ++id) {
    cram_block* b = slot[static_cast<size_t>(id)];
    if (b && b != core && b->uncomp_size == 0) b->uncomp_size = b->comp_size = static_cast<int32_t>(b->byte);
  }

  const int L = fd->compression_level;
  int M = kMethodBitGzip | kMethodBitGzipRle;
  if (fd->use_bzip2) M |= kMethodBitBzip2;
  if (fd->use_rans) M |= kMethodBitRans0 | kMethodBitRans1;
  if (fd->use_lzma) M |= kMethodBitLzma;
  const int Mlow = L <= 5 ? M & ~(kMethodBitGzip | kMethodBitBzip2 | kMethodBitLzma) : M;
  bool ok = true;
  if (L > 5 && core->uncomp_size > 500) ok = cram_compress_block(fd, core, nullptr, kMethodBitGzip, 1) == 0;
  ok = ok && compressSlot(fd, c, slot, DS_IN, M, L);
  if (L == 1) {
    ok = ok && compressSlot(fd, c, slot, DS_QS, Mlow, 1);
    for (int id = DS_AUX; id <= DS_AUX_OTHER; ++id) ok = ok && compressSlot(fd, c, slot, id, M, 1);
  } else if (L == 2) {
    for (int id : {DS_QS, DS_BA, DS_BB}) ok = ok && compressSlot(fd, c, slot, id, M, 1);
    for (int id = DS_AUX; id <= DS_AUX_OTHER; ++id) ok = ok && compressSlot(fd, c, slot, id, M, 2);
  } else if (L >= 3) {
    for (int id : {DS_QS, DS_BA, DS_BB}) ok = ok && compressSlot(fd, c, slot, id, M, L);
    for (int id = DS_AUX; id <= DS_AUX_OTHER; ++id) ok = ok && compressSlot(fd, c, slot, id, M, L);
  }
  ok = ok && compressSlot(fd, c, slot, DS_RN, M & ~(kMethodBitRans0 | kMethodBitGzipRle), std::min(L, 9));
  ok = ok && compressSlot(fd, c, slot, DS_NS, M, L);
  for (int id = 1; ok && id < DS_END; ++id) {
    cram_block* b = slot[static_cast<size_t>(id)];
    if (b && b != core && b->method == RAW) ok = compressSlot(fd, c, slot, id, Mlow, L);
  }
  if (!ok) return false;

  // Empty external blocks are dropped; the rest follow the core block in
  // content-id order.
  std::vector<cram_block*> kept{core};
  s->hdr->block_content_ids.clear();
  for (int id = 1; id < DS_END; ++id) {
    cram_block* b = slot[static_cast<size_t>(id)];
    if (!b || b == core) continue;
    if (b->uncomp_size > 0) {
      kept.push_back(b);
      s->hdr->block_content_ids.push_back(id);
    }
  }
  // Blocks made here and not kept are released now; the slice's own data
  // blocks are released with the slice.
  for (cram_block* b : s->block) {
    const bool own = b == s->name_blk || b == s->qual_blk || b == s->base_blk || b == s->soft_blk ||
                     b == s->aux_blk || std::find(std::begin(s->aux_extra), std::end(s->aux_extra), b) != std::end(s->aux_extra);
    if (!own && std::find(kept.begin(), kept.end(), b) == kept.end()) cram_free_block(b);
  }
  s->block = kept;
  s->hdr->num_blocks = static_cast<int32_t>(kept.size());
  cram_free_block(s->hdr_block);
  s->hdr_block = cram_encode_slice_header(fd, s);
  return s->hdr_block != nullptr;
}

bool sliceMd5(cram_fd* fd, cram_container* c, cram_slice* s) {
  cram_slice_header* h = s->hdr;
  memset(h->md5, 0, 16);
  if (cram_major(fd->version) < 2 || h->ref_seq_id < 0 || c->multi_seq || fd->no_ref) return true;
  const int64_t from = static_cast<int64_t>(h->ref_seq_start) - c->ref_start;
  // A slice the held reference does not cover (reads past the reference's
  // end) keeps the zero digest, which readers do not check.
  if (!c->ref || c->ref_id != h->ref_seq_id || from < 0 || h->ref_seq_span <= 0 ||
      h->ref_seq_start + static_cast<int64_t>(h->ref_seq_span) - 1 > c->ref_end)
    return true;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned int n = 0;
  unsigned char digest[EVP_MAX_MD_SIZE];
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), c->ref + from, static_cast<size_t>(h->ref_seq_span)) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &n) != 1 || n != 16)
    return false;
  memcpy(h->md5, digest, 16);
  return true;
}

bool putMapKey(cram_block* b, const char* key) { return cram_block_append(b, key, 2) == 0; }

}  // namespace

void cram_container_close_slice(cram_fd*, cram_container* c) {
  if (!c || !c->slice) return;
  if (c->curr_slice >= static_cast<int>(c->slices.size())) c->slices.resize(static_cast<size_t>(c->curr_slice) + 1);
  c->slice->hdr->num_records = c->slice_rec;
  c->slices[static_cast<size_t>(c->curr_slice++)] = c->slice;
  c->slice = nullptr;
}

int cram_container_fetch_ref(cram_fd* fd, cram_container* c, int first, bool release) {
  if (c->ref_held) {
    if (!release) return 0;
    releaseRef(fd, c);
  }
  if (first >= c->curr_c_rec) {
    c->ref_id = -1;
    return 0;
  }
  c->ref_seq_id = c->bams[static_cast<size_t>(first)]->core.tid;
  return fetchRun(fd, c, first);
}

int cram_encode_container(cram_fd* fd, cram_container* c) {
  const int major = cram_major(fd->version);
  if (cram_container_fetch_ref(fd, c, 0, false) < 0) return -1;
  struct Release {
    cram_fd* fd;
    cram_container* c;
    ~Release() { releaseRef(fd, c); }
  } release{fd, c};

  // Records.
  c->num_bases = 0;
  int at = 0;
  for (int si = 0; si < c->curr_slice; ++si) {
    cram_slice* s = c->slices[static_cast<size_t>(si)];
    const int n = s->hdr->num_records;
    if (n < 0 || at + n > c->curr_c_rec) {
      fprintf(stderr, "Internal error: slice %d holds more records than its container\n", si);
      return -1;
    }
    cram_presize_slice(fd, s);
    try {
      s->crecs.assign(static_cast<size_t>(n), cram_record{});
    } catch (const std::bad_alloc&) {
      fd->err |= kCramErrMemory;
      return -1;
    }
    // Deltas of "AP" start from the slice's start, which is the first
    // record's position (0 for unplaced reads).
    const bam1_t* b0 = n > 0 ? c->bams[static_cast<size_t>(at)] : nullptr;
    s->last_apos = b0 && b0->core.tid >= 0 ? b0->core.pos + 1 : 0;
    s->hdr->ref_seq_start = s->last_apos;
    int32_t lo = INT32_MAX, hi = 0;
    for (int k = 0; k < n; ++k) {
      const bam1_t* b = c->bams[static_cast<size_t>(at + k)];
      if (b->core.tid >= 0 && b->core.tid != c->ref_id && !fd->no_ref && fetchRun(fd, c, at + k) < 0) return -1;
      cram_record* r = &s->crecs[static_cast<size_t>(k)];
      if (cram_process_one_read(fd, c, s, r, b, k) < 0) return -1;
      lo = std::min(lo, r->apos);
      hi = std::max(hi, r->aend);
    }
    s->ref_runs.clear();
    for (const cram_record& r : s->crecs) {
      if (s->ref_runs.empty() || s->ref_runs.back().refid != r.ref_id)
        s->ref_runs.push_back({r.ref_id, r.apos, r.aend});
      else
        s->ref_runs.back().end = std::max(s->ref_runs.back().end, r.aend);
    }
    cram_slice_header* h = s->hdr;
    h->content_type = MAPPED_SLICE;
    const int32_t first = n > 0 ? s->crecs[0].ref_id : -1;
    bool several = false;
    for (const cram_record& r : s->crecs) several = several || r.ref_id != first;
    if (c->multi_seq || several) {
      h->ref_seq_id = kCramRefMulti;
      h->ref_seq_start = 0;
      h->ref_seq_span = 0;
    } else if (first < 0) {
      h->ref_seq_id = first;
      h->ref_seq_start = 0;
      h->ref_seq_span = 0;
    } else {
      h->ref_seq_id = first;
      h->ref_seq_start = c->pos_sorted ? s->crecs[0].apos : lo;
      h->ref_seq_span = hi - h->ref_seq_start + 1;
    }
    h->num_records = n;
    h->ref_base_id = fd->embed_ref && h->ref_seq_id >= 0 && c->ref ? DS_REF : -1;
    cram_note_slice_sizes(fd, s);
    at += n;
  }
  giveBackSlots(fd, c);
  c->curr_c_rec = 0;

  // A container of several references says so.
  cram_stats_encoding(fd, c->stats[DS_RI]);
  const bool several = c->stats[DS_RI]->nvals > 1;
  if (several) {
    if (fd->verbose) fprintf(stderr, "Multi-ref container\n");
    c->multi_seq = true;
  }
  for (int si = 0; si < c->curr_slice; ++si)
    if (!sliceMd5(fd, c, c->slices[static_cast<size_t>(si)])) return -1;

  c->num_records = 0;
  c->num_blocks = 0;
  c->length = 0;
  if (!makeCodecs(fd, c)) {
    fprintf(stderr, "Failed to make the codecs of a container\n");
    return -1;
  }
  for (int si = 0; si < c->curr_slice; ++si) {
    cram_slice* s = c->slices[static_cast<size_t>(si)];
    if (fd->verbose) fprintf(stderr, "Encode slice %d\n", si);
    s->hdr->record_counter = c->record_counter + c->num_records;
    c->num_records += s->hdr->num_records;
    if (!encodeSliceBlocks(fd, c, s)) return -1;
  }

  cram_free_block(c->comp_hdr_block);
  c->comp_hdr_block = cram_build_compression_header(fd, c, c->comp_hdr);
  if (!c->comp_hdr_block) return -1;

  c->landmark.clear();
  int64_t pos = cram_block_size(c->comp_hdr_block, fd->version);
  c->num_blocks = 1;
  c->ref_seq_id = -1;
  c->ref_seq_start = 0;
  c->ref_seq_span = 0;
  int64_t end = 0;
  for (int si = 0; si < c->curr_slice; ++si) {
    cram_slice* s = c->slices[static_cast<size_t>(si)];
    c->landmark.push_back(static_cast<int32_t>(pos));
    const int64_t size = sliceSize(fd, s);
    s->data_size = size - cram_block_size(s->hdr_block, fd->version);
    pos += size;
    c->num_blocks += s->hdr->num_blocks + 1;
    const cram_slice_header* h = s->hdr;
    if (si == 0) {
      c->ref_seq_id = h->ref_seq_id;
      c->ref_seq_start = h->ref_seq_start;
      end = static_cast<int64_t>(h->ref_seq_start) + h->ref_seq_span;
    } else {
      end = std::max<int64_t>(end, static_cast<int64_t>(h->ref_seq_start) + h->ref_seq_span);
    }
  }
  c->ref_seq_span = static_cast<int32_t>(end - c->ref_seq_start);
  if (c->multi_seq) {
    c->ref_seq_id = kCramRefMulti;
    c->ref_seq_start = 0;
    c->ref_seq_span = 0;
  }
  c->num_landmarks = static_cast<int32_t>(c->landmark.size());
  if (pos > INT32_MAX) {
    fprintf(stderr, "Container too large\n");
    return -1;
  }
  c->length = static_cast<int32_t>(pos);
  (void)major;
  return 0;
}

cram_block* cram_build_compression_header(cram_fd* fd, cram_container* c, cram_compression_header* h) {
  const int major = cram_major(fd->version);
  cram_block* out = cram_new_block(COMPRESSION_HEADER, 0);
  cram_block* map = cram_new_block(EXTERNAL, 0);
  std::unique_ptr<cram_block, void (*)(cram_block*)> mapGuard(map, cram_free_block);
  if (!out || !map) {
    cram_free_block(out);
    return nullptr;
  }
  bool ok = true;
  auto itf8 = [&](cram_block* b, int32_t v) { ok = ok && itf8_put_blk(b, v) > 0; };
  auto byte = [&](cram_block* b, unsigned char v) { ok = ok && cram_block_append(b, &v, 1) == 0; };
  // A map: its size (count and entries), count, entries.
  auto flushMap = [&](int count) {
    itf8(out, static_cast<int32_t>(map->byte) + itf8_size(count));
    itf8(out, count);
    ok = ok && cram_block_append(out, map->data, map->byte) == 0;
    map->byte = 0;
  };
  if (major == 1) {
    itf8(out, c->ref_seq_id);
    itf8(out, c->ref_seq_start);
    itf8(out, c->ref_seq_span);
    itf8(out, c->num_records);
    itf8(out, 0);
  }

  // Preservation map.
  int n = 0;
  if (major == 1) {
    for (const char* k : {"PI", "RN", "UI", "MI"}) {
      ok = ok && putMapKey(map, k);
      byte(map, k[0] == 'P' ? 0 : 1);
      ++n;
    }
  } else {
    ok = ok && putMapKey(map, "TD");
    const int32_t tdLen = h->TD_blk ? static_cast<int32_t>(h->TD_blk->byte) : 0;
    itf8(map, tdLen);
    if (tdLen > 0) ok = ok && cram_block_append(map, h->TD_blk->data, static_cast<size_t>(tdLen)) == 0;
    ++n;
    // A container that needs no outside reference says so: readers then
    // fetch none and make no MD/NM from one.
    if (fd->embed_ref || fd->no_ref) {
      ok = ok && putMapKey(map, "RR");
      byte(map, 0);
      ++n;
    }
  }
  ok = ok && putMapKey(map, "SM");
  for (int i = 0; i < 5; ++i) byte(map, 0x1b);
  ++n;
  if (major > 1) {
    ok = ok && putMapKey(map, "RN");
    byte(map, 1);
    ++n;
  }
  ok = ok && putMapKey(map, "AP");
  byte(map, c->pos_sorted ? 1 : 0);
  ++n;
  flushMap(n);

  // Data-series map.
  n = 0;
  for (const SeriesOrder& e : kSeriesOrder) {
    cram_codec* k = h->codecs[e.series];
    if (!k) continue;
    ok = ok && k->store(k, map, e.key, fd->version) > 0;
    ++n;
  }
  flushMap(n);

  // Tag map.
  n = 0;
  for (int32_t key : c->tags_used) {
    unsigned char k[5];
    const int kl = itf8_put(k, key);
    ok = ok && cram_block_append(map, k, static_cast<size_t>(kl)) == 0;
    if (!putTagEncoding(map, major, key)) {
      fprintf(stderr, "Unsupported SAM aux type '%c'\n", static_cast<char>(key));
      ok = false;
    }
    ++n;
  }
  flushMap(n);
  if (!ok) {
    cram_free_block(out);
    return nullptr;
  }
  out->uncomp_size = out->comp_size = static_cast<int32_t>(out->byte);
  if (fd->verbose) fprintf(stderr, "Wrote compression block header in %d bytes\n", out->uncomp_size);
  return out;
}

int cram_container_renumber(cram_fd* fd, cram_container* c) {
  c->record_counter = fd->record_counter;
  int64_t change = 0;
  for (int si = 0; si < c->curr_slice; ++si) {
    cram_slice* s = c->slices[static_cast<size_t>(si)];
    if (si < static_cast<int>(c->landmark.size())) c->landmark[static_cast<size_t>(si)] += static_cast<int32_t>(change);
    s->hdr->record_counter = fd->record_counter;
    fd->record_counter += s->hdr->num_records;
    const int64_t before = cram_block_size(s->hdr_block, fd->version);
    cram_block* b = cram_encode_slice_header(fd, s);
    if (!b) return -1;
    cram_free_block(s->hdr_block);
    s->hdr_block = b;
    change += cram_block_size(b, fd->version) - before;
  }
  c->length += static_cast<int32_t>(change);
  return 0;
}

int cram_encode_and_write_container(cram_fd* fd, cram_container* c) {
  cram_container_close_slice(fd, c);
  if (cram_container_fetch_ref(fd, c, 0, true) < 0 || cram_encode_container(fd, c) < 0) {
    fd->err |= kCramErrOther;
    return -1;
  }
  if (cram_write_container(fd, c) < 0) {
    fd->err |= kCramErrIo;
    return -1;
  }
  return 0;
}

int cram_container_add_record(cram_fd* fd, const bam1_t* b) {
  if (!fd->ctr && !(fd->ctr = newWriterContainer(fd))) return -1;
  cram_container* c = fd->ctr;
  const int32_t tid = b->core.tid;
  const int major = cram_major(fd->version);
  if (!c->slice || c->slice_rec >= fd->seqs_per_slice || (tid != c->curr_ref && c->curr_ref != -2)) {
    // Short runs of references switch the file to slices of several
    // references (never with embedded references, which are per slice).
    bool multi = fd->multi_seq_per_slice == 1 && major > 1;
    if (fd->multi_seq_per_slice == -1 && major > 1 && c->slice) {
      const int limit = fd->seqs_per_slice / 4 + 9;
      if (c->slice_rec <= limit && fd->prev_run_len > 0 && fd->prev_run_len <= limit && !fd->embed_ref) {
        multi = true;
        if (fd->verbose && !c->multi_seq) fprintf(stderr, "Multi-ref enabled for this container\n");
      }
    }
    const int endedRun = c->slice ? c->slice_rec - c->run_start : 0;
    if (major > 1 && c->slice && c->slice_rec < fd->seqs_per_slice && fd->multi_seq_per_slice == 1) {
      c->run_start = c->slice_rec;
    } else {
      cram_container_close_slice(fd, c);
      if (c->curr_slice >= c->max_slice || (tid != c->curr_ref && c->curr_ref != -2 && !c->multi_seq)) {
        if (fd->verbose) fprintf(stderr, "Flush container %d/%d..%d\n", c->curr_ref, c->first_base, c->last_base);
        const int r = cram_flush_container(fd, c);
        cram_free_container(c);
        fd->ctr = nullptr;
        if (r < 0) return -1;
        if (!(fd->ctr = c = newWriterContainer(fd))) return -1;
      }
      c->slice = cram_new_slice(MAPPED_SLICE, fd->seqs_per_slice);
      if (!c->slice) {
        fd->err |= kCramErrMemory;
        return -1;
      }
      c->slice_rec = 0;
      if (multi) {
        fd->multi_seq_per_slice = 1;
        c->multi_seq = true;
        c->pos_sorted = false;
      }
      c->run_start = 0;
    }
    fd->prev_run_len = endedRun;
    c->curr_ref = tid;
  }
  if (c->bams.empty()) {
    if (cram_bam_list* l = takeSpareSlots(fd)) {
      c->bams.swap(l->bams);
      delete l;
    }
  }
  try {
    if (static_cast<int>(c->bams.size()) <= c->curr_c_rec)
      c->bams.resize(std::max<size_t>(static_cast<size_t>(c->max_c_rec), static_cast<size_t>(c->curr_c_rec) + 1),
                     nullptr);
  } catch (const std::bad_alloc&) {
    fd->err |= kCramErrMemory;
    return -1;
  }
  bam1_t*& slot = c->bams[static_cast<size_t>(c->curr_c_rec)];
  if (!slot && !(slot = bam_init1())) {
    fd->err |= kCramErrMemory;
    return -1;
  }
  if (!bam_copy(slot, b)) {
    fd->err |= kCramErrMemory;
    return -1;
  }
  ++c->slice_rec;
  ++c->curr_c_rec;
  ++fd->record_counter;
  return 0;
}
