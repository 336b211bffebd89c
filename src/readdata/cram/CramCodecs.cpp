/*
 * Reads and writes the data series of a CRAM slice through codec objects whose behaviour sits in
 * function pointers. cram_decoder_init parses a serialised parameter block and fits a decode
 * function, while cram_encoder_init works from statistics or explicit parameters and fits encode
 * and store; store writes the kind, length and parameters that the decoder side later parses. Bit
 * codecs share the slice's core block and its byte/bit cursor, and the external kinds use the
 * block of their content id, so values must be decoded in the order they were encoded. Operations
 * report failure as -1, constructors as null, and the codec's own free releases it.
 */
#include "readdata/cram/CramCodecs.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "readdata/cram/CramBlocks.h"
#include "readdata/cram/CramStats.h"

namespace {

// ---------------------------------------------------------------------------
// Bits of the core block, most significant first. Every read checks that
// the bits are there.

bool bitsLeft(const cram_block* b, int64_t n) {
  // The bit field counts down from 7, so 7 - bit is what has been used of the current byte. With
  // size 2, byte 1 and bit 4, 8 + 3 = 11 of 16 bits are used and 5 remain.
  const int64_t size = b->uncomp_size;
  const int64_t used = static_cast<int64_t>(b->byte) * 8 + (7 - b->bit);
  return size * 8 - used >= n;
}

// Has no bounds check of its own: call bitsLeft first. It steps to the next byte as soon as bit 0
// has been taken.
int getBit(cram_block* b) {
  int v = (b->data[b->byte] >> b->bit) & 1;
  if (--b->bit < 0) {
    b->bit = 7;
    ++b->byte;
  }
  return v;
}

// n bits (n <= 32) as an unsigned value; false when the block lacks them.
bool getBits(cram_block* b, int n, uint32_t* out) {
  // A request for 0 bits succeeds with 0, which the gamma and subexp decoders rely on for their
  // smallest values. A request that cannot be met in full leaves the cursor where it was.
  if (n < 0 || n > 32 || !bitsLeft(b, n)) return false;
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 1) | static_cast<uint32_t>(getBit(b));
  *out = v;
  return true;
}

// The value type decides the width of each output slot: one char for the byte types and an int32_t
// for the others, so i counts elements and not bytes.
void storeValue(cram_codec* c, char* out, int i, int32_t v) {
  if (c->value_type == CRAM_VALUE_BYTE || c->value_type == CRAM_VALUE_BYTES)
    out[i] = static_cast<char>(v);
  else
    reinterpret_cast<int32_t*>(out)[i] = v;
}

// Accepts null and half-built codecs, including one with just one of its two sub-codecs. The code
// table is malloc'ed and the codec itself comes from new, hence the two ways of releasing.
void freeCodec(cram_codec* c) {
  if (!c) return;
  if (c->len_codec) c->len_codec->free(c->len_codec);
  if (c->val_codec) c->val_codec->free(c->val_codec);
  free(c->codes);
  delete c;
}

cram_codec* newCodec(int kind, int valueType) {
  cram_codec* c = new (std::nothrow) cram_codec();
  if (!c) return nullptr;
  c->kind = kind;
  c->value_type = valueType;
  // Set before any parsing, so a codec abandoned halfway can already be released, also as a
  // sub-codec of another.
  c->free = freeCodec;
  return c;
}

// ---------------------------------------------------------------------------
// Decoders

int externalDecode(cram_slice* s, cram_codec* c, cram_block*, char* out, int* count) {
  cram_block* b = cram_slice_block(s, c->content_id);
  const int n = *count;
  // A slice may lack the block of a series as long as nothing is asked of it.
  if (!b) return n == 0 ? 0 : -1;
  if (c->value_type == CRAM_VALUE_INT || c->value_type == CRAM_VALUE_LONG) {
    int32_t* dst = reinterpret_cast<int32_t*>(out);
    const unsigned char* end = b->data + b->uncomp_size;
    for (int i = 0; i < n; ++i) {
      // The cursor can stand beyond uncomp_size, as byteArrayStopDecode leaves it after an
      // unterminated string, so it is compared before a pointer is formed from it.
      if (b->idx >= static_cast<size_t>(b->uncomp_size)) return -1;
      int k = itf8_get(b->data + b->idx, end, &dst[i]);
      if (k == 0) return -1;
      b->idx += static_cast<size_t>(k);
    }
    return 0;
  }
  // The sign test comes first because a negative n would turn into a huge size_t in the
  // comparison.
  if (n < 0 || b->idx + static_cast<size_t>(n) > static_cast<size_t>(b->uncomp_size)) return -1;
  if (c->value_type == CRAM_VALUE_BYTES_BLOCK) {
    // For this value type the caller passes a cram_block in place of a char buffer, and the bytes
    // are appended to it.
    cram_block* o = reinterpret_cast<cram_block*>(out);
    if (cram_block_append(o, b->data + b->idx, static_cast<size_t>(n)) < 0) return -1;
  } else if (n > 0) {
    memcpy(out, b->data + b->idx, static_cast<size_t>(n));
  }
  b->idx += static_cast<size_t>(n);
  return 0;
}

