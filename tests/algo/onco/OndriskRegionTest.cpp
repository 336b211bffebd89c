// The region calling of Ondrisk's small-variant engine (the tumour-normal
// region calling it shares with TNhaplotyper): the read-by-haplotype matrix
// of regions of the simulated pair, bitwise the same for every chunk size
// and pool, read on the engine's thread or ahead on a pool thread; realigned
// reads keep their read lengths; the read selection, the reach of a read at
// a candidate position; and the haplotype BAM and area-info table of a run:
// valid, sorted, tagged, rows that add up, the same for 1 and 8 threads and
// for three shards.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "algo/assembler/ActiveRegionTrimmer.h"
#include "algo/assembler/Cigar.h"
#include "algo/calling/RegionAssembly.h"
#include "algo/somatic/SomaticSimulation.h"
#include "algo/tn/TNRegionCalling.h"
#include "algo/tn/ClipStatus.h"
#include "base/coop.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/bam/ReadGroupInfo.h"
#include "readdata/reads/AlignmentBlock.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reference/FAHandle.h"
#include "support/TestUtil.h"

namespace {

using somaticsim::sh;

// TNRegionCalling with its steps open to the test; genotyping hands the
// working set to atGenotyping.
class RegionCaller final : public TNRegionCalling {
 public:
  using TNRegionCalling::TNRegionCalling;
  using TNRegionCalling::calcRegion;
  // Called from genotypeRegion, when the reads have been realigned and the matrix is filled. May
  // be left empty.
  std::function<void(const RegionCaller&)> atGenotyping;

  // Runs parallel to the clips: entry z belongs to clip z and is null when that clip was not
  // realigned.
  const std::vector<std::unique_ptr<RealignedRead>>& realigned() const { return realigned_; }
  // A working set of realigned clips, each usable, over haplotypes columns.
  void setClips(const std::vector<ReadClip>& clips, size_t haplotypes) {
    realClips_ = clips;
    // Sets the status bits by hand, because these tests call siteAlleles directly and skip the
    // steps of calcRegion that would set them.
    clipStatus_.assign(clips.size(), kClipPassBaseFilter | kClipWellModeled);
    clipIsTumor_.assign(clips.size(), 1);
    // One row per clip, one column per haplotype: -1 everywhere, then -2 in column 0. A likelihood
    // read back later thus shows whether it came from haplotype 0 or from another one.
    matrix_.assign(clips.size() * haplotypes, -1.0);
    for (size_t z = 0; z < clips.size(); ++z) matrix_[z * haplotypes] = -2.0;
    alleleBuffer_.assign(64, 0);
    alleleCursor_ = 0;
  }
  // The reference of the region being called.
  void setReference(const Haplotype* ref) { refHaplotype_ = ref; }

