/*
 * Looks up, for a batch of reads, the score-info line each wrote at its mate's start, and words
 * the errors that stop a Dedup run over an unusable file. A batch is sorted by mate position, then
 * each read is answered either from a band of lines that moves along the step's contig or from a
 * least-recently-used cache of fixed-size pages. Band and pages read through separate copies of
 * the files' readers, so a jump to a distant page does not disturb the band's forward reading.
 * Parse failures on both paths end in the same refusal, which prints the command that makes the
 * file again.
 */
#include "algo/demo/OwnLineReader.h"

#include <algorithm>

#include "algo/demo/DupSupport.h"
#include "base/ErrorFormat.h"
#include "base/InputError.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/reads/Read.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFEvent.h"

namespace {

std::string filesText(const std::vector<std::string>& files) {
  std::string out = files.size() == 1 ? "score info file " : "score info files ";
  for (size_t i = 0; i < files.size(); ++i) out += (i ? ", " : "") + printableText(files[i]);
  return out;
}

}  // namespace

void refuseScoreLine(const ScoreInfoFix& remake, const ExpectedLine& read, const MateInfo* line) {
  const std::string files = filesText(remake.files), name = printableText(read.name);
  const std::string contig = printableText(read.contig ? read.contig : "*");
  const std::string mateContig = printableText(read.mateContig ? read.mateContig : "*");
  // Starts count from 0 and are printed from 1, as in the file's own position column: start 99
  // appears as 100.
  const std::string where = name + " (" + (read.first ? "first" : "second") + " of its pair, at " + contig + ":" +
                            std::to_string(read.start + 1) + ", its mate at " + mateContig + ":" +
                            std::to_string(read.mateStart + 1) + ")";
  const std::string fix = scoreInfoRemakeCommand(remake, remake.files.empty() ? "score.txt.gz" : remake.files[0]);
  if (!line)
    throw InputError(formatError(
        "Dedup: %s lacks the line of read %s that the pair's decision needs: a read beside it shares its 5' end, "
        "strands and mate contig, so LocusCollector writes one. The file is damaged, or was made from other reads "
        "(another sample, or part of these such as one lane) or with a larger --pair_start_dist_thr; make it again "
        "with %s and run Dedup on it",
        files.c_str(), where.c_str(), fix.c_str()));
  throw InputError(formatError(
      "Dedup: %s gives read %s the 5' end, end and score %d;%d;%d, but the read has %d;%d;%d. The file is "
      "damaged, or was made from other reads or qualities (the score sums the read's base qualities as this run "
      "reads them, -q included); make it again with %s and run Dedup on it",
      files.c_str(), where.c_str(), line->fivePrime, line->end, line->score, read.fivePrime, read.end, read.score,
      fix.c_str()));
}

void refuseScoreText(const ScoreInfoFix& fix, const ScoreLineError& e, size_t file) {
  const std::vector<std::string> files =
      file < fix.files.size() ? std::vector<std::string>{fix.files[file]} : fix.files;
  const std::string remake = scoreInfoRemakeCommand(fix, files.empty() ? "score.txt.gz" : files[0]);
  throw InputError(formatError(
      "Dedup: score info fie is in incorrect format or corrupted: %s has a line at %s:%u whose INFO %s. The file is "
      "damaged, or was not written by LocusCollector; make it again with %s and run Dedup on it",
      filesText(files).c_str(), printableText(e.contig).c_str(), e.position + 1, e.fault.c_str(), remake.c_str()));
}

void loadScoreWindow(const std::vector<std::unique_ptr<VCFCache>>& readers, uint32_t begin, uint32_t end,
                     std::vector<const VCFEvent*>* events, MateInfoByVcf* lines, thread_coop* pool,
                     const ScoreInfoFix& fix, uint32_t from) {
  // With from past begin, lines already holds the window up to from, so only the rest is fetched
  // and advance drops what lies before begin. Otherwise from becomes begin and load starts empty.
  const bool keep = from > begin;
  if (!keep) from = begin;
  events->clear();
  for (const auto& reader : readers) {
    reader->setWindow(begin, end);
    reader->getEvents(from, end, *events);
  }
  try {
    if (keep)
      lines->advance(begin, *events, pool);
    else
      lines->load(*events, pool);
  } catch (const ScoreLineError& e) {
    // Each file's events follow the last's: counting them again (the
    // readers hold them still) finds the file of the line.
    std::vector<const VCFEvent*> some;
    // e.event counts through the files' events laid end to end. With 3 events in the first file
    // and 4 in the second, event 4 passes the first total (3) and stops at the second (7), so file
    // is 1. If no total exceeds it, file ends out of range and the refusal names every file.
    size_t file = 0;
    for (size_t seen = 0; file < readers.size(); ++file) {
      some.clear();
      readers[file]->getEvents(from, end, some);
      seen += some.size();
      if (e.event < seen) break;
    }
    refuseScoreText(fix, e, file);
  }
}

