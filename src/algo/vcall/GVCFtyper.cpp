#include "algo/vcall/GVCFtyper.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoTasks.h"
#include "algo/jobparts/MergeParts.h"
#include "algo/annotator/AnnotationTables.h"
#include "algo/vcall/GVCFtyperEngine.h"
#include "base/ErrorFormat.h"
#include "base/InputError.h"
#include "base/JobLog.h"
#include "base/OpenFileLimit.h"
#include "base/OptionTable.h"
#include "base/OutputFiles.h"
#include "base/ResourceFailure.h"
#include "base/coop.h"
#include "readdata/io/IOHandle.h"
#include "readdata/reference/FAHandle.h"
#include "readdata/vcf/GvcfHeaderLines.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VcfFixCommands.h"
#include "readdata/vcf/VcfRecordCheck.h"

namespace {

const char kUsage[] =
    "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
    "         --algo %s -v input.g.vcf[.gz] [algo_options] output.vcf[.gz]\n"
    "Or,\n"
    "  driver -r reference.fasta [driver_options] \\\n"
    "         --algo %s [algo_options] output.vcf[.gz] input.g.vcf[.gz] ...\n\n";

// The ploidy of each sample column of a record whose FORMAT has GT: the
// number of alleles of its genotype, phased or not. Columns missing from the
// line are left alone.
void readPloidies(const VCFCache::Event& record, const std::vector<int32_t>& map, std::vector<int32_t>& ploidies) {
  // The position of GT among the FORMAT keys.
  const char* format = record.format();
  int gt = -1;
  for (int k = 0;; ++k) {
    const size_t n = std::strcspn(format, ":");
    if (n == 2 && std::strncmp(format, "GT", 2) == 0) {
      gt = k;
      break;
    }
    if (format[n] != ':') break;
    format += n + 1;
  }
  if (gt < 0) return;
  const char* column = record.samples();
  for (size_t s = 0; s < map.size() && *column; ++s) {
    const char* columnEnd = column + std::strcspn(column, "\t");
    const char* field = column;
    for (int k = 0; k < gt && field < columnEnd; ++k) {
      const char* colon = static_cast<const char*>(std::memchr(field, ':', size_t(columnEnd - field)));
      field = colon ? colon + 1 : columnEnd;
    }
    if (field < columnEnd && map[s] >= 0) {
      int32_t count = 1;
      for (const char* p = field; p < columnEnd && *p != ':'; ++p)
        if (*p == '/' || *p == '|') ++count;
      ploidies[size_t(map[s])] = count;
    }
    if (*columnEnd != '\t') break;
    column = columnEnd + 1;
  }
}

// The keys a gVCF's records carry by the meaning the variant callers give
// them: the rows of the annotation tables and the standard FORMAT keys. An
// input whose header lacks the line of such a key is read by the key's
// definition here, with a warning at the first record that carries it
// (UndefinedKeys), wherever that record stands in the file.
//
// The joint output's annotations are chosen from the inputs' headers before
// any record is read (an input's RAW_MQ makes MQ, its MIN_DP makes QD, its
// MLEAC is made anew). The keys that the callers write in a gVCF by default
// count as defined by every input that lacks them, so that they make their
// annotations however late they first appear; a gVCF the callers wrote
// defines them all, and its output stays as it was. Any other key of the
// tables would choose annotations that no gVCF lacking it should get: a
// record that carries it undefined is refused, naming the line to add.
const char* const kGvcfInfoKeys[] = {"DP",        "RAW_MQ",          "MLEAC",          "MLEAF",
                                     "MQRankSum", "BaseQRankSum",    "ReadPosRankSum", "ClippingRankSum",
                                     "ExcessHet", "InbreedingCoeff"};
const char* const kGvcfFormatKeys[] = {"GT", "AD", "DP", "GQ", "PL", "MIN_DP", "SB", "PGT", "PID"};

std::shared_ptr<const std::vector<UndefinedKeys::Meaning>> gvcfKeyMeanings() {
  static const std::shared_ptr<const std::vector<UndefinedKeys::Meaning>> meanings = [] {
    auto byDefault = [](bool info, const std::string& id) {
      if (info) return std::find(std::begin(kGvcfInfoKeys), std::end(kGvcfInfoKeys), id) != std::end(kGvcfInfoKeys);
      return std::find(std::begin(kGvcfFormatKeys), std::end(kGvcfFormatKeys), id) != std::end(kGvcfFormatKeys);
    };
    auto m = std::make_shared<std::vector<UndefinedKeys::Meaning>>();
    VCFHeader standard;
    for (const char* id : {"GT", "AD", "DP", "GQ", "PL"}) {
      standard.addStandardFormat(id);
      const char *number, *type, *description;
      if (standard.getFormat(id, number, type, description))
        m->push_back({false, id, number, type, description, false});
    }
    for (const AnnotationFieldDef* const* table = kGeneralAnnotationTables; *table; ++table)
      for (const AnnotationFieldDef* row = *table; row->id; ++row) {
        const bool info = row->kind == kInfoField;
        m->push_back({info, row->id, row->number, row->type, row->description, !byDefault(info, row->id)});
      }
    return m;
  }();
  return meanings;
}

// Why the input at path, of header and first record first (null: none), is
// not a gVCF; empty when it is one. Names the header lines it lacks, and
// whether its records are a gVCF's (then the lines are all it needs) or not.
std::string whyNotGvcf(const std::string& path, const VCFHeader& header, const VCFCache::Event* first) {
  std::vector<std::string> lacks;
  unsigned cursor = 0;
  if (!header.findDefinition("ALT", "NON_REF", cursor))
    lacks.push_back(std::string("##ALT=<ID=NON_REF,Description=") + kNonRefDescription + ">");
  cursor = 0;
  if (!header.findDefinition("INFO", "END", cursor))
    lacks.push_back(std::string("##INFO=<ID=END,Number=1,Type=Integer,Description=") + kEndDescription + ">");
  if (std::none_of(header.metaLines().begin(), header.metaLines().end(), isGvcfBlockLine))
    lacks.push_back(std::string("the ##") + kGvcfBlockKey + " lines of the GQ bands of its blocks (such as ##" +
                    kGvcfBlockKey + "0-1=minGQ=0(inclusive),maxGQ=1(exclusive))");
  if (lacks.empty()) return "";
  std::string why = "Input file " + path + " is not a gvcf file: its header lacks ";
  for (size_t i = 0; i < lacks.size(); ++i)
    why += (i == 0 ? "" : i + 1 == lacks.size() ? " and " : ", ") + lacks[i];
  const std::string gvcfOfCaller = "give the gVCF of one sample that Haplotyper writes with --emit_mode gvcf";
  if (!first) return why + ", and it holds no records: " + gvcfOfCaller;
  const std::string alt = first->alt(), at = printableText(first->contig()) + ":" + std::to_string(first->start + 1);
  if (alt.find("<NON_REF>") != std::string::npos)
    return why + "; its records are a gVCF's (the first, at " + at + ", has the <NON_REF> allele" +
           (first->end != first->start + strlen(first->ref()) ? " and an END" : "") +
           "): add what it lacks to its header";
  return why + "; its first record, at " + at + ", has ALT " + printableText(alt) +
         ", without the <NON_REF> allele that every record of a gVCF carries: " + gvcfOfCaller;
}

// The refusal, led by lead, of a gVCF whose contigs are not the reference's
// (contigRefusal, the first contig that differs), with what to do where it
// was made against another reference: run with the reference its sample was
// called with, which its ##reference line names where the caller wrote one,
// or call it again.
std::string otherReferenceRefusal(const std::string& lead, const std::string& path, const VCFHeader& header,
                                  const ContigMismatch& mismatch, const GvcfReference& reference) {
  unsigned cursor = 0;
  const char* line = header.getMeta("reference", cursor);
  std::string madeWith = line ? line : "";
  if (madeWith.rfind("file://", 0) == 0) madeWith.erase(0, 7);
  // A header that names this very reference tells nothing more.
  if (madeWith == reference.path) madeWith.clear();
  return contigRefusal(lead, mismatch, path, reference.path, reference.index, "the gVCF",
                       "give with -r the reference its sample was called with" +
                           (madeWith.empty() ? "" : " (its header names " + printableText(madeWith) + ")") +
                           ", or call the sample again against " + reference.path);
}

// The contigs of header's lines that the reference lacks, as a mismatch of
// that kind (the first of them, and how many). The check of an input's
// contigs reads the lines of one assembly (the group that shares most names
// with its index); a line of another, or of none, names a contig as well,
// which the output's header, the reference's contigs, cannot take.
ContigMismatch contigsNotInReference(const VCFHeader& header, const GvcfReference& reference) {
  ContigMismatch mismatch;
  for (const auto& group : header.contigMap())
    for (const Contig& c : group.second) {
      if (reference.positions.count(c.name)) continue;
      if (mismatch.notInReference++ > 0) continue;
      mismatch.kind = ContigMismatch::kNotInReference;
      mismatch.name = printableText(c.name);
    }
  return mismatch;
}

}  // namespace

