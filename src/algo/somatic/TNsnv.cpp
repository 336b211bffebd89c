/*
 * Sets up a tumor-normal SNV calling run, gathers what its engines write and joins the partial
 * files of sharded runs. In a calling run the constructor parses the options, builds the power
 * tables and declares the outputs, init opens them and writes their heads, merge appends the parts
 * of one shard after another, and finish closes them. The outputs are numbered slots shared by
 * paths_ and streams_, and an empty path means an output that was not asked for. Call statistics
 * of a sharded run also feed a running digest, which finish seals into a closing record and
 * mergeCallStats checks. A merge run does all its work inside the constructor, so init and finish
 * return at once for it.
 */
#include "algo/somatic/TNsnv.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string_view>

#include "algo/AlgoBuilder.h"
#include "algo/jobparts/ByteDigest.h"
#include "algo/jobparts/MergeParts.h"
#include "algo/jobparts/TextParts.h"
#include "algo/VariantOutput.h"
#include "algo/calling/DebugLocations.h"
#include "algo/tn/TumorNormalSamples.h"
#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"
#include "base/JobLog.h"
#include "base/OptionTable.h"
#include "base/OutputFiles.h"
#include "base/Profile.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/io/IOHandle.h"
#include "readdata/reads/FlagFilter.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reference/FAHandle.h"
#include "readdata/vcf/VcfRecordCheck.h"

// Entry b belongs to bit b of the failure flags, and kTNsnvFailureDescriptions is read with the
// same index, so the two arrays must keep one order. These names also become FILTER IDs when
// more_info_in_vcf is set.
const char* const kTNsnvFailureNames[kTNsnvFailureCount] = {
    "fstar_tumor_lod",
    "nearby_gap_events",
    "possible_contamination",
    "germline_risk",
    "normal_lod",
    "alt_allele_in_normal",
    "clustered_read_position",
    "strand_artifact",
    "poor_mapping_region_mapq0",
    "poor_mapping_region_alternate_allele_mapq",
    "seen_in_panel_of_normals",
    "triallelic_site",
};

const char* const kTNsnvFailureDescriptions[kTNsnvFailureCount] = {
    "Rejected due to low fstar tumor lod",
    "Rejected due to nearby indels",
    "Rejected due to possible contamination",
    "Rejected due to germline risk",
    "Rejected due to low normal lod",
    "Rejected due to alt allele in normal",
    "Rejected due to clustered read position",
    "Rejected due to strand artifact",
    "Rejected due to too many mapq0 reads in poor_mapping_region",
    "Rejected due to low alternate_allele_mapq in poor_mapping_region",
    "Rejected due to panel_of_normals has the same variant",
    "Rejected due to triallelic site",
};

// Names come out in bit order, lowest first: flags 5 (bits 0 and 2) with "," as separator give
// "fstar_tumor_lod,possible_contamination". Flags of 0 give an empty string, and bits at or above
// kTNsnvFailureCount are ignored.
std::string failureReasonText(uint32_t flags, const char* sep) {
  std::string out;
  for (int b = 0; b < kTNsnvFailureCount; ++b) {
    if (!(flags & (1u << b))) continue;
    if (!out.empty()) out += sep;
    out += kTNsnvFailureNames[b];
  }
  return out;
}

int debugLevelForRegion(const char* contig, uint32_t begin, uint32_t end) {
  return debugLocations().levelFor(contig, begin, end);
}

namespace {

const char kUsage[] =
    "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
    "         --algo %s [algo_options] output.vcf[.gz]\n\n";

const char kWiggleTrack[] = "track type=wiggle_0 name=SomaticCoverage\n";
// A sharded run's call statistics begin with the run's shards and end with
// the record of its run (partRunText), with the digest of every byte
// before it, which a merge reads and leaves out. Parts of the build before
// held the record as their second line and ended with how many lines of
// calls they hold; parts written before that ended with the record.
const std::string kPartShardsPrefix = std::string("##") + kPartShardsKey + "=";
// This and the next prefix are arrays rather than pointers, because mergeCallStats takes their
// length as sizeof minus 1, which leaves out the terminating zero.
const char kPartRunPrefix[] = "##KelmaronPartRun=";
const char kPartLinesPrefix[] = "##KelmaronPartLines=";
// The column names must stay a single line: mergeCallStats tells the header from the calls by line
// number, and one more line here would be counted there as a call.
const char kCallStatsColumns[] =
    "contig\tposition\tcontext\tref_allele\talt_allele\ttumor_name\tnormal_name\tscore\tdbsnp_site\tcovered\tpower\t"
    "tumor_power\tnormal_power\tnormal_power_nsp\tnormal_power_wsp\ttotal_reads\tmap_Q0_reads\tinit_t_lod\t"
    "t_lod_fstar\tt_lod_fstar_forward\tt_lod_fstar_reverse\ttumor_f\tcontaminant_fraction\tcontaminant_lod\t"
    "t_q20_count\tt_ref_count\tt_alt_count\tt_ref_sum\tt_alt_sum\tt_ref_max_mapq\tt_alt_max_mapq\tt_ins_count\t"
    "t_del_count\tnormal_best_gt\tinit_n_lod\tnormal_f\tn_q20_count\tn_ref_count\tn_alt_count\tn_ref_sum\t"
    "n_alt_sum\tpower_to_detect_positive_strand_artifact\tpower_to_detect_negative_strand_artifact\t"
    "strand_bias_counts\ttumor_alt_fpir_median\ttumor_alt_fpir_mad\ttumor_alt_rpir_median\ttumor_alt_rpir_mad\t"
    "observed_in_normals_count\tfailure_reasons\tjudgement\n";

// Reads a whole line with getdelim; false at the end.
bool readLine(FILE* in, char** line, size_t* cap, ssize_t* len) {
  *len = getdelim(line, cap, '\n', in);
  // getdelim returns -1 on a read error as well as at the end, so the caller has to ask ferror
  // after its loop. A line keeps its line feed, and its absence is how mergeCallStats sees a cut.
  return *len >= 0;
}

}  // namespace

