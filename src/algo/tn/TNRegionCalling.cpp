/*
 * Takes one assembled region from its reads and haplotypes to genotyped sites. The read half,
 * readRegion(), clips the reads, selects them, scores them against each haplotype, realigns them
 * and marks the well-modelled ones. It is const and writes to a RegionReads, so readRegionAhead()
 * can do this work before calcRegion() is called. calcRegion() swaps those buffers into the
 * members and then handles the haplotype BAM, the area statistics and the genotyping. Throughout,
 * a clip that takes no part has NaN in the first cell of its matrix row.
 */
#include "algo/tn/TNRegionCalling.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "algo/assembler/Cigar.h"
#include "algo/calling/DebugLocations.h"
#include "algo/calling/HapBamWriter.h"
#include "algo/calling/RegionTask.h"
#include "algo/calling/VariantCallAlgo.h"
#include "algo/genotype/Invariant.h"
#include "algo/tn/ClipStatus.h"
#include "algo/tn/TNAnnotators.h"
#include "base/Profile.h"
#include "readdata/bam/ReadGroupInfo.h"
#include "readdata/reads/AlignmentBlock.h"
#include "readdata/reads/Read.h"

using namespace tn;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

TNRegionCalling::TNRegionCalling(const Settings& settings) : settings_(settings) {}

TNRegionCalling::~TNRegionCalling() = default;

// A read without a read group belongs to no sample, so it counts as not tumour.
bool TNRegionCalling::isTumor(const Read& read) const {
  return read.readGroup && read.readGroup->sampleId == settings_.tumorIndex;
}

// Fills the context with borrowed pointers to the alternates, the likelihood rows and this
// object's clips, status words and site. The context must therefore not be used after the next
// site or region has replaced them.
void TNRegionCalling::setSiteContext(AnnotationContextTNnovo& context, uint32_t pos, const Allele& ref,
                                     const std::vector<Allele>& alts, const double* rows,
                                     const Haplotype& refHaplotype, size_t calledAlt,
                                     tn::SiteAnnotations* out) const {
  context.pos = pos;
  context.ref = ref;
  context.alts = &alts;
  context.variantMask = getVariantTypeMask(ref, alts);
  context.readClips = &realClips_;
  context.readLikelihoods = rows;
  // The reference span is half-open: a haplotype starting at 1000 with length 300 gives 1000 to
  // 1300.
  context.refBegin = static_cast<uint32_t>(refHaplotype.loc.start);
  context.refEnd = context.refBegin + static_cast<uint32_t>(refHaplotype.len);
  context.refBases = refHaplotype.bases;
  context.normalSampleIndex = settings_.normalIndex;
  context.tumorSampleIndex = settings_.tumorIndex;
  context.longestRefAllele = &site_.ref;
  context.clipstatus = &clipStatus_;
  context.annotateMask = kClipAnnotate;
  context.calledAlt = static_cast<int>(calledAlt);
  context.out = out;
}

// Test for this mark with std::isnan(), since NaN compares unequal even to itself; the sign makes
// no difference to that test.
const double TNRegionCalling::kLeftOut = -std::numeric_limits<double>::quiet_NaN();

// Sets the pass bit on a selected clip and puts the NaN mark on any other, so each clip gets
// exactly one of the two. Needs at least one haplotype, because otherwise a row has no first cell
// to mark.
void TNRegionCalling::selectReads(const std::vector<ReadClip>& clips, std::vector<int>& status, double* matrix,
                                  size_t haplotypes) const {
  for (size_t z = 0; z < clips.size(); ++z) {
    const ReadClip& c = clips[z];
    const Read& r = *c.read;
    const bool normal = r.readGroup && r.readGroup->sampleId == settings_.normalIndex;
    bool selected = c.eoff - c.soff >= kMinSelectedLength;
    // The length rule holds for all clips, but mapping quality and mate state are not checked for
    // the normal. With minMapQual 20, a long enough tumour clip of quality 10 is left out while
    // the same clip from the normal is kept. A read without a read group is held to the tumour's
    // rules.
    if (selected && !normal && !settings_.selectAnyLongClip)
      selected = r.mapq >= settings_.minMapQual && !(r.status & kReadStatusBadMate);
    if (selected)
      status[z] |= kClipPassBaseFilter;
    else
      matrix[z * haplotypes] = kLeftOut;
  }
}

