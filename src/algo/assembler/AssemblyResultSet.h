#ifndef DRIVER_ALGO_ASSEMBLER_ASSEMBLYRESULTSET_H
#define DRIVER_ALGO_ASSEMBLER_ASSEMBLYRESULTSET_H

// The distinct haplotypes of one active region, in the order they were
// added (the reference haplotype first, by the assemblers' convention). The
// set owns deep copies of what is added; one assembly task owns the set.

#include <set>
#include <vector>

#include "algo/assembler/Haplotype.h"

class AssemblyResultSet {
 public:
  AssemblyResultSet() = default;
  ~AssemblyResultSet();
  AssemblyResultSet(const AssemblyResultSet&) = delete;
  AssemblyResultSet& operator=(const AssemblyResultSet&) = delete;

  // Adds a deep copy unless a haplotype of the same length and bases is
  // present; remembers the first reference haplotype. True when added.
  // Throws std::logic_error "input haplotype == NULL" for a null haplotype.
  bool add(const Haplotype* haplotype);

  // Whether a haplotype of the same length and bases is a member.
  bool contains(const Haplotype& haplotype) const;

  // In the order added; owned by the set.
  const std::vector<Haplotype*>& haplotypes() const { return haplotypes_; }
  // The first reference haplotype added, or null.
  Haplotype* refHaplotype() const { return refHaplotype_; }

  // Length first, then the bases byte by byte.
  struct BasesLess {
    bool operator()(const Haplotype* a, const Haplotype* b) const;
  };

 private:
  std::set<const Haplotype*, BasesLess> members_;
  std::vector<Haplotype*> haplotypes_;
  Haplotype* refHaplotype_ = nullptr;
};

#endif  // DRIVER_ALGO_ASSEMBLER_ASSEMBLYRESULTSET_H
