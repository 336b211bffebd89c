// "_VarCall": a hidden variant caller built only into the test driver. It
// calls nothing: every site is fixed by its position alone, so any sharding
// of the genome must give the same output.
//
//   SNP        where a hash of the position says so (never near a deletion)
//   deletion   3 reference bases -> 1, at every position 500 (mod 1000)
//   no data    positions 800..849 (mod 1000): no record, no reference block
//   otherwise  a reference position (gVCF mode) with GQ fixed per run of 23
//              positions and depth 10..14
//
// Options: the shared ones of the callers (emit_mode, call_conf, emit_conf,
// gq_bands, dbsnp, given, merge, split_by_sample), plus out_sample NAME
// (repeatable), which names the output samples in place of the inputs'.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/AlgoBuilder.h"
#include "algo/GQBands.h"
#include "algo/VariantCallAlgo.h"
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
    {"dbsnp", 1, 'd', "dbSNP file"},
    {"given", 1, 0, "Alleles to genotype"},
    {"merge", 0, 0, "Merge partial files"},
    {"split_by_sample", 1, 0, "Split configuration"},
    {"out_sample", 1, 0, "Output sample name (repeatable)"},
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
    bool merge = false;
    int index, c;
    while ((c = table.parse(argc, argv, &index)) != -1) {
      if (c == '?') throw std::invalid_argument(name() + ": unknown option");
      std::string opt = c == 'd' ? "dbsnp" : table.name(index);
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
      } else if (opt == "out_sample") {
        outputSamples_.push_back(optarg);
      }
    }
    setOutputArguments(argc - optind, argv + optind, merge);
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

    uint32_t runStart = begin;
    for (uint32_t p = begin; p < end; ++p) {
      bool del = isDeletion(p) && p + 3 <= length;
      if (!del && !isSnp(p) && !noData(p)) continue;
      flushRun(runStart, p);
      runStart = p + 1;
      if (del)
        emitSite(contig, p, 3);
      else if (!noData(p))
        emitSite(contig, p, 1);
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

  void emitSite(const char* contig, uint32_t p, int refLength) {
    static const char kBases[] = "ACGT";
    const char* ref = refBases_ + (p - refBegin_);
    uint32_t h = hashPos(p);
    altBase_ = kBases[(h >> 3) % 4] == ref[0] ? kBases[((h >> 3) + 1) % 4] : kBases[(h >> 3) % 4];
    VCFRecord& r = record_;
    r.contig = contig;
    r.pos = static_cast<int32_t>(p);
    r.end = static_cast<int32_t>(p) + refLength;
    r.ref = Allele{ref, refLength};
    r.alts.push_back(refLength == 1 ? Allele{&altBase_, 1} : Allele{ref, 1});
    if (emitMode_ == kEmitGvcf) r.alts.push_back(kNonRefAllele);
    r.qual = 10 + h % 60;
    // As a caller does for sites between emit and call confidence (the
    // header then has the filter).
    if (callConf_ > r.qual && callConf_ > emitConf_) r.filters.insert("LowQual");
    for (const std::string& s : outputSamples_) {
      r.setFormat(s, "GT", "0/1");
      r.setFormatInt(s, "DP", 10 + static_cast<int>(h % 20));
      r.setFormatInt(s, "GQ", static_cast<int>(h % 99));
      r.setFormat(s, "PL", "%d,0,%d", static_cast<int>(h % 300), static_cast<int>(h % 500));
    }
    emitRecord(r);
  }

  std::vector<char> window_;
  std::vector<int> depths_;
  std::vector<double> rows_;
  char altBase_ = 'A';
};

std::unique_ptr<Algo::Engine> VarCallTest::createEngine(AlgoContext* ctx, int) {
  return std::unique_ptr<Algo::Engine>(new VarCallTestEngine(ctx, this));
}

TemplateAlgoBuilder<VarCallTest> registerVarCallTest("_VarCall", "_test");

}  // namespace
