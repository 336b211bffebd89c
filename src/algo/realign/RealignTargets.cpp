/*
 * Gathers evidence for each locus of one step and sweeps it from left to right into realignment
 * targets. createTargets drives the work: it clears the evidence vector, lets markKnown and then
 * markRead fill it through a Marker, and turns each flagged locus with a known reach into a
 * TargetEvent. That event is merged into the last pending target or appended after it. Evidence
 * lives for one call, while the pending list and the interval index belong to the caller and carry
 * over, so steps must come in ascending order.
 */
#include "algo/realign/RealignTargets.h"

#include <algorithm>

#include "base/OptionParse.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/reads/Read.h"
#include "readdata/vcf/VCFEvent.h"

// An event starts as a single locus. The indel type opens the event span at once, with an
// inclusive stop; a point is only remembered in points and leaves the span at -1 until merge finds
// another point close by.
TargetEvent::TargetEvent(const std::string& c, int32_t s, int32_t e, int32_t f, uint32_t t)
    : contig(c), start(s), stop(e), farestPos(f), type(t) {
  if (type & kIndelType) {
    eventStart = start;
    eventStop = stop;
  }
  if (type & kPointType) points.push_back(start);
}

// Expects a fresh event from a later locus, since it reads just the first of other's points. An
// indel extends the span and takes over the reach.
void TargetEvent::merge(const TargetEvent& other) {
  if (other.type & kIndelType) {
    if (eventStart == -1) eventStart = other.eventStart;
    eventStop = other.eventStop;
    farestPos = other.farestPos;
  }
  if (other.type & kPointType) {
    const int32_t p = other.points.front();
    // Points at most 9 bases apart open or extend the span. Points at 100 and 107 give the span
    // 100-107; one at 120 is 13 away and is just stored; one at 125 is 5 from 120 and stretches
    // the span to 100-125. A distant point leaves farestPos alone, so it does not lengthen the
    // target.
    if (!points.empty() && p - points.back() <= 9) {
      farestPos = other.farestPos;
      eventStop = std::max(eventStop, p);
      eventStart = eventStart == -1 ? points.back() : std::min(eventStart, points.back());
    }
    points.push_back(p);
  }
}

bool TargetEvent::cleanable() const {
  // The stop is inclusive and the limit applies to the difference: 100-599 passes with 499,
  // 100-600 does not. A target made of scattered points fails on eventStart -1.
  return eventStart >= 0 && eventStop >= eventStart && eventStop - eventStart < 500;
}

// When a point at 100 is followed by an indel at 150, start is 100 but the bound is 150, so reads
// ending between the two need not wait for the cleaning.
int32_t TargetEvent::cleaningBound() const { return eventStart < 0 ? start : std::max(start, eventStart); }

int classifyAllele(const std::string& allele, size_t refLength) {
  const size_t n = allele.size();
  // The symbolic forms must be tested before the lengths: "<DEL>" against a five-base reference
  // would otherwise count as a multi-base substitution.
  if (n > 2 && allele.front() == '<' && allele.back() == '>') return kAlleleSymbolic;
  if (n == 1 && static_cast<unsigned char>(allele[0]) < 32) return kAlleleSymbolic;
  if (n > 0 && (allele.front() == '.' || allele.back() == '.' || allele.find_first_of("[]") != std::string::npos))
    return kAlleleSymbolic;
  if (n != refLength) return kAlleleIndel;
  return refLength == 1 ? kAlleleSnp : kAlleleMnp;
}

int classifyAlleles(const std::vector<std::string>& alts, size_t refLength) {
  // An empty list returns 0, which is none of the classes. One symbolic allele beside a plain one
  // gives the mixed class, so that record is not ignored.
  int cls = 0;
  for (size_t i = 0; i < alts.size(); ++i) {
    const int c = classifyAllele(alts[i], refLength);
    if (i == 0)
      cls = c;
    else if (c != cls)
      return kAlleleMixed;
  }
  return cls;
}

namespace {

struct Marker {
  const TargetStepInput& in;
  std::vector<LocusEvidence>& ev;

