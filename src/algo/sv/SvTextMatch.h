#ifndef DRIVER_ALGO_SV_SVTEXTMATCH_H
#define DRIVER_ALGO_SV_SVTEXTMATCH_H

// Text comparisons of breakpoint sequences in forward orientation: placing
// one text at an offset of another, searching the offsets near the point
// where two junctions line up, and joining the two ends of an inversion.
//
//   A = ACGTACGT, B = TACG at offset 3:   ACGTACGT
//                                            TACG     agree (overlap TACG)

#include <string>
#include <utility>
#include <vector>

#include "algo/sv/Breakpoint.h"

namespace sv {

// A breakpoint text and the position of its junction in it.
struct SplitText {
  std::string text;
  int split = 0;
};

// The whole forward text with its split (alt length for side 'L', ref length
// otherwise), and its reverse complement with length - split.
std::pair<SplitText, SplitText> wholeAndReverse(const PointMtStruct& record);

// True when B placed at offset `off` of A equals A over their overlap (an
// empty overlap agrees; B entirely beyond A's end does not).
bool textsAgree(const std::string& a, const std::string& b, int off);

// n - i for the smallest offset i in [n - len(B) + 1, n) at which B agrees
// with V; -1 when there is none. Offset n itself is never tried.
int overlapSearch(const std::string& v, const std::string& b, int n);

// True when the two texts agree at some offset near the one that lines up
// their junctions.
bool nearSearch(const SplitText& entry, const SplitText& other);

// The union of two agreeing texts cut at each one's junction.
struct MergedTexts {
  std::string beforeA, fromA, beforeB, fromB;
};

// Searches the offsets near a - b for one where B agrees with A; false (and
// `out` filled) when one was found, true otherwise.
bool overlapMerge(const std::string& a, const std::string& b, int cutA, int cutB, MergedTexts& out);

// The two junctions of an inversion joined from the texts of its four
// breakpoints (any of which may be empty).
struct JunctionJoinInput {
  std::string a, b, c, d;
  int splitA = 0;  // a
  int splitB = 0;  // v
  int splitC = 0;  // b
  int splitD = 0;  // c
  int flag = 0;
};

// True when both ends joined; out1 and out2 then hold the joined texts.
bool junctionJoin(const JunctionJoinInput& in, SplitText& out1, SplitText& out2);

// Splits text in place at each delimiter (overwritten with NUL) and returns
// the fields; the last field runs to the end of the text.
std::vector<char*> splitFields(char* text, char delimiter = '\t');

}  // namespace sv

#endif
