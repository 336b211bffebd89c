/*
 * Joins single breakends of a VCF into pairs whose haplotypes overlap, and writes the VCF again
 * with the paired alleles as mated breakends. The work is all in finish(): load() keeps the usable
 * alleles in breakends_, solve() finds overlaps through a hash index and gives each breakend at
 * most one partner, and save() reads the input a second time and swaps in the new alleles.
 * Pointers tie the stages together: an Adjacency points at keys of breakends_, and the map's
 * values point into adjacencies_, so neither container may change once solve() has chosen.
 */
#include "algo/sv/SVSolver.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <limits>
#include <set>
#include <stdexcept>

#include "algo/AlgoBuilder.h"
#include "algo/assembler/Cigar.h"
#include "algo/sv/IupacBases.h"
#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"
#include "base/OptionParse.h"
#include "base/OptionTable.h"
#include "base/Profile.h"
#include "base/coop.h"
#include "readdata/io/IOHandle.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFEvent.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"

namespace {

TemplateAlgoBuilder<SVSolver> registerSVSolver("SVSolver");


const char kUsage[] =
    "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
    "         --algo %s [algo_options] output.vcf[.gz]\n\n";

// A single-breakend allele: at least two characters, "." first or last.
bool isSingleBreakend(const char* s, size_t n) { return n >= 2 && (s[0] == '.' || s[n - 1] == '.'); }

// Whether any allele of an ALT column is a single breakend (a cheap test
// before a record is split).
bool hasSingleBreakend(const char* alt) {
  const char* a = alt;
  for (;;) {
    const char* e = a;
    while (*e && *e != ',') ++e;
    if (isSingleBreakend(a, size_t(e - a))) return true;
    if (!*e) return false;
    a = e + 1;
  }
}

// Works on a copy because the text is cut out of a longer field and has no terminating zero of its
// own. Text that is not a number, such as ".", gives 0.
int64_t decimal(const char* text, size_t n) {
  char buf[64];
  n = std::min(n, sizeof buf - 1);
  memcpy(buf, text, n);
  buf[n] = '\0';
  return strtol(buf, nullptr, 10);
}

int32_t clampInt32(int64_t v) {
  return int32_t(std::max<int64_t>(std::numeric_limits<int32_t>::min(),
                                   std::min<int64_t>(std::numeric_limits<int32_t>::max(), v)));
}

// Equal hashes are only a hint; solveChunk compares the bases before it uses a hit.
uint64_t hashBases(const char* s, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ uint8_t(s[i])) * 1099511628211ull;
  return h;
}

// Streams the data lines of a sorted VCF in file order. Every record is
// handed out, whatever its contig (the index may list a contig with no
// length, or not at all): nothing the input holds is lost.
class RecordStream {
 public:
  RecordStream(const std::string& algo, const std::string& path) : algo_(algo), path_(path) {
    in_ = openBgzfOrPlain(path.c_str(), "r");
    if (!in_)
      throw std::runtime_error(formatError("%s: Failed to open vcf file %s: %s\n", algo.c_str(), path.c_str(),
                                           strerror(errno)));
  }

  // The next record, split into event (its text a copy owned by the stream);
  // line holds the record as read, without its newline. False at the end.
  bool next(std::string& line, VCFEvent& event) {
    for (;;) {
      if (!readLine(line)) return false;
      ++lineNumber_;
      if (line.empty() || line[0] == '#') continue;
      // The copy takes the terminating zero along and is what event points into, so an event is
      // valid until the next call, while line stays as read.
      copy_.assign(line.c_str(), line.size() + 1);
      if (event.parse(&copy_[0]) != 0)
        throw std::runtime_error(formatError("%s: Invalid record at line %lu of vcf file %s\n", algo_.c_str(),
                                             (unsigned long)lineNumber_, path_.c_str()));
      const char* contig = event.contig();
      if (contig != contig_) {
        // The records of a contig must form one block: chr1, chr2, chr1 is refused, though the
        // contigs may come in whatever order. Equal starts are accepted.
        if (!seen_.insert(contig).second) unsorted(event);
        contig_ = contig;
        lastStart_ = 0;
      }
      if (event.start < lastStart_) unsorted(event);
      lastStart_ = event.start;
      return true;
    }
  }