// Without read options and with the default distance this gives: driver --algo LocusCollector
// --fun score_info --pair_start_dist_thr 600 score.txt.gz. The distance is passed on so that
// writer and Dedup agree on which pairs are far.
std::string scoreInfoRemakeCommand(const ScoreInfoFix& fix, const std::string& file) {
  std::string cmd = "driver";
  for (const std::string& word : fix.readOptions) cmd += " " + shellWord(word);
  cmd += fix.fixmate ? " --algo LocusCollector --fun fixmate" : " --algo LocusCollector --fun score_info";
  cmd += " --pair_start_dist_thr " + std::to_string(fix.pairStartDistThr);
  return cmd + " " + shellWord(file);
}

// fix is held by reference like files, so it too must outlive the reader.
OwnLineReader::OwnLineReader(const std::vector<std::unique_ptr<VCFCache>>& files, const ScoreInfoFix& fix,
                             ExpectedLineStore* store, size_t cacheBytes)
    : files_(files), fix_(fix), cacheBytes_(cacheBytes), store_(store) {}

// With -1 the next find forgets the old band limits and the readers are set on their contig again.
// Otherwise the old bandEnd_ would hold the band ahead of a shard lying further back. Cached pages
// stay usable.
void OwnLineReader::beginShard() { bandContig_ = -1; }

uint64_t OwnLineReader::linesRead() const {
  uint64_t n = 0;
  for (const auto& reader : readers_) n += reader->stats().records;
  for (const auto& reader : band_) n += reader->stats().records;
  return n;
}

// Defined here because the header only declares VCFCache, and destroying the reader copies needs
// the whole type.
OwnLineReader::~OwnLineReader() = default;

// Answers keep the order of reads, whatever order the look-ups run in. A read without a mate
// contig, or whose line is absent, keeps a default Line.
void OwnLineReader::find(const std::vector<const Read*>& reads, std::vector<Line>* lines) {
  lines->assign(reads.size(), Line());
  order_.clear();
  int32_t stepContig = -1;
  const char* stepContigName = nullptr;
  for (uint32_t i = 0; i < reads.size(); ++i) {
    if (!stepContigName && reads[i]->contigName()) {
      stepContig = reads[i]->tid;
      stepContigName = reads[i]->contigName();
    }
    if (reads[i]->mateContigName()) order_.push_back(i);
  }
  // In the files' order, which the readers go through forward.
  std::sort(order_.begin(), order_.end(), [&](uint32_t a, uint32_t b) {
    const Read &x = *reads[a], &y = *reads[b];
    return x.mateTid != y.mateTid ? x.mateTid < y.mateTid : x.mateStart < y.mateStart;
  });
  // The band: the lines on the step's contig up to the farthest asked for
  // within kBandBases of its read. It only moves forward, so that each of
  // its lines is read once; lines behind it are read in pages.
  uint32_t bandEnd = 0;
  for (uint32_t i : order_) {
    const Read& r = *reads[i];
    const int64_t d = int64_t(r.mateStart) - int64_t(r.start);
    // The position after the mate's start closes the half-open band; at UINT32_MAX the addition
    // would wrap to 0, so it is left out.
    if (r.mateTid == stepContig && (d < 0 ? -d : d) <= kBandBases)
      bandEnd = std::max(bandEnd, r.mateStart == UINT32_MAX ? r.mateStart : r.mateStart + 1);
  }
  uint32_t bandBegin = 0;
  if (bandEnd > 0) {
    if (stepContig != bandContig_) bandBegin_ = bandEnd_ = 0;
    // The end never moves back within a shard. An end of 200000 gives a begin of at least 200000 -
    // 65536 = 134464; reads asking for lines before that go to the pages.
    bandEnd = std::max(bandEnd, bandEnd_);
    bandBegin = std::max(bandBegin_, bandEnd > kBandBases ? bandEnd - kBandBases : 0);
    readBand(stepContig, stepContigName, &bandBegin, bandEnd);
    bandBegin_ = bandBegin;
    bandEnd_ = bandEnd;
  }
  const MateInfoByVcf* lookup = nullptr;
  // No page has this key, since page numbers stay below 2^18, so the first look-up outside the
  // band always fetches its page.
  uint64_t key = UINT64_MAX;
  for (uint32_t i : order_) {
    const Read& r = *reads[i];
    const MateInfo* m = nullptr;
    if (r.mateTid == stepContig && r.mateStart >= bandBegin && r.mateStart < bandEnd) {
      try {
        // The finder's cursors only move forward, which the sorting by mate start allows. The last
        // argument is the read's own first-of-pair bit, inverted, because the line sought is its
        // own and not its mate's.
        m = bandLines_.find(r.mateStart, r.name, (r.flag & kBamFRead1) == 0);
      } catch (const ScoreLineError& e) {
        refuseScoreText(fix_, e, e.file);
      }
    } else {
      const uint64_t k = uint64_t(uint32_t(r.mateTid)) << 32 | (r.mateStart >> kPageShift);
      if (k != key) {
        lookup = &page(r.mateTid, r.mateContigName(), r.mateStart);
        key = k;
      }
      m = lookup->ownLine(r);
    }
    if (m) {
      Line& line = (*lines)[i];
      line.found = true;
      // Copied, because the next look-up may replace the finder's parsed lines or evict the page m
      // points into.
      line.info = *m;
    }
  }
}

