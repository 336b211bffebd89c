/*
 * Collects evidence for structural variants shard by shard and writes it as two sorted VCF files,
 * one of read-pair lines and one of breakpoints built from clipped reads. An engine opens two
 * temporary parts for its shard, appends lines step by step and hands the parts over in its
 * result; merge feeds them to the two sorters that init made, and finish completes those. Options,
 * samples and paths are settled before that, since the engines read them through sv_.
 */
#include "algo/sv/TNsv.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "readdata/io/ShardPart.h"
#include "algo/AlgoBuilder.h"
#include "algo/jobparts/MergeParts.h"
#include "algo/sv/EvidenceParts.h"
#include "algo/sv/SvEvidence.h"
#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"
#include "base/OptionParse.h"
#include "base/OptionTable.h"
#include "base/Profile.h"
#include "base/coop.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/reads/AlignmentBlock.h"
#include "readdata/reads/FlagFilter.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/vcf/VCFWriter.h"
#include "readdata/vcf/VcfSorter.h"

namespace {


// Serves both as the lag of the scan behind the steps and as the margin of reads fetched around
// it; process adds the two up when it sets spanBegin_.
constexpr Locus kReach = 150;

// Stops at 0, so a margin near the start of a contig is cut there: minus(100, 150) is 0 and
// minus(400, 150) is 250.
Locus minus(Locus a, Locus b) { return a < b ? 0 : a - b; }

[[noreturn]] void throwInvalid(const std::string& text) { throw std::invalid_argument(text); }

[[noreturn]] void throwMissing(const char* which, const std::string& name) {
  if (std::strcmp(which, "both") == 0)
    throw std::invalid_argument(formatError("%s: Missing reference and bam input", name.c_str()));
  if (std::strcmp(which, "reference") == 0)
    throw std::invalid_argument(formatError("%s: Missing reference", name.c_str()));
  throw std::invalid_argument(formatError("%s: Missing bam input", name.c_str()));
}

// Reads errno itself, so it must be called straight after the failing write, before another
// library call can change it.
[[noreturn]] void throwWriteError(const std::string& name, const std::string& path) {
  throwFileFailure(
      path, errno,
      formatError("%s: Failed to write to file %s: %s\n", name.c_str(), path.c_str(), std::strerror(errno)));
}

[[noreturn]] void throwCloseError(const std::string& name, const std::string& path) {
  throwFileFailure(path, errno,
                   formatError("%s: Failed to close file %s: %s\n", name.c_str(), path.c_str(), std::strerror(errno)));
}

}  // namespace

// Carries a shard's two parts from the engine to merge. The size includes the memory the parts
// hold; a missing part counts as 0.
class TNsv::Result final : public Algo::Result {
 public:
  Result(std::unique_ptr<ShardPart> d, std::unique_ptr<ShardPart> m) : data(std::move(d)), mate(std::move(m)) {}
  uint64_t size() const override {
    return Algo::Result::size() + (data ? data->memoryBytes() : 0) + (mate ? mate->memoryBytes() : 0);
  }
  std::unique_ptr<ShardPart> data, mate;  // the shard's evidence lines
};

// Works through one shard at a time: beginShard opens the parts, process handles the steps, finish
// closes the parts and gives them away. Steps have to come in rising order, as lastScanEnd_ only
// moves forward within a shard.
class TNsv::Engine final : public Algo::Engine {
  // One read-pair evidence read: type (AR), tumour (TN), forward (OR).
  struct Pair {
    const Read* read;
    int type, tumour, forward;
  };

 public:
  Engine(AlgoContext* ctx, TNsv* algo) : Algo::Engine(ctx, algo), sv_(algo) {}
  // After finish the stream pointers are null; a stream is still open here only when its shard was
  // left before that, for example by an exception.
  ~Engine() override {
    // The parts go after their streams: a stream writes into its part.
    for (auto* f : {&dataFile_, &mateFile_}) {
      if (*f) fclose(*f);
    }
  }

