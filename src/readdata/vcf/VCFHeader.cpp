/*
 * Reads the "#" lines at the top of a VCF into three stores (plain meta lines, structured "<...>"
 * definitions by kind, and sample names), and edits, merges and writes them back as text. Reading
 * from a handle and parsing from a string both clear the stores and pass line by line through
 * parseLine. The adding and merging methods find a definition by ID through idPositions_, a lookup
 * that fills in as definitions are appended. Code that reorders or removes definitions must drop
 * that kind's lookup, or it would point at the wrong entries.
 */
#include "readdata/vcf/VCFHeader.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "readdata/reference/Contig.h"
#include "readdata/io/IOHandle.h"

namespace {

const char kColumnHeader[] = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";
const size_t kColumnHeaderLength = sizeof kColumnHeader - 1;  // 38
// The closing tab means that a column line matches only when a sample column follows FORMAT.
const char kFormatColumn[] = "\tFORMAT\t";
const size_t kFormatColumnLength = sizeof kFormatColumn - 1;  // 8

struct StandardFormat {
  const char* id;
  const char* number;
  const char* type;
  const char* description;
};

// The descriptions carry their own double quotes because toString writes attributes exactly as
// stored. The row of nulls ends the loop in addStandardFormat.
const StandardFormat kStandardFormats[] = {
    {"AD", ".", "Integer", "\"Allelic depths for the ref and alt alleles in the order listed\""},
    {"DP", "1", "Integer", "\"Read depth\""},
    {"GQ", "1", "Integer", "\"Genotype quality\""},
    {"GT", "1", "String", "\"Genotype\""},
    {"PL", "G", "Integer", "\"The phred-scaled genotype likelihoods rounded to the closest integer\""},
    {nullptr, nullptr, nullptr, nullptr},
};

// Reads one line (through its newline, or to the end of the stream) of any
// length. False at the end of the stream or on a read error.
bool readLine(IOHandle* in, std::string& line) {
  line.clear();
  char buf[65536];
  for (;;) {
    int64_t n = in->read_until(buf, sizeof buf, '\n');
    // At the end of the stream, text already gathered is a last line without a newline and still
    // counts. After a read error the partial line is refused.
    if (n <= 0) return !line.empty() && n == 0;
    line.append(buf, static_cast<size_t>(n));
    // A full buffer without a newline is only a piece of a longer line, so the loop goes on
    // appending.
    if (buf[n - 1] == '\n') return true;
  }
}

}  // namespace

// Sorts one header line into samples_, definitions_ or meta_. The two flags are only ever set
// here, so the caller clears them before the first line and tests them after the last.
void VCFHeader::parseLine(const std::string& raw, bool& fileFormatSeen, bool& columnsSeen) {
  // The first comparison must come first: it proves that raw has at least 38 characters, without
  // which the second compare could start past the end and throw.
  if (raw.compare(0, kColumnHeaderLength, kColumnHeader) == 0 &&
      raw.compare(kColumnHeaderLength, kFormatColumnLength, kFormatColumn) == 0) {
    // Only the newline ends the last sample name: a carriage return stays.
    size_t stop = raw.size();
    if (stop > 0 && raw[stop - 1] == '\n') --stop;
    size_t p = kColumnHeaderLength + kFormatColumnLength;
    for (;;) {
      size_t tab = raw.find('\t', p);
      if (tab == std::string::npos || tab >= stop) {
        samples_.push_back(raw.substr(p, stop - p));
        break;
      }
      samples_.push_back(raw.substr(p, tab - p));
      p = tab + 1;
    }
    columnsSeen = true;
    return;
  }
  size_t len = raw.size();
  while (len > 0 && (raw[len - 1] == '\t' || raw[len - 1] == '\n' || raw[len - 1] == '\r')) --len;
  if (len < 2 || raw[1] != '#') return;  // single '#' lines are comments
  std::string line = raw.substr(0, len);
  size_t eq = line.find('=');
  // Only a value wrapped in "<" and ">" becomes a definition. "##INFO=<ID=DP,Number=1>" has eq at
  // 6, so the kind is substr(2, 4), "INFO", with id "DP" and the attribute "Number=1".
  if (eq != std::string::npos && eq + 1 < line.size() && line[eq + 1] == '<' && line.back() == '>') {
    std::vector<Definition>& list = definitions_[line.substr(2, eq - 2)];
    list.emplace_back();
    Definition& def = list.back();
    size_t p = eq + 2;
    size_t stop = line.size() - 1;
    for (;;) {
      // The split is at each comma, also one inside quotes. toString joins the pieces with commas
      // again, which restores such a value.
      size_t comma = line.find(',', p);
      if (comma == std::string::npos || comma > stop) comma = stop;
      std::string piece = line.substr(p, comma - p);
      if (piece.compare(0, 3, "ID=") == 0)
        def.id = piece.substr(3);
      else
        def.attributes.push_back(std::move(piece));
      if (comma >= stop) break;
      p = comma + 1;
    }
    return;
  }
  // The version line is noted but not stored, since toString writes its own. Keeping it in meta_
  // would put it in the output twice.
  if (eq != std::string::npos && line.compare(2, eq - 2, "fileformat") == 0 && eq - 2 == 10) {
    fileFormatSeen = true;
    return;
  }
  meta_.push_back(line.substr(2));
}

