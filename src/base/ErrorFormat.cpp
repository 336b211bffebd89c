/*
 * Builds the program's error messages and the quoted names and commands inside them. A format goes
 * through the registry, which may swap in a catalogued text, and is then formatted into storage
 * owned by the calling thread, so the next message on that thread replaces it. The registry is
 * filled once from the catalogue and the link section and only read afterwards. The remaining
 * functions keep no state: they escape input text, write and split shell words, choose file names
 * and shorten lists.
 */
#include "base/ErrorFormat.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

extern "C" {
// Bounds of the link section filled by DRIVER_REGISTER_ERR_FMT.
extern const char* const __start_set_err_fmt[] __attribute__((weak));
extern const char* const __stop_set_err_fmt[] __attribute__((weak));
}

namespace {

constexpr size_t kBufferSize = 4096;
thread_local char t_buffer[kBufferSize];
// Holds a message of 4096 bytes or more; shorter ones leave it untouched.
thread_local std::string t_long;

// The numbered message catalogue: "<number>) <format>". Empty in this system;
// every message then carries the "Error: " prefix.
const char* const kCatalogue[] = {nullptr};

// Hashes the characters, not the pointer, so equal formats registered at different call sites
// share one entry. "ab" gives 97 * 131 + 98 = 12805.
struct FormatHash {
  size_t operator()(const char* s) const {
    uint64_t h = 0;
    for (; *s; ++s) h = h * 131 + uint64_t(int64_t(int8_t(*s)));
    return size_t(h);
  }
};
// Compares the text, to agree with FormatHash; the default for const char* would compare
// addresses.
struct FormatEq {
  bool operator()(const char* a, const char* b) const { return strcmp(a, b) == 0; }
};

// Maps from format text to catalogue entry and to number of call sites. The keys are the literals'
// own pointers, not copies, so a registered format has to live as long as the process.
class ErrorFormatRegistry {
 public:
  ErrorFormatRegistry() {
    for (const char* const* c = kCatalogue; *c; ++c) {
      const char* paren = strchr(*c, ')');
      if (!paren || !paren[1]) continue;
      // The key starts after the parenthesis and the blank, so an entry "12) %s: x" is found by
      // "%s: x" while its value keeps the number. The check above ensures that paren + 2 is still
      // within the string.
      catalogue_[paren + 2] = *c;
    }
    // The linker defines these bounds only when some call site has filled the section; being weak,
    // they are null otherwise and the loop is skipped.
    if (__start_set_err_fmt && __stop_set_err_fmt)
      for (const char* const* p = __start_set_err_fmt; p < __stop_set_err_fmt; ++p)
        if (*p) ++useCount_[*p];
  }

  // Gives the entry with its number in front, or null for a format that is not in the catalogue.
  const char* catalogueText(const char* fmt) const {
    auto it = catalogue_.find(fmt);
    return it == catalogue_.end() ? nullptr : it->second;
  }

  // Groups the formats by catalogue number, with -1 for those without one, and orders each group
  // without regard to letter case.
  void list(FILE* out) const {
    struct CaseLess {
      bool operator()(const char* a, const char* b) const { return strcasecmp(a, b) < 0; }
    };
    std::map<int, std::set<const char*, CaseLess>> groups;
    for (const auto& [fmt, text] : catalogue_) {
      // The number is the first run of digits in the entry; an entry with no digit joins group -1.
      const char* d = text;
      while (*d && (*d < '0' || *d > '9')) ++d;
      groups[*d ? atoi(d) : -1].insert(fmt);
    }
    std::vector<std::pair<const char*, int>> uncatalogued;
    for (const auto& [fmt, count] : useCount_)
      if (!catalogue_.count(fmt)) uncatalogued.emplace_back(fmt, count);
    std::stable_sort(uncatalogued.begin(), uncatalogued.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& u : uncatalogued) groups[-1].insert(u.first);
    // Two passes, because the map's own order would put group -1 ahead of the numbered ones.
    for (const auto& [number, formats] : groups)
      if (number >= 0)
        for (const char* f : formats) fprintf(out, "%d\t%s", number, f);
    // The closest catalogued formats would follow each uncatalogued one; with
    // an empty catalogue there are none.
    for (const auto& [number, formats] : groups)
      if (number < 0)
        for (const char* f : formats) fprintf(out, "%d\t%s", number, f);
  }