// The option rows, in usage order; rows without help text are accepted but
// not listed. Numbers are whole base-10 values within the range their use
// makes sense of: fractions in [0, 1], LODs within +-1e30.
using Row = OptionRows<TNsnv>;
using O = TNsnv::Options;
// Some rows share a target: tumor_sample and pon_sample both set tumorName_, and merge_vcf and
// merge_txt set mergeType_ to 0 or 1. The rows for output paths, min_normal_lod and
// power_allele_frac fill members outside opt_ and paths_, and parseOptions copies those over after
// parsing.
const OptionDef TNsnv::kOptions[] = {
    Row::text<&TNsnv::dbsnpPath_>("dbsnp", "dbSNP file").letter('d').input(),
    Row::text<&TNsnv::normalName_>("normal_sample", "Normal sample name"),
    Row::text<&TNsnv::tumorName_>("tumor_sample", "Tumor sample name"),
    Row::text<&TNsnv::cosmicPaths_>("cosmic", "Cosmic file").input(),
    Row::text<&TNsnv::ponPaths_>("pon", "Panel-of-normal file").input(),
    Row::text<&TNsnv::slotPaths_, &SlotPaths::callStats>("call_stats_out", "Call stats output file").output(),
    Row::text<&TNsnv::slotPaths_, &SlotPaths::stdCov>("stdcov_out", "Standard coverage output file").output(),
    Row::text<&TNsnv::slotPaths_, &SlotPaths::q20Cov>("q20cov_out", "Q20 coverage output file").output(),
    Row::text<&TNsnv::slotPaths_, &SlotPaths::power>("power_out", "Power output file").output(),
    Row::text<&TNsnv::slotPaths_, &SlotPaths::tumorDepth>("tumor_depth_out", "Tumor read depth output file").output(),
    Row::text<&TNsnv::slotPaths_, &SlotPaths::normalDepth>("normal_depth_out", "Normal read depth output file")
        .output(),
    Row::flag<&TNsnv::opt_, &O::detect_pon>("detect_pon", "Turn on PON VCF generation mode"),
    Row::text<&TNsnv::tumorName_>("pon_sample"),
    Row::flag<&TNsnv::opt_, &O::out_only_pass>("out_only_pass"),
    Row::number<&TNsnv::opt_, &O::min_init_tumor_lod>("min_init_tumor_lod",
                                                      "Minimum tumor LOD for candidate selection (default: 4.0)")
        .range(-1e30, 1e30),
    Row::number<&TNsnv::opt_, &O::min_tumor_lod>("min_tumor_lod", "Minimum tumor LOD (default: 6.3)").range(-1e30, 1e30),
    Row::number<&TNsnv::opt_, &O::contamination_frac>("contamination_frac",
                                                      "Estimated contamination fraction (default: 0.02)")
        .range(0.0, 1.0),
    Row::number<&TNsnv::opt_, &O::min_cell_mutation_frac>("min_cell_mutation_frac",
                                                          "Minimum fraction of mutated cells (default: 0)")
        .range(0.0, 1.0),
    // Read as a single-precision value, as the other LODs.
    Row::number<&TNsnv::minNormalLod_>("min_normal_lod", "Minimum normal LOD (default: 2.2)").range(-1e30, 1e30),
    Row::number<&TNsnv::opt_, &O::min_strand_bias_lod>("min_strand_bias_lod", "Minimum strand bias LOD (default: 2.0)")
        .range(-1e30, 1e30),
    Row::number<&TNsnv::opt_, &O::min_strand_bias_power>("min_strand_bias_power",
                                                         "Minimum strand bias power (default: 0.9)")
        .range(0.0, 1.0),
    Row::number<&TNsnv::opt_, &O::min_dbsnp_normal_lod>("min_dbsnp_normal_lod",
                                                        "Minimum normal LOD at dbSNP locus (default: 5.5)")
        .range(-1e30, 1e30),
    Row::number<&TNsnv::opt_, &O::min_normal_allele_frac>("min_normal_allele_frac",
                                                          "Minimum normal allele fraction (default: 0)")
        .range(0.0, 1.0),
    Row::number<&TNsnv::opt_, &O::min_tumor_allele_frac>("min_tumor_allele_frac",
                                                         "Minimum tumor allele frac (default: 0.005)")
        .range(0.0, 1.0),
    // Quality 0 would let a reference base of error 1 into the LODs (log10
    // of 0): a confident call made of noise.
    Row::number<&TNsnv::opt_, &O::min_base_qual>("min_base_qual", "Minimum base quality to consider (default: 5)")
        .range(1, 255)
        .byDefault("5"),
    Row::number<&TNsnv::opt_, &O::max_indel>("max_indel", "Maximum number of reads with nearby indel (default: 3)")
        .atLeast(0)
        .byDefault("3"),
    Row::number<&TNsnv::opt_, &O::max_read_clip_frac>("max_read_clip_frac",
                                                      "Maximum ratio of softclip reads (default: 0.3)")
        .range(0.0, 1.0),
    Row::number<&TNsnv::opt_, &O::max_mapq0_frac>("max_mapq0_frac", "Maximum ratio of mapqual 0 reads (default: 0.5)")
        .range(0.0, 1.0),
    Row::number<&TNsnv::opt_, &O::min_pir_median>("min_pir_median", "Minimum median of in-read-offset (default: 10.)")
        .range(0.0, 1e9)
        .byDefault("10"),
    Row::number<&TNsnv::opt_, &O::min_pir_mad>("min_pir_mad", "Minimum MAD of in-read-offset (default: 3.)")
        .range(0.0, 1e9)
        .byDefault("3"),
    Row::number<&TNsnv::opt_, &O::max_alt_mapq>("max_alt_mapq",
                                                "Minimum tumor max mapqual of alt allele reads\n(default: 20)")
        .range(0, 255)
        .byDefault("20"),
    Row::number<&TNsnv::opt_, &O::max_normal_alt_cnt>("max_normal_alt_cnt",
                                                      "Maximum number of normal alt allele reads (default: 2)")
        .atLeast(0)
        .byDefault("2"),
    Row::number<&TNsnv::opt_, &O::max_normal_alt_qsum>("max_normal_alt_qsum",
                                                       "Maximum normal alt allele qual score sum (default: 20)")
        .atLeast(0)
        .byDefault("20"),
    Row::number<&TNsnv::opt_, &O::max_normal_alt_frac>("max_normal_alt_frac",
                                                       "Maximum normal alt allele fraction (default: 0.03)")
        .range(0.0, 1.0)
        .byDefault("0.03"),
    Row::number<&TNsnv::powerAlleleFrac_>("power_allele_frac", "Allele frac used in power calc (default: 0.3)")
        .range(0.0, 1.0),
    Row::flag<&TNsnv::opt_, &O::out_all_locus>("out_all_locus"),
    Row::flag<&TNsnv::opt_, &O::out_all_allele>("out_all_allele"),
    Row::flag<&TNsnv::opt_, &O::verbose_wiggle_file>("verbose_wiggle_file"),
    Row::flag<&TNsnv::opt_, &O::more_info_in_vcf>("more_info_in_vcf"),
    Row::flag<&TNsnv::merge_>("merge").files(),
    Row::flag<&TNsnv::mergeType_>("merge_vcf").value(0).files(),
    Row::flag<&TNsnv::mergeType_>("merge_txt").value(1).files(),
    Row::converted<readFlagMaskOption, &TNsnv::opt_, &O::read_flag_mask>("read_flag_mask").value(0x40204),
    endOfOptions("{owner}: unknown option "),
};

