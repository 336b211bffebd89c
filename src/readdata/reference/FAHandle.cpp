#include "readdata/reference/FAHandle.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"
#include "base/InputError.h"
#include "readdata/io/IOHandle.h"

namespace {

bool indexExists(const std::string& candidate, bool remote) {
  if (!remote) return access(candidate.c_str(), F_OK) == 0;
  return openIOHandle(candidate.c_str(), "r") != nullptr;
}

// Reference bases: a letter of either case, upper-cased (the IUPAC codes and
// any other letter a reference uses for masked or unknown bases), and the gap
// and stop signs '-', '.' and '*', read as 'N'. Any other byte (a digit, '>',
// a blank, a control byte, a byte from 0x80) is no base: among the bases it
// means a damaged file or an index that does not fit it.
struct BaseTable {
  char map[256];
  bool base[256];
  bool letter[256];
  BaseTable() {
    for (int c = 0; c < 256; ++c) {
      letter[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      map[c] = letter[c] ? static_cast<char>(c & ~0x20) : 'N';
      base[c] = letter[c] || c == '-' || c == '.' || c == '*';
    }
  }
};
const BaseTable kBases;

bool isLineEnd(char c) { return c == '\n' || c == '\r'; }

// The file offset of a contig's base (from 0), from the index's line layout.
uint64_t filePosition(const FAIndex::Entry& entry, uint64_t base) {
  return entry.offset + base % entry.lineBases + base / entry.lineBases * entry.lineWidth;
}

// kBases.map over n bytes; returns the first byte among them that is no base
// (kBases.base), or null. With keepGaps the gap and stop signs are copied as
// they are instead. A window's bases are a few hundred bytes of sequence
// lines, fetched for every region and reference piece: sixteen at a time
// (the last sixteen overlapping the block before), a letter keeps its byte
// with the lower-case bit cleared and anything else becomes 'N'. The letter
// test is the one the mapping makes anyway: only a window holding some other
// byte is gone through again, one byte at a time.
const char* mapBases(const char* in, size_t n, char* out, bool keepGaps) {
  size_t i = 0;
  // Some byte is no letter.
  bool suspect = false;
#ifdef __SSE2__
  if (n >= 16) {
    const __m128i lowerBit = _mm_set1_epi8(0x20), a = _mm_set1_epi8('a'), letters = _mm_set1_epi8(26);
    const __m128i unknown = _mm_set1_epi8('N');
    __m128i allLetters = _mm_set1_epi8(-1);
    auto block = [&](size_t at) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at));
      // A letter, folded to lower case, is 0..25 after 'a' is taken off;
      // bytes from 0x80 land below 0 as signed bytes.
      const __m128i fromA = _mm_sub_epi8(_mm_or_si128(x, lowerBit), a);
      const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(fromA, _mm_set1_epi8(-1)), _mm_cmplt_epi8(fromA, letters));
      const __m128i upper = _mm_andnot_si128(lowerBit, x);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at),
                       _mm_or_si128(_mm_and_si128(letter, upper), _mm_andnot_si128(letter, unknown)));
      allLetters = _mm_and_si128(allLetters, letter);
    };
    for (; i + 16 <= n; i += 16) block(i);
    if (i < n) block(n - 16);
    i = n;
    suspect = _mm_movemask_epi8(allLetters) != 0xffff;
  }
#endif
  for (; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    out[i] = kBases.map[c];
    suspect |= !kBases.letter[c];
  }
  if (!suspect) return nullptr;
  for (size_t k = 0; k < n; ++k) {
    const unsigned char c = static_cast<unsigned char>(in[k]);
    if (!kBases.base[c]) return in + k;
    if (keepGaps && !kBases.letter[c]) out[k] = in[k];
  }
  return nullptr;
}

