/*
 * The set finds duplicates by content while the vector keeps insertion order; both hold the same
 * pointers, and the destructor frees them through the vector alone.
 */
#include "algo/assembler/AssemblyResultSet.h"

#include <cstring>
#include <stdexcept>

bool AssemblyResultSet::BasesLess::operator()(const Haplotype* a, const Haplotype* b) const {
  if (a->len != b->len) return a->len < b->len;
  // Two empty haplotypes count as equal without their base pointers being read.
  if (a->len == 0) return false;
  return std::memcmp(a->bases, b->bases, a->len) < 0;
}

AssemblyResultSet::~AssemblyResultSet() {
  for (Haplotype* h : haplotypes_) delete h;
}

bool AssemblyResultSet::add(const Haplotype* haplotype) {
  if (haplotype == nullptr) throw std::logic_error("input haplotype == NULL");
  if (members_.count(haplotype) != 0) return false;
  Haplotype* copy = Haplotype::deepCopy(*haplotype);
  members_.insert(copy);
  haplotypes_.push_back(copy);
  if (copy->isRef && refHaplotype_ == nullptr) refHaplotype_ = copy;
  return true;
}

bool AssemblyResultSet::contains(const Haplotype& haplotype) const { return members_.count(&haplotype) != 0; }
