#ifndef DRIVER_READDATA_BAM_BAMHEADER_H
#define DRIVER_READDATA_BAM_BAMHEADER_H

// Building and copying SAM headers (bam_header_t, see BamRecord.h) from
// header text, for writers and tests. All parts are on the C allocator;
// free a header with bam_header_free.

#include <string>

#include "readdata/bam/BamRecord.h"

// A header whose text is the given SAM header text and whose contigs are its
// @SQ lines (SN and LN), in order. Null, with *why set, when an @SQ line
// lacks SN or has no valid LN.
bam_header_t* bam_header_from_text(const std::string& text, std::string* why);
bam_header_t* bam_header_dup(const bam_header_t* h);
// bam_header_destroy, then the structure itself (null ok).
void bam_header_free(bam_header_t* h);

#endif
