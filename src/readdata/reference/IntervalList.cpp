/*
 * Reads interval lists from Picard, BED or region-string text, then checks, pads, clips, splits
 * and merges them. load goes through the file twice, first to pick the format from its content and
 * then to fill entries_. contigIndex_ gives each contig name its slot in entries_, and the entries
 * point at the names held there. The reshaping methods clear targetCache_, from which targetMap
 * hands out sorted copies. Order matters: splitOverlaps compares neighbours and so needs sorted
 * entries, and shrinking with pad can leave inverted entries for sortAndMerge to drop.
 */
#include "readdata/reference/IntervalList.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"

namespace {

// Whole lines of a text file, of any length, without their "\n" or "\r\n".
class LineReader {
 public:
  // The file is borrowed: the reader frees its line buffer but leaves closing to the caller.
  explicit LineReader(FILE* file) : file_(file) {}
  ~LineReader() { free(buffer_); }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // False at the end of the file or on a read error (see failed()).
  bool next() {
    // getline reuses and may move the buffer, so a pointer from text(), and fields cut from it,
    // hold only until the next call.
    ssize_t n = getline(&buffer_, &capacity_, file_);
    if (n < 0) return false;
    ++lineNumber_;
    if (n > 0 && buffer_[n - 1] == '\n') buffer_[--n] = '\0';
    // The length is tested again because a line of just "\n" is empty by now.
    if (n > 0 && buffer_[n - 1] == '\r') buffer_[--n] = '\0';
    return true;
  }
  char* text() { return buffer_; }
  int lineNumber() const { return lineNumber_; }
  // Tells a read error from the plain end of the file, as next() returns false for both. The
  // failed line is not counted, which is why messages report lineNumber() + 1.
  bool failed() const { return ferror(file_) != 0; }

