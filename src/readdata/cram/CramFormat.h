#ifndef DRIVER_READDATA_CRAM_CRAMFORMAT_H
#define DRIVER_READDATA_CRAM_CRAMFORMAT_H

// Constants of the CRAM format shared by its reader and writer.
//
// A CRAM file is a 26-byte file definition ("CRAM", major, minor, 20-byte
// file id), a container holding the SAM header text, the data containers,
// and (from 2.1 on) an end-of-file container. A container is a header
// (length, reference id, start, span, record count, record counter, base
// count, block count, landmarks, CRC32 from 3.0) followed by blocks: one
// compression header block, then per slice a slice header block and its
// data blocks. A block is method, content type, content id, stored size,
// raw size, data and (3.0) a CRC32.
//
// Versions are held as major * 256 + minor (2.1 = 513, 3.0 = 768).

#include <cstdint>

constexpr int kCramVersion10 = 256;
constexpr int kCramVersion20 = 512;
constexpr int kCramVersion21 = 513;
constexpr int kCramVersion30 = 768;
inline int cram_major(int version) { return version >> 8; }
inline int cram_minor(int version) { return version & 0xff; }

constexpr int kCramFileDefSize = 26;
constexpr int kCramFileIdSize = 20;

// Block compression methods. RANS1 and GZIP_RLE exist only while
// compressing; they are written as RANS0 (4) and GZIP (1).
enum cram_block_method {
  RAW = 0,
  GZIP = 1,
  BZIP2 = 2,
  LZMA = 3,
  RANS0 = 4,
  RANS1 = 10,
  GZIP_RLE = 11,
};

// Bits of a method set: 1 << method.
constexpr int kMethodBitGzip = 1 << GZIP;
constexpr int kMethodBitBzip2 = 1 << BZIP2;
constexpr int kMethodBitLzma = 1 << LZMA;
constexpr int kMethodBitRans0 = 1 << RANS0;
constexpr int kMethodBitRans1 = 1 << RANS1;
constexpr int kMethodBitGzipRle = 1 << GZIP_RLE;

enum cram_content_type {
  FILE_HEADER = 0,
  COMPRESSION_HEADER = 1,
  MAPPED_SLICE = 2,
  UNMAPPED_SLICE = 3,
  EXTERNAL = 4,
  CORE = 5,
};

// Data-series codecs (the kind is an ITF8 in the compression header).
enum cram_codec_kind {
  CRAM_CODEC_NULL = 0,
  CRAM_CODEC_EXTERNAL = 1,
  CRAM_CODEC_GOLOMB = 2,
  CRAM_CODEC_HUFFMAN = 3,
  CRAM_CODEC_BYTE_ARRAY_LEN = 4,
  CRAM_CODEC_BYTE_ARRAY_STOP = 5,
  CRAM_CODEC_BETA = 6,
  CRAM_CODEC_SUBEXP = 7,
  CRAM_CODEC_GOLOMB_RICE = 8,
  CRAM_CODEC_GAMMA = 9,
};

// What a codec produces or consumes.
enum cram_value_type {
  CRAM_VALUE_INT = 1,
  CRAM_VALUE_LONG = 2,         // treated exactly as CRAM_VALUE_INT
  CRAM_VALUE_BYTE = 3,
  CRAM_VALUE_BYTES = 4,        // byte strings into a caller's buffer
  CRAM_VALUE_BYTES_BLOCK = 5,  // byte strings appended to a cram_block
};

// Error bits of a cram_fd.
constexpr int kCramErrLib = 0x01;       // a compression library failed
constexpr int kCramErrHeader = 0x02;    // invalid file definition or header
constexpr int kCramErrIo = 0x04;        // read or write failure, truncated or corrupt data
constexpr int kCramErrUsage = 0x08;
constexpr int kCramErrMemory = 0x10;
constexpr int kCramErrOther = 0x20;

