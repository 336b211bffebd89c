/*
 * Turns the command line into an OndriskSettings for both callers. The option table writes into a
 * staged copy of the settings, where -1, an empty string or a null pointer means "not given". Once
 * parsing is done, the detector choices are checked, the syn level is fixed, and the staged values
 * are resolved into the final fields. That order matters, because several defaults depend on the
 * syn level and some structural-variant values are copied from small-variant ones. The same rows
 * also feed the registry's listing, so listing and parsing stay in step.
 */
#include "algo/onco/OndriskOptions.h"

#include <strings.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "algo/calling/KmerSizeList.h"
#include "base/ErrorFormat.h"
#include "base/OptionParse.h"
#include "base/OptionTable.h"

namespace {

// Where the table puts what it reads. Options whose default depends on the
// syn level, or whose presence matters, land in staged fields first (-1: not
// given; their ranges start at 0); the syn thresholds are kept as text and
// read only at syn levels 1 to 4.
struct Staged : OndriskSettings {
  // Used in the messages of the callbacks below, which run during the parse, so it has to be set
  // before the table is read.
  std::string owner;
  bool syn_mode = false;
  // From here to ignore_normal_lod_loc, a negative value means the option was absent. Since the
  // rows accept nothing below 0, a given 0 is still told apart from no value; tests on these
  // fields must therefore use >= 0, not a plain truth test.
  int32_t min_map_qual = -1;
  int32_t min_maq_sv = -1;
  int32_t min_sv_size = -1;
  int32_t max_sv_size = -1;
  int32_t sv_mask_ext_value = -1;
  int32_t pcr_indel_model = -1;
  int32_t assemble_mode = -1;
  double max_error_per_read = -1;
  int32_t no_mapq_cap = -1;
  int32_t ignore_normal_lod_loc = -1;
  // This field and the next three have one default at every syn level, so they start at it and
  // need no "not given" state.
  int32_t filter_str_contraction = 0;
  int32_t phasing = 1;
  int32_t fg_extend_softclip = 1;
  int32_t clip_by_minbq = 0;
  bool trim_soft_clip = false;
  // The three paths are staged as plain text and reach the file parameters only when not empty. A
  // given path has a further effect: it turns the structural-variant detector off.
  std::string cosmic;
  std::string pon;
  std::string given;
  // The syn thresholds in table order (snv:, indel:, snv:chrx:,
  // indel:chrx:), each the last text given, or null.
  const char* syn_text[4 * kSynThresholdCount] = {};

  // Both options write the same two flags, so for a detector named more than once the last call
  // decides. Leaving both detectors off is not refused here but after the parse, when the final
  // state is known.
  void disableDetector(const char* list) { setDetectors(list, true); }
  void enableDetector(const char* list) { setDetectors(list, false); }
  // Replaces or rejects the list through the shared parser; on failure the message shows the text
  // without a leading plus sign.
  void kmerSizes(const char* text) {
    // Like the other assembly callers: an empty list or a size below 1
    // leaves the assemblers without a k-mer size.
    if (!parseKmerSizes(text, &param.kmer_sizes, true))
      throw std::invalid_argument(owner + ": kmer size list " + (text[0] == '+' ? text + 1 : text));
  }
  // The callback receives the text but not which option it belongs to, so each threshold row gets
  // its own instance, with K as its slot in syn_text.
  template <size_t K>
  void synThreshold(const char* text) {
    // Keeps the pointer and not a copy, so the text has to outlive the parse until applySyn reads
    // it. A repeated option simply overwrites the slot.
    syn_text[K] = text;
  }

