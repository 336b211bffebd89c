// The per-worker half of TNsnv: per step the three narrowing stages and the
// pileups of the survivors (the somatic test is in TNsnvCall.cpp).

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/jobparts/TextParts.h"
#include "algo/calling/DebugLocations.h"
#include "algo/somatic/TNsnv.h"
#include "base/OutputFiles.h"
#include "base/Profile.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/ReadGroupInfo.h"
#include "readdata/reads/AlignmentBlock.h"
#include "readdata/reads/BAMRead.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/reference/Contig.h"
#include "readdata/reference/FAHandle.h"

namespace {

// Works through a shard in steps, looking for positions where the tumor reads support a base other
// than the reference. Each step fetches its reads, counts bases per position, keeps positions with
// a high enough alternate fraction, scores those with a log-likelihood sum, and builds pileups for
// what is left before handing over to evaluateLoci. The stages share arrays indexed by position
// minus begin_, and each relies on what the previous one left in loci_, state_ and the candidate
// lists. beginShard opens the outputs, process runs per step, and finish closes the outputs and
// hands them over.
constexpr uint32_t kRefPad = 350;
// A pileup that grew past this keeps no buffer beyond its step.
constexpr size_t kPileupKeep = 4096;

// Pair marks of a position.
constexpr uint8_t kFirstBase = 0x1, kSecondBase = 0x2, kFirstDel = 0x40, kSecondDel = 0x80;

// CIGAR codes 1 and 2 are insertion and deletion. Callers use this as a cheap test before walking
// deletion blocks or marking indel neighbours.
bool hasIndel(const Read& r) {
  for (int32_t i = 0; i < r.ncigar; ++i) {
    const uint32_t op = r.cigar[i] & 0xf;
    if (op == 1 || op == 2) return true;
  }
  return false;
}

bool isAcgt(char c) { return c == 'A' || c == 'C' || c == 'G' || c == 'T'; }

// Calls f(block) for every block of the kinds in mask inside [begin, end),
// narrowed as clipAlignedWindow narrows it.
template <class F>
void forEachBlock(const Read& r, uint32_t begin, uint32_t end, uint32_t mask, F f) {
  // The window can come back empty, for instance when the read lies outside the step, so it is
  // tested before the block iterator is set up.
  clipAlignedWindow(r, &begin, &end);
  if (begin >= end) return;
  AlignmentBlock blk;
  initAlignmentBlocks(r, blk, begin, end, mask);
  while (nextAlignmentBlock(r, blk)) f(blk);
}

void printReadLine(FILE* out, const Read& r, const char* contig) {
  const std::string cigar = cigarToString(&r);
  // Laid out like a SAM line: 0-based starts are printed 1-based and qualities get the +33 offset.
  // The flag is cut to its low eight bits, and the read's own contig is also printed as the
  // mate's.
  fprintf(out, "%s\t%d\t%s\t%u\t%d\t%s\t%s\t%d\t%d\t", r.name, r.flag & 0xff, contig, r.start + 1, r.mapq,
          cigar.c_str(), contig, int32_t(r.mateStart) + 1, r.isize);
  fwrite(r.bases(), 1, size_t(r.len), out);
  fputc('\t', out);
  for (int32_t i = 0; i < r.len; ++i) fputc(r.qual[i] + 33, out);
  fputc('\n', out);
}

}  // namespace

// Cuts the window to the read's alignment, then trims the part of a short-insert read that runs
// past its mate's start. Example: a forward read at 1000-1100 with isize 80 ends at 1080, and its
// reverse mate at 980-1080 begins at 1000. The result may be empty, with begin at or past end, so
// callers must check.
void clipAlignedWindow(const Read& r, uint32_t* begin, uint32_t* end) {
  *begin = std::max(*begin, r.start);
  *end = std::min(*end, r.end);
  // Flag bits 0x1, 0x4 and 0x8 together require a paired read with both mates mapped, and 0x10 and
  // 0x20 must differ, meaning opposite strands. A negative isize of whatever size passes the upper
  // limit; if the mate starts left of the window, the max below leaves begin unchanged.
  if (r.isize != 0 && r.isize <= 100 && (r.flag & 0xd) == 0x1 && bool(r.flag & 0x10) != bool(r.flag & 0x20)) {
    if (r.flag & 0x10) {
      if (int64_t(r.mateStart) + 1 < int64_t(r.end)) *begin = std::max(*begin, r.mateStart);
    } else if (int64_t(r.mateStart) + r.isize >= int64_t(r.start)) {
      *end = uint32_t(std::min<int64_t>(*end, int64_t(r.start) + std::llabs(int64_t(r.isize))));
    }
  }
}

