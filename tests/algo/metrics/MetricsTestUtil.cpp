#include "MetricsTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "readdata/bam/BamRecord.h"
#include "support/TestUtil.h"

namespace metricstest {

int SamReads::contigId(const std::string& name) {
  if (name == "*") return -1;
  for (size_t i = 0; i < contigs_.size(); ++i)
    if (contigs_[i] == name) return int(i);
  contigs_.push_back(name);
  return int(contigs_.size() - 1);
}

const BAMRead* SamReads::add(const std::string& samLine) {
  std::istringstream in(samLine);
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  if (f.size() < 11) throw std::runtime_error("SamReads: fewer than 11 columns: " + samLine);
  std::vector<uint32_t> cigar;
  int32_t refLen = 0;
  if (f[5] != "*") {
    size_t i = 0;
    while (i < f[5].size()) {
      uint32_t n = 0;
      while (isdigit(static_cast<unsigned char>(f[5][i]))) n = n * 10 + uint32_t(f[5][i++] - '0');
      const int op = int(strchr(kBamCigarOps, f[5][i++]) - kBamCigarOps);
      cigar.push_back(bam_cigar_gen(n, op));
      if (bam_cigar_type(op) & 2) refLen += int32_t(n);
    }
  }
  const int32_t tid = contigId(f[2]);
  const int32_t mtid = f[6] == "=" ? tid : contigId(f[6]);
  std::string seq = f[9] == "*" ? "" : f[9];
  std::vector<uint8_t> qual;
  const uint8_t* quals = nullptr;
  if (f[10] != "*") {
    for (size_t i = 0; i < seq.size(); ++i) qual.push_back(uint8_t((f[10].size() == 1 ? f[10][0] : f[10][i]) - 33));
    quals = qual.data();
  }
  std::vector<uint8_t> aux;
  for (size_t i = 11; i < f.size(); ++i) {
    const std::string& a = f[i];
    aux.push_back(uint8_t(a[0]));
    aux.push_back(uint8_t(a[1]));
    if (a[3] == 'i') {
      int32_t v = std::stoi(a.substr(5));
      aux.push_back('i');
      for (int b = 0; b < 4; ++b) aux.push_back(uint8_t(uint32_t(v) >> (8 * b)));
    } else {
      aux.push_back('Z');
      for (char c : a.substr(5)) aux.push_back(uint8_t(c));
      aux.push_back(0);
    }
  }
  BamBuildParts p{};
  p.name = f[0].c_str();
  p.nameLen = f[0].size();
  p.flag = uint16_t(std::stoi(f[1]));
  p.tid = tid;
  p.pos = std::stoi(f[3]) - 1;
  p.end = p.pos + (refLen ? refLen : 1);
  p.mapq = uint8_t(std::stoi(f[4]));
  p.nCigar = int(cigar.size());
  p.cigar = cigar.data();
  p.mtid = mtid;
  p.mpos = std::stoi(f[7]) - 1;
  p.isize = std::stoi(f[8]);
  p.lQseq = int32_t(seq.size());
  p.bases = seq.c_str();
  p.quals = quals;
  p.lAux = int32_t(aux.size());
  p.aux = aux.data();
  bam1_t* b = bam_init1();
  if (bam_build(b, p) != 0) throw std::runtime_error("SamReads: bad record " + samLine);
  reads_.emplace_back(new BAMRead(b, nullptr, false, 0));
  bam_destroy1(b);
  return reads_.back().get();
}

std::vector<const BAMRead*> SamReads::all() const {
  std::vector<const BAMRead*> out;
  for (const auto& r : reads_) out.push_back(r.get());
  return out;
}

void feed(ReadMetrics& metric, const std::vector<const BAMRead*>& reads) {
  static const std::string kEmpty;
  for (const BAMRead* r : reads) metric.handleRead(r, kEmpty, 0);
}

std::string sections(ReadMetrics& metric) {
  metric.finalize();
  std::vector<std::string> titles;
  std::vector<std::vector<std::string>> rows;
  metric.getTitles(titles);
  metric.getLines(rows);
  std::string out;
  for (size_t i = 0; i < titles.size(); ++i) {
    out += titles[i] + "\n";
    if (i < rows.size())
      for (const std::string& r : rows[i]) out += r + "\n";
    out += "\n";
  }
  return out;
}

DriverRun driver(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {testutil::driverExe()};
  argv.insert(argv.end(), args.begin(), args.end());
  testutil::CommandResult r = testutil::run(argv);
  return {r.status, r.err};
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string body(const std::string& path) {
  const std::string text = testutil::readFile(path);
  const size_t nl = text.find('\n');
  return nl == std::string::npos ? "" : text.substr(nl + 1);
}

std::string cell(const std::string& text, const std::string& col, size_t row) {
  std::vector<std::string> ls = lines(text);
  size_t at = 0;
  while (at < ls.size() && (ls[at].empty() || ls[at][0] == '#')) ++at;
  if (at + 1 + row >= ls.size()) return "<no row>";
  auto split = [](const std::string& l) {
    std::vector<std::string> f;
    std::string cur;
    for (char c : l) {
      if (c == '\t') {
        f.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    f.push_back(cur);
    return f;
  };
  const std::vector<std::string> head = split(ls[at]), values = split(ls[at + 1 + row]);
  for (size_t i = 0; i < head.size(); ++i)
    if (head[i] == col) return i < values.size() ? values[i] : "<short row>";
  return "<no column " + col + ">";
}

void samToBam(const std::string& sam, const std::string& path) {
  testutil::writeFile(path + ".sam", sam);
  testutil::CommandResult r =
      testutil::runShell("samtools sort -o " + path + " " + path + ".sam && samtools index " + path);
  ASSERT_EQ(r.status, 0) << r.err;
}

MiniRun::MiniRun(const std::string& bases, const std::string& records, const std::string& readGroups)
    : interval{"c1", 0, uint32_t(bases.size())} {
  testutil::writeFile(dir.file("ref.fa"), ">c1\n" + bases + "\n");
  EXPECT_EQ(testutil::runShell("samtools faidx " + dir.file("ref.fa")).status, 0);
  std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:" + std::to_string(bases.size()) +
                    "\n";
  const bool none = readGroups == "none";
  if (!none) sam += "@RG\tID:g\tSM:s\tLB:lib\n" + readGroups;
  for (const std::string& line : lines(records))
    if (!line.empty())
      sam += line + (none || line.find("\tRG:Z:") != std::string::npos ? "\n" : "\tRG:Z:g\n");
  samToBam(sam, dir.file("in.bam"));
  ref.reset(new FAHandle(dir.file("ref.fa").c_str()));
  bam = openAlignmentFile(dir.file("in.bam"), nullptr, true);
  cache.reset(new ReadCache({bam.get()}, nullptr));
  ctx.reference = ref.get();
  ctx.reads = cache.get();
  ctx.commandLine = "driver";
}

std::vector<std::unique_ptr<Algo::Result>> MiniRun::run(Algo& algo, uint32_t step, bool noCoor) {
  std::vector<std::unique_ptr<Algo::Result>> results;
  std::unique_ptr<Algo::Engine> engine = algo.createEngine(&ctx, 0);
  ctx.shard.contig = "c1";
  ctx.shard.begin = 0;
  ctx.shard.end = interval.length;
  ctx.shard.workInterval = &interval;
  cache->setContig("c1");
  engine->beginShard();
  for (uint32_t b = 0; b < interval.length; b += step) {
    const uint32_t e = std::min(b + step, interval.length);
    cache->fill(b, e);
    engine->process(b, e);
  }
  results.push_back(engine->finish());
  if (!noCoor) return results;
  ctx.shard.contig = "NO_COOR";
  ctx.shard.begin = ctx.shard.end = 0;
  ctx.shard.workInterval = nullptr;
  cache->setContig("NO_COOR");
  engine->beginShard();
  while (cache->fillUnplaced(100000) > 0) engine->processNoCoor();
  results.push_back(engine->finish());
  return results;
}

}  // namespace metricstest