 private:
  bool readLine(std::string& line) {
    line.clear();
    char buf[65536];
    for (;;) {
      const int64_t n = in_->read_until(buf, sizeof buf, '\n');
      if (n < 0)
        throw std::runtime_error(formatError("%s: Failed to read vcf file %s, %s\n", algo_.c_str(), path_.c_str(),
                                             in_->strerror()));
      // A last line without a newline still counts as a record.
      if (n == 0) return !line.empty();
      if (buf[n - 1] == '\n') {
        line.append(buf, size_t(n - 1));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      line.append(buf, size_t(n));
    }
  }

  [[noreturn]] void unsorted(const VCFEvent& event) const {
    throw std::runtime_error(formatError("%s: Unsorted vcf file %s at %s:%u\n", algo_.c_str(), path_.c_str(),
                                         event.contig(), event.start + 1));
  }

  std::string algo_, path_;
  std::unique_ptr<IOHandle> in_;
  std::string copy_;
  std::string contig_;
  std::set<std::string> seen_;
  uint32_t lastStart_ = 0;
  uint64_t lineNumber_ = 0;
};

}  // namespace

// The engines have nothing to do: the work runs in finish().
class SVSolver::Engine final : public Algo::Engine {
 public:
  Engine(AlgoContext* ctx, Algo* algo) : Algo::Engine(ctx, algo) {}
  void process(uint32_t, uint32_t end) override { spanBegin_ = end; }
  std::unique_ptr<Algo::Result> finish() override { return std::unique_ptr<Algo::Result>(new Algo::Result); }
};

// Every seed-length word of every second breakend's search window, by hash:
// the occurrences of a first breakend's seed in key order of the second
// breakend, then by position, as a scan of each window would find them.
struct SVSolver::SeedIndex {
  struct Entry {
    uint64_t hash;
    uint32_t rank;
    uint32_t pos;
    // The binary search in solveChunk needs this order: within one hash the ranks ascend, so it
    // can start at a given rank and meets all hits of one breakend together.
    bool operator<(const Entry& o) const {
      if (hash != o.hash) return hash < o.hash;
      if (rank != o.rank) return rank < o.rank;
      return pos < o.pos;
    }
  };
  struct Window {
    int64_t n;  // first position of the window before b1's seed shifts it
    int64_t m;  // its last junction position
  };
  std::vector<Entry> entries;
  std::vector<Window> windows;    // by rank
  std::vector<std::string> revcomps;  // reverse-complemented haplotypes, by rank
  int64_t seedLen = 0;
};

// Only these four fields make up the key. That lets solve() write rank into a key already in the
// map, and save() find an allele with a key that holds nothing else.
bool SVSolver::BreakendLess::operator()(const Breakend& a, const Breakend& b) const {
  const int c = a.chrom.compare(b.chrom);
  if (c != 0) return c < 0;
  if (a.pos != b.pos) return a.pos < b.pos;
  if (a.end != b.end) return a.end < b.end;
  return a.index < b.index;
}

// Turns n query bases, counted from the junction past its first operation, into a distance on the
// reference: positive for side 0, which walks the CIGAR forwards, negative for side 1, which walks
// it backwards. For side 0, 5I10M2D20M and n = 12, the 5I is skipped, 10M gives 10, 2D gives 2 and
// the last 2 bases come from 20M: 14.
int32_t SVSolver::Breakend::refOffset(int32_t n) const {
  if (n <= 0) return 0;
  const CigarArray ops = parseCigarString(cigar);
  if (ops.size() < 2) return 0;
  int64_t total = 0, left = n;
  // The operation at the junction end is skipped.
  const long count = long(ops.size());
  for (long k = 1; k < count; ++k) {
    const uint32_t e = ops[side == 0 ? size_t(k) : size_t(count - 1 - k)];
    const uint32_t op = cigarOp(e), len = cigarLength(e);
    if (consumesQuery(op)) {
      // Strictly greater, so an operation that uses up left exactly does not end the walk, and a
      // deletion right behind it is still counted: n = 10 in the example above gives 12.
      if (int64_t(len) > left) {
        if (consumesReference(op)) total += left;
        break;
      }
      left -= len;
    }
    if (consumesReference(op)) total += len;
  }
  return clampInt32(side == 0 ? total : -total);
}

