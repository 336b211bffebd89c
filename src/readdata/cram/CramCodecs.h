#ifndef DRIVER_READDATA_CRAM_CRAMCODECS_H
#define DRIVER_READDATA_CRAM_CRAMCODECS_H

// Data-series codecs: how the values of one series (flags, positions,
// lengths, bases, names, tag values ...) are read from a slice's blocks and
// written back. A compression header names, per series and per tag, a
// codec kind and its parameter bytes (all ITF8 unless said):
//
//   EXTERNAL         content id                values in that external block
//   HUFFMAN          n, n symbols, n, n lengths canonical codes in the core
//                                               block's bits
//   BYTE_ARRAY_LEN   length codec, value codec  (each: kind, size, params)
//   BYTE_ARRAY_STOP  stop byte, content id      bytes up to the stop byte
//                    (major version 1: content id as 4 bytes)
//   BETA             offset, bit count          fixed-width bits
//   SUBEXP           offset, k                  sub-exponential bits
//   GAMMA            offset                     Elias gamma bits
//
// Bits are read most significant first, bit 7 of a byte first, across byte
// boundaries. Canonical Huffman codes are assigned in (length, symbol)
// order: symbols 5 (length 1), 9 and 7 (length 2) get 0, 10 (7) and 11 (9).
//
// Every decoder stays inside its block: a value that runs past the data,
// a code that matches no symbol or a missing block with values wanted makes
// the decode return -1. Codec objects are owned by their creator and
// released with their free operation.

#include <cstdint>

#include "readdata/cram/CramStructs.h"

// A decoder of kind for value type (CRAM_VALUE_*) from its parameter bytes,
// or null after a message: "Unimplemented codec of type %s" for kinds
// without a decoder, the kind's "Malformed ... header stream" otherwise.
cram_codec* cram_decoder_init(int kind, const unsigned char* data, int32_t size, int valueType, int version);

// Kind-specific data of the encoders.
struct cram_beta_range {
  int32_t min;
  int32_t max;
};
struct cram_byte_array_stop_params {
  unsigned char stop;
  int32_t content_id;
};
struct cram_byte_array_len_params {
  int len_kind;
  int val_kind;
  const void* len_data;
  const void* val_data;
};

// An encoder of kind: statistics give HUFFMAN its symbols and BETA its
// range when data is null; data is the content id (int32_t*) of EXTERNAL,
// or the structures above. Null when st holds no value (or out of memory).
// A kind without an encoder is an internal error.
cram_codec* cram_encoder_init(int kind, cram_stats* st, int valueType, const void* data, int version);

// Reads one ITF8 from a block at its read cursor (idx); 0 and *ok false when
// it does not fit before uncomp_size.
int32_t cram_block_get_itf8(cram_block* b, bool* ok);

// Finds the external block of content id in the slice.
cram_block* cram_slice_block(cram_slice* s, int32_t contentId);

// Whether c decodes integers from an EXTERNAL block (bulk reads allowed).
bool cram_codec_is_external_int(const cram_codec* c);

#endif
