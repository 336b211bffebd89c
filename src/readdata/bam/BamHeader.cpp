/*
 * Makes bam_header_t structures from SAM text or from another header. Both ways first collect the
 * contigs as (name, length) pairs and then hand them to allocate, which copies text, names and
 * lengths into C memory, so the result shares nothing with its source. Running out of memory
 * throws std::bad_alloc, while a bad @SQ line gives null.
 */
#include "readdata/bam/BamHeader.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace {

bam_header_t* allocate(const std::string& text, const std::vector<std::pair<std::string, uint32_t>>& contigs) {
  auto* h = static_cast<bam_header_t*>(calloc(1, sizeof(bam_header_t)));
  if (!h) throw std::bad_alloc();
  h->l_text = static_cast<uint32_t>(text.size());
  // The extra zeroed byte ends the text with a NUL that l_text does not count.
  h->text = static_cast<char*>(calloc(text.size() + 1, 1));
  h->n_targets = static_cast<int32_t>(contigs.size());
  // One spare element keeps the size above zero: calloc of zero may return null, which the check
  // below would take for a failure. Zeroed slots also leave names not yet copied as null if strdup
  // fails midway.
  h->target_name = static_cast<char**>(calloc(contigs.size() + 1, sizeof(char*)));
  h->target_len = static_cast<uint32_t*>(calloc(contigs.size() + 1, sizeof(uint32_t)));
  if (!h->text || !h->target_name || !h->target_len) {
    bam_header_free(h);
    throw std::bad_alloc();
  }
  memcpy(h->text, text.data(), text.size());
  for (size_t i = 0; i < contigs.size(); ++i) {
    h->target_name[i] = strdup(contigs[i].first.c_str());
    if (!h->target_name[i]) {
      bam_header_free(h);
      throw std::bad_alloc();
    }
    h->target_len[i] = contigs[i].second;
  }
  return h;
}

}  // namespace

bam_header_t* bam_header_from_text(const std::string& text, std::string* why) {
  std::vector<std::pair<std::string, uint32_t>> contigs;
  size_t at = 0;
  while (at < text.size()) {
    size_t eol = text.find('\n', at);
    if (eol == std::string::npos) eol = text.size();
    const std::string line = text.substr(at, eol - at);
    at = eol + 1;
    if (line.compare(0, 4, "@SQ\t") != 0) continue;
    std::string name;
    bool haveName = false, haveLength = false;
    uint32_t length = 0;
    size_t f = 4;
    // With <= an empty last field, after a trailing tab, is still visited; it matches neither tag.
    while (f <= line.size()) {
      size_t end = line.find('\t', f);
      if (end == std::string::npos) end = line.size();
      const std::string field = line.substr(f, end - f);
      f = end + 1;
      if (field.compare(0, 3, "SN:") == 0) {
        name = field.substr(3);
        haveName = true;
      } else if (field.compare(0, 3, "LN:") == 0) {
        char* stop = nullptr;
        errno = 0;
        const long long v = strtoll(field.c_str() + 3, &stop, 10);
        // The whole field must be a number from 1 to 4294967295, the range of uint32_t: "LN:",
        // "LN:0" and "LN:12x" all leave haveLength unset.
        if (errno == 0 && stop && *stop == 0 && stop != field.c_str() + 3 && v > 0 && v <= 0xffffffffLL) {
          length = static_cast<uint32_t>(v);
          haveLength = true;
        }
      }
    }
    if (!haveName || !haveLength) {
      if (why) *why = "@SQ line without SN or valid LN: " + line;
      return nullptr;
    }
    contigs.emplace_back(name, length);
  }
  return allocate(text, contigs);
}

bam_header_t* bam_header_dup(const bam_header_t* h) {
  std::vector<std::pair<std::string, uint32_t>> contigs;
  // The contigs come from the arrays, not from parsing the text again, so a header whose text has
  // no @SQ lines keeps them.
  for (int32_t i = 0; i < h->n_targets; ++i) contigs.emplace_back(h->target_name[i], h->target_len[i]);
  return allocate(std::string(h->text ? h->text : "", h->l_text), contigs);
}

void bam_header_free(bam_header_t* h) {
  if (!h) return;
  bam_header_destroy(h);
  free(h);
}