// Without firstLine the handle must be able to seek, and it is left at the start of the first data
// line. With firstLine no seek is made, which suits a stream: the data line already consumed is
// handed over without its newline. If no data line follows, firstLine is left untouched. The
// result is true only when there was no read error and both the fileformat line and the column
// line were seen.
bool VCFHeader::read(IOHandle* in, std::string* firstLine) {
  meta_.clear();
  samples_.clear();
  definitions_.clear();
  idPositions_.clear();
  bool fileFormatSeen = false, columnsSeen = false;
  std::string line;
  int64_t lineStart = firstLine ? 0 : in->seek(0, SEEK_CUR);
  while (readLine(in, line)) {
    if (line[0] != '#') {
      if (firstLine) {
        if (line.back() == '\n') line.pop_back();
        *firstLine = std::move(line);
      } else {
        in->seek(lineStart, SEEK_SET);
      }
      break;
    }
    parseLine(line, fileFormatSeen, columnsSeen);
    // Remembers where the next line begins, so that the handle can go back there if it turns out
    // to be data.
    if (!firstLine) lineStart = in->seek(0, SEEK_CUR);
  }
  return in->error() == 0 && fileFormatSeen && columnsSeen;
}

// Works as read does, on text in memory; it stops at the first line that does not start with "#",
// and a last line without a newline is accepted.
bool VCFHeader::parse(const std::string& text) {
  meta_.clear();
  samples_.clear();
  definitions_.clear();
  idPositions_.clear();
  bool fileFormatSeen = false, columnsSeen = false;
  size_t p = 0;
  while (p < text.size() && text[p] == '#') {
    size_t nl = text.find('\n', p);
    size_t next = nl == std::string::npos ? text.size() : nl + 1;
    parseLine(text.substr(p, next - p), fileFormatSeen, columnsSeen);
    p = next;
  }
  return fileFormatSeen && columnsSeen;
}

// Not const: INFO and FORMAT definitions are sorted by ID in place, so pointers got earlier from
// findDefinition may then show another definition. Other kinds, contigs among them, keep their
// order.
std::string VCFHeader::toString() {
  std::string out = "##fileformat=VCFv4.2\n";
  for (auto& kind : definitions_) {
    if (kind.first == "INFO" || kind.first == "FORMAT") {
      std::stable_sort(kind.second.begin(), kind.second.end(),
                       [](const Definition& a, const Definition& b) { return a.id < b.id; });
      // The sort moved the entries, so the positions held for this kind no longer fit; positionOf
      // builds them again when next asked.
      idPositions_.erase(kind.first);
    }
    for (const Definition& def : kind.second) {
      out += "##";
      out += kind.first;
      out += "=<ID=";
      out += def.id;
      for (const std::string& a : def.attributes) {
        out += ',';
        out += a;
      }
      out += ">\n";
    }
  }
  for (const std::string& m : meta_) {
    out += "##";
    out += m;
    out += '\n';
  }
  out += kColumnHeader;
  if (!samples_.empty()) {
    out += "\tFORMAT";
    for (const std::string& s : samples_) {
      out += '\t';
      out += s;
    }
  }
  out += '\n';
  return out;
}

bool VCFHeader::write(IOHandle* out) {
  std::string text = toString();
  out->write(text.data(), text.size());
  return out->error() == 0;
}

