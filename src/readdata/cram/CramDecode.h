#ifndef DRIVER_READDATA_CRAM_CRAMDECODE_H
#define DRIVER_READDATA_CRAM_CRAMDECODE_H

// Decoding: the compression header of a container, the records of a slice
// rebuilt against the reference, and the walk over a file's records.
//
// Compression header (ITF8 unless said):
//   [major 1: reference id, start, span, records, landmarks]
//   preservation map   size, entry count, entries of a 2-byte key and a
//                      value: RN AP RR MI UI PI one byte; SM five bytes (the
//                      substitution codes of the four other bases of A, C,
//                      G, T, N in two bits each); TD size and tag lines
//                      (NUL-terminated runs of 3-byte tag, type entries)
//   data-series map    size, entry count, entries of key, codec kind,
//                      parameter size, parameters
//   tag map            size, entry count, entries of the tag key (4-byte
//                      ITF8: tag characters and type), codec kind, size,
//                      parameters
//
// A mapped read's bases are the reference bases at its position with read
// features applied (feature positions are 1-based in the read):
//
//   reference  A C G T A C G T A C
//   features   X at 5 (code 0 at A: C)
//   read       A C G T C C G T A C     CIGAR 10M, MD 4A5, NM 1
//
// Nothing is thrown by the codec itself; failures set the file's error bits
// and return null or -1. Reference bases come from the file's CramRef,
// whose exceptions pass through.

#include <cstdint>
#include <functional>

#include "readdata/cram/CramStructs.h"

struct bam1_t;

// Parses a compression header block (decompressed here when needed); null
// with kCramErrIo set when it is malformed.
cram_compression_header* cram_decode_compression_header(cram_fd* fd, cram_block* b);

// Decodes every record of a slice of container c; 0 or -1, where a slice
// whose reference bases do not give its MD5 is kept in fd->ref_mismatch.
int cram_decode_slice_records(cram_fd* fd, cram_container* c, cram_slice* s, sam_header_dict* header);

// The next record in file order within the file's range, or null at the
// end of the input, the end of the range, or on an error (error bits set).
cram_record* cram_next_record(cram_fd* fd, cram_slice** slice);

// Makes c's slice, decoded, the one whose records fd reads next, from the
// first fd's range may take: in a multi-reference slice the records of the
// references before the range's are passed over at once (counted so).
void cram_start_slice_records(cram_fd* fd, cram_container* c);

// Converts a decoded record of slice s; the tag bytes' size or -1.
int cram_record_to_bam(cram_fd* fd, cram_slice* s, cram_record* r, bam1_t* b);

// Read-ahead: with a runner (which executes a piece of work now or later,
// on any thread), cram_next_record keeps up to depth slices read beyond the
// one it reads records from, each decoded by a piece of work as soon as it
// is read (within the bound below); the reading itself stays on the
// caller's thread, and so do all decisions about the range, taken again
// when a slice is reached. help runs queued work while the caller waits for
// a slice (may be null). The records and errors are those of reading
// without it.
void cram_set_read_ahead(cram_fd* fd, std::function<void(std::function<void()>)> run, std::function<bool()> help,
                         int depth);
// Slices of reference refid read ahead are decoded ahead only where they
// start at or before 1-based position until (as far as the reader's next
// regions may soon reach); one past it is decoded once the bound passes its
// start, or when the reader reaches it. Without a call, every one is.
void cram_read_ahead_until(cram_fd* fd, int32_t refid, int32_t until);
// Forgets the slices read ahead (waiting for their decoding): the caller
// moves the stream or drops the open container next.
void cram_read_ahead_clear(cram_fd* fd);
// The range changed without a move of the stream.
void cram_read_ahead_range_changed(cram_fd* fd);
// Ends read-ahead (cram_close does it).
void cram_read_ahead_free(cram_fd* fd);

// Decodes the records of a slice into *records decoded without touching
// the file's counters or error bits (any thread); 0 or -1.
int cram_decode_slice_only(cram_fd* fd, cram_container* c, cram_slice* s, sam_header_dict* header, int64_t* records);

// Fills b with the next record; the tag bytes' size, or -1 at the end (no
// error bit) or on an error.
int cram_next_bam_record(cram_fd* fd, bam1_t* b);

#endif
