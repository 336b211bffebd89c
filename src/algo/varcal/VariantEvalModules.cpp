// The stratifiers and evaluators of VariantEvaluator, and the helpers they
// share on one side of a SitePair.

#include <cstdio>
#include <cstring>
#include <typeinfo>

#include "algo/varcal/VariantEvalColumns.h"
#include "algo/varcal/VariantEvaluator.h"

namespace {

// At least one character must stand between the brackets, so "<DEL>" is symbolic and "<>" is not.
// The length is tested first, which keeps both index reads inside the text.
bool isSymbolicText(const char* text, int length) {
  return length > 2 && text[0] == '<' && text[length - 1] == '>';
}

// A symbolic allele as its one-byte code (code 0 for a text the table does
// not know), anything else as its bytes.
Allele sideAllele(const char* text, int length) {
  Allele a;
  if (isSymbolicText(text, length)) {
    a.bases = lookupSymbolicAllele(text, length);
    a.length = 1;
  } else {
    // An ALT entry is not terminated at its comma, so the length, not a zero byte, marks where the
    // allele ends.
    a.bases = text;
    a.length = length;
  }
  return a;
}

// The zero byte returned for an empty allele matches no base in isTransition, so such an allele
// falls on the transversion side.
char firstBase(const Allele& a) { return a.length > 0 ? a.bases[0] : '\0'; }

// X', the denominator used for every ratio: X, or 1 when X is 0.
double nz(double x) { return x == 0 ? 1.0 : x; }

// An empty sample text means the record carries no genotype columns.
bool hasSamples(const VCFCache::Event* record) { return record->samples()[0] != '\0'; }

// Reads an optional sign and digits at p; false when there are no digits.
bool readInt(const char*& p, long& value) {
  // Parsing works on a copy, so p stays where it was when no number is found.
  const char* q = p;
  bool negative = false;
  if (*q == '-' || *q == '+') negative = *q++ == '-';
  if (*q < '0' || *q > '9') return false;
  long v = 0;
  while (*q >= '0' && *q <= '9') {
    // Digits beyond the ninth are consumed but no longer added, which keeps the value below
    // 1000000000 and free of overflow even where long has 32 bits: "12345678901" reads as
    // 123456789.
    if (v < 100000000) v = v * 10 + (*q - '0');
    ++q;
  }
  value = negative ? -v : v;
  p = q;
  return true;
}

// Classes of a genotype: 0 no call, 1 homozygous reference, 2 homozygous variant, 3 two different
// alleles, -1 anything it cannot read as a pair. So "./." gives 0, "0|0" 1, "1/1" 2, and both
// "0/1" and "1/2" give 3. Text after the second number is ignored, so the other sample fields may
// follow.
int genotypeClass(const char* p) {
  if (p[0] == '.' && (p[1] == '/' || p[1] == '|') && p[2] == '.') return 0;
  long a = 0, b = 0;
  if (!readInt(p, a)) return -1;
  const char sep = *p;
  // A lone number such as "1" ends here with -1. The test must come before the pointer moves on,
  // or the next read could start past the end of the text or in the next sample's column.
  if (sep == '\0' || sep == '\t') return -1;
  ++p;
  if (!readInt(p, b)) return -1;
  if (sep != '/' && sep != '|') return -1;
  if (a == b) return a == 0 ? 1 : 2;
  return 3;
}

// Counts one copy for each class 3 genotype and two for each class 2; no calls and unreadable
// genotypes add nothing. Classes 3, 2 and 1 give 3.
int nonRefCopies(const std::vector<int>& classes) {
  int n = 0;
  for (int c : classes) n += c == 3 ? 1 : c == 2 ? 2 : 0;
  return n;
}

// Per-thread scratch lists of the evaluators: no allocation per pair once
// they have grown.
std::vector<int>& scratchClasses() {
  // The thread has just one such list, so a reference to it is overwritten by the next
  // genotypeClasses call that fills it; use the classes before calling anything else that asks for
  // them.
  thread_local std::vector<int> v;
  return v;
}

// Two lists let an evaluation and a comparison side be held together. allelesMatch may overwrite
// both, so no list obtained here survives a call to it.
std::vector<Allele>& scratchAlleles(int which) {
  thread_local std::vector<Allele> v[2];
  return v[which];
}

// Gives the typed counters of a slot, creating them on first use, so a slot that no pair has
// touched stays null. Each evaluator passes its own Counters type, and a slot filled by a
// different evaluator throws std::bad_cast instead of being misread.
template <class C>
C& counters(std::unique_ptr<VariantEvaluator::Evaluation>& slot) {
  if (!slot) slot.reset(new C());
  C* c = dynamic_cast<C*>(slot.get());
  if (!c) throw std::bad_cast();
  return *c;
}

// The read-only form for an evaluation that already exists; the cast to a reference throws
// std::bad_cast by itself on a wrong type.
template <class C>
const C& counters(const VariantEvaluator::Evaluation& e) {
  return dynamic_cast<const C&>(e);
}

// ---- stratifiers ----

class TrackStratifier final : public VariantEvaluator::Stratifier {
 public:
  // The names are held by reference, so the caller's vector must outlive the stratifier.
  TrackStratifier(const char* name, const std::vector<std::string>& names, bool comp)
      : name_(name), names_(names), comp_(comp) {}
  const char* name() const override { return name_; }
  const std::vector<std::string>& values() const override { return names_; }
  void stratify(const SitePair& pair, std::vector<char>& bits) const override {
    // resize gives a value to new entries only, so the zeros hold for a vector that arrives empty;
    // entries already there would keep their old bits. The other stratifiers rely on the same
    // condition for their ones.
    bits.resize(names_.size(), 0);
    const int32_t track = comp_ ? pair.comp.track : pair.eval.track;
    // A negative or too large track sets no bit, which leaves the pair in none of the strata.
    if (track >= 0 && size_t(track) < bits.size()) bits[track] = 1;
  }