 protected:
  void genotypeRegion(const Interval&, const Haplotype&, const std::vector<std::unique_ptr<Haplotype>>&, int, VarMap&,
                      int&) override {
    // Replaces the real genotyping: nothing is added to the VarMap and no call is made, so a test
    // sees just the state that genotyping would start from.
    if (atGenotyping) atGenotyping(*this);
  }
};

// The read length of a CIGAR (M, I, S, = and X).
int32_t readLength(const uint32_t* cigar, int32_t n) {
  int32_t len = 0;
  for (int32_t i = 0; i < n; ++i) {
    const uint32_t op = cigarOp(cigar[i]);
    // These operations use up read bases; deletions, skips, hard clips and padding do not. For
    // example 5S10M2D3I has 5 + 10 + 3 = 18 read bases.
    if (op == kCigarMatch || op == kCigarIns || op == kCigarSoftClip || op == kCigarEqual || op == kCigarDiff)
      len += static_cast<int32_t>(cigarLength(cigar[i]));
  }
  return len;
}

// Regions of the simulated pair around its first somatic sites: reads,
// reference, assembled and trimmed haplotypes as Ondrisk's driver makes them.
class RecordedRegions : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = somaticsim::simulation();
    ref_.reset(new FAHandle(somaticsim::ref().c_str()));
    tumor_ = openAlignmentFile(dir_ + "/tumor.bam", nullptr, true);
    normal_ = openAlignmentFile(dir_ + "/normal.bam", nullptr, true);
    // The cache is built on raw pointers to the two open files, so tumor_ and normal_ have to
    // outlive it. The order of the members below sees to that, since they are destroyed in
    // reverse.
    cache_.reset(new ReadCache({tumor_.get(), normal_.get()}, nullptr));
    std::istringstream in(
        testutil::runShell("zcat " + sh(dir_ + "/somatic.vcf.gz") + " | grep -v '^#' | awk '$1 == \"NC_016833.1\"' | "
                           "head -8 | cut -f2")
            .out);
    // VCF positions are 1-based and the rest of the fixture is 0-based, hence the subtraction. The
    // shell command passes on the first eight sites of the contig at most.
    for (long pos; in >> pos;) sites_.push_back(static_cast<uint32_t>(pos - 1));
  }

  // What calcRegion needs for one region. The piece is the stretch around the site, while trimmed
  // and padded are filled in by the trimmer. The reads are plain pointers obtained from cache_ and
  // are not owned here.
  struct Region {
    Interval piece{"NC_016833.1", 0, 0}, trimmed{"NC_016833.1", 0, 0}, padded{"NC_016833.1", 0, 0};
    std::string bases;
    std::unique_ptr<Haplotype> ref;
    std::list<Read*> reads;
    std::vector<std::unique_ptr<Haplotype>> haplotypes;
  };

  // The region around site; false when its assembly finds no event.
  bool load(uint32_t site, Region& r) {
    const char* contig = "NC_016833.1";
    // Positions are unsigned, so a site near the contig's start is clamped to 0 instead of
    // wrapping round. For site 1000 the assembly window is [850, 1150) and the piece is [950,
    // 1050).
    const uint32_t begin = site > 150 ? site - 150 : 0, end = site + 150;
    r.piece = {contig, site > 50 ? site - 50 : 0, site + 50};
    // The contig is chosen first, then the window is filled, then the reads are fetched from it.
    cache_->setContig(contig);
    cache_->fill(begin, end);
    std::vector<Read*> reads;
    cache_->getReads(begin, end, 0x40704, reads);
    r.reads.assign(reads.begin(), reads.end());
    for (const Read* read : reads) {
      if (!read->readGroup) continue;
      // The sample indexes are learnt from the reads themselves, and a sample not named NORMAL
      // counts as the tumour. Reads without a read group tell nothing and are passed over, though
      // they stay in the region.
      if (std::strcmp(read->readGroup->sample, "NORMAL") == 0)
        normalIndex_ = read->readGroup->sampleId;
      else
        tumorIndex_ = read->readGroup->sampleId;
    }
    // Gives the string its full size first, because getSequence writes through a pointer to its
    // first character.
    r.bases.assign(end - begin, 'N');
    ref_->getSequence(contig, begin, end, &r.bases[0]);
    GenomeLoc loc;
    loc.start = static_cast<int32_t>(begin);
    loc.end = static_cast<int32_t>(end);
    loc.contig = contig;
    r.ref.reset(new Haplotype(r.bases.c_str(), r.bases.size(), loc, true));
    // The reference haplotype matches itself from end to end, so its CIGAR is a single match, 300
    // bases long for a window that was not clamped.
    appendCigarOp(r.ref->cigar, r.bases.size(), kCigarMatch);
    std::vector<ReadClip> clips;
    std::vector<int> mates;
    makeRegionReadClips(begin, end, r.reads, &clips, &mates);
    RegionAssembly settings;
    const std::vector<int32_t> kmers{10, 25};
    settings.kmerSizes = &kmers;
    AssemblyResultSet result;
    // Assembly runs over the whole window; the trimmer then cuts its haplotypes down around the
    // piece.
    assembleRegion(settings, {contig, begin, end}, *r.ref, clips, result, 60, 0);
    if (!result.refHaplotype()) return false;
    ActiveRegionTrimmer trimmer;
    trimmer.trimActiveRegion(r.piece, 100, *result.refHaplotype(), result.haplotypes(), r.trimmed, r.padded,
                             r.haplotypes, false, nullptr);
    // A lone haplotype leaves nothing to compare the reads against, so such a site is skipped by
    // the caller.
    return r.haplotypes.size() > 1;
  }

  std::string dir_;
  std::unique_ptr<FAHandle> ref_;
  std::unique_ptr<BAMHandle> tumor_, normal_;
  std::unique_ptr<ReadCache> cache_;
  std::vector<uint32_t> sites_;
  // Both stay -1 until load meets a read of that sample, so code that needs them has to run after
  // it.
  int tumorIndex_ = -1, normalIndex_ = -1;
};

