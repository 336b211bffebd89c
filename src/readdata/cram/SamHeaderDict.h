#ifndef DRIVER_READDATA_CRAM_SAMHEADERDICT_H
#define DRIVER_READDATA_CRAM_SAMHEADERDICT_H

// The CRAM codec's parsed SAM header, and the three small allocation helpers
// it rests on (shared by other parts of the codec): a growable text, a
// string pool and a fixed-size item pool.
//
// A sam_header_dict keeps the header text, every line split into its type
// and its fields, tables of the @SQ, @RG and @PG lines with lookups by name,
// and the chains the @PG lines form through their PP fields:
//
//   @HD VN:1.6 SO:coordinate        type "HD", fields "VN:1.6", "SO:coordinate"
//   @SQ SN:chr1 LN:248956422        sq[0] = {name "chr1", len 248956422}
//   @PG ID:bwa PN:bwa               pg[0], a chain end until ...
//   @PG ID:samtools PP:bwa          pg[1] names pg[0] as its previous
//
// Lines of one type form a ring in the order they were added. The types are
// kept in a small open-addressing table whose bucket order decides the order
// in which types are written back by sam_header_dict_rebuild_text (@HD
// always first): a header whose types first appear as HD, SQ, RG, PG comes
// back as HD, PG, SQ, RG. That order is part of the files we write, so the
// table's growth rules are fixed in the .cpp.
//
// Failures are reported by null or -1; only text parsing prints a message
// ("Missing tab at line 3: \"@SQ SN:x\""). Lines and fields are never
// removed. A dictionary is reference counted (not atomically): one thread
// changes it at a time; lookups may run on many threads while nothing
// changes it.

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Growable NUL-terminated text. An append of n bytes that finds
// len + n + 1 >= cap grows cap to the smallest power of two above len + n + 1.
struct cram_string {
  size_t len = 0;
  size_t cap = 0;
  char* s = nullptr;
};

