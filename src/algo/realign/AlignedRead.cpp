/*
 * Holds a proposed alignment beside an untouched read and turns it into a BAM record on request.
 * Callers fill newCigar and, if the read moves, newStart; hasNewAlignment then decides whether the
 * proposal counts, computeEditDistance scores it and buildRecord writes it out. The built record
 * is cached in record_, so an alignment changed after buildRecord only reaches the output once
 * hasNewAlignment has dropped that cache.
 */
#include "algo/realign/AlignedRead.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "readdata/bam/BamRecord.h"
#include "readdata/reads/Read.h"

namespace {

bool isClip(int op) { return op == kCigarS || op == kCigarH || op == kCigarP; }

// The read's CIGAR as [leading clips) [alignment) [trailing clips).
void cigarParts(const Read* read, int* alignBegin, int* alignEnd) {
  // For 5H10S80M10S this gives begin 2 and end 3. A CIGAR made of clips alone gives begin and end
  // both equal to ncigar, an empty alignment.
  int i = 0;
  while (i < read->ncigar && isClip(bam_cigar_op(bam_cigar_word(read->cigar, i)))) ++i;
  int j = i;
  while (j < read->ncigar && !isClip(bam_cigar_op(bam_cigar_word(read->cigar, j)))) ++j;
  *alignBegin = i;
  *alignEnd = j;
}

// Exclusive end: bit 2 of the operation type marks operations that use reference bases, so
// 60M2D30M adds 92 while insertions and clips add nothing.
int32_t refEnd(int32_t start, const std::vector<uint32_t>& cigar) {
  int32_t end = start;
  for (uint32_t w : cigar)
    if (bam_cigar_type(bam_cigar_op(w)) & 2) end += int32_t(bam_cigar_oplen(w));
  return end;
}

}  // namespace

void appendCigarText(const uint32_t* cigar, size_t n, std::string* out) {
  static const char kLetters[] = "MIDNSHP=XB";
  // An operation length has 28 bits, at most nine digits, so digits, letter and terminator fit.
  char buf[16];
  for (size_t i = 0; i < n; ++i) {
    const uint32_t w = bam_cigar_word(cigar, int(i));
    const int op = bam_cigar_op(w);
    // The operation code has four bits; 10 to 15 would index past the letters.
    std::snprintf(buf, sizeof buf, "%d%c", int(bam_cigar_oplen(w)), op < 10 ? kLetters[op] : '?');
    *out += buf;
  }
}

AlignedRead::AlignedRead(const Read* r, int32_t l, int32_t t) : read(r), lead(l), trail(t), mapq(r->mapq) {}

AlignedRead::~AlignedRead() { bam_destroy1(record_); }

int32_t AlignedRead::alignedLength() const { return read->len - lead - trail; }

void AlignedRead::copyUnclippedCigar() {
  int b, e;
  cigarParts(read, &b, &e);
  newCigar.clear();
  for (int i = b; i < e; ++i) newCigar.push_back(bam_cigar_word(read->cigar, i));
}

void AlignedRead::setCigarWithClips(const std::vector<uint32_t>& cigar) {
  if (lead == 0 && trail == 0) {
    newCigar = cigar;
    return;
  }
  int b, e;
  cigarParts(read, &b, &e);
  std::vector<uint32_t> out;
  for (int i = 0; i < b; ++i) out.push_back(bam_cigar_word(read->cigar, i));
  out.insert(out.end(), cigar.begin(), cigar.end());
  for (int i = e; i < read->ncigar && isClip(bam_cigar_op(bam_cigar_word(read->cigar, i))); ++i)
    out.push_back(bam_cigar_word(read->cigar, i));
  newCigar.swap(out);
}

bool AlignedRead::hasNewAlignment(int32_t maxShift) {
  // The alignment may have changed since the last build, so the cached record goes. A pointer
  // obtained from buildRecord(false) is invalid after this call.
  bam_destroy1(record_);
  record_ = nullptr;
  if (newCigar.empty()) return false;
  // Only the CIGARs are compared: an equal one means no new alignment, whatever newStart holds.
  if (int(newCigar.size()) == read->ncigar) {
    bool same = true;
    for (int i = 0; i < read->ncigar && same; ++i) same = newCigar[size_t(i)] == bam_cigar_word(read->cigar, i);
    if (same) return false;
  }
  if (newStart < 0) {
    newStart = int32_t(read->start);
    return true;
  }
  // 64-bit operands keep the difference from overflowing; a shift of exactly maxShift still
  // passes.
  return std::abs(int64_t(newStart) - int64_t(read->start)) <= maxShift;
}