 private:
  const char* name_;
  const std::vector<std::string>& names_;
  bool comp_;
};

// A stratification with one value, which accepts each pair unconditionally.
class JexlExpression final : public VariantEvaluator::Stratifier {
 public:
  const char* name() const override { return "JexlExpression"; }
  const std::vector<std::string>& values() const override { return variant_eval::expressionStates(); }
  void stratify(const SitePair&, std::vector<char>& bits) const override { bits.resize(1, 1); }
};

// Splits pairs by whether the evaluated record meets a record of a known comparison track. A pair
// sets two bits, the one for all pairs and one of known and novel.
class Novelty final : public VariantEvaluator::Stratifier {
 public:
  // Keeps a reference to the set of known track numbers, which must therefore outlive this object.
  explicit Novelty(const std::set<int32_t>& known) : known_(known) {}
  const char* name() const override { return "Novelty"; }
  const std::vector<std::string>& values() const override { return variant_eval::noveltyStates(); }
  void stratify(const SitePair& pair, std::vector<char>& bits) const override {
    bits.resize(3, 1);
    // Both records have to be present: a pair with an evaluation record but no comparison record
    // is novel, and so is one whose comparison track is not in the set.
    const bool known = pair.eval.record && pair.comp.record && known_.count(pair.comp.track);
    bits[1] = known;
    bits[2] = !known;
  }

 private:
  const std::set<int32_t>& known_;
};

// ---- evaluators ----

// Adds one counter field of the source s into the destination d.
#define ADD(f) d.f += s.f;

// Measures how many evaluated sites coincide with an unfiltered comparison record, and how many of
// those agree in their alleles. The counters nest, nConcordant <= nAtComp <= nEval, which keeps
// both printed percentages at or below 100.
class CompOverlap final : public VariantEvaluator::Evaluator {
 public:
  struct Counters final : VariantEvaluator::Evaluation {
    unsigned long long nEval = 0, nAtComp = 0, nConcordant = 0;
  };
  const char* name() const override { return "CompOverlap"; }
  const char* description() const override { return "The overlap between eval and comp sites"; }
  const std::vector<VariantEvalColumn>& columns() const override { return variant_eval::compOverlapColumns(); }

  void update(std::unique_ptr<VariantEvaluator::Evaluation>& slot, const SitePair& pair) const override {
    if (!pair.eval.record) return;
    Counters& c = counters<Counters>(slot);
    ++c.nEval;
    if (pair.comp.record && !isFiltered(pair.comp.record)) {
      ++c.nAtComp;
      // The argument order matters: evaluation alleles must occur in the comparison record, while
      // extra comparison alleles do no harm.
      if (allelesMatch(pair.eval, pair.comp)) ++c.nConcordant;
    }
  }
  // Creates dst when it is still empty, but dereferences src, so the caller must pass a source
  // that holds an evaluation. The same holds for the plain additive merges below.
  void merge(std::unique_ptr<VariantEvaluator::Evaluation>& dst,
             std::unique_ptr<VariantEvaluator::Evaluation>& src) const override {
    Counters& d = counters<Counters>(dst);
    const Counters& s = counters<Counters>(*src);
    d.nEval += s.nEval;
    d.nAtComp += s.nAtComp;
    d.nConcordant += s.nConcordant;
  }
  void print(FILE* out, const VariantEvaluator::Evaluation& e, int) const override {
    const Counters& c = counters<Counters>(e);
    // Novel sites are derived as nEval - nAtComp. With nEval 8, nAtComp 6 and nConcordant 3 the
    // two rates are 75.00 and 50.00; with no sites both are 0.00 because nz replaces the zero
    // denominator.
    fprintf(out, "\t%llu\t%llu\t%llu\t%.2f\t%llu\t%.2f", c.nEval, c.nEval - c.nAtComp, c.nAtComp,
            100.0 * double(c.nAtComp) / nz(double(c.nEval)), c.nConcordant,
            100.0 * double(c.nConcordant) / nz(double(c.nAtComp)));
  }
};

// Sorts each evaluated record into a site class by its type bits and tallies its genotypes
// separately, so the genotype totals grow with the number of samples and the site totals do not.
class CountVariants final : public VariantEvaluator::Evaluator {
 public:
  struct Counters final : VariantEvaluator::Evaluation {
    unsigned long long nCalledLoci = 0, nRefLoci = 0, nVariantLoci = 0, nSNPs = 0, nMNPs = 0, nInsertions = 0,
                       nDeletions = 0, nSymbolic = 0, nMixed = 0, nComplex = 0, nNoCalls = 0, nHets = 0,
                       nHomRef = 0, nHomVar = 0, nSingletons = 0, nHomDerived = 0;
  };
  // Only the pointer is kept. The number of processed loci is read when printing, so it must then
  // be final and still alive.
  explicit CountVariants(const uint64_t* processed) : processed_(processed) {}
  const char* name() const override { return "CountVariants"; }
  const char* description() const override { return "Counts different classes of variants in the sample"; }
  const std::vector<VariantEvalColumn>& columns() const override { return variant_eval::countVariantsColumns(); }