// Each value is a fixed nbits wide and is stored with the offset added. With offset -5 and 3 bits,
// 100 reads as 4 and gives 4 - (-5) = 9. With nbits 0 every value is -offset, and no core block is
// needed.
int betaDecode(cram_slice*, cram_codec* c, cram_block* in, char* out, int* count) {
  for (int i = 0; i < *count; ++i) {
    uint32_t v = 0;
    if (c->nbits > 0 && (!in || !getBits(in, c->nbits, &v))) return -1;
    storeValue(c, out, i, static_cast<int32_t>(v) - c->offset);
  }
  return 0;
}

// A run of 1 bits closed by a 0 selects the range and the bits after it the place within that
// range. With k = 2, 110 101 has two ones, so n = 2 + 2 - 1 = 3 bits follow, r = 5 and v = 8 + 5 =
// 13. No ones at all means a plain k-bit value, here 0 to 3.
int subexpDecode(cram_slice*, cram_codec* c, cram_block* in, char* out, int* count) {
  int32_t* dst = reinterpret_cast<int32_t*>(out);
  for (int i = 0; i < *count; ++i) {
    if (!in) return -1;
    int ones = 0;
    for (;;) {
      if (!bitsLeft(in, 1)) return -1;
      if (getBit(in) == 0) break;
      if (++ones > 32) return -1;
    }
    uint32_t v = 0;
    if (ones == 0) {
      if (!getBits(in, c->k, &v)) return -1;
    } else {
      const int n = ones + c->k - 1;
      uint32_t r = 0;
      // The limit of 31 keeps the shift below within the width of a uint32_t.
      if (n > 31 || !getBits(in, n, &r)) return -1;
      v = (1u << n) + r;
    }
    dst[i] = static_cast<int32_t>(v) - c->offset;
  }
  return 0;
}

// Counts zeros up to the first 1, which is itself the top bit of the value, then reads as many
// more bits. In 00101 there are two zeros and the rest is 01, so v = 4 | 1 = 5 before the offset
// is taken off. The smallest v is 1.
int gammaDecode(cram_slice*, cram_codec* c, cram_block* in, char* out, int* count) {
  int32_t* dst = reinterpret_cast<int32_t*>(out);
  for (int i = 0; i < *count; ++i) {
    if (!in) return -1;
    int zeros = 0;
    for (;;) {
      if (!bitsLeft(in, 1)) return -1;
      if (getBit(in) == 1) break;
      if (++zeros > 31) return -1;
    }
    uint32_t rest = 0;
    if (!getBits(in, zeros, &rest)) return -1;
    const uint32_t v = (1u << zeros) | rest;
    dst[i] = static_cast<int32_t>(v) - c->offset;
  }
  return 0;
}

// Walks the table that huffmanInit sorted by length, in which p is a code minus its index, so v -
// p gives the index directly. With codes 0, 10, 11 and p 0, 1, 1, the input 11 first gives v = 1
// and index 1, whose code is longer; one more bit gives v = 3, index 3 - 1 = 2, a match.
int huffmanDecode(cram_slice*, cram_codec* c, cram_block* in, char* out, int* count) {
  const cram_huffman_code* codes = c->codes;
  const int32_t ncodes = c->ncodes;
  for (int i = 0; i < *count; ++i) {
    // A zero length means a single symbol, which takes no bits and works without a core block.
    // Reading codes[0] is valid because this function is installed for non-empty tables only.
    if (codes[0].len == 0) {
      storeValue(c, out, i, codes[0].symbol);
      continue;
    }
    if (!in) return -1;
    uint32_t v = 0;
    int len = codes[0].len, last = 0, idx = 0;
    for (;;) {
      const int more = len - last;
      uint32_t bits = 0;
      // Each round must move on to a longer code; more <= 0 means the bits match no code, and
      // without the test the loop would not end.
      if (more <= 0 || v >= (1u << 30) || !getBits(in, more, &bits)) return -1;
      v = (v << more) | bits;
      const int64_t cand = static_cast<int64_t>(v) - codes[idx].p;
      // The index is computed from file data, so it is checked before it is used on the table.
      if (cand < 0 || cand >= ncodes) return -1;
      idx = static_cast<int>(cand);
      if (static_cast<uint32_t>(codes[idx].code) == v && codes[idx].len == len) {
        storeValue(c, out, i, codes[idx].symbol);
        break;
      }
      last = len;
      len = codes[idx].len;
    }
  }
  return 0;
}

