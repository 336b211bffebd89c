// "_VarCall": a hidden variant caller built only into the test driver. It
// reads no reads: every candidate site and every sample's genotype
// likelihoods are fixed by the position alone, so any sharding of the genome
// must give the same output. Candidates go through the base's site quality
// and annotation steps like a real caller's.
//
//   SNP        where a hash of the position says so (never near a deletion);
//              one in four has a second ALT
//   deletion   3 reference bases -> 1, at every position 500 (mod 1000)
//   no data    positions 800..849 (mod 1000): no record, no reference block
//   otherwise  a reference position (gVCF mode) with GQ fixed per run of 23
//              positions and depth 10..14; so is a candidate that the site
//              quality step does not emit
//
// Options: the shared ones of the callers (emit_mode, call_conf, emit_conf,
// gq_bands, dbsnp, given, merge, split_by_sample, annotation). The output
// samples are the inputs' (none without -i).

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/AlgoBuilder.h"
#include "algo/calling/VariantCallAlgo.h"
#include "algo/genotype/AlleleCount.h"
#include "algo/genotype/GQBands.h"
#include "base/ErrorFormat.h"
#include "base/OptionParse.h"
#include "base/OptionTable.h"
#include "readdata/reference/Contig.h"
#include "readdata/reference/FAHandle.h"

namespace {

const OptionDef kOptions[] = {
    {"emit_mode", 1, 0, "variant, confident, all or gvcf"},
    {"call_conf", 1, 0, "Call confidence"},
    {"emit_conf", 1, 0, "Emit confidence"},
    {"gq_bands", 1, 0, "GQ bands of gVCF blocks"},
    {"dbsnp", 1, 'd', "dbSNP file", true},
    {"given", 1, 0, "Alleles to genotype", true},
    {"merge", 0, 0, "Merge partial files", true},
    {"split_by_sample", 1, 0, "Split configuration", true},
    {"annotation", 1, 'A', "Annotations (comma-separated, repeatable)"},
    {"model", 1, 0, "Model file of calling parameters", true},
    {nullptr, 0, 0, nullptr},
};

uint32_t hashPos(uint32_t p) {
  uint32_t h = p * 2654435761u;
  return h ^ (h >> 15);
}

bool noData(uint32_t p) { return p % 1000 >= 800 && p % 1000 < 850; }
bool isDeletion(uint32_t p) { return p % 1000 == 500; }
bool isSnp(uint32_t p) {
  uint32_t m = p % 1000;
  return !noData(p) && (m < 490 || m > 510) && hashPos(p) % 211 == 0;
}
int gqAt(uint32_t p) { return static_cast<int>(hashPos(p / 23 + 7) % 100); }

class VarCallTest final : public VariantCallAlgo {
 public:
  VarCallTest(AlgoContext* ctx, int argc, char** argv) : VariantCallAlgo(ctx, argv[0]) {
    OptionTable table(kOptions);
    if (helpMode()) {
      printUsage("Usage for %s:\n  driver -r reference.fasta --algo %s [algo_options] output.vcf[.gz]\n\n", table);
      return;
    }
    setCommandLine(argc, argv);
    loadModel(&argc, &argv, table);
    table.reset();
    bool merge = false;
    std::vector<std::string> annotations;
    int index, c;
    while ((c = table.parse(argc, argv, &index)) != -1) {
      if (c == '?') throw std::invalid_argument(name() + ": unknown option");
      std::string opt = c == 'd' ? "dbsnp" : c == 'A' ? "annotation" : table.name(index);
      if (opt == "emit_mode") {
        emitMode_ = parseEmitMode(optarg, true);
        if (emitMode_ < 0)
          throw std::invalid_argument(formatError("%s: Invalid %s value %s\n", argv[0], "emit_mode", optarg));
      } else if (opt == "call_conf") {
        callConf_ = atof(optarg);
      } else if (opt == "emit_conf") {
        emitConf_ = atof(optarg);
      } else if (opt == "gq_bands") {
        if (!parseGQBands(optarg, gqBands_))
          throw std::invalid_argument(formatError("%s: Invalid %s value %s\n", argv[0], "gq_bands", optarg));
      } else if (opt == "dbsnp") {
        setDbsnp(optarg);
      } else if (opt == "given") {
        setGivenAlleles(optarg);
      } else if (opt == "merge") {
        merge = true;
      } else if (opt == "split_by_sample") {
        loadSplitConfig(optarg);
      } else if (opt == "annotation") {
        std::string list = optarg;
        size_t from = 0;
        for (;;) {
          size_t comma = list.find(',', from);
          annotations.push_back(list.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
          if (comma == std::string::npos) break;
          from = comma + 1;
        }
      }
    }
    if (!annotations.empty()) setAnnotations(annotations);
    setOutputArguments(argc - optind, argv + optind, merge, table);
  }

  std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx, int index) override;
};

class VarCallTestEngine final : public VariantCallAlgo::Engine {
 public:
  VarCallTestEngine(AlgoContext* ctx, VarCallTest* algo) : Engine(ctx, algo) {}

