#ifndef DRIVER_ALGO_ONCO_SYNSCREENING_H
#define DRIVER_ALGO_ONCO_SYNSCREENING_H

// The syn steps of Ondrisk's genotyping, as functions over the values of
// one record's summary:
//
//   p-values    one-sided Fisher tests of tumour against normal read counts
//               (allele-fraction depth with alternate reads, or with
//               high-confidence alternate reads; over the main reads and
//               over all reads, low mapping quality included);
//   screening   at syn levels 2 to 4, a record with weak tumour or
//               suspicious normal evidence is dropped, and at levels 3 and 4
//               one whose counts do not tell tumour from normal;
//   syn filters at syn level 4, the first of eight tests that holds names
//               the record's one filter, with thresholds by variant type and
//               by chromosome X.
//
// A comparison with NaN is false throughout: a NaN never makes evidence
// weak or suspicious, nor makes a syn test hold.
//
// Thread-safety: plain functions over their arguments.

#include <limits>
#include <string>

#include "algo/onco/NovoParam.h"

namespace novo {

// What the syn steps read of a record's summary ("Lowmq": over all reads).
struct SynValues {
  double tlod = 0, tlodLowmq = 0;
  double tumorAf = 0, tumorAfLowmq = 0;
  double nlodf = 0, nlodfLowmq = 0;
  double normalAf = 0, normalAfLowmq = 0;
  int tumorAfdp = 0, normalAfdp = 0, tumorAfdpLowmq = 0, normalAfdpLowmq = 0;
  int tumorAlthc = 0, normalAlthc = 0, tumorAlthcLowmq = 0, normalAlthcLowmq = 0;
  double normalAltQualSum = 0;
  bool germlineRiskSite = false;
  int ecnt = 1;   // events of the region; 1 for a record alone
  int minEd = 0;  // 0 for a record alone
};

struct SynPValues {
  double pv = std::numeric_limits<double>::quiet_NaN();        // INFO PV
  double pv2 = std::numeric_limits<double>::quiet_NaN();       // INFO PV2
  double pvLowmq = std::numeric_limits<double>::quiet_NaN();   // INFO PVLOWMQ
  double pvLowmq2 = std::numeric_limits<double>::quiet_NaN();  // INFO PVLOWMQ2
};

// The one-sided Fisher p-value (tables scaled to about 2000 reads) of
// tumour depth, normal depth, tumour alternates, normal alternates; NaN when
// a count is not a finite number.
double synPValue(double tumorDepth, double normalDepth, double tumorAlt, double normalAlt);

// PV and PVLOWMQ test the depths against depth x AF (rounded half away from
// zero); PV2 and PVLOWMQ2 against the high-confidence alternate counts.
SynPValues synPValues(const SynValues& v);

// (TLOD < 4 and TLODLOWMQ < 4) or (AF < 0.04 and AFLOWMQ < 0.04).
bool weakTumorEvidence(const SynValues& v);
// NLODF < 0.5, NLODFLOWMQ < 0.5, more than 2 high-confidence normal
// alternates, or a normal AF above 0.05.
bool suspiciousNormalEvidence(const SynValues& v);

// The screening of one record at syn levels 2 to 4.
struct SynScreen {
  bool keep = true;
  bool withPValues = false;  // p holds the four p-values for the record's INFO ("%.2f")
  SynPValues p;
};
SynScreen screenRecord(const SynValues& v, int synLevel, bool hasNormal, bool givenAlleles);

// Whether contig names chromosome X: exactly "X", "x", "chrX" or "chrx".
bool isChromosomeX(const std::string& contig);

// The threshold set of a record: by contig (chromosome X or not) and by
// type (an SNV when REF and the first ALT have one length; 0 without ALT).
const SynThresholdSet& synThresholdSet(const SynThresholds& sets, const std::string& contig, int refLength,
                                       int firstAltLength);

// The syn filter of a record at syn level 4, or null when no test holds:
// "t_lod_fstar", "germline_risk", "alt_allele_in_normal",
// "clustered_events", "homologous_mapping_event" or
// "multi_event_alt_allele_in_normal". p holds the record's PV and PV2.
const char* synFilter(const SynValues& v, const SynPValues& p, const SynThresholdSet& t, bool hasNormal);

}  // namespace novo

#endif  // DRIVER_ALGO_ONCO_SYNSCREENING_H
