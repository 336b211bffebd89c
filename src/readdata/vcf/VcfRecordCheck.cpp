#include "readdata/vcf/VcfRecordCheck.h"

#include <cstdlib>
#include <cstring>

#include "readdata/vcf/VCFEvent.h"
#include "readdata/vcf/VCFHeader.h"

namespace {

// Characters a key may not hold: blanks, controls, bytes beyond ASCII and
// the ones that delimit header lines and fields.
bool keyChar(unsigned char c) { return c > ' ' && c < 0x7f && !std::strchr("<>,\"=;:", c); }

bool isKey(const char* p, const char* end) {
  if (p == end) return false;
  for (; p < end; ++p)
    if (!keyChar(static_cast<unsigned char>(*p))) return false;
  return true;
}

// A whole float: "." or what strtod reads to the end.
bool isFloat(const char* p, const char* end) {
  if (end - p == 1 && *p == '.') return true;
  if (p == end || *p == ' ' || *p == '\t') return false;
  char buf[64];
  const size_t n = static_cast<size_t>(end - p);
  if (n >= sizeof buf) return false;
  std::memcpy(buf, p, n);
  buf[n] = '\0';
  char* stop = nullptr;
  std::strtod(buf, &stop);
  return stop == buf + n;
}

// An integer item: empty or "." (missing) or an optional sign and digits.
bool isIntegerItem(const char* p, const char* end) {
  if (p == end || (end - p == 1 && *p == '.')) return true;
  if (*p == '-' || *p == '+') ++p;
  if (p == end) return false;
  for (; p < end; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}

bool isFloatItem(const char* p, const char* end) { return p == end || isFloat(p, end); }

// Comma-separated items of one kind.
template <typename Item>
bool allItems(const char* p, const char* end, Item item) {
  for (;;) {
    const char* comma = static_cast<const char*>(std::memchr(p, ',', static_cast<size_t>(end - p)));
    const char* stop = comma ? comma : end;
    if (!item(p, stop)) return false;
    if (!comma) return true;
    p = comma + 1;
  }
}

// Alleles (numbers or ".") joined by '/' or '|'.
bool isGenotype(const char* p, const char* end) {
  if (p == end) return false;
  for (;;) {
    const char* q = p;
    if (q < end && *q == '.') {
      ++q;
    } else {
      while (q < end && *q >= '0' && *q <= '9') ++q;
    }
    if (q == p) return false;
    if (q == end) return true;
    if (*q != '/' && *q != '|') return false;
    p = q + 1;
    if (p == end) return false;
  }
}

}  // namespace

VcfRecordCheck::VcfRecordCheck(const VCFHeader& header) {
  const auto it = header.definitions().find("FORMAT");
  if (it == header.definitions().end()) return;
  for (const VCFHeader::Definition& d : it->second) {
    for (const std::string& a : d.attributes) {
      if (a == "Type=Integer") typeOf_[d.id] = kInteger;
      if (a == "Type=Float") typeOf_[d.id] = kFloat;
    }
  }
}

const std::vector<char>* VcfRecordCheck::formatKinds(const char* format) {
  if (lastValid_ && lastFormat_ == format) return &lastKinds_;
  lastValid_ = false;
  lastFormat_ = format;
  lastKinds_.clear();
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
    char kind = kText;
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

const char* VcfRecordCheck::checkSample(const char* value, const char* end) {
  const std::vector<char>& kinds = lastKinds_;
  size_t i = 0;
  for (const char* p = value;; ++i) {
    const char* colon = static_cast<const char*>(std::memchr(p, ':', static_cast<size_t>(end - p)));
    const char* stop = colon ? colon : end;
    if (i >= kinds.size()) {
      // "." alone stands for a sample without values.
      if (i == 0 && stop - p == 1 && *p == '.' && !colon) return nullptr;
      return "more sample values than FORMAT keys";
    }
    switch (kinds[i]) {
      case kGenotype:
        if (!isGenotype(p, stop)) return "a GT value that is not alleles";
        break;
      case kInteger:
        if (!allItems(p, stop, isIntegerItem)) return "an Integer FORMAT value that is not a number";
        break;
      case kFloat:
        if (!allItems(p, stop, isFloatItem)) return "a Float FORMAT value that is not a number";
        break;
      default:
        break;
    }
    if (!colon) return nullptr;
    p = colon + 1;
  }
}

const char* VcfRecordCheck::check(const VCFEvent& e) {
  const char* qual = e.qual();
  if (!isFloat(qual, qual + std::strlen(qual))) return "a QUAL that is not a number";
  const char* info = e.info();
  if (std::strcmp(info, ".") != 0) {
    for (const char* p = info; *p;) {
      const char* semi = std::strchr(p, ';');
      const char* stop = semi ? semi : p + std::strlen(p);
      const char* eq = static_cast<const char*>(std::memchr(p, '=', static_cast<size_t>(stop - p)));
      if (stop != p && !isKey(p, eq ? eq : stop)) return "an INFO key that is not a name";
      if (!semi) break;
      p = semi + 1;
    }
  }
  const char* format = e.format();
  const size_t formatLength = std::strlen(format);
  // Sample columns follow only when the tab after FORMAT was split.
  if (e.offsets[VCFEvent::kSample] != e.offsets[VCFEvent::kFormat] + formatLength + 1) return nullptr;
  if (!formatKinds(format)) return reason_.c_str();
  for (const char* p = e.samples();;) {
    const char* tab = std::strchr(p, '\t');
    const char* stop = tab ? tab : p + std::strlen(p);
    if (const char* why = checkSample(p, stop)) return why;
    if (!tab) return nullptr;
    p = tab + 1;
  }
}
