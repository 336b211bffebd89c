/*
 * Holds alignment records in sorted order until nothing can come before them, and meanwhile
 * matches mates by name to correct their mate position, insert size and MC and MQ tags. addRead
 * copies a record in, pairs it with a waiting mate and buffers it; records leave through a forced
 * flush, emitBefore or flushAtShardEnd, and all of these end in writeOut. Corrections stay in the
 * MateFixRecord and reach the BAM record only in writeOut, which passes on just the records inside
 * the shard. reset starts a shard, and after it records have to arrive roughly by position.
 */
#include "algo/realign/RealignMateFixer.h"

#include <cstring>
#include <stdexcept>

#include "algo/realign/AlignedRead.h"
#include "readdata/bam/BamRecord.h"

namespace {

std::string cigarText(const bam1_t* b) {
  std::string out;
  appendCigarText(bam_get_cigar(b), b->core.n_cigar, &out);
  return out;
}

bool unmapped(const bam1_t* b) { return (b->core.flag & kBamFUnmap) != 0; }

// Reference length of the alignment, 1 without CIGAR.
int32_t refLength(const bam1_t* b) {
  return b->core.n_cigar > 0 ? bam_end_pos(b, bam_get_cigar(b)) - b->core.pos : 1;
}

// 5' end of a record placed at pos: pos on the forward strand, the last
// aligned base on the reverse one.
int64_t fivePrime(const bam1_t* b, int32_t pos) {
  if (!(b->core.flag & kBamFReverse)) return pos;
  return int64_t(pos) + refLength(b) - 1;
}

// Insert size of a (placed at posA) against its mate b (at posB), from the
// 5' ends; equal ends count as the mate lying downstream.
int32_t insertSize(const bam1_t* a, int32_t posA, const bam1_t* b, int32_t posB) {
  const int64_t fa = fivePrime(a, posA), fb = fivePrime(b, posB);
  // Both end bases count. A forward read at 100 and a reverse mate at 200 spanning 50 bases have
  // ends 100 and 249: 150 seen from the first, -150 from the second.
  return int32_t(fb >= fa ? fb - fa + 1 : fb - fa - 1);
}

// A shorter block sorts first whatever it contains; only blocks of equal length are compared byte
// by byte.
int compareBytes(const uint8_t* a, size_t na, const uint8_t* b, size_t nb) {
  if (na != nb) return na < nb ? -1 : 1;
  return std::memcmp(a, b, na);
}

}  // namespace

// Sorting and mate fixing work on these copies, while the record's core keeps its input values
// until writeOut. Everything is set anew because recycled objects still hold the values of their
// last record.
void MateFixRecord::takeCoreFields() {
  pos = record->core.pos;
  matePos = record->core.mpos;
  isize = record->core.isize;
  bin = record->core.bin;
  mateMapq = 0;
  fixBits = 0;
  mateCigar.clear();
}

void MateFixRecord::fixWithMate(MateFixRecord& later) {
  MateFixRecord& m = *this;
  MateFixRecord& r = later;
  m.fixBits |= kFixed;
  r.fixBits |= kFixed;
  const bool mUnmapped = unmapped(m.record), rUnmapped = unmapped(r.record);
  // The unmapped one of a pair is placed at its mate.
  auto place = [](MateFixRecord& lost, MateFixRecord& anchor) {
    lost.pos = anchor.pos;
    lost.matePos = anchor.pos;
    anchor.matePos = anchor.pos;
    // The index bin depends on the position, so it has to follow the move. Without a CIGAR the
    // record spans one base.
    lost.bin = bam_reg2bin(uint32_t(anchor.pos), uint32_t(anchor.pos + refLength(lost.record)));
    lost.mateCigar = cigarText(anchor.record);
    lost.mateMapq = anchor.record->core.qual;
    // The anchor's mate has no alignment to describe, so writeOut removes both MC and MQ from it.
    anchor.mateCigar.clear();
    anchor.fixBits |= kNoMateMapq;
  };
  if (mUnmapped && !rUnmapped) {
    place(m, r);
  } else if (rUnmapped && !mUnmapped) {
    place(r, m);
  } else if (!mUnmapped && !rUnmapped) {
    m.matePos = r.pos;
    r.matePos = m.pos;
    m.mateCigar = cigarText(r.record);
    r.mateCigar = cigarText(m.record);
    m.mateMapq = r.record->core.qual;
    r.mateMapq = m.record->core.qual;
  }
  if (!mUnmapped && !rUnmapped && m.record->core.tid == r.record->core.tid) {
    m.isize = insertSize(m.record, m.pos, r.record, r.pos);
    // Negated rather than computed again: with equal 5' ends insertSize returns 1 from either
    // side, and the two records would not get opposite signs.
    r.isize = -m.isize;
  } else {
    m.isize = 0;
    r.isize = 0;
  }
}

