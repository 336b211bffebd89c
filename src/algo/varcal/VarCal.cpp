/*
 * Collects the variant records a recalibration works on and marks them with what the resource VCFs
 * say about their sites. The constructor parses and checks the options, init opens the VCF caches,
 * and each engine gathers records step by step and marks them before handing them over. merge
 * joins the engines' results into one list, and finish starts the recalibration on it before
 * releasing the caches and the random generator. Within a step, records must be collected before
 * resources are applied, because the marks are written into records already stored.
 */
#include "algo/varcal/VarCal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "algo/AlgoBuilder.h"
#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"
#include "base/Lcg48Random.h"
#include "base/RunCost.h"
#include "base/OptionParse.h"
#include "base/OptionTable.h"
#include "base/OutputFiles.h"
#include "base/Profile.h"
#include "readdata/reference/FAHandle.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFEvent.h"
#include "readdata/vcf/VCFWriter.h"

namespace {

TemplateAlgoBuilder<VarCal> registerVarCal("VarCal");


const char kUsage[] =
    "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
    "         --algo %s --vcf input.vcf --var_type SNP \\\n"
    "         --resource resource.vcf --resource_param resource_params \\\n"
    "         --annotation AN1 --annotation AN2 --plot_file plot_data_output \\\n"
    "         --tranches_file tranches_file [algo_options] recal.vcf\n\n";

// Number of draws thrown away after seeding. Changing it shifts every later draw, so the same
// --srand would no longer give the same random sequence.
constexpr int kSeedWarmUp = 801;

}  // namespace

// Returns four bytes of the device as a signed 32-bit number, lowest byte first. Bytes 01 00 00 00
// give 1, and four ff bytes give -1.
int64_t readUrandomSeed(const char* device) {
  const int fd = open(device, O_RDONLY | O_CLOEXEC);
  if (fd < 0) throwFileFailure(device, errno, formatError("VarCal: Failed to open %s: %s", device, strerror(errno)));
  unsigned char bytes[4];
  size_t got = 0;
  // A read may deliver fewer bytes than asked for, so the loop goes on until all four have
  // arrived.
  while (got < sizeof bytes) {
    const ssize_t n = read(fd, bytes + got, sizeof bytes - got);
    // A read interrupted by a signal has delivered nothing and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of file sets no errno, so it is reported as EIO. The code is saved before close, which
      // may overwrite errno.
      const int err = n < 0 ? errno : EIO;
      close(fd);
      throw std::runtime_error(formatError("VarCal: Failed to read %s: %s", device, strerror(err)));
    }
    got += size_t(n);
  }
  close(fd);
  // Assembling the value with shifts makes it independent of the host's byte order. Each byte is
  // widened to unsigned first, so the shift by 24 cannot overflow a signed int.
  const uint32_t v = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
  return int64_t(int32_t(v));
}

// The numbers serve as a bit mask in collectRecords: BOTH is 3, the SNP bit 1 together with the
// INDEL bit 2. The null entry ends the list.
const OptionChoice kVarTypes[] = {{"SNP", 1}, {"INDEL", 2}, {"BOTH", 3}, {nullptr, 0}};

