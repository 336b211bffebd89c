/*
 * Turns one variant record held in maps into a tab-separated VCF line, and gives alleles a compact
 * form in which a known symbolic text is a one-byte code. A caller fills the record through
 * setters that format each value into a string, so appendText only has to order and join text and
 * choose the spellings for what is absent. Alleles are bare pointers, so their bases must stay
 * alive until the line has been built.
 */
#include "readdata/vcf/VCFRecord.h"

#include <algorithm>
#include <cstdio>
#include <cctype>
#include <cstring>

#include "readdata/io/IOHandle.h"

namespace {

// Code i is the one-byte string starting at element i.
const char kSymbolicCodes[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25};

// The index is the allele code, so "<*:DEL>" is code 4 and "<NON_REF>" is code 14. A null entry is
// a code without a text, which symbolicText reports as not symbolic.
const char* const kSymbolicTexts[32] = {
    nullptr, nullptr, nullptr, nullptr, "<*:DEL>", nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr,   nullptr, "<NON_REF>"};

// Handed out by reference from getSampleFormatValues, so it needs static lifetime.
const VCFRecord::Values kNoValues;

// printf into a string: a 64-byte stack buffer first, the exact size only for
// longer texts.
std::string formatValue(const char* fmt, va_list ap) {
  char small[64];
  va_list copy;
  va_copy(copy, ap);
  // The result is the full length even when the text was cut: 63 characters fit beside the
  // terminator, 64 need the second pass. Each pass uses up the list it is given, hence a fresh
  // copy for both.
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string text(static_cast<size_t>(n), '\0');
  va_list again;
  va_copy(again, ap);
  // The size n + 1 counts the terminator, which lands on the string's own closing zero.
  std::vsnprintf(&text[0], static_cast<size_t>(n) + 1, fmt, again);
  va_end(again);
  return text;
}

std::string formatOne(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string formatOne(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = formatValue(fmt, ap);
  va_end(ap);
  return text;
}

void appendJoined(std::string& out, const VCFRecord::Values& values, char sep) {
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += sep;
    out += values[i];
  }
}

void appendUnsigned(std::string& out, uint64_t v) {
  char digits[24];
  int n = 0;
  // Testing at the end lets 0 produce one digit. Digits come out lowest first and are appended
  // backwards; 24 bytes hold the 20 digits of the largest uint64_t.
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) out += digits[--n];
}

}  // namespace

const Allele kEmptyAllele{kSymbolicCodes, 0};
const Allele kStarAllele{"*", 1};
const Allele kNonRefAllele{kSymbolicCodes + 14, 1};

const char* symbolicAlleleCode(int code) { return kSymbolicCodes + (code & 31); }

const char* lookupSymbolicAllele(const char* text, int length) {
  for (int code = 1; code < 32; ++code) {
    const char* t = kSymbolicTexts[code];
    // Comparing the lengths first keeps memcmp inside the table text, and text itself needs no
    // terminator.
    if (t && std::strlen(t) == static_cast<size_t>(length) && std::memcmp(t, text, static_cast<size_t>(length)) == 0)
      return kSymbolicCodes + code;
  }
  return kSymbolicCodes;
}

Allele makeAllele(const char* text, int length) {
  if (length == 0) length = static_cast<int>(std::strlen(text));
  if (length > 2 && text[0] == '<' && text[length - 1] == '>') {
    const char* code = lookupSymbolicAllele(text, length);
    // A zero byte is the lookup's answer for no match, so "<DEL>" falls through and keeps its five
    // characters.
    if (*code != 0) return Allele{code, 1};
  }
  return Allele{text, length};
}

const char* Allele::symbolicText() const {
  if (length != 1) return nullptr;
  // Ordinary bases such as 'A' (65) and '*' (42) lie above the code range. The unsigned type keeps
  // a byte over 127 from becoming a negative index.
  unsigned char c = static_cast<unsigned char>(bases[0]);
  return c < 32 ? kSymbolicTexts[c] : nullptr;
}

bool Allele::operator==(const Allele& other) const {
  // Two empty alleles are equal without memcmp being called, so their bases may be null.
  return length == other.length &&
         (length <= 0 || std::memcmp(bases, other.bases, static_cast<size_t>(length)) == 0);
}

bool Allele::isSymbolic() const { return symbolicText() != nullptr; }

std::string Allele::toString() const {
  if (const char* text = symbolicText()) return text;
  return length > 0 ? std::string(bases, static_cast<size_t>(length)) : std::string();
}

void VCFRecord::clear() {
  alts.clear();
  contig.clear();
  pos = 0;
  end = 0;
  id.clear();
  filters.clear();
  qual = std::numeric_limits<double>::quiet_NaN();
  info.clear();
  format.clear();
}

