#include "algo/demo/DupMetrics.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "algo/jobparts/ByteDigest.h"
#include "algo/jobparts/MergeParts.h"
#include "base/FileRefusal.h"

namespace {

int64_t get(NamedCounters& c, const char* name) { return c[name]; }

// Bisection on [lo, hi] until the bracket is at most 1e-10 wide or its
// midpoint equals an end; returns the final bracket's midpoint.
template <class F>
double bisect(F f, double lo, double hi) {
  double flo = f(lo), fhi = f(hi);
  if (flo == 0) return lo;
  if (fhi == 0) return hi;
  while (hi - lo > 1e-10) {
    const double mid = lo + (hi - lo) / 2;
    if (mid == lo || mid == hi) break;
    const double fmid = f(mid);
    if (fmid == 0) {
      lo = hi = mid;
      break;
    }
    if ((fmid < 0) == (flo < 0)) {
      lo = mid;
      flo = fmid;
    } else {
      hi = mid;
    }
  }
  return (lo + hi) / 2;
}

// The line that ends a partial file with the record of its run (the
// second line in parts of the build before), and the one that begins it
// with the run's shards.
constexpr char kPartRunPrefix[] = "#KelmaronPartRun: ";
const std::string kPartShardsPrefix = std::string("#") + kPartShardsKey + ": ";

// Adds the counter of a line "<index> <counter> <count>" of a partial file
// (whose #LIBRARY lines before it are names) to sum; why the line does not
// read, or empty.
std::string addCountLine(const std::string& line, const std::vector<std::string>& names,
                         std::vector<NamedCounters>* sum) {
  // "<index> <counter> <count>", nothing else.
  const size_t a = line.find(' ');
  const size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
  if (b == std::string::npos || line.find(' ', b + 1) != std::string::npos || b == a + 1)
    return "not \"<library> <counter> <count>\"";
  const std::string indexText = line.substr(0, a), counter = line.substr(a + 1, b - a - 1),
                    countText = line.substr(b + 1);
  char* end = nullptr;
  errno = 0;
  const long index = std::strtol(indexText.c_str(), &end, 10);
  if (indexText.empty() || *end || errno) return "bad library index " + indexText;
  errno = 0;
  const long long count = std::strtoll(countText.c_str(), &end, 10);
  if (countText.empty() || *end || errno || count < 0) return "bad count " + countText;
  if (index < 0 || size_t(index) >= names.size()) return "library " + indexText + " has no #LIBRARY line";
  if (sum->size() <= size_t(index)) sum->resize(size_t(index) + 1);
  auto& total = (*sum)[size_t(index)][counter];
  if (__builtin_add_overflow(total, count, &total))
    return "count " + countText + " adds up past 2^63 with those before it";
  return std::string();
}

}  // namespace

int64_t estimateLibrarySize(int64_t pairs, int64_t unique, int64_t nonOptical) {
  (void)pairs;
  // U <= 0 leaves no bracket (ln 0, or a negative ratio): nothing to estimate.
  if (unique <= 0 || unique >= nonOptical) return 0;
  const double c = double(unique) / double(nonOptical);
  auto f = [c](double x) { return c / x - 1 + std::exp(-1 / x); };
  const double lo = c, hi = -1 / std::log(c);
  if (f(lo) <= 0 || f(hi) >= 0) {
    std::fprintf(stderr, "range (%f, %f) doesn't bracket a root for c = %f\n", lo, hi, c);
    return -1;
  }
  return int64_t(std::nearbyint(double(nonOptical) * bisect(f, lo, hi)));
}