// Compares the working pos, matePos, isize and bin, so a record must be out of the buffer while
// any of these change. The long list of tie breaks makes the output order independent of the order
// of arrival for records that differ in any compared field.
bool compareMateFixRecords(const MateFixRecord* a, const MateFixRecord* b) {
  const bam1_core_t& x = a->record->core;
  const bam1_core_t& y = b->record->core;
  // As unsigned numbers, a contig index of -1 sorts behind all real contigs.
  if (x.tid != y.tid) return uint32_t(x.tid) < uint32_t(y.tid);
  if (a->pos != b->pos) return a->pos < b->pos;
  const int sx = (x.flag & kBamFReverse) != 0, sy = (y.flag & kBamFReverse) != 0;
  if (sx != sy) return sx < sy;
  const int names = std::strcmp(bam_get_qname(a->record), bam_get_qname(b->record));
  if (names != 0) return names < 0;
  if (x.flag != y.flag) return x.flag < y.flag;
  if (x.qual != y.qual) return x.qual < y.qual;
  if (x.mtid != y.mtid) return uint32_t(x.mtid) < uint32_t(y.mtid);
  if (a->matePos != b->matePos) return a->matePos < b->matePos;
  if (a->isize != b->isize) return a->isize < b->isize;
  if (a->bin != b->bin) return a->bin < b->bin;
  // CIGAR, bases and qualities lie together after the name.
  const uint8_t* pa = reinterpret_cast<const uint8_t*>(bam_get_cigar(a->record));
  const uint8_t* pb = reinterpret_cast<const uint8_t*>(bam_get_cigar(b->record));
  const size_t na = size_t(bam_get_aux(a->record) - pa), nb = size_t(bam_get_aux(b->record) - pb);
  return compareBytes(pa, na, pb, nb) < 0;
}

// A SAM-like line for the debug output, with contigs as numbers and positions counted from 1. It
// reads the record's core, so corrections still waiting in the MateFixRecord do not show.
std::string formatRecordLine(const bam1_t* b) {
  static const char kBases[] = "=ACMGRSVTWYHKDBN";
  const bam1_core_t& c = b->core;
  std::string out = bam_get_qname(b);
  char buf[96];
  std::snprintf(buf, sizeof buf, "\t%d\t%d\t%d\t%d\t", c.flag, c.tid, c.pos + 1, c.qual);
  out += buf;
  const std::string cigar = cigarText(b);
  out += cigar.empty() ? "*" : cigar;
  if (c.mtid == c.tid)
    out += "\t=";
  else
    out += "\t" + std::to_string(c.mtid);
  std::snprintf(buf, sizeof buf, "\t%d\t%d\t", c.mpos + 1, c.isize);
  out += buf;
  const uint8_t* seq = bam_get_seq(b);
  for (int i = 0; i < c.l_qseq; ++i) out += kBases[bam_seqi(seq, i)];
  out += '\t';
  const uint8_t* qual = bam_get_qual(b);
  for (int i = 0; i < c.l_qseq; ++i) out += char(qual[i] + 33);
  return out;
}

RealignMateFixer::RealignMateFixer(Sink sink, int32_t maxInsertSize, int32_t emitMargin, int32_t bufferLimit)
    : sink_(std::move(sink)), maxInsertSize_(maxInsertSize), emitMargin_(emitMargin), bufferLimit_(bufferLimit) {}

