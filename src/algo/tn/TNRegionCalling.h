#ifndef DRIVER_ALGO_TN_TNREGIONCALLING_H
#define DRIVER_ALGO_TN_TNREGIONCALLING_H

// TNRegionCalling: the region calling the assembly-based tumour-normal
// callers share (TNhaplotyper, TNhaplotyper2, Ondrisk's small-variant
// engine), from one trimmed active region to the caller's own genotyping:
//
//   events of the trimmed haplotypes        -> VarMap by position
//   read clips of the padded call span      -> clips, mate links
//   selectReads (the caller's rule)         -> pair-HMM matrix (pool chunks)
//   each clip realigned to its best haplotype, well-modelled clips marked
//   haplotype order, area statistics (the caller's), haplotype BAM records
//   genotypeRegion (the caller's), then the area-info line
//
// and, per candidate position during genotyping, siteAlleles: the alleles
// over the position's longest reference and the read-by-allele likelihoods
// (row-major doubles, one row per clip, the reference in column 0).
//
// The working set is kept from region to region so that its buffers are
// reused; it describes the region being called while genotypeRegion runs.
//
// Thread-safety: used by its engine's thread, but for readRegionAhead,
// which any thread may run for a task of its own; the pair-HMM chunks of a
// large region run on the pool, each writing its own rows.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <vector>

#include "algo/assembler/Event.h"
#include "algo/assembler/Haplotype.h"
#include "algo/calling/HapBamWriter.h"
#include "algo/calling/ReadRealignment.h"
#include "algo/calling/RealignedRead.h"
#include "algo/calling/VarMap.h"
#include "algo/pairhmm/PairHMM.h"
#include "algo/tn/TNAssemblyCaller.h"
#include "algo/tn/AreaInfo.h"
#include "algo/tn/SiteReads.h"
#include "algo/tn/TNAnnotators.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/reference/Interval.h"

class Read;
class thread_coop;

class TNRegionCalling {
 public:
  struct Settings {
    const PairHMM* pairHmm = nullptr;
    thread_coop* pool = nullptr;  // the pair-HMM chunks' pool; none: inline
    int tumorIndex = -1;
    int normalIndex = -1;
    int minMapQual = 20;  // of the selected tumour clips
    int minBaseQual = 10;
    bool clipByMinBaseQual = false;
    double maxErrorPerRead = 2.0;
    int64_t chunkCells = 12800;  // phmm_chunk_size
    // Given alleles: only positions the map holds take events, and a
    // haplotype's event that no given allele matches makes no allele (its
    // haplotype then supports nothing at the position).
    bool givenOnly = false;
    // Every clip of kMinSelectedLength read bases or more is selected,
    // whatever its sample, mapping quality or mate.
    bool selectAnyLongClip = false;
    // Haplotype BAM: a read is written realigned only when it is well
    // modelled too; any other as it came, haplotype -1, mapping quality 0.
    bool bamWellModelledOnly = false;
    // How each clip is placed on its best haplotype.
    tn::RealignRules realign{true, true};
    // Decimals of the clip rows' cells in the traces (debug bits 0x10, 0x100).
    int traceDecimals = 6;
  };

  // Clips with fewer read bases take no part in the likelihoods.
  static constexpr int32_t kMinSelectedLength = 30;

  // The settings from a caller's option block with the usual option names
  // (min_map_qual, min_base_qual, clip_by_minbq, max_error_per_read,
  // phmm_chunk_size), its pair-HMM and samples and the run's pool.
  template <class Param>
  static Settings settingsOf(const Param& p, const TNAssemblyCaller& algo, thread_coop* pool) {
    Settings s;
    s.pairHmm = algo.pairHmm();
    s.pool = pool;
    s.tumorIndex = algo.tumorIndex();
    s.normalIndex = algo.normalIndex();
    s.minMapQual = p.min_map_qual;
    s.minBaseQual = p.min_base_qual;
    s.clipByMinBaseQual = p.clip_by_minbq;
    s.maxErrorPerRead = p.max_error_per_read;
    s.chunkCells = p.phmm_chunk_size;
    return s;
  }

  explicit TNRegionCalling(const Settings& settings);
  virtual ~TNRegionCalling();

