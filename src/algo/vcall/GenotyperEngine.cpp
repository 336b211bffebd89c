/*
 * Turns the reads over a step of the genome into SNP and indel records. process() drives a step:
 * it prepares the sums and counts, loads the reference window, dbSNP events and reads, piles the
 * bases up, then visits the positions in ascending order and calls a SNP or indel site where one
 * is due. The pileup adds log10 rows of the shared lookup table into sums per sample, position and
 * genotype, and callSnpSite() reads them back to choose alleles and likelihoods. With given
 * alleles, loadGivenAlleles() must run first, because it fills the site lists and may move the
 * step's bounds, on which the buffers depend. The buffers, site lists and genotype lists belong to
 * the engine and are reused from step to step.
 */
#include "algo/vcall/GenotyperEngine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "algo/annotator/AnnotationContext.h"
#include "algo/calling/GivenRecordCheck.h"
#include "algo/vcall/GenotyperLookup.h"
#include "base/Profile.h"
#include "readdata/bam/ReadGroupInfo.h"
#include "readdata/reads/AlignmentBlock.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reference/FAHandle.h"

namespace {

// Bases around the step that an indel site may look at.
constexpr uint32_t kIndelMargin = 200;
// How far a given record may move forward by trimming its common prefix
// and still find its reads: the engine asks the Walker for reads this far
// past the shard.
constexpr uint32_t kGivenLookAhead = 1000;

// Indexed by base code. SNP alternate alleles point into this array, so they stay valid without
// any text of their own.
const char kBases[] = "ACGT";

// The diploid genotypes over four bases in number order, as (lower, higher).
const int kDiploidPairs[10][2] = {{0, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}, {2, 2}, {0, 3}, {1, 3}, {2, 3}, {3, 3}};

// The order of the two bases does not matter. For codes 3 and 1, h = 3 and l = 1 give 3 * 4 / 2 +
// 1 = 7, and entry 7 of kDiploidPairs is {1, 3}; the table and this formula must keep agreeing.
int diploidNumber(int a, int b) {
  const int h = std::max(a, b), l = std::min(a, b);
  return h * (h + 1) / 2 + l;
}

}  // namespace

// Asking for lookup() here is what builds the shared tables when this is the first engine.
// pairHmm() is dereferenced, so an engine must not be made in a help or merge run, where it is
// null. The 3 given to fourBases_ is the number of alternates: with the reference they make the
// four bases.
Genotyper::Engine::Engine(AlgoContext* ctx, Genotyper* algo)
    : VariantCallAlgo::Engine(ctx, algo),
      Genotyper::Param(algo->param()),
      lookup_(*algo->lookup()),
      pairHmm_(*algo->pairHmm()),
      rowLength_(algo->lookup()->rowLength()),
      genotypeRoom_(*algo, algo->outputSamples().size(), algo->param().ploidy,
                    genotypeCount(algo->pricedSiteAlts(), algo->param().ploidy)),
      fourBases_(3, algo->param().ploidy) {
  // One entry per output sample; the column from columnOf() indexes this list and the sums alike.
  genotypes_.resize(outputSamples_.size());
  for (GenotypeLikelihoods& g : genotypes_) g.ploidy = ploidy;
}

// Checks a site's genotype count against the room priced at set-up, before its likelihood lists
// are grown. The position in the message is 1-based, hence x + 1.
void Genotyper::Engine::fitSite(uint32_t x, size_t alts) {
  const double genotypes = genotypeCount(alts, ploidy);
  if (!genotypeRoom_.fits(genotypes))
    genotypeRoom_.refuse(std::string(ctx_->shard.contig) + ":" + std::to_string(x + 1), alts, ploidy, genotypes,
                         "lower --ploidy");
}

Genotyper::Engine::~Engine() = default;

void Genotyper::Engine::beginShard() {
  VariantCallAlgo::Engine::beginShard();
  if (given_) spanEnd_ = ctx_->shard.end + kGivenLookAhead;
}

