#ifndef DRIVER_ALGO_CALLING_VARIANTCALLALGO_H
#define DRIVER_ALGO_CALLING_VARIANTCALLALGO_H

// VariantCallAlgo: the base of every algorithm that writes variant calls as
// VCF or gVCF. It owns what the callers share: the common settings, the
// output header, the output writer, the ordered merge of per-shard temporary
// files, the merge of partial files written by sharded runs, the split of the
// output by sample group and the job statistics.
//
// A subclass constructor:
//   VariantCallAlgo(ctx, argv[0]);   // header: contigs, reference
//   setCommandLine(argc, argv);      // the command-line header line
//   ... parse its options into the fields below (parseEmitMode,
//       parseGQBands, setDbsnp, setGivenAlleles, loadSplitConfig) ...
//   setOutputArguments(positional arguments, merge option given, option rows);
// and implements createEngine with an engine derived from
// VariantCallAlgo::Engine. With the merge option the constructor merges the
// partial files itself (non-traversal mode) and the output is complete when it
// returns.
//
// init() completes the header (samples, filters, FORMAT, gVCF lines),
// builds the annotators of the requested annotations, opens the readers and
// the writer and writes the header; finish() closes the writer, which
// completes the output and its index.
//
// Annotations: the constructor requests the default INFO annotations (AC, AF,
// AN, DP, MLEAC, MLEAF, MQ, MQ0, QD, FS, SOR, BaseQRankSum, ClippingRankSum,
// MQRankSum, ReadPosRankSum, InbreedingCoeff, ExcessHet) of which a general
// annotator builder exists; a subclass passes its `--annotation` values to
// setAnnotations. Engines emit every called site through Engine::annotate.
//
// Thread-safety: after init() the configuration, the header and the readers
// are read-only and read by every engine without locking; the output writer
// is used only by merge() (the Merger thread) and by init()/finish().

#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "readdata/io/ShardPart.h"
#include "algo/VariantOutput.h"
#include "algo/calling/ModelArguments.h"
#include "algo/genotype/GQBands.h"
#include "base/OptionTable.h"
#include "readdata/vcf/GQBlock.h"
#include "readdata/vcf/GVCFWriter.h"
#include "readdata/vcf/GenomeIndex.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"

class Annotator;
class BGZFHandle;
class Read;
class VCFWriter;
struct AlleleCountResult;
struct GenotypeLikelihoods;
struct ReadClip;

// Emit modes of the callers.
enum EmitMode : int {
  kEmitVariant = 0,
  kEmitConfident = 1,
  kEmitAll = 2,
  kEmitGvcf = 3,
};

// Variant types a caller looks for (or-ed).
enum VariantTypeBits : int {
  kVariantSnp = 1,
  kVariantIndel = 2,
  kVariantBreakend = 8,
};

// The kinds of ALT alleles against REF, or-ed over the ALTs of non-zero length
// that differ from REF: 8 a breakend ('.' as first or last character), else 2
// a length change, 1 a single-base change, 4 a same-length multi-base change.
// 0 when no ALT differs from REF. REF A with G and AT gives 3.
int getVariantTypeMask(const Allele& ref, const std::vector<Allele>& alts);

// log10 priors of the alternate allele count 0..N for a total ploidy N, from
// a heterozygosity h: prior[i] = log10(h / i) for i >= 1, prior[0] = log10(1 -
// their sum). Cached per N and kind; one object per engine (not shared).
class AlleleCountPriors {
 public:
  AlleleCountPriors(double snpHeterozygosity, double indelHeterozygosity)
      : heterozygosity_{indelHeterozygosity, snpHeterozygosity} {}

  // The N + 1 priors of the SNP (snp) or indel heterozygosity. When the sum
  // exceeds 1, prints the largest valid heterozygosity to standard error and
  // throws std::runtime_error "Invalid sum of priors".
  const std::vector<double>& get(int totalPloidy, bool snp);

 private:
  double heterozygosity_[2];  // indel, SNP
  std::map<int, std::vector<double>> cache_[2];
};