// Help mode returns after printing the usage, with paths_ and streams_ already sized, so code that
// indexes the slots still finds them. A calling run checks and declares its outputs here but
// leaves opening them to init.
TNsnv::TNsnv(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
  addCommandLineHeader(argc, argv);
  paths_.assign(kSlots, std::string());
  streams_.assign(kSlots, nullptr);
  if (helpMode()) {
    OptionTable table(kOptions);
    printUsage(kUsage, table);
    return;
  }
  bool merge = false;
  std::vector<std::string> positional;
  parseOptions(argc, argv, &merge, &positional);
  if (positional.empty()) throw std::invalid_argument(name_ + ": missing output file");
  // The first positional argument is the output in both kinds of run. The rest are the parts of a
  // merge; in a calling run a second one is refused.
  paths_[kVcf] = positional[0];
  if (positional.size() > 1 && !merge) throw std::invalid_argument(name_ + ": extra argument after output");

  OutputFiles& files = OutputFiles::run();
  if (merge) {
    mergeRun_ = true;
    // A merge takes everything from its parts, so it needs the mode without traversal, which is
    // also the mode in which init opens nothing.
    if (!ctx || ctx->runMode != kModeNonTraversal)
      throw std::invalid_argument(name_ + ": --merge must not have input reference or bam files");
    if (positional.size() < 2) throw std::invalid_argument(name_ + ": no partial files for merge");
    std::vector<std::string> parts(positional.begin() + 1, positional.end());
    for (const std::string& p : parts) files.addInput(p);
    if (mergeType_ == 0)
      declareVcfOutput(name_, paths_[kVcf]);
    else
      files.declare(name_, paths_[kVcf]);
    mergePartialFiles(parts);
    return;
  }

  const bool haveReads = ctx && ctx->reads;
  if (!ctx || !ctx->reference) {
    if (haveReads) throw std::invalid_argument(formatError("%s: Missing reference", name_.c_str()));
    throw std::invalid_argument(formatError("%s: Missing reference and bam input", name_.c_str()));
  }
  if (!haveReads) throw std::invalid_argument(formatError("%s: Missing bam input", name_.c_str()));
  addModes(runModeBit(kModeShardedTraversal));
  // A sharded run's call statistics are a part: they record its shards and
  // job.
  if (ctx->runMode == kModeShardedTraversal) {
    // A sharded run's VCF records what the job read, for a merge from
    // another folder; its call statistics are a part that records its
    // shards and job.
    const OptionTable table(kOptions);
    const std::string commandLine = algoCommandLine(ctx, argc, argv);
    for (const auto& [key, value] : runJobRecordLines(name_, table, commandLine)) header_.addMeta(key, value);
    if (!paths_[kCallStats].empty()) {
      // partRun_ exists just for a sharded run that writes call statistics, and its presence is
      // the switch for the rest: init then writes the shards as the first line, and finish the
      // closing record. The digest is created with it because the record carries the digest.
      partRun_.reset(new PartRun(partRunOf(name_, table, commandLine, {ctx->reference, ctx->reads, ctx->intervals})));
      callStatsDigest_.reset(new ByteDigest);
    }
  }
  // The null fraction is the larger of the two options: with 0 for min_cell_mutation_frac and 0.02
  // for contamination_frac it is 0.02. It has to be set before tumorPower_ and nullModel_ are
  // filled below, as both are built from it.
  opt_.null_allele_frac = std::max(double(opt_.min_cell_mutation_frac), double(opt_.contamination_frac));

  {
    static ProfileCounter* counter = getProfileCounter("algo_cache_init");
    ProfileTimer timer(counter);
    // The tables are computed once from the parsed options, so a later change to opt_ would not
    // reach them.
    tables_.reset(new BaseTables(opt_.min_base_qual));
    const int depth = opt_.power_table_depth;
    tumorPower_.init(depth, opt_.error_rate, opt_.null_allele_frac, opt_.min_tumor_lod, opt_.power_allele_frac, 1);
    strandPower_.init(depth, opt_.error_rate, 0.0, opt_.min_strand_bias_lod, 1.0);
    // The two normal tables differ in their LOD threshold alone: the general one, and the stricter
    // one meant for dbSNP loci (by the usage text 2.2 against 5.5).
    normalPower_.init(depth, opt_.error_rate, opt_.min_normal_lod);
    dbsnpNormalPower_.init(depth, opt_.error_rate, opt_.min_dbsnp_normal_lod);
    diploidModel_.fill(0.5, 0.0);
    nullModel_.fill(opt_.null_allele_frac, 0.0);
  }
  loadDebugLocations();
  resolveSamples();

  // Known-site files are checked against the reference at set-up.
  if (!dbsnpPath_.empty()) checkKnownSites(dbsnpPath_.c_str());
  for (const std::vector<std::string>* list : {&cosmicPaths_, &ponPaths_})
    for (const std::string& p : *list) checkKnownSites(p.c_str());
  // Empty paths are skipped here as they are in init and merge, so the set of declared outputs
  // matches the set that is opened.
  for (int s = 0; s < kSlots; ++s) {
    if (paths_[size_t(s)].empty()) continue;
    if (s == kVcf)
      declareVcfOutput(name_, paths_[size_t(s)]);
    else
      files.declare(name_, paths_[size_t(s)]);
  }
}

