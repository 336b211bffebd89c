/*
 * Writes a small reference and a coordinate-sorted BAM into a temporary directory, then takes the
 * driver's part and runs the Genotyper on them with a single engine. The constructor prepares the
 * files, the main handles and the driver context. start() replaces the algorithm, its engine and a
 * cloned read cache, and must come before work on a shard. A shard then goes through beginShard
 * and consecutive steps, and call() adds the engine's finish and the merge. lo_ carries the start
 * of the next cache fill from step to step. call() reads the VCF back after the commit.
 */
#include "GenotyperRun.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <stdexcept>

#include "base/OutputFiles.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/BamWriter.h"

namespace genotest {

SamRead read(const std::string& name, int pos, const std::string& cigar, const std::string& seq, int mapq,
             const std::string& qual) {
  SamRead r;
  r.name = name;
  r.pos = pos;
  r.cigar = cigar;
  r.seq = seq;
  r.mapq = mapq;
  r.qual = qual;
  return r;
}

// The C++ standard fixes the output of mt19937, and no library distribution is involved, so a seed
// gives the same bases on every platform. Tests rely on this for their fixed positions.
std::string randomBases(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, 'A');
  for (char& c : s) c = "ACGT"[rng() % 4];
  return s;
}

// Empty fields between tabs are kept, but getline yields nothing after a trailing tab: "a\t\tb"
// gives three fields, "a\t" only one.
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream in(line);
  std::string f;
  while (std::getline(in, f, '\t')) out.push_back(f);
  return out;
}

namespace {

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
    // Bit 2 of the type marks operations that consume reference bases, so 24M10D26M spans 24 + 10
    // + 26 = 60, while insertions and clips add nothing.
    if (bam_cigar_type(op) & 2) *refLength += static_cast<int32_t>(n);
    n = 0;
  }
  return ops;
}

}  // namespace