  // Which clips take part in the likelihoods; by default a normal clip of
  // 30 read bases or more, any other of 30 or more with mapping quality
  // minMapQual whose mate is not on another contig (any clip of 30 or more
  // with selectAnyLongClip). A selected clip gets kClipPassBaseFilter in
  // status; a clip left out gets kLeftOut as the first cell of its row of
  // matrix (haplotypes columns), which the later steps tell apart from the
  // pair-HMM's own NaN. Any thread may call it (readRegionAhead).
  virtual void selectReads(const std::vector<ReadClip>& clips, std::vector<int>& status, double* matrix,
                           size_t haplotypes) const;
  // The first cell of a row the selection left out: NaN with the sign bit set.
  static const double kLeftOut;

  // The alleles of the candidate position pos (entries: its VarMap list,
  // rewritten to the longest reference) into site(), and the read-by-allele
  // likelihoods into alleleLikelihoods(): NaN for a clip without
  // kClipPassBaseFilter, kClipWellModeled and kClipAtSite (a clip reaches pos
  // when the whole read, two bases wider on each side, overlaps the longest
  // reference) or whose row is NaN, else per allele the best cell of the
  // haplotypes carrying it (-infinity for none). Clears the status bits of
  // the previous position. True when some clip reaches pos. The rewritten
  // alternates go to the allele buffer, sized by calcRegion for the call
  // span's positions; a given allele's (index -1) reference points at the
  // region's reference. With bit 0x100 of debugLevel the alleles, their
  // haplotypes and the usable clips' rows are listed ("Events at loc"), and
  // the annotators' traces are switched on.
  bool siteAlleles(uint32_t pos, std::vector<VarEntry>& entries, size_t haplotypes, int debugLevel = 0);

  // What the calling of a trimmed region reads from its task alone: the
  // clips of the padded call span with their mate links and samples, the
  // selection and pair-HMM matrix, the realigned copies, the well-modelled
  // marks and the region's haplotype-BAM records (of bamRecordsOf). An
  // untraced region computes it ahead, on the thread that assembled it
  // (readRegionAhead), so that the pair-HMM of later regions runs on the
  // pool while the engine calls earlier ones; calcRegion takes it over.
  struct RegionReads {
    bool ready = false;
    std::vector<ReadClip> clips;
    std::vector<int> mates;
    std::vector<char> isTumor;
    std::vector<int> status;
    std::vector<double> matrix;
    ReadLikelihoodInputs inputs;
    std::vector<ReadClip> realClips;
    std::vector<std::unique_ptr<RealignedRead>> realigned;
    const HapBamWriter* bamRecordsOf = nullptr;
    HapBamWriter::RegionRecords bamRecords;
  };
  // Fills out for the trimmed region (call span region, reads cut to
  // paddedRegion) unless the region is traced (dbgloc), whose lines belong
  // after the engine's own when it calls the region. Reads only the
  // settings: safe on any thread while the engine runs.
  // bam (may be null) is the writer calcRegion will get; only its settings
  // are read.
  void readRegionAhead(const Interval& region, const Interval& paddedRegion, const Haplotype& refHaplotype,
                       const std::vector<std::unique_ptr<Haplotype>>& haplotypes, const std::list<Read*>& reads,
                       const HapBamWriter* bam, RegionReads& out) const;

  // The reads of the region being called (calcRegion); null between regions.
  const std::list<Read*>* regionReadList() const { return regionReads_; }
  const std::vector<ReadClip>& clips() const { return clips_; }
  const std::vector<ReadClip>& realignedClips() const { return realClips_; }
  const std::vector<int>& clipStatus() const { return clipStatus_; }
  const std::vector<int>& mates() const { return mates_; }
  const std::vector<char>& clipIsTumor() const { return clipIsTumor_; }
  const std::vector<double>& matrix() const { return matrix_; }
  const std::vector<int>& haplotypeOrder() const { return hapOrder_; }
  const tn::SiteAlleles& site() const { return site_; }
  const std::vector<double>& alleleLikelihoods() const { return alleleLikelihoods_; }

 protected:
  // The whole calling of one trimmed region (see above): region is the call
  // span, paddedRegion the span the reads are cut to, piece the active
  // piece it came from (the haplotype BAM's flush front). bam and areaInfo
  // may be null. ahead, when ready, holds the region's reads as
  // readRegionAhead left them (the engine's previous buffers go there).
  void calcRegion(const Interval& piece, const Interval& region, const Interval& paddedRegion,
                  const Haplotype& refHaplotype, const std::vector<std::unique_ptr<Haplotype>>& haplotypes,
                  const std::list<Read*>& reads, VarMap& varMap, HapBamWriter* bam, FILE* areaInfo,
                  RegionReads* ahead = nullptr);