using VarCalRow = OptionRows<VarCal>;
using VarCalParam = VarCal::Param;
// Ties each option to a member or to a setter, with its range and default. Limits that depend on
// several options, such as prior_counts against the number of annotations, cannot be expressed per
// row and are checked in the constructor after parsing.
const OptionDef VarCal::kOptions[] = {
    VarCalRow::call<&VarCal::setVcf>("vcf", 1, "VCF file").letter('v').input(),
    VarCalRow::choice<&VarCal::varTypeMode_>("var_type", kVarTypes, "Variant type: SNP, INDEL, or BOTH (default: SNP)")
        .ignoreCase()
        .byDefault("SNP"),
    VarCalRow::call<&VarCal::addResource>("resource", 1, "Resource VCF file name").input(),
    VarCalRow::call<&VarCal::addResourceParam>("resource_param", 1,
                                               "Resource params, must be paired with --resource:\n"
                                               "given right after it, NAME,known=B,training=B,\n"
                                               "truth=B,prior=Q (also bad=B, consensus=B; B is true\n"
                                               "or false, Q a Phred prior), e.g. --resource\n"
                                               "hapmap.vcf.gz --resource_param\n"
                                               "hapmap,known=false,training=true,truth=true,prior=15.0"),
    VarCalRow::text<&VarCal::aggregatePaths_>("aggregate_data", "Aggregate VCF file").input(),
    VarCalRow::call<&VarCal::addAnnotation>("annotation", 1, "Annotation"),
    VarCalRow::number<&VarCal::tranches_>("tranche").range(0.0, 100.0),
    VarCalRow::boolean<&VarCal::allPoly_>("all_poly").ignoreCase().byDefault("false"),
    VarCalRow::call<&VarCal::addIgnoredFilters>("ignore_input_filters", 1),
    // Not given: 8, or 4 for indels.
    VarCalRow::number<&VarCal::param_, &VarCalParam::max_gaussians>(
        "max_gaussians", "Maximum of gaussians for the positive model\n(default: 8/SNP, 4/INDEL)")
        .countUpTo(INT32_MAX),
    VarCalRow::number<&VarCal::param_, &VarCalParam::max_neg_gaussians>(
        "max_neg_gaussians", "Maximum of gaussians for the negative model (default: 2)")
        .countUpTo(INT32_MAX)
        .byDefault("2"),
    // 0: a seed from the system's random source.
    VarCalRow::number<&VarCal::seed_>("srand", "random seed").byDefault("47382911"),
    VarCalRow::flag<&VarCal::param_, &VarCalParam::consistent>("consistent"),
    VarCalRow::number<&VarCal::param_, &VarCalParam::partsize>("partsize").atLeast(1).byDefault("131072"),
    VarCalRow::number<&VarCal::param_, &VarCalParam::shrinkage>("shrinkage").above(0.0).byDefault("1"),
    VarCalRow::number<&VarCal::param_, &VarCalParam::dirichlet>("dirichlet").above(0.0).byDefault("0.001"),
    // Degrees of freedom of the covariance prior.
    VarCalRow::number<&VarCal::param_, &VarCalParam::prior_counts>("prior_counts").atLeast(0.0).byDefault("20"),
    VarCalRow::number<&VarCal::param_, &VarCalParam::max_mq>("max_mq", "Maximum MQ").atLeast(0.0).byDefault("0"),
    VarCalRow::number<&VarCal::param_, &VarCalParam::kmeans_iter>("kmeans_iter").atLeast(0).byDefault("100"),
    VarCalRow::number<&VarCal::param_, &VarCalParam::max_iter>("max_iter", "Maximum of VBEM iterations (default: 150)")
        .atLeast(1)
        .byDefault("150"),
    VarCalRow::number<&VarCal::param_, &VarCalParam::min_iter>("min_iter").atLeast(0).byDefault("2"),
    VarCalRow::number<&VarCal::param_, &VarCalParam::min_training_variants>("min_training_variants")
        .atLeast(0)
        .byDefault("1000"),
    VarCalRow::number<&VarCal::param_, &VarCalParam::std_thresh>("std_thresh").atLeast(0.0).byDefault("10"),
    VarCalRow::number<&VarCal::param_, &VarCalParam::prob_tol>("prob_tol").atLeast(0.0).byDefault("0.002"),
    VarCalRow::number<&VarCal::param_, &VarCalParam::min_accept_lod>("min_accept_lod").byDefault("-2000"),
    VarCalRow::number<&VarCal::param_, &VarCalParam::bad_lod_thresh>("bad_lod_thresh").byDefault("-5"),
    VarCalRow::text<&VarCal::tranchesFile_>("tranches_file", "Tranches output file").files(),
    VarCalRow::number<&VarCal::plotSampleSize_>("plot_sample_size").atLeast(1).byDefault("1000"),
    // The plot evaluates a square grid of (steps + 1)^2 points (bounded by
    // their memory once the annotations are known).
    VarCalRow::number<&VarCal::plotSimuSteps_>("plot_simu_steps").countUpTo(INT32_MAX).byDefault("60"),
    VarCalRow::text<&VarCal::plotFile_>("plot_file", "Plot data output file").files(),
    VarCalRow::number<&VarCal::targetTitv_>("target_titv").atLeast(0.0).byDefault("2.15"),
    // Draws per missing annotation, averaged: 0 or less draws none, which
    // only a site that lacks an annotation needs (checked once the sites
    // are known).
    VarCalRow::number<&VarCal::param_, &VarCalParam::iter_for_marginal>("iter_for_marginal").byDefault("20"),
    // 0: each missing annotation drawn alone; any other value: all of them
    // together.
    VarCalRow::number<&VarCal::param_, &VarCalParam::iter_for_marginal_mode>("iter_for_marginal_mode").byDefault("0"),
    // Not 0: the normalisation and the models print their details.
    VarCalRow::number<&VarCal::param_, &VarCalParam::debug>("debug").byDefault("0"),
    endOfOptions("{owner}: unknown option\n"),
};

