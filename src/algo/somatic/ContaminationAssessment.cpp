/*
 * Estimates what percentage of a sample's bases comes from other people, using sites where the
 * sample is homozygous for the alternate allele. Engines find such sites by joining a population
 * VCF with a genotype VCF, pile up the reads there and compute a log likelihood for each
 * contamination level on a fixed grid. merge gathers site records and summed grids per category,
 * and finish passes them to estimateContamination, which trims outlying sites and reads off the
 * peak and a 95% interval. init must run before engines are created, because they copy its VCF
 * caches.
 */
#include "algo/somatic/ContaminationAssessment.h"

#include <algorithm>
#include <boost/math/special_functions/beta.hpp>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/jobparts/TextParts.h"
#include "algo/AlgoBuilder.h"
#include "algo/AlgoStatus.h"
#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"
#include "base/Logger.h"
#include "base/OptionTable.h"
#include "base/OutputFiles.h"
#include "base/Profile.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/bam/ReadGroupInfo.h"
#include "readdata/io/IOHandle.h"
#include "readdata/reads/AlignmentBlock.h"
#include "readdata/reads/FlagFilter.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reference/Contig.h"
#include "readdata/reference/FAHandle.h"
#include "readdata/vcf/VCFEvent.h"

namespace {

Logger logger("ContaminationAssessment");

const char kUsage[] =
    "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
    "         --algo %s [algo_options] output.txt\n\n";

const char kReportHeader[] =
    "lane\tchrom\tposition\trs_id\tref\tfreq_major_allele\tfreq_minor_allele\tgeli_gt\tmaf\tmajor_allele_counts\t"
    "minor_allele_counts\ta_counts\tc_counts\tg_counts\tt_counts\n";
// finish compares the table's size with sizeof this array to see whether a row was added, so it
// has to stay an array and not become a pointer.
const char kTableHeader[] =
    "name\tpopulation\tpopulation_fit\tcontamination\tconfidence_interval_95_width\tconfidence_interval_95_low\t"
    "confidence_interval_95_high\tsites\n";
// Same order as the codes from baseCode, so kLetters[baseCode(c)] gives back c for the four bases.
// Code 4 has no letter here and must be excluded before indexing.
const char kLetters[] = "ACGT";

int baseCode(char c) {
  switch (c) {
    case 'A': return 0;
    case 'C': return 1;
    case 'G': return 2;
    case 'T': return 3;
    default: return 4;
  }
}

// Phred scale: quality 20 gives 10^-2 = 0.01 and quality 30 gives 0.001. Quality 0 means certain
// error.
double errorProbability(int q) { return q == 0 ? 1.0 : std::pow(10.0, double(q) / -10.0); }

std::runtime_error openError(const std::string& algo, const std::string& path, int err) {
  refuseFileLimit(path, err);
  return std::runtime_error(formatError("%s: Failed to open file %s: %s\n", algo.c_str(), path.c_str(), strerror(err)));
}

std::runtime_error closeError(const std::string& algo, const std::string& path, int err) {
  refuseFileLimit(path, err);
  return std::runtime_error(formatError("%s: Failed to close file %s: %s\n", algo.c_str(), path.c_str(), strerror(err)));
}

// Precision 0.1 gives 1001 points and precision 3 gives 34 + 1 = 35. The option's range (0, 100]
// guarantees at least 2, which the interval code relies on. The engine and estimateContamination
// both size their vectors with this function, so index j means the same level in both.
int gridSize(double precision) { return int(std::ceil(100.0 / precision)) + 1; }

// One read base over one site. Bit 1 of flags is set once when the pile is built, while bit 2 is
// worked out afresh for each category.
struct Observation {
  const Read* read;
  uint8_t code;
  uint8_t qual;
  uint32_t flags;  // 1 passes the quality limits, 2 selected for the category
};

}  // namespace

// ---------------------------------------------------------------------------
// Site parsing and the model

bool parsePopulationFrequency(const char* info, const std::string& name, ContaminationSiteInfo* site) {
  // In "CEU={A=0.7,G=0.3}" the first allele's frequency 0.7 is above 0.5, so A becomes major, G
  // minor and the minor frequency 1 - 0.7 = 0.3. The second number is not read. Only these three
  // fields are set, and only on success, so the reference base the engine has already stored in
  // the same object survives.
  if (name.empty()) return false;
  const char* from = info;
  const char* open = nullptr;
  for (;;) {
    const char* at = std::strstr(from, name.c_str());
    if (!at) return false;
    const char* brace = std::strchr(at, '{');
    if (!brace) return false;
    // Exactly one character, the '=', may stand between the name and the brace. For CEU, "CEU_X={"
    // has its brace 6 characters on instead of 4, so the search goes on behind that brace.
    if (size_t(brace - at) == name.size() + 1) {
      open = brace;
      break;
    }
    from = brace + 1;
  }
  const char* close = std::strchr(open, '}');
  if (!close) return false;
  const char* comma = static_cast<const char*>(std::memchr(open, ',', size_t(close - open)));
  const char* eq = static_cast<const char*>(std::memchr(open, '=', size_t(close - open)));
  if (!comma || !eq) return false;
  const char allele1 = open[1], allele2 = comma[1];
  const double f = std::strtod(eq + 1, nullptr);
  if (f > 0.5) {
    site->major = allele1;
    site->minor = allele2;
    site->minorFrequency = 1.0 - f;
  } else {
    site->major = allele2;
    site->minor = allele1;
    site->minorFrequency = f;
  }
  return true;
}

