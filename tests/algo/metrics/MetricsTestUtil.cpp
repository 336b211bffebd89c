/*
 * Turns short SAM text into indexed BAMs, pushes reads through metric code and pulls values back
 * out of the metric text. MiniRun writes its reference and BAM on construction and wires them into
 * a context; run then steps an engine over that context, and finish closes the algo and commits
 * the outputs. driver goes the other way and starts the built executable as a separate process.
 * The text readers work on plain strings, so they serve both routes.
 */
#include "MetricsTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "base/OutputFiles.h"
#include "readdata/bam/BamRecord.h"
#include "support/TestUtil.h"

namespace metricstest {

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
    // A title without rows still gets its closing blank line: title "A" alone gives "A\n\n".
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
  // Blank lines inside the text are kept; a final newline adds no extra entry.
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
  // Needs the header plus row + 1 lines after it; text of only blank and # lines ends here too.
  // Bad lookups return marker strings, so a failed comparison shows the cause.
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
    // The last field has no tab after it, so it is added here; "a\t" splits into "a" and an empty
    // field.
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
  // ASSERT_EQ leaves only this function on failure, and the caller carries on.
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
  // The cache is given a raw pointer; bam is declared before cache, so it is destroyed after it.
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
  // step must be above zero or the loop never advances. With 120 bases and step 50 the slices are
  // [0,50), [50,100) and [100,120).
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
  // The same engine starts a second shard, so finish is called once per shard and results holds
  // two entries.
  engine->beginShard();
  while (cache->fillUnplaced(100000) > 0) engine->processNoCoor();
  results.push_back(engine->finish());
  return results;
}

void MiniRun::finish(Algo& algo) {
  algo.finish();
  OutputFiles::run().commit();
}

}  // namespace metricstest
