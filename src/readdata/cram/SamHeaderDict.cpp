/*
 * Keeps a SAM header in two forms, as one text and as lines of tags, with name tables for @SQ, @RG
 * and @PG. Incoming text is appended to the stored text and parsed there: newLine links a line
 * into the ring of its type, appendTag adds its fields, and enterLine files the finished line in
 * the tables. Lines made from key and value pairs take the same steps while their text is written
 * alongside. Pools own lines, tags and tag strings until the reference-counted dictionary goes. A
 * tag changed in place leaves the text behind until sam_header_dict_rebuild_text runs.
 */
#include "readdata/cram/SamHeaderDict.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/ErrorFormat.h"

// ---------------------------------------------------------------------------
// Growable text

void cram_string_free(cram_string* str) {
  // The struct is left empty rather than dangling, so it can be appended to or freed again.
  free(str->s);
  str->s = nullptr;
  str->len = str->cap = 0;
}

namespace {

// Makes room for n more bytes and the terminator. The new capacity is the smallest power of two
// strictly above len + n + 1: with len 5 and n 10 that is 16, so 32 bytes are taken. When realloc
// fails the old buffer and its contents stay as they were.
int stringReserve(cram_string* str, size_t n) {
  if (str->len + n + 1 < str->cap) return 0;
  size_t want = str->len + n + 1;
  size_t cap = 1;
  while (cap <= want) cap <<= 1;
  char* p = static_cast<char*>(realloc(str->s, cap));
  if (!p) return -1;
  str->s = p;
  str->cap = cap;
  return 0;
}

}  // namespace

// Appending zero bytes is useful too: it turns a string without a buffer into an allocated "",
// which callers here rely on to avoid handing out null. The source must not lie inside str itself,
// because the reserve may move the buffer.
int cram_string_append(cram_string* str, const char* text, size_t n) {
  if (stringReserve(str, n) < 0) return -1;
  if (n) memcpy(str->s + str->len, text, n);
  str->len += n;
  str->s[str->len] = '\0';
  return 0;
}

int cram_string_vprintf(cram_string* str, const char* fmt, va_list ap) {
  // Reserving zero bytes guarantees a buffer with room for at least two more bytes, so the first
  // vsnprintf has somewhere to write.
  if (stringReserve(str, 0) < 0) return -1;
  va_list again;
  // The first vsnprintf uses up ap, so a second pass needs its own copy.
  va_copy(again, ap);
  size_t room = str->cap - str->len;
  int n = vsnprintf(str->s + str->len, room, fmt, ap);
  if (n < 0) {
    va_end(again);
    return -1;
  }
  // vsnprintf returns the full length without the terminator, even when it had to cut the output.
  // With room 8 a result of 7 fits exactly, while 8 means the text was cut and must be printed
  // again into a larger buffer.
  if (static_cast<size_t>(n) + 1 > room) {
    if (stringReserve(str, static_cast<size_t>(n)) < 0) {
      va_end(again);
      // Cuts off the partial output of the first pass, so that a failed call leaves the string as
      // it was.
      str->s[str->len] = '\0';
      return -1;
    }
    vsnprintf(str->s + str->len, str->cap - str->len, fmt, again);
  }
  va_end(again);
  str->len += static_cast<size_t>(n);
  return n;
}

int cram_string_printf(cram_string* str, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = cram_string_vprintf(str, fmt, ap);
  va_end(ap);
  return n;
}

// ---------------------------------------------------------------------------
// Pools

struct cram_string_pool {
  // One malloc'ed piece; used counts the bytes handed out from its start.
  struct Block {
    char* start;
    size_t used;
  };
  size_t blockSize;
  std::vector<Block> blocks;
};

cram_string_pool* cram_string_pool_new(size_t blockSize) {
  cram_string_pool* pool = new (std::nothrow) cram_string_pool;
  if (!pool) return nullptr;
  pool->blockSize = blockSize < 1024 ? 1024 : blockSize;
  return pool;
}

void cram_string_pool_free(cram_string_pool* pool) {
  if (!pool) return;
  for (auto& b : pool->blocks) free(b.start);
  delete pool;
}

// Carves n bytes off the newest block or starts another one; the unused tail of older blocks is
// not revisited. Pieces are packed without alignment, so this suits character data and not
// structs. Nothing is freed singly, and a request for 0 bytes gives null.
char* cram_string_pool_alloc(cram_string_pool* pool, size_t n) {
  if (n == 0) return nullptr;
  if (!pool->blocks.empty()) {
    cram_string_pool::Block& b = pool->blocks.back();
    if (b.used + n < pool->blockSize) {
      char* p = b.start + b.used;
      b.used += n;
      return p;
    }
  }
  if (n > pool->blockSize) pool->blockSize = n;
  char* start = static_cast<char*>(malloc(pool->blockSize));
  if (!start) return nullptr;
  try {
    pool->blocks.push_back({start, n});
  } catch (const std::bad_alloc&) {
    free(start);
    return nullptr;
  }
  return start;
}

char* cram_string_pool_strndup(cram_string_pool* pool, const char* s, size_t n) {
  char* p = cram_string_pool_alloc(pool, n + 1);
  if (!p) return nullptr;
  size_t i = 0;
  // Copying stops at a NUL in the source and the second loop zeroes the rest, so n + 1 bytes are
  // set whatever the source holds. For "ab" with n 4 the result is 'a', 'b' and three zero bytes.
  for (; i < n && s[i]; ++i) p[i] = s[i];
  for (; i <= n; ++i) p[i] = '\0';
  return p;
}