 private:
  // Takes a comma-separated list and compares names without regard to case, so "SV,snv_indel" sets
  // both flags. An unknown name throws after the earlier names were applied, which does no harm
  // because the exception also abandons the staged settings.
  void setDetectors(const char* list, bool disabled) {
    std::vector<std::string> pieces;
    splitString(list, ",", &pieces);
    for (const std::string& piece : pieces) {
      if (strcasecmp(piece.c_str(), "snv_indel") == 0)
        snv_disabled = disabled;
      else if (strcasecmp(piece.c_str(), "sv") == 0)
        sv_disabled = disabled;
      else
        throw std::invalid_argument(formatError("%s: Unknown detector %s\n", owner.c_str(), piece.c_str()));
    }
  }
};

using R = OptionRows<Staged>;
constexpr int kIntMax = INT32_MAX;

// The null name ends the list. The pcr_indel_model row matches these names ignoring case, and its
// staged field stays -1 when the option is absent.
const OptionChoice kPcrModels[] = {
    {"NONE", kPcrNone}, {"HOSTILE", kPcrHostile}, {"AGGRESSIVE", kPcrAggressive}, {"CONSERVATIVE", kPcrConservative},
    {nullptr, 0}};

// Rows 1-76.
const OptionDef kHeadRows[] = {
    R::number<&Staged::sv, &TNsv::OncoSVAlgoParam::max_locus_gap>("max_locus_gap").range(0, kIntMax).byDefault("0"),
    R::number<&Staged::sv, &TNsv::OncoSVAlgoParam::min_read_support>("min_read_support")
        .range(0, kIntMax)
        .byDefault("3"),
    R::number<&Staged::sv, &TNsv::OncoSVAlgoParam::max_seq_padding>("max_seq_padding")
        .range(0, kIntMax)
        .byDefault("150"),
    R::number<&Staged::sv, &TNsv::OncoSVAlgoParam::min_mut_len>("min_mut_len").range(0, kIntMax).byDefault("10"),
    R::number<&Staged::sv, &TNsv::OncoSVAlgoParam::init_min_read_support>("init_min_read_support")
        .range(0, kIntMax)
        .byDefault("1"),
    R::number<&Staged::min_maq_sv>("min_maq_sv").range(0, 255),
    R::text<&Staged::sv_data_tmp_output>("sv_data_tmp_output").output(),
    R::text<&Staged::sv_mate_tmp_output>("sv_mate_tmp_output").output(),
    R::number<&Staged::min_sv_size>("MinSVSize").range(0, kIntMax),
    R::number<&Staged::max_sv_size>("MaxSVSize").range(0, kIntMax),
    R::ignored("MinMutLen", 1),
    R::ignored("MinReadSupport", 1),
    R::ignored("InitMinMutLen", 1),
    R::ignored("InitMinReadSupport", 1),
    R::ignored("gaptolinit", 1),
    R::ignored("svtype", 1),
    R::ignored("MinSVMatchedLen", 1),
    R::ignored("isize_margin", 1),
    R::ignored("MinReadPairSupport", 1),
    R::text<&Staged::files, &NovoFileParam::normal_sample>("normal_sample", "Normal sample name"),
    R::text<&Staged::files, &NovoFileParam::tumor_sample>("tumor_sample", "Tumor sample name"),
    R::number<&Staged::min_map_qual>("min_map_qual").range(0, 255),
    R::flag<&Staged::syn_mode>("syn_mode"),
    R::number<&Staged::sv, &TNsv::OncoSVAlgoParam::max_isize>("max_isize").range(0, kIntMax).byDefault("1000"),
    // The default (-500) is below what may be given.
    R::number<&Staged::sv, &TNsv::OncoSVAlgoParam::min_isize>("min_isize").range(0, kIntMax),
    R::number<&Staged::param, &NovoParam::min_base_qual>("min_base_qual",
                                                         "Minimal base quality to consider in calling\n(default: 15)")
        .range(0, 255)
        .byDefault("15"),
    R::number<&Staged::param, &NovoParam::min_base_qual_asm>("min_base_qual_asm").range(0, 255).byDefault("20"),
    R::choice<&Staged::pcr_indel_model>(
        "pcr_indel_model", kPcrModels,
        "PCR indel error model: none, hostile, aggressive,\nor conservative (default: conservative)")
        .ignoreCase()
        .invalidText("{owner}: invalid PCR indel model {value}"),
    R::number<&Staged::phasing>("phasing", "Disable/enable phasing: 0 or 1 (default: 1)").range(0, 1).byDefault("1"),
    R::number<&Staged::param, &NovoParam::phmm_chunk_size>("phmm_chunk_size").range(0, kIntMax).byDefault("12800"),
    R::number<&Staged::param, &NovoParam::prune_factor>("prune_factor", "Pruning factor in the kmer graph (default: 2)")
        .range(0, kIntMax)
        .byDefault("2"),
    R::flag<&Staged::trim_soft_clip>("trim_soft_clip", "Trim off soft-clipped bases"),
    R::number<&Staged::assemble_mode>("assemble_mode").range(0, kIntMax),
    R::number<&Staged::param, &NovoParam::resample_depth>("resample_depth").range(0, kIntMax).byDefault("10000"),
    R::number<&Staged::param, &NovoParam::resample_read_len>("resample_read_len").range(0, kIntMax).byDefault("100"),
    R::number<&Staged::param, &NovoParam::fg, &FeatureGraphAssemblerParam::fg_min_base_qual>("fg_min_base_qual")
        .range(0, 255)
        .byDefault("15"),
    R::number<&Staged::param, &NovoParam::fg, &FeatureGraphAssemblerParam::fg_min_depth>("fg_min_depth")
        .range(0, kIntMax)
        .byDefault("0"),
    R::number<&Staged::param, &NovoParam::fg, &FeatureGraphAssemblerParam::fg_min_indel_support>(
        "fg_min_indel_support")
        .range(0, kIntMax)
        .byDefault("2"),
    R::number<&Staged::param, &NovoParam::fg, &FeatureGraphAssemblerParam::fg_min_indel_ratio>("fg_min_indel_ratio")
        .range(0.0, 1.0)
        .byDefault("0.01"),
    R::number<&Staged::param, &NovoParam::fg, &FeatureGraphAssemblerParam::fg_min_snp_support>("fg_min_snp_support")
        .range(0, kIntMax)
        .byDefault("2"),
    R::number<&Staged::param, &NovoParam::fg, &FeatureGraphAssemblerParam::fg_min_snp_ratio>("fg_min_snp_ratio")
        .range(0.0, 1.0)
        .byDefault("0.01"),
    R::number<&Staged::param, &NovoParam::fg, &FeatureGraphAssemblerParam::fg_min_scaffold_support>(
        "fg_min_scaffold_support")
        .range(0, kIntMax)
        .byDefault("0"),
    R::number<&Staged::param, &NovoParam::fg, &FeatureGraphAssemblerParam::fg_max_haplotype>("fg_max_haplotype")
        .range(0, kIntMax)
        .byDefault("128"),
    R::number<&Staged::fg_extend_softclip>("fg_extend_softclip").range(0, 1).byDefault("1"),
    // The default (-10) is below what may be given.
    R::number<&Staged::param, &NovoParam::fg, &FeatureGraphAssemblerParam::fg_extend_softclip_thresh>(
        "fg_extend_softclip_thresh")
        .range(0, kIntMax),
    R::text<&Staged::files, &NovoFileParam::normal_sample>("normal_sample"),
    R::text<&Staged::files, &NovoFileParam::tumor_sample>("tumor_sample"),
    R::text<&Staged::files, &NovoFileParam::dbsnp>("dbsnp", "dbSNP file").letter('d').input(),
    R::text<&Staged::cosmic>("cosmic", "Cosmic file").input(),
    R::text<&Staged::pon>("pon", "Panel-of-normal file").input(),
    R::number<&Staged::param, &NovoParam::min_init_tumor_lod>(
        "min_init_tumor_lod", "Minimum tumorLOD for candidate selection (default: 4.0)")
        .atLeast(0.0)
        .byDefault("4"),
    R::number<&Staged::param, &NovoParam::min_init_normal_lod>(
        "min_init_normal_lod", "Minimum normalLOD for candidate selection (default: 0.5)")
        .atLeast(0.0)
        .byDefault("0.5"),
    R::number<&Staged::param, &NovoParam::min_tumor_lod>("min_tumor_lod", "Minimum tumorLOD (default: 6.3)")
        .atLeast(0.0)
        .byDefault("6.3"),
    // Held as the single-precision value widened.
    R::number<&Staged::param, &NovoParam::min_normal_lod>("min_normal_lod", "Minimum normalLOD (default: 2.2)")
        .atLeast(0.0)
        .byDefault("2.2000000476837158"),
    R::number<&Staged::param, &NovoParam::min_dbsnp_normal_lod>("min_dbsnp_normal_lod",
                                                                "Minimum normalLOD at dbSNP site (default: 5.5)")
        .atLeast(0.0)
        .byDefault("5.5"),
    R::number<&Staged::param, &NovoParam::max_normal_alt_cnt>("max_normal_alt_cnt").range(0, kIntMax).byDefault("1"),
    R::number<&Staged::param, &NovoParam::max_normal_alt_qsum>("max_normal_alt_qsum")
        .range(0, kIntMax)
        .byDefault("20"),
    R::number<&Staged::param, &NovoParam::max_normal_alt_frac>("max_normal_alt_frac")
        .range(0.0, 1.0)
        .byDefault("0.03"),
    R::number<&Staged::param, &NovoParam::min_tumor_allele_frac>("min_tumor_allele_frac")
        .range(0.0, 1.0)
        .byDefault("0.03"),
    R::number<&Staged::param, &NovoParam::tumor_contamination_frac>(
        "tumor_contamination_frac", "Estimated tumor contamination fraction (default: 0.)")
        .range(0.0, 1.0)
        .byDefault("0"),
    R::number<&Staged::param, &NovoParam::normal_contamination_frac>(
        "normal_contamination_frac", "Estimated normal contamination fraction (default: 0.)")
        .range(0.0, 1.0)
        .byDefault("0"),
    R::number<&Staged::param, &NovoParam::contamination_downsample_mode>("contamination_downsample_mode")
        .range(0, kIntMax)
        .byDefault("1"),
    R::call<&Staged::kmerSizes>("kmer_sizes", 1),
    R::number<&Staged::no_mapq_cap>("no_mapq_cap").range(0, 1),
    R::number<&Staged::ignore_normal_lod_loc>("ignore_normal_lod_loc").range(0, 1),
    R::number<&Staged::filter_str_contraction>("filter_str_contraction").range(0, 1).byDefault("0"),
    R::number<&Staged::max_error_per_read>("max_error_per_read").atLeast(0.0),
    R::number<&Staged::clip_by_minbq>("clip_by_minbq").range(0, 1).byDefault("0"),
    R::number<&Staged::param, &NovoParam::filter_t_alt_frac>("filter_t_alt_frac").range(0.0, 1.0).byDefault("0.015"),
    R::number<&Staged::param, &NovoParam::min_normalLOD_active>("min_normalLOD_active").atLeast(0.0).byDefault("1"),
    R::number<&Staged::param, &NovoParam::max_normalAlt_active>("max_normalAlt_active")
        .range(0, kIntMax)
        .byDefault("4"),
    R::number<&Staged::param, &NovoParam::max_fisher_pv_active>("max_fisher_pv_active")
        .range(0.0, 1.0)
        .byDefault("0"),
    R::text<&Staged::files, &NovoFileParam::area_info>("area_info").output(),
    R::text<&Staged::given>("given", "Call only the variants given in a vcf file").input(),
    R::flag<&Staged::param, &NovoParam::ann_entropy>("ann_entropy"),
    R::text<&Staged::files, &NovoFileParam::bam_output>("bam_output").output(),
    endOfOptions("{owner}: unknown option ", kOptionLooseNumbers | kOptionLineEnd),
};

// Rows 133-145.
const OptionDef kTailRows[] = {
    R::number<&Staged::sv_mask_ext_value>("sv_mask_ext", "Mask range for detected sv (default: 1000)")
        .range(0, kIntMax),
    R::text<&Staged::sv_map_cmd>("sv_map_cmd", "Command to re-align low mapping qual reads").files(),
    R::flag<&Staged::output_sv_pileup>("output_sv_pileup"),
    R::flag<&Staged::sv_debug>("sv_debug"),
    R::text<&Staged::param, &NovoParam::read_flag_mask>("read_flag_mask"),
    R::call<&Staged::disableDetector>("disable_detector", 1, "Disable variant detector: snv_indel or sv"),
    R::call<&Staged::enableDetector>("enable_detector", 1),
    R::flag<&Staged::merge_mode>("merge").value(1).files(),
    R::flag<&Staged::merge_mode>("merge_sv_data").value(2).files(),
    R::flag<&Staged::merge_mode>("merge_sv_mate").value(3).files(),
    R::flag<&Staged::sv_solver>("sv_solver"),
    R::flag<&Staged::keep_tmp_output>("keep_tmp_output"),
    R::text<&Staged::files, &NovoFileParam::pre_output>("pre_output").output(),
    endOfOptions("{owner}: unknown option ", kOptionLooseNumbers | kOptionLineEnd),
};

// Rows 77-132: the 14 thresholds under each of the four prefixes, in the
// order of the prefixes below (the order of the threshold sets' reading
// differs: snv:, snv:chrx:, indel:, indel:chrx:).
const char* const kSynPrefixes[4] = {"snv:", "indel:", "snv:chrx:", "indel:chrx:"};
// Entry i must name the field at entry i of kSynFields. The two arrays are tied by position only,
// so a threshold added, removed or moved in one has to change the same way in the other, or values
// land silently in the wrong field.
const char* const kSynNames[kSynThresholdCount] = {
    "syn_min_tlod_lowmq",   "syn_min_taf_lowmq",   "syn_min_nlodf_lowmq",   "syn_min_nlod_lowmq_db",
    "syn_max_pv",           "syn_max_pv2",         "syn_alt_in_normal_qss", "syn_alt_in_normal_nafhc_lowmq",
    "syn_alt_in_normal_nhc_lowmq", "syn_cluster_ecnt", "syn_cluster_min_ed", "syn_homologuous_ecnt",
    "syn_multievents_alt_in_normal_ecnt", "syn_multievents_alt_in_normal_nhc_lowmq"};
// Pointers to members let one loop in applySyn fill any of the four sets; the set is chosen
// separately by synSet.
constexpr double SynThresholdSet::*kSynFields[kSynThresholdCount] = {
    &SynThresholdSet::syn_min_tlod_lowmq,
    &SynThresholdSet::syn_min_taf_lowmq,
    &SynThresholdSet::syn_min_nlodf_lowmq,
    &SynThresholdSet::syn_min_nlod_lowmq_db,
    &SynThresholdSet::syn_max_pv,
    &SynThresholdSet::syn_max_pv2,
    &SynThresholdSet::syn_alt_in_normal_qss,
    &SynThresholdSet::syn_alt_in_normal_nafhc_lowmq,
    &SynThresholdSet::syn_alt_in_normal_nhc_lowmq,
    &SynThresholdSet::syn_cluster_ecnt,
    &SynThresholdSet::syn_cluster_min_ed,
    &SynThresholdSet::syn_homologuous_ecnt,
    &SynThresholdSet::syn_multievents_alt_in_normal_ecnt,
    &SynThresholdSet::syn_multievents_alt_in_normal_nhc_lowmq,
};

// Builds the full option names, prefix by prefix, so name n of prefix p sits at p * 14 + n. Index
// 17, for example, is prefix 1 and name 3: "indel:syn_min_nlod_lowmq_db". The vector is built once
// and never freed or changed, because the option rows are made from c_str() pointers into its
// strings.
const std::vector<std::string>& synOptionNames() {
  static const std::vector<std::string>* names = [] {
    auto* v = new std::vector<std::string>;
    for (const char* prefix : kSynPrefixes)
      for (const char* name : kSynNames) v->push_back(std::string(prefix) + name);
    return v;
  }();
  return *names;
}

// Expands to one row per index, pairing name K with the callback that fills syn_text[K]. Because
// both come from the same K, the slot order is the order of synOptionNames.
template <size_t... K>
std::vector<OptionDef> synRows(std::index_sequence<K...>) {
  return {R::call<&Staged::synThreshold<K>>(synOptionNames()[K].c_str(), 1)...};
}

// Adds the rows in listing order: 76 from the head, 4 x 14 = 56 thresholds, then 13 from the tail,
// 145 in all. Both the parser and the listing go through here, so a new row belongs in one of
// these blocks.
void addRows(OptionTable* table) {
  table->add(kHeadRows);
  for (const OptionDef& row : synRows(std::make_index_sequence<4 * kSynThresholdCount>())) table->add(row);
  table->add(kTailRows);
}

// The sets in reading order, with their row-order index.
SynThresholdSet* synSet(SynThresholds* t, int rowOrder) {
  // The array follows kSynPrefixes, so index 2 is the snv:chrx: set. Changing one order without
  // the other would store thresholds in the wrong set.
  SynThresholdSet* sets[4] = {&t->snv, &t->indel, &t->snvChrx, &t->indelChrx};
  return sets[rowOrder];
}

// Resolves the staged options whose default depends on the syn level, then reads the thresholds.
// It needs p.syn_level to be final and overwrites the fields it resolves, so it runs once, after
// the parse and after the level is set.
void applySyn(Staged* s) {
  OndriskParam& p = s->param;
  const bool syn = p.syn_level != 0;
  p.flags = 0;
  // Three-way choice: 1 sets the flag, 0 keeps it clear even at a syn level, and an absent option
  // follows the syn level. The next flag works the same way.
  if (s->no_mapq_cap > 0 || (s->no_mapq_cap < 0 && syn)) p.flags |= kNovoNoMapqCap;
  if (s->ignore_normal_lod_loc > 0 || (s->ignore_normal_lod_loc < 0 && syn)) p.flags |= kNovoIgnoreNormalLodLoc;
  if (s->filter_str_contraction) p.flags |= kNovoFilterStrContraction;
  // A given model wins; otherwise any nonzero syn level selects no PCR model and level 0 the
  // conservative one.
  p.pcr_indel_model = s->pcr_indel_model >= 0 ? s->pcr_indel_model : syn ? kPcrNone : kPcrConservative;
  // One mapping quality serves the assembler, the caller and the overlap step. Without the option
  // it is 6 at a syn level and 20 otherwise; a given 0 is kept as 0.
  const int32_t mapq = s->min_map_qual >= 0 ? s->min_map_qual : syn ? 6 : 20;
  p.fg.minMappingQuality = p.min_map_qual = p.overlap_min_map_qual = mapq;
  p.max_error_per_read = s->max_error_per_read >= 0 ? s->max_error_per_read : syn ? 3.0 : 2.0;
  p.assemble_mode = s->assemble_mode >= 0 ? s->assemble_mode : syn ? 4 : 1;
  // At level 0 the threshold texts are never parsed, so even a malformed one goes unreported.
  if (!syn) return;
  // Reading order: snv:, snv:chrx:, indel:, indel:chrx:.
  for (int set : {0, 2, 1, 3}) {
    for (int i = 0; i < kSynThresholdCount; ++i) {
      // Slot in row order: syn_max_pv under snv:chrx: is 2 * 14 + 4 = 32, the same index under
      // which synThreshold stored it.
      const size_t k = size_t(set * kSynThresholdCount + i);
      // An absent threshold leaves the value that the set already holds.
      if (!s->syn_text[k]) continue;
      synSet(&p.syn, set)->*kSynFields[i] =
          parseDoubleArg(s->syn_text[k], synOptionNames()[k].c_str(), s->owner, 0, DBL_MAX);
    }
  }
}

}  // namespace