// On entry *count is the room in out, with a negative value for unknown; on success it becomes the
// decoded length. The length is read before the bytes, in the order byteArrayLenEncode writes
// them.
int byteArrayLenDecode(cram_slice* s, cram_codec* c, cram_block* in, char* out, int* count) {
  if (!c->len_codec || !c->val_codec) return -1;
  int32_t len = 0;
  int one = 1;
  if (c->len_codec->decode(s, c->len_codec, in, reinterpret_cast<char*>(&len), &one) < 0 || len < 0) return -1;
  // A string read into a caller's buffer must fit the room the caller has.
  if (c->value_type == CRAM_VALUE_BYTES && *count >= 0 && len > *count) return -1;
  int n = len;
  if (c->val_codec->decode(s, c->val_codec, in, out, &n) < 0) return -1;
  *count = len;
  return 0;
}

// Copies up to the stop byte, which is consumed but not delivered. *count is the room on entry
// (negative for unknown) and the string's length on return.
int byteArrayStopDecode(cram_slice* s, cram_codec* c, cram_block*, char* out, int* count) {
  cram_block* b = cram_slice_block(s, c->content_id);
  if (!b || b->idx >= static_cast<size_t>(b->uncomp_size)) return -1;
  const unsigned char* start = b->data + b->idx;
  const unsigned char* end = b->data + b->uncomp_size;
  const unsigned char* stop = static_cast<const unsigned char*>(memchr(start, c->stop, static_cast<size_t>(end - start)));
  if (c->value_type == CRAM_VALUE_BYTES_BLOCK) {
    // When the output is a block, a string without a stop byte runs to the end of the data; a
    // plain buffer takes the stricter path below, where the stop byte is required.
    const unsigned char* last = stop ? stop : end;
    if (cram_block_append(reinterpret_cast<cram_block*>(out), start, static_cast<size_t>(last - start)) < 0)
      return -1;
    *count = static_cast<int>(last - start);
    b->idx += static_cast<size_t>(last - start) + 1;
    return 0;
  }
  if (!stop) return -1;
  const int n = static_cast<int>(stop - start);
  // The caller's buffer holds *count bytes when it says so.
  if (*count >= 0 && n > *count) return -1;
  memcpy(out, start, static_cast<size_t>(n));
  *count = n;
  b->idx += static_cast<size_t>(n) + 1;
  return 0;
}

// ---------------------------------------------------------------------------
// Parameter parsers

struct Params {
  const unsigned char* cp;
  const unsigned char* end;
  bool ok = true;
  int32_t itf8() {
    int32_t v = 0;
    if (!ok) return 0;
    int n = itf8_get(cp, end, &v);
    if (n == 0) {
      ok = false;
      return 0;
    }
    cp += n;
    return v;
  }
  bool done() const { return ok && cp == end; }
};

// Frees the codec and returns null, so a parser can report, clean up and leave in one statement.
cram_codec* malformed(cram_codec* c, const char* what) {
  fprintf(stderr, "Malformed %s header stream\n", what);
  freeCodec(c);
  return nullptr;
}

// Depends on the numeric order of the CRAM_VALUE_ constants, as do the comparisons with
// CRAM_VALUE_BYTE in cram_decoder_init; renumbering them changes which types the bit codecs
// accept.
bool bitValueType(int t) { return t >= CRAM_VALUE_INT && t <= CRAM_VALUE_BYTES; }

// The parameters are a count, the symbols, the same count again and the code lengths. The codes
// themselves are not stored, since they follow from the lengths once the entries are sorted.
cram_codec* huffmanInit(const unsigned char* data, int32_t size, int valueType) {
  cram_codec* c = newCodec(CRAM_CODEC_HUFFMAN, valueType);
  if (!c) return nullptr;
  Params p{data, data + size};
  const int32_t n = p.itf8();
  // Every symbol and length takes at least one byte.
  if (!p.ok || n < 0 || n > size || !bitValueType(valueType)) return malformed(c, "huffman");
  std::vector<cram_huffman_code> codes(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) codes[static_cast<size_t>(i)].symbol = p.itf8();
  const int32_t n2 = p.itf8();
  int32_t maxLen = 0;
  for (int32_t i = 0; i < n; ++i) {
    int32_t len = p.itf8();
    if (len < 0 || len > 31) p.ok = false;
    codes[static_cast<size_t>(i)].len = len;
    maxLen = std::max(maxLen, len);
  }
  // A Huffman tree of n symbols is at most n - 1 deep: three symbols allow lengths up to 2, and a
  // lone symbol must have length 0.
  if (!p.done() || n2 != n || (n > 0 && maxLen >= n)) return malformed(c, "huffman");
  if (n == 0) {
    // Writers declare series they never use this way. The codec has no
    // decode operation, so a record that needs a value from it fails.
    c->kind = CRAM_CODEC_NULL;
    return c;
  }
  std::sort(codes.begin(), codes.end(), [](const cram_huffman_code& a, const cram_huffman_code& b) {
    return a.len != b.len ? a.len < b.len : a.symbol < b.symbol;
  });
  // Assigns canonical codes: add one, then shift by the growth in length. Lengths 1, 2, 2 give 0,
  // then (0 + 1) << 1 = 10, then 11. The 64-bit type leaves room for the shift before the result
  // is checked against 31 bits.
  int64_t code = 0;
  int lastLen = codes[0].len;
  for (size_t i = 0; i < codes.size(); ++i) {
    if (i > 0) {
      code = (code + 1) << (codes[i].len - lastLen);
      lastLen = codes[i].len;
    }
    if (code > 0x7fffffff) return malformed(c, "huffman");
    codes[i].code = static_cast<int32_t>(code);
  }
  int32_t offset = 0;
  for (size_t i = 0; i < codes.size(); ++i) {
    // Within one length, codes and indices rise together, so their difference is the same for the
    // whole run. For lengths 1, 2, 2 the codes 0, 2, 3 at indices 0, 1, 2 give p = 0, 1, 1.
    if (i == 0 || codes[i].len != codes[i - 1].len) offset = codes[i].code - static_cast<int32_t>(i);
    codes[i].p = offset;
  }
  c->codes = static_cast<cram_huffman_code*>(malloc(sizeof(cram_huffman_code) * codes.size()));
  if (!c->codes) {
    freeCodec(c);
    return nullptr;
  }
  memcpy(c->codes, codes.data(), sizeof(cram_huffman_code) * codes.size());
  c->ncodes = n;
  c->decode = huffmanDecode;
  return c;
}