// Each region is calculated once without a pool as the standard. It is then repeated for 5 chunk
// sizes, 3 pools and both ways of reading, 30 runs that must give the same matrix, clip status and
// realignments.
TEST_F(RecordedRegions, MatrixTheSameForEveryChunkAndPool) {
  ASSERT_GE(sites_.size(), 4u);
  std::unique_ptr<PairHMM> hmm;
  thread_coop pools[3];
  const int sizes[3] = {1, 2, 8};
  for (int i = 0; i < 3; ++i) pools[i].start(sizes[i]);
  int regions = 0;
  size_t cells = 0;
  for (uint32_t site : sites_) {
    Region r;
    if (!load(site, r)) continue;
    ++regions;
    // Made after the first successful load, because it takes the normal's sample index, which load
    // finds. The later regions share it.
    if (!hmm) hmm = PairHMM::makeTumorNormal(3, normalIndex_);
    TNRegionCalling::Settings s;
    s.pairHmm = hmm.get();
    s.tumorIndex = tumorIndex_;
    s.normalIndex = normalIndex_;
    s.minBaseQual = 15;
    s.chunkCells = 0;
    RegionCaller whole(s);
    size_t realigned = 0;
    std::vector<std::string> placed;  // start and CIGAR of each realigned clip
    whole.atGenotyping = [&realigned, &placed](const RegionCaller& c) {
      // Every realigned read covers its clip's read bases.
      for (size_t z = 0; z < c.realigned().size(); ++z) {
        const RealignedRead* read = c.realigned()[z].get();
        if (!read) continue;
        ++realigned;
        const ReadClip& clip = c.realignedClips()[z];
        // A realigned clip starts at 0 and spans its whole read: the realigned read holds just the
        // bases the original clip had kept, which the last of these checks confirms by length.
        EXPECT_EQ(0, clip.soff);
        EXPECT_EQ(read->len, clip.eoff);
        EXPECT_EQ(read->len, readLength(read->cigar, read->ncigar));
        EXPECT_EQ(c.clips()[z].eoff - c.clips()[z].soff, read->len);
        placed.push_back(std::to_string(z) + " " + std::to_string(read->start) + " " + cigarToString(read));
      }
    };
    VarMap map;
    whole.calcRegion(r.piece, r.trimmed, r.padded, *r.ref, r.haplotypes, r.reads, map, nullptr, nullptr);
    // The copy keeps the standard values for the byte comparison with each split run.
    const std::vector<double> expected = whole.matrix();
    ASSERT_EQ(whole.clips().size() * r.haplotypes.size(), expected.size());
    // Guards the comparison of placements, which would hold trivially if no read had been
    // realigned.
    EXPECT_GT(realigned, 0u);
    cells += expected.size();
    // The sizes run from 0 and a single cell up to a thousand million, to cover very fine
    // splitting as well as chunks far larger than usual.
    for (int64_t chunk : {int64_t(0), int64_t(1), int64_t(100), int64_t(12800), int64_t(1000000000)}) {
      for (int p = 0; p < 3; ++p) {
        // Read on the engine's thread, or ahead on a pool thread as a
        // region task does after its assembly.
        for (bool ahead : {false, true}) {
          SCOPED_TRACE(std::to_string(site) + " chunk " + std::to_string(chunk) + " pool " +
                       std::to_string(sizes[p]) + (ahead ? " ahead" : ""));
          s.chunkCells = chunk;
          s.pool = &pools[p];
          RegionCaller split(s);
          std::vector<std::string> placedAgain;
          split.atGenotyping = [&placedAgain](const RegionCaller& c) {
            for (size_t z = 0; z < c.realigned().size(); ++z)
              if (const RealignedRead* read = c.realigned()[z].get())
                placedAgain.push_back(std::to_string(z) + " " + std::to_string(read->start) + " " +
                                      cigarToString(read));
          };
          TNRegionCalling::RegionReads regionReads;
          if (ahead) {
            std::future<void> done = pools[p].submit([&] {
              split.readRegionAhead(r.trimmed, r.padded, *r.ref, r.haplotypes, r.reads, nullptr, regionReads);
            });
            // Waits for the reading to end before calcRegion takes the results, since both work on
            // the same caller and regionReads.
            done.get();
            ASSERT_TRUE(regionReads.ready);
          }
          VarMap again;
          split.calcRegion(r.piece, r.trimmed, r.padded, *r.ref, r.haplotypes, r.reads, again, nullptr, nullptr,
                           &regionReads);
          // Holds in both cases: without reading ahead the flag was never set, and with it
          // calcRegion must clear it, so that the reads of one region cannot be used for the next.
          EXPECT_FALSE(regionReads.ready);
          ASSERT_EQ(expected.size(), split.matrix().size());
          // Compares bytes, not numbers: cells of clips left out can be NaN, which is unequal to
          // itself, and a difference in the last bit must show as well.
          EXPECT_EQ(0, std::memcmp(expected.data(), split.matrix().data(), expected.size() * sizeof(double)));
          EXPECT_EQ(whole.clipStatus(), split.clipStatus());
          EXPECT_EQ(placed, placedAgain);
        }
      }
    }
  }
  // Some sites may yield no region, so these two lower limits make sure that enough was really
  // compared.
  EXPECT_GE(regions, 3);
  EXPECT_GT(cells, 1000u);
  for (thread_coop& p : pools) {
    p.leave();
    p.join();
  }
}

