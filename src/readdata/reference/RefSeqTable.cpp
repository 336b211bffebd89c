/*
 * Loads a tab-separated transcript table into per-contig transcript lists and a gene map, then
 * answers overlap queries by scanning one contig's list. Loading checks each line before it
 * decides whether to keep it, then links transcript, gene and contig by raw pointers into storage
 * that the table's maps own. Gene lookup builds on transcript lookup, so both share the same
 * half-open overlap rule. Loading has to finish before the first query.
 */
#include "readdata/reference/RefSeqTable.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"

namespace {

// The order matters: the position is stored as the status, and the loader keeps only positions 2
// and up.
const char* const kStatusWords[] = {"none", "unk", "incmpl", "cmpl"};

int32_t number(const std::string& text) { return int32_t(strtol(text.c_str(), nullptr, 10)); }

int statusIndex(const std::string& word) {
  for (int i = 0; i < 4; ++i)
    if (word == kStatusWords[i]) return i;
  return -1;
}

}  // namespace

int parseIntList(const std::string& text, std::vector<int32_t>& out) {
  out.clear();
  size_t at = 0;
  for (;;) {
    const size_t comma = text.find(',', at);
    if (comma == std::string::npos) {
      // A comma after the last value ends the list: its empty tail is no
      // value. The empty text itself still reads as one 0.
      if (at < text.size() || at == 0) out.push_back(number(text.substr(at)));
      break;
    }
    // An empty piece between commas still counts as a value: "1,,2" gives 1, 0, 2.
    out.push_back(number(text.substr(at, comma - at)));
    at = comma + 1;
  }
  return int(out.size());
}

// A bad line ends the loop with break rather than return, so the buffer and file are still
// released and genes from earlier lines still get their index entries.
bool loadRefSeqTranscripts(RefSeqTable& table, const std::string& path) {
  FILE* file = fopen(path.c_str(), "r");
  if (!file) {
    refuseFileLimit(path, errno);
    fprintf(stderr, "Failed to open RefSeq file %s, %s\n", path.c_str(), strerror(errno));
    return false;
  }
  bool ok = true;
  char* buffer = nullptr;
  size_t capacity = 0;
  ssize_t length;
  std::vector<std::string> fields;
  std::vector<int32_t> frames;
  while ((length = getline(&buffer, &capacity, file)) >= 0) {
    std::string line(buffer, size_t(length));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // Only '#' lines are skipped. An empty line yields one empty field and so fails the column
    // check.
    if (!line.empty() && line[0] == '#') continue;
    fields.clear();
    size_t at = 0;
    for (;;) {
      const size_t tab = line.find('\t', at);
      fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    if (fields.size() < 16) {
      fprintf(stderr, "Failed to parse transcripts in RefSeq file %s, expecting at least 16 columns\n", path.c_str());
      ok = false;
      break;
    }
    std::unique_ptr<RefSeqTranscript> t(new RefSeqTranscript);
    t->txStart = number(fields[4]);
    t->txEnd = number(fields[5]);
    t->cdsStart = number(fields[6]);
    t->cdsEnd = number(fields[7]);
    t->exonCount = number(fields[8]);
    const size_t count = t->exonCount > 0 ? size_t(t->exonCount) : 0;
    parseIntList(fields[9], t->exonStarts);
    parseIntList(fields[10], t->exonEnds);
    // Surplus values are cut, while a shorter list fails the check below. The cut also lets an
    // exonCount of 0 match an empty column, which parses as one 0.
    if (t->exonStarts.size() > count) t->exonStarts.resize(count);
    if (t->exonEnds.size() > count) t->exonEnds.resize(count);
    t->cdsStartStat = statusIndex(fields[13]);
    t->cdsEndStat = statusIndex(fields[14]);
    if (t->cdsStartStat < 0 || t->cdsEndStat < 0) {
      fprintf(stderr, "Unknown cds stat descr at line \"%s\" in RefSeq file %s\n", printableText(line).c_str(),
              path.c_str());
      ok = false;
      break;
    }
    parseIntList(fields[15], frames);
    if (frames.size() > count) frames.resize(count);
    // A negative exon count matches no list.
    if (t->exonCount < 0 || t->exonStarts.size() != count || t->exonEnds.size() != count || frames.size() != count) {
      fprintf(stderr, "Exon starts or ends or frames count does not match exonCount at line \"%s\" in RefSeq file %s\n",
              printableText(line).c_str(), path.c_str());
      ok = false;
      break;
    }
    // This comes after the checks, so a malformed line fails the load even if its transcript would
    // have been dropped here.
    if (t->cdsStartStat < 2 || t->cdsEndStat < 2 || t->cdsStart == t->cdsEnd) continue;
    std::unique_ptr<RefSeqGene>& gene = table.genesByName_[fields[12]];
    if (!gene) {
      gene.reset(new RefSeqGene);
      gene->name = fields[12];
      // The map lookup has already inserted the new name, hence the minus one: the first gene gets
      // 0, the second 1.
      gene->index = int32_t(table.genesByName_.size() - 1);
    }
    t->gene = gene.get();
    // The raw pointer must be taken before t is moved into the contig's list below; the transcript
    // itself stays at the same address.
    gene->transcripts.push_back(t.get());
    auto contig = table.transcriptsByContig_.emplace(fields[2], std::vector<std::unique_ptr<RefSeqTranscript>>()).first;
    // Map keys keep their address as other contigs are added, so this pointer stays valid.
    t->contig = &contig->first;
    contig->second.push_back(std::move(t));
  }
  free(buffer);
  fclose(file);
  table.genesByIndex_.assign(table.genesByName_.size(), nullptr);
  for (auto& kv : table.genesByName_) table.genesByIndex_[size_t(kv.second->index)] = kv.second.get();
  return ok;
}

bool RefSeqTable::findTranscripts(const std::string& contig, int32_t begin, int32_t end,
                                  std::vector<const RefSeqTranscript*>& out) const {
  out.clear();
  auto it = transcriptsByContig_.find(contig);
  if (it == transcriptsByContig_.end()) return false;
  for (const auto& t : it->second) {
    if (!(begin < t->txEnd && t->txStart < end && t->exonCount > 0)) continue;
    for (int32_t i = 0; i < t->exonCount; ++i) {
      // Both ranges are half-open: for the region 100 to 200, an exon 199 to 300 overlaps, but one
      // starting at 200 does not.
      if (t->exonStarts[size_t(i)] < end && begin < t->exonEnds[size_t(i)]) {
        out.push_back(t.get());
        // One overlapping exon is enough; stopping here lists each transcript once.
        break;
      }
    }
  }
  return !out.empty();
}

bool RefSeqTable::findGenes(const std::string& contig, int32_t begin, int32_t end,
                            std::vector<const RefSeqGene*>& out, bool allowRepeats) const {
  out.clear();
  std::vector<const RefSeqTranscript*> transcripts;
  if (!findTranscripts(contig, begin, end, transcripts)) return false;
  for (const RefSeqTranscript* t : transcripts) {
    bool seen = false;
    // Transcripts of genes A, B, A give A, B, or A, B, A with allowRepeats.
    for (const RefSeqGene* g : out) seen = seen || g == t->gene;
    if (!seen || allowRepeats) out.push_back(t->gene);
  }
  return !out.empty();
}
