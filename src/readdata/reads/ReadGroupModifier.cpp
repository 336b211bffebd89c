#include "readdata/reads/ReadGroupModifier.h"

#include <cstring>
#include <stdexcept>

#include "base/ErrorFormat.h"
#include "base/OptionParse.h"
#include "readdata/bam/BamRecord.h"

namespace {

// \t, \n, \r and \\ decode; a backslash before anything else stays as
// written, and one at the very end is dropped.
std::string decodeEscapes(const char* value) {
  std::string out;
  for (const char* p = value; *p; ++p) {
    if (*p != '\\') {
      out += *p;
      continue;
    }
    switch (p[1]) {
      case 't': out += '\t'; ++p; break;
      case 'n': out += '\n'; ++p; break;
      case 'r': out += '\r'; ++p; break;
      case '\\': out += '\\'; ++p; break;
      case 0: break;
      default: out += '\\'; break;
    }
  }
  return out;
}

}  // namespace

bool ReadGroupModifier::parse(const char* value) {
  if (!value) throw std::invalid_argument(formatError("%s: Empty option\n", name_.c_str()));
  decodedValue_ = decodeEscapes(value);
  const size_t eq = decodedValue_.find('=');
  if (eq == std::string::npos)
    throw std::invalid_argument(formatError("%s: Invalid option \"%s\"\n", name_.c_str(), value));
  oldId_ = decodedValue_.substr(0, eq);
  newRecord_.clear();
  parseKeyValueMap(decodedValue_.substr(eq + 1), "\t", ":", &newRecord_);
  auto id = newRecord_.find("ID");
  if (id == newRecord_.end())
    throw std::invalid_argument(formatError("%s: Invalid option \"%s\", no ID for readgroup %s\n", name_.c_str(),
                                            value, oldId_.c_str()));
  newId_ = id->second;
  idChanged_ = newId_ != oldId_;
  return true;
}

bool ReadGroupModifier::modifyHeaderRecord(std::map<std::string, std::string>& tags, int input) const {
  if (!appliesTo(input)) return false;
  auto id = tags.find("ID");
  if (id == tags.end() || id->second != oldId_) return false;
  if (tags == newRecord_) return false;
  tags = newRecord_;
  return true;
}

bam1_t* ReadGroupModifier::rewriteRecord(bam1_t* record, int input) const {
  if (!appliesTo(input) || !idChanged_) return record;
  if (uint8_t* rg = bam_aux_find(record, "RG")) {
    const char* text = bam_aux_to_str(rg);
    if (!text || oldId_ != text) return record;
    bam_aux_del(record, rg);
  } else if (!oldId_.empty()) {
    return record;
  }
  if (bam_aux_append(record, "RG", 'Z', static_cast<int>(newId_.size() + 1),
                     reinterpret_cast<const uint8_t*>(newId_.c_str())) < 0)
    throw std::bad_alloc();
  return record;
}

std::string ReadGroupModifier::displayValue() const {
  std::string out;
  bool quoted = false;
  for (char c : decodedValue_) {
    if (c == '\t') {
      out += "\\t";
    } else if (c == '=' && !quoted) {
      out += "=\"";
      quoted = true;
    } else {
      out += c;
    }
  }
  if (quoted) out += '"';
  return out;
}

bool ReadGroupModifier::checkInputCount(int inputCount) const {
  if (inputIndex_ < inputCount) return true;
  throw std::invalid_argument(
      formatError("replace_rg: No input BAM is after option --replace_rg %s\n", displayValue().c_str()));
}
