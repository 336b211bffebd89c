/*
 * Checks the text columns of split VCF data lines and finds lines given twice at one place of a
 * sorted input. The constructor fills the key tables from the header first and from the program's
 * own meanings second; check then goes through QUAL, FILTER, INFO, FORMAT and the samples and
 * returns text for the first fault. formatKinds must succeed before checkSample, which reads the
 * kinds left in lastKinds_. The key tables, the cached FORMAT and the reason text change without a
 * lock, so a checker belongs to one thread, while warnings go through a mutex-guarded set that
 * several checkers can share.
 */
#include "readdata/vcf/VcfRecordCheck.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/ErrorFormat.h"
#include "readdata/vcf/VCFEvent.h"
#include "readdata/vcf/VCFHeader.h"

namespace {

// Characters a key may hold: none of blanks, controls, bytes beyond ASCII
// and the ones that delimit header lines and fields.
struct KeyChars {
  bool ok[256];
  KeyChars() {
    // The test c > ' ' keeps byte 0 out; the INFO scan in check relies on that to stop at the
    // column's terminator.
    for (int c = 0; c < 256; ++c) ok[c] = c > ' ' && c < 0x7f && !std::strchr("<>,\"=;:", c);
  }
};
const KeyChars kKeyChars;

// An empty key fails, so a FORMAT such as "GT::DP" or "GT:" is refused. A leading digit is
// allowed: "1000G" passes.
bool isKey(const char* p, const char* end) {
  if (p == end) return false;
  for (; p < end; ++p)
    if (!kKeyChars.ok[static_cast<unsigned char>(*p)]) return false;
  return true;
}

// A whole float: "." or what strtod reads to the end.
bool isFloat(const char* p, const char* end) {
  if (end - p == 1 && *p == '.') return true;
  // strtod skips leading blanks, so a space or tab in front would otherwise pass.
  if (p == end || *p == ' ' || *p == '\t') return false;
  // strtod needs a terminated string, but a sample's item ends at ',', ':' or a tab, hence the
  // copy. Text of 64 bytes or more is refused, as the terminator must fit too.
  char buf[64];
  const size_t n = static_cast<size_t>(end - p);
  if (n >= sizeof buf) return false;
  std::memcpy(buf, p, n);
  buf[n] = '\0';
  char* stop = nullptr;
  std::strtod(buf, &stop);
  // Only the stopping place counts: "1.5x" stops at the x and fails, while "1e999" passes although
  // it overflows to infinity.
  return stop == buf + n;
}

// An empty item passes, so "0.1,,0.3" is read as three items.
bool isFloatItem(const char* p, const char* end) { return p == end || isFloat(p, end); }

// Comma-separated items of one kind.
template <typename Item>
bool allItems(const char* p, const char* end, Item item) {
  // The item test runs at least once, even on an empty range, and a trailing comma leaves one last
  // empty item: "1," tests "1" and then "".
  for (;;) {
    const char* comma = static_cast<const char*>(std::memchr(p, ',', static_cast<size_t>(end - p)));
    const char* stop = comma ? comma : end;
    if (!item(p, stop)) return false;
    if (!comma) return true;
    p = comma + 1;
  }
}

// The largest allele number that VCF readers hold: they keep an allele
// with its phase bit in a 32-bit signed value, and refuse a larger one. An
// allele beyond the record's ALT alleles is read (readers take it).
constexpr uint32_t kMaxGenotypeAllele = (1u << 30) - 2;

// Alleles (numbers up to kMaxGenotypeAllele, or ".") joined by '/' or '|'.
bool isGenotype(const char* p, const char* end) {
  if (p == end) return false;
  for (;;) {
    const char* q = p;
    if (q < end && *q == '.') {
      ++q;
    } else {
      uint64_t allele = 0;
      for (; q < end && *q >= '0' && *q <= '9'; ++q) {
        allele = allele * 10 + uint64_t(*q - '0');
        // Testing after each digit keeps the 64-bit value from wrapping however long the number
        // is: it is at most ten times the limit plus 9 when it is refused.
        if (allele > kMaxGenotypeAllele) return false;
      }
    }
    // Neither a '.' nor a digit was read, as in "/1" or the second allele of "0//1".
    if (q == p) return false;
    if (q == end) return true;
    if (*q != '/' && *q != '|') return false;
    p = q + 1;
    if (p == end) return false;
  }
}

}  // namespace