char* cram_string_pool_strdup(cram_string_pool* pool, const char* s) {
  return cram_string_pool_strndup(pool, s, strlen(s));
}

struct cram_item_pool {
  // Blocks grow from kFirstBlockBytes to kBlockBytes: most headers are small.
  static constexpr size_t kFirstBlockBytes = 16384;
  static constexpr size_t kBlockBytes = 1048576;
  struct Block {
    char* start;
    size_t used;
    size_t size;
  };
  // Size of a slot after rounding, not the size the caller asked for.
  size_t itemSize;
  std::vector<Block> blocks;
  // Items given back, chained through their own first bytes, so the list needs no memory of its
  // own.
  void* freeList = nullptr;
};

cram_item_pool* cram_item_pool_new(size_t itemSize) {
  cram_item_pool* pool = new (std::nothrow) cram_item_pool;
  if (!pool) return nullptr;
  // Rounds up to a multiple of 8, so 20 becomes 24, and never below 8. That keeps neighbouring
  // items aligned for pointers and leaves room for the free list link stored in an item that was
  // given back.
  pool->itemSize = itemSize == 0 ? 8 : (itemSize + 7) & ~static_cast<size_t>(7);
  return pool;
}

void cram_item_pool_free(cram_item_pool* pool) {
  if (!pool) return;
  for (auto& b : pool->blocks) free(b.start);
  delete pool;
}

// Takes the item given back last, then the next slot of the newest block, then a new block. Item
// contents are not cleared, so callers must set the fields they use.
void* cram_item_pool_alloc(cram_item_pool* pool) {
  if (pool->freeList) {
    void* item = pool->freeList;
    memcpy(&pool->freeList, item, sizeof(void*));
    return item;
  }
  size_t blockBytes = cram_item_pool::kFirstBlockBytes;
  if (!pool->blocks.empty()) {
    cram_item_pool::Block& b = pool->blocks.back();
    if (b.used + pool->itemSize <= b.size) {
      void* p = b.start + b.used;
      b.used += pool->itemSize;
      return p;
    }
    // Each new block is twice the previous one, up to the limit: 16384, 32768 and so on to 1048576
    // bytes.
    blockBytes = std::min(2 * b.size, cram_item_pool::kBlockBytes);
  }
  size_t count = blockBytes / pool->itemSize;
  // An item larger than the block size still gets a block, holding just that one.
  if (count == 0) count = 1;
  char* start = static_cast<char*>(malloc(count * pool->itemSize));
  if (!start) return nullptr;
  try {
    // The first slot is already counted as used, since it is what this call returns.
    pool->blocks.push_back({start, pool->itemSize, count * pool->itemSize});
  } catch (const std::bad_alloc&) {
    free(start);
    return nullptr;
  }
  return start;
}

// Overwrites the start of the item with the link to the previous free one, so the item must come
// from this pool, must no longer be linked anywhere and must not be read afterwards.
void cram_item_pool_give_back(cram_item_pool* pool, void* item) {
  memcpy(item, &pool->freeList, sizeof(void*));
  pool->freeList = item;
}

// ---------------------------------------------------------------------------
// The type table: open addressing over 16-bit type codes. Its bucket order
// is the order types are written back, so its rules are fixed:
//  - the bucket count is a power of two, 4 at the first insertion; a code's
//    home bucket is code mod count and a search steps on by 1, 2, 3 ...;
//  - every insertion (also of a code already present) first checks the
//    number of codes against trunc(count * 0.77 + 0.5) and doubles at or
//    above it;
//  - doubling moves the codes in old bucket order; a moving code takes the
//    first free bucket of its search in the new count and, when that bucket
//    lies inside the old range and still holds a code not yet moved, the two
//    swap and the displaced code moves next.

namespace {

struct TypeTable {
  std::vector<uint16_t> keys;
  std::vector<sam_header_dict_line*> values;
  std::vector<char> used;
  size_t count = 0;

  size_t buckets() const { return keys.size(); }

  // The number of codes at which an insertion doubles the table: 0 for an empty table, so the
  // first insertion always grows it, 3 for 4 buckets, 6 for 8 and 12 for 16.
  static size_t limitFor(size_t n) { return static_cast<size_t>(n * 0.77 + 0.5); }

  // Follows the same steps as insert, so the first unused bucket proves that the code is absent.
  // The step limit bounds the search.
  int find(uint16_t code) const {
    size_t n = buckets();
    if (n == 0) return -1;
    size_t mask = n - 1, i = code & mask, step = 0;
    while (used[i]) {
      if (keys[i] == code) return static_cast<int>(i);
      i = (i + (++step)) & mask;
      if (step > n) break;
    }
    return -1;
  }

