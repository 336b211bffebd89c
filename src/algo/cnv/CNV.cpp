/*
 * Counts reads per target and sample, then writes a coverage table, builds a panel of normals or
 * calls the copy-number segments of one sample. The constructor checks the options and declares
 * the outputs; init settles the targets (the rows) and the samples (the columns). Each engine
 * collects the counts of a shard, merge adds them to one matrix, and finish hands that matrix to
 * the panel or the calling flow. A row number is a position in targetList_, and contigTargets_
 * carries the same numbers, so the two must stay in step.
 */
#include "algo/cnv/CNV.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cmath>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoTasks.h"
#include "algo/cnv/CnvDebug.h"
#include "algo/cnv/Segments.h"
#include "base/ErrorFormat.h"
#include "base/ResourceFailure.h"
#include "base/RunCost.h"
#include "base/OptionParse.h"
#include "base/OptionTable.h"
#include "base/OutputFiles.h"
#include "base/Profile.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/reads/FlagFilter.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reference/FAHandle.h"

namespace {

// The refusal of a target without a name: the fixed text, then the first
// data line of path that names none and what a name is.
std::string unnamedTargetError(const std::string& path) {
  // This text stands without the search below: if the file cannot be opened, or no line lacks a
  // name, it is returned as it is.
  std::string text = "Target name cannot be empty in the input bed file. Exiting. " + path;
  FILE* in = std::fopen(path.c_str(), "r");
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t n;
  // Skipped lines are counted too, so the number is the line's true place in the file, starting at
  // 1.
  for (long number = 1; in && (n = getline(&line, &capacity, in)) > 0; ++number) {
    std::string l(line, size_t(n));
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    if (l.empty() || l[0] == '#' || l[0] == '@' || l.compare(0, 5, "track") == 0 || l.compare(0, 7, "browser") == 0)
      continue;
    std::vector<std::string> fields;
    size_t from = 0;
    for (size_t tab; (tab = l.find('\t', from)) != std::string::npos; from = tab + 1) fields.push_back(l.substr(from, tab - from));
    fields.push_back(l.substr(from));
    // A target is named only by a fourth field that is not empty: a line of chr1, 100 and 200 has
    // three fields and is the one reported.
    if (fields.size() >= 4 && !fields[3].empty()) continue;
    const std::string contig = fields[0], begin = fields.size() > 1 ? fields[1] : "0",
                      end = fields.size() > 2 ? fields[2] : "1";
    text += " line " + std::to_string(number) + " has no name: CNV needs a unique name for each target, in the "
            "fourth column of its line (contig, start, end, name), e.g. " + contig + "<TAB>" + begin + "<TAB>" + end +
            "<TAB>target_" + std::to_string(number);
    break;
  }
  // getline allocates and grows the buffer, so one free after the loop is enough; it is still
  // null, which free accepts, when the file never opened.
  std::free(line);
  if (in) std::fclose(in);
  return text;
}


const char kUsage[] =
    "Usage for %s: Two algo modes: \n  1. Create Panel of Normal:\n      driver -r reference.fasta -i BAM_file1 "
    "[-i BAM_file2] [driver_options] \\\n         --algo %s [algo_options] --target target.bed \\\n         "
    "--create_pon output_PoN.h5\n  2. Call Copy Number Variant:\n      driver -r reference.fasta -i BAM_file1 "
    "[-i BAM_file2] [driver_options] \\\n         --algo %s [algo_options] --target target.bed \\\n         "
    "--pon input_pon.h5 output_vcall\n";

// The files of a panel dump, after its prefix.
const char* const kDumpSuffixes[] = {"_inverse.txt",      "_reduced_counts.txt",    "_reduced_counts_inverse.txt",
                                     "_singular.txt",     "_targetVar.txt",         "_targetFactor.txt",
                                     "_logNormTargetList.txt", "_rawTargetList.txt", "_targetList.txt"};

// Unmapped reads and reads failing quality checks are always dropped.
constexpr uint32_t kLockedFlags = 0x204;

// How far a step may end before the next target and still read reads.
constexpr int32_t kMaxGapToTarget = 1000;

// The whole formatted text, however long the names in it.
std::string wholeText(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats twice: the first vsnprintf only measures, the second fills a string of that size. The
// argument list is copied beforehand because the first call uses it up. The extra byte in the
// second call is for the terminator, which lands on the string's own. A formatting error gives an
// empty string.
std::string wholeText(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  std::string out(n > 0 ? size_t(n) : 0, '\0');
  if (n > 0) std::vsnprintf(&out[0], size_t(n) + 1, fmt, again);
  va_end(again);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------

class CNV::Result final : public Algo::Result {
 public:
  // Only rows that a read hits get an entry, so a shard takes memory for its covered targets and
  // not for the whole list.
  std::map<int32_t, std::vector<int32_t>> counts;  // row -> count per sample
};

// Counts the reads of one worker. The cursor keeps the scan of a contig's
// targets linear over a shard: targets that end before the current read are
// passed once.
class CNV::Engine final : public Algo::Engine {
 public:
  Engine(AlgoContext* ctx, CNV* cnv) : Algo::Engine(ctx, cnv), cnv_(cnv) {
    // Read group -> sample column, resolved once: both come from the merged
    // header the sample list was taken from.
    if (ctx->reads && !cnv->noAlignmentInput_) {
      const MergedBamHeader& header = ctx->reads->header();
      for (const ReadGroupInfo& rg : header.readGroups) {
        if (rg.index < 0) continue;
        // The table is indexed by read group and its gaps hold -1, which columnOf refuses: indices
        // 0 and 3 make four entries, with 1 and 2 left at -1.
        if (columnOfReadGroup_.size() <= size_t(rg.index)) columnOfReadGroup_.resize(rg.index + 1, -1);
        if (rg.sample) {
          auto it = cnv->sampleIndex_.find(rg.sample);
          if (it != cnv->sampleIndex_.end()) columnOfReadGroup_[rg.index] = it->second;
        }
      }
    }
  }

  // The cursor only moves forward within a contig, so a new shard must not inherit it. Clearing
  // the contig name makes the next process call look up the targets again.
  void beginShard() override {
    Algo::Engine::beginShard();
    result_ = std::make_unique<Result>();
    cursor_ = 0;
    contig_.clear();
    targets_ = nullptr;
  }

  void process(uint32_t begin, uint32_t end) override;

  std::unique_ptr<Algo::Result> finish() override {
    // A call without beginShard, or a second call, yields an empty result instead of null, so
    // merge can always read it.
    if (!result_) result_ = std::make_unique<Result>();
    return std::move(result_);
  }

 private:
  // A read without a read group, or whose group has no sample column, throws here instead of being
  // silently left out of the counts.
  int32_t columnOf(const Read& read) const {
    const int32_t rg = read.readGroup ? read.readGroup->index : -1;
    if (rg < 0 || size_t(rg) >= columnOfReadGroup_.size() || columnOfReadGroup_[rg] < 0) {
      throw std::runtime_error(std::string("CNV: internal error: read ") + (read.name ? read.name : "") +
                               " belongs to no sample of the header");
    }
    return columnOfReadGroup_[rg];
  }

  CNV* cnv_;
  std::unique_ptr<Result> result_;
  std::vector<int32_t> columnOfReadGroup_;
  std::string contig_;
  const ContigTargets* targets_ = nullptr;
  uint32_t cursor_ = 0;
  std::vector<Read*> reads_;
};

// Counts the reads that start in [b, e) against the targets they overlap; a read over two targets
// counts once in each. It leaves early, before fetching reads, when the contig has no target or
// the next one is far away. The results stay in this engine until merge.
void CNV::Engine::process(uint32_t b, uint32_t e) {
  // Reads that start before this step were counted in theirs: the cache may
  // let go of everything that ends before the next step.
  spanBegin_ = e;
  // A run with a coverage table and no reads ends here, so its results are empty and merge leaves
  // the table as it was read.
  if (cnv_->noAlignmentInput_ || !ctx_->contig || !ctx_->reads) return;
  uint32_t f;
  {
    static ProfileCounter* counter = getProfileCounter("fetch_ref");
    ProfileTimer timer(counter);
    // Only the contig's end matters here, so no bases are read.
    f = std::min<uint32_t>(e, ctx_->contig->length);
    if (f <= b) return;
    // Steps on the same contig share the target list and the cursor; only a change of contig pays
    // for the lookup.
    if (contig_ != ctx_->contig->name) {
      contig_ = ctx_->contig->name;
      targets_ = cnv_->contigTargets(contig_);
      cursor_ = 0;
    }
  }
  if (!targets_ || targets_->entries.empty()) return;
  const std::vector<IntervalList::Entry>& t = targets_->entries;
  const uint32_t last = uint32_t(t.size() - 1);
  {
    static ProfileCounter* counter = getProfileCounter("initial_location");
    ProfileTimer timer(counter);
    while (cursor_ <= last && t[cursor_].end <= b) ++cursor_;
    // When every target ends at or before b, the cursor is held on the last one so that t[cursor_]
    // below stays within the vector.
    if (cursor_ > last) cursor_ = last;
  }
  // The unsigned difference is read as signed, so a target that begins before f gives a negative
  // gap and the step goes on. With f = 5000, a next target at 6000 still has its reads fetched and
  // one at 6001 does not.
  if (int32_t(t[cursor_].begin - f) > kMaxGapToTarget) return;
  reads_.clear();
  {
    static ProfileCounter* counter = getProfileCounter("fetch_reads");
    ProfileTimer timer(counter);
    ctx_->reads->getReads(b, f, cnv_->readFlagMask_, reads_);
  }
  static ProfileCounter* counter = getProfileCounter("find_interval");
  ProfileTimer timer(counter);
  const size_t samples = cnv_->sampleCount_;
  for (const Read* r : reads_) {
    // A read whose start equals its end would pass the overlap test below when it lies inside a
    // target, so it is dropped first.
    if (r->len == 0 || r->start == r->end) continue;
    const int32_t column = columnOf(*r);
    if (r->start < b) continue;  // counted in the step that holds its start
    for (uint32_t i = cursor_; i <= last; ++i) {
      const IntervalList::Entry& target = t[i];
      // Both ranges are half-open: target [100, 200) takes a read at [150, 250) but not one at
      // [200, 300).
      if (target.begin < r->end && target.end > r->start) {
        std::vector<int32_t>& row = result_->counts[targets_->rows[i]];
        // The row gets a zero for every sample at its first hit, as merge walks the columns by
        // index.
        if (row.empty()) row.assign(samples, 0);
        ++row[column];
      } else if (target.begin >= r->end) {
        // Targets are ordered by begin, which both ways of filling contigTargets_ ensure, so no
        // later target can overlap this read either.
        break;
      }
      // Moves the cursor past a target that ends before this read starts, but never beyond the
      // last. Since it does not move back, this relies on the reads coming in order of their
      // starts.
      if (i == cursor_ && target.end < r->start && cursor_ < last) ++cursor_;
    }
  }
}

// ---------------------------------------------------------------------------

const OptionChoice kUndoSplits[] = {{"prune", 0}, {"sdundo", 1}, {nullptr, 0}};

using CnvRow = OptionRows<CNV>;
// Each row ties an option to a member, with its limits and default. A row can limit only its own
// value; rules that join two options, such as nmin against kmax, are checked in the constructor
// after parsing.
const OptionDef CNV::kOptions[] = {
    CnvRow::text<&CNV::targetPath_>("target", "Target file (Required)").input(),
    CnvRow::number<&CNV::targetPadding_>("target_padding", "Target padding. Default 250 bps").atLeast(0).byDefault("250"),
    CnvRow::number<&CNV::targetMinSplit_>(
        "target_min_split", "Target minimum split size. Default 500 bps. Set to -1 to disable merge and split.")
        .atLeast(-1)
        .byDefault("500"),
    CnvRow::flag<&CNV::createPon_>("create_pon", "Create Panel of Normals from input BAMs"),
    CnvRow::flag<&CNV::coverageOnly_>("create_coverage",
                                      "Create only the target coverage file (reads per target) at the output path"),
    CnvRow::text<&CNV::coveragePath_>("coverage", "Path to target coverage file.").input(),
    CnvRow::text<&CNV::ponPath_>("pon", "Panel of Normals file").input(),
    CnvRow::number<&CNV::minMedianTargetPercentile_>("min_median_target_percentile").range(0.0, 100.0).byDefault("25"),
    CnvRow::number<&CNV::maxZeroSamplePercentile_>("max_zero_sample_percentile").range(0.0, 100.0).byDefault("2"),
    CnvRow::number<&CNV::maxZeroTargetPercentile_>("max_zero_target_percentile").range(0.0, 100.0).byDefault("5"),
    CnvRow::number<&CNV::outlierMedianSamplePercentile_>("outlier_median_sample_percentile")
        .range(0.0, 50.0)
        .byDefault("2.5"),
    CnvRow::number<&CNV::truncatePercentile_>("truncate_percentile").range(0.0, 49.0).byDefault("0.1"),
    // 0 or less (the default -1): the panel build chooses; a count above the
    // panel's rank keeps them all.
    CnvRow::number<&CNV::numEigenSamples_>("num_eigen_samples").byDefault("-1"),
    CnvRow::flag<&CNV::noQc_>("no_qc"),
    // The significance level of a split, a probability that neither 0 nor 1
    // can be (no split, or every split, significant). The memory of the
    // permutation tests' stopping boundary grows with the square of nperm *
    // alpha (checked below), its search with the cube: at 0.5 and the default
    // nperm it alone takes minutes.
    CnvRow::number<&CNV::alpha_>("alpha").above(0.0).below(1.0).byDefault("0.01"),
    CnvRow::number<&CNV::nperm_>("nperm").atLeast(100).byDefault("10000"),
    CnvRow::number<&CNV::minTargetPerSegment_>("min_target_per_segment").range(2, 5).byDefault("2"),
    // Arc lengths; nmin must exceed 4 * kmax (checked below), so both fit 32 bits.
    CnvRow::number<&CNV::kmax_>("kmax").range(1, INT32_MAX / 4).byDefault("25"),
    CnvRow::number<&CNV::nmin_>("nmin").atLeast(1).byDefault("200"),
    // The share of the largest successive differences left out of the noise
    // level on each side: 0 leaves none out, 0.5 would leave nothing.
    CnvRow::number<&CNV::trim_>("trim").atLeast(0.0).below(0.5).byDefault("0.025"),
    CnvRow::choice<&CNV::undoSplits_>("undo_splits", kUndoSplits)
        .invalidText("{owner}: undoSplits option can only be 'prune' or 'sdundo'."),
    // How much the residual sum of squares may grow, as a share of itself,
    // when neighbours are merged: no share below 0.
    CnvRow::number<&CNV::undoPrune_>("undo_prune").atLeast(0.0).byDefault("0.05"),
    CnvRow::number<&CNV::undoSD_>("undo_SD").atLeast(1).byDefault("3"),
    // The neutral pool takes the segments below this log2 level, losses of
    // any depth among them: any level. At 0 or below the neutral segments
    // leave the pool, whose spread then sets the calling threshold (an empty
    // pool calls every segment neutral).
    CnvRow::number<&CNV::outlierCutoff_>("outlier_cutoff").byDefault("0.1"),
    // A multiple of the pool's standard deviation: 0 or less empties the pool.
    CnvRow::number<&CNV::neutralThreshold_>("neutral_threshold").above(0.0).byDefault("2"),
    CnvRow::flag<&CNV::dumpPon_>("dump_pon"),
    // Any level: 0 none; not 0 the details and debug files; 2 and 3 more lines.
    CnvRow::number<&cnvDebugLevel>("debug"),
    CnvRow::converted<readFlagMaskOption, &CNV::readFlagMask_>("read_flag_mask").value(kLockedFlags),
    endOfOptions("{owner}: invalid option", kOptionSentences),
};

// Reads the options, refuses combinations that make no run and declares the files to be written.
// There are three modes: a panel (createPon_), a coverage table alone (coverageOnly_) or, with
// neither, calling against the panel at ponPath_. Help mode prints the usage and returns before
// anything is parsed. The target file is loaded here, but its intervals are prepared later, in
// setUp.
CNV::CNV(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
  OptionTable table(kOptions);
  if (helpMode()) {
    printUsage(kUsage, table);
    return;
  }
  const std::string& algo = name();
  const std::vector<std::string> outputs = table.parse(algo, argc, argv, this);
  if (!targetPath_.empty()) {
    auto list = std::make_unique<IntervalList>();
    if (!list->load(targetPath_.c_str())) throw std::invalid_argument(algo + ": cannot load the target file " + targetPath_);
    targetIntervals_ = std::move(list);
  }
  // The comparison is strict: the defaults pass with 200 against 100, while nmin 200 with kmax 50
  // is refused.
  if (nmin_ <= 4 * kmax_) throw std::invalid_argument(algo + ": nmin should be larger than 4 * kmax.");
  // Only a run that calls a sample segments it and builds the permutation
  // stopping boundary: a panel or a coverage table takes neither its memory
  // nor its time.
  const bool segments = !createPon_ && !coverageOnly_;
  // With the defaults, 10000 * 0.01 = 100, so the boundary has 101 rows.
  const double boundaryRows = std::floor(nperm_ * alpha_) + 1;
  if (segments)
    priceMemory("stopping boundary", cbs::stoppingBoundaryBytes(nperm_, alpha_),
                "--nperm " + std::to_string(nperm_) + " with --alpha " + formatOptionNumber(alpha_) +
                    " makes a permutation stopping boundary of " + formatOptionNumber(boundaryRows) + " rows",
                "lower --nperm or --alpha");
  // A boundary that fits may still take hours to build (its time grows with
  // the cube of its rows): the run goes on, but the user hears it first.
  if (segments && boundaryRows > cbs::kSlowStoppingBoundaryRows) {
    std::fprintf(stderr,
                 "%s: Warning: --nperm %d with --alpha %s makes a permutation stopping boundary of %s rows, which "
                 "takes some %s to build before the first sample is segmented (2001 rows take about half a minute, "
                 "and the time grows with the cube of the rows); lower --nperm or --alpha for a quicker run.\n",
                 algo.c_str(), int(nperm_), formatOptionNumber(alpha_).c_str(), formatOptionNumber(boundaryRows).c_str(),
                 cbs::describeBoundaryTime(boundaryRows).c_str());
  }
  // -1 switches merging and splitting off, 0 to 9 are refused, and 10 is the smallest split size
  // accepted.
  if (targetMinSplit_ != -1 && targetMinSplit_ < 10)
    throw std::invalid_argument(algo + ": Split size is too small to be feasible for CNV.");
  // The targets come from the coverage table, else from the panel, else from the target file. A
  // target file beside either of the others is refused, and so is a run with none of the three.
  if (!coveragePath_.empty() && targetIntervals_)
    throw std::invalid_argument(algo + ": No need to specify --target when coverage file is specified.");
  if (coveragePath_.empty() && !ponPath_.empty() && targetIntervals_)
    throw std::invalid_argument(algo + ": No need to specify --target when Panel of Normal (PoN) file is specified.");
  if (coveragePath_.empty() && ponPath_.empty() && !targetIntervals_)
    throw std::invalid_argument(algo + ": missing target file.");
  if (outputs.empty()) throw std::invalid_argument(algo + ": missing output file");
  if (outputs.size() > 1) throw std::invalid_argument(algo + ": extra argument after output");
  outputPath_ = outputs[0];
  if (!ctx->reference) throw std::invalid_argument(algo + ": missing reference");
  noAlignmentInput_ = ctx->reads == nullptr;
  if (createPon_ && !ponPath_.empty())
    throw std::invalid_argument(algo + ": You should not define input Panel of Normals(PoN) file to create PoN.");
  // Both would be written at the output path.
  if (createPon_ && coverageOnly_)
    throw std::invalid_argument(algo + ": --create_pon and --create_coverage both write the output path; give one.");
  if (!createPon_ && !coverageOnly_ && ponPath_.empty()) {
    throw std::invalid_argument(algo +
                                ": You need to define the file of Panel of Normals to run CNV, or use --create_pon "
                                "option to create Panel of Normals.");
  }
  // Outside coverage mode the table is written beside the main output: tumor.seg gets
  // tumor.seg.targetWeights.
  coverageOutputPath_ = coverageOnly_ ? outputPath_ : outputPath_ + ".targetWeights";
  if (noAlignmentInput_ && coveragePath_.empty()) {
    throw std::invalid_argument(algo +
                                ": You need to specify either the input BAM file(s) or input target weight file "
                                "(use --coverage algo option).");
  }
  if (cnvDebugLevel != 0) printParameters(stderr);

  OutputFiles& files = OutputFiles::run();
  // Every file the run writes is named after the output.
  std::vector<std::string> written{coverageOutputPath_};
  if (!coverageOnly_) written.push_back(outputPath_);
  if (!createPon_ && !coverageOnly_) written.push_back(outputPath_ + ".tn.tsv");
  if (cnvDebugLevel != 0 && targetIntervals_) written.push_back(outputPath_ + ".processed.bed");
  if (dumpPon_ && !ponPath_.empty()) {
    for (const char* suffix : kDumpSuffixes) written.push_back(outputPath_ + ".pon" + suffix);
  }
  if (cnvDebugLevel != 0 && createPon_) {
    // The quality-control round and the final panel write the same kinds of debug files, kept
    // apart by the prefix. These names must match what createPanel passes to dump and
    // writeOutputs.
    for (const std::string& prefix : {outputPath_ + ".QC", outputPath_}) {
      for (const char* suffix : kDumpSuffixes) written.push_back(prefix + suffix);
      for (const char* suffix : {".tn.tsv", ".betaHats.txt", ".preTangent.txt"}) written.push_back(prefix + suffix);
    }
    written.push_back(outputPath_ + ".QC.logNorm.txt");
    written.push_back(outputPath_ + ".QC.norm.txt");
  }
  if (cnvDebugLevel != 0 && !createPon_ && !coverageOnly_) {
    // The first suffix has no dot because callSample appends it that way: for the output tumor.seg
    // the file is tumor.segfnt.txt.
    for (const char* suffix : {"fnt.txt", ".betaHats.txt", ".preTangent.txt"}) written.push_back(outputPath_ + suffix);
  }
  refuseDashNamingFiles(outputPath_, written, createPon_ ? "pon.h5" : coverageOnly_ ? "counts.tsv" : "tumor.seg");
  for (const std::string& path : written) files.declare(algo, path);
  if (createPon_)
    files.requireFile(algo, outputPath_, "a panel of normals is an HDF5 file, which is written where it seeks to",
                      "pon.h5");
}

CNV::~CNV() = default;



void CNV::printParameters(FILE* out) const {
  std::fprintf(out, "cmdline = %s.\n", ctx_->commandLine.c_str());
  std::fprintf(out, "target = %s.\n", targetPath_.c_str());
  std::fprintf(out, "padding = %d.\n", targetPadding_);
  std::fprintf(out, "split size = %d.\n", targetMinSplit_);
  std::fprintf(out, "createPON = %s.\n", createPon_ ? "True" : "False");
  std::fprintf(out, "pon = %s.\n", ponPath_.c_str());
  std::fprintf(out, "minTargetMedianPercentile = %g.\n", minMedianTargetPercentile_);
  std::fprintf(out, "max_zero_percentile_by_sample = %g.\n", maxZeroSamplePercentile_);
  std::fprintf(out, "max_Zero_percentile_by_target = %g.\n", maxZeroTargetPercentile_);
  std::fprintf(out, "outlier_sample_median_percentile = %g.\n", outlierMedianSamplePercentile_);
  std::fprintf(out, "truncate_percentile = %g.\n", truncatePercentile_);
  std::fprintf(out, "numEigenSamples = %d.\n", numEigenSamples_);
  std::fprintf(out, "output file = %s.\n", outputPath_.c_str());
  std::fprintf(out, "targetWeights = %s.\n", coverageOutputPath_.c_str());
}

// Returns null for a contig without targets. Engines keep the pointer across steps, which works
// because contigTargets_ is filled during init and not changed while reads are counted.
const CNV::ContigTargets* CNV::contigTargets(const std::string& contig) const {
  auto it = contigTargets_.find(contig);
  return it == contigTargets_.end() ? nullptr : &it->second;
}

void CNV::init() {
  Algo::init();
  // Everything below checks the run's inputs before any counting starts:
  // its refusals are set-up errors like the driver's own and end the run
  // with status 1.
  try {
    setUp();
  } catch (const std::exception& e) {
    // What isResourceFailure recognises is not the input's fault and passes through unchanged;
    // every other standard exception keeps its text and becomes an InputError.
    if (isResourceFailure(e)) throw;
    throw InputError(e.what());
  }
}

// Settles the target list, the row index and the samples. The panel is loaded before the targets
// are indexed, since its raw targets become the list when there is no coverage table. Only if both
// leave the list empty is the target file prepared. setUpSamples comes last because it sizes the
// matrix by targetCount_.
void CNV::setUp() {
  if (!coveragePath_.empty()) {
    inputCoverage_ = readTargetCoverage(coveragePath_, false, ctx_->reference);
    if (inputCoverage_->rows() == 0 || inputCoverage_->cols() == 0)
      throw std::invalid_argument("Input target Covrerage cannot be empty.");
    targetList_ = inputCoverage_->targets();
  }
  if (!ponPath_.empty()) {
    panel_ = std::make_unique<PanelOfNormals>(ponPath_);
    checkPanelPlaces();
    if (dumpPon_) panel_->dump(outputPath_ + ".pon");
    if (targetList_.empty()) {
      // Only pointers are copied here; the panel is kept until the end of finish, after the last
      // use of the list.
      targetList_ = panel_->rawTargets;
    } else if (!inputCoverage_->matchesTargets(panel_->rawTargets, false)) {
      // With both a table and a panel, the table's list stays in use and has to agree with the
      // panel's; panelMismatch tells the user where they part.
      throw std::invalid_argument("ERROR: Target list in Coverage file does not match that in the Panel of Normals. " +
                                  panelMismatch());
    }
  }
  if (targetList_.empty()) {
    prepareFileTargets();
  } else {
    indexGivenTargets();
  }
  if (cnvDebugLevel != 0 && targetIntervals_) {
    std::string body;
    char buf[64];
    for (const IntervalList::Entry* t : targetList_) {
      // The buffer takes just two 32-bit numbers and three tabs, which fit easily in 64 bytes. The
      // contig and the name have no fixed length and are appended to the string directly.
      std::snprintf(buf, sizeof buf, "\t%u\t%u\t", t->begin, t->end);
      body += std::string(t->contig) + buf + t->name + "\n";
    }
    writeCnvTextFile(outputPath_ + ".processed.bed", body);
  }
  // Names are unique by now, as both ways of indexing refuse a repeated one, so the size of the
  // index is the number of rows.
  targetCount_ = targetIndex_.size();
  if (targetCount_ == 0) throw std::invalid_argument("Target file does not contain any valid entries.");
  // Five targets are the least accepted, the same number that countCheck later demands of a
  // filtered matrix.
  if (targetCount_ < 5) throw std::invalid_argument("Need more target probes for CNV calling.");
  setUpSamples();
}

// The panel's targets are counted, normalised and called at the places it
// gives them: each must lie within a contig of the reference.
void CNV::checkPanelPlaces() const {
  if (!ctx_ || !ctx_->reference) return;
  const FAHandle& reference = *ctx_->reference;
  // Three lists are checked because each is used on its own: the raw targets for counting, the
  // other two in callSample for the factors and for the row order.
  const TargetWeightMatrix::TargetList* lists[] = {&panel_->rawTargets, &panel_->factorNormalized->targets(),
                                                   &panel_->logNormal->targets()};
  for (const TargetWeightMatrix::TargetList* list : lists) {
    for (const IntervalList::Entry* t : *list) {
      if (!reference.index().find(t->contig)) {
        throw std::runtime_error(formatError(
            "%s: target %s of the panel of normals %s lies on contig %s, which the reference %s does not have: is "
            "the panel made for this reference?\n",
            name().c_str(), printableText(t->name).c_str(), ponPath_.c_str(), printableText(t->contig).c_str(),
            reference.path().c_str()));
      }
      // An empty text means that the target ends within its contig; otherwise the text says how it
      // does not and goes into the message.
      const std::string past = pastContigEnd(*t, reference);
      if (!past.empty()) {
        throw std::runtime_error(
            formatError("%s: target %s of the panel of normals %s %s: is the panel made for this reference?\n",
                        name().c_str(), printableText(t->name).c_str(), ponPath_.c_str(), past.c_str()));
      }
    }
  }
}

// Where the coverage table's targets and the panel's raw targets part.
std::string CNV::panelMismatch() const {
  // Called once the two lists are known to differ. A difference in length is reported first;
  // otherwise the first target that moved or is absent is named. The result is empty when no such
  // target is found, and the caller's message then ends with its general sentence.
  const TargetWeightMatrix::TargetList& coverage = inputCoverage_->targets();
  const TargetWeightMatrix::TargetList& panel = panel_->rawTargets;
  if (coverage.size() != panel.size()) {
    return "The coverage file " + coveragePath_ + " has " + std::to_string(coverage.size()) +
           " targets, the panel of normals " + ponPath_ + " " + std::to_string(panel.size()) + ".";
  }
  // The first of the pair is the panel's target, the second its counterpart in the coverage table,
  // null when the table has none.
  const auto moved = firstMovedTarget(panel, coverage, true);
  if (!moved.first) return "";
  if (!moved.second) {
    return "Target " + printableText(moved.first->name) + " of the panel of normals " + ponPath_ +
           " is not in the coverage file " + coveragePath_ + ".";
  }
  return "Target " + printableText(moved.first->name) + " is at " + targetPlace(*moved.second) +
         " in the coverage file " + coveragePath_ + " and at " + targetPlace(*moved.first) +
         " in the panel of normals " + ponPath_ + ".";
}

// Turns the target file into numbered rows. The intervals are clipped, padded and clipped again,
// then merged and split (or only freed of overlaps), checked, and at last numbered contig by
// contig. Numbering has to come last because every earlier step may change, join or cut the
// targets.
void CNV::prepareFileTargets() {
  IntervalList& list = *targetIntervals_;
  std::vector<Contig> contigs;
  std::map<std::string, int32_t> positions;
  ctx_->reference->getContigs(&contigs, &positions);
  // No target reaches past its contig's end, padded or not: its coordinates
  // go to the coverage table, the panel and the calls. A target that begins
  // past the end lies on another build of the reference and counts nothing.
  std::vector<IntervalList::Entry> outside;
  list.clipToContigs(contigs, &outside);
  if (!outside.empty()) {
    const IntervalList::Entry& e = outside[0];
    uint32_t length = 0;
    for (const Contig& c : contigs)
      if (std::strcmp(c.name, e.contig) == 0) length = c.length;
    // The begin is 0-based and the end exclusive, so adding 1 to the begin alone prints an
    // inclusive range: [100, 200) appears as 101-200.
    std::fprintf(stderr,
                 "%s: Warning: targets that begin past the end of their contig are left out (%zu in %s), the first "
                 "%s at %s:%u-%u (%s has %u bases): is the target file for this reference?\n",
                 name().c_str(), outside.size(), list.path().c_str(), e.name.c_str(), e.contig, e.begin + 1, e.end,
                 e.contig, length);
  }
  // Targets past the end have to be gone by now, because padding could bring one back: on a contig
  // of 1000 bases, a target at 1100-1200 padded by 250 on both sides would begin at 850. The
  // second clip cuts what padding pushed over the end.
  list.pad(targetPadding_);
  list.clipToContigs(contigs);
  if (targetMinSplit_ < 0) {
    list.splitOverlaps();
  } else {
    // Merging comes before splitting: overlapping targets split one by one would give overlapping
    // pieces, which the check below refuses.
    list.sortAndMerge();
    list.splitLong(uint64_t(targetMinSplit_));
  }
  const IntervalList::TargetMap* map = list.targetMap();
  for (const auto& [contig, entries] : *map) {
    // Restarts for each contig, since positions are comparable only within one. The scan in
    // process needs targets ordered by begin, and the two checks below make sure of it.
    const IntervalList::Entry* previous = nullptr;
    for (const IntervalList::Entry& e : entries) {
      if (e.begin >= e.end) {
        throw std::invalid_argument(wholeText(
            "Error: Invalid input bed file with invalid intervals at target %s (start: %u, end: %u), after padding "
            "and removing overlaps.",
            e.name.c_str(), e.begin, e.end));
      }
      // Targets that touch are accepted: [100, 200) may be followed by [200, 300).
      if (previous && e.begin < previous->end) {
        throw std::invalid_argument(wholeText(
            "Error: Invalid input bed file with overlapping intervals between target %s ending at %u and %s staring "
            "at %u.",
            previous->name.c_str(), previous->end, e.name.c_str(), e.begin));
      }
      previous = &e;
    }
  }
  // Rows are numbered in the reference's contig order and not in the map's. Contigs that only the
  // map knows get no row and are counted as absent further down.
  for (const Contig& contig : contigs) {
    auto it = map->find(contig.name);
    if (it == map->end()) continue;
    ContigTargets& own = contigTargets_[contig.name];
    // The entries are copied in one go before any address is taken. targetList_ points into this
    // vector, so it must not grow or be replaced afterwards.
    own.entries = it->second;
    for (const IntervalList::Entry& e : own.entries) {
      if (e.name.empty()) throw std::invalid_argument(unnamedTargetError(list.path()));
      // callSample finds a target's factor by its name, so two targets of one name could not be
      // told apart there.
      if (targetIndex_.count(e.name))
        throw std::invalid_argument("Target name " + printableText(e.name) + " is not unique.");
      // The size of the index before the insertion is the new row, here and on the next line: the
      // first target gets row 0, the second row 1.
      own.rows.push_back(int32_t(targetIndex_.size()));
      targetIndex_.emplace(e.name, int32_t(targetIndex_.size()));
      targetList_.push_back(&e);
    }
  }
  size_t absent = 0;
  for (const auto& [contig, entries] : *map) {
    if (!contigTargets_.count(contig)) absent += entries.size();
  }
  if (absent) {
    std::fprintf(stderr, "%s: Warning: %zu targets on contigs that the reference lacks are left out.\n",
                 name().c_str(), absent);
  }
}

void CNV::indexGivenTargets() {
  for (size_t i = 0; i < targetList_.size(); ++i) {
    const std::string& n = targetList_[i]->name;
    if (!targetIndex_.emplace(n, int32_t(i)).second)
      throw std::invalid_argument("Target name " + n + " is not unique.");
  }
  size_t i = 0;
  while (i < targetList_.size()) {
    const char* contig = targetList_[i]->contig;
    // [i, j) becomes the run of consecutive targets on this contig, compared by the text of the
    // name and not by its address.
    size_t j = i;
    while (j < targetList_.size() && std::strcmp(targetList_[j]->contig, contig) == 0) ++j;
    // An order such as chr1, chr2, chr1 is refused: the second chr1 run would be appended behind
    // the first, and the entries would no longer be sorted.
    if (contigTargets_.count(contig)) {
      throw std::invalid_argument(name() + ": the targets of contig " + contig +
                                  " must form one run of consecutive lines");
    }
    std::vector<size_t> order(j - i);
    for (size_t k = 0; k < order.size(); ++k) order[k] = i + k;
    // Of two targets with the same begin the shorter comes first, and equal places keep the order
    // of the list.
    std::stable_sort(order.begin(), order.end(), [this](size_t a, size_t b) {
      const IntervalList::Entry* x = targetList_[a];
      const IntervalList::Entry* y = targetList_[b];
      return x->begin != y->begin ? x->begin < y->begin : x->end < y->end;
    });
    ContigTargets& own = contigTargets_[contig];
    for (size_t k : order) {
      own.entries.push_back(*targetList_[k]);
      own.rows.push_back(int32_t(k));
    }
    i = j;
  }
  if (cnvDebugLevel == 3) {
    for (const auto& [contig, own] : contigTargets_)
      std::fprintf(stderr, "Contig %s: %u targets.\n", contig.c_str(), unsigned(own.entries.size()));
  }
}

// Fixes the samples and the matrix that coverage_ points to: the given table when there are no
// reads, else a new matrix owned here. coverage_ itself owns nothing. Engines resolve their read
// groups through sampleIndex_ when they are constructed, so it has to be filled before
// createEngine is called.
void CNV::setUpSamples() {
  if (noAlignmentInput_) {
    coverage_ = inputCoverage_.get();
    sampleNames_ = coverage_->sampleNames();
  } else {
    for (const char* s : ctx_->reads->header().samples) sampleNames_.push_back(s);
    // unique removes only neighbours, hence the sort. It also makes the columns independent of the
    // order of the input files, and read groups of one sample share a column.
    std::sort(sampleNames_.begin(), sampleNames_.end());
    sampleNames_.erase(std::unique(sampleNames_.begin(), sampleNames_.end()), sampleNames_.end());
    if (sampleNames_.empty()) {
      throw std::invalid_argument(name() + ": the alignment input names no sample (no read group with an SM tag)");
    }
    for (size_t i = 0; i < sampleNames_.size(); ++i) sampleIndex_.emplace(sampleNames_[i], int32_t(i));
    ownedCoverage_ = std::make_unique<TargetWeightMatrix>(int32_t(targetCount_), int32_t(sampleNames_.size()));
    ownedCoverage_->setSampleNames(sampleNames_);
    ownedCoverage_->setTargets(targetList_);
    coverage_ = ownedCoverage_.get();
  }
  sampleCount_ = sampleNames_.size();
  // A coverage table beside alignment input adds its columns at the end:
  // they count as samples of the run from the start.
  uint64_t runSamples = sampleCount_;
  if (!noAlignmentInput_ && inputCoverage_) {
    for (const std::string& s : inputCoverage_->sampleNames()) {
      // finish appends the table's columns to the counted ones, so a shared name would appear
      // twice, while createPanel removes samples by name.
      if (sampleIndex_.count(s)) {
        throw std::invalid_argument(name() + ": sample " + s +
                                    " is both in the alignment input and in the coverage table");
      }
    }
    runSamples += uint64_t(inputCoverage_->cols());
  }
  // Applied only without a coverage table, whose columns may still add samples. countCheck refuses
  // two or fewer samples in either case.
  if (createPon_ && coveragePath_.empty() && sampleCount_ < 3) {
    throw std::invalid_argument(
        "ERROR: Need more than two samples to create a Panel of Normals. Recommend at least 40 samples.");
  }
  // The table's columns are included, so one sample in the reads plus a table with one column
  // makes two and is refused.
  if (!createPon_ && !coverageOnly_ && runSamples > 1)
    throw std::invalid_argument("ERROR: Only a single-sample BAM file is supported for CNV call.");
  if (!noAlignmentInput_) {
    std::fprintf(stderr, "Sample list (total %u):\n", unsigned(sampleCount_));
    if (cnvDebugLevel != 0) {
      for (size_t i = 0; i < sampleNames_.size(); ++i) std::fprintf(stderr, "%d. %s\n", int(i + 1), sampleNames_[i].c_str());
    }
  }
  std::fprintf(stderr, "Target list (total %u).\n", unsigned(targetCount_));
}

// Engines share this object but write only to their own Result; the common matrix changes in
// merge.
std::unique_ptr<Algo::Engine> CNV::createEngine(AlgoContext* ctx, int) { return std::make_unique<Engine>(ctx, this); }

// Adds the counts of one shard to the matrix, where the index within a row is the sample's column.
// A target that crosses a shard border gets the sum of both sides; as a read is counted only in
// the step that holds its start, it does not enter twice.
void CNV::merge(const Shard&, std::unique_ptr<Algo::Result> result) {
  auto* r = static_cast<Result*>(result.get());
  for (const auto& [row, counts] : r->counts) {
    for (size_t s = 0; s < counts.size(); ++s) {
      if (counts[s]) coverage_->set(row, int32_t(s), coverage_->get(row, int32_t(s)) + counts[s]);
    }
  }
}

// The panel and calling flows' refusals of the data (too few samples or
// targets left, a sample without reads) are InputErrors: status 1.
void CNV::finish() {
  if (!noAlignmentInput_ && inputCoverage_) {
    // Appended only after counting, because the engines' column numbers cover just the samples of
    // the reads; the table's columns go behind them.
    coverage_->appendColumns(*inputCoverage_);
    sampleNames_ = coverage_->sampleNames();
    sampleCount_ = sampleNames_.size();
  }
  // Written before the panel flow scales the matrix in place, so the file holds the values before
  // scaling.
  coverage_->writeCoverage(coverageOutputPath_);
  if (createPon_) {
    // Each column as fractions of its total. The total sums the counts
    // truncated after every addition, in 64 bits; the divisor keeps single
    // precision.
    for (int32_t c = 0; c < coverage_->cols(); ++c) {
      int64_t total = 0;
      for (int32_t r = 0; r < coverage_->rows(); ++r) total = int64_t(double(total) + coverage_->get(r, c));
      // A column of zeros cannot be scaled, as 0 / 0 would fill it with NaN.
      if (total == 0) {
        throw InputError(formatError("%s: Sample %s has no read on any target\n", name().c_str(),
                                     printableText(coverage_->sampleNames()[c]).c_str()));
      }
      const float divisor = float(total);
      // Counts of 30, 50 and 20 become about 0.3, 0.5 and 0.2, which makes samples of different
      // depth comparable.
      for (int32_t r = 0; r < coverage_->rows(); ++r) coverage_->set(r, c, coverage_->get(r, c) / divisor);
    }
    createPanel();
  } else if (!coverageOnly_) {
    // callSample reorders and rescales the matrix it is given, so it gets a copy and coverage_
    // stays as it was written.
    auto sample = coverage_->clone();
    callSample(*sample);
  }
  // coverage_ points to one of the two matrices released here, so it is cleared as well and no
  // stale pointer remains.
  panel_.reset();
  ownedCoverage_.reset();
  inputCoverage_.reset();
  coverage_ = nullptr;
}

// At least 3 samples and 5 targets must be left. createPanel calls this after the median filter
// and after each quality control, since any of these steps may shrink the matrix.
void CNV::countCheck(const TargetWeightMatrix& matrix) const {
  if (matrix.cols() <= 2) {
    std::fprintf(stderr, "Only %d samples left after filtering.\n", matrix.cols());
    throw InputError("Not enough samples left to create Panel of Normals. Exiting...\n");
  }
  if (matrix.rows() <= 4) {
    std::fprintf(stderr, "Only %d target probes left after filtering.\n", matrix.rows());
    throw InputError("Not enough target probes left to create Panel of Normals. Exiting...\n");
  }
}

// Quality control that leaves no sample or no target refuses the data.
void CNV::qualityControl(TargetWeightMatrix& matrix) const {
  // Only runtime_error is taken as a verdict on the data; others, such as std::bad_alloc, pass
  // through unchanged.
  try {
    matrix.qualityControl(maxZeroSamplePercentile_, maxZeroTargetPercentile_, outlierMedianSamplePercentile_,
                          truncatePercentile_);
  } catch (const std::runtime_error& e) {
    throw InputError(e.what());
  }
}

// Builds the panel in up to two rounds. The first, left out with noQc_, makes a trial panel just
// to find suspicious samples and removes them from coverage_. The second repeats quality control,
// decomposition and tangent normalisation on the samples that are left, and its panel is saved.
// Quality control works on clones, because tangentNormalize is given the values of coverage_ as
// they were before it.
void CNV::createPanel() {
  // The trial uses at most 20 eigen-samples and no more than the matrix has rows or columns: 12
  // samples over 5000 targets give 12.
  const int32_t q = std::min({20, coverage_->cols(), coverage_->rows()});
  std::vector<double> factors;
  try {
    // callSample pairs the factors with the targets of factorNormalized by position, so they must
    // stay in the row order of coverage_.
    factors = removeLowMedianTargets(*coverage_, minMedianTargetPercentile_);
  } catch (const std::runtime_error& e) {
    throw InputError(e.what());  // no target left
  }
  countCheck(*coverage_);
  const std::string& out = outputPath_;
  if (!noQc_) {
    auto qc = coverage_->clone();
    qualityControl(*qc);
    countCheck(*qc);
    std::fprintf(stderr, "Starting QC with %d eigen-samples.\n", q);
    std::unique_ptr<PanelOfNormals> panel = qc->buildPanel(q);
    std::fprintf(stderr, "SVD is done. Starting to apply PoN to calculate tangent normals.\n");
    auto t = coverage_->clone();
    // Puts the copy in the row order of the quality-controlled matrix from which the panel was
    // built.
    t->reorderRows(qc->targets());
    std::unique_ptr<TangentResult> result = tangentNormalize(*t, *panel);
    t.reset();
    panel->targetVariances = result->tangent->rowDeviations(true);
    std::fprintf(stderr, "Tangent normals and target variances are calculated.\nStarting to identify suspicious samples.\n");
    // The panel gets plain pointers to matrices that others own. qc is declared before the panel
    // and is therefore destroyed after it.
    panel->logNormal = qc.get();
    panel->factorNormalized = coverage_;
    panel->targetFactors = factors;
    panel->rawTargets = targetList_;
    const std::vector<std::string> suspicious = findSuspiciousSamples(*result);
    if (!suspicious.empty()) {
      std::fprintf(stderr, "%u sample columns are removed.\n", unsigned(suspicious.size()));
      for (const std::string& sample : suspicious) {
        // Removal from coverage_ is what counts for the second round, which starts from it; qc
        // follows so that the debug files below show the same samples.
        coverage_->removeColumnByName(sample);
        qc->removeColumnByName(sample);
      }
    }
    if (cnvDebugLevel != 0) {
      std::fprintf(stderr, "Saving QC results into %s.\n", (out + ".QC.*").c_str());
      qc->write(out + ".QC.logNorm.txt", "", {});
      coverage_->write(out + ".QC.norm.txt", "", {});
      result->writeOutputs(out + ".QC");
      panel->dump(out + ".QC");
    }
    // This only prints. The second round then ends the run, at the latest in countCheck.
    if (coverage_->cols() == 0)
      std::fprintf(stderr, "All samples are removed. No samples left to create Panel of Normals. Exiting...\n");
  }
  // The second round starts again from coverage_, because percentiles and decomposition depend on
  // which samples take part. With noQc_ this is the only round, and quality control of the matrix
  // still runs here.
  auto qc = coverage_->clone();
  qualityControl(*qc);
  countCheck(*qc);
  // The saved panel uses the user's number of eigen-samples, not the trial's q.
  std::unique_ptr<PanelOfNormals> panel = qc->buildPanel(numEigenSamples_);
  std::fprintf(stderr, "SVD is done with %d eigen-samples. Starting to apply PoN to calculate tangent normals.\n",
               panel->l);
  auto t = coverage_->clone();
  t->reorderRows(qc->targets());
  std::unique_ptr<TangentResult> result = tangentNormalize(*t, *panel);
  t.reset();
  std::fprintf(stderr, "Calculating target variances.\n");
  panel->targetVariances = result->tangent->rowDeviations(false);
  panel->logNormal = qc.get();
  panel->factorNormalized = coverage_;
  panel->targetFactors = factors;
  panel->rawTargets = targetList_;
  std::fprintf(stderr, "Saving panel of normals to %s.\n", out.c_str());
  if (cnvDebugLevel != 0) {
    panel->dump(out);
    result->writeOutputs(out);
  }
  // Saving comes last because the variances, factors and target lists are set only after
  // buildPanel; a panel saved earlier would lack them.
  panel->save(out);
}

// Gives the contig order for the segment file. With a reference, all its contigs are returned,
// including those without a target.
std::vector<std::string> CNV::contigOrder(const TargetWeightMatrix::TargetList& targets) const {
  std::vector<std::string> order;
  if (context() && context()->reference) {
    std::vector<Contig> contigs;
    std::map<std::string, int32_t> positions;
    context()->reference->getContigs(&contigs, &positions);
    for (const Contig& c : contigs) order.emplace_back(c.name);
    return order;
  }
  // Without a reference: the targets' contigs in order of first appearance.
  for (const IntervalList::Entry* t : targets) {
    if (std::find(order.begin(), order.end(), t->contig) == order.end()) order.emplace_back(t->contig);
  }
  return order;
}

// Normalises a sample against the panel and calls its segments, changing m in place. Rows are put
// in the order of the panel's log-normal targets and divided by their target factors before
// tangentNormalize sees them. Targets without a usable factor stay in the matrix as zeros, so that
// its rows keep matching the panel, and are left out only at segmentation. Copy ratios are checked
// per target before segmentation and per segment after it.
void CNV::callSample(TargetWeightMatrix& m) {
  const std::string& out = outputPath_;
  m.reorderRows(panel_->logNormal->targets());
  std::map<std::string, double> factors;
  const auto& factorTargets = panel_->factorNormalized->targets();
  // The factors belong to another target list than the rows of m, so they are looked up by name.
  // The loop ends at the shorter of the two lists, and a target beyond it counts as having no
  // factor.
  for (size_t i = 0; i < factorTargets.size() && i < panel_->targetFactors.size(); ++i)
    factors.emplace(factorTargets[i]->name, panel_->targetFactors[i]);
  // A target without a usable factor would turn into NaN and poison the
  // segmentation. Its raw count, on another scale than the normalised
  // ones, would pull the projection on the panel for every other target:
  // it counts as no coverage instead (floored, out of the fit) and stays
  // out of the segments.
  std::vector<bool> excluded(size_t(m.rows()), false);
  int32_t excludedCount = 0;
  for (int32_t r = 0; r < m.rows(); ++r) {
    auto it = factors.find(m.targets()[size_t(r)]->name);
    const double factor = it == factors.end() ? 0.0 : it->second;
    // Written as a negation so that NaN fails it too. An absent factor was set to 0 above and is
    // excluded the same way.
    if (!(factor > 0) || !std::isfinite(factor)) {
      excluded[size_t(r)] = true;
      ++excludedCount;
      for (int32_t c = 0; c < m.cols(); ++c) m.set(r, c, 0.0);
      continue;
    }
    for (int32_t c = 0; c < m.cols(); ++c) m.set(r, c, m.get(r, c) / factor);
  }
  if (excludedCount > 0) {
    std::fprintf(stderr, "Warning: %d target(s) of the panel have no target factor and are left out of calling.\n",
                 excludedCount);
  }
  // Each sample's coverage is taken relative to its mean over the targets:
  // a sample without reads there has no copy ratio at all.
  const std::vector<double> means = m.columnMeans();
  for (int32_t c = 0; c < m.cols(); ++c) {
    if (means[size_t(c)] == 0) {
      throw InputError(formatError("%s: Sample %s has no read on any target of the panel of normals %s\n",
                                   name().c_str(), printableText(m.sampleNames()[size_t(c)]).c_str(),
                                   ponPath_.c_str()));
    }
  }
  std::unique_ptr<TangentResult> result = tangentNormalize(m, *panel_);
  // The panel's numbers are finite, but products and sums of huge ones
  // overflow: a copy ratio that is not a number would come out as a NaN
  // segment called neutral.
  auto outOfRange = [&](const std::string& what, double v) {
    // This always throws, so callers need no code after it. The value passed is never finite,
    // which means that what is neither NaN nor positive must be minus infinity.
    throw InputError(formatError(
        "%s: %s is %s after normalisation against the panel of normals %s: a number of the panel or of the "
        "sample's coverage is out of range\n",
        name().c_str(), what.c_str(), std::isnan(v) ? "nan" : v > 0 ? "inf" : "-inf", ponPath_.c_str()));
  };
  for (int32_t r = 0; r < result->tangent->rows(); ++r) {
    for (int32_t c = 0; c < result->tangent->cols(); ++c) {
      const double v = result->tangent->get(r, c);
      if (!std::isfinite(v)) {
        outOfRange("the copy ratio of target " + printableText(m.targets()[size_t(r)]->name) + " in sample " +
                       printableText(m.sampleNames()[size_t(c)]),
                   v);
      }
    }
  }
  if (cnvDebugLevel != 0) m.writeCoverage(out + "fnt.txt");
  result->writeOutputs(out);
  const std::vector<double> a = result->tangent->toColumnMajorArray();
  const TargetWeightMatrix::TargetList& targets = result->input->targets();
  const size_t rows = targets.size();
  const std::vector<std::string> order = contigOrder(targets);
  Segments::TargetList kept;
  for (size_t r = 0; r < rows; ++r) {
    // Targets and values are filtered with the same mask, so position k in kept and in values is
    // the same target.
    if (!excluded[r]) kept.push_back(targets[r]);
  }
  if (kept.empty()) throw InputError(formatError("%s: no target left to call\n", name().c_str()));
  std::vector<double> values;
  const std::vector<std::string>& samples = result->input->sampleNames();
  for (size_t i = 0; i < samples.size(); ++i) {
    values.clear();
    for (size_t r = 0; r < rows; ++r) {
      // The array is column by column: with 1000 rows, target 5 of sample 2 is at 2 * 1000 + 5 =
      // 2005, both counted from 0.
      if (!excluded[r]) values.push_back(a[i * rows + r]);
    }
    Segments segments(kept, values.data());
    // The order of these calls matters: the parameters steer the segmentation, and callSegments
    // needs the finished segments.
    segments.setParameters(minTargetPerSegment_, nperm_, kmax_, nmin_, undoSplits_, alpha_, eta_, trim_, undoPrune_,
                           double(undoSD_));
    segments.prepare(true, false);
    segments.segment();
    segments.callSegments(outlierCutoff_, neutralThreshold_, samples[i]);
    for (const auto& seg : segments.segments()) {
      // Finite values can still overflow when summed, so the means are checked separately. A
      // segment without targets is skipped.
      if (seg->n <= 0 || std::isfinite(seg->mean)) continue;
      // Copies the first target and stretches the copy to the last one's end, leaving the target
      // itself unchanged. The segment's end is exclusive: start 3 and end 7 cover targets 3 to 6.
      IntervalList::Entry span = *segments.targets()[size_t(seg->start)];
      span.end = segments.targets()[size_t(seg->end - 1)]->end;
      outOfRange("the copy ratio of segment " + targetPlace(span) + " in sample " + printableText(samples[i]),
                 seg->mean);
    }
    // setUpSamples lets only a single sample through to calling, so this output path is written
    // once.
    writeSegmentFile(segments, out, samples[i], order);
  }
}

TemplateAlgoBuilder<CNV> registerCNV("CNV", "CNV");