  void update(std::unique_ptr<VariantEvaluator::Evaluation>& slot, const SitePair& pair) const override {
    const TrackVariant& ev = pair.eval;
    if (!ev.record) return;
    Counters& c = counters<Counters>(slot);
    std::vector<int>& classes = scratchClasses();
    genotypeClasses(ev, classes);
    for (int k : classes) {
      // Class -1 matches no branch, so unreadable genotypes and records without samples add to
      // none of the four counters.
      if (k == 0) ++c.nNoCalls;
      else if (k == 1) ++c.nHomRef;
      else if (k == 2) ++c.nHomVar;
      else if (k == 3) ++c.nHets;
    }
    const int copies = nonRefCopies(classes);
    ++c.nCalledLoci;
    // The type is a set of bits: 1 single-base substitution, 2 length change, 4 longer
    // substitution, 8 symbolic. Only the pure values have a case of their own.
    switch (ev.type) {
      case 0:
        ++c.nRefLoci;
        break;
      case 1:
      case 4:
        ++c.nVariantLoci;
        ++(ev.type == 1 ? c.nSNPs : c.nMNPs);
        // One non-reference copy over all samples means one sample of class 3 and none of class 2.
        if (copies == 1) ++c.nSingletons;
        break;
      case 2:
        ++c.nVariantLoci;
        // A simple insertion or deletion has one ALT, shares its first base with REF and has one
        // side of length 1: A/AT is an insertion, AT/A a deletion, and ATG/AC is complex. The
        // lengths are tested before the bases are read, since an allele can be empty.
        if (ev.ref.length > 0 && ev.alt.length > 0 && ev.ref.bases[0] == ev.alt.bases[0] && ev.altCount == 1) {
          if (ev.ref.length == 1) ++c.nInsertions;
          else if (ev.alt.length == 1) ++c.nDeletions;
          else ++c.nComplex;
        } else {
          ++c.nComplex;
        }
        break;
      case 8:
        // A purely symbolic site counts as called but not as a variant locus, so it does not raise
        // the variant rate.
        ++c.nSymbolic;
        break;
      // Combined bits end up here: A with ALT G,AT has type 3 and counts as mixed.
      default:
        ++c.nVariantLoci;
        ++c.nMixed;
        break;
    }
  }
  void merge(std::unique_ptr<VariantEvaluator::Evaluation>& dst,
             std::unique_ptr<VariantEvaluator::Evaluation>& src) const override {
    Counters& d = counters<Counters>(dst);
    const Counters& s = counters<Counters>(*src);
    ADD(nCalledLoci) ADD(nRefLoci) ADD(nVariantLoci) ADD(nSNPs) ADD(nMNPs) ADD(nInsertions) ADD(nDeletions)
    ADD(nSymbolic) ADD(nMixed) ADD(nComplex) ADD(nNoCalls) ADD(nHets) ADD(nHomRef) ADD(nHomVar) ADD(nSingletons)
    ADD(nHomDerived)
  }
  void print(FILE* out, const VariantEvaluator::Evaluation& e, int) const override {
    const Counters& c = counters<Counters>(e);
    const unsigned long long p = *processed_;
    // Complex sites are part of the indel rate, though the insertion to deletion ratio leaves them
    // out.
    const unsigned long long indels = c.nInsertions + c.nDeletions + c.nComplex;
    // The rate and its inverse are both printed: 4 variant loci in 1000 processed give 0.00400000
    // and 250.00000000.
    fprintf(out, "\t%llu\t%llu\t%llu\t%llu\t%.8f\t%.8f", p, c.nCalledLoci, c.nRefLoci, c.nVariantLoci,
            double(c.nVariantLoci) / nz(double(p)), double(p) / nz(double(c.nVariantLoci)));
    fprintf(out, "\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu\t%llu", c.nSNPs, c.nMNPs,
            c.nInsertions, c.nDeletions, c.nComplex, c.nSymbolic, c.nMixed, c.nNoCalls, c.nHets, c.nHomRef,
            c.nHomVar, c.nSingletons, c.nHomDerived);
    fprintf(out, "\t%.2e\t%.2f\t%.2f\t%.2e\t%.2f\t%.2f", double(c.nHets) / nz(double(p)),
            double(p) / nz(double(c.nHets)), double(c.nHets) / nz(double(c.nHomVar)), double(indels) / nz(double(p)),
            double(p) / nz(double(indels)), double(c.nInsertions) / nz(double(c.nDeletions)));
  }

 private:
  const uint64_t* processed_;
};

// Collects the length distribution of simple indels from -10 to 10 bases and prints it as
// fractions, one row per length.
class IndelLengthHistogram final : public VariantEvaluator::Evaluator {
 public:
  // bins[d + 10] counts length difference d; bins[10] holds the total.
  struct Counters final : VariantEvaluator::Evaluation {
    int32_t bins[21] = {};
  };
  const char* name() const override { return "IndelLengthHistogram"; }
  const char* description() const override { return "Indel length histogram"; }
  const std::vector<VariantEvalColumn>& columns() const override {
    return variant_eval::indelLengthHistogramColumns();
  }
  // Twenty rows for twenty-one bins, because the middle bin is the denominator and not a length.
  int rows() const override { return 20; }

  void update(std::unique_ptr<VariantEvaluator::Evaluation>& slot, const SitePair& pair) const override {
    const TrackVariant& ev = pair.eval;
    if (!ev.record || ev.type != 2 || ev.altCount != 1) return;
    if (ev.ref.length < 1 || ev.alt.length < 1 || ev.ref.bases[0] != ev.alt.bases[0]) return;
    // At least one side must be the single shared base, so complex replacements do not enter the
    // histogram.
    if (ev.ref.length != 1 && ev.alt.length != 1) return;
    const int d = ev.alt.length - ev.ref.length;
    // Longer indels are left out before the total is raised, so the printed fractions add up to 1
    // apart from rounding. The test also keeps the index within the array.
    if (d < -10 || d > 10) return;
    Counters& c = counters<Counters>(slot);
    ++c.bins[d + 10];
    // Type 2 with a single ALT means the lengths differ, so d is not 0 here and the middle bin is
    // free to hold the total.
    ++c.bins[10];
  }
  void merge(std::unique_ptr<VariantEvaluator::Evaluation>& dst,
             std::unique_ptr<VariantEvaluator::Evaluation>& src) const override {
    Counters& d = counters<Counters>(dst);
    const Counters& s = counters<Counters>(*src);
    for (int i = 0; i < 21; ++i) d.bins[i] += s.bins[i];
  }
  void print(FILE* out, const VariantEvaluator::Evaluation& e, int row) const override {
    const Counters& c = counters<Counters>(e);
    // Skips length 0: rows 0 to 9 become -10 to -1, and rows 10 to 19 become 1 to 10.
    const int length = row < 10 ? row - 10 : row - 9;
    fprintf(out, "\t%d\t%.2f", length, double(c.bins[length + 10]) / nz(double(c.bins[10])));
  }
};

// Summarises indels next to SNPs. Most indel counters are per ALT allele, whereas nIndelSites and
// nMultiallelicIndelSites are per record and the het and hom counters per sample, so each ratio
// has to use a denominator of the matching unit.
class IndelSummary final : public VariantEvaluator::Evaluator {
 public:
  struct Counters final : VariantEvaluator::Evaluation {
    int32_t nSNPs = 0, nSingletonSNPs = 0, nIndels = 0, nSingletonIndels = 0, nIndelsMatchingGold = 0,
            nIndelSites = 0, nMultiallelicIndelSites = 0, nNovelIndels = 0, nInsertions = 0, nDeletions = 0,
            nLargeDeletions = 0, nLargeInsertions = 0, nFrameshift = 0, nInFrame = 0, snpHets = 0, snpHomVars = 0,
            indelHets = 0, indelHomVars = 0, ins1 = 0, ins2 = 0, ins3 = 0, del1 = 0, del2 = 0, del3 = 0;
  };
  const char* name() const override { return "IndelSummary"; }
  const char* description() const override { return "Evaluation summary for indels"; }
  const std::vector<VariantEvalColumn>& columns() const override { return variant_eval::indelSummaryColumns(); }