// meanings must not be null, since meanings() dereferences it unchecked.
UndefinedKeys::UndefinedKeys(std::string program, std::string path,
                             std::shared_ptr<const std::vector<Meaning>> meanings)
    : program_(std::move(program)), path_(std::move(path)), meanings_(std::move(meanings)) {}

void UndefinedKeys::met(bool info, std::string_view key, const Meaning* meaning, const VCFEvent& e) {
  {
    // The lock covers just the look-up and insertion in told_; the message is built and written
    // after it is released, so other readers don't wait for stderr.
    std::lock_guard<std::mutex> lock(mutex_);
    // Insertion and test are one step, so of two threads meeting a key together one warns. INFO
    // and FORMAT keys of the same name are told apart.
    if (!told_.emplace(info, std::string(key)).second) return;
  }
  std::string how = "it is carried through as its records give it";
  if (meaning) {
    std::string_view d = meaning->description;
    // The length test keeps a lone quote, which is both front and back, from making the length
    // passed to substr wrap below zero.
    if (d.size() >= 2 && d.front() == '"' && d.back() == '"') d = d.substr(1, d.size() - 2);
    how = "it is read as the variant callers write it (" + std::string(d) + ")";
  }
  // The key is a view into the record without a terminator, so it is printed with its length.
  // start counts from 0 and is shown from 1.
  std::fprintf(stderr,
               "Warning: %s: the header of %s does not define the %s key %.*s, which its records carry (first at "
               "%s:%u): %s\n",
               program_.c_str(), path_.c_str(), info ? "INFO" : "FORMAT", static_cast<int>(key.size()), key.data(),
               printableText(e.contig()).c_str(), e.start + 1, how.c_str());
}

// The description goes in with its quotes, unlike in met, because the text shows a complete header
// line.
std::string UndefinedKeys::refusal(const Meaning& m) const {
  const char* kind = m.info ? "INFO" : "FORMAT";
  return std::string(m.info ? "an " : "a ") + kind + " key " + m.id + " that the header does not define, which " +
         program_ + " reads only by its header line (the output's annotations follow the headers): add ##" + kind +
         "=<ID=" + m.id + ",Number=" + m.number + ",Type=" + m.type + ",Description=" + m.description +
         "> to the header";
}

VcfRecordCheck::VcfRecordCheck(const VCFHeader& header, bool declaredKeys)
    : VcfRecordCheck(header, declaredKeys, nullptr) {}

VcfRecordCheck::VcfRecordCheck(const VCFHeader& header, std::shared_ptr<UndefinedKeys> undefined)
    : VcfRecordCheck(header, false, std::move(undefined)) {}

VcfRecordCheck::VcfRecordCheck(const VCFHeader& header, bool declaredKeys, std::shared_ptr<UndefinedKeys> undefined)
    : declaredKeys_(declaredKeys), undefined_(std::move(undefined)) {
  const bool lookUp = declaredKeys_ || undefined_;
  for (const char* kind : {"INFO", "FORMAT"}) {
    const auto defs = header.definitions().find(kind);
    if (defs == header.definitions().end()) continue;
    const bool format = kind[0] == 'F';
    for (const VCFHeader::Definition& d : defs->second) {
      if (lookUp) (format ? formatKeys_ : infoKeys_).add(d.id, KeyEntry());
      if (!format) continue;
      // Types are recorded even when keys are not looked up, since checkSample needs them in
      // either mode.
      for (const std::string& a : d.attributes)
        if (a.compare(0, 5, "Type=") == 0) setType(d.id, std::string_view(a).substr(5));
    }
  }
  if (!undefined_) return;
  // The meanings of the keys the header lacks; its own lines stand.
  for (const UndefinedKeys::Meaning& m : undefined_->meanings()) {
    KeyTable& keys = m.info ? infoKeys_ : formatKeys_;
    // add leaves a key the header defined as it is, which is why the header's keys go in first.
    // The entry points into the meanings vector, which undefined_ keeps alive.
    const bool added = keys.add(m.id, KeyEntry{m.refused ? kRefused : kMeant, &m});
    if (added && !m.info && !m.refused) setType(m.id, m.type);
  }
}