// Fills one mark per read base: 1 near an insertion, 2 near a deletion, 0 elsewhere. A base near
// both keeps the mark of the indel that comes first in the CIGAR.
void markIndelNeighbourhood(const Read& r, std::vector<uint8_t>* marks) {
  marks->assign(size_t(std::max(r.len, 0)), 0);
  // Offsets count read bases only: a deletion, skip or hard clip has no read
  // position, so the marks stay on the bases that flank the indel.
  int64_t offset = 0;
  for (int32_t i = 0; i < r.ncigar; ++i) {
    const uint32_t op = r.cigar[i] & 0xf, len = r.cigar[i] >> 4;
    if (op == 1 || op == 2) {
      const uint8_t mark = op == 1 ? 1 : 2;
      // Covers five bases before the offset, the base at it and five after, cut to the read. For
      // 10M2D10M the offset is 10, so bases 5 to 15 get mark 2.
      const int64_t lo = std::max<int64_t>(0, offset - 5), hi = std::min<int64_t>(offset + 6, r.len);
      for (int64_t p = lo; p < hi; ++p)
        if ((*marks)[size_t(p)] == 0) (*marks)[size_t(p)] = mark;
    }
    // M, I, S, =, X consume read bases.
    if (op == 0 || op == 1 || op == 4 || op == 7 || op == 8) offset += len;
  }
}

// Covers the whole read rather than the current step, so callers must drop positions outside
// [begin_, end_) before they index per-step arrays. The list is cleared first and can be reused
// from read to read.
void collectDeletedPositions(const Read& r, std::vector<uint32_t>* positions) {
  positions->clear();
  forEachBlock(r, 0, UINT32_MAX, BLOCK_DELETION, [&](const AlignmentBlock& blk) {
    for (uint32_t p = blk.refBegin; p < blk.refEnd; ++p) positions->push_back(p);
  });
}

TNsnv::Engine::Engine(AlgoContext* ctx, TNsnv* algo)
    : Algo::Engine(ctx, algo), tn_(algo), opt_(algo->opt_), tables_(*algo->tables_) {
  // Each worker gets its own cache objects because beginShard and process move their contig and
  // window as that worker advances.
  if (algo->dbsnp_) dbsnp_.reset(new VCFCache(*algo->dbsnp_));
  for (const auto& c : algo->cosmic_) cosmic_.emplace_back(new VCFCache(*c));
  for (const auto& c : algo->pon_) pon_.emplace_back(new VCFCache(*c));
  parts_.resize(kSlots);
  streams_.assign(kSlots, nullptr);
  if (algo->writer_) writer_ = algo->writer_->clone();
}

// finish clears the streams it closes, so what is closed here was left open, for example after an
// exception. Streams passed to setTestStreams belong to the caller and stay open.
TNsnv::Engine::~Engine() {
  if (!testStreams_)
    for (FILE*& f : streams_)
      if (f) fclose(f);
}

void TNsnv::Engine::setTestStreams(const char* contig, FILE* callStats, FILE* const* wiggles) {
  testStreams_ = true;
  contig_ = contig;
  streams_[kCallStats] = callStats;
  // The wiggles array starts at slot kStdCov, so its element 0 goes there. A null array leaves
  // those slots without a stream.
  for (int s = kStdCov; s < kSlots; ++s) streams_[size_t(s)] = wiggles ? wiggles[s - kStdCov] : nullptr;
  wiggleFirst_ = true;
}

void TNsnv::Engine::setTestReference(uint32_t start, const std::string& bases) {
  refStart_ = start;
  ref_.assign(bases.begin(), bases.end());
}

// A read without a read group counts as normal, as does a read from a sample other than
// tumorIndex_.
bool TNsnv::Engine::isTumor(const Read& r) const { return r.readGroup && r.readGroup->sampleId == tn_->tumorIndex_; }

void TNsnv::Engine::beginShard() {
  Algo::Engine::beginShard();
  // rangeEnd_ is the smaller of the span end and the shard end. process uses it as the fetch limit
  // of the step that ends at spanEnd_.
  rangeEnd_ = spanEnd_;
  if (ctx_->shard.end < rangeEnd_) rangeEnd_ = ctx_->shard.end;
  contig_ = ctx_->shard.contig ? ctx_->shard.contig : "";
  if (dbsnp_) dbsnp_->setContig(contig_.c_str());
  for (auto& c : cosmic_) c->setContig(contig_.c_str());
  for (auto& c : pon_) c->setContig(contig_.c_str());
  for (int s = 0; s < kSlots; ++s) {
    streams_[size_t(s)] = nullptr;
    const std::string& path = tn_->paths_[size_t(s)];
    parts_[size_t(s)].reset();
    // An output without a path gets neither part nor stream; the null stream makes finish skip it.
    if (path.empty()) continue;
    parts_[size_t(s)] = tempPart(path, 0);
    // The VCF slot is written through writer_, so its entry in streams_ stays null and finish
    // closes it through the writer instead of the text loop.
    if (s == kVcf) {
      if (writer_) {
        writer_->openOn(parts_[size_t(s)].get());
        writer_->beginContig(contig_.c_str());
      }
      continue;
    }
    streams_[size_t(s)] = openTextPart(*parts_[size_t(s)]);
    if (!streams_[size_t(s)]) {
      perror(parts_[size_t(s)]->name().c_str());
      throw std::runtime_error(tn_->name() + ": failed to open temp file");
    }
  }
  wiggleFirst_ = true;
  wiggleStart_ = wiggleNext_ = 0;
}