  void update(std::unique_ptr<VariantEvaluator::Evaluation>& slot, const SitePair& pair) const override {
    const TrackVariant& ev = pair.eval;
    if (!ev.record) return;
    // The slot is created before the type test, so a record of another type still leaves an
    // evaluation with zero counts.
    Counters& c = counters<Counters>(slot);
    if (ev.type != 1 && ev.type != 2) return;
    std::vector<int>& classes = scratchClasses();
    genotypeClasses(ev, classes);
    int h = 0, v = 0;
    for (int k : classes) {
      h += k == 3;
      v += k == 2;
    }
    // One heterozygous sample and no homozygous variant sample; for a multiallelic site this
    // decides for all its alleles at once.
    const bool singleton = h == 1 && v == 0;
    if (ev.type == 1) {
      // Adds one per ALT allele, so A with ALT G,T counts as two SNPs, while a singleton SNP is
      // counted once per site below.
      c.nSNPs += ev.altCount;
      c.snpHets += h;
      c.snpHomVars += v;
      if (singleton) ++c.nSingletonSNPs;
      return;
    }
    ++c.nIndelSites;
    c.indelHets += h;
    c.indelHomVars += v;
    if (ev.altCount == 1) {
      countLength(c, ev.alt.length - ev.ref.length);
    } else {
      ++c.nMultiallelicIndelSites;
      std::vector<Allele>& alleles = scratchAlleles(0);
      alleleList(ev, alleles);
      // Entry 0 is the reference, so the loop starts at 1 and classifies each ALT length on its
      // own.
      for (size_t i = 1; i < alleles.size(); ++i) countLength(c, alleles[i].length - ev.ref.length);
    }
    c.nIndels += ev.altCount;
    if (singleton) c.nSingletonIndels += ev.altCount;
    // Novel means that no comparison record was paired with the site; alleles are not compared
    // here.
    if (!pair.comp.record) c.nNovelIndels += ev.altCount;
  }
  void merge(std::unique_ptr<VariantEvaluator::Evaluation>& dst,
             std::unique_ptr<VariantEvaluator::Evaluation>& src) const override {
    Counters& d = counters<Counters>(dst);
    const Counters& s = counters<Counters>(*src);
    ADD(nSNPs) ADD(nSingletonSNPs) ADD(nIndels) ADD(nSingletonIndels) ADD(nIndelsMatchingGold) ADD(nIndelSites)
    ADD(nMultiallelicIndelSites) ADD(nNovelIndels) ADD(nInsertions) ADD(nDeletions) ADD(nLargeDeletions)
    ADD(nLargeInsertions) ADD(nFrameshift) ADD(nInFrame) ADD(snpHets) ADD(snpHomVars) ADD(indelHets)
    ADD(indelHomVars) ADD(ins1) ADD(ins2) ADD(ins3) ADD(del1) ADD(del2) ADD(del3)
  }
  void print(FILE* out, const VariantEvaluator::Evaluation& e, int) const override {
    const Counters& c = counters<Counters>(e);
    // nz returns a double, so these quotients of integer counters are not truncated. The
    // multiallelic percentage divides by sites, the novelty rate below by alleles.
    fprintf(out, "\t%d\t%d\t%d\t%d\t%d\t%.2f\t%d\t%.2f\t%.2f\t%.2f", c.nSNPs, c.nSingletonSNPs, c.nIndels,
            c.nSingletonIndels, c.nIndelsMatchingGold, 100.0 * c.nIndelsMatchingGold / nz(c.nIndels),
            c.nMultiallelicIndelSites, 100.0 * c.nMultiallelicIndelSites / nz(c.nIndelSites),
            c.nSNPs / nz(c.nIndels), c.nSingletonSNPs / nz(c.nSingletonIndels));
    fprintf(out, "\t%d\t%.2f\t%d\t%d\t%.2f\t%d\t%d\t%.2f", c.nNovelIndels, 100.0 * c.nNovelIndels / nz(c.nIndels),
            c.nInsertions, c.nDeletions, c.nInsertions / nz(c.nDeletions), c.nLargeDeletions, c.nLargeInsertions,
            c.nLargeInsertions / nz(c.nLargeDeletions));
    fprintf(out, "\t%d\t%d\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f", c.nFrameshift, c.nInFrame,
            100.0 * c.nFrameshift / nz(c.nFrameshift + c.nInFrame), c.snpHets / nz(c.snpHomVars),
            c.indelHets / nz(c.indelHomVars), (c.ins1 + c.ins2) / nz(c.ins3), (c.del1 + c.del2) / nz(c.del3));
  }

