#include "algo/vcall/Genotyper.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "algo/AlgoBuilder.h"
#include "algo/calling/GivenRecordCheck.h"
#include "algo/genotype/GenotypeRoom.h"
#include "algo/pairhmm/PairHMM.h"
#include "algo/vcall/GenotyperEngine.h"
#include "algo/vcall/GenotyperLookup.h"
#include "base/ErrorFormat.h"
#include "base/RunCost.h"
#include "base/OptionTable.h"
#include "readdata/reads/FlagFilter.h"

namespace {

const OptionChoice kVariantTypes[] = {{"SNP", kVariantSnp},
                                      {"INDEL", kVariantIndel},
                                      {"BOTH", kVariantSnp | kVariantIndel},
                                      {"ALL", kVariantSnp | kVariantIndel},
                                      {nullptr, 0}};

const char kUsage[] =
    "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
    "         --algo %s [algo_options] output.vcf[.gz]\n\n";

}  // namespace

// In usage order; rows without help text are accepted but not listed.
// Option names are spelled in full.
using Row = OptionRows<Genotyper>;
using P = Genotyper::Param;
const OptionDef Genotyper::kOptions[] = {
    Row::call<&Genotyper::addAnnotationItems>("annotation", 1, "Annotations to include, or exclude using '!' prefix"),
    Row::text<&Genotyper::dbsnpPath_>("dbsnp", "dbSNP file").letter('d').input(),
    Row::choice<&Genotyper::param_, &P::var_type>("var_type", kVariantTypes,
                                                  "Variant type to call: snp, indel or both (default: snp)")
        .ignoreCase()
        .message("{owner}: unknown variant type {value}"),
    // Phred-scaled confidences.
    Row::number<&Genotyper::callConf_>("call_conf", "Call confidence level (default: 30)").atLeast(0.0).byDefault("30"),
    Row::number<&Genotyper::emitConf_>("emit_conf", "Emit confidence level (default: 30)").atLeast(0.0).byDefault("30"),
    Row::choice<&Genotyper::emitMode_>("emit_mode", kEmitModesNoGvcf,
                                       "Emit mode: variant, confident or all (default: variant)")
        .ignoreCase()
        .message("{owner}: unknown emit mode {value}"),
    Row::number<&Genotyper::param_, &P::min_base_qual>("min_base_qual", "Minimum base quality to consider (default: 17)")
        .range(0, 255)
        .byDefault("17")
        .message("{owner}: invalid min_base_qual {value}"),
    // The SNP tables and every engine's pileup sums grow with the cube of
    // the ploidy (bounded by their memory once the samples are known).
    Row::number<&Genotyper::param_, &P::ploidy>("ploidy", "Sample ploidy (default: 2)")
        .atLeast(1)
        .byDefault("2")
        .message("{owner}: invalid ploidy {value}"),
    Row::text<&Genotyper::givenPath_>("given", "Call only the variants given in a vcf file").input(),
    Row::flag<&Genotyper::merge_>("merge").files(),
    Row::converted<readFlagMaskOption, &Genotyper::param_, &P::read_flag_mask>("read_flag_mask")
        .value(0x40204),
    Row::call<&Genotyper::addSampleItems>("sample", 1),
    endOfOptions(nullptr, kOptionFullNames),
};

Genotyper::Genotyper(AlgoContext* ctx, int argc, char** argv) : VariantCallAlgo(ctx, argv[0]) {
  setCommandLine(argc, argv);
  if (helpMode()) {
    OptionTable table(kOptions);
    printUsage(kUsage, table);
    return;
  }
  OptionTable table(kOptions);
  table.parse(name_, argc, argv, this);
  setOutputArguments(argc - optind, argv + optind, merge_, table);
  if (merge_) return;

  requireReferenceAndReads(ctx, false);
  variantTypes_ = param_.var_type;
  if (!givenPath_.empty()) scanGivenSites(givenPath_, ctx->stepSize);
  if (!sampleItems_.empty()) selectSampleList(sampleItems_);
  checkPloidyMemory(*ctx);
  if (!annotationItems_.empty()) setAnnotations(annotationItems_);

  pairHmm_ = PairHMM::makeIndel(45, 10);
}

