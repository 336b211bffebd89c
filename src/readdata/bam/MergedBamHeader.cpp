/*
 * Merges the contigs, read groups, samples and text lines of several alignment inputs into one
 * header and answers lookups against it. The constructor makes three passes over the inputs: it
 * collects contigs from the target lists, fills the per-input id tables, then parses the header
 * text line by line, applying the read-group rewrites on the way. A failed check prints its
 * message and sets a flag, so that later problems are still printed before the one throw at the
 * end. checkContigs comes next and renumbers the merged contigs into reference order, so an index
 * taken before it must not be used after it. The name pointers handed out point at map keys, which
 * std::map leaves in place as it grows.
 */
#include "readdata/bam/MergedBamHeader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>
#include <unordered_set>

#include "base/ErrorFormat.h"
#include "base/InputError.h"
#include "base/ResourceFailure.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/bam/BamFixCommands.h"
#include "readdata/bam/BamRecord.h"

namespace {

using TagMap = std::map<std::string, std::string>;

// Splits "@TYPE\tTAG:VALUE..." into type and tags; false for a line that
// is not a header record (no '@' or no tab).
bool parseHeaderLine(const std::string& line, std::string* type, TagMap* tags) {
  // Both output arguments are untouched when this returns false, so the caller must skip the line.
  // Blank lines and a bare "@CO" without a tab end here.
  if (line.empty() || line[0] != '@') return false;
  const size_t tab = line.find('\t');
  if (tab == std::string::npos) return false;
  *type = line.substr(1, tab - 1);
  // The constructor reuses one map for all lines, so tags left from the line before must go first.
  tags->clear();
  size_t at = tab + 1;
  // The bound is <= so that a line ending in a tab still yields its empty last field; otherwise
  // next becomes line.size() and at ends one past it, which stops the loop.
  while (at <= line.size()) {
    size_t next = line.find('\t', at);
    if (next == std::string::npos) next = line.size();
    const std::string field = line.substr(at, next - at);
    // Splitting at the first colon keeps later ones in the value: "DS:a:b" gives DS with "a:b". A
    // tag repeated in one line keeps its last value.
    const size_t colon = field.find(':');
    if (colon == std::string::npos)
      (*tags)[field] = "";
    else
      (*tags)[field.substr(0, colon)] = field.substr(colon + 1);
    at = next + 1;
  }
  return true;
}

// Null means the tag is absent, while a present but empty tag gives "". The pointer reaches into
// the map and dies when that entry is changed or erased, or when the map is cleared.
const char* findTag(const TagMap& tags, const char* tag) {
  auto it = tags.find(tag);
  return it == tags.end() ? nullptr : it->second.c_str();
}

// The RG tags of the first records of an input, read through a handle of its
// own so that the input's position stays.
struct ReadGroupSample {
  std::set<std::string> groups;  // distinct, in byte order
  bool untagged = false;            // a record without RG was seen
};
constexpr int kSampledRecords = 10000;

ReadGroupSample sampleReadGroups(BAMHandle& input) {
  ReadGroupSample sample;
  bam1_t* rec = nullptr;
  // Only a message depends on the sample, and the run stops right after it:
  // a file that does not read is left for the error its reading gives once
  // its read groups are fixed.
  try {
    std::unique_ptr<BAMHandle> reader = input.clone();
    // Without a clone the empty sample leads the caller to its general advice, which names no
    // groups.
    if (!reader) return sample;
    if (input.reference() && !reader->isBgzf()) reader->setReference(input.reference());
    reader->rewind();
    // rec starts null and is filled by the reads, so it has to be freed on each way out. End of
    // data and a failed read both end the loop with the groups found so far.
    for (int n = 0; n < kSampledRecords && reader->bam_read1(rec) > 0; ++n) {
      const char* rg = bam_aux_to_str(bam_aux_find(rec, "RG"));
      if (rg)
        sample.groups.insert(rg);
      else
        sample.untagged = true;
    }
  } catch (const std::exception& e) {
    // Resource failures go on to the caller, after the record is freed because the throw skips the
    // cleanup below. Other exceptions are dropped and leave a partial sample.
    if (isResourceFailure(e)) {
      if (rec) bam_destroy1(rec);
      throw;
    }
  }
  if (rec) bam_destroy1(rec);
  return sample;
}

// The message for an input whose header has no @RG line, naming the read
// groups its first reads carry and how to declare them.
void reportNoReadGroup(BAMHandle& input) {
  const std::string file = input.path();
  const std::string in = shellWord(file), out = shellWord(bamFixPath(file, "fixed.bam"));
  const ReadGroupSample sample = sampleReadGroups(input);
  // This also covers a sample of untagged reads only and one where no record could be read: there
  // is no group name to suggest, so placeholders stand in the advice.
  if (sample.groups.empty()) {
    fprintf(stderr,
            errorText("There is no readgroup (@RG) in BAM file %s; add one with samtools addreplacerg -r "
                      "'@RG\\tID:ID\\tSM:SAMPLE' -o %s %s (and samtools index %s), align with bwa mem "
                      "-R '@RG\\tID:ID\\tSM:SAMPLE', or give --replace_rg '=ID:ID\\tSM:SAMPLE' before -i %s\n"),
            file.c_str(), out.c_str(), in.c_str(), out.c_str(), in.c_str());
    return;
  }
  // Each "=ID:..." rewrite adds its @RG line; only the first tags the reads
  // that have no RG, so a group of their own comes first when there are any.
  // The lines go through printf, whose format takes '%' as %%.
  std::string groups, options, lines;
  if (sample.untagged) options = "--replace_rg '=ID:ID\\tSM:SAMPLE' ";
  for (const std::string& g : sample.groups) {
    const std::string id = printableText(g);
    groups += (groups.empty() ? "" : ", ") + id;
    options += "--replace_rg " + shellWord("=ID:" + id + "\\tSM:SAMPLE") + " ";
    // The backslash sequences are kept as two characters each; the printf in the suggested shell
    // command turns them into tabs and newlines.
    lines += "@RG\\tID:";
    for (const char c : id) lines += c == '%' ? std::string("%%") : std::string(1, c);
    lines += "\\tSM:SAMPLE\\n";
  }
  // Header lines alone cannot give a group to reads that carry none, so this message offers only
  // the --replace_rg way and not the header edit below.
  if (sample.untagged) {
    fprintf(stderr,
            errorText("There is no readgroup (@RG) in BAM file %s, whose first reads carry the read groups %s and "
                      "reads without one; declare them (the reads without one in a group of their own) with %s"
                      "before -i %s\n"),
            file.c_str(), groups.c_str(), options.c_str(), in.c_str());
    return;
  }
  const std::string header = shellWord(bamFixPath(file, "header.sam"));
  // options ends in a space after its last word, which is why the format has "%sbefore" with no
  // space between.
  fprintf(stderr,
          errorText("There is no readgroup (@RG) in BAM file %s, whose first reads carry the read groups %s; declare "
                    "them with %sbefore -i %s, or write them into its header: samtools view -H %s > %s && "
                    "printf %s >> %s && samtools reheader %s %s > %s && samtools index %s\n"),
          file.c_str(), groups.c_str(), options.c_str(), in.c_str(), in.c_str(), header.c_str(),
          shellWord(lines).c_str(), header.c_str(), header.c_str(), in.c_str(), out.c_str(), out.c_str());
}

}  // namespace