// Works on the members, so it may run only after calcRegion() has swapped the region's buffers in
// and sorted hapOrder_.
bool TNRegionCalling::areaStatistics(size_t haplotypes, AreaInfo& area) {
  return calcAreaInfo(haplotypes, hapOrder_, matrix_.data(), clipStatus_, clipIsTumor_, true, true, area);
}

void TNRegionCalling::calcRegion(const Interval& piece, const Interval& region, const Interval& paddedRegion,
                                 const Haplotype& refHaplotype,
                                 const std::vector<std::unique_ptr<Haplotype>>& haplotypes,
                                 const std::list<Read*>& reads, VarMap& varMap, HapBamWriter* bam, FILE* areaInfo,
                                 RegionReads* ahead) {
  // Borrowed for the length of this call and cleared at its end; siteAlleles() reads the reference
  // bases through refHaplotype_.
  refHaplotype_ = &refHaplotype;
  regionReads_ = &reads;
  {
    static ProfileCounter* counter = getProfileCounter("build_variants");
    ProfileTimer timer(counter);
    const uint32_t refBegin = static_cast<uint32_t>(refHaplotype.loc.start);
    addCandidateEvents(haplotypes, refHaplotype,
                       {refHaplotype.bases, refBegin, refBegin + static_cast<uint32_t>(refHaplotype.len),
                        kVariantSnp | kVariantIndel, settings_.givenOnly},
                       varMap, hapEvents_);
  }
  const int level = debugLocations().levelFor(region.contig, region.begin, region.end);
  // Reads the region now when nothing was prepared. That includes regions with a debug level,
  // which readRegionAhead() passes over, so their traces are written during this call.
  if (!ahead || !ahead->ready) {
    readRegion(region, paddedRegion, refHaplotype, haplotypes, reads, level, bam, own_);
    ahead = &own_;
  }
  // Records prepared without a writer, or for a different one, are built again. This must precede
  // the swaps, because buildBamRecords() reads the buffers of ahead.
  if (bam && ahead->bamRecordsOf != bam) buildBamRecords(refHaplotype, haplotypes, *bam, *ahead);
  // The engine takes the region's reads over; its previous buffers go back.
  clips_.swap(ahead->clips);
  mates_.swap(ahead->mates);
  clipIsTumor_.swap(ahead->isTumor);
  clipStatus_.swap(ahead->status);
  matrix_.swap(ahead->matrix);
  realClips_.swap(ahead->realClips);
  realigned_.swap(ahead->realigned);
  bamRecords_.swap(ahead->bamRecords);
  // After the swaps ahead holds the previous region's buffers. Clearing both marks keeps a later
  // call from taking them for prepared reads.
  ahead->ready = false;
  ahead->bamRecordsOf = nullptr;
  const size_t rows = clips_.size(), n = haplotypes.size();
  // Haplotype indexes by falling score: scores -3, -1, -2 give the order 1, 2, 0. The haplotypes
  // themselves stay in place, because the matrix columns follow their original order.
  hapOrder_.resize(n);
  for (size_t h = 0; h < n; ++h) hapOrder_[h] = static_cast<int>(h);
  std::sort(hapOrder_.begin(), hapOrder_.end(),
            [&haplotypes](int a, int b) { return haplotypes[a]->score > haplotypes[b]->score; });
  AreaInfo area;
  const bool withArea = areaInfo && areaStatistics(n, area);
  if (bam && rows > 0) {
    static ProfileCounter* counter = getProfileCounter("hap_bam");
    ProfileTimer timer(counter);
    bam->addRegion(piece.begin, bamRecords_);
  }
  bamRecords_.clear();
  if (level & 0x10) traceRealigned(haplotypes);
  // Sized once for all sites of the region, after the candidate events are in varMap.
  // siteAlleles() hands out consecutive slices through alleleCursor_, so the buffer must not be
  // resized while sites are being genotyped.
  alleleBuffer_.assign(tn::alleleBufferSize(varMap, region.begin, region.end), 0);
  alleleCursor_ = 0;
  {
    static ProfileCounter* counter = getProfileCounter("call_region");
    ProfileTimer timer(counter);
    genotypeRegion(region, refHaplotype, haplotypes, level, varMap, area.phaseSpan);
  }
  // The row is written only after genotyping, as genotypeRegion() is handed the area's phaseSpan.
  if (withArea) writeAreaInfo(areaInfo, region, area);
  realigned_.clear();
  refHaplotype_ = nullptr;
  regionReads_ = nullptr;
}