// How to give the gzip-compressed FASTA at path uncompressed: "gunzip -c
// /data/x.fa.gz > /data/x.fa && samtools faidx /data/x.fa, then give -r
// /data/x.fa". The file goes beside the input under its name without the
// compression ending (a name without one gets ".uncompressed" before its
// extension: x.fa gives x.uncompressed.fa), in the current folder for a
// remote input or one whose folder this user may not write (fixFolder). The
// command never writes over a file: where that name is taken, the text
// offers the file there and writes the first free name (firstFreeName:
// x.1.fa, x.2.fa, ..., free where neither it nor its .fai exists).
std::string uncompressAdvice(const std::string& path) {
  const std::string folder = fixFolder(path);
  const size_t slash = path.rfind('/');
  std::string stem = slash == std::string::npos ? path : path.substr(slash + 1);
  bool compressedName = false;
  for (const char* ending : {".gz", ".bgz", ".gzip"}) {
    const size_t n = strlen(ending);
    if (stem.size() > n && strcasecmp(stem.c_str() + stem.size() - n, ending) == 0) {
      stem.resize(stem.size() - n);
      compressedName = true;
      break;
    }
  }
  std::string first = folder + stem;
  if (!compressedName) {
    // The name's extension (".fa") stays last.
    const size_t dot = stem.rfind('.');
    const size_t at = dot == std::string::npos || dot == 0 ? stem.size() : dot;
    first = folder + stem.substr(0, at) + ".uncompressed" + stem.substr(at);
  }
  const std::string name = firstFreeName(first, {".fai"});
  const std::string word = shellWord(name);
  const std::string command = "gunzip -c " + shellWord(path) + " > " + word + " && samtools faidx " + word +
                              ", then give -r " + word;
  if (name == first || access(first.c_str(), F_OK) != 0) return command;
  return shellWord(first) + " exists already: give -r " + shellWord(first) +
         " should it hold the same sequences, or uncompress it into a file of its own with " + command;
}

// Text before the first '>' may only be empty lines and ';' comments. A
// comment may span at most 11 reads of 1023 bytes.
void checkHeaderLines(IOHandle* stream, const char* path) {
  constexpr size_t kLineRead = 1023;
  constexpr int kCommentExtraReads = 10;
  char buffer[kLineRead + 1];
  int line = 0;
  for (;;) {
    int64_t n = stream->read_until(buffer, kLineRead, '\n');
    if (n < 0) {
      throw std::invalid_argument(formatError("Failed to read FASTA file %s: %s\n", path, stream->strerror()));
    }
    if (n == 0) return;
    ++line;
    if (buffer[0] == '>') return;
    if (buffer[0] == '\n') continue;
    if (buffer[0] == '\r' && n > 1 && buffer[1] == '\n') continue;
    if (buffer[0] == ';') {
      int extra = 0;
      while (buffer[n - 1] != '\n') {
        if (extra == kCommentExtraReads) n = 0;
        else n = stream->read_until(buffer, kLineRead, '\n');
        ++extra;
        if (n <= 0) {
          fprintf(stderr, errorText("FASTA: Comment too long at line %d in %s\n"), line, path);
          throw std::invalid_argument(errorText("Invalid input file"));
        }
      }
      continue;
    }
    // A compressed reference starts with the gzip magic bytes: tell what to
    // do about it rather than what its first bytes are not.
    if (line == 1 && n >= 2 && static_cast<unsigned char>(buffer[0]) == 0x1f &&
        static_cast<unsigned char>(buffer[1]) == 0x8b) {
      fprintf(stderr,
              errorText("FASTA: Invalid header at line %d in %s: the file is compressed (gzip or bgzip); give the "
                        "uncompressed FASTA: %s\n"),
              line, path, uncompressAdvice(path).c_str());
    } else {
      fprintf(stderr, errorText("FASTA: Invalid header at line %d in %s\n"), line, path);
    }
    throw std::invalid_argument(errorText("Invalid input file"));
  }
}

// The index beside a FASTA file: "<path>.fai", else the path with the
// extension of its last component replaced by ".fai".
std::string findIndex(const char* path) {
  const std::string fasta(path);
  const bool remote = isRemotePath(fasta);
  std::string candidate = fasta + ".fai";
  if (indexExists(candidate, remote)) return candidate;

  const size_t slash = fasta.rfind('/');
  const size_t dot = fasta.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    if (fasta.compare(dot, std::string::npos, ".fai") == 0) {
      throw std::invalid_argument(formatError("FASTA input %s is an index file\n", path));
    }
    candidate = fasta.substr(0, dot) + ".fai";
    if (indexExists(candidate, remote)) return candidate;
  }
  throw std::invalid_argument(
      formatError("Failed to find FASTA index file for %s; make it with: samtools faidx %s\n", path,
                  shellWord(path).c_str()));
}

