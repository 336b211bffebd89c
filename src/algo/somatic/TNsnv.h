#ifndef DRIVER_ALGO_SOMATIC_TNSNV_H
#define DRIVER_ALGO_SOMATIC_TNSNV_H

// TNsnv: the pileup caller of somatic single-base substitutions in a tumour
// sample against an optional matched normal.
//
// Per step an engine narrows the positions down in three stages:
//   1. per-base counts of both samples, coverage tracks, and the positions
//      where some alternate base reaches min_tumor_allele_frac;
//   2. an initial tumour LOD per open alternate base; positions where one
//      reaches min_init_tumor_lod go on;
//   3. a tumour and a normal pileup per remaining position, on which the
//      somatic test (evaluateLoci) decides and writes at most one call.
// Mates whose reads overlap count once per position.
//
// Outputs (slots): 0 call statistics, 1 VCF, 2..6 coverage wiggles (standard,
// Q20, power, tumour depth, normal depth). Engines write per-shard temporary
// files that merge() appends in shard order; "--merge" joins partial outputs
// of earlier runs (VCF, or call-statistics text with --merge_txt).
//
// Thread-safety: everything the constructor fills (options, tables, models)
// is read by every engine without locks; merge runs on the merge thread.

#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "readdata/io/ShardPart.h"
#include "algo/Algo.h"
#include "base/OptionTable.h"
#include "algo/somatic/DiploidModels.h"
#include "algo/tn/PowerTables.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"
#include "readdata/vcf/VCFWriter.h"

class ByteDigest;
class Read;
struct PartRun;

// Rejection reasons of a candidate allele, in the order they are listed.
enum TNsnvFailure : uint32_t {
  kFailFstarTumorLod = 0x1,
  kFailNearbyGapEvents = 0x2,
  kFailPossibleContamination = 0x4,
  kFailGermlineRisk = 0x8,
  kFailNormalLod = 0x10,
  kFailAltAlleleInNormal = 0x20,
  kFailClusteredReadPosition = 0x40,
  kFailStrandArtifact = 0x80,
  kFailPoorMappingMapq0 = 0x100,
  kFailPoorMappingAltMapq = 0x200,
  kFailSeenInPon = 0x400,
  kFailTriallelicSite = 0x800,
};
constexpr int kTNsnvFailureCount = 12;
extern const char* const kTNsnvFailureNames[kTNsnvFailureCount];
extern const char* const kTNsnvFailureDescriptions[kTNsnvFailureCount];

// Site flags of a position.
constexpr uint8_t kSiteDbsnp = 0x1;
constexpr uint8_t kSiteCosmic = 0x2;
constexpr uint8_t kSitePon = 0x4;
constexpr uint8_t kSiteCovered = 0x8;
constexpr uint8_t kSiteTouched = 0x10;

// One read's base (or deletion) at a candidate position.
struct PileupElement {
  enum : uint32_t {
    kTumor = 0x1,
    kForward = 0x2,
    kReverse = 0x4,
    kKept = 0x8,
    kQualityPass = 0x10,
    kMapqPass = 0x20,
    kClean = 0x40,
    kBase = 0x80,
    kNearDeletion = 0x100,
    kNearInsertion = 0x200,
  };
  uint32_t flags;
  double error_probability;
  const Read* read;
  uint8_t base_index;
  uint8_t quality;
};

// Masks of the pileup selections.
constexpr uint32_t kSelKeptBase = 0x88;
constexpr uint32_t kSelQualityFiltered = 0x98;
constexpr uint32_t kSelFinal = 0xb8;
constexpr uint32_t kSelT2 = 0xf8;
constexpr uint32_t kSelForward = 0xf2;
constexpr uint32_t kSelReverse = 0xf4;

class TNsnv final : public Algo {
 public:
  class Engine;
  class Result;
  struct LocusRecord;
  struct AlleleCandidate;
  struct LocusCall;