  void beginShard() override {
    Algo::Engine::beginShard();
    const Shard& s = ctx_->shard;
    spanBegin_ = minus(s.begin, kReach);
    // Without a contig the length is unknown, so the span ends with the shard. The sum is made in
    // 64 bits so that the margin cannot wrap it.
    uint32_t length = ctx_->contig ? ctx_->contig->length : s.end;
    spanEnd_ = std::min<uint64_t>(length, uint64_t(s.end) + kReach);
    openShardFile(dataShard_, dataFile_, sv_->dataPath());
    openShardFile(mateShard_, mateFile_, sv_->matePath());
  }

  // Scan windows of successive steps abut. For a shard from 1000 to 3000 on a longer contig, in
  // steps of 1000, the first step scans 1000 to 1850 with reads from 850 to 2000, and the second
  // scans 1850 to 3000 with reads from 1700 to 3150.
  void process(uint32_t b, uint32_t e) override {
    static ProfileCounter* trav = getProfileCounter("SVTrav");
    ProfileTimer timer(trav);
    const Shard& s = ctx_->shard;
    // The scan trails the steps by 150 bases so that reads reaching past the
    // step are complete; it never starts before the shard.
    Locus scanBegin = b == s.begin ? b : std::max<Locus>(minus(b, kReach), s.begin);
    Locus scanEnd = e == s.end ? e : minus(e, kReach);
    // Keeps a step from going back over scanned bases, which would write their evidence twice.
    if (scanBegin < lastScanEnd_) scanBegin = lastScanEnd_;
    Locus fetchBegin = minus(scanBegin, kReach);
    Locus fetchEnd = e == s.end ? spanEnd_ : e;
    // The next step starts at e, scans from e - 150 and fetches from e - 300, so this is the
    // lowest position still needed.
    spanBegin_ = minus(e, 2 * kReach);
    // A first step shorter than 150 bases scans nothing: 1000 to 1100 would end at 950.
    // lastScanEnd_ is left alone, so a later step still starts at 1000.
    if (scanEnd <= scanBegin) return;
    lastScanEnd_ = scanEnd;
    reads_.clear();
    {
      static ProfileCounter* fetch = getProfileCounter("fetch");
      ProfileTimer t(fetch);
      // Without a read source reads_ stays empty and the step ends below.
      if (ctx_->reads) ctx_->reads->getReads(fetchBegin, fetchEnd, sv_->param().read_flag_drop, reads_);
    }
    if (reads_.empty()) return;
    static ProfileCounter* scan = getProfileCounter("SCDet");
    ProfileTimer t(scan);
    scanEvidence(s.contig, scanBegin, scanEnd, fetchBegin, fetchEnd);
  }

  std::unique_ptr<Algo::Result> finish() override {
    // Closing comes first because it flushes buffered lines and can fail; a part whose close
    // failed never reaches the result.
    closeShardFile(dataFile_, dataShard_);
    closeShardFile(mateFile_, mateShard_);
    // The next shard may start lower, and a stale end would make it skip bases.
    lastScanEnd_ = 0;
    return std::unique_ptr<Algo::Result>(new Result(std::move(dataShard_), std::move(mateShard_)));
  }

 private:
  void openShardFile(std::unique_ptr<ShardPart>& part, FILE*& file, const std::string& base) {
    part = tempPart(base, 0);
    file = part->stream();
    if (!file) throwInvalid(sv_->name() + ": cannot open file " + part->name() + ", " + std::strerror(errno));
  }

  void closeShardFile(FILE*& file, const std::unique_ptr<ShardPart>& part) {
    FILE* f = file;
    // Cleared before fclose, which gives up the stream even when it fails, so the destructor
    // cannot close it a second time.
    file = nullptr;
    if (f && fclose(f) != 0) throwCloseError(sv_->name(), part->name());
  }

  void write(FILE* f, const std::unique_ptr<ShardPart>& part, const std::string& text) {
    if (fwrite(text.data(), 1, text.size(), f) != text.size()) throwWriteError(sv_->name(), part->name());
  }