// Maps a read to its output sample. A read without a read group, or with a sample number outside
// the map, gives -1, and callers skip a read with any negative column.
int Genotyper::Engine::columnOf(const Read& read) const {
  const int id = read.readGroup ? read.readGroup->sampleId : -1;
  if (id < 0 || static_cast<size_t>(id) >= inputToOutput_.size()) return -1;
  return inputToOutput_[static_cast<size_t>(id)];
}

// Makes zeroed room for n positions. sums_ is laid out by sample, then position, then genotype;
// counts_ holds two numbers per position, the bases and then the deletions over it. The blocks
// grow when needed and are never shrunk here.
void Genotyper::Engine::prepareBuffers(uint32_t n) {
  const size_t samples = genotypes_.size();
  const size_t g = static_cast<size_t>(rowLength_);
  if (n > capacity_) {
    capacity_ = n;
    // The old sums go before the larger block is taken: the engine never
    // holds both (Genotyper::memoryBytes counts one block of a step).
    std::vector<double>().swap(sums_);
    sums_.assign(samples * capacity_ * g, 0.0);
    counts_.assign(2 * static_cast<size_t>(capacity_), 0);
    return;
  }
  // The stride between samples is capacity_, not n, so each sample's part is cleared separately.
  // With capacity 1000, n = 200 and rows of 10, sample 1 starts at value 10000 and 2000 values are
  // cleared from there.
  for (size_t s = 0; s < samples; ++s)
    std::fill_n(sums_.begin() + static_cast<std::ptrdiff_t>(s * capacity_ * g), n * g, 0.0);
  std::fill_n(counts_.begin(), 2 * static_cast<size_t>(n), 0u);
}

