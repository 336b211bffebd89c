/*
 * Turns whole sequences and reads into the entries an assembly works on. push takes a sequence as
 * it comes, while addRead scans a read and appends one entry per long enough run of usable bases.
 * Both get their text through upperCased, so an entry points either at the caller's bases or at a
 * copy held in owned_.
 */
#include "algo/assembler/ReadSequence.h"

#include <algorithm>
#include <cctype>

#include "readdata/bam/ReadGroupInfo.h"
#include "readdata/reads/Read.h"

const char kUnnamedSample[] = "XXX_UNNAMED_XXX";

namespace GRAPH {

// The copies sit in a deque because appending to it leaves earlier strings in place; a growing
// vector could move short strings and break pointers already handed out.
const char* ReadSequenceList::upperCased(const char* bases, int32_t length) {
  const char* end = bases + std::max(length, 0);
  if (std::none_of(bases, end, [](char c) { return c >= 'a' && c <= 'z'; })) return bases;
  owned_.emplace_back(bases, end);
  for (char& c : owned_.back()) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return owned_.back().c_str();
}

void ReadSequenceList::push(const char* name, const char* sample, const char* bases, int32_t start, int32_t stop,
                            int32_t weight, bool isRef) {
  ReadSequence s;
  s.name = name;
  s.sample = sample;
  s.bases = upperCased(bases, stop);
  s.start = start;
  s.stop = stop;
  s.weight = weight;
  s.isRef = isRef;
  sequences.push_back(s);
}

void ReadSequenceList::addRead(const Read& read, int32_t first, int32_t end, const uint8_t* quals) {
  const char* bases = read.bases();
  if (bases == nullptr) return;
  const char* sample = read.readGroup != nullptr && read.readGroup->sample != nullptr ? read.readGroup->sample
                                                                                      : kUnnamedSample;
  end = std::min(end, read.len);
  const char* stored = nullptr;  // the read's bases, upper-cased once when first needed
  // A quality byte of 255 becomes -1 here, so a threshold of 0 already rejects it.
  auto usable = [&](int32_t i) {
    return bases[i] != 'N' && static_cast<int32_t>(static_cast<int8_t>(quals[i - first])) >= minBaseQuality;
  };
  int32_t i = std::max(first, 0);
  while (i < end) {
    if (!usable(i)) {
      ++i;
      continue;
    }
    const int32_t s = i;
    while (i < end && usable(i)) ++i;
    const int32_t e = i;
    ++i;  // the unusable base after the run
    if (e - s < minLength) continue;
    // The whole read is converted, not just the run, because start and stop count from the read's
    // first base; later runs reuse the result.
    if (stored == nullptr) stored = upperCased(bases, read.len);
    ReadSequence r;
    r.sample = sample;
    r.name = read.name;
    r.bases = stored;
    r.start = s;
    r.stop = e;
    r.weight = 1;
    r.isRef = false;
    sequences.push_back(r);
    maxLength = std::max(maxLength, e - s);
    totalLength += e - s;
    ++count;
  }
}

}  // namespace GRAPH
