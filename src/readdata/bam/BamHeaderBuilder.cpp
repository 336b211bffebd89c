/*
 * Writes the header of an output BAM from the headers of its inputs. headerSourceOf gathers the
 * merged parts, addProgram merges the inputs' @PG chains on its first call and adds the new
 * program after them, and text and build give the result as SAM text or as a bam_header_t.
 * addProgram has to come before text and build, because it is what puts the inputs' @PG lines into
 * programLines_. Malformed @PG lines surface there as std::runtime_error.
 */
#include "readdata/bam/BamHeaderBuilder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/OptionParse.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/BamSupport.h"
#include "readdata/bam/MergedBamHeader.h"

namespace {

using Tags = std::map<std::string, std::string>;

// One @PG line of one input. parent points to a record of the same input, owned by byInput in
// mergeProgramChains, so it is good only while that function runs; children counts the lines whose
// PP names this record.
struct ProgramRecord {
  Tags tags;
  const ProgramRecord* parent = nullptr;
  int32_t children = 0;
  int32_t input = 0;
};

// "@TYPE\tID:..." then the other tags in tag order.
std::string formatLine(const char* type, const Tags& tags) {
  std::string line = type;
  auto id = tags.find("ID");
  if (id != tags.end()) line += "\tID:" + id->second;
  for (const auto& t : tags) {
    if (t.first == "ID") continue;
    line += "\t" + t.first + ":" + t.second;
  }
  return line;
}

// Order of records by their tags other than ID and PP (as sorted key/value
// sequences), then by their parents the same way; no parent first. Two
// records are one when their tags and their ancestry agree. This is a
// strict weak ordering, unlike a comparison that only looks at shared tags.
int compareRecords(const ProgramRecord* a, const ProgramRecord* b) {
  // Goes up both chains in step, which ends only because mergeProgramChains has refused cycles
  // before any record is compared.
  while (a && b) {
    auto ia = a->tags.begin(), ib = b->tags.begin();
    for (;;) {
      while (ia != a->tags.end() && (ia->first == "ID" || ia->first == "PP")) ++ia;
      while (ib != b->tags.end() && (ib->first == "ID" || ib->first == "PP")) ++ib;
      // Where one record runs out of tags first, it sorts first: PN:a comes before PN:a with VN:1.
      if (ia == a->tags.end() || ib == b->tags.end()) {
        if (ia != a->tags.end()) return 1;
        if (ib != b->tags.end()) return -1;
        break;
      }
      if (ia->first != ib->first) return ia->first < ib->first ? -1 : 1;
      if (ia->second != ib->second) return ia->second < ib->second ? -1 : 1;
      ++ia, ++ib;
    }
    a = a->parent;
    b = b->parent;
  }
  if (!a && !b) return 0;
  return a ? 1 : -1;
}

struct RecordLess {
  bool operator()(const ProgramRecord* a, const ProgramRecord* b) const { return compareRecords(a, b) < 0; }
};

// Follows PP from id and reports a cycle once steps records have been visited without reaching the
// end. With A naming B and B naming A, steps is 2: the walk from B sees B and A, then stops with
// true at 0.
bool hasProgramCycle(const std::map<std::string, ProgramRecord*>& byId, const std::string& id, int steps) {
  std::string cur = id;
  for (;; --steps) {
    if (steps <= 0) return true;
    auto it = byId.find(cur);
    if (it == byId.end()) return false;
    auto pp = it->second->tags.find("PP");
    if (pp == it->second->tags.end()) return false;
    cur = pp->second;
  }
}

}  // namespace