// Calls one step [begin, end). The order matters: the given records may move the bounds, the
// reference may shorten the end, and the pileup needs both the final bounds and the reference
// bases, since it skips N positions.
void Genotyper::Engine::process(uint32_t begin, uint32_t end) {
  static ProfileCounter* const fetchRef = getProfileCounter("fetch_ref");
  static ProfileCounter* const fetchDb = getProfileCounter("fetch_db");
  static ProfileCounter* const fetch = getProfileCounter("fetch");
  static ProfileCounter* const calcIndel = getProfileCounter("calc_indel");
  static ProfileCounter* const findOverlaps = getProfileCounter("find_overlaps");
  static ProfileCounter* const calcSnp = getProfileCounter("calc_snp");
  static ProfileCounter* const variant = getProfileCounter("variant");
  const bool snps = (var_type & kVariantSnp) != 0;
  const bool indels = (var_type & kVariantIndel) != 0;
  // Reads ending before the next step are not needed again.
  spanBegin_ = end;

  // The bounds may change in this call, so the buffers and pileupBegin_ are set after it;
  // spanBegin_ above keeps the step's original end.
  if (given_ && !loadGivenAlleles(begin, end)) return;
  if (begin >= end) return;
  prepareBuffers(end - begin);
  pileupBegin_ = begin;

  {
    ProfileTimer timer(fetchRef);
    uint32_t w0 = begin, w1 = end;
    if (indels) {
      // Keeps the unsigned subtraction from wrapping near the contig start: begin = 150 gives 0,
      // begin = 1000 gives 800.
      w0 = begin >= kIndelMargin ? begin - kIndelMargin : 0;
      w1 = end + kIndelMargin;
    }
    window_.resize(w1 - w0);
    const int32_t n = ctx_->reference->getSequence(shardContig(), w0, w1, window_.data());
    if (n <= 0) return;
    // Fewer bases than asked for shorten the window, and the step must not run past it. With w0 =
    // 800, w1 = 2200 and end = 2000, an answer of 1000 bases makes both w1 and end 1800.
    if (w0 + static_cast<uint32_t>(n) != w1) {
      w1 = w0 + static_cast<uint32_t>(n);
      end = std::min(end, w1);
    }
    refBegin_ = w0;
    refEnd_ = w1;
    refBases_ = window_.data();
  }
  if (begin >= end) return;

  dbsnpEvents_.clear();
  if (dbsnp_) {
    ProfileTimer timer(fetchDb);
    dbsnp_->setWindow(begin, end);
    dbsnp_->getEvents(begin, end, dbsnpEvents_);
  }

  {
    ProfileTimer timer(fetch);
    fetched_.clear();
    // A read without bases adds nothing to a pileup.
    ctx_->reads->getReads(begin, end, read_flag_mask | kReadMaskNoBases, fetched_);
    // Compacts the list in place, keeping its order; kept never passes the element being read, so
    // nothing unread is overwritten.
    size_t kept = 0;
    for (Read* r : fetched_)
      if (columnOf(*r) >= 0) fetched_[kept++] = r;
    // Resizing keeps the list's nodes from step to step.
    reads_.resize(kept);
    std::copy_n(fetched_.begin(), kept, reads_.begin());
  }
  if (reads_.empty() && emitMode_ != kEmitAll) return;

  // In a given run indelSites_ was already filled by loadGivenAlleles() and must not be searched
  // for or cleared here.
  if (indels && !given_) {
    ProfileTimer timer(calcIndel);
    findIndelCandidates(reads_, begin, end);
  } else if (!given_) {
    indelSites_.clear();
  }

  if (snps && (!given_ || !givenSnps_.empty())) {
    // Joint scoring of overlapping mates is done for ploidy 2 alone; at other ploidies both mates
    // add single rows as separate reads.
    if (ploidy == 2) {
      {
        ProfileTimer timer(findOverlaps);
        // Works on a copy because the pairs are moved out of singles_, while reads_ must stay
        // whole for the site calls and annotation below.
        singles_.resize(reads_.size());
        std::copy(reads_.begin(), reads_.end(), singles_.begin());
        pairs_.clear();
        moveOverlappingMatePairs(&singles_, &pairs_);
      }
      ProfileTimer timer(calcSnp);
      pileupReads(singles_, begin, end);
      pileupMatePairs(pairs_, begin, end);
    } else {
      ProfileTimer timer(calcSnp);
      pileupReads(reads_, begin, end);
    }
  }

  ProfileTimer timer(variant);
  // The three cursors only move forward as x rises, so the walk relies on the site lists being in
  // ascending position order.
  auto noCall = givenNoCalls_.begin();
  auto givenSnp = givenSnps_.begin();
  auto indel = indelSites_.begin();
  for (uint32_t x = begin; x < end; ++x) {
    if (given_) {
      while (noCall != givenNoCalls_.end() && noCall->first < x) ++noCall;
      // A position listed here gets an empty record in emit-all mode and nothing otherwise; the
      // SNP and indel steps below are skipped for it.
      if (noCall != givenNoCalls_.end() && noCall->first == x) {
        if (emitMode_ == kEmitAll) {
          alts_.clear();
          writeEmptySite(x, Allele{refBases_ + (x - refBegin_), 1}, reads_);
        }
        continue;
      }
    }
    const char refBase = refBases_[x - refBegin_];
    if (snps && genotyperBaseCode(refBase) < 4) {
      // f is the number of bases over x, including those too poor to be scored, and g the number
      // of deletions. With g = 1, f = 19 passes (20 <= 20) and f = 18 fails (20 <= 19).
      const uint64_t f = counts_[2 * (x - begin)];
      const uint64_t g = counts_[2 * (x - begin) + 1];
      // Deletions are at most 5 % of the reads over x.
      const bool supported = f > 0 && 20 * g <= f + g;
      if (given_) {
        while (givenSnp != givenSnps_.end() && givenSnp->first < x) ++givenSnp;
        if (givenSnp != givenSnps_.end() && givenSnp->first == x) {
          if (supported) {
            callSnpSite(x, begin, reads_);
          } else if (emitMode_ == kEmitAll) {
            // The requested alleles are still listed although no sample gets likelihoods.
            alts_.clear();
            for (const AllelePair& p : givenSnp->second) alts_.push_back(p.alt);
            writeEmptySite(x, Allele{refBases_ + (x - refBegin_), 1}, reads_);
          }
        }
      } else if (supported || emitMode_ == kEmitAll) {
        callSnpSite(x, begin, reads_);
      }
    }
    if (indels) {
      while (indel != indelSites_.end() && indel->first < x) ++indel;
      // Independent of the SNP step, so one position can yield both a SNP and an indel record, the
      // SNP first.
      if (indel != indelSites_.end() && indel->first == x) callIndelSite(x, begin, reads_);
    }
  }
}

