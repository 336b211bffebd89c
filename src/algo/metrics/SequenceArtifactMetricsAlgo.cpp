/*
 * Counts, per library, how often aligned bases agree with or differ from the reference, split by
 * substitution, flanking bases and read orientation, and turns the counts into error rates and Q
 * scores in six tab-separated files. The constructor reads the options, opens the files and maps
 * read groups to libraries. Each engine fills one flat table of counts for its shard, and merge
 * adds it to the libraries' tables. finish then derives rates and rows and only afterwards writes
 * them. One index layout (reference base, then alternate, then context code) is shared by
 * counting, finalizing and writing.
 */
#include "algo/metrics/SequenceArtifactMetricsAlgo.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/AlgoBuilder.h"
#include "base/ErrorFormat.h"
#include "base/OptionTable.h"
#include "base/Profile.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/bam/ReadGroupInfo.h"
#include "readdata/reads/AlignmentBlock.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reference/FAHandle.h"

namespace {


// The position in this list is the index into files_, so the order must agree with the constants,
// such as kPreDetail, that writeFiles uses.
const char* const kSuffixes[] = {".pre_adapter_detail_metrics", ".pre_adapter_summary_metrics",
                                 ".bait_bias_detail_metrics",   ".bait_bias_summary_metrics",
                                 ".error_summary_metrics",      ".oxog_metrics"};

// The order matters beyond the spelling: the complement of base i is taken as 3 - i, which pairs A
// with T and C with G.
const char kBases[] = "ACGT";

// Index of a base letter: A 0, C 1, G 2, T 3; -1 for every other byte.
struct BaseIndexTable {
  int8_t index[256];
  BaseIndexTable() {
    // memset sets bytes, and a byte with all bits set is -1 as int8_t. Lower-case letters stay at
    // -1 too.
    memset(index, -1, sizeof index);
    for (int i = 0; i < 4; ++i) index[uint8_t(kBases[i])] = int8_t(i);
  }
};
const BaseIndexTable kBaseIndex;

// Halves away from zero.
double roundQ(double q) { return std::round(q); }

// Going through int64_t prints a plain whole number; the Q of rate 1, which is a negative zero,
// comes out as 0.
std::string formatQ(double q) { return std::to_string(int64_t(roundQ(q))); }

std::string formatGeneralQ(double q) {
  char buf[32];
  snprintf(buf, sizeof buf, "%g", roundQ(q));
  return buf;
}

// The rate must be above zero, as log10(0) is infinite; computeArtifactRates clamps its rates
// first. 0.001 gives 30 and 1e-10 gives 100.
double phred(double rate) { return roundQ(-10 * std::log10(rate)); }

}  // namespace

// ---------------------------------------------------------------------------

double computeArtifactRates(ArtifactCounter& c) {
  const double f = c.floor;
  const int64_t total = c.proRef + c.proAlt + c.conRef + c.conAlt;
  // Alternates on the con side are taken as background and subtracted. With proRef 900, proAlt 60,
  // conRef 30 and conAlt 10 the rate is 50 / 1000 = 0.05 and Q is 13. No data, or more con than
  // pro alternates, ends at 1e-10, Q 100.
  c.preAdapterRate = total <= 0 ? 1e-10 : std::max(double(c.proAlt - c.conAlt) / double(total), 1e-10);
  c.preAdapterQ = phred(c.preAdapterRate);
  const int64_t fwd = c.fwdAlt + c.fwdRef, rev = c.revAlt + c.revRef;
  c.fwdRate = fwd <= 0 ? f : std::max(double(c.fwdAlt) / double(fwd), f);
  c.revRate = rev <= 0 ? f : std::max(double(c.revAlt) / double(rev), f);
  // Only an excess on the forward side counts. 10 of 1000 forward against 2 of 1000 reverse gives
  // 0.01 - 0.002 = 0.008 and Q 21, provided the floor is below 0.002; a reverse excess falls back
  // to the floor.
  c.baitBiasRate = std::max(c.fwdRate - c.revRate, f);
  c.baitBiasQ = phred(c.baitBiasRate);
  return c.baitBiasQ;
}

// The worst context is the one with the lowest Q, and the first one wins a tie: 40, 25, 25 gives
// {1, 25}. An empty list gives {0, -1}. Every kind other than "pre_adapt" is compared by its bait
// bias Q.
std::pair<size_t, double> worstContext(const std::vector<ArtifactCounter>& list, const std::string& kind) {
  if (list.empty()) return {0, -1};
  const bool pre = kind == "pre_adapt";
  size_t worst = 0;
  double q = pre ? list[0].preAdapterQ : list[0].baitBiasQ;
  for (size_t i = 1; i < list.size(); ++i) {
    const double x = pre ? list[i].preAdapterQ : list[i].baitBiasQ;
    if (x < q) {
      q = x;
      worst = i;
    }
  }
  return {worst, q};
}