 private:
  // Takes the ALT length minus the REF length. An insertion of 12 raises nInsertions and
  // nLargeInsertions, one of exactly 10 is not large, and a difference of 0 counts nowhere.
  static void countLength(Counters& c, int d) {
    if (d > 0) {
      ++c.nInsertions;
      if (d > 10) ++c.nLargeInsertions;
      if (d == 1) ++c.ins1;
      else if (d == 2) ++c.ins2;
      else if (d == 3) ++c.ins3;
    } else if (d < 0) {
      ++c.nDeletions;
      if (d < -10) ++c.nLargeDeletions;
      if (d == -1) ++c.del1;
      else if (d == -2) ++c.del2;
      else if (d == -3) ++c.del3;
    }
  }
};

// Counts SNP and indel sites and looks closer at those with several ALT alleles. Transitions,
// transversions and known alleles are gathered for multiallelic SNPs only.
class MultiallelicSummary final : public VariantEvaluator::Evaluator {
 public:
  struct Counters final : VariantEvaluator::Evaluation {
    int32_t nSNPs = 0, nMultiSNPs = 0, nIndels = 0, nMultiIndels = 0, nTi = 0, nTv = 0, knownPartial = 0,
            knownComplete = 0;
  };
  explicit MultiallelicSummary(const uint64_t* processed) : processed_(processed) {}
  const char* name() const override { return "MultiallelicSummary"; }
  const char* description() const override { return "Evaluation summary for multi-allelic variants"; }
  const std::vector<VariantEvalColumn>& columns() const override {
    return variant_eval::multiallelicSummaryColumns();
  }

  void update(std::unique_ptr<VariantEvaluator::Evaluation>& slot, const SitePair& pair) const override {
    const TrackVariant& ev = pair.eval;
    if (!ev.record || (ev.type != 1 && ev.type != 2)) return;
    Counters& c = counters<Counters>(slot);
    // Counts sites, not alleles, unlike IndelSummary, so the multiallelic ratio below is a share
    // of records.
    ++(ev.type == 1 ? c.nSNPs : c.nIndels);
    if (ev.altCount == 1) return;
    if (ev.type == 2) {
      ++c.nMultiIndels;
      return;
    }
    ++c.nMultiSNPs;
    std::vector<Allele>& alleles = scratchAlleles(0);
    alleleList(ev, alleles);
    for (size_t i = 1; i < alleles.size(); ++i) ++(isTransition(firstBase(ev.ref), firstBase(alleles[i])) ? c.nTi : c.nTv);
    if (!pair.comp.record) return;
    // The second scratch list is needed because the first still holds the evaluation alleles.
    std::vector<Allele>& comp = scratchAlleles(1);
    alleleList(pair.comp, comp);
    size_t found = 0;
    for (size_t i = 1; i < alleles.size(); ++i)
      for (size_t k = 1; k < comp.size(); ++k)
        if (alleles[i] == comp[k]) {
          ++found;
          break;
        }
    // Each evaluation allele is found at most once thanks to the break. ALT G,T against a
    // comparison G is partially known (1 of 2), against C,G,T completely known, and against C
    // neither.
    if (found == alleles.size() - 1) ++c.knownComplete;
    else if (found > 0) ++c.knownPartial;
  }
  void merge(std::unique_ptr<VariantEvaluator::Evaluation>& dst,
             std::unique_ptr<VariantEvaluator::Evaluation>& src) const override {
    Counters& d = counters<Counters>(dst);
    const Counters& s = counters<Counters>(*src);
    ADD(nSNPs) ADD(nMultiSNPs) ADD(nIndels) ADD(nMultiIndels) ADD(nTi) ADD(nTv) ADD(knownPartial)
    ADD(knownComplete)
  }
  void print(FILE* out, const VariantEvaluator::Evaluation& e, int) const override {
    const Counters& c = counters<Counters>(e);
    const unsigned long long p = *processed_;
    fprintf(out, "\t%llu\t%d\t%d\t%.5f\t%.3f\t%d\t%d\t%.5f\t%.3f", p, c.nSNPs, c.nMultiSNPs,
            c.nMultiSNPs / nz(double(p)), c.nMultiSNPs / nz(c.nSNPs), c.nIndels, c.nMultiIndels,
            c.nMultiIndels / nz(double(p)), c.nMultiIndels / nz(c.nIndels));
    // The novelty rate is what the two known classes leave: 10 multiallelic SNPs with 2 partial
    // and 3 complete give 50.00. Without any such SNP it is 100.00.
    fprintf(out, "\t%d\t%d\t%.2f\t%d\t%d\t%.2f", c.nTi, c.nTv, c.nTi / nz(c.nTv), c.knownPartial, c.knownComplete,
            100.0 - 100.0 * (c.knownPartial + c.knownComplete) / nz(c.nMultiSNPs));
  }

 private:
  const uint64_t* processed_;
};

// Tallies transitions and transversions for single-base sites with one ALT. The two sides of a
// pair are judged independently, so a comparison record counts even where there is no evaluation
// record, and it alone can create the slot.
class TiTvVariantEvaluator final : public VariantEvaluator::Evaluator {
 public:
  struct Counters final : VariantEvaluator::Evaluation {
    unsigned long long nTi = 0, nTv = 0, nTiComp = 0, nTvComp = 0, nTiDerived = 0, nTvDerived = 0;
  };
  const char* name() const override { return "TiTvVariantEvaluator"; }
  const char* description() const override { return "Ti/Tv Variant Evaluator"; }
  const std::vector<VariantEvalColumn>& columns() const override { return variant_eval::tiTvColumns(); }