  // The statistics of the area-info line, asked for when there is an
  // area-info file; false: no line for the region. By default both
  // samples' clips (calcAreaInfo).
  virtual bool areaStatistics(size_t haplotypes, tn::AreaInfo& area);
  // The trace lines of a region's clips before the pair-HMM (debug bit
  // 0x20), and of those the selection kept (bit 0x10, which also checks that
  // no clip left out carries kClipPassBaseFilter); on the engine's thread.
  virtual void traceRegionClips(FILE* trace, const RegionReads& reads) const;
  virtual void traceSelectedClips(FILE* trace, const RegionReads& reads, size_t haplotypes) const;
  // The caller's genotyping of the called region; adds its phaser's span to
  // phaseSpan.
  virtual void genotypeRegion(const Interval& region, const Haplotype& refHaplotype,
                              const std::vector<std::unique_ptr<Haplotype>>& haplotypes, int debugLevel,
                              VarMap& varMap, int& phaseSpan) = 0;

  // The site's fields of the annotators' context for the record of
  // alternate calledAlt (0-based) at pos: REF as written, the alleles the
  // annotators see (alts), the clips with their read-by-allele rows (a NaN
  // REF cell for a clip left out), the region's reference window, the
  // samples, the clip status with kClipAnnotate as the mask, and out.
  void setSiteContext(AnnotationContextTNnovo& context, uint32_t pos, const Allele& ref,
                      const std::vector<Allele>& alts, const double* rows, const Haplotype& refHaplotype,
                      size_t calledAlt, tn::SiteAnnotations* out) const;

  bool isTumor(const Read& read) const;
  // Per realigned clip whose status has every bit of need, tumour clips
  // first: "R<i> name\tstart+1\tlength\tCIGAR\tT" (N for the others), then
  // its row of rows (width cells) as "\t%.*f" each, with traceDecimals.
  void printClipRows(FILE* out, int need, const double* rows, size_t width) const;

  Settings settings_;
  // Region calling, reused from region to region.
  std::vector<Event> hapEvents_;
  std::vector<ReadClip> clips_;
  std::vector<ReadClip> realClips_;
  std::vector<std::unique_ptr<RealignedRead>> realigned_;
  HapBamWriter::RegionRecords bamRecords_;
  std::vector<int> clipStatus_;
  std::vector<int> mates_;
  std::vector<char> clipIsTumor_;
  std::vector<double> matrix_;
  std::vector<int> hapOrder_;
  RegionReads own_;  // the buffers of a region read on the engine's thread
  // The region being called (calcRegion); null between regions.
  const Haplotype* refHaplotype_ = nullptr;
  const std::list<Read*>* regionReads_ = nullptr;
  // Per position.
  tn::SiteAlleles site_;
  std::vector<double> alleleLikelihoods_;
  std::vector<char> alleleBuffer_;
  size_t alleleCursor_ = 0;

 private:
  // The clips, matrix and realignment of one region into out (the debug
  // lines of level included).
  void readRegion(const Interval& region, const Interval& paddedRegion, const Haplotype& refHaplotype,
                  const std::vector<std::unique_ptr<Haplotype>>& haplotypes, const std::list<Read*>& reads, int level,
                  const HapBamWriter* bam, RegionReads& out) const;
  // The region's haplotype-BAM records into out.bamRecords.
  void buildBamRecords(const Haplotype& refHaplotype, const std::vector<std::unique_ptr<Haplotype>>& haplotypes,
                       const HapBamWriter& bam, RegionReads& out) const;
  void pairhmm(const Interval& region, const std::vector<std::unique_ptr<Haplotype>>& haplotypes, int debugLevel,
               RegionReads& out) const;
  void realign(const Haplotype& refHaplotype, const std::vector<std::unique_ptr<Haplotype>>& haplotypes,
               RegionReads& out) const;
  void traceRealigned(const std::vector<std::unique_ptr<Haplotype>>& haplotypes) const;
};

#endif  // DRIVER_ALGO_TN_TNREGIONCALLING_H
