/*
 * Runs the detection stages in a fixed order over one shared state object, from loading the
 * breakpoint table to sorting the finished records. The table and the thresholds come first
 * because the later searches read them. The stages write to one unsorted file, whose header has to
 * precede the first record and which is closed before the sort reads it. Breakends and insertions
 * also pass their read-pair windows and largest span along to the clustering stage. A guard object
 * removes the working files on return and on an exception alike.
 */
#include "algo/sv/SvDetector.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "algo/sv/BreakpointTable.h"
#include "algo/sv/SvBreakends.h"
#include "algo/sv/SvCandidates.h"
#include "algo/sv/SvCluster.h"
#include "algo/sv/SvConnect.h"
#include "algo/sv/SvMapper.h"
#include "algo/sv/SvRealign.h"
#include "algo/sv/SvSearch.h"
#include "algo/sv/SvVcfRecords.h"
#include "base/OutputFiles.h"
#include "base/Profile.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VcfSorter.h"

namespace sv {

// A value the user gave wins over the mode's default, and each limit is decided on its own. With
// nothing given, syn mode yields a size limit of 1000000, the three types DEL, INV and DUP, and a
// threshold of -1; the other mode yields 2147483647, FUS alone and 6.
DetectorLimits EffectiveLimits(const TNsv::OncoSVAlgoParam& param) {
  DetectorLimits l;
  bool syn = param.syn_mode != 0;
  l.maxSvSize = param.max_sv_size_given ? param.MaxSVSize : syn ? 1000000 : 2147483647;
  if (!param.sv_type.empty()) l.typeMask = ParseSVTypeList(param.sv_type);
  else l.typeMask = syn ? (kSvDel | kSvInv | kSvDup) : kSvFus;
  l.mapqThreshold = param.min_map_qual_given ? float(param.min_maq_sv) : syn ? -1.0f : 6.0f;
  return l;
}

// Each name carries its own trailing space, and a mask with none of the four bits gives an empty
// string.
std::string TypeNames(int mask) {
  std::string s;
  if (mask & kSvDel) s += "DEL ";
  if (mask & kSvInv) s += "INV ";
  if (mask & kSvDup) s += "DUP ";
  if (mask & kSvFus) s += "FUS ";
  return s;
}

}  // namespace sv