void VCFHeader::addMeta(const std::string& key, const std::string& value) {
  meta_.push_back(key + "=" + value);
}

// An ID already present keeps its place in the list and has its attributes replaced as a whole; a
// new one goes to the end, where positionOf picks it up on its next call.
void VCFHeader::addDefinition(const std::string& kind, const std::string& id,
                              const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<Definition>& list = definitions_[kind];
  const long at = positionOf(kind, list, id);
  Definition* def;
  if (at >= 0) {
    def = &list[static_cast<size_t>(at)];
    def->attributes.clear();
  } else {
    list.push_back(Definition{id, {}});
    def = &list.back();
  }
  for (const auto& kv : pairs) def->attributes.push_back(kv.first + "=" + kv.second);
}

// Takes keys and values in turn, up to the end or the first null. A key without a value after it
// is dropped.
void VCFHeader::addDefinition(const std::string& kind, const std::string& id,
                              std::initializer_list<const char*> pairs) {
  std::vector<std::pair<std::string, std::string>> list;
  for (auto it = pairs.begin(); it != pairs.end() && *it; ++it) {
    auto value = std::next(it);
    if (value == pairs.end() || !*value) break;
    list.emplace_back(*it, *value);
    it = value;
  }
  addDefinition(kind, id, list);
}

// The description is stored as given, so the caller supplies its quotes, as the standard formats
// do.
void VCFHeader::addInfo(const std::string& id, const std::string& number, const std::string& type,
                        const std::string& description) {
  addDefinition("INFO", id, {{"Number", number}, {"Type", type}, {"Description", description}});
}

void VCFHeader::addFormat(const std::string& id, const std::string& number, const std::string& type,
                          const std::string& description) {
  addDefinition("FORMAT", id, {{"Number", number}, {"Type", type}, {"Description", description}});
}

// An ID that is not in the table adds nothing.
void VCFHeader::addStandardFormat(const std::string& id) {
  for (const StandardFormat* f = kStandardFormats; f->id; ++f)
    if (id == f->id) {
      addFormat(f->id, f->number, f->type, f->description);
      return;
    }
}

void VCFHeader::removeMeta(const std::string& key) {
  meta_.erase(std::remove_if(meta_.begin(), meta_.end(),
                             [&](const std::string& m) {
                               // The size test keeps the look at m[key.size()] within the text,
                               // and the "=" keeps key "source" from also removing "sourceDate=1".
                               return m.size() > key.size() && m.compare(0, key.size(), key) == 0 &&
                                      m[key.size()] == '=';
                             }),
              meta_.end());
}

// A null id removes the whole kind. The lookup goes too, because erasing entries shifts those
// behind them.
void VCFHeader::removeDefinition(const std::string& kind, const char* id) {
  auto it = definitions_.find(kind);
  if (it == definitions_.end()) return;
  idPositions_.erase(kind);
  if (id) {
    auto& list = it->second;
    list.erase(std::remove_if(list.begin(), list.end(), [&](const Definition& d) { return d.id == id; }),
               list.end());
  } else {
    it->second.clear();
  }
  if (it->second.empty()) definitions_.erase(it);
}

// Brings the lookup up to date before searching: with 5 definitions and covered at 3, only entries
// 3 and 4 are added. Because emplace does not overwrite, a repeated ID gives its first position.
// This holds only while the list grows at its end.
long VCFHeader::positionOf(const std::string& kind, const std::vector<Definition>& list, const std::string& id) {
  IdPositions& index = idPositions_[kind];
  for (; index.covered < list.size(); ++index.covered) index.first.emplace(list[index.covered].id, index.covered);
  const auto it = index.first.find(id);
  return it == index.first.end() ? -1 : static_cast<long>(it->second);
}

// The caller starts cursor at 0 and passes it back to get the next match, until null. A null key
// walks through the lines whole, as "key=value"; otherwise the pointer starts after the "=". It
// points into meta_, so changing the meta lines can invalidate it.
const char* VCFHeader::getMeta(const char* key, unsigned& cursor) const {
  if (!key) return cursor < meta_.size() ? meta_[cursor++].c_str() : nullptr;
  size_t klen = std::strlen(key);
  while (cursor < meta_.size()) {
    const std::string& m = meta_[cursor++];
    if (m.size() > klen && m.compare(0, klen, key) == 0 && m[klen] == '=') return m.c_str() + klen + 1;
  }
  return nullptr;
}