// In usage order; rows without help text are accepted but not listed.
using Row = OptionRows<GVCFtyper>;
using P = GVCFtyper::Param;
const OptionDef GVCFtyper::kOptions[] = {
    Row::call<&GVCFtyper::addAnnotationItems>("annotation", 1, "Annotations to include, or exclude using '!' prefix"),
    Row::text<&GVCFtyper::dbsnpPath_>("dbsnp", "dbSNP file").letter('d').input(),
    Row::text<&GVCFtyper::inputs_>("vcf", "Input gVCF file").letter('v').inputs(),
    // Phred-scaled confidences.
    Row::number<&GVCFtyper::callConf_>("call_conf", "Call confidence level (default: 30)").atLeast(0.0).byDefault("30"),
    Row::number<&GVCFtyper::emitConf_>("emit_conf", "Emit confidence level (default: 30)").atLeast(0.0).byDefault("30"),
    Row::choice<&GVCFtyper::emitMode_>("emit_mode", kEmitModesNoGvcf,
                                       "Emit mode: variant, confident or all (default: variant)")
        .ignoreCase()
        .message("{owner}: unknown emit mode {value}"),
    // The heterozygosities are prior probabilities of a variant allele.
    Row::number<&GVCFtyper::indelHeterozygosity_>("indel_heterozygosity").range(0.0, 1.0),
    Row::number<&GVCFtyper::param_, &P::max_alt_alleles>("max_alt_alleles",
                                                         "Maximum number of alternate alleles (default: 100)")
        .atLeast(0)
        .byDefault("100")
        .message("{owner}: invalid max_alt_alleles {value}"),
    Row::flag<&GVCFtyper::merge_>("merge").files(),
    Row::number<&GVCFtyper::snpHeterozygosity_>("snp_heterozygosity").range(0.0, 1.0),
    Row::call<&GVCFtyper::loadSplitConfigOption>("split_by_sample", 1).input(),
    Row::flag<&GVCFtyper::param_, &P::uniquify_samples>("uniquify_samples"),
    endOfOptions(),
};