// ---------------------------------------------------------------------------
// Encoders

// Bits go into the output block most significant first; a byte is cleared
// when its first bit is written.
bool putBits(cram_block* b, uint32_t v, int n) {
  if (n <= 0) return true;
  // Eight bytes cover the widest value, 32 bits spread over at most 5 bytes, so the loop can store
  // without further checks. A partly filled last byte is not yet counted in b->byte.
  if (cram_block_grow(b, 8) < 0) return false;
  for (int i = n - 1; i >= 0; --i) {
    if (b->bit == 7) b->data[b->byte] = 0;
    if ((v >> i) & 1) b->data[b->byte] |= static_cast<unsigned char>(1u << b->bit);
    if (--b->bit < 0) {
      b->bit = 7;
      ++b->byte;
    }
  }
  return true;
}

// Bytes are widened as unsigned, so 0xFF becomes 255 and not -1, the same value the statistics
// must hold for it to be found in a Huffman table.
int32_t inputValue(const cram_codec* c, const char* in, int i) {
  if (c->value_type == CRAM_VALUE_BYTE || c->value_type == CRAM_VALUE_BYTES)
    return static_cast<unsigned char>(in[i]);
  return reinterpret_cast<const int32_t*>(in)[i];
}

// Prefix, kind and parameter length; the parameters follow.
int storeHead(cram_codec* c, cram_block* b, const char* prefix, int32_t paramLen) {
  int n = 0;
  if (prefix) {
    if (cram_block_append(b, prefix, 2) < 0) return -1;
    n += 2;
  }
  int k = itf8_put_blk(b, c->kind);
  int l = itf8_put_blk(b, paramLen);
  if (k < 0 || l < 0) return -1;
  return n + k + l;
}

// Where an encoder writes in slice s: the external block of its content
// id, or the core block for the bit codecs.
cram_block* outBlock(cram_slice* s, const cram_codec* c) {
  const bool external = c->kind == CRAM_CODEC_EXTERNAL || c->kind == CRAM_CODEC_BYTE_ARRAY_STOP;
  const int32_t id = external ? c->content_id : 0;
  if (!s || id < 0 || static_cast<size_t>(id) >= s->encode_blocks.size()) return nullptr;
  return s->encode_blocks[static_cast<size_t>(id)];
}

// An integer series takes one call per value; for byte data, count is the number of bytes to copy.
int externalEncode(cram_slice* s, cram_codec* c, const char* in, int count) {
  cram_block* out = outBlock(s, c);
  if (!out) return -1;
  if (c->value_type == CRAM_VALUE_INT || c->value_type == CRAM_VALUE_LONG)
    return itf8_put_blk(out, *reinterpret_cast<const int32_t*>(in)) < 0 ? -1 : 0;
  return cram_block_append(out, in, static_cast<size_t>(count));
}

int externalStore(cram_codec* c, cram_block* b, const char* prefix, int) {
  int h = storeHead(c, b, prefix, itf8_size(c->content_id));
  int v = h < 0 ? -1 : itf8_put_blk(b, c->content_id);
  return v < 0 ? -1 : h + v;
}

// A string must not contain the stop byte itself, because byteArrayStopDecode ends at the first
// one it meets.
int byteArrayStopEncode(cram_slice* s, cram_codec* c, const char* in, int count) {
  cram_block* out = outBlock(s, c);
  if (!out || cram_block_append(out, in, static_cast<size_t>(count)) < 0) return -1;
  return cram_block_append(out, &c->stop, 1);
}

