#ifndef DRIVER_ALGO_DEMO_OWNLINEREADER_H
#define DRIVER_ALGO_DEMO_OWNLINEREADER_H

// OwnLineReader: the lines reads wrote themselves into the score-info files
// of a Dedup run (OwnLineSource, ScoreInfo.h). A read's own line lies at its
// mate's start, away from the window its engine reads, so the reader has its
// own copies of the files' readers and reads the windows around the asked
// positions: the positions of one call, sorted, in windows of nearby ones
// (a gap of more than kWindowGap bases starts another), contig by contig.
// Consecutive steps ask for overlapping, slowly advancing ranges, so a
// window keeps kBehind bases before its first position: it moves back (and
// reads the file again from the index's entry) only for a position that far
// behind the last call's.
//
// Thread-safety: one per Dedup engine, used by that engine's thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/demo/ScoreInfo.h"

class VCFCache;

// What a refusal of the score-info files names and prints as the fix.
struct ScoreInfoFix {
  std::vector<std::string> files;  // the score-info files, in option order
  // The Dedup run's driver options that shape its reads (AlgoContext::
  // readOptions): the file must be made from the reads as this run sees
  // them, base qualities (-q) included, which the scores sum.
  std::vector<std::string> readOptions;
  int32_t pairStartDistThr = 600;  // Dedup's
  bool fixmate = false;            // Dedup fixes mates: the file wants every line
};

// The LocusCollector run that writes file again as the Dedup run of fix
// wants it, its words shell-quoted.
std::string scoreInfoRemakeCommand(const ScoreInfoFix& fix, const std::string& file);

// A read's own line that a Dedup run expects of its score-info files
// (OwnLineSource::expect): what finds the line, the read's values and where
// the read lies, for the refusal.
struct ExpectedLine {
  std::string name;
  const char* contig = nullptr;      // the run's header's names, valid for the run
  const char* mateContig = nullptr;
  int32_t mateTid = -1;              // merged-header id of the mate's contig
  uint32_t start = 0, mateStart = 0;
  int32_t fivePrime = 0, end = 0, score = 0;
  bool first = false;                // first of its pair
  bool required = false;             // the files must hold it

  explicit ExpectedLine(const Read& read, bool requiredLine);
  size_t bytes() const { return sizeof(ExpectedLine) + name.capacity(); }
};

// Checks the expected lines against the files (readers of the run, in option
// order) in one pass over each contig's lines from the first expected
// position to the last; sorts lines. Throws InputError as
// OwnLineSource::refuse for the first line, in file order, that the files
// lack though required, or that gives other values.
void checkExpectedLines(const std::vector<std::unique_ptr<VCFCache>>& files, const ScoreInfoFix& fix,
                        std::vector<ExpectedLine>* lines);

class OwnLineReader final : public OwnLineSource {
 public:
  // files: the run's readers of the score-info files, in option order; they
  // must outlive this object (their copies share their indexes).
  OwnLineReader(const std::vector<std::unique_ptr<VCFCache>>& files, const ScoreInfoFix& fix);
  ~OwnLineReader() override;
  OwnLineReader(const OwnLineReader&) = delete;
  OwnLineReader& operator=(const OwnLineReader&) = delete;

  void find(const std::vector<const Read*>& reads, std::vector<Line>* lines) override;
  void expect(const Read& read, bool required) override;
  [[noreturn]] void refuse(const Read& read, const MateInfo* line) const override;
  // The lines expected since the last call, for checkExpectedLines.
  std::vector<ExpectedLine> takeExpected() { return std::move(expected_); }

  static constexpr uint32_t kWindowGap = 10000;
  static constexpr int32_t kBehind = 10000;

 private:
  const std::vector<std::unique_ptr<VCFCache>>& files_;
  const ScoreInfoFix& fix_;
  std::vector<std::unique_ptr<VCFCache>> readers_;  // copies, made at first use
  std::string contig_;                              // the readers' contig
  uint32_t windowBegin_ = 0;                        // of their window
  std::vector<uint32_t> order_;
  std::vector<const VCFEvent*> events_;
  MateInfoByVcf window_;
  std::vector<ExpectedLine> expected_;
};

#endif
