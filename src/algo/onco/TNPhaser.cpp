/*
 * Groups the calls of a region by which selected haplotypes carry them and hands each group of two
 * or more to writePhaseGroup. add() reduces a call to a haplotype mask and a signed record number,
 * kept in parallel vectors; phase() reads these without changing them, so it can run once per
 * sample after the last add().
 */
#include "algo/onco/TNPhaser.h"

#include <algorithm>
#include <map>
#include <set>

#include "algo/annotator/Phaser.h"

namespace novo {

namespace {

constexpr int kReferenceHaplotype = 0;

using Mask = std::vector<bool>;  // ordered clear before set, from index 0
using Groups = std::map<Mask, std::vector<int32_t>>;

bool subset(const Mask& a, const Mask& b) {
  for (size_t h = 0; h < a.size(); ++h)
    if (a[h] && !b[h]) return false;
  return true;
}

int differing(const Mask& a, const Mask& b) {
  int d = 0;
  for (size_t h = 0; h < a.size(); ++h) d += a[h] != b[h];
  return d;
}

}  // namespace

BuggyTNPhaser::BuggyTNPhaser(int32_t hapCount, std::vector<VCFRecord>& records, const std::vector<int>& selected)
    : hapCount_(std::max(hapCount, 0)), records_(records), selected_(selected) {}

// Describes a call by its first ALT of non-zero length. A germline-risk call with several such
// alleles is left out, as is a call without one or without a haplotype list for it.
void BuggyTNPhaser::add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& hapLists,
                        bool germlineRisk) {
  int nonEmpty = 0, alt = -1;
  for (size_t k = 0; k < alts.size(); ++k) {
    if (alts[k].length == 0) continue;
    ++nonEmpty;
    if (alt < 0) alt = static_cast<int>(k);
  }
  if (germlineRisk && nonEmpty != 1) return;
  if (alt < 0 || static_cast<size_t>(alt) + 1 >= hapLists.size()) return;
  const size_t n = static_cast<size_t>(hapCount_);
  auto isSelected = [&](size_t h) { return h < selected_.size() && selected_[h] != 0; };
  size_t anchor = n;
  for (size_t h = 0; h < n && anchor == n; ++h)
    if (static_cast<int>(h) != kReferenceHaplotype && isSelected(h)) anchor = h;
  const std::vector<int>& carriers = hapLists[static_cast<size_t>(alt) + 1];
  const bool in = std::find(carriers.begin(), carriers.end(), static_cast<int>(anchor)) != carriers.end();
  // Marks the haplotypes on the other side from the anchor, whose own bit therefore stays clear.
  // With 1, 2 and 3 selected and 0 not, a call on 1 and 2 starts all set, loses 1 and 2 and then
  // 0, leaving {3}; a call on 3 alone starts clear and also ends as {3}.
  Mask mask(n, in);
  for (int h : carriers)
    if (h >= 0 && static_cast<size_t>(h) < n) mask[static_cast<size_t>(h)] = !in;
  for (size_t h = 0; h < n; ++h)
    if (!isSelected(h)) mask[h] = false;
  siteMasks_.push_back(mask);
  // The record must already be appended, so its number starts at 1 and the sign works for the
  // first record too.
  const int32_t number = static_cast<int32_t>(records_.size());
  siteIds_.push_back(in ? number : -number);
  siteGermlineRisk_.push_back(germlineRisk);
}

void BuggyTNPhaser::phase(const std::string& sample) {
  Groups germline, other;
  for (size_t i = 0; i < siteMasks_.size(); ++i) {
    const Mask& m = siteMasks_[i];
    // An empty mask means that the selected haplotypes do not split on this call, so there is
    // nothing to phase.
    if (std::find(m.begin(), m.end(), true) == m.end()) continue;
    (siteGermlineRisk_[i] ? germline : other)[m].push_back(siteIds_[i]);
  }
  Groups groups = germline;
  struct Pair {
    const Mask* g;
    const Mask* s;
    int d;
  };
  std::vector<Pair> pairs;
  for (const auto& s : other)
    for (const auto& g : germline)
      if (subset(g.first, s.first) || subset(s.first, g.first))
        pairs.push_back({&g.first, &s.first, differing(g.first, s.first)});
  std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.d < b.d; });
  std::set<Mask> usedGermline, usedOther;
  // Nearest pairs come first, so equal masks (distance 0) join before merely nested ones. Only the
  // germline side is checked for reuse: it takes in one group at most, while a group of other
  // calls may join several.
  for (const Pair& p : pairs) {
    if (usedGermline.count(*p.g)) continue;
    const std::vector<int32_t>& ids = other[*p.s];
    std::vector<int32_t>& into = groups[*p.g];
    into.insert(into.end(), ids.begin(), ids.end());
    usedGermline.insert(*p.g);
    usedOther.insert(*p.s);
  }
  for (const auto& s : other)
    if (!usedOther.count(s.first) && !groups.count(s.first)) groups[s.first] = s.second;
  for (const auto& g : groups)
    if (g.second.size() >= 2) phaseSpan_ += writePhaseGroup(records_, sample, g.second);
}

}  // namespace novo