// What a caller knows of one site, for Engine::annotate. Pointers are
// borrowed for the call; alts and genotypes must be set. A caller's site,
// once genotyped:
//
//   double qual;
//   if (calcSiteQual(alts, genotypes, qual, emitMode_, isSnp, callConf_, emitConf_) != 0) {
//     VariantSite site;
//     site.pos = p;
//     site.ref = Allele{refBases_ + (p - refBegin_), refLength};
//     site.alts = &alts;            // as calcSiteQual left them
//     site.genotypes = &genotypes;
//     site.qual = qual;
//     site.readClips = &clips;      // and/or readList, as the caller has them
//     site.readLikelihoods = table.data();
//     annotate(site);               // writes the record and clears record_
//   }
struct VariantSite {
  uint32_t pos = 0;  // 0-based
  Allele ref;
  // ALT alleles; one of length 0 is dropped: it keeps its index in the
  // likelihoods but is written nowhere (as calcSiteQual leaves them).
  const std::vector<Allele>* alts = nullptr;
  // One per output sample; an empty likelihood list is no call. annotate()
  // empties the list of a sample whose likelihoods carry no information.
  std::vector<GenotypeLikelihoods>* genotypes = nullptr;
  double qual = std::numeric_limits<double>::quiet_NaN();  // NaN: missing
  // Reads, any of them null: the pileup reads sorted by start, and/or the
  // region's clips with their read-by-allele log10 likelihoods (one row per
  // clip, one column per allele, REF first; NaN REF for a clip that does not
  // span the site).
  const std::list<Read*>* readList = nullptr;
  const std::vector<ReadClip>* readClips = nullptr;
  const double* readLikelihoods = nullptr;
  // Per clip, the index of the assembled haplotype its read was realigned
  // to (-1 for none); null when the caller does not realign. Entropy is
  // computed from it.
  const int* clipHaplotypes = nullptr;
  const void* algoState = nullptr;  // handed to the annotators unchanged
  // INFO BNDHAP (one value per written ALT), or null for none.
  const std::string* breakendHaplotypes = nullptr;
};

class VariantCallAlgo : public Algo {
 public:
  class Engine;
  class Result;

  // Builds the contig and reference header lines from the context's
  // reference and takes the inputs' samples as output samples.
  VariantCallAlgo(AlgoContext* ctx, const std::string& name);
  ~VariantCallAlgo() override;

  void init() override;
  void finish() override;
  void merge(const Shard& shard, std::unique_ptr<Algo::Result> result) override;
  void report(JobLog& log) override;

  // The "##KelmaronCommandLine.NAME" line for the algorithm's segment
  // (argv[0] is the name), before any rewriting of the arguments.
  void setCommandLine(int argc, char** argv);
  void addCommandLineHeader(const std::string& commandLine);

  // Applies the segment's "--model PATH" (or "--model=PATH"): reads the model
  // file, checks its "algo_name" against the algorithm, writes a non-empty
  // "model_ID" as "##KelmaronModelID=ID" and splices the blank-separated
  // options of "algo_param" in place of every model option, so that option
  // parsing sees them as typed. Call after setCommandLine and before parsing.
  // A model file is outside input: its options must be rows of options that
  // do not touch files (OptionDef::touchesFiles), each with its value; a
  // positional word, an unknown option or another "--model" is refused.
  // Errors are std::invalid_argument naming the algorithm. Without a model
  // option nothing changes.
  void loadModel(int* argc, char*** argv, const OptionTable& options);
  // The callers' input check: "NAME: Missing reference and bam input" when
  // both are missing, else the one missing, reads or reference looked at
  // first as the caller words it.
  void requireReferenceAndReads(const AlgoContext* ctx, bool readsFirst) const;
  void checkModelParams(const OptionTable& table);

  // The positional arguments after option parsing. Without merge: exactly one,
  // the output. With merge: the output then the partial files, which are
  // merged at once; only in non-traversal mode. Errors are
  // std::invalid_argument "NAME: missing output file", "NAME: extra argument
  // after output", "NAME: --merge must not have input reference or bam
  // files", "NAME: no partial files for merge". options are the algorithm's
  // option rows, by which the partial files' command lines are read.
  void setOutputArguments(int count, char** args, bool merge, const OptionTable& options);

  // Merges partial files of sharded runs into the output (gVCF blocks at
  // their edges joined), split when groups are configured, once they are
  // known to be the parts of one job (mergeVariantPartials).
  void mergePartialFiles(int count, char** paths, const OptionTable& options);
  // Declares the output, its split group files and their indexes
  // (OutputFiles); inputs (dbSNP, partial files) are registered before.
  void declareOutputs();
  // A sharded run's part records where the job ran and the inputs it reads
  // (MergeParts.h), by the command line setCommandLine saw and the
  // algorithm's option rows, so that a merge knows the parts of one job
  // run from any folder, whatever paths named the inputs. Nothing for
  // another run. setOutputArguments calls it.
  void recordJob(const OptionTable& options);

  // Reads a split configuration file (group name TAB sample TAB sample...;
  // a line starting with a tab continues the previous group; "#" comments).
  // std::invalid_argument on an unreadable file or a missing group name.
  void loadSplitConfig(const std::string& path);