 private:
  FILE* file_;
  char* buffer_ = nullptr;
  size_t capacity_ = 0;
  int lineNumber_ = 0;
};

bool startsWith(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

// The cast matters for bytes from 0x80: isspace is undefined for negative values other than EOF.
bool isBlank(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

// Removes leading and trailing white space in place; returns the new start.
char* trim(char* text) {
  while (isBlank(*text)) ++text;
  size_t n = strlen(text);
  while (n > 0 && isBlank(text[n - 1])) text[--n] = '\0';
  return text;
}

// kOutOfRange is a well-formed number outside 0 to max, kInvalid is text that is no number.
// readBed words its message by the difference; the Picard reader just tests for kOk.
enum class Number { kOk, kInvalid, kOutOfRange };

// A plain decimal number: digits only, nothing before or after. A minus sign
// followed by digits is a number out of range rather than a malformed one.
Number parseDecimal(const char* text, uint64_t max, uint64_t* value) {
  const char* p = text;
  const bool negative = *p == '-';
  if (negative) ++p;
  if (!isdigit(static_cast<unsigned char>(*p))) return Number::kInvalid;
  uint64_t v = 0;
  bool overflow = false;
  // Scanning goes on after an overflow, with v frozen, so that trailing junk is still found: with
  // a 32-bit max, "99999999999" is out of range but "99999999999x" is invalid.
  for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
    if (!overflow) {
      v = v * 10 + static_cast<uint64_t>(*p - '0');
      if (v > max) overflow = true;
    }
  }
  if (*p != '\0') return Number::kInvalid;
  // "-0" passes as 0; "-5" is out of range.
  if (negative && v != 0) return Number::kOutOfRange;
  if (overflow) return Number::kOutOfRange;
  *value = v;
  return Number::kOk;
}

// BED fields: separated by one tab or by a run of spaces, after leading and
// trailing white space is removed. An empty field (two tabs in a row, a tab
// next to a space) ends the line's fields.
void splitBedFields(char* line, std::vector<char*>* fields) {
  fields->clear();
  char* p = trim(line);
  // "chr1<tab>10<tab><tab>20" gives two fields, chr1 and 10, because the scan then stands on a tab
  // and stops. The fields point into line, which is cut in place.
  while (*p != '\0' && *p != '\t' && *p != ' ') {
    fields->push_back(p);
    while (*p != '\0' && *p != '\t' && *p != ' ') ++p;
    if (*p == '\0') break;
    if (*p == '\t') {
      *p++ = '\0';
    } else {
      *p++ = '\0';
      while (*p == ' ') ++p;
    }
  }
}

// Splits at every tab; empty fields count.
void splitTabs(char* line, std::vector<char*>* fields) {
  fields->clear();
  char* p = line;
  for (;;) {
    // Runs at least once, so an empty line yields one empty field, and two tabs in a row yield an
    // empty field between them.
    fields->push_back(p);
    char* tab = strchr(p, '\t');
    if (tab == nullptr) break;
    *tab = '\0';
    p = tab + 1;
  }
}

// The kind of an interval file from its first deciding line: "@HD<tab>"
// makes a Picard list; "browser", "track", or a tab or space in a line makes
// BED; '#' lines, other '@' lines and region strings decide nothing.
bool detectKind(FILE* file, int32_t* kind, FILE* messages) {
  // Reads from the file's current position and leaves it wherever the decision fell, so the caller
  // must rewind before parsing. A list of plain region strings is read to its end, since no line
  // of it decides.
  LineReader reader(file);
  *kind = IntervalList::kRegionStrings;
  while (reader.next()) {
    const char* line = reader.text();
    if (line[0] == '#') continue;
    if (line[0] == '@') {
      if (startsWith(line, "@HD\t")) {
        *kind = IntervalList::kPicardList;
        return true;
      }
      continue;
    }
    if (startsWith(line, "browser") || startsWith(line, "track") || strpbrk(line, "\t ") != nullptr) {
      *kind = IntervalList::kBed;
      return true;
    }
  }
  if (reader.failed()) {
    fprintf(messages, "Failed to read header at line %d: %s\n", reader.lineNumber() + 1, strerror(errno));
    return false;
  }
  return true;
}

// Names and strands play no part, so entries with equal bounds may come out of std::sort in either
// order.
bool entryLess(const IntervalList::Entry& a, const IntervalList::Entry& b) {
  return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
}

}  // namespace

// Keeps both names when two entries become one: "a" absorbing "b" gives "a|b". An empty name on
// either side adds no separator.
void joinNames(IntervalList::Entry* kept, const IntervalList::Entry& absorbed) {
  if (absorbed.name.empty()) return;
  if (kept->name.empty()) {
    kept->name = absorbed.name;
  } else {
    kept->name += '|';
    kept->name += absorbed.name;
  }
}

// Counts empty and inverted entries too, as long as sortAndMerge has not dropped them.
int64_t IntervalList::size() const {
  int64_t n = 0;
  for (const auto& v : entries_) n += static_cast<int64_t>(v.size());
  return n;
}

int32_t IntervalList::contigIndexOf(const std::string& name) {
  // The size offered as the index takes effect only for a new name, so slots are numbered from 0
  // in order of first appearance; a known name gets its old slot back.
  auto inserted = contigIndex_.emplace(name, static_cast<int32_t>(contigIndex_.size()));
  const int32_t index = inserted.first->second;
  // Makes entries_[index] valid at once, even for a contig that never receives an entry.
  if (entries_.size() <= static_cast<size_t>(index)) entries_.resize(index + 1);
  return index;
}

void IntervalList::addEntry(const std::string& contig, uint32_t begin, uint32_t end, uint8_t strand,
                            std::string name) {
  // Blank lines in region files and empty pieces between commas parse as intervals with an empty
  // name; they are discarded here.
  if (contig.empty()) return;
  const int32_t index = contigIndexOf(contig);
  // Entries must point at the list's own copy of the name: the caller's string often lies in a
  // line buffer that the next read overwrites.
  const char* key = contigIndex_.find(contig)->first.c_str();
  entries_[index].push_back({key, begin, end, strand, std::move(name)});
}

bool IntervalList::parseRegions(const char* text) {
  // The parser writes NULs into its text, so it works on a copy. That copy dies on return, which
  // is harmless because addEntry stores its own key. Regions before a bad one stay in the list.
  std::string copy(text);
  const bool parsed = parseRegionList(
      &copy[0],
      [this](const Interval& interval) { addEntry(interval.contig, interval.begin, interval.end, 0, std::string()); },
      messages_);
  targetCache_.clear();
  return parsed;
}

bool namesIntervalFile(const char* value) {
  const size_t n = strlen(value);
  for (const char* ext : {".bed", ".bed.gz", ".interval_list", ".intervals", ".list"}) {
    const size_t e = strlen(ext);
    // Case is ignored, and at least one character must precede the extension, so ".bed" alone does
    // not count as a file name.
    if (n > e && strcasecmp(value + n - e, ext) == 0) return true;
  }
  return false;
}

bool IntervalList::loadOrParse(const char* value) {
  // A readable path wins even if the same text could be read as a region.
  if (access(value, R_OK) == 0) return load(value);
  // Without this test a mistyped "targets.bed" would parse as a whole contig of that name. errno
  // still holds the reason from access, as only string comparisons ran in between.
  if (namesIntervalFile(value)) {
    fprintf(messages_, errorText("cannot open interval file %s: %s\n"), value, strerror(errno));
    return false;
  }
  return parseRegions(value);
}

bool IntervalList::load(const char* path) {
  // Kept so that checkContigs can name the file in its messages.
  path_ = path;
  // The deleter closes the file on every return below, and is not run when fopen gave null.
  std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(path, "r"), fclose);
  if (!file) {
    refuseFileLimit(path, errno);
    fprintf(messages_, errorText("Failed to open file %s: %s\n"), path, strerror(errno));
    return false;
  }
  int32_t kind = kRegionStrings;
  if (!detectKind(file.get(), &kind, messages_)) {
    fprintf(messages_, errorText("Failed to load intervals from file %s\n"), path);
    return false;
  }
  kind_ = kind;
  // detectKind has consumed lines that the chosen reader must see again, the Picard header among
  // them.
  rewind(file.get());
  targetCache_.clear();