  // Goes over reads_ twice: first for pair lines and tumour depth, then for clips, which become
  // consensuses and at last breakpoint lines. Depth covers the fetch window, not just the scan
  // window, so breakpointRecords is given fetchBegin to index it.
  void scanEvidence(const char* contig, Locus scanBegin, Locus scanEnd, Locus fetchBegin, Locus fetchEnd) {
    const TNsv::OncoSVAlgoParam& param = sv_->param();
    const int tumourId = sv_->tumourSampleId();
    // Read-pair evidence, and the tumour depth of the fetch window. A read
    // without bases (SEQ '*') is a pair's end like any other, but no depth:
    // it can support no clip.
    pairs_.clear();
    depth_.assign(fetchEnd > fetchBegin ? fetchEnd - fetchBegin : 0, 0);
    for (const Read* r : reads_) {
      bool tumour = sv::isTumourRead(*r, tumourId);
      // A read belongs to the window that holds its start, so one that crosses a border is written
      // once.
      if (r->start >= scanBegin && r->start < scanEnd) {
        int type = sv::pairEvidenceType(*r, param);
        // A negative type means no pair evidence. Reads of both samples are kept and told apart by
        // TN; 0x10 is the SAM reverse-strand flag, so OR=1 means forward.
        if (type >= 0) pairs_.push_back({r, type, tumour ? 1 : 0, (r->flag & 0x10) ? 0 : 1});
      }
      if (tumour && r->hasBases()) {
        // Ends are exclusive and cut to the window: a read from 950 to 1100 with fetchBegin 1000
        // counts at 1000 to 1099.
        Locus from = std::max(r->start, fetchBegin), to = std::min(r->end, fetchEnd);
        for (Locus p = from; p < to; ++p) ++depth_[p - fetchBegin];
      }
    }
    // Record order of the alignments: position, then the tie order of reads.
    std::stable_sort(pairs_.begin(), pairs_.end(), [](const Pair& a, const Pair& b) {
      if (a.read->start != b.read->start) return a.read->start < b.read->start;
      return compareReads(a.read, b.read) < 0;
    });
    std::string lines;
    // Takes only the numeric pieces, whose width is bounded; names of any length go straight into
    // lines.
    char buf[256];
    for (const Pair& p : pairs_) {
      const Read& r = *p.read;
      // The line is placed at the mate's position, with the read's name as ID and its flag in the
      // QUAL column, while the read's own place goes into INFO. POS is made 1-based by the + 1;
      // aprpos is start as stored.
      const char* mate = r.mateContigName();
      const char* own = r.contigName();
      lines += mate ? mate : "*";
      snprintf(buf, sizeof buf, "\t%u\t", r.mateStart + 1);
      lines += buf;
      lines += r.name;
      snprintf(buf, sizeof buf, "\t*\t*\t%d\t*\tAR=%d;TN=%d;OR=%d;aprrname=", int(r.flag), p.type, p.tumour,
               p.forward);
      lines += buf;
      lines += own ? own : "*";
      snprintf(buf, sizeof buf, ";aprpos=%u;aprmapq=%d;aprend=%d\n", r.start, int(r.mapq), int(r.end));
      lines += buf;
    }
    if (!lines.empty()) write(mateFile_, mateShard_, lines);

    // Clip records of tumour reads; the other reads check the consensuses.
    // Both read bases: a read without them takes no part.
    static ProfileCounter* count1 = getProfileCounter("TranCount1");
    clips_.clear();
    others_.clear();
    {
      ProfileTimer t(count1);
      for (const Read* r : reads_) {
        if (!r->hasBases()) continue;
        if (!sv::isTumourRead(*r, tumourId)) {
          others_.push_back(r);
          continue;
        }
        // Any overlap with the window is enough here, unlike the start rule for pairs, since a
        // clip may lie at the read's far end.
        if (r->end <= scanBegin || r->start >= scanEnd) continue;
        // 255 is the SAM value for an unavailable mapping quality; in mode 0 such a tumour read
        // enters neither list.
        if (param.syn_mode == 0 && r->mapq == 255) continue;
        records_.clear();
        bool hadEnd = sv::collectClips(*r, scanBegin, scanEnd, records_);
        // Outside mode 0 a read with several clip records gives none of them and joins others_
        // below instead.
        if (param.syn_mode != 0 && records_.size() > 1) records_.clear();
        if (!records_.empty()) {
          for (const sv::ClipRecord& c : records_) sv::insertClip(clips_, c, param.max_locus_gap);
        } else if (!hadEnd || param.syn_mode != 0) {
          // In mode 0 a tumour read without records gets here only if collectClips returned false;
          // otherwise it is in neither list.
          others_.push_back(r);
        }
      }
    }
    static ProfileCounter* count = getProfileCounter("TranCount");
    // These live for one window: buildConsensus fills them, checkConsensuses holds them against
    // others_, and only then are records made from consensus.
    sv::ConsensusMap consensus;
    std::map<Locus, sv::ClipSpan> spans;
    {
      ProfileTimer t(count);
      sv::buildConsensus(clips_, param, consensus, spans);
    }
    static ProfileCounter* hap = getProfileCounter("HAPCMP");
    {
      ProfileTimer t(hap);
      sv::checkConsensuses(consensus, spans, others_, param.min_mut_len, tumourId, ctx_->pool);
    }
    static ProfileCounter* final = getProfileCounter("VARFINALFILTERING");
    ProfileTimer t(final);
    std::string data;
    for (const sv::BreakpointRecord& r : sv::breakpointRecords(consensus, param, depth_, fetchBegin))
      data += sv::dataLine(contig, r);
    if (!data.empty()) write(dataFile_, dataShard_, data);
  }

