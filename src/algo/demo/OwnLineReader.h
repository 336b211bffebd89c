#ifndef DRIVER_ALGO_DEMO_OWNLINEREADER_H
#define DRIVER_ALGO_DEMO_OWNLINEREADER_H

// OwnLineReader: the lines reads wrote themselves into the score-info files
// of a Dedup run (OwnLineSource, ScoreInfo.h). A read's own line lies at its
// mate's start, away from the window its engine reads, so the reader has its
// own copies of the files' readers:
// - lines on the step's own contig within kBandBases of their reads are
//   read in a band that ends at the farthest one asked for and reaches
//   kBandBases back (at most kBandLines lines): the lines asked for by
//   consecutive steps lie around theirs (mates kilobases apart, an RNA's
//   introns), so the band only moves forward and reads each line once,
//   however dense the file;
// - the others (mates on other contigs, or farther back than the band) are
//   read in pages of a contig's 16,384 bases (the index's window, which a
//   seek reaches without reading what lies before), the most recently used
//   kept up to kCacheBytes: a look-up costs what one page holds, and a page
//   asked for again is not read again while it is kept.
//
// Lines that no decision waits for are only noted (expect) and checked at
// the end of the run (ExpectedLineStore).
//
// Thread-safety: one per Dedup engine, used by that engine's thread only.

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/demo/ExpectedLines.h"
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

// A read whose own line the score-info files lack or give other values
// for, as a refusal names it: the read, where it and its mate lie, and its
// values.
struct ExpectedLine {
  std::string name;
  const char* contig = nullptr;  // the run's header's names, valid for the run
  const char* mateContig = nullptr;
  uint32_t start = 0, mateStart = 0;
  int32_t fivePrime = 0, end = 0, score = 0;
  bool first = false;  // first of its pair

  ExpectedLine() = default;
  explicit ExpectedLine(const Read& read);
};

// Throws InputError naming the files of fix, the read and the LocusCollector
// run that makes them again: the files lack read's line (line null), or
// hold one with other values.
[[noreturn]] void refuseScoreLine(const ScoreInfoFix& fix, const ExpectedLine& read, const MateInfo* line);

// Throws InputError for a score line whose INFO does not parse (e): names
// the file it lies in (the file of fix numbered file; all of them where
// file is out of range), the line, what is wrong with it and the
// LocusCollector run that makes the files again.
[[noreturn]] void refuseScoreText(const ScoreInfoFix& fix, const ScoreLineError& e, size_t file);

// The lines of [begin, end) of the score-info files, read by readers (one a
// file, in fix's order, on the contig of the window) into events, loaded
// into lines (MateInfoByVcf::load, on pool where given); a line whose INFO
// does not parse is refused (refuseScoreText). With from past begin, lines
// hold the lines of the window up to from already (a window moved
// forward): only those from there on are read into events and taken in
// (MateInfoByVcf::advance).
void loadScoreWindow(const std::vector<std::unique_ptr<VCFCache>>& readers, uint32_t begin, uint32_t end,
                     std::vector<const VCFEvent*>* events, MateInfoByVcf* lines, thread_coop* pool,
                     const ScoreInfoFix& fix, uint32_t from = 0);

class OwnLineReader final : public OwnLineSource {
 public:
  // files: the run's readers of the score-info files, in option order; they
  // must outlive this object (their copies share their indexes), as must
  // store, which takes the lines expected. cacheBytes: the pages' bound.
  OwnLineReader(const std::vector<std::unique_ptr<VCFCache>>& files, const ScoreInfoFix& fix, ExpectedLineStore* store,
                size_t cacheBytes = kCacheBytes);
  ~OwnLineReader() override;
  OwnLineReader(const OwnLineReader&) = delete;
  OwnLineReader& operator=(const OwnLineReader&) = delete;

  void find(const std::vector<const Read*>& reads, std::vector<Line>* lines) override;
  void expect(const Read& read, bool required, int32_t score) override;
  [[noreturn]] void refuse(const Read& read, const MateInfo* line) const override;
  // A new shard, which may lie behind the last: the band starts again.
  void beginShard();
  // Hands the lines expected since the last call to the store.
  void flushExpected() { store_->add(&expected_); }
  // Lines of the files read so far.
  uint64_t linesRead() const;

  // A page's bases are 1 << kPageShift.
  static constexpr int kPageShift = 14;
  static constexpr size_t kCacheBytes = size_t(4) << 20;
  static constexpr uint32_t kBandBases = 1 << 16;
  static constexpr size_t kBandLines = 1 << 15;
  // What an engine's reader holds at most: the pages, the band's lines (an
  // event and the text of each) and the lines expected before they go to
  // the store.
  static constexpr double kEngineBytes = double(kCacheBytes) + 160.0 * kBandLines + (1 << 20);

 private:
  struct Page {
    uint64_t key = 0;  // contig id << 32 | page number
    MateInfoByVcf lines;
    size_t bytes = 0;
  };
  // The page of contig tid (named contig) holding position, read if the
  // cache lacks it; the least recently used pages go past kCacheBytes.
  const MateInfoByVcf& page(int32_t tid, const char* contig, uint32_t position);
  // Reads the band of contig tid over [*begin, end), *begin raised where
  // the band would hold more than kBandLines lines.
  void readBand(int32_t tid, const char* contig, uint32_t* begin, uint32_t end);

  const std::vector<std::unique_ptr<VCFCache>>& files_;
  const ScoreInfoFix& fix_;
  std::vector<std::unique_ptr<VCFCache>> readers_;  // copies, made at first use
  int32_t readerContig_ = -1;                       // the readers' contig id
  std::vector<std::unique_ptr<VCFCache>> band_;     // copies for the band
  int32_t bandContig_ = -1;                         // -1: no band yet
  uint32_t bandBegin_ = 0, bandEnd_ = 0;
  ScoreLineFinder bandLines_;
  size_t cacheBytes_;
  std::list<Page> pages_;  // the most recently used first
  std::unordered_map<uint64_t, std::list<Page>::iterator> pageIndex_;
  size_t cachedBytes_ = 0;
  std::vector<uint32_t> order_;
  std::vector<const VCFEvent*> events_;
  ExpectedLineStore* store_;
  ExpectedLineList expected_;
};

#endif
