#ifndef DRIVER_ALGO_SV_SVVCFRECORDS_H
#define DRIVER_ALGO_SV_SVVCFRECORDS_H

// The structural-variant VCF as the detector writes it, unsorted, line by
// line: the two header templates, the three record writers and the parser of
// the user's list of SV types.
//
// Breakend pairs use the four bracket forms of VCF. A side 'L' breakpoint
// (clipped on its left) joins its mate before its own base, a side 'R' one
// after it:
//
//   A 'R' at chr1:100 (G), B 'L' at chr2:500 (T), inserted "" :
//     chr1 100  G  G[chr2:500[        chr2 500  T  ]chr1:100]T
//
// Writers append to a text the caller writes out (and checks); they keep no
// state. Scores and thresholds are rounded as int(x + 0.5); FILTER is PASS
// when the rounded score reaches the rounded threshold, else "q<threshold>".

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class FAHandle;

namespace sv {

extern const char* const kSvTypeBnd;
extern const char* const kSvTypeIns;
extern const char* const kSvTypeFus;
extern const char* const kSvTypeDup;
extern const char* const kSvTypeDel;
extern const char* const kSvTypeInv;

// Bits of the SV type mask; kSvAll sets every bit.
constexpr int kSvDel = 1;
constexpr int kSvInv = 2;
constexpr int kSvDup = 4;
constexpr int kSvFus = 8;
constexpr int kSvAll = -1;

struct SvHeaderContext {
  int synMode = 0;       // 0: breakend and insertion template; else deletion, duplication, inversion
  std::string tumour;
  std::string normal;    // empty: one sample column
  std::vector<std::pair<std::string, uint64_t>> contigs;  // name, length
  std::vector<double> thresholds{30.0};                   // each gives a q<threshold> FILTER line
};

// The whole header, ending with the column line and its newline.
std::string svHeader(const SvHeaderContext& context);

// int(x + 0.5), truncated toward zero.
int roundScore(double x);

struct InsRecord {
  std::string contig;
  int pos = 0;
  char refBase = 'N';
  int rctA = 0, rdA = 0;
  double score = 0, threshold = 30;
  int rctB = 0, rdB = 0;
};

struct BndPair {
  bool aJoinsBefore = false;  // breakpoint A has side 'L'
  bool bJoinsAfter = false;   // breakpoint B has side 'R'
  std::string insA, insB;     // inserted texts of A's and B's ALT
  std::string contigA, contigB;
  double score = 0, threshold = 30;
  int posA = 0, posB = 0;
  char refA = 'N', refB = 'N';
  int rctA = 0, rdA = 0, rctB = 0, rdB = 0;
};

// One <INS> record; adds 1 to counter.
void PrintInsRecord(std::string& out, bool twoSample, const InsRecord& r, int& counter);
// The two mate records of a breakend pair.
void PrintBndPair(std::string& out, bool twoSample, const BndPair& r);
// One imprecise symbolic record between two positions of a contig (either
// order); adds 1 to counter. refBase is the REF column: the reference base at
// the lower position (svReferenceBase).
void PrintImpreciseRecord(std::string& out, bool twoSample, const char* svtype, const std::string& contig, int posA,
                          int posB, int& counter, char refBase);
// The reference base, upper case, at a 1-based position of a contig, or
// `fallback` when there is no reference or the position is not on it. Every
// record's REF comes from here, so that the file agrees with the reference.
char svReferenceBase(FAHandle* reference, const std::string& contig, int position, char fallback);

// The code of one type name (any case): DEL 1, INV 2, DUP 4, FUS 8, ALL -1;
// 0 after the line "Error: unrecognized SV Type: NAME" on standard error.
int ParseSVType(const char* text, size_t length);
// The mask of a comma-separated list; "-NAME" items remove a type from ALL
// and are ignored without an ALL item.
int ParseSVTypeList(const std::string& text);

}  // namespace sv

#endif
