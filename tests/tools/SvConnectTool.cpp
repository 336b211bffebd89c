// svconnect: the detector's breakend connection search on a breakpoint list,
// for the brute-force check in the tests and the timing in bench/.
//
//   svconnect [-t N | --inline] [--min-support S] [--min-match-len M]
//             [--min-distance D] [--dump FILE] BREAKPOINTS.tsv
//
// BREAKPOINTS.tsv: one breakpoint a line, "contig position side support alt
// ref" (tab-separated, side L or R, '#' lines skipped), each contig's lines in
// position order. The table, the index and the search are the detector's own
// (support above S indexed, k-mer size from M, same-contig partners more than
// D bases apart); -t N runs the search as pool tasks on N threads (N - 1 pool
// threads and the caller, which helps while it waits), --inline without a
// pool. Defaults: -t 1, S 3, M 40, D 150.
//
// Prints one line: breakpoints, indexed, pair tests, breakends found, search
// seconds, pair tests per second, peak resident MB. --dump writes the
// connected-breakend map (DumpConnectedBreakends). Progress lines of the
// search go to standard error.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "algo/sv/BreakpointTable.h"
#include "algo/sv/SequenceWordPool.h"
#include "algo/sv/SvConnect.h"
#include "algo/sv/SvSearch.h"
#include "base/coop.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: svconnect [-t N | --inline] [--min-support S] [--min-match-len M] [--min-distance D] "
               "[--dump FILE] BREAKPOINTS.tsv\n");
  return 2;
}

bool number(const char* text, long& out) {
  char* end;
  out = std::strtol(text, &end, 10);
  return *text && !*end;
}

}  // namespace

int main(int argc, char** argv) {
  long threads = 1, minSupport = 3, minMatchLen = 40, minDistance = 150;
  bool inlineRun = false;
  std::string dumpPath, input;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    long* target = a == "-t" ? &threads
                   : a == "--min-support" ? &minSupport
                   : a == "--min-match-len" ? &minMatchLen
                   : a == "--min-distance" ? &minDistance
                                           : nullptr;
    if (target) {
      if (i + 1 >= argc || !number(argv[++i], *target)) return usage();
    } else if (a == "--inline") {
      inlineRun = true;
    } else if (a == "--dump" && i + 1 < argc) {
      dumpPath = argv[++i];
    } else if (input.empty() && a[0] != '-') {
      input = a;
    } else {
      return usage();
    }
  }
  if (input.empty() || threads < 1 || minMatchLen < 1 || minDistance < 0) return usage();

  sv::SequenceWordPool words;
  sv::BreakpointTable table;
  std::ifstream in(input);
  if (!in) {
    std::fprintf(stderr, "svconnect: cannot open %s\n", input.c_str());
    return 1;
  }
  uint64_t lines = 0;
  for (std::string line; std::getline(in, line);) {
    ++lines;
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string contig, side, alt, ref;
    long position, support;
    if (!(fields >> contig >> position >> side >> support >> alt >> ref) || side.size() != 1 ||
        (side[0] != 'L' && side[0] != 'R') || position < 1 || support < 0) {
      std::fprintf(stderr, "svconnect: %s line %llu: expected contig, position, side, support, alt, ref\n",
                   input.c_str(), (unsigned long long)lines);
      return 1;
    }
    sv::PointMtStruct p;
    p.side = side[0];
    p.position = uint32_t(position);
    p.end = uint32_t(position + 1);
    p.support = int32_t(support);
    p.mapqSum = int32_t(60 * support);
    p.depth = int32_t(2 * support);
    sv::packSequence(p, alt, ref, words);
    table[contig].push_back(p);
  }

  std::map<std::string, int> numbers;
  for (const auto& c : table) numbers.emplace(c.first, int(numbers.size()));
  sv::FusionIndex index = sv::BuildFusionIndex(table, int(minMatchLen), int(minSupport));
  std::vector<sv::PMUGroup> groups;
  sv::ConnectedBreakends connected;
  uint64_t done = 0;
  const double start = sv::WallSeconds();
  auto search = [&](const std::string& contig, size_t p) {
    sv::FindConnectedBNDs(index.entries.find(contig), p, groups, int(minSupport), unsigned(minMatchLen), index.k,
                          index.entries, unsigned(minDistance), 2147483647u, 10, 60, connected, numbers,
                          index.totalPairs, done, start, index.maxWords);
  };
  if (inlineRun) {
    sv::RunConnectionSearch(index, nullptr, search);
  } else {
    thread_coop pool;
    pool.start(int(threads - 1));
    sv::RunConnectionSearch(index, &pool, search);
    pool.leave();
    pool.join();
  }
  const double seconds = sv::WallSeconds() - start;

  uint64_t found = 0;
  for (const auto& c : connected)
    for (const auto& e : c.second) found += e.second.size();
  uint64_t current, peak;
  sv::ResidentMemory(current, peak);
  uint64_t breakpoints = 0;
  for (const auto& c : table) breakpoints += c.second.size();
  std::printf("breakpoints %llu indexed %llu pairs %llu breakends %llu seconds %.3f pairs_per_s %.4g peak_mb %.1f\n",
              (unsigned long long)breakpoints, (unsigned long long)index.count, (unsigned long long)done,
              (unsigned long long)found, seconds, seconds > 0 ? double(done) / seconds : 0.0, double(peak) / 1048576);
  if (!dumpPath.empty()) {
    std::ofstream out(dumpPath);
    out << sv::DumpConnectedBreakends(connected, index.entries);
    if (!out.flush()) {
      std::fprintf(stderr, "svconnect: cannot write %s\n", dumpPath.c_str());
      return 1;
    }
  }
  return 0;
}
