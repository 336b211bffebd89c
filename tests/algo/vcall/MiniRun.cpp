/*
 * Turns contigs and reads given in memory into FASTA and BAM files in a temporary folder, then
 * drives one Haplotyper engine over them. The constructor writes and opens the inputs, start()
 * builds algorithm and engine, and then beginShard(), step() and the engine's finish() follow in
 * that order, as in runShard(). driverCtx_ holds the handles opened once for the run, while ctx_
 * is the engine's copy with its own reference and cache. lo_ carries the lowest position whose
 * reads are still needed from one step to the next.
 */
#include "MiniRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>

#include "base/OutputFiles.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/BamWriter.h"
#include "readdata/reads/Read.h"

namespace hapltest {

std::string randomBases(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, 'A');
  // Raw mt19937 output is fixed by the standard, so a seed gives the same bases with every
  // library; the standard distributions do not promise that.
  for (char& c : s) c = "ACGT"[rng() % 4];
  return s;
}

namespace {

// Digits build up a length and the next letter closes the operation, so "10M2D5M" gives three ops
// and a refLength of 17. Each letter must occur in kBamCigarOps, as its index there is the op
// code.
std::vector<uint32_t> parseCigar(const std::string& text, int32_t* refLength) {
  std::vector<uint32_t> ops;
  *refLength = 0;
  uint32_t n = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      n = n * 10 + uint32_t(c - '0');
      continue;
    }
    const uint32_t op = static_cast<uint32_t>(std::strchr(kBamCigarOps, c) - kBamCigarOps);
    ops.push_back(bam_cigar_gen(n, op));
    if (bam_cigar_type(op) & 2) *refLength += static_cast<int32_t>(n);
    n = 0;
  }
  return ops;
}

}  // namespace

MiniRun::MiniRun(const std::vector<std::pair<std::string, std::string>>& contigs, const std::vector<SamRead>& reads,
                 const std::vector<std::string>& readGroups)
    : contigs_(contigs) {
  // The reference and its .fai.
  std::string fa, fai, text = "@HD\tVN:1.6\tSO:coordinate\n";
  for (const auto& c : contigs) {
    fa += ">" + c.first + "\n";
    // The offset is taken after the header line went in and before the bases do, so it points at
    // the first base: 4 for a first contig "c1", after ">c1\n".
    fai += c.first + "\t" + std::to_string(c.second.size()) + "\t" + std::to_string(fa.size()) + "\t60\t61\n";
    for (size_t i = 0; i < c.second.size(); i += 60) fa += c.second.substr(i, 60) + "\n";
    text += "@SQ\tSN:" + c.first + "\tLN:" + std::to_string(c.second.size()) + "\n";
  }
  for (const std::string& rg : readGroups) {
    size_t colon = rg.find(':');
    // Without a colon npos + 1 wraps to 0, so the whole string serves as both ID and sample.
    text += "@RG\tID:" + rg.substr(0, colon) + "\tSM:" + rg.substr(colon + 1) + "\n";
  }
  testutil::writeFile(dir_.file("ref.fa"), fa);
  testutil::writeFile(dir_.file("ref.fa.fai"), fai);

  // The BAM, sorted, with its index.
  std::vector<char*> names;
  std::vector<uint32_t> lengths;
  // Ids follow the order of contigs, the same as the @SQ lines and target_name; an unknown name
  // gives -1.
  auto tidOf = [&](const std::string& name) {
    for (size_t i = 0; i < contigs.size(); ++i)
      if (contigs[i].first == name) return static_cast<int32_t>(i);
    return -1;
  };
  for (const auto& c : contigs) {
    // The header only borrows these names, which the contigs argument keeps alive until the writer
    // is done.
    names.push_back(const_cast<char*>(c.first.c_str()));
    lengths.push_back(static_cast<uint32_t>(c.second.size()));
  }
  bam_header_t h{};
  h.n_targets = static_cast<int32_t>(contigs.size());
  h.target_name = names.data();
  h.target_len = lengths.data();
  h.text = &text[0];
  h.l_text = static_cast<uint32_t>(text.size());
  std::vector<SamRead> sorted = reads;
  // Being stable, the sort leaves reads at the same position in the order the test gave them.
  std::stable_sort(sorted.begin(), sorted.end(), [&](const SamRead& a, const SamRead& b) {
    return std::make_pair(tidOf(a.contig), a.pos) < std::make_pair(tidOf(b.contig), b.pos);
  });
  {
    BamWriter w(dir_.file("in.bam"), {}, 1);
    w.open(nullptr, &h, true, true);
    bam1_t* b = bam_init1();
    for (const SamRead& r : sorted) {
      int32_t refLength = 0;
      std::vector<uint32_t> cigar = parseCigar(r.cigar, &refLength);
      std::vector<uint8_t> quals;
      // A given qual must be at least as long as seq; 'I' (73) becomes 40, the same as the
      // default.
      for (size_t i = 0; i < r.seq.size(); ++i) quals.push_back(r.qual.empty() ? 40 : uint8_t(r.qual[i] - 33));
      std::vector<uint8_t> aux = {'R', 'G', 'Z'};
      aux.insert(aux.end(), r.rg.begin(), r.rg.end());
      aux.push_back(0);
      BamBuildParts p{};
      p.name = r.name.c_str();
      p.nameLen = r.name.size();
      p.flag = static_cast<uint16_t>(r.flag);
      p.tid = tidOf(r.contig);
      p.pos = r.pos - 1;
      // The end is exclusive, and a read that consumes no reference still covers one base.
      p.end = p.pos + std::max(refLength, 1);
      p.mapq = static_cast<uint8_t>(r.mapq);
      p.nCigar = static_cast<int>(cigar.size());
      p.cigar = cigar.data();
      p.mtid = r.mateContig == "*" ? -1 : r.mateContig == "=" ? p.tid : tidOf(r.mateContig);
      p.mpos = r.matePos - 1;
      p.isize = r.isize;
      p.lQseq = static_cast<int32_t>(r.seq.size());
      p.bases = r.seq.c_str();
      p.quals = quals.data();
      p.lAux = static_cast<int32_t>(aux.size());
      p.aux = aux.data();
      if (bam_build(b, p) != 0) throw std::runtime_error("MiniRun: cannot build " + r.name);
      w.write(b);
    }
    bam_destroy1(b);
    w.close();
  }
  refMain_.reset(new FAHandle(dir_.file("ref.fa").c_str()));
  bam_ = openAlignmentFile(dir_.file("in.bam"), nullptr, true);
  cacheMain_.reset(new ReadCache({bam_.get()}, nullptr));
  driverCtx_.reference = refMain_.get();
  driverCtx_.reads = cacheMain_.get();
}