// Every input is checked before the first line is added, so when a bad @PG line throws, the three
// output collections are as they were.
void mergeProgramChains(const BamHeaderSource& source, std::vector<std::string>& programLines,
                        std::set<std::string>& programIds, std::set<std::string>& chainTips) {
  // Records by input, each input's in line order.
  std::map<int32_t, std::vector<std::unique_ptr<ProgramRecord>>> byInput;
  for (const BamHeaderSource::Program& p : source.programs) {
    std::unique_ptr<ProgramRecord> r(new ProgramRecord);
    parseKeyValueMap(p.line, "\t", ":", &r->tags);
    // The line's type is no tag; left in the map, it would be compared and written out again by
    // formatLine.
    r->tags.erase("@PG");
    r->input = p.input;
    byInput[p.input].push_back(std::move(r));
  }
  auto pathOf = [&source](int32_t input) {
    return input >= 0 && static_cast<size_t>(input) < source.inputPaths.size() ? source.inputPaths[input].c_str() : "";
  };
  for (auto& in : byInput) {
    const char* path = pathOf(in.first);
    std::map<std::string, ProgramRecord*> byId;
    for (auto& r : in.second) {
      auto id = r->tags.find("ID");
      if (id == r->tags.end())
        throw std::runtime_error(formatError("BAM file %s has \"@PG\" line that doesn't contain 'ID'\n", path));
      // IDs must be unique within one input only. The same ID in two inputs is allowed and sorted
      // out below, where output IDs are given.
      if (!byId.emplace(id->second, r.get()).second)
        throw std::runtime_error(
            formatError("BAM file %s has duplicated \"@PG\" lines for 'ID' %s\n", path, id->second.c_str()));
    }
    const int steps = static_cast<int>(in.second.size());
    for (const auto& entry : byId) {
      auto pp = entry.second->tags.find("PP");
      if (pp == entry.second->tags.end()) continue;
      // This check also makes the byId[] lookup below sure to find a parent rather than insert a
      // null one.
      if (!byId.count(pp->second))
        throw std::runtime_error(
            formatError("BAM file %s has \"@PG\" line that has invalid 'PP' %s\n", path, pp->second.c_str()));
      if (hasProgramCycle(byId, pp->second, steps))
        throw std::runtime_error(
            formatError("BAM file %s has \"@PG\" lines that contains 'PP' attributes that create a cycle\n", path));
    }
    // Parents are linked in a pass of their own, after the whole input is known to have valid PP
    // tags and no cycles.
    for (auto& r : in.second) {
      auto pp = r->tags.find("PP");
      if (pp == r->tags.end()) continue;
      ProgramRecord* parent = byId[pp->second];
      r->parent = parent;
      ++parent->children;
    }
  }

  // Distinct records, each with the (ID, input) pairs that share it.
  std::map<const ProgramRecord*, std::vector<std::pair<std::string, int32_t>>, RecordLess> entries;
  // RecordLess compares content, not addresses, so equal records of several inputs fall into one
  // entry. If input 0 calls a record "aln" and input 1 calls the same one "aln.1", the entry holds
  // ("aln", 0) and ("aln.1", 1).
  for (auto& in : byInput)
    for (auto& r : in.second) entries[r.get()].emplace_back(r->tags.at("ID"), r->input);

  std::map<const ProgramRecord*, std::string, RecordLess> outputId;
  std::set<std::string> given;
  for (auto& e : entries) {
    // After sorting, the front pair has the smallest ID in string order, which makes the choice
    // independent of the order of the inputs.
    std::sort(e.second.begin(), e.second.end());
    std::string base = e.second.front().first, candidate = base;
    int n = 0;
    while (given.count(candidate)) {
      // On the first clash the base changes to the program's name, if it has one. Two different
      // records with ID "aln" and PN "mapper" become "aln" and "mapper_1", and a third becomes
      // "mapper_2".
      if (n == 0) {
        auto pn = e.first->tags.find("PN");
        if (pn != e.first->tags.end()) base = pn->second;
      }
      candidate = base + "_" + std::to_string(++n);
    }
    given.insert(candidate);
    outputId[e.first] = candidate;
  }
  // Lines are written only after all IDs are given, since a child can sort before its parent and
  // needs the parent's final ID for PP.
  for (const auto& e : entries) {
    Tags tags = e.first->tags;
    const std::string& id = outputId[e.first];
    tags["ID"] = id;
    // The parent may be another input's copy of the record used as key; the lookup finds it all
    // the same, because it goes by content.
    if (e.first->parent) tags["PP"] = outputId.at(e.first->parent);
    programLines.push_back(formatLine("@PG", tags));
    programIds.insert(id);
    if (e.first->children == 0) chainTips.insert(id);
  }
}