  struct Options {
    bool detect_pon = false;
    bool out_only_pass = false;
    bool count_normal_mapq0 = true;
    bool out_all_locus = false;
    bool out_all_allele = false;
    bool verbose_wiggle_file = false;
    uint8_t max_alt_mapq = 20;
    int min_base_qual = 5;
    int min_alt_read_qual = 13;
    float min_tumor_allele_frac = 0.005f;
    float min_init_tumor_lod = 4.0f;
    float contamination_frac = 0.02f;
    float min_cell_mutation_frac = 0.0f;
    int max_mismatch_qual_sum = 100;
    int max_indel = 3;
    float min_tumor_lod = 6.3f;
    float min_normal_allele_frac = 0.0f;
    float min_dbsnp_normal_lod = 5.5f;
    double min_normal_lod = double(2.2f);
    double min_pir_median = 10;
    double min_pir_mad = 3;
    float max_read_clip_frac = 0.3f;
    float max_mapq0_frac = 0.5f;
    float min_strand_bias_lod = 2.0f;
    float min_strand_bias_power = 0.9f;
    double error_rate = double(0.001f);
    double power_allele_frac = double(0.3f);
    int max_normal_alt_cnt = 2;
    double max_normal_alt_frac = 0.03;
    int max_normal_alt_qsum = 20;
    int power_table_depth = 1024;
    uint32_t read_flag_mask = 0x40704;
    uint32_t read_flag_locked = 0x40204;
    double null_allele_frac = 0;  // max(min_cell_mutation_frac, contamination_frac)
    bool more_info_in_vcf = false;
  };

  enum Slot { kCallStats = 0, kVcf = 1, kStdCov, kQ20Cov, kPower, kTumorDepth, kNormalDepth, kSlots };

  TNsnv(AlgoContext* ctx, int argc, char** argv);
  ~TNsnv() override;

  void init() override;
  void finish() override;
  void merge(const Shard& shard, std::unique_ptr<Algo::Result> result) override;
  std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx, int index) override;
  void report(JobLog& log) override;

  const Options& options() const { return opt_; }
  const BaseTables& tables() const { return *tables_; }
  const std::string& tumorSample() const { return tumorName_; }
  const std::string& normalSample() const { return normalName_; }
  bool hasNormal() const { return !normalName_.empty(); }
  int tumorIndex() const { return tumorIndex_; }
  int normalIndex() const { return normalIndex_; }
  const VCFHeader& header() const { return header_; }
  const std::vector<std::string>& samples() const { return header_.samples(); }
  const TumorPowerTable& tumorPower() const { return tumorPower_; }
  const DetectionPowerTable& strandPower() const { return strandPower_; }
  const NormalPowerTable& normalPower() const { return normalPower_; }
  const NormalPowerTable& dbsnpNormalPower() const { return dbsnpNormalPower_; }
  const VarAlleleDiploidModelWithCache& diploidModel() const { return diploidModel_; }
  const VarAlleleDiploidModelWithCache& nullModel() const { return nullModel_; }
  const std::string& outputPath(int slot) const { return paths_[size_t(slot)]; }

  // The option rows, in usage order.
  static const OptionDef kOptions[];

  // The VCF header lines of the caller (samples included): the writer's
  // header, exposed for tests of the record writer.
  void buildVcfHeader();

 private:
  void parseOptions(int argc, char** argv, bool* merge, std::vector<std::string>* positional);
  void resolveSamples();
  void addCommandLineHeader(int argc, char** argv);
  void mergePartialFiles(const std::vector<std::string>& paths);
  // The merge of call statistics (--merge_txt): the parts, their lines in
  // the order given, each job whole and the reads of an input over a
  // stretch once.
  void mergeCallStats(const std::vector<std::string>& parts);

  Options opt_;
  std::unique_ptr<BaseTables> tables_;
  std::string tumorName_, normalName_;
  int tumorIndex_ = -1, normalIndex_ = -1;
  std::string dbsnpPath_;
  std::vector<std::string> cosmicPaths_, ponPaths_;
  std::unique_ptr<VCFCache> dbsnp_;
  std::vector<std::unique_ptr<VCFCache>> cosmic_, pon_;
  std::vector<std::string> paths_;
  std::vector<FILE*> streams_;
  VCFHeader header_;
  std::unique_ptr<VCFWriter> writer_;
  int mergeType_ = 0;
  bool mergeRun_ = false;
  // The record a sharded run's call statistics end with, and the digest
  // of what they hold before it; null in other runs.
  std::unique_ptr<PartRun> partRun_;
  std::unique_ptr<ByteDigest> callStatsDigest_;
  // Option values before set-up reads them.
  bool merge_ = false;
  float minNormalLod_ = 2.2f;
  float powerAlleleFrac_ = 0.3f;
  struct SlotPaths {
    std::string callStats, stdCov, q20Cov, power, tumorDepth, normalDepth;
  } slotPaths_;
  // Wiggle runs across shards: a shard continuing the previous shard's run
  // gets no new block line.
  std::string wiggleContig_;
  uint32_t wiggleNext_ = 0;
  bool wiggleFirst_ = true;
  TumorPowerTable tumorPower_;
  DetectionPowerTable strandPower_;
  NormalPowerTable normalPower_, dbsnpNormalPower_;
  VarAlleleDiploidModelWithCache diploidModel_, nullModel_;

  friend class Engine;
};

