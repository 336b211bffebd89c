/*
 * Drops reads by comparing their mapping quality with a threshold that parse reads from the option
 * text. Option errors are printed and make parse return false, but the remaining options are still
 * examined.
 */
#include "readdata/reads/MapQualFilter.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "base/OptionParse.h"
#include "readdata/reads/Read.h"

namespace {
TemplateReadFilterBuilder<MapQualFilter> registerMapQualFilter("MapQualFilter");
}  // namespace

Read* MapQualFilter::filter(Read* read) const {
  // The comparison is signed and strict: at the default of 10 a read with quality 9 is dropped and
  // one with 10 stays, and a negative threshold drops nothing.
  return static_cast<int32_t>(read->mapq) < minMapQual_ ? nullptr : read;
}

bool MapQualFilter::parse(const char* options) {
  if (!options) return true;
  std::map<std::string, std::string> kv;
  parseKeyValueMap(options, ",", "=", &kv);
  bool ok = true;
  for (const auto& item : kv) {
    if (item.first == "min_map_qual") {
      // A value that is not a number must not quietly become 0, which
      // would switch the filter off.
      if (!parseStrictInt(item.second.c_str(), &minMapQual_)) {
        std::fprintf(stderr, "%s: Invalid min_map_qual %s\n", name_.c_str(), item.second.c_str());
        ok = false;
      }
    } else {
      std::fprintf(stderr, "%s: Unknown option %s\n", name_.c_str(), item.first.c_str());
      ok = false;
    }
  }
  return ok;
}

void MapQualFilter::usage() const {
  std::fprintf(stderr, "%s option:\n", name_.c_str());
  std::fprintf(stderr, "\n  --read_filter %s,min_map_qual=INT\n", name_.c_str());
  std::fprintf(stderr, "\n");
}