std::string joinHeaderFields(const std::string& type, const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string line = "@" + type;
  for (const auto& f : fields) {
    line += '\t';
    line += f.first;
    line += ':';
    line += f.second;
  }
  return line;
}

// The map iterates in byte order, which would put CN before ID, so ID is taken out first: {CN:x,
// ID:a, SM:s} becomes "@RG", ID:a, CN:x, SM:s. A line rebuilt here therefore loses the tag order
// it had in its file.
std::string formatHeaderLine(const std::string& type, const TagMap& tags) {
  std::vector<std::pair<std::string, std::string>> fields;
  auto id = tags.find("ID");
  if (id != tags.end()) fields.push_back(*id);
  for (const auto& kv : tags)
    if (kv.first != "ID") fields.push_back(kv);
  return joinHeaderFields(type, fields);
}

std::string formatProgramLine(const TagMap& tags) { return formatHeaderLine("PG", tags); }

// Compacts in place: for a, b, a, c the second a is skipped, c moves from slot 3 to slot 2 and the
// vector shrinks to 3. The set holds copies, so moving a line out of its slot does not disturb the
// comparison.
void removeDuplicateLines(std::vector<std::string>& lines) {
  std::unordered_set<std::string> seen;
  size_t kept = 0;
  for (size_t i = 0; i < lines.size(); ++i)
    if (seen.insert(lines[i]).second) {
      // The test avoids moving a string onto itself, which could lose its text.
      if (kept != i) lines[kept] = std::move(lines[i]);
      ++kept;
    }
  lines.resize(kept);
}