RealignMateFixer::~RealignMateFixer() {
  reset(0, 0, 0);
  // The records newRecord made are this fixer's own.
  for (const std::unique_ptr<MateFixRecord>& r : all_) bam_destroy1(r->record);
}

// Records still in the buffer are dropped unwritten, so flushAtShardEnd has to come first if they
// are wanted. A record enters kept_ only after leaving buffer_, which means none is released twice
// here.
void RealignMateFixer::reset(int32_t position, int32_t shardBegin, int32_t shardEnd) {
  for (MateFixRecord* r : buffer_) release(r);
  for (MateFixRecord* r : kept_) release(r);
  buffer_.clear();
  kept_.clear();
  forMateMatching_.clear();
  // From here on addRead turns away records that lie before this position.
  lastMateFixLoc_ = position;
  shardBegin_ = shardBegin;
  shardEnd_ = shardEnd;
  added_ = 0;
  forcedFlushPos_ = -1;
}

// Tells whether a record should wait for its mate, judged by its input fields and not by
// corrections. An unmapped mate skips the contig test, but a mapped one must be on the same
// contig.
bool RealignMateFixer::eligible(const MateFixRecord& r) const {
  const bam1_core_t& c = r.record->core;
  if (!(c.flag & kBamFPaired)) return false;
  if ((c.flag & kBamFUnmap) && (c.flag & kBamFMUnmap)) return false;
  if (!(c.flag & kBamFMUnmap) && c.mtid != c.tid) return false;
  // Widened first, because negating the lowest int32 would overflow.
  const int64_t isize = c.isize < 0 ? -int64_t(c.isize) : int64_t(c.isize);
  return isize <= maxInsertSize_;
}

MateFixRecord* RealignMateFixer::newRecord(const bam1_t* from) {
  MateFixRecord* r;
  if (!free_.empty()) {
    r = free_.back();
    free_.pop_back();
  } else {
    all_.emplace_back(new MateFixRecord);
    r = all_.back().get();
    // The BAM record is allocated once per object and reused from then on, until the destructor
    // frees it.
    r->record = bam_init1();
  }
  bam_copy(r->record, from);
  r->takeCoreFields();
  r->ownBits = 0;
  r->written = false;
  return r;
}

void RealignMateFixer::release(MateFixRecord* r) { free_.push_back(r); }

void RealignMateFixer::debugLine(const char* what, const MateFixRecord* r) const {
  if (debug_) std::fprintf(debug_, "%s%s\n", what, formatRecordLine(r->record).c_str());
}