// The name depends on the kind as well as the bases: C>A is "Cref" for bait bias but "NA" for
// pre-adapter. The kind strings must match those finalizeLibrary passes.
std::string artifactName(char ref, char alt, const std::string& kind) {
  if (kind == "pre_adapt") {
    if (ref == 'G' && alt == 'T') return "OxoG";
    if (ref == 'C' && alt == 'T') return "Deamination";
  } else if (kind == "bait_bias") {
    if (ref == 'G' && alt == 'T') return "Gref";
    if (ref == 'C' && alt == 'A') return "Cref";
  }
  return "NA";
}

// Copies the bases backwards, then swaps each letter in place, so ACG becomes CGT. Letters other
// than A, C, G and T are kept.
std::string reverseComplement(const std::string& bases) {
  std::string out(bases.rbegin(), bases.rend());
  for (char& c : out) {
    switch (c) {
      case 'A': c = 'T'; break;
      case 'C': c = 'G'; break;
      case 'G': c = 'C'; break;
      case 'T': c = 'A'; break;
      default: break;
    }
  }
  return out;
}

// Lists the 4^k strings of length k so that a string's position is its letters read as a base-4
// number, first letter highest: for k = 2, "CG" is at 1 * 4 + 2 = 6. Engine::process builds its
// context codes the same way, so the order cannot change alone.
void enumerateFlanks(int k, std::vector<std::string>& out) {
  out.clear();
  if (k <= 0) {
    // One empty string, not an empty list: context size 0 still has one context, and the recursion
    // builds on it.
    out.emplace_back();
    return;
  }
  std::vector<std::string> shorter;
  enumerateFlanks(k - 1, shorter);
  for (int b = 0; b < 4; ++b)
    for (const std::string& s : shorter) out.push_back(kBases[b] + s);
}

void substitutionBases(size_t index, size_t flanks, int* ref, int* alt, size_t* code) {
  *ref = int(index / (3 * flanks));
  // The alternate is stored as its rank among the three bases that differ from the reference. With
  // 16 contexts, index 120 has ref 120 / 48 = 2 (G), rank 24 / 16 = 1, which is below 2 and so
  // stays C, and context code 8.
  const int rank = int(index % (3 * flanks) / flanks);
  *alt = rank >= *ref ? rank + 1 : rank;
  *code = index % flanks;
}

std::string formatArtifactRate(double rate) {
  // Rounding is done on a float, and this shows in the last digit: 0.99999949 scales to 999999.49,
  // the nearest float is 999999.5, and the text is 1.000000 where a double would give 0.999999.
  // The smallest rate, 1e-10, prints as 0.000000.
  const float scaled = float(rate * 1e6);
  const double rounded = double(std::round(scaled)) / 1e6;
  char buf[64];
  snprintf(buf, sizeof buf, "%.6f", rounded);
  return buf;
}