namespace {

// Empty fields are kept, so positions stay aligned: "a::b" gives three fields, and an empty text
// gives one empty field.
std::vector<std::string> splitText(const char* text, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (const char* p = text; *p; ++p) {
    if (*p == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += *p;
    }
  }
  out.push_back(cur);
  return out;
}

// to += from, bin by bin; an empty `to` takes from's size.
void addBins(std::vector<double>* to, const std::vector<double>& from) {
  if (from.empty()) return;
  if (to->empty()) to->assign(from.size(), 0.0);
  for (size_t j = 0; j < from.size() && j < to->size(); ++j) (*to)[j] += from[j];
}

// The populations of a population VCF up to the first record that holds the
// named one (the whole file when none does): the keys of their braced INFO
// entries ("CEU={A=0.7,G=0.3}"), in order of first appearance, and whether
// the named population's frequencies were found the way the engine finds
// them. Records without such entries (indels, AF-only sites) may come first,
// in any number: only the whole file tells that it lacks the population.
struct PopulationScan {
  std::vector<std::string> names;
  int64_t records = 0;
  bool whole = false;  // every record of the file was read
  bool found = false;
};

PopulationScan scanPopulations(const std::string& path, const std::string& population) {
  PopulationScan scan;
  std::unique_ptr<IOHandle> in = openBgzfOrPlain(path.c_str(), "r");
  if (!in) return scan;
  std::string line;
  bool tooLong = false;
  while (!scan.found) {
    if (!readTextLine(in.get(), line, size_t(1) << 24, tooLong)) {
      // whole stays false when the file could not be opened or reading stopped on an error. The
      // constructor then does not reject the population, since an incomplete scan cannot show that
      // it is absent.
      scan.whole = in->error() == 0;
      break;
    }
    if (line.empty() || line[0] == '#' || tooLong) continue;
    ++scan.records;
    size_t at = 0;
    // INFO is the eighth VCF column, so seven tabs are passed to reach its start. Lines with fewer
    // columns are counted as records but give no names.
    for (int column = 0; column < 7 && at != std::string::npos; ++column) {
      at = line.find('\t', at);
      if (at != std::string::npos) ++at;
    }
    if (at == std::string::npos) continue;
    const std::string info = line.substr(at, line.find_first_of("\t\r\n", at) - at);
    ContaminationSiteInfo site;
    if (!scan.found && parsePopulationFrequency(info.c_str(), population, &site)) scan.found = true;
    for (size_t entry = 0; entry < info.size();) {
      size_t end = info.find(';', entry);
      if (end == std::string::npos) end = info.size();
      // The "={" must lie inside the current entry. In "AF=0.1;CEU={A=0.7,G=0.3}" the first entry
      // ends at 6 while the brace pair is at 10, so AF is passed over; the second entry starts at
      // 7 and yields CEU.
      const size_t brace = info.find("={", entry);
      if (brace < end) {
        const std::string name = info.substr(entry, brace - entry);
        if (std::find(scan.names.begin(), scan.names.end(), name) == scan.names.end()) scan.names.push_back(name);
      }
      entry = end + 1;
    }
  }
  return scan;
}

}  // namespace

bool isHomozygousAlt(const char* format, const char* samples, int index) {
  // The position of GT among the format keys picks the field in the sample's column: "GT:DP" with
  // "1/1:30" compares "1/1". A missing key, column or field gives false, as does a homozygous call
  // of another alternate allele such as "2/2".
  const std::vector<std::string> keys = splitText(format, ':');
  size_t k = 0;
  while (k < keys.size() && keys[k] != "GT") ++k;
  if (k == keys.size()) return false;
  const std::vector<std::string> columns = splitText(samples, '\t');
  const size_t i = size_t(std::max(index, 0));
  if (i >= columns.size()) return false;
  const std::vector<std::string> fields = splitText(columns[i].c_str(), ':');
  // Phasing says nothing about zygosity: "1|1" is as homozygous as "1/1".
  return k < fields.size() && (fields[k] == "1/1" || fields[k] == "1|1");
}

// before_ holds a running count with one slot more than the range has positions, so that the end
// can be queried too. For range [100, 105) and positions 101 and 103 it becomes 0 0 1 1 2 2.
// Positions must be ascending and distinct, and last must not be below first; positions outside
// the range are ignored.
SparseEvents::SparseEvents(uint32_t first, uint32_t last, const std::vector<uint32_t>& positions)
    : first_(first), last_(last), before_(size_t(last - first) + 1, 0) {
  for (uint32_t x : positions)
    if (x >= first && x < last) {
      events_.push_back(x);
      before_[x - first + 1] = 1;
    }
  for (size_t i = 1; i < before_.size(); ++i) before_[i] += before_[i - 1];
  // Each event's own index must equal the number of events before it. Callers use these counts as
  // indexes into their site list, so a duplicate or unsorted position has to stop the run.
  for (size_t i = 0; i < events_.size(); ++i)
    if (before_[events_[i] - first] != i) throw std::runtime_error("assertion fail");
  if (before_.back() != events_.size()) throw std::runtime_error("assertion fail");
}

// x may equal last_, which gives the total. Subtracting the counts at two bounds tells how many
// events lie in between: with the example above, 105 and 102 give 2 - 1 = 1.
uint32_t SparseEvents::getEventCntBefore(uint32_t x) const {
  if (x < first_ || x > last_) throw std::out_of_range("in SparseEvents::getEventCntBefore");
  return before_[x - first_];
}

// Probability that the true mismatch fraction exceeds one half, under a uniform prior. No bases at
// all give 0.5; 0 matching and 4 mismatching give 1 - 0.5^5 = 0.96875, which passes a threshold of
// 0.95.
double contaminationSiteP(uint64_t matching, uint64_t mismatching) {
  return 1.0 - boost::math::ibeta(double(mismatching) + 1.0, double(matching) + 1.0, 0.5);
}