  size_t size() const { return useCount_.size(); }

 private:
  std::unordered_map<const char*, const char*, FormatHash, FormatEq> catalogue_;
  std::unordered_map<const char*, int, FormatHash, FormatEq> useCount_;
};

// The object is created on the first call, so initialisers of other files may use it before
// g_registryAtStartup is set. It is never deleted, so messages can still be formatted while static
// objects are being destroyed.
const ErrorFormatRegistry& registry() {
  static const ErrorFormatRegistry* r = new ErrorFormatRegistry;
  return *r;
}

// Built during start-up, before any worker thread exists.
const ErrorFormatRegistry& g_registryAtStartup = registry();

// Takes an unsigned char so that bytes from 0x80 up, as in UTF-8, compare as large values and not
// as negative ones below 0x20.
bool isControlByte(unsigned char u) { return u < 0x20 || u == 0x7f; }

// "\xHH", lower-case hex.
void appendHexEscape(std::string& out, unsigned char u) {
  static const char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[u >> 4];
  out += kHex[u & 15];
}

}  // namespace

std::string vprintfText(const char* fmt, va_list ap) {
  va_list again;
  // The first vsnprintf uses up ap, so a second pass needs its own copy.
  va_copy(again, ap);
  char first[1024];
  const int n = vsnprintf(first, sizeof first, fmt, ap);
  std::string text;
  // n leaves out the closing NUL, so at most 1023 characters fit; at 1024 the text is formatted
  // again at full size. A negative n, a formatting error, gives an empty string.
  if (n >= 0 && size_t(n) < sizeof first) {
    text.assign(first, size_t(n));
  } else if (n > 0) {
    text.resize(size_t(n));
    // The extra byte is the closing NUL, which lands on the string's own terminator.
    vsnprintf(&text[0], size_t(n) + 1, fmt, again);
  }
  va_end(again);
  return text;
}

std::string printfText(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = vprintfText(fmt, ap);
  va_end(ap);
  return text;
}