// Sorts the step's given records into SNP sites, indel sites and no-call positions, and replaces
// begin and end by the span of their trimmed positions. Returns false when no site is left, and
// the step then ends without fetching reads.
bool Genotyper::Engine::loadGivenAlleles(uint32_t& begin, uint32_t& end) {
  indelSites_.clear();
  givenSnps_.clear();
  givenNoCalls_.clear();
  givenEvents_.clear();
  givenText_.clear();
  given_->setWindow(begin, end);
  given_->getEvents(begin, end, givenEvents_);

  // Upper-cased copies of every REF and ALT, so that the bases the records
  // and haplotypes use do not depend on the file's case.
  size_t total = 0;
  // The alleles hold raw pointers into givenText_, so it must not reallocate while it is filled.
  // Reserving the full length of every REF and ALT text up front covers all copies, as the single
  // alleles of an ALT are never longer together than the whole text.
  for (const VCFCache::Event* e : givenEvents_) total += std::strlen(e->ref()) + std::strlen(e->alt()) + 2;
  givenText_.reserve(total);

  uint32_t lo = std::numeric_limits<uint32_t>::max(), hi = 0;
  bool considered = false;
  std::vector<Allele> alts;
  for (const VCFCache::Event* e : givenEvents_) {
    // A record belongs to the step its untrimmed start lies in, so one that merely reaches into
    // this step is not genotyped twice.
    if (e->start < begin || e->start >= end) continue;
    const char* refText = e->ref();
    const size_t refLength = std::strlen(refText);
    if (!givenRecordCounts(e->filter(), std::string_view(refText, refLength))) continue;

    auto copyUpper = [&](const char* s, size_t n) {
      const size_t at = givenText_.size();
      for (size_t i = 0; i < n; ++i) givenText_.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(s[i]))));
      return Allele{givenText_.data() + at, static_cast<int>(n)};
    };
    Allele ref = copyUpper(refText, refLength);
    alts.clear();
    // Only plain bases are genotyped: no empty item, no symbolic allele, no
    // "*", no breakend.
    forEachAltAllele(e->alt(), [&](std::string_view a) {
      if (isBaseSequence(a)) alts.push_back(copyUpper(a.data(), a.size()));
    });

    uint32_t pos = e->start;
    // Sites are keyed by the trimmed position. REF CAG with ALT CTG at 100 loses the G and then
    // the C, leaving A to T at 101.
    const int mask = trimGivenAlleles(ref, alts, pos);
    // Set before the variant type is tested, so records that --var_type leaves out still widen the
    // span.
    considered = true;
    lo = std::min(lo, pos);
    hi = std::max(hi, pos + 1);
    if (mask == kVariantSnp) {
      if (!(var_type & kVariantSnp)) continue;
      std::vector<AllelePair>& list = givenSnps_[pos];
      for (const Allele& a : alts) {
        const int code = genotyperBaseCode(a.bases[0]);
        // An N allele has no row in the tables.
        if (code < 4) list.push_back(AllelePair{ref, Allele{kBases + code, 1}, false});
      }
      // The lookup by [] above created the entry; left empty, it would look like a site to call.
      if (list.empty()) givenSnps_.erase(pos);
    } else if (mask & kVariantIndel) {
      if (!(var_type & kVariantIndel)) continue;
      std::vector<AllelePair>& list = indelSites_[pos];
      for (const Allele& a : alts) list.push_back(AllelePair{ref, a, false});
    } else if (mask == 0) {
      if (!givenSnps_.count(pos) && !indelSites_.count(pos) && !givenNoCalls_.count(pos))
        givenNoCalls_[pos].push_back(AllelePair{ref, Allele{}, false});
    }
  }
  if (considered) {
    begin = lo;
    end = hi;
  }
  return !indelSites_.empty() || !givenSnps_.empty() || !givenNoCalls_.empty();
}

