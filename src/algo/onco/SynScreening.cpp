/*
 * Screens variant records by tumour and normal evidence in two stages. screenRecord decides
 * whether a record is kept and, at the higher levels, computes Fisher p-values through synPValues;
 * synFilter then names the filter a record fails, using those p-values and a threshold set that
 * synThresholdSet picks. The functions share no state: everything comes in as arguments.
 */
#include "algo/onco/SynScreening.h"

#include <algorithm>
#include <cmath>

#include "algo/annotator/FisherTest.h"

namespace novo {

namespace {

constexpr int kTargetTableTotal = 2000;

// A count of a table, or false for one that is not a number in range (an
// allele fraction of NaN would otherwise become an arbitrary count).
bool tableCount(double v, int64_t& out) {
  // Written as a negated range test because NaN fails both comparisons; "v < 0 || v > max" would
  // let it through.
  if (!(v >= 0 && v <= static_cast<double>(std::numeric_limits<int32_t>::max()))) return false;
  out = static_cast<int64_t>(v);
  return true;
}

// depth x fraction, halves away from zero, truncated.
double altOf(int depth, double fraction) { return std::round(depth * fraction); }

}  // namespace

// The table's first row holds the depths and its second the alt counts. A count out of range gives
// NaN, for which every ordered comparison is false, so the direction of a later test decides the
// record's fate.
double synPValue(double tumorDepth, double normalDepth, double tumorAlt, double normalAlt) {
  ContingencyTable t;
  if (!tableCount(tumorDepth, t.c00) || !tableCount(normalDepth, t.c01) || !tableCount(tumorAlt, t.c10) ||
      !tableCount(normalAlt, t.c11))
    return std::numeric_limits<double>::quiet_NaN();
  return fisherExactTest(kTargetTableTotal, t, true);
}

SynPValues synPValues(const SynValues& v) {
  SynPValues p;
  p.pv = synPValue(v.tumorAfdp, v.normalAfdp, altOf(v.tumorAfdp, v.tumorAf), altOf(v.normalAfdp, v.normalAf));
  p.pv2 = synPValue(v.tumorAfdp, v.normalAfdp, v.tumorAlthc, v.normalAlthc);
  p.pvLowmq = synPValue(v.tumorAfdpLowmq, v.normalAfdpLowmq, altOf(v.tumorAfdpLowmq, v.tumorAfLowmq),
                        altOf(v.normalAfdpLowmq, v.normalAfLowmq));
  p.pvLowmq2 = synPValue(v.tumorAfdpLowmq, v.normalAfdpLowmq, v.tumorAlthcLowmq, v.normalAlthcLowmq);
  return p;
}

bool weakTumorEvidence(const SynValues& v) {
  return (v.tlod < 4.0 && v.tlodLowmq < 4.0) || (v.tumorAf < 0.04 && v.tumorAfLowmq < 0.04);
}

bool suspiciousNormalEvidence(const SynValues& v) {
  return v.nlodf < 0.5 || v.nlodfLowmq < 0.5 || v.normalAlthc > 2 || v.normalAf > 0.05;
}

// Given alleles are never dropped here, but at level 3 with a normal they still get p-values.
SynScreen screenRecord(const SynValues& v, int synLevel, bool hasNormal, bool givenAlleles) {
  SynScreen s;
  if (synLevel < 2) return s;
  if (!hasNormal) {
    s.keep = givenAlleles || !weakTumorEvidence(v);
    return s;
  }
  if (!givenAlleles && (suspiciousNormalEvidence(v) || weakTumorEvidence(v))) {
    s.keep = false;
    return s;
  }
  if (synLevel < 3) return s;
  s.p = synPValues(v);
  s.withPValues = true;
  // A NaN p-value fails the test and drops the record.
  if (!givenAlleles) s.keep = s.p.pv <= 0.2 && s.p.pv2 <= 0.2;
  return s;
}

bool isChromosomeX(const std::string& contig) {
  return contig == "X" || contig == "x" || contig == "chrX" || contig == "chrx";
}

// Only lengths are compared, so AC>GT counts as an SNV. The result refers into sets, which must
// outlive it.
const SynThresholdSet& synThresholdSet(const SynThresholds& sets, const std::string& contig, int refLength,
                                       int firstAltLength) {
  const bool snv = refLength == firstAltLength;
  if (isChromosomeX(contig)) return snv ? sets.snvChrx : sets.indelChrx;
  return snv ? sets.snv : sets.indel;
}

// The first failing test names the filter, so the order matters; null means none failed.
const char* synFilter(const SynValues& v, const SynPValues& p, const SynThresholdSet& t, bool hasNormal) {
  if (t.syn_min_tlod_lowmq > v.tlodLowmq || t.syn_min_taf_lowmq > v.tumorAfLowmq) return "t_lod_fstar";
  if (hasNormal) {
    const double minNlodf = v.germlineRiskSite ? t.syn_min_nlod_lowmq_db : t.syn_min_nlodf_lowmq;
    if (minNlodf > v.nlodfLowmq) return "germline_risk";
    if (p.pv > t.syn_max_pv || p.pv2 > t.syn_max_pv2) return "germline_risk";
    const double nhc = v.normalAlthcLowmq;
    // The floor of 1 keeps the limit above zero at depth 0: a factor of 0.03 then gives 0.03, not
    // 0.
    if (v.normalAltQualSum > t.syn_alt_in_normal_qss &&
        (nhc > std::max(v.normalAfdpLowmq, 1) * t.syn_alt_in_normal_nafhc_lowmq || nhc > t.syn_alt_in_normal_nhc_lowmq))
      return "alt_allele_in_normal";
  }
  // A minEd of 0 never counts as clustered.
  if (v.ecnt > t.syn_cluster_ecnt && v.minEd < t.syn_cluster_min_ed && v.minEd != 0) return "clustered_events";
  if (v.ecnt >= t.syn_homologuous_ecnt) return "homologous_mapping_event";
  if (hasNormal && v.ecnt > t.syn_multievents_alt_in_normal_ecnt &&
      v.normalAlthcLowmq > t.syn_multievents_alt_in_normal_nhc_lowmq)
    return "multi_event_alt_allele_in_normal";
  return nullptr;
}

}  // namespace novo