const Genotyper::Lookup* Genotyper::lookup() const {
  std::call_once(lookupMade_, [this] {
    lookup_.reset(new Lookup);
    lookup_->init(param_.ploidy, param_.min_base_qual);
  });
  return lookup_.get();
}

size_t Genotyper::pricedSiteAlts() const {
  // A SNP site found in the reads has at most the three other bases; with
  // given alleles only their sites are genotyped.
  return givenPath_.empty() ? 3 : givenSiteAlts_;
}

namespace {

// What the given records make an engine hold, found as the records that
// count inside the run come in file order (contig by contig, by position):
//   - a step of given records pileups only from its first record's position
//     to the last one's (after trimming, within its REF): the most
//     positions that the records starting within one step's length span;
//   - the most alternate alleles one position's records genotype: the A,
//     C, G or T of SNP records, every base allele of indel records (as
//     --var_type takes each kind), where trimming leaves them.
// Records out of order on a contig leave the span unknown: a whole step and
// the longest REF.
class GivenSiteScan {
 public:
  GivenSiteScan(uint32_t step, int varType) : step_(step), varType_(varType) {}

  void add(const std::vector<std::string>& c) {
    const uint32_t start = uint32_t(std::strtoul(c[1].c_str(), nullptr, 10));
    const uint32_t reach = start + uint32_t(c[3].size());
    longestRef_ = std::max(longestRef_, uint64_t(c[3].size()));
    if (c[0] != contig_) {
      flushSites(std::numeric_limits<uint64_t>::max());
      contig_ = c[0];
      starts_.clear();
      reaches_.clear();
    } else if (!starts_.empty() && start < starts_.back()) {
      unsorted_ = true;
    }
    // The records starting within one step's length before this one, and
    // the farthest REF end among them.
    while (!starts_.empty() && uint64_t(starts_.front()) + step_ <= start) starts_.pop_front();
    starts_.push_back(start);
    while (!reaches_.empty() && (reaches_.back().second <= reach || reaches_.back().first + step_ <= start))
      reaches_.pop_back();
    reaches_.emplace_back(start, reach);
    while (reaches_.front().first + step_ <= start) reaches_.pop_front();
    positions_ = std::max(positions_, uint64_t(reaches_.front().second - starts_.front()));

    // The alleles, as the engine takes them.
    std::string ref = upperBases(c[3]);
    std::vector<std::string> texts;
    forEachAltAllele(c[4], [&texts](std::string_view a) {
      if (isBaseSequence(a)) texts.push_back(upperBases(a));
    });
    std::vector<Allele> alts;
    for (const std::string& a : texts) alts.push_back(Allele{a.data(), int(a.size())});
    Allele r{ref.data(), int(ref.size())};
    uint32_t pos = start - 1;
    const int mask = Genotyper::trimGivenAlleles(r, alts, pos);
    flushSites(uint64_t(start) - 1);
    if (mask == kVariantSnp && (varType_ & kVariantSnp)) {
      for (const Allele& a : alts) sites_[pos] += genotyperBaseCode(a.bases[0]) < 4 ? 1 : 0;
    } else if ((mask & kVariantIndel) && (varType_ & kVariantIndel)) {
      indelSites_[pos] += alts.size();
    }
  }

  uint64_t positions() const { return unsorted_ ? std::max(positions_, step_ + longestRef_) : positions_; }
  size_t alts() {
    flushSites(std::numeric_limits<uint64_t>::max());
    return alts_;
  }

 private:
  // Positions before `before` have all their records (trimming moves a
  // record's position on, never back).
  void flushSites(uint64_t before) {
    for (std::map<uint32_t, size_t>* sites : {&sites_, &indelSites_})
      while (!sites->empty() && (unsorted_ || sites->begin()->first < before)) {
        alts_ = std::max(alts_, sites->begin()->second);
        sites->erase(sites->begin());
      }
  }