  bool ok = false;
  switch (kind) {
    case kPicardList:
      ok = readPicard(file.get());
      if (!ok) fprintf(messages_, errorText("Failed to load Picard style interval list %s\n"), path);
      break;
    case kBed:
      ok = readBed(file.get());
      if (!ok) fprintf(messages_, errorText("Failed to load BED file %s\n"), path);
      break;
    default:
      ok = readRegionLines(file.get());
      if (!ok) fprintf(messages_, errorText("Failed to load intervals from file %s\n"), path);
      break;
  }
  // Nothing is rolled back: entries read before the failure remain, and count_ keeps its former
  // value.
  if (!ok) return false;
  // Covers the whole list, including entries added before this load, because loading appends.
  count_ = size();
  return true;
}

bool IntervalList::readRegionLines(FILE* file) {
  LineReader reader(file);
  std::string original;
  while (reader.next()) {
    char* line = reader.text();
    if (line[0] == '#') continue;
    original = line;
    Interval interval;
    if (!parseInterval(&interval, line)) {
      fprintf(messages_, "Failed to parse string %s at line %d\n", printableText(original).c_str(),
              reader.lineNumber());
      // The first bad line ends the load, whereas readBed goes on to report the others.
      return false;
    }
    addEntry(interval.contig, interval.begin, interval.end, 0, std::string());
  }
  if (reader.failed()) {
    fprintf(messages_, "Failed to read file at line %d: %s\n", reader.lineNumber() + 1, strerror(errno));
    return false;
  }
  return true;
}