void prepareGVCFInput(const std::vector<std::string>& inputs, size_t begin, size_t end,
                      const GenomeIndex::Param& indexParam, std::vector<std::unique_ptr<VCFCache>>& caches,
                      VCFHeader& header, std::vector<std::vector<int32_t>>& sampleMaps,
                      std::vector<int32_t>& ploidies, const GvcfReference& reference) {
  end = std::min(end, inputs.size());
  std::vector<char> buffer;
  for (size_t i = begin; i < end; ++i) {
    const std::string& path = inputs[i];
    auto undefined = std::make_shared<UndefinedKeys>("GVCFtyper", path, gvcfKeyMeanings());
    caches[i].reset(new VCFCache(path.c_str(), indexParam, VCFCache::kVcfRecords, undefined));
    VCFCache& cache = *caches[i];
    VCFHeader own;
    // The first record is checked once the file is known to be a gVCF: the
    // check would warn first of the keys of a file that is then refused.
    const VCFCache::Event* first = cache.readFirstRecord(own, buffer, false);
    ContigMismatch mismatch;
    if (!cache.compareContigs(own, reference.contigs, reference.positions, true, &mismatch))
      throw std::invalid_argument(otherReferenceRefusal(
          "contigs in vcf " + path + " are not compatible with the reference", path, own, mismatch, reference));
    const std::string why = whyNotGvcf(path, own, first);
    if (!why.empty()) throw std::invalid_argument(why);
    if (first) cache.checkRecord(*first);
    for (const UndefinedKeys::Meaning& m : undefined->meanings()) {
      unsigned cursor = 0;
      if (m.refused || own.findDefinition(m.info ? "INFO" : "FORMAT", m.id.c_str(), cursor)) continue;
      if (m.info)
        own.addInfo(m.id, m.number, m.type, m.description);
      else
        own.addFormat(m.id, m.number, m.type, m.description);
    }
    std::vector<int32_t>& map = sampleMaps[i];
    map.clear();
    if (!header.merge(own, map))
      throw std::invalid_argument(otherReferenceRefusal("Incompatible input file " + path, path, own,
                                                        contigsNotInReference(own, reference), reference));
    if (map.empty()) continue;
    const int32_t top = *std::max_element(map.begin(), map.end());
    if (top >= 0 && ploidies.size() < size_t(top) + 1) ploidies.resize(size_t(top) + 1, 2);
    if (first) readPloidies(*first, map, ploidies);
  }
}