  void update(std::unique_ptr<VariantEvaluator::Evaluation>& slot, const SitePair& pair) const override {
    if (pair.eval.record && pair.eval.type == 1 && pair.eval.altCount == 1) {
      Counters& c = counters<Counters>(slot);
      ++(isTransition(firstBase(pair.eval.ref), firstBase(pair.eval.alt)) ? c.nTi : c.nTv);
    }
    if (pair.comp.record && pair.comp.type == 1 && pair.comp.altCount == 1) {
      Counters& c = counters<Counters>(slot);
      ++(isTransition(firstBase(pair.comp.ref), firstBase(pair.comp.alt)) ? c.nTiComp : c.nTvComp);
    }
  }
  void merge(std::unique_ptr<VariantEvaluator::Evaluation>& dst,
             std::unique_ptr<VariantEvaluator::Evaluation>& src) const override {
    Counters& d = counters<Counters>(dst);
    const Counters& s = counters<Counters>(*src);
    ADD(nTi) ADD(nTv) ADD(nTiComp) ADD(nTvComp) ADD(nTiDerived) ADD(nTvDerived)
  }
  void print(FILE* out, const VariantEvaluator::Evaluation& e, int) const override {
    const Counters& c = counters<Counters>(e);
    fprintf(out, "\t%llu\t%llu\t%.2f\t%llu\t%llu\t%.2f\t%llu\t%llu\t%.2f", c.nTi, c.nTv,
            double(c.nTi) / nz(double(c.nTv)), c.nTiComp, c.nTvComp, double(c.nTiComp) / nz(double(c.nTvComp)),
            c.nTiDerived, c.nTvDerived, double(c.nTiDerived) / nz(double(c.nTvDerived)));
  }
};

// Treats the comparison track as truth and cross-tabulates its site class against that of the
// evaluation; all reported rates are computed from this table when printing, so merging needs only
// to add cells.
class ValidationReport final : public VariantEvaluator::Evaluator {
 public:
  // m[comparison class][evaluation class]: 0 no call, 1 filtered, 2
  // monomorphic, 3 polymorphic.
  struct Counters final : VariantEvaluator::Evaluation {
    int32_t m[4][4] = {};
  };
  const char* name() const override { return "ValidationReport"; }
  const char* description() const override {
    return "Assess site accuracy and sensitivity of callset against follow-up validation assay";
  }
  const std::vector<VariantEvalColumn>& columns() const override {
    return variant_eval::validationReportColumns();
  }

  void update(std::unique_ptr<VariantEvaluator::Evaluation>& slot, const SitePair& pair) const override {
    // Without a comparison record there is no truth to judge by, so the pair is ignored. A missing
    // evaluation record does count, as class 0.
    if (!pair.comp.record) return;
    Counters& c = counters<Counters>(slot);
    ++c.m[siteClass(pair.comp)][siteClass(pair.eval)];
  }
  void merge(std::unique_ptr<VariantEvaluator::Evaluation>& dst,
             std::unique_ptr<VariantEvaluator::Evaluation>& src) const override {
    Counters& d = counters<Counters>(dst);
    const Counters& s = counters<Counters>(*src);
    for (int i = 0; i < 4; ++i)
      for (int k = 0; k < 4; ++k) d.m[i][k] += s.m[i][k];
  }
  void print(FILE* out, const VariantEvaluator::Evaluation& e, int) const override {
    const auto& m = counters<Counters>(e).m;
    int total = 0;
    for (int i = 0; i < 4; ++i)
      for (int k = 0; k < 4; ++k) total += m[i][k];
    // Only comparison classes 2 and 3 act as truth. A polymorphic truth site is a hit only when
    // the evaluation is polymorphic too; no call, filtered and monomorphic are all misses.
    // Comparison classes 0 and 1 enter the total but none of these four numbers.
    const int tp = m[3][3], fp = m[2][3], fn = m[3][0] + m[3][1] + m[3][2], tn = m[2][0] + m[2][1] + m[2][2];
    // With 8 true positives and 2 false negatives the sensitivity is 80.00. An empty denominator
    // yields 100 for these three rates and 0 for the false discovery rate, so PPV and FDR still
    // add up to 100.
    const double sensitivity = tp + fn <= 0 ? 100.0 : 100.0 * tp / (tp + fn);
    const double specificity = tn + fp <= 0 ? 100.0 : 100.0 * tn / (tn + fp);
    const double ppv = tp + fp <= 0 ? 100.0 : 100.0 * tp / (tp + fp);
    const double fdr = tp + fp <= 0 ? 0.0 : 100.0 - ppv;
    fprintf(out, "\t%d\t%d\t%d\t%d\t%d\t%.2f\t%.2f\t%.2f\t%.2f", total, tp, fp, fn, tn, sensitivity, specificity,
            ppv, fdr);
    fprintf(out, "\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d", m[2][0], m[2][1], m[2][2], m[2][3], m[3][0], m[3][1],
            m[3][2], m[3][3], m[1][0] + m[1][1] + m[1][2] + m[1][3], 0);
  }

 private:
  // The order of the tests decides: a missing record has to be caught before it is dereferenced,
  // and a site without variant type is a no call even when it is filtered.
  static int siteClass(const TrackVariant& side) {
    if (!side.record || side.type == 0) return 0;
    if (isFiltered(side.record)) return 1;
    // Without genotypes nothing can show the site to be monomorphic, so a variant record is taken
    // as polymorphic.
    if (!hasSamples(side.record)) return 3;
    std::vector<int>& classes = scratchClasses();
    genotypeClasses(side, classes);
    return nonRefCopies(classes) > 0 ? 3 : 2;
  }
};

// Keeps SNP, indel and structural variant counts for the site as a whole and for each sample, then
// prints site totals beside averages per sample. The per-sample entries let ratios be formed for
// each sample before they are averaged.
class VariantSummary final : public VariantEvaluator::Evaluator {
 public:
  // Entry c + 3 * s: category c (0 SNP, 1 indel, 2 structural variant) at
  // slot s (0 the site, s >= 1 sample s - 1).
  struct Entry {
    // dp counts records that mention DP, not read depth. known is raised for the site slot only.
    int32_t n = 0, known = 0, ti = 0, tv = 0, dp = 0;
  };
  struct Counters final : VariantEvaluator::Evaluation {
    std::vector<Entry> entries;
  };
  explicit VariantSummary(const uint64_t* processed) : processed_(processed) {}
  const char* name() const override { return "VariantSummary"; }
  const char* description() const override { return "1000 Genomes Phase I summary of variants table"; }
  const std::vector<VariantEvalColumn>& columns() const override { return variant_eval::variantSummaryColumns(); }

