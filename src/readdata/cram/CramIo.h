#ifndef DRIVER_READDATA_CRAM_CRAMIO_H
#define DRIVER_READDATA_CRAM_CRAMIO_H

// The file layer of the CRAM codec: the codec file (cram_fd) with its
// options and statistics, and everything in a file that is not the content
// of a slice: the file definition, the SAM header container, container
// headers, blocks with their CRC32 (3.0), slice headers and the end-of-file
// container. Layouts (integers are ITF8 unless said):
//
//   container header   length (int32; ITF8 in 1.0), reference id, start,
//                      span, records, record counter (ITF8 in 2.x, LTF8 in
//                      3.0, absent in 1.0), bases (LTF8, absent in 1.0),
//                      blocks, landmark count, landmarks, CRC32 (3.0)
//   block              method (1 byte), content type (1 byte), content id,
//                      stored size, raw size, data, CRC32 (3.0)
//   slice header       [mapped: reference id, start, span], records, record
//                      counter (ITF8 2.x / LTF8 3.0 / absent 1.0), blocks,
//                      content-id count and ids, [mapped: embedded
//                      reference id], MD5 (16 bytes, 2.x and 3.0)
//   SAM header         1.0: int32 length and text; later a container of
//                      FILE_HEADER blocks, the first holding int32 length
//                      and text (2.x pads it with 10000 zero bytes, 3.0
//                      adds a second zero block of half its size, at most
//                      10000 bytes)
//
// Every size read from a file is checked before it is used: a block must
// end inside its container, a container inside the file, a RAW block must
// store exactly its raw size, and raw sizes are capped (kCramMaxBlockSize).
//
// Functions report failure by null or -1 and set error bits in the file
// (kCramErr*); messages go to standard error; nothing is thrown except the
// reference cache's exceptions, which pass through. One thread at a time
// per file, except that containers may be encoded on several threads.

#include <cstdarg>
#include <cstdint>

#include "readdata/cram/CramStructs.h"

// Largest raw block size accepted from a file.
constexpr int32_t kCramMaxBlockSize = 1 << 30;

// Opens path ("-": standard input or output) for reading ('r') or writing
// ('w'); a digit in the mode is the compression level. Null on failure
// (the reason in errno, or a message for a bad file).
cram_fd* cram_open(const char* path, const char* mode);
// The same on an open stream, which the file then owns (closed by
// cram_close; left to the caller when this fails).
cram_fd* cram_dopen(IOHandle* fp, const char* path, const char* mode);
// Flushes a writer (last container, end-of-file container) and releases
// everything, also when a write fails; 0, or -1 when anything failed.
int cram_close(cram_fd* fd);
// cram_option codes; integer options take an int, CRAM_OPT_PREFIX and
// CRAM_OPT_VERSION a text, CRAM_OPT_RANGE a cram_range*. 0 or -1.
int cram_set_option(cram_fd* fd, int opt, ...);
int cram_set_voption(cram_fd* fd, int opt, va_list args);
// Takes over the dictionary (one reference) and rebuilds the reference
// list from its @SQ lines; -1 when one has no name.
int cram_set_header(cram_fd* fd, sam_header_dict* header);
// The same with the reference list already built from header (by
// cram_ref_list_of), shared instead of built again.
int cram_set_header(cram_fd* fd, sam_header_dict* header, cram_ref_list refs);
// The reference list of a header's @SQ lines (empty for null).
cram_ref_list cram_ref_list_of(const sam_header_dict* header);
// 0 while reading, 1 after a clean end, 2 after an end without the
// end-of-file container.
int cram_eof(cram_fd* fd);
void cram_stat_add(cram_fd* fd, int counter, int64_t amount);

int cram_read_file_def(cram_fd* fd);
// The version (major * 256 + minor) of the file whose definition this
// thread read last, when it was refused for being later than 3.0; else 0.
int cram_refused_version();
int cram_write_file_def(cram_fd* fd);
sam_header_dict* cram_read_sam_header(cram_fd* fd);
// Writes the file definition (once) and the SAM header container; fills
// missing @SQ M5 fields from the reference unless no_ref is set.
int cram_write_sam_header(cram_fd* fd, sam_header_dict* header);

// The next container's header, or null: at the end of the input (no error
// bit; see cram_eof) or on a failure (error bits set).
cram_container* cram_read_container(cram_fd* fd);
int cram_write_container_header(cram_fd* fd, cram_container* c);
cram_block* cram_read_block(cram_fd* fd);
int cram_write_block(cram_fd* fd, cram_block* b);
// A slice header block and its data blocks.
cram_slice* cram_read_slice(cram_fd* fd);
// Header, compression header block, each filled slice's blocks, flush.
int cram_write_container(cram_fd* fd, cram_container* c);
// Split writing for sharded output. The first half writes only the data
// blocks of c's slices to the file's stream, notes each slice's data size
// and releases the data (headers stay); the second half writes c's
// container header, compression header and, per slice, its header block
// followed by its data copied from src (positioned at the first slice's
// data; skip, when given, holds bytes to pass over before each slice).
// Both 0 or -1.
int cram_write_container_slices(cram_fd* fd, cram_container* c);
int cram_write_container_copy(cram_fd* fd, cram_container* c, const int64_t* skip, IOHandle* src);
// Copies n bytes in pieces of at most 16384; -1 when src ends early or a
// write is short.
int cram_stream_copy(IOHandle* src, IOHandle* dst, int64_t n);

// Encodes and writes a writer's container (its open slice counted as
// filled). 0 or -1.
int cram_flush_container(cram_fd* fd, cram_container* c);
// A writer's open container, its open slice counted as filled; 0 for a
// reader or a writer without one.
int cram_flush(cram_fd* fd);
// Sets a reader's range (CRAM_OPT_RANGE) without positioning it: the caller
// moves to the range's slice itself.
void cram_set_range(cram_fd* fd, const cram_range& range);
// Positions a reader at a range through its index; installed by the index
// layer, so that CRAM_OPT_RANGE can seek.
extern int (*cram_seek_range_hook)(cram_fd* fd, const cram_range* range);

// Slice headers (the slice's hdr) from a slice header block, and back.
cram_slice_header* cram_parse_slice_header(cram_fd* fd, cram_block* b);
cram_block* cram_encode_slice_header(cram_fd* fd, cram_slice* s);

// ITF8, LTF8 and int32 from and to the stream; bytes, or -1.
int cram_read_itf8(cram_fd* fd, int32_t* v);
int cram_read_ltf8(cram_fd* fd, int64_t* v);
int cram_read_int32(cram_fd* fd, int32_t* v);
int cram_write_itf8(cram_fd* fd, int32_t v);
int cram_write_int32(cram_fd* fd, int32_t v);

// Seeks the stream (a forward relative seek on a pipe reads and discards).
int cram_seek(cram_fd* fd, int64_t offset, int whence);

// Reference bases of reference list entry id, 1-based first to last, from
// provider (null: the file's own); null when unavailable. Every pointer is
// given back with cram_release_ref through the same provider.
const char* cram_get_ref(cram_fd* fd, CramRef* provider, int id, int first, int last);
void cram_release_ref(cram_fd* fd, CramRef* provider, const char* bases);

// The text of the file's error bits ("corrupted or truncated file", ...).
const char* cram_fd_strerror(cram_fd* fd);
// Throws std::bad_alloc when what failed on fd was memory (kCramErrMemory):
// a run reports that as the memory it could not have, not as a fault of the
// file.
void cram_fd_throw_if_out_of_memory(const cram_fd* fd);

#endif