  // Not owned; the algorithm must outlive its engines.
  TNsv* sv_;
  std::unique_ptr<ShardPart> dataShard_, mateShard_;
  FILE* dataFile_ = nullptr;
  FILE* mateFile_ = nullptr;
  // End of the last window scanned in this shard, 0 before the first.
  Locus lastScanEnd_ = 0;
  std::vector<Read*> reads_;
  // pairs_ and others_ hold pointers taken from reads_, so they are good for the current step
  // only.
  std::vector<Pair> pairs_;
  std::vector<uint64_t> depth_;
  sv::ClipMap clips_;
  std::vector<const Read*> others_;
  std::vector<sv::ClipRecord> records_;
};

using TNsvRow = OptionRows<TNsv>;
using SvParam = TNsv::OncoSVAlgoParam;
// Binds each option to the member it fills. Only the command-line constructor goes through this
// table; the other one takes param as given, without these range checks.
const OptionDef TNsv::kOptions[] = {
    TNsvRow::text<&TNsv::normalSample_>("normal_sample"),
    TNsvRow::text<&TNsv::tumourSample_>("tumor_sample"),
    TNsvRow::number<&TNsv::param_, &SvParam::max_locus_gap>("max_locus_gap").atLeast(0).byDefault("0"),
    TNsvRow::number<&TNsv::param_, &SvParam::min_read_support>("min_read_support").atLeast(0).byDefault("3"),
    TNsvRow::number<&TNsv::param_, &SvParam::max_seq_padding>("max_seq_padding").atLeast(0).byDefault("150"),
    TNsvRow::number<&TNsv::param_, &SvParam::min_mut_len>("min_mut_len").atLeast(0).byDefault("10"),
    TNsvRow::number<&TNsv::param_, &SvParam::init_min_read_support>("init_min_read_support").atLeast(0).byDefault("1"),
    TNsvRow::number<&TNsv::param_, &SvParam::min_maq_sv>("min_maq_sv").range(0, 255).byDefault("6"),
    TNsvRow::text<&TNsv::dataPath_>("data_tmp_output").output(),
    TNsvRow::text<&TNsv::bamTmpOutput_>("bam_tmp_output").output(),
    TNsvRow::text<&TNsv::matePath_>("mate_tmp_output").output(),
    TNsvRow::text<&TNsv::param_, &SvParam::read_flag_mask>("read_flag_mask"),
    endOfOptions("{owner}: unknown option "),
};

// Help mode returns with output_ empty, which init takes as the sign to make no sorters.
TNsv::TNsv(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
  OptionTable table(kOptions);
  if (helpMode()) {
    printUsage("Usage for %s:\n  driver -r reference.fasta -i tumor.bam -i normal.bam [driver_options] \\\n"
               "         --algo %s --tumor_sample TUMOR [--normal_sample NORMAL] [algo_options] output\n\n",
               table);
    return;
  }
  commandLine_ = quotedCommandLine(ctx, argc, argv);
  // The option members are filled by parse before takeOutputs runs, so it can see which evidence
  // paths were named.
  takeOutputs(table.parse(name(), argc, argv, this));
  // A sharded run's evidence files are parts: they record where the job ran
  // and the inputs it read, so that a merge knows the parts of one job run
  // from any folder.
  if (ctx && ctx->runMode == kModeShardedTraversal)
    addHeaderMeta(runJobRecordLines(name(), table, algoCommandLine(ctx, argc, argv)));
}