// True when the text starts with a unit of at most kTandemMaxPeriod bases repeated at least
// kTandemMinCopies times over at least kTandemMinLen bases. A repeat that begins further in is not
// looked for.
bool SVSolver::isTandemRepeat(const char* s, size_t n) {
  const int64_t len = int64_t(n), c = kTandemMinCopies, t = kTandemMinLen, p = kTandemMaxPeriod;
  if (len / c == 0 || p == 0) return false;
  for (int64_t k = 1; k <= p && k <= len / c; ++k) {
    const int64_t lim = std::max(c * k, t);
    int64_t copies = 1;
    if (k < len && k < lim) {
      for (int64_t q = 2 * k;; q += k) {
        // Compares the unit with the copy at q - k. At the end of the text m may be shorter than
        // k, and such a part counts as a copy: ACACACA with k = 2 can reach 4.
        const int64_t m = std::min(k, len - q + k);
        if (memcmp(s, s + q - k, size_t(m)) != 0) break;
        ++copies;
        if (!(q < len && q < lim)) break;
      }
    }
    if (copies >= c && copies * k >= t) return true;
  }
  return false;
}

using SVSolverRow = OptionRows<SVSolver>;
const OptionDef SVSolver::kOptions[] = {
    SVSolverRow::text<&SVSolver::vcf_>("vcf", "Input VCF file\n").letter('v').input(),
    // Support counts from -1, so -1 or less admits breakends without AD.
    SVSolverRow::number<&SVSolver::minSupport_>("min_support").byDefault("2"),
    SVSolverRow::number<&SVSolver::minMatch_>("min_match").atLeast(1).byDefault("20"),
    SVSolverRow::number<&SVSolver::maxInsertion_>("max_insertion").atLeast(0).byDefault("30"),
    SVSolverRow::number<&SVSolver::maxOverlap_>("max_overlap").atLeast(0).byDefault("50"),
    SVSolverRow::flag<&SVSolver::dumpMatches_>("dump_matches"),
    endOfOptions(),
};

SVSolver::SVSolver(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
  OptionTable table(kOptions);
  if (helpMode()) {
    printUsage(kUsage, table);
    return;
  }
  const std::vector<std::string> outputs = table.parse(name(), argc, argv, this);
  if (outputs.empty()) throw std::invalid_argument(name() + ": missing output file");
  output_ = outputs[0];
  if (!ctx->reference) throw std::invalid_argument(formatError("%s: Missing reference", name().c_str()));
  declareVcfOutput(name(), output_);
}

SVSolver::~SVSolver() = default;

void SVSolver::init() {
  if (helpMode()) return;
  Algo::init();
}

void SVSolver::finish() {
  load();
  solve();
  save();
}

void SVSolver::merge(const Shard&, std::unique_ptr<Algo::Result>) {}

std::unique_ptr<Algo::Engine> SVSolver::createEngine(AlgoContext* ctx, int) {
  return std::unique_ptr<Algo::Engine>(new Engine(ctx, this));
}

