/*
 * Turns BAM records into CRAM containers in steps that hand results on through the container and
 * each slice's encoder state. Records are copied into the open slice's input buffer; preparing the
 * slice compares them with the reference and leaves data blocks, statistics, tag lines and a tape.
 * When all slices of a container are prepared, planning merges their statistics and tag lines and
 * makes the shared codecs, through which each slice then replays its tape. Finishing collects a
 * slice's blocks and header, and lastly the container computes its offsets. The order matters:
 * finishing a slice releases the state that planning and replay read.
 */
#include "readdata/cram/CramEncode.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <atomic>
#include <functional>
#include <mutex>
#include <string_view>

#include "base/ErrorFormat.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/cram/CramBlocks.h"
#include "readdata/cram/CramCodecs.h"
#include "readdata/cram/CramCompress.h"
#include "readdata/cram/CramEncodeJob.h"
#include "readdata/cram/CramIo.h"
#include "readdata/cram/CramRefProvision.h"
#include "readdata/cram/CramStats.h"
#include "readdata/cram/SamHeaderDict.h"

namespace {

// Indexed by the 4-bit base code of a packed BAM sequence: 1 gives A, 2 gives C, 4 gives G, 8
// gives T and 15 gives N. The order must stay as it is, since the code is used directly as the
// index.
const char kNibbleBases[] = "=ACMGRSVTWYHKDBN";

// ---------------------------------------------------------------------------
// Tags

// The external block that holds a tag's values. Text tags with well-known
// names get blocks of their own, since like values compress better
// together; version 1 keeps every tag in block 1.
int tagBlockId(int major, char t0, char t1, char type) {
  if (major == 1) return DS_AUX;
  auto is = [&](const char* name) { return t0 == name[0] && t1 == name[1]; };
  // The condition of the ?: is the whole "FZ or ZM" test, as || binds tighter. Arrays under other
  // names share the block of the fixed-size values.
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

// Narrower than fixedTagSize: 'A' and 'd' are no array element types and give 0 here, which makes
// encodeAux refuse the array.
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
  // Undoes the packing done in encodeAux, name in the upper two bytes and type in the lowest: NM:C
  // is 0x4E4D43 and splits into 'N', 'M' and 'C'.
  const char t0 = static_cast<char>(key >> 16), t1 = static_cast<char>(key >> 8), type = static_cast<char>(key);
  const int id = tagBlockId(major, t0, t1, type);
  bool ok = true;
  // Failure sticks: once an append fails, the later puts write nothing and the function returns
  // false, so the calls below need no checks of their own.
  auto put = [&](int32_t v) { ok = ok && itf8_put_blk(b, v) > 0; };
  if (const int size = fixedTagSize(type)) {
    put(CRAM_CODEC_BYTE_ARRAY_LEN);
    // Byte length of all that follows for this encoding. For a 4-byte value in a block whose id
    // takes one byte it is 9: two bytes for the HUFFMAN kind and length, four for its parameters,
    // two for the EXTERNAL kind and length, and one for the id. Any change to the puts below must
    // be matched here.
    put(2 + 3 + itf8_size(size) + 2 + itf8_size(id));
    put(CRAM_CODEC_HUFFMAN);
    put(3 + itf8_size(size));
    put(1), put(size), put(1), put(0);
    put(CRAM_CODEC_EXTERNAL);
    put(itf8_size(id));
    put(id);
  } else if (type == 'B') {
    put(CRAM_CODEC_BYTE_ARRAY_LEN);
    // Two EXTERNAL codecs, each with kind, length and id, so 6 bytes for an id of one byte. Both
    // name the same block, because encodeAux writes the length of an array directly before its
    // bytes.
    put(4 + 2 * itf8_size(id));
    put(CRAM_CODEC_EXTERNAL), put(itf8_size(id)), put(id);
    put(CRAM_CODEC_EXTERNAL), put(itf8_size(id)), put(id);
  } else if (type == 'Z' || type == 'H') {
    put(CRAM_CODEC_BYTE_ARRAY_STOP);
    if (major == 1) {
      put(5);
      // Version 1 holds the block id as four fixed bytes, lowest first, after the stop byte, which
      // makes the length 5. Later versions write the id as ITF8, so there the length depends on
      // the id.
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

// The block for a tag block id. All but the common one are created when the first value for them
// arrives, so a slice without such tags has a null entry. Returns null when a new block cannot be
// made.
cram_block* sliceTagBlock(cram_slice* s, int id) {
  if (id == DS_AUX) return s->aux_blk;
  if (!s->aux_extra[id]) s->aux_extra[id] = cram_new_block(EXTERNAL, id);
  return s->aux_extra[id];
}

// The tag line of the record just appended to the slice's tag lines at
// lineStart (its NUL included): an identical earlier line is reused and the
// bytes cut back, otherwise the line gets the slice's next index.
int32_t tagLineIndex(cram_enc_slice* e, size_t lineStart) {
  cram_block* td = e->td;
  const char* line = reinterpret_cast<const char*>(td->data + lineStart);
  const size_t len = td->byte - lineStart;
  // Neighbouring records nearly always store the same tags.
  const int32_t last = e->last_tl;
  if (last >= 0 && static_cast<size_t>(last) < e->tl.size()) {
    const size_t at = e->tl[static_cast<size_t>(last)];
    const size_t end = static_cast<size_t>(last) + 1 < e->tl.size() ? e->tl[static_cast<size_t>(last) + 1] : lineStart;
    if (end - at == len && memcmp(td->data + at, line, len) == 0) {
      // Cutting the duplicate off keeps the stored lines back to back with no gap. The end
      // computed above and in mergeTagLines relies on that.
      td->byte = lineStart;
      return last;
    }
  }
  // Built with an explicit length, so the closing NUL is part of the key; the copy also stays
  // valid after the bytes are cut from the block.
  std::string key(line, len);
  auto it = e->td_lines.find(key);
  int32_t index;
  if (it != e->td_lines.end()) {
    index = it->second;
    td->byte = lineStart;
  } else {
    index = static_cast<int32_t>(e->tl.size());
    // An index is the position in this array, so the start must be pushed exactly once for each
    // new line, together with its entry in the lookup map.
    e->tl.push_back(static_cast<uint32_t>(lineStart));
    e->td_lines.emplace(std::move(key), index);
  }
  e->last_tl = index;
  return index;
}

void tagFailure(const bam1_t* b, const unsigned char* tag, const char* what) {
  fprintf(stderr, "Cannot encode tag %c%c:%c of read %s: %s\n", tag[0], tag[1], tag[2],
          printableText(bam_get_qname(b)).c_str(), what);
}

// A record's MD and NM fields (at their type byte), null when absent. Both
// are null when either appears twice: a reader makes at most one of each,
// so neither may be left out then.
struct MdNmFields {
  const uint8_t* md = nullptr;
  const uint8_t* nm = nullptr;
};

MdNmFields findMdNm(const bam1_t* b) {
  MdNmFields f;
  const uint8_t* p = bam_get_aux(b);
  const uint8_t* end = b->data + b->data_len;
  while (end - p >= 3 && p[0]) {
    const int64_t size = bam_aux_value_size(p + 2, end - p - 3);
    // Keeps what was found before the malformed value. That does not let a broken record through:
    // encodeAux walks the same bytes with the same size function and fails the record there at the
    // latest.
    if (size < 0) break;
    if (p[0] == 'M' && p[1] == 'D') {
      if (f.md) return MdNmFields{};
      f.md = p + 2;
    } else if (p[0] == 'N' && p[1] == 'M') {
      if (f.nm) return MdNmFields{};
      f.nm = p + 2;
    }
    p += 3 + size;
  }
  return f;
}

// Whether a field holds exactly what a reader makes: MD as text, NM as an
// integer of any width.
bool sameMd(const uint8_t* field, const cram_md_nm& made) {
  return field[0] == 'Z' && made.md.compare(reinterpret_cast<const char*>(field + 1)) == 0;
}

bool sameNm(const uint8_t* field, const cram_md_nm& made) {
  switch (field[0]) {
    case 'c': case 'C': case 's': case 'S': case 'i': case 'I': return bam_aux_to_int(field) == made.nm;
    default: return false;
  }
}

// Stores the record's tags (all versions) but the fields in skip; *rg
// becomes the @RG number of an RG:Z tag that names a header line. False
// after a message.
bool encodeAux(cram_fd* fd, cram_slice* s, cram_record* r, const bam1_t* b, const MdNmFields& skip, int32_t* rg) {
  const int major = cram_major(fd->version);
  const unsigned char* p = bam_get_aux(b);
  const unsigned char* end = b->data + b->data_len;
  cram_enc_slice* e = s->enc;
  size_t lineStart = 0;
  if (major > 1) {
    if (!e->td && !(e->td = cram_new_block(CORE, 0))) return false;
    lineStart = e->td->byte;
  } else {
    // Version 1 has no tag lines: the record remembers where its keys start in the slice's list
    // and, in ntags, how many follow.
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
    // Fields are recognised by address, so skip must point into the data of this same record. Null
    // members match nothing.
    if (tag + 2 == skip.md || tag + 2 == skip.nm) continue;
    // Once a read group has been taken from the header, a second RG field falls through and is
    // stored like other tags, so it is not lost.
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
    e->tags_used.insert(key);
    if (major > 1) {
      if (cram_block_append(e->td, tag, 3) < 0) return false;
    } else {
      s->TN.push_back(key);
      ++r->ntags;
      cram_stats_add(e->stats[DS_TN], key);
    }
    cram_block* out = sliceTagBlock(s, tagBlockId(major, static_cast<char>(tag[0]), static_cast<char>(tag[1]), type));
    if (!out) return false;
    bool ok;
    if (type == 'Z' || type == 'H') {
      // The TAB is the stop byte putTagEncoding names for text; a reader finds the end of the
      // value by it.
      ok = cram_block_append(out, v, static_cast<size_t>(size)) == 0 && cram_block_append(out, "\t", 1) == 0;
    } else if (type == 'B') {
      // The byte count goes first, into the same block as the bytes. The bytes start with the
      // element type, which v[0] was checked for above.
      ok = itf8_put_blk(out, static_cast<int32_t>(size)) > 0 && cram_block_append(out, v, static_cast<size_t>(size)) == 0;
    } else {
      ok = cram_block_append(out, v, static_cast<size_t>(size)) == 0;
    }
    if (!ok) return false;
  }
  if (major > 1) {
    // Appending one byte of the empty string writes the closing NUL. A record without tags thus
    // has a line of that single byte, which is looked up and numbered like the others.
    if (cram_block_append(e->td, "", 1) < 0) return false;
    // The slice's line; the container's index replaces it when the slices'
    // lines are merged, which also counts it.
    r->TL = tagLineIndex(e, lineStart);
  } else {
    // The count is written as a single byte in writeRecords; 256 would arrive there as 0.
    if (r->ntags > 255) {
      fprintf(stderr, "Read %s has more than 255 tags\n", printableText(bam_get_qname(b)).c_str());
      return false;
    }
    cram_stats_add(e->stats[DS_TC], r->ntags);
  }
  r->aux_size = static_cast<int32_t>(aux->byte) - r->aux;
  return true;
}

// ---------------------------------------------------------------------------
// Features

bool addFeature(cram_slice* s, cram_record* r, int32_t pos, char code, int32_t a, int32_t b) {
  if (r->nfeature == 0) {
    r->feature = static_cast<int32_t>(s->features.size());
    cram_stats_add(s->enc->stats[DS_FP], pos);
  } else {
    cram_stats_add(s->enc->stats[DS_FP], pos - s->features.back().pos);
  }
  ++r->nfeature;
  cram_stats_add(s->enc->stats[DS_FC], static_cast<unsigned char>(code));
  try {
    s->features.push_back(cram_feature{pos, static_cast<unsigned char>(code), a, b});
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// A base stored as it is, with its quality (0-based read position).
bool addBase(cram_slice* s, cram_record* r, int32_t q, char base, unsigned char qual) {
  cram_stats_add(s->enc->stats[DS_BA], static_cast<unsigned char>(base));
  cram_stats_add(s->enc->stats[DS_QS], qual);
  if (cram_block_append(s->qual_blk, &qual, 1) < 0) return false;
  return addFeature(s, r, q + 1, 'B', static_cast<unsigned char>(base), qual);
}

// A quality without a base. Nothing but code and position reaches the tape for 'Q'; the value
// itself travels in the quality block, in the order of these calls.
bool addQuality(cram_slice* s, cram_record* r, int32_t q, unsigned char qual) {
  cram_stats_add(s->enc->stats[DS_QS], qual);
  if (cram_block_append(s->qual_blk, &qual, 1) < 0) return false;
  return addFeature(s, r, q + 1, 'Q', qual, 0);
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
  // BAM positions count from 0 and apos from 1, so a mate position of 99 has to meet an apos of
  // 100. A negative position becomes 0, the same conversion detach makes.
  if (b->core.mtid != p.ref_id || (b->core.mpos < 0 ? 0 : b->core.mpos + 1) != p.apos) return false;
  // Roles go by the read number, not by file order: when the earlier record is read 2, the later
  // one takes the part of the first read, and the signs below swap with it.
  const bool rFirst = (p.flags & kBamFRead2) != 0;
  const cram_record& first = rFirst ? r : p;
  const cram_record& second = rFirst ? p : r;
  int32_t t = 0;
  if (!((first.flags | second.flags) & kBamFUnmap) && first.ref_id == second.ref_id) {
    // The template runs from the smaller start to the larger end. A first read at 100 to 149 and a
    // second at 300 to 349 give 349 - 100 + 1 = 250, so the first read expects 250 and the second
    // -250. With equal starts the first read gets the positive value.
    const int64_t left = std::min(first.apos, second.apos), right = std::max(first.aend, second.aend);
    const int64_t span = right - left + 1;
    t = static_cast<int32_t>(first.apos <= second.apos ? span : -span);
  }
  int32_t tp = rFirst ? -t : t, tr = rFirst ? t : -t;
  if ((r.flags | p.flags) & kBamFUnmap) tp = tr = 0;
  // A pair whose lengths were computed by another convention fails here and stays detached, which
  // stores its own values unchanged.
  return p.tlen == tp && b->core.isize == tr;
}

// Stores the mate fields explicitly and counts each of them. Should a later record attach to this
// one, encodeMate takes exactly these counts back, so a field counted here needs its counterpart
// there.
void detach(cram_slice* s, cram_record* r, const bam1_t* b) {
  r->mate_flags = ((b->core.flag & kBamFMUnmap) ? kCramMateUnmapped : 0) | ((b->core.flag & kBamFMReverse) ? kCramMateReverse : 0);
  cram_stats_add(s->enc->stats[DS_MF], r->mate_flags);
  r->mate_pos = b->core.mpos < 0 ? 0 : b->core.mpos + 1;
  cram_stats_add(s->enc->stats[DS_NP], r->mate_pos);
  r->tlen = b->core.isize;
  cram_stats_add(s->enc->stats[DS_TS], r->tlen);
  r->cram_flags |= kCramFlagDetached;
  // Counted after the detached bit is set, because the statistics must describe the value that is
  // written.
  cram_stats_add(s->enc->stats[DS_CF], r->cram_flags);
  r->mate_ref_id = b->core.mtid;
  cram_stats_add(s->enc->stats[DS_NS], r->mate_ref_id);
}

// The slot of the name in a mate table: the record there has that name, or
// the slot is free.
int32_t& mateSlot(cram_slice* s, std::vector<int32_t>& table, const char* name, size_t len) {
  const size_t mask = table.size() - 1;
  size_t h = std::hash<std::string_view>()(std::string_view(name, len)) & mask;
  for (;;) {
    int32_t& slot = table[h];
    if (slot < 0) return slot;
    const cram_record& o = s->crecs[static_cast<size_t>(slot)];
    const char* other = reinterpret_cast<const char*>(s->name_blk->data + o.name);
    // The stored length may count bytes from the terminating NUL on, so both sides are compared by
    // their text length.
    if (strnlen(other, static_cast<size_t>(o.name_len)) == len && memcmp(other, name, len) == 0) return slot;
    h = (h + 1) & mask;
  }
}

// Keeps a mate table at most half full for n records.
void mateRoom(cram_slice* s, std::vector<int32_t>& table, size_t n) {
  if (table.size() >= 2 * n && !table.empty()) return;
  std::vector<int32_t> old;
  old.swap(table);
  size_t slots = 16;
  while (slots < 2 * n) slots <<= 1;
  table.assign(slots, -1);
  for (int32_t i : old) {
    if (i < 0) continue;
    const cram_record& o = s->crecs[static_cast<size_t>(i)];
    const char* name = reinterpret_cast<const char*>(s->name_blk->data + o.name);
    mateSlot(s, table, name, strnlen(name, static_cast<size_t>(o.name_len))) = i;
  }
}

// Decides whether record n is stored as attached to an earlier record of the same name or with
// mate fields of its own. For either outcome the mate series and the CF series are counted here,
// so the record's other CRAM flags must be final before the call.
bool encodeMate(cram_slice* s, cram_record* r, const bam1_t* b, int n) {
  if (!(b->core.flag & kBamFPaired)) {
    detach(s, r, b);
    return true;
  }
  // Secondary alignments have a table of their own, so that one is not taken for the mate of a
  // primary record with the same name.
  const int kind = (b->core.flag & kBamFSecondary) ? 1 : 0;
  const char* name = bam_get_qname(b);
  // Must come before the slot is looked up, since a rebuild would leave the reference dangling.
  mateRoom(s, s->enc->pair[kind], static_cast<size_t>(n) + 1);
  int32_t& slot = mateSlot(s, s->enc->pair[kind], name, strnlen(name, static_cast<size_t>(r->name_len)));
  if (slot < 0) {
    slot = n;
    detach(s, r, b);
    return true;
  }
  const int pi = slot;
  cram_record& p = s->crecs[static_cast<size_t>(pi)];
  // A record that was itself attached is not detached any more, so a third record of that name
  // fails the first test and is stored detached. When the round trip fails, the slot keeps naming
  // p, and the next record of the name is tried against p again.
  if (!(p.cram_flags & kCramFlagDetached) || !pairRoundTrips(p, *r, b)) {
    detach(s, r, b);
    return true;
  }
  r->mate_pos = p.apos;
  r->tlen = b->core.isize;
  r->mate_ref_id = b->core.mtid;
  r->mate_flags = ((b->core.flag & kBamFMUnmap) ? kCramMateUnmapped : 0) | ((b->core.flag & kBamFMReverse) ? kCramMateReverse : 0);
  // The earlier record was counted as detached when it arrived. Its mate fields will not be
  // written now, and leaving them counted would build codecs for values that do not occur.
  cram_stats_del(s->enc->stats[DS_NP], p.mate_pos);
  cram_stats_del(s->enc->stats[DS_MF], p.mate_flags);
  cram_stats_del(s->enc->stats[DS_TS], p.tlen);
  cram_stats_del(s->enc->stats[DS_NS], p.mate_ref_id);
  r->cram_flags &= ~kCramFlagDetached;
  cram_stats_add(s->enc->stats[DS_CF], r->cram_flags);
  // The old flags have to leave the statistics before they change, and the new ones are counted
  // after.
  cram_stats_del(s->enc->stats[DS_CF], p.cram_flags);
  p.cram_flags = (p.cram_flags & ~kCramFlagDetached) | kCramFlagMateDownstream;
  cram_stats_add(s->enc->stats[DS_CF], p.cram_flags);
  // The number of records between the two: for a mate at index 7 and an earlier record at index 3
  // it is 7 - 3 - 1 = 3.
  p.mate_line = n - pi - 1;  // NF
  cram_stats_add(s->enc->stats[DS_NF], p.mate_line);
  slot = n;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// One record

int cram_process_one_read(cram_fd* fd, cram_slice* s, cram_record* r, const bam1_t* b, int n) {
  cram_enc_slice* e = s->enc;
  const int major = cram_major(fd->version);
  const bam1_core_t& core = b->core;
  const char* name = bam_get_qname(b);
  *r = cram_record{};
  r->mate_line = -1;
  const int32_t origLen = core.l_qseq;
  int32_t rl = origLen;
  // A read without a CIGAR has no alignment to store, so it takes the unmapped path below and is
  // written with that flag set.
  r->flags = core.flag | (core.n_cigar == 0 ? kBamFUnmap : 0);
  const bool mapped = !(r->flags & kBamFUnmap);
  const uint32_t* cigar = bam_get_cigar(b);
  if (mapped && rl > 0) {
    const int64_t qlen = bam_cigar_query_len(cigar, core.n_cigar);
    // The walk over the CIGAR indexes bases and qualities by its own running position; a CIGAR
    // that covers more bases than the read has would run past both.
    if (qlen != rl) {
      fprintf(stderr, "Read %s: its CIGAR covers %ld bases but it has %d\n", printableText(name).c_str(),
              static_cast<long>(qlen), rl);
      return -1;
    }
  }
  cram_stats_add(e->stats[DS_RL], rl);

  // Readers make MD and NM for a mapped read with bases that does not store
  // them, from its alignment to the reference. The walk below makes them as
  // a reader would (into made) where the record has either; a tag equal to
  // what a reader makes is left out, any other kept as it is. Where a base
  // is stored as it is, or the reference does not cover the alignment, both
  // are kept.
  const MdNmFields own = !fd->no_ref && mapped && origLen > 0 ? findMdNm(b) : MdNmFields{};
  cram_md_nm* made = own.md || own.nm ? &e->md_nm : nullptr;
  if (made) cram_md_nm_reset(made);
  bool madeAsReader = made != nullptr;

  r->ref_id = core.tid;
  cram_stats_add(e->stats[DS_RI], r->ref_id);
  // The mask limits the index to the 12 low flag bits. writeRecords looks the value up in the same
  // way, so what is counted is what is written.
  cram_stats_add(e->stats[DS_BF], fd->bam_flag_swap[r->flags & 0xfff]);
  // Without a reference and before version 3 the qualities travel with the single-base features,
  // so the whole string is not stored for a mapped read. In all other cases it is appended once,
  // after the walk.
  r->cram_flags = fd->no_ref && major < 3 ? 0 : kCramFlagPreserveQualities;

  e->num_bases += rl;
  r->apos = core.pos + 1;
  // Positions are counted as differences while they do not fall: from a slice start of 100, the
  // positions 100, 150 and 150 count as 0, 50 and 0. The first step back ends this for the rest of
  // the slice, and makeCodecs then ignores these counts and codes absolute positions.
  if (e->sorted) {
    if (r->apos < s->last_apos) {
      e->sorted = false;
    } else {
      cram_stats_add(e->stats[DS_AP], r->apos - s->last_apos);
      s->last_apos = r->apos;
    }
  }
  e->max_apos = std::max(e->max_apos, r->apos);

  // Records hold offsets into the blocks, not pointers, because a block may move when it grows.
  r->name = static_cast<int32_t>(s->name_blk->byte);
  r->name_len = core.l_qname;
  cram_stats_add(e->stats[DS_RN], r->name_len);
  if (cram_block_append(s->name_blk, name, core.l_qname) < 0) return -1;

  r->seq = static_cast<int32_t>(s->seqs_blk->byte);
  r->qual = static_cast<int32_t>(s->qual_blk->byte);
  if (cram_block_grow(s->seqs_blk, static_cast<size_t>(rl)) < 0) return -1;
  // This pointer is used through the whole walk. It stays valid because nothing further down in
  // this function adds to the sequence block.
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
    for (int32_t i = 0; i < rl; ++i) cram_stats_add(e->stats[DS_BA], static_cast<unsigned char>(seq[i]));
    // Such a read has no features to carry qualities, so its string is kept whole in every mode.
    r->cram_flags |= kCramFlagPreserveQualities;
  } else {
    r->cigar = static_cast<int32_t>(s->cigar.size());
    r->ncigar = core.n_cigar;
    for (int i = 0; i < core.n_cigar; ++i) s->cigar.push_back(bam_cigar_word(cigar, i));
    // The reference this record is compared with, when held.
    const bool haveRef = !fd->no_ref && e->ref && e->ref_id == r->ref_id;
    int64_t p = core.pos;  // 0-based reference position
    for (int i = 0; i < core.n_cigar; ++i) {
      const uint32_t w = bam_cigar_word(cigar, i);
      const int op = bam_cigar_op(w);
      const int32_t len = static_cast<int32_t>(bam_cigar_oplen(w));
      switch (op) {
        case 0: case 7: case 8: {  // M, =, X
          // A read without bases gets no feature for aligned stretches, but q still moves on; its
          // final value becomes the read's length after the walk.
          if (rl > 0 && !fd->no_ref) {
            // The held end is 1-based and inclusive, which equals an exclusive 0-based end. With
            // ref_end 150, p 140 and a length of 20, ten bases can be compared and the other ten
            // are stored as they are. The result is negative when the stretch starts past the end,
            // hence the clamp.
            int64_t m = haveRef ? std::min<int64_t>(len, e->ref_end - p) : 0;
            if (m < 0) m = 0;
            // The held bases begin at the 1-based ref_start: with ref_start 101 and p 104 the
            // offset is 4.
            const char* ref = haveRef ? e->ref + (p - (e->ref_start - 1)) : nullptr;
            // The MD made so far covers the bases before matchFrom. Matching
            // bases are only looked at again where the reference has an N.
            int64_t matchFrom = 0;
            const bool refN = made && m > 0 && memchr(ref, 'N', static_cast<size_t>(m)) != nullptr;
            auto matched = [&](int64_t to) {
              if (refN)
                cram_md_nm_match(made, ref + matchFrom, to - matchFrom);
              else
                cram_md_nm_match_count(made, to - matchFrom);
            };
            for (int64_t k = 0; k < m; ++k) {
              const unsigned char rb = static_cast<unsigned char>(ref[k]);
              const unsigned char sb = static_cast<unsigned char>(seq[q + k]);
              if (rb == sb) continue;
              if (made) {
                // The matches before the mismatch have to be reported first, as MD is built from
                // left to right. In a stretch of 10 with one mismatch at index 3, this reports 3
                // matches, then the mismatch, and the call after the loop reports the last 6.
                matched(k);
                cram_md_nm_mismatch(made, static_cast<char>(rb));
                matchFrom = k + 1;
              }
              if (fd->L2[sb] <= 3 || (fd->L2[sb] == 4 && fd->L1[rb] <= 3)) {
                // Masking with 0x1f keeps the index below 32 and makes upper and lower case
                // letters fall on the same entry: both 'A' and 'a' give 1.
                const int code = fd->cram_sub_matrix[rb & 0x1f][sb & 0x1f];
                cram_stats_add(e->stats[DS_BS], code);
                if (!addFeature(s, r, static_cast<int32_t>(q + k + 1), 'X', code, 0)) return -1;
              } else {
                madeAsReader = false;
                if (!addBase(s, r, static_cast<int32_t>(q + k), static_cast<char>(sb), qual[q + k])) return -1;
              }
            }
            if (made) matched(m);
            // Bases the reference does not cover are stored as they are.
            if (m < len) madeAsReader = false;
            for (int64_t k = m; k < len; ++k)
              if (!addBase(s, r, static_cast<int32_t>(q + k), seq[q + k], qual[q + k])) return -1;
          } else if (rl > 0) {
            if (major >= 3) {
              // From version 3 on, one feature covers the whole stretch. It stores where the bases
              // lie in the sequence block and how many there are; buildTape copies them while that
              // block still exists.
              if (!addFeature(s, r, q + 1, 'b', r->seq + q, len)) return -1;
            } else {
              for (int32_t k = 0; k < len; ++k)
                if (!addBase(s, r, q + k, seq[q + k], qual[q + k])) return -1;
            }
          }
          q += len;
          p += len;
          break;
        }
        case 1: {  // I
          if (made) cram_md_nm_insertion(made, len);
          // A single inserted base goes through the base series. Longer insertions go to a block
          // of their own, closed by a NUL, which is the stop byte makeCodecs gives that series,
          // hence the extra byte of room.
          if (len == 1) {
            const char base = rl > 0 ? seq[q] : 'N';
            cram_stats_add(e->stats[DS_BA], static_cast<unsigned char>(base));
            if (!addFeature(s, r, q + 1, 'i', static_cast<unsigned char>(base), 0)) return -1;
          } else {
            if (!addFeature(s, r, q + 1, 'I', len, static_cast<int32_t>(s->base_blk->byte))) return -1;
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
              if (!addQuality(s, r, q + k, qual[q + k])) return -1;
          q += len;
          break;
        }
        case 2:  // D
          if (made) {
            // The deleted bases appear in MD, so all of them must be held. A deletion reaching
            // past the fetched range cannot be spelled out, and the record then keeps its own MD
            // and NM.
            if (haveRef && p + len <= e->ref_end) {
              const char* ref = e->ref + (p - (e->ref_start - 1));
              cram_md_nm_deletion(made, len, [ref](int64_t k) { return ref[k]; });
            } else {
              madeAsReader = false;
            }
          }
          if (!addFeature(s, r, q + 1, 'D', len, 0)) return -1;
          cram_stats_add(e->stats[DS_DL], len);
          p += len;
          break;
        case 3:  // N
          if (!addFeature(s, r, q + 1, 'N', len, 0)) return -1;
          cram_stats_add(e->stats[DS_RS], len);
          p += len;
          break;
        case 4: {  // S
          // Version 1 has no separate series for clipped bases; they share the block of the
          // insertions, in feature order. Both blocks use the same NUL-terminated form.
          cram_block* to = major == 1 ? s->base_blk : s->soft_blk;
          if (!addFeature(s, r, q + 1, 'S', len, static_cast<int32_t>(to->byte))) return -1;
          if (cram_block_grow(to, static_cast<size_t>(len) + 1) < 0) return -1;
          if (rl > 0)
            memcpy(to->data + to->byte, seq + q, static_cast<size_t>(len));
          else
            memset(to->data + to->byte, 'N', static_cast<size_t>(len));
          to->byte += static_cast<size_t>(len);
          to->data[to->byte++] = 0;
          if (fd->no_ref && !(r->cram_flags & kCramFlagPreserveQualities))
            for (int32_t k = 0; k < len; ++k)
              if (!addQuality(s, r, q + k, rl > 0 ? qual[q + k] : 255)) return -1;
          q += len;
          break;
        }
        case 5:  // H
          if (!addFeature(s, r, q + 1, 'H', len, 0)) return -1;
          cram_stats_add(e->stats[DS_HC], len);
          break;
        case 6:  // P
          if (!addFeature(s, r, q + 1, 'P', len, 0)) return -1;
          cram_stats_add(e->stats[DS_PD], len);
          break;
        default:
          break;
      }
    }
    // After the walk p is one past the last covered base counted from 0, which is the last base
    // counted from 1: position 99 with 50 aligned bases gives 149. The end is not taken beyond the
    // held reference.
    const int64_t end = haveRef ? std::min<int64_t>(p, e->ref_end) : p;
    r->aend = static_cast<int32_t>(end);
    cram_stats_add(e->stats[DS_FN], r->nfeature);
  }

  MdNmFields skip;
  if (made && madeAsReader) {
    cram_md_nm_finish(made);
    if (own.md && sameMd(own.md, *made)) skip.md = own.md;
    if (own.nm && sameNm(own.nm, *made)) skip.nm = own.nm;
  }
  int32_t rg = -1;
  if (!encodeAux(fd, s, r, b, skip, &rg)) return -1;
  // In version 1 a read without a known read group falls back to the header line named UNKNOWN,
  // and to -1 when there is none.
  if (rg < 0 && major == 1) {
    const sam_header_dict_rg* g = sam_header_dict_find_rg(fd->header, "UNKNOWN");
    rg = g ? g->id : -1;
  }
  r->rg = rg;
  cram_stats_add(e->stats[DS_RG], rg);

  if (origLen > 0) {
    if ((r->cram_flags & kCramFlagPreserveQualities) && cram_block_append(s->qual_blk, qual, static_cast<size_t>(rl)) < 0)
      return -1;
  } else {
    // With no stored bases the length comes from the CIGAR, as far as the walk has counted it.
    rl = q;
    cram_stats_add(e->stats[DS_RL], rl);
    // The reader shows no bases for such a read, whatever its length.
    if (rl > 0) r->cram_flags |= kCramFlagNoSeq;
    if ((r->cram_flags & kCramFlagPreserveQualities) && rl > 0) {
      if (cram_block_grow(s->qual_blk, static_cast<size_t>(rl)) < 0) return -1;
      // 255 is BAM's mark for a missing quality. The string is still written at full length,
      // because the flag set earlier promises one quality for each base of the length.
      memset(s->qual_blk->data + s->qual_blk->byte, 255, static_cast<size_t>(rl));
      s->qual_blk->byte += static_cast<size_t>(rl);
    }
  }
  r->len = rl;

  r->mqual = core.qual;
  cram_stats_add(e->stats[DS_MQ], r->mqual);
  // Left until the end because it counts the CRAM flags, which the branch above may still change,
  // and compares the start and end positions set by the walk.
  if (!encodeMate(s, r, b, n)) return -1;
  // Tests the record's own flag, not the adjusted one, so a read treated as unmapped only for want
  // of a CIGAR still widens the range. A first_base of -1 means that nothing has been counted yet.
  if (!(core.flag & kBamFUnmap)) {
    if (e->first_base < 0 || r->apos < e->first_base) e->first_base = r->apos;
    e->last_base = std::max(e->last_base, r->aend);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Slice encoder state

namespace {

// Released slice states kept for reuse (with their arrays' capacity).
constexpr size_t kSpareSliceStates = 16;

struct SpareStates {
  std::mutex mutex;
  std::vector<cram_enc_slice*> states;
};

SpareStates& spareStates() {
  // Created on first use and not destroyed, so slices released while the program shuts down still
  // find a valid list and mutex.
  static SpareStates* spares = new SpareStates();
  return *spares;
}

// Brings a state back to that of a new one, both after construction and on release. Statistics
// objects, the tag line buffer and container capacity stay for reuse, while the input and the tape
// are freed. The reference pointer is only cleared, so a held reference must have been released
// before; cram_slice_prepare does this on each way out.
void resetState(cram_enc_slice* e) {
  if (e->in) {
    cram_free_block(e->in);
    e->in = nullptr;
  }
  e->offsets.clear();
  e->multi = false;
  e->ref = nullptr;
  // -2 differs from the -1 of unplaced reads, so a fresh state matches neither those nor a real
  // reference.
  e->ref_id = -2;
  e->ref_start = e->ref_end = 0;
  e->ref_held = e->had_ref = false;
  for (cram_stats* st : e->stats)
    if (st) cram_stats_clear(st);
  if (e->td) {
    e->td->byte = 0;
    e->td->uncomp_size = e->td->comp_size = 0;
  }
  e->tl.clear();
  e->td_lines.clear();
  e->last_tl = -1;
  e->tags_used.clear();
  e->pair[0].clear();
  e->pair[1].clear();
  e->sorted = true;
  e->max_apos = 0;
  e->num_bases = 0;
  e->first_base = e->last_base = -1;
  // Starting values for the running minimum and maximum over the records; lo means nothing until a
  // record has been processed.
  e->lo = INT32_MAX;
  e->hi = 0;
  e->one_ref = true;
  e->md5_set = false;
  memset(e->md5, 0, sizeof e->md5);
  e->first_apos = 0;
  e->first_ref = -1;
  if (e->tape) cram_free_block(e->tape);
  e->tape = nullptr;
  e->tl_count.clear();
  e->tl_map.clear();
}

}  // namespace

cram_enc_slice* cram_enc_slice_new() {
  {
    SpareStates& spares = spareStates();
    std::lock_guard<std::mutex> lock(spares.mutex);
    if (!spares.states.empty()) {
      cram_enc_slice* e = spares.states.back();
      spares.states.pop_back();
      // Needs no cleaning here, since states are reset before they enter the list.
      return e;
    }
  }
  cram_enc_slice* e = new (std::nothrow) cram_enc_slice();
  if (!e) return nullptr;
  for (int i = 0; i < DS_END; ++i) {
    // Statistics exist only for this range of series and for the version 1 tag count. Other
    // entries stay null, and merging skips them.
    if ((i >= DS_RN && i <= DS_TN) || i == DS_TC) {
      e->stats[i] = cram_stats_new();
      if (!e->stats[i]) {
        for (cram_stats* st : e->stats) cram_stats_free(st);
        delete e;
        return nullptr;
      }
    }
  }
  resetState(e);
  return e;
}

void cram_enc_slice_free(cram_enc_slice* e) {
  if (!e) return;
  // Done before the lock is taken, so that freeing buffers does not hold up other threads.
  resetState(e);
  {
    SpareStates& spares = spareStates();
    std::lock_guard<std::mutex> lock(spares.mutex);
    if (spares.states.size() < kSpareSliceStates) {
      try {
        // The push may throw for lack of memory; the state is then deleted below, just as when the
        // list is full.
        spares.states.push_back(e);
        return;
      } catch (const std::bad_alloc&) {
      }
    }
  }
  for (cram_stats* st : e->stats) cram_stats_free(st);
  cram_free_block(e->td);
  delete e;
}

// Copies a record into the slice's input as the raw struct followed directly by its variable data,
// and notes where it starts, so the caller may reuse b at once. The data pointer inside the copied
// struct is stale; cram_enc_slice_record replaces it.
int cram_enc_slice_add(cram_enc_slice* e, const bam1_t* b) {
  if (!e->in && !(e->in = cram_new_block(EXTERNAL, 0))) return -1;
  const size_t at = e->in->byte;
  try {
    e->offsets.push_back(at);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  if (cram_block_grow(e->in, sizeof(bam1_t) + static_cast<size_t>(b->data_len)) < 0) return -1;
  memcpy(e->in->data + at, b, sizeof(bam1_t));
  if (b->data_len > 0) memcpy(e->in->data + at + sizeof(bam1_t), b->data, static_cast<size_t>(b->data_len));
  e->in->byte += sizeof(bam1_t) + static_cast<size_t>(b->data_len);
  return 0;
}

// Rebuilds a record whose data pointer leads into the slice's input buffer. It owns nothing, must
// not be freed, and is valid only until that buffer grows or goes. The struct is copied out with
// memcpy because records follow each other without alignment.
bam1_t cram_enc_slice_record(const cram_enc_slice* e, size_t i) {
  bam1_t b;
  const size_t at = e->offsets[i];
  memcpy(&b, e->in->data + at, sizeof(bam1_t));
  b.data = e->in->data + at + sizeof(bam1_t);
  b.m_data = b.data_len;
  return b;
}

namespace {

// ---------------------------------------------------------------------------
// Reference bases of a slice

void releaseRef(cram_fd* fd, cram_enc_slice* e) {
  if (e->ref_held) cram_release_ref(fd, nullptr, e->ref);
  e->ref = nullptr;
  e->ref_held = false;
}

// Reference range of the run of records of s from first on that share its
// reference: 1-based start of the first, largest end, never past the
// reference's end.
void runRange(cram_fd* fd, const cram_enc_slice* e, size_t first, int32_t* start, int32_t* end) {
  const int32_t tid = cram_enc_slice_record(e, first).core.tid;
  int64_t lo = INT64_MAX, hi = 0;
  for (size_t i = first; i < e->offsets.size(); ++i) {
    const bam1_t b = cram_enc_slice_record(e, i);
    if (b.core.tid != tid) break;
    lo = std::min<int64_t>(lo, b.core.pos + 1);
    hi = std::max<int64_t>(hi, bam_footprint_end(&b));
  }
  const int64_t len = tid >= 0 && tid < static_cast<int32_t>(fd->ref_list.size())
                          ? fd->ref_list[static_cast<size_t>(tid)].length
                          : 0;
  // A reference id outside the list has length 0, which makes the end smaller than the start.
  // fetchRun takes such a range to mean that no bases are needed.
  if (lo < 1) lo = 1;
  if (hi > len) hi = len;
  *start = static_cast<int32_t>(lo);
  *end = static_cast<int32_t>(hi);
}

// Fetches the bases of the run from record first on; a reference that
// exists but gives no bases is a failure.
int fetchRun(cram_fd* fd, cram_enc_slice* e, size_t first) {
  releaseRef(fd, e);
  const bam1_t b = cram_enc_slice_record(e, first);
  const int32_t tid = b.core.tid;
  e->ref_id = tid;
  // An empty range, end before start, for the returns that leave without bases.
  e->ref_start = 1;
  e->ref_end = 0;
  if (tid < 0) return 0;
  if (tid >= static_cast<int32_t>(fd->ref_list.size())) {
    fprintf(stderr, "Read %s names reference %d, which the header lacks\n",
            printableText(bam_get_qname(&b)).c_str(), tid);
    return -1;
  }
  int32_t start, end;
  runRange(fd, e, first, &start, &end);
  e->ref_start = start;
  e->ref_end = end;
  if (fd->no_ref || end < start) return 0;  // nothing of the reference is covered
  e->ref = cram_get_ref(fd, nullptr, tid, start, end);
  if (!e->ref) {
    fprintf(stderr, "Failed to fetch reference %s:%d-%d\n", fd->ref_list[static_cast<size_t>(tid)].name.c_str(), start,
            end);
    return -1;
  }
  e->ref_held = true;
  // Outlives the release of the bases: cram_container_plan looks at it when it decides whether the
  // slice header can point to embedded ones.
  e->had_ref = true;
  return 0;
}

bool md5Of(const char* bases, size_t n, unsigned char out[16]) {
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned int len = 0;
  unsigned char digest[EVP_MAX_MD_SIZE];
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1 || EVP_DigestUpdate(ctx.get(), bases, n) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len != 16)
    return false;
  memcpy(out, digest, 16);
  return true;
}

// What needs the slice's reference bases once its records are done: the
// digest of the span and, with embed_ref, the embedded bases. Both are
// kept only when the slice stays a slice of one reference.
bool useSliceRef(cram_fd* fd, cram_slice* s) {
  cram_enc_slice* e = s->enc;
  if (!e->ref || !e->one_ref || s->crecs.empty() || s->crecs[0].ref_id < 0 || e->ref_id != s->crecs[0].ref_id)
    return true;
  // The range actually covered by the records, inside the fetched one. With lo 120, hi 180 and a
  // fetch from 100, the bases start at offset 20 and the span is 61. This must run while the
  // reference is still held and after lo and hi are final.
  const int64_t start = e->lo, span = static_cast<int64_t>(e->hi) - e->lo + 1;
  const int64_t from = start - e->ref_start;
  // No digest is made when the records reach past the fetched bases, since it could not cover the
  // whole span.
  if (cram_major(fd->version) >= 2 && !fd->no_ref && from >= 0 && span > 0 && e->hi <= e->ref_end) {
    if (!md5Of(e->ref + from, static_cast<size_t>(span), e->md5)) return false;
    e->md5_set = true;
  }
  if (fd->embed_ref && !e->multi) {
    // Unlike the digest, the embedded bases may be shorter than the span: they stop where the
    // fetched range ends.
    const int64_t len = std::min<int64_t>(span, static_cast<int64_t>(e->ref_end) - start + 1);
    if (!s->ref_blk && !(s->ref_blk = cram_new_block(EXTERNAL, DS_REF))) return false;
    if (from >= 0 && len > 0 && cram_block_append(s->ref_blk, e->ref + from, static_cast<size_t>(len)) < 0) return false;
  }
  return true;
}

// Reads a slice's tape back; ok turns false past its end.
struct TapeReader {
  const cram_block* b;
  size_t at = 0;
  bool ok = true;
  // Once ok is false, further calls return 0 and do not move on, so a caller may read several
  // fields and test ok once afterwards.
  int32_t itf8() {
    int32_t v = 0;
    const int n = ok ? itf8_get(b->data + at, b->data + b->byte, &v) : 0;
    ok = ok && n > 0;
    at += static_cast<size_t>(n);
    return v;
  }
  const char* bytes(int32_t n) {
    static const char kNone[1] = {0};
    if (!ok || n < 0 || at + static_cast<size_t>(n) > b->byte) {
      ok = false;
      return kNone;
    }
    const char* p = reinterpret_cast<const char*>(b->data + at);
    at += static_cast<size_t>(n);
    return p;
  }
};

// The slice's records into its tape (the layout is described with
// cram_enc_slice::tape), counting the uses of each tag line.
bool buildTape(cram_fd* fd, cram_slice* s) {
  cram_enc_slice* e = s->enc;
  const int major = cram_major(fd->version);
  if (!e->tape && !(e->tape = cram_new_block(EXTERNAL, 0))) return false;
  cram_block* t = e->tape;
  bool ok = true;
  auto put = [&](int32_t v) { ok = ok && itf8_put_blk(t, v) > 0; };
  auto raw = [&](const void* p, size_t n) { ok = ok && cram_block_append(t, p, n) == 0; };
  e->tl_count.assign(e->tl.size(), 0);
  for (const cram_record& r : s->crecs) {
    put(r.flags), put(r.cram_flags), put(r.ref_id), put(r.len), put(r.apos), put(r.rg);
    if (r.cram_flags & kCramFlagDetached) {
      put(r.mate_flags), put(r.mate_ref_id), put(r.mate_pos), put(r.tlen);
    } else if (r.cram_flags & kCramFlagMateDownstream) {
      put(r.mate_line);
    }
    if (major == 1) {
      put(r.ntags);
      for (int k = 0; k < r.ntags; ++k) put(s->TN[static_cast<size_t>(r.tn + k)]);
    } else {
      put(r.TL);
      // These uses are handed to the container's statistics in mergeTagLines, where the final line
      // number is first known.
      if (r.TL >= 0 && static_cast<size_t>(r.TL) < e->tl_count.size()) ++e->tl_count[static_cast<size_t>(r.TL)];
    }
    if (r.flags & kBamFUnmap) {
      // An unmapped record ends after its bases. It has no feature count and no mapping quality on
      // the tape, and the reading side leaves off at the same point.
      if (r.len > 0) raw(s->seqs_blk->data + r.seq, static_cast<size_t>(r.len));
      continue;
    }
    put(r.nfeature);
    int32_t prev = 0;
    for (int f = 0; f < r.nfeature; ++f) {
      const cram_feature& ft = s->features[static_cast<size_t>(r.feature + f)];
      const unsigned char code = static_cast<unsigned char>(ft.code);
      raw(&code, 1);
      // The distance to the previous feature of this record, with the first one measured from 0,
      // as addFeature counted it.
      put(ft.pos - prev);
      prev = ft.pos;
      const unsigned char a = static_cast<unsigned char>(ft.a);
      switch (code) {
        case 'B': case 'i': case 'X': raw(&a, 1); break;
        case 'D': case 'N': case 'P': case 'H': put(ft.a); break;
        case 'b':
          put(ft.b);
          raw(s->seqs_blk->data + ft.a, static_cast<size_t>(ft.b));
          break;
        // 'I', 'Q' and 'S' need nothing more than code and position here, because their contents
        // already lie in the data blocks.
        default: break;
      }
    }
    put(r.mqual);
  }
  return ok;
}

// The blocks step 1 fills, with their content ids.
template <typename F>
void forDataBlocks(cram_slice* s, int major, F f) {
  f(DS_AUX, s->aux_blk);
  for (int id = DS_AUX_OQ; id <= DS_AUX_OTHER; ++id) f(id, s->aux_extra[id]);
  f(DS_REF, s->ref_blk);
  f(DS_RN, s->name_blk);
  f(DS_QS, s->qual_blk);
  f(DS_IN, s->base_blk);
  if (major >= 2) f(DS_SC, s->soft_blk);
}

// The working buffers of a slice whose sizes are remembered from slice to
// slice: the input, then the data blocks.
enum WorkingBuffer { kInput, kNames, kQuals, kBases, kTags, kInserted, kClipped, kTape, kWorkingBuffers };
static_assert(kWorkingBuffers <= kCramWorkingBuffers, "cram_fd::slice_bytes holds every working buffer");

cram_block* workingBlock(cram_slice* s, int which) {
  switch (which) {
    case kInput: return s->enc->in;
    case kNames: return s->name_blk;
    case kQuals: return s->qual_blk;
    case kBases: return s->seqs_blk;
    case kTags: return s->aux_blk;
    case kInserted: return s->base_blk;
    case kClipped: return s->soft_blk;
    case kTape: return s->enc->tape;
    default: return nullptr;
  }
}

// Gives an empty working buffer the room the last slice needed (and a
// tenth more), so that it is taken whole instead of grown by doublings.
void presize(cram_fd* fd, cram_block* b, int which) {
  // The sizes are mere hints shared between threads, so relaxed order is enough: a stale value
  // costs a later growth, not a wrong result. After a slice that needed 1000 bytes, 1100 are
  // reserved.
  const int64_t last = fd->slice_bytes[which].load(std::memory_order_relaxed);
  if (b && b->alloc == 0 && last > 0) cram_block_grow(b, static_cast<size_t>(last + last / 10));
}

}  // namespace

cram_slice_sizes cram_slice_sizes_of(const cram_fd* fd) {
  cram_slice_sizes sizes{};
  for (size_t w = 0; w < sizes.size(); ++w) sizes[w] = fd->slice_bytes[w].load(std::memory_order_relaxed);
  return sizes;
}

// Fills only sizes still at 0, so that sizes already measured by this file's own slices are
// normally kept.
void cram_seed_slice_sizes(cram_fd* fd, const cram_slice_sizes& sizes) {
  for (size_t w = 0; w < sizes.size(); ++w)
    if (fd->slice_bytes[w].load(std::memory_order_relaxed) == 0)
      fd->slice_bytes[w].store(sizes[w], std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Step 1

namespace {

// A thread's arrays for preparing slices: a slice's records, features,
// CIGARs and mate tables are only needed while it is prepared, and keep
// their room here for the thread's next slice.
struct PrepareScratch {
  std::vector<cram_record> crecs;
  std::vector<cram_feature> features;
  std::vector<uint32_t> cigar;
  std::vector<int32_t> pair[2];
};

// Lends the thread's arrays to a slice for the time it is prepared.
class LentScratch {
 public:
  LentScratch(cram_slice* s) : s_(s) { swap(); }
  ~LentScratch() {
    // Gives the slice back the arrays it came with. After this the records and features are out of
    // reach, which is why later steps work from the tape. The mate tables are not cleared here;
    // the next preparation overwrites them in full.
    swap();
    scratch().crecs.clear();
    scratch().features.clear();
    scratch().cigar.clear();
  }
  LentScratch(const LentScratch&) = delete;
  LentScratch& operator=(const LentScratch&) = delete;

 private:
  static PrepareScratch& scratch() {
    // One set for each thread, so no lock is needed. The loan must end on the thread where it
    // began, which holds as long as the object stays a local variable.
    static thread_local PrepareScratch arrays;
    return arrays;
  }
  void swap() {
    PrepareScratch& t = scratch();
    s_->crecs.swap(t.crecs);
    s_->features.swap(t.features);
    s_->cigar.swap(t.cigar);
    s_->enc->pair[0].swap(t.pair[0]);
    s_->enc->pair[1].swap(t.pair[1]);
  }
  cram_slice* s_;
};

}  // namespace

// Step 1 for one slice. It works on the slice's own state, with the size hints and the error flags
// as what it writes in fd. It ends with complete data blocks and a tape, having freed the input
// and the sequence block. Returns -1 on failure.
int cram_slice_prepare(cram_fd* fd, cram_slice* s) {
  cram_enc_slice* e = s->enc;
  const size_t n = e->offsets.size();
  struct Release {
    cram_fd* fd;
    cram_enc_slice* e;
    // Gives the reference back on every return, early failures included.
    ~Release() { releaseRef(fd, e); }
  } release{fd, e};
  LentScratch lent(s);
  try {
    s->crecs.clear();
    s->crecs.reserve(n);
    s->features.clear();
    s->cigar.clear();
    s->TN.clear();
    // Mate tables at most half full.
    size_t slots = 16;
    while (slots < 2 * n) slots <<= 1;
    // 100 records give 256 slots, the first power of two from 16 on that reaches 200. Since all
    // records of the slice are counted here, mateRoom finds enough room on each call.
    e->pair[0].assign(slots, -1);
    e->pair[1].assign(slots, -1);
  } catch (const std::bad_alloc&) {
    fd->err |= kCramErrMemory;
    return -1;
  }
  // Deltas of "AP" start from the slice's start, which is the first
  // record's position (0 for unplaced reads).
  if (n > 0) {
    const bam1_t b0 = cram_enc_slice_record(e, 0);
    s->last_apos = b0.core.tid >= 0 ? b0.core.pos + 1 : 0;
  } else {
    s->last_apos = 0;
  }
  s->hdr->ref_seq_start = s->last_apos;
  // Starts after the input, which is already filled, and must come before the first record, since
  // presize only touches buffers that have no room yet.
  for (int w = kNames; w < kWorkingBuffers; ++w) presize(fd, workingBlock(s, w), w);
  if (n > 0 && fetchRun(fd, e, 0) < 0) return -1;
  int32_t hi = 0;
  for (size_t k = 0; k < n; ++k) {
    const bam1_t b = cram_enc_slice_record(e, k);
    // Bases are fetched again whenever a placed record lies on another reference than the one
    // held. Unplaced records do not cause a change, so they leave the current run's bases in
    // place.
    if (b.core.tid >= 0 && b.core.tid != e->ref_id && !fd->no_ref && fetchRun(fd, e, k) < 0) return -1;
    s->crecs.emplace_back();
    cram_record* r = &s->crecs.back();
    if (cram_process_one_read(fd, s, r, &b, static_cast<int>(k)) < 0) return -1;
    e->lo = std::min(e->lo, r->apos);
    hi = std::max(hi, r->aend);
    e->one_ref = e->one_ref && r->ref_id == s->crecs[0].ref_id;
  }
  e->hi = hi;
  if (n > 0) {
    e->first_apos = s->crecs[0].apos;
    e->first_ref = s->crecs[0].ref_id;
  }
  // A reference that returns after another one opens a new run: the ids 0, 0, 1, 0 give three
  // runs, not two.
  s->ref_runs.clear();
  for (const cram_record& r : s->crecs) {
    if (s->ref_runs.empty() || s->ref_runs.back().refid != r.ref_id)
      s->ref_runs.push_back({r.ref_id, r.apos, r.aend});
    else
      s->ref_runs.back().end = std::max(s->ref_runs.back().end, r.aend);
  }
  if (!useSliceRef(fd, s)) return -1;
  // Created here only to give it room in advance. If that fails, buildTape tries again and reports
  // the failure.
  if (e->tape == nullptr && (e->tape = cram_new_block(EXTERNAL, 0))) presize(fd, e->tape, kTape);
  if (!buildTape(fd, s)) return -1;
  // Must come before the input and the sequence block are freed below, as their sizes are read
  // here too.
  for (int w = kInput; w < kWorkingBuffers; ++w) {
    const cram_block* b = workingBlock(s, w);
    if (b) fd->slice_bytes[w].store(static_cast<int64_t>(b->byte), std::memory_order_relaxed);
  }
  // The data blocks are complete: their sizes are final.
  forDataBlocks(s, cram_major(fd->version), [](int id, cram_block* b) {
    if (!b) return;
    b->content_id = id;
    b->uncomp_size = b->comp_size = static_cast<int32_t>(b->byte);
  });
  // What the tape now holds is no longer needed.
  cram_free_block(e->in);
  e->in = nullptr;
  e->offsets.clear();
  cram_free_block(s->seqs_blk);
  s->seqs_blk = nullptr;
  s->TN.clear();
  s->TN.shrink_to_fit();
  return 0;
}

// ---------------------------------------------------------------------------
// Step 2

namespace {

// Adds the tag lines of s to the container's, in the slice's order of
// first use, and counts their uses.
bool mergeTagLines(cram_container* c, cram_slice* s) {
  cram_compression_header* h = c->comp_hdr;
  cram_enc_slice* e = s->enc;
  e->tl_map.assign(e->tl.size(), 0);
  for (size_t i = 0; i < e->tl.size(); ++i) {
    const size_t at = e->tl[i];
    // The last line ends at the end of the block, which holds nothing but the distinct lines.
    const size_t end = i + 1 < e->tl.size() ? e->tl[i + 1] : e->td->byte;
    std::string key(reinterpret_cast<const char*>(e->td->data + at), end - at);
    auto it = h->TD_lines.find(key);
    int32_t index;
    if (it != h->TD_lines.end()) {
      index = it->second;
    } else {
      if (!h->TD_blk && !(h->TD_blk = cram_new_block(CORE, 0))) return false;
      index = static_cast<int32_t>(h->TL.size());
      h->TL.push_back(static_cast<uint32_t>(h->TD_blk->byte));
      if (cram_block_append(h->TD_blk, key.data(), key.size()) < 0) return false;
      h->TD_lines.emplace(std::move(key), index);
    }
    e->tl_map[i] = index;
    // TL is counted here and not while records are processed, because only now is the number that
    // will be written known.
    if (i < e->tl_count.size()) cram_stats_add_n(c->stats[DS_TL], index, e->tl_count[i]);
  }
  return true;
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
    // Runs before nvals is read; cram_container_plan keeps the same order for the reference ids.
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
    // Absolute positions need no statistics, only their range, from 0 to the largest position of
    // all slices. The counts of differences are useless here, as counting stopped at the first
    // step back.
    const cram_beta_range range{0, std::max(c->max_apos, 0)};
    ok = ok && (h->codecs[DS_AP] = cram_encoder_init(CRAM_CODEC_BETA, nullptr, CRAM_VALUE_INT, &range, fd->version));
  }
  for (int ds : {DS_RG, DS_MQ, DS_NS, DS_MF, DS_TS, DS_NP, DS_NF, DS_RL, DS_FN}) ok = ok && fromStats(ds, CRAM_VALUE_INT);
  ok = ok && fromStats(DS_FC, CRAM_VALUE_BYTE) && fromStats(DS_FP, CRAM_VALUE_INT) && fromStats(DS_DL, CRAM_VALUE_INT);
  ok = ok && fromStats(DS_BA, CRAM_VALUE_BYTE) && fromStats(DS_BS, CRAM_VALUE_BYTE);
  if (major >= 3) {
    // The lengths and the bytes of base stretches go to two different blocks, unlike those of tag
    // arrays.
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
    // Stop byte 0, matching the NULs that close insertions, clips and names in their data blocks.
    // The series number serves as the block id.
    const cram_byte_array_stop_params p{0, ds};
    return (h->codecs[ds] = cram_encoder_init(CRAM_CODEC_BYTE_ARRAY_STOP, nullptr, CRAM_VALUE_BYTES, &p, fd->version));
  };
  if (major >= 2) ok = ok && stop(DS_SC);
  ok = ok && stop(DS_IN) && stop(DS_RN);
  const int32_t qsId = DS_QS;
  ok = ok && (h->codecs[DS_QS] = cram_encoder_init(CRAM_CODEC_EXTERNAL, nullptr, CRAM_VALUE_BYTE, &qsId, fd->version));
  return ok;
}

// Writes the records of s, as its tape holds them, through the codecs
// into its blocks.
bool writeRecords(cram_fd* fd, cram_container* c, cram_slice* s) {
  cram_compression_header* h = c->comp_hdr;
  cram_enc_slice* e = s->enc;
  const int major = cram_major(fd->version);
  const bool multi = major >= 2 && s->hdr->ref_seq_id == kCramRefMulti;
  bool ok = true;
  auto putInt = [&](int ds, int32_t v) {
    cram_codec* k = h->codecs[ds];
    ok = ok && k && k->encode(s, k, reinterpret_cast<const char*>(&v), 1) == 0;
  };
  auto putBytes = [&](int ds, const char* v, int n) {
    cram_codec* k = h->codecs[ds];
    ok = ok && k && k->encode(s, k, v, n) == 0;
  };
  TapeReader in{e->tape};
  // The first difference is taken from the header's start. For a sorted slice on one placed
  // reference, cram_container_plan sets this to the first record's position, the same base the AP
  // statistics were counted from.
  int32_t prevAp = s->hdr->ref_seq_start;
  for (int32_t i = 0; i < s->hdr->num_records && ok; ++i) {
    const int32_t flags = in.itf8(), cf = in.itf8(), ref = in.itf8(), len = in.itf8(), apos = in.itf8(),
                  rg = in.itf8();
    putInt(DS_BF, fd->bam_flag_swap[flags & 0xfff]);
    putInt(DS_CF, cf);
    // A slice of one reference names it in its header, so the id is read from the tape but written
    // only for mixed slices.
    if (multi) putInt(DS_RI, ref);
    putInt(DS_RL, len);
    if (c->pos_sorted) {
      putInt(DS_AP, apos - prevAp);
      prevAp = apos;
    } else {
      putInt(DS_AP, apos);
    }
    putInt(DS_RG, rg);
    if (cf & kCramFlagDetached) {
      putInt(DS_MF, in.itf8());
      putInt(DS_NS, in.itf8());
      putInt(DS_NP, in.itf8());
      putInt(DS_TS, in.itf8());
    } else if (cf & kCramFlagMateDownstream) {
      putInt(DS_NF, in.itf8());
    }
    if (major == 1) {
      const int32_t ntags = in.itf8();
      const char tc = static_cast<char>(ntags);
      putBytes(DS_TC, &tc, 1);
      for (int t = 0; t < ntags; ++t) putInt(DS_TN, in.itf8());
    } else {
      const int32_t tl = in.itf8();
      // From the slice's line number to the container's, as mergeTagLines assigned it.
      putInt(DS_TL, tl >= 0 && static_cast<size_t>(tl) < e->tl_map.size() ? e->tl_map[static_cast<size_t>(tl)] : tl);
    }
    if (flags & kBamFUnmap) {
      if (len > 0) putBytes(DS_BA, in.bytes(len), len);
      continue;
    }
    const int32_t nfeature = in.itf8();
    putInt(DS_FN, nfeature);
    for (int f = 0; f < nfeature && ok; ++f) {
      const char code = *in.bytes(1);
      putBytes(DS_FC, &code, 1);
      putInt(DS_FP, in.itf8());
      switch (code) {
        case 'B': case 'i': putBytes(DS_BA, in.bytes(1), 1); break;
        case 'X': putBytes(DS_BS, in.bytes(1), 1); break;
        case 'D': putInt(DS_DL, in.itf8()); break;
        case 'N': putInt(DS_RS, in.itf8()); break;
        case 'P': putInt(DS_PD, in.itf8()); break;
        case 'H': putInt(DS_HC, in.itf8()); break;
        case 'b': {
          const int32_t n = in.itf8();
          putBytes(DS_BB, in.bytes(n), n);
          break;
        }
        // Listed so that they are not taken for unknown codes; their contents went into the data
        // blocks in step 1.
        case 'I': case 'Q': case 'S': break;
        default:
          fprintf(stderr, "unhandled feature code %c\n", code);
          return false;
      }
    }
    putInt(DS_MQ, in.itf8());
    // Carries a tape error into the loop condition, so that reading stops after the broken record.
    ok = ok && in.ok;
  }
  if (!ok || !in.ok) {
    fprintf(stderr, "Failed to encode the records of a slice at record %ld\n", static_cast<long>(s->hdr->record_counter));
    return false;
  }
  return true;
}

bool putMapKey(cram_block* b, const char* key) { return cram_block_append(b, key, 2) == 0; }

}  // namespace

// Step 2, for the whole container once each of its slices is prepared. What the slices found out
// separately is combined here, and then codecs and slice headers are fixed for all of them. The
// slices are taken in order, which makes the tag line numbers and record counters repeatable
// whatever order the slices were prepared in.
int cram_container_plan(cram_fd* fd, cram_container* c) {
  // The slices in order: statistics, tag lines, summaries.
  c->num_bases = 0;
  for (int si = 0; si < c->curr_slice; ++si) {
    cram_slice* s = c->slices[static_cast<size_t>(si)];
    cram_enc_slice* e = s->enc;
    for (int ds = 0; ds < DS_END; ++ds)
      if (c->stats[ds] && e->stats[ds]) cram_stats_merge(c->stats[ds], e->stats[ds]);
    if (cram_major(fd->version) > 1 && !mergeTagLines(c, s)) {
      fd->err |= kCramErrMemory;
      return -1;
    }
    c->tags_used.insert(e->tags_used.begin(), e->tags_used.end());
    c->num_bases += e->num_bases;
    c->pos_sorted = c->pos_sorted && e->sorted;
    c->max_apos = std::max(c->max_apos, e->max_apos);
    // -1 stands for a slice without mapped reads and must not win as the smallest start.
    if (e->first_base >= 0 && (c->first_base < 0 || e->first_base < c->first_base)) c->first_base = e->first_base;
    c->last_base = std::max(c->last_base, e->last_base);
  }
  c->curr_c_rec = 0;
  // The provisional reference of the container (the version 1 compression
  // header carries it): that of its first record.
  if (c->curr_slice > 0 && c->slices[0]->hdr->num_records > 0) c->ref_seq_id = c->slices[0]->enc->first_ref;

  // Slice headers.
  for (int si = 0; si < c->curr_slice; ++si) {
    cram_slice* s = c->slices[static_cast<size_t>(si)];
    cram_enc_slice* e = s->enc;
    cram_slice_header* h = s->hdr;
    const int n = h->num_records;
    h->content_type = MAPPED_SLICE;
    const int32_t first = n > 0 ? e->first_ref : -1;
    if (c->multi_seq || !e->one_ref) {
      h->ref_seq_id = kCramRefMulti;
      h->ref_seq_start = 0;
      h->ref_seq_span = 0;
    } else if (first < 0) {
      h->ref_seq_id = first;
      h->ref_seq_start = 0;
      h->ref_seq_span = 0;
    } else {
      h->ref_seq_id = first;
      // A sorted slice starts at its first record, from which the position differences run;
      // otherwise the smallest position is used. The span counts both ends: start 100 and end 349
      // give 250.
      h->ref_seq_start = c->pos_sorted ? e->first_apos : e->lo;
      h->ref_seq_span = e->hi - h->ref_seq_start + 1;
    }
    h->num_records = n;
    // Names the block of embedded bases only for a slice that has one reference and did fetch
    // bases for it; -1 means none.
    h->ref_base_id = fd->embed_ref && h->ref_seq_id >= 0 && e->had_ref ? DS_REF : -1;
    if (h->ref_base_id < 0 && s->ref_blk && s->ref_blk->byte > 0) {
      fprintf(stderr, "Internal error: a slice of several references embeds reference bases\n");
      return -1;
    }
  }

  // A container of several references says so.
  cram_stats_encoding(fd, c->stats[DS_RI]);
  // Decided after the slice headers are set, so a slice of one reference keeps its own id in a
  // container that becomes mixed here. The digests below and the container's header already see
  // the new value.
  if (c->stats[DS_RI]->nvals > 1) {
    if (fd->verbose) fprintf(stderr, "Multi-ref container\n");
    c->multi_seq = true;
  }
  for (int si = 0; si < c->curr_slice; ++si) {
    cram_slice* s = c->slices[static_cast<size_t>(si)];
    cram_slice_header* h = s->hdr;
    // The digest was taken over the bases from lo to hi, so it is used only when the header's
    // start is lo as well; otherwise it would describe another range.
    const bool digest = cram_major(fd->version) >= 2 && h->ref_seq_id >= 0 && !c->multi_seq && !fd->no_ref &&
                        s->enc->md5_set && h->ref_seq_start == s->enc->lo;
    if (digest)
      memcpy(h->md5, s->enc->md5, 16);
    else
      memset(h->md5, 0, 16);
  }

  c->num_records = 0;
  c->num_blocks = 0;
  c->length = 0;
  // Needs the merged statistics, and the container's sort state and largest position, to be final.
  if (!makeCodecs(fd, c)) {
    fprintf(stderr, "Failed to make the codecs of a container\n");
    return -1;
  }
  for (int si = 0; si < c->curr_slice; ++si) {
    cram_slice* s = c->slices[static_cast<size_t>(si)];
    // The count continues across slices: a container starting at 1000 with slices of 300 and 200
    // records gives them 1000 and 1300.
    s->hdr->record_counter = c->record_counter + c->num_records;
    c->num_records += s->hdr->num_records;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Step 3

bool cram_is_data_block_id(int id) {
  return (id >= DS_AUX && id <= DS_AUX_OTHER) || id == DS_REF || id == DS_RN || id == DS_QS || id == DS_IN ||
         id == DS_SC;
}

// Finds a block by content id, whichever step made it: data blocks through their own members, the
// others in the slots of step 3, where id 0 is the core block. The slots are emptied by
// cram_slice_finish, after which only the data blocks can be found here.
cram_block* cram_slice_block_of(cram_slice* s, int id) {
  switch (id) {
    case DS_AUX: return s->aux_blk;
    case DS_REF: return s->ref_blk;
    case DS_RN: return s->name_blk;
    case DS_QS: return s->qual_blk;
    case DS_IN: return s->base_blk;
    case DS_SC: return s->soft_blk;
    default: break;
  }
  if (id >= DS_AUX_OQ && id <= DS_AUX_OTHER) return s->aux_extra[id];
  if (id >= 0 && static_cast<size_t>(id) < s->encode_blocks.size()) return s->encode_blocks[static_cast<size_t>(id)];
  return nullptr;
}

// Step 3 for one slice. Blocks are set up before any value is written, because the codecs only
// look up blocks by id. The container and its codecs are read but not changed, which lets several
// slices be written at the same time.
int cram_slice_write_series(cram_fd* fd, cram_container* c, cram_slice* s) {
  const int major = cram_major(fd->version);
  cram_compression_header* h = c->comp_hdr;
  std::vector<cram_block*>& slot = s->encode_blocks;
  slot.assign(DS_END, nullptr);
  cram_block* core = cram_new_block(CORE, 0);
  if (!core) return -1;
  slot[0] = core;
  // The series' external blocks; the data blocks' ids are step 1's.
  auto external = [&](int id) -> bool {
    // An id already served needs no new block: data blocks come from step 1, and a slot may have
    // been filled for another series with the same id.
    if (cram_is_data_block_id(id) || slot[static_cast<size_t>(id)]) return true;
    return (slot[static_cast<size_t>(id)] = cram_new_block(EXTERNAL, id)) != nullptr;
  };
  auto place = [&](int ds) -> bool {
    cram_codec* k = h->codecs[ds];
    if (!k) return true;
    switch (k->kind) {
      case CRAM_CODEC_EXTERNAL:
      case CRAM_CODEC_BYTE_ARRAY_STOP:
        // The codec, shared by the container's slices, was given its block
        // when made; the slices written on other threads read it now.
        return external(k->content_id);
      case CRAM_CODEC_BYTE_ARRAY_LEN:
        return external(k->len_codec->content_id) && external(k->val_codec->content_id);
      default:
        return true;
    }
  };
  for (int ds = DS_BF; ds <= DS_QQ; ++ds)
    if (!place(ds)) return -1;
  if (major == 1 && !place(DS_TC)) return -1;
  if (major == 1 && !place(DS_TN)) return -1;
  if (!writeRecords(fd, c, s)) return -1;
  // A started byte counts as a full one: 12 complete bytes and some bits of the next make 13. A
  // bit position of 7 means that nothing of the next byte is used.
  core->uncomp_size = core->comp_size = static_cast<int32_t>(core->byte + (core->bit != 7 ? 1 : 0));
  for (int id = 1; id < DS_END; ++id) {
    cram_block* b = slot[static_cast<size_t>(id)];
    if (b) b->uncomp_size = b->comp_size = static_cast<int32_t>(b->byte);
  }
  if (fd->compression_level > 5 && core->uncomp_size > 500 &&
      cram_compress_block(nullptr, core, nullptr, kMethodBitGzip, 1) < 0)
    return -1;
  return 0;
}

// Chooses the allowed methods and the level for a block from its content id and the file's level.
// Up to level 5, the blocks that get the reduced set do without plain gzip, bzip2 and lzma; for
// instance, at level 5 the block of DS_BF is left with the gzip RLE method, plus rANS where that
// is enabled. Insertions get the full set at each level.
cram_block_rule cram_block_rule_of(const cram_fd* fd, int id) {
  const int L = fd->compression_level;
  int M = kMethodBitGzip | kMethodBitGzipRle;
  if (fd->use_bzip2) M |= kMethodBitBzip2;
  if (fd->use_rans) M |= kMethodBitRans0 | kMethodBitRans1;
  if (fd->use_lzma) M |= kMethodBitLzma;
  const int Mlow = L <= 5 ? M & ~(kMethodBitGzip | kMethodBitBzip2 | kMethodBitLzma) : M;
  const bool aux = id >= DS_AUX && id <= DS_AUX_OTHER;
  const bool bulk = id == DS_QS || id == DS_BA || id == DS_BB;
  if (id == DS_IN) return {M, L};
  if (L == 1) {
    if (id == DS_QS) return {Mlow, 1};
    if (aux) return {M, 1};
  } else if (L == 2) {
    if (bulk) return {M, 1};
    if (aux) return {M, 2};
  } else if (L >= 3) {
    if (bulk || aux) return {M, L};
  }
  // Read names go without the order-0 rANS and gzip RLE methods, and their level is capped at 9.
  if (id == DS_RN) return {M & ~(kMethodBitRans0 | kMethodBitGzipRle), std::min(L, 9)};
  if (id == DS_NS) return {M, L};
  return {Mlow, L};
}

// ---------------------------------------------------------------------------
// Step 5

int cram_slice_finish(cram_fd* fd, cram_slice* s) {
  // Empty external blocks are dropped; the rest follow the core block in
  // content-id order.
  cram_block* core = s->encode_blocks.empty() ? nullptr : s->encode_blocks[0];
  if (!core) return -1;
  // The core block is always kept and comes first, even when it is empty; it gets no entry in the
  // list of content ids.
  std::vector<cram_block*> kept{core};
  s->hdr->block_content_ids.clear();
  for (int id = 1; id < DS_END; ++id) {
    cram_block* b = cram_slice_block_of(s, id);
    // Goes by the uncompressed size, which steps 1 and 3 have set, so a block must have been given
    // its size to be written.
    if (b && b->uncomp_size > 0) {
      kept.push_back(b);
      s->hdr->block_content_ids.push_back(id);
    }
  }
  // The series blocks move to the slice's block list (which owns them);
  // the empty ones go now.
  for (int id = 0; id < DS_END; ++id) {
    cram_block* b = s->encode_blocks[static_cast<size_t>(id)];
    // Only the series blocks are freed here. Empty data blocks are merely left out of the list and
    // stay with the slice's members.
    if (b && std::find(kept.begin(), kept.end(), b) == kept.end()) cram_free_block(b);
  }
  s->encode_blocks.clear();
  s->block = kept;
  s->hdr->num_blocks = static_cast<int32_t>(kept.size());
  cram_free_block(s->hdr_block);
  // Must follow the lines above, which fill in the block count and the content ids the header
  // holds.
  s->hdr_block = cram_encode_slice_header(fd, s);
  // What only encoding needed.
  cram_enc_slice_free(s->enc);
  s->enc = nullptr;
  return s->hdr_block ? 0 : -1;
}

namespace {

// Written size of the blocks of a slice, header block included.
int64_t sliceSize(const cram_fd* fd, const cram_slice* s) {
  int64_t n = cram_block_size(s->hdr_block, fd->version);
  for (const cram_block* b : s->block) n += cram_block_size(b, fd->version);
  return n;
}

}  // namespace

// Builds the compression header and lays out the finished slices behind it. Each slice must have
// its header block and its final block sizes, since every offset is a sum of those. Returns -1
// when the header cannot be built or the total exceeds 32 bits.
int cram_container_finish(cram_fd* fd, cram_container* c) {
  cram_free_block(c->comp_hdr_block);
  // Comes before the container's reference fields are reset below: in version 1 this header
  // carries them as planning left them.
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
    // Landmarks count from the start of the compression header block. With a header of 300 bytes
    // and slices of 5000 and 4000, they are 300 and 5300, and the length is 9300.
    c->landmark.push_back(static_cast<int32_t>(pos));
    const int64_t size = sliceSize(fd, s);
    s->data_size = size - cram_block_size(s->hdr_block, fd->version);
    pos += size;
    // One more than the slice's own count, for its header block. The count started at 1 for the
    // compression header.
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
  // The ends are exclusive: slices at 100 with span 250 and at 300 with span 200 end at 350 and
  // 500, so the container spans 400.
  c->ref_seq_span = static_cast<int32_t>(end - c->ref_seq_start);
  if (c->multi_seq) {
    c->ref_seq_id = kCramRefMulti;
    c->ref_seq_start = 0;
    c->ref_seq_span = 0;
  }
  c->num_landmarks = static_cast<int32_t>(c->landmark.size());
  // One test at the end is enough for the narrowed landmarks too, as each of them is at most this
  // total.
  if (pos > INT32_MAX) {
    fprintf(stderr, "Container too large\n");
    return -1;
  }
  c->length = static_cast<int32_t>(pos);
  return 0;
}

// Frees what only planning and writing needed. Call it after cram_container_finish, which still
// reads the codecs, tag lines and tag keys to build the header.
void cram_container_trim(cram_container* c) {
  for (int i = 0; i < DS_END; ++i) {
    cram_stats_free(c->stats[i]);
    c->stats[i] = nullptr;
    free(c->metrics[i]);
    c->metrics[i] = nullptr;
  }
  cram_free_compression_header(c->comp_hdr);
  c->comp_hdr = nullptr;
  c->tags_used.clear();
}

cram_block* cram_build_compression_header(cram_fd* fd, cram_container* c, cram_compression_header* h) {
  const int major = cram_major(fd->version);
  cram_block* out = cram_new_block(COMPRESSION_HEADER, 0);
  cram_block* map = cram_new_block(EXTERNAL, 0);
  // The map buffer is scratch and is freed on every return; out goes to the caller or is freed by
  // hand on failure.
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
    // The size in front covers the entry count as well: 20 bytes with 5 entries are announced as
    // 21. The entries are gathered in the scratch block first because the size precedes them, and
    // the block is emptied for the next map.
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
  // Tells the reader whether positions are differences or absolute. makeCodecs and writeRecords
  // follow the same member, so it must not change between planning and this point.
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

// Gives the container its final place in the record count and encodes the slice headers anew. A
// header may change its size with the counter, so every landmark moves by the growth of the
// headers before it: if the first grows by one byte, the second landmark and the length each rise
// by one.
int cram_container_renumber(cram_fd* fd, cram_container* c) {
  c->record_counter = fd->record_counter;
  int64_t change = 0;
  for (int si = 0; si < c->curr_slice; ++si) {
    cram_slice* s = c->slices[static_cast<size_t>(si)];
    // Shifted before this slice's own growth is added, as a landmark points to the start of the
    // header.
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

// ---------------------------------------------------------------------------
// Containers

namespace {

cram_container* newWriterContainer(cram_fd* fd) {
  cram_container* c = cram_new_container(fd->seqs_per_slice, fd->slices_per_container);
  if (!c) {
    fd->err |= kCramErrMemory;
    return nullptr;
  }
  c->record_counter = fd->record_counter;
  return c;
}

cram_slice* newWriterSlice(cram_fd* fd, const cram_container* c) {
  cram_slice* s = cram_new_slice(MAPPED_SLICE, 0);
  if (s && !(s->enc = cram_enc_slice_new())) {
    cram_free_slice(s);
    s = nullptr;
  }
  if (!s) {
    fd->err |= kCramErrMemory;
    return nullptr;
  }
  s->enc->multi = c->multi_seq;
  // Failure is tolerated here, since cram_enc_slice_add makes the block if it is absent.
  if ((s->enc->in = cram_new_block(EXTERNAL, 0))) presize(fd, s->enc->in, kInput);
  return s;
}

}  // namespace

// Moves the open slice into the container's list and leaves none open; with no open slice it does
// nothing, so it may be called more than once. The file may be null, in which case the input size
// is not remembered.
void cram_container_close_slice(cram_fd* fd, cram_container* c) {
  if (!c || !c->slice) return;
  // The next slice opens now, long before this one is prepared on the pool:
  // its input takes this one's size at once rather than growing by doublings.
  if (fd && c->slice->enc && c->slice->enc->in)
    fd->slice_bytes[kInput].store(static_cast<int64_t>(c->slice->enc->in->byte), std::memory_order_relaxed);
  if (c->curr_slice >= static_cast<int>(c->slices.size())) c->slices.resize(static_cast<size_t>(c->curr_slice) + 1);
  c->slice->hdr->num_records = c->slice_rec;
  c->slice->enc->multi = c->multi_seq;
  c->slices[static_cast<size_t>(c->curr_slice++)] = c->slice;
  c->slice = nullptr;
}

// Encodes all closed slices and waits for the outcome. An open slice is not seen here and has to
// be closed first.
int cram_encode_container(cram_fd* fd, cram_container* c) {
  CramEncodeJob job(fd, c, nullptr);
  for (int si = 0; si < c->curr_slice; ++si) job.sliceClosed(c->slices[static_cast<size_t>(si)]);
  job.containerClosed();
  return job.result();
}

int cram_encode_and_write_container(cram_fd* fd, cram_container* c) {
  cram_container_close_slice(fd, c);
  if (cram_encode_container(fd, c) < 0) {
    fd->err |= kCramErrOther;
    return -1;
  }
  if (cram_write_container(fd, c) < 0) {
    fd->err |= kCramErrIo;
    return -1;
  }
  return 0;
}

// Adds a copy of one record to the file's open container, first closing the slice or writing the
// container out when the record does not fit in. Records are only stored at this point; encoding
// happens when the container is flushed. Returns -1 on failure.
int cram_container_add_record(cram_fd* fd, const bam1_t* b) {
  if (!fd->ctr && !(fd->ctr = newWriterContainer(fd))) return -1;
  cram_container* c = fd->ctr;
  const int32_t tid = b->core.tid;
  const int major = cram_major(fd->version);
  // A new slice is due when none is open, when the open one is full, or when the reference
  // changes. A curr_ref of -2 is exempt from the comparison, unlike -1, which is the id of
  // unplaced reads.
  if (!c->slice || c->slice_rec >= fd->seqs_per_slice || (tid != c->curr_ref && c->curr_ref != -2)) {
    // Short runs of references switch the file to slices of several
    // references (never with embedded references, which are per slice).
    bool multi = fd->multi_seq_per_slice == 1 && major > 1;
    if (fd->multi_seq_per_slice == -1 && major > 1 && c->slice) {
      // Two short runs in a row are needed for the switch, the one just ended and the one before.
      // With 10000 records to a slice, a run is short up to 2509.
      const int limit = fd->seqs_per_slice / 4 + 9;
      if (c->slice_rec <= limit && fd->prev_run_len > 0 && fd->prev_run_len <= limit && !fd->embed_ref) {
        multi = true;
        if (fd->verbose && !c->multi_seq) fprintf(stderr, "Multi-ref enabled for this container\n");
      }
    }
    const int endedRun = c->slice ? c->slice_rec - c->run_start : 0;
    if (major > 1 && c->slice && c->slice_rec < fd->seqs_per_slice && fd->multi_seq_per_slice == 1) {
      // In mixed mode a change of reference does not close a slice that still has room; only a new
      // run begins inside it.
      c->run_start = c->slice_rec;
    } else {
      cram_container_close_slice(fd, c);
      // A container that is not mixed holds one reference, so a change of reference writes it out
      // even when it has room for more slices.
      if (c->curr_slice >= c->max_slice || (tid != c->curr_ref && c->curr_ref != -2 && !c->multi_seq)) {
        if (fd->verbose) fprintf(stderr, "Flush container %d/%d..%d\n", c->curr_ref, c->first_base, c->last_base);
        const int r = cram_flush_container(fd, c);
        cram_free_container(c);
        // Cleared before the result is looked at, so that a failed flush leaves no pointer to the
        // freed container.
        fd->ctr = nullptr;
        if (r < 0) return -1;
        if (!(fd->ctr = c = newWriterContainer(fd))) return -1;
      }
      c->slice_rec = 0;
      if (multi) {
        // Recorded in the file, so later containers are mixed from the start. Positions jump
        // between references in such slices, which is why they are stored as absolute values.
        fd->multi_seq_per_slice = 1;
        c->multi_seq = true;
        c->pos_sorted = false;
      }
      if (!(c->slice = newWriterSlice(fd, c))) return -1;
      c->run_start = 0;
    }
    fd->prev_run_len = endedRun;
    c->curr_ref = tid;
  }
  if (cram_enc_slice_add(c->slice->enc, b) < 0) {
    fd->err |= kCramErrMemory;
    return -1;
  }
  ++c->slice_rec;
  ++c->curr_c_rec;
  ++fd->record_counter;
  return 0;
}