// Rebuilds the library's summary, substitution and OxoG rows from its counts, which stay
// unchanged. It relies on the contexts of one substitution lying next to each other: sums are
// gathered along the way and closed at the last context.
void finalizeLibrary(LibraryArtifacts& lib) {
  const int k = lib.k;
  const size_t side = size_t(1) << (2 * k);  // 4^k
  const size_t flanks = side * side;
  std::vector<std::string> flankText;
  enumerateFlanks(k, flankText);
  const std::string ns(size_t(k), 'N');
  lib.summary.clear();
  lib.substitutions.clear();
  // One row per C-centred context, filled from two places: C>A entries give the C columns and G>T
  // entries the rest.
  lib.oxog.assign(flanks, OxoGRow());

  ArtifactCounter group;
  std::vector<ArtifactCounter> left(side), right(side);
  size_t worstPre = 0, worstBait = 0;
  double worstPreQ = 0, worstBaitQ = 0;
  for (size_t i = 0; i < lib.counts.size(); ++i) {
    int r, a;
    size_t c;
    substitutionBases(i, flanks, &r, &a, &c);
    ArtifactCounter e;
    // Copies just the counts; the rates are worked out on this local copy and the library's table
    // keeps none.
    static_cast<ArtifactCounts&>(e) = lib.counts[i];
    computeArtifactRates(e);
    // Code 0 starts a new search, so the worst value of the previous substitution cannot leak in.
    // On a tie the lowest code stays.
    if (c == 0 || e.preAdapterQ < worstPreQ) {
      worstPre = c;
      worstPreQ = e.preAdapterQ;
    }
    if (c == 0 || e.baitBiasQ < worstBaitQ) {
      worstBait = c;
      worstBaitQ = e.baitBiasQ;
    }
    group.add(e);
    // The code splits into the flank before the base (c / side) and the one after it (c % side).
    // With one base on each side, code 6 is C before and G after.
    left[c / side].add(e);
    right[c % side].add(e);
    if (r == 2 && a == 3) {
      // G>T seen from the opposite strand: the C-centred context of the
      // reverse complement.
      size_t rc = 0;
      const std::string key = reverseComplement(flankText[c / side] + "G" + flankText[c % side]);
      // Rebuilds the context code without the centre base. A-G-C turns into GCT, which gives 2 * 4
      // + 3 = 11, the row that writeFiles labels GCT. The key holds only A, C, G and T, so no
      // lookup gives -1.
      for (size_t j = 0; j < key.size(); ++j)
        if (j != size_t(k)) rc = rc * 4 + size_t(kBaseIndex.index[uint8_t(key[j])]);
      OxoGRow& o = lib.oxog[rc];
      o.totalBases = e.proRef + e.proAlt + e.conRef + e.conAlt;
      o.refNonOxo = e.conRef;
      o.refOxo = e.proRef;
      o.refTotal = e.proRef + e.conRef;
      o.altNonOxo = e.conAlt;
      o.altOxo = e.proAlt;
      o.oxidationRate = e.preAdapterRate;
      o.oxidationQ = e.preAdapterQ;
      o.gRefOxoRate = e.baitBiasRate;
      o.gRefOxoQ = e.baitBiasQ;
    } else if (r == 1 && a == 0) {
      // C>A is C-centred already, so its own code is the row. Here the fwd counts are the C side
      // and the rev counts the G side.
      OxoGRow& o = lib.oxog[c];
      o.cRefRef = e.fwdRef;
      o.gRefRef = e.revRef;
      o.cRefAlt = e.fwdAlt;
      o.gRefAlt = e.revAlt;
      o.cRefOxoRate = e.baitBiasRate;
      o.cRefOxoQ = e.baitBiasQ;
    }
    // Everything below runs once per substitution, after its last context, such as code 15 of 16.
    if (c + 1 < flanks) continue;

    // Rates of the sums are computed from the summed counts, not averaged over contexts, so a
    // context with few bases weighs little.
    computeArtifactRates(group);
    for (ArtifactCounter& x : left) computeArtifactRates(x);
    for (ArtifactCounter& x : right) computeArtifactRates(x);
    ArtifactSummaryRow row;
    row.ref = kBases[r];
    row.alt = kBases[a];
    auto half = [&](ArtifactSummaryRow::Half& h, const char* kind, double total, size_t worst, double worstQ) {
      h.totalQ = total;
      // The worst full context comes from the search above, while the two one-sided ones come from
      // the sums over the other flank and show N there: for C with one base each side, "ACN" and
      // "NCT".
      h.worst = flankText[worst / side] + row.ref + flankText[worst % side];
      h.worstQ = worstQ;
      const std::pair<size_t, double> l = worstContext(left, kind), rt = worstContext(right, kind);
      h.worstPre = flankText[l.first] + row.ref + ns;
      h.worstPreQ = l.second;
      h.worstPost = ns + row.ref + flankText[rt.first];
      h.worstPostQ = rt.second;
      h.name = artifactName(row.ref, row.alt, kind);
    };
    half(row.preAdapter, "pre_adapt", group.preAdapterQ, worstPre, worstPreQ);
    half(row.baitBias, "bait_bias", group.baitBiasQ, worstBait, worstBaitQ);
    lib.summary.push_back(row);
    SubstitutionRow s;
    s.ref = row.ref;
    s.alt = row.alt;
    s.refCount = group.proRef + group.conRef;
    s.altCount = group.proAlt + group.conAlt;
    lib.substitutions.push_back(s);
    // Without this reset the next substitution would start with the counts of this one.
    group = ArtifactCounter();
    left.assign(side, ArtifactCounter());
    right.assign(side, ArtifactCounter());
  }
}

// ---------------------------------------------------------------------------