void VCFRecord::appendText(std::string& out, const std::vector<std::string>& samples) const {
  out += contig.empty() ? std::string(".") : contig;
  out += '\t';
  // Widened before the addition, so the largest int32_t position gives 2147483648 instead of
  // overflowing.
  appendUnsigned(out, static_cast<uint64_t>(static_cast<int64_t>(pos) + 1));
  out += '\t';
  out += id.empty() ? std::string(".") : id;
  out += '\t';
  // Only REF is normalised: "acgR" is written as "ACGN", while ALT bases are copied as they stand.
  for (int i = 0; i < ref.length; ++i) {
    char c = static_cast<char>(std::toupper(static_cast<unsigned char>(ref.bases[i])));
    out += (c == 'A' || c == 'C' || c == 'G' || c == 'T') ? c : 'N';
  }
  out += '\t';
  if (alts.empty()) {
    out += '.';
  } else {
    for (size_t i = 0; i < alts.size(); ++i) {
      if (i) out += ',';
      if (const char* text = alts[i].symbolicText())
        out += text;
      else if (alts[i].length > 0)
        out.append(alts[i].bases, static_cast<size_t>(alts[i].length));
    }
  }
  out += '\t';
  // NaN alone means missing; a quality of 0 is still written, as "0.00".
  if (std::isnan(qual))
    out += '.';
  else
    out += formatOne("%4.2f", qual);
  out += '\t';
  if (filters.empty()) {
    out += '.';
  } else {
    bool first = true;
    for (const std::string& f : filters) {
      if (!first) out += ';';
      first = false;
      out += f;
    }
  }
  out += '\t';
  if (info.empty()) {
    out += '.';
  } else {
    bool first = true;
    for (const auto& kv : info) {
      if (!first) out += ';';
      first = false;
      out += kv.first;
      if (!kv.second.empty()) {
        out += '=';
        appendJoined(out, kv.second, ',');
      }
    }
  }
  if (samples.empty()) {
    out += '\n';
    return;
  }

  // FORMAT column: the union of the keys of every sample, GT first.
  std::vector<const std::string*> keys;
  // The pointers refer to keys inside format, which this const method leaves unchanged. Samples
  // that are not among the output columns contribute their keys too.
  for (const auto& s : format)
    for (const auto& kv : s.second) keys.push_back(&kv.first);
  // GT goes before everything else and the rest follow in byte order: PL, GT, AD becomes GT, AD,
  // PL. Two GT keys compare as equal, as std::sort requires.
  std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) {
    bool ga = *a == "GT", gb = *b == "GT";
    if (ga != gb) return ga;
    return *a < *b;
  });
  // std::unique drops only neighbouring repeats, so it depends on the sort above.
  keys.erase(std::unique(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a == *b; }),
             keys.end());
  static const std::string kGT = "GT";
  // Without any keys the column still needs a name, and each sample below then gets "./.".
  if (keys.empty()) keys.push_back(&kGT);
  out += '\t';
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ':';
    out += *keys[i];
  }
  for (const std::string& name : samples) {
    out += '\t';
    auto it = format.find(name);
    // A sample without data is written as "./." alone, leaving out the trailing fields.
    if (it == format.end() || it->second.empty()) {
      out += "./.";
      continue;
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i) out += ':';
      // A key this sample lacks keeps its place: under GT:AD:DP, a sample without AD gives
      // "0/1:.:10".
      auto v = it->second.find(*keys[i]);
      if (v == it->second.end() || v->second.empty())
        out += i == 0 ? "./." : ".";
      else
        appendJoined(out, v->second, ',');
    }
  }
  out += '\n';
}

void VCFRecord::write(IOHandle* out, const std::vector<std::string>& samples) const {
  // Kept per thread so that its capacity is reused from one record to the next.
  thread_local std::string line;
  line.clear();
  appendText(line, samples);
  out->write(line.data(), line.size());
}

void VCFRecord::setInfoFlag(const std::string& key, bool on) {
  if (on)
    info[key].clear();
  else
    info.erase(key);
}

void VCFRecord::setInfoV(const std::string& key, const char* fmt, va_list ap) {
  // Values accumulate: setting AC to 1 and then to 2 writes "AC=1,2". To replace a value, remove
  // the key first with setInfoFlag(key, false).
  info[key].push_back(formatValue(fmt, ap));
}

void VCFRecord::setInfo(const std::string& key, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  setInfoV(key, fmt, ap);
  va_end(ap);
}

void VCFRecord::setInfoInt(const std::string& key, int v) { setInfo(key, "%d", v); }
void VCFRecord::setInfoLong(const std::string& key, long v) { setInfo(key, "%ld", v); }
void VCFRecord::setInfoSize(const std::string& key, size_t v) { setInfo(key, "%zu", v); }
void VCFRecord::setInfoDouble(const std::string& key, double v) { setInfo(key, "%.2f", v); }

void VCFRecord::setFormatV(const std::string& sample, const std::string& key, const char* fmt, va_list ap) {
  format[sample][key].push_back(formatValue(fmt, ap));
}

void VCFRecord::setFormat(const std::string& sample, const std::string& key, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  setFormatV(sample, key, fmt, ap);
  va_end(ap);
}

void VCFRecord::setFormatInt(const std::string& sample, const std::string& key, int v) {
  setFormat(sample, key, "%d", v);
}
void VCFRecord::setFormatLong(const std::string& sample, const std::string& key, long v) {
  setFormat(sample, key, "%ld", v);
}
void VCFRecord::setFormatSize(const std::string& sample, const std::string& key, size_t v) {
  setFormat(sample, key, "%zu", v);
}
void VCFRecord::setFormatDouble(const std::string& sample, const std::string& key, double v) {
  setFormat(sample, key, "%.2f", v);
}

const VCFRecord::Values& getSampleFormatValues(const VCFRecord& record, const std::string& sample,
                                               const std::string& key) {
  // Uses find because operator[] would insert missing entries and cannot be used on a const
  // record. A found list belongs to the record and is valid only while that entry exists.
  auto s = record.format.find(sample);
  if (s == record.format.end()) return kNoValues;
  auto k = s->second.find(key);
  return k == s->second.end() ? kNoValues : k->second;
}