// For callers without a command line. Both masks in param are overwritten before validate applies
// read_flag_mask, and commandLine_ stays empty, so init adds no command-line header. Paths left
// empty are settled in init.
TNsv::TNsv(AlgoContext* ctx, const std::string& name, const OncoSVAlgoParam& param, const std::string& normalSample,
           const std::string& tumourSample, const std::string& output, const std::string& dataPath,
           const std::string& matePath)
    : Algo(ctx, name),
      param_(param),
      tumourSample_(tumourSample),
      normalSample_(normalSample),
      output_(output),
      matePath_(matePath),
      dataPath_(dataPath) {
  param_.read_flag_drop = kDefaultDropMask;
  param_.read_flag_locked = kLockedDropMask;
  validate();
}

TNsv::~TNsv() = default;

void TNsv::takeOutputs(const std::vector<std::string>& outputs) {
  // validate works out the final drop mask from these two, so they are set first.
  param_.read_flag_drop = kDefaultDropMask;
  param_.read_flag_locked = kLockedDropMask;
  if (outputs.empty()) throwInvalid(name() + ": missing output file");
  if (outputs.size() > 1) throwInvalid(name() + ": extra argument after output");
  output_ = outputs[0];
  // The evidence files not named by their options are named after the output.
  std::vector<std::string> named;
  // An output called out gives out.data.vcf.gz, and out.mat.vcf.gz for the mates.
  if (dataPath_.empty()) named.push_back(output_ + ".data.vcf.gz");
  if (matePath_.empty()) named.push_back(output_ + ".mat.vcf.gz");
  refuseDashNamingFiles(output_, named, "sv");
  addModes(runModeBit(kModeShardedTraversal));
  validate();
  // Without a temporary directory the files not named by their options are
  // kept beside the output under those names. Every file kept is put in
  // place with its index when the run succeeds, and an earlier one stays as
  // it was when the run fails or is stopped.
  if (ctx_->tempDir.empty()) {
    // With a temporary directory the paths stay empty here, are not declared as outputs below, and
    // get temporary names in init.
    if (dataPath_.empty()) dataPath_ = output_ + ".data.vcf.gz";
    if (matePath_.empty()) matePath_ = output_ + ".mat.vcf.gz";
  }
  for (const std::string* path : {&dataPath_, &matePath_})
    if (!path->empty()) declareVcfOutput(name(), *path);
}

void TNsv::validate() {
  param_.read_flag_drop =
      parseReadFlagMask(param_.read_flag_drop, param_.read_flag_mask.c_str(), param_.read_flag_locked);
  // Tested before the single cases so that a run lacking both inputs is told so in one message.
  if (!ctx_->reference && !ctx_->reads) throwMissing("both", name());
  if (!ctx_->reference) throwMissing("reference", name());
  if (!ctx_->reads) throwMissing("bam", name());
  // Finds the two sample ids by name. Read groups may share a sample id, but two ids with one name
  // are refused, and so is a sample that is neither of the two. Groups with ids 0, 0, 1 named T,
  // T, N give tumour 0 and normal 1.
  for (const ReadGroupInfo& rg : ctx_->reads->header().readGroups) {
    int k = rg.sampleId;
    if (k == tumourId_ || k == normalId_) continue;
    std::string s = rg.sample ? rg.sample : "";
    if (s == tumourSample_) {
      if (tumourId_ >= 0) throwInvalid(name() + ": multiple tumor sample id");
      tumourId_ = k;
    } else if (s != normalSample_) {
      throwInvalid(name() + ": unmatched sample name");
    } else {
      if (normalId_ >= 0) throwInvalid(name() + ": multiple normal sample id");
      normalId_ = k;
    }
  }
  if (tumourId_ < 0) throwInvalid(name() + ": tumor sample id not initialized");
  // A normal sample that was named has to occur in the input.
  if (!normalSample_.empty() && normalId_ < 0) throwInvalid(name() + ": normal sample id not initialized");
  addModes(runModeBit(kModeShardedTraversal));
}

