/*
 * Turns the format's numeric codes into text for messages; an unknown code gives a placeholder,
 * and the strings are static, so callers must not free them.
 */
#include "readdata/cram/CramFormat.h"

const char* cram_method_name(int method) {
  // A switch, as the codes have a gap between 4 and 10.
  switch (method) {
    case RAW: return "RAW";
    case GZIP: return "GZIP";
    case BZIP2: return "BZIP2";
    case LZMA: return "LZMA";
    case RANS0: return "RANS0";
    case RANS1: return "RANS1";
    case GZIP_RLE: return "GZIP_RLE";
    default: return "?";
  }
}

const char* cram_content_type_name(int type) {
  static const char* const kNames[] = {"FILE_HEADER", "COMPRESSION_HEADER", "MAPPED_SLICE",
                                       "UNMAPPED_SLICE", "EXTERNAL", "CORE"};
  // The names are indexed by code, so their order must match cram_content_type.
  return type >= 0 && type <= 5 ? kNames[type] : "?";
}

const char* cram_codec_name(int kind) {
  static const char* const kNames[] = {"NULL", "EXTERNAL", "GOLOMB", "HUFFMAN", "BYTE_ARRAY_LEN",
                                       "BYTE_ARRAY_STOP", "BETA", "SUBEXP", "GOLOMB_RICE", "GAMMA"};
  return kind >= 0 && kind <= 9 ? kNames[kind] : "(unknown)";
}