void OwnLineReader::readBand(int32_t tid, const char* contig, uint32_t* begin, uint32_t end) {
  if (band_.empty())
    for (const auto& f : files_) band_.emplace_back(new VCFCache(*f));
  if (tid != bandContig_) {
    for (auto& reader : band_) reader->setContig(contig);
    bandContig_ = tid;
  }
  for (int pass = 0; pass < 2; ++pass) {
    bandLines_.reset(band_.size());
    size_t lines = 0;
    for (size_t f = 0; f < band_.size(); ++f) {
      band_[f]->setWindow(*begin, end);
      band_[f]->getEvents(*begin, end, bandLines_.events(f));
      lines += bandLines_.events(f).size();
    }
    // The second pass is accepted at any size: lines sharing the start at the cut all stay, so the
    // count can still exceed kBandLines.
    if (lines <= kBandLines || pass == 1) return;
    // Too dense: the band keeps the last kBandLines lines, the lines before
    // are read in pages.
    std::vector<uint32_t> starts;
    starts.reserve(lines);
    for (size_t f = 0; f < band_.size(); ++f)
      for (const VCFEvent* e : bandLines_.events(f)) starts.push_back(e->start);
    // With 40000 lines, index 40000 - 32768 = 7232 holds the start from which at least 32768 lines
    // remain. The caller sees the raised begin and sends earlier positions to the pages.
    std::nth_element(starts.begin(), starts.begin() + (lines - kBandLines), starts.end());
    *begin = std::max(*begin, starts[lines - kBandLines]);
  }
}

const MateInfoByVcf& OwnLineReader::page(int32_t tid, const char* contig, uint32_t position) {
  const uint32_t number = position >> kPageShift;
  const uint64_t key = uint64_t(uint32_t(tid)) << 32 | number;
  auto found = pageIndex_.find(key);
  if (found != pageIndex_.end()) {
    // Moving a list node leaves its iterator valid, so pageIndex_ needs no update.
    pages_.splice(pages_.begin(), pages_, found->second);
    return pages_.front().lines;
  }
  if (readers_.empty())
    for (const auto& f : files_) readers_.emplace_back(new VCFCache(*f));
  if (tid != readerContig_) {
    for (auto& reader : readers_) reader->setContig(contig);
    readerContig_ = tid;
  }
  const uint32_t begin = number << kPageShift;
  // The last page begins at 2^32 - 16384, where adding the page size would wrap to 0 and leave an
  // empty window.
  const uint32_t end = number == (UINT32_MAX >> kPageShift) ? UINT32_MAX : begin + (1u << kPageShift);
  pages_.emplace_front();
  Page& p = pages_.front();
  p.key = key;
  loadScoreWindow(readers_, begin, end, &events_, &p.lines, nullptr, fix_);
  p.bytes = p.lines.bytes() + sizeof(Page);
  pageIndex_.emplace(key, pages_.begin());
  cachedBytes_ += p.bytes;
  // The page just read stays, whatever it holds.
  while (cachedBytes_ > cacheBytes_ && pages_.size() > 1) {
    // Size and key are taken from the page before it is removed.
    cachedBytes_ -= pages_.back().bytes;
    pageIndex_.erase(pages_.back().key);
    pages_.pop_back();
  }
  return p.lines;
}

void OwnLineReader::expect(const Read& read, bool required, int32_t score) {
  // Notes gather in expected_ and go to the store once past the bound; flushExpected hands over
  // the remainder.
  expected_.add(read, required, score);
  if (expected_.used() > ExpectedLineStore::kListBound) store_->add(&expected_);
}

void OwnLineReader::refuse(const Read& read, const MateInfo* line) const {
  refuseScoreLine(fix_, ExpectedLine(read), line);
}

// Uses the same functions for 5' end and score as the writer of the lines, so the values compare
// directly. The name is copied, as the read may be gone when a refusal prints it.
ExpectedLine::ExpectedLine(const Read& read)
    : name(read.name),
      contig(read.contigName()),
      mateContig(read.mateContigName()),
      start(read.start),
      mateStart(read.mateStart),
      fivePrime(unclippedFivePrime(read)),
      end(int32_t(read.end)),
      score(readScore(read)),
      first((read.flag & kBamFRead1) != 0) {}
