#ifndef DRIVER_READDATA_CRAM_CRAMENCODE_H
#define DRIVER_READDATA_CRAM_CRAMENCODE_H

// Encoding: alignment records collected into the writer's open container,
// cut into slices and containers, and a full container turned into its
// compression header, slice headers and compressed blocks (the formats
// that CramDecode.h reads).
//
// A mapped read is stored as its differences from the reference (read
// features, positions 1-based in the read):
//
//   reference  A C G T A C G T A C
//   read       A C G T C C G T A C     CIGAR 10M
//   features   X at 5, code 0 (A's first other base: C)
//
// Bases the reference cannot give (beyond its end, or no reference at all)
// are stored as they are, with their qualities. Tag values go to external
// blocks; the tag names and types of a record form a tag line, shared by
// every record of the container that stores the same tags in the same
// order. RG is stored as the @RG line's number, MD and NM are left for the
// reader to regenerate.
//
// Slices close after reads_per_slice records or at a reference change;
// containers after slices_per_container slices or at a reference change,
// unless short runs of references make the file switch to slices that
// hold several references (for good). Failures return -1 or null after a
// message; a container that failed to encode must not be written.

#include <cstdint>

#include "readdata/cram/CramStructs.h"

struct bam1_t;

// Adds a copy of b to the file's open container, flushing it (encode and
// write) when it is full or the reference changes. 0 or -1.
int cram_container_add_record(cram_fd* fd, const bam1_t* b);

// Closes the open slice of c: it counts as filled.
void cram_container_close_slice(cram_fd* fd, cram_container* c);

// Fetches the reference bases of the run of records starting at index
// first (for their reference); with release, bases already held are given
// back first, otherwise they are kept. 0 or -1.
int cram_container_fetch_ref(cram_fd* fd, cram_container* c, int first, bool release);

// Encodes every closed slice of c: records, codecs, blocks, compression
// header, slice headers, landmarks and sizes. 0 or -1.
int cram_encode_container(cram_fd* fd, cram_container* c);

// The compression header block of an encoded container, or null.
cram_block* cram_build_compression_header(cram_fd* fd, cram_container* c, cram_compression_header* h);

// Gives an encoded container the record counters that follow the file's
// record_counter (which grows by its records), re-encoding the slice
// headers and moving the landmarks and length by the change. 0 or -1.
int cram_container_renumber(cram_fd* fd, cram_container* c);

// One record of slice s (index n within it) into r, gathering statistics
// in c. 0, or -1 after a message naming the read.
int cram_process_one_read(cram_fd* fd, cram_container* c, cram_slice* s, cram_record* r, const bam1_t* b, int n);

// Encodes and writes c (installed as the flush of CramIo). 0 or -1.
int cram_encode_and_write_container(cram_fd* fd, cram_container* c);

#endif