bool IntervalList::readBed(FILE* file) {
  LineReader reader(file);
  std::vector<char*> fields;
  std::string original;
  bool failed = false;
  while (reader.next()) {
    char* line = reader.text();
    const int lineNumber = reader.lineNumber();
    if (line[0] == '#' || startsWith(line, "browser") || startsWith(line, "track")) continue;
    // splitBedFields cuts the line in place, so messages quote this copy.
    original = line;
    splitBedFields(line, &fields);
    if (fields.empty()) continue;
    if (fields.size() < 3) {
      fprintf(messages_, errorText("BED: Invalid line \"%s\" at line %d\n"), printableText(original).c_str(),
              lineNumber);
      failed = true;
      continue;
    }
    // Gives the contig its slot before the numbers are checked, so slots follow the order of the
    // file's lines even where one is refused.
    contigIndexOf(fields[0]);
    uint32_t position[2] = {0, 0};
    bool numbersOk = true;
    // Both numbers are parsed whatever the first gives, so a line with two bad values is reported
    // twice.
    for (int i = 0; i < 2; ++i) {
      uint64_t value = 0;
      switch (parseDecimal(fields[1 + i], kContigEnd, &value)) {
        case Number::kOk:
          position[i] = static_cast<uint32_t>(value);
          break;
        case Number::kInvalid:
          fprintf(messages_, errorText("%s: Invalid %s value %s at line %d\n"), "BED", "locus",
                  printableText(fields[1 + i]).c_str(),
                  lineNumber);
          numbersOk = false;
          break;
        case Number::kOutOfRange:
          fprintf(messages_, errorText("%s: %s val %s is out of range [%s, %s] at line %d\n"), "BED", "locus",
                  printableText(fields[1 + i]).c_str(), "0", "UINT_MAX", lineNumber);
          numbersOk = false;
          break;
      }
    }
    if (!numbersOk) {
      failed = true;
      continue;
    }
    // Equal bounds are accepted as an empty entry, which sortAndMerge later drops.
    if (position[1] < position[0]) {
      fprintf(messages_, errorText("BED: chromStart > chromEnd for line \"%s\" at line %d\n"),
              printableText(original).c_str(),
              lineNumber);
      failed = true;
      continue;
    }
    // After the first bad line the rest are only checked, not stored. BED bounds are already
    // 0-based and half-open, so "chr1 10 20 x" becomes [10, 20) named x without a shift; the
    // strand stays 0 whatever further columns hold.
    if (!failed) addEntry(fields[0], position[0], position[1], 0, fields.size() > 3 ? fields[3] : "");
  }
  if (reader.failed()) {
    fprintf(messages_, "Failed to read file at line %d: %s\n", reader.lineNumber() + 1, strerror(errno));
    failed = true;
  }
  return !failed;
}