  void update(std::unique_ptr<VariantEvaluator::Evaluation>& slot, const SitePair& pair) const override {
    const TrackVariant& ev = pair.eval;
    if (!ev.record) return;
    int category;
    if (ev.type == 1) {
      category = 0;
    } else if (ev.type == 8) {
      category = 2;
    } else if (ev.type == 2) {
      // A long indel joins the symbolic alleles in category 2, so an insertion of 60 bases is not
      // counted as an indel.
      category = isLarge(ev) ? 2 : 1;
    } else {
      return;
    }
    std::vector<int>& classes = scratchClasses();
    genotypeClasses(ev, classes);
    Counters& c = counters<Counters>(slot);
    // One slot for the site plus one per sample. Two samples need 9 entries, and an indel in the
    // second sample lands at 1 + 3 * 2 = 7. The list only grows, so earlier counts survive a
    // record with fewer samples.
    const size_t need = 3 * (classes.size() + 1);
    if (c.entries.size() < need) c.entries.resize(need);
    // -1 marks a site that is neither transition nor transversion, such as an indel or a
    // multiallelic SNP; otherwise t is 1 or 0 and feeds both counters through t and 1 - t.
    int t = -1;
    if (ev.type == 1 && ev.altCount == 1) t = isTransition(firstBase(ev.ref), firstBase(ev.alt)) ? 1 : 0;
    Entry& site = c.entries[category];
    ++site.n;
    if (pair.comp.record) ++site.known;
    if (strstr(ev.record->info(), "DP=")) ++site.dp;
    if (t >= 0) {
      site.ti += t;
      site.tv += 1 - t;
    }
    const bool formatDp = strstr(ev.record->format(), "DP") != nullptr;
    for (size_t s = 0; s < classes.size(); ++s) {
      // Only no calls and homozygous reference genotypes are skipped. A record without sample text
      // yields a single class of -1 and so counts in the first sample slot.
      if (classes[s] == 0 || classes[s] == 1) continue;
      Entry& e = c.entries[category + 3 * (s + 1)];
      ++e.n;
      if (formatDp) ++e.dp;
      if (t >= 0) {
        e.ti += t;
        e.tv += 1 - t;
      }
    }
  }
  void merge(std::unique_ptr<VariantEvaluator::Evaluation>& dst,
             std::unique_ptr<VariantEvaluator::Evaluation>& src) const override {
    // The longer list becomes the destination, so the loop below never indexes past its end.
    // Addition is symmetric, so the swap does not alter the sums, but src may afterwards hold the
    // former dst.
    if (counters<Counters>(dst).entries.size() < counters<Counters>(src).entries.size()) dst.swap(src);
    Counters& d = counters<Counters>(dst);
    const Counters& s = counters<Counters>(*src);
    for (size_t i = 0; i < s.entries.size(); ++i) {
      Entry& to = d.entries[i];
      const Entry& from = s.entries[i];
      to.n += from.n;
      to.known += from.known;
      to.ti += from.ti;
      to.tv += from.tv;
      to.dp += from.dp;
    }
  }
  void print(FILE* out, const VariantEvaluator::Evaluation& e, int) const override {
    const std::vector<Entry>& v = counters<Counters>(e).entries;
    // Slot 0 is the site, hence the minus one. An evaluation without entries would give -1, and
    // the lower bound of 1 protects the divisions below.
    int samples = int(v.size() / 3) - 1;
    if (samples < 1) samples = 1;
    long long n[3] = {0, 0, 0}, dp[3] = {0, 0, 0};
    double ratio[3] = {0, 0, 0};
    // Starting at c + 3 skips the site slot, and steps of 3 stay within one category across the
    // samples.
    for (int c = 0; c < 3; ++c)
      for (size_t i = c + 3; i < v.size(); i += 3) {
        n[c] += v[i].n;
        dp[c] += v[i].dp;
        // Sums one ratio per sample, so the printed value is the mean of ratios: samples with 4/2
        // and 3/1 give 2.50, not 7/3.
        ratio[c] += v[i].ti / nz(v[i].tv);
      }
    // Falls back to a zero entry, so an evaluation without entries can still be printed.
    auto site = [&](int c) { return size_t(c) < v.size() ? v[c] : Entry(); };
    auto novelty = [&](int c) { return site(c).n == 0 ? 100.0 : 100.0 - 100.0 * site(c).known / site(c).n; };
    // The per-sample count is an integer division that drops the remainder: 7 SNPs over 2 samples
    // print as 3.
    fprintf(out, "\t%d\t%llu\t%d\t%.2f\t%.2f\t%d\t%.2f\t%.1f", samples, (unsigned long long)*processed_, site(0).n,
            site(0).ti / nz(site(0).tv), novelty(0), int(n[0] / samples), ratio[0] / samples,
            double(dp[0]) / samples);
    fprintf(out, "\t%d\t%.2f\t%d\t%.1f\t%d\t%.2f\t%d", site(1).n, novelty(1), int(n[1] / samples),
            double(dp[1]) / samples, site(2).n, novelty(2), int(n[2] / samples));
  }

 private:
  // An indel site with an alternative allele more than 50 bases longer or
  // shorter than the reference counts as a structural variant.
  static bool isLarge(const TrackVariant& ev) {
    auto large = [&](const Allele& a) { return a.length - ev.ref.length > 50 || ev.ref.length - a.length > 50; };
    if (ev.altCount == 1) return large(ev.alt);
    std::vector<Allele>& alleles = scratchAlleles(0);
    alleleList(ev, alleles);
    // One long allele is enough to move the whole site; the reference at index 0 is not tested.
    for (size_t i = 1; i < alleles.size(); ++i)
      if (large(alleles[i])) return true;
    return false;
  }