bool estimateContamination(std::vector<ContaminationData*>& records, const ContaminationOptions& opt,
                           const std::string& category, int debug, ContaminationEstimate* out, std::string* why,
                           const std::vector<double>* presummed) {
  // Returns false with a reason in why, and out untouched, when there are no sites or too few
  // bases. Otherwise the records are reordered in place; they stay the caller's to delete.
  if (records.empty()) {
    *why = "no valid sites for category " + category;
    return false;
  }
  // Totals per category are 64-bit: deep data would wrap a 32-bit sum.
  uint64_t total = 0;
  for (const ContaminationData* r : records) total += r->basesMatching + r->basesMismatching;
  if (total < uint64_t(std::max(opt.minBaseCount, 0))) {
    *why = printfText("cnt of total valid bases (%llu) is smaller than %d for category %s",
                      (unsigned long long)total, opt.minBaseCount, category.c_str());
    return false;
  }
  if (debug & 2) {
    fprintf(stderr, "site_results:\n");
    for (const ContaminationData* r : records)
      fprintf(stderr, "{site=%s:%d, basesMatching=%lu, basesMismatching=%lu, p=%1.13f}\n", r->contig.c_str(),
              int(r->position + 1), (unsigned long)r->basesMatching, (unsigned long)r->basesMismatching, r->p);
  }
  // Most suspicious sites first, so the trimming below only has to look at the front. The stable
  // sort leaves sites of equal p in the order in which they were gathered.
  std::stable_sort(records.begin(), records.end(),
                   [](const ContaminationData* a, const ContaminationData* b) { return a->p > b->p; });
  // trimFrac caps how many sites may go and trimThresh decides which. At 0.01, 250 sites allow
  // floor(2.5) = 2 drops and 99 sites allow none; the loop also ends at the first site below the
  // threshold, as the rest have smaller p.
  const size_t m = size_t(std::floor(double(records.size()) * opt.trimFrac));
  size_t dropped = 0;
  while (dropped < m && records[dropped]->p >= opt.trimThresh) {
    const ContaminationData* r = records[dropped];
    if (debug & 2) {
      const double frac = double(r->basesMismatching) / double(r->basesMismatching + r->basesMatching);
      fprintf(stderr,
              "Trimming ContaminationData{site=%s:%d, basesMatching=%lu, basesMismatching=%lu, mismatchFraction=%1.1f, "
              "p=%1.13f} with p(f>=0.5) >= %1.2f with a value of  %1.13f\n",
              r->contig.c_str(), int(r->position + 1), (unsigned long)r->basesMatching,
              (unsigned long)r->basesMismatching, frac, r->p, opt.trimThresh, r->p);
    }
    ++dropped;
  }
  const int n = gridSize(opt.precision);
  std::vector<double> s(static_cast<size_t>(n), 0.0);
  // Dropped records have p >= trimThresh and so their own bins: what was
  // summed ahead belongs to kept records only.
  if (presummed)
    for (size_t j = 0; j < s.size() && j < presummed->size(); ++j) s[j] = (*presummed)[j];
  // Sites already contained in presummed have empty bins and add nothing here. Without presummed,
  // a record has to carry its own bins to have any influence.
  for (size_t i = dropped; i < records.size(); ++i) {
    const ContaminationData* r = records[i];
    if (debug & 2)
      fprintf(stderr, "accumulate {site=%s:%d, basesMatching=%lu, basesMismatching=%lu, p=%1.13f}\n",
              r->contig.c_str(), int(r->position + 1), (unsigned long)r->basesMatching,
              (unsigned long)r->basesMismatching, r->p);
    for (int j = 0; j < n && size_t(j) < r->bins.size(); ++j) s[size_t(j)] += r->bins[size_t(j)];
  }
  // The strict comparison makes a tie go to the lowest index, which is the highest contamination.
  int k = 0;
  for (int j = 1; j < n; ++j)
    if (s[size_t(j)] > s[size_t(k)]) k = j;
  std::vector<double> w(static_cast<size_t>(n));
  double sum = 0;
  // Subtracting the largest sum first gives the peak weight 1 and the others at most 1. The raw
  // log sums of many sites are so negative that exponentiating them directly could turn all
  // weights to 0.
  for (int j = 0; j < n; ++j) sum += w[size_t(j)] = std::pow(10.0, s[size_t(j)] - s[size_t(k)]);
  for (double& x : w) x /= sum;
  if (debug & 2) {
    fprintf(stderr, "total=%3.6f maxIndex=%lu normalized bins:\n", sum, (unsigned long)k);
    for (double x : w) fprintf(stderr, "%3.6f\t", x);
    fputc('\n', stderr);
  }
  int lo = k, hi = k;
  double acc = w[size_t(k)];
  // A peak that holds 95% by itself still gets an interval one grid step wide, towards higher
  // contamination, or towards lower when the peak is at index 0.
  if (acc >= 0.95) {
    lo = k == 0 ? 0 : k - 1;
    hi = k == 0 ? 1 : k;
  } else {
    // Grows the interval on the side whose current end weighs more; a tie goes to the lower index,
    // and at a grid edge only the other side is left. Weights 0.1 0.2 0.5 0.17 0.03 start at 0.5,
    // then reach 0.7, 0.87 and 0.97, ending with lo = 0 and hi = 3.
    while (acc < 0.95) {
      if (lo == 0) {
        if (hi == n - 1) throw std::runtime_error("error in compute contanmination error bar");
        acc += w[size_t(++hi)];
      } else if (hi == n - 1) {
        acc += w[size_t(--lo)];
      } else if (w[size_t(lo)] < w[size_t(hi)]) {
        acc += w[size_t(++hi)];
      } else {
        acc += w[size_t(--lo)];
      }
    }
  }
  // Index j stands for the fraction (n - j) / n, the same scale evaluateSites uses, so a larger
  // index means less contamination and hi gives the low bound. With n = 5, k = 2, lo = 0 and hi =
  // 3 the result is 60, from 40 to 100. The smallest level is 100 / n, not 0.
  out->contamination = 100.0 * double(n - k) / double(n);
  out->low = 100.0 * double(n - hi) / double(n);
  out->high = 100.0 * double(n - lo) / double(n);
  out->width = out->high - out->low;
  out->sites = int(records.size() - dropped);
  return true;
}

// ---------------------------------------------------------------------------
// The algorithm

ContaminationAssessment::Result::~Result() = default;

namespace {

const OptionChoice kKinds[] = {{"SAMPLE", ContaminationAssessment::kSample},
                               {"READGROUP", ContaminationAssessment::kReadGroup},
                               {"META", ContaminationAssessment::kMeta},
                               {nullptr, 0}};

}  // namespace

