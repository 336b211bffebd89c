#include "algo/onco/Ondrisk.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <tuple>

#include "algo/AlgoBuilder.h"
#include "algo/jobparts/MergeParts.h"
#include "algo/VariantOutput.h"
#include "algo/onco/PairedEngine.h"
#include "algo/onco/SolverInputs.h"
#include "algo/onco/TNhaplotyperNovo.h"
#include "algo/onco/SvMerge.h"
#include "algo/sv/EvidenceParts.h"
#include "algo/sv/SvDetector.h"
#include "algo/sv/SvMapper.h"
#include "algo/sv/TNsv.h"
#include "base/ErrorFormat.h"
#include "base/JobLog.h"
#include "base/OptionTable.h"
#include "base/OutputFiles.h"
#include "base/Profile.h"
#include "readdata/io/IOHandle.h"
#include "readdata/reference/FAHandle.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"
#include "readdata/vcf/VcfSorter.h"

namespace {

const char kUsage[] =
    "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
    "         --algo %s [algo_options] output.vcf[.gz]\n\n";

// What the evidence collector's output base adds to the output's name.
const char kSvBase[] = "_sv.data";

// Joins sorted evidence files of sharded runs (the same for data and mate
// files) in the contig order of their header's first assembly group, once
// they are known to be the parts of one job of the collector, of the kind
// asked for, each once. The output's header records the shards it joins and
// the lines it holds.
void mergeEvidenceFiles(const std::string& name, EvidenceKind kind, const std::vector<std::string>& partials,
                        const std::string& output) {
  static const OptionTable collector(TNsv::kOptions);
  int64_t lines = 0;
  const std::string joined =
      checkEvidenceParts(name, kind, {{name, &ondriskOptionTable()}, {"TNsv", &collector}}, partials, &lines);
  const char* first = partials[0].c_str();
  std::unique_ptr<IOHandle> in = openBgzfOrPlain(first, "r");
  if (!in) throw std::runtime_error(formatError("Failed to open file %s: %s", first, std::strerror(errno)));
  VCFHeader header;
  header.read(in.get());
  if (in->error()) throw std::runtime_error(formatError("Failed to read file %s: %s", first, in->strerror()));
  in->close();
  const std::map<std::string, std::vector<Contig>> groups = header.contigMap();
  fprintf(stderr, "hdr contig set size %d\n", int(groups.size()));
  const std::vector<Contig> contigs = groups.empty() ? std::vector<Contig>() : groups.begin()->second;
  header.removeMeta(kJoinedShardsKey);
  header.removeMeta(kJoinedRecordsKey);
  header.removeMeta(kPartRecordsKey);
  header.addMeta(kJoinedShardsKey, joined);
  // Every line is written: they all lie on the header's contigs.
  header.addMeta(kJoinedRecordsKey, std::to_string(lines));
  // The collector's own files are indexed by the span of a VCF record.
  mergeSortedVcfFiles(name, contigs, partials, output, &header, SpanRule::kVcf);
}

// The output would be truncated before what is read from, or kept in, path
// is used: refuses a path that is the output or one of its indexes.
void refuseOutput(const std::string& name, const char* what, const std::string& path, const std::string& output) {
  for (const char* suffix : {"", ".tbi", ".idx"}) {
    const std::string o = output + suffix;
    if (OutputFiles::sameFile(path, o))
      throw std::invalid_argument(name + ": " + what + " " + path + " is the same file as the output " + o);
  }
}

}  // namespace

Ondrisk::Ondrisk(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
  const std::string commandLine = quotedCommandLine(ctx, argc, argv);
  if (helpMode()) {
    printUsage(kUsage, ondriskOptionTable());
    return;
  }
  settings_ = parseOndriskOptions(name_, argc, argv, getenv("syndbgmode"));
  settings_.files.command_line = commandLine;
  if (!settings_.sv_map_cmd.empty()) sv::SplitCommandWords(settings_.sv_map_cmd, name_);
  if (!settings_.files.dbsnp.empty()) checkKnownSites(settings_.files.dbsnp.c_str());

  const std::vector<std::string>& args = settings_.positional;
  if (args.empty()) throw std::invalid_argument(name_ + ": missing output file");
  if (args.size() > 1 && settings_.merge_mode == 0) throw std::invalid_argument(name_ + ": extra argument after output");
  output_ = args[0];
  if (settings_.merge_mode != 0) {
    mergePartials();
    return;
  }
  setRunMode();
  svBase_ = output_ + kSvBase;
  if (settings_.files.pre_output.empty()) settings_.files.temp_name = output_ + "_pre.vcf.gz";
  // The files a solver run may take record what the job read, where.
  if (!settings_.sv_solver && !settings_.sv_disabled)
    settings_.files.job_record = solverJobRecord(name_, ondriskOptionTable(), commandLine);
  if (!settings_.sv_solver) buildComponents();
  addModes(runModeBit(kModeShardedTraversal));
}