const VCFHeader::Definition* VCFHeader::findDefinition(const std::string& kind, const char* id,
                                                       unsigned& cursor) const {
  auto it = definitions_.find(kind);
  if (it == definitions_.end()) return nullptr;
  const auto& list = it->second;
  if (!id) return cursor < list.size() ? &list[cursor++] : nullptr;
  while (cursor < list.size()) {
    const Definition& d = list[cursor++];
    if (d.id == id) return &d;
  }
  return nullptr;
}

bool VCFHeader::getDefinitionFields(const char* kind, const std::string& id, const char*& number,
                                    const char*& type, const char*& description) const {
  // An attribute the definition lacks stays null, even though the result is true. The others point
  // into the stored attributes, quotes included.
  number = type = description = nullptr;
  unsigned cursor = 0;
  const Definition* d = findDefinition(kind, id.c_str(), cursor);
  if (!d) return false;
  for (const std::string& a : d->attributes) {
    if (a.compare(0, 7, "Number=") == 0) number = a.c_str() + 7;
    if (a.compare(0, 5, "Type=") == 0) type = a.c_str() + 5;
    if (a.compare(0, 12, "Description=") == 0) description = a.c_str() + 12;
  }
  return true;
}

bool VCFHeader::getInfo(const std::string& id, const char*& number, const char*& type,
                        const char*& description) const {
  return getDefinitionFields("INFO", id, number, type, description);
}

bool VCFHeader::getFormat(const std::string& id, const char*& number, const char*& type,
                          const char*& description) const {
  return getDefinitionFields("FORMAT", id, number, type, description);
}

// Samples are appended without comparing names, and indexes maps the other header's sample numbers
// to the ones here: with 2 samples present, 3 more get 2, 3 and 4. For an ID in both headers the
// definition here stays, and its attributes are not compared.
bool VCFHeader::merge(const VCFHeader& other, std::vector<int32_t>& indexes) {
  indexes.assign(other.samples_.size(), -1);
  for (size_t i = 0; i < other.samples_.size(); ++i) {
    indexes[i] = static_cast<int32_t>(samples_.size());
    samples_.push_back(other.samples_[i]);
  }
  for (const std::string& m : other.meta_)
    if (std::find(meta_.begin(), meta_.end(), m) == meta_.end()) meta_.push_back(m);
  for (const auto& kind : other.definitions_) {
    std::vector<Definition>& mine = definitions_[kind.first];
    for (const Definition& d : kind.second) {
      if (positionOf(kind.first, mine, d.id) >= 0) continue;
      // A contig unknown here ends the merge. Samples and meta lines have been added by then, so
      // after false this header is partly merged.
      if (kind.first == "contig") return false;
      mine.push_back(d);
    }
  }
  return true;
}

// Repeated names get a suffix and the first holder keeps its own: A, A becomes A, A:1. The result
// tells whether names were repeated on entry.
bool VCFHeader::uniquifySamples() {
  if (samples_.empty()) return false;
  std::map<std::string, size_t> seen;
  for (const std::string& s : samples_) seen.emplace(s, 0);
  size_t distinct = seen.size();
  for (std::string& s : samples_) {
    size_t k = seen[s]++;
    if (k == 0) continue;
    std::string candidate = s + ":" + std::to_string(k);
    while (seen.count(candidate) && k + 1 < samples_.size()) {
      ++k;
      candidate = s + ":" + std::to_string(k);
    }
    s = candidate;
  }
  return distinct < samples_.size();
}

std::map<std::string, std::vector<Contig>> VCFHeader::contigMap() const {
  std::map<std::string, std::vector<Contig>> result;
  auto it = definitions_.find("contig");
  if (it == definitions_.end()) return result;
  for (const Definition& d : it->second) {
    // Stands for a length the header does not give. Contigs without an assembly gather under the
    // empty name, and each group keeps the order of the definitions.
    uint32_t length = 0xFFFFFFFFu;
    std::string assembly;
    for (const std::string& a : d.attributes) {
      if (a.compare(0, 7, "length=") == 0) length = static_cast<uint32_t>(std::strtoul(a.c_str() + 7, nullptr, 10));
      if (a.compare(0, 9, "assembly=") == 0) assembly = a.substr(9);
    }
    result[assembly].push_back(Contig{d.id.c_str(), 0, length});
  }
  return result;
}