std::unique_ptr<Algo::Result> TNsnv::Engine::finish() {
  std::unique_ptr<Result> r(new Result);
  // -1 stands for a slot whose text stream was not open, which keeps it apart from an output that
  // was opened but holds 0 bytes.
  r->temp_bytes.assign(kSlots, -1);
  r->wiggle_contig = contig_;
  r->wiggle_start = wiggleStart_;
  r->wiggle_next_contig = contig_;
  r->wiggle_next = wiggleNext_;
  r->wiggle_empty = wiggleFirst_;
  if (writer_ && parts_[kVcf]) {
    writer_->endContig(r.get());
    writer_->close();
  }
  for (int s = 0; s < kSlots; ++s) {
    FILE* f = streams_[size_t(s)];
    if (!f) continue;
    // Cleared before the close, because a failure below throws and the destructor would otherwise
    // close the same stream again.
    streams_[size_t(s)] = nullptr;
    const int64_t bytes = closeTextPart(f, *parts_[size_t(s)]);
    if (bytes < 0) {
      perror(parts_[size_t(s)]->name().c_str());
      throw std::runtime_error(tn_->name() + ": failed to close tmp file");
    }
    r->temp_bytes[size_t(s)] = bytes;
  }
  // The parts now belong to the result. parts_ is brought back to kSlots empty entries so that the
  // next beginShard can index it.
  r->parts = std::move(parts_);
  parts_.clear();
  parts_.resize(kSlots);
  return r;
}

// Positions outside the loaded window read as N. The lower bound is tested first because the
// unsigned subtraction would wrap.
char TNsnv::Engine::refAt(uint32_t pos) const {
  if (pos < refStart_) return 'N';
  const size_t i = pos - refStart_;
  return i < ref_.size() ? ref_[i] : 'N';
}

// Adds 0 or 1 from the tables instead of branching on quality. Tumor bases are counted per base,
// so base must be 0 to 3; normal reads add to one depth, whatever the base.
void TNsnv::Engine::countBase(bool tumor, const Read&, int base, int q, LocusRecord& r) const {
  if (tumor) {
    r.tumor_base_count[base] += uint64_t(tables_.passesMinBaseQual[q]);
    r.t_q20_count += uint64_t(tables_.isQ20[q]);
  } else {
    r.normal_depth += uint64_t(tables_.passesMinBaseQual[q]);
    r.n_q20_count += uint64_t(tables_.isQ20[q]);
  }
}