// When the option is repeated, the last path becomes the input, but every path given is kept so
// that the constructor checks each of them.
void VarCal::setVcf(const char* path) {
  vcfPath_ = path;
  vcfGiven_.push_back(path);
}

// Holds the path until addResourceParam completes the pair. A second --resource arriving while one
// is still waiting is refused, because the first would be left without parameters.
void VarCal::addResource(const char* path) {
  if (waitingResource_) throw std::invalid_argument(name() + ": --resource_param need follow --resource");
  pendingResource_ = path;
  waitingResource_ = true;
}

// Completes the pair begun by addResource. Clearing the flag means that a second --resource_param
// for the same resource is refused.
void VarCal::addResourceParam(const char* params) {
  if (!waitingResource_) throw std::invalid_argument(name() + ": --resource_param need follow --resource");
  resourcePairs_.emplace_back(pendingResource_, params);
  waitingResource_ = false;
}

// A repeated annotation is an error rather than being silently merged with the first.
void VarCal::addAnnotation(const char* annotation) {
  if (std::find(annotations_.begin(), annotations_.end(), annotation) != annotations_.end())
    throw std::invalid_argument(name() + ": --annotation " + annotation + " duplicated");
  annotations_.push_back(annotation);
}

void VarCal::addIgnoredFilters(const char* text) { vqsr::addIgnoredFilters(text, &ignoredFilters_); }