GenoRun::GenoRun(const std::vector<std::pair<std::string, std::string>>& contigs, const std::vector<SamRead>& reads,
         const std::vector<std::string>& readGroups)
    : contigs_(contigs) {
  std::string fa, fai, text = "@HD\tVN:1.6\tSO:coordinate\n";
  for (const auto& c : contigs) {
    fa += ">" + c.first + "\n";
    // The offset is taken after the header line is appended and before the bases, so it points at
    // the first base. For c1 with 400 bases it is 4; the bases and 7 newlines take 407 bytes, so
    // c2 starts at 411 + 4 = 415. The 60 and 61 must match the wrapping below.
    fai += c.first + "\t" + std::to_string(c.second.size()) + "\t" + std::to_string(fa.size()) + "\t60\t61\n";
    for (size_t i = 0; i < c.second.size(); i += 60) fa += c.second.substr(i, 60) + "\n";
    text += "@SQ\tSN:" + c.first + "\tLN:" + std::to_string(c.second.size()) + "\n";
  }
  for (const std::string& rg : readGroups) {
    // Without a colon, npos + 1 wraps to 0, so the whole string becomes both ID and sample.
    const size_t colon = rg.find(':');
    text += "@RG\tID:" + rg.substr(0, colon) + "\tSM:" + rg.substr(colon + 1) + "\n";
  }
  testutil::writeFile(dir_.file("ref.fa"), fa);
  testutil::writeFile(dir_.file("ref.fa.fai"), fai);

  auto tidOf = [&](const std::string& name) {
    for (size_t i = 0; i < contigs.size(); ++i)
      if (contigs[i].first == name) return static_cast<int32_t>(i);
    return -1;
  };
  std::vector<char*> names;
  std::vector<uint32_t> lengths;
  for (const auto& c : contigs) {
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
  // Matches the SO:coordinate header. Reads at the same position keep the order the test gave
  // them.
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
      for (size_t i = 0; i < r.seq.size(); ++i) {
        // '?' is 63, less 33 gives quality 30. A longer qual is indexed by base, so it needs one
        // character for each base of seq.
        const char c = r.qual.empty() ? '?' : r.qual.size() == 1 ? r.qual[0] : r.qual[i];
        quals.push_back(static_cast<uint8_t>(c - 33));
      }
      std::vector<uint8_t> aux = {'R', 'G', 'Z'};
      aux.insert(aux.end(), r.rg.begin(), r.rg.end());
      aux.push_back(0);
      BamBuildParts p{};
      p.name = r.name.c_str();
      p.nameLen = r.name.size();
      p.flag = static_cast<uint16_t>(r.flag);
      p.tid = tidOf(r.contig);
      p.pos = r.pos - 1;
      // The end is 0-based and exclusive. The maximum keeps a read without reference bases one
      // base long.
      p.end = p.pos + std::max(refLength, 1);
      p.mapq = static_cast<uint8_t>(r.mapq);
      p.nCigar = static_cast<int>(cigar.size());
      p.cigar = cigar.data();
      // The default matePos of 0 becomes -1 below, BAM's value for no mate position.
      p.mtid = r.mateContig == "*" ? -1 : r.mateContig == "=" ? p.tid : tidOf(r.mateContig);
      p.mpos = r.matePos - 1;
      p.isize = r.isize;
      p.lQseq = static_cast<int32_t>(r.seq.size());
      p.bases = r.seq.c_str();
      p.quals = quals.data();
      p.lAux = static_cast<int32_t>(aux.size());
      p.aux = aux.data();
      if (bam_build(b, p) != 0) throw std::runtime_error("genotest: cannot build " + r.name);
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
  driverCtx_.commandLine = "driver";
  // The names come from the member copy, not the parameter, so pointers to them last as long as
  // this object.
  for (const auto& c : contigs_) intervals_.push_back({c.first.c_str(), 0, static_cast<uint32_t>(c.second.size())});
}

GenoRun::~GenoRun() {
  // The engine was created by the algorithm, so it goes first, as in start() and call().
  engine_.reset();
  algo_.reset();
  // The output registry lives as long as the process: a run that ended
  // without call() leaves its output registered, and the next test's commit
  // would try to move it out of a directory already removed. Settle it
  // while the directory is still here.
  try {
    // An exception leaving a destructor would end the process, hence the catch.
    OutputFiles::run().commit();
  } catch (const std::exception&) {
  }
}

void GenoRun::start(const std::vector<std::string>& options) {
  std::vector<std::string> words = {"Genotyper"};
  words.insert(words.end(), options.begin(), options.end());
  words.push_back(dir_.file("out.vcf"));
  testutil::Argv args(words);
  engine_.reset();
  // The one before ends first: its output is the new one's.
  algo_.reset();
  algo_.reset(new Genotyper(&driverCtx_, args.argc(), args.argv()));
  algo_->init();
  ref_.reset(new FAHandle(*refMain_));
  cache_ = cacheMain_->clone(ref_.get());
  // Copies the driver's settings, then points the engine's context at its own reference and reads.
  ctx_ = driverCtx_;
  ctx_.reference = ref_.get();
  ctx_.reads = cache_.get();
  engine_.reset(dynamic_cast<Genotyper::Engine*>(algo_->createEngine(&ctx_, 0).release()));
}

void GenoRun::beginShard(uint32_t begin, uint32_t end) {
  Shard& s = ctx_.shard;
  s.contig = intervals_[0].name;
  s.begin = begin;
  s.end = end;
  s.intervalIndex = 0;
  s.workInterval = &intervals_[0];
  ctx_.contig = cache_->setContig(s.contig);
  engine_->beginShard();
  lo_ = std::min(begin, engine_->spanBegin());
}

void GenoRun::step(uint32_t from, uint32_t to) {
  // Reads are needed past the shard's end when the engine's span reaches beyond it: with the shard
  // ending at 400 and the span at 450, each fill goes 50 bases past the step.
  const uint32_t lookAhead = engine_->spanEnd() > ctx_.shard.end ? engine_->spanEnd() - ctx_.shard.end : 0;
  if (lo_ < to + lookAhead) cache_->fill(lo_, to + lookAhead);
  engine_->process(from, to);
  lo_ = std::min(to, engine_->spanBegin());
}

std::vector<std::string> GenoRun::call(const std::vector<std::string>& options, uint32_t stepSize) {
  start(options);
  for (size_t k = 0; k < intervals_.size(); ++k) {
    Shard& s = ctx_.shard;
    s.contig = intervals_[k].name;
    s.begin = 0;
    s.end = intervals_[k].length;
    s.intervalIndex = static_cast<int>(k);
    s.shardNumber = static_cast<int>(k);
    s.workInterval = &intervals_[k];
    ctx_.contig = cache_->setContig(s.contig);
    engine_->beginShard();
    lo_ = std::min(s.begin, engine_->spanBegin());
    // The last step is cut at the contig's end: 130 bases in steps of 128 give [0, 128) and [128,
    // 130). stepSize must be above 0.
    for (uint32_t p = s.begin; p < s.end; p += stepSize) step(p, std::min(s.end, p + stepSize));
    algo_->merge(s, engine_->finish());
  }
  engine_.reset();
  algo_->finish();
  // As the driver does once every algorithm has finished.
  OutputFiles::run().commit();
  std::vector<std::string> out;
  std::stringstream in(testutil::readFile(dir_.file("out.vcf")));
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') out.push_back(line);
  return out;
}

}  // namespace genotest