  void process(uint32_t begin, uint32_t end) override {
    const char* contig = ctx_->shard.contig;
    uint32_t length = ctx_->contig->length;
    // The window reaches past the step for deletions and the base after them.
    uint32_t windowEnd = std::min(length, end + 4);
    window_.resize(windowEnd - begin);
    int n = ctx_->reference->getSequence(contig, begin, windowEnd, window_.data());
    if (n < 0) throw std::runtime_error("_VarCall: cannot read the reference");
    refBegin_ = begin;
    refEnd_ = begin + static_cast<uint32_t>(n);
    refBases_ = window_.data();
    if (dbsnp_) {
      dbsnp_->setWindow(begin, end);
      dbsnpEvents_.clear();
      dbsnp_->getEvents(begin, end, dbsnpEvents_);
    }

    uint32_t runStart = begin;
    for (uint32_t p = begin; p < end; ++p) {
      bool del = isDeletion(p) && p + 3 <= length;
      if (noData(p)) {
        flushRun(runStart, p);
        runStart = p + 1;
        continue;
      }
      if (!del && !isSnp(p)) continue;
      // A candidate the site quality step drops stays a reference position.
      if (!callSite(p, del ? 3 : 1)) continue;
      flushRun(runStart, p);
      runStart = p + 1;
      annotate(site_);
    }
    flushRun(runStart, end);
  }

 private:
  // Reference positions [a, b) as one stretch.
  void flushRun(uint32_t a, uint32_t b) {
    if (emitMode_ != kEmitGvcf || a >= b) return;
    depths_.clear();
    rows_.clear();
    for (uint32_t p = a; p < b; ++p) {
      int gq = gqAt(p);
      depths_.push_back(10 + static_cast<int>(p / 11 % 5));
      // A half step above the band keeps GQ exact under truncation.
      rows_.push_back(0.0);
      rows_.push_back(-(gq + 0.5) / 10.0);
      rows_.push_back(-(3 * gq + 0.5) / 10.0);
    }
    addRefConfidence(a, b, refBases_ + (a - refBegin_), depths_.data(), rows_.data(), 2);
  }

  // Fills site_ for the candidate at p (REF of refLength bases) and runs the
  // site quality step; true when the site is to be emitted.
  //
  // Each sample leans towards one genotype t, 0/1 (or 1/2 at one in two
  // sites with a second ALT), with a strength d (log10 units) from a hash: a
  // genotype g gets log10 likelihood -d/2 times the copies by which it
  // differs from t, and a copy of <NON_REF> costs 3 more. One sample in 13
  // has flat likelihoods.
  bool callSite(uint32_t p, int refLength) {
    static const char kBases[] = "ACGT";
    const char* ref = refBases_ + (p - refBegin_);
    uint32_t h = hashPos(p);
    altBase_[0] = kBases[(h >> 3) % 4] == ref[0] ? kBases[((h >> 3) + 1) % 4] : kBases[(h >> 3) % 4];
    altBase_[1] = kBases[(h >> 5) % 4];
    if (altBase_[1] == ref[0] || altBase_[1] == altBase_[0]) altBase_[1] = 0;
    alts_.clear();
    alts_.push_back(refLength == 1 ? Allele{altBase_, 1} : Allele{ref, 1});
    if (refLength == 1 && altBase_[1] && h % 4 == 0) alts_.push_back(Allele{altBase_ + 1, 1});
    std::vector<int> target(alts_.size() + 1, 0);
    target[0] = target[1] = 1;
    if (alts_.size() == 2 && h % 8 == 4) target = {0, 1, 1};
    if (emitMode_ == kEmitGvcf) alts_.push_back(kNonRefAllele);
    target.resize(alts_.size() + 1, 0);
    const size_t nonRef = emitMode_ == kEmitGvcf ? alts_.size() : 0;

    genotypes_.resize(outputSamples_.size());
    for (size_t s = 0; s < genotypes_.size(); ++s) {
      GenotypeLikelihoods& g = genotypes_[s];
      g.ploidy = 2;
      g.gl.clear();
      uint32_t hs = hashPos(p * 7 + static_cast<uint32_t>(s) + 1);
      double d = double(hs % 9);
      bool flat = hs % 13 == 0;
      for (GenotypeIndex walk(alts_.size(), 2); walk.index != -1; walk.next()) {
        const std::vector<int>& c = walk.counts;
        double distance = 0;
        for (size_t k = 0; k < c.size(); ++k) distance += std::abs(c[k] - target[k]);
        double extra = nonRef ? 3.0 * c[nonRef] : 0;
        g.gl.push_back(flat ? 0.0 : -0.5 * d * distance - extra);
      }
    }
    double qual = std::numeric_limits<double>::quiet_NaN();
    int r = calcSiteQual(alts_, genotypes_, qual, emitMode_, refLength == 1, callConf_, emitConf_);
    if (r == 0) return false;
    site_.pos = p;
    site_.ref = Allele{ref, refLength};
    site_.alts = &alts_;
    site_.genotypes = &genotypes_;
    site_.qual = qual;
    return true;
  }

  std::vector<char> window_;
  std::vector<int> depths_;
  std::vector<double> rows_;
  char altBase_[2] = {'A', 'C'};
  std::vector<Allele> alts_;
  std::vector<GenotypeLikelihoods> genotypes_;
  VariantSite site_;
};

std::unique_ptr<Algo::Engine> VarCallTest::createEngine(AlgoContext* ctx, int) {
  return std::unique_ptr<Algo::Engine>(new VarCallTestEngine(ctx, this));
}

TemplateAlgoBuilder<VarCallTest> registerVarCallTest("_VarCall", "_test");

}  // namespace
