#include "readdata/vcf/VCFEvent.h"

#include <cstring>

namespace {

// Parses the decimal digits of [p, stop) (stop at the first non-digit when
// null) into value; false when there is no digit, a non-digit before stop, or
// the value exceeds 32 bits.
bool parseU32(const char* p, const char* stop, uint32_t& value) {
  uint64_t v = 0;
  const char* q = p;
  for (; (stop ? q < stop : true) && *q >= '0' && *q <= '9'; ++q) {
    v = v * 10 + static_cast<uint64_t>(*q - '0');
    if (v > 0xffffffffull) return false;
  }
  if (q == p) return false;
  if (stop && q != stop) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

// The INFO item END=, at the start of the column or right after ';'.
const char* findInfoEnd(const char* info) {
  for (const char* p = info; *p; ) {
    if (std::strncmp(p, "END=", 4) == 0) return p + 4;
    const char* semi = std::strchr(p, ';');
    if (!semi) break;
    p = semi + 1;
  }
  return nullptr;
}

}  // namespace

int VCFEvent::parse(char* text) {
  line = text;
  char* tab1 = std::strchr(text, '\t');
  if (!tab1) return -1;
  char* tab2 = std::strchr(tab1 + 1, '\t');
  if (!tab2) return -1;
  uint32_t pos = 0;
  // POS 0 would wrap to start 4294967295: a corrupted line, not a record.
  if (!parseU32(tab1 + 1, tab2, pos) || pos == 0) return -1;
  *tab1 = '\0';
  *tab2 = '\0';
  start = pos - 1;

  char* p = tab2 + 1;
  offsets[kId] = static_cast<uint32_t>(p - text);
  int col = kId;
  for (; col < kSample; ++col) {
    char* tab = std::strchr(p, '\t');
    if (!tab) break;
    *tab = '\0';
    p = tab + 1;
    offsets[col + 1] = static_cast<uint32_t>(p - text);
  }
  if (col < kSample) {
    uint32_t eol = static_cast<uint32_t>((p - text) + std::strlen(p));
    for (int c = col + 1; c < kColumns; ++c) offsets[c] = eol;
  }

  const char* endText = findInfoEnd(info());
  if (endText) {
    uint32_t v = 0;
    const char* stop = endText;
    while (*stop && *stop != ';') ++stop;
    if (!parseU32(endText, stop, v)) return -1;
    // An END before POS would make a span that wraps; keep the span empty.
    end = v < start ? start : v;
  } else {
    end = start + refLength();
  }
  return 0;
}

uint32_t VCFEvent::refLength() const {
  // Where a tab ended REF, parse put a NUL there and ALT begins after it.
  const uint32_t next = offsets[kAlt];
  if (next > offsets[kRef] && line[next - 1] == '\0') return next - offsets[kRef] - 1;
  return static_cast<uint32_t>(std::strlen(ref()));
}

void EventFieldIterator::init(const VCFEvent* e, int sampleIndex) {
  event = e;
  sample = sampleIndex;
  index = 0;
  keyLength = 0;
  valueLength = 0;
  if (sample < 0) {
    key = value = e->info();
    columnEnd = key + std::strlen(key);
  } else {
    key = e->format();
    size_t formatLength = std::strlen(key);
    // The tab after FORMAT was replaced only when a sample column follows.
    bool hasSamples = e->offsets[VCFEvent::kSample] == e->offsets[VCFEvent::kFormat] + formatLength + 1;
    if (!hasSamples) {
      index = -1;
      return;
    }
    const char* p = e->samples();
    for (int i = 0; i < sample; ++i) {
      const char* tab = std::strchr(p, '\t');
      if (!tab) {
        index = -1;
        return;
      }
      p = tab + 1;
    }
    value = p;
    const char* tab = std::strchr(p, '\t');
    columnEnd = tab ? tab : p + std::strlen(p);
  }
  next();
}

void EventFieldIterator::next() {
  if (index < 0) return;
  if (sample < 0) {
    const char* q = value ? value + valueLength : key + keyLength;
    if (*q == '\0' || *q == '\t') {
      index = -1;
      return;
    }
    if (*q == ';') ++q;
    if (*q == '\0' || *q == '\t') {  // a trailing ';' ends the column
      index = -1;
      return;
    }
    const char* itemEnd = q;
    while (*itemEnd && *itemEnd != ';' && *itemEnd != '\t') ++itemEnd;
    const char* eq = static_cast<const char*>(std::memchr(q, '=', static_cast<size_t>(itemEnd - q)));
    key = q;
    if (eq) {
      keyLength = static_cast<int32_t>(eq - q);
      value = eq + 1;
      valueLength = static_cast<int32_t>(itemEnd - value);
    } else {
      keyLength = static_cast<int32_t>(itemEnd - q);
      value = nullptr;
      valueLength = 0;
    }
    ++index;
    return;
  }

  const char* k = key;
  const char* v = value;
  if (index > 0) {
    k = key + keyLength;
    if (*k == '\0' || *k == '\t') {
      index = -1;
      return;
    }
    ++k;  // the ':' between keys
    v = value + valueLength;
    if (v < columnEnd && *v == ':') ++v;
  } else if (*k == '\0' || *k == '\t') {
    index = -1;
    return;
  }
  const char* kEnd = k;
  while (*kEnd && *kEnd != ':' && *kEnd != '\t') ++kEnd;
  const char* vEnd = v;
  while (vEnd < columnEnd && *vEnd != ':') ++vEnd;
  key = k;
  keyLength = static_cast<int32_t>(kEnd - k);
  value = v;
  valueLength = static_cast<int32_t>(vEnd - v);
  ++index;
}