class TNsnv::Result final : public Algo::Result, public VCFWriter::Result {
 public:
  uint64_t size() const override;

  std::vector<std::unique_ptr<ShardPart>> parts;  // per output slot; null for an output not written
  std::vector<int64_t> temp_bytes;  // bytes each text part holds
  std::string wiggle_contig;
  uint32_t wiggle_start = 0;
  std::string wiggle_next_contig;
  uint32_t wiggle_next = 0;
  bool wiggle_empty = true;
};

// The per-position records of a step.
struct TNsnv::LocusRecord {
  uint32_t position = 0;
  int debug_level = 0;
  char ref_allele = 'N';
  uint64_t tumor_base_count[4] = {};
  const char* dbsnp_id = nullptr;
  const VCFCache::Event* pon_record = nullptr;
  uint32_t t_del_count = 0, t_ins_count = 0;
  uint64_t normal_depth = 0;
  uint64_t tumor_depth = 0;
  uint64_t t_q20_count = 0, n_q20_count = 0;
  double alt_fraction[4] = {};
  double init_lod[4] = {};
  int allele_status[4] = {};
  uint8_t flags = 0;
};

struct TNsnv::AlleleCandidate {
  uint32_t status = 0;
  uint32_t failure_flags = 0;
  double tumor_f = 0, init_t_lod = 0, t_lod_fstar = 0, tumor_lod_margin = 0, contaminant_lod = 0;
  uint64_t tumor_dp = 0;
  uint64_t t_alt_count = 0, t_ref_count = 0, t_alt_sum = 0, t_ref_sum = 0;
  double tumor_alt_fpir_median = -1, tumor_alt_fpir_mad = -1, tumor_alt_rpir_median = -1, tumor_alt_rpir_mad = -1;
  uint8_t t_ref_max_mapq = 0, t_alt_max_mapq = 0;
  char alt_allele = 'N';
  double forward_f = 0, t_lod_fstar_forward = 0, reverse_f = 0, t_lod_fstar_reverse = 0;
  double power_to_detect_positive_strand_artifact = 0, power_to_detect_negative_strand_artifact = 0;
  uint64_t strand_bias_counts[4] = {};
  uint64_t n_alt_count = 0, n_ref_count = 0, n_alt_sum = 0, n_ref_sum = 0;
  double normal_f = 0, init_n_lod = 0, normal_lod_margin = 0;
  uint64_t normal_best_gt = 0;
};

struct TNsnv::LocusCall : TNsnv::LocusRecord {
  AlleleCandidate candidates[4];
  uint64_t tumor_pileup_size = 0, normal_pileup_size = 0;
  uint64_t tumor_kept_base_count = 0, normal_kept_base_count = 0;
  uint64_t tumor_filtered_count = 0, normal_filtered_count = 0;
  uint64_t tumor_mapq0_count = 0, normal_mapq0_count = 0;
  uint64_t tumor_noisy_count = 0, normal_noisy_count = 0;
  uint64_t total_reads = 0, map_Q0_reads = 0;
  uint32_t tumor_good_base_count[4] = {};
  uint32_t normal_base_count[4] = {}, normal_qual_sum[4] = {};
  double tumor_power = 0, normal_power = 0, normal_power_nsp = 0, normal_power_wsp = 0, power = 0;
};

// The debug level of [begin, end) of contig under the dbgloc environment
// variable (0 when no listed region overlaps it).
int debugLevelForRegion(const char* contig, uint32_t begin, uint32_t end);

// The reference window of a read narrowed to its aligned span, without the
// part of a short fragment's read that runs past the other mate. begin >= end
// afterwards when nothing is left.
void clipAlignedWindow(const Read& read, uint32_t* begin, uint32_t* end);
// One mark per read position: 1 within five bases of an insertion, 2 of a
// deletion (the first indel to reach a position decides), else 0.
void markIndelNeighbourhood(const Read& read, std::vector<uint8_t>* marks);
// Reference positions of the read's deletions (after clipAlignedWindow).
void collectDeletedPositions(const Read& read, std::vector<uint32_t>* positions);
// Names of the reasons set in flags, in bit order, joined by sep.
std::string failureReasonText(uint32_t flags, const char* sep);

class TNsnv::Engine final : public Algo::Engine {
 public:
  Engine(AlgoContext* ctx, TNsnv* algo);
  ~Engine() override;

  void beginShard() override;
  void process(uint32_t begin, uint32_t end) override;
  std::unique_ptr<Algo::Result> finish() override;