void TNRegionCalling::readRegionAhead(const Interval& region, const Interval& paddedRegion,
                                      const Haplotype& refHaplotype,
                                      const std::vector<std::unique_ptr<Haplotype>>& haplotypes,
                                      const std::list<Read*>& reads, const HapBamWriter* bam,
                                      RegionReads& out) const {
  // Leaves ready unset, and calcRegion() then reads the region itself with the traces on.
  if (debugLocations().levelFor(region.contig, region.begin, region.end) != 0) return;
  readRegion(region, paddedRegion, refHaplotype, haplotypes, reads, 0, bam, out);
  // Set last, when all buffers are filled, because calcRegion() takes them over on this flag
  // alone.
  out.ready = true;
}

void TNRegionCalling::readRegion(const Interval& region, const Interval& paddedRegion, const Haplotype& refHaplotype,
                                 const std::vector<std::unique_ptr<Haplotype>>& haplotypes,
                                 const std::list<Read*>& reads, int level, const HapBamWriter* bam,
                                 RegionReads& out) const {
  // The steps below depend on their order: scoring needs the clips, realignment needs the scores,
  // and the well-modelled test needs both the scores and the realigned clips.
  tn::clipRegionReads(paddedRegion.begin, paddedRegion.end, reads, settings_.clipByMinBaseQual,
                                 settings_.minBaseQual, out.clips, out.mates);
  const size_t rows = out.clips.size(), n = haplotypes.size();
  out.isTumor.assign(rows, 0);
  for (size_t z = 0; z < rows; ++z) out.isTumor[z] = isTumor(*out.clips[z].read);
  if (level & 0x20) traceRegionClips(stderr, out);
  pairhmm(region, haplotypes, level, out);

  // Realignment works on a copy, so that out.clips keeps the clips as they were scored;
  // buildBamRecords() may need both versions.
  out.realClips = out.clips;
  realign(refHaplotype, haplotypes, out);
  for (size_t z = 0; z < rows; ++z) {
    const double* row = out.matrix.data() + z * n;
    // Passes over clips that selectReads() left out. The test for no haplotypes comes first, since
    // row[0] does not exist then.
    if (n == 0 || std::isnan(row[0])) continue;
    // The length judged is that of the clip after realign(), not that of the scored clip.
    const ReadClip& c = out.realClips[z];
    if (tn::wellModeled(row, static_cast<int>(n), c.eoff - c.soff, settings_.maxErrorPerRead))
      out.status[z] |= kClipWellModeled;
  }
  if (bam) buildBamRecords(refHaplotype, haplotypes, *bam, out);
}