bool IntervalList::readPicard(FILE* file) {
  LineReader reader(file);
  std::vector<char*> fields;
  std::map<std::string, size_t> headerPosition;
  // Starts from the header of lists loaded earlier, so a second Picard file is checked against the
  // lengths already known.
  for (size_t i = 0; i < headerContigs_.size(); ++i) headerPosition[headerContigs_[i].name] = i;

  // Header: '#' and '@' lines up to the first other line; every problem of
  // the header is reported before the load fails.
  bool headerFailed = false;
  bool haveDataLine = false;
  while (reader.next()) {
    char* line = reader.text();
    const int lineNumber = reader.lineNumber();
    if (line[0] == '#') continue;
    if (line[0] != '@') {
      // This line stays in the reader's buffer; the target loop is a do-while so that it handles
      // it before asking for the next.
      haveDataLine = true;
      break;
    }
    char* tab = strchr(line, '\t');
    if (tab == nullptr) continue;
    *tab = '\0';
    if (strcmp(line + 1, "SQ") != 0) continue;
    splitTabs(tab + 1, &fields);
    std::map<std::string, std::string> keys;
    for (char* field : fields) {
      // Split at the first colon, so the value may hold more: "SN:HLA-A*01:01" gives the key SN
      // and the value HLA-A*01:01. If a key is repeated, the last value stands.
      char* colon = strchr(field, ':');
      if (colon == nullptr) {
        keys[field] = std::string();
      } else {
        keys[std::string(field, colon)] = colon + 1;
      }
    }
    auto sn = keys.find("SN");
    auto ln = keys.find("LN");
    if (sn == keys.end()) {
      fprintf(messages_, "Missing SN in @SQ header at line %d\n", lineNumber);
      headerFailed = true;
    }
    if (ln == keys.end()) {
      fprintf(messages_, "Missing LN in @SQ header at line %d\n", lineNumber);
      headerFailed = true;
    }
    // Tested after both messages, so a line lacking SN and LN reports the two together.
    if (sn == keys.end() || ln == keys.end()) continue;
    uint64_t length = 0;
    if (parseDecimal(ln->second.c_str(), kContigEnd, &length) != Number::kOk) {
      fprintf(messages_, "Invalid LN %s in @SQ header at line %d\n", printableText(ln->second).c_str(), lineNumber);
      headerFailed = true;
      continue;
    }
    auto seen = headerPosition.find(sn->second);
    if (seen != headerPosition.end()) {
      // A contig repeated with the same length is passed over; a different length fails the
      // header.
      if (headerContigs_[seen->second].length != length) {
        fprintf(messages_, "Inconsistent LN in @SQ header at line %d\n", lineNumber);
        headerFailed = true;
      }
      continue;
    }
    contigIndexOf(sn->second);
    const char* key = contigIndex_.find(sn->second)->first.c_str();
    // The place in headerContigs_ and the slot from contigIndexOf are separate numberings. They
    // differ once another source has named contigs first, so one must not be used for the other.
    headerPosition[sn->second] = headerContigs_.size();
    headerContigs_.push_back({key, 0, static_cast<uint32_t>(length)});
  }
  if (!haveDataLine && reader.failed()) {
    fprintf(messages_, "Failed to read header at line %d: %s\n", reader.lineNumber() + 1, strerror(errno));
    return false;
  }
  if (headerFailed) return false;
  // A header without targets is a valid list that adds no entries.
  if (!haveDataLine) return true;

  // Targets: "contig start end strand name", 1-based and inclusive.
  do {
    char* line = reader.text();
    const int lineNumber = reader.lineNumber();
    if (line[0] == '#') continue;
    // trim also removes trailing tabs, so a row whose name is empty has four columns and is
    // refused, as is a blank line, which counts as one.
    splitTabs(trim(line), &fields);
    if (fields.size() != 5) {
      fprintf(messages_, "5 tab separated columns expected, got %d at line %d\n", static_cast<int>(fields.size()),
              lineNumber);
      return false;
    }
    auto header = headerPosition.find(fields[0]);
    if (header == headerPosition.end()) {
      fprintf(messages_, "Cannot find contig %s at line %d\n", printableText(fields[0]).c_str(), lineNumber);
      return false;
    }
    uint64_t start = 0;
    uint64_t end = 0;
    // Positions start at 1 here, and refusing 0 also keeps start - 1 below from wrapping.
    if (parseDecimal(fields[1], kContigEnd, &start) != Number::kOk || start == 0) {
      fprintf(messages_, "Invalid start value %s at line %d\n", printableText(fields[1]).c_str(), lineNumber);
      return false;
    }
    if (parseDecimal(fields[2], kContigEnd, &end) != Number::kOk) {
      fprintf(messages_, "Invalid end value %s at line %d\n", printableText(fields[2]).c_str(), lineNumber);
      return false;
    }
    uint8_t strand = 0;
    if (strcmp(fields[3], "-") == 0) {
      strand = 1;
    } else if (strcmp(fields[3], "+") != 0) {
      fprintf(messages_, "Invalid strand flag %s at line %d\n", printableText(fields[3]).c_str(), lineNumber);
      return false;
    }
    const Contig& contig = headerContigs_[header->second];
    // Only a warning: the entry is stored with its bounds as given, and clipToContigs can cut it
    // later.
    if (end > contig.length) fprintf(messages_, "Warning: target out of bound at line %d\n", lineNumber);
    // The inclusive 11 to 20 becomes [10, 20): the start drops by one and the end stays.
    addEntry(contig.name, static_cast<uint32_t>(start - 1), static_cast<uint32_t>(end), strand, fields[4]);
  } while (reader.next());
  if (reader.failed()) {
    fprintf(messages_, "Failed to read file at line %d: %s\n", reader.lineNumber() + 1, strerror(errno));
    return false;
  }
  return true;
}