  // "variant", "confident", "all" and (allowGvcf) "gvcf", any case; -1 for
  // anything else.
  static int parseEmitMode(const char* text, bool allowGvcf);
  // The same names as option choices (rows with ignoreCase()): every mode,
  // or all but gVCF.
  static const OptionChoice kEmitModes[];
  static const OptionChoice kEmitModesNoGvcf[];

  // Chooses the output samples (comma-separated input sample names, each at
  // most once). std::invalid_argument naming the sample otherwise.
  void selectSamples(const std::string& list);
  // The same for a list of names, reporting every bad name on standard error
  // ("NAME: sample name S is already specified", "... is not in input") before
  // failing with std::invalid_argument "NAME: invalid sample list".
  void selectSampleList(const std::vector<std::string>& names);

  // Requests or withdraws an annotation ID. False (nothing changed) when no
  // builder of the INFO (FORMAT) registry serves this algorithm.
  bool addInfoAnnotation(const std::string& id);
  bool addFormatAnnotation(const std::string& id);
  bool removeInfoAnnotation(const std::string& id);
  bool removeFormatAnnotation(const std::string& id);
  // Applies a user's annotation list, item by item: "none" withdraws
  // everything, "!ID" withdraws ID, anything else requests it (INFO tried
  // before FORMAT); empty items are skipped. Each ID no builder serves is
  // printed as "NAME: unknown annotation ID" to standard error, and then
  // std::invalid_argument "NAME: unknown annotations" is thrown.
  void setAnnotations(const std::vector<std::string>& items);
  const std::set<std::string>& infoAnnotations() const { return infoAnnotations_; }
  const std::set<std::string>& formatAnnotations() const { return formatAnnotations_; }
  // Built by initAnnotators, in the registration order of their builders.
  const std::vector<std::unique_ptr<Annotator>>& annotators() const { return annotators_; }

  void setDbsnp(const std::string& path) { dbsnpPath_ = path; }
  // Opens the VCF of alleles to genotype (checked against the reference),
  // warns of the records it leaves out and finds givenMostAlts(); onRecord
  // sees each record that counts inside the run's intervals
  // (warnUnusableGivenRecords).
  void setGivenAlleles(const std::string& path,
                       const std::function<void(const std::vector<std::string>& columns)>& onRecord = nullptr);
  // The most ALT alleles the given records put at one site inside the
  // run's intervals (GivenRecordScan::mostAlts); 0 without given alleles.
  int32_t givenMostAlts() const { return givenMostAlts_; }

  VCFHeader& header() { return header_; }
  const VCFHeader& header() const { return header_; }
  const std::vector<std::string>& outputSamples() const { return outputSamples_; }
  const std::vector<int>& outputToInput() const { return outputToInput_; }
  const std::vector<int>& inputToOutput() const { return inputToOutput_; }
  const std::vector<int>& gqBands() const { return gqBands_; }
  const std::string& outputPath() const { return outputPath_; }
  int emitMode() const { return emitMode_; }
  int variantTypes() const { return variantTypes_; }
  bool gvcf() const { return emitMode_ == kEmitGvcf; }
  double callConf() const { return callConf_; }
  double emitConf() const { return emitConf_; }
  const SplitGroups& splitGroups() const { return splitGroups_; }
  VCFCache* dbsnp() const { return dbsnp_.get(); }
  VCFCache* givenAlleles() const { return given_.get(); }
  VCFWriter* writer() const { return writer_.get(); }

 protected:
  // Builds one annotator per builder chosen for the requested IDs (gVCF
  // flavour in gVCF mode) and lets each add its header lines; called by
  // init() before the writer is made.
  virtual void initAnnotators();
  // Opens a VCF reader and checks its contigs against the reference; a
  // refusal advises as for a file of the use.
  std::unique_ptr<VCFCache> openVcf(const std::string& path, VcfUse use = VcfUse::kKnownSites) const;
  // openVcf of a known-sites file (dbSNP, panel of normals): one that names
  // none of the reference's contigs is refused first (checkKnownSitesNames).
  std::unique_ptr<VCFCache> openKnownSitesVcf(const std::string& path) const;
  // Creates the output writer for the header as it stands (gVCF flavour in
  // gVCF mode, split by the configured groups) and writes the header.
  void openOutputWriter();
  // Withdraws every default INFO annotation (the somatic callers' records
  // have no use for them).
  void removeDefaultInfoAnnotations();
  // The output columns in order, each an output name and its input sample
  // index (-1 for none); the header's sample list gets the names.
  void setOutputColumns(const std::vector<std::pair<std::string, int>>& columns);