// A clip needs 30 bases in either sample. A tumour clip also needs mapping quality 20 and a mate
// on the same contig, unless selectAnyLongClip waives both; a normal clip is exempt from these
// two.
TEST(OndriskRegion, ReadSelection) {
  ReadGroupInfo tumor, normal;
  tumor.sampleId = 0;
  normal.sampleId = 1;
  struct Case {
    const char* name;
    bool normal;
    int length;
    int mapq;
    bool mateElsewhere;
    bool anyLongClip;  // syn levels 1 to 4
    bool selected;
  };
  const Case cases[] = {
      {"29 bases", false, 29, 60, false, false, false},
      {"30 bases", false, 30, 60, false, false, true},
      {"29 bases at syn level 1", false, 29, 60, false, true, false},
      {"tumour mate on another contig", false, 100, 60, true, false, false},
      {"tumour mate on another contig at syn level 1", false, 100, 60, true, true, true},
      {"tumour mapping quality 19", false, 100, 19, false, false, false},
      {"tumour mapping quality 20", false, 100, 20, false, false, true},
      {"tumour mapping quality 0 at syn level 4", false, 100, 0, false, true, true},
      {"normal mapping quality 0", true, 30, 0, true, false, true},
      {"normal of 29 bases", true, 29, 60, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Read read;
    read.readGroup = c.normal ? &normal : &tumor;
    read.mapq = static_cast<uint8_t>(c.mapq);
    read.status = c.mateElsewhere ? kReadStatusBadMate : 0;
    // Longer than most of the clips on purpose: the limit of 30 applies to the clip's own bases,
    // so a clip of 29 from a read of 150 is turned down.
    read.len = 150;
    std::vector<ReadClip> clips{ReadClip{&read, 10, 10 + c.length, 1000, 1000u + c.length, nullptr, 0, 0, 0, 0}};
    TNRegionCalling::Settings s;
    s.tumorIndex = 0;
    s.normalIndex = 1;
    s.selectAnyLongClip = c.anyLongClip;
    RegionCaller caller(s);
    std::vector<int> status(1, 0);
    std::vector<double> matrix(2, 0.0);
    caller.selectReads(clips, status, matrix.data(), 2);
    EXPECT_EQ(c.selected, status[0] == kClipPassBaseFilter);
    // A clip that is turned down is marked by a NaN with the sign bit set in the first cell of its
    // row. The sign is tested separately because isnan is true for either sign. The second cell
    // must keep its 0.
    EXPECT_EQ(!c.selected, std::isnan(matrix[0]) && std::signbit(matrix[0]));
    EXPECT_EQ(0.0, matrix[1]);
  }
}

// A read reaches position L of longest reference 3 when the whole read, two
// bases wider on each side, overlaps [L, L + 3).
TEST(OndriskRegion, ReachOfAReadAtAPosition) {
  // The site covers [1000, 1003). A read whose aligned end is 999 widens to 1001 and overlaps it;
  // an end of 998 widens to 1000 and just misses. At the other side a start of 1004 widens to 1002
  // and overlaps, while 1005 gives 1003 and misses.
  const uint32_t L = 1000;
  struct Case {
    const char* name;
    uint32_t sloc, eloc;  // the aligned bases [sloc, eloc)
    int32_t soff;         // clipped bases before them
    bool reaches;
  };
  const Case cases[] = {
      {"last aligned base at L - 2", 900, L - 1, 0, true},
      {"last aligned base at L - 3", 900, L - 2, 0, false},
      {"starting at L + 3 + 1", L + 4, L + 100, 0, true},
      {"starting at L + 3 + 2", L + 5, L + 100, 0, false},
      {"starting at L + 3 + 2 after one clipped base", L + 5, L + 100, 1, true},
  };
  const char* ref = "ACGT";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Read read;
    // The whole read counts, clipped bases included. With one clipped base in front, a read
    // aligned from 1005 starts at 1004, which is within reach again.
    read.len = static_cast<int32_t>(c.eloc - c.sloc) + c.soff;
    std::vector<ReadClip> clips{ReadClip{&read, c.soff, read.len, c.sloc, c.eloc, nullptr, 0, 0, 0, 0}};
    TNRegionCalling::Settings s;
    RegionCaller caller(s);
    caller.setClips(clips, 2);
    // A deletion of ACG to A, carried by haplotype 1. The reference allele uses 3 of the 4
    // characters of ref, so the length given beside the text is what counts.
    std::vector<VarEntry> entries{{1, Allele{ref, 3, 0}, Allele{"A", 1, kIndelAlleleFlag}}};
    // With a single clip, the return value, the clip's status bit and the filled cells must all
    // tell the same story.
    EXPECT_EQ(c.reaches, caller.siteAlleles(L, entries, 2));
    EXPECT_EQ(c.reaches, (caller.clipStatus()[0] & kClipAtSite) != 0);
    const std::vector<double>& cells = caller.alleleLikelihoods();
    ASSERT_EQ(2u, cells.size());
    if (c.reaches) {
      EXPECT_EQ(-2.0, cells[0]);  // the reference: haplotype 0
      EXPECT_EQ(-1.0, cells[1]);  // the deletion: haplotype 1
    } else {
      // A clip out of reach gets NaN for both alleles, which marks it as no evidence rather than
      // as a low likelihood.
      EXPECT_TRUE(std::isnan(cells[0]) && std::isnan(cells[1]));
    }
  }
}