namespace {

// The thread's last message, formatted from fmt: in t_buffer where it fits
// (no allocation: most messages do), else in t_long, which grows to hold it
// whole (a refusal naming thousands of contigs). Where memory lacks even for
// that, t_buffer keeps the message's first 4 KiB. The arguments may point
// into either (a message quoting the one before), so the text is made apart
// from them first.
const char* keepMessageV(const char* fmt, va_list ap) {
  va_list again;
  va_copy(again, ap);
  char first[kBufferSize];
  const int n = vsnprintf(first, sizeof first, fmt, ap);
  const char* text = t_buffer;
  if (n >= 0 && size_t(n) >= sizeof first) {
    try {
      std::string whole(size_t(n), '\0');
      vsnprintf(&whole[0], size_t(n) + 1, fmt, again);
      // Swapped only after formatting, since an argument may point into the old t_long; the old
      // text is freed when whole goes out of scope.
      t_long.swap(whole);
      text = t_long.c_str();
    } catch (const std::bad_alloc&) {
    }
  }
  va_end(again);
  // Still t_buffer when the message fits, when formatting failed, or when the allocation threw.
  // The length is cut to 4095 to leave room for the NUL, and is 0 after a failure.
  if (text == t_buffer) {
    const size_t length = n < 0 ? 0 : std::min(size_t(n), sizeof first - 1);
    first[length] = '\0';
    memcpy(t_buffer, first, length + 1);
  }
  return text;
}

const char* keepMessage(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
const char* keepMessage(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const char* text = keepMessageV(fmt, ap);
  va_end(ap);
  return text;
}

}  // namespace

// The prefix is joined to the format, not to the result, so one formatting pass does. The joined
// string is a temporary that lives until keepMessageV has returned, and the returned pointer
// refers to the thread's storage, not to it.
const char* formatErrorImpl(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const char* catalogued = registry().catalogueText(fmt);
  const char* text =
      catalogued ? keepMessageV(catalogued, ap) : keepMessageV(("Error: " + std::string(fmt)).c_str(), ap);
  va_end(ap);
  return text;
}

// Takes no arguments, so the format is passed through "%s" and its percent signs show as they
// stand. A catalogued text is returned directly and does not touch the thread's storage.
const char* errorTextImpl(const char* fmt) {
  if (const char* text = registry().catalogueText(fmt)) return text;
  return keepMessage("Error: %s", fmt);
}

void listErrorFormats(FILE* out) { registry().list(out); }

void printRefusal(FILE* out, const char* text) {
  static const char kLead[] = "Error:";
  // One line, whatever other threads write meanwhile.
  flockfile(out);
  // Compares the six characters of "Error:" without the blank, so text that came from formatError
  // gets no second prefix.
  if (strncmp(text, kLead, sizeof kLead - 1) != 0) fputs("Error: ", out);
  fputs(text, out);
  fputc('\n', out);
  funlockfile(out);
}

size_t registeredErrorFormatCount() { return registry().size(); }

std::string printableText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Doubling the backslash keeps a typed \x1b distinct from a real ESC byte, which is shown as
    // \x1b. TAB, LF and CR have to be tested before isControlByte, which would match them too.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (isControlByte(u)) {
      appendHexEscape(out, u);
    } else {
      out += c;
    }
  }
  return out;
}