GVCFtyper::GVCFtyper(AlgoContext* ctx, int argc, char** argv) : VariantCallAlgo(ctx, argv[0]) {
  setCommandLine(argc, argv);
  if (helpMode()) {
    OptionTable table(kOptions);
    printUsage(kUsage, table);
    return;
  }
  OptionTable table(kOptions);
  table.parse(name_, argc, argv, this);
  const bool merge = merge_;
  const int rest = argc - optind;
  char** args = argv + optind;
  if (rest < 1) throw std::invalid_argument(name_ + ": missing output file");
  if (merge) {
    setOutputArguments(rest, args, true, table);
    return;
  }
  outputPath_ = args[0];
  // The inputs of -v were registered as they were parsed; those after the
  // output and those read from standard input are registered below.
  size_t unregistered = inputs_.size();
  for (int i = 1; i < rest; ++i) inputs_.push_back(args[i]);
  if (!inputs_.empty() && inputs_.back() == "-") {
    // Paths from standard input, one per line; blank lines are no paths.
    inputs_.pop_back();
    unregistered = std::min(unregistered, inputs_.size());
    std::string line;
    while (std::getline(std::cin, line)) {
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
      if (!line.empty()) inputs_.push_back(line);
    }
  }
  if (inputs_.empty()) throw std::invalid_argument(name_ + ": missing input vcf files");
  std::vector<std::string> sorted = inputs_;
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 1; i < sorted.size(); ++i)
    if (sorted[i] == sorted[i - 1] && (i < 2 || sorted[i - 2] != sorted[i]))
      fprintf(stderr, "Warning: %s: input file %s specified more than once\n", name_.c_str(), sorted[i].c_str());
  if (!ctx || !ctx->reference) throw std::invalid_argument(formatError("%s: Missing reference", name_.c_str()));
  // The output goes under a temporary name until the run succeeds, as every
  // caller's does: a run that fails on an input leaves an earlier output and
  // its index as they were. None of the inputs may be the output.
  for (size_t i = unregistered; i < inputs_.size(); ++i) OutputFiles::run().addInput(inputs_[i]);
  declareOutputs();
  recordJob(table);
}

GVCFtyper::~GVCFtyper() = default;