// A given allele's reference is read from the region's reference, whatever
// its record's text; one past the reference keeps its text.
TEST(OndriskRegion, GivenAllelesTakeTheirReferenceFromTheRegion) {
  // The region holds ACGTTGCA at [1000, 1008). At 1002 the three reference bases are GTT, which
  // replace the record's GAT. At 1006 three bases would end at 1009, beyond the region, so GAT is
  // kept.
  const char* bases = "ACGTTGCA";
  GenomeLoc loc;
  loc.start = 1000;
  loc.end = 1008;
  const Haplotype ref(bases, 8, loc, true);
  struct Case {
    const char* name;
    uint32_t pos;
    const char* refText;  // the longest reference
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"inside the reference", 1002, "GTT", {"GTT", "ATT", "G"}},
      {"past the reference", 1006, "GAT", {"GAT", "AAT", "G"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegionCaller caller{TNRegionCalling::Settings()};
    caller.setClips({}, 1);
    caller.setReference(&ref);
    // Given alleles carry -1 in place of a haplotype index. The shorter record C to A is stretched
    // to the longest reference: its A is followed by the reference's last two bases, giving ATT at
    // 1002 and AAT at 1006.
    std::vector<VarEntry> entries{{-1, Allele{"GAT", 3, 0}, Allele{"G", 1, kIndelAlleleFlag}},
                                  {-1, Allele{"C", 1, 0}, Allele{"A", 1, 0}}};
    caller.siteAlleles(c.pos, entries, 1);
    const tn::SiteAlleles& site = caller.site();
    EXPECT_EQ(c.refText, std::string(site.ref.bases, static_cast<size_t>(site.refLength)));
    std::vector<std::string> names;
    // The reference comes first; the alternates do not follow the order of the entries, since the
    // substitution is listed before the deletion.
    for (const auto& n : site.names) names.push_back(n.first);
    EXPECT_EQ(c.names, names);
  }
}

// Ondrisk's haplotype BAM and area-info table of the simulated pair.
struct SideOutputs {
  std::vector<std::string> lines;  // samtools view
  std::vector<std::string> area;   // the area-info file's lines
};

// Runs Ondrisk on the simulated pair, with layout holding the thread and shard options, and reads
// both side outputs into memory. The caller picks the path of the BAM because it may go on to use
// the file.
SideOutputs runSideOutputs(const std::string& d, const std::string& layout, const std::string& bam) {
  testutil::TempDir t;
  const std::string area = t.file("area.txt");
  testutil::CommandResult r = somaticsim::driver(
      d, "-i tumor.bam -i normal.bam --algo Ondrisk --tumor_sample TUMOR --normal_sample NORMAL --disable_detector sv "
         "--area_info " + sh(area) + " --bam_output " + sh(bam) + " " + sh(t.file("o.vcf.gz")),
      layout);
  EXPECT_EQ(0, r.status) << r.err.substr(0, 2000);
  SideOutputs out;
  // Plain samtools view prints no header, so the lines of runs with different command lines can be
  // compared directly.
  std::istringstream in(testutil::runShell("samtools view " + sh(bam)).out);
  for (std::string line; std::getline(in, line);) out.lines.push_back(line);
  std::ifstream areaIn(area);
  for (std::string line; std::getline(areaIn, line);) out.area.push_back(line);
  return out;
}

// Returns the value of a text tag of a SAM line, or an empty string when the line lacks it.
std::string tag(const std::string& line, const std::string& name) {
  const size_t at = line.find("\t" + name + ":Z:");
  if (at == std::string::npos) return "";
  // Skips the tab, the name and ":Z:", which is the name's length plus 4. For the last tag of a
  // line the search for a tab returns npos, and substr then stops at the end of the line.
  const size_t from = at + name.size() + 4;
  return line.substr(from, line.find('\t', from) - from);
}

TEST(OndriskRegion, HaplotypeBamAndAreaInfo) {
  const std::string d = somaticsim::simulation();
  testutil::TempDir t;
  const std::string bam = t.file("h.bam");
  const SideOutputs base = runSideOutputs(d, "-t 1", bam);
  ASSERT_EQ(0, testutil::runShell("samtools quickcheck " + sh(bam)).status);
  ASSERT_EQ(0, testutil::runShell("samtools index " + sh(t.file("h.bam")) + " " + sh(t.file("x.bai"))).status);
  // Makes sure there is plenty to check, so that the loops and comparisons below cannot pass on
  // empty output.
  ASSERT_GT(base.lines.size(), 1000u);
  // Per region (its contig and ZH prefix, which names the padded bounds
  // only): the haplotype indexes of its HAPLOTYPE records, and those its
  // reads were realigned to.
  std::map<std::string, std::vector<int>> haplotypes;
  std::map<std::string, std::set<int>> used;
  for (const std::string& line : base.lines) {
    const std::string zh = tag(line, "ZH");
    ASSERT_FALSE(zh.empty()) << line;
    // ZH is the region's prefix, "_H" and the haplotype index. Searching from the end finds the
    // separator even if the prefix contains the same two characters.
    const size_t h = zh.rfind("_H");
    // The contig is the third column of a SAM line, so it starts after the second tab. It is part
    // of the key because regions on two contigs can have the same bounds.
    const size_t rname = line.find('\t', line.find('\t') + 1) + 1;
    const std::string region = line.substr(rname, line.find('\t', rname) - rname) + " " + zh.substr(0, h);
    const int index = std::stoi(zh.substr(h + 2));
    if (line.compare(0, 10, "HAPLOTYPE\t") == 0) {
      EXPECT_EQ("", tag(line, "ZR"));
      haplotypes[region].push_back(index);
    } else {
      // A read's ZR has to begin with its own ZH, which ties the read to its haplotype.
      EXPECT_EQ(0u, tag(line, "ZR").find(zh + "_R")) << line;
      // A negative index names no haplotype, so such a read is left out of the check on used
      // indexes.
      if (index >= 0) used[region].insert(index);
    }
  }
  ASSERT_GT(haplotypes.size(), 50u);
  for (auto& region : haplotypes) {
    std::sort(region.second.begin(), region.second.end());
    // Once sorted, the indexes must equal their places, 0, 1, 2 and so on, which rules out gaps
    // and duplicates. Each index used by a read must then be below their number.
    for (size_t i = 0; i < region.second.size(); ++i) EXPECT_EQ(static_cast<int>(i), region.second[i]) << region.first;
    for (int h : used[region.first]) EXPECT_LT(h, static_cast<int>(region.second.size())) << region.first;
  }
  // One area-info row per region with counted clips: the counts add up and
  // the ratios are the counts over the total to the printed digits.
  ASSERT_GT(base.area.size(), 50u);
  EXPECT_EQ("#chr\tstart\tend\ttot_read_cnt\tdiploid_read_cnt\tpoor_read_cnt\tdiploid_read_ratio\t"
            "poor_read_ratio\tentropy\thap_cnt\tphase_span",
            base.area[0]);
  for (size_t i = 1; i < base.area.size(); ++i) {
    SCOPED_TRACE(base.area[i]);
    char contig[64];
    int begin, end, tot, diploid, poor, hapCnt, phaseSpan;
    double diploidRatio, poorRatio, entropy;
    // All 11 columns must be read. The width in %63s leaves room for the terminating zero in the
    // 64-byte buffer.
    ASSERT_EQ(11, std::sscanf(base.area[i].c_str(), "%63s %d %d %d %d %d %lf %lf %lf %d %d", contig, &begin, &end,
                              &tot, &diploid, &poor, &diploidRatio, &poorRatio, &entropy, &hapCnt, &phaseSpan));
    EXPECT_LE(begin, end);
    EXPECT_GT(tot, 0);
    // Not an equality: a clip may be counted in the total and in neither of the other two columns.
    EXPECT_LE(diploid + poor, tot);
    // The tolerance is half a unit of the sixth decimal. One clip of three is printed as 0.333333,
    // which is off by about 3.3e-7.
    EXPECT_NEAR(static_cast<double>(diploid) / tot, diploidRatio, 5e-7);
    EXPECT_NEAR(static_cast<double>(poor) / tot, poorRatio, 5e-7);
    EXPECT_GE(entropy, 0.0);
    EXPECT_GE(hapCnt, 1);
    EXPECT_GE(phaseSpan, 0);
  }
  // Threads and shards change nothing.
  const SideOutputs threads = runSideOutputs(d, "-t 8", t.file("t8.bam"));
  // Compared without sorting, so eight threads must also write the records and rows in the same
  // order as one.
  EXPECT_EQ(base.lines, threads.lines);
  EXPECT_EQ(base.area, threads.area);
  std::vector<std::string> sharded, shardedArea;
  int k = 0;
  // The shards meet without a gap or an overlap, at 40000 and 40001 on the first contig, and the
  // second contig is a shard of its own. A region at the border must therefore come out once.
  for (const char* shard : {"NC_016833.1:1-40000", "NC_016833.1:40001-80000", "NC_016823.1"}) {
    const SideOutputs part =
        runSideOutputs(d, std::string("-t 2 --shard ") + shard, t.file("s" + std::to_string(k++) + ".bam"));
    sharded.insert(sharded.end(), part.lines.begin(), part.lines.end());
    ASSERT_FALSE(part.area.empty());
    EXPECT_EQ(base.area[0], part.area[0]);
    // Each shard writes its own header row, which is checked above and left out here so that just
    // the data rows are joined.
    shardedArea.insert(shardedArea.end(), part.area.begin() + 1, part.area.end());
  }
  // Both sides are sorted because joining the shards one after another need not give the order of
  // a single run. The contents must agree, including how often a line occurs.
  std::vector<std::string> all = base.lines;
  std::sort(all.begin(), all.end());
  std::sort(sharded.begin(), sharded.end());
  EXPECT_EQ(all, sharded);
  std::vector<std::string> allArea(base.area.begin() + 1, base.area.end());
  std::sort(allArea.begin(), allArea.end());
  std::sort(shardedArea.begin(), shardedArea.end());
  EXPECT_EQ(allArea, shardedArea);
}

}  // namespace
