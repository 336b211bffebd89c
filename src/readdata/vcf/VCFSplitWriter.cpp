/*
 * Splits the records of a temporary VCF into a main file with the site columns and one file per
 * sample group with the genotype columns. The table sampleGroups_, filled by open, decides which
 * samples writeHeader names in each file and where copy sends each genotype column, so open has to
 * come first. Both parts of a record carry the same RECID number in INFO, which ties them
 * together.
 */
#include "readdata/vcf/VCFSplitWriter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"
#include "readdata/io/IOHandle.h"
#include "readdata/vcf/VCFHeader.h"

namespace {

// The value of the first INFO END= at the column start or after ';' that is
// followed by ';', a tab or the end and is not -1; -1 otherwise.
int64_t infoEnd(const std::string& info) {
  // Only the starts of items are tested, so "CIEND=5" is not taken for END. The first END= item
  // decides: "AC=1;END=200" gives 200, "END=x;END=200" gives -1.
  size_t p = 0;
  while (p < info.size()) {
    if (info.compare(p, 4, "END=") == 0) {
      const char* s = info.c_str() + p + 4;
      char* e = nullptr;
      long long v = std::strtoll(s, &e, 10);
      if (e != s && (*e == ';' || *e == '\0' || *e == '\t' || *e == '\n') && v != -1) return v;
      return -1;
    }
    size_t semi = info.find(';', p);
    if (semi == std::string::npos) break;
    p = semi + 1;
  }
  return -1;
}

}  // namespace

VCFSplitWriter::VCFSplitWriter(const std::string& name, const GenomeIndex::Param& param) : GVCFWriter(name, param) {}

VCFSplitWriter::~VCFSplitWriter() = default;

void VCFSplitWriter::open(const char* path, const std::map<std::string, std::vector<int>>& groups) {
  VCFWriter::open(path);
  groupWriters_.clear();
  groupPaths_.clear();
  sampleGroups_.clear();
  // Groups are numbered in the map's path order. The number indexes groupWriters_ and groupPaths_
  // and is stored in sampleGroups_, so the three must stay in step.
  int32_t g = 0;
  for (const auto& entry : groups) {
    GenomeIndex::Param param;
    param.preset = "vcf";
    auto w = std::make_unique<VCFWriter>(name_, param);
    w->open(entry.first.c_str());
    int highest = -1;
    for (int s : entry.second) {
      if (s < 0) throw std::invalid_argument(formatError("%s: Invalid sample number %d", name_.c_str(), s));
      // New places are filled with -1, which marks samples that no group lists; copy leaves their
      // columns out.
      if (static_cast<size_t>(s) >= sampleGroups_.size()) sampleGroups_.resize(static_cast<size_t>(s) + 1, -1);
      // This also catches a number repeated within one group.
      if (sampleGroups_[static_cast<size_t>(s)] >= 0)
        throw std::invalid_argument(formatError("%s: Sample %d is in two groups", name_.c_str(), s));
      sampleGroups_[static_cast<size_t>(s)] = g;
      highest = std::max(highest, s);
    }
    // The flag shares the word with the group number, so readers first test for a negative entry
    // and then mask the flag off before using the number as an index.
    if (highest >= 0) sampleGroups_[static_cast<size_t>(highest)] |= kLastInGroup;
    groupWriters_.push_back(std::move(w));
    groupPaths_.push_back(entry.first);
    ++g;
  }
  // Reset here and not in copy, so RECID numbers run on over successive copy calls.
  recordCounter_ = 0;
}

void VCFSplitWriter::writeHeader(VCFHeader* header) {
  VCFHeader copy = *header;
  copy.samples().clear();
  VCFWriter::writeHeader(&copy);
  for (size_t g = 0; g < groupWriters_.size(); ++g) {
    copy.samples().clear();
    // Goes by header order, not by the order of the group's list: a group given as 2, 0 names
    // sample 0 first. copy appends columns in the same order, which keeps names and genotypes
    // aligned.
    for (size_t s = 0; s < header->samples().size() && s < sampleGroups_.size(); ++s)
      if (sampleGroups_[s] >= 0 && (sampleGroups_[s] & ~kLastInGroup) == static_cast<int32_t>(g))
        copy.samples().push_back(header->samples()[s]);
    groupWriters_[g]->writeHeader(&copy);
  }
}