void TNRegionCalling::buildBamRecords(const Haplotype& refHaplotype,
                                      const std::vector<std::unique_ptr<Haplotype>>& haplotypes,
                                      const HapBamWriter& bam, RegionReads& out) const {
  static ProfileCounter* counter = getProfileCounter("hap_bam_records");
  ProfileTimer timer(counter);
  out.bamRecords.clear();
  // Noted even when there are no clips, so that calcRegion() sees an empty list as already built
  // for this writer. The status bits must be final by now, since the records may depend on
  // kClipWellModeled.
  out.bamRecordsOf = &bam;
  if (out.clips.empty()) return;
  // Stays empty unless only well-modelled clips are wanted; then it carries the clips as scored
  // and the status bit to test.
  HapRegionReads asCalled;
  if (settings_.bamWellModelledOnly) {
    asCalled.clips = &out.clips;
    asCalled.status = &out.status;
    asCalled.wellModelledBit = kClipWellModeled;
  }
  bam.buildRegion(haplotypes, out.realClips, out.realigned, out.matrix.data(), &refHaplotype, asCalled,
                  out.bamRecords);
}

void TNRegionCalling::pairhmm(const Interval& region, const std::vector<std::unique_ptr<Haplotype>>& haplotypes,
                              int level, RegionReads& out) const {
  const size_t rows = out.clips.size(), n = haplotypes.size();
  out.status.assign(rows, 0);
  // One row per clip and one column per haplotype: with 3 haplotypes, clip 2 against haplotype 1
  // is cell 2 * 3 + 1 = 7.
  out.matrix.assign(rows * n, 0.0);
  // The NaN marks are placed before the matrix goes to fillReadLikelihoods(), and readRegion()
  // looks for them again afterwards. Zeroing the matrix later would lose them.
  if (n > 0) selectReads(out.clips, out.status, out.matrix.data(), n);
  if (level & 0x10) traceSelectedClips(stderr, out, n);
  if (level & 8)
    std::fprintf(stderr, "+%s:%u-%u R%luxH%lu\n", region.contig, region.begin, region.end,
                 static_cast<unsigned long>(rows), static_cast<unsigned long>(n));
  if (rows == 0 || n == 0) return;
  fillReadLikelihoods(*settings_.pairHmm, out.clips, haplotypes, settings_.pool, settings_.chunkCells, level, region,
                      out.inputs, out.matrix.data());
}

void TNRegionCalling::traceRegionClips(FILE* trace, const RegionReads& reads) const {
  printReadClips(trace, reads.clips, settings_.normalIndex);
}

void TNRegionCalling::traceSelectedClips(FILE* trace, const RegionReads& reads, size_t haplotypes) const {
  std::fputs("reads after filtering:\n", trace);
  for (size_t z = 0; z < reads.clips.size(); ++z) {
    // Also checks that the two records of a selection agree: a clip with the NaN mark must not
    // have the pass bit. Without haplotypes no clip is listed.
    if (haplotypes == 0 || std::isnan(reads.matrix[z * haplotypes])) {
      checkInvariant(!(reads.status[z] & kClipPassBaseFilter), "TNRegionCalling.cpp", __func__,
                     "!(clipstatus[ir] & CLIP_PASS_BASE_FILTER)");
      continue;
    }
    printReadClip(trace, static_cast<int>(z), reads.clips[z], settings_.normalIndex);
  }
}

void TNRegionCalling::realign(const Haplotype& refHaplotype, const std::vector<std::unique_ptr<Haplotype>>& haplotypes,
                              RegionReads& out) const {
  static ProfileCounter* counter = getProfileCounter("realign");
  ProfileTimer timer(counter);
  const size_t rows = out.realClips.size(), n = haplotypes.size();
  out.realigned.clear();
  // Clearing before resizing gives each clip a fresh entry, with nothing left from the region that
  // used this buffer before.
  out.realigned.resize(rows);
  for (size_t z = 0; z < rows; ++z)
    out.realigned[z] =
        tn::realignClip(out.realClips[z], out.matrix.data() + z * n, haplotypes, refHaplotype, settings_.realign);
}

