#ifndef DRIVER_READDATA_REFERENCE_REFSEQTABLE_H
#define DRIVER_READDATA_REFERENCE_REFSEQTABLE_H

// RefSeqTable: the coding transcripts of a gene list in the RefSeq
// transcript-table layout (tab-separated, one transcript a line, at least 16
// columns: bin, name, chrom, strand, txStart, txEnd, cdsStart, cdsEnd,
// exonCount, exonStarts, exonEnds, score, name2, cdsStartStat, cdsEndStat,
// exonFrames; coordinates 0-based, ends exclusive; lines beginning with '#'
// skipped). A line is kept when both coding statuses are "incmpl" or "cmpl"
// and its coding span is not empty; its gene is name2, one gene per name
// whatever the contig. Numbers read as strtol reads them (no digits: 0);
// the exon lists are comma-separated, a comma after the last value ending
// the list ("10,20," is 10 and 20).
//
// The table answers which genes have a transcript with an exon overlapping a
// region (touching does not count). Contig names are matched exactly.
//
// Built once, then read-only: safe to read from several threads.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct RefSeqGene;

struct RefSeqTranscript {
  const std::string* contig = nullptr;  // the key in the table's contig map
  int32_t txStart = 0, txEnd = 0;
  int32_t cdsStart = 0, cdsEnd = 0;
  int32_t exonCount = 0;
  std::vector<int32_t> exonStarts, exonEnds;
  int32_t cdsStartStat = 0, cdsEndStat = 0;  // index in "none", "unk", "incmpl", "cmpl"
  RefSeqGene* gene = nullptr;
};

struct RefSeqGene {
  int32_t index = -1;  // 0.. in order of first retained transcript
  std::string name;
  std::vector<const RefSeqTranscript*> transcripts;
};

class RefSeqTable {
 public:
  RefSeqTable() = default;
  RefSeqTable(const RefSeqTable&) = delete;
  RefSeqTable& operator=(const RefSeqTable&) = delete;

  // Transcripts with an exon overlapping [begin, end) of contig, in file
  // order; false when none.
  bool findTranscripts(const std::string& contig, int32_t begin, int32_t end,
                       std::vector<const RefSeqTranscript*>& out) const;
  // Their genes in order of first transcript; with allowRepeats a gene once
  // per overlapping transcript. False when none.
  bool findGenes(const std::string& contig, int32_t begin, int32_t end, std::vector<const RefSeqGene*>& out,
                 bool allowRepeats) const;

  const std::vector<RefSeqGene*>& genesByIndex() const { return genesByIndex_; }

 private:
  friend bool loadRefSeqTranscripts(RefSeqTable& table, const std::string& path);

  std::map<std::string, std::vector<std::unique_ptr<RefSeqTranscript>>> transcriptsByContig_;
  std::map<std::string, std::unique_ptr<RefSeqGene>> genesByName_;
  std::vector<RefSeqGene*> genesByIndex_;
};

// Fills an empty table from a local text file; false after one message on
// standard error (the file cannot be opened, a line with fewer than 16
// columns, an unknown coding status word, or an exon list shorter than
// exonCount).
bool loadRefSeqTranscripts(RefSeqTable& table, const std::string& path);

// The comma-separated numbers of text (a comma after the last one ends the
// list; an empty text is the single value 0); returns their count.
int parseIntList(const std::string& text, std::vector<int32_t>& out);

#endif