void addOndriskOptions(OptionTable* table) { addRows(table); }

// The shared table is built on the first call and never freed, so the returned reference stays
// valid until the program ends. Initialisation of a function-local static runs once even with
// concurrent first calls.
const OptionTable& ondriskOptionTable() {
  static const OptionTable* table = [] {
    auto* t = new OptionTable;
    addRows(t);
    return t;
  }();
  return *table;
}

namespace {

// The table's messages for a value parser's result rc.
template <class Range>
void refuseValue(int rc, const std::string& owner, const char* option, const char* text, Range describe) {
  // Acts on two codes only: EINVAL for text that is no valid value and ERANGE for one outside the
  // limits. With any other code it returns, and the caller goes on to use its parsed value.
  if (rc == EINVAL)
    throw OptionError(OptionError::kValue, formatError("%s: Invalid %s value %s\n", owner.c_str(), option, text));
  // The range text comes from a callable, so it is built only when this message is needed.
  if (rc == ERANGE)
    throw OptionError(OptionError::kValue,
                      formatError("%s: %s val %s is %s\n", owner.c_str(), option, text, describe().c_str()));
}

}  // namespace

// Gives values read outside the table, such as syndbgmode, the same error type and wording; it
// either returns the parsed number or throws OptionError.
int32_t parseIntArg(const char* text, const char* option, const std::string& owner, int32_t min, int32_t max) {
  int32_t v = 0;
  refuseValue(parseIntInRange(text, min, max, &v), owner, option, text, [&] { return describeIntRange(min, max); });
  return v;
}