void VCFSplitWriter::copy(IOHandle* src, GenomeIndex::ContigIndex* tci) {
  for (auto& w : groupWriters_) {
    // A group writer still on another contig finishes that one first, and its index is kept only
    // if it counted records.
    if (w->contigIndex() && w->contigIndex()->name != tci->name) {
      VCFWriter::Result r;
      w->endContig(&r);
      if (r.contigIndex->count > 0) w->index()->addContigIndex(std::move(r.contigIndex));
    }
    if (!w->contigIndex()) w->beginContig(tci->name.c_str());
  }
  std::vector<std::string> problems;
  // Each problem is printed at once, but the exception waits until the end so that failures of the
  // other outputs are reported too.
  auto problem = [&](const std::string& text) {
    std::fputs(text.c_str(), stderr);
    problems.push_back(text);
  };
  src->seek(tci->startOffset, SEEK_SET);
  std::string line, sites, group;
  std::vector<std::string> groupLines(groupWriters_.size());
  char buf[65535];
  bool ok = true;
  // Seeking by 0 only asks for the current position; the end offset is exclusive.
  while (ok && src->seek(0, SEEK_CUR) < tci->endOffset) {
    line.clear();
    bool complete = false;
    // A line longer than the buffer arrives in pieces. Only a newline completes it, so data ending
    // in mid-line counts as a failure.
    for (;;) {
      int64_t n = src->read_until(buf, sizeof buf, '\n');
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
      if (buf[n - 1] == '\n') {
        complete = true;
        break;
      }
    }
    if (!complete) {
      problem(formatError("%s: Failed to read from temp file, %s\n", name_.c_str(),
                          src->error() ? src->strerror() : "truncated"));
      ok = false;
      break;
    }
    // Header lines go to the main output alone and take no RECID number.
    if (line[0] == '#') {
      output_->write(line.data(), line.size());
      continue;
    }
    line.pop_back();
    std::vector<std::string> cols;
    for (size_t p = 0;;) {
      size_t t = line.find('\t', p);
      cols.push_back(line.substr(p, t == std::string::npos ? std::string::npos : t - p));
      if (t == std::string::npos) break;
      p = t + 1;
    }
    if (cols.size() < 2) {
      problem(formatError("%s: corrupted temp file, no POS column at record %d\n", name_.c_str(), recordCounter_));
      ok = false;
      break;
    }
    char* posEnd = nullptr;
    long pos = std::strtol(cols[1].c_str(), &posEnd, 10);
    if (posEnd == cols[1].c_str() || *posEnd != '\0' || cols.size() < 3 || pos < 1) {
      problem(formatError("%s: corrupted temp file, invalid POS column at record %d\n", name_.c_str(), recordCounter_));
      ok = false;
      break;
    }
    while (cols.size() < 8) cols.push_back(".");
    std::string recid = "RECID=" + std::to_string(recordCounter_);
    sites = cols[0];
    for (size_t c = 1; c < 7; ++c) sites += "\t" + cols[c];
    sites += "\t" + recid;
    // For record 7, "AC=1" becomes "RECID=7;AC=1", ".;DB" becomes "RECID=7;DB", and a plain "."
    // leaves just "RECID=7".
    if (cols[7].empty() || cols[7][0] != '.')
      sites += ";" + cols[7];
    else if (cols[7].size() > 2)
      sites += cols[7].substr(1);
    sites += '\n';
    output_->write(sites.data(), sites.size());
    for (size_t g = 0; g < groupWriters_.size(); ++g) {
      std::string& out = groupLines[g];
      // ID, REF, ALT, QUAL and FILTER are blanked with "." because the main file holds them.
      out = cols[0] + "\t" + cols[1] + "\t.\t.\t.\t.\t.\t" + recid + "\t" + (cols.size() > 8 ? cols[8] : std::string("."));
    }
    for (size_t j = 9; j < cols.size(); ++j) {
      size_t s = j - 9;
      if (s >= sampleGroups_.size() || sampleGroups_[s] < 0) continue;
      groupLines[static_cast<size_t>(sampleGroups_[s] & ~kLastInGroup)] += "\t" + cols[j];
    }
    // The span is 0-based with an exclusive end. POS 100 with REF "AC" gives 99 to 101; with
    // END=200 it gives 99 to 200, as a 1-based inclusive end equals the 0-based exclusive one.
    uint32_t begin = static_cast<uint32_t>(pos - 1);
    int64_t e = infoEnd(cols[7]);
    uint32_t end = e >= 0 ? static_cast<uint32_t>(e) : begin + static_cast<uint32_t>(cols.size() > 3 ? cols[3].size() : 0);
    indexRecord(begin, end);
    // Each group gets a line for each record, even when none of its samples has a column, and is
    // indexed with the same span as the main file.
    for (size_t g = 0; g < groupWriters_.size(); ++g) {
      groupLines[g] += '\n';
      groupWriters_[g]->output()->write(groupLines[g].data(), groupLines[g].size());
      groupWriters_[g]->indexRecord(begin, end);
    }
    ++recordCounter_;
  }
  // Write errors stay in the handles, so one check after the loop covers all lines, including when
  // reading stopped early.
  for (size_t g = 0; g < groupWriters_.size(); ++g) {
    if (!groupWriters_[g]->output()->error()) continue;
    refuseFileLimit(groupWriters_[g]->output(), groupPaths_[g]);
    problem(formatError("%s: Failed to write to file %s, %s\n", name_.c_str(), groupPaths_[g].c_str(),
                        groupWriters_[g]->output()->strerror()));
  }
  if (output_->error()) {
    refuseFileLimit(output_.get(), path_);
    problem(formatError("%s: Failed to write to file %s, %s\n", name_.c_str(), path_.c_str(), output_->strerror()));
  }
  if (!problems.empty()) throw std::runtime_error(formatError("%s: Error splitting output", name_.c_str()));
}

void VCFSplitWriter::close() {
  VCFWriter::close();
  for (auto& w : groupWriters_) w->close();
  groupWriters_.clear();
  groupPaths_.clear();
  sampleGroups_.clear();
}