// Major version 1 stores the content id as four little-endian bytes, later ones as ITF8. Id 300 is
// 2C 01 00 00 in the first form, for 5 parameter bytes with the stop byte, and 81 2C in the
// second, for 3.
int byteArrayStopStore(cram_codec* c, cram_block* b, const char* prefix, int version) {
  if (cram_major(version) == 1) {
    int h = storeHead(c, b, prefix, 5);
    unsigned char p[5] = {c->stop};
    const uint32_t u = static_cast<uint32_t>(c->content_id);
    for (int i = 0; i < 4; ++i) p[1 + i] = static_cast<unsigned char>(u >> (8 * i));
    return h < 0 || cram_block_append(b, p, 5) < 0 ? -1 : h + 5;
  }
  int h = storeHead(c, b, prefix, 1 + itf8_size(c->content_id));
  if (h < 0 || cram_block_append(b, &c->stop, 1) < 0) return -1;
  int v = itf8_put_blk(b, c->content_id);
  return v < 0 ? -1 : h + 1 + v;
}

int byteArrayLenEncode(cram_slice* s, cram_codec* c, const char* in, int count) {
  const int32_t len = count;
  // The length goes first because both sub-codecs may write to the same block. OR-ing the results
  // keeps a -1 from either of them.
  int r = c->len_codec->encode(s, c->len_codec, reinterpret_cast<const char*>(&len), 1);
  r |= c->val_codec->encode(s, c->val_codec, in, count);
  return r;
}

int byteArrayLenStore(cram_codec* c, cram_block* b, const char* prefix, int version) {
  // The sub-codecs are stored in a scratch block first, as their total length has to stand in
  // front of them.
  cram_block* tmp = cram_new_block(EXTERNAL, 0);
  if (!tmp) return -1;
  int result = -1;
  const int l = c->len_codec->store(c->len_codec, tmp, nullptr, version);
  const int v = l < 0 ? -1 : c->val_codec->store(c->val_codec, tmp, nullptr, version);
  if (v >= 0) {
    int h = storeHead(c, b, prefix, l + v);
    if (h >= 0 && cram_block_append(b, tmp->data, tmp->byte) == 0) result = h + l + v;
  }
  cram_free_block(tmp);
  return result;
}

// Values have to lie in the range the codec was built for, since just the low nbits bits of value
// plus offset are written. A failed write does not stop the loop but makes the result -1.
int betaEncode(cram_slice* s, cram_codec* c, const char* in, int count) {
  cram_block* out = outBlock(s, c);
  if (!out) return -1;
  int r = 0;
  for (int i = 0; i < count; ++i)
    if (!putBits(out, static_cast<uint32_t>(inputValue(c, in, i) + c->offset), c->nbits)) r = -1;
  return r;
}

int betaStore(cram_codec* c, cram_block* b, const char* prefix, int) {
  int h = storeHead(c, b, prefix, itf8_size(c->offset) + itf8_size(c->nbits));
  int o = h < 0 ? -1 : itf8_put_blk(b, c->offset);
  int n = o < 0 ? -1 : itf8_put_blk(b, c->nbits);
  return n < 0 ? -1 : h + o + n;
}

int huffmanEncode(cram_slice* s, cram_codec* c, const char* in, int count) {
  cram_block* out = outBlock(s, c);
  if (!out) return -1;
  if (c->ncodes > 0 && c->codes[0].len == 0) return 0;  // one symbol: no bits
  int r = 0;
  for (int i = 0; i < count; ++i) {
    const int32_t sym = inputValue(c, in, i);
    int idx = -1;
    if (sym >= -1 && sym < 128) {
      // val2code covers symbols -1 to 127 and is shifted by one so that -1 falls in slot 0; other
      // symbols are searched for in the table. An index of -1 means the symbol was not in the
      // statistics, and encoding fails.
      idx = c->val2code[sym + 1];
    } else {
      for (int k = 0; k < c->ncodes; ++k)
        if (c->codes[k].symbol == sym) {
          idx = k;
          break;
        }
    }
    if (idx < 0) return -1;
    if (!putBits(out, static_cast<uint32_t>(c->codes[idx].code), c->codes[idx].len)) r = -1;
  }
  return r;
}

// Writes symbols and lengths in table order, and no codes: huffmanInit sorts by the same rule and
// derives the same ones. The factor 2 is for the count, which precedes both lists.
int huffmanStore(cram_codec* c, cram_block* b, const char* prefix, int) {
  int32_t len = 2 * itf8_size(c->ncodes);
  for (int i = 0; i < c->ncodes; ++i) len += itf8_size(c->codes[i].symbol) + itf8_size(c->codes[i].len);
  int h = storeHead(c, b, prefix, len);
  if (h < 0 || itf8_put_blk(b, c->ncodes) < 0) return -1;
  for (int i = 0; i < c->ncodes; ++i)
    if (itf8_put_blk(b, c->codes[i].symbol) < 0) return -1;
  if (itf8_put_blk(b, c->ncodes) < 0) return -1;
  for (int i = 0; i < c->ncodes; ++i)
    if (itf8_put_blk(b, c->codes[i].len) < 0) return -1;
  return h + len;
}