// Collects for each record its single breakends, then fills them from INFO and the samples, and
// keeps those that pass the filters. An allele left out here is later written by save() as it was
// read.
void SVSolver::load() {
  VCFCache cache(vcf_.c_str());  // checks the file and its index
  VCFHeader header;
  cache.readHeader(header);
  const int samples = int(header.samples().size());

  static ProfileCounter* counter = getProfileCounter("svsolver_load");
  ProfileTimer timer(counter);
  RecordStream stream(name(), vcf_);
  std::string line;
  VCFEvent event;
  std::vector<Breakend> record;
  std::vector<std::string> sequences;
  while (stream.next(line, event)) {
    const char* alt = event.alt();
    if (strcmp(alt, ".") == 0 || !hasSingleBreakend(alt)) continue;
    record.clear();
    int32_t number = 0;
    // number counts all ALT alleles, not just the single breakends, because the lists in BNDHAP
    // and AD are matched by that position.
    for (const char* a = alt;; ++number) {
      const char* e = a;
      while (*e && *e != ',') ++e;
      if (isSingleBreakend(a, size_t(e - a))) {
        Breakend b;
        b.chrom = event.contig();
        b.pos = event.start;
        b.end = event.end;
        b.alt.assign(a, e);
        b.index = number;
        b.side = a[0] == '.' ? 0 : 1;
        record.push_back(std::move(b));
      }
      if (!*e) break;
      a = e + 1;
    }
    auto byIndex = [&](int64_t i) -> Breakend* {
      for (Breakend& b : record)
        if (b.index == i) return &b;
      return nullptr;
    };

    EventFieldIterator it;
    for (it.init(&event, -1); it.index >= 0; it.next()) {
      if (!it.value) continue;
      const std::string key(it.key, size_t(it.keyLength));
      if (key == "BNDHAP") {
        const char* v = it.value;
        const char* end = it.value + it.valueLength;
        for (int64_t i = 0;; ++i) {
          const char* e = std::find(v, end, ',');
          if (Breakend* b = byIndex(i)) {
            const char* bar = std::find(v, e, '|');
            std::string seq(v, bar);
            if (bar != e) b->cigar.assign(bar + 1, e);
            // Drops the "." and the base at the other end, so .TTG and GTT. both give TT. The
            // haplotype then reads away from the junction on both sides, inserted bases first: on
            // side 1, seq ACG and ins TT make ACGTT, stored as AACGT.
            const std::string ins = b->alt.substr(1, b->alt.size() - 2);
            // Soft-masked (lower-case) bases match as the bases they are.
            b->hap = b->side == 0 ? sv::iupacUpper(ins + seq) : sv::iupacReverseComplement(seq + ins);
          }
          if (e == end) break;
          v = e + 1;
        }
      } else if (key == "MQ") {
        const std::string text(it.value, size_t(it.valueLength));
        const double mq = strtod(text.c_str(), nullptr);
        for (Breakend& b : record) b.mq = mq;
      } else if (key == "DP") {
        const int32_t dp = int32_t(decimal(it.value, size_t(it.valueLength)));
        for (Breakend& b : record) b.dp = dp;
      }
    }

    std::vector<int64_t> support(record.size(), -1);
    for (int s = 0; s < samples; ++s) {
      for (it.init(&event, s); it.index >= 0; it.next()) {
        if (it.keyLength != 2 || memcmp(it.key, "AD", 2) != 0 || !it.value) continue;
        const char* v = it.value;
        const char* end = it.value + it.valueLength;
        // i starts at -1 for the REF count, so that 0 is the first ALT allele. Counts add up over
        // the samples: 2 and 1 make -1 + 2 + 1 = 2.
        for (int64_t i = -1;; ++i) {
          const char* e = std::find(v, end, ',');
          for (size_t k = 0; k < record.size(); ++k)
            if (record[k].index == i) support[k] += decimal(v, size_t(e - v));
          if (e == end) break;
          v = e + 1;
        }
      }
    }

    for (size_t k = 0; k < record.size(); ++k) {
      Breakend& b = record[k];
      b.support = clampInt32(support[k]);
      if (isTandemRepeat(b.hap.data(), b.hap.size())) continue;
      // A haplotype shorter than minMatch_ could not hold an accepted overlap, and solve() relies
      // on each one being at least a seed long.
      if (b.hap.size() < uint64_t(minMatch_)) continue;
      if (b.support < minSupport_) continue;  // support starts at -1: AD 2 is support 1
      breakends_.emplace(std::move(b), nullptr);  // a duplicate key keeps the first
    }
  }
}