std::string formatDedupMetrics(const std::vector<NamedCounters>& counters, const std::vector<std::string>& names,
                               int runMode, const std::string& commandLine, const PartRun* run) {
  std::vector<NamedCounters> c = counters;
  std::string out = "#KelmaronCommandLine: " + commandLine + "\n";
  char buf[1024];
  if (runMode == 1) {
    // The run's shards come first, so that a file cut short says which
    // run writes it again; the record ends it, with the digest of all
    // before it.
    if (run) out = kPartShardsPrefix + partShardsText(run->shards) + "\n" + out;
    for (size_t i = 0; i < names.size(); ++i) out += "#LIBRARY " + names[i] + "\n";
    for (size_t i = 0; i < c.size(); ++i)
      for (const auto& kv : c[i]) {
        std::snprintf(buf, sizeof buf, "%d %s %zd\n", int(i), kv.first.c_str(), ssize_t(kv.second));
        out += buf;
      }
    if (run) {
      PartRun sealed = *run;
      ByteDigest digest;
      digest.add(out);
      sealed.digest = digest.hex();
      out += std::string(kPartRunPrefix) + partRunText(sealed) + "\n";
    }
    return out;
  }
  out +=
      "LIBRARY\tUNPAIRED_READS_EXAMINED\tREAD_PAIRS_EXAMINED\tSECONDARY_OR_SUPPLEMENTARY_RDS\tUNMAPPED_READS\t"
      "UNPAIRED_READ_DUPLICATES\tREAD_PAIR_DUPLICATES\tREAD_PAIR_OPTICAL_DUPLICATES\tPERCENT_DUPLICATION\t"
      "ESTIMATED_LIBRARY_SIZE\n";
  for (size_t i = 0; i < c.size(); ++i) {
    NamedCounters& k = c[i];
    const int64_t P = int64_t(uint64_t(get(k, "paired")) >> 1);
    const int64_t dupPairs = int64_t(uint64_t(get(k, "duped_paired")) >> 1);
    const int64_t U = P - dupPairs, N = P - get(k, "optical_dup");
    const double dupFraction =
        get(k, "reads") != 0
            ? double(uint64_t(get(k, "duped"))) / double(uint64_t(get(k, "paired")) + uint64_t(get(k, "unpaired")))
            : 0.0;
    const int64_t L = estimateLibrarySize(P, U, N);
    const std::string name = i < names.size() && !names[i].empty() ? names[i] : "Unknown Library";
    std::snprintf(buf, sizeof buf, "\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%f\t%lld\n", long(get(k, "unpaired")), long(P),
                  long(get(k, "secondary_supplementary")), long(get(k, "unmapped")), long(get(k, "duped_unpaired")),
                  long(dupPairs), long(get(k, "optical_dup")), dupFraction, (long long)L);
    out += name + buf;
    if (c.size() == 1 && L > 0) {
      out += "\n#HISTOGRAM\nBIN\tVALUE\n";
      for (int x = 1; x <= 100; ++x) {
        std::snprintf(buf, sizeof buf, "%.1f\t%f\n", double(x),
                      double(L) * (1 - std::exp(-double(P) * x / double(L))) / double(U));
        out += buf;
      }
    }
  }
  return out;
}

