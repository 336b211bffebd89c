#ifndef DRIVER_ALGO_TN_KNOWNSITELOOKUPS_H
#define DRIVER_ALGO_TN_KNOWNSITELOOKUPS_H

// The known-site lookups of the assembly-based tumour-normal callers at one
// candidate position: is a record of a dbSNP, COSMIC or panel-of-normals
// file starting there, is the position a germline-risk site (in dbSNP and
// in no COSMIC file), and the dbSNP ID of a call whose alleles a dbSNP
// record lists. Each reader is asked for the single base [pos, pos + 1).
//
// Thread-safety: each caller passes its own readers and event list.

#include <cstdint>
#include <cstdio>
#include <vector>

#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFRecord.h"

namespace tn {

// Whether cache (may be null) has a record starting at pos; events is
// scratch.
bool recordStartsAt(VCFCache* cache, uint32_t pos, std::vector<const VCFCache::Event*>& events);

// A dbSNP record starts at pos and no record of any of cosmics does. With
// trace: "dbsnp t|f cosmic t|f germlineAtRisk t|f".
bool germlineRiskSite(VCFCache* dbsnp, const std::vector<VCFCache*>& cosmics, uint32_t pos,
                      std::vector<const VCFCache::Event*>& events, FILE* trace);

// Sets record's ID and INFO DB from the first dbSNP record starting at pos
// whose REF is ref and whose ALT list holds alt (symbolic texts compared by
// their codes). Returns whether one was found.
bool markDbsnp(VCFCache* dbsnp, uint32_t pos, VCFRecord& record, const Allele& ref, const Allele& alt,
               std::vector<const VCFCache::Event*>& events);

}  // namespace tn

#endif  // DRIVER_ALGO_TN_KNOWNSITELOOKUPS_H