Ondrisk::~Ondrisk() = default;

void Ondrisk::mergePartials() {
  if (!ctx_ || ctx_->runMode != kModeNonTraversal)
    throw std::invalid_argument(name_ + ": --merge must not have input reference or bam files");
  const std::vector<std::string> partials(settings_.positional.begin() + 1, settings_.positional.end());
  if (partials.empty()) throw std::invalid_argument(name_ + ": no partial files for merge");
  OutputFiles& files = OutputFiles::run();
  for (const std::string& p : partials) {
    refuseOutput(name_, "partial file", p, output_);
    files.addInput(p);
  }
  declareVcfOutput(name_, output_);
  if (settings_.merge_mode == 1) {
    VCFHeader header;
    // The solver takes only a file that holds the whole job.
    mergeVariantPartials(name_, ondriskOptionTable(), output_, partials, SplitGroups(), header, true);
  } else {
    mergeEvidenceFiles(name_, settings_.merge_mode == 2 ? EvidenceKind::kData : EvidenceKind::kMate, partials,
                       output_);
  }
}

void Ondrisk::setRunMode() {
  OndriskSettings& s = settings_;
  OutputFiles& files = OutputFiles::run();
  std::string& pre = s.files.pre_output;
  const bool sharded = ctx_ && ctx_->runMode == kModeShardedTraversal;
  if (s.sv_solver) {
    if (sharded) throw std::invalid_argument(name_ + ": --sv_solver and sharded mode are exclusive");
    if (pre.empty() || s.sv_data_tmp_output.empty() || s.sv_mate_tmp_output.empty())
      throw std::invalid_argument(name_ + ": --sv_solver requires options " +
                                  "--pre_output --sv_data_tmp_output --sv_mate_tmp_output");
    // The solver reads what the sharded runs and merges wrote, and the
    // structural-variant stage needs the reads and the reference.
    if (!ctx_ || !ctx_->reference || !ctx_->reads)
      throw std::invalid_argument(name_ + ": --sv_solver requires reference and bam input");
    smallVcf_ = pre;
    svData_ = s.sv_data_tmp_output;
    svMate_ = s.sv_mate_tmp_output;
    refuseOutput(name_, "--pre_output", pre, output_);
    refuseOutput(name_, "--sv_data_tmp_output", svData_, output_);
    refuseOutput(name_, "--sv_mate_tmp_output", svMate_, output_);
    for (const std::string* in : {&pre, &svData_, &svMate_}) files.addInput(*in);
    checkSolverInputs(name_, ondriskOptionTable(), s.files.command_line, pre, svData_, svMate_);
    declareVcfOutput(name_, output_);
    return;
  }
  if (sharded) {
    if (!pre.empty()) throw std::invalid_argument(name_ + ": sharded mode doesn't need --pre_output\n");
    if (!s.sv_disabled && (s.sv_data_tmp_output.empty() || s.sv_mate_tmp_output.empty()))
      throw std::invalid_argument(name_ +
                                  ": sharded mode requires options --sv_data_tmp_output --sv_mate_tmp_output\n");
    pre = output_;
    smallVcf_ = output_;
    svData_ = s.sv_data_tmp_output;
    svMate_ = s.sv_mate_tmp_output;
    if (!s.sv_disabled) {
      refuseOutput(name_, "--sv_data_tmp_output", svData_, output_);
      refuseOutput(name_, "--sv_mate_tmp_output", svMate_, output_);
      refuseOutput(name_, "--sv_mate_tmp_output", svMate_, svData_);
    }
    declareVcfOutput(name_, output_);
    if (!s.sv_disabled) {
      declareVcfOutput(name_, svData_);
      declareVcfOutput(name_, svMate_);
    }
    return;
  }
  if (s.sv_disabled) {
    pre = output_;
    smallVcf_ = output_;
  } else if (!pre.empty()) {
    // Kept at the end, like the output: the two may not be one file.
    refuseOutput(name_, "--pre_output", pre, output_);
    declareVcfOutput(name_, pre);
  }
  declareVcfOutput(name_, output_);
}