// The checks run before anything lasting is done: options are parsed first, then the named VCFs
// are checked, then missing or conflicting options are reported. Only after that are contigs
// loaded, the generator seeded and outputs declared.
VarCal::VarCal(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
  OptionTable table(kOptions);
  // Help mode leaves the object without parsed options, which is why init and finish return at
  // once in that mode.
  if (helpMode()) {
    printUsage(kUsage, table);
    return;
  }
  commandLine_ = quotedCommandLine(ctx, argc, argv);

  // Parsing fills the members through the table's setters and returns the remaining arguments, of
  // which exactly one, the output path, is accepted below.
  const std::vector<std::string> outputs = table.parse(name(), argc, argv, this);
  if (const char* typed = table.lastValue("var_type")) varTypeText_ = typed;
  // The files are opened only once every option is known to be good.
  for (const std::string& path : vcfGiven_)
    requireVcfContigs(ctx->reference, path, true, contigsLead(name(), path), VcfUse::kCalls);
  std::vector<std::string> resources;
  for (const auto& pair : resourcePairs_) resources.push_back(pair.first);
  // A resource still waiting for its parameters is checked along with the others, so a problem
  // with its file is reported before the missing --resource_param.
  if (waitingResource_) resources.push_back(pendingResource_);
  for (const std::string& path : resources) checkKnownSites(path.c_str());
  if (waitingResource_) throw std::invalid_argument(name() + ": --resource_param need follow --resource");
  // The variational normaliser takes digamma((prior_counts - i) / 2) for i
  // below the number of annotations, which has a pole at 0.
  const double minCounts = annotations_.empty() ? 0.0 : double(annotations_.size()) - 1.0;
  // Written as a negated comparison so that NaN is refused too. With the default of 20, up to 20
  // annotations pass: 20 of them require more than 19, while 21 would require more than 20.
  if (!(param_.prior_counts > minCounts)) {
    char range[96], value[64];
    snprintf(range, sizeof range, "not a double > %f", minCounts);
    snprintf(value, sizeof value, "%f", param_.prior_counts);
    throw std::invalid_argument(formatError("%s: %s val %s is %s\n", name().c_str(), "prior_counts", value, range));
  }
  // -1 means the option was not given. Only INDEL gets 4; BOTH gets 8 like SNP.
  if (param_.max_gaussians == -1) param_.max_gaussians = varTypeMode_ == 2 ? 4 : 8;
  fprintf(stderr, "maxGaussians = %d\n", param_.max_gaussians);

  if (outputs.empty()) throw std::invalid_argument(name() + ": missing output file");
  if (outputs.size() > 1) throw std::invalid_argument(name() + ": extra argument after output");
  if (!ctx->reference) throw std::invalid_argument(formatError("%s: Missing reference", name().c_str()));
  if (vcfPath_.empty()) throw std::invalid_argument(name() + ": missing input vcf file");
  if (resourcePairs_.empty()) throw std::invalid_argument(name() + ": missing options --resource and --resource_param");
  if (tranchesFile_.empty()) throw std::invalid_argument(name() + ": missing option --tranches_file");
  if (annotations_.empty()) throw std::invalid_argument(name() + ": missing option --annotation");
  // The plot scores a grid of (steps + 1)^2 points over every annotation:
  // a record and a pointer to it each, and the heap blocks of its values and
  // of its missing flags (bits in 64-bit words).
  if (!plotFile_.empty() && annotations_.size() >= 2) {
    // Computed in double, because the largest step count plus one would overflow a 32-bit int. The
    // default of 60 steps gives a side of 61 and 3721 points; with 5 annotations each point has 40
    // bytes of values and one 8-byte word of flags, before heap overhead.
    const double n = double(annotations_.size()), side = double(plotSimuSteps_) + 1;
    const double point = double(sizeof(VariantDatum) + sizeof(Datum*)) + heapBlockBytes(sizeof(double) * n) +
                         heapBlockBytes(8 * std::ceil(n / 64));
    priceMemory("plot grid", side * side * point,
                "--plot_simu_steps " + std::to_string(plotSimuSteps_) + " makes a plot grid of " +
                    formatOptionNumber(side * side) + " points over " + std::to_string(annotations_.size()) +
                    " annotations",
                "lower --plot_simu_steps");
  }

  output_ = outputs[0];
  // Fills the contig list and the name map that collectRecords and the record dump rely on.
  ctx->reference->getContigs(&contigs_, &contigMap_);

  // The drawn seed replaces the 0 in seed_, so the member holds the value the generator really
  // starts from.
  if (seed_ == 0) seed_ = readUrandomSeed();
  random_.reset(new Lcg48Random(seed_));
  for (int i = 0; i < kSeedWarmUp; ++i) random_->next(32);

  // Reached only when every check above has passed, so a refused command line declares no outputs.
  OutputFiles& files = OutputFiles::run();
  declareVcfOutput(name(), output_);
  files.declare(name(), tranchesFile_);
  if (!plotFile_.empty()) files.declare(name(), plotFile_);
}

VarCal::~VarCal() = default;

void VarCal::init() {
  if (helpMode()) return;
  // The recalibration needs the whole call set: a run over a part of the
  // genome (--shard) would train on a part of it.
  Algo::init();
  // The caches opened here are the ones each engine copies in its constructor, so init has to run
  // before createEngine.
  for (const std::string& path : aggregatePaths_) aggregates_.emplace_back(new VCFCache(path.c_str()));
  for (const auto& pair : resourcePairs_) {
    std::unique_ptr<VarCalResource> resource(new VarCalResource);
    fillResource(*resource, pair);
    resources_.push_back(std::move(resource));
  }
  if (!vcfPath_.empty()) input_.reset(new VCFCache(vcfPath_.c_str()));
}