  const uint64_t* processed_;
};

#undef ADD

}  // namespace

// Reads the ALT list once and collects what the evaluators ask for repeatedly: the type bits of
// all entries, their number, and REF with the first ALT. Bits accumulate, so different kinds of
// ALT at one site give a combined value such as 3.
TrackVariant classifyTrackVariant(const VCFCache::Event* record, int32_t track) {
  TrackVariant v;
  v.record = record;
  v.track = track;
  const char* ref = record->ref();
  const int refLen = int(strlen(ref));
  const char* p = record->alt();
  bool first = true;
  for (;;) {
    const char* comma = strchr(p, ',');
    const int len = comma ? int(comma - p) : int(strlen(p));
    // Only the first ALT is stored; code that needs the others calls alleleList.
    if (first) {
      v.ref = sideAllele(ref, refLen);
      v.alt = sideAllele(p, len);
    }
    // A "." entry stands for no alternative and raises neither the count nor a type bit. An empty
    // entry is counted but sets no bit.
    if (!(len == 1 && p[0] == '.')) {
      ++v.altCount;
      if (len > 0) {
        // The order of the tests matters: an entry equal to REF is left without a bit, and the
        // symbolic test precedes the length test, as "<DEL>" would otherwise pass for a length
        // change.
        if (len == refLen && memcmp(p, ref, len) == 0) {
        } else if (isSymbolicText(p, len)) {
          v.type |= 8;
        } else if (len != refLen) {
          v.type |= 2;
        } else {
          v.type |= refLen == 1 ? 1 : 4;
        }
      }
    }
    first = false;
    if (!comma) break;
    p = comma + 1;
  }
  return v;
}

// Yields one class per tab-separated sample column, in column order. Empty sample text still gives
// one entry, -1, so the list is never empty.
void genotypeClasses(const TrackVariant& side, std::vector<int>& out) {
  out.clear();
  const char* p = side.record->samples();
  for (;;) {
    out.push_back(genotypeClass(p));
    p = strchr(p, '\t');
    if (!p) break;
    ++p;
  }
}

// Places REF at index 0 and the ALT entries after it in file order, which is why callers start at
// 1 for alternatives. A "." entry is included here although altCount leaves it out.
void alleleList(const TrackVariant& side, std::vector<Allele>& out) {
  out.clear();
  out.push_back(side.ref);
  const char* p = side.record->alt();
  for (;;) {
    const char* comma = strchr(p, ',');
    const int len = comma ? int(comma - p) : int(strlen(p));
    out.push_back(sideAllele(p, len));
    if (!comma) break;
    p = comma + 1;
  }
}

// True when each allele of a, reference included, also occurs in b. This is not symmetric: A with
// ALT G matches A with ALT G,T, but not the other way round.
bool allelesMatch(const TrackVariant& a, const TrackVariant& b) {
  // With one ALT on each side the stored alleles suffice and the scratch lists are not touched.
  // REF and ALT may be exchanged between the two records, so A/G matches G/A.
  if (a.altCount == 1 && b.altCount == 1)
    return (a.ref == b.ref || a.ref == b.alt) && (a.alt == b.ref || a.alt == b.alt);
  std::vector<Allele>& la = scratchAlleles(0);
  std::vector<Allele>& lb = scratchAlleles(1);
  alleleList(a, la);
  alleleList(b, lb);
  for (const Allele& x : la) {
    bool found = false;
    for (const Allele& y : lb)
      if (x == y) {
        found = true;
        break;
      }
    if (!found) return false;
  }
  return true;
}

// Compares the whole text and its case, so an empty filter, "." and "PASS" pass, whereas "pass" or
// a list of several values counts as filtered.
bool isFiltered(const VCFCache::Event* record) {
  const char* f = record->filter();
  return !(f[0] == '\0' || strcmp(f, ".") == 0 || strcmp(f, "PASS") == 0);
}

// Recognises upper-case bases only; anything else, equal bases included, returns false and is
// counted as a transversion by callers that split in two.
bool isTransition(char refBase, char altBase) {
  return (refBase == 'A' && altBase == 'G') || (refBase == 'G' && altBase == 'A') ||
         (refBase == 'C' && altBase == 'T') || (refBase == 'T' && altBase == 'C');
}

// The stratifiers keep references to both name lists and to the known set, so the arguments must
// be objects that outlive the returned vector, not temporaries.
std::vector<std::unique_ptr<VariantEvaluator::Stratifier>> makeVariantStratifiers(
    const std::vector<std::string>& compNames, const std::vector<std::string>& evalNames,
    const std::set<int32_t>& known) {
  std::vector<std::unique_ptr<VariantEvaluator::Stratifier>> v;
  v.emplace_back(new TrackStratifier("CompRod", compNames, true));
  v.emplace_back(new TrackStratifier("EvalRod", evalNames, false));
  v.emplace_back(new JexlExpression());
  v.emplace_back(new Novelty(known));
  return v;
}

// Hands the same counter address to the evaluators that print processed loci, so they all report
// one number. The caller owns the counter and must keep it alive until the last print.
std::vector<std::unique_ptr<VariantEvaluator::Evaluator>> makeVariantEvaluators(const uint64_t* processed) {
  std::vector<std::unique_ptr<VariantEvaluator::Evaluator>> v;
  v.emplace_back(new CompOverlap());
  v.emplace_back(new CountVariants(processed));
  v.emplace_back(new IndelLengthHistogram());
  v.emplace_back(new IndelSummary());
  v.emplace_back(new MultiallelicSummary(processed));
  v.emplace_back(new TiTvVariantEvaluator());
  v.emplace_back(new ValidationReport());
  v.emplace_back(new VariantSummary(processed));
  return v;
}