// The option rows, in usage order; rows without help text are accepted but
// not listed.
using Row = OptionRows<ContaminationAssessment>;
using E = ContaminationOptions;
// beta_thresh and trim_thresh store into the same member, est_.trimThresh. The range limits matter
// later: trimFrac at most 1 keeps the number of dropped sites within the list, and a positive
// precision keeps gridSize finite.
const OptionDef ContaminationAssessment::kOptions[] = {
    Row::choice<&ContaminationAssessment::kind_>("type", kKinds,
                                                 "Estimate type SAMPLE,READGROUP or META (default: META)")
        .message("{owner}: invalid type (must be SAMPLE, READGROUP or META) {value}"),
    Row::number<&ContaminationAssessment::minBaseQual_>("min_base_qual", "Min base qual (default: 20)")
        .atLeast(0)
        .byDefault("20"),
    Row::number<&ContaminationAssessment::minMapQual_>("min_map_qual", "Min mapping qual (default: 20)")
        .atLeast(0)
        .byDefault("20"),
    Row::number<&ContaminationAssessment::est_, &E::trimFrac>(
        "trim_frac", "Most fraction of sites should be trimmed (default: 0.01)")
        .range(0.0, 1.0)
        .byDefault("0.01"),
    // A probability.
    Row::number<&ContaminationAssessment::est_, &E::trimThresh>("beta_thresh").range(0.0, 1.0),
    Row::number<&ContaminationAssessment::est_, &E::trimThresh>("trim_thresh",
                                                                "Threshold for p(f>=0.5) to trim (default: 0.95)")
        .range(0.0, 1.0)
        .byDefault("0.95"),
    // The grid has ceil(100 / precision) + 1 points.
    Row::number<&ContaminationAssessment::est_, &E::precision>("precision",
                                                               "Estimation precision on percent (default: 0.1)")
        .above(0.0)
        .atMost(100.0)
        .byDefault("0.1")
        .rangeText("Error: {owner}: {option} val {value} is out of range (0, 100]"),
    Row::number<&ContaminationAssessment::est_, &E::minBaseCount>(
        "min_basecount", "Minimal base count in a lane/sample (default: 500)")
        .atLeast(0)
        .byDefault("500"),
    Row::text<&ContaminationAssessment::population_>("population", "Select the population name (default: CEU)")
        .byDefault("CEU"),
    Row::number<&ContaminationAssessment::trimInterval_>("trim_interval").atLeast(0),
    Row::number<&ContaminationAssessment::minDepth_>("min_depth").atLeast(0),
    Row::number<&ContaminationAssessment::minGenotypeDepth_>("min_genotype_depth").atLeast(0),
    Row::number<&ContaminationAssessment::minGenotypeRatio_>("min_genotype_ratio").range(0.0, 1.0),
    Row::number<&ContaminationAssessment::minUgLikelihood_>("min_ug_likelihood").atLeast(0.0),
    Row::text<&ContaminationAssessment::popPath_>("pop_vcf", "Population vcf").input(),
    Row::text<&ContaminationAssessment::genotypePath_>("genotype_vcf", "Genotype vcf for input samples").input(),
    Row::text<&ContaminationAssessment::reportPath_>("base_report", "Base report file name").files(),
    Row::converted<readFlagMaskOption, &ContaminationAssessment::readFlagMask_>("read_flag_mask").value(0x204),
    endOfOptions("{owner}: unknown option "),
};

ContaminationAssessment::ContaminationAssessment(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
  OptionTable table(kOptions);
  // Help mode stops here, before any input is checked, so the other members keep their initial
  // state; init and finish test helpMode for that reason.
  if (helpMode()) {
    printUsage(kUsage, table);
    return;
  }
  table.parse(name_, argc, argv, this);
  const int positional = argc - optind;
  if (positional < 1) throw std::invalid_argument(name_ + ": missing output file");
  if (positional > 1) throw std::invalid_argument(name_ + ": extra argument after output");
  const bool haveRef = ctx && ctx->reference, haveReads = ctx && ctx->reads;
  if (!haveRef && !haveReads) throw std::invalid_argument(formatError("%s: Missing reference and bam input", name_.c_str()));
  if (!haveRef) throw std::invalid_argument(formatError("%s: Missing reference", name_.c_str()));
  if (!haveReads) throw std::invalid_argument(formatError("%s: Missing bam input", name_.c_str()));
  outputPath_ = argv[optind];
  if (outputPath_.empty()) throw std::invalid_argument(name_ + ": must provide valid output file name");
  if (popPath_.empty()) throw std::invalid_argument(name_ + ": must provide population vcf name");
  if (genotypePath_.empty()) throw std::invalid_argument(name_ + ": must provide genotype vcf name");
  genotypeSample_ = 0;

  // The order of categories_ is a contract with categoryOf, whose sample and read group numbers
  // are used directly as indexes into this list.
  const MergedBamHeader& h = ctx->reads->header();
  if (kind_ == kSample)
    for (const char* s : h.samples) categories_.push_back(s);
  else if (kind_ == kReadGroup)
    for (const ReadGroupInfo& rg : h.readGroups) categories_.push_back(rg.id ? rg.id : "");
  else
    categories_.push_back("META");

  // The population file is known sites: it must name the reference's contigs.
  checkKnownSites(popPath_.c_str());
  // A population the file lacks would cost the whole traversal to find out.
  const PopulationScan scan = scanPopulations(popPath_, population_);
  for (const std::string& name : scan.names) populations_ += (populations_.empty() ? "" : ", ") + printableText(name);
  // Refuses only when a complete scan saw at least one record and no match. In the other cases the
  // run goes on, and finish reports a status if no site turns up.
  if (scan.whole && scan.records > 0 && !scan.found) {
    if (scan.names.empty())
      throw std::invalid_argument(formatError(
          "%s: --population %s is not a population of --pop_vcf %s: its records hold no population frequencies "
          "(INFO entries such as CEU={A=0.7,G=0.3}); give a --pop_vcf file whose records hold them for %s",
          name_.c_str(), printableText(population_).c_str(), popPath_.c_str(), printableText(population_).c_str()));
    throw std::invalid_argument(formatError(
        "%s: --population %s is not a population of --pop_vcf %s: its records hold frequencies for %s; give one "
        "of these with --population, or a --pop_vcf file that holds %s",
        name_.c_str(), printableText(population_).c_str(), popPath_.c_str(), populations_.c_str(),
        printableText(population_).c_str()));
  }
  for (const BAMHandle* in : h.inputs) inputs_ += (inputs_.empty() ? "" : ", ") + in->path();
  OutputFiles& files = OutputFiles::run();
  files.declare(name_, outputPath_);
  if (!reportPath_.empty()) files.declare(name_, reportPath_);
}