// Splits the text at its first comma into a name and key=value items.
// "hapmap,known=false,training=true,truth=true,prior=15.0" gives the name hapmap, three flags and
// a prior of 15. Keys that are not given leave the resource's defaults in place.
void VarCal::fillResource(VarCalResource& resource, const std::pair<std::string, std::string>& pair) const {
  const std::string& text = pair.second;
  const size_t comma = text.find(',');
  if (comma == std::string::npos)
    throw std::invalid_argument(formatError("%s: Failed to parse training data source %s\n", "ValCal", text.c_str()));
  resource.name = text.substr(0, comma);
  std::map<std::string, std::string> items;
  parseKeyValueMap(text.substr(comma + 1), ",", "=", &items);
  for (const auto& kv : items) {
    // Stays null for any key that is not one of the five flags, which sends prior, empty items and
    // unknown keys to the branches below.
    bool* flag = nullptr;
    if (kv.first == "known") flag = &resource.known;
    else if (kv.first == "training") flag = &resource.training;
    else if (kv.first == "bad") flag = &resource.bad;
    else if (kv.first == "truth") flag = &resource.truth;
    else if (kv.first == "consensus") flag = &resource.consensus;
    // Stays 0 for an empty item, which therefore passes the check at the end of the loop.
    int rc = 0;
    if (flag) {
      rc = parseBool(kv.second.c_str(), flag);
    } else if (kv.first == "prior") {
      rc = parseDouble(kv.second.c_str(), &resource.prior);
      // A NaN or infinite prior would break every ordering by prior.
      if (rc == 0 && !std::isfinite(resource.prior)) rc = EINVAL;
    } else if (!kv.first.empty() || !kv.second.empty()) {
      // A misspelt key (trianing=true) would leave its flag false and the
      // run would go on without the sites it meant to mark. An empty item
      // (a doubled comma) says nothing and is let pass.
      throw std::invalid_argument(formatError("%s: Unknown key '%s' in --resource_param %s; the keys are known, "
                                              "training, bad, truth, consensus (true or false) and prior (a "
                                              "number)\n",
                                              name().c_str(), kv.first.c_str(), text.c_str()));
    }
    if (rc != 0)
      throw std::invalid_argument(formatError("%s: Invalid %s value %s\n", "resource_param", kv.first.c_str(),
                                              kv.second.c_str()));
  }
  // The VCF is opened last, once its parameter text has proved good.
  resource.cache.reset(new VCFCache(pair.first.c_str()));
}

std::unique_ptr<Algo::Engine> VarCal::createEngine(AlgoContext* ctx, int) {
  return std::unique_ptr<Algo::Engine>(new Engine(ctx, this));
}

// Appends one engine result to data_. The records end up in the order in which merge is called;
// nothing is sorted here.
void VarCal::merge(const Shard&, std::unique_ptr<Algo::Result> result) {
  Result* r = dynamic_cast<Result*>(result.get());
  // A null result or one of another type adds nothing.
  if (!r) return;
  if (data_.empty()) {
    // The first batch is taken over whole, which spares moving its records one by one.
    data_ = std::move(r->records);
  } else {
    data_.insert(data_.end(), std::make_move_iterator(r->records.begin()),
                 std::make_move_iterator(r->records.end()));
  }
}

void VarCal::finish() {
  if (helpMode()) return;
  // Must come before the resets below, which release the random generator and the VCF caches.
  recalibrateAndWrite();
  random_.reset();
  aggregates_.clear();
  resources_.clear();
  input_.reset();
}

namespace {

// Serves both a vector of records and a vector of pointers; get turns an element into the
// VariantDatum to print. An empty vector returns before the file is opened, so no file is created
// for it.
template <class Record>
void dumpRecords(const VarCal& algo, const std::vector<Record>& records, const std::string& path,
                 const VariantDatum& (*get)(const Record&)) {
  if (records.empty()) return;
  FILE* f = OutputFiles::run().fopenToWrite(path, "w");
  if (!f) throwFileFailure<std::invalid_argument>(path, errno, "cannot open file " + path + ", " + strerror(errno));
  // The first record's annotation count is printed as the dimension on every row, which presumes
  // that the records share one length.
  const size_t n = get(records[0]).annotations.size();
  for (const Record& r : records) {
    const VariantDatum& d = get(r);
    // An index outside the contig list is printed as "." instead of reading past the list.
    const char* contig = d.contigIndex >= 0 && size_t(d.contigIndex) < algo.contigs().size()
                             ? algo.contigs()[d.contigIndex].name
                             : ".";
    std::string values;
    char buf[64];
    for (double v : d.annotations) {
      snprintf(buf, sizeof buf, "%f, ", v);
      values += buf;
    }
    // Drops the final ", " so that values 1.5 and -2 print as 1.500000, -2.000000.
    if (!values.empty()) values.resize(values.size() - 2);
    // Positions are stored from 0 and printed from 1, hence the added 1.
    fprintf(f,
            "%s\t%d\tqual=%f\tprior=%f\tsnp=%d\ttraining=%d\tknown=%d\tbad=%d\tti=%d\ttruth=%d\tcc=%d\taggre=%d\t"
            "outlier=%d\tlod=%.2f\tx[%d]=[%s]\n",
            contig, int(d.pos + 1), d.qual, d.prior, d.snp, d.training, d.known, d.bad, d.ti, d.truth, d.cc, d.aggre,
            d.outlier, d.lod, int(n), values.c_str());
  }
  // The error state has to be read before fclose ends the stream. In the condition below fclose
  // stands first, so the file is closed even when a write has already failed.
  const bool bad = ferror(f) != 0;
  if (fclose(f) != 0 || bad)
    throwFileFailure(path, errno ? errno : EIO,
                     formatError("%s: Failed to close file %s: %s\n", algo.name().c_str(), path.c_str(),
                                 strerror(errno ? errno : EIO)));
}

const VariantDatum& byValue(const VariantDatum& d) { return d; }
// The cast is unchecked, so every pointer passed in must refer to a VariantDatum.
const VariantDatum& byPointer(Datum* const& d) { return *static_cast<const VariantDatum*>(d); }

}  // namespace

