#ifndef DRIVER_READDATA_VCF_GQBLOCK_H
#define DRIVER_READDATA_VCF_GQBLOCK_H

// GQBlock: a gVCF reference-confidence block, a run of reference positions
// whose GQ falls in one quality band. Finished blocks are written as one band
// record ("<NON_REF>" with INFO END); blocks open at the edges of a partial
// output travel as "#FGQB" lines:
//
//   #FGQB  length  bandLow  bandHigh  contig  start+1  bases  DPs  GQs  minPL
//   #FGQB  5       20       30        chr2    100      A3C    10x3+11x2  25x5  0,30,450
//
// Bases are run-length coded as the character plus the number of further
// repetitions (AAAAC -> A3C); integer lists as runs "v" or "vxN" joined by '+'.
//
// A block of no coverage (every depth 0) keeps its first base only, the
// others unknown ('.'): the line of a 4 Mb contig without reads is then
//
//   #FGQB  4000000  0  1  chrUn  1  G.3999998  0x4000000  0x4000000  0,0,0
//
// where its bases would take 3.7 MB. Its band record takes the first base
// alone, and a block read back from a line is only ever cut at its end or
// joined to: its front would be dropped only where the part before it
// reached into its stretch with a record or another band, which sharded
// runs never do (a shard hands on its own piece of an inactive stretch, and
// leaves an active one to the shard it begins in).
//
// A block with start == end is empty; start > end is a reversed block: the
// last record covered up to start, and a following block is cut there (see
// mergeGQBlock). Not shared between threads.

#include <cstdint>
#include <string>
#include <vector>

class IOHandle;

struct GQBlock {
  int32_t bandLow = -1;   // inclusive; -1 when the block has no band
  int32_t bandHigh = -1;  // exclusive
  uint32_t start = 0;     // 0-based
  uint32_t end = 0;       // exclusive
  std::vector<int> minPL;  // per genotype, the smallest PL over the block
  std::vector<int> GQs;    // one per position
  std::vector<int> DPs;    // one per position
  std::vector<char> refBases;  // one per position, '.' when unknown

  bool empty() const { return start == end; }
  bool reversed() const { return start > end; }
  // Band -1/-1, start moved to end, lists emptied.
  void reset();
  // Reset, then empty at pos. Once per band line: inline.
  void resetAt(uint32_t pos) {
    bandLow = bandHigh = -1;
    start = end = pos;
    minPL.clear();
    GQs.clear();
    DPs.clear();
    refBases.clear();
  }
  // Cuts the block to [start, pos), pos within it.
  void cutAt(uint32_t pos);

  // Writes one "#FGQB" line; true when the handle has no error afterwards.
  bool write(IOHandle* out, const char* contig) const;
  // The "#FGQB" line text, newline included.
  std::string toLine(const char* contig) const;
  // Reads one "#FGQB" line. When the next line is not one, the handle is left
  // where it was, the block reset, contig set to "" and the result is true.
  // False for a malformed line (including a negative or implausibly large
  // length, a contig name of contigSize - 1 or more characters, lists that do
  // not match the length).
  bool read(IOHandle* in, char* contig, int contigSize);
  // read, checking the line as whole, without filling the lists (they are
  // left empty): where a caller needs a block's span only, a long block
  // costs no list of its length.
  bool readSpan(IOHandle* in, char* contig, int contigSize);
};

// Fills DPs, GQs, minPL and '.' bases of block (start and end already set)
// from a band record's FORMAT keys and sample values. False when the two
// lists differ in length or DP or GQ is missing.
bool parseGQBlock(GQBlock& block, const char* keys, const char* values);

// Joins or cuts two neighbouring blocks: b1 came first (the carried block),
// b2 follows. Afterwards b1 holds a finished block (possibly empty) for the
// caller to write, and b2 the block that goes on.
void mergeGQBlock(GQBlock& b1, GQBlock& b2);

// What a band line says of a block: its span, its first base, the depths of
// its positions and its smallest PL per genotype, all borrowed. A caller
// holding a block's positions in arrays of its own writes the line without
// copying them into a GQBlock first.
struct BandSpan {
  uint32_t start = 0, end = 0;
  char refBase = 'N';
  const int* depths = nullptr;
  size_t depthCount = 0;
  const int* minPL = nullptr;
  size_t plCount = 0;
};
inline BandSpan bandSpanOf(const GQBlock& block) {
  BandSpan s;
  s.start = block.start;
  s.end = block.end;
  s.refBase = block.refBases.empty() ? 'N' : block.refBases[0];
  s.depths = block.DPs.data();
  s.depthCount = block.DPs.size();
  s.minPL = block.minPL.data();
  s.plCount = block.minPL.size();
  return s;
}

// Writes the line VCFRecord::setFromGQBlock(block, contig, sample) followed
// by appendText(out, samples) would give, newline included, without building
// the record (a gVCF run writes one band record every few bases), to out,
// which has room for bandLineCapacity(band.plCount, contigLength,
// samples.size()) characters; contig has contigLength characters. Returns
// the end.
char* putBandLine(char* out, const BandSpan& band, const char* contig, size_t contigLength, const std::string& sample,
                  const std::vector<std::string>& samples);
inline char* putBandLine(char* out, const GQBlock& block, const char* contig, size_t contigLength,
                         const std::string& sample, const std::vector<std::string>& samples) {
  return putBandLine(out, bandSpanOf(block), contig, contigLength, sample, samples);
}
inline size_t bandLineCapacity(size_t pls, size_t contigLength, size_t samples) {
  return contigLength + 96 + samples * (4 * 21 + pls * 23 + 8);
}
inline size_t bandLineCapacity(const GQBlock& block, size_t contigLength, size_t samples) {
  return bandLineCapacity(block.minPL.size(), contigLength, samples);
}

#endif