ContaminationAssessment::~ContaminationAssessment() {
  // report_ and total_ are both null after a completed finish, so this cleans up only after a run
  // that ended earlier. The records are raw pointers and need deleting one by one.
  if (report_) fclose(report_);
  if (total_)
    for (auto& list : total_->records)
      for (ContaminationData* r : list) delete r;
}

int ContaminationAssessment::categoryOf(const Read& read) const {
  // With META, reads without a read group count as well. For the other kinds such a read gets -1,
  // which equals no category index, so it is left out.
  if (kind_ == kMeta) return 0;
  if (!read.readGroup) return -1;
  return kind_ == kSample ? read.readGroup->sampleId : read.readGroup->index;
}

void ContaminationAssessment::init() {
  if (helpMode()) return;
  Algo::init();
  // The value is a bit set: 1 prints pileups and likelihoods per site from the engines, 2 prints
  // the trimming and the summed grid in the final estimate. Text that is not a number gives 0.
  if (const char* level = std::getenv("dbglevel")) debug_ = int(std::strtol(level, nullptr, 10));
  // These two caches serve as originals: an engine copies them when it is constructed.
  pop_.reset(new VCFCache(popPath_.c_str()));
  genotype_.reset(new VCFCache(genotypePath_.c_str()));
  total_.reset(new Result);
  total_->records.resize(categories_.size());
  total_->sums.resize(categories_.size());
  if (!reportPath_.empty()) {
    report_ = OutputFiles::run().fopenToWrite(reportPath_, "w");
    if (!report_) throw openError(name_, reportPath_, errno);
    fputs(kReportHeader, report_);
  }
}

void ContaminationAssessment::merge(const Shard&, std::unique_ptr<Algo::Result> result) {
  Result* r = dynamic_cast<Result*>(result.get());
  if (!r || !total_) return;
  // Parts are appended in the order merge is called, so that order is also the order of the lines
  // in the base report.
  if (report_ && r->part) appendTextPart(name_, report_, reportPath_, *r->part, -1);
  total_->populationSites += r->populationSites;
  total_->homozygousSites += r->homozygousSites;
  total_->coveredSites += r->coveredSites;
  for (size_t i = 0; i < r->records.size() && i < total_->records.size(); ++i) {
    auto& to = total_->records[i];
    // The pointers change owner here. Clearing the shard's list straight after the copy leaves
    // total_ as the only one that deletes them.
    to.insert(to.end(), r->records[i].begin(), r->records[i].end());
    r->records[i].clear();
    addBins(&total_->sums[i], r->sums[i]);
  }
}

void ContaminationAssessment::finish() {
  if (helpMode() || !total_) return;
  // The base report is complete: close it with its errors reported.
  if (report_) {
    FILE* f = report_;
    // Cleared before fclose, so that the destructor does not close the file a second time if the
    // throw below is taken. ferror gives no error number, hence EIO for an earlier write failure.
    report_ = nullptr;
    const bool writeError = ferror(f) != 0;
    if (fclose(f) != 0 || writeError) throw closeError(name_, reportPath_, writeError ? EIO : errno);
  }
  // No usable data: the run ends with the status, after every other
  // algorithm has finished, and leaves the table and the base report as they
  // were before it (an earlier estimate stays), as any failed run does.
  int status = 0;
  std::string why;
  const std::string population = printableText(population_);
  // The tests follow the filters in the engine, so the status names the first stage that left
  // nothing: population sites, then homozygous ones, then covered ones. coveredSites counts pairs
  // of site and category, so it can exceed the number of homozygous sites.
  if (total_->populationSites == 0) {
    status = 1;
    why = formatError("%s: No estimate, nothing written to %s: no site of --pop_vcf %s with frequencies for "
                      "--population %s is covered by the reads of %s (the file's populations: %s)",
                      name_.c_str(), outputPath_.c_str(), popPath_.c_str(), population.c_str(), inputs_.c_str(),
                      populations_.empty() ? "none seen" : populations_.c_str());
  } else if (total_->homozygousSites == 0) {
    status = 2;
    why = formatError("%s: No estimate, nothing written to %s: the sample of --genotype_vcf %s is homozygous for "
                      "the alternate allele (1/1) at none of the %llu sites of --pop_vcf %s with frequencies for "
                      "--population %s that the reads of %s cover",
                      name_.c_str(), outputPath_.c_str(), genotypePath_.c_str(),
                      static_cast<unsigned long long>(total_->populationSites), popPath_.c_str(), population.c_str(),
                      inputs_.c_str());
  } else if (total_->coveredSites == 0) {
    status = 3;
    why = formatError("%s: No estimate, nothing written to %s: none of the %llu sites where the sample of "
                      "--genotype_vcf %s is homozygous (1/1) has the read coverage asked for in %s (--min_depth %d "
                      "bases of --min_base_qual %d or more, from reads of --min_map_qual %d or more)",
                      name_.c_str(), outputPath_.c_str(), static_cast<unsigned long long>(total_->homozygousSites),
                      genotypePath_.c_str(), inputs_.c_str(), minDepth_, minBaseQual_, minMapQual_);
  }
  std::string table = kTableHeader;
  if (status == 0) {
    // A category without an estimate is logged and left out, and the others are still written.
    // sums[i] holds the grids of sites that cannot be trimmed, which is why it goes in as
    // presummed.
    for (size_t i = 0; i < categories_.size(); ++i) {
      ContaminationEstimate e;
      std::string reason;
      if (!estimateContamination(total_->records[i], est_, categories_[i], debug_, &e, &reason, &total_->sums[i])) {
        logger.logf(kLogWarn, "%s", reason.c_str());
        continue;
      }
      char line[1024];
      snprintf(line, sizeof line, "%s\t%s\t%s\t%3.3f\t%3.3f\t%3.3f\t%3.3f\t%d\n", categories_[i].c_str(),
               population_.c_str(), "n/a", e.contamination, e.width, e.low, e.high, e.sites);
      table += line;
      if (debug_ & 2) fputs(line, stderr);
    }
    // sizeof counts the closing NUL, so equality means that the table is still just its header and
    // no category gave an estimate.
    if (table.size() == sizeof kTableHeader - 1) {
      status = 4;
      // Indexed by kind_, so the order must follow the values of kSample, kReadGroup and kMeta.
      static const char* const kKinds[] = {"SAMPLE", "READGROUP", "META"};
      why = formatError("%s: No estimate, nothing written to %s: no category of --type %s has one in the reads of "
                        "%s; the warnings above say why for each",
                        name_.c_str(), outputPath_.c_str(), kKinds[kind_], inputs_.c_str());
    }
  }
  for (auto& list : total_->records) {
    for (ContaminationData* r : list) delete r;
    list.clear();
  }
  total_.reset();
  pop_.reset();
  genotype_.reset();
  OutputFiles& files = OutputFiles::run();
  if (status != 0) {
    files.keepEarlier(outputPath_);
    if (!reportPath_.empty()) files.keepEarlier(reportPath_);
    fprintf(stderr, "%s\n", why.c_str());
    setAlgoExitStatus(this, status);
    return;
  }
  FILE* out = files.fopenToWrite(outputPath_, "w");
  if (!out) throw openError(name_, outputPath_, errno);
  fputs(table.c_str(), out);
  const bool writeError = ferror(out) != 0;
  if (fclose(out) != 0 || writeError) throw closeError(name_, outputPath_, writeError ? EIO : errno);
}

