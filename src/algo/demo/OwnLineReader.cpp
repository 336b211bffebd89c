#include "algo/demo/OwnLineReader.h"

#include <algorithm>

#include "base/ErrorFormat.h"
#include "algo/demo/DupSupport.h"
#include "base/InputError.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/reads/Read.h"
#include "readdata/vcf/VCFCache.h"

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

std::string scoreInfoRemakeCommand(const ScoreInfoFix& fix, const std::string& file) {
  std::string cmd = "driver";
  for (const std::string& word : fix.readOptions) cmd += " " + shellWord(word);
  cmd += fix.fixmate ? " --algo LocusCollector --fun fixmate" : " --algo LocusCollector --fun score_info";
  cmd += " --pair_start_dist_thr " + std::to_string(fix.pairStartDistThr);
  return cmd + " " + shellWord(file);
}

OwnLineReader::OwnLineReader(const std::vector<std::unique_ptr<VCFCache>>& files, const ScoreInfoFix& fix,
                             ExpectedLineStore* store, size_t cacheBytes)
    : files_(files), fix_(fix), cacheBytes_(cacheBytes), store_(store) {}

uint64_t OwnLineReader::linesRead() const {
  uint64_t n = 0;
  for (const auto& reader : readers_) n += reader->stats().records;
  return n;
}

OwnLineReader::~OwnLineReader() = default;

void OwnLineReader::find(const std::vector<const Read*>& reads, std::vector<Line>* lines) {
  lines->assign(reads.size(), Line());
  order_.clear();
  for (uint32_t i = 0; i < reads.size(); ++i)
    if (reads[i]->mateContigName()) order_.push_back(i);
  // Page by page in the files' order, which the readers go through forward.
  std::sort(order_.begin(), order_.end(), [&](uint32_t a, uint32_t b) {
    const Read &x = *reads[a], &y = *reads[b];
    return x.mateTid != y.mateTid ? x.mateTid < y.mateTid : x.mateStart < y.mateStart;
  });
  const MateInfoByVcf* lookup = nullptr;
  uint64_t key = UINT64_MAX;
  for (uint32_t i : order_) {
    const Read& r = *reads[i];
    const uint64_t k = uint64_t(uint32_t(r.mateTid)) << 32 | (r.mateStart >> kPageShift);
    if (k != key) {
      lookup = &page(r.mateTid, r.mateContigName(), r.mateStart);
      key = k;
    }
    if (const MateInfo* m = lookup->ownLine(r)) {
      Line& line = (*lines)[i];
      line.found = true;
      line.info = *m;
    }
  }
}

const MateInfoByVcf& OwnLineReader::page(int32_t tid, const char* contig, uint32_t position) {
  const uint32_t number = position >> kPageShift;
  const uint64_t key = uint64_t(uint32_t(tid)) << 32 | number;
  auto found = pageIndex_.find(key);
  if (found != pageIndex_.end()) {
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
  const uint32_t end = number == (UINT32_MAX >> kPageShift) ? UINT32_MAX : begin + (1u << kPageShift);
  events_.clear();
  for (auto& reader : readers_) {
    reader->setWindow(begin, end);
    reader->getEvents(begin, end, events_);
  }
  pages_.emplace_front();
  Page& p = pages_.front();
  p.key = key;
  p.lines.load(events_, nullptr);
  p.bytes = p.lines.bytes() + sizeof(Page);
  pageIndex_.emplace(key, pages_.begin());
  cachedBytes_ += p.bytes;
  // The page just read stays, whatever it holds.
  while (cachedBytes_ > cacheBytes_ && pages_.size() > 1) {
    cachedBytes_ -= pages_.back().bytes;
    pageIndex_.erase(pages_.back().key);
    pages_.pop_back();
  }
  return p.lines;
}

void OwnLineReader::expect(const Read& read, bool required) {
  expected_.add(read, required);
  if (expected_.bytes() > ExpectedLineStore::kListBound) store_->add(&expected_);
}

void OwnLineReader::refuse(const Read& read, const MateInfo* line) const {
  refuseScoreLine(fix_, ExpectedLine(read, true), line);
}

ExpectedLine::ExpectedLine(const Read& read, bool requiredLine)
    : name(read.name),
      contig(read.contigName()),
      mateContig(read.mateContigName()),
      mateTid(read.mateContigName() ? read.mateTid : -1),
      start(read.start),
      mateStart(read.mateStart),
      fivePrime(unclippedFivePrime(read)),
      end(int32_t(read.end)),
      score(readScore(read)),
      first((read.flag & kBamFRead1) != 0),
      required(requiredLine) {}
