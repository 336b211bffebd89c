/*
 * Manages a haplotype's bases, derives variant events from its CIGAR, and gives haplotypes a text
 * form and an order. getEvents walks the CIGAR with one cursor in the reference and one in the
 * haplotype. The events it makes hold a pointer and an offset instead of copied bases, so the
 * haplotype must outlive them for alleleText to work. printHaplotypeEvents joins these parts into
 * one trace entry.
 */
#include "algo/assembler/Haplotype.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

bool isAcgt(char c) {
  switch (c) {
    case 'A': case 'C': case 'G': case 'T':
    case 'a': case 'c': case 'g': case 't':
      return true;
    default:
      return false;
  }
}

bool allAcgt(const char* bases, int64_t n) {
  for (int64_t i = 0; i < n; ++i)
    if (!isAcgt(bases[i])) return false;
  return true;
}

// Internal-consistency stop: the callers' CIGARs never break these.
[[noreturn]] void internalError(const char* condition, const char* function) {
  std::fprintf(stderr, "Haplotype.cpp:%s: Assertion `%s' failed.\n", function, condition);
  std::abort();
}

}  // namespace

std::string Event::alleleText() const {
  // The sum is taken in 64 bits so that two large 32-bit values cannot wrap past the length check.
  // A range that does not fit yields an empty string.
  if (haplotype == nullptr || offset < 0 || length < 0 || uint64_t(offset) + uint64_t(length) > haplotype->len)
    return std::string();
  return std::string(haplotype->bases + offset, static_cast<size_t>(length));
}

// The caller owns the returned object and must delete it.
Haplotype* Haplotype::deepCopy(const Haplotype& other) {
  // The trailing parentheses zero the buffer, which supplies the terminator. The size is at least
  // 2, so length 0 gets 2 bytes and length 5 gets 6.
  char* copy = new char[other.len + 1 > 2 ? other.len + 1 : 2]();
  if (other.len > 0) std::memcpy(copy, other.bases, other.len);
  Haplotype* h = new Haplotype(copy, other.len, other.loc, other.isRef, other.score);
  h->ownsBases = true;
  h->cigar = other.cigar;
  return h;
}

Haplotype::~Haplotype() {
  if (ownsBases) delete[] bases;
}

