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
// order. RG is stored as the @RG line's number; MD and NM are left for the
// reader to make again where it makes them as they are (CramMdNm.h).
//
// Slices close after reads_per_slice records or at a reference change;
// containers after slices_per_container slices or at a reference change,
// unless short runs of references make the file switch to slices that
// hold several references (for good).
//
// A container is encoded in steps, so that its slices can be worked on by
// several threads at once (CramEncodeJob.h drives them):
//   1. cram_slice_prepare, per slice, as soon as the slice is closed: its
//      records become CRAM records against the slice's own reference
//      bases; names, qualities, tag values and clipped or inserted bases
//      fill the slice's data blocks; the slice keeps its own statistics,
//      tag lines and summary.
//   2. cram_container_plan, once every slice is prepared: the slices'
//      statistics and tag lines are merged in slice order (so the result
//      never depends on which slice finished first), slice headers are
//      filled and the codecs chosen.
//   3. cram_slice_write_series, per slice: the records through the codecs
//      into the core block and the series' external blocks.
//   4. Block compression, per block, in the trial schedule of
//      CramCompress.h kept in slice order for each content id.
//   5. cram_slice_finish, per slice: blocks in content-id order and the
//      slice header block; then cram_container_finish: the compression
//      header, landmarks and length.
// Failures return -1 after a message; a container that failed to encode
// must not be written.

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "readdata/bam/BamRecord.h"
#include "readdata/cram/CramMdNm.h"
#include "readdata/cram/CramStructs.h"

// What one slice gathers while it is encoded. Owned by its slice
// (cram_slice::enc); touched by one thread at a time. Released objects are
// kept for reuse with their arrays' capacity, so that encoding a slice
// allocates nothing per record once a few slices have gone through.
struct cram_enc_slice {
  // The records as added: each one's bam1_t followed by its bytes (its
  // data pointer is meaningless there), back to back; where each starts.
  cram_block* in;
  std::vector<size_t> offsets;
  // Set when the slice was closed: the container had switched to slices
  // of several references.
  bool multi;

  // Reference bases in use: ref[0] is 1-based position ref_start;
  // ref_end is the last position held.
  const char* ref;
  int32_t ref_id;
  int32_t ref_start;
  int32_t ref_end;
  bool ref_held;  // given back by the slice
  bool had_ref;   // some reference bases were held for a run of the slice

  // Value counts of the series (slots as in a container).
  cram_stats* stats[DS_END];
  // MD and NM of the record being encoded, as a reader would make them.
  cram_md_nm md_nm;

  // Tag lines in the order of first use: their bytes, the start of each
  // and the index of each text; last_tl is the line of the previous record.
  cram_block* td;
  std::vector<uint32_t> tl;
  std::unordered_map<std::string, int32_t> td_lines;
  int32_t last_tl;
  std::set<int32_t> tags_used;

  // Mate pairing within the slice: open-addressing tables (a power of two
  // in size, -1 free) of record indexes by read name, for secondary (1)
  // and other (0) records. A name's entry is the record its next mate
  // would attach to.
  std::vector<int32_t> pair[2];

  // Summary for the container.
  bool sorted;  // every record starts at or after the one before
  int32_t max_apos;
  int64_t num_bases;
  int32_t first_base;
  int32_t last_base;
  int32_t lo;  // smallest 1-based start, largest end
  int32_t hi;
  bool one_ref;  // all records of one reference
  // MD5 of the reference bases the slice spans, when it holds one
  // reference and had its bases.
  bool md5_set;
  unsigned char md5[16];

  int32_t first_apos;  // the first record's start and reference
  int32_t first_ref;