// Other types get no entry, and formatKinds then treats the key as text.
void VcfRecordCheck::setType(const std::string& id, std::string_view type) {
  if (type == "Integer") typeOf_[id] = kInteger;
  if (type == "Float") typeOf_[id] = kFloat;
}

// The table must not be empty and its size must be a power of two, or the mask goes wrong. Keys
// alike in length, first, middle and last byte share a slot, such as "ABCD" and "AXCD" (bytes 0, 2
// and 3); find tells them apart by the full compare.
size_t VcfRecordCheck::KeyTable::slotOf(std::string_view key) const {
  const size_t n = key.size();
  size_t h = n * 0x9E3779B1u;
  if (n > 0) {
    h ^= size_t(static_cast<unsigned char>(key[0])) * 0x85EBCA77u;
    h ^= size_t(static_cast<unsigned char>(key[n / 2])) * 0xC2B2AE3Du;
    h ^= size_t(static_cast<unsigned char>(key[n - 1])) * 0x27D4EB2Fu;
  }
  return (h ^ (h >> 15)) & (slots_.size() - 1);
}

VcfRecordCheck::KeyEntry* VcfRecordCheck::KeyTable::find(std::string_view key) {
  if (slots_.empty()) return nullptr;
  // The probe ends because add keeps at least three quarters of the slots unused. The pointer
  // returned holds until an add grows the table.
  for (size_t i = slotOf(key);; i = (i + 1) & (slots_.size() - 1)) {
    Slot& s = slots_[i];
    if (!s.used) return nullptr;
    if (s.key.size() == key.size() && std::memcmp(s.key.data(), key.data(), key.size()) == 0) return &s.entry;
  }
}

bool VcfRecordCheck::KeyTable::add(std::string_view key, KeyEntry entry) {
  if (find(key)) return false;
  // The first key makes 64 slots, which take 16 keys (4 * 16 = 64); the 17th gives 68 > 64 and
  // doubles the table to 128.
  if (4 * (size_ + 1) > slots_.size()) {
    std::vector<Slot> old(std::max<size_t>(64, 2 * slots_.size()));
    old.swap(slots_);
    // Adding the old keys again counts them anew. Those calls don't grow the table, as it has just
    // doubled.
    size_ = 0;
    for (Slot& s : old)
      if (s.used) add(s.key, s.entry);
  }
  // The slot is computed after any growth, because the mask depends on the table's size.
  size_t i = slotOf(key);
  while (slots_[i].used) i = (i + 1) & (slots_.size() - 1);
  slots_[i].key.assign(key);
  slots_[i].entry = entry;
  slots_[i].used = true;
  ++size_;
  return true;
}

// Callers come here only for keys without an entry or in state kMeant or kRefused. Keys that are
// read end as kMet, so later records skip this call and the mutex behind it; a refused key keeps
// its state and is refused again.
const char* VcfRecordCheck::undefinedKey(bool info, std::string_view key, KeyEntry* entry, const VCFEvent& e) {
  if (!entry) {
    if (!undefined_) {
      reason_ = std::string(info ? "an INFO" : "a FORMAT") + " key " + std::string(key) +
                " that the header does not define";
      return reason_.c_str();
    }
    undefined_->met(info, key, nullptr, e);
    (info ? infoKeys_ : formatKeys_).add(key, KeyEntry{kMet, nullptr});
    return nullptr;
  }
  if (entry->state == kRefused) {
    reason_ = undefined_->refusal(*entry->meaning);
    return reason_.c_str();
  }
  if (entry->state == kMeant) {
    undefined_->met(info, key, entry->meaning, e);
    entry->state = kMet;
  }
  return nullptr;
}