// With flag 0 a Picard header must equal contigs in count, order, names and lengths. With flag 1
// the contigs may be a selection from the header, in header order, and a list without a header
// passes unchecked.
bool IntervalList::checkContigs(const std::vector<Contig>& contigs, int flag) const {
  if (headerContigs_.empty() && flag == 1) return true;

  if (!headerContigs_.empty() && flag == 0) {
    if (headerContigs_.size() != contigs.size()) {
      fprintf(messages_,
              errorText("interval list header and ref contigs have different number of contigs, %ld vs %ld\n"),
              static_cast<long>(headerContigs_.size()), static_cast<long>(contigs.size()));
      return false;
    }
    // The sizes were found equal above, so one index serves both vectors.
    for (size_t i = 0; i < contigs.size(); ++i) {
      if (strcmp(headerContigs_[i].name, contigs[i].name) != 0) {
        fprintf(messages_,
                errorText("interval list header and ref contigs have different contig name for contig %d, %s vs %s\n"),
                static_cast<int>(i), printableText(headerContigs_[i].name).c_str(),
                printableText(contigs[i].name).c_str());
        return false;
      }
      if (headerContigs_[i].length != contigs[i].length) {
        fprintf(messages_,
                errorText("interval list header and ref contigs have different length for contig %s, %d vs %d\n"),
                printableText(headerContigs_[i].name).c_str(), static_cast<int>(headerContigs_[i].length),
                static_cast<int>(contigs[i].length));
        return false;
      }
    }
  }

  if (!headerContigs_.empty() && flag == 1) {
    std::map<std::string, size_t> headerPosition;
    for (size_t i = 0; i < headerContigs_.size(); ++i) headerPosition[headerContigs_[i].name] = i;
    size_t previous = 0;
    for (const Contig& contig : contigs) {
      auto it = headerPosition.find(contig.name);
      if (it == headerPosition.end()) {
        fprintf(messages_, errorText("Contig %s in bam files is not in interval list file header\n"),
                printableText(contig.name).c_str());
        return false;
      }
      // Gaps are allowed, steps back are not: against a header c1, c2, c3, the contigs c1, c3
      // pass, while c3, c1 fail because position 0 is below 2.
      if (it->second < previous) {
        fprintf(messages_, errorText("Contig %s in bam files is out of order compared to interval list file header\n"),
                printableText(contig.name).c_str());
        return false;
      }
      const Contig& header = headerContigs_[it->second];
      if (header.begin != contig.begin || header.length != contig.length) {
        fprintf(messages_,
                errorText("Contig %s in bam file has different size then in the interval list file header\n"),
                printableText(contig.name).c_str());
        return false;
      }
      previous = it->second;
    }
    return true;
  }

  // Every named contig must be a reference contig. Also run after a matching
  // Picard header, for contigs that other sources added to the same list.
  bool ok = true;
  std::map<std::string, bool> known;
  for (const Contig& contig : contigs) known[contig.name] = true;
  for (const auto& named : contigIndex_) {
    // The pseudo-contig of reads without coordinates is not expected in the reference. The loop
    // goes on after a miss, so all unknown names are reported in one run.
    if (named.first == kNoCoorContig || known.count(named.first) != 0) continue;
    if (!path_.empty()) {
      fprintf(messages_, errorText("Interval: Contig %s from file %s is not present in reference\n"),
              printableText(named.first).c_str(), path_.c_str());
    } else {
      fprintf(messages_, errorText("Interval: Contig %s is not present in reference\n"),
              printableText(named.first).c_str());
    }
    ok = false;
  }
  return ok;
}