void VarCal::dumpVariantData(const std::vector<VariantDatum>& records, const std::string& path) const {
  dumpRecords<VariantDatum>(*this, records, path, &byValue);
}

void VarCal::dumpVariantData(const std::vector<Datum*>& records, const std::string& path) const {
  dumpRecords<Datum*>(*this, records, path, &byPointer);
}

// ---------------------------------------------------------------------------
// Engine

VarCal::Engine::Engine(AlgoContext* ctx, VarCal* algo) : Algo::Engine(ctx, algo), varcal_(algo) {
  // The engine takes its own entries because beginShard and process set a contig and a window on
  // them as the work moves along.
  for (const auto& a : algo->aggregates_) aggregates_.emplace_back(new VCFCache(*a));
  for (const auto& r : algo->resources_) resources_.emplace_back(new VarCalResource(*r));
  if (algo->input_) input_.reset(new VCFCache(*algo->input_));
}

VarCal::Engine::~Engine() = default;

// Selects the shard's contig in each cache; process then sets only windows, so this must have run
// before the first step.
void VarCal::Engine::beginShard() {
  Algo::Engine::beginShard();
  const char* contig = ctx_->shard.contig;
  for (auto& a : aggregates_) a->setContig(contig);
  for (auto& r : resources_) r->cache->setContig(contig);
  if (input_) input_->setContig(contig);
}

// Turns the events that start in [begin, end) into records and appends them. Events without a
// usable allele class, of a type not asked for, or refused by fillVariantDatum are dropped.
void VarCal::Engine::collectRecords(uint32_t begin, uint32_t end, const std::vector<const VCFEvent*>& events,
                                    std::vector<VariantDatum>& records, bool aggregate) const {
  const int mode = varcal_->varTypeMode_;
  for (const VCFEvent* e : events) {
    // A record reaching into the step from an earlier start was taken by the
    // step holding its start.
    if (e->start < begin || e->start >= end) continue;
    VariantDatum d;
    d.aggre = aggregate;
    int count = 0;
    const int mask = vqsr::classifyAlleles(e->ref(), e->alt(), &count);
    if (mask == 0) continue;
    // A mask with bit 2 counts as an indel and needs bit 2 of the mode; any other mask needs bit
    // 1. So a record with mask 3 is kept for INDEL and BOTH but dropped for SNP.
    if ((mask & 2) ? !(mode & 2) : !(mode & 1)) continue;
    d.typeMask = uint16_t(mask);
    d.altCount = uint16_t(count);
    if (!vqsr::fillVariantDatum(*e, d, varcal_->annotations_, varcal_->contigMap_, varcal_->ignoredFilters_)) continue;
    records.push_back(std::move(d));
  }
}

namespace {

// An empty filter, "." and PASS in any case all count as not filtered.
bool passingFilter(const char* filter) {
  return filter[0] == '\0' || strcmp(filter, ".") == 0 || strcasecmp(filter, "PASS") == 0;
}

}  // namespace

