#ifndef DRIVER_ALGO_CALLING_GIVENALLELES_H
#define DRIVER_ALGO_CALLING_GIVENALLELES_H

// The given alleles of an assembly caller (a VCF of sites to call): a record
// counts when its FILTER column is "." or "PASS". Its start is active
// whatever the reads show, and a region piece it starts in files its alleles
// for the calling.

#include <cstdint>
#include <vector>

#include "readdata/reference/Interval.h"
#include "readdata/vcf/VCFCache.h"

class RegionTask;

// Moves given's window to [windowBegin, end) and sets activity 1 and spread
// 0 at the start of every record that counts and starts in [from, end)
// (arrays indexed by position - from). events is scratch.
void markGivenSites(VCFCache& given, uint32_t windowBegin, uint32_t from, uint32_t end, double* activity,
                    int32_t* spread, std::vector<const VCFCache::Event*>& events);

// Files into task.varMap, as {-1, REF, ALT} entries, the records that count
// and start inside piece, in their shortest common form: ALT alleles that
// are empty, "*", symbolic or hold a letter other than A, C, G, T, N (any
// case) are dropped; bases are upper-cased (haplotype events are); the
// shared suffix, then the shared prefix (moving the position), is trimmed,
// leaving every allele one base at least. A record without a usable ALT
// files its first reference base with an empty ALT; one whose alleles are no
// variant, or whose REF ends past task.assemblyWindow, is left out. The
// bases live in task.alleleTexts. events is scratch.
void fileGivenAlleles(const VCFCache& given, const Interval& piece, RegionTask& task,
                      std::vector<const VCFCache::Event*>& events);

#endif  // DRIVER_ALGO_CALLING_GIVENALLELES_H