// Counts with the same kGroupCount that init passes to the sorters; the two have to change
// together.
size_t TNsv::openFilesAtOnce(const AlgoContext& ctx, const OptionTable&) {
  // The evidence and mate files are sorted side by side.
  return 2 * VcfSorter::openFilesAtOnce(VcfSorter::kGroupCount, ctx.threadCount);
}

std::string TNsv::evidenceTemporary(const std::string& name) const {
  // Without a temporary directory, name is a file of the caller's.
  if (ctx_->tempDir.empty()) return name;
  const std::string path = Algo::tempfile(ctx_->tempDir, name, 7);
  // The sorter writes the file's index beside it: it goes with the file.
  addVcfIndexTemporaries(name_, path);
  return path;
}

// Makes the sorters that merge fills, so it has to run before the first merge: mergeFile passes
// over a part that has no sorter.
void TNsv::init() {
  Algo::init();
  if (output_.empty()) return;
  const std::vector<Contig>* contigs = &ctx_->reads->header().contigs;
  if (dataPath_.empty()) dataPath_ = evidenceTemporary(output_ + ".data.vcf.gz");
  dataSorter_.reset(new VcfSorter(name(), contigs, dataPath_, 1000000, VcfSorter::kGroupCount));
  dataSorter_->setPool(ctx_->pool);
  dataSorter_->setTempDir(ctx_->tempDir);
  dataSorter_->setSpanRule(SpanRule::kVcf);
  if (matePath_.empty()) matePath_ = evidenceTemporary(output_ + ".mat.vcf.gz");
  mateSorter_.reset(new VcfSorter(name(), contigs, matePath_, 1000000, VcfSorter::kGroupCount));
  mateSorter_->setPool(ctx_->pool);
  mateSorter_->setTempDir(ctx_->tempDir);
  mateSorter_->setSpanRule(SpanRule::kVcf);
  // Both files get the same header lines except for the evidence kind, which tells them apart.
  for (const auto& [sorter, kind] : {std::make_pair(dataSorter_.get(), EvidenceKind::kData),
                                     std::make_pair(mateSorter_.get(), EvidenceKind::kMate)}) {
    sorter->addMeta(kEvidenceKindKey, evidenceKindName(kind));
    // A sharded run's files are parts: a merge checks their counts.
    sorter->setCountLines(ctx_->runMode == kModeShardedTraversal);
    if (!commandLine_.empty())
      sorter->addMeta("KelmaronCommandLine." + name(), commandLineHeaderValue(name(), commandLine_));
    for (const auto& [key, value] : meta_) sorter->addMeta(key, value);
  }
}

// Feeds one part's lines to a sorter. The stream is closed whether or not add throws, but the part
// is removed only after add has succeeded.
void TNsv::mergeFile(ShardPart* part, VcfSorter* sorter) {
  if (!part || !sorter) return;
  FILE* in = part->readStream(name());
  try {
    sorter->add(in);
  } catch (...) {
    fclose(in);
    throw;
  }
  fclose(in);
  part->remove();
}

void TNsv::merge(const Shard&, std::unique_ptr<Algo::Result> result) {
  // A result of another type, or none at all, is passed over.
  auto* r = dynamic_cast<Result*>(result.get());
  if (!r) return;
  mergeFile(r->data.get(), dataSorter_.get());
  mergeFile(r->mate.get(), mateSorter_.get());
}

void TNsv::finish() {
  // The reset makes a second call do nothing; in help mode there are no sorters to finish.
  for (auto* s : {&dataSorter_, &mateSorter_}) {
    if (*s) {
      (*s)->finish();
      s->reset();
    }
  }
}

// Each engine has its own parts, streams and work vectors and only reads from the TNsv object it
// is given.
std::unique_ptr<Algo::Engine> TNsv::createEngine(AlgoContext* ctx, int) {
  return std::unique_ptr<Algo::Engine>(new Engine(ctx, this));
}

namespace {
TemplateAlgoBuilder<TNsv> registerTNsv("TNsv", "_hidden");
}  // namespace