// Handles one step in two passes: first it appends the step's records from the input and then from
// the aggregates, then it lets each resource mark them.
void VarCal::Engine::process(uint32_t begin, uint32_t end) {
  // Reads are not needed: only the VCFs are walked.
  spanBegin_ = end;
  // A static local, so the counter is looked up once and shared by later calls.
  static ProfileCounter* fetchCounter = getProfileCounter("fetch_db");
  ProfileTimer timer(fetchCounter);
  if (!input_) return;
  // Marks where this step's records begin; those of earlier steps have already been marked and
  // must not be touched again.
  const size_t first = records_.size();
  input_->setWindow(begin, end);
  // events_ is a buffer reused for each source, so it is emptied before every fetch.
  events_.clear();
  input_->getEvents(begin, end, events_);
  collectRecords(begin, end, events_, records_, false);
  for (auto& a : aggregates_) {
    a->setWindow(begin, end);
    events_.clear();
    a->getEvents(begin, end, events_);
    collectRecords(begin, end, events_, records_, true);
  }
  // With no new records there is nothing to mark, so the resources are not read for this step.
  if (records_.size() == first) return;

  // Resource records mark the records of this step only: each resource
  // record is applied once, by the step holding its start.
  stepIndex_.clear();
  // The step's records are the input's followed by each aggregate's, so they need not be in
  // position order. Sorting pairs of position and index gives a searchable view without moving the
  // records.
  for (size_t i = first; i < records_.size(); ++i) stepIndex_.emplace_back(records_[i].pos, uint32_t(i));
  std::stable_sort(stepIndex_.begin(), stepIndex_.end(),
                   [](const std::pair<uint32_t, uint32_t>& a, const std::pair<uint32_t, uint32_t>& b) {
                     return a.first < b.first;
                   });
  for (auto& r : resources_) {
    r->cache->setWindow(begin, end);
    events_.clear();
    r->cache->getEvents(begin, end, events_);
    for (const VCFEvent* e : events_) {
      if (e->start < begin || e->start >= end) continue;
      // Index 0 sorts before any other pair at that position, so the search lands on the first
      // record there. With (100,4), (100,7), (120,5) and start 100 it finds (100,4), and the loop
      // below goes on to (100,7).
      auto lo = std::lower_bound(stepIndex_.begin(), stepIndex_.end(), std::make_pair(e->start, uint32_t(0)));
      if (lo == stepIndex_.end() || lo->first != e->start) continue;
      const int bits = vqsr::classifyAlleles(e->ref(), e->alt());
      const bool allelesFit = bits != 0;
      const bool altDot = strcmp(e->alt(), ".") == 0;
      const bool filterOk = passingFilter(e->filter());
      for (auto it = lo; it != stepIndex_.end() && it->first == e->start; ++it) {
        VariantDatum& d = records_[it->second];
        // Set before the allele and filter checks, so a bad resource marks every record at the
        // position, whatever its type.
        if (r->bad) d.bad = true;
        // Only the indel bit has to agree; the alleles themselves are not compared. An indel in a
        // resource thus leaves a SNP at the same position unmarked.
        if (!allelesFit || (bits & 2) != (d.typeMask & 2)) continue;
        // A resource record without an alternate allele, or one that was filtered, contributes no
        // more than the bad mark above.
        if (altDot || !filterOk) continue;
        if (r->known) d.known = true;
        if (r->truth) d.truth = true;
        if (r->training) d.training = true;
        // Counts matching consensus records rather than setting a flag, so agreement between
        // several resources adds up.
        if (r->consensus) d.cc += 1;
        // The largest prior wins whatever the order of the resources: 15 and 12 give 15.
        d.prior = std::max(d.prior, r->prior);
      }
    }
  }
}

std::unique_ptr<Algo::Result> VarCal::Engine::finish() {
  std::unique_ptr<Result> result(new Result);
  // Converted only now, because process compares priors with those of the resources on their
  // original scale. Each record is converted once.
  for (VariantDatum& d : records_) d.prior = vqsr::priorToLog10Odds(d.prior);
  result->records = std::move(records_);
  // A moved-from vector has an unspecified content, so it is emptied explicitly before the engine
  // can collect again.
  records_.clear();
  return std::unique_ptr<Algo::Result>(result.release());
}