using ArtifactRow = OptionRows<ArtifactParams>;
// Each default stands twice, in the help text and in byDefault, and the two must be changed
// together. A max_insert_size of 0 switches the upper limit off in Engine::process.
const OptionDef SequenceArtifactMetricsAlgo::kOptions[] = {
    ArtifactRow::text<&ArtifactParams::dbsnp>("dbsnp", "Exclude regions around known polymorphisms").input(),
    ArtifactRow::number<&ArtifactParams::min_base_qual>(
        "min_base_qual", "Minimum base quality score for a base to be included\n(default: 20)")
        .range(0, 255)
        .byDefault("20"),
    ArtifactRow::number<&ArtifactParams::min_map_qual>("min_map_qual",
                                                       "Minimum mapping quality to include a read\n(default: 30)")
        .range(0, 255)
        .byDefault("30"),
    ArtifactRow::number<&ArtifactParams::min_insert_size>("min_insert_size",
                                                          "Minimum insert size to include a read (default: 60)")
        .atLeast(0)
        .byDefault("60"),
    ArtifactRow::number<&ArtifactParams::max_insert_size>("max_insert_size",
                                                          "Maximum insert size to include a read (default: 600)")
        .atLeast(0)
        .byDefault("600"),
    ArtifactRow::boolean<&ArtifactParams::include_unpaired>("include_unpaired", "Include unpaired reads (default: false)")
        .byDefault("false")
        .invalidText(kMetricBoolText),
    ArtifactRow::boolean<&ArtifactParams::include_duplicates>("include_duplicates",
                                                              "Include duplicate reads (default: false)")
        .byDefault("false")
        .invalidText(kMetricBoolText),
    ArtifactRow::boolean<&ArtifactParams::include_non_pf_reads>("include_non_pf_reads",
                                                                "Include non-PF reads (default: false)")
        .byDefault("false")
        .invalidText(kMetricBoolText),
    ArtifactRow::boolean<&ArtifactParams::tandem_reads>(
        "tandem_reads", "If mate pairs are being sequenced from the same strand\n(default: false)")
        .byDefault("false")
        .invalidText(kMetricBoolText),
    // The tables hold 12 x 16^context_size counters.
    ArtifactRow::number<&ArtifactParams::context_size>("context_size",
                                                       "Number of context bases to include on each side\n(default: 1)")
        .range(0, 5)
        .byDefault("1")
        .rangeText("{owner}: context_size should be a positive number")
        .aboveText("{owner}: context_size above 5 is not supported"),
    endOfOptions("{owner}: invalid option ?"),
};

SequenceArtifactMetricsAlgo::SequenceArtifactMetricsAlgo(AlgoContext* ctx, int argc, char** argv)
    : Algo(ctx, argv[0]) {
  OptionTable table(kOptions);
  if (helpMode()) {
    printUsage("Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
               "         --algo %s  artifact_metrics\n\n",
               table);
    // No file is open in help mode, which is how finish() knows that there is nothing to write.
    return;
  }
  const std::string commandLine = metricCommandLine(*ctx, argc, argv, false);
  const std::vector<std::string> outputs = table.parse(name(), argc, argv, &params_);
  if (!params_.dbsnp.empty()) {
    checkKnownSites(params_.dbsnp.c_str(), true);
    dbsnp_.reset(new VCFCache(params_.dbsnp.c_str()));
  }
  if (outputs.empty()) throw std::invalid_argument(name() + ": missing output file");
  if (outputs.size() > 1) throw std::invalid_argument(name() + ": extra argument after output");
  if (!ctx->reference && !ctx->reads)
    throw std::invalid_argument(formatError("%s: Missing reference and bam input", name().c_str()));
  if (!ctx->reference) throw std::invalid_argument(formatError("%s: Missing reference", name().c_str()));
  if (!ctx->reads) throw std::invalid_argument(formatError("%s: Missing bam input", name().c_str()));
  base_ = outputs[0];
  std::vector<std::string> paths;
  for (const char* suffix : kSuffixes) paths.push_back(base_ + suffix);
  refuseDashNamingFiles(base_, paths, "artifact_metrics");
  std::string failure;
  for (int f = 0; f < kFiles; ++f) {
    const std::string& path = paths[size_t(f)];
    if (!files_[f].open(name(), path)) {
      // The remaining files are still tried after a failure, but only the first message is kept;
      // it is thrown once the loop is over.
      if (failure.empty()) failure = "cannot open file " + path + ", " + strerror(errno);
      continue;
    }
    files_[f].write(commandLine + "\n");
  }
  if (!failure.empty()) throw std::invalid_argument(failure);

  const MergedBamHeader& header = ctx->reads->header();
  std::vector<std::string> samples;
  for (const ReadGroupInfo& rg : header.readGroups) {
    const std::string library = rg.library ? rg.library : "UnknownLibrary";
    // emplace keeps an existing entry, so read groups naming the same library share one table.
    // Libraries are numbered in order of first appearance, and this number indexes libraryNames_
    // and libraries_ alike.
    auto ins = libraryIndex_.emplace(library, int32_t(libraryNames_.size()));
    if (ins.second) libraryNames_.push_back(library);
    // Slots no read group fills stay at -1, and process() leaves out reads that map there: with
    // indexes 0 and 2 only, slot 1 is -1. A group with a negative index is put at the end.
    const size_t at = rg.index >= 0 ? size_t(rg.index) : readGroupLibrary_.size();
    if (readGroupLibrary_.size() <= at) readGroupLibrary_.resize(at + 1, -1);
    readGroupLibrary_[at] = ins.first->second;
    const std::string sample = rg.sample ? rg.sample : "UnknownSample";
    if (std::find(samples.begin(), samples.end(), sample) == samples.end()) {
      samples.push_back(sample);
      if (!sampleAlias_.empty()) sampleAlias_ += ",";
      sampleAlias_ += sample;
    }
  }
  // Without any read group the whole input is one library of one sample.
  if (libraryNames_.empty()) {
    libraryNames_.push_back("UnknownLibrary");
    libraryIndex_.emplace("UnknownLibrary", 0);
    sampleAlias_ = "UnknownSample";
    // process() counts reads without a read group into this library.
    noGroupLibrary_ = 0;
  }
  libraries_.resize(libraryNames_.size());
  for (LibraryArtifacts& lib : libraries_) {
    lib.counts.assign(tableSize(), ArtifactCounts());
    lib.k = params_.context_size;
  }
}