namespace {

using namespace sv;

// Read-pair windows of 'R' breakpoints reach this far beyond the 500 bases
// of a pair's insert.
constexpr uint32_t kWindowMargin = 100;

// "Current mem: X; peak mem: Y" in MiB.
std::string memoryText() {
  uint64_t current, peak;
  ResidentMemory(current, peak);
  return "Current mem: " + std::to_string(current >> 20) + "; peak mem: " + std::to_string(peak >> 20);
}

// Times consecutive stages: each restart returns the seconds since the previous one, or since
// construction for the first, and begins the next interval. A call added in between therefore
// shortens the interval reported by the call after it.
class StageClock {
 public:
  double restart() {
    auto now = std::chrono::steady_clock::now();
    double s = std::chrono::duration<double>(now - start_).count();
    start_ = now;
    return s;
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Removes the detector's working files however it ends; they are the
// run's temporaries meanwhile, so that a run that dies leaves none.
class WorkFiles {
 public:
  // Runs during stack unwinding too, which is what clears the files after a failed stage.
  ~WorkFiles() {
    for (const std::string& p : paths_) OutputFiles::run().removeTemporary(p);
  }
  void add(const std::string& owner, const std::string& path) {
    // The path is listed before it is registered, so the destructor covers it even if registering
    // throws.
    paths_.push_back(path);
    OutputFiles::run().addTemporaryOrFail(owner, path);
  }

 private:
  std::vector<std::string> paths_;
};

// The size limit and the read support come in as arguments because the detector derives them; the
// other values are printed as they stand in the parameter block. It is called once with the
// requested read support and once with the final one.
void printParams(const TNsv::OncoSVAlgoParam& p, int maxSv, int minReadSupport) {
  fprintf(stderr,
          "\tgaptolinit=%d\n\tMinSVSize=%d\n\tMaxSVSize=%d\n\tMinMutLen=%d\n\tMinReadSupport=%d\n"
          "\tInitMinMutLen=%d\n\tInitMinReadSupport=%d\n\tminMatchLen=%d\n\tMaxGap=%d\n\tMinGap=%d\n"
          "\tisize_margin=%d\n\tminReadPairSupport=%d\n\tmin_read_support=%d\n",
          p.gaptolinit, p.MinSVSize, maxSv, p.MinMutLen, p.MinReadSupport, p.InitMinMutLen, p.InitMinReadSupport,
          p.minMatchLen, p.max_isize, p.min_isize, p.isize_margin, p.minReadPairSupport, minReadSupport);
}

}  // namespace

int DetectStructuralVariants(const std::string& algoName, thread_coop* pool, const std::string& dataPath,
                             const std::string& matePath, const std::string& outputPath,
                             const TNsv::OncoSVAlgoParam& param, const std::vector<std::string>& samples,
                             const char* mapCommand, const std::string& referencePath, const std::string& mapBase,
                             const std::vector<std::string>& coveragePrefixes, const std::vector<Contig>& contigs,
                             bool debug, FAHandle* reference, ReadCache* reads, int tumourSampleId,
                             const TNsv::OncoSVAlgoParam& evidenceParam, const std::string& tempDir) {
  // Declared ahead of the output object, and so destroyed after it: on an exception the unsorted
  // file's writer is gone before the file is removed.
  WorkFiles work;
  // Registered before any stage that could throw, since the caller has already created this file.
  if (!mapBase.empty()) work.add(algoName, mapBase);
  // A missing sample becomes an empty name. An empty normal name is what later selects one-sample
  // output.
  const std::string normal = samples.size() > 0 ? samples[0] : std::string();
  const std::string tumour = samples.size() > 1 ? samples[1] : std::string();
  const bool syn = param.syn_mode != 0;

  // 1. Limits and flags.
  const DetectorLimits limits = EffectiveLimits(param);
  StageClock clock;
  if (debug) {
    fprintf(stderr, "Input params: \n\tsyn_mode=%d\n\tpairend_mode=%d\n\tsv_type=%s\n\tmin_mapQ=%d\n"
                    "\tNormal sample=%s\n\tTumor_sample=%s\n",
            param.syn_mode, param.pairend_mode, param.sv_type.c_str(), param.min_maq_sv, normal.c_str(),
            tumour.c_str());
    printParams(param, limits.maxSvSize, param.detector_min_read_support);
    fprintf(stderr, "%s\n", memoryText().c_str());
  }
  fprintf(stderr, "SV detections with %s\n", TypeNames(limits.typeMask).c_str());

  // 2. Breakpoint table.
  SvDetection run;
  run.minSvSize = param.MinSVSize;
  run.maxSvSize = limits.maxSvSize;
  run.coveragePrefixes = coveragePrefixes;
  run.reference = reference;
  // One cache for each coverage prefix, at the same index.
  run.coverage = std::vector<CoverageCache>(coveragePrefixes.size());
  // The collector's evidence files share only the first columns and the
  // index with VCF: "*" stands in its other columns.
  VCFCache data(dataPath.c_str(), GenomeIndex::Param(), VCFCache::kTabularRecords);
  std::vector<Contig> contigList = contigs;
  // Debug mode changes more than the messages: the contigs of the data file replace the caller's
  // list for loading, numbering, the output header and the final sort.
  if (debug) contigList = data.getContigs();
  VCFHeader dataHeader;
  data.readHeader(dataHeader);
  TableLoadCounts counts;
  LoadBreakpointTable(data, contigList, syn, limits.mapqThreshold, run.words, run.table, counts);
  std::vector<Contig> numbered;
  // The map gives each contig name the number that the pairing stages compare. The connection
  // search skips a contig that has no number, so its breakpoints take no part there.
  std::map<std::string, int> contigNumbers = BuildContigIndex(contigList, numbered, run.table);
  if (counts.incomplete)
    fprintf(stderr, "Warning: %s: %llu breakpoint lines skipped for missing keys\n", dataPath.c_str(),
            (unsigned long long)counts.incomplete);
  if (debug) fprintf(stderr, "Read %llu records\n", (unsigned long long)counts.linesRead);
  VCFCache mates(matePath.c_str(), GenomeIndex::Param(), VCFCache::kTabularRecords);

  // 3. Automatic read-support threshold.
  const uint64_t wellSupported = CountSupported(run.table, 3);
  // Computed even when the caller set a threshold. The count at support 3 is used again further
  // down, to choose the seed support for clustering.
  const int automatic = AutomaticReadSupport(run.table, wellSupported);
  if (debug) {
    fprintf(stderr, "With default min_read_support (3), there are %llu breaking points\n",
            (unsigned long long)wellSupported);
    fprintf(stderr, "With min_read_support %d, there are %llu breaking points\n", automatic,
            (unsigned long long)CountSupported(run.table, automatic));
    fprintf(stderr, "With MapQ threshold %f, there are %llu breaking points\n", double(limits.mapqThreshold),
            (unsigned long long)CountBreakpoints(run.table));
    fprintf(stderr, "%s\n", memoryText().c_str());
    fprintf(stderr, "\rLoad %llu.                     \n", (unsigned long long)CountBreakpoints(run.table));
  }

  // 4. Duplicate groups.
  if (syn && !run.table.empty()) {
    GroupDuplicates(run.table, run.groups, run.words, debug);
    if (debug) fprintf(stderr, "\rDetecting                                 ");
  }

  // 5. The unsorted output and its header.
  const std::string unsorted = outputPath + ".unsorted";
  // The path is registered before the output object is created on it, so the file doesn't exist
  // without being listed for removal.
  work.add(algoName, unsorted);
  SvOutput output(algoName, unsorted);
  run.output = &output;
  run.twoSample = !normal.empty();
  SvHeaderContext header;
  header.synMode = param.syn_mode;
  header.tumour = tumour;
  header.normal = normal;
  for (const Contig& c : contigList) header.contigs.emplace_back(c.name, c.length);
  // Has to come before the searches, because they write their records to this same file through
  // run.
  output.write(svHeader(header));

  // 6. Searches over neighbouring breakpoints.
  if (limits.typeMask & kSvInv) {
    // Each contig is searched on its own, so both ends of an inversion lie in one breakpoint
    // vector. The callback receives positions in that vector, and its result goes back to the
    // search.
    for (auto& c : run.table) {
      std::vector<PointMtStruct>& v = c.second;
      SearchInversions(v, run.groups, param.gaptolinit, [&](size_t i, size_t j, InversionShape shape, int gap) {
        return ResolveInversion(run, v, i, j, c.first, kSvTypeInv, shape, gap);
      });
    }
  }
  // One pass serves both types, so either bit is enough to start it. The callback leaves the
  // search's fourth argument unused.
  if (limits.typeMask & (kSvDel | kSvDup)) {
    SearchDeletionsDuplications(
        run.table, run.groups,
        [&](const std::string& contig, PointMtStruct& a, PointMtStruct& b, const char*) {
          return ResolveDelDupPair(run, a, b, contig, "=", true);
        });
  }

  // 7. The final read-support threshold.
  const int minReadSupport =
      param.detector_min_read_support > -1000 ? param.detector_min_read_support : automatic;
  // The threshold is settled at this point. A setting above -1000 is taken as it is, including 0
  // or -1, while -1000 or less selects the automatic value. The inversion, deletion and
  // duplication searches have already run without it.
  if (debug) fprintf(stderr, "\rmin_read_support = %d                \n", minReadSupport);

  // 8. Breakends: the connection search, then records or read-pair windows.
  const QualScore score;
  CalledTally tally;
  ReadPairIntervals intervals;
  uint32_t largestSpan = 0;
  ConnectedBreakends connected;
  // Holds pointers to the surrounding local objects, so these have to stay in place until
  // clustering has finished. The breakend, insertion and clustering stages share this one context,
  // and with it the tally and the insertion counter that belongs to run.
  BreakendRecords records;
  records.contigs = &numbered;
  records.groups = &run.groups;
  records.score = &score;
  records.tally = &tally;
  records.output = &output;
  records.twoSample = run.twoSample;
  records.reference = reference;
  records.insertions = &run.insCounter;
  records.distanceTerm = param.pair_distance_signed ? PairDistanceTerm::kSigned : kPairDistanceTerm;
  if (limits.typeMask & kSvFus) {
    // Built with the final read support, hence after the automatic threshold has been resolved.
    FusionIndex index = BuildFusionIndex(run.table, param.minMatchLen, minReadSupport);
    if (debug)
      fprintf(stderr, "Elapsed time in preparation %g seconds; KmerSize = %u; After setassem: %s\n", clock.restart(),
              index.k, memoryText().c_str());
    // Shared by the pool threads through the callback's reference; they update it under the
    // progress lock.
    uint64_t done = 0;
    const double start = WallSeconds();
    {
      // The static pointer makes the lookup by name happen once per process. The inner braces end
      // the timer with the search, so that resolving is measured separately.
      static ProfileCounter* trav = getProfileCounter("BRNTrav");
      ProfileTimer timer(trav);
      RunConnectionSearch(index, pool, [&](const std::string& contig, size_t p) {
        // The name is turned back into the iterator from which the forward search starts. The
        // distance limit is the largest int, not limits.maxSvSize, so the size limit doesn't
        // restrict breakends here. The 10 is the shortest arm; the 60 is the shift range, which
        // the k-mer search ignores.
        FindConnectedBNDs(index.entries.find(contig), p, run.groups, minReadSupport, unsigned(param.minMatchLen),
                          index.k, index.entries, unsigned(param.MinSVSize), 2147483647u, 10, 60, connected,
                          contigNumbers, index.totalPairs, done, start, index.maxWords);
      });
    }
    static ProfileCounter* resolve = getProfileCounter("BRNResol1");
    ProfileTimer timer(resolve);
    // Needs the complete map, so it follows the whole search. The windows and the largest span
    // obtained here are handed on to the insertion stage and then to clustering.
    intervals = GenerateIntervalsFromConnectedBNDs(connected, param.pairend_mode, kWindowMargin, true, records,
                                                   largestSpan);
  }
  if (debug) {
    fprintf(stderr, "Final params: \n\tsyn_mode=%d\n\tpairend_mode=%d\n\tmin_mapQ=%f\n", param.syn_mode,
            param.pairend_mode, double(limits.mapqThreshold));
    printParams(param, limits.maxSvSize, minReadSupport);
    fprintf(stderr, "After BND pairng: %s\n", memoryText().c_str());
    // Measures from the restart after index preparation when fusions were searched, and otherwise
    // from the clock's construction.
    fprintf(stderr, "Elapsed time in BND pairing %g seconds; \n\r", clock.restart());
  }

  // 9. Insertions of adjacent breakpoints, outside syn mode.
  InsertionPairs insertions;
  if (!syn) {
    {
      static ProfileCounter* trav = getProfileCounter("INSTrav");
      ProfileTimer timer(trav);
      // Each pair of breakpoints is judged by the callback, which applies the same final read
      // support as the breakend search.
      PairInsertions(run.table, contigNumbers, run.groups,
                     [&](const PointMtStruct& a, const PointMtStruct& b, int number, std::vector<BNDIndex>& out) {
                       return MakeInsCandidate(a, b, number, minReadSupport, out);
                     },
                     insertions);
    }
    // Receives the windows and span left by the breakend stage, so clustering sees both kinds
    // together. Without fusions they start out empty and 0.
    GenerateIntervalsFromConnectedBNDs(insertions, param.pairend_mode, true, records, intervals, kWindowMargin,
                                       largestSpan);
    if (debug) fprintf(stderr, "After INS pairng: %s\n", memoryText().c_str());

    // 10. Read-pair clustering.
    if (param.pairend_mode != 0) {
      if (debug) {
        fprintf(stderr, "Cluster pairs\n");
        fprintf(stderr, "Elapsed time before clustering %g seconds; After INS pairng: %s\n", clock.restart(),
                memoryText().c_str());
      }
      // Reached just outside syn mode, so insertions are switched on unconditionally while fusions
      // follow the type mask.
      ClusterSettings settings;
      settings.fusion = (limits.typeMask & kSvFus) != 0;
      settings.insertion = true;
      settings.isizeMargin = param.isize_margin;
      settings.minIsize = param.min_isize;
      settings.maxIsize = param.max_isize;
      settings.minSvSize = unsigned(param.MinSVSize);
      settings.maxSvSize = unsigned(limits.maxSvSize);
      settings.minMatchLen = unsigned(param.minMatchLen);
      // Very noisy samples seed only from their better-supported breakpoints.
      settings.seedSupport = wellSupported > 1000000 ? 5 : 2;
      settings.minReadPairSupport = unsigned(param.minReadPairSupport);
      settings.tumourSampleId = tumourSampleId;
      // A separate parameter block from the one that drives the rest of the detector; the pointer
      // has to stay valid during clustering.
      settings.evidence = &evidenceParam;
      settings.debug = debug;
      {
        static ProfileCounter* resolve = getProfileCounter("DCResolve");
        ProfileTimer timer(resolve);
        // Takes the breakends and insertions along with their windows, so both pairing stages have
        // to be complete. The mate file is read through the cache opened beside the breakpoint
        // table.
        ClusterPairs(pool, mates, reads, numbered, run.table, contigNumbers, connected, insertions, intervals,
                     largestSpan, records, settings);
      }
      if (debug) fprintf(stderr, "Elapsed time during clustering %g seconds; \n", clock.restart());
    }
  }

  // 11. Realignment of the leftovers with the external mapper.
  if (mapCommand) {
    // Runs in either mode when a mapper command was given, and after the other searches, since it
    // works on what they left in run.
    RealignStage stage;
    stage.name = algoName;
    stage.command = SplitCommandWords(mapCommand, algoName);
    stage.reference = referencePath;
    stage.base = mapBase;
    stage.limits = {param.MinMutLen, param.MinReadSupport, param.InitMinMutLen, param.InitMinReadSupport};
    stage.fusion = (limits.typeMask & kSvFus) != 0;
    stage.debug = debug;
    stage.fasta = reference;
    // The output has to be open still, because run carries the pointer to it.
    RealignLeftovers(run, stage);
  }

  // 12. Sort into the output.
  output.close();
  // Reads the unsorted file by its path, so the writer has to be closed first for its last records
  // to be on disk. The unsorted file itself is removed afterwards by the guard.
  sortVcfFile(algoName, contigList, {unsorted}, outputPath, tempDir, nullptr, pool);
  if (debug) {
    fprintf(stderr, "\rIdentified %d SVs             \n", run.svCounter);
    fprintf(stderr, "%s\n", memoryText().c_str());
  }
  // Failures leave as exceptions, so this is the one value returned.
  return 0;
}