  bool isNoisyRead(const Read& read) const;

  // Writers: the call-statistics line (then the VCF record), one value per
  // open wiggle. Public for tests, which drive them with made-up records.
  void writeCall(uint32_t position, const LocusCall& call, const AlleleCandidate& candidate);
  void writeCallStats(FILE* out, uint32_t position, const LocusCall& call,
                      const AlleleCandidate& candidate) const;
  void writeCoverage(const LocusRecord& locus);
  // The VCF line of a call (what writeCall writes), for tests.
  void formatVcfRecord(uint32_t position, const LocusCall& call, const AlleleCandidate& candidate,
                       VCFRecord* record) const;
  // The per-allele filters, the choice of the reported allele and its
  // writing, for one evaluated position.
  void applyFiltersAndWrite(uint32_t position, LocusCall& call);
  // The somatic test of one position from its pileups (reordered and
  // marked in place), then its filters and writing.
  void evaluateLocus(const LocusRecord& locus, std::vector<PileupElement>& tumor,
                     std::vector<PileupElement>& normal);
  // The rejection reasons of one evaluated allele.
  void applyFilters(const LocusCall& c, AlleleCandidate& a) const;
  // The last position evaluateLocus decided, with its alleles.
  const LocusCall& lastCall() const { return *lastCall_; }
  // For tests: write into these streams instead of shard temporary files.
  void setTestStreams(const char* contig, FILE* callStats, FILE* const* wiggles);
  // For tests: the reference bases from start, as a step would load them.
  void setTestReference(uint32_t start, const std::string& bases);

  struct Counters;

 private:
  bool isTumor(const Read& read) const;
  void countBase(bool tumor, const Read& read, int base, int q, LocusRecord& r) const;
  void countSingleReads();
  void countMatePairs();
  void selectAlleleCandidates();
  void accumulateInitialLod();
  void accumulateMatePairLod();
  void selectLodCandidates();
  void buildPileups();
  void evaluateLoci();
  void evaluateAllele(int ref, int k, LocusCall& c, std::vector<PileupElement>& tumor,
                      std::vector<PileupElement>& normal);
  void fillPowers(LocusCall& c) const;
  void resolveMates(std::vector<PileupElement>& pileup, bool tumor);
  void addInitLod(LocusRecord& r, int base, int q);
  void pairMarks(const Read& a, const Read& b, bool candidatesOnly);
  int choosePairBase(uint32_t p, bool nonRefWins, const Read& a, const Read& b, int* q, const Read** from) const;
  char refAt(uint32_t pos) const;
  double wigglePower(const LocusRecord& r) const;
  void closeStreams();

  TNsnv* tn_;
  const TNsnv::Options& opt_;
  const BaseTables& tables_;
  std::unique_ptr<VCFCache> dbsnp_;
  std::vector<std::unique_ptr<VCFCache>> cosmic_, pon_;
  std::vector<std::unique_ptr<ShardPart>> parts_;
  std::vector<FILE*> streams_;
  std::unique_ptr<VCFWriter> writer_;
  bool testStreams_ = false;
  std::string contig_;
  // Wiggle run of the shard.
  uint32_t wiggleStart_ = 0, wiggleNext_ = 0;
  bool wiggleFirst_ = true;
  uint32_t rangeEnd_ = 0, shardEnd_ = 0;

  // The step.
  uint32_t begin_ = 0, end_ = 0;
  uint32_t refStart_ = 0;
  std::vector<char> ref_;
  std::vector<const VCFCache::Event*> dbsnpEvents_, cosmicEvents_, ponEvents_;
  std::vector<LocusRecord> loci_;
  std::vector<uint32_t> state_;
  std::vector<int> prefix1_, prefix2_;
  std::vector<uint32_t> cand1_, cand2_;
  std::vector<std::vector<PileupElement>> tumorPileups_, normalPileups_;
  std::vector<Read*> fetched_;
  std::list<Read*> singles_, pairs_;
  // Per-position scratch of a mate pair (step length).
  std::vector<uint8_t> pairMark_;
  std::vector<char> pairBase1_, pairBase2_;
  std::vector<uint8_t> pairQual1_, pairQual2_;
  std::vector<uint32_t> deleted_;
  std::vector<uint8_t> marks_;
  std::vector<uint64_t> forwardOffsets_, reverseOffsets_;
  uint8_t currentRef_ = 0;
  std::unique_ptr<LocusCall> lastCall_;
  std::unordered_map<std::string_view, size_t> mateIndex_;  // read name -> pileup index
  VCFRecord record_;
};

#endif