  const uint64_t step_;
  const int varType_;
  std::string contig_;
  std::deque<uint32_t> starts_;
  std::deque<std::pair<uint32_t, uint32_t>> reaches_;  // start, REF end: farthest first
  std::map<uint32_t, size_t> sites_, indelSites_;      // position: alternate alleles
  uint64_t positions_ = 0;
  uint64_t longestRef_ = 0;
  size_t alts_ = 0;
  bool unsorted_ = false;
};

}  // namespace

void Genotyper::scanGivenSites(const std::string& path, uint32_t step) {
  GivenSiteScan scan(std::max<uint32_t>(step, 1), param_.var_type);
  setGivenAlleles(path, [&scan](const std::vector<std::string>& c) { scan.add(c); });
  givenPositions_ = scan.positions();
  givenSiteAlts_ = scan.alts();
}

int Genotyper::trimGivenAlleles(Allele& ref, std::vector<Allele>& alts, uint32_t& pos) {
  if (!alts.empty()) {
    // Common suffix, then common prefix, leaving a base everywhere.
    for (;;) {
      if (ref.length < 2) break;
      const char last = ref.bases[ref.length - 1];
      bool same = true;
      for (const Allele& a : alts) same = same && a.length >= 2 && a.bases[a.length - 1] == last;
      if (!same) break;
      --ref.length;
      for (Allele& a : alts) --a.length;
    }
    for (;;) {
      if (ref.length < 2) break;
      const char first = ref.bases[0];
      bool same = true;
      for (const Allele& a : alts) same = same && a.length >= 2 && a.bases[0] == first;
      if (!same) break;
      ++ref.bases;
      --ref.length;
      for (Allele& a : alts) {
        ++a.bases;
        --a.length;
      }
      ++pos;
    }
  }
  return getVariantTypeMask(ref, alts);
}

Genotyper::~Genotyper() = default;

double Genotyper::memoryBytes(int ploidy, size_t samples, uint64_t positions, int threads, size_t siteAlts) {
  const double sums = double(samples) * double(positions) * double(Lookup::rowLength(ploidy)) * sizeof(double);
  const double site = double(samples) * genotypeBytes(genotypeCount(siteAlts, ploidy), ploidy);
  return double(Lookup::tableBytes(ploidy)) + double(Lookup::initBytes(ploidy)) +
         double(std::max(threads, 1)) * (sums + site);
}

void Genotyper::checkPloidyMemory(const AlgoContext& ctx) const {
  const int threads = std::max(ctx.threadCount, 1);
  const size_t samples = outputSamples_.size(), alts = pricedSiteAlts();
  const bool given = !givenPath_.empty();
  // With given alleles a step piles up only the span of its records.
  const uint64_t positions = given ? givenPositions_ : ctx.stepSize;
  std::string each = "pileup sums of them over " + std::to_string(positions) +
                     (positions == 1 ? " position" : " positions") + (given ? " of the given records" : "") + " of " +
                     std::to_string(samples) + (samples == 1 ? " sample" : " samples");
  if (alts > 3)
    each += " and sites of " + formatCount(genotypeCount(alts, param_.ploidy)) + " genotypes (" +
            std::to_string(alts) + " alternate alleles of the given records)";
  // What one thread adds tells whether fewer threads would fit.
  const double one = memoryBytes(param_.ploidy, samples, positions, 1, alts);
  const double perThread = memoryBytes(param_.ploidy, samples, positions, 2, alts) - one;
  priceMemory("ploidy", memoryBytes(param_.ploidy, samples, positions, threads, alts),
              threadedMemoryUse("ploidy", std::to_string(param_.ploidy), threads,
                                "genotype tables of " + std::to_string(Lookup::genotypeCount(param_.ploidy)) +
                                    " genotypes a row",
                                each, one - perThread, perThread));
}

std::unique_ptr<Algo::Engine> Genotyper::createEngine(AlgoContext* ctx, int) {
  return std::unique_ptr<Algo::Engine>(new Engine(ctx, this));
}

namespace {
TemplateAlgoBuilder<Genotyper> registerGenotyper("Genotyper");
}  // namespace