const std::vector<char>* VcfRecordCheck::formatKinds(const char* format, size_t length, const VCFEvent& e) {
  // An unchanged FORMAT text needs no second look-up: its keys were accepted, and any warning
  // given, when it was first read.
  if (lastValid_ && lastFormat_.size() == length && std::memcmp(lastFormat_.data(), format, length) == 0)
    return &lastKinds_;
  // Cleared until the whole text is accepted, so a FORMAT refused halfway is not taken from the
  // cache, with half its kinds, for the next record.
  lastValid_ = false;
  lastFormat_ = format;
  lastKinds_.clear();
  // No kinds are kept for ".", and checkSample then accepts nothing but "." as a sample.
  if (std::strcmp(format, ".") == 0) {
    lastValid_ = true;
    return &lastKinds_;
  }
  for (const char* p = format;;) {
    const char* colon = std::strchr(p, ':');
    const char* end = colon ? colon : p + std::strlen(p);
    if (!isKey(p, end)) {
      reason_ = "a FORMAT key that is not a name";
      return nullptr;
    }
    const std::string key(p, end);
    if (declaredKeys_ || undefined_) {
      KeyEntry* entry = formatKeys_.find(key);
      if (!entry || entry->state == kMeant || entry->state == kRefused)
        if (undefinedKey(false, key, entry, e)) return nullptr;
    }
    char kind = kText;
    // GT is checked as a genotype whatever Type the header gives it.
    if (key == "GT") {
      kind = kGenotype;
    } else {
      auto t = typeOf_.find(key);
      if (t != typeOf_.end()) kind = t->second;
    }
    lastKinds_.push_back(kind);
    if (!colon) break;
    p = colon + 1;
  }
  lastValid_ = true;
  return &lastKinds_;
}

namespace {

// Byte classes of sample text: the ends of a value, and what an Integer
// value of whole numbers holds.
struct SampleChars {
  bool stop[256] = {};
  bool digitOrComma[256] = {};
  SampleChars() {
    stop[':'] = stop['\t'] = stop['\0'] = true;
    for (int c = '0'; c <= '9'; ++c) digitOrComma[c] = true;
    digitOrComma[','] = true;
  }
};
const SampleChars kSampleChars;

// Items "", "." or [+-]digits joined by ',', ending at a stop byte; *end is
// set to that byte.
bool isIntegerValue(const char* p, const char** end) {
  const char* item = p;
  bool ok = true;
  for (;; ++p) {
    const char c = *p;
    if (c >= '0' && c <= '9') continue;
    if (c == ',' || kSampleChars.stop[static_cast<unsigned char>(c)]) {
      // A sign with no digit after it fails here, when its item ends; an empty item passes.
      ok = ok && !(p - item == 1 && (*item == '+' || *item == '-'));
      if (c != ',') break;
      item = p + 1;
      continue;
    }
    // Anything but a digit may stand only at the start of an item, and '.' must be the whole item.
    // Reading p[1] stays inside the text, as *p is not the terminator.
    ok = ok && p == item &&
         (c == '+' || c == '-' || (c == '.' && (p[1] == ',' || kSampleChars.stop[static_cast<unsigned char>(p[1])])));
  }
  *end = p;
  return ok;
}

}  // namespace

const char* VcfRecordCheck::checkSample(const char* p, const char** next) {
  // One pass over the sample's text: a value ends at ':', the sample at a
  // tab or the line's end.
  const std::vector<char>& kinds = lastKinds_;
  for (size_t i = 0;; ++i) {
    const char* value = p;
    // A value beyond the last key is scanned as text, so that its end is found before it is
    // refused below.
    const char kind = i < kinds.size() ? kinds[i] : char(kText);
    bool ok = true;
    if (kind == kInteger) {
      // Whole numbers and commas, the common case, need no more.
      while (kSampleChars.digitOrComma[static_cast<unsigned char>(*p)]) ++p;
      // The fast scan met a sign, a '.' or a bad byte, so the value is read again from its start;
      // p then moves to its end.
      if (!kSampleChars.stop[static_cast<unsigned char>(*p)]) ok = isIntegerValue(value, &p);
    } else {
      while (!kSampleChars.stop[static_cast<unsigned char>(*p)]) ++p;
      // An empty GT value fails, whereas empty Integer and Float values pass.
      if (kind == kGenotype) ok = isGenotype(value, p);
      if (kind == kFloat) ok = allItems(value, p, isFloatItem);
    }
    if (i >= kinds.size()) {
      // "." alone stands for a sample without values.
      if (!(i == 0 && p - value == 1 && *value == '.' && *p != ':')) return "more sample values than FORMAT keys";
    } else if (!ok) {
      return kind == kGenotype ? "a GT value that is not alleles"
             : kind == kInteger ? "an Integer FORMAT value that is not a number"
                                : "a Float FORMAT value that is not a number";
    }
    // A sample may stop early: under GT:AD:DP, "0/1" is accepted with AD and DP left out.
    if (*p != ':') break;
    ++p;
  }
  *next = *p == '\t' ? p + 1 : nullptr;
  return nullptr;
}