void cram_string_free(cram_string* str);
// Appends n bytes; 0, or -1 when memory runs out.
int cram_string_append(cram_string* str, const char* text, size_t n);
// Appends the formatted text; returns its length, or -1.
int cram_string_printf(cram_string* str, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int cram_string_vprintf(cram_string* str, const char* fmt, va_list ap);

// Strings that live as long as their pool. Blocks hold at least 1024 bytes;
// a request larger than the block size raises it for all later blocks.
struct cram_string_pool;
cram_string_pool* cram_string_pool_new(size_t blockSize);
void cram_string_pool_free(cram_string_pool* pool);
// n bytes (not cleared); null for n = 0 or when memory runs out.
char* cram_string_pool_alloc(cram_string_pool* pool, size_t n);
// n bytes copied (an earlier NUL ends the copy, the rest is zeroed), then a NUL.
char* cram_string_pool_strndup(cram_string_pool* pool, const char* s, size_t n);
char* cram_string_pool_strdup(cram_string_pool* pool, const char* s);

// Fixed-size items (size rounded up to a multiple of 8) carved from 1 MiB
// blocks; given-back items are handed out again first.
struct cram_item_pool;
cram_item_pool* cram_item_pool_new(size_t itemSize);
void cram_item_pool_free(cram_item_pool* pool);
void* cram_item_pool_alloc(cram_item_pool* pool);
void cram_item_pool_give_back(cram_item_pool* pool, void* item);

// One field: the text as written ("SN:chr1"; for @CO the whole comment).
struct sam_header_dict_tag {
  sam_header_dict_tag* next;
  char* str;
  int32_t len;
};

struct sam_header_dict_line {
  sam_header_dict_line* next;  // ring of the lines of one type
  sam_header_dict_line* prev;
  sam_header_dict_tag* tag;    // first field
  int32_t order;               // 0 for the first line of its type
  char type[3];
  bool no_tab;                 // a @CO line whose comment follows the type without a tab
};

struct sam_header_dict_ref {
  char* name;  // SN value (own copy), null when the line has none
  int32_t len; // LN value
  sam_header_dict_line* line;
  sam_header_dict_tag* tag;
};

struct sam_header_dict_rg {
  char* name;  // ID value, null when none
  sam_header_dict_line* line;
  sam_header_dict_tag* tag;
  int32_t name_len;
  int32_t id;  // number of @RG entries before this one
};

struct sam_header_dict_pg {
  char* name;
  sam_header_dict_line* line;
  sam_header_dict_tag* tag;
  int32_t name_len;
  int32_t id;
  int32_t prev_id;  // the entry this one's PP names, -1 when none
};

struct sam_header_dict;

sam_header_dict* sam_header_dict_new();
// A dictionary of the text (length 0: NUL-terminated) with @PG chains
// linked; null text gives an empty one; null on a parse or memory failure.
sam_header_dict* sam_header_dict_parse(const char* text, size_t len);
int sam_header_dict_add_text(sam_header_dict* dict, const char* text, size_t len);
// Appends one line of type (two characters) with the key/value pairs that
// follow, ended by a null key. Returns its ordinal within its type, or -1.
int sam_header_dict_add_line(sam_header_dict* dict, const char* type, ...);
// The same with the pairs of ap (ended by a null key) written after the
// fixed pairs (an array of key, value, ..., ended by a null key; may be null).
int sam_header_dict_add_line_va(sam_header_dict* dict, const char* type, va_list ap, const char* const* fixed);
// The first line of type whose field key has exactly value (key null: the
// type's first line); null when none.
sam_header_dict_line* sam_header_dict_find_line(sam_header_dict* dict, const char* type, const char* key,
                                                const char* value);
// "@TYPE\tfield\t..." of that line (no newline), malloc-allocated; or null.
char* sam_header_dict_line_text(sam_header_dict* dict, const char* type, const char* key, const char* value);
// The line's first field with the two-character key, or null; prev (when
// given) receives the field before it, or the last field when none matches.
sam_header_dict_tag* sam_header_dict_find_tag(sam_header_dict* dict, sam_header_dict_line* line, const char* key,
                                              sam_header_dict_tag** prev);
// Sets each key (pairs ended by a null key): replaces the first field with
// that key in place, or appends a new field. Tables are not changed.
int sam_header_dict_update_line(sam_header_dict* dict, sam_header_dict_line* line, ...);
// Rebuilds the text from the lines: the first @HD line, then every other
// type in table order with all its lines.
int sam_header_dict_rebuild_text(sam_header_dict* dict);
const char* sam_header_dict_text(const sam_header_dict* dict);
size_t sam_header_dict_text_length(const sam_header_dict* dict);

int32_t sam_header_dict_ref_count(const sam_header_dict* dict);
const sam_header_dict_ref* sam_header_dict_ref_at(const sam_header_dict* dict, int32_t i);
int32_t sam_header_dict_rg_count(const sam_header_dict* dict);
const sam_header_dict_rg* sam_header_dict_rg_at(const sam_header_dict* dict, int32_t i);
int32_t sam_header_dict_pg_count(const sam_header_dict* dict);
const sam_header_dict_pg* sam_header_dict_pg_at(const sam_header_dict* dict, int32_t i);
// The @PG ids that end a chain, in order.
int32_t sam_header_dict_pg_end_count(const sam_header_dict* dict);
int32_t sam_header_dict_pg_end(const sam_header_dict* dict, int32_t i);

// Index of the @SQ entry with that name, -1 when none.
int sam_header_dict_ref_id(sam_header_dict* dict, const char* name);
sam_header_dict_rg* sam_header_dict_find_rg(sam_header_dict* dict, const char* name);
// Links every @PG to the entry its first PP names; -1 when some PP names no
// @PG (every other link is still made).
int sam_header_dict_link_pg(sam_header_dict* dict);
sam_header_dict* sam_header_dict_dup(sam_header_dict* dict);
// name when no @PG has it as ID, else "name.N" with a counter shared by all
// names; lives in the dictionary until the next call.
const char* sam_header_dict_unique_pg_id(sam_header_dict* dict, const char* name);
// Appends a @PG line to every chain (or one line when there is none), with
// a unique ID, PN name, PP of the chain end and the given pairs (null key ends).
int sam_header_dict_add_pg(sam_header_dict* dict, const char* name, ...);
void sam_header_dict_acquire(sam_header_dict* dict);
// Drops one reference; the last one frees everything. Null is allowed.
void sam_header_dict_release(sam_header_dict* dict);
// Debug listing on standard output.
void sam_header_dict_dump(sam_header_dict* dict);

// Arguments joined into one malloc'ed text, each followed by one space, tabs
// turned into spaces.
char* cram_join_args(int argc, char* argv[]);

#endif