// The floating-point counterpart, which applySyn uses for the syn thresholds with the range 0 to
// DBL_MAX.
double parseDoubleArg(const char* text, const char* option, const std::string& owner, double min, double max) {
  double v = 0;
  refuseValue(parseDoubleInRange(text, min, max, &v), owner, option, text,
              [&] { return describeDoubleRange(min, max); });
  return v;
}

// Works in a fixed order: parse, check the detectors, set the syn level, resolve the staged
// defaults, then fill the structural-variant parameters. Each stage reads what the one before left
// in s. All problems are reported by exception, so a caller never receives partly resolved
// settings.
OndriskSettings parseOndriskOptions(const std::string& name, int argc, char** argv, const char* syndbgmode) {
  Staged s;
  s.owner = name;
  OptionTable table;
  addRows(&table);
  // The callbacks run inside this call and may throw. The arguments that parse returns are kept as
  // the positional ones.
  s.positional = table.parse(name, argc, argv, &s);

  // The detectors as the command line leaves them, before given turns the
  // structural variants off.
  if (s.sv_disabled && s.snv_disabled)
    throw std::invalid_argument(name + ": sv and snv_indel detectors cannot be both disabled\n");
  // The solver is the final structural-variant stage, so it cannot be combined with a disabled
  // detector. This must come before the given branch, which has its own message for the same
  // conflict.
  if (s.sv_disabled && s.sv_solver)
    throw std::invalid_argument(name + ": Cannot run --sv_solver when --disable_sv is on\n");
  // Calling only given variants is a small-variant mode: it switches the structural-variant
  // detector off, and a solver run is refused before that happens.
  if (!s.given.empty()) {
    if (s.sv_solver)
      throw std::invalid_argument(name + ": Cannot run --sv_solver when --disable_sv is on\n" + name +
                                  ": --given disables the structural-variant detector; leave it out of the "
                                  "--sv_solver run\n");
    s.sv_disabled = true;
    s.files.given = s.given;
  }

  OndriskParam& p = s.param;
  // The flag alone means level 4. A non-null syndbgmode replaces that level whether or not the
  // flag was given, so "0" turns the syn behaviour off again. Both lines must precede applySyn.
  p.syn_level = s.syn_mode ? 4 : 0;
  if (syndbgmode) p.syn_level = parseIntArg(syndbgmode, "syndbgmode", name, 0, 4);
  // The collector gets only on or off: levels 1 to 4 all become 1.
  s.sv.syn_mode = p.syn_level != 0 ? 1 : 0;
  applySyn(&s);

  p.phasing = s.phasing != 0;
  p.fg.fg_extend_softclip = s.fg_extend_softclip != 0;
  p.clip_by_minbq = s.clip_by_minbq != 0;
  // Sets the lowest bit and leaves the others as they are.
  if (s.trim_soft_clip) p.soft_clip |= 1;
  if (!s.cosmic.empty()) s.files.cosmic = {s.cosmic};
  if (!s.pon.empty()) s.files.pon = {s.pon};
  // Both callers are to skip reads by the same mask; the option row fills only the small-variant
  // copy, so it is passed on here.
  s.sv.read_flag_mask = p.read_flag_mask;
  // Tests the staged value and not p.min_map_qual, which by now always holds a number, so that
  // only a quality really given reaches the collector and is marked as given.
  if (s.min_map_qual >= 0) {
    s.sv.min_maq_sv = s.min_map_qual;
    s.sv.min_map_qual_given = true;
  }
  // Comes after the general quality so that the specific option wins: with min_map_qual 30 and
  // min_maq_sv 10, the small-variant side uses 30 and the collector 10.
  if (s.min_maq_sv >= 0) s.sv.min_maq_sv = s.min_maq_sv;
  // A size of 0 counts as given. The separate mark records that, since the number alone could
  // equal a default; the maximum below is handled alike.
  if (s.min_sv_size >= 0) {
    s.sv.MinSVSize = s.min_sv_size;
    s.sv.min_sv_size_given = true;
  }
  if (s.max_sv_size >= 0) {
    s.sv.MaxSVSize = s.max_sv_size;
    s.sv.max_sv_size_given = true;
  }
  // Three outcomes: a given range is used as it is, an absent one becomes 0 at levels 0 to 3, and
  // at level 4 it keeps the default already in the settings.
  s.sv_mask_ext_given = s.sv_mask_ext_value >= 0;
  if (s.sv_mask_ext_given) s.sv_mask_ext = s.sv_mask_ext_value;
  if (!s.sv_mask_ext_given && p.syn_level != 4) s.sv_mask_ext = 0;
  // Moves out only the OndriskSettings part. Staged fields such as owner and syn_text are dropped
  // here, so whatever a caller needs must have been copied into the base by this point.
  return std::move(static_cast<OndriskSettings&>(s));
}