// Closes what is still open when finish has not run, for instance after an exception. finish
// clears each slot before closing its stream, so nothing is closed twice.
TNsnv::~TNsnv() {
  for (FILE*& f : streams_)
    if (f) fclose(f);
}

// The table writes option values straight into the members of this object. The steps after it move
// over the values whose rows store them elsewhere, so opt_ and paths_ are complete only when this
// returns.
void TNsnv::parseOptions(int argc, char** argv, bool* merge, std::vector<std::string>* positional) {
  OptionTable table(kOptions);
  *positional = table.parse(name_, argc, argv, this);
  *merge = merge_;
  // Widening keeps the rounding of the single-precision value: 2.2 given on the command line
  // arrives here as about 2.20000005, and that is the threshold in use.
  opt_.min_normal_lod = double(minNormalLod_);
  opt_.power_allele_frac = double(powerAlleleFrac_);
  const SlotPaths& p = slotPaths_;
  // The entries follow the slot numbers, so a new slot needs its entry at the matching place. The
  // null entry is the VCF, which has no option: the constructor sets its path from the first
  // positional argument after this returns.
  const std::string* slots[kSlots] = {&p.callStats, nullptr, &p.stdCov, &p.q20Cov, &p.power, &p.tumorDepth,
                                      &p.normalDepth};
  for (int s = 0; s < kSlots; ++s)
    if (slots[s]) paths_[size_t(s)] = *slots[s];
}

// The list passed on holds raw pointers, keys and values in turn up to a closing nullptr. The text
// and the date are kept in named strings so that those pointers stay valid through the call.
void TNsnv::addCommandLineHeader(int argc, char** argv) {
  const std::string text = quotedCommandLine(ctx_, argc, argv);
  const std::string date = headerDate();
  header_.addDefinition("KelmaronCommandLine." + name_, name_,
                        {"Version", kHeaderVersion, "Date", date.c_str(), "CommandLine", text.c_str(), nullptr});
}

// Starts from the names given as options and writes back the tumor name and both sample indexes.
// It reads the header of the reads, so ctx_->reads must have been checked before, and it must run
// before buildVcfHeader, which names the sample columns.
void TNsnv::resolveSamples() {
  TumorNormalSamples s{tumorName_, normalName_, tumorIndex_, normalIndex_};
  resolveTumorNormalSamples(name_, ctx_->reads->header(), opt_.detect_pon, s);
  tumorName_ = s.tumorName;
  tumorIndex_ = s.tumorIndex;
  normalIndex_ = s.normalIndex;
}