// Looks for partners of the breakends ranked first to last - 1. A seed next to the junction of b1,
// reverse-complemented, is looked up in the index; each hit fixes how the two haplotypes lie on
// each other, and then their whole overlap must match base by base. Only out is written, so ranges
// can run at the same time.
void SVSolver::solveChunk(std::vector<Adjacency>& out, const SeedIndex& seeds, size_t first, size_t last) const {
  static ProfileCounter* counter = getProfileCounter("svsolver_solve");
  ProfileTimer timer(counter);
  const int64_t seedLen = seeds.seedLen;
  for (size_t r1 = first; r1 < last; ++r1) {
    const Breakend& b1 = *ordered_[r1];
    const std::string& h1 = b1.hap;
    const std::string& rc1 = seeds.revcomps[r1];
    const int64_t i1 = b1.insertedLength(), l1 = int64_t(h1.size());
    // j is how many aligned bases the seed needs beyond the inserted ones. With seedLen 20, 6
    // inserted bases give j = 14 and the seed h1[0, 20); 25 give j = 0 and the seed h1[5, 25),
    // which ends just before the first aligned base.
    const int64_t j = seedLen - std::min(seedLen, std::max<int64_t>(i1, 0));
    const int64_t s1 = i1 + j - seedLen;
    if (s1 < 0 || s1 + seedLen > l1)
      throw std::out_of_range(formatError("%s: seed out of range for breakend at %s:%u\n", name().c_str(),
                                          b1.chrom.c_str(), b1.pos + 1));
    // The pattern: revcomp(h1[s1, s1 + seedLen)).
    const char* pattern = rc1.data() + (l1 - s1 - seedLen);
    const uint64_t hash = hashBases(pattern, size_t(seedLen));
    // Starts at rank r1, so a pair is searched from its lower-ranked side only; a breakend is also
    // held against itself.
    auto it = std::lower_bound(seeds.entries.begin(), seeds.entries.end(),
                               SeedIndex::Entry{hash, uint32_t(r1), 0});
    uint32_t skipRank = UINT32_MAX;  // a second breakend ruled out by the facing-pair rule
    for (; it != seeds.entries.end() && it->hash == hash; ++it) {
      const uint32_t r2 = it->rank;
      if (r2 == skipRank) continue;
      const Breakend& b2 = *ordered_[r2];
      const std::string& h2 = b2.hap;
      const int64_t p = it->pos, l2 = int64_t(h2.size()), i2 = b2.insertedLength();
      const SeedIndex::Window& w = seeds.windows[r2];
      // The index covers the windows of all shifts, so the hit is tested against the window for
      // this j. With w.n = 10, w.m = 90, j = 14 and seedLen 20, lo is 0 and hi is 96, which admits
      // p from 0 to 76.
      const int64_t lo = w.n - std::min(w.n, j);
      const int64_t hi = w.m - std::min(w.m, j) + seedLen;
      if (p < lo || p + seedLen > std::min(hi, l2)) continue;
      if (memcmp(h2.data() + p, pattern, size_t(seedLen)) != 0) continue;
      // Where revcomp(h1) begins on h2, and the overlap of the two.
      const int64_t s = l1 - seedLen - s1;
      // d is where revcomp(h1) starts on h2. If it is negative, the first -d bases hang over the
      // start of h2 and are left out: l1 = 100 and d = -15 give wpos = 0 and v = 85.
      const int64_t d = p - s;
      const int64_t wpos = std::max<int64_t>(d, 0);
      const int64_t v = l1 + std::min<int64_t>(d, 0);
      const int64_t n = std::min(v, l2 - wpos);
      if (n < minMatch_) continue;
      // h2[wpos + i] == comp(h1[v - 1 - i]), i.e. revcomp(h1)[l1 - v + i].
      if (memcmp(h2.data() + wpos, rc1.data() + (l1 - v), size_t(n)) != 0) continue;
      // v + wpos equals l1 + d, the end of revcomp(h1) on h2. Taking off both inserted lengths
      // leaves the number of bases that are aligned in both haplotypes if positive, or, if
      // negative, the bases lying between the two aligned parts. l1 = 100, d = 15, i1 = 10 and i2
      // = 100 give 5; i2 = 110 gives -5.
      const int32_t shift = int32_t(v + wpos - i1 - i2);
      const int32_t offset1 = shift > 0 ? b1.refOffset(shift) : 0;
      const int32_t offset2 = shift > 0 ? b2.refOffset(shift) : 0;
      // Two ends facing each other across the same reference bases are one
      // unbroken stretch of reference, not a junction.
      if (b1.chrom == b2.chrom && b1.side != b2.side && offset1 + offset2 == 0 &&
          int64_t(offset1) + b1.pos == int64_t(b2.pos) - 1 + 2 * b2.side) {
        // Example without offsets: b1 of side 0 at 100 and b2 of side 1 at 99 meet the test, as
        // 100 == 99 - 1 + 2. No later placement on this b2 is tried.
        skipRank = r2;
        continue;
      }
      // Each mate is written at its position plus its offset: a placement
      // that would name a position outside 1 .. 2^32-1 cannot be written.
      const int64_t mate1 = int64_t(b1.pos) + offset1 + 1, mate2 = int64_t(b2.pos) + offset2 + 1;
      if (mate1 < 1 || mate2 < 1 || mate1 > UINT32_MAX || mate2 > UINT32_MAX) continue;
      out.push_back(Adjacency{int32_t(n), shift, offset1, offset2, &b1, &b2});
    }
  }
}