void loadPartialMetrics(const std::vector<std::string>& paths, std::vector<NamedCounters>* counters,
                        std::vector<std::string>* names) {
  std::vector<NamedCounters> sum = *counters;
  std::vector<std::string> allNames = *names;
  ShardsTaken taken("Dedup", "the counts");
  for (const std::string& path : paths) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      const int err = errno;
      throwFileFailure<std::invalid_argument>(path, err, "Dedup: cannot open file " + path + ", " + std::strerror(err));
    }
    std::vector<std::string> fileNames;
    std::string line;
    size_t lineNo = 0;
    // A part of this build begins with its shards (sealed) and ends with
    // its record, whose digest is of every byte before it; one of the
    // build before holds its record, counting its lines, as its second
    // line.
    PartRun run;
    bool sealed = false, recordsRun = false;
    ByteDigest digest;
    std::string unknown, alone;  // why a file that says nothing of its run is no part; the way on
    // Why the part is refused, found before its record was taken: with the
    // run of the shards it begins with where they stand
    // (begunShardsStand), else as a part that says nothing of its run.
    std::string damaged;
    bool recordJudged = false, shardsStand = true;
    bool lastEnded = true;  // whether the last line read ended with its line feed
    while (std::getline(in, line)) {
      ++lineNo;
      lastEnded = !in.eof();
      if (sealed && recordsRun)
        invalidPartialFile("Dedup", path, "its line " + std::to_string(lineNo) + " follows its record, which ends a "
                                          "part: lines were added since its run; " + runAgainText("Dedup", &run));
      if (lineNo == 1 && !lastEnded) {
        unknown = "it is cut short inside its first line, so neither its counts nor the run that wrote it can be read";
        break;
      }
      if (lineNo == 1 && line.compare(0, kPartShardsPrefix.size(), kPartShardsPrefix) == 0) {
        if (!parsePartShardsText(line.substr(kPartShardsPrefix.size()), &run.shards)) {
          unknown = "its first line, the shards of the run that wrote it, is damaged";
          break;
        }
        sealed = true;
        digest.add(line + "\n");
        continue;
      }
      // Every line a run writes ends with its line feed.
      if (!lastEnded) {
        damaged = "it is cut short (its line " + std::to_string(lineNo) +
                  " ends without a line feed), so counts its run wrote are missing";
        break;
      }
      if (line.compare(0, sizeof kPartRunPrefix - 1, kPartRunPrefix) == 0) {
        // The record ends a part, or is its second line in one of the build
        // before, which counts its lines.
        PartRun recorded;
        const bool read = !recordsRun && parsePartRunText(line.substr(sizeof kPartRunPrefix - 1), &recorded) &&
                          (sealed ? !recorded.digest.empty() : recorded.lines < 0 || lineNo == 2);
        if (!read || (sealed && recorded.shards != run.shards)) {
          // Where it names other shards than the first line, one of the two
          // changed since: the digest of the lines before it tells which.
          recordJudged = read;
          shardsStand = begunShardsStand(run.shards, read ? &recorded : nullptr, digest.hex());
          damaged = "its line " + std::to_string(lineNo) + " is damaged (its record of the run that wrote it is "
                    "damaged)";
          break;
        }
        if (sealed && recorded.digest != digest.hex())
          invalidPartialFile("Dedup", path, changedPartText("Dedup", recorded));
        run = std::move(recorded);
        recordsRun = true;
        continue;
      }
      if (lineNo == 2 && !sealed && line.compare(0, 8, "LIBRARY\t") == 0) {
        unknown = "it is a metrics table (the output of a whole run or of a merge), not the partial metrics of a "
                  "sharded run";
        alone = "merge the partial metrics of the job's Dedup runs with --shard in its place";
        break;
      }
      if (sealed) digest.add(line + "\n");
      if (line.compare(0, 8, "#LIBRARY") == 0) {
        fileNames.push_back(line.size() > 9 ? line.substr(9) : "");
        continue;
      }
      if (!line.empty() && line[0] == '#') continue;
      damaged = addCountLine(line, fileNames, &sum);
      if (!damaged.empty()) {
        damaged = "its line " + std::to_string(lineNo) + " is damaged (" + damaged + ")";
        break;
      }
    }
    if (in.bad()) throw std::invalid_argument("Dedup: cannot read file " + path + ", " + std::strerror(errno));
    if (!damaged.empty()) {
      // Refused with the run of its shards where it names some that stand:
      // those of its record, or those it begins with unless its record
      // (read now, where the damage came first) names others.
      if (sealed && !recordJudged) shardsStand = begunShardsStandAtEnd(path, kPartRunPrefix, run.shards);
      if (recordsRun || (sealed && shardsStand))
        invalidPartialFile("Dedup", path, damaged + ": " + runAgainText("Dedup", &run));
      unknown = damaged;
    }
    if (lineNo == 0) unknown = "it is empty (0 bytes), where a part holds at least the record of its run";
    if (unknown.empty() && !sealed && !recordsRun)
      unknown = "it holds no record of the run that wrote it: it is cut short before its record, or it was written "
                "by a build before parts recorded their run";
    if (!unknown.empty()) {
      // Which shards it held, the other parts tell.
      taken.addUnknown(path, unknown, alone);
      continue;
    }
    if (sealed && !recordsRun)
      invalidPartialFile("Dedup", path, "it is cut short: its record, which ends a part, is missing after its line " +
                                            std::to_string(lineNo) + ", so counts its run wrote may be missing: " +
                                            runAgainText("Dedup", &run));
    // A part of the build before counts its lines: it holds them all, no
    // more. One of a build before that shows nothing whole.
    if (!sealed && run.lines < 0) invalidPartialFile("Dedup", path, olderPartText("Dedup", run));
    if (!sealed && int64_t(lineNo) != run.lines)
      invalidPartialFile("Dedup", path, "it holds " + std::to_string(lineNo) + " lines where its run wrote " +
                                            std::to_string(run.lines) + " (its record counts them): lines were " +
                                            (int64_t(lineNo) < run.lines ? "lost" : "added") + " since; " +
                                            runAgainText("Dedup", &run));
    taken.add(path, run);
    if (allNames.empty()) {
      allNames = fileNames;
    } else if (!fileNames.empty() && fileNames != allNames) {
      invalidPartialFile("Dedup", path, "its libraries differ from those of the files before it, whose counts are "
                                        "added up by library: merge the parts of reads of other libraries apart");
    }
  }
  taken.finish();
  if (sum.size() < allNames.size()) sum.resize(allNames.size());
  *counters = std::move(sum);
  *names = std::move(allNames);
}
