/*
 * Replaces one read group by another in the header and records of the inputs a modifier applies
 * to. parse turns an option value into the old ID, the new ID and the full new tag set, and has to
 * run before the other methods, which work from those fields. checkOldIds and checkInputCount then
 * test the option against the actual inputs, throwing std::invalid_argument with a readable
 * message. modifyHeaderRecord and rewriteRecord make the matching changes to @RG tags and to each
 * read's RG tag.
 */
#include "readdata/reads/ReadGroupModifier.h"

#include <cstring>
#include <stdexcept>

#include "base/ErrorFormat.h"
#include "base/OptionParse.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/bam/BamRecord.h"

namespace {

// \t, \n, \r and \\ decode; a backslash before anything else stays as
// written, and one at the very end is dropped.
std::string decodeEscapes(const char* value) {
  // Each recognised escape advances p once more, so an escaped backslash followed by t yields a
  // backslash and a t, not a tab.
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

// The IDs of the @RG lines of a header text, in order.
std::vector<std::string> readGroupIds(const std::string& text) {
  std::vector<std::string> ids;
  for (size_t at = 0; at < text.size();) {
    size_t eol = text.find('\n', at);
    if (eol == std::string::npos) eol = text.size();
    const std::string line = text.substr(at, eol - at);
    at = eol + 1;
    if (line.compare(0, 4, "@RG\t") != 0) continue;
    // The bound includes line.size() because compare accepts a position at the end but throws
    // beyond it. After the last field, field becomes line.size() + 1 and the loop stops.
    for (size_t field = 4; field <= line.size();) {
      size_t tab = line.find('\t', field);
      if (tab == std::string::npos) tab = line.size();
      if (line.compare(field, 3, "ID:") == 0) {
        ids.push_back(line.substr(field + 3, tab - field - 3));
        break;
      }
      field = tab + 1;
    }
  }
  return ids;
}

}  // namespace

// Replays the renames in order on a copy of each input's IDs. On one input, A to B followed by B
// to C passes, while a second rename of A fails because A is already gone.
void ReadGroupModifier::checkOldIds(const std::vector<const ReadGroupModifier*>& modifiers,
                                    const std::vector<BAMHandle*>& inputs) {
  std::vector<std::vector<std::string>> ids(inputs.size());  // as read
  std::vector<std::vector<std::string>> now(inputs.size());  // as the modifiers so far leave them
  std::vector<bool> known(inputs.size(), false);
  for (const ReadGroupModifier* m : modifiers) {
    // An empty old ID stands for reads without an RG tag, so there is no @RG line to look for.
    if (!m || m->oldId_.empty() || m->inputIndex_ < 0 || size_t(m->inputIndex_) >= inputs.size()) continue;
    const size_t input = size_t(m->inputIndex_);
    // Loads every input, not just the one concerned, because the error message lists the groups of
    // all. The known flag also keeps a later modifier from resetting now and losing earlier
    // renames.
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (known[i]) continue;
      BAMHandle* in = inputs[i];
      if (!in->header()) in->readHeader();
      const bam_header_t* h = in->header();
      // l_text bounds the scan, and the text ends early at the first NUL.
      if (h && h->text) ids[i] = readGroupIds(std::string(h->text, strnlen(h->text, h->l_text)));
      now[i] = ids[i];
      known[i] = true;
    }
    // An input whose header does not read is reported when headers merge.
    if (!inputs[input]->header()) continue;
    std::vector<std::string>& current = now[input];
    bool found = false;
    // Runs on after a match so that duplicate IDs are all renamed.
    for (std::string& id : current) {
      if (id != m->oldId_) continue;
      id = m->newId_;
      found = true;
    }
    if (found) continue;
    std::string groups;
    for (size_t i = 0; i < inputs.size(); ++i) {
      std::string list;
      for (const std::string& id : ids[i]) list += (list.empty() ? "" : ", ") + printableText(id);
      groups += (i ? "; " : "") + inputs[i]->path() + ": " + (list.empty() ? "none" : list);
    }
    throw std::invalid_argument(formatError(
        "replace_rg: Readgroup %s of option --replace_rg %s is in no @RG line of %s, the input it applies to (the "
        "next -i after it); the inputs' read groups: %s\n",
        m->oldId_.c_str(), m->displayValue().c_str(), inputs[input]->path().c_str(), groups.c_str()));
  }
}

// Escapes are decoded before the split, so a typed \t separates tags. rg1=ID:rg2\tSM:s gives old
// ID rg1 and the tags ID rg2 and SM s; only the first '=' splits. Rejection is by exception, never
// by returning false.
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

// Replaces the whole tag set, so tags absent from the new record are dropped, not merged. Returns
// true only if something changed.
bool ReadGroupModifier::modifyHeaderRecord(std::map<std::string, std::string>& tags, int input) const {
  if (!appliesTo(input)) return false;
  auto id = tags.find("ID");
  if (id == tags.end() || id->second != oldId_) return false;
  if (tags == newRecord_) return false;
  tags = newRecord_;
  return true;
}

// A read with an RG tag must match the old ID; one without is given the new ID only when the old
// ID is empty.
bam1_t* ReadGroupModifier::rewriteRecord(bam1_t* record, int input) const {
  if (!appliesTo(input) || !idChanged_) return record;
  if (uint8_t* rg = bam_aux_find(record, "RG")) {
    const char* text = bam_aux_to_str(rg);
    if (!text || oldId_ != text) return record;
    bam_aux_del(record, rg);
  } else if (!oldId_.empty()) {
    return record;
  }
  // Appending does not look for an existing RG, hence the deletion above. The length counts the
  // terminating NUL that a Z tag stores.
  if (bam_aux_append(record, "RG", 'Z', static_cast<int>(newId_.size() + 1),
                     reinterpret_cast<const uint8_t*>(newId_.c_str())) < 0)
    throw std::bad_alloc();
  return record;
}

// Rebuilds a form fit for a shell command line: tabs become \t again and everything after the
// first '=' is quoted, as in rg1="ID:rg2\tSM:s".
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

// Input indices start at 0: with two inputs, 0 and 1 pass and 2 throws.
bool ReadGroupModifier::checkInputCount(int inputCount) const {
  if (inputIndex_ < inputCount) return true;
  throw std::invalid_argument(
      formatError("replace_rg: No input BAM is after option --replace_rg %s\n", displayValue().c_str()));
}