// Ranks the breakends in key order, indexes the seeds of their search windows, collects the
// overlaps and then hands out partners, longest overlap first.
void SVSolver::solve() {
  ordered_.clear();
  ordered_.reserve(breakends_.size());
  for (auto& e : breakends_) {
    // Changing a key in place keeps the map's order because BreakendLess does not read rank.
    const_cast<Breakend&>(e.first).rank = uint32_t(ordered_.size());
    ordered_.push_back(&e.first);
  }

  SeedIndex seeds;
  seeds.seedLen = std::min<int64_t>(minMatch_, kMaxSeedLen);
  const int64_t seedLen = seeds.seedLen;
  seeds.windows.resize(ordered_.size());
  seeds.revcomps.resize(ordered_.size());
  for (size_t r = 0; r < ordered_.size(); ++r) {
    const Breakend& b = *ordered_[r];
    const int64_t i = std::max<int64_t>(b.insertedLength(), 0), l = int64_t(b.hap.size());
    SeedIndex::Window& w = seeds.windows[r];
    // With 40 inserted bases and the default limits of 30 and 50, n is 10 and m is 90, or the
    // haplotype's length if that is less.
    w.n = i - std::min<int64_t>(maxInsertion_, i);
    w.m = std::min<int64_t>(l, i + int64_t(maxOverlap_));
    seeds.revcomps[r] = sv::iupacReverseComplement(b.hap);
    // The union of the windows over every seed shift j in [0, seedLen].
    const int64_t from = std::max<int64_t>(w.n - seedLen, 0);
    const int64_t to = std::min(w.m + seedLen, l) - seedLen;
    for (int64_t p = from; p <= to; ++p)
      seeds.entries.push_back(SeedIndex::Entry{hashBases(b.hap.data() + p, size_t(seedLen)), uint32_t(r),
                                               uint32_t(p)});
  }
  std::sort(seeds.entries.begin(), seeds.entries.end());

  const size_t count = ordered_.size();
  thread_coop* pool = ctx_->pool;
  if (pool && count > kChunkSize) {
    const size_t ranges = (count + kChunkSize - 1) / kChunkSize;
    // Each task fills its own vector, sized beforehand so that the pointers stay valid; no lock is
    // needed.
    std::vector<std::vector<Adjacency>> found(ranges);
    std::vector<std::future<void>> futures;
    futures.reserve(ranges);
    for (size_t k = 0; k < ranges; ++k) {
      const size_t first = k * kChunkSize, last = std::min(count, first + kChunkSize);
      std::vector<Adjacency>* out = &found[k];
      thread_coop::task_type task([this, out, &seeds, first, last] { solveChunk(*out, seeds, first, last); });
      futures.push_back(task.get_future());
      pool->enqueue(std::move(task));
    }
    // The tasks refer to the local seeds, so they must be done before it goes away. Joining the
    // vectors in range order gives the order a single thread would find.
    pool->waitAll(futures.begin(), futures.end());
    for (auto& v : found) adjacencies_.insert(adjacencies_.end(), v.begin(), v.end());
  } else {
    solveChunk(adjacencies_, seeds, 0, count);
  }

  // Ties (one pair placed at several shifts) keep the order in which they
  // were found, so every thread count gives the same pairs.
  std::stable_sort(adjacencies_.begin(), adjacencies_.end(), [](const Adjacency& a, const Adjacency& b) {
    if (a.overlap != b.overlap) return a.overlap > b.overlap;
    if (a.b1->rank != b.b1->rank) return a.b1->rank < b.b1->rank;
    return a.b2->rank < b.b2->rank;
  });

  std::string dump;
  for (Adjacency& a : adjacencies_) {
    if (dumpMatches_) {
      char buf[128];
      const Breakend* bs[2] = {a.b1, a.b2};
      snprintf(buf, sizeof buf, "%d\t%d\t", a.overlap, a.shift);
      dump += buf;
      for (int k = 0; k < 2; ++k) {
        dump += bs[k]->chrom;
        snprintf(buf, sizeof buf, ":%u:%c\t%d%c", bs[k]->pos + 1, "LR"[bs[k]->side], bs[k]->support,
                 k == 0 ? '\t' : '\n');
        dump += buf;
      }
      if (dump.size() > (1u << 20)) {
        fwrite(dump.data(), 1, dump.size(), stderr);
        dump.clear();
      }
    }
    Adjacency*& v1 = breakends_.find(*a.b1)->second;
    Adjacency*& v2 = breakends_.find(*a.b2)->second;
    // A pair is taken only if both ends are still free. With overlaps A-B of 50 and B-C of 40, A-B
    // wins, B-C is dropped and C stays free for a shorter match.
    if (!v1 && !v2) v1 = v2 = &a;
  }
  if (!dump.empty()) fwrite(dump.data(), 1, dump.size(), stderr);
  fflush(stderr);
}