void Ondrisk::buildComponents() {
  const bool temporaries = ctx_ && ctx_->runMode == kModeTraversal && !settings_.sv_disabled;
  if (temporaries) {
    // Evidence files the options name are kept, like pre_output.
    for (auto [option, path, text] : {std::make_tuple(&settings_.sv_data_tmp_output, &svData_, "--sv_data_tmp_output"),
                                      std::make_tuple(&settings_.sv_mate_tmp_output, &svMate_, "--sv_mate_tmp_output")}) {
      if (option->empty()) continue;
      refuseOutput(name_, text, *option, output_);
      *path = *option;
      declareVcfOutput(name_, *path);
    }
  }
  if (temporaries && ctx_->tempDir.empty()) {
    // Without a temporary directory the components would write under fixed
    // names beside the output; they get unique ones made here instead.
    if (settings_.files.pre_output.empty()) settings_.files.temp_name = makeTemporary(output_, "_pre.vcf.gz", 7);
    const std::string sv = kSvBase;
    if (settings_.sv_data_tmp_output.empty()) svData_ = makeTemporary(output_, sv + ".data.vcf.gz", 7);
    if (settings_.sv_mate_tmp_output.empty()) svMate_ = makeTemporary(output_, sv + ".mat.vcf.gz", 7);
  }
  small_.reset(new TNhaplotyperNovo(ctx_, "Ondrisk", settings_.param, settings_.files));
  if (!settings_.sv_disabled)
    sv_.reset(new TNsv(ctx_, "Ondrisk", settings_.sv, settings_.files.normal_sample, settings_.files.tumor_sample,
                       svBase_, svData_, svMate_));
  if (sv_) {
    sv_->setCommandLine(settings_.files.command_line);
    sv_->addHeaderMeta(settings_.files.job_record);
  }
}

void Ondrisk::init() {
  if (!ctx_ || ctx_->runMode == kModeHelp || ctx_->runMode == kModeNonTraversal) return;
  if (small_) small_->init();
  if (sv_) sv_->init();
  if (ctx_->runMode != kModeTraversal || settings_.sv_disabled || settings_.sv_solver || ctx_->tempDir.empty())
    return;
  // The components made their files in the temporary directory, which
  // exists from init on; those the options did not name are the run's.
  if (small_ && settings_.files.pre_output.empty()) addTemporary(small_->outputPath());
  if (sv_ && settings_.sv_data_tmp_output.empty()) addTemporary(sv_->dataPath());
  if (sv_ && settings_.sv_mate_tmp_output.empty()) addTemporary(sv_->matePath());
}

void Ondrisk::finish() {
  if (!ctx_ || ctx_->runMode == kModeHelp || ctx_->runMode == kModeNonTraversal) return;
  bool callSvs = false;
  int tumourId = -1;
  TNsv::OncoSVAlgoParam evidence;
  if (sv_) {
    evidence = sv_->param();
    tumourId = sv_->tumourSampleId();
    sv_->finish();
    svData_ = sv_->dataPath();
    svMate_ = sv_->matePath();
    sv_.reset();
    callSvs = true;
  } else if (settings_.sv_solver) {
    // Only the collector's checked parameters and the tumour's index are
    // needed. It is not initialised: its sorters would be opened on the
    // given evidence files, and releasing them rewrites those files.
    TNsv solver(ctx_, "Ondrisk", settings_.sv, settings_.files.normal_sample, settings_.files.tumor_sample, svBase_,
                settings_.sv_data_tmp_output, settings_.sv_mate_tmp_output);
    evidence = solver.param();
    tumourId = solver.tumourSampleId();
    callSvs = true;
  }
  if (small_) {
    small_->finish();
    smallVcf_ = small_->outputPath();
    small_.reset();
  }
  if (ctx_->runMode == kModeShardedTraversal) return;
  if (!callSvs || settings_.sv_disabled) return;
  {
    static ProfileCounter* counter = getProfileCounter("sv_detect");
    ProfileTimer timer(counter);
    callStructuralVariants(tumourId, evidence);
  }
  static ProfileCounter* counter = getProfileCounter("sv_output");
  ProfileTimer timer(counter);
  writeOutput();
}