void TNsnv::Engine::process(uint32_t begin, uint32_t end) {
  static ProfileCounter* execCounter = getProfileCounter("Engine_exec");
  static ProfileCounter* fetchCounter = getProfileCounter("fetch");
  static ProfileCounter* refCounter = getProfileCounter("fetch_ref");
  static ProfileCounter* dbCounter = getProfileCounter("fetch_db");
  static ProfileCounter* vcfCounter = getProfileCounter("fetch_vcf");
  static ProfileCounter* overlapCounter = getProfileCounter("find_overlaps");
  static ProfileCounter* stage1Counter = getProfileCounter("stage1");
  static ProfileCounter* stage2Counter = getProfileCounter("stage2");
  static ProfileCounter* stage3Counter = getProfileCounter("stage3");
  ProfileTimer execTimer(execCounter);
  begin_ = begin;
  end_ = end;
  // No later step looks before this one's end: the read cache may drop the
  // reads that end here, so that it holds one step's pileup window rather
  // than the whole shard.
  spanBegin_ = std::max(spanBegin_, end);
  if (begin >= end) return;
  // The range is kept at least one base long by the max below, even if rangeEnd_ lies at or before
  // begin.
  const uint32_t fetchEnd = end == spanEnd_ ? rangeEnd_ : end;
  const char* contig = contig_.c_str();
  {
    ProfileTimer t(fetchCounter);
    fetched_.clear();
    if (ctx_->reads) ctx_->reads->getReads(begin, std::max(fetchEnd, begin + 1), opt_.read_flag_mask, fetched_);
  }
  // With no reads the step produces nothing, not even coverage output, unless all loci were asked
  // for.
  if (fetched_.empty() && !opt_.out_all_locus) return;
  {
    ProfileTimer t(refCounter);
    // The padding lets isNoisyRead compare read bases that stick out of the step. A step of
    // 1000-1100 loads 650-1450, and one that begins at 200 loads from 0. Whatever lies past the
    // contig end keeps the N fill.
    refStart_ = begin < kRefPad ? 0 : begin - kRefPad;
    const uint32_t refEnd = end + kRefPad;
    ref_.assign(refEnd - refStart_, 'N');
    uint32_t copyEnd = refEnd;
    if (ctx_->contig && ctx_->contig->length < copyEnd) copyEnd = ctx_->contig->length;
    if (ctx_->reference && refStart_ < copyEnd) ctx_->reference->getSequence(contig, refStart_, copyEnd, ref_.data());
  }
  const uint32_t n = end - begin;
  {
    ProfileTimer t(dbCounter);
    dbsnpEvents_.clear();
    cosmicEvents_.clear();
    ponEvents_.clear();
    if (dbsnp_) {
      dbsnp_->setWindow(begin, end);
      dbsnp_->getEvents(begin, end, dbsnpEvents_);
    }
    for (auto& c : cosmic_) {
      c->setWindow(begin, end);
      c->getEvents(begin, end, cosmicEvents_);
    }
    for (auto& c : pon_) {
      c->setWindow(begin, end);
      c->getEvents(begin, end, ponEvents_);
    }
    loci_.assign(n, LocusRecord());
    // state_ is 0 while a position is still in play, 1 if its reference base is not ACGT, 2 if it
    // failed the allele fraction and 4 if it failed the initial LOD.
    state_.assign(n, 0);
    // Entry i counts the live positions before offset i, hence n + 1 entries. With offsets 1 and 3
    // live out of 5 the array is 0,0,1,1,2,2; a block over offsets 1 to 3 then takes candidates 0
    // up to, but not including, 2. Equal entries at both ends mean there is nothing to do.
    prefix1_.assign(n + 1, 0);
    prefix2_.assign(n + 1, 0);
    cand1_.clear();
    cand2_.clear();
    for (uint32_t i = 0; i < n; ++i) loci_[i].position = begin + i;
    if (debugLevelForRegion(contig, begin, end) != 0) {
      const DebugLocations& dl = debugLocations();
      for (uint32_t i = 0; i < n; ++i) {
        const int level = dl.levelFor(contig, begin + i, begin + i + 1);
        loci_[i].debug_level = level;
        if (level) fprintf(stderr, "debugLevel=%d at %s:%lu\n", level, contig, (unsigned long)(begin + i));
      }
    }
    for (uint32_t i = 0; i < n; ++i)
      if (!isAcgt(refAt(begin + i))) state_[i] = 1;
  }
  {
    ProfileTimer t(vcfCounter);
    auto apply = [&](const std::vector<const VCFCache::Event*>& events, uint8_t bit, const char* what) {
      for (const VCFCache::Event* e : events) {
        // An event marks just its start position, so one that began before this step is skipped
        // here. If several events start at one position, the last one supplies dbsnp_id or
        // pon_record.
        if (e->start < begin || e->start >= end) continue;
        LocusRecord& r = loci_[e->start - begin];
        r.flags |= bit;
        if (bit == kSiteDbsnp) r.dbsnp_id = e->id();
        if (bit == kSitePon) r.pon_record = e;
        if (r.debug_level & 1) fprintf(stderr, "%s event %s:%d-%d\n", what, e->contig(), int(e->start), int(e->end));
      }
    };
    apply(dbsnpEvents_, kSiteDbsnp, "dbsnp");
    apply(cosmicEvents_, kSiteCosmic, "cosmic");
    apply(ponEvents_, kSitePon, "pon");
  }
  {
    ProfileTimer t(overlapCounter);
    // fetched_ stays complete because buildPileups walks all reads. The counting stages use
    // singles_ and pairs_, so that overlapping mates contribute at most one base per position.
    singles_.assign(fetched_.begin(), fetched_.end());
    pairs_.clear();
    moveOverlappingMatePairs(&singles_, &pairs_);
    if (debugLevelForRegion(contig, begin, end) & 4) {
      // The lock keeps this dump in one piece when several workers print.
      std::lock_guard<std::mutex> lock(debugPrintMutex());
      fprintf(stderr, "single reads in %s:%d-%d %lu\n", contig, int(begin), int(end), (unsigned long)singles_.size());
      int k = 0;
      for (const Read* r : singles_) {
        fprintf(stderr, "%d\t", k++);
        printReadLine(stderr, *r, contig);
      }
      fprintf(stderr, "overlaps reads in %s:%d-%d %lu\n", contig, int(begin), int(end), (unsigned long)pairs_.size());
      k = 0;
      for (const Read* r : pairs_) {
        fprintf(stderr, "%d\t", k++);
        printReadLine(stderr, *r, contig);
      }
    }
  }
  {
    ProfileTimer t(stage1Counter);
    // Both counts must be complete before the selection, which derives depth and allele fractions
    // from the totals.
    countSingleReads();
    countMatePairs();
    selectAlleleCandidates();
  }
  if (prefix1_[n] != prefix1_[0]) {
    {
      ProfileTimer t(stage2Counter);
      accumulateInitialLod();
      accumulateMatePairLod();
      selectLodCandidates();
    }
    if (prefix2_[n] != prefix2_[0]) {
      ProfileTimer t(stage3Counter);
      const size_t m = size_t(prefix2_[n]);
      // The pileup lists grow but do not shrink, so their buffers serve later steps. Only the
      // first m belong to this step, and entry j matches cand2_[j].
      if (tumorPileups_.size() < m) {
        tumorPileups_.resize(m);
        normalPileups_.resize(m);
      }
      for (size_t j = 0; j < m; ++j) {
        tumorPileups_[j].clear();
        normalPileups_[j].clear();
      }
      buildPileups();
      evaluateLoci();
      for (size_t j = 0; j < m; ++j) {
        // clear() keeps the capacity, so swapping with an empty vector is what gives the memory
        // back.
        if (tumorPileups_[j].capacity() > kPileupKeep) std::vector<PileupElement>().swap(tumorPileups_[j]);
        if (normalPileups_[j].capacity() > kPileupKeep) std::vector<PileupElement>().swap(normalPileups_[j]);
      }
    }
  }
  fetched_.clear();
  singles_.clear();
  pairs_.clear();
}

