#ifndef DRIVER_READDATA_CRAM_CRAMREFPROVISION_H
#define DRIVER_READDATA_CRAM_CRAMREFPROVISION_H

// The codec's access to reference bases (plain functions over CramRef), the
// process-wide codec lock, and the M5 digests of the @SQ lines written into
// every CRAM header.
//
// The digest pass computes the MD5 of every @SQ sequence (upper case, no
// line breaks, fetched in chunks of 4194304 bases) on up to 16 threads,
// each reading through its own clone of the reference, in groups balanced
// by length: entries are taken in order until their lengths reach 1/16 of
// the total. Before anything is written it checks each @SQ against the
// reference: the contig must exist ("CramRef: Unknow reference NAME"), its
// LN must equal the contig's length, and an M5 already present must equal
// the digest. An exception of a worker is raised again on the caller's
// thread after all workers have finished (the lowest group's first).

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/InputError.h"
#include "readdata/cram/CramStructs.h"

// What cram_fill_sq_m5 throws for an @SQ line whose M5 is not the digest of
// the reference's sequence of its name: "Error: CramRef: @SQ NAME has M5 X
// but its reference sequence has M5 Y". The reads were aligned to another
// sequence of that name, and a CRAM file is decoded against the sequence its
// M5 names: a writer that knows the inputs the header came from and the
// reference's file says so with them.
class CramM5Mismatch : public InputError {
 public:
  CramM5Mismatch(const std::string& contig, const std::string& headerM5, const std::string& referenceM5);
  const std::string contig, headerM5, referenceM5;
};

// 1-based first..last of contig; null when unavailable. A null ref throws
// "CramRef: missing reference".
const char* cram_ref_get_bases(CramRef* ref, const char* contig, int32_t first, int32_t last);
void cram_ref_release_bases(CramRef* ref, const char* bases);
int32_t cram_ref_contig_id(CramRef* ref, const char* contig);
// A private clone (null for null), freed with cram_ref_free.
CramRef* cram_ref_clone(CramRef* ref);
void cram_ref_free(CramRef* clone);

std::mutex* cram_shared_lock_get();
void cram_shared_lock_put(std::mutex* lock);
void cram_lock(std::mutex* lock);
void cram_unlock(std::mutex* lock);

// Gives every @SQ of header its M5 and checks the ones it has (see above,
// CramM5Mismatch), reading through the file's reference. 0, or -1 after a
// message; throws the reference's own errors.
int cram_fill_sq_m5(cram_fd* fd, sam_header_dict* header);

// The digest groups for these lengths: [begin, end) entry ranges, 16 of
// them (some may be empty); entries past the last range are hashed by the
// caller's thread.
std::vector<std::pair<int32_t, int32_t>> cram_sq_m5_groups(const std::vector<int64_t>& lengths);

// The M5 digest of the first length bases of contig, read through ref as the
// digest pass reads them; empty when they cannot be read.
std::string cram_ref_m5(CramRef* ref, const char* contig, int64_t length);

// MD5 of n bytes as 32 lowercase hexadecimal digits.
std::string cram_md5_hex(const unsigned char digest[16]);

#endif
