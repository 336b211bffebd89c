#ifndef DRIVER_ALGO_VARCAL_VARIANTDATUM_H
#define DRIVER_ALGO_VARCAL_VARIANTDATUM_H

// The records of the variant recalibration: one Datum per collected site.
//
// The mixture models see a site only as a Datum (prior, score, component,
// culprit and the annotation vector); VarCal adds what it knows about the
// site in VariantDatum (resource flags, allele class, position). Annotation
// values are in the run's current annotation order; a missing value is NaN
// in `annotations` and, once the normalisation has filled `isNull`, a set
// flag there.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class BayesianMultivariateGaussian;
class VCFCache;
struct VCFEvent;

class Datum {
 public:
  virtual ~Datum() = default;
  // Annotation values and missing flags to n entries; new values are 0.0
  // and new flags say "missing".
  virtual void resize(size_t n) {
    annotations.resize(n, 0.0);
    isNull.resize(n, true);
  }

  // While collecting, a quality-scale prior (largest resource prior, at
  // least 2.0); log10 odds once the shard is finished.
  double prior = 2.0;
  double lod = 0.0;  // VQSLOD
  // The component a k-means step assigned the datum to; not owned.
  BayesianMultivariateGaussian* assignment = nullptr;
  int32_t culprit = -1;  // index of the worst annotation; -1 = none
  std::vector<double> annotations;
  std::vector<bool> isNull;  // while empty, NaN in annotations marks "missing"
};

class VariantDatum : public Datum {
 public:
  bool known = false;
  bool truth = false;
  bool training = false;
  bool bad = false;
  bool ti = false;
  bool snp = false;
  bool outlier = false;
  bool aggre = false;  // from an aggregate VCF
  int32_t cc = 0;      // consensus count
  uint16_t typeMask = 1;
  uint16_t altCount = 1;
  double qual = 0.0;
  uint32_t pos = 0;  // 0-based start
  uint32_t refLen = 0;
  int32_t contigIndex = -1;
};

// One resource VCF with what its parameters say about its sites.
struct VarCalResource {
  VarCalResource();
  ~VarCalResource();
  VarCalResource(const VarCalResource& other);  // copies the reader too
  VarCalResource& operator=(const VarCalResource&) = delete;

  std::unique_ptr<VCFCache> cache;
  bool known = false;
  bool training = false;
  bool bad = false;
  bool truth = false;
  bool consensus = false;
  double prior = 0.0;
  std::string name;
};

namespace vqsr {

// Allele-type bits of a record: 1 for a one-base substitution, 2 for a
// length change, 4 for a longer substitution, OR-ed over the ALT entries
// that are non-empty and differ from REF ("." counts as one base, a
// symbolic allele as a length change). *count gets the number of ALT
// entries, empty ones included.
//   A/G -> 1   A/AT -> 2   AC/GT -> 4   A/G,AT -> 3   A/A -> 0   A/. -> 1
int classifyAlleles(const char* ref, const char* alt, int* count = nullptr);

// Fills datum (typeMask and altCount already set) from one record: position,
// snp and ti, QUAL, one value per annotation name from INFO (NaN when the key
// is absent or has no value). Returns false when a FILTER value other than
// "", "." or PASS (any case) is not among the ignored filters.
bool fillVariantDatum(const VCFEvent& event, VariantDatum& datum, const std::vector<std::string>& annotations,
                      const std::map<std::string, int32_t>& contigs, const std::set<std::string>& ignoredFilters);

// Adds the comma-separated FILTER values of an --ignore_input_filters value
// to the set; "." (no filter) is never added.
void addIgnoredFilters(const char* text, std::set<std::string>* filters);

// Quality-scale prior q to log10 odds: log10(1 - 10^(-q/10)) - log10(10^(-q/10)).
double priorToLog10Odds(double q);

}  // namespace vqsr

#endif