// Writes the allele of self in VCF breakend notation. A self of side 1 with base G, joined at
// shift 0 to a mate of side 0 at pos 499 on chr2, gives G[chr2:500[. The bases are put together in
// the haplotype's orientation and turned back for side 1.
std::string SVSolver::makeAlt(const Adjacency& a, const Breakend& self) const {
  const bool first = a.b1 == &self;
  const Breakend& mate = first ? *a.b2 : *a.b1;
  const int32_t mateOffset = first ? a.offset2 : a.offset1;
  const int64_t ins = self.insertedLength();
  const std::string& h = self.hap;
  // The breakend's own first aligned base, in the haplotype's orientation;
  // the allele's base when the haplotype ends with the inserted bases.
  char own = int64_t(h.size()) > ins ? h[size_t(ins)]
                                     : (self.side == 0 ? sv::iupacUpper(std::string(1, self.alt.back()))[0]
                                                       : sv::iupacComplement(self.alt.front()));
  std::string bases;
  if (a.shift >= 0) {
    bases.assign(1, own);
  } else if (ins >= -int64_t(a.shift)) {
    // Takes the -shift inserted bases next to the aligned part: 6 inserted bases and shift -4 give
    // h[2, 6) and own.
    bases = h.substr(size_t(ins + a.shift), size_t(-a.shift)) + own;
  } else {
    // The bases between the two junctions that self's inserted bases do not
    // cover come from the mate's haplotype.
    const int64_t d = -int64_t(a.shift) - ins, mi = mate.insertedLength();
    // With 6 inserted bases and shift -10, d is 4: the mate's last 4 inserted bases,
    // reverse-complemented, come before self's 6 and own.
    const int64_t from = std::max<int64_t>(mi - d, 0);
    bases = sv::iupacReverseComplement(mate.hap.substr(size_t(from), size_t(mi - from))) + h.substr(0, size_t(ins)) + own;
  }
  const char bracket = mate.side == 0 ? '[' : ']';
  std::string text(1, bracket);
  text += mate.chrom;
  text += ':';
  text += std::to_string(uint32_t(int64_t(mate.pos) + mateOffset + 1));
  text += bracket;
  return self.side == 0 ? text + bases : sv::iupacReverseComplement(bases) + text;
}