SequenceArtifactMetricsAlgo::~SequenceArtifactMetricsAlgo() = default;

void SequenceArtifactMetricsAlgo::merge(const Shard&, std::unique_ptr<Algo::Result> result) {
  auto* r = dynamic_cast<Result*>(result.get());
  if (!r) return;
  const size_t n = tableSize();
  for (size_t l = 0; l < libraries_.size(); ++l) {
    ArtifactCounts* to = libraries_[l].counts.data();
    // The shard's result is one flat array in which library l starts at l * n, matching the offset
    // the engine counts with.
    const ArtifactCounts* from = r->counts.data() + l * n;
    for (size_t i = 0; i < n && l * n + i < r->counts.size(); ++i) to[i].add(from[i]);
  }
}

std::unique_ptr<Algo::Engine> SequenceArtifactMetricsAlgo::createEngine(AlgoContext* ctx, int) {
  return std::unique_ptr<Algo::Engine>(new Engine(ctx, this));
}

void SequenceArtifactMetricsAlgo::finish() {
  if (!files_[0].isOpen()) return;
  // Must come before writeFiles(), which takes the summary, substitution and OxoG rows from here.
  for (LibraryArtifacts& lib : libraries_) finalizeLibrary(lib);
  writeFiles();
  for (MetricFile& f : files_) f.close(name());
}