void IntervalList::pad(int32_t n) {
  if (n > 0) {
    const uint32_t by = static_cast<uint32_t>(n);
    for (auto& v : entries_) {
      for (Entry& e : v) {
        // Skipped so that widening cannot turn an empty entry into a real one.
        if (e.begin >= e.end) continue;
        e.begin = e.begin < by ? 0 : e.begin - by;
        // Comparing with kContigEnd - by avoids wrapping, and an end of kContigEnd stays there.
        e.end = e.end > kContigEnd - by ? kContigEnd : e.end + by;
      }
    }
  } else if (n < 0) {
    // Widened before negating, because the lowest int32_t has no positive counterpart in 32 bits.
    const uint32_t by = static_cast<uint32_t>(-static_cast<int64_t>(n));
    for (auto& v : entries_) {
      for (Entry& e : v) {
        if (e.begin >= e.end) continue;
        // May invert the entry; the next sortAndMerge drops it.
        e.begin = e.begin > kContigEnd - by ? kContigEnd : e.begin + by;
        e.end = e.end < by ? 0 : e.end - by;
      }
    }
  }
  targetCache_.clear();
}

void IntervalList::clipToContigs(const std::vector<Contig>& contigs, std::vector<Entry>* outside) {
  for (const Contig& contig : contigs) {
    auto it = contigIndex_.find(contig.name);
    // Contigs without a slot have nothing to clip. Entries of contigs absent from the argument are
    // left untouched.
    if (it == contigIndex_.end() || static_cast<size_t>(it->second) >= entries_.size()) continue;
    std::vector<Entry>& v = entries_[static_cast<size_t>(it->second)];
    size_t kept = 0;
    for (size_t i = 0; i < v.size(); ++i) {
      Entry& e = v[i];
      // For a length of 1000, [1000, 1010) leaves the list, going to outside if that is given, and
      // [990, 1200) is cut below to [990, 1000). Empty entries are kept as they are.
      if (e.begin < e.end && e.begin >= contig.length) {
        if (outside) outside->push_back(std::move(e));
        continue;
      }
      if (e.begin < e.end) e.end = std::min(e.end, contig.length);
      // The guard avoids moving an entry onto itself, which could lose its name.
      if (kept != i) v[kept] = std::move(e);
      ++kept;
    }
    v.erase(v.begin() + static_cast<std::ptrdiff_t>(kept), v.end());
  }
  targetCache_.clear();
}

void IntervalList::splitOverlaps() {
  for (auto& v : entries_) {
    for (size_t i = 0; i + 1 < v.size(); ++i) {
      if (v[i].end > v[i + 1].begin) {
        // The overlap is shared at its middle, rounded up: [0, 10) and [5, 20) meet at (10 + 5 +
        // 1) / 2 = 8. The sum needs 64 bits since both bounds may be near 2^32.
        const uint32_t middle =
            static_cast<uint32_t>((static_cast<uint64_t>(v[i].end) + v[i + 1].begin + 1) / 2);
        v[i].end = middle;
        v[i + 1].begin = middle;
      }
    }
  }
  targetCache_.clear();
}