void Haplotype::getEvents(const Haplotype& ref, std::vector<Event>& events) const {
  const int64_t refStart = ref.loc.start;
  const int64_t refLen = static_cast<int64_t>(ref.len);
  const int64_t hapLen = static_cast<int64_t>(len);
  // Negative when the haplotype starts before the reference: starts of 95 and 100 give -5, and
  // refOk then suppresses events until the cursor reaches 0.
  int64_t refPos = int64_t(loc.start) - refStart;
  int64_t hapPos = 0;
  auto makeEvent = [&](int32_t type, int64_t begin, int64_t end, int64_t offset, int64_t length) {
    Event e;
    e.type = type;
    e.loc.start = static_cast<int32_t>(refStart + begin);
    e.loc.end = static_cast<int32_t>(refStart + end);
    e.loc.contig = ref.loc.contig;
    e.haplotype = this;
    e.offset = static_cast<int32_t>(offset);
    e.length = static_cast<int32_t>(length);
    events.push_back(e);
  };
  // Every base an event reads must lie inside both sequences: a CIGAR that
  // runs past them yields no event there rather than a stray read.
  auto refOk = [&](int64_t from, int64_t n) { return from >= 0 && from + n <= refLen; };
  auto hapOk = [&](int64_t from, int64_t n) { return from >= 0 && from + n <= hapLen; };

  const size_t count = cigar.size();
  for (size_t iC = 0; iC < count; ++iC) {
    const uint32_t op = cigarOp(cigar[iC]);
    const int64_t n = cigarLength(cigar[iC]);
    switch (op) {
      case kCigarMatch:
      case kCigarEqual:
      case kCigarDiff:
        for (int64_t j = 0; j < n; ++j) {
          if (!refOk(refPos + j, 1) || !hapOk(hapPos + j, 1)) continue;
          const char r = ref.bases[refPos + j];
          const char h = bases[hapPos + j];
          if (r != h && isAcgt(r) && isAcgt(h)) makeEvent(Event::kSnp, refPos + j, refPos + j + 1, hapPos + j, 1);
        }
        refPos += n;
        hapPos += n;
        break;
      case kCigarIns:
        // An insertion is anchored on the base before it, so it needs a neighbour on each side.
        // Reference ACG and haplotype ACTTG with 2M2I1M give reference offsets 1 to 2 and the
        // allele CTT.
        if (iC != 0 && iC + 1 != count && refPos > 0 && hapPos > 0 && refOk(refPos - 1, 1) &&
            hapOk(hapPos, n) && isAcgt(ref.bases[refPos - 1]) && allAcgt(bases + hapPos, n))
          makeEvent(Event::kInsertion, refPos - 1, refPos, hapPos - 1, n + 1);
        hapPos += n;
        break;
      case kCigarDel:
        // The event covers the anchor and the deleted bases, while its allele is the anchor alone.
        // Reference ACGTA and haplotype ACA with 2M2D1M give offsets 1 to 4 and the allele C.
        if (refPos >= 1 && hapPos >= 1 && refOk(refPos - 1, n + 1) && isAcgt(ref.bases[refPos - 1]) &&
            allAcgt(ref.bases + refPos, n))
          makeEvent(Event::kDeletion, refPos - 1, refPos + n, hapPos - 1, 1);
        refPos += n;
        break;
      case kCigarSoftClip: {
        if (!(iC == 0 || iC + 1 == count)) internalError("iC == 0 || iC == cigar.numCigarElements() - 1", __func__);
        // A leading clip is anchored on the base after it, a trailing clip on the base before it.
        // So 3S5M reads haplotype offsets 0 to 3, and 5M3S reads offsets 4 to 7, each 4 bases
        // long.
        const int64_t delta = iC == 0 ? 0 : -1;
        if (refPos + delta < 0) internalError("refPos + delta >= 0", __func__);
        if (refOk(refPos + delta, 1) && hapOk(hapPos + delta, n + 1) && isAcgt(ref.bases[refPos + delta]) &&
            allAcgt(bases + hapPos, n))
          makeEvent(Event::kClippedEnd, refPos + delta, refPos + delta + 1, hapPos + delta, n + 1);
        hapPos += n;
        break;
      }
      default:
        if (consumesReference(op)) refPos += n;
        if (consumesQuery(op)) hapPos += n;
        break;
    }
  }
}

std::string Haplotype::toString(bool withScore) const {
  const std::string cigarText = cigarToString(cigar);
  const std::string locText = loc.toString();
  const int scoreValue = withScore ? static_cast<int>(std::lround(score * 1000.0)) : 0;
  char buffer[1024];
  // The precision argument bounds the read, so the bases need no terminator, and null bases print
  // as empty text.
  std::snprintf(buffer, sizeof buffer, "bases=%.*s,len=%d,GenomeLoc=%s,isRef=%c,score=%d*.001,cigar=%s",
                static_cast<int>(len), bases ? bases : "", static_cast<int>(len), locText.c_str(),
                isRef ? 't' : 'f', scoreValue, cigarText.c_str());
  return buffer;
}

void printHaplotypeEvents(FILE* out, const Haplotype& hap, const Haplotype& ref, bool withScore) {
  std::vector<Event> events;
  hap.getEvents(ref, events);
  std::fprintf(out, "%s,events=EventMap{", hap.toString(withScore).c_str());
  for (const Event& e : events) std::fprintf(out, "%s/%s,", e.loc.toString().c_str(), e.alleleText().c_str());
  std::fputc('}', out);
}

bool compareHaplotypes(const Haplotype* a, const Haplotype* b) {
  if (a == b) return false;
  // Two distinct reference haplotypes compare as equal, since neither comes before the other.
  if (a->isRef) return !b->isRef;
  if (b->isRef) return false;
  // Scores 0.5000001 and 0.5000004 both become 500000, so the length decides between them. Whole
  // numbers keep ties transitive, which a tolerance on doubles would not.
  const int64_t sa = static_cast<int64_t>(a->score * 1000000.0);
  const int64_t sb = static_cast<int64_t>(b->score * 1000000.0);
  if (sa != sb) return sa > sb;
  if (a->len != b->len) return a->len < b->len;
  // Returns before memcmp, since an empty haplotype may have no valid pointer to its bases.
  if (a->len == 0) return false;
  return std::memcmp(a->bases, b->bases, a->len) < 0;
}