// Code lengths from the counts: repeatedly merge the two least frequent
// nodes (the earliest on ties); a symbol's length is its depth.
cram_codec* huffmanEncoderInit(cram_stats* st, int valueType) {
  std::vector<int32_t> syms;
  std::vector<int64_t> freqs;
  // Values 0 to 1023 are counted in the array, and the optional map h supplies further ones.
  for (int i = 0; i < 1024; ++i)
    if (st->freqs[i] > 0) {
      syms.push_back(i);
      freqs.push_back(st->freqs[i]);
    }
  if (st->h)
    for (const auto& kv : *st->h)
      if (kv.second > 0) {
        syms.push_back(kv.first);
        freqs.push_back(kv.second);
      }
  const size_t n = syms.size();
  if (n == 0) return nullptr;
  cram_codec* c = newCodec(CRAM_CODEC_HUFFMAN, valueType);
  if (!c) return nullptr;
  std::vector<int64_t> f(freqs);
  f.reserve(2 * n);
  std::vector<int64_t> parent(2 * n, -1);
  // Counts 5, 2, 1 merge as 2 + 1 = 3, then 3 + 5 = 8, giving depths 1, 2, 2. Nodes are appended
  // to f, so n symbols make at most 2n - 1 entries. With one symbol there is no second node, the
  // loop ends at once and its length stays 0.
  for (;;) {
    int64_t lo = -1, lo2 = -1;
    for (size_t i = 0; i < f.size(); ++i) {
      if (f[i] < 0) continue;
      if (lo < 0 || f[i] < f[static_cast<size_t>(lo)]) {
        lo2 = lo;
        lo = static_cast<int64_t>(i);
      } else if (lo2 < 0 || f[i] < f[static_cast<size_t>(lo2)]) {
        lo2 = static_cast<int64_t>(i);
      }
    }
    if (lo2 < 0) break;
    const size_t node = f.size();
    f.push_back(f[static_cast<size_t>(lo)] + f[static_cast<size_t>(lo2)]);
    parent[static_cast<size_t>(lo)] = parent[static_cast<size_t>(lo2)] = static_cast<int64_t>(node);
    // Makes the count negative to mark the node as merged; the scan above skips such entries while
    // indices stay valid for parent.
    f[static_cast<size_t>(lo)] = -f[static_cast<size_t>(lo)] - 1;
    f[static_cast<size_t>(lo2)] = -f[static_cast<size_t>(lo2)] - 1;
  }
  std::vector<cram_huffman_code> codes(n);
  for (size_t i = 0; i < n; ++i) {
    int len = 0;
    for (int64_t k = parent[i]; k >= 0; k = parent[static_cast<size_t>(k)]) ++len;
    codes[i].symbol = syms[i];
    codes[i].len = len;
  }
  std::sort(codes.begin(), codes.end(), [](const cram_huffman_code& a, const cram_huffman_code& b) {
    return a.len != b.len ? a.len < b.len : a.symbol < b.symbol;
  });
  int64_t code = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) code = (code + 1) << (codes[i].len - codes[i - 1].len);
    // The decoder accepts lengths up to 31, so a deeper tree yields no codec.
    if (codes[i].len > 31) {
      freeCodec(c);
      return nullptr;
    }
    codes[i].code = static_cast<int32_t>(code);
    // Encoding looks codes up by symbol and does not use p.
    codes[i].p = 0;
  }
  c->codes = static_cast<cram_huffman_code*>(malloc(sizeof(cram_huffman_code) * n));
  if (!c->codes) {
    freeCodec(c);
    return nullptr;
  }
  memcpy(c->codes, codes.data(), sizeof(cram_huffman_code) * n);
  c->ncodes = static_cast<int32_t>(n);
  for (int32_t& v : c->val2code) v = -1;
  for (size_t i = 0; i < n; ++i)
    if (codes[i].symbol >= -1 && codes[i].symbol < 128) c->val2code[codes[i].symbol + 1] = static_cast<int32_t>(i);
  c->encode = huffmanEncode;
  c->store = huffmanStore;
  return c;
}

// The width needed to hold v: 0 gives 0, 7 gives 3 and 8 gives 4.
int bitCount(uint32_t v) {
  int n = 0;
  while (v) {
    ++n;
    v >>= 1;
  }
  return n;
}

}  // namespace

