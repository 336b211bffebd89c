#ifndef DRIVER_ALGO_SV_TNSV_H
#define DRIVER_ALGO_SV_TNSV_H

// "TNsv": collects the evidence that structural variants are later called
// from, in two sorted, indexed VCF-like files.
//
// - The SV data file: one line per soft-clip breakpoint consensus of the
//   tumour sample, at the first reference base right of the junction:
//     chr1 1001 * * * * * end=1002;rct=5;type=L;ref=ACGT..;alt=TTGA..;tmapq=300;rd=40
//   "type" L: the clipped bases lie left of the junction; R: right of it.
//   "ref" is the anchored side, "alt" the clipped side, both in reference
//   direction; rct the supporting tumour reads, tmapq their mapping-quality
//   sum, rd the tumour reads covering POS.
// - The SV mate file: one line per discordant read or read with an unmapped
//   mate, of either sample, placed at the mate's position:
//     chr2 5001 readname * * 97 * AR=0;TN=1;OR=1;aprrname=chr1;aprpos=999;aprmapq=60;aprend=1150
//   AR 0 outside the insert-size range (or mates on two contigs), 1 both
//   reads on one strand, 2 mate unmapped; TN 1 for a tumour read; OR 1 for a
//   forward read; aprpos/aprend the read's own 0-based span.
//
// Each engine writes one shard's lines into two temporary files; merge feeds
// them, in shard order, to two VcfSorters that write the files at finish.
// Their headers say which kind each file is and record the command line, so
// that a merge of the parts of a sharded job can check them
// (EvidenceParts.h).
// Registered hidden; the tumour-normal caller builds one from a filled
// parameter block.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/Algo.h"
#include "base/OptionTable.h"

class ShardPart;
class VcfSorter;

class TNsv : public Algo {
 public:
  // Every numeric parameter of evidence collection and of the detector.
  struct OncoSVAlgoParam {
    int32_t max_locus_gap = 0;
    int32_t min_read_support = 3;
    int32_t max_seq_padding = 150;
    int32_t min_mut_len = 10;
    int32_t init_min_read_support = 1;
    int32_t gaptolinit = 20;
    int32_t MinSVSize = 150;
    int32_t MaxSVSize = 1000000;
    int32_t MinMutLen = 40;
    int32_t MinReadSupport = 8;
    int32_t InitMinMutLen = 70;
    int32_t InitMinReadSupport = 5;
    int32_t minMatchLen = 40;
    int32_t minReadPairSupport = 10;
    int32_t isize_margin = 500;
    int32_t min_maq_sv = 6;
    int32_t syn_mode = 0;
    int32_t min_isize = -500;
    int32_t max_isize = 1000;
    int32_t pairend_mode = 1;
    int32_t detector_min_read_support = -1000;
    bool min_map_qual_given = false;
    bool max_sv_size_given = false;
    bool min_sv_size_given = false;
    // The insertion score's distance term applies its ramp to the signed
    // negation of each distance instead of the unsigned one (which always
    // gives the full term); for comparing the two forms.
    bool pair_distance_signed = false;
    uint32_t read_flag_drop = kDefaultDropMask;
    uint32_t read_flag_locked = kLockedDropMask;
    std::string read_flag_mask;
    std::string sv_type;
  };

  // Unmapped, failing quality checks, duplicate, mapping quality 255; only
  // the duplicate bit can be changed by read_flag_mask.
  static constexpr uint32_t kDefaultDropMask = 263684;
  static constexpr uint32_t kLockedDropMask = 262660;

  class Engine;
  class Result;

  TNsv(AlgoContext* ctx, int argc, char** argv);
  // For a caller that fills the block itself: the masks are reset to their
  // defaults before read_flag_mask applies, then the inputs are validated.
  TNsv(AlgoContext* ctx, const std::string& name, const OncoSVAlgoParam& param, const std::string& normalSample,
       const std::string& tumourSample, const std::string& output, const std::string& dataPath,
       const std::string& matePath);
  ~TNsv() override;

  void init() override;
  void merge(const Shard& shard, std::unique_ptr<Algo::Result> result) override;
  void finish() override;
  std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx, int index) override;

  const OncoSVAlgoParam& param() const { return param_; }
  const std::string& dataPath() const { return dataPath_; }
  const std::string& matePath() const { return matePath_; }
  int tumourSampleId() const { return tumourId_; }
  int normalSampleId() const { return normalId_; }
  // The command line the files' headers record (quotedCommandLine), for a
  // caller that builds the collector itself; the standalone algorithm
  // records its own.
  void setCommandLine(const std::string& quoted) { commandLine_ = quoted; }
  // Further header lines (key and value) of the files, after the command
  // line: the caller's record of what its job read.
  void addHeaderMeta(const std::vector<std::pair<std::string, std::string>>& lines) {
    meta_.insert(meta_.end(), lines.begin(), lines.end());
  }

  static const OptionDef kOptions[];
  // The two sorters' chunks (AlgoBuilder.h).
  static size_t openFilesAtOnce(const AlgoContext& ctx, const OptionTable& options);

 private:
  void takeOutputs(const std::vector<std::string>& outputs);
  void validate();
  void mergeFile(ShardPart* part, VcfSorter* sorter);
  // A temporary evidence file in the run's temporary directory, named
  // after name, its index files registered with it.
  std::string evidenceTemporary(const std::string& name) const;

  OncoSVAlgoParam param_;
  std::string tumourSample_;
  std::string normalSample_;
  int tumourId_ = -1;
  int normalId_ = -1;
  std::string output_;
  std::string matePath_;
  std::string dataPath_;
  std::unique_ptr<VcfSorter> dataSorter_;
  std::unique_ptr<VcfSorter> mateSorter_;
  std::string bamTmpOutput_;  // accepted without effect
  std::string commandLine_;
  std::vector<std::pair<std::string, std::string>> meta_;
};

#endif