void BamHeaderBuilder::addProgram(const std::string& id, const std::string& commandLine,
                                  const std::string& programName) {
  // The merge appends to its outputs, so a second run would repeat the inputs' lines.
  if (!merged_) {
    mergeProgramChains(source_, programLines_, programIds_, chainTips_);
    merged_ = true;
  }
  Tags tags;
  tags["PN"] = programName.empty() ? id : programName;
  tags["VN"] = kVersion;
  tags["CL"] = commandLine;
  int n = 0;
  // n lives outside the lambda, so numbering goes on from tip to tip. programIds_ holds the
  // inputs' IDs as well, which keeps a new ID from matching one of them.
  auto uniqueId = [&]() {
    std::string candidate = id;
    while (programIds_.count(candidate)) candidate = id + "_" + std::to_string(++n);
    programIds_.insert(candidate);
    return candidate;
  };
  if (chainTips_.empty()) {
    // No input program: the output still records who wrote it.
    tags["ID"] = uniqueId();
    programLines_.push_back(formatLine("@PG", tags));
    return;
  }
  // Each chain gets a line of its own, as a @PG line has a single PP. With tips "a" and "b", id
  // "call" gives "call" after "a" and "call_1" after "b", if both IDs are free.
  for (const std::string& tip : chainTips_) {
    tags["ID"] = uniqueId();
    tags["PP"] = tip;
    programLines_.push_back(formatLine("@PG", tags));
  }
}

// The @HD line is fixed and claims coordinate order whatever the inputs said, so records must be
// written in that order. SN and LN come from the contig list; the same keys among the extra tags
// are skipped so that neither appears twice.
std::string BamHeaderBuilder::text() const {
  std::string text = "@HD\tVN:1.5\tSO:coordinate\n";
  for (const Contig& c : source_.contigs) {
    text += "@SQ\tSN:";
    text += c.name;
    text += "\tLN:" + std::to_string(c.length);
    auto it = source_.sequenceTags.find(c.name);
    if (it != source_.sequenceTags.end())
      for (const auto& t : it->second)
        if (t.first != "SN" && t.first != "LN") text += "\t" + t.first + ":" + t.second;
    text += "\n";
  }
  for (const std::string& l : source_.readGroupLines) text += l + "\n";
  for (const std::string& l : programLines_) text += l + "\n";
  for (const std::string& l : source_.commentLines) text += l + "\n";
  for (const std::string& l : source_.otherLines) text += l + "\n";
  return text;
}

bam_header_t* BamHeaderBuilder::build() const {
  const std::string t = text();
  bam_header_t* h = static_cast<bam_header_t*>(std::calloc(1, sizeof(bam_header_t)));
  const size_t n = source_.contigs.size();
  h->n_targets = static_cast<int32_t>(n);
  // At least one element is asked for, since calloc of zero may return null and a header without
  // contigs would then look like a failed allocation.
  h->target_name = static_cast<char**>(std::calloc(n ? n : 1, sizeof(char*)));
  h->target_len = static_cast<uint32_t*>(std::calloc(n ? n : 1, sizeof(uint32_t)));
  h->text = static_cast<char*>(std::malloc(t.size() + 1));
  if (!h->target_name || !h->target_len || !h->text) throw std::bad_alloc();
  for (size_t i = 0; i < n; ++i) {
    h->target_name[i] = strdup(source_.contigs[i].name);
    if (!h->target_name[i]) throw std::bad_alloc();
    h->target_len[i] = source_.contigs[i].length;
  }
  // Copies the closing NUL too, which l_text leaves out.
  std::memcpy(h->text, t.c_str(), t.size() + 1);
  h->l_text = static_cast<uint32_t>(t.size());
  return h;
}

BamHeaderSource headerSourceOf(const MergedBamHeader& merged) {
  BamHeaderSource s;
  // Paths keep the order of merged.inputs, because a program's input number is used as an index
  // into them for error messages.
  for (const BAMHandle* in : merged.inputs) s.inputPaths.push_back(in->path());
  s.contigs = merged.contigs;
  for (const auto& sq : merged.sequenceLines)
    if (!sq.second.tags.empty()) s.sequenceTags.emplace(sq.first, sq.second.tags);
  s.readGroupLines = merged.readGroupLines;
  for (const auto& p : merged.inputPrograms) s.programs.push_back({p.line, p.input});
  s.commentLines = merged.commentLines;
  s.otherLines = merged.otherLines;
  return s;
}