void TNRegionCalling::traceRealigned(const std::vector<std::unique_ptr<Haplotype>>& haplotypes) const {
  printRegionHaplotypes(stderr, haplotypes);
  printClipRows(stderr, kClipWellModeled, matrix_.data(), haplotypes.size());
}

// Lists the tumour's clips first, then the others. A clip must have all the bits of need, so one
// of two is not enough. The number printed is the clip's index in the region, which lets listings
// be matched with each other.
void TNRegionCalling::printClipRows(FILE* out, int need, const double* rows, size_t width) const {
  for (int tumor = 1; tumor >= 0; --tumor) {
    for (size_t z = 0; z < realClips_.size(); ++z) {
      if (clipIsTumor_[z] != tumor || (clipStatus_[z] & need) != need) continue;
      tn::printClipLine(out, z, realClips_[z], true, tumor);
      for (size_t a = 0; a < width; ++a) std::fprintf(out, "\t%.*f", settings_.traceDecimals, rows[z * width + a]);
      std::fputc('\n', out);
    }
  }
}

// Builds the alleles of one site into site_, then the read likelihoods per allele from them. The
// result is what siteReadLikelihoods() reports, whether or not the site is listed.
bool TNRegionCalling::siteAlleles(uint32_t pos, std::vector<VarEntry>& entries, size_t haplotypes, int debugLevel) {
  // A given allele's reference is the reference itself, whatever its
  // record's text, as far as the reference haplotype holds it.
  if (refHaplotype_ && pos >= static_cast<uint32_t>(refHaplotype_->loc.start)) {
    // With a haplotype starting at 1000, position 1010 has offset 10, and a reference allele of
    // length 3 is replaced only if the haplotype is at least 13 long. An allele reaching past the
    // end keeps its own bases.
    const size_t offset = pos - static_cast<uint32_t>(refHaplotype_->loc.start);
    for (VarEntry& e : entries)
      if (e.index < 0 && e.alt.length > 0 && e.ref.length >= 0 &&
          offset + static_cast<size_t>(e.ref.length) <= static_cast<size_t>(refHaplotype_->len))
        e.ref.bases = refHaplotype_->bases + offset;
  }
  const size_t used = tn::buildSiteAlleles(entries, static_cast<int>(haplotypes),
                                                      alleleBuffer_.data() + alleleCursor_,
                                                      alleleBuffer_.size() - alleleCursor_, site_,
                                                      settings_.givenOnly);
  // Moves past this site's slice: if the first site used 40 elements, the second one starts at
  // element 40.
  alleleCursor_ += used;
  const bool reached = tn::siteReadLikelihoods(pos, site_, realClips_, matrix_.data(), haplotypes, clipStatus_,
                                               alleleLikelihoods_);
  if (debugLevel & 0x100) {
    // The listing switches on the annotators' traces for the rest of the run.
    tn::setAnnotatorTraces(true);
    // Positions are held 0-based and printed 1-based, so 999 appears as 1000.
    std::fprintf(stderr, "Events at loc %u\n[%.*s*", pos + 1, site_.refLength, site_.ref.bases);
    for (const Allele& a : site_.alts) std::fprintf(stderr, ", %.*s", a.length, a.bases);
    std::fputs("]\n", stderr);
    for (const std::vector<int>& list : site_.haplotypes) {
      for (size_t k = 0; k < list.size(); ++k) std::fprintf(stderr, k ? " %d" : "%d", list[k]);
      std::fputc('\n', stderr);
    }
    std::fputs("org read likelihoods per allele\n", stderr);
    // The rows are one column wider than the number of alternates, because REF comes first.
    printClipRows(stderr, kClipPassBaseFilter | kClipWellModeled | kClipAtSite, alleleLikelihoods_.data(),
                  site_.alts.size() + 1);
  }
  return reached;
}