// ---------------------------------------------------------------------------
// The engine

class ContaminationAssessment::Engine final : public Algo::Engine {
 public:
  Engine(AlgoContext* ctx, ContaminationAssessment* algo) : Algo::Engine(ctx, algo), ca_(algo) {
    // Copies, because an engine sets its own contig and window on its caches while others may be
    // elsewhere.
    if (algo->pop_) pop_.reset(new VCFCache(*algo->pop_));
    if (algo->genotype_) genotype_.reset(new VCFCache(*algo->genotype_));
  }
  ~Engine() override {
    if (temp_) fclose(temp_);
  }

  void beginShard() override {
    Algo::Engine::beginShard();
    contig_ = ctx_->shard.contig ? ctx_->shard.contig : "";
    if (pop_) pop_->setContig(contig_.c_str());
    if (genotype_) genotype_->setContig(contig_.c_str());
    result_.reset(new Result);
    // One slot per category, in the order of categories_; merge pairs them by index with the slots
    // of total_.
    result_->records.resize(ca_->categories_.size());
    result_->sums.resize(ca_->categories_.size());
    if (!ca_->reportPath_.empty()) {
      result_->part = tempPart(ca_->reportPath_, 0);
      temp_ = openTextPart(*result_->part);
      if (!temp_) throw openError(ca_->name(), result_->part->name(), errno);
    }
  }

  void process(uint32_t begin, uint32_t end) override {
    static ProfileCounter* exec = getProfileCounter("Engine_exec");
    static ProfileCounter* fetchRef = getProfileCounter("fetch_ref");
    static ProfileCounter* fetch = getProfileCounter("fetch");
    static ProfileCounter* calc = getProfileCounter("calcReadEst");
    ProfileTimer timer(exec);
    // The reads of this step are the last that reach back here: the cache
    // may let go of them, so that it never holds more than a step's window.
    spanBegin_ = std::max(spanBegin_, end);
    if (begin >= end) return;
    begin_ = begin;
    end_ = end;
    const uint32_t len = end - begin;
    // Both vectors are indexed by position minus begin and are reset for the step. Bit 1 marks a
    // site with population frequencies, bit 2 one where the sample is also homozygous for the
    // alternate allele.
    flags_.assign(len, 0);
    info_.assign(len, ContaminationSiteInfo());
    {
      ProfileTimer t(fetchRef);
      // Starts as all N and fetches no further than the contig's end, so positions beyond it keep
      // N.
      std::string bases(len, 'N');
      uint32_t copyEnd = end;
      if (ctx_->contig && ctx_->contig->length < copyEnd) copyEnd = ctx_->contig->length;
      if (ctx_->reference && begin < copyEnd) ctx_->reference->getSequence(contig_.c_str(), begin, copyEnd, &bases[0]);
      for (uint32_t i = 0; i < len; ++i) info_[i].ref = bases[i];
    }
    {
      ProfileTimer t(fetch);
      reads_.clear();
      if (ctx_->reads) ctx_->reads->getReads(begin, end, ca_->readFlagMask_, reads_);
    }
    // Leaves before the VCF lookups, so a step without reads adds nothing to the site counters.
    // This is why finish can speak of sites the reads cover.
    if (reads_.empty()) return;
    events_.clear();
    pop_->setWindow(begin, end);
    pop_->getEvents(begin, end, events_);
    for (const VCFCache::Event* e : events_) {
      // Events can start before the window and reach into it, and for those the unsigned index
      // below would wrap. Alleles longer than one base are passed over, as the model compares
      // single bases.
      if (e->start < begin || e->start >= end || std::strlen(e->ref()) != 1 || std::strlen(e->alt()) != 1) continue;
      if (parsePopulationFrequency(e->info(), ca_->population_, &info_[e->start - begin])) {
        flags_[e->start - begin] |= 1;
        ++result_->populationSites;
      }
    }
    events_.clear();
    genotype_->setWindow(begin, end);
    genotype_->getEvents(begin, end, events_);
    for (const VCFCache::Event* e : events_) {
      if (e->start < begin || e->start >= end || std::strlen(e->ref()) != 1 || std::strlen(e->alt()) != 1) continue;
      const uint32_t x = e->start - begin;
      // The genotype pass has to follow the population pass, since it accepts only positions that
      // already have bit 1. Testing bit 2 counts a position once even if the file repeats it.
      if (!(flags_[x] & 1) || (flags_[x] & 2)) continue;
      if (isHomozygousAlt(e->format(), e->samples(), ca_->genotypeSample_)) {
        flags_[x] |= 2;
        ++result_->homozygousSites;
        info_[x].genotypeAllele = e->alt()[0];
      }
    }
    sites_.clear();
    // The scan produces ascending, distinct positions, just what SparseEvents demands. An event
    // count is therefore an index into both sites_ and pileups_.
    for (uint32_t i = 0; i < len; ++i)
      if (flags_[i] & 2) sites_.push_back(begin + i);
    SparseEvents events(begin, end, sites_);
    // pileups_ only grows, so its inner vectors keep their memory between steps. Entries beyond
    // sites_.size() may hold old data and must not be read.
    if (pileups_.size() < sites_.size()) pileups_.resize(sites_.size());
    for (size_t i = 0; i < sites_.size(); ++i) pileups_[i].clear();
    ProfileTimer t(calc);
    collectPileup(events);
    evaluateSites();
  }