  // Rehashes within the resized arrays. Example: HD, SQ and RG entered in that order sit in
  // buckets 0, 1 and 3 of 4. Doubling to 8 moves HD to 4, keeps SQ in 1 and moves RG to 7. PG,
  // whose insertion caused this, also has home 7, finds it taken and steps on to 0.
  void grow() {
    size_t oldN = buckets();
    size_t newN = oldN == 0 ? 4 : oldN * 2;
    size_t mask = newN - 1;
    keys.resize(newN);
    values.resize(newN);
    // Two sets of marks are needed: newUsed says which buckets are settled in the new layout,
    // waiting which old buckets still hold a code to be moved. A bucket can be free in the first
    // sense and occupied in the second.
    std::vector<char> newUsed(newN, 0);
    // moved[i]: old bucket i no longer holds a code waiting to move.
    std::vector<char> waiting(oldN);
    for (size_t j = 0; j < oldN; ++j) waiting[j] = used[j];
    for (size_t j = 0; j < oldN; ++j) {
      if (!waiting[j]) continue;
      uint16_t key = keys[j];
      sam_header_dict_line* val = values[j];
      waiting[j] = 0;
      for (;;) {
        size_t i = key & mask, step = 0;
        while (newUsed[i]) i = (i + (++step)) & mask;
        newUsed[i] = 1;
        // The target still holds an unmoved code. Swapping puts the current one in place and
        // carries the displaced one into the next round; overwriting it would lose a whole type.
        if (i < oldN && waiting[i]) {
          std::swap(key, keys[i]);
          std::swap(val, values[i]);
          waiting[i] = 0;
        } else {
          keys[i] = key;
          values[i] = val;
          break;
        }
      }
    }
    used.swap(newUsed);
  }

  // Bucket of code, inserted (with a null value) when absent.
  size_t insert(uint16_t code) {
    // Must come before the bucket is computed, because growing changes the mask and moves codes. A
    // bucket index from an earlier call is void after that.
    if (count >= limitFor(buckets())) grow();
    size_t mask = buckets() - 1, i = code & mask, step = 0;
    while (used[i]) {
      if (keys[i] == code) return i;
      i = (i + (++step)) & mask;
    }
    used[i] = 1;
    keys[i] = code;
    values[i] = nullptr;
    ++count;
    return i;
  }
};

// The first character goes into the high byte, so in a small table the second one decides the home
// bucket: "SQ" is 0x5351 and starts at bucket 1 of 4. The casts keep characters above 127 from
// being sign-extended into the other byte.
inline uint16_t typeCode(const char* t) {
  return static_cast<uint16_t>(static_cast<unsigned char>(t[0]) << 8 | static_cast<unsigned char>(t[1]));
}

}  // namespace

// The ids kept in the name maps, in prev_id and in pgEnds are indexes into the vectors beside
// them, so entries of sq, rg and pg must not be removed or reordered. Tags hold their own copies
// of the strings, which lets the text buffer move freely.
struct sam_header_dict {
  cram_string text;
  TypeTable types;
  cram_string_pool* strings = nullptr;
  cram_item_pool* linePool = nullptr;
  cram_item_pool* tagPool = nullptr;
  std::vector<sam_header_dict_ref> sq;
  std::unordered_map<std::string, int32_t> sqNames;
  std::vector<sam_header_dict_rg> rg;
  std::unordered_map<std::string, int32_t> rgNames;
  std::vector<sam_header_dict_pg> pg;
  std::unordered_map<std::string, int32_t> pgNames;
  // Ids of the @PG entries that no other entry names as its predecessor, that is the last program
  // of each chain.
  std::vector<int32_t> pgEnds;
  char idBuffer[1024];
  // Shared by all program names and not reset, so suffixes do not start again at 1 for another
  // name.
  int32_t idCounter = 1;
  // Writers of several threads may hold one dictionary (read-only) at once.
  std::atomic<int32_t> refCount{1};
};

