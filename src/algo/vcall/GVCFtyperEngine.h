#ifndef DRIVER_ALGO_VCALL_GVCFTYPERENGINE_H
#define DRIVER_ALGO_VCALL_GVCFTYPERENGINE_H

// GVCFtyper::Engine: joint genotyping of one shard from every input gVCF.
//
// Per step [B, E): the record of each input that starts at or covers each
// position; a position where some record starts (in confident and all modes:
// any covered position) is a site:
//
//   breakends single breakends ("X.", ".X") of one haplotype joined into
//             one ALT with its BNDHAP string (mergeBndHap), first in the list
//   alleles   the ALTs of all inputs merged, each lengthened by reference
//             bases to the site's longest REF; "*" last when a deletion of
//             an earlier position runs through the site; <NON_REF> alone at
//             a reference site (not in variant mode)
//   samples   every sample's likelihoods and AD, SAC, DP remapped onto the
//             merged alleles (mergeGenotypes; an allele an input lacks takes
//             the values of its <NON_REF>)
//   genotype  the cohort's site quality; a "*" survives only inside a
//             deletion this shard called with a passing allele
//   write     INFO merged from the inputs' raw values, the common suffix of
//             the alleles trimmed, annotated and written
//
// Each shard writes only its own positions. The deletions called before the
// shard that reach into it (that "*" depends on), however long, are those
// of the sites where a record reaching over the shard's first position
// starts: kept from the engine's last shard of the contig where it ended at
// or before the shard, called again without writing for the sites after it.
//
// Thread-safety: one Walker thread per engine; the algorithm's inputs,
// sample maps and ploidies are read-only.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/annotator/RawData.h"
#include "algo/assembler/Cigar.h"
#include "algo/calling/VariantCallAlgo.h"
#include "algo/genotype/AlleleCount.h"
#include "algo/vcall/GVCFtyper.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFRecord.h"

// One input's record at a site: REF and ALTs as views into the record, each
// ALT's flags holding its merged index (0: the input's <NON_REF>; -1: not
// written at this position).
struct GvcfEvent {
  const VCFCache::Event* record = nullptr;
  Allele ref;
  std::vector<Allele> alts;
  int32_t tag(size_t i) const { return static_cast<int32_t>(alts[i].flags); }
  void setTag(size_t i, int32_t t) { alts[i].flags = static_cast<uint32_t>(t); }
};

// One output sample's FORMAT values at a site, over the merged alleles.
struct GenotypeAttr {
  std::vector<int32_t> ad;
  std::vector<int32_t> sac;  // forward, reverse per allele
  int32_t dp = 0;
  std::vector<std::pair<std::string, std::string>> extra;  // carried unchanged
  void clear() {
    ad.clear();
    sac.clear();
    dp = 0;
    extra.clear();
  }
};

// Carries the sample columns of one input record over to the merged site:
// fills alleleMap (merged allele -> the record's allele whose values stand
// for it; its size, the merged ALT count + 1, is set by the caller) and, for
// every sample with sampleMap[j] >= 0, its likelihoods (ploidy from GT,
// phased or not) and attributes. A sample whose PL, AD or SAC counts do not
// fit the record's alleles is left without values, with a warning naming
// where (path, contig and position).
void mergeGenotypes(const GvcfEvent& event, const std::vector<int32_t>& sampleMap, std::vector<int32_t>& alleleMap,
                    std::vector<int32_t>& scratch, std::vector<GenotypeLikelihoods>& likelihoods,
                    std::vector<GenotypeAttr>& attrs, const std::string& path);

// Breakend alleles "X." (the haplotype goes on after X) or ".X" (before
// X) with their BNDHAP strings ("aligned bases|CIGAR"). a (not longer than
// b) joins b when both point the same way, a's bases are b's leading ("X.")
// or trailing (".X") bases, and their aligned parts share at least
// minOverlap trailing ("X.") or leading (".X") bases; b's string is then cut
// to the shared part with its CIGAR clipped to it, a becomes b (tag
// included) and sa is emptied.
bool mergeBndHap(Allele& a, Allele& b, std::string& sa, std::string& sb, int minOverlap);

// Cuts a CIGAR to the query bases [a, b): operations outside are dropped,
// those across an end shortened (a deletion at a itself is dropped).
// Returns the reference offset of query base a.
int clipCigarToQuery(CigarArray& cigar, int64_t a, int64_t b);

class GVCFtyper::Engine final : public VariantCallAlgo::Engine {
 public:
  // How far before a shard its inputs are first read: the sites there whose
  // deletions reach into the shard are called from that read.
  static constexpr uint32_t kLookBack = 1000;

  Engine(AlgoContext* ctx, GVCFtyper* algo);
  ~Engine() override;

  void beginShard() override;
  void process(uint32_t begin, uint32_t end) override;

 private:
  // The deletions called before begin, the shard's first position, that
  // reach past it: those held from the last shard, and those of the sites
  // after where it ended.
  void seedDeletions(uint32_t begin, uint32_t end);
  // The sites of [begin, end); write false only records the deletions.
  // With aside, the inputs' records are read aside from their windows
  // (VCFCache::readAside).
  void processRange(uint32_t begin, uint32_t end, bool write, bool aside = false);
  // Returns the number of ALTs kept, -1 for a reference record, 0 for none.
  int genotype(uint32_t p, const Allele& ref, double& qual, bool snp);
  // Cuts mergedAlts_ to max_alt_alleles by the inputs' PL evidence.
  void limitAlleles();
  void placeBreakends(uint32_t p);
  void mergeInfo(const GvcfEvent& event, uint32_t p, size_t input, int64_t depth);
  Annotator::RawData* rawData(const std::string& key);

  const GVCFtyper& typer_;
  std::vector<std::unique_ptr<VCFCache>> inputs_;
  std::vector<std::vector<int32_t>> alleleMaps_;
  std::vector<Allele> mergedAlts_;
  std::vector<std::string> bndHaps_;  // per merged ALT; empty for other alleles
  std::vector<GenotypeLikelihoods> likelihoods_;
  std::vector<GenotypeAttr> attrs_;
  std::vector<char> altText_;
  // The deletions, [begin, end) each, called at the sites before sitesTo_
  // of sitesContig_: every one that reaches past sitesTo_ (those that end
  // before it may have gone). They hold over from shard to shard.
  std::vector<std::pair<uint32_t, uint32_t>> deletionSpans_;
  const char* sitesContig_ = nullptr;
  uint32_t sitesTo_ = 0;
  bool seeded_ = false;
  std::vector<uint32_t> seedSites_;

  std::vector<char> window_;
  std::vector<std::vector<const VCFCache::Event*>> table_;
  std::vector<const VCFCache::Event*> scratch_;
  std::vector<GvcfEvent> events_;
  std::vector<int32_t> intScratch_;
  std::map<std::string, std::unique_ptr<Annotator::RawData>> raw_;
  std::vector<std::string> dropWarned_;
};

#endif