// One scan picks the form: bare, single-quoted or $'...'. A control byte is never plain, so escape
// implies quote.
std::string shellWord(std::string_view text) {
  auto plain = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || strchr("_-./+,:=@%", c);
  };
  bool quote = text.empty(), escape = false;
  for (const char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    // The test for NUL is needed because strchr finds the terminator of its set and would call a
    // NUL plain.
    if (!u || !plain(u)) quote = true;
    if (isControlByte(u)) escape = true;
  }
  if (!quote) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  if (!escape) {
    out += '\'';
    // A single-quoted word cannot hold a quote, so the word is closed, an escaped quote added and
    // the word opened again.
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    out += '\'';
    return out;
  }
  out += "$'";
  for (const char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Inside $'...' the backslash starts an escape and the quote ends the word, so both take a
    // backslash.
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += c;
    } else if (isControlByte(u)) {
      appendHexEscape(out, u);
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// Pieces that touch are appended to the same word, so 'it'\''s' is read as it, a quote and s,
// giving it's. Each branch moves i on itself or leaves the loop.
std::vector<std::string> shellWords(std::string_view text) {
  auto hexValue = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::string> words;
  std::string word;
  // Kept apart from word.empty(), so that '' yields an empty word while a run of blanks yields
  // none.
  bool inWord = false;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
      ++i;
      continue;
    }
    inWord = true;
    if (c == '\'') {
      // '...' holds every byte up to the next quote; a quote never closed
      // leaves the rest as it stands.
      const size_t end = text.find('\'', i + 1);
      if (end == std::string_view::npos) {
        word.append(text.substr(i));
        break;
      }
      word.append(text.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (c == '\\' && i + 1 < text.size() && text[i + 1] == '\'') {
      word += '\'';
      i += 2;
    } else if (c == '$' && i + 1 < text.size() && text[i + 1] == '\'') {
      size_t j = i + 2;
      // Decoded text is gathered aside, so that if the closing quote is missing the raw text from
      // the $ on can be kept instead.
      std::string value;
      bool closed = false;
      while (j < text.size()) {
        const char d = text[j];
        if (d == '\'') {
          closed = true;
          ++j;
          break;
        }
        if (d == '\\' && j + 1 < text.size()) {
          const char e = text[j + 1];
          // Needs both hex digits inside the text; otherwise the backslash is taken as it stands.
          // \x09 gives 0 * 16 + 9, a TAB.
          if (e == 'x' && j + 3 < text.size() && hexValue(text[j + 2]) >= 0 && hexValue(text[j + 3]) >= 0) {
            value += char(hexValue(text[j + 2]) * 16 + hexValue(text[j + 3]));
            j += 4;
            continue;
          }
          if (e == '\\' || e == '\'') {
            value += e;
            j += 2;
            continue;
          }
        }
        value += d;
        ++j;
      }
      if (!closed) {
        word.append(text.substr(i));
        break;
      }
      word += value;
      i = j;
    } else {
      word += c;
      ++i;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

std::string fixFileName(std::string_view input, std::initializer_list<std::string_view> endings,
                        std::string_view newEnding) {
  const size_t slash = input.rfind('/');
  std::string_view stem = slash == std::string_view::npos ? input : input.substr(slash + 1);
  for (const std::string_view ending : endings) {
    // Strictly longer, so a file named just ".bam" keeps its name. Only the first match is
    // removed, so a longer ending must be listed before its own tail: with ".gz" ahead of
    // ".vcf.gz", x.vcf.gz would leave x.vcf.
    if (stem.size() > ending.size() &&
        strncasecmp(stem.data() + stem.size() - ending.size(), ending.data(), ending.size()) == 0) {
      stem.remove_suffix(ending.size());
      break;
    }
  }
  std::string name(stem);
  name += newEnding;
  return name;
}

std::string firstFreeName(const std::string& name, std::initializer_list<std::string_view> companions) {
  auto taken = [&](const std::string& candidate) {
    if (access(candidate.c_str(), F_OK) == 0) return true;
    for (const std::string_view companion : companions)
      if (access((candidate + std::string(companion)).c_str(), F_OK) == 0) return true;
    return false;
  };
  if (!taken(name)) return name;
  const size_t slash = name.rfind('/');
  // Dots up to this position belong to a folder or start a hidden name, so they mark no extension:
  // "run.1/x" becomes "run.1/x.1".
  const size_t stemStart = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = name.rfind('.');
  // A compressed file's extension holds the one before its ".gz"
  // ("x.sorted.1.vcf.gz").
  if (dot != std::string::npos && dot > stemStart && name.compare(dot, std::string::npos, ".gz") == 0) {
    // dot is past stemStart here, so dot - 1 cannot wrap below zero. For "x.gz" no earlier dot
    // qualifies and the result is "x.1.gz".
    const size_t before = name.rfind('.', dot - 1);
    if (before != std::string::npos && before > stemStart) dot = before;
  }
  // A name without an extension, or a hidden file's name of one dot, takes
  // the number at its end.
  if (dot == std::string::npos || dot <= stemStart) dot = name.size();
  const std::string stem = name.substr(0, dot), extension = name.substr(dot);
  std::string candidate;
  // There is no upper limit; the search goes on until a number is free together with its
  // companions.
  for (int k = 1;; ++k) {
    candidate = stem + "." + std::to_string(k) + extension;
    if (!taken(candidate)) return candidate;
  }
}

std::string listedText(const std::vector<std::string>& items, size_t most) {
  // With 8 items and most 4, three are shown and "and 5 more" follows; the slot given up makes
  // room for that ending. A most of 0 sets no limit.
  const size_t shown = items.size() > most && most > 0 ? most - 1 : items.size();
  std::string text;
  // " and " is used only before the true last item, so a shortened list has commas alone until its
  // closing count.
  for (size_t i = 0; i < shown; ++i) text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
  if (shown < items.size()) text += " and " + std::to_string(items.size() - shown) + " more";
  return text;
}