void AlignedRead::computeEditDistance(const char* window, int32_t windowLength, int32_t windowStart) {
  if (newCigar.empty()) return;
  const char* bases = read->bases();
  // wi indexes the window and ri the read. Matched bases outside the window are not counted, but
  // both indexes still advance.
  int64_t wi = int64_t(newStart >= 0 ? newStart : int32_t(read->start)) - windowStart;
  int32_t ri = 0;
  int32_t d = 0;
  for (size_t k = 0; k < newCigar.size(); ++k) {
    const int op = bam_cigar_op(newCigar[k]);
    const int32_t len = int32_t(bam_cigar_oplen(newCigar[k]));
    switch (op) {
      case kCigarM:
      case kCigarEq:
      case kCigarX:
        for (int32_t j = 0; j < len; ++j, ++wi, ++ri)
          if (wi >= 0 && wi < windowLength && ri < read->len && bases[ri] != window[wi]) ++d;
        break;
      case kCigarI:
        // Gaps count by length, not as one event: 60M2D30M with one mismatching base gives 3.
        d += len;
        ri += len;
        break;
      case kCigarD:
        if (k != 0 && k + 1 != newCigar.size()) d += len;
        wi += len;
        break;
      case kCigarS:
        ri += len;
        break;
      default:
        break;
    }
  }
  editDistance = d;
}

bam1_t* AlignedRead::buildRecord(bool release) {
  if (!record_) {
    record_ = bam_init1();
    read->toBam(record_);
    // Without a new CIGAR the record stays a plain copy of the read, and newStart, mapq and
    // editDistance have no effect on it.
    if (!newCigar.empty()) {
      bam1_t* old = record_;
      record_ = bam_init1();
      const int32_t pos = newStart >= 0 ? newStart : old->core.pos;
      const uint8_t* aux = bam_get_aux(old);
      const int32_t lAux = int32_t(old->data + old->data_len - aux);
      std::vector<char> seq(size_t(old->core.l_qseq) + 1, 0);
      bam_get_seq_string(old, seq.data());
      BamBuildParts p{};
      p.name = bam_get_qname(old);
      p.nameLen = std::strlen(p.name);
      p.flag = old->core.flag;
      p.tid = old->core.tid;
      p.pos = pos;
      p.end = refEnd(pos, newCigar);
      // A CIGAR that uses no reference base would give an empty span; the record then covers one
      // base.
      if (p.end <= pos) p.end = pos + 1;
      p.mapq = mapq;
      p.nCigar = int(newCigar.size());
      p.cigar = newCigar.data();
      p.mtid = old->core.mtid;
      p.mpos = old->core.mpos;
      p.isize = old->core.isize;
      p.lQseq = old->core.l_qseq;
      p.bases = seq.data();
      p.quals = bam_get_qual(old);
      p.lAux = lAux;
      p.aux = aux;
      const int built = bam_build(record_, p);
      // p points into old for the name, qualities and tags, so old must live until bam_build has
      // returned.
      bam_destroy1(old);
      // On failure record_ is null again, so the caller gets null and a later call starts afresh.
      if (built != 0) {
        bam_destroy1(record_);
        record_ = nullptr;
        return nullptr;
      }
      std::string oldCigar;
      appendCigarText(read->cigar, size_t(read->ncigar), &oldCigar);
      // An OC tag already on the read is removed first, so the record never carries two. The
      // length passed below includes the terminating zero.
      if (uint8_t* f = bam_aux_find(record_, "OC")) bam_aux_del(record_, f);
      bam_aux_append(record_, "OC", 'Z', int(oldCigar.size() + 1), reinterpret_cast<const uint8_t*>(oldCigar.c_str()));
      if (int32_t(read->start) != pos) {
        if (uint8_t* f = bam_aux_find(record_, "OP")) bam_aux_del(record_, f);
        const int32_t op = int32_t(read->start) + 1;
        uint8_t v[4];
        // BAM stores integers with the low byte first and OP is 1-based, hence the added 1 and the
        // byte-wise split.
        for (int i = 0; i < 4; ++i) v[i] = uint8_t(uint32_t(op) >> (8 * i));
        bam_aux_append(record_, "OP", 'i', 4, v);
      }
      if (uint8_t* f = bam_aux_find(record_, "MD")) bam_aux_del(record_, f);
      if (uint8_t* f = bam_aux_find(record_, "NM")) {
        bam_aux_del(record_, f);
        // One byte is enough up to 255; a distance of 300 goes into four bytes as 2C 01 00 00.
        if (editDistance >= 0 && editDistance < 256) {
          const uint8_t v = uint8_t(editDistance);
          bam_aux_append(record_, "NM", 'C', 1, &v);
        } else {
          uint8_t v[4];
          for (int i = 0; i < 4; ++i) v[i] = uint8_t(uint32_t(editDistance) >> (8 * i));
          bam_aux_append(record_, "NM", 'i', 4, v);
        }
      }
    }
  }
  bam1_t* out = record_;
  // After a release the destructor no longer frees the record, and another call builds a new one.
  if (release) record_ = nullptr;
  return out;
}
