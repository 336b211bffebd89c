#include "algo/metrics/CollectVCMetrics.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/AlgoBuilder.h"
#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"
#include "base/OptionTable.h"
#include "base/Profile.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"

namespace {


const char* const kTitle =
    "TOTAL_SNPS\tNUM_IN_DB_SNP\tNOVEL_SNPS\tFILTERED_SNPS\tPCT_DBSNP\tDBSNP_TITV\tNOVEL_TITV\tTOTAL_INDELS\t"
    "NOVEL_INDELS\tFILTERED_INDELS\tPCT_DBSNP_INDELS\tNUM_IN_DB_SNP_INDELS\tDBSNP_INS_DEL_RATIO\t"
    "NOVEL_INS_DEL_RATIO\tTOTAL_MULTIALLELIC_SNPS\tNUM_IN_DB_SNP_MULTIALLELIC\tTOTAL_COMPLEX_INDELS\t"
    "NUM_IN_DB_SNP_COMPLEX_INDELS\tSNP_REFERENCE_BIAS\tNUM_SINGLETONS\t";

double ratio(int64_t a, int64_t b) { return b > 0 ? double(a) / double(b) : 0; }

void appendInt(std::string& out, int64_t v) {
  out += std::to_string(v);
  out += '\t';
}

void appendReal(std::string& out, double v) {
  char buf[64];
  snprintf(buf, sizeof buf, "%g\t", v);
  out += buf;
}

bool isSymbolic(const std::string& a) {
  return a.size() > 2 && ((a.front() == '<' && a.back() == '>') || (a.front() == '.' && a.back() == '.'));
}

bool isBreakend(const std::string& a) {
  // Breakend alleles join with square brackets of one kind: t[p[, t]p], ]p]t, [p[t.
  return a.find_first_of("[]") != std::string::npos;
}

bool isTransition(const char* ref, const std::string& alt) {
  const std::string pair = std::string(ref) + alt;
  return pair == "AG" || pair == "GA" || pair == "CT" || pair == "TC";
}

// "%d": optional blanks, an optional sign, digits. Advances p; false when no
// digit follows.
bool readInt(const char*& p, long* out) {
  while (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') ++p;
  const char* start = p;
  if (*p == '+' || *p == '-') ++p;
  if (*p < '0' || *p > '9') {
    p = start;
    return false;
  }
  char* end;
  *out = strtol(start, &end, 10);
  p = end;
  return true;
}

int genotypeCode(const char* col) {
  if (col[0] == '.' && (col[1] == '/' || col[1] == '|') && col[2] == '.') return 0;
  const char* p = col;
  long a, b;
  if (!readInt(p, &a)) return 0;
  const char sep = *p;
  if (sep != '/' && sep != '|') return 0;
  ++p;
  if (!readInt(p, &b)) return 0;
  if (a == b) return a == 0 ? 1 : 2;
  return 3;
}

}  // namespace

// ---------------------------------------------------------------------------

void VCSummaryMetrics::merge(const VCSummaryMetrics& o) {
  totalSnps += o.totalSnps;
  numInDbSnp += o.numInDbSnp;
  filteredSnps += o.filteredSnps;
  totalIndels += o.totalIndels;
  filteredIndels += o.filteredIndels;
  numInDbSnpIndels += o.numInDbSnpIndels;
  totalMultiallelicSnps += o.totalMultiallelicSnps;
  numInDbSnpMultiallelic += o.numInDbSnpMultiallelic;
  totalComplexIndels += o.totalComplexIndels;
  numInDbSnpComplexIndels += o.numInDbSnpComplexIndels;
  numSingletons += o.numSingletons;
  refAlleleDepth += o.refAlleleDepth;
  altAlleleDepth += o.altAlleleDepth;
  novelDeletions += o.novelDeletions;
  novelInsertions += o.novelInsertions;
  novelTransitions += o.novelTransitions;
  novelTransversions += o.novelTransversions;
  dbsnpDeletions += o.dbsnpDeletions;
  dbsnpInsertions += o.dbsnpInsertions;
  dbsnpTransitions += o.dbsnpTransitions;
  dbsnpTransversions += o.dbsnpTransversions;
}

void VCSummaryMetrics::finalize() {
  novelSnps = totalSnps - numInDbSnp;
  novelIndels = totalIndels - numInDbSnpIndels;
  pctDbsnp = totalSnps > 0 ? float(numInDbSnp) / float(totalSnps) : 0.0f;
  pctDbsnpIndels = totalIndels > 0 ? float(double(numInDbSnpIndels) / double(totalIndels)) : 0.0f;
  snpReferenceBias = ratio(refAlleleDepth, refAlleleDepth + altAlleleDepth);
  dbsnpTitv = ratio(dbsnpTransitions, dbsnpTransversions);
  novelTitv = ratio(novelTransitions, novelTransversions);
  dbsnpInsDelRatio = ratio(dbsnpInsertions, dbsnpDeletions);
  novelInsDelRatio = ratio(novelInsertions, novelDeletions);
}

std::string VCSummaryMetrics::getTitle() { return kTitle; }

std::string VCSummaryMetrics::getLine() const {
  std::string out;
  appendInt(out, totalSnps);
  appendInt(out, numInDbSnp);
  appendInt(out, novelSnps);
  appendInt(out, filteredSnps);
  appendReal(out, double(pctDbsnp));
  appendReal(out, dbsnpTitv);
  appendReal(out, novelTitv);
  appendInt(out, totalIndels);
  appendInt(out, novelIndels);
  appendInt(out, filteredIndels);
  appendReal(out, double(pctDbsnpIndels));
  appendInt(out, numInDbSnpIndels);
  appendReal(out, dbsnpInsDelRatio);
  appendReal(out, novelInsDelRatio);
  appendReal(out, totalMultiallelicSnps);
  appendReal(out, numInDbSnpMultiallelic);
  appendReal(out, totalComplexIndels);
  appendReal(out, numInDbSnpComplexIndels);
  appendReal(out, snpReferenceBias);
  appendInt(out, numSingletons);
  return out;
}

void VCDetailMetrics::merge(const VCDetailMetrics& o) {
  VCSummaryMetrics::merge(o);
  hetCount += o.hetCount;
  homVarCount += o.homVarCount;
}

void VCDetailMetrics::finalize() {
  VCSummaryMetrics::finalize();
  hetHomvarRatio = ratio(hetCount, homVarCount);
}

std::string VCDetailMetrics::getTitle() { return std::string("SAMPLE_ALIAS\tHET_HOMVAR_RATIO\t") + kTitle; }

std::string VCDetailMetrics::getLine(const std::string& sample) const {
  std::string out = sample + "\t";
  appendReal(out, hetHomvarRatio);
  return out + VCSummaryMetrics::getLine();
}

// ---------------------------------------------------------------------------

int classifyAlleles(const VCFCache::Event& event, std::vector<std::string>* alts) {
  const char* ref = event.ref();
  const size_t refLength = strlen(ref);
  alts->clear();
  int kinds = 0;
  const char* p = event.alt();
  while (true) {
    const char* comma = strchr(p, ',');
    alts->emplace_back(p, comma ? size_t(comma - p) : strlen(p));
    const std::string& a = alts->back();
    if (a != "." && a != ref) {
      if (isSymbolic(a) || isBreakend(a))
        kinds |= kAlleleOther;
      else if (a.size() != refLength)
        kinds |= kAlleleIndel;
      else if (refLength == 1)
        kinds |= kAlleleSnp;
      else
        kinds |= kAlleleMnp;
    }
    if (!comma) break;
    p = comma + 1;
  }
  return kinds;
}

void parseGenotypeCodes(const VCFCache::Event& event, std::vector<int>& codes) {
  codes.clear();
  const char* p = event.samples();
  while (true) {
    codes.push_back(genotypeCode(p));
    const char* tab = strchr(p, '\t');
    if (!tab) break;
    p = tab + 1;
  }
}

void parseAlleleDepths(const VCFCache::Event& event, std::vector<std::vector<int64_t>>& depths) {
  // The position of AD among the FORMAT keys.
  int adIndex = -1;
  {
    const char* f = event.format();
    for (int i = 0;; ++i) {
      const char* colon = strchr(f, ':');
      const size_t n = colon ? size_t(colon - f) : strlen(f);
      if (n == 2 && f[0] == 'A' && f[1] == 'D') {
        adIndex = i;
        break;
      }
      if (!colon) break;
      f = colon + 1;
    }
  }
  size_t columns = 1;
  for (const char* s = event.samples(); *s; ++s) columns += *s == '\t';
  depths.resize(columns);
  const char* p = event.samples();
  for (size_t c = 0; c < columns; ++c) {
    std::vector<int64_t>& list = depths[c];
    list.clear();
    const char* columnEnd = strchr(p, '\t');
    if (!columnEnd) columnEnd = p + strlen(p);
    if (adIndex >= 0) {
      const char* f = p;
      for (int i = 0; f && f <= columnEnd; ++i) {
        const char* colon = static_cast<const char*>(memchr(f, ':', size_t(columnEnd - f)));
        const char* fieldEnd = colon ? colon : columnEnd;
        if (i < adIndex) {
          if (fieldEnd - f >= 3 && strncmp(f, "./.", 3) == 0) break;
        } else {
          if (fieldEnd > f) {
            const char* q = f;
            while (true) {
              const char* comma = static_cast<const char*>(memchr(q, ',', size_t(fieldEnd - q)));
              const char* pieceEnd = comma ? comma : fieldEnd;
              list.push_back(strtol(std::string(q, size_t(pieceEnd - q)).c_str(), nullptr, 10));
              if (!comma) break;
              q = comma + 1;
            }
          }
          break;
        }
        f = colon ? colon + 1 : nullptr;
      }
    }
    p = *columnEnd ? columnEnd + 1 : columnEnd;
  }
}

// ---------------------------------------------------------------------------

const OptionDef CollectVCMetrics::kOptions[] = {
    OptionRows<CollectVCMetrics>::call<&CollectVCMetrics::setDbsnp>("dbsnp", 1, "dbSNP file").letter('d').input(),
    OptionRows<CollectVCMetrics>::call<&CollectVCMetrics::setVcf>("vcf", 1, "Input VCF file for analysis")
        .letter('v')
        .input(),
    endOfOptions(),
};

void CollectVCMetrics::setDbsnp(const char* path) {
  dbsnp_ = path;
  givenFiles_.emplace_back(path, true);
}

void CollectVCMetrics::setVcf(const char* path) {
  vcf_ = path;
  givenFiles_.emplace_back(path, false);
}

CollectVCMetrics::CollectVCMetrics(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argv[0]) {
  OptionTable table(kOptions);
  if (helpMode()) {
    printUsage("Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n         --algo %s [algo_options] "
               "--vcf/-v input.vcf \\\n         --dbsnp/-d dbsnp.vcf outputPrefix\n\n",
               table);
    return;
  }
  const std::string commandLine = metricCommandLine(*ctx, argc, argv, false);
  const std::vector<std::string> outputs = table.parse(name(), argc, argv, this);
  for (const auto& [path, dbsnp] : givenFiles_) {
    if (dbsnp)
      checkKnownSites(path.c_str());
    else
      requireVcfContigs(ctx->reference, path, false, contigsLead(name(), path), VcfUse::kCalls);
  }
  if (outputs.empty()) throw std::invalid_argument(name() + ": missing output file");
  if (outputs.size() > 1) throw std::invalid_argument(name() + ": extra argument after output");
  if (!ctx->reference) throw std::invalid_argument(formatError("%s: Missing reference", name().c_str()));
  const std::string& prefix = outputs[0];
  const std::string summaryPath = prefix + ".variant_calling_summary_metrics",
                    detailPath = prefix + ".variant_calling_detail_metrics";
  refuseDashNamingFiles(prefix, {summaryPath, detailPath}, "vc_metrics");
  for (MetricFile* f : {&summaryFile_, &detailFile_}) {
    const std::string& path = f == &summaryFile_ ? summaryPath : detailPath;
    if (!f->open(name(), path))
      throwFileFailure<std::invalid_argument>(path, errno,
                                              name() + ": cannot open file " + path + ", " + strerror(errno));
    f->write(commandLine + "\n");
  }
  if (dbsnp_.empty()) throw std::invalid_argument(name() + ": no reference dbSNP file");
  if (vcf_.empty()) throw std::invalid_argument(name() + ": no vcf file for analysis");
  vcfCache_.reset(new VCFCache(vcf_.c_str()));
  dbsnpCache_.reset(new VCFCache(dbsnp_.c_str()));
  VCFHeader header;
  vcfCache_->readHeader(header);
  samples_ = header.samples();
}

CollectVCMetrics::~CollectVCMetrics() = default;

void CollectVCMetrics::init() {
  Algo::init();
  if (!helpMode()) details_.assign(samples_.size(), VCDetailMetrics());
}

void CollectVCMetrics::merge(const Shard&, std::unique_ptr<Algo::Result> result) {
  auto* r = dynamic_cast<Result*>(result.get());
  if (!r) return;
  summary_.merge(r->summary);
  for (size_t i = 0; i < details_.size() && i < r->details.size(); ++i) details_[i].merge(r->details[i]);
}

std::unique_ptr<Algo::Engine> CollectVCMetrics::createEngine(AlgoContext* ctx, int) {
  return std::unique_ptr<Algo::Engine>(new Engine(ctx, this));
}

void CollectVCMetrics::finish() {
  if (!summaryFile_.isOpen()) return;
  summary_.finalize();
  for (VCDetailMetrics& d : details_) d.finalize();
  summaryFile_.write(VCSummaryMetrics::getTitle() + "\n" + summary_.getLine() + "\n\n");
  summaryFile_.close(name());
  std::string text = VCDetailMetrics::getTitle() + "\n";
  for (size_t i = 0; i < details_.size(); ++i) text += details_[i].getLine(samples_[i]) + "\n";
  detailFile_.write(text + "\n");
  detailFile_.close(name());
  vcfCache_.reset();
  dbsnpCache_.reset();
}

// ---------------------------------------------------------------------------

CollectVCMetrics::Engine::Engine(AlgoContext* ctx, CollectVCMetrics* algo)
    : Algo::Engine(ctx, algo),
      vc_(algo),
      vcf_(new VCFCache(*algo->vcfCache_)),
      dbsnp_(new VCFCache(*algo->dbsnpCache_)) {}

void CollectVCMetrics::Engine::beginShard() {
  Algo::Engine::beginShard();
  vcf_->setContig(ctx_->shard.contig);
  dbsnp_->setContig(ctx_->shard.contig);
  summary_ = VCSummaryMetrics();
  details_.assign(vc_->samples().size(), VCDetailMetrics());
}

void CollectVCMetrics::Engine::process(uint32_t begin, uint32_t end) {
  events_.clear();
  known_.clear();
  vcf_->setWindow(begin, end);
  vcf_->getEvents(begin, end, events_);
  dbsnp_->setWindow(begin, end);
  dbsnp_->getEvents(begin, end, known_);
  knownKinds_.clear();
  for (const VCFCache::Event* k : known_) knownKinds_.push_back(classifyAlleles(*k, &alts_));
  static ProfileCounter* counter = getProfileCounter("handleRead");
  for (const VCFCache::Event* e : events_) {
    if (e->start < begin) continue;  // counted in the step of its start
    bool snp = false, indel = false;
    for (size_t i = 0; i < known_.size() && known_[i]->start <= e->start; ++i) {
      const VCFCache::Event& k = *known_[i];
      if (k.start < e->start) {
        if (k.end > e->start && knownKinds_[i] == kAlleleIndel) indel = true;
      } else {
        snp = snp || knownKinds_[i] == kAlleleSnp;
        indel = indel || knownKinds_[i] == kAlleleIndel;
      }
    }
    ProfileTimer timer(counter);
    countRecord(*e, snp, indel);
  }
  // No reads are looked at: let the walker drop them as it goes.
  spanBegin_ = end;
}

void CollectVCMetrics::Engine::countRecord(const VCFCache::Event& event, bool snpInDbsnp, bool indelInDbsnp) {
  const int kinds = classifyAlleles(event, &alts_);
  parseGenotypeCodes(event, codes_);
  parseAlleleDepths(event, depths_);
  if (kinds == 0 || codes_.empty()) return;
  bool allHomRef = true;
  int64_t ac = 0;
  for (int c : codes_) {
    allHomRef = allHomRef && c == 1;
    ac += c == 3 ? 1 : c == 2 ? 2 : 0;
  }
  if (allHomRef) return;
  // Codes of columns beyond the header's samples have no record to count in.
  const size_t samples = std::min(codes_.size(), details_.size());
  auto eachVariant = [&](auto&& add) {
    add(summary_);
    for (size_t s = 0; s < samples; ++s)
      if (codes_[s] == 2 || codes_[s] == 3) add(details_[s]);
  };
  const char* filter = event.filter();
  if (strcmp(filter, "PASS") != 0 && strcmp(filter, ".") != 0) {
    if (kinds == kAlleleSnp) eachVariant([](VCSummaryMetrics& m) { m.filteredSnps += 1; });
    if (kinds == kAlleleIndel) eachVariant([](VCSummaryMetrics& m) { m.filteredIndels += 1; });
    return;
  }
  for (size_t s = 0; s < samples; ++s) {
    if (codes_[s] == 3) details_[s].hetCount += 1;
    if (codes_[s] == 2) details_[s].homVarCount += 1;
  }
  if (ac == 1) {
    summary_.numSingletons += 1;
    for (size_t s = 0; s < samples; ++s)
      if (codes_[s] == 3) details_[s].numSingletons += 1;
  }
  const char* ref = event.ref();
  if (kinds == kAlleleSnp && alts_.size() == 1) {
    const bool transition = isTransition(ref, alts_[0]);
    eachVariant([&](VCSummaryMetrics& m) {
      m.totalSnps += 1;
      if (snpInDbsnp) {
        m.numInDbSnp += 1;
        (transition ? m.dbsnpTransitions : m.dbsnpTransversions) += 1;
      } else {
        (transition ? m.novelTransitions : m.novelTransversions) += 1;
      }
    });
    for (size_t s = 0; s < samples; ++s) {
      if (codes_[s] != 3 || s >= depths_.size() || depths_[s].size() < 2) continue;
      const int64_t r = depths_[s][0], a = depths_[s][1];
      details_[s].refAlleleDepth += r;
      details_[s].altAlleleDepth += a;
      summary_.refAlleleDepth += r;
      summary_.altAlleleDepth += a;
    }
  } else if (kinds == kAlleleIndel) {
    const std::string refText = ref;
    bool simple = false;
    if (alts_.size() == 1) {
      const std::string& alt = alts_[0];
      simple = alt != "." && refText != "." && !(alt.size() > 1 && alt.front() == '<' && alt.back() == '>') &&
               !isBreakend(alt) && !alt.empty() && !refText.empty() && alt[0] == refText[0] &&
               (alt.size() == 1 || refText.size() == 1);
    }
    if (simple) {
      const bool insertion = refText.size() == 1;
      eachVariant([&](VCSummaryMetrics& m) {
        m.totalIndels += 1;
        if (indelInDbsnp) {
          m.numInDbSnpIndels += 1;
          (insertion ? m.dbsnpInsertions : m.dbsnpDeletions) += 1;
        } else {
          (insertion ? m.novelInsertions : m.novelDeletions) += 1;
        }
      });
    } else {
      eachVariant([&](VCSummaryMetrics& m) {
        m.totalComplexIndels += 1.0;
        if (indelInDbsnp) m.numInDbSnpComplexIndels += 1.0;
      });
    }
  } else if (kinds == kAlleleSnp) {
    eachVariant([&](VCSummaryMetrics& m) {
      m.totalMultiallelicSnps += 1.0;
      if (snpInDbsnp) m.numInDbSnpMultiallelic += 1.0;
    });
  }
}

std::unique_ptr<Algo::Result> CollectVCMetrics::Engine::finish() {
  std::unique_ptr<Result> r(new Result);
  r->summary = summary_;
  r->details = details_;
  return std::unique_ptr<Algo::Result>(r.release());
}

namespace {
TemplateAlgoBuilder<CollectVCMetrics> registerCollectVCMetrics("CollectVCMetrics", "Metrics");
}  // namespace