void MiniRun::start(const std::vector<std::string>& options,
                    const std::vector<std::pair<uint32_t, uint32_t>>& intervals) {
  std::vector<std::string> words = {"Haplotyper"};
  words.insert(words.end(), options.begin(), options.end());
  words.push_back(dir_.file("out.vcf.gz"));
  testutil::Argv args(words);
  engine_.reset();
  // The one before ends first: its output is the new one's.
  algo_.reset();
  algo_.reset(new Haplotyper(&driverCtx_, args.argc(), args.argv()));
  workIntervals_.clear();
  const std::string& first = contigs_[0].first;
  for (const auto& c : contigs_) {
    if (c.first == first && !intervals.empty()) {
      // The name points into contigs_, which lives as long as the run. The third field holds the
      // interval's end here, as beginShard() compares it with a position.
      for (const auto& iv : intervals) workIntervals_.push_back({c.first.c_str(), iv.first, iv.second});
    } else {
      workIntervals_.push_back({c.first.c_str(), 0, static_cast<uint32_t>(c.second.size())});
    }
  }
  ref_.reset(new FAHandle(*refMain_));
  cache_ = cacheMain_->clone(ref_.get());
  // The copy brings along a pool set before start(); one set later would not reach the engine's
  // context.
  ctx_ = driverCtx_;
  ctx_.reference = ref_.get();
  ctx_.reads = cache_.get();
  engine_.reset(dynamic_cast<Haplotyper::Engine*>(algo_->createEngine(&ctx_, 0).release()));
}

// Engine and algorithm go before the commit. An exception must not leave a destructor, so a failed
// commit is reported as a test failure instead.
MiniRun::~MiniRun() {
  engine_.reset();
  algo_.reset();
  if (!outputOpened_) return;
  try {
    OutputFiles::run().commit();
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
}

void MiniRun::openOutput() {
  outputOpened_ = true;
  engine_.reset();
  algo_->init();
  engine_.reset(dynamic_cast<Haplotyper::Engine*>(algo_->createEngine(&ctx_, 0).release()));
}

// Only begin is looked up in the work intervals, end is not checked: with (100, 200) and (300,
// 400), begin 300 picks index 1 and 250 throws.
void MiniRun::beginShard(uint32_t begin, uint32_t end, const std::string& contig) {
  const std::string name = contig.empty() ? contigs_[0].first : contig;
  size_t k = 0;
  while (k < workIntervals_.size() &&
         !(name == workIntervals_[k].name && begin >= workIntervals_[k].begin && begin < workIntervals_[k].length))
    ++k;
  if (k == workIntervals_.size()) throw std::runtime_error("MiniRun: shard outside the work intervals");
  Shard& s = ctx_.shard;
  s.contig = workIntervals_[k].name;
  s.begin = begin;
  s.end = end;
  s.intervalIndex = static_cast<int>(k);
  s.workInterval = &workIntervals_[k];
  ctx_.contig = cache_->setContig(s.contig);
  engine_->beginShard();
  // The engine's span may start before the shard, so the first fill has to reach back to it.
  lo_ = std::min(begin, engine_->spanBegin());
}

void MiniRun::step(uint32_t from, uint32_t to) {
  // The comparison keeps the unsigned difference from wrapping. With a shard end of 1000 and a
  // span end of 1150, every step fills 150 bases past its own end.
  const uint32_t lookAhead = engine_->spanEnd() > ctx_.shard.end ? engine_->spanEnd() - ctx_.shard.end : 0;
  if (lo_ < to + lookAhead) cache_->fill(lo_, to + lookAhead);
  engine_->process(from, to);
  // Read after process(), since spanBegin() may have moved; reads from there on are still needed
  // by the next step.
  lo_ = std::min(to, engine_->spanBegin());
}

void MiniRun::scan(uint32_t from, uint32_t to) {
  cache_->fill(std::min(lo_, from), to);
  engine_->pipeline().scanActivity(from, to);
}

std::unique_ptr<Algo::Result> MiniRun::runShard(uint32_t begin, uint32_t end, uint32_t stepSize,
                                                const std::string& contig) {
  beginShard(begin, end, contig);
  // The last step is cut to the shard: 0 to 2500 by 1000 ends with 2000 to 2500. stepSize must not
  // be 0, or p never advances.
  for (uint32_t p = begin; p < end; p += stepSize) step(p, std::min(end, p + stepSize));
  return engine_->finish();
}

}  // namespace hapltest