void TNsnv::Engine::countSingleReads() {
  for (const Read* rp : singles_) {
    const Read& r = *rp;
    const bool tumor = isTumor(r);
    // Deleted positions count as touched although they add no base, so they still get coverage
    // output.
    if (hasIndel(r)) {
      collectDeletedPositions(r, &deleted_);
      for (uint32_t p : deleted_)
        if (p >= begin_ && p < end_) loci_[p - begin_].flags |= kSiteTouched;
    }
    const char* bases = r.bases();
    forEachBlock(r, begin_, end_, BLOCK_MATCH, [&](const AlignmentBlock& blk) {
      int32_t i = blk.readBegin;
      for (uint32_t p = blk.refBegin; p < blk.refEnd && i < r.len; ++p, ++i) {
        LocusRecord& rec = loci_[p - begin_];
        rec.flags |= kSiteTouched;
        const int b = kBaseIndex[uint8_t(bases[i])];
        // Reads with mapping quality 0 and bases other than ACGT leave the position touched but
        // add nothing to the counts.
        if (b < 4 && r.mapq > 0) countBase(tumor, r, b, r.qual[i], rec);
      }
    });
  }
}

// Fills the pair marks, bases and qualities of the mates a and b over the
// step (at candidate positions only when candidatesOnly).
void TNsnv::Engine::pairMarks(const Read& a, const Read& b, bool candidatesOnly) {
  // The caller must zero pairMark_ over the pair's span first. Base and quality entries are not
  // cleared, so they hold leftovers from earlier pairs wherever the matching mark is unset.
  const Read* reads[2] = {&a, &b};
  for (int m = 0; m < 2; ++m) {
    const Read& r = *reads[m];
    if (candidatesOnly) {
      const uint32_t rb = std::max(r.start, begin_), re = std::min(r.end, end_);
      // Skips a mate that spans no candidate, using the running counts in prefix1_.
      if (rb >= re || prefix1_[rb - begin_] == prefix1_[re - begin_]) continue;
    }
    if (hasIndel(r)) {
      collectDeletedPositions(r, &deleted_);
      for (uint32_t p : deleted_) {
        if (p < begin_ || p >= end_) continue;
        pairMark_[p - begin_] |= m == 0 ? kFirstDel : kSecondDel;
        if (!candidatesOnly) loci_[p - begin_].flags |= kSiteTouched;
      }
    }
    const char* bases = r.bases();
    std::vector<char>& baseOut = m == 0 ? pairBase1_ : pairBase2_;
    std::vector<uint8_t>& qualOut = m == 0 ? pairQual1_ : pairQual2_;
    forEachBlock(r, begin_, end_, BLOCK_MATCH, [&](const AlignmentBlock& blk) {
      int32_t i = blk.readBegin;
      for (uint32_t p = blk.refBegin; p < blk.refEnd && i < r.len; ++p, ++i) {
        const uint32_t x = p - begin_;
        if (candidatesOnly && state_[x] != 0) continue;
        baseOut[x] = bases[i];
        qualOut[x] = r.qual[i];
        // A base other than ACGT sets no mark, so the mate is treated as showing no base here and
        // the other mate can decide.
        if (isAcgt(bases[i])) pairMark_[x] |= m == 0 ? kFirstBase : kSecondBase;
        if (!candidatesOnly) loci_[x].flags |= kSiteTouched;
      }
    });
  }
}

// The one base a pair shows at p: 1 the first mate's, 2 the second's, 0 none.
int TNsnv::Engine::choosePairBase(uint32_t p, bool nonRefWins, const Read&, const Read&, int* q,
                                  const Read**) const {
  // Equal bases go to the mate with the higher quality, the first on a tie. Bases that differ give
  // nothing unless nonRefWins is set. With reference A, mates A and G then yield G, and mates C
  // and G yield the second mate's G. *q is written only when a mate is chosen.
  const uint32_t x = p - begin_;
  const uint8_t m = pairMark_[x];
  const char refByte = refAt(p);
  int which = 0;
  if ((m & kFirstBase) && (m & kSecondBase)) {
    if (pairBase1_[x] == pairBase2_[x])
      which = pairQual1_[x] >= pairQual2_[x] ? 1 : 2;
    else if (nonRefWins)
      which = pairBase2_[x] == refByte ? 1 : 2;
  } else if (m & kFirstBase) {
    if (!(m & kSecondDel)) which = 1;
  } else if (m & kSecondBase) {
    if (!((m & kFirstDel) && (!nonRefWins || pairBase2_[x] == refByte))) which = 2;
  }
  if (which) *q = which == 1 ? pairQual1_[x] : pairQual2_[x];
  return which;
}