// Adds to the header_ that already holds the command line and, for a sharded run, the job record
// lines from the constructor. It must be called once per run, since each call appends its
// definitions again.
void TNsnv::buildVcfHeader() {
  if (ctx_ && ctx_->reference) {
    std::vector<Contig> contigs;
    std::map<std::string, int32_t> positions;
    ctx_->reference->getContigs(&contigs, &positions);
    const char* assembly = getAssemblyName(ctx_->reference->path());
    for (const Contig& c : contigs) {
      const std::string length = std::to_string(c.length);
      header_.addDefinition("contig", c.name, {"length", length.c_str(), "assembly", assembly, nullptr});
    }
    header_.addMeta("reference", "file://" + ctx_->reference->path());
  }
  header_.addDefinition("FILTER", "PASS", {"Description", "\"Accept as a confident somatic mutation\"", nullptr});
  header_.addDefinition("FILTER", "REJECT", {"Description", "\"Rejected as a confident somatic mutation\"", nullptr});
  // The reasons for a rejection are declared as filters of their own just with this option;
  // otherwise PASS and REJECT are the two filters declared.
  if (opt_.more_info_in_vcf) {
    for (int b = 0; b < kTNsnvFailureCount; ++b) {
      // The quotation marks are part of the value, as in the other descriptions passed to header_.
      const std::string d = std::string("\"") + kTNsnvFailureDescriptions[b] + "\"";
      header_.addDefinition("FILTER", kTNsnvFailureNames[b], {"Description", d.c_str(), nullptr});
    }
    header_.addFormat("RLOWBQ", "1", "Float", "\"ratio of low base quality < 5 \"");
    header_.addFormat("RMAPQ0", "1", "Float", "\"ratio of mapq0 reads \"");
    header_.addFormat("RSC", "1", "Float", "\"ratio of softclip reads \"");
  }
  header_.addStandardFormat("AD");
  header_.addFormat("BQ", "A", "Float", "\"Average base quality for reads supporting alleles\"");
  header_.addFormat("DP", "1", "Integer", "\"Approximate read depth (reads with MQ=255 or with bad mates are filtered)\"");
  header_.addFormat("FA", "A", "Float", "\"Allele fraction of the alternate allele with regard to reference\"");
  header_.addStandardFormat("GQ");
  header_.addStandardFormat("GT");
  header_.addStandardFormat("PL");
  header_.addFormat("SS", "1", "Integer",
                    "\"Variant status relative to non-adjacent Normal,0=wildtype,1=germline,2=somatic,3=LOH,"
                    "4=post-transcriptional modification,5=unknown\"");
  header_.addInfo("DB", "0", "Flag", "\"dbSNP Membership\"");
  header_.addInfo("MQ0", "1", "Integer", "\"Total Mapping Quality Zero Reads\"");
  header_.addInfo("SOMATIC", "0", "Flag", "\"Somatic event\"");
  header_.addInfo("VT", "1", "String", "\"Variant type, can be SNP, INS or DEL\"");
  if (opt_.more_info_in_vcf) {
    header_.addInfo("NLOD", "1", "Float", "\"Normal LOD score\"");
    header_.addInfo("TLOD", "1", "Float", "\"Tumor LOD score\"");
  }
  // The tumor column comes first and the normal column follows when there is a normal sample.
  // Sample columns are positional in VCF, so records have to be written in this order.
  header_.addSample(tumorName_);
  if (hasNormal()) header_.addSample(normalName_);
}

// Opens the site files and the outputs and writes each output's head, so it must run before the
// first call of merge. In the two modes that return at once the constructor has already done the
// whole work.
void TNsnv::init() {
  if (ctx_->runMode == kModeNonTraversal || ctx_->runMode == kModeHelp) return;
  Algo::init();
  if (!dbsnpPath_.empty()) dbsnp_.reset(new VCFCache(dbsnpPath_.c_str()));
  for (const std::string& p : cosmicPaths_) cosmic_.emplace_back(new VCFCache(p.c_str()));
  for (const std::string& p : ponPaths_) pon_.emplace_back(new VCFCache(p.c_str()));
  OutputFiles& files = OutputFiles::run();
  for (int s = 0; s < kSlots; ++s) {
    const std::string& path = paths_[size_t(s)];
    if (path.empty()) continue;
    // The VCF goes through writer_ and its entry in streams_ stays null, which is why the loops
    // over streams_ in finish and the destructor pass over it.
    if (s == kVcf) {
      writer_.reset(new VCFWriter(name_, variantWriterOptions(ctx_->runMode == kModeShardedTraversal, false)));
      writer_->open(path.c_str());
      continue;
    }
    streams_[size_t(s)] = files.fopenToWrite(path, "w");
    if (!streams_[size_t(s)]) {
      refuseFileLimit(path, errno);
      perror(path.c_str());
      throw std::runtime_error(name_ + ": failed to open output file");
    }
  }
  if (FILE* f = streams_[kCallStats]) {
    // The head is built as one string so that the file and the digest get the same bytes. Anything
    // written to this stream without being added to the digest would make mergeCallStats refuse
    // the part as changed.
    const std::string head = (partRun_ ? kPartShardsPrefix + partShardsText(partRun_->shards) + "\n" : "") +
                             "##kelmaro " + name_ + "\n" + kCallStatsColumns;
    fputs(head.c_str(), f);
    if (callStatsDigest_) callStatsDigest_->add(head);
  }
  if (writer_) {
    buildVcfHeader();
    std::map<std::string, std::vector<Contig>> contigs = header_.contigMap();
    // The index is given the contigs before the header and any record are written; a run without
    // an index skips this.
    if (!contigs.empty() && writer_->index()) writer_->index()->setContigs(contigs.begin()->second);
    writer_->writeHeader(&header_);
  } else {
    buildVcfHeader();
  }
  // Slots from kStdCov upwards are wiggle tracks, and merge relies on the same split, so call
  // statistics and the VCF must keep lower numbers.
  for (int s = kStdCov; s < kSlots; ++s)
    if (FILE* f = streams_[size_t(s)]) fputs(kWiggleTrack, f);
}

std::unique_ptr<Algo::Engine> TNsnv::createEngine(AlgoContext* ctx, int) {
  return std::unique_ptr<Algo::Engine>(new Engine(ctx, this));
}