  std::unique_ptr<Algo::Result> finish() override {
    // result_ must still be set when the part is closed, because a failure is reported under the
    // part's name. temp_ is cleared first so that the destructor does not close it again.
    if (temp_) {
      FILE* f = temp_;
      temp_ = nullptr;
      const bool writeError = ferror(f) != 0;
      if (fclose(f) != 0 || writeError) throw closeError(ca_->name(), result_->part->name(), writeError ? EIO : errno);
    }
    return std::move(result_);
  }

 private:
  void collectPileup(const SparseEvents& events) {
    for (const Read* rp : reads_) {
      const Read& r = *rp;
      uint32_t a = std::max(begin_, r.start), b = std::min(end_, r.end);
      // Equal counts at both ends mean that no site lies under the read, which spares most of the
      // work when sites are sparse.
      if (a >= b || events.getEventCntBefore(b) == events.getEventCntBefore(a)) continue;
      // A short fragment's read is cut where it runs past its mate.
      if ((r.flag & 0xd) == 0x1 && bool(r.flag & 0x10) != bool(r.flag & 0x20) && r.isize != 0 && r.isize <= 100) {
        // A forward read at 1000 to 1100 with insert size 80 is cut to end at 1080. A reverse read
        // over the same span whose mate starts at 1020 is cut to begin there. Either cut can leave
        // nothing, hence the second test of a against b.
        if (!(r.flag & 0x10)) {
          if (int64_t(r.start) <= int64_t(r.mateStart) + r.isize)
            b = uint32_t(std::min<int64_t>(b, int64_t(r.start) + std::llabs(int64_t(r.isize))));
        } else if (int64_t(r.mateStart) + 1 < int64_t(r.end) && r.mateStart > a) {
          a = r.mateStart;
        }
        if (a >= b) continue;
      }
      // Reads and bases below the quality limits still enter the pile, without bit 1. They appear
      // in the unfiltered debug print but are not counted.
      const bool pass = r.mapq >= ca_->minMapQual_;
      const char* bases = r.bases();
      AlignmentBlock blk;
      initAlignmentBlocks(r, blk, a, b, BLOCK_MATCH | BLOCK_DELETION);
      while (nextAlignmentBlock(r, blk)) {
        // c0 and c1 bound the block's sites as indexes into sites_, so no search is needed.
        // Deletions cover reference positions without having a base there and are skipped.
        const uint32_t c0 = events.getEventCntBefore(blk.refBegin), c1 = events.getEventCntBefore(blk.refEnd);
        if (c0 == c1 || blk.kind == BLOCK_DELETION) continue;
        for (uint32_t c = c0; c < c1; ++c) {
          const uint32_t s = sites_[c];
          // For a block starting at reference 1000 and read offset 5, site 1012 is read base 5 +
          // 12 = 17. Sites ascend, so once the index passes the read's end the later ones in this
          // block do too.
          const int32_t i = blk.readBegin + int32_t(s - blk.refBegin);
          if (i >= r.len) break;
          const uint8_t q = r.qual[i];
          pileups_[c].push_back(
              {&r, uint8_t(baseCode(bases[i])), q, (pass && q >= ca_->minBaseQual_) ? 1u : 0u});
        }
      }
    }
  }

  // Mask 0 prints the whole pile, mask 2 only the bases selected for the current category. Sorting
  // the lines makes the print independent of the order of the reads. The base appears as its
  // character code, such as 65 for A, or 0 when it is not one of the four.
  void dumpPileup(const std::vector<Observation>& pile, uint32_t mask) const {
    std::vector<std::string> lines;
    char buf[512];
    for (const Observation& o : pile) {
      if ((o.flags & mask) != mask) continue;
      snprintf(buf, sizeof buf, "%s %d %d %d", o.read->name, o.read->mapq, o.code < 4 ? int(kLetters[o.code]) : 0,
               o.qual);
      lines.push_back(buf);
    }
    std::sort(lines.begin(), lines.end());
    for (const std::string& l : lines) fprintf(stderr, "%s\n", l.c_str());
    fprintf(stderr, "Total cnt = %lu\n", (unsigned long)lines.size());
  }

