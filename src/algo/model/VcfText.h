#ifndef DRIVER_ALGO_MODEL_VCFTEXT_H
#define DRIVER_ALGO_MODEL_VCFTEXT_H

// Walking the text of a split VCF line without copying.

#include <cstddef>
#include <cstring>

// Calls fn(begin, end) for each piece of [begin, end) between separators,
// empty pieces included.
template <typename Fn>
void forEachPiece(const char* begin, const char* end, char separator, Fn fn) {
  for (;;) {
    const char* s = static_cast<const char*>(std::memchr(begin, separator, static_cast<size_t>(end - begin)));
    fn(begin, s ? s : end);
    if (!s) return;
    begin = s + 1;
  }
}

// The sample columns (tab-separated, from columns to the line's NUL): calls
// fn(sample, key, begin, end) for the k-th ':'-separated value of each of the
// first sampleCount columns, k below keyCount; values beyond the FORMAT keys
// are not read. Column 0 is there even when empty. Returns false, having
// read the first sampleCount columns, when the line has more columns.
template <typename Fn>
bool forEachSampleValue(const char* columns, size_t keyCount, size_t sampleCount, Fn fn) {
  for (size_t sample = 0;; ++sample) {
    if (sample >= sampleCount) return false;
    const char* tab = std::strchr(columns, '\t');
    const char* columnEnd = tab ? tab : columns + std::strlen(columns);
    const char* v = columns;
    for (size_t k = 0; k < keyCount; ++k) {
      const char* colon = static_cast<const char*>(std::memchr(v, ':', static_cast<size_t>(columnEnd - v)));
      fn(sample, k, v, colon ? colon : columnEnd);
      if (!colon) break;
      v = colon + 1;
    }
    if (!tab) return true;
    columns = tab + 1;
  }
}

#endif