  // Option handlers of the callers' --annotation and --sample: the value's
  // comma-separated items appended to the lists below, in order, empty
  // items kept (every occurrence of the option counts).
  void addAnnotationItems(const char* text);
  void addSampleItems(const char* text);

  std::vector<std::string> annotationItems_;
  std::vector<std::string> sampleItems_;
  VCFHeader header_;
  // The model file of "--model", its ID and spliced options, and the
  // rewritten arguments (pointing into the caller's and into model_.params).
  ModelArguments model_;
  std::vector<char*> modelArgs_;
  std::vector<std::string> outputSamples_;
  std::vector<int> outputToInput_;  // input sample of each output sample
  std::vector<int> inputToOutput_;  // output column of each input sample, -1 when dropped
  std::vector<std::string> inputSamples_;
  double callConf_ = 30.0;
  double emitConf_ = 30.0;
  int emitMode_ = kEmitVariant;
  int variantTypes_ = kVariantSnp | kVariantIndel;
  std::vector<int> gqBands_;  // empty: the default bands
  std::vector<std::string> inputFiles_;  // partial files of a merge, for the job log
  std::string outputPath_;
  std::string dbsnpPath_;
  std::string commandLine_;  // the segment's, as setCommandLine saw it (algoCommandLine)
  SplitGroups splitGroups_;
  std::unique_ptr<VCFCache> dbsnp_;
  std::unique_ptr<VCFCache> given_;
  int32_t givenMostAlts_ = 0;
  std::unique_ptr<VCFWriter> writer_;
  // Priors of the allele-count models (used by the calling engines).
  double snpHeterozygosity_ = 0.001;
  double indelHeterozygosity_ = 0.000125;
  std::set<std::string> infoAnnotations_;
  std::set<std::string> formatAnnotations_;
  std::vector<std::unique_ptr<Annotator>> annotators_;
};

// The per-worker engine: writes one shard's records into a temporary file of
// its own (indexed as it goes), keeps the gVCF reference-confidence bands and
// hands a Result to merge() at the end of the shard.
//
// A subclass emits records in position order through emitRecord (or
// writeRecord for records outside the band logic) and, in gVCF mode,
// reference stretches through addRefConfidence.
//
// Band state: current_ covers positions [start, end) of one GQ band; start >
// end means the last written record covers positions up to start. first_ is
// the shard's first block, held back (not written) so that the merge can join
// it with the previous shard's last block; its start is kNoPosition until
// known.
//
// Used by one Walker thread only; reads the algorithm's configuration.
class VariantCallAlgo::Engine : public Algo::Engine {
 public:
  static constexpr uint32_t kNoPosition = 0xffffffffu;

  Engine(AlgoContext* ctx, VariantCallAlgo* algo);
  ~Engine() override;

  // Opens the shard's temporary file and resets the band state.
  void beginShard() override;
  // Settles the band state, closes the temporary file; never null.
  std::unique_ptr<Algo::Result> finish() override;

  // Writes one record line to the temporary file and indexes it.
  // std::runtime_error "NAME: failed to write to temp file" on a write error.
  virtual void writeRecord(VCFRecord& record);

  // Adds reference-confidence positions [a, b): bases, depths and rows of
  // c + 1 log10 genotype likelihoods per position (c >= 1). Positions
  // already covered are skipped. Returns b, or the current block's start when
  // nothing was taken.
  uint32_t addRefConfidence(uint32_t a, uint32_t b, const char* bases, const int* depths, const double* likelihoods,
                            int c);
  // Closes the current block: the shard's first block is held back, later
  // ones are written as band lines through writeBandLine.
  void flushGQBlock();
  // Writes the band line [line, line + length) of [begin, end) with
  // writeLine; a subclass holding records back holds band lines among them.
  virtual void writeBandLine(const char* line, size_t length, uint32_t begin, uint32_t end);
  // Writes band's line through writeBandLine.
  void writeBand(const BandSpan& band);

  // Writes a called record with the band bookkeeping around it: the open
  // block is closed first, and later reference stretches start after the
  // record. The record is cleared afterwards.
  void emitRecord(VCFRecord& record);