void RealignMateFixer::addRead(const bam1_t* record, bool modified, bool flushAllowed) {
  MateFixRecord* r = newRecord(record);
  if (modified) r->ownBits |= MateFixRecord::kModified;
  if (debug_)
    std::fprintf(debug_, "addRead for read:%s\n isModified:%c canFlush:%c\n", formatRecordLine(r->record).c_str(),
                 modified ? 't' : 'f', flushAllowed ? 't' : 'f');
  if (r->pos < lastMateFixLoc_) {
    // Before the range of this shard (a read overlapping its start): another
    // shard writes it. Inside the shard it would be written out of order.
    if (r->pos >= shardBegin_ && r->pos < shardEnd_) {
      // After release r belongs to the free list, so what the message needs is copied before.
      const std::string name = bam_get_qname(r->record);
      const int32_t pos = r->pos;
      release(r);
      throw std::runtime_error("Realigner: read " + name + " at position " + std::to_string(pos + 1) +
                               " arrived after records behind it were written");
    }
    release(r);
    return;
  }
  if (flushAllowed && int64_t(buffer_.size()) >= bufferLimit_) {
    // Only what is safely behind the newest record: a read that moves left
    // later must still find its place.
    for (auto it = buffer_.begin(); it != buffer_.end();) {
      MateFixRecord* f = *it;
      // The buffer is sorted by position, so the first record too close ends the flush. With a
      // margin of 200 and the newest read at 5000, records up to 4599 leave and 4600 stays.
      if (int64_t(f->pos) + 2 * emitMargin_ >= r->pos) break;
      it = buffer_.erase(it);
      debugLine("flush read:", f);
      auto m = forMateMatching_.find(bam_get_qname(f->record));
      // An unmodified record stops waiting here, and its mate will not be fixed from it. A
      // modified one keeps its entry, so writeOut puts it in kept_ and a late mate can still be
      // given its new position.
      if (m != forMateMatching_.end() && m->second == f && !(f->ownBits & MateFixRecord::kModified)) {
        if (debug_) std::fprintf(debug_, "forMateMatching.erase (B): %s\n", bam_get_qname(f->record));
        forMateMatching_.erase(m);
      }
      forcedFlushPos_ = f->pos;
      // Raises the lowest position that addRead accepts, to keep the output in order.
      lastMateFixLoc_ = f->pos;
      writeOut(f);
    }
  }
  const uint16_t flag = r->record->core.flag;
  // Secondary and supplementary records share the pair's name and would be taken for the mate. A
  // maxInsertSize_ of 0 turns matching off.
  if (maxInsertSize_ > 0 && (flag & kBamFPaired) && !(flag & (kBamFSecondary | kBamFSupplementary))) {
    auto found = forMateMatching_.find(bam_get_qname(r->record));
    if (found != forMateMatching_.end()) {
      MateFixRecord* m = found->second;
      if (debug_)
        std::fprintf(debug_, "mate read:%s\n isModified:%c\n", formatRecordLine(m->record).c_str(),
                     (m->ownBits & MateFixRecord::kModified) ? 't' : 'f');
      const bool rUnmapped = unmapped(r->record);
      if (m->written) {
        // The mate's record is out already and must not change: only this
        // record is fixed, from the values that were written.
        fixFromWritten(*r, *m);
        if (debug_) std::fprintf(debug_, "doNotFixMates:%c\n", 't');
        kept_.erase(m);
        release(m);
      } else if (rUnmapped && unmapped(m->record)) {
        // With neither mate placed there is nothing to correct; only the waiting entry goes away
        // below.
        if (debug_) std::fprintf(debug_, "doNotFixMates:%c\n", 't');
      } else {
        if (debug_) std::fprintf(debug_, "doNotFixMates:%c\n", 'f');
        // Its sort key changes: out of the buffer while it is fixed.
        auto range = buffer_.equal_range(m);
        for (auto it = range.first; it != range.second; ++it)
          if (*it == m) {
            buffer_.erase(it);
            break;
          }
        if (debug_) std::fprintf(debug_, "reQueueMate:%c\n", (!rUnmapped && unmapped(m->record)) ? 't' : 'f');
        // r is not in the buffer yet, so its fields can change freely; it is inserted below under
        // its final key.
        m->fixWithMate(*r);
        buffer_.insert(m);
        debugLine("insert mate to bamOutputBuff:", m);
      }
      if (debug_) std::fprintf(debug_, "forMateMatching.erase (C): %s\n", bam_get_qname(r->record));
      // The entry goes in all three cases, so a further record of the same name is treated as a
      // first one.
      forMateMatching_.erase(found);
    } else if (eligible(*r)) {
      if (debug_) std::fprintf(debug_, "forMateMatching add (D): %s\n", bam_get_qname(r->record));
      forMateMatching_[bam_get_qname(r->record)] = r;
    }
  }
  buffer_.insert(r);
  debugLine("insert read to bamOutputBuff:", r);
  // Emission is tried on every 1000th added record. It goes by the input position, since r->pos
  // may just have been set to that of its mate.
  if (++added_ % 1000 == 0) emitBefore(record->core.pos);
  if (debug_) std::fprintf(debug_, "Done add Read\n");
}