void IntervalList::splitLong(uint64_t bin) {
  // Keeps the divisions by bin below from dividing by zero.
  if (bin == 0) bin = 1;
  for (auto& v : entries_) {
    if (v.empty()) continue;
    std::vector<Entry> pieces;
    pieces.reserve(v.size());
    for (Entry& e : v) {
      const uint64_t length = e.begin < e.end ? e.end - e.begin : 0;
      if (length / 2 < bin) {  // fewer than 2 * bin bases, without overflowing
        pieces.push_back(std::move(e));
        continue;
      }
      // The step is at least bin. For 1100 bases and a bin of 300, 1100 / 300 = 3 pieces give a
      // step of 366.
      const uint64_t step = length / (length / bin);
      uint64_t start = e.begin;
      for (int k = 0; start < e.end; ++k) {
        // The last piece takes the remainder: in that example the cuts fall at 366 and 732, then
        // 368 bases are left, fewer than 600, and stay whole.
        const uint64_t stop = (e.end - start) / 2 < bin ? e.end : start + step;
        // Pieces of "x" are named x_0, x_1 and so on; unnamed entries stay unnamed, and entries
        // too short to cut keep their name unchanged.
        std::string name = e.name.empty() ? std::string() : e.name + "_" + std::to_string(k);
        pieces.push_back({e.contig, static_cast<uint32_t>(start), static_cast<uint32_t>(stop), e.strand,
                          std::move(name)});
        start = stop;
      }
    }
    v.swap(pieces);
  }
  targetCache_.clear();
}

void IntervalList::sortAndMerge() {
  for (auto& v : entries_) {
    if (v.empty()) continue;
    std::sort(v.begin(), v.end(), entryLess);
    std::vector<Entry> merged;
    merged.reserve(v.size());
    for (Entry& e : v) {
      if (e.begin >= e.end) continue;
      // Touching entries merge as well: [0, 10) named a and [10, 20) named b become [0, 20) named
      // a|b. The strand is that of the entry sorted first.
      if (!merged.empty() && e.begin <= merged.back().end) {
        merged.back().end = std::max(merged.back().end, e.end);
        joinNames(&merged.back(), e);
      } else {
        merged.push_back(std::move(e));
      }
    }
    // A contig whose entries were all dropped keeps its empty vector, so the slots in contigIndex_
    // still fit.
    v.swap(merged);
  }
  targetCache_.clear();
}

// Builds the map on first use and returns the same object until a reshaping method clears it. The
// pointer belongs to the list, and what it shows is emptied by such a call.
const IntervalList::TargetMap* IntervalList::targetMap() {
  if (kind_ != kPicardList && kind_ != kBed) {
    throw std::runtime_error(errorText("Interval list has no target information"));
  }
  if (!targetCache_.empty() || entries_.empty()) return &targetCache_;
  // Inverts contigIndex_, from name to slot into slot to name, to find the key for each vector of
  // entries_.
  std::vector<const std::string*> names(entries_.size(), nullptr);
  for (const auto& named : contigIndex_) {
    if (static_cast<size_t>(named.second) < names.size()) names[named.second] = &named.first;
  }
  static const std::string kUnnamed;
  for (size_t i = 0; i < entries_.size(); ++i) {
    std::vector<Entry>& sorted = targetCache_[names[i] != nullptr ? *names[i] : kUnnamed];
    // Sorting a copy leaves the order in entries_ alone. Contigs without entries still get an
    // empty vector.
    sorted = entries_[i];
    std::sort(sorted.begin(), sorted.end(), entryLess);
  }
  return &targetCache_;
}

// Appends to whatever ranges already holds, neither sorting nor merging, so mergeRangesByContig is
// still needed before an intersection. Each interval points at the key in ranges rather than at
// this list's name, and so does not depend on the list staying alive.
void IntervalList::getRangesByContig(RangeMap* ranges) const {
  for (const auto& v : entries_) {
    for (const Entry& e : v) {
      auto it = ranges->try_emplace(e.contig).first;
      it->second.push_back({it->first.c_str(), e.begin, e.end});
    }
  }
}