void SequenceArtifactMetricsAlgo::writeFiles() {
  const int k = params_.context_size;
  const size_t flanks = size_t(1) << (4 * k);
  std::vector<std::string> flankText;
  enumerateFlanks(k, flankText);
  const size_t side = flankText.size();
  const std::string& alias = sampleAlias_;

  files_[kPreDetail].write(
      "SAMPLE_ALIAS\tLIBRARY\tREF_BASE\tALT_BASE\tCONTEXT\tPRO_REF_BASES\tPRO_ALT_BASES\tCON_REF_BASES\t"
      "CON_ALT_BASES\tERROR_RATE\tQSCORE\n");
  files_[kBaitDetail].write(
      "SAMPLE_ALIAS\tLIBRARY\tREF_BASE\tALT_BASE\tCONTEXT\tFWD_CXT_REF_BASES\tFWD_CXT_ALT_BASES\t"
      "REV_CXT_REF_BASES\tREV_CXT_ALT_BASES\tFWD_ERROR_RATE\tREV_ERROR_RATE\tERROR_RATE\tQSCORE\n");
  const char* summaryHeader =
      "SAMPLE_ALIAS\tLIBRARY\tREF_BASE\tALT_BASE\tTOTAL_QSCORE\tWORST_CXT\tWORST_CXT_QSCORE\tWORST_PRE_CXT\t"
      "WORST_PRE_CXT_QSCORE\tWORST_POST_CXT\tWORST_POST_CXT_QSCORE\tARTIFACT_NAME\t\n";
  files_[kPreSummary].write(summaryHeader);
  files_[kBaitSummary].write(summaryHeader);
  files_[kErrorSummary].write("REF_BASE\tALT_BASE\tSUBSTITUTION\tREF_COUNT\tALT_COUNT\tSUBSTITUTION_RATE\t\n");
  files_[kOxoG].write(
      "SAMPLE_ALIAS\tLIBRARY\tCONTEXT\tTOTAL_SITES\tTOTAL_BASES\tREF_NONOXO_BASES\tREF_OXO_BASES\t"
      "REF_TOTAL_BASES\tALT_NONOXO_BASES\tALT_OXO_BASES\tOXIDATION_ERROR_RATE\tOXIDATION_Q\tC_REF_REF_BASES\t"
      "G_REF_REF_BASES\tC_REF_ALT_BASES\tG_REF_ALT_BASES\tC_REF_OXO_ERROR_RATE\tC_REF_OXO_Q\t"
      "G_REF_OXO_ERROR_RATE\tG_REF_OXO_Q\n");

  std::string pre, bait;
  for (size_t l = 0; l < libraries_.size(); ++l) {
    LibraryArtifacts& lib = libraries_[l];
    const std::string lead = alias + "\t" + libraryNames_[l] + "\t";
    for (size_t i = 0; i < lib.counts.size(); ++i) {
      int r, a;
      size_t c;
      substitutionBases(i, flanks, &r, &a, &c);
      ArtifactCounter e;
      static_cast<ArtifactCounts&>(e) = lib.counts[i];
      computeArtifactRates(e);
      const std::string cxt = lead + kBases[r] + "\t" + kBases[a] + "\t" + flankText[c / side] + kBases[r] +
                              flankText[c % side] + "\t";
      pre += cxt;
      pre += std::to_string(e.proRef) + "\t" + std::to_string(e.proAlt) + "\t" + std::to_string(e.conRef) + "\t" +
             std::to_string(e.conAlt) + "\t" + formatArtifactRate(e.preAdapterRate) + "\t" +
             formatQ(e.preAdapterQ) + "\t\n";
      bait += cxt;
      bait += std::to_string(e.fwdRef) + "\t" + std::to_string(e.fwdAlt) + "\t" + std::to_string(e.revRef) + "\t" +
              std::to_string(e.revAlt) + "\t" + formatArtifactRate(e.fwdRate) + "\t" +
              formatArtifactRate(e.revRate) + "\t" + formatArtifactRate(e.baitBiasRate) + "\t" +
              formatQ(e.baitBiasQ) + "\t\n";
      // A context size of 5 gives 12 x 16^5 = 12582912 rows per library, so the text is written
      // out in pieces. Both buffers grow row by row together, and the size of one decides for
      // both.
      if (pre.size() > (1 << 20)) {
        files_[kPreDetail].write(pre);
        files_[kBaitDetail].write(bait);
        pre.clear();
        bait.clear();
      }
    }
    files_[kPreDetail].write(pre);
    files_[kBaitDetail].write(bait);
    pre.clear();
    bait.clear();

    for (const ArtifactSummaryRow& row : lib.summary) {
      for (int f : {kPreSummary, kBaitSummary}) {
        const ArtifactSummaryRow::Half& h = f == kPreSummary ? row.preAdapter : row.baitBias;
        files_[f].write(lead + row.ref + "\t" + row.alt + "\t" + formatGeneralQ(h.totalQ) + "\t" + h.worst + "\t" +
                        formatGeneralQ(h.worstQ) + "\t" + h.worstPre + "\t" + formatGeneralQ(h.worstPreQ) + "\t" +
                        h.worstPost + "\t" + formatGeneralQ(h.worstPostQ) + "\t" + h.name + "\t\n");
      }
    }

    std::string errors;
    for (size_t i = 0; i < 6 && lib.substitutions.size() == 12; ++i) {
      SubstitutionRow& s = lib.substitutions[i];
      // In table order, entries i and 11 - i are the same change seen from the two strands: 0 is
      // A>C and 11 is T>G, 3 is C>A and 8 is G>T. Six rows therefore cover all twelve, and the
      // test for 12 entries guards this pairing.
      const SubstitutionRow& other = lib.substitutions[11 - i];
      // Adds into the stored row, so a second call without finalizeLibrary() in between would
      // count the opposite strand twice.
      s.refCount += other.refCount;
      s.altCount += other.altCount;
      if (s.altCount + s.refCount != 0) s.rate = double(s.altCount) / double(s.altCount + s.refCount);
      errors += std::string(1, s.ref) + "\t" + s.alt + "\t" + s.ref + ">" + s.alt + "\t" +
                std::to_string(s.refCount) + "\t" + std::to_string(s.altCount) + "\t" + formatArtifactRate(s.rate) +
                "\t\n";
    }
    files_[kErrorSummary].write(errors);

    std::string oxog;
    for (size_t c = 0; c < lib.oxog.size(); ++c) {
      const OxoGRow& o = lib.oxog[c];
      oxog += lead + flankText[c / side] + "C" + flankText[c % side] + "\t" + std::to_string(o.totalSites) + "\t" +
              std::to_string(o.totalBases) + "\t" + std::to_string(o.refNonOxo) + "\t" +
              std::to_string(o.refOxo) + "\t" + std::to_string(o.refTotal) + "\t" + std::to_string(o.altNonOxo) +
              "\t" + std::to_string(o.altOxo) + "\t" + formatArtifactRate(o.oxidationRate) + "\t" +
              formatQ(o.oxidationQ) + "\t" + std::to_string(o.cRefRef) + "\t" + std::to_string(o.gRefRef) + "\t" +
              std::to_string(o.cRefAlt) + "\t" + std::to_string(o.gRefAlt) + "\t" +
              formatArtifactRate(o.cRefOxoRate) + "\t" + formatQ(o.cRefOxoQ) + "\t" +
              formatArtifactRate(o.gRefOxoRate) + "\t" + formatQ(o.gRefOxoQ) + "\t\n";
    }
    files_[kOxoG].write(oxog);
  }
}