// Bytes above 0x7f pass here, though not in keys. Byte 0 fails, which ends the scan of the FILTER
// column in check.
bool isFilterIdByte(unsigned char b) { return b > ' ' && b != 0x7f && !std::strchr(";,<>", b); }

// The text returned is either a literal or reason_, which a later call may overwrite.
const char* VcfRecordCheck::check(const VCFEvent& e) {
  const char* qual = e.qual();
  if (!(qual[0] == '.' && qual[1] == '\0') && !isFloat(qual, qual + std::strlen(qual)))
    return "a QUAL that is not a number";
  const char* filter = e.filter();
  if (!(filter[0] == '.' && filter[1] == '\0')) {
    for (const char* p = filter;; ++p) {
      const char* id = p;
      while (isFilterIdByte(static_cast<unsigned char>(*p))) ++p;
      // An empty ID is refused wherever it stands: ";q10", "q10;" and "a;;b" all fail.
      if (p == id || (*p != ';' && *p != '\0')) return "a FILTER that is not a list of filter IDs";
      if (*p == '\0') break;
    }
  }
  const char* info = e.info();
  const bool lookUp = declaredKeys_ || undefined_;
  if (!(info[0] == '.' && info[1] == '\0')) {
    // Keys only: a key ends at '=', ';' or the column's end, its value at
    // the next ';'.
    for (const char* p = info; *p;) {
      const char* key = p;
      while (kKeyChars.ok[static_cast<unsigned char>(*p)]) ++p;
      if (*p != '=' && *p != ';' && *p != '\0') return "an INFO key that is not a name";
      // "=5" is refused for its missing key, but an empty item, as in "DP=3;;DB", passes and is
      // not looked up.
      if (p == key && *p == '=') return "an INFO key that is not a name";
      if (lookUp && p > key) {
        // Defined keys, the common case, cost one look-up.
        const std::string_view k(key, size_t(p - key));
        KeyEntry* entry = infoKeys_.find(k);
        if (!entry || entry->state == kMeant || entry->state == kRefused)
          if (const char* why = undefinedKey(true, k, entry, e)) return why;
      }
      if (*p == '=') {
        // The value is skipped unread, so it may hold further '=' signs. No ';' after it means it
        // was the last item.
        p = std::strchr(p, ';');
        if (!p) break;
      }
      if (*p == ';') ++p;
    }
  }
  const char* format = e.format();
  // With FORMAT "GT:DP" at offset 40, the samples must start at 40 + 5 + 1 = 46; otherwise FORMAT
  // is left unchecked.
  const size_t formatLength = std::strlen(format);
  // Sample columns follow only when the tab after FORMAT was split.
  if (e.offsets[VCFEvent::kSample] != e.offsets[VCFEvent::kFormat] + formatLength + 1) return nullptr;
  if (!formatKinds(format, formatLength, e)) return reason_.c_str();
  // checkSample gets p by value and writes the next column's start back through &p; null ends the
  // loop.
  for (const char* p = e.samples(); p;)
    if (const char* why = checkSample(p, &p)) return why;
  return nullptr;
}

long RepeatedRecordCheck::repeatOf(std::string_view contig, uint64_t start, std::string_view line, long number) {
  // placed_ is needed because the initial empty contig and start 0 could match a real first place.
  // Input must be sorted: a place that comes back later is taken as new.
  if (!placed_ || start != start_ || contig != contig_) {
    placed_ = true;
    contig_.assign(contig);
    start_ = start;
    first_.assign(line);
    firstNumber_ = number;
    // Not clear(), which would zero all the buckets a crowded place grew,
    // at every place after it.
    if (!more_.empty()) std::unordered_map<std::string, long>().swap(more_);
    return 0;
  }
  if (line == first_) return firstNumber_;
  const auto [it, added] = more_.emplace(std::string(line), number);
  return added ? 0 : it->second;
}

std::string RepeatedRecordCheck::repeatText(long number, std::string_view contig, uint64_t start, long earlier) {
  return "its line " + std::to_string(number) + " (" + std::string(contig) + ":" + std::to_string(start + 1) +
         ") repeats its line " + std::to_string(earlier) + ": a record is given twice";
}
