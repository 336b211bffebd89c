/*
 * Parses comma-separated k-mer sizes into a local list first, so that the caller's list changes
 * only once every item has been accepted.
 */
#include "algo/calling/KmerSizeList.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

bool parseKmerSizes(const char* text, std::vector<int32_t>* list, bool strict) {
  const bool append = text[0] == '+';
  const char* p = append ? text + 1 : text;
  if (*p == '\0') return false;
  std::vector<int32_t> sizes;
  for (;;) {
    const char* comma = std::strchr(p, ',');
    const char* itemEnd = comma ? comma : p + std::strlen(p);
    char* end = nullptr;
    // strtol sets errno on failure but does not clear it on success, so a stale ERANGE would
    // refuse a good item.
    errno = 0;
    long v = std::strtol(p, &end, 0);
    // An empty item passes here: strtol consumes nothing and returns 0 with end still at p, which
    // equals itemEnd. In "21x" end stops at the x, so the list is refused.
    if (end != itemEnd || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
    if (strict && (p == itemEnd || v < 1)) return false;
    sizes.push_back(static_cast<int32_t>(v));
    // A trailing comma ends the list.
    if (!comma || comma[1] == '\0') break;
    p = comma + 1;
  }
  if (!append) list->clear();
  list->insert(list->end(), sizes.begin(), sizes.end());
  return true;
}

std::invalid_argument kmerSizeListError(const std::string& owner, const char* text) {
  return std::invalid_argument(owner + ": kmer size list " + (text[0] == '+' ? text + 1 : text));
}

void readKmerSizes(const std::string& owner, const char* text, std::vector<int32_t>* list) {
  if (!parseKmerSizes(text, list, true)) throw kmerSizeListError(owner, text);
}