// What data points to depends on kind: an int32_t content id, a cram_beta_range or one of the
// parameter structures. It is read during the call and not kept. Null means that no codec can be
// built from these values; misuse by the caller, such as HUFFMAN without statistics, aborts.
cram_codec* cram_encoder_init(int kind, cram_stats* st, int valueType, const void* data, int version) {
  if (st && st->nvals == 0) {
    int32_t lo, hi;
    if (!cram_stats_range(st, &lo, &hi)) return nullptr;
  }
  switch (kind) {
    case CRAM_CODEC_EXTERNAL: {
      if (valueType == CRAM_VALUE_BYTES_BLOCK) {
        fprintf(stderr, "EXTERNAL encoder for byte strings into a block\n");
        abort();
      }
      cram_codec* c = newCodec(kind, valueType);
      if (!c) return nullptr;
      c->content_id = *static_cast<const int32_t*>(data);
      c->encode = externalEncode;
      c->store = externalStore;
      return c;
    }
    case CRAM_CODEC_HUFFMAN:
      if (!st) abort();
      return huffmanEncoderInit(st, valueType);
    case CRAM_CODEC_BETA: {
      int32_t lo = 0, hi = 0;
      if (data) {
        lo = static_cast<const cram_beta_range*>(data)->min;
        hi = static_cast<const cram_beta_range*>(data)->max;
      } else if (!st || !cram_stats_range(st, &lo, &hi)) {
        return nullptr;
      }
      if (hi < lo) abort();
      cram_codec* c = newCodec(kind, valueType == CRAM_VALUE_INT ? CRAM_VALUE_INT : CRAM_VALUE_BYTE);
      if (!c) return nullptr;
      // For a range of 5 to 12 the offset is -5 and the width bitCount(7) = 3, so 9 is written as
      // 100. A range of one value needs 0 bits, and nothing is written for it.
      c->offset = -lo;
      c->nbits = bitCount(static_cast<uint32_t>(hi) - static_cast<uint32_t>(lo));
      c->encode = betaEncode;
      c->store = betaStore;
      return c;
    }
    case CRAM_CODEC_BYTE_ARRAY_STOP: {
      cram_codec* c = newCodec(kind, valueType);
      if (!c) return nullptr;
      const cram_byte_array_stop_params* p = static_cast<const cram_byte_array_stop_params*>(data);
      c->stop = p->stop;
      c->content_id = p->content_id;
      c->encode = byteArrayStopEncode;
      c->store = byteArrayStopStore;
      return c;
    }
    case CRAM_CODEC_BYTE_ARRAY_LEN: {
      cram_codec* c = newCodec(kind, valueType);
      if (!c) return nullptr;
      const cram_byte_array_len_params* p = static_cast<const cram_byte_array_len_params*>(data);
      // Sub-codecs get no statistics, so a HUFFMAN one would abort here and a BETA one needs its
      // range in the data passed along.
      c->len_codec = cram_encoder_init(p->len_kind, nullptr, CRAM_VALUE_INT, p->len_data, version);
      c->val_codec = cram_encoder_init(p->val_kind, nullptr, CRAM_VALUE_BYTES, p->val_data, version);
      if (!c->len_codec || !c->val_codec) {
        freeCodec(c);
        return nullptr;
      }
      c->encode = byteArrayLenEncode;
      c->store = byteArrayLenStore;
      return c;
    }
    default:
      fprintf(stderr, "Unimplemented codec of type %s\n", cram_codec_name(kind));
      abort();
  }
}

// Looks in the direct table, the sorted pairs or the plain block list, whichever is the first to
// be filled; a miss there is final and gives null. The pairs must be sorted by id for the binary
// search.
cram_block* cram_slice_block(cram_slice* s, int32_t contentId) {
  if (!s->block_by_id.empty()) {
    if (contentId < 0 || contentId >= static_cast<int32_t>(s->block_by_id.size())) return nullptr;
    return s->block_by_id[static_cast<size_t>(contentId)];
  }
  if (!s->blocks_by_id.empty()) {
    // The first of an id, as the walk below finds it.
    const auto at = std::lower_bound(s->blocks_by_id.begin(), s->blocks_by_id.end(), contentId,
                                     [](const std::pair<int32_t, cram_block*>& e, int32_t id) { return e.first < id; });
    return at != s->blocks_by_id.end() && at->first == contentId ? at->second : nullptr;
  }
  for (cram_block* b : s->block)
    if (b->content_type == EXTERNAL && b->content_id == contentId) return b;
  return nullptr;
}

// True when each value is one ITF8 in an external block, a stream that cram_block_get_itf8 can
// read as well as externalDecode.
bool cram_codec_is_external_int(const cram_codec* c) {
  return c && c->kind == CRAM_CODEC_EXTERNAL && (c->value_type == CRAM_VALUE_INT || c->value_type == CRAM_VALUE_LONG);
}