// Appends the parts of one shard to the outputs as they come, without sorting. Results therefore
// have to arrive in genome order, and one at a time, since the wiggle position and the digest
// carry over from call to call.
void TNsnv::merge(const Shard&, std::unique_ptr<Algo::Result> result) {
  Result* r = dynamic_cast<Result*>(result.get());
  // A null result, or one of another type, gives a null pointer here and is ignored.
  if (!r) return;
  bool needHeader = false;
  if (!r->wiggle_empty) {
    // A wiggle block runs on while positions follow each other without a gap. If the last shard
    // ended with wiggleNext_ at 1000, a shard of the same contig starting at 1000 needs no new
    // header, while one starting at 1200 gets "start=1201", as wiggle positions are one-based.
    if (wiggleFirst_) {
      wiggleContig_ = r->wiggle_contig;
      wiggleNext_ = r->wiggle_start;
      wiggleFirst_ = false;
      needHeader = true;
    } else if (r->wiggle_contig != wiggleContig_) {
      wiggleContig_ = r->wiggle_contig;
      needHeader = true;
    } else if (r->wiggle_start != wiggleNext_) {
      needHeader = true;
    }
    if (opt_.verbose_wiggle_file) needHeader = true;
    // The position moves to where this shard ended, whose contig may differ from the one it began
    // with. A shard without coverage leaves it untouched, so a gap is still noticed at the next
    // shard that has some.
    wiggleContig_ = r->wiggle_next_contig;
    wiggleNext_ = r->wiggle_next;
  }
  for (int s = 0; s < kSlots; ++s) {
    if (paths_[size_t(s)].empty()) continue;
    // A result may hold fewer parts than there are slots, or null ones; both count as nothing to
    // append.
    ShardPart* part = size_t(s) < r->parts.size() ? r->parts[size_t(s)].get() : nullptr;
    if (!part) continue;
    if (s == kVcf) {
      if (writer_) writer_->mergePart(r, part);
      part->remove();
      continue;
    }
    FILE* out = streams_[size_t(s)];
    if (!out) continue;
    // Without coverage the start fields of the result mean nothing for a header, so the part is
    // dropped rather than appended.
    if (s >= kStdCov && r->wiggle_empty) {
      part->remove();
      continue;
    }
    // The coverage tracks share one position, so the block header goes to all that are open. It
    // must precede the shard's values.
    if (s >= kStdCov && needHeader)
      fprintf(out, "fixedStep chrom=%s start=%u step=1\n", r->wiggle_contig.c_str(), r->wiggle_start + 1);
    // Call statistics alone are digested, and outside a sharded run the digest pointer is null for
    // them as well.
    appendTextPart(name_, streams_[size_t(s)], paths_[size_t(s)], *part, r->temp_bytes[size_t(s)],
                   s == kCallStats ? callStatsDigest_.get() : nullptr);
  }
}

// Adds the memory held by the parts to the count of the base class; slots without a part add
// nothing.
uint64_t TNsnv::Result::size() const {
  uint64_t n = Algo::Result::size();
  for (const std::unique_ptr<ShardPart>& p : parts)
    if (p) n += p->memoryBytes();
  return n;
}

void TNsnv::finish() {
  if (mergeRun_ || !ctx_ || ctx_->runMode == kModeHelp) return;
  if (writer_) {
    writer_->close();
    writer_.reset();
  }
  for (int s = 0; s < kSlots; ++s) {
    FILE* f = streams_[size_t(s)];
    if (!f) continue;
    // Cleared before the close, so that the destructor does not close the stream a second time if
    // closing throws.
    streams_[size_t(s)] = nullptr;
    if (s == kCallStats && partRun_) {
      // The digest is taken before the record is written and so covers each byte above it but not
      // the record itself. mergeCallStats follows the same rule by testing for the record before
      // it adds a line.
      partRun_->digest = callStatsDigest_->hex();
      fprintf(f, "%s%s\n", kPartRunPrefix, partRunText(*partRun_).c_str());
    }
    closeTextOutput(name_, f, paths_[size_t(s)]);
  }
}

// The size is read from the file by its path, so it is final only after finish has closed the
// writer.
void TNsnv::report(JobLog& log) {
  if (paths_.size() > size_t(kVcf) && !paths_[kVcf].empty())
    log["output file size"].push_back(std::to_string(long(getFileSize(paths_[kVcf].c_str()))));
}

// Joins parts in the order given on the command line. All VCF parts are read and checked before
// the writer is created, so a refused merge does not begin to write the output.
void TNsnv::mergePartialFiles(const std::vector<std::string>& parts) {
  const std::string& output = paths_[kVcf];
  // Call statistics check themselves as they are read: each begins with
  // the shards of its run and ends with its record.
  if (mergeType_ == 1) {
    mergeCallStats(parts);
    return;
  }
  // Before anything is written: a part cut short would leave out records.
  const OptionTable options(kOptions);
  for (const std::string& p : parts) refuseCutPart(name_, options, p, name_);
  // The parts of one job, each once, in genome order: another job's part
  // (other samples, other options, another caller's, a whole run's) would
  // be joined in under this job's header.
  std::vector<PartHeader> headers;
  for (const std::string& p : parts) headers.push_back(readPartHeader(name_, p));
  const std::string joined = checkMergeParts(name_, options, headers, std::string(), PartOrder::kGenome);
  std::unique_ptr<VCFWriter> writer(new VCFWriter(name_, variantWriterOptions(false, false)));
  writer->open(output.c_str());
  // The header of the first part stands for the whole output, with what checkMergeParts returned
  // worked in. The constructor has made sure that there is at least one part, so headers[0]
  // exists.
  writeMergedHeader(name_, *writer, output, mergedHeaderText(headers[0], joined, false));
  for (const std::string& p : parts) writer->mergePart(p.c_str());
  writer->close();
}