void TNsnv::Engine::countMatePairs() {
  const uint32_t n = end_ - begin_;
  if (pairMark_.size() < n) {
    pairMark_.resize(n);
    pairBase1_.resize(n);
    pairBase2_.resize(n);
    pairQual1_.resize(n);
    pairQual2_.resize(n);
  }
  for (auto it = pairs_.begin(); it != pairs_.end();) {
    const Read& a = **it++;
    // Mates sit next to each other in pairs_, and a last read without a partner is ignored.
    if (it == pairs_.end()) break;
    const Read& b = **it++;
    const bool tumor = isTumor(a);
    // Disagreeing mates drop out of the tumor counts unless detect_pon is set. For the normal
    // sample the disagreement still counts towards depth.
    const bool nonRefWins = tumor ? opt_.detect_pon : true;
    const uint32_t lo = std::max(begin_, std::min(a.start, b.start));
    const uint32_t hi = std::min(end_, std::max(a.end, b.end));
    if (lo >= hi) continue;
    std::fill(pairMark_.begin() + (lo - begin_), pairMark_.begin() + (hi - begin_), 0);
    pairMarks(a, b, false);
    for (uint32_t p = lo; p < hi; ++p) {
      int q = 0;
      const int which = choosePairBase(p, nonRefWins, a, b, &q, nullptr);
      if (!which) continue;
      const Read& from = which == 1 ? a : b;
      // The chosen mate's mapping quality decides alone; there is no falling back to the other
      // mate.
      if (from.mapq == 0) continue;
      const char byte = which == 1 ? pairBase1_[p - begin_] : pairBase2_[p - begin_];
      countBase(tumor, from, kBaseIndex[uint8_t(byte)], q, loci_[p - begin_]);
    }
  }
}

// Multiplies the tumor power by the normal power when there is a normal. Sites in dbSNP but not in
// COSMIC use their own normal table. tumor_depth must already be set, which selectAlleleCandidates
// does.
double TNsnv::Engine::wigglePower(const LocusRecord& r) const {
  double power = tn_->tumorPower_.power(int(r.tumor_depth));
  if (tn_->hasNormal()) {
    const bool dbsnpOnly = (r.flags & (kSiteDbsnp | kSiteCosmic)) == kSiteDbsnp;
    power *= (dbsnpOnly ? tn_->dbsnpNormalPower_ : tn_->normalPower_).power(int(r.normal_depth));
  }
  return power;
}

void TNsnv::Engine::selectAlleleCandidates() {
  const uint32_t n = end_ - begin_;
  const bool noNormal = !tn_->hasNormal();
  for (uint32_t i = 0; i < n; ++i) {
    if (state_[i] != 0) continue;
    LocusRecord& r = loci_[i];
    r.tumor_depth = r.tumor_base_count[0] + r.tumor_base_count[1] + r.tumor_base_count[2] + r.tumor_base_count[3];
    const bool dbsnpOnly = (r.flags & (kSiteDbsnp | kSiteCosmic)) == kSiteDbsnp;
    const bool tumorCovered = r.tumor_depth >= 14;
    // A site known to dbSNP and absent from COSMIC needs a normal depth of 19 instead of 8 to
    // count as covered.
    const bool normalCovered = r.normal_depth >= (dbsnpOnly ? 19u : 8u);
    const bool covered = tumorCovered && (noNormal || normalCovered);
    if (covered) r.flags |= kSiteCovered;
    if (r.debug_level > 0)
      fprintf(stderr,
              "tumor_final_depth=%lu normal_final_depth=%lu isTumorCovered=%c isNormalCovered=%c isGermline=%c "
              "noNormal=%c covered=%c\n",
              (unsigned long)r.tumor_depth, (unsigned long)r.normal_depth, tumorCovered ? 't' : 'f',
              normalCovered ? 't' : 'f', dbsnpOnly ? 't' : 'f', noNormal ? 't' : 'f', covered ? 't' : 'f');
    // Written before the filter below, so positions that are dropped as candidates still appear in
    // the coverage output.
    if (r.flags & kSiteTouched) writeCoverage(r);
    r.ref_allele = refAt(r.position);
    const int ref = kBaseIndex[uint8_t(r.ref_allele)];
    // Status 1 takes the reference base out of the alternates. Among the others 0 means still in
    // play, 2 a failed fraction and 4 a failed LOD.
    r.allele_status[ref] = 1;
    bool any = false;
    for (int k = 0; k < 4; ++k) {
      if (k == ref) continue;
      // The fraction compares one alternate with the reference and leaves the other alternates
      // out: 10 G and 90 A on reference A give 0.1 even with 100 T present. An empty sum gives 0
      // rather than a division by zero.
      const uint64_t sum = r.tumor_base_count[k] + r.tumor_base_count[ref];
      r.alt_fraction[k] = sum ? double(r.tumor_base_count[k]) / double(sum) : 0.0;
      if (r.alt_fraction[k] >= double(opt_.min_tumor_allele_frac) || opt_.out_all_locus)
        any = true;
      else
        r.allele_status[k] = 2;
    }
    if (any)
      cand1_.push_back(begin_ + i);
    else
      state_[i] = 2;
  }
  // A closing entry that is no candidate. selectLodCandidates stops one short of it, and the
  // prefix counts do not include it.
  cand1_.push_back(end_);
  for (uint32_t i = 0; i < n; ++i) prefix1_[i + 1] = prefix1_[i] + (state_[i] == 0 ? 1 : 0);
}