  bool inside(int32_t p) const { return p >= in.begin && p < in.end; }
  // There is no range check here: callers clip to [begin, end) or ask inside() first.
  LocusEvidence& at(int32_t p) { return ev[size_t(p - in.begin)]; }
  void trace(const char* fmt, int32_t locus, const char* who, int32_t farest) const {
    if ((in.debug & 0x10) && locus >= in.shardBegin && locus < in.shardEnd)
      std::fprintf(in.debugOut, fmt, locus + 1, who, farest);
  }
  // The reach only grows here, unlike in markKnown, which assigns it outright.
  void raise(int32_t p, int32_t f) {
    LocusEvidence& e = at(p);
    e.farestPos = std::max(e.farestPos, f);
  }
};

void markKnown(Marker& m, const VCFEvent& event) {
  const TargetStepInput& in = m.in;
  const std::string ref = event.ref(), alt = event.alt();
  const int32_t start = int32_t(event.start);
  const int32_t r = int32_t(ref.size());
  const char* id = event.id();
  if (ref.size() == 1 && alt.size() == 1) {
    if (!m.inside(start)) return;
    LocusEvidence& e = m.at(start);
    e.flags |= LocusEvidence::kPoint;
    // A point alone sets no reach. Its locus stays at -1, and createTargets skips it, unless other
    // evidence such as a read covering it supplies one.
    if (e.flags & LocusEvidence::kIndel) e.farestPos = start + 1;
    if ((in.debug & 0x10) && start >= in.shardBegin && start < in.shardEnd)
      std::fprintf(in.debugOut, "locus:%d set point event by event %s\n", start + 1, id);
    return;
  }
  std::vector<std::string> alts;
  splitString(alt, ",", &alts);
  const int cls = classifyAlleles(alts, ref.size());
  if (cls == kAlleleSymbolic) return;
  // One reference base and a single ALT of another length: just the base before the inserted ones
  // is marked. A to ACC at 104 flags locus 104 with farestPos 105.
  if (cls == kAlleleIndel && r == 1 && alts.size() == 1 && start >= in.begin) {
    if (!m.inside(start)) return;
    LocusEvidence& e = m.at(start);
    e.flags |= LocusEvidence::kIndel | LocusEvidence::kInsertion;
    e.farestPos = start + 1;
    m.trace("locus:%d set insert by event %s farestPos=%d\n", start, id, e.farestPos);
    return;
  }
  // A multi-base substitution adds no flag of its own; it resets the reach of loci that an earlier
  // known variant has marked as indel.
  if (cls == kAlleleMnp) {
    for (int32_t p = std::max(start, in.begin); p < start + r && p < in.end; ++p) {
      LocusEvidence& e = m.at(p);
      if (!(e.flags & LocusEvidence::kIndel)) continue;
      e.farestPos = start + r;
      m.trace("locus:%d set by event %s farestPos=%d\n", p, id, e.farestPos);
    }
    return;
  }
  // Indels, mixed records and several single-base ALT alleles.
  for (int32_t k = 0; k < r; ++k) {
    // Every reference base of the record is marked, the leading one included: ACG to A at 100
    // flags 100, 101 and 102, each with farestPos 103.
    const int32_t p = start + k;
    if (p < in.begin) continue;
    if (p >= in.end) break;
    LocusEvidence& e = m.at(p);
    if (cls == kAlleleMixed || cls == kAlleleSnp) {
      e.flags |= LocusEvidence::kPoint;
      if (cls == kAlleleSnp && (e.flags & LocusEvidence::kIndel)) e.farestPos = p + 1;
      if ((in.debug & 0x10) && p >= in.shardBegin && p < in.shardEnd)
        std::fprintf(in.debugOut, "locus:%d set point event by event %s\n", p + 1, id);
    }
    if (cls == kAlleleIndel || cls == kAlleleMixed) {
      e.flags |= LocusEvidence::kIndel;
      e.farestPos = start + r;
      m.trace("locus:%d set indel by event %s farestPos=%d\n", p, id, e.farestPos);
    }
  }
}

void markRead(Marker& m, const Read& read) {
  const TargetStepInput& in = m.in;
  const int32_t readStart = int32_t(read.start), readEnd = int32_t(read.end);
  int32_t ws = std::max(in.begin, readStart), we = std::min(in.end, readEnd);
  // A short fragment: bases past the mate's end are adapter, not evidence.
  // The window only ever shrinks to the read's own aligned span.
  const bool pairedMapped = (read.flag & kBamFPaired) && !(read.flag & (kBamFUnmap | kBamFMUnmap));
  const bool opposite = ((read.flag & kBamFReverse) != 0) != ((read.flag & kBamFMReverse) != 0);
  const int64_t absIsize = read.isize < 0 ? -int64_t(read.isize) : int64_t(read.isize);
  // For a forward read at 100 ending at 175 with insert size 60, the window ends at 160. A reverse
  // read instead has its window start raised to the mate's start.
  if (read.isize != 0 && absIsize <= 100 && pairedMapped && opposite) {
    if (!(read.flag & kBamFReverse)) {
      if (int64_t(readStart) <= int64_t(read.mateStart) + read.isize) we = int32_t(std::min<int64_t>(we, readStart + absIsize));
    } else if (int64_t(read.mateStart) + 1 < readEnd) {
      ws = std::max(ws, int32_t(read.mateStart));
    }
  }
  // Past this point the window is not empty and lies inside the step, which keeps the indexes used
  // below within the evidence vector.
  if (ws >= we) return;
  int32_t pos = readStart;
  bool haveBlock = false;
  int32_t lastBlockEnd = 0;
  for (int i = 0; i < read.ncigar; ++i) {
    const uint32_t w = bam_cigar_word(read.cigar, i);
    const int op = bam_cigar_op(w);
    const int32_t len = int32_t(bam_cigar_oplen(w));
    if (op == kCigarI) {
      // The locus before an insertion: the end of the block before it.
      if (haveBlock) {
        const int32_t p = lastBlockEnd - 1;
        LocusEvidence& e = m.at(p);
        e.flags |= LocusEvidence::kIndel | LocusEvidence::kInsertion;
        m.raise(p, readEnd);
        m.trace("locus:%d set insertion by read %s farestPos=%d\n", p, read.name, e.farestPos);
      }
      haveBlock = false;
      continue;
    }
    const bool match = op == kCigarM || op == kCigarEq || op == kCigarX;
    if (match || op == kCigarD) {
      const int32_t bs = std::max(pos, ws), be = std::min(pos + len, we);
      haveBlock = bs < be;
      lastBlockEnd = be;
      if (haveBlock) {
        if (op == kCigarD) {
          for (int32_t p = bs; p < be; ++p) {
            m.at(p).flags |= LocusEvidence::kIndel;
            m.raise(p, readEnd);
            m.trace("locus:%d set del by read %s farestPos=%d\n", p, read.name, m.at(p).farestPos);
          }
        } else {
          // Matching bases set no flag. They raise the reach of the loci they cover, which is what
          // lets a known point variant become an event.
          for (int32_t p = bs; p < be; ++p) {
            m.raise(p, readEnd);
            m.trace("locus:%d update farestPos by read %s farestPos=%d\n", p, read.name, m.at(p).farestPos);
          }
        }
      }
      pos += len;
    } else {
      haveBlock = false;
      // A skipped region moves the reference position without giving evidence; clips and padding
      // do not move it.
      if (op == kCigarN) pos += len;
    }
  }
}

}  // namespace

