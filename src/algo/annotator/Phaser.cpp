/*
 * Reduces each site to a bit set over haplotypes and a signed record number, then groups sites by
 * comparing these pairwise. add gathers the sites, phase numbers the groups, and writePhaseGroup
 * alone changes the records. add takes the size of the records vector as the site's number, so it
 * must run right after the site's record was appended, and records must keep their places until
 * phase is done.
 */
#include "algo/annotator/Phaser.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

BuggyPhaser::BuggyPhaser(int32_t hapCount, int32_t refHap, std::vector<VCFRecord>& records)
    : hapCount_(hapCount), refHap_(refHap), records_(records) {}

void BuggyPhaser::add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& hapLists) {
  int alt = -1;
  for (size_t k = 0; k < alts.size(); ++k) {
    if (alts[k].length == 0 || alts[k] == kNonRefAllele) continue;
    if (alt >= 0) return;  // more than one real ALT
    alt = static_cast<int>(k);
  }
  if (alt < 0 || static_cast<size_t>(alt) + 1 >= hapLists.size()) return;
  const int f = refHap_ == 0 ? 1 : 0;
  const std::vector<int>& carriers = hapLists[static_cast<size_t>(alt) + 1];
  const bool fCarries = std::find(carriers.begin(), carriers.end(), f) != carriers.end();
  const size_t n = static_cast<size_t>(std::max(hapCount_, 0));
  // A set bit means the haplotype differs from f in carrying the ALT, so non-carriers get fCarries
  // and carriers the opposite. With 4 haplotypes, reference 0 and carriers 1 and 3, f is 1 and
  // only bit 2 stays set.
  scratch_.assign(n, fCarries);
  for (int h : carriers)
    if (h >= 0 && static_cast<size_t>(h) < n) scratch_[static_cast<size_t>(h)] = !fCarries;
  if (refHap_ >= 0 && static_cast<size_t>(refHap_) < n) scratch_[static_cast<size_t>(refHap_)] = false;
  partitions_.push_back(scratch_);
  const int32_t number = static_cast<int32_t>(records_.size());
  siteRefs_.push_back(fCarries ? number : -number);
}

void BuggyPhaser::phase(const std::string& sample) {
  const size_t n = partitions_.size();
  // 0 means no group yet; a negative number marks the side opposite the group's first site. Equal
  // sets with siteRefs_ 1, 2, -3 give 1, 1, -1.
  std::vector<int32_t> group(n, 0);
  int32_t groups = 0;
  auto allZero = [](const std::vector<bool>& p) { return std::find(p.begin(), p.end(), true) == p.end(); };
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) {
      bool same;
      if (allZero(partitions_[j]) || allZero(partitions_[i])) {
        same = true;
      } else if (partitions_[i] == partitions_[j]) {
        same = (siteRefs_[i] > 0) == (siteRefs_[j] > 0);
      } else {
        continue;
      }
      if (group[i] == 0) {
        // Sets {2}, {3}, {} end here: sites one and three form group 1, then site two meets site
        // three. Records are written only after this loop, so none has changed.
        if (group[j] != 0) return;  // the earlier site would join late: nothing is phased
        ++groups;
        group[i] = groups;
        group[j] = same ? groups : -groups;
      } else if (group[j] == 0) {
        group[j] = same ? group[i] : -group[i];
      }
    }
  }
  std::vector<int32_t> ids;
  for (int32_t g = 1; g <= groups; ++g) {
    // The group's first site has a positive group number.
    ids.clear();
    // The sign of siteRefs_ already went into the group's sign, so only the record number is taken
    // from it.
    for (size_t k = 0; k < n; ++k)
      if (std::abs(group[k]) == g) ids.push_back(group[k] > 0 ? std::abs(siteRefs_[k]) : -std::abs(siteRefs_[k]));
    phaseSpan_ += writePhaseGroup(records_, sample, ids);
  }
}

int32_t writePhaseGroup(std::vector<VCFRecord>& records, const std::string& sample, const std::vector<int32_t>& ids) {
  if (ids.empty()) return 0;
  const VCFRecord& first = records[static_cast<size_t>(std::abs(ids.front())) - 1];
  char pos[16];
  std::snprintf(pos, sizeof pos, "%u_", static_cast<unsigned>(first.pos + 1));
  const std::string pid =
      pos + first.ref.toString() + "_" + (first.alts.empty() ? std::string() : first.alts[0].toString());
  const int32_t firstStart = first.pos;
  int32_t lastStart = firstStart;
  for (int32_t id : ids) {
    VCFRecord& r = records[static_cast<size_t>(std::abs(id)) - 1];
    lastStart = r.pos;
    // A record written by an earlier group takes this group's values in
    // their place: PID and PGT hold one value.
    r.format[sample]["PID"].clear();
    r.format[sample]["PGT"].clear();
    r.setFormat(sample, "PID", "%s", pid.c_str());
    r.setFormat(sample, "PGT", "%s", (id > 0) == (ids.front() > 0) ? "0|1" : "1|0");
  }
  // Uses the last id's record, not the largest start, so ids must come in position order.
  return lastStart - firstStart;
}