bool applyHeaderModifiers(const std::vector<const ReadGroupRewrite*>& rewrites,
                          std::map<std::string, std::string>& tags, int input) {
  bool changed = false;
  // No early exit after a change: each rewrite works on the tags its predecessors left, so the
  // order of the list decides the outcome.
  for (const ReadGroupRewrite* r : rewrites)
    if (r && r->modifyHeaderRecord(tags, input)) changed = true;
  return changed;
}

MergedBamHeader::MergedBamHeader(const std::vector<BAMHandle*>& handles,
                                 const std::vector<const ReadGroupRewrite*>* rewrites)
    : inputs(handles) {
  std::vector<const ReadGroupRewrite*> rgModifiers;
  if (rewrites) rgModifiers = *rewrites;
  bool failed = false;
  const size_t n = inputs.size();
  // An input whose header cannot be read keeps its slot, so that the per-input tables stay aligned
  // with inputs; the later passes skip it.
  std::vector<bool> haveHeader(n, false);

  // Contigs, in order of first appearance.
  for (size_t i = 0; i < n; ++i) {
    BAMHandle* in = inputs[i];
    if (!in->header()) in->readHeader();
    const bam_header_t* h = in->header();
    if (!h) {
      fprintf(stderr, errorText("Cannot read header from BAM file %s\n"), in->path().c_str());
      failed = true;
      continue;
    }
    haveHeader[i] = true;
    for (int32_t t = 0; t < h->n_targets; ++t) {
      const std::string name = h->target_name[t];
      auto it = contigIndexByName.find(name);
      // The new index is contigs.size() before the push, so map value and list position agree. The
      // Contig takes its name from the map key, not from the input's header, and so does not
      // depend on that header staying loaded. Inputs with (chr1, chr2) and (chr2, chr3) give
      // chr1=0, chr2=1, chr3=2.
      if (it == contigIndexByName.end()) {
        it = contigIndexByName.emplace(name, static_cast<int32_t>(contigs.size())).first;
        contigs.push_back(Contig{it->first.c_str(), 0, h->target_len[t]});
      } else if (contigs[static_cast<size_t>(it->second)].length != h->target_len[t]) {
        fprintf(stderr, errorText("Incompatible contig length (%s) among input BAM files\n"),
                printableText(name).c_str());
        failed = true;
      }
    }
  }

  // Contig tables.
  contigTids.assign(n, std::vector<int32_t>(contigs.size(), -1));
  tidContigNames.assign(n, {});
  // A separate pass, because each row of contigTids is as wide as the finished contig list. In the
  // example above the second input gets the row {-1, 0, 1} and the names {chr2, chr3}.
  for (size_t i = 0; i < n; ++i) {
    if (!haveHeader[i]) continue;
    const bam_header_t* h = inputs[i]->header();
    for (int32_t t = 0; t < h->n_targets; ++t) {
      // The lookup cannot fail, since the first pass entered each name of these same headers.
      auto it = contigIndexByName.find(h->target_name[t]);
      tidContigNames[i].push_back(it->first.c_str());
      contigTids[i][static_cast<size_t>(it->second)] = t;
    }
  }

  // Header text.
  std::vector<bool> sequenceSeen(contigs.size(), false);
  // Paths are gathered for each ID, not just for known conflicts, because a conflict may show up
  // only in a later input. The set of conflicts makes each ID reported once, after all inputs are
  // read.
  std::map<std::string, std::vector<std::string>> rgFiles;
  std::set<std::string> conflicts;
  for (size_t i = 0; i < n; ++i) {
    if (!haveHeader[i]) continue;
    const int input = static_cast<int>(i);
    const std::string& file = inputs[i]->path();
    const bam_header_t* h = inputs[i]->header();
    // strnlen stops at l_text or at the first NUL, so text without a terminator and text padded
    // with NULs both work. The copy is needed because added read groups are appended to it.
    std::string text(h->text ? h->text : "", h->text ? strnlen(h->text, h->l_text) : 0);
    // Each rewrite that adds a read group (its old ID empty) is offered an
    // empty record of its own, which the rewrites after it may change again;
    // with one record for all, a second added group would be lost.
    for (size_t k = 0; k < rgModifiers.size(); ++k) {
      TagMap probe{{"ID", ""}};
      if (!rgModifiers[k] || !rgModifiers[k]->modifyHeaderRecord(probe, input)) continue;
      applyHeaderModifiers(std::vector<const ReadGroupRewrite*>(rgModifiers.begin() + long(k) + 1, rgModifiers.end()),
                           probe, input);
      // Without this newline the added record would be glued to a last line that lacks one. The
      // loop below then parses it like a line of the file: it sets hasRg, so an input without @RG
      // lines passes once a rewrite adds one.
      if (!text.empty() && text.back() != '\n') text += '\n';
      text += formatHeaderLine("RG", probe) + "\n";
    }
    bool hasHd = false, hasRg = false;
    size_t at = 0;
    std::string type;
    TagMap tags;
    while (at < text.size()) {
      size_t eol = text.find('\n', at);
      if (eol == std::string::npos) eol = text.size();
      std::string line = text.substr(at, eol - at);
      // Advanced before the line is looked at, so that each continue below moves on to the next
      // line.
      at = eol + 1;
      if (!parseHeaderLine(line, &type, &tags)) continue;
      if (type == "HD") {
        hasHd = true;
        const char* so = findTag(tags, "SO");
        if (!so || std::string(so) != "coordinate") {
          fprintf(stderr, errorText("BAM file %s is not sorted by coordinate; %s\n"), file.c_str(),
                  sortAndIndexAdvice(file).c_str());
          failed = true;
        }
      } else if (type == "SQ") {
        const char* sn = findTag(tags, "SN");
        const char* m5 = findTag(tags, "M5");
        // The first M5 seen for a name stays the reference value, and an input is listed in
        // contigMd5Inputs only when its own M5 equals it.
        if (m5 && sn) {
          auto known = contigMd5.find(sn);
          if (known != contigMd5.end() && known->second != m5) {
            fprintf(stderr, errorText("BAM file %s @SQ SN:%s M5:%s does not match M5:%s from previous input files\n"),
                    file.c_str(), printableText(sn).c_str(), printableText(m5).c_str(),
                    printableText(known->second).c_str());
            failed = true;
          } else {
            if (known == contigMd5.end()) contigMd5[sn] = m5;
            contigMd5Inputs[sn].push_back(i);
          }
        }
        if (!sn) {
          fprintf(stderr, errorText("BAM file %s does not have SN at one @SQ line\n"), file.c_str());
          failed = true;
          continue;
        }
        // Whether an earlier @SQ line named this SN: by the contig's flag,
        // or for a name no input lists as a target, by its record.
        auto contig = contigIndexByName.find(sn);
        auto record = sequenceLines.find(sn);
        bool earlier = record != sequenceLines.end();
        if (contig != contigIndexByName.end()) {
          const size_t k = static_cast<size_t>(contig->second);
          earlier = sequenceSeen[k];
          sequenceSeen[k] = true;
        }
        if (earlier) {
          // Absent and empty AH count as the same. An earlier bare @SQ line has no record and so
          // reads as no AH: if one input has only SN and LN for a contig and a later one adds an
          // AH value, that is an inconsistency.
          const char* ahOld = record != sequenceLines.end() ? findTag(record->second.tags, "AH") : nullptr;
          const char* ahNew = findTag(tags, "AH");
          if (std::string(ahOld ? ahOld : "") != std::string(ahNew ? ahNew : "")) {
            fprintf(stderr, errorText("Inconsistent AH tag in @SQ lines for SN:%s in the input headers\n"),
                    printableText(sn).c_str());
            failed = true;
          }
        }
        // SN and LN come from the contig list; only other tags are kept, so
        // that a reference of a million bare contigs keeps no record at all.
        for (const auto& kv : tags) {
          if (kv.first == "SN" || kv.first == "LN") continue;
          // The record is made at the first extra tag and reused for the rest of the line. emplace
          // leaves a tag that is already there alone, so the earliest value wins.
          if (record == sequenceLines.end()) record = sequenceLines.emplace(sn, SequenceRecord()).first;
          record->second.tags.emplace(kv.first, kv.second);
        }
        // A name outside the contig list has no sequenceSeen flag, so it gets a record even when
        // empty; otherwise a second @SQ line for it would not be recognized as a repeat.
        if (record == sequenceLines.end() && contig == contigIndexByName.end())
          sequenceLines.emplace(sn, SequenceRecord());
      } else if (type == "RG") {
        hasRg = true;
        // PG is removed before groups are compared, so read groups that differ only in PG count as
        // equal across inputs. A line with no PG and no rewrite applied keeps its original text.
        if (tags.erase("PG")) line = formatHeaderLine("RG", tags);
        if (!rgModifiers.empty() && applyHeaderModifiers(rgModifiers, tags, input)) {
          // A rewrite may have put a PG tag back, so it is removed again before the line is
          // rebuilt.
          tags.erase("PG");
          line = formatHeaderLine("RG", tags);
        }
        // Looked up after the rewrites: merging, conflicts and the index all go by the rewritten
        // ID.
        const char* id = findTag(tags, "ID");
        if (!id) {
          fprintf(stderr, errorText("Readgroup from %s does not have ID\n"), file.c_str());
          failed = true;
          continue;
        }
        rgFiles[id].push_back(file);
        auto known = readGroupIndex.find(id);
        if (known == readGroupIndex.end()) {
          const int32_t index = static_cast<int32_t>(readGroups.size());
          known = readGroupIndex.emplace(id, index).first;
          readGroups.emplace_back();
          ReadGroupInfo& rg = readGroups.back();
          rg.id = known->first.c_str();
          // The copy has to come before the findTag calls below: their pointers must reach into
          // rg.tags, because the loop's own tags map is cleared for the next line. readGroups is a
          // deque, so adding further groups does not move this one.
          rg.tags = tags;
          rg.index = index;
          rg.header = this;
          const char* sm = findTag(rg.tags, "SM");
          // The group is already registered by now, so an equal @RG line from a later input takes
          // the other branch and does not print this message again.
          if (!sm) {
            // The fix keeps the group's other tags (LB above all, which
            // duplicate marking groups by): its own line with SM added.
            const std::string fixed = printableText(line.substr(4) + "\tSM:SAMPLE");
            const std::string shownId = printableText(rg.id);
            const std::string in = shellWord(file), header = shellWord(bamFixPath(file, "header.sam")),
                              out = shellWord(bamFixPath(file, "fixed.bam"));
            fprintf(stderr,
                    errorText("Readgroup %s from BAM file %s has no SM tag; name its sample, keeping its other tags, "
                              "with --replace_rg %s before -i %s, or in its header: samtools view -H %s > %s, "
                              "replace its @RG line in %s by %s, then samtools reheader %s %s > %s and samtools "
                              "index %s\n"),
                    shownId.c_str(), file.c_str(), shellWord(shownId + "=" + fixed).c_str(), in.c_str(), in.c_str(),
                    header.c_str(), header.c_str(), shellWord("@RG\\t" + fixed).c_str(), header.c_str(), in.c_str(),
                    out.c_str(), out.c_str());
            failed = true;
          } else {
            auto s = sampleIndex.find(sm);
            // sampleIndex, samples and sampleInputs grow together here, which is what lets one
            // sampleId index both vectors. Groups that share an SM value share the sample.
            if (s == sampleIndex.end()) {
              s = sampleIndex.emplace(sm, static_cast<int32_t>(samples.size())).first;
              samples.push_back(s->first.c_str());
              sampleInputs.emplace_back();
            }
            rg.sample = s->first.c_str();
            rg.sampleId = s->second;
          }
          rg.platform = findTag(rg.tags, "PL");
          rg.center = findTag(rg.tags, "CN");
          rg.library = findTag(rg.tags, "LB");
          rg.platformUnit = findTag(rg.tags, "PU");
          // Pushed once per new group, so readGroupLines[i] is the line of readGroups[i], as the
          // first input with that ID gave it.
          readGroupLines.push_back(line);
        } else if (readGroups[static_cast<size_t>(known->second)].tags != tags) {
          // The first input's tags stay in force; a repeat with any difference left after the PG
          // removal and the rewrites is a conflict, and nothing is merged tag by tag.
          conflicts.insert(id);
          failed = true;
        }
        const int32_t sampleId = readGroups[static_cast<size_t>(known->second)].sampleId;
        if (sampleId >= 0) {
          std::vector<int32_t>& holders = sampleInputs[static_cast<size_t>(sampleId)];
          // Inputs are visited in ascending order, so comparing with the last entry is enough to
          // keep the list free of repeats: two groups of one sample in input 0 and one in input 1
          // give {0, 1}.
          if (holders.empty() || holders.back() != input) holders.push_back(input);
        }
      } else if (type == "PG") {
        inputProgramLines.push_back(line);
        // Unlike inputProgramLines, which loses its repeats below, this list keeps each line with
        // the input it came from.
        inputPrograms.push_back({line, input});
      } else if (type == "CO") {
        commentLines.push_back(line);
      } else {
        otherLines.push_back(line);
      }
    }
    if (!hasHd) {
      fprintf(stderr, errorText("The header line (@HD) is missing in BAM file %s\n"), file.c_str());
      failed = true;
    }
    if (!hasRg) {
      reportNoReadGroup(*inputs[i]);
      failed = true;
    }
  }
  removeDuplicateLines(inputProgramLines);
  removeDuplicateLines(commentLines);
  removeDuplicateLines(otherLines);
  for (const std::string& id : conflicts) {
    std::string files;
    for (const std::string& f : rgFiles[id]) files += (files.empty() ? "" : ", ") + f;
    fprintf(stderr, "Readgroup %s with different attributes is present in multiple bam files: %s.\n",
            printableText(id).c_str(), files.c_str());
  }
  if (failed) throw std::runtime_error(errorText("Invalid input BAM files"));
}