// Copies the parts line by line into the output while checking them, keeping the header of the
// first and dropping the lines that describe a part: its shards, its record and its count of
// lines. What a part must contain depends on its first two lines, which set the flags below.
// Findings that can wait for the other parts go to taken, the rest are refused on the spot.
void TNsnv::mergeCallStats(const std::vector<std::string>& parts) {
  const std::string& output = paths_[kVcf];
  // A part given twice would be joined in again: the same file however
  // its path is spelled, or a shard of a job that a part before it holds
  // (a copy, the shard run again from any folder, a run of other options
  // over the same reads).
  refuseRepeatedParts(name_, parts);
  ShardsTaken taken(name_, "the call statistics", std::string(), PartOrder::kGenome, JobsTaken::kOne);
  std::unique_ptr<FILE, int (*)(FILE*)> out(OutputFiles::run().fopenToWrite(output, "w"), fclose);
  if (!out) throwFileFailure(output, errno, name_ + ": Failed to open file " + output + ", " + strerror(errno));
  // getdelim allocates the buffer and may move it as lines grow. As line and cap are references
  // into this struct, the destructor frees the current buffer, also when an exception leaves the
  // function. One buffer serves all parts.
  struct LineBuffer {
    char* text = nullptr;
    size_t cap = 0;
    ~LineBuffer() { free(text); }
  } buffer;
  char*& line = buffer.text;
  size_t& cap = buffer.cap;
  bool headerWritten = false;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::unique_ptr<FILE, int (*)(FILE*)> in(fopen(parts[i].c_str(), "r"), fclose);
    if (!in) throwFileFailure(parts[i], errno, name_ + ": Failed to open file " + parts[i] + ", " + strerror(errno));
    ssize_t len;
    int64_t lineNo = 0, calls = 0;
    // Created anew for each part, so it finds repeated lines within a part; a shard given twice is
    // a matter for taken.
    RepeatedRecordCheck repeats;
    PartRun run;
    // A part of this build begins with its shards (sealed) and ends with
    // its record, whose digest is of every byte before it. One of the
    // build before holds its record as its second line and counts its
    // lines of calls in its last (counts); one before that, its record
    // last, which shows nothing whole.
    bool sealed = false, recordsRun = false, counts = false, ended = false;
    ByteDigest digest;
    std::string unknown, alone;  // why a file that says nothing of its run is no part; the way on
    // Why the part is refused, found before its record was taken: with the
    // run of the shards it begins with where they stand
    // (begunShardsStand), else as a part that says nothing of its run.
    std::string damaged;
    bool recordJudged = false, shardsStand = true;
    // Captures by reference, so the advice reflects what is known when it is called: it names the
    // run once the first line or a record has given its shards, and passes null before that.
    auto again = [&]() { return runAgainText(name_, sealed || recordsRun ? &run : nullptr); };
    while (readLine(in.get(), &line, &cap, &len)) {
      ++lineNo;
      const bool lineEnded = len > 0 && line[len - 1] == '\n';
      // The view leaves out the line feed for parsing and comparing, while the digest and the
      // output take all len bytes.
      const std::string_view text(line, size_t(len) - (lineEnded ? 1 : 0));
      if (ended)
        invalidPartialFile(name_, parts[i], "its line " + std::to_string(lineNo) + " follows " +
                                                (sealed ? "its record" : "the count of its lines") +
                                                ", which ends a part: lines were added since its run; " + again());
      if (lineNo == 1 && !lineEnded) {
        unknown = "it is cut short inside its first line, so neither its lines nor the run that wrote it can be read";
        break;
      }
      // compare limits the range to the length of the text, so a line shorter than the prefix
      // simply comes out as different.
      if (lineNo == 1 && text.compare(0, kPartShardsPrefix.size(), kPartShardsPrefix) == 0) {
        if (!parsePartShardsText(std::string(text.substr(kPartShardsPrefix.size())), &run.shards)) {
          unknown = "its first line, the shards of the run that wrote it, is damaged";
          break;
        }
        sealed = true;
        // The line feed is included, as init digested its head with it. The line is not copied,
        // because the joined file is no longer a part.
        digest.add(line, size_t(len));
        continue;
      }
      // Every line a run writes ends with its line feed.
      if (!lineEnded) {
        damaged = "it is cut short (its line " + std::to_string(lineNo) +
                  " ends without a line feed), so lines its run wrote are missing";
        break;
      }
      if (lineNo >= 2 && text.compare(0, sizeof kPartRunPrefix - 1, kPartRunPrefix) == 0) {
        PartRun recorded;
        // A record is accepted if it is the first one in the part, parses, and, in a part that
        // begins with its shards, carries a digest. A second record therefore counts as damage.
        const bool read = !recordsRun &&
                          parsePartRunText(std::string(text.substr(sizeof kPartRunPrefix - 1)), &recorded) &&
                          (!sealed || !recorded.digest.empty());
        if (!read || (sealed && recorded.shards != run.shards)) {
          // Where it names other shards than the first line, one of the two
          // changed since: the digest of the lines before it tells which.
          recordJudged = read;
          shardsStand = begunShardsStand(run.shards, read ? &recorded : nullptr, digest.hex());
          damaged = "its line " + std::to_string(lineNo) + ", the record of the run that wrote it, is damaged";
          break;
        }
        // At this point the digest covers the part from its first byte to the end of the line
        // before the record, the same bytes that were digested while it was written.
        if (sealed && recorded.digest != digest.hex())
          invalidPartialFile(name_, parts[i], changedPartText(name_, recorded));
        run = std::move(recorded);
        recordsRun = true;
        counts = !sealed && lineNo == 2;
        ended = sealed;
        continue;
      }
      // Comes after the test for the record, which ends with continue, so the record stays out of
      // its own digest.
      if (sealed) digest.add(line, size_t(len));
      if (counts && text.compare(0, sizeof kPartLinesPrefix - 1, kPartLinesPrefix) == 0) {
        const std::string count(text.substr(sizeof kPartLinesPrefix - 1));
        // Up to 18 digits are allowed: the largest such number, 999999999999999999, is below the
        // 64-bit signed limit of about 9.22e18, so strtoll cannot overflow. Requiring digits also
        // rules out the signs and leading blanks that strtoll would accept.
        if (count.empty() || count.size() > 18 || count.find_first_not_of("0123456789") != std::string::npos)
          invalidPartialFile(name_, parts[i], "its line " + std::to_string(lineNo) +
                                                  ", the count of its lines, is damaged: " + again());
        const int64_t written = std::strtoll(count.c_str(), nullptr, 10);
        if (written != calls)
          invalidPartialFile(name_, parts[i], "it holds " + std::to_string(calls) + " lines of calls where its run "
                                              "wrote " + count + " (its last line counts them): lines were " +
                                              (calls < written ? "lost" : "added") + " since; " + again());
        ended = true;
        continue;
      }
      const bool header = lineNo <= (sealed || counts ? 3 : 2);
      if (!header) {
        ++calls;
        // A site's line given twice: lines at one place come together.
        const std::string_view contig = text.substr(0, text.find('\t'));
        // The number is parsed from line, which getdelim ends with a zero byte, because a
        // string_view promises none. A line without a tab gives 0. The check is given a zero-based
        // position, so 12345 is passed as 12344, and 0 stays 0 instead of wrapping round to a huge
        // value.
        const uint64_t pos = contig.size() < text.size() ? std::strtoull(line + contig.size() + 1, nullptr, 10) : 0;
        // A result other than 0 is the number of the earlier line that this one repeats.
        if (const long earlier = repeats.repeatOf(contig, pos > 0 ? pos - 1 : 0, text, long(lineNo)))
          invalidPartialFile(name_, parts[i],
                             RepeatedRecordCheck::repeatText(long(lineNo), contig, pos > 0 ? pos - 1 : 0, earlier) +
                                 " (write the part again by its shard run)");
      }
      // headerWritten changes at the end of an accepted part and not here, so all header lines of
      // the first part get through.
      if (headerWritten && header) continue;  // the header of every file but the first
      if (fwrite(line, 1, size_t(len), out.get()) != size_t(len)) {
        // Saved at once, as building the message may change errno.
        const int err = errno;
        throwFileFailure(output, err, formatError("%s: Failed to write to file %s: %s\n", name_.c_str(),
                                                  output.c_str(), strerror(err)));
      }
    }
    // The loop ends in the same way at the end of the file and on a failed read, so without this
    // test an unreadable rest would look like a short part.
    if (ferror(in.get())) throw std::runtime_error(name_ + ": Failed to read file " + parts[i] + ", " + strerror(EIO));
    if (!damaged.empty()) {
      // Refused with the run of its shards where it names some that stand:
      // those of its record, or those it begins with unless its record
      // (read now, where the damage came first) names others.
      if (sealed && !recordJudged) shardsStand = begunShardsStandAtEnd(parts[i], kPartRunPrefix, run.shards);
      if (recordsRun || (sealed && shardsStand)) invalidPartialFile(name_, parts[i], damaged + ": " + again());
      unknown = damaged;
    }
    if (lineNo == 0) unknown = "it is empty (0 bytes), where a part holds at least the record of its run";
    if (unknown.empty() && !sealed && !recordsRun) {
      unknown = "it holds no record of the run of a shard: it is a whole run's call statistics or a merge's, or a "
                "part cut short before its record or written by a build before parts recorded their run";
      alone = "merge the call statistics of the job's TNsnv runs with --shard in its place (run again the TNsnv run "
              "that wrote it, where it is a part)";
    }
    // The part is noted and the loop goes on, so that the remaining parts are still read and can
    // help to say what is missing.
    if (!unknown.empty()) {
      // Which shards it held, the other parts tell.
      taken.addUnknown(parts[i], unknown, alone);
      continue;
    }
    // A part cut exactly at a line end passes the checks inside the loop; the missing record is
    // what gives it away.
    if (sealed && !ended)
      invalidPartialFile(name_, parts[i], "it is cut short: its record, which ends a part, is missing after " +
                                              std::to_string(calls) + " lines of calls, so lines its run wrote may "
                                              "be missing: " + again());
    if (counts && !ended)
      invalidPartialFile(name_, parts[i], "it is cut short: its last line, the count of its lines of calls, is "
                                          "missing after " + std::to_string(calls) + " lines of calls, so lines its "
                                          "run wrote are missing: " + again());
    if (!sealed && !counts) invalidPartialFile(name_, parts[i], olderPartText(name_, run));
    taken.add(parts[i], run);
    headerWritten = true;
  }
  // Must follow the last part, since it settles what add and addUnknown have gathered over all of
  // them.
  taken.finish();
  // The error flag has to be read while the stream is still open. fclose writes out what is
  // buffered and may be the first to report a full disk, so its result counts as well. release
  // keeps the unique_ptr from closing the stream again.
  const bool writeError = ferror(out.get()) != 0;
  if (fclose(out.release()) != 0 || writeError)
    throwFileFailure(output, writeError ? EIO : errno,
                     name_ + ": Failed to close file " + output + ", " + strerror(writeError ? EIO : errno));
}

// An object at namespace scope, so its constructor does the registering during static
// initialization, without a call from elsewhere in this code.
TemplateAlgoBuilder<TNsnv> registerTNsnv("TNsnv");