// Returns 0 on failure, which is also a valid value, so callers have to look at *ok. The cursor
// moves on success only.
int32_t cram_block_get_itf8(cram_block* b, bool* ok) {
  int32_t v = 0;
  if (b->idx >= static_cast<size_t>(b->uncomp_size)) {
    *ok = false;
    return 0;
  }
  int n = itf8_get(b->data + b->idx, b->data + b->uncomp_size, &v);
  if (n == 0) {
    *ok = false;
    return 0;
  }
  b->idx += static_cast<size_t>(n);
  *ok = true;
  return v;
}

// The parameters must fill size bytes exactly. They come from a file, so a malformed set or an
// unknown kind gives null, where the encoder side aborts on an unknown kind.
cram_codec* cram_decoder_init(int kind, const unsigned char* data, int32_t size, int valueType, int version) {
  if (size < 0) return nullptr;
  switch (kind) {
    case CRAM_CODEC_EXTERNAL: {
      cram_codec* c = newCodec(kind, valueType);
      if (!c) return nullptr;
      Params p{data, data + size};
      c->content_id = p.itf8();
      if (!p.done()) return malformed(c, "external");
      c->decode = externalDecode;
      return c;
    }
    case CRAM_CODEC_HUFFMAN:
      return huffmanInit(data, size, valueType);
    case CRAM_CODEC_BETA: {
      cram_codec* c = newCodec(kind, valueType);
      if (!c) return nullptr;
      Params p{data, data + size};
      c->offset = p.itf8();
      c->nbits = p.itf8();
      if (!p.done() || c->nbits < 0 || c->nbits > 31 || !bitValueType(valueType)) return malformed(c, "beta");
      c->decode = betaDecode;
      return c;
    }
    case CRAM_CODEC_SUBEXP: {
      cram_codec* c = newCodec(kind, valueType);
      if (!c) return nullptr;
      Params p{data, data + size};
      c->offset = p.itf8();
      c->k = p.itf8();
      // Byte types are refused because subexpDecode writes int32_t elements, which would overrun a
      // byte buffer; gamma has the same restriction.
      if (!p.done() || c->k < 0 || c->k > 31 || !bitValueType(valueType) || valueType >= CRAM_VALUE_BYTE)
        return malformed(c, "subexp");
      c->decode = subexpDecode;
      return c;
    }
    case CRAM_CODEC_GAMMA: {
      cram_codec* c = newCodec(kind, valueType);
      if (!c) return nullptr;
      Params p{data, data + size};
      c->offset = p.itf8();
      if (!p.done() || !bitValueType(valueType) || valueType >= CRAM_VALUE_BYTE) return malformed(c, "gamma");
      c->decode = gammaDecode;
      return c;
    }
    case CRAM_CODEC_BYTE_ARRAY_LEN: {
      cram_codec* c = newCodec(kind, valueType);
      if (!c) return nullptr;
      Params p{data, data + size};
      const int32_t lenKind = p.itf8();
      const int32_t lenSize = p.itf8();
      if (!p.ok || lenSize < 0 || lenSize > p.end - p.cp) return malformed(c, "byte_array_len");
      // A sub-codec that cannot be built stays null without failing here; byteArrayLenDecode tests
      // for it and fails when a value is wanted.
      c->len_codec = cram_decoder_init(lenKind, p.cp, lenSize, CRAM_VALUE_INT, version);
      // The nested parser works on its own copy of the position, so its bytes are stepped over
      // here.
      p.cp += lenSize;
      const int32_t valKind = p.itf8();
      const int32_t valSize = p.itf8();
      if (!p.ok || valSize < 0 || valSize > p.end - p.cp) return malformed(c, "byte_array_len");
      // The value codec takes over the outer value type, so output into a block reaches the codec
      // that appends the bytes.
      c->val_codec = cram_decoder_init(valKind, p.cp, valSize, valueType, version);
      p.cp += valSize;
      if (!p.done()) return malformed(c, "byte_array_len");
      c->decode = byteArrayLenDecode;
      return c;
    }
    case CRAM_CODEC_BYTE_ARRAY_STOP: {
      cram_codec* c = newCodec(kind, valueType);
      if (!c) return nullptr;
      if (size < 1) return malformed(c, "byte_array_stop");
      c->stop = data[0];
      if (cram_major(version) == 1) {
        if (size != 5) return malformed(c, "byte_array_stop");
        c->content_id = static_cast<int32_t>(static_cast<uint32_t>(data[1]) | static_cast<uint32_t>(data[2]) << 8 |
                                             static_cast<uint32_t>(data[3]) << 16 |
                                             static_cast<uint32_t>(data[4]) << 24);
      } else {
        Params p{data + 1, data + size};
        c->content_id = p.itf8();
        if (!p.done()) return malformed(c, "byte_array_stop");
      }
      c->decode = byteArrayStopDecode;
      return c;
    }
    default:
      fprintf(stderr, "Unimplemented codec of type %s\n", cram_codec_name(kind));
      return nullptr;
  }
}