std::pair<const ReadGroupInfo*, int32_t> MergedBamHeader::readGroupOf(const bam1_t* record, int inputIndex) const {
  // An index outside the inputs only leaves the file name empty in the messages; the group is
  // looked up by ID alone.
  const char* file = inputIndex >= 0 && static_cast<size_t>(inputIndex) < inputs.size()
                         ? inputs[static_cast<size_t>(inputIndex)]->path().c_str()
                         : "";
  const char* rg = bam_aux_to_str(bam_aux_find(record, "RG"));
  if (!rg)
    throw InputError(formatError("Read %s from %s has no readgroup; put the reads without one in a read group of "
                                 "their own with --replace_rg '=ID:ID\\tSM:SAMPLE' before -i %s\n",
                                 printableText(bam_get_qname(record)).c_str(), file, shellWord(file).c_str()));
  auto it = readGroupIndex.find(rg);
  if (it == readGroupIndex.end()) {
    const std::string id = printableText(rg);
    throw InputError(formatError("Read %s from %s has a readgroup %s not present in the BAM header; declare it with "
                                 "--replace_rg %s before -i %s\n",
                                 printableText(bam_get_qname(record)).c_str(), file, id.c_str(),
                                 shellWord("=ID:" + id + "\\tSM:SAMPLE").c_str(), shellWord(file).c_str()));
  }
  // Pointer and index name the same group. checkContigs does not touch the read groups, so both
  // stay good across it.
  return {&readGroups[static_cast<size_t>(it->second)], it->second};
}