  // Scores site by site and category by category: select the bases, check the depth, compare
  // alleles, compute the grid of log likelihoods, then store a record. A pile is shared by the
  // categories, so the selection is redone for each.
  void evaluateSites() {
    const int n = gridSize(ca_->est_.precision);
    const int debug = ca_->debug_;
    for (size_t c = 0; c < sites_.size(); ++c) {
      std::vector<Observation>& pile = pileups_[c];
      if (pile.empty()) continue;
      const uint32_t x = sites_[c];
      const ContaminationSiteInfo& info = info_[x - begin_];
      if (debug & 1) {
        fprintf(stderr, "Locus: %d\norg pileup:\n", int(x + 1));
        dumpPileup(pile, 0);
      }
      for (size_t cat = 0; cat < ca_->categories_.size(); ++cat) {
        uint64_t counts[4] = {}, depth = 0;
        for (Observation& o : pile) {
          // Clears what the previous category selected; without this its bases would also enter
          // the tally of the current one.
          o.flags &= ~2u;
          if (o.code < 4 && (o.flags & 1) && ca_->categoryOf(*o.read) == int(cat)) {
            o.flags |= 2;
            ++counts[o.code];
            ++depth;
          }
        }
        if (debug & 1) {
          fprintf(stderr, "Category: %s\nfiltered pileup:\n", ca_->categories_[cat].c_str());
          dumpPileup(pile, 2);
        }
        // depth includes bases that are neither major nor minor, although only those two enter the
        // likelihood. A site counts as covered here even if the allele test below then rejects it.
        if (depth < uint64_t(ca_->minDepth_)) continue;
        ++result_->coveredSites;
        // The model needs a sample that is homozygous for the minor allele, so that major bases
        // point to foreign reads. Sites where the genotype's allele is not the minor one are left
        // out.
        if (info.minor != info.genotypeAllele) continue;
        const int minorCode = baseCode(info.minor), majorCode = baseCode(info.major);
        // The allele letters come from free text in the VCF and may be no base at all, in which
        // case the count is 0 instead of an access outside the array. Matching means agreeing with
        // the sample's own allele, the minor one.
        const uint64_t matching = minorCode < 4 ? counts[minorCode] : 0;
        const uint64_t mismatching = majorCode < 4 ? counts[majorCode] : 0;
        if (temp_ || (debug & 1)) {
          char line[1024];
          snprintf(line, sizeof line, "%s\t%s\t%d\t\t%c\t%c\t%c\t%c%c\t%1.4f\t%d\t%d\t%d\t%d\t%d\t%d\n",
                   ca_->categories_[cat].c_str(), contig_.c_str(), int(x + 1), info.ref, info.major, info.minor,
                   info.minor, info.minor, info.minorFrequency, int(mismatching), int(matching), int(counts[0]),
                   int(counts[1]), int(counts[2]), int(counts[3]));
          if (temp_) fputs(line, temp_);
          if (debug & 1) fputs(line, stderr);
        }
        std::unique_ptr<ContaminationData> d(new ContaminationData);
        d->contig = contig_;
        d->position = x;
        // Bases of one allele and quality add the same term: each distinct
        // pair is computed once and weighed by its count.
        uint32_t tally[2][256] = {};
        // Bit 2 is only set on codes below 4, so indexing kLetters is within bounds here. Row 0
        // holds minor bases and row 1 major ones, with the quality as the column.
        for (const Observation& o : pile) {
          if (!(o.flags & 2)) continue;
          const char letter = kLetters[o.code];
          if (letter == info.minor)
            ++tally[0][o.qual];
          else if (letter == info.major)
            ++tally[1][o.qual];
        }
        const double f = info.minorFrequency;
        double popFit = 0;
        bins_.assign(size_t(n), 0.0);
        for (int minorOrMajor = 0; minorOrMajor < 2; ++minorOrMajor) {
          const bool isMinor = minorOrMajor == 0;
          for (int q = 0; q < 256; ++q) {
            const uint32_t count = tally[minorOrMajor][q];
            if (!count) continue;
            const double e = errorProbability(uint8_t(q));
            // own is the chance of seeing this allele from a random member of the population,
            // clean the chance from the sample itself; a misread goes to a given other base with e
            // / 3. With f = 0.3 and quality 20, a major base has own = 0.7 * 0.99 + 0.3 * 0.01 / 3
            // = 0.694 and clean = 0.0033, so it favours higher contamination.
            const double own = isMinor ? f * (1 - e) + (1 - f) * e / 3 : (1 - f) * (1 - e) + f * e / 3;
            const double clean = isMinor ? 1 - e : e / 3;
            for (int j = 0; j < n; ++j) {
              // cj is the assumed contamination, from 1 at j = 0 down to 1 / n. It does not reach
              // 0, which keeps the logarithm finite for a minor base of quality 0, where clean is
              // 0.
              const double cj = 1.0 - double(j) / double(n);
              bins_[size_t(j)] += double(count) * std::log(cj * own + (1 - cj) * clean);
            }
            if (debug & 1) popFit += double(n) * double(count) * (isMinor ? std::log(e) : std::log(f + e));
          }
        }
        d->basesMatching = matching;
        d->basesMismatching = mismatching;
        // Decides where the grid goes: a site at or above trimThresh keeps it, the others are
        // added to the category's sum at once to save memory. The comparison must match the one in
        // estimateContamination, or a dropped site would remain in the sum.
        d->p = contaminationSiteP(matching, mismatching);
        if (debug & 1) {
          fprintf(stderr, "pop fit: %1.4f\n", popFit);
          for (double b : bins_) fprintf(stderr, "%1.4f,", b);
          fputc('\n', stderr);
        }
        // Only a site the trimming may drop keeps its own bins.
        if (d->p >= ca_->est_.trimThresh)
          d->bins = bins_;
        else
          addBins(&result_->sums[cat], bins_);
        // The record is stored even when its bins are empty, because the estimate still needs its
        // base counts, its p and its place in the number of sites.
        result_->records[cat].push_back(d.release());
      }
    }
  }

  ContaminationAssessment* ca_;
  std::unique_ptr<VCFCache> pop_, genotype_;
  std::string contig_;
  FILE* temp_ = nullptr;
  std::unique_ptr<Result> result_;
  uint32_t begin_ = 0, end_ = 0;
  // flags_ and info_ run over positions of the step, while sites_ and pileups_ run over its
  // selected sites; sites_[c] - begin_ leads from the second kind of index to the first.
  std::vector<uint8_t> flags_;
  std::vector<ContaminationSiteInfo> info_;
  std::vector<Read*> reads_;
  std::vector<const VCFCache::Event*> events_;
  std::vector<uint32_t> sites_;
  std::vector<std::vector<Observation>> pileups_;
  // Scratch grid for one site and category, kept as a member so that its memory is reused.
  std::vector<double> bins_;
};

std::unique_ptr<Algo::Engine> ContaminationAssessment::createEngine(AlgoContext* ctx, int) {
  return std::unique_ptr<Algo::Engine>(new Engine(ctx, this));
}

TemplateAlgoBuilder<ContaminationAssessment> registerContaminationAssessment("ContaminationAssessment");