// An unsigned decimal field of a .fai line, after blanks; nothing but a blank
// or the end may follow it. Refuses signs and values above max.
bool scanField(const char** p, uint64_t max, uint64_t* value) {
  const char* s = *p;
  while (*s == ' ' || *s == '\t') ++s;
  if (!isdigit(static_cast<unsigned char>(*s))) return false;
  uint64_t v = 0;
  for (; isdigit(static_cast<unsigned char>(*s)); ++s) {
    const uint64_t digit = static_cast<uint64_t>(*s - '0');
    if (v > (max - digit) / 10) return false;
    v = v * 10 + digit;
  }
  if (*s != '\0' && !isspace(static_cast<unsigned char>(*s))) return false;
  *p = s;
  *value = v;
  return true;
}

}  // namespace

const FAIndex::Entry* FAIndex::find(const char* name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

const char* FAIndex::nameKey(const std::string& name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : it->first.c_str();
}

int32_t FAIndex::load(const char* path) {
  path_ = path;
  std::unique_ptr<IOHandle> stream = openIOHandle(path, "r");
  if (!stream) {
    fprintf(stderr, "Failed to open FASTA index file %s: %s\n", path, strerror(errno));
    return -1;
  }
  int32_t result = 0;
  int line = 0;
  std::string text;
  char buffer[4096];
  for (;;) {
    // One whole line, however long.
    text.clear();
    int64_t n = 0;
    while ((n = stream->read_until(buffer, sizeof(buffer) - 1, '\n')) > 0) {
      text.append(buffer, static_cast<size_t>(n));
      if (text.back() == '\n') break;
    }
    if (n < 0) {
      fprintf(stderr, "Failed to read FASTA index file %s: %s\n", path, stream->strerror());
      result = -1;
      break;
    }
    if (text.empty()) break;
    ++line;

    const size_t tab = text.find('\t');
    size_t nameEnd = 0;
    while (nameEnd < text.size() && isgraph(static_cast<unsigned char>(text[nameEnd]))) ++nameEnd;
    if (tab != std::string::npos && nameEnd > tab) nameEnd = tab;
    uint64_t length = 0, offset = 0, lineBases = 0, lineWidth = 0;
    const char* p = tab == std::string::npos ? nullptr : text.c_str() + tab + 1;
    // lineBases 0 or lineWidth < lineBases would break the position arithmetic.
    if (p == nullptr || !scanField(&p, UINT32_MAX, &length) ||
        !scanField(&p, UINT64_MAX, &offset) || !scanField(&p, UINT32_MAX, &lineBases) ||
        !scanField(&p, UINT32_MAX, &lineWidth) || lineBases == 0 || lineWidth < lineBases) {
      fprintf(stderr, errorText("FASTA: Malformed index entry at line %d\n"), line);
      result = -1;
      break;
    }
    std::string name = text.substr(0, nameEnd);
    if (entries_.count(name) != 0) {
      fprintf(stderr, errorText("FASTA: Duplicate index entry at line %d\n"), line);
      result = -1;
      break;
    }
    const Entry entry{static_cast<int32_t>(names_.size()), static_cast<uint32_t>(length),
                      static_cast<uint32_t>(lineBases), static_cast<uint32_t>(lineWidth), offset};
    entries_.emplace(name, entry);
    names_.push_back(std::move(name));
  }
  if (stream->close() < 0) {
    fprintf(stderr, "Failed to close file %s: %s\n", path, stream->strerror());
    return -1;
  }
  checked_ = std::make_unique<std::atomic<bool>[]>(names_.size());
  return result;
}

FAHandle::FAHandle(const char* path) : path_(path) {
  try {
    stream_ = openIOHandle(path, "r");
  } catch (const FileRefused&) {
    throw;
  } catch (const std::runtime_error& e) {
    // A scheme this build cannot reach: still an unusable reference path.
    throw std::invalid_argument(formatError("Failed to open FASTA file %s: %s\n", path, e.what()));
  }
  if (!stream_) {
    throw std::invalid_argument(formatError("Failed to open FASTA file %s: %s\n", path, strerror(errno)));
  }
  checkHeaderLines(stream_.get(), path);
  const std::string indexPath = findIndex(path);
  auto index = std::make_shared<FAIndex>();
  if (index->load(indexPath.c_str()) != 0) {
    throw std::invalid_argument(formatError("Invalid input file %s", indexPath.c_str()));
  }
  index_ = std::move(index);
}

FAHandle::FAHandle(const FAHandle& other)
    : path_(other.path_), index_(other.index_), fileSize_(other.fileSize_) {
  stream_ = other.stream_->dup();
  if (!stream_) {
    throw std::runtime_error(
        formatError("FASTA: Failed to duplicate the handle of %s: %s\n", path_.c_str(), other.stream_->strerror()));
  }
}

FAHandle::~FAHandle() = default;

void FAHandle::indexMismatch(const char* contig, const FAIndex::Entry& entry, uint64_t position,
                             const char* what) const {
  throw InputError(formatError(
      "FASTA: Stale or damaged index %s for %s: contig %s (line %d of the index) %s at byte %llu; if the FASTA "
      "file is whole, re-create its index with: samtools faidx %s\n",
      index_->path().c_str(), path_.c_str(), contig, entry.index + 1, what,
      static_cast<unsigned long long>(position), shellWord(path_).c_str()));
}

void FAHandle::lineOfWrongLength(const char* contig, const FAIndex::Entry& entry, uint64_t position,
                                 const char* what, uint64_t base) const {
  const std::string text = printfText("has a line of the wrong length: %s %s:%llu", what, contig,
                                      static_cast<unsigned long long>(base + 1));
  indexMismatch(contig, entry, position, text.c_str());
}

void FAHandle::truncated(const char* contig, const FAIndex::Entry& entry, uint64_t position) const {
  throw InputError(formatError(
      "Truncated contig %s in FASTA file %s: the file ends before byte %llu, where its index %s (line %d) puts "
      "bases of it; the file is cut short, or the index is stale (if the file is whole, re-create the index with: "
      "samtools faidx %s)\n",
      contig, path_.c_str(), static_cast<unsigned long long>(position), index_->path().c_str(), entry.index + 1,
      shellWord(path_).c_str()));
}

void FAHandle::notABase(const char* contig, const FAIndex::Entry& entry, uint64_t base, uint64_t position,
                        char byte) const {
  const unsigned char c = static_cast<unsigned char>(byte);
  char shown[16];
  if (isgraph(c)) snprintf(shown, sizeof shown, "'%c' (0x%02X)", c, c);
  else snprintf(shown, sizeof shown, "0x%02X", c);
  throw InputError(formatError(
      "Damaged contig %s in FASTA file %s: byte %s at %s:%llu (byte %llu of the file) is no base (a sequence line "
      "holds letters, '*', '-' and '.' only); the file is damaged, or its index %s (line %d) is stale (if the file is "
      "whole, re-create the index with: samtools faidx %s)\n",
      contig, path_.c_str(), shown, contig, static_cast<unsigned long long>(base + 1),
      static_cast<unsigned long long>(position), index_->path().c_str(), entry.index + 1, shellWord(path_).c_str()));
}

size_t FAHandle::readAt(uint64_t position, size_t n, const char* contig, uint32_t begin) {
  if (fileSize_ == kSizeNotAsked) fileSize_ = stream_->size();
  if (fileSize_ >= 0 && position >= static_cast<uint64_t>(fileSize_)) return 0;
  if (stream_->seek(static_cast<int64_t>(position), SEEK_SET) < 0) {
    throw InputError(formatError("Failed to seek to contig %s:%u in FASTA file %s: %s\n", contig, begin,
                                 path_.c_str(), stream_->strerror()));
  }
  size_t got = 0;
  while (got < n) {
    const int64_t r = stream_->read(buffer_ + got, n - got);
    if (r < 0) throw InputError(formatError("Failed to read FASTA file %s: %s\n", path_.c_str(), stream_->strerror()));
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

void FAHandle::checkContig(const char* contig, const FAIndex::Entry& entry) {
  const uint64_t lineBases = entry.lineBases, lineWidth = entry.lineWidth;
  const uint64_t lineEnd = lineWidth - lineBases;

  // The last base, then "\n" or "\r\n" or the end of the file, then another
  // record, an empty line or the end of the file.
  const uint64_t last = filePosition(entry, entry.length - 1);
  size_t n = readAt(last, 4, contig, entry.length - 1);
  if (n == 0) truncated(contig, entry, last);
  if (isLineEnd(buffer_[0])) indexMismatch(contig, entry, last, "ends before its last base");
  size_t after = 1;
  if (n > 1) {
    if (buffer_[1] == '\n') {
      after = 2;
    } else if (buffer_[1] == '\r' && n > 2 && buffer_[2] == '\n') {
      after = 3;
    } else {
      indexMismatch(contig, entry, last + 1, "has more bases than its length");
    }
    if (after < n && buffer_[after] != '>' && !isLineEnd(buffer_[after]))
      indexMismatch(contig, entry, last + after, "goes on after its last line");
  }

  // Its header line, ">name" and perhaps a description, ends just before
  // the first base.
  const uint64_t offset = entry.offset;
  const size_t back = static_cast<size_t>(std::min<uint64_t>(offset, kReadSize));
  n = back == 0 ? 0 : readAt(offset - back, back, contig, 0);
  if (n < back) truncated(contig, entry, offset);
  if (back == 0 || buffer_[back - 1] != '\n') indexMismatch(contig, entry, offset, "has no header line before it");
  size_t lineStart = back - 1;
  while (lineStart > 0 && buffer_[lineStart - 1] != '\n') --lineStart;
  // A header longer than the bytes read is only known to end right.
  if (lineStart > 0 || back == offset) {
    // ">", perhaps blanks, the name, then a blank or the line's end ("\r\n"
    // or "\n").
    const char* p = buffer_ + lineStart;
    const char* headerEnd = buffer_ + back - 1;
    bool named = *p == '>';
    if (named) {
      ++p;
      while (p < headerEnd && (*p == ' ' || *p == '\t')) ++p;
      const size_t nameLength = strlen(contig);
      named = static_cast<size_t>(headerEnd - p) >= nameLength && memcmp(p, contig, nameLength) == 0;
      const char next = named ? p[nameLength] : '\0';
      named = named && (next == ' ' || next == '\t' || next == '\r' || next == '\n');
    }
    if (!named) indexMismatch(contig, entry, offset - (back - lineStart), "has no header line naming it before it");
  }

  // The first line ends where the index says every full line ends.
  if (entry.length > lineBases) {
    if (lineEnd != 1 && lineEnd != 2) indexMismatch(contig, entry, offset, "has lines with no usual line end");
    const uint64_t from = offset + lineBases - 1;
    const size_t want = static_cast<size_t>(lineEnd) + 2;
    if (readAt(from, want, contig, 0) < want) truncated(contig, entry, from);
    const bool endFits = lineEnd == 1 ? buffer_[1] == '\n' : buffer_[1] == '\r' && buffer_[2] == '\n';
    if (isLineEnd(buffer_[0]) || !endFits || isLineEnd(buffer_[want - 1]))
      indexMismatch(contig, entry, from + 1, "has no line end where its first line should end");
  }
  index_->setChecked(entry);
}

int32_t FAHandle::getSequence(const char* contig, uint32_t begin, uint32_t end, char* out) {
  return readWindow(contig, begin, end, out, false);
}

int32_t FAHandle::getSequenceWithGaps(const char* contig, uint32_t begin, uint32_t end, char* out) {
  return readWindow(contig, begin, end, out, true);
}

int32_t FAHandle::readWindow(const char* contig, uint32_t begin, uint32_t end, char* out, bool keepGaps) {
  const FAIndex::Entry* entry = index_->find(contig);
  if (entry == nullptr) return -1;
  if (begin >= end || begin >= entry->length) return 0;
  if (end > entry->length) end = entry->length;
  if (end - begin > static_cast<uint32_t>(INT32_MAX)) {
    throw std::runtime_error(formatError("FASTA: Window %s:%u-%u is too long in FASTA file %s\n", contig, begin,
                                         end, path_.c_str()));
  }
  if (!index_->checked(*entry)) checkContig(contig, *entry);

  const uint64_t lineBases = entry->lineBases;
  const uint64_t lineWidth = entry->lineWidth;
  const uint64_t start = filePosition(*entry, begin);

  // Adjacent windows read on without seeking.
  const int64_t current = stream_->seek(0, SEEK_CUR);
  if (current < 0 || static_cast<uint64_t>(current) != start) {
    if (stream_->seek(static_cast<int64_t>(start), SEEK_SET) < 0) {
      throw InputError(formatError("Failed to seek to contig %s:%u in FASTA file %s: %s\n", contig, begin,
                                   path_.c_str(), stream_->strerror()));
    }
  }

  const size_t wanted = end - begin;
  size_t copied = 0;
  uint64_t position = start;
  uint64_t column = (start - entry->offset) % lineWidth;
  // A window ending with a line also reads that line's end (not the last
  // line's, whose end checkContig has seen), so that adjacent windows check
  // every line end between their bases.
  const uint64_t stop = end == entry->length ? filePosition(*entry, end - 1) + 1 : filePosition(*entry, end);
  while (position < stop) {
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(stop - position, kReadSize));
    const int64_t n = stream_->read(buffer_, chunk);
    if (n < 0) throw InputError(formatError("Failed to read FASTA file %s: %s\n", path_.c_str(), stream_->strerror()));
    if (n == 0) break;
    // Line by line: the bases of a line's part in the chunk, then its
    // terminator bytes, each where the index puts them.
    for (uint64_t i = 0; i < static_cast<uint64_t>(n);) {
      const uint64_t left = static_cast<uint64_t>(n) - i;
      if (column < lineBases) {
        const uint64_t k = std::min({lineBases - column, left, static_cast<uint64_t>(wanted - copied)});
        // The read stops after the window's last base or its line's end.
        assert(k > 0);
        if (const char* bad = mapBases(buffer_ + i, static_cast<size_t>(k), out + copied, keepGaps)) {
          const uint64_t at = static_cast<uint64_t>(bad - (buffer_ + i));
          const uint64_t base = begin + copied + at;
          if (!isLineEnd(*bad)) notABase(contig, *entry, base, position + i + at, *bad);
          lineOfWrongLength(contig, *entry, position + i + at, "a line end in place of its base", base);
        }
        copied += static_cast<size_t>(k);
        column += k;
        i += k;
      } else {
        const uint64_t k = std::min(lineWidth - column, left);
        for (uint64_t j = 0; j < k; ++j) {
          const char expected = column + j + 1 == lineWidth ? '\n' : '\r';
          if (buffer_[i + j] != expected)
            lineOfWrongLength(contig, *entry, position + i + j, "no line end after its base", begin + copied - 1);
        }
        column += k;
        i += k;
      }
      if (column == lineWidth) column = 0;
    }
    position += static_cast<uint64_t>(n);
  }
  if (copied < wanted) truncated(contig, *entry, position);
  return static_cast<int32_t>(copied);
}

int64_t FAHandle::getContigs(std::vector<Contig>* contigs, std::map<std::string, int32_t>* positions) const {
  for (const std::string& name : index_->names()) {
    const FAIndex::Entry* entry = index_->find(name.c_str());
    if (entry == nullptr || positions->count(name) != 0) continue;
    (*positions)[name] = static_cast<int32_t>(contigs->size());
    contigs->push_back({index_->nameKey(name), 0, entry->length});
  }
  return static_cast<int64_t>(index_->names().size());
}