// ---------------------------------------------------------------------------

SequenceArtifactMetricsAlgo::Engine::Engine(AlgoContext* ctx, SequenceArtifactMetricsAlgo* algo)
    : Algo::Engine(ctx, algo),
      algo_(algo),
      params_(&algo->params()),
      flanks_(size_t(1) << (4 * algo->params().context_size)) {
  // Each engine works on its own VCFCache object, because it sets the contig and window on it for
  // the shard and step at hand.
  if (algo->dbsnp_) dbsnp_.reset(new VCFCache(*algo->dbsnp_));
}

void SequenceArtifactMetricsAlgo::Engine::beginShard() {
  Algo::Engine::beginShard();
  // finish() swaps the table away, so every shard needs a new one, zeroed and with room for all
  // libraries.
  counts_.assign(algo_->tableSize() * algo_->libraries_.size(), ArtifactCounts());
  if (dbsnp_) dbsnp_->setContig(ctx_->shard.contig);
}

void SequenceArtifactMetricsAlgo::Engine::process(uint32_t begin, uint32_t end) {
  spanBegin_ = end;
  const ArtifactParams& p = *params_;
  const uint32_t k = uint32_t(p.context_size);
  const char* contig = ctx_->shard.contig;
  if (!contig || !ctx_->reference || end <= begin) return;
  // The first k positions of a contig have no full left flank. Starting at k also keeps w - k from
  // wrapping below zero, as these are unsigned.
  const uint32_t w = std::max(begin, k);
  if (w >= end) return;
  ref_.resize(size_t(end - w) + 2 * k);
  int32_t n;
  {
    static ProfileCounter* counter = getProfileCounter("fetch_ref");
    ProfileTimer timer(counter);
    n = ctx_->reference->getSequence(contig, w - k, end + k, &ref_[0]);
  }
  // n may fall short at the contig's end, and a locus needs k bases on both sides. With k = 1, w =
  // 100 and end = 110, 12 bases are asked for; if 9 arrive, len is 7 and the loci are 100 to 106.
  if (n < 0 || n - int32_t(2 * k) < 1) return;
  const uint32_t len = uint32_t(n) - 2 * k;
  const uint32_t stop = w + len;

  // Known sites of this step.
  skip_.assign(len, 0);
  if (dbsnp_) {
    events_.clear();
    dbsnp_->setWindow(w, stop);
    dbsnp_->getEvents(w, stop, events_);
    // An event can reach over either end of the step, so its span is clipped before it indexes
    // skip_.
    for (const VCFCache::Event* e : events_)
      for (uint32_t q = std::max(e->start, w); q < std::min(e->end, stop); ++q) skip_[q - w] = 1;
  }

  // Flank codes of every position whose whole window is A, C, G or T; the
  // reverse-complement view reads the window backwards, complemented.
  code_.assign(len, -1);
  rcode_.assign(len, -1);
  for (uint32_t i = 0; i < len; ++i) {
    const char* win = ref_.data() + i;  // 2k + 1 bases, the locus at win[k]
    int32_t c = 0, rc = 0;
    bool ok = true;
    for (uint32_t j = 0; j <= 2 * k; ++j) {
      const int b = kBaseIndex.index[uint8_t(win[j])];
      if (b < 0) {
        ok = false;
        break;
      }
      // The centre base must be a valid letter as well, but is not part of the code.
      if (j == k) continue;
      c = c * 4 + b;
    }
    if (!ok) continue;
    for (uint32_t j = 2 * k + 1; j-- > 0;) {
      if (j == k) continue;
      // 3 - index is the complement. The window CAT has code 1 * 4 + 3 = 7, and backwards,
      // complemented, 0 * 4 + 2 = 2, the flanks of ATG.
      rc = rc * 4 + (3 - kBaseIndex.index[uint8_t(win[j])]);
    }
    code_[i] = c;
    rcode_[i] = rc;
  }

  reads_.clear();
  {
    static ProfileCounter* counter = getProfileCounter("fetch");
    ProfileTimer timer(counter);
    // 0x104 joins the SAM flag bits for unmapped (0x4) and secondary (0x100).
    ctx_->reads->getReads(w, stop, 0x104, reads_);
  }
  const size_t F = flanks_;
  const size_t table = algo_->tableSize();
  const char* refAt = ref_.data() + k;
  for (const Read* read : reads_) {
    if (!p.include_non_pf_reads && (read->flag & 0x200)) continue;
    if (!p.include_duplicates && (read->flag & 0x400)) continue;
    if (read->mapq < p.min_map_qual) continue;
    if (!p.include_unpaired) {
      // isize is negative for one read of a pair, hence the absolute value: -250 passes as 250. An
      // insert size of 0 fails the default minimum of 60. With include_unpaired neither limit is
      // applied, to paired reads as well.
      const int64_t insert = std::llabs(int64_t(read->isize));
      if (insert < p.min_insert_size) continue;
      if (p.max_insert_size != 0 && insert > p.max_insert_size) continue;
    }
    int32_t library = algo_->noGroupLibrary_;
    if (read->readGroup) {
      const int32_t rg = read->readGroup->index;
      library = rg >= 0 && size_t(rg) < algo_->readGroupLibrary_.size() ? algo_->readGroupLibrary_[size_t(rg)] : -1;
    }
    // Reached with -1 for a read group whose index is outside the table or fell into an unfilled
    // slot.
    if (library < 0) continue;
    // Without stored qualities no base can pass the quality test.
    if (!hasBaseQualities(*read)) continue;
    // Both bits are needed, paired (0x1) and second of pair (0x80); a read with 0x80 alone is
    // treated like a first read.
    const bool second = (read->flag & 0x81) == 0x81;
    const bool forward = !(read->flag & 0x10);
    // P is 1 for a forward first read or a reverse second read, else 0, and Q is the opposite.
    // Adding both lets each base raise exactly one of the pro and con counts without a branch.
    // With tandem_reads the strand alone decides.
    const int64_t P = p.tandem_reads ? forward : (second ? !forward : forward);
    const int64_t Q = 1 - P;
    ArtifactCounts* counts = counts_.data() + size_t(library) * table;
    const char* bases = read->bases();
    AlignmentBlock blk;
    // Blocks are limited to the step, because q - w indexes arrays of len entries and a read
    // crossing a step border has its other part counted in the neighbouring step.
    initAlignmentBlocks(*read, blk, w, stop, BLOCK_MATCH);
    while (nextAlignmentBlock(*read, blk)) {
      int32_t o = blk.readBegin;
      for (uint32_t q = blk.refBegin; q < blk.refEnd && o < read->len; ++q, ++o) {
        const uint32_t i = q - w;
        // code_ of 0 or more also promises a valid reference base at the locus, so r below cannot
        // be -1.
        if (read->qual[o] < p.min_base_qual || code_[i] < 0 || skip_[i]) continue;
        const int b = kBaseIndex.index[uint8_t(bases[o])];
        if (b < 0) continue;
        const int r = kBaseIndex.index[uint8_t(refAt[i])];
        const size_t c = size_t(code_[i]), rc = size_t(rcode_[i]);
        if (b == r) {
          // A matching base is evidence against all three alternates, so it is added to each. It
          // counts twice, at its own context and, as the complement 3 - r, at the
          // reverse-complement context: a C raises C>A, C>G and C>T at c, and G>A, G>C and G>T at
          // rc.
          ArtifactCounts* fwd = counts + size_t(r) * 3 * F + c;
          ArtifactCounts* rev = counts + size_t(3 - r) * 3 * F + rc;
          for (int j = 0; j < 3; ++j) {
            fwd[j * F].proRef += P;
            fwd[j * F].conRef += Q;
            fwd[j * F].fwdRef += 1;
            // Seen from the other strand pro and con change places, so P and Q are swapped here.
            rev[j * F].proRef += Q;
            rev[j * F].conRef += P;
            rev[j * F].revRef += 1;
          }
        } else {
          // A mismatch belongs to one substitution per strand: a T read over a reference C is C>T
          // at c and G>A at rc.
          ArtifactCounts& fwd = counts[artifactIndex(r, b, c, F)];
          ArtifactCounts& rev = counts[artifactIndex(3 - r, 3 - b, rc, F)];
          fwd.proAlt += P;
          fwd.conAlt += Q;
          fwd.fwdAlt += 1;
          rev.proAlt += Q;
          rev.conAlt += P;
          rev.revAlt += 1;
        }
      }
    }
  }
}

std::unique_ptr<Algo::Result> SequenceArtifactMetricsAlgo::Engine::finish() {
  std::unique_ptr<Result> r(new Result);
  r->counts.swap(counts_);
  return std::unique_ptr<Algo::Result>(r.release());
}

namespace {
// Its construction during static initialization is the whole effect; no other code here names the
// object.
TemplateAlgoBuilder<SequenceArtifactMetricsAlgo> registerSequenceArtifactMetricsAlgo("SequenceArtifactMetricsAlgo",
                                                                                     "Metrics");
}  // namespace
