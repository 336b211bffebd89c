#ifndef DRIVER_READDATA_CRAM_CRAMBLOCKS_H
#define DRIVER_READDATA_CRAM_CRAMBLOCKS_H

// Creation, growth and release of the codec's plain structures (blocks,
// containers, compression headers, slices), the integer encodings of the
// format, and the assembly of an alignment record from decoded fields.
//
// Integer encodings:
//   ITF8  32 bits in 1-5 bytes; the leading 1 bits of the first byte count
//         the bytes that follow: 0xxxxxxx | 10xxxxxx +1 | 110xxxxx +2 |
//         1110xxxx +3 | 1111xxxx +4, where the fifth byte holds only bits
//         0..3. The shortest form is written, comparing the value as
//         unsigned, so every negative value takes 5 bytes (-1 is
//         FF FF FF FF 0F).
//   LTF8  64 bits in 1-9 bytes, the same prefix rule up to 0xFE (+7 bytes)
//         and 0xFF (+8 bytes), big-endian after the prefix.
//   int32 4 bytes little-endian.
//
// A block's buffer grows, for every append, to 16384 bytes when empty and
// otherwise to the smallest power of two not below the new end.

#include <cstddef>
#include <cstdint>

#include "readdata/cram/CramStructs.h"

struct bam1_t;
struct bam_header_t;

// Encoded sizes.
int itf8_size(int32_t v);
int ltf8_size(int64_t v);
// Encodes v at cp (room for 5 / 9 bytes); returns the bytes stored.
int itf8_put(unsigned char* cp, int32_t v);
int ltf8_put(unsigned char* cp, int64_t v);
// Decodes at cp without reading at or past end; bytes consumed, or 0 when
// the value does not fit before end.
int itf8_get(const unsigned char* cp, const unsigned char* end, int32_t* v);
int ltf8_get(const unsigned char* cp, const unsigned char* end, int64_t* v);

cram_block* cram_new_block(int contentType, int contentId);
void cram_free_block(cram_block* b);
// Releases the block's data buffer (kept for reuse when it has one of the
// growth sizes); data becomes null and alloc 0. Every buffer a block holds
// is malloc'ed memory of alloc bytes.
void cram_block_release_data(cram_block* b);
// Makes room for n more bytes after the cursor; 0 or -1.
int cram_block_grow(cram_block* b, size_t n);
// Appends at the cursor and advances it; 0 or -1.
int cram_block_append(cram_block* b, const void* data, size_t n);
// Bytes appended (1-5), or -1 when the block cannot grow.
int itf8_put_blk(cram_block* b, int32_t v);
int ltf8_put_blk(cram_block* b, int64_t v);
int int32_put_blk(cram_block* b, int32_t v);
// Reads at the cursor, within uncomp_size: 4, or -1 leaving the cursor.
int int32_get_blk(cram_block* b, int32_t* v);
// Bytes this block takes on disk in version v.
int64_t cram_block_size(const cram_block* b, int version);

cram_metrics* cram_new_metrics();

cram_compression_header* cram_new_compression_header();
void cram_free_compression_header(cram_compression_header* h);

cram_container* cram_new_container(int recordsPerSlice, int slices);
void cram_free_container(cram_container* c);

cram_slice* cram_new_slice(int contentType, int records);
// Lets one owner of s go; the last one frees it.
void cram_free_slice(cram_slice* s);
// One owner more of s (a decoded slice that readers share); s.
cram_slice* cram_share_slice(cram_slice* s);
// Releases the data blocks and working storage, keeping the header and its
// block (between the halves of split container writing).
void cram_free_slice_data(cram_slice* s);

// Fills b: name, flag, reference id, 1-based position and last position
// (for the bin), mapping quality, CIGAR, mate, template length, bases
// (letters; null: none) and qualities (null: 0xff), with room for
// tagBytes of tags after them. 0, or -1 when the buffer cannot grow.
struct cram_bam_parts {
  const char* name;
  int nameLen;
  int flag;
  int32_t refId;
  int32_t pos;      // 1-based
  int32_t lastPos;  // 1-based
  int mapq;
  int ncigar;
  const uint32_t* cigar;
  int32_t mateRefId;
  int32_t matePos;  // 1-based
  int32_t tlen;
  int32_t len;
  const char* seq;
  const char* qual;
};
int cram_build_bam_record(bam1_t* b, const cram_bam_parts& parts, size_t tagBytes);

// A new bam_header_t of a dictionary (text copied, contigs from @SQ), or null.
bam_header_t* cram_header_to_bam(sam_header_dict* dict);
sam_header_dict* cram_header_from_bam(const bam_header_t* header);

#endif