std::string Ondrisk::makeTemporary(const std::string& after, const std::string& suffix, int suffixLength) {
  // Without a temporary directory, under a unique name (a fixed one could be
  // a file of the user's) that tells a later run what a killed one left.
  const std::string path = ctx_->tempDir.empty() ? Algo::tempfileNamedAfter(after, suffix, suffixLength)
                                                 : Algo::tempfile(ctx_->tempDir, after + suffix, suffixLength);
  addTemporary(path);
  return path;
}

void Ondrisk::addTemporary(const std::string& path) {
  OutputFiles& files = OutputFiles::run();
  for (const char* suffix : {"", ".tbi", ".idx"}) {
    temporaries_.push_back(path + suffix);
    files.addTemporaryOrFail(name_, path + suffix);
  }
}

void Ondrisk::callStructuralVariants(int tumourId, const TNsv::OncoSVAlgoParam& evidence) {
  std::vector<std::string> pileups;
  if (settings_.output_sv_pileup) pileups = {"sv_normal_pileup", "sv_tumor_pileup"};
  svVcf_ = makeTemporary(output_, "_sv.vcf.gz", 7);
  // The detector removes it, with the mapper's files made from it.
  const std::string mapBase = makeTemporary(svVcf_, "_map_tmp", 0);
  std::vector<Contig> contigs;
  std::map<std::string, int32_t> positions;
  if (ctx_->reference) ctx_->reference->getContigs(&contigs, &positions);
  const OndriskSettings& s = settings_;
  DetectStructuralVariants(name_, ctx_->pool, svData_, svMate_, svVcf_, s.sv,
                           {s.files.normal_sample, s.files.tumor_sample},
                           s.sv_map_cmd.empty() ? nullptr : s.sv_map_cmd.c_str(), ctx_->reference->path(), mapBase,
                           pileups, contigs, s.sv_debug, ctx_->reference, ctx_->reads, tumourId, evidence,
                           ctx_->tempDir);
}

void Ondrisk::writeOutput() {
  std::vector<Contig> contigs;
  std::map<std::string, int32_t> positions;
  ctx_->reference->getContigs(&contigs, &positions);
  ondrisk::writeMergedOutput(name_, smallVcf_, svVcf_, output_, contigs, settings_.sv_mask_ext,
                             settings_.sv_solver ? "--pre_output file" : nullptr);
  OutputFiles& files = OutputFiles::run();
  if (settings_.keep_tmp_output) {
    for (const std::string& t : temporaries_) files.keepTemporary(t);
    return;
  }
  // Files the options named are the user's, never removed.
  if (settings_.files.pre_output.empty() && !smallVcf_.empty()) ondrisk::removeWithIndexes(smallVcf_);
  ondrisk::removeWithIndexes(svVcf_);
  if (settings_.sv_data_tmp_output.empty() && !svData_.empty()) ondrisk::removeWithIndexes(svData_);
  if (settings_.sv_mate_tmp_output.empty() && !svMate_.empty()) ondrisk::removeWithIndexes(svMate_);
}

std::unique_ptr<Algo::Engine> Ondrisk::createEngine(AlgoContext* ctx, int index) {
  std::unique_ptr<Algo::Engine> small, sv;
  if (!settings_.sv_solver) {
    if (small_ && !settings_.snv_disabled) small = small_->createEngine(ctx, index);
    if (sv_) sv = sv_->createEngine(ctx, index);
  }
  return std::unique_ptr<Algo::Engine>(
      new PairedEngine(ctx, this, std::move(small), std::move(sv), settings_.sv_solver));
}

void Ondrisk::merge(const Shard& shard, std::unique_ptr<Algo::Result> result) {
  if (settings_.sv_solver) return;
  mergePaired(shard, std::move(result), small_.get(), sv_.get());
}

void Ondrisk::report(JobLog& log) {
  log["output file size"].push_back(std::to_string(static_cast<long>(getFileSize(output_.c_str()))));
}

namespace {
TemplateAlgoBuilder<Ondrisk> registerOndrisk("Ondrisk", "Ondrisk");
}  // namespace