namespace {

// Error found while indexing a line.
struct ParseError {
  const char* message = nullptr;
};

// Links an empty line at the end of the ring of its type. This happens before the tags are known,
// so a line that later fails to parse is in the ring but not in the @SQ, @RG or @PG tables.
sam_header_dict_line* newLine(sam_header_dict* d, const char* type) {
  sam_header_dict_line* line = static_cast<sam_header_dict_line*>(cram_item_pool_alloc(d->linePool));
  if (!line) return nullptr;
  line->tag = nullptr;
  line->no_tab = false;
  line->type[0] = type[0];
  line->type[1] = type[1];
  line->type[2] = '\0';
  size_t b;
  try {
    b = d->types.insert(typeCode(type));
  } catch (const std::bad_alloc&) {
    cram_item_pool_give_back(d->linePool, line);
    return nullptr;
  }
  // A reference into the table, good only until the next insertion, which may grow the vectors. A
  // null value marks a type seen for the first time.
  sam_header_dict_line*& first = d->types.values[b];
  if (!first) {
    line->next = line->prev = line;
    line->order = 0;
    first = line;
  } else {
    // The ring is circular, so the predecessor of the first line is the last one and appending
    // needs no walk. Its order plus one numbers the new line, counting from 0 within the type.
    sam_header_dict_line* last = first->prev;
    line->order = last->order + 1;
    line->prev = last;
    line->next = first;
    last->next = line;
    first->prev = line;
  }
  return line;
}

// Adds a copy of the field, key and colon included, at the end of the list; the order of the tags
// is the order they are written back. Neither a string nor a tag is linked when memory runs out.
sam_header_dict_tag* appendTag(sam_header_dict* d, sam_header_dict_line* line, const char* text, size_t len) {
  sam_header_dict_tag* tag = static_cast<sam_header_dict_tag*>(cram_item_pool_alloc(d->tagPool));
  if (!tag) return nullptr;
  tag->next = nullptr;
  tag->str = cram_string_pool_strndup(d->strings, text, len);
  tag->len = static_cast<int32_t>(len);
  if (!tag->str) {
    cram_item_pool_give_back(d->tagPool, tag);
    return nullptr;
  }
  if (!line->tag) {
    line->tag = tag;
  } else {
    sam_header_dict_tag* t = line->tag;
    while (t->next) t = t->next;
    t->next = tag;
  }
  return tag;
}

// The value without its three-byte "SN:" prefix, in its own malloc'ed buffer that freeDict
// releases. A field of three bytes or fewer gives "".
char* copyValue(const sam_header_dict_tag* tag) {
  size_t n = tag->len > 3 ? static_cast<size_t>(tag->len) - 3 : 0;
  char* s = static_cast<char*>(malloc(n + 1));
  if (!s) return nullptr;
  memcpy(s, tag->str + 3, n);
  s[n] = '\0';
  return s;
}

bool tagIs(const sam_header_dict_tag* tag, const char* key) {
  return tag->len >= 2 && tag->str[0] == key[0] && tag->str[1] == key[1];
}

// Clamps to what int32_t can hold: "-5" gives 0, "3000000000" gives 2147483647, and text without a
// leading number gives 0. strtoll itself stops at its limits, so longer digit strings end in the
// same clamp.
int32_t parseLength(const char* s) {
  long long v = strtoll(s, nullptr, 10);
  if (v < 0) return 0;
  if (v > 0x7fffffffLL) return 0x7fffffff;
  return static_cast<int32_t>(v);
}

// Enters a complete line into the @SQ, @RG or @PG table. -1 when memory runs out.
int enterLine(sam_header_dict* d, sam_header_dict_line* line) {
  try {
    if (line->type[0] == 'S' && line->type[1] == 'Q') {
      sam_header_dict_ref r{nullptr, 0, line, line->tag};
      for (sam_header_dict_tag* t = line->tag; t; t = t->next) {
        if (tagIs(t, "SN")) {
          // A repeated SN tag replaces the earlier name, which has to be freed first. The ID tags
          // below are handled alike.
          free(r.name);
          r.name = copyValue(t);
          if (!r.name) return -1;
        } else if (tagIs(t, "LN")) {
          r.len = parseLength(t->str + 3);
        }
      }
      d->sq.push_back(r);
      // When two lines share a name both stay in sq, but the map points to the later one.
      if (r.name) d->sqNames[r.name] = static_cast<int32_t>(d->sq.size() - 1);
    } else if (line->type[0] == 'R' && line->type[1] == 'G') {
      sam_header_dict_rg r{nullptr, line, line->tag, 0, static_cast<int32_t>(d->rg.size())};
      for (sam_header_dict_tag* t = line->tag; t; t = t->next) {
        if (tagIs(t, "ID")) {
          free(r.name);
          r.name = copyValue(t);
          if (!r.name) return -1;
          r.name_len = static_cast<int32_t>(strlen(r.name));
        }
      }
      d->rg.push_back(r);
      if (r.name) d->rgNames[r.name] = r.id;
    } else if (line->type[0] == 'P' && line->type[1] == 'G') {
      sam_header_dict_pg p{nullptr, line, line->tag, 0, static_cast<int32_t>(d->pg.size()), -1};
      for (sam_header_dict_tag* t = line->tag; t; t = t->next) {
        if (tagIs(t, "ID")) {
          free(p.name);
          p.name = copyValue(t);
          if (!p.name) return -1;
          p.name_len = static_cast<int32_t>(strlen(p.name));
        } else if (tagIs(t, "PP") && p.prev_id < 0) {
          // Finds only programs entered before this one. A PP that names a later line stays
          // unresolved here until sam_header_dict_link_pg runs.
          auto it = d->pgNames.find(std::string(t->str + 3, t->len > 3 ? t->len - 3 : 0));
          if (it != d->pgNames.end()) {
            p.prev_id = it->second;
            // The predecessor now has a successor and stops being an end. With A as id 0 the ends
            // are {0}; B naming A makes them {1}; a C that also names A finds 0 already gone, and
            // the ends become {1, 2}.
            for (size_t k = 0; k < d->pgEnds.size(); ++k) {
              if (d->pgEnds[k] == it->second) {
                d->pgEnds.erase(d->pgEnds.begin() + static_cast<long>(k));
                break;
              }
            }
          }
        }
      }
      d->pg.push_back(p);
      if (p.name) d->pgNames[p.name] = p.id;
      d->pgEnds.push_back(p.id);
    }
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 0;
}

void reportParseError(const char* message, int lineNo, const char* start, const char* textEnd) {
  const char* e = start;
  while (e < textEnd && *e != '\n') ++e;
  fprintf(stderr, "%s at line %d: \"%s\"\n", message, lineNo,
          printableText(std::string_view(start, static_cast<size_t>(e - start))).c_str());
}

// Parses [p, end) of text already appended to the dictionary.
int parseText(sam_header_dict* d, const char* p, const char* end) {
  int lineNo = 0;
  while (p < end) {
    ++lineNo;
    const char* start = p;
    const char* message = nullptr;
    if (*p != '@') {
      message = "Header line does not start with '@'";
    } else if (end - p < 3 || p[1] < 'A' || p[1] > 'z' || p[2] < 'A' || p[2] > 'z') {
      message = "Header line does not have a two character key";
    }
    if (message) {
      reportParseError(message, lineNo, start, end);
      return -1;
    }
    char type[3] = {p[1], p[2], '\0'};
    p += 3;
    // A bare "@XY" line is accepted but makes no line object, so it stays in the text only until
    // the text is rebuilt.
    if (p < end && *p == '\n') {
      ++p;
      continue;
    }
    sam_header_dict_line* line = newLine(d, type);
    if (!line) return -1;
    const bool comment = type[0] == 'C' && type[1] == 'O';
    if (p >= end || *p != '\t') {
      // Comments written with spaces after "@CO" occur in files other tools
      // accept; keep them as they are rather than refusing the header.
      if (!comment || p >= end) {
        reportParseError("Missing tab", lineNo, start, end);
        return -1;
      }
      // Remembers that no tab followed the type, so the rebuilt text does not gain one. The single
      // tag then begins right after "@CO", with the space included.
      line->no_tab = true;
    } else {
      ++p;
    }
    if (comment) {
      // A comment is free text: all of it up to the newline becomes one tag, tabs included, with
      // no key to check.
      const char* e = p;
      while (e < end && *e != '\n') ++e;
      if (!appendTag(d, line, p, static_cast<size_t>(e - p))) return -1;
      p = e;
    } else {
      for (;;) {
        const char* e = p;
        while (e < end && *e != '\t' && *e != '\n') ++e;
        // The length test comes first so that p[2] is inside the field. "SN:" with an empty value
        // passes, while a doubled or trailing tab gives an empty field and is refused.
        if (e - p < 3 || p[2] != ':') {
          reportParseError("Malformed key:value pair", lineNo, start, end);
          return -1;
        }
        if (!appendTag(d, line, p, static_cast<size_t>(e - p))) return -1;
        p = e;
        if (p < end && *p == '\t') {
          ++p;
          continue;
        }
        break;
      }
    }
    if (p < end && *p == '\n') ++p;
    if (enterLine(d, line) < 0) return -1;
  }
  return 0;
}

// Only the names in the three tables are allocated singly; everything else goes with its pool.
// Null pools are accepted, so a half-built dictionary can be passed in.
void freeDict(sam_header_dict* d) {
  for (auto& r : d->sq) free(r.name);
  for (auto& r : d->rg) free(r.name);
  for (auto& r : d->pg) free(r.name);
  cram_string_pool_free(d->strings);
  cram_item_pool_free(d->linePool);
  cram_item_pool_free(d->tagPool);
  cram_string_free(&d->text);
  delete d;
}

// Appends "\tkey:value" to the text and a field to the line.
int addPair(sam_header_dict* d, sam_header_dict_line* line, const char* key, const char* value) {
  std::string field = std::string(key) + ":" + value;
  if (cram_string_append(&d->text, "\t", 1) < 0) return -1;
  if (cram_string_append(&d->text, field.data(), field.size()) < 0) return -1;
  return appendTag(d, line, field.data(), field.size()) ? 0 : -1;
}

// Writes the line into the text and builds its object side by side. The fixed pairs come first, up
// to a null key, then the listed pairs, also ended by a null key; a null value counts as "".
// Returns the position of the line within its type, or -1.
int addLine(sam_header_dict* d, const char* type, va_list* listed, const char* const* fixed) {
  try {
    char head[4] = {'@', type[0], type[1], '\0'};
    if (cram_string_append(&d->text, head, 3) < 0) return -1;
    sam_header_dict_line* line = newLine(d, type);
    if (!line) return -1;
    for (; fixed && fixed[0]; fixed += 2)
      if (addPair(d, line, fixed[0], fixed[1] ? fixed[1] : "") < 0) return -1;
    for (;;) {
      const char* key = va_arg(*listed, const char*);
      if (!key) break;
      const char* value = va_arg(*listed, const char*);
      if (addPair(d, line, key, value ? value : "") < 0) return -1;
    }
    if (cram_string_append(&d->text, "\n", 1) < 0) return -1;
    if (enterLine(d, line) < 0) return -1;
    return line->order;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

}  // namespace

sam_header_dict* sam_header_dict_new() {
  sam_header_dict* d = new (std::nothrow) sam_header_dict;
  if (!d) return nullptr;
  d->idBuffer[0] = '\0';
  d->strings = cram_string_pool_new(8192);
  d->linePool = cram_item_pool_new(sizeof(sam_header_dict_line));
  d->tagPool = cram_item_pool_new(sizeof(sam_header_dict_tag));
  // The empty append gives the text a buffer, so a new dictionary reads as "" and not as null.
  if (!d->strings || !d->linePool || !d->tagPool || cram_string_append(&d->text, "", 0) < 0) {
    freeDict(d);
    return nullptr;
  }
  return d;
}

int sam_header_dict_add_text(sam_header_dict* d, const char* text, size_t len) {
  if (!text) return 0;
  // A length of 0 means that the text is null-terminated.
  if (len == 0) len = strlen(text);
  if (len == 0) return 0;
  size_t at = d->text.len;
  if (cram_string_append(&d->text, text, len) < 0) return -1;
  // Taken after the append, which may have moved the buffer; the offset saved before it is still
  // valid.
  const char* base = d->text.s;
  return parseText(d, base + at, base + at + len);
}

sam_header_dict* sam_header_dict_parse(const char* text, size_t len) {
  sam_header_dict* d = sam_header_dict_new();
  if (!d) return nullptr;
  if (text && sam_header_dict_add_text(d, text, len) < 0) {
    sam_header_dict_release(d);
    return nullptr;
  }
  // Resolves PP tags that name a later line. Its result is ignored on purpose of the parse: a PP
  // naming an unknown program does not make the header fail.
  sam_header_dict_link_pg(d);
  return d;
}

int sam_header_dict_add_line(sam_header_dict* d, const char* type, ...) {
  va_list ap;
  va_start(ap, type);
  int r = addLine(d, type, &ap, nullptr);
  va_end(ap);
  return r;
}

int sam_header_dict_add_line_va(sam_header_dict* d, const char* type, va_list ap, const char* const* fixed) {
  va_list listed;
  va_copy(listed, ap);
  int r = addLine(d, type, &listed, fixed);
  va_end(listed);
  return r;
}

// A null key gives the first line of the type. Lookups by SN of @SQ and by ID of @RG or @PG go
// through the maps, which reflect the names as first entered and prefer the latest duplicate;
// other keys are searched in line order and give the first match.
sam_header_dict_line* sam_header_dict_find_line(sam_header_dict* d, const char* type, const char* key,
                                                const char* value) {
  if (key && value) {
    const std::unordered_map<std::string, int32_t>* names = nullptr;
    if (type[0] == 'S' && type[1] == 'Q' && key[0] == 'S' && key[1] == 'N') names = &d->sqNames;
    if (type[0] == 'R' && type[1] == 'G' && key[0] == 'I' && key[1] == 'D') names = &d->rgNames;
    if (type[0] == 'P' && type[1] == 'G' && key[0] == 'I' && key[1] == 'D') names = &d->pgNames;
    if (names) {
      auto it = names->find(value);
      if (it == names->end()) return nullptr;
      if (names == &d->sqNames) return d->sq[static_cast<size_t>(it->second)].line;
      if (names == &d->rgNames) return d->rg[static_cast<size_t>(it->second)].line;
      return d->pg[static_cast<size_t>(it->second)].line;
    }
  }
  int b = d->types.find(typeCode(type));
  if (b < 0) return nullptr;
  sam_header_dict_line* first = d->types.values[static_cast<size_t>(b)];
  if (!key) return first;
  sam_header_dict_line* line = first;
  size_t vlen = value ? strlen(value) : 0;
  do {
    for (sam_header_dict_tag* t = line->tag; t; t = t->next) {
      if (t->len >= 3 && t->str[0] == key[0] && t->str[1] == key[1] && static_cast<size_t>(t->len) - 3 == vlen &&
          memcmp(t->str + 3, value, vlen) == 0)
        return line;
    }
    line = line->next;
  } while (line != first);
  return nullptr;
}

// The result is a malloc'ed string without a newline, to be freed by the caller.
char* sam_header_dict_line_text(sam_header_dict* d, const char* type, const char* key, const char* value) {
  sam_header_dict_line* line = sam_header_dict_find_line(d, type, key, value);
  if (!line) return nullptr;
  cram_string out;
  if (cram_string_printf(&out, "@%s", type) < 0) {
    cram_string_free(&out);
    return nullptr;
  }
  for (sam_header_dict_tag* t = line->tag; t; t = t->next) {
    if (cram_string_append(&out, "\t", 1) < 0 || cram_string_append(&out, t->str, static_cast<size_t>(t->len)) < 0) {
      cram_string_free(&out);
      return nullptr;
    }
  }
  return out.s;
}

// On a match *prev is the tag before it, or null for the first. On a miss it is the last tag, or
// null for an empty list, which is just what sam_header_dict_update_line needs to append.
sam_header_dict_tag* sam_header_dict_find_tag(sam_header_dict*, sam_header_dict_line* line, const char* key,
                                              sam_header_dict_tag** prev) {
  sam_header_dict_tag* before = nullptr;
  for (sam_header_dict_tag* t = line->tag; t; t = t->next) {
    if (tagIs(t, key)) {
      if (prev) *prev = before;
      return t;
    }
    before = t;
  }
  if (prev) *prev = before;
  return nullptr;
}

// Takes key and value pairs ended by a null key and replaces or appends a tag for each. Pairs done
// before a failure stay applied. The tables and name maps are not touched.
int sam_header_dict_update_line(sam_header_dict* d, sam_header_dict_line* line, ...) {
  va_list ap;
  va_start(ap, line);
  int result = 0;
  for (;;) {
    const char* key = va_arg(ap, const char*);
    if (!key) break;
    const char* value = va_arg(ap, const char*);
    if (!value) value = "";
    sam_header_dict_tag* prev = nullptr;
    sam_header_dict_tag* tag = sam_header_dict_find_tag(d, line, key, &prev);
    size_t at = d->text.len;
    // The end of the text serves as the place to format the field, which is not where it belongs
    // in the header. Call sam_header_dict_rebuild_text after the updates to make the text match
    // the lines again.
    int n = cram_string_printf(&d->text, "%2.2s:%s", key, value);
    if (n < 0) {
      result = -1;
      break;
    }
    char* copy = cram_string_pool_strndup(d->strings, d->text.s + at, static_cast<size_t>(n));
    if (!copy) {
      result = -1;
      break;
    }
    if (!tag) {
      tag = static_cast<sam_header_dict_tag*>(cram_item_pool_alloc(d->tagPool));
      if (!tag) {
        result = -1;
        break;
      }
      tag->next = nullptr;
      if (prev)
        prev->next = tag;
      else
        line->tag = tag;
    }
    // The replaced string stays in the pool until the dictionary is freed.
    tag->str = copy;
    tag->len = n;
  }
  va_end(ap);
  return result;
}

// Writes the text anew from the lines: @HD, then the other types in bucket order, each in line
// order. A header entered as HD, SQ, RG, PG comes out as HD, PG, SQ, RG. The old text is replaced
// only once the new one is complete, so a failure leaves it intact.
int sam_header_dict_rebuild_text(sam_header_dict* d) {
  cram_string out;
  if (cram_string_append(&out, "", 0) < 0) return -1;
  auto writeLine = [&](sam_header_dict_line* line) -> int {
    char head[4] = {'@', line->type[0], line->type[1], '\0'};
    if (cram_string_append(&out, head, 3) < 0) return -1;
    for (sam_header_dict_tag* t = line->tag; t; t = t->next)
      if ((!line->no_tab && cram_string_append(&out, "\t", 1) < 0) ||
          cram_string_append(&out, t->str, static_cast<size_t>(t->len)) < 0)
        return -1;
    return cram_string_append(&out, "\n", 1);
  };
  const uint16_t hd = typeCode("HD");
  int hb = d->types.find(hd);
  if (hb >= 0 && writeLine(d->types.values[static_cast<size_t>(hb)]) < 0) {
    cram_string_free(&out);
    return -1;
  }
  for (size_t b = 0; b < d->types.buckets(); ++b) {
    if (!d->types.used[b] || d->types.keys[b] == hd) continue;
    sam_header_dict_line* first = d->types.values[b];
    if (!first) continue;
    sam_header_dict_line* line = first;
    do {
      if (writeLine(line) < 0) {
        cram_string_free(&out);
        return -1;
      }
      line = line->next;
    } while (line != first);
  }
  cram_string_free(&d->text);
  // The buffer passes to the dictionary, so out must not be freed here. Pointers obtained earlier
  // from sam_header_dict_text are void from now on.
  d->text = out;
  return 0;
}

// The pointer holds until the text next changes, which includes sam_header_dict_dup, since that
// rebuilds it.
const char* sam_header_dict_text(const sam_header_dict* d) { return d->text.s; }
size_t sam_header_dict_text_length(const sam_header_dict* d) { return d->text.len; }

int32_t sam_header_dict_ref_count(const sam_header_dict* d) { return static_cast<int32_t>(d->sq.size()); }
// The index is not checked and must lie in [0, count). The pointer leads into a vector, so adding
// another line of that type can invalidate it; the same goes for the @RG and @PG versions.
const sam_header_dict_ref* sam_header_dict_ref_at(const sam_header_dict* d, int32_t i) {
  return &d->sq[static_cast<size_t>(i)];
}
int32_t sam_header_dict_rg_count(const sam_header_dict* d) { return static_cast<int32_t>(d->rg.size()); }
const sam_header_dict_rg* sam_header_dict_rg_at(const sam_header_dict* d, int32_t i) {
  return &d->rg[static_cast<size_t>(i)];
}
int32_t sam_header_dict_pg_count(const sam_header_dict* d) { return static_cast<int32_t>(d->pg.size()); }
const sam_header_dict_pg* sam_header_dict_pg_at(const sam_header_dict* d, int32_t i) {
  return &d->pg[static_cast<size_t>(i)];
}
int32_t sam_header_dict_pg_end_count(const sam_header_dict* d) { return static_cast<int32_t>(d->pgEnds.size()); }
int32_t sam_header_dict_pg_end(const sam_header_dict* d, int32_t i) { return d->pgEnds[static_cast<size_t>(i)]; }

int sam_header_dict_ref_id(sam_header_dict* d, const char* name) {
  auto it = d->sqNames.find(name);
  return it == d->sqNames.end() ? -1 : it->second;
}

sam_header_dict_rg* sam_header_dict_find_rg(sam_header_dict* d, const char* name) {
  auto it = d->rgNames.find(name);
  return it == d->rgNames.end() ? nullptr : &d->rg[static_cast<size_t>(it->second)];
}

// Resolves predecessors now that all names are known, then recomputes the ends from scratch. The
// first PP tag of an entry counts. An unknown name makes the result -1, but the remaining entries
// are still linked.
int sam_header_dict_link_pg(sam_header_dict* d) {
  int result = 0;
  try {
    const size_t n = d->pg.size();
    std::vector<char> struck(n, 0);
    for (size_t i = 0; i < n; ++i) {
      sam_header_dict_pg& p = d->pg[i];
      for (sam_header_dict_tag* t = p.tag; t; t = t->next) {
        if (!tagIs(t, "PP")) continue;
        auto it = d->pgNames.find(std::string(t->str + 3, t->len > 3 ? t->len - 3 : 0));
        if (it == d->pgNames.end()) {
          result = -1;
        } else {
          p.prev_id = it->second;
          struck[static_cast<size_t>(it->second)] = 1;
        }
        break;
      }
    }
    // An entry that nobody names is an end. If the entries form one closed cycle, all are struck
    // and the list stays empty.
    d->pgEnds.clear();
    for (size_t i = 0; i < n; ++i)
      if (!struck[i]) d->pgEnds.push_back(static_cast<int32_t>(i));
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return result;
}

sam_header_dict* sam_header_dict_dup(sam_header_dict* d) {
  // Rebuilding first lets the copy include tags changed in place. It also means that duplicating
  // modifies the source's text.
  if (sam_header_dict_rebuild_text(d) < 0) return nullptr;
  return sam_header_dict_parse(d->text.s, d->text.len);
}

// Returns name itself when it is free, else a pointer to idBuffer, which the next clash
// overwrites. With the counter at 1, a taken "aln" gives "aln.1"; a clash on another name then
// gets the suffix 2.
const char* sam_header_dict_unique_pg_id(sam_header_dict* d, const char* name) {
  if (d->pgNames.find(name) == d->pgNames.end()) return name;
  do {
    // Cutting the name at 1000 characters leaves room for the dot, the number and the terminator,
    // so the suffix that makes the id unique is not lost.
    snprintf(d->idBuffer, sizeof(d->idBuffer), "%.1000s.%d", name, d->idCounter++);
  } while (d->pgNames.find(d->idBuffer) != d->pgNames.end());
  return d->idBuffer;
}

namespace {

int addPgLine(sam_header_dict* d, const char* name, const char* pp, va_list ap) {
  std::string id = sam_header_dict_unique_pg_id(d, name);
  // Without a predecessor the null in place of "PP" ends the list early, so no PP tag is written.
  const char* fixed[] = {"ID", id.c_str(), "PN", name, pp ? "PP" : nullptr, pp, nullptr};
  return sam_header_dict_add_line_va(d, "PG", ap, fixed);
}

}  // namespace

int sam_header_dict_add_pg(sam_header_dict* d, const char* name, ...) {
  va_list ap;
  va_start(ap, name);
  int result = 0;
  if (d->pgEnds.empty()) {
    if (addPgLine(d, name, nullptr, ap) < 0) result = -1;
  } else {
    // A copy, because each added line changes pgEnds. With five entries and ends {2, 4}, the first
    // new line takes id 5 and leaves {4, 5}, the second takes id 6 and leaves {5, 6}.
    std::vector<int32_t> ends = d->pgEnds;
    for (int32_t end : ends) {
      std::string pp = d->pg[static_cast<size_t>(end)].name ? d->pg[static_cast<size_t>(end)].name : "";
      va_list each;
      va_copy(each, ap);
      int r = addPgLine(d, name, pp.c_str(), each);
      va_end(each);
      if (r < 0) {
        result = -1;
        break;
      }
    }
  }
  va_end(ap);
  return result;
}

// Relaxed order is enough, since the caller already holds a reference that keeps the dictionary
// alive.
void sam_header_dict_acquire(sam_header_dict* d) { d->refCount.fetch_add(1, std::memory_order_relaxed); }

void sam_header_dict_release(sam_header_dict* d) {
  if (!d) return;
  // fetch_sub gives the count before the decrement, so 1 means that this was the last holder. The
  // acquire-release order makes the other holders' earlier accesses complete before the memory is
  // freed.
  if (d->refCount.fetch_sub(1, std::memory_order_acq_rel) <= 1) freeDict(d);
}

void sam_header_dict_dump(sam_header_dict* d) {
  printf("===DUMP===\n");
  for (size_t b = 0; b < d->types.buckets(); ++b) {
    if (!d->types.used[b] || !d->types.values[b]) continue;
    sam_header_dict_line* first = d->types.values[b];
    // Orders start at 0, so the last line's order plus one is the number of lines.
    printf("Type %.2s, count %d\n", first->type, first->prev->order + 1);
    sam_header_dict_line* line = first;
    do {
      printf(">>>%d ", line->order);
      for (sam_header_dict_tag* t = line->tag; t; t = t->next)
        printf("\"%.2s\":\"%.*s\"\t", t->str, t->len > 3 ? t->len - 3 : 0, t->len > 3 ? t->str + 3 : "");
      printf("\n");
      line = line->next;
    } while (line != first);
  }
  printf("\n@PG chains:\n");
  for (size_t j = 0; j < d->pgEnds.size(); ++j) {
    printf("  %d:", static_cast<int>(j));
    int32_t id = d->pgEnds[j];
    // A cycle of previous ids ends the walk after visiting every entry once.
    for (size_t steps = 0; id >= 0 && steps <= d->pg.size(); ++steps) {
      const sam_header_dict_pg& p = d->pg[static_cast<size_t>(id)];
      printf("%s%d(%.*s)", steps == 0 ? " " : "->", p.id, p.name_len, p.name ? p.name : "");
      id = p.prev_id;
    }
    printf("\n");
  }
  printf("===END DUMP===\n");
}

// Joins the arguments into one malloc'ed string that the caller frees, with a space after each,
// the last included: "a" and "b" give "a b ". No arguments give "".
char* cram_join_args(int argc, char* argv[]) {
  cram_string out;
  if (cram_string_append(&out, "", 0) < 0) return nullptr;
  for (int i = 0; i < argc; ++i) {
    size_t at = out.len;
    if (cram_string_append(&out, argv[i], strlen(argv[i])) < 0 || cram_string_append(&out, " ", 1) < 0) {
      cram_string_free(&out);
      return nullptr;
    }
    // A tab would end the field once the string is used as a tag value, so tabs become spaces.
    for (size_t k = at; k < out.len; ++k)
      if (out.s[k] == '\t') out.s[k] = ' ';
  }
  return out.s;
}
