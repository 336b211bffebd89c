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

// Throws InputError naming the files of remake, the read and the
// LocusCollector run that makes them again: the files lack read's line (line
// null), or hold one with other values.
[[noreturn]] void refuseLine(const ScoreInfoFix& remake, const ExpectedLine& read, const MateInfo* line) {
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

}  // namespace

std::string scoreInfoRemakeCommand(const ScoreInfoFix& fix, const std::string& file) {
  std::string cmd = "driver";
  for (const std::string& word : fix.readOptions) cmd += " " + shellWord(word);
  cmd += fix.fixmate ? " --algo LocusCollector --fun fixmate" : " --algo LocusCollector --fun score_info";
  cmd += " --pair_start_dist_thr " + std::to_string(fix.pairStartDistThr);
  return cmd + " " + shellWord(file);
}

OwnLineReader::OwnLineReader(const std::vector<std::unique_ptr<VCFCache>>& files, const ScoreInfoFix& fix)
    : files_(files), fix_(fix) {}

OwnLineReader::~OwnLineReader() = default;

void OwnLineReader::find(const std::vector<const Read*>& reads, std::vector<Line>* lines) {
  lines->assign(reads.size(), Line());
  if (readers_.empty())
    for (const auto& f : files_) readers_.emplace_back(new VCFCache(*f));
  order_.clear();
  for (uint32_t i = 0; i < reads.size(); ++i)
    if (reads[i]->mateContigName()) order_.push_back(i);
  std::sort(order_.begin(), order_.end(), [&](uint32_t a, uint32_t b) {
    const Read &x = *reads[a], &y = *reads[b];
    return x.mateTid != y.mateTid ? x.mateTid < y.mateTid : x.mateStart < y.mateStart;
  });
  for (size_t a = 0; a < order_.size();) {
    const Read& first = *reads[order_[a]];
    uint32_t last = first.mateStart;
    size_t b = a + 1;
    for (; b < order_.size(); ++b) {
      const Read& r = *reads[order_[b]];
      if (r.mateTid != first.mateTid || r.mateStart - last > kWindowGap) break;
      last = r.mateStart;
    }
    const char* contig = first.mateContigName();
    const uint32_t begin = first.mateStart, end = last == UINT32_MAX ? last : last + 1;
    if (contig_ != contig) {
      for (auto& reader : readers_) reader->setContig(contig);
      contig_ = contig;
      windowBegin_ = begin;
    }
    // The next steps ask for positions a little behind these: the window
    // keeps kBehind bases before them, so that it seldom moves back (which
    // reads the file again from the index's entry).
    windowBegin_ = begin < windowBegin_ ? positionMinus(begin, kBehind)
                                         : std::max(windowBegin_, positionMinus(begin, kBehind));
    events_.clear();
    for (auto& reader : readers_) {
      reader->setWindow(windowBegin_, end);
      reader->getEvents(begin, end, events_);
    }
    window_.load(events_, nullptr);
    for (size_t k = a; k < b; ++k) {
      const Read& r = *reads[order_[k]];
      if (const MateInfo* m = window_.ownLine(r)) {
        Line& line = (*lines)[order_[k]];
        line.found = true;
        line.info = *m;
      }
    }
    a = b;
  }
}

void OwnLineReader::expect(const Read& read, bool required) { expected_.emplace_back(read, required); }

void OwnLineReader::refuse(const Read& read, const MateInfo* line) const {
  refuseLine(fix_, ExpectedLine(read, true), line);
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

void checkExpectedLines(const std::vector<std::unique_ptr<VCFCache>>& files, const ScoreInfoFix& fix,
                        std::vector<ExpectedLine>* lines) {
  std::vector<ExpectedLine>& v = *lines;
  std::sort(v.begin(), v.end(), [](const ExpectedLine& a, const ExpectedLine& b) {
    if (a.mateTid != b.mateTid) return a.mateTid < b.mateTid;
    if (a.mateStart != b.mateStart) return a.mateStart < b.mateStart;
    return a.name < b.name;
  });
  std::vector<std::unique_ptr<VCFCache>> readers;
  for (const auto& f : files) readers.emplace_back(new VCFCache(*f));
  std::vector<const VCFEvent*> events;
  MateInfoByVcf window;
  for (size_t a = 0; a < v.size();) {
    if (!v[a].mateContig) {
      ++a;
      continue;
    }
    for (auto& reader : readers) reader->setContig(v[a].mateContig);
    // Each window begins where the last one ended, so that the readers go on
    // reading and never seek: a seek may read from far before the position
    // where an index's chunks are wide. A long way to the next line expected
    // is read in strides, which keep only a stride's lines.
    uint32_t readTo = v[a].mateStart;
    size_t b = a;
    for (; b < v.size() && v[b].mateTid == v[a].mateTid;) {
      const uint32_t begin = v[b].mateStart;
      size_t e = b + 1;
      uint32_t last = begin;
      while (e < v.size() && v[e].mateTid == v[a].mateTid && v[e].mateStart - last <= OwnLineReader::kWindowGap)
        last = v[e++].mateStart;
      const uint32_t end = last == UINT32_MAX ? last : last + 1;
      const uint32_t kStride = 1 << 20;
      while (begin - readTo > kStride) {
        for (auto& reader : readers) reader->setWindow(readTo, readTo + kStride);
        readTo += kStride;
      }
      events.clear();
      for (auto& reader : readers) {
        reader->setWindow(readTo, end);
        reader->getEvents(begin, end, events);
      }
      readTo = end;
      window.load(events, nullptr);
      for (size_t k = b; k < e; ++k) {
        const ExpectedLine& x = v[k];
        const MateInfo* m = window.lineOf(x.mateStart, x.name.c_str(), !x.first);
        if (m ? (m->fivePrime != x.fivePrime || m->end != x.end || m->score != x.score) : x.required)
          refuseLine(fix, x, m);
      }
      b = e;
    }
    a = b;
  }
}