  // The site quality of a candidate site from its samples' genotype
  // likelihoods (allele-count model: diploid when every sample with
  // likelihoods is diploid). Returns the number of ALTs kept (> 0: emit a
  // variant record), -1 (emit a non-variant record) or 0 (emit nothing), and
  // sets qual (phred) unless no sample has likelihoods (then 0).
  //
  // An ALT is kept when its own phred quality exceeds emitConf. Outside gVCF
  // mode (mode != kEmitGvcf) and without given alleles, every ALT not kept is
  // dropped (length set to 0). With ALTs kept, qual is the confidence that
  // some ALT is present, and the site is emitted unless qual is below both
  // thresholds (always in mode kEmitAll). With none kept, qual is that same
  // confidence when given alleles are genotyped, else the confidence that the
  // site is not variant; only modes confident and all then emit a non-variant
  // record (see the .cpp for the exact table). snp chooses the SNP or the
  // indel heterozygosity for the priors.
  int calcSiteQual(std::vector<Allele>& alts, const std::vector<GenotypeLikelihoods>& genotypes, double& qual,
                   int mode, bool snp, double callConf, double emitConf);
  // The allele-count model's result of the last calcSiteQual.
  const AlleleCountResult& alleleCountResult() const { return *alleleCounts_; }

  // Completes, annotates, filters and emits one called site: builds its
  // AnnotationContext; under the profiling counter "annotate" writes the
  // site fields (CHROM, POS, REF, kept ALTs, QUAL, SVTYPE for breakends) and
  // per sample GT, PL, GQ, AD, DP, then runs every annotator; adds FILTER
  // LowQual when qual is below the call confidence (never for a missing
  // qual); takes ID and INFO DB from the first dbSNP record of dbsnpEvents_
  // at the site with the same REF and one of its ALTs (records before the
  // site are consumed: their entries become null); then emitRecord. The
  // context sees the allele-count result of the last calcSiteQual.
  void annotate(const VariantSite& site);

  const GQBlock& currentBlock() const { return current_; }
  const GQBlock& firstBlock() const { return first_; }
  // The open shard's part of the output.
  const ShardPart* part() const { return part_.get(); }

 protected:
  // The shard's contig and end of its work interval.
  const char* shardContig() const;
  bool shardEndsInterval() const;
  // Writes one record line of [begin, end) and indexes it (nothing without
  // a shard writer).
  void writeLine(const char* line, size_t length, uint32_t begin, uint32_t end);
  // writeLine's throw, out of line so that a line written costs no more.
  [[noreturn]] __attribute__((noinline)) void failedWrite();

  VariantCallAlgo* vc_;
  const VCFHeader& header_;
  const std::vector<std::string>& outputSamples_;
  const std::vector<int>& outputToInput_;
  const std::vector<int>& inputToOutput_;
  GQBandTable gqBandTable_;
  std::string outputPath_;
  double callConf_, emitConf_;
  int emitMode_;
  int variantTypes_;
  double snpHeterozygosity_, indelHeterozygosity_;
  AlleleCountPriors priors_;
  std::unique_ptr<AlleleCountResult> alleleCounts_;
  const std::vector<std::unique_ptr<Annotator>>& annotators_;

  std::unique_ptr<ShardPart> part_;
  std::unique_ptr<VCFWriter> shardWriter_;
  std::unique_ptr<VCFCache> dbsnp_;
  std::unique_ptr<VCFCache> given_;
  // dbSNP records of the current window, in position order, filled by the
  // subclass; annotate() nulls the entries it has passed.
  std::vector<const VCFCache::Event*> dbsnpEvents_;
  // The subclass's reference window: bases of [refBegin_, refEnd_).
  uint32_t refBegin_ = 0;
  uint32_t refEnd_ = 0;
  const char* refBases_ = nullptr;
  // The record a subclass fills and emits.
  VCFRecord record_;
  std::vector<char> bandLine_;  // band line text; only grows
  BGZFHandle* shardBgzf_ = nullptr;  // the shard writer's output when it is one
  const char* shardContigName_ = nullptr;  // shardContig(), for band lines
  const std::string* bandSample_ = nullptr;  // the band lines' sample
  size_t shardContigLength_ = 0;  // strlen(shardContig()), for band lines
  std::vector<double> plGaps_;  // addRefConfidence's scratch
  std::vector<int> gqScratch_;  // addRefConfidence's GQs of the call; only grows
  std::vector<int> bandPL_;     // addRefConfidence's smallest PLs of the band; only grows

  GQBlock current_;
  GQBlock first_;
};

// One shard's output: its part of the output, its contig index and the two
// border blocks.
class VariantCallAlgo::Result : public Algo::Result, public GVCFWriter::Result {
 public:
  // 1024 plus 16 bytes per position of each border block, plus the part's
  // bytes in memory.
  uint64_t size() const override;

  std::unique_ptr<ShardPart> part;
};

#endif