  // The records once prepared, as step 3 will write them, in ITF8 (bytes
  // as they are): flags, CRAM flags, reference id, length, start, read
  // group; mate flags, reference, start and template length (detached) or
  // the distance to the mate (mate downstream); the tag line (version 1:
  // the tag count and keys); then for an unmapped read its bases, for a
  // mapped one the feature count, each feature's code, position step and
  // operand, and the mapping quality. The slice keeps this rather than its
  // records while the container fills.
  cram_block* tape;
  // Records using each of the slice's tag lines, and the container's index
  // of each (set when the container's lines are merged).
  std::vector<int32_t> tl_count;
  std::vector<int32_t> tl_map;
};

// A cleared object (reused when one was released); null without memory.
cram_enc_slice* cram_enc_slice_new();
void cram_enc_slice_free(cram_enc_slice* e);
// Appends a record to a slice's input. 0 or -1.
int cram_enc_slice_add(cram_enc_slice* e, const bam1_t* b);
// Record i of the input, its data pointing into the input.
bam1_t cram_enc_slice_record(const cram_enc_slice* e, size_t i);

// Adds a copy of b to the file's open container, flushing it (encode and
// write) when it is full or the reference changes. 0 or -1.
int cram_container_add_record(cram_fd* fd, const bam1_t* b);

// Closes the open slice of c: it counts as filled.
void cram_container_close_slice(cram_fd* fd, cram_container* c);

// The sizes a writer learnt for its slices' working buffers. A shard writer
// opens a new file for every shard: seeded with the last file's sizes, the
// first slices of the new one take their room at once too (sizes it has
// already learnt stay).
using cram_slice_sizes = std::array<int64_t, kCramWorkingBuffers>;
cram_slice_sizes cram_slice_sizes_of(const cram_fd* fd);
void cram_seed_slice_sizes(cram_fd* fd, const cram_slice_sizes& sizes);

// Step 1: the records of a closed slice into CRAM form. 0 or -1.
int cram_slice_prepare(cram_fd* fd, cram_slice* s);
// Step 2, after every slice of c is prepared. 0 or -1.
int cram_container_plan(cram_fd* fd, cram_container* c);
// Step 3. 0 or -1. The slices of one container are written on several
// threads at once: this reads the container and writes s alone.
int cram_slice_write_series(cram_fd* fd, cram_container* c, cram_slice* s);
// Step 5, after every block of the slice is compressed; the slice's
// working storage is released. 0 or -1.
int cram_slice_finish(cram_fd* fd, cram_slice* s);
// Step 5, after every slice is finished. 0 or -1.
int cram_container_finish(cram_fd* fd, cram_container* c);

// How the blocks of one content id are compressed: the method set and the
// level (methods 0: not through the trial schedule).
struct cram_block_rule {
  int methods;
  int level;
};
cram_block_rule cram_block_rule_of(const cram_fd* fd, int contentId);
// The slice's block of a content id (data blocks from step 1, series
// blocks from step 3), or null.
cram_block* cram_slice_block_of(cram_slice* s, int contentId);
// Content ids whose blocks step 1 fills (the others are step 3's).
bool cram_is_data_block_id(int contentId);

// Encodes every closed slice of c on this thread (all of the steps). 0 or -1.
int cram_encode_container(cram_fd* fd, cram_container* c);

// The compression header block of an encoded container, or null.
cram_block* cram_build_compression_header(cram_fd* fd, cram_container* c, cram_compression_header* h);

// Gives an encoded container the record counters that follow the file's
// record_counter (which grows by its records), re-encoding the slice
// headers and moving the landmarks and length by the change. 0 or -1.
int cram_container_renumber(cram_fd* fd, cram_container* c);

// One record of slice s (index n within it) into r. 0, or -1 after a
// message naming the read.
int cram_process_one_read(cram_fd* fd, cram_slice* s, cram_record* r, const bam1_t* b, int n);

// Encodes and writes c (installed as the flush of CramIo). 0 or -1.
int cram_encode_and_write_container(cram_fd* fd, cram_container* c);

// Drops what an encoded container keeps only for its encoding (statistics,
// metrics, codecs), leaving what writing it needs.
void cram_container_trim(cram_container* c);

#endif