// The one-sided form of fixWithMate: the written mate stays as it is, and r keeps its own pos even
// when it is unmapped.
void RealignMateFixer::fixFromWritten(MateFixRecord& r, const MateFixRecord& written) {
  const bool rUnmapped = unmapped(r.record), mUnmapped = unmapped(written.record);
  if (rUnmapped && mUnmapped) return;
  r.fixBits |= MateFixRecord::kFixed;
  r.matePos = written.pos;
  r.isize = 0;
  if (mUnmapped) {
    r.mateCigar.clear();
    r.fixBits |= MateFixRecord::kNoMateMapq;
    return;
  }
  r.mateCigar = cigarText(written.record);
  r.mateMapq = written.record->core.qual;
  // Uses the position at which the mate was written, so that the size agrees with the output. In
  // other cases the 0 set above remains.
  if (!rUnmapped && r.record->core.tid == written.record->core.tid)
    r.isize = insertSize(r.record, r.pos, written.record, written.pos);
}

void RealignMateFixer::emitBefore(int32_t newest) {
  while (!buffer_.empty()) {
    MateFixRecord* f = *buffer_.begin();
    // The first record waits while a read shifted left could still land before it, or while its
    // mate may be yet to come and change it. Because records leave in order, one that waits holds
    // back all those behind it.
    if ((maxInsertSize_ > 0 && eligible(*f) && int64_t(f->matePos) + 2 * emitMargin_ >= newest) ||
        int64_t(f->pos) + 2 * emitMargin_ >= newest) {
      debugLine("stop emit read:", f);
      break;
    }
    buffer_.erase(buffer_.begin());
    if (!(f->record->core.flag & kBamFSecondary)) {
      auto m = forMateMatching_.find(bam_get_qname(f->record));
      // The name alone is not enough, since the entry may belong to another record. Removing it
      // lets writeOut recycle this record instead of keeping it.
      if (m != forMateMatching_.end() && m->second == f) {
        if (debug_) std::fprintf(debug_, "forMateMatching.erase (E): %s\n", bam_get_qname(f->record));
        forMateMatching_.erase(m);
      }
    }
    debugLine("emit read:", f);
    lastMateFixLoc_ = f->pos;
    writeOut(f);
  }
}

// Writes everything regardless of margins and waiting mates. Entries in forMateMatching_ stay, so
// records still waiting move to kept_ and are recycled by the next reset.
void RealignMateFixer::flushAtShardEnd() {
  if (debug_) std::fprintf(debug_, "flush at shard end\n");
  while (!buffer_.empty()) {
    MateFixRecord* f = *buffer_.begin();
    buffer_.erase(buffer_.begin());
    debugLine("flush read:", f);
    writeOut(f);
  }
}

void RealignMateFixer::writeOut(MateFixRecord* r) {
  auto m = forMateMatching_.find(bam_get_qname(r->record));
  // A record that its mate may still look up must outlive its writing, as fixFromWritten reads its
  // position, CIGAR and mapping quality.
  const bool keep = m != forMateMatching_.end() && m->second == r;
  if (r->pos >= shardBegin_ && r->pos < shardEnd_) {
    debugLine("writeOut read:", r);
    bam1_t* b = r->record;
    // Records that were not paired go out with their input fields and tags for the mate.
    if (r->fixBits & MateFixRecord::kFixed) {
      b->core.pos = r->pos;
      b->core.mpos = r->matePos;
      b->core.isize = r->isize;
      b->core.bin = r->bin;
      // The old tag is removed first so that it cannot appear twice, and so that none is left when
      // there is no mate CIGAR to report.
      if (uint8_t* f = bam_aux_find(b, "MC")) bam_aux_del(b, f);
      // A Z tag stores its terminating zero, hence the extra byte.
      if (!r->mateCigar.empty())
        bam_aux_append(b, "MC", 'Z', int(r->mateCigar.size() + 1), reinterpret_cast<const uint8_t*>(r->mateCigar.c_str()));
      if (uint8_t* f = bam_aux_find(b, "MQ")) bam_aux_del(b, f);
      if (!(r->fixBits & MateFixRecord::kNoMateMapq)) bam_aux_append(b, "MQ", 'C', 1, &r->mateMapq);
    }
    bam_aux_del_pg(b);
    // The record may be recycled as soon as this function ends, so the sink must finish with it or
    // copy it during the call.
    sink_(b);
  }
  // Set for records outside the shard too: addRead must not correct or requeue them once they have
  // left the buffer.
  r->written = true;
  if (keep)
    kept_.insert(r);
  else
    release(r);
}