void SVSolver::save() {
  VCFCache cache(vcf_.c_str());
  VCFHeader header;
  cache.readHeader(header);
  const std::vector<Contig> contigs = cache.getContigs();

  GenomeIndex::Param param;
  param.preset = "vcf";
  VCFWriter writer(name(), param);
  writer.open(output_.c_str());
  writer.index()->setContigs(contigs);
  header.addInfo("CIPOS", "2", "Integer", "\"Confidence interval around POS for imprecise variants\"");
  header.addInfo("BNDOVL", "A", "Integer", "\"Overlapped bases between breakend mates\"");
  writer.writeHeader(&header);

  static ProfileCounter* counter = getProfileCounter("svsolver_save");
  ProfileTimer timer(counter);
  IOHandle* out = writer.output();
  auto write = [&](const std::string& text) {
    if (out->write(text.data(), text.size()) != int64_t(text.size()))
      throwFileFailure(
          out, output_,
          formatError("%s: Failed to write to file %s, %s\n", name().c_str(), output_.c_str(), out->strerror()));
  };
  std::set<std::string> written;
  std::string current;
  bool open = false;
  // Does nothing when no contig is open, so it may be called before the first record and again at
  // the end.
  auto endContig = [&] {
    if (!open) return;
    VCFWriter::Result result;
    writer.endContig(&result);
    if (result.contigIndex) writer.index()->addContigIndex(std::move(result.contigIndex));
    open = false;
  };

  RecordStream stream(name(), vcf_);
  std::string line, text;
  VCFEvent event;
  struct Entry {
    const Adjacency* adjacency;
    size_t begin, end;  // the allele's text in line
    std::string alt;
  };
  std::vector<Entry> entries;
  while (stream.next(line, event)) {
    if (!open || current != event.contig()) {
      endContig();
      current = event.contig();
      written.insert(current);
      writer.beginContig(current.c_str());
      open = true;
    }
    int paired = 0;
    int32_t lo = 0, hi = 0;
    const char* alt = event.alt();
    if (strcmp(alt, ".") != 0 && hasSingleBreakend(alt)) {
      entries.clear();
      Breakend key;
      key.chrom = current;
      key.pos = event.start;
      key.end = event.end;
      const char* a = alt;
      for (int32_t number = 0;; ++number) {
        const char* e = a;
        while (*e && *e != ',') ++e;
        // Every allele gets an entry, paired or not, because ALT and BNDOVL keep one item per
        // allele in the input's order. begin and end count from the start of ALT.
        entries.push_back(Entry{nullptr, size_t(a - alt), size_t(e - alt), std::string()});
        if (isSingleBreakend(a, size_t(e - a))) {
          key.index = number;
          auto found = breakends_.find(key);
          if (found != breakends_.end() && found->second) {
            const Adjacency& adj = *found->second;
            const Breakend& self = &found->first == adj.b1 ? *adj.b1 : *adj.b2;
            entries.back().adjacency = &adj;
            entries.back().alt = makeAlt(adj, self);
            ++paired;
            if (adj.shift > 0) {
              // With shared bases at the junction its place is uncertain; lo and hi take in 0 and
              // the offsets of all such alleles. Offsets 5 and -3 in one record give CIPOS=-3,5.
              const int32_t off = &self == adj.b1 ? adj.offset1 : adj.offset2;
              lo = std::min(lo, off);
              hi = std::max(hi, off);
            }
          }
        }
        if (!*e) break;
        a = e + 1;
      }
    }
    if (paired == 0) {
      line += '\n';
      write(line);
    } else {
      // CHROM .. REF as read, the new ALT, QUAL and FILTER as read, INFO
      // with the new items, then FORMAT and the samples as read (none for a
      // sites-only record).
      const size_t altAt = event.offsets[VCFEvent::kAlt], qualAt = event.offsets[VCFEvent::kQual];
      const size_t infoAt = event.offsets[VCFEvent::kInfo];
      text.assign(line, 0, altAt);
      for (size_t k = 0; k < entries.size(); ++k) {
        if (k) text += ',';
        if (entries[k].adjacency)
          text += entries[k].alt;
        else
          text.append(alt + entries[k].begin, entries[k].end - entries[k].begin);
      }
      text += '\t';
      text.append(line, qualAt, infoAt - qualAt);
      const char* info = event.info();
      std::string items;
      if (lo != 0 || hi != 0) items += "CIPOS=" + std::to_string(lo) + "," + std::to_string(hi) + ";";
      items += "BNDOVL";
      for (size_t k = 0; k < entries.size(); ++k) {
        items += k == 0 ? '=' : ',';
        // An allele without a partner gets 0, as in BNDOVL=0,45.
        items += std::to_string(entries[k].adjacency ? entries[k].adjacency->overlap : 0);
      }
      if (strcmp(info, ".") == 0 || !*info) {
        text += items;
      } else {
        text += info;
        text += ';';
        text += items;
      }
      const size_t formatAt = event.offsets[VCFEvent::kFormat];
      if (formatAt < line.size()) {
        text += '\t';
        text.append(line, formatAt, std::string::npos);
      }
      text += '\n';
      write(text);
    }
    writer.indexRecord(event.start, event.end);
  }
  endContig();
  // Contigs of the input's index without records get empty indexes.
  for (const Contig& c : contigs) {
    if (written.count(c.name)) continue;
    writer.beginContig(c.name);
    // Set by hand so that endContig, which tests open, closes this contig too.
    open = true;
    endContig();
  }
  timer.stop();
  writer.close();
}