void createTargets(const TargetStepInput& in, std::vector<LocusEvidence>& ev, std::vector<TargetEvent>& pending) {
  if (in.end <= in.begin) return;
  size_t interval = 0;
  if (in.intervals) {
    // The index resumes where the previous step left it and only moves forward, which relies on
    // sorted, merged intervals.
    interval = size_t(*in.intervalIndex);
    while (interval < in.intervals->size() && (*in.intervals)[interval].second <= in.begin) ++interval;
    *in.intervalIndex = int(interval);
    if (interval >= in.intervals->size() || (*in.intervals)[interval].first >= in.end) return;
  }
  ev.assign(size_t(in.end - in.begin), LocusEvidence());
  Marker m{in, ev};
  // Known variants go first because they assign farestPos, while reads raise it to a maximum. In
  // the other order a variant could shorten the reach a read had given.
  for (const VCFEvent* e : in.known)
    if (int32_t(e->start) < in.end && int32_t(e->end) > in.begin) markKnown(m, *e);
  for (const Read* r : in.reads) markRead(m, *r);

  for (int32_t locus = in.begin; locus < in.end; ++locus) {
    if (in.intervals) {
      while (interval < in.intervals->size() && (*in.intervals)[interval].second <= locus) ++interval;
      *in.intervalIndex = int(interval);
      if (interval >= in.intervals->size()) break;
      if (locus < (*in.intervals)[interval].first) continue;
    }
    const LocusEvidence& e = ev[size_t(locus - in.begin)];
    const bool indel = e.flags & LocusEvidence::kIndel, point = e.flags & LocusEvidence::kPoint;
    if ((!indel && !point) || e.farestPos == -1) continue;
    const bool insertion = e.flags & LocusEvidence::kInsertion;
    const uint32_t type = (indel ? TargetEvent::kIndelType : 0) | (point ? TargetEvent::kPointType : 0);
    // An insertion lies between two bases, so its event also includes the locus after it.
    TargetEvent event(in.contig, locus, insertion ? locus + 1 : locus, e.farestPos, type);
    if ((in.debug & 8) && locus >= in.shardBegin && locus < in.shardEnd) {
      std::fprintf(in.debugOut, "locus:%s:%d-%d indel:%c point:%c insertion:%c farestPos:%d\n", in.contig.c_str(),
                   event.start + 1, event.stop + 1, indel ? 't' : 'f', point ? 't' : 'f', insertion ? 't' : 'f',
                   e.farestPos);
      std::fprintf(in.debugOut, "Event: start=%d stop=%d farestPos:%d\n",
                   event.eventStart == -1 ? -1 : event.eventStart + 1, event.eventStop == -1 ? -1 : event.eventStop + 1,
                   event.farestPos);
    }
    // The reach is exclusive: a target reaching 112 absorbs an event at 111, but one at 112 starts
    // a new target. The last pending target may come from an earlier step, so targets grow across
    // step borders.
    if (!pending.empty() && pending.back().farestPos >= 1 && pending.back().farestPos > locus)
      pending.back().merge(event);
    else
      pending.push_back(std::move(event));
  }
}