int MergedBamHeader::checkContigs(const std::vector<Contig>& reference, const std::string& referencePath,
                                  const std::string& referenceIndex) {
  std::map<std::string, size_t> refPos;
  // emplace keeps the first position if the reference names a contig twice.
  for (size_t i = 0; i < reference.size(); ++i) refPos.emplace(reference[i].name, i);
  bool missing = false, resized = false;
  std::set<std::string> offending;  // names missing from the reference or of another length
  // Keyed by reference position, so iterating gives reference order. With reference chr1, chr2,
  // chr3 and merged contigs chr3, chr1 it holds {0: chr1, 2: chr3}, and the new indexes are
  // chr1=0, chr3=1. Contigs only the reference has are left out, so a merged index is not a
  // reference index.
  std::map<size_t, Contig> byRef;
  for (const Contig& c : contigs) {
    auto it = refPos.find(c.name);
    if (it == refPos.end()) {
      fprintf(stderr, errorText("Contig %s from the bam files is not present in the reference\n"),
              printableText(c.name).c_str());
      missing = true;
      offending.insert(c.name);
    } else if (reference[it->second].length != c.length) {
      fprintf(stderr, errorText("Contig %s has different size in the bam files than in the reference\n"),
              printableText(c.name).c_str());
      resized = true;
      offending.insert(c.name);
    } else {
      byRef.emplace(it->second, c);
    }
  }
  if (missing || resized) {
    // One line after the contigs: which inputs, against which reference,
    // and what to do about it.
    std::string files;
    for (size_t i = 0; i < inputs.size(); ++i) {
      const std::vector<const char*>& names = tidContigNames[i];
      if (std::any_of(names.begin(), names.end(), [&](const char* n) { return offending.count(n) != 0; }))
        files += (files.empty() ? "" : ", ") + inputs[i]->path();
    }
    // The commonest mismatch, named as such: one side's names with a "chr"
    // prefix (chr1 against 1).
    std::string why = missing ? "their contig names are not the reference's" : "their contigs have other lengths";
    for (const std::string& name : offending) {
      // Names that failed by length alone are in the reference and say nothing about prefixes. The
      // first name explained by a prefix ends the search: chr1 when the reference has 1, or 1 when
      // it has chr1.
      if (refPos.count(name)) continue;
      const std::string shown = printableText(name);
      if (name.compare(0, 3, "chr") == 0 && refPos.count(name.substr(3)))
        why = "their contig names have a chr prefix that the reference's lack: " + shown + " against " +
              shown.substr(3);
      else if (refPos.count("chr" + name))
        why = "the reference's contig names have a chr prefix that theirs lack: " + shown + " against chr" + shown;
      else
        continue;
      break;
    }
    const std::string ref = referencePath.empty() ? std::string("the reference") : referencePath;
    fprintf(stderr,
            errorText("The reads of %s were aligned to another reference than %s (%s): give the reference they "
                      "were aligned to, with the reads' contig names and lengths, or align the reads to %s\n"),
            files.c_str(), ref.c_str(), why.c_str(), ref.c_str());
    return -1;
  }
  // Past the return above, byRef holds each merged contig, so each key in contigIndexByName gets a
  // new index and none stays stale. Clearing the list frees no names, since they belong to that
  // map.
  contigs.clear();
  for (const auto& entry : byRef) {
    contigIndexByName[entry.second.name] = static_cast<int32_t>(contigs.size());
    contigs.push_back(entry.second);
  }
  int result = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    // The merged indexes have changed, so the row is rebuilt from tidContigNames, which goes by
    // the input's own ids and stays valid.
    contigTids[i].assign(contigs.size(), -1);
    int32_t previous = -1;
    bool reported = false;
    const std::vector<const char*>& names = tidContigNames[i];
    for (size_t t = 0; t < names.size(); ++t) {
      const int32_t merged = contigIndexByName.at(names[t]);
      contigTids[i][static_cast<size_t>(merged)] = static_cast<int32_t>(t);
      // Gaps are fine and only a step back is reported: merged indexes 0, 2, 3 pass, while 0, 2, 1
      // stop at the 1. previous starts at -1, so this cannot fire at t = 0 and names[t - 1]
      // exists. Only the first step back in an input is printed.
      if (merged < previous && !reported) {
        const std::string& path = inputs[i]->path();
        fprintf(stderr,
                "Contigs in bam file %s are not in the same order as the reference contigs. The input bam file need "
                "be sorted in the reference order.\n",
                path.c_str());
        // The first contig out of place, and the fix (which reads the
        // reference's .fai): sorting alone keeps the header's order.
        const std::string fix = referencePath.empty()
                                    ? std::string("put its records in the reference's order")
                                    : reorderAdvice(path, referencePath,
                                                    referenceIndex.empty() ? referencePath + ".fai" : referenceIndex,
                                                    inputs[i]->formatName() == "CRAM");
        fprintf(stderr, errorText("The header of %s lists %s after %s, where %s lists it before; samtools sort keeps "
                                  "a header's order: %s\n"),
                path.c_str(), printableText(names[t]).c_str(), printableText(names[t - 1]).c_str(),
                referencePath.empty() ? "the reference" : referencePath.c_str(), fix.c_str());
        reported = true;
        // The loop goes on, so the tables of all inputs are complete even when -1 is returned.
        // Unlike after a contig mismatch, the contigs are by then already in reference order.
        result = -1;
      }
      previous = merged;
    }
  }
  return result;
}

// The result follows the current numbering: order of first appearance until checkContigs succeeds
// in matching the contigs, reference order from then on.
int32_t MergedBamHeader::contigIndex(const char* name) const {
  if (!name) return -1;
  auto it = contigIndexByName.find(name);
  return it == contigIndexByName.end() ? -1 : it->second;
}

const char* MergedBamHeader::contigNameAt(int32_t tid) const {
  // The negative test comes first because the cast would turn -1, the id BAM uses for no contig,
  // into a huge index.
  if (tid < 0 || static_cast<size_t>(tid) >= contigs.size()) return nullptr;
  return contigs[static_cast<size_t>(tid)].name;
}