// Adds, for each alternate still in play, the log-likelihood of this base at the observed fraction
// minus the value for the null case. It needs ref_allele and alt_fraction from
// selectAlleleCandidates.
void TNsnv::Engine::addInitLod(LocusRecord& r, int base, int q) {
  const int ref = kBaseIndex[uint8_t(r.ref_allele)];
  for (int k = 0; k < 4; ++k)
    if (r.allele_status[k] == 0)
      r.init_lod[k] += tables_.alleleFractionLog10Likelihood(ref, k, base, q, r.alt_fraction[k]) -
                       tables_.nullFractionLikelihood[ref][k][base][q];
}

void TNsnv::Engine::accumulateInitialLod() {
  for (const Read* rp : singles_) {
    const Read& r = *rp;
    if (!isTumor(r) || r.mapq == 0) continue;
    const uint32_t rb = std::max(r.start, begin_), re = std::min(r.end, end_);
    if (rb >= re || prefix1_[rb - begin_] == prefix1_[re - begin_]) continue;
    const char* bases = r.bases();
    forEachBlock(r, begin_, end_, BLOCK_MATCH, [&](const AlignmentBlock& blk) {
      // Jumps straight from candidate to candidate instead of walking the block. With refBegin
      // 1000 and readBegin 20, candidate 1007 is read base 27.
      for (int c = prefix1_[blk.refBegin - begin_]; c < prefix1_[blk.refEnd - begin_]; ++c) {
        const uint32_t p = cand1_[size_t(c)];
        const int32_t i = blk.readBegin + int32_t(p - blk.refBegin);
        if (i >= r.len) break;
        const int base = kBaseIndex[uint8_t(bases[i])];
        const int q = r.qual[i];
        if (base < 4 && tables_.passesMinBaseQual[q]) addInitLod(loci_[p - begin_], base, q);
      }
    });
  }
}

void TNsnv::Engine::accumulateMatePairLod() {
  for (auto it = pairs_.begin(); it != pairs_.end();) {
    const Read& a = **it++;
    if (it == pairs_.end()) break;
    const Read& b = **it++;
    if (!isTumor(a)) continue;
    const uint32_t lo = std::max(begin_, std::min(a.start, b.start));
    const uint32_t hi = std::min(end_, std::max(a.end, b.end));
    if (lo >= hi || prefix1_[lo - begin_] == prefix1_[hi - begin_]) continue;
    // The mark arrays are reused by each pair, so the marks from the counting stage are gone and
    // must be rebuilt, this time at candidates only.
    std::fill(pairMark_.begin() + (lo - begin_), pairMark_.begin() + (hi - begin_), 0);
    pairMarks(a, b, true);
    for (int c = prefix1_[lo - begin_]; c < prefix1_[hi - begin_]; ++c) {
      const uint32_t p = cand1_[size_t(c)];
      int q = 0;
      // Uses the same tie rule as the tumor branch of countMatePairs, so a base that was left out
      // of the fractions does not enter the LOD.
      const int which = choosePairBase(p, opt_.detect_pon, a, b, &q, nullptr);
      if (!which) continue;
      const Read& from = which == 1 ? a : b;
      if (from.mapq == 0 || !tables_.passesMinBaseQual[q]) continue;
      const char byte = which == 1 ? pairBase1_[p - begin_] : pairBase2_[p - begin_];
      addInitLod(loci_[p - begin_], kBaseIndex[uint8_t(byte)], q);
    }
  }
}

void TNsnv::Engine::selectLodCandidates() {
  for (size_t c = 0; c + 1 < cand1_.size(); ++c) {
    const uint32_t i = cand1_[c] - begin_;
    if (state_[i] != 0) continue;
    LocusRecord& r = loci_[i];
    bool any = false;
    for (int k = 0; k < 4; ++k) {
      if (r.allele_status[k] != 0) continue;
      // One alternate that reaches the threshold keeps the position. The others are closed with
      // status 4 but stay in the record.
      if (r.init_lod[k] >= double(opt_.min_init_tumor_lod) || opt_.out_all_locus)
        any = true;
      else
        r.allele_status[k] = 4;
    }
    if (any)
      cand2_.push_back(cand1_[c]);
    else
      state_[i] = 4;
  }
  cand2_.push_back(end_);
  const uint32_t n = end_ - begin_;
  // These counts index both cand2_ and the pileup lists.
  for (uint32_t i = 0; i < n; ++i) prefix2_[i + 1] = prefix2_[i] + (state_[i] == 0 ? 1 : 0);
}

