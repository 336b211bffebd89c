/*
 * Drops reads of which too little is left once soft clips are taken off. parse sets the minimum
 * length and the rule for which ends must be clipped, and filter applies both to the clip counts
 * of each read. Bad options are reported one by one and turn the result of parse to false.
 */
#include "readdata/reads/OverclippingFilter.h"

#include <strings.h>

#include <cstdio>
#include <map>
#include <string>

#include "base/OptionParse.h"
#include "readdata/reads/AlignmentBlock.h"
#include "readdata/reads/MapQualFilter.h"
#include "readdata/reads/Read.h"

namespace {
TemplateReadFilterBuilder<OverclippingFilter> registerOverclippingFilter("OverclippingFilter");
}  // namespace

Read* OverclippingFilter::filter(Read* read) const {
  int head = 0, tail = 0;
  countSoftClipped(*read, head, tail, 0);
  // A read of 100 bases clipped by 40 and 35 has 25 left, below the default 30, and goes on to the
  // clip tests.
  if (read->len - head - tail >= minAlignLen_) return read;
  // Clipped by 75 at one end only, the same read also has 25 left but is kept here; with
  // count_both_ends=false the next line drops it.
  if (countBothEnds_) return head != 0 && tail != 0 ? nullptr : read;
  return head != 0 || tail != 0 ? nullptr : read;
}

bool OverclippingFilter::parse(const char* options) {
  if (!options) return true;
  std::map<std::string, std::string> kv;
  parseKeyValueMap(options, ",", "=", &kv);
  bool ok = true;
  for (const auto& item : kv) {
    if (item.first == "min_align_len") {
      if (!parseStrictInt(item.second.c_str(), &minAlignLen_)) {
        std::fprintf(stderr, "%s: Invalid min_align_len %s\n", name_.c_str(), item.second.c_str());
        ok = false;
      } else if (minAlignLen_ < 0) {
        std::fprintf(stderr, "%s: min_align_len need be non-negative\n", name_.c_str());
        ok = false;
      }
    } else if (item.first == "count_both_ends") {
      if (strcasecmp(item.second.c_str(), "true") == 0) {
        countBothEnds_ = true;
      } else if (strcasecmp(item.second.c_str(), "false") == 0) {
        countBothEnds_ = false;
      } else {
        std::fprintf(stderr, "%s: Unknown count_both_ends val %s\n", name_.c_str(), item.second.c_str());
        ok = false;
      }
    } else {
      std::fprintf(stderr, "%s: Unknown option %s\n", name_.c_str(), item.first.c_str());
      ok = false;
    }
  }
  return ok;
}

void OverclippingFilter::usage() const {
  std::fprintf(stderr, "%s option:\n", name_.c_str());
  std::fprintf(stderr, "\n  --read_filter %s,min_align_len=INT,count_both_ends=true/false\n", name_.c_str());
  std::fprintf(stderr, "\n");
}