// Adds one table row of log10 likelihoods, which multiplies the likelihoods of the reads. The
// diploid case has a constant loop bound, which a compiler can unroll.
void Genotyper::Engine::addRow(double* sums, const double* row) {
  if (rowLength_ == 10) {
    for (int i = 0; i < 10; ++i) sums[i] += row[i];
    return;
  }
  for (int i = 0; i < rowLength_; ++i) sums[i] += row[i];
}

// The depth is raised before the tests, so an N or low-quality base counts towards the depth of
// the position but adds nothing to the likelihoods.
void Genotyper::Engine::addBaseLikelihoods(int column, uint32_t x, int base, int quality) {
  ++counts_[2 * (x - pileupBegin_)];
  if (base > 3 || quality < min_base_qual) return;
  addRow(sumsAt(static_cast<size_t>(column), x), lookup_.single(quality, base));
}

// Skips reference N, as walkBases() does for matched bases, so both counts cover the same
// positions. The range must lie inside the step, because it indexes counts_ directly.
void Genotyper::Engine::addDeletion(uint32_t s, uint32_t e) {
  for (uint32_t i = s; i < e; ++i)
    if (!refIsN(i)) ++counts_[2 * (i - pileupBegin_) + 1];
}

// Calls onBase(position, base code, quality) for each matched base of the read inside the step,
// leaving out reference N. The window is narrowed by clampToFragment() before the first block is
// taken. countDeletions is false when a read is walked again, so that its deletions are not
// counted twice.
template <typename OnBase>
void Genotyper::Engine::walkBases(const Read& read, uint32_t begin, uint32_t end, bool countDeletions,
                                  OnBase&& onBase) {
  AlignmentBlock blk;
  initAlignmentBlocks(read, blk, begin, end, BLOCK_MATCH | BLOCK_DELETION);
  clampToFragment(read, blk.winBegin, blk.winEnd);
  if (blk.winBegin >= blk.winEnd) return;
  const char* bases = read.bases();
  const uint8_t* quals = read.quals();
  while (nextAlignmentBlock(read, blk)) {
    if (blk.kind != BLOCK_MATCH) {
      if (countDeletions) addDeletion(blk.refBegin, blk.refEnd);
      continue;
    }
    for (uint32_t i = blk.refBegin; i < blk.refEnd; ++i) {
      if (refIsN(i)) continue;
      // Offset in the read: in a block with refBegin 1000 and readBegin 5, position 1003 is read
      // base 8.
      const int32_t o = blk.readBegin + static_cast<int32_t>(i - blk.refBegin);
      // A base is never trusted beyond its read's mapping: base quality 35 at mapping quality 20
      // counts as 20.
      onBase(i, genotyperBaseCode(bases[o]), std::min<int>(quals[o], read.mapq));
    }
  }
}

void Genotyper::Engine::pileupReads(const std::list<Read*>& reads, uint32_t begin, uint32_t end) {
  for (Read* read : reads) {
    const int column = columnOf(*read);
    if (column < 0) continue;
    walkBases(*read, begin, end, true,
              [&](uint32_t x, int base, int quality) { addBaseLikelihoods(column, x, base, quality); });
  }
}