// Option codes of cram_set_option.
enum cram_option {
  CRAM_OPT_DECODE_MD = 0,
  CRAM_OPT_PREFIX = 1,
  CRAM_OPT_VERBOSITY = 2,
  CRAM_OPT_SEQS_PER_SLICE = 3,
  CRAM_OPT_SLICES_PER_CONTAINER = 4,
  CRAM_OPT_RANGE = 5,
  CRAM_OPT_VERSION = 6,
  CRAM_OPT_EMBED_REF = 7,
  CRAM_OPT_IGNORE_MD5 = 8,
  CRAM_OPT_MULTI_SEQ_PER_SLICE = 10,
  CRAM_OPT_NO_REF = 11,
  CRAM_OPT_USE_BZIP2 = 12,
  CRAM_OPT_SHARED_REF = 13,
  CRAM_OPT_USE_LZMA = 16,
  CRAM_OPT_USE_RANS = 17,
  CRAM_OPT_REQUIRED_FIELDS = 18,
  CRAM_OPT_IGNORE_CRC32 = 101,
  CRAM_OPT_COMPRESSION_LEVEL = 102,
};

// Data series, numbered as the encoder numbers them: the index of a series'
// statistics, metrics and codec and the content id of its external block.
// 0 is the core block, 1 tag data, 2-9 the routed tag blocks, 10 the
// embedded reference.
enum cram_data_series {
  DS_CORE = 0,
  DS_AUX = 1,
  DS_AUX_OQ = 2,
  DS_AUX_BQ = 3,
  DS_AUX_BD = 4,
  DS_AUX_BI = 5,
  DS_AUX_FZ = 6,
  DS_AUX_OQZ = 7,
  DS_AUX_BSZ = 8,
  DS_AUX_OTHER = 9,
  DS_REF = 10,
  DS_RN = 11,
  DS_QS = 12,
  DS_IN = 13,
  DS_SC = 14,
  DS_BF = 15,
  DS_CF = 16,
  DS_AP = 17,
  DS_RG = 18,
  DS_MQ = 19,
  DS_NS = 20,
  DS_MF = 21,
  DS_TS = 22,
  DS_NP = 23,
  DS_NF = 24,
  DS_RL = 25,
  DS_FN = 26,
  DS_FC = 27,
  DS_FP = 28,
  DS_DL = 29,
  DS_BA = 30,
  DS_BS = 31,
  DS_TL = 32,
  DS_RI = 33,
  DS_RS = 34,
  DS_PD = 35,
  DS_HC = 36,
  DS_BB = 37,
  DS_QQ = 38,
  DS_TN = 39,
  DS_BB_len = 42,
  DS_TC = 44,
  DS_TM = 45,
  DS_TV = 46,
  DS_END = 47,
};

// CRAM record flags ("CF").
constexpr int kCramFlagPreserveQualities = 1;
constexpr int kCramFlagDetached = 2;
constexpr int kCramFlagMateDownstream = 4;
constexpr int kCramFlagNoSeq = 8;  // 3.0: the read was stored without bases
// Mate flags ("MF").
constexpr int kCramMateReverse = 1;
constexpr int kCramMateUnmapped = 2;

// Reference id of a container or slice holding several references.
constexpr int kCramRefMulti = -2;

// The end-of-file container: no records, reference id -1, start 0x454F46
// ("EOF"), one empty compression header block.
constexpr unsigned char kCramEof3[38] = {0x0f, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x0f, 0xe0,
                                         0x45, 0x4f, 0x46, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x05,
                                         0xbd, 0xd9, 0x4f, 0x00, 0x01, 0x00, 0x06, 0x06, 0x01, 0x00,
                                         0x01, 0x00, 0x01, 0x00, 0xee, 0x63, 0x01, 0x4b};
constexpr unsigned char kCramEof2[30] = {0x0b, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x0f, 0xe0,
                                         0x45, 0x4f, 0x46, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                                         0x01, 0x00, 0x06, 0x06, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00};
constexpr int32_t kCramEofStart = 0x454f46;

// Size of the end-of-file container of a version.
inline int cram_eof_size(int version) { return cram_major(version) >= 3 ? 38 : 30; }

// Names for messages.
const char* cram_method_name(int method);
const char* cram_content_type_name(int type);
const char* cram_codec_name(int kind);

#endif
