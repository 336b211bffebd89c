// The framework's engine stepped by hand over a small BAM, with a probe
// metric that records what each read is handed: its mate and the slice
// bytes under it.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "MetricsTestUtil.h"
#include "algo/metrics/ReadMetrics.h"
#include "readdata/reads/BAMRead.h"

namespace {

using testutil::TempDir;

// "name>mate:bases" per read handed out, zero bytes shown as '0'; names
// carry /1 or /2 for first or second of a pair.
std::string label(const Read* r) {
  if (!r) return "-";
  return std::string(r->name) + (r->flag & 0x40 ? "/1" : r->flag & 0x80 ? "/2" : "");
}

class ProbeMetric final : public ReadMetrics {
 public:
  explicit ProbeMetric(std::vector<std::string>* log) : log_(log) {}
  void handleRead(const BAMRead* read, const std::string& slice, Locus sliceStart) override {
    handleRead(read, nullptr, slice, sliceStart);
  }
  void handleRead(const BAMRead* read, const BAMRead* mate, const std::string& slice, Locus sliceStart) override {
    std::string bases;
    for (Locus p = read->start; p < read->end; ++p) {
      ASSERT_GE(p, sliceStart);
      ASSERT_LT(p - sliceStart, slice.size());
      const char c = slice[p - sliceStart];
      bases += c ? c : '0';
    }
    log_->push_back(label(read) + ">" + label(mate) + ":" + bases);
  }
  void merge(const ReadMetrics&) override {}
  void reset() override {}
  void finalize() override {}
  int getNType() const override { return 0; }
  void getTitles(std::vector<std::string>&) const override {}
  void getLines(std::vector<std::vector<std::string>>&) const override {}
  int64_t getCount() const override { return 0; }
  uint64_t memoryBytes() const override { return 0; }

 private:
  std::vector<std::string>* log_;
};

class ProbeFactory final : public ReadMetricsFactory {
 public:
  ProbeFactory(std::vector<std::string>* log, bool mates) : log_(log), mates_(mates) {}
  std::unique_ptr<ReadMetrics> create() const override { return std::unique_ptr<ReadMetrics>(new ProbeMetric(log_)); }
  bool wantsMate() const override { return mates_; }

 private:
  std::vector<std::string>* log_;
  bool mates_;
};

class ProbeAlgo final : public ReadMetricsAlgo {
 public:
  ProbeAlgo(AlgoContext* ctx, std::vector<std::string>* log, bool mates) : ReadMetricsAlgo(ctx, "Probe") {
    addFactory(std::unique_ptr<ReadMetricsFactory>(new ProbeFactory(log, mates)));
  }
};

// Contig c1: 300 bases "ACGTACGT..."; reads:
//   p/1 11-60 and its mate p/2 56-105 (overlapping; p/1 is handed out a step
//   before p/2)
//   c 281-320, past the contig's end at 300
//   u unplaced
std::string fixtureBases() {
  std::string bases;
  for (int i = 0; i < 300; ++i) bases += "ACGT"[i % 4];
  return bases;
}

const std::string kRecords = "p\t99\tc1\t11\t60\t50M\t=\t56\t95\t" + std::string(50, 'A') + "\t*\n" +
                             "p\t147\tc1\t56\t60\t50M\t=\t11\t-95\t" + std::string(50, 'A') + "\t*\n" +
                             "c\t0\tc1\t281\t60\t40M\t*\t0\t0\t" + std::string(40, 'A') + "\t*\n" +
                             "u\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\t*\n";

TEST(ReadMetricsEngine, EachReadOnceWithMateAndSlice) {
  metricstest::MiniRun f(fixtureBases(), kRecords);
  std::vector<std::string> log;
  ProbeAlgo algo(&f.ctx, &log, true);
  f.run(algo);
  std::string cBases;
  for (int i = 280; i < 300; ++i) cBases += "ACGT"[i % 4];
  cBases += std::string(20, '0');
  std::string aBases, bBases;
  for (int i = 10; i < 60; ++i) aBases += "ACGT"[i % 4];
  for (int i = 55; i < 105; ++i) bBases += "ACGT"[i % 4];
  // p/2's mate was handed out in the step before p/2's.
  EXPECT_EQ(log, (std::vector<std::string>{"p/1>-:" + aBases, "p/2>p/1:" + bBases, "c>-:" + cBases, "u>-:"}));

  // Without a metric asking for mates nobody is paired.
  std::vector<std::string> plain;
  metricstest::MiniRun g(fixtureBases(), kRecords);
  ProbeAlgo noMates(&g.ctx, &plain, false);
  g.run(noMates);
  EXPECT_EQ(plain[1], "p/2>-:" + bBases);
}

}  // namespace