// Both mates of a pair walked in turn: the first notes its bases, the second
// adds the pair row where the first has a base (or the single row of the
// one valid base of the two, or nothing when neither is A, C, G or T; the
// depth grows by 2 either way) and its own single rows elsewhere, then the
// first adds its single rows where the second had none.
void Genotyper::Engine::pileupMatePairs(const std::list<Read*>& pairs, uint32_t begin, uint32_t end) {
  const size_t n = end - begin;
  // A mark equal to the current stamp means that the first mate has a base there. Since stamps
  // differ from pair to pair, the marks need no clearing between pairs; 0 is kept for no base.
  if (pairMark_.size() < n) {
    pairMark_.assign(n, 0);
    pairBase_.resize(n);
    pairQual_.resize(n);
    pairStamp_ = 0;
  }
  const int minQual = min_base_qual;
  for (auto it = pairs.begin(); it != pairs.end();) {
    // Mates are adjacent entries in the list, so two are taken at a time; a last entry without a
    // partner is left out. The first mate's sample column serves for both.
    Read* first = *it++;
    if (it == pairs.end()) break;
    Read* second = *it++;
    const int column = columnOf(*first);
    if (column < 0) continue;
    // When the stamp wraps to 0, old marks could match a reused stamp, so they are all cleared and
    // counting restarts at 1.
    if (++pairStamp_ == 0) {
      std::fill(pairMark_.begin(), pairMark_.end(), 0u);
      pairStamp_ = 1;
    }
    const uint32_t stamp = pairStamp_;
    walkBases(*first, begin, end, true, [&](uint32_t x, int base, int quality) {
      pairMark_[x - begin] = stamp;
      pairBase_[x - begin] = static_cast<uint8_t>(base);
      pairQual_[x - begin] = static_cast<uint8_t>(quality);
    });
    walkBases(*second, begin, end, true, [&](uint32_t x, int b2, int q2) {
      if (pairMark_[x - begin] != stamp) {
        addBaseLikelihoods(column, x, b2, q2);
        return;
      }
      // Clearing the mark tells the third walk that this position is done. The depth grows by 2
      // because the first walk only noted its base without counting it.
      pairMark_[x - begin] = 0;
      counts_[2 * (x - begin)] += 2;
      const int b1 = pairBase_[x - begin];
      const int q1 = pairQual_[x - begin];
      double* sums = sumsAt(static_cast<size_t>(column), x);
      if (b1 < 4 && b2 < 4) {
        // A base below the minimum enters the pair row with quality 0 instead of dropping the
        // pair. At a minimum of 17, qualities 30 and 10 look up pair(30, 0); if both fall below,
        // nothing is added.
        const int p1 = q1 < minQual ? 0 : q1;
        const int p2 = q2 < minQual ? 0 : q2;
        if (p1 > 0 || p2 > 0) addRow(sums, lookup_.pair(p1, p2, b1, b2));
      } else if (b1 < 4) {
        if (q1 >= minQual) addRow(sums, lookup_.single(q1, b1));
      } else if (b2 < 4) {
        if (q2 >= minQual) addRow(sums, lookup_.single(q2, b2));
      }
    });
    walkBases(*first, begin, end, false, [&](uint32_t x, int base, int quality) {
      if (pairMark_[x - begin] == stamp) addBaseLikelihoods(column, x, base, quality);
    });
  }
}

// Rounds log10 values to steps of 0.1, that is to whole Phred units: -1.234 becomes 12.34, then
// 12, then -1.2. With subtractMax the best value becomes 0 first.
void Genotyper::Engine::quantise(std::vector<double>& values, bool subtractMax) {
  double m = 0;
  if (subtractMax && !values.empty()) m = *std::max_element(values.begin(), values.end());
  for (double& v : values) v = -0.1 * std::round(-10.0 * (v - m));
}