bool TNsnv::Engine::isNoisyRead(const Read& r) const {
  // Only reads backed by a BAM record carry the XT tag, so other kinds go straight to the length,
  // clipping and mismatch tests.
  if (const BAMRead* br = dynamic_cast<const BAMRead*>(&r)) {
    const uint8_t* xt = bam_aux_find(&br->record, "XT");
    if (xt && bam_aux_to_char(xt) == 'M') return true;
  }
  if (r.len <= 0) return true;
  uint64_t clipped = 0, total = 0;
  for (int32_t i = 0; i < r.ncigar; ++i) {
    const uint32_t op = r.cigar[i] & 0xf, len = r.cigar[i] >> 4;
    // The total takes in every CIGAR operation, deletions and hard clips included, while only soft
    // clips count as clipped: 20S80M gives 0.2.
    total += len;
    if (op == 4) clipped += len;
  }
  if (total != 0 && float(clipped) / float(total) >= opt_.max_read_clip_frac) return true;
  const uint32_t winEnd = refStart_ + uint32_t(ref_.size());
  const char* bases = r.bases();
  int sum = 0;
  AlignmentBlock blk;
  // Uses the full alignment, without the trimming for short inserts, so mismatches beyond the
  // mate's start count as well.
  initAlignmentBlocks(r, blk, r.start, r.end, BLOCK_MATCH);
  while (nextAlignmentBlock(r, blk)) {
    // A block that starts before the loaded reference is left out whole, which keeps p - refStart_
    // from wrapping.
    if (blk.refBegin < refStart_) continue;
    int32_t i = blk.readBegin;
    for (uint32_t p = blk.refBegin; p < blk.refEnd && p < winEnd && i < r.len; ++p, ++i)
      if (bases[i] != ref_[p - refStart_]) sum += r.qual[i];
  }
  return sum > opt_.max_mismatch_qual_sum;
}

void TNsnv::Engine::buildPileups() {
  // Walks all fetched reads, so both mates of an overlapping pair get an element. Reads with
  // mapping quality 0 are kept too, just without kMapqPass.
  for (const Read* rp : fetched_) {
    const Read& r = *rp;
    const uint32_t rb = std::max(r.start, begin_), re = std::min(r.end, end_);
    if (rb >= re || prefix2_[rb - begin_] == prefix2_[re - begin_]) continue;
    const bool tumor = isTumor(r);
    const bool noisy = isNoisyRead(r);
    const bool withMarks = tumor && hasIndel(r);
    // marks_ is shared scratch and may still hold another read's marks, so it is consulted only
    // when withMarks is set.
    if (withMarks) markIndelNeighbourhood(r, &marks_);
    uint32_t common = (tumor ? PileupElement::kTumor : 0u) |
                      ((r.flag & 0x10) ? PileupElement::kReverse : PileupElement::kForward) |
                      (r.mapq > 0 ? PileupElement::kMapqPass : 0u) | (noisy ? 0u : PileupElement::kClean);
    std::vector<std::vector<PileupElement>>& piles = tumor ? tumorPileups_ : normalPileups_;
    const char* bases = r.bases();
    forEachBlock(r, begin_, end_, BLOCK_MATCH | BLOCK_DELETION, [&](const AlignmentBlock& blk) {
      const int c0 = prefix2_[blk.refBegin - begin_], c1 = prefix2_[blk.refEnd - begin_];
      for (int c = c0; c < c1; ++c) {
        const uint32_t p = cand2_[size_t(c)];
        if (blk.kind == BLOCK_DELETION) {
          // A deletion has no base or quality of its own: it gets quality 60, which matches the
          // error of 1e-6, and base 0 as filler. The missing kBase flag tells it apart from a real
          // base 0.
          piles[size_t(c)].push_back({common, 1e-6, &r, 0, 60});
          continue;
        }
        const int32_t i = blk.readBegin + int32_t(p - blk.refBegin);
        if (i >= r.len) break;
        const int base = kBaseIndex[uint8_t(bases[i])];
        if (base > 3) continue;
        const uint8_t q = r.qual[i];
        uint32_t flags = common | PileupElement::kBase | (tables_.passesMinBaseQual[q] ? PileupElement::kQualityPass : 0u);
        if (withMarks && size_t(i) < marks_.size()) {
          if (marks_[size_t(i)] == 2) flags |= PileupElement::kNearDeletion;
          if (marks_[size_t(i)] == 1) flags |= PileupElement::kNearInsertion;
        }
        piles[size_t(c)].push_back({flags, tables_.errorProbability[q], &r, uint8_t(base), q});
      }
    });
  }
}