void GVCFtyper::loadSplitConfigOption(const char* path) { loadSplitConfig(path); }

void GVCFtyper::init() {
  if (ctx_->runMode != kModeNonTraversal && ctx_->runMode != kModeHelp) mergeVCFHeaders();
  VariantCallAlgo::init();
}

void GVCFtyper::mergeVCFHeaders() {
  GvcfReference reference;
  reference.path = ctx_->reference->path();
  reference.index = ctx_->reference->index().path();
  ctx_->reference->getContigs(&reference.contigs, &reference.positions);
  const size_t n = inputs_.size();
  sampleMaps_.assign(n, {});
  inputCaches_.clear();
  inputCaches_.resize(n);
  GenomeIndex::Param indexParam;
  indexParam.coarse = true;
  indexParam.onDemand = n > kManyInputs;
  const bool verbose = n > kManyInputs;
  // Every input stays open for the run, with its index when that is read on
  // demand. No fewer inputs give the same calls: a run past the limit on
  // open files is told the limit it needs.
  expectOpenFiles(n, indexParam.onDemand ? 2 : 1, "");

  auto failed = [&](const std::exception& e) {
    if (isResourceFailure(e)) throw;
    fprintf(stderr, "%s: %s\n", name_.c_str(), e.what());
    return InputError(name_ + ": Failed to open some input vcf files");
  };
  thread_coop* pool = ctx_->pool;
  if (!pool) {
    try {
      prepareGVCFInput(inputs_, 0, n, indexParam, inputCaches_, header_, sampleMaps_, ploidies_, reference);
    } catch (const std::exception& e) {
      throw failed(e);
    }
  } else {
    if (verbose) fputs("Preparing input files\n", stderr);
    // Contiguous batches, one per pool thread: the first ones one input
    // longer, so that the samples of each batch form one run of the output.
    const size_t threads = std::max<size_t>(1, pool->threadCount());
    const size_t longer = (n + threads - 1) / threads;
    const size_t longOnes = n - threads * (longer > 0 ? longer - 1 : 0);
    struct Batch {
      size_t begin = 0, end = 0;
      VCFHeader header;
      std::vector<int32_t> ploidies;
      std::future<void> done;
    };
    std::vector<Batch> batches(threads);
    size_t at = 0;
    for (size_t k = 0; k < threads; ++k) {
      Batch& b = batches[k];
      b.begin = at;
      b.end = at + (k < longOnes ? longer : longer - 1);
      if (longer == 0) b.end = at;
      at = b.end;
      // A batch without inputs (fewer inputs than threads) adds nothing to
      // merge: it takes no copy of the header, which holds a line per
      // contig.
      if (b.begin == b.end) continue;
      b.header = header_;
      b.header.samples().clear();
      Batch* bp = &b;
      b.done = pool->submit([this, bp, &indexParam, &reference] {
        prepareGVCFInput(inputs_, bp->begin, bp->end, indexParam, inputCaches_, bp->header, sampleMaps_,
                         bp->ploidies, reference);
      });
    }
    for (Batch& b : batches) {
      if (!b.done.valid()) continue;
      pool->work(0);
      b.done.wait();
    }
    for (Batch& b : batches) {
      if (!b.done.valid()) continue;
      try {
        b.done.get();
      } catch (const std::exception& e) {
        throw failed(e);
      }
    }
    if (verbose) fputs("Merging input headers\n", stderr);
    for (Batch& b : batches) {
      if (b.begin == b.end) continue;
      std::vector<int32_t> remap;
      if (!header_.merge(b.header, remap))
        throw std::invalid_argument(name_ + ": Incompatible input file " + inputs_[b.begin]);
      for (size_t i = b.begin; i < b.end; ++i)
        for (int32_t& s : sampleMaps_[i]) s = s >= 0 ? remap[size_t(s)] : -1;
      if (remap.empty()) continue;
      const int32_t top = *std::max_element(remap.begin(), remap.end());
      if (top < 0) continue;
      if (ploidies_.size() < size_t(top) + 1) ploidies_.resize(size_t(top) + 1, 2);
      for (size_t k = 0; k < remap.size() && k < b.ploidies.size(); ++k)
        if (remap[k] >= 0) ploidies_[size_t(remap[k])] = b.ploidies[k];
    }
    if (verbose) fputs("Input files ready\n", stderr);
  }

  std::vector<std::string>& samples = header_.samples();
  if (ploidies_.size() < samples.size()) ploidies_.resize(samples.size(), 2);
  std::map<std::string, int> counts;
  for (const std::string& s : samples) ++counts[s];
  if (counts.size() < samples.size()) {
    if (param_.uniquify_samples) {
      header_.uniquifySamples();
    } else {
      for (size_t i = 0; i < n; ++i)
        for (int32_t s : sampleMaps_[i])
          if (s >= 0 && counts[samples[size_t(s)]] > 1)
            fprintf(stderr, "%s: sample name %s in %s is a duplicate\n", name_.c_str(),
                    printableText(samples[size_t(s)]).c_str(),
                    inputs_[i].c_str());
      throw std::invalid_argument(name_ + ": Duplicate sample names");
    }
  }
  outputSamples_ = samples;
  samples.clear();
  outputToInput_.assign(outputSamples_.size(), -1);
  inputToOutput_.clear();
  inputSamples_.clear();

  // Inputs with breakend haplotypes: the output declares SVTYPE and BNDHAP.
  unsigned cursor = 0;
  if (header_.findDefinition("INFO", "BNDHAP", cursor)) variantTypes_ |= kVariantBreakend;

  // The output writer adds the lines of its own output itself.
  std::vector<std::string> blockKeys;
  for (const std::string& line : header_.metaLines()) {
    if (!isGvcfBlockLine(line)) continue;
    const size_t eq = line.find('=', strlen(kGvcfBlockKey));
    if (eq != std::string::npos) blockKeys.push_back(line.substr(0, eq));
  }
  for (const std::string& key : blockKeys) header_.removeMeta(key);
  // An input a merge joined says which shards it holds: this run's output
  // holds others, or none but the whole run's.
  header_.removeMeta(kJoinedShardsKey);
  header_.removeMeta(kJoinedRecordsKey);
  header_.removeDefinition("ALT", "NON_REF");
  header_.removeDefinition("FILTER", "LowQual");
  header_.removeInfo("END");

  // The annotations: the allele counts, then what the inputs define.
  for (const std::string& id : std::vector<std::string>(infoAnnotations_.begin(), infoAnnotations_.end()))
    removeInfoAnnotation(id);
  for (const std::string& id : std::vector<std::string>(formatAnnotations_.begin(), formatAnnotations_.end()))
    removeFormatAnnotation(id);
  for (const char* id : {"AC", "AF", "AN"}) addInfoAnnotation(id);
  const VCFHeader::DefinitionMap& defs = header_.definitions();
  for (const char* kind : {"INFO", "FORMAT"}) {
    auto it = defs.find(kind);
    if (it == defs.end()) continue;
    std::vector<std::string> ids;
    for (const VCFHeader::Definition& d : it->second) ids.push_back(d.id);
    for (const std::string& id : ids) {
      if (kind[0] == 'I')
        addInfoAnnotation(id);
      else
        addFormatAnnotation(id);
    }
  }
  if (!annotationItems_.empty()) setAnnotations(annotationItems_);
}

std::unique_ptr<Algo::Engine> GVCFtyper::createEngine(AlgoContext* ctx, int) {
  return std::unique_ptr<Algo::Engine>(new Engine(ctx, this));
}

void GVCFtyper::report(JobLog& log) {
  std::vector<std::string>& sizes = log["input file size"];
  for (const std::string& path : inputs_) sizes.push_back(std::to_string(static_cast<long>(getFileSize(path.c_str()))));
  VariantCallAlgo::report(log);
}

namespace {
TemplateAlgoBuilder<GVCFtyper> registerGVCFtyper("GVCFtyper");
}  // namespace