// Writes a record whose samples all have empty likelihood lists. It uses alts_ as it stands, so
// the caller must set or clear that list beforehand.
void Genotyper::Engine::writeEmptySite(uint32_t x, const Allele& ref, const std::list<Read*>& reads) {
  for (GenotypeLikelihoods& g : genotypes_) g.gl.clear();
  VariantSite site;
  site.pos = x;
  site.ref = ref;
  site.alts = &alts_;
  site.genotypes = &genotypes_;
  site.readList = &reads;
  annotate(site);
}

// Calls the SNP at x from the sums: finds the samples with data, settles the alternate alleles,
// copies the matching genotype values into VCF order and hands the site on for scoring and
// annotation. Without given alleles, the alternates are the non-reference bases in the best
// genotype of any sample.
void Genotyper::Engine::callSnpSite(uint32_t x, uint32_t begin, const std::list<Read*>& reads) {
  (void)begin;
  const int ref = genotyperBaseCode(refBases_[x - refBegin_]);
  alts_.clear();
  for (GenotypeLikelihoods& g : genotypes_) g.gl.clear();
  const size_t samples = genotypes_.size();
  // The length of a row over all four bases; it hides the global function of that name, which is
  // why the later call is written with ::.
  const size_t genotypeCount = static_cast<size_t>(Genotyper::Lookup::genotypeCount(ploidy));
  // Several samples may propose the same base, so it is added once; the order of the alternates is
  // that of their first proposal.
  auto addAlt = [&](int code) {
    for (const Allele& a : alts_)
      if (a.bases[0] == kBases[code]) return;
    alts_.push_back(Allele{kBases + code, 1});
  };

  // Per sample: whether it has data at x and the value its likelihoods are
  // taken relative to.
  std::vector<double>& first = firstValues_;
  std::vector<int>& bestCopies = bestCopies_;
  // NaN marks a sample without data. Its list stays empty in the loop below, and it proposes no
  // allele.
  first.assign(samples, std::numeric_limits<double>::quiet_NaN());
  bool anyData = false;
  if (given_) {
    auto it = givenSnps_.find(x);
    if (it != givenSnps_.end())
      for (const AllelePair& p : it->second) alts_.push_back(p.alt);
    for (size_t s = 0; s < samples; ++s) {
      const double* w = sums(s, x);
      bool data = false;
      for (size_t g = 0; g < genotypeCount && !data; ++g) data = w[g] != 0 || std::isnan(w[g]);
      if (data) {
        // The best genotype may use a base that is not among the given alleles, so values are
        // taken relative to 0 here and quantise() subtracts the maximum over the site's own
        // genotypes.
        first[s] = 0;
        anyData = true;
      }
    }
  } else {
    for (size_t s = 0; s < samples; ++s) {
      const double* w = sums(s, x);
      bool data = false;
      for (size_t g = 0; g < genotypeCount && !data; ++g) data = w[g] != 0;
      if (!data) continue;
      anyData = true;
      if (ploidy == 2) {
        // Starts from homozygous reference and moves only on a strictly greater value, so a tie
        // with the reference proposes no alternate.
        int best = diploidNumber(ref, ref);
        for (int n = 0; n < 10; ++n)
          if (w[n] > w[best]) best = n;
        const int lower = kDiploidPairs[best][0], higher = kDiploidPairs[best][1];
        if (lower != ref) addAlt(lower);
        if (higher != ref && higher != lower) addAlt(higher);
        // The bases of this genotype are all at the site now, so the best of the site's values
        // becomes exactly 0 and quantise() need not subtract a maximum.
        first[s] = w[best];
      } else if (ploidy == 1) {
        int best = ref;
        for (int b = 0; b < 4; ++b)
          if (w[b] > w[best]) best = b;
        if (best != ref) addAlt(best);
        first[s] = w[best];
      } else {
        double bestValue = -std::numeric_limits<double>::infinity();
        // Goes through every way of sharing the copies among the four bases. With reference A,
        // best copies {2, 0, 1, 1} propose G and T.
        for (fourBases_.reset(ploidy); fourBases_.index != -1; fourBases_.next()) {
          if (w[fourBases_.index] > bestValue) {
            bestValue = w[fourBases_.index];
            bestCopies = fourBases_.counts;
          }
        }
        for (int b = 0; b < 4; ++b)
          if (b != ref && !bestCopies.empty() && bestCopies[static_cast<size_t>(b)] > 0) addAlt(b);
        first[s] = bestValue;
      }
    }
  }

  if (!anyData) {
    if (emitMode_ == kEmitAll) writeEmptySite(x, Allele{refBases_ + (x - refBegin_), 1}, reads);
    return;
  }
  // With no alternate proposed, only the modes other than variants-only go on; the placeholder is
  // C for reference A and A for any other base.
  if (alts_.empty()) {
    if (emitMode_ == kEmitVariant) return;
    // A placeholder, so that the site's confidence can still be scored.
    alts_.push_back(Allele{kBases + (ref == 0 ? 1 : 0), 1});
  }

  // Three alternate alleles at most were priced already.
  if (alts_.size() > 3) fitSite(x, alts_.size());
  // Likelihoods over REF and the ALTs, in VCF order.
  std::vector<int>& codes = codes_;
  codes.assign(1, ref);
  for (const Allele& a : alts_) codes.push_back(genotyperBaseCode(a.bases[0]));
  const int alleles = static_cast<int>(codes.size());
  int fourCopies[4];
  GenotypeIndex site(alts_.size(), ploidy);
  // Each sample's list takes the site's genotypes in a block of their size,
  // never the larger one (and the old beside it) a growing list moves to.
  const size_t siteGenotypes = static_cast<size_t>(::genotypeCount(alts_.size(), ploidy));
  for (size_t s = 0; s < samples; ++s) {
    if (std::isnan(first[s])) continue;
    const double* w = sums(s, x);
    std::vector<double>& gl = genotypes_[s].gl;
    gl.reserve(siteGenotypes);
    if (ploidy == 2) {
      // The lower allele runs fastest, as VCF numbers genotypes. Reference A with alternate G has
      // codes {0, 2} and reads the row values 0, 3 and 5: AA, AG, GG.
      for (int k = 0; k < alleles; ++k)
        for (int j = 0; j <= k; ++j) gl.push_back(w[diploidNumber(codes[j], codes[k])] - first[s]);
    } else if (ploidy == 1) {
      for (int a = 0; a < alleles; ++a) gl.push_back(w[codes[a]] - first[s]);
    } else {
      // Translates copies per site allele into copies per base to find the row index. At ploidy 3
      // with reference C and alternate T, counts {2, 1} become {0, 2, 0, 1} in the order A, C, G,
      // T.
      for (site.reset(ploidy); site.index != -1; site.next()) {
        std::fill(fourCopies, fourCopies + 4, 0);
        for (int a = 0; a < alleles; ++a) fourCopies[static_cast<size_t>(codes[a])] += site.counts[static_cast<size_t>(a)];
        for (size_t b = 0; b < 4; ++b) fourBases_.set(b, fourCopies[b]);
        fourBases_.recalc();
        gl.push_back(w[fourBases_.index] - first[s]);
      }
    }
    quantise(gl, given_ != nullptr);
  }

  double qual = std::numeric_limits<double>::quiet_NaN();
  // A result of 0 ends the call without a record.
  if (calcSiteQual(alts_, genotypes_, qual, emitMode_, true, callConf_, emitConf_) == 0) return;
  VariantSite out;
  out.pos = x;
  out.ref = Allele{refBases_ + (x - refBegin_), 1};
  // The site holds pointers to engine lists that the next site overwrites, so they are valid only
  // until then.
  out.alts = &alts_;
  out.genotypes = &genotypes_;
  out.qual = qual;
  out.readList = &reads;
  annotate(out);
}
