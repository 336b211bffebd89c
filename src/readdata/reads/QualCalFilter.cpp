#include "readdata/reads/QualCalFilter.h"

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "base/ErrorFormat.h"
#include "base/OptionParse.h"

namespace {

const TemplateReadFilterBuilder<QualCalFilter> kQualCalFilterBuilder("QualCalFilter");

bool setFlag(const char* name, const std::string& key, const std::string& value, uint32_t bits, uint32_t* flags) {
  bool b;
  if (parseBool(value.c_str(), &b) != 0) {
    fprintf(stderr, "%s: Unknown %s val %s\n", name, key.c_str(), value.c_str());
    return false;
  }
  if (b)
    *flags |= bits;
  else
    *flags &= ~bits;
  return true;
}

}  // namespace

bool QualCalFilter::parse(const char* text) {
  if (!text) return true;
  parseKeyValueMap(text, ",", "=", &options);
  const char* name = name_.c_str();
  bool ok = true;
  for (const auto& kv : options) {
    const std::string& key = kv.first;
    const std::string& value = kv.second;
    if (key == "table") {
      table = value;
    } else if (key == "prior") {
      if (parseDouble(value.c_str(), &prior) != 0) {
        fprintf(stderr, "%s: Unknown %s val %s\n", name, key.c_str(), value.c_str());
        ok = false;
      }
    } else if (key == "min_qual") {
      if (parseInt(value.c_str(), &minQual) != 0) {
        fprintf(stderr, "%s: Unknown %s val %s\n", name, key.c_str(), value.c_str());
        ok = false;
      }
    } else if (key == "indel") {
      // indel=true recalibrates indel qualities, so it clears the "no indel" bit.
      bool b;
      if (parseBool(value.c_str(), &b) != 0) {
        fprintf(stderr, "%s: Unknown %s val %s\n", name, key.c_str(), value.c_str());
        ok = false;
      } else if (b) {
        flags &= ~kNoIndel;
      } else {
        flags |= kNoIndel;
      }
    } else if (key == "levels") {
      std::vector<std::string> pieces;
      splitString(value, "/", &pieces);
      for (const std::string& piece : pieces) {
        int32_t level;
        if (parseInt(piece.c_str(), &level) != 0 || level < 0) {
          fprintf(stderr, "%s: Negative level %s\n", name, piece.c_str());
          ok = false;
          continue;
        }
        levels.push_back(level);
      }
    } else if (key == "rounding_down") {
      if (parseBool(value.c_str(), &roundingDown) != 0) {
        fprintf(stderr, "%s: Unknown %s val %s\n", name, key.c_str(), value.c_str());
        ok = false;
      }
    } else if (key == "keep_oq") {
      ok = setFlag(name, key, value, kKeepOq, &flags) && ok;
    } else if (key == "use_oq") {
      ok = setFlag(name, key, value, kUseOq | kRemoveBiBd | kRemoveOq, &flags) && ok;
    } else if (key != "remove_bi_bd" && key != "remove_oq") {
      fprintf(stderr, "%s: Unknown param %s\n", name, key.c_str());
      ok = false;
    }
  }
  for (const auto& kv : options) {
    const uint32_t bit = kv.first == "remove_bi_bd" ? kRemoveBiBd : kv.first == "remove_oq" ? kRemoveOq : 0;
    if (!bit) continue;
    if (!(flags & kUseOq)) {
      fprintf(stderr, "%s: %s should be used with use_oq=true\n", name, kv.first.c_str());
      ok = false;
    }
    ok = setFlag(name, kv.first, kv.second, bit, &flags) && ok;
  }
  if (!table.empty()) {
    if (flags & kUseOq) {
      fprintf(stderr, "%s: table and use_oq cannot be used together\n", name);
      return false;
    }
    return ok;
  }
  if (flags & kUseOq) return ok;
  fprintf(stderr, "%s: missing param table\n", name);
  return false;
}

void QualCalFilter::usage() const {
  const char* name = name_.c_str();
  fprintf(stderr, "%s option:\n", name);
  fprintf(stderr,
          "\n  --read_filter %s,table=qctable_file,prior=FLOAT,min_qual=INT,indel=true/false,levels=l1/l2/l3,"
          "rounding_down=true/false,keep_oq=true/false\n",
          name);
  fprintf(stderr, "\n  --read_filter %s,use_oq=true,", name);
  fprintf(stderr, "\n");
}

std::unique_ptr<ReadFilter> createQualCalFilterForTable(const std::string& path) {
  std::unique_ptr<ReadFilter> f = createReadFilter("QualCalFilter,table=" + path);
  if (!f) throw std::invalid_argument(formatError("QualCalFilter: Invalid recalibration table option -q %s\n", path.c_str()));
  return f;
}

void checkRecalibrationAvailable(const std::vector<ReadFilter*>& filters) {
  for (const ReadFilter* f : filters) {
    const auto* q = dynamic_cast<const QualCalFilter*>(f);
    if (!q) continue;
    throw std::runtime_error(formatError(
        "QualCalFilter: Base quality recalibration tables are not available yet in this build; cannot apply %s\n",
        q->table.empty() ? "use_oq" : q->table.c_str()));
  }
}
