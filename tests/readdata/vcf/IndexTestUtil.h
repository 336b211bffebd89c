#ifndef DRIVER_TESTS_READDATA_INDEXTESTUTIL_H
#define DRIVER_TESTS_READDATA_INDEXTESTUTIL_H

// Helpers of the genome-index tests: a generated sorted VCF with long
// deletions and END-spanning blocks, building an index by reading the data
// file line by line, reading a region through an index, and the brute-force
// answer to compare with.

#include <algorithm>
#include <cstdio>
#include <memory>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "readdata/vcf/GenomeIndex.h"
#include "readdata/io/IOHandle.h"
#include "readdata/vcf/VCFEvent.h"

namespace indextest {

struct Rec {
  std::string contig;
  uint32_t start, end;  // 0-based, end exclusive (END-aware)
  std::string line;     // without newline
};

inline const char* kHeader =
    "##fileformat=VCFv4.2\n"
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
    "##contig=<ID=chrA,length=3000000>\n##contig=<ID=chrB,length=900000>\n##contig=<ID=chrC,length=40000>\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";

// Sorted records: mostly SNPs, some REF deletions up to 300 bases, some END
// blocks up to 70000 bases (spanning several 16384-base windows). Positions
// spread over [0, span) per contig.
inline std::string makeVcf(const std::vector<std::pair<std::string, uint32_t>>& contigs, int perContig, uint32_t seed,
                           std::vector<Rec>* recs, bool header = true) {
  std::mt19937 rng(seed);
  std::string text = header ? kHeader : "";
  for (const auto& c : contigs) {
    std::vector<uint32_t> starts;
    for (int i = 0; i < perContig; ++i) starts.push_back(rng() % c.second);
    std::sort(starts.begin(), starts.end());
    for (uint32_t s : starts) {
      Rec r{c.first, s, s + 1, ""};
      int kind = static_cast<int>(rng() % 20);
      std::string ref = "A", info = ".";
      if (kind == 0) {
        uint32_t len = 1 + rng() % 70000;
        info = "END=" + std::to_string(s + len);
        r.end = s + len;
      } else if (kind < 4) {
        uint32_t len = 2 + rng() % 300;
        ref = std::string(len, 'C');
        r.end = s + len;
      }
      r.line = c.first + "\t" + std::to_string(s + 1) + "\t.\t" + ref + "\tG\t.\t.\t" + info;
      text += r.line + "\n";
      if (recs) recs->push_back(r);
    }
  }
  return text;
}

inline bool readLine(IOHandle* in, std::string& line) {
  line.clear();
  char buf[4096];
  for (;;) {
    int64_t n = in->read_until(buf, sizeof buf, '\n');
    if (n <= 0) return !line.empty();
    line.append(buf, static_cast<size_t>(n));
    if (line.back() == '\n') {
      line.pop_back();
      return true;
    }
  }
}

// Indexes a sorted data file (BGZF when its name ends in .gz) by reading it.
inline void indexFile(GenomeIndex& idx, const std::string& path) {
  auto in = openBgzfOrPlain(path.c_str(), "r");
  ASSERT_TRUE(in) << path;
  std::unique_ptr<GenomeIndex::ContigIndex> current;
  std::string line, contig;
  int64_t before = in->seek(0, SEEK_CUR);
  while (readLine(in.get(), line)) {
    int64_t after = in->seek(0, SEEK_CUR);
    if (line[0] != '#') {
      VCFEvent e;
      ASSERT_EQ(e.parse(&line[0]), 0);
      if (!current || contig != e.contig()) {
        if (current) {
          current->finish();
          idx.addContigIndex(std::move(current));
        }
        contig = e.contig();
        current = idx.newContigIndex(contig.c_str());
        current->setStart(before);
      }
      current->add(e.start, e.end, after);
    }
    before = after;
  }
  if (current) {
    current->finish();
    idx.addContigIndex(std::move(current));
  }
}

// The lines overlapping [begin, end) read through the index.
inline std::vector<std::string> queryFile(GenomeIndex& idx, IOHandle* in, const std::string& contig, uint32_t begin,
                                          uint32_t end) {
  std::vector<std::string> out;
  GenomeIndex::ContigIndex* ci = idx.getContigIndex(contig.c_str());
  if (!ci) return out;
  std::vector<GenomeIndex::Chunk> chunks;
  if (ci->query(begin, end, chunks)) {
    std::string line;
    for (const auto& c : chunks) {
      if (in->seek(c.first, SEEK_SET) < 0) {
        ADD_FAILURE() << "seek failed";
        break;
      }
      while (in->seek(0, SEEK_CUR) < c.second && readLine(in, line)) {
        std::string copy = line;
        VCFEvent e;
        if (e.parse(&copy[0]) != 0) continue;
        if (contig != e.contig() || e.start >= end) break;
        if (e.end > begin || (e.end == e.start && e.start >= begin)) out.push_back(line);
      }
    }
  }
  idx.releaseContigIndex(ci);
  return out;
}

inline std::vector<std::string> bruteForce(const std::vector<Rec>& recs, const std::string& contig, uint32_t begin,
                                           uint32_t end) {
  std::vector<std::string> out;
  for (const Rec& r : recs)
    if (r.contig == contig && r.start < end && r.end > begin) out.push_back(r.line);
  return out;
}

}  // namespace indextest

#endif
