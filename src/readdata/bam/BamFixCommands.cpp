/*
 * Builds the advice sentences and the shell commands in them as strings for the caller to show.
 * The functions that name a new file get a free path from fixFilePath, quote it once with
 * shellWord and reuse that word in the steps joined by &&, so a later step runs only when the one
 * before it succeeded. The index messages are put together from indexAdvice and
 * sortAndIndexAdvice.
 */
#include "readdata/bam/BamFixCommands.h"

#include <strings.h>

#include "base/ErrorFormat.h"
#include "readdata/io/IOHandle.h"

std::string bamFixPath(const std::string& input, const char* suffix) {
  return fixFilePath(input, {".bam"}, std::string(".") + suffix, {".bai", ".csi", ".crai"});
}

std::string sortAndIndexAdvice(const std::string& input, const std::string& reference) {
  const std::string out = shellWord(bamFixPath(input, "sorted.bam"));
  // The blank after the option is part of this string, so the command has no gap where there is no
  // reference.
  const std::string ref = reference.empty() ? std::string() : "--reference " + shellWord(reference) + " ";
  return "sort and index it with samtools sort " + ref + "-o " + out + " " + shellWord(input) +
         " && samtools index " + out + ", then give -i " + out;
}

std::string reorderAdvice(const std::string& input, const std::string& reference, const std::string& referenceIndex,
                          bool decode) {
  const std::string in = shellWord(input), out = shellWord(bamFixPath(input, "reordered.bam"));
  const std::string ref = decode ? "--reference " + shellWord(reference) + " " : std::string();
  // The braces join four outputs into one SAM stream: the @HD line, @SQ lines from the first two
  // columns of the .fai (chr1 and 1000 give SN:chr1 and LN:1000), the other header lines, then the
  // records. The steps are parted by ; and not by &&, since grep exits with 1 where the header has
  // no @HD line and the rest must still run.
  return "put its records in the reference's order with { samtools view -H --no-PG " + in +
         " | grep '^@HD'; awk -v OFS='\\t' '{print \"@SQ\", \"SN:\" $1, \"LN:\" $2}' " +
         shellWord(referenceIndex) + "; samtools view -H --no-PG " + in +
         " | grep -v -e '^@HD' -e '^@SQ'; samtools view " + ref + in + "; } | samtools sort -o " + out +
         " - && samtools index " + out + ", then give -i " + out;
}

std::string cramVersionAdvice(const std::string& input, const std::string& reference) {
  const std::string out = shellWord(fixFilePath(input, {".cram"}, ".3.0.cram", {".crai"}));
  // The test that puts REF here also adds the note explaining it at the end, so the two must
  // change together.
  return "write it as CRAM 3.0 with samtools view -O cram,version=3.0 -T " +
         (reference.empty() ? std::string("REF") : shellWord(reference)) + " -o " + out + " " + shellWord(input) +
         " && samtools index " + out + ", then give -i " + out +
         (reference.empty() ? " (REF: the reference the file was written with)" : "");
}

WithoutM5Fix withoutM5Fix(const std::string& input) {
  const size_t n = input.size();
  // At least one character must stand before the ending, and case is ignored, so x.CRAM counts as
  // CRAM.
  const bool cram = n > 5 && strcasecmp(input.c_str() + n - 5, ".cram") == 0;
  WithoutM5Fix fix;
  fix.output = fixFilePath(input, {".bam", ".cram"}, cram ? ".fixed.cram" : ".fixed.bam", {".bai", ".csi", ".crai"});
  const std::string in = shellWord(input), out = shellWord(fix.output);
  const std::string header = shellWord(fixFilePath(input, {".bam", ".cram"}, ".header.sam", {}));
  // The sed expression stops at the next tab: of SN:chr1, LN:100, M5:ab and UR:u only M5:ab goes,
  // with the tab before it. The header goes through a file because samtools reheader takes it by
  // name.
  fix.command = "samtools view -H --no-PG " + in + " | sed '/^@SQ/s/\\tM5:[^\\t]*//' > " + header +
                " && samtools reheader " + header + " " + in + " > " + out + " && samtools index " + out;
  return fix;
}

namespace {

// "HOW with samtools index X", or, where this user may not write beside
// the input, "HOW through a link of its own in this folder with ln -s X L
// && samtools index L, then give -i L" (indexCommand); the command between
// backticks with ticks.
std::string indexAdvice(const std::string& input, const char* how, bool ticks) {
  const IndexCommand way = indexCommand(input, "samtools index", {".bai", ".csi", ".crai"});
  const std::string command = ticks ? "`" + way.command + "`" : way.command;
  // An empty link means the index can go beside the input, so the user's -i stays as it was.
  if (way.link.empty()) return std::string(how) + " with " + command;
  return std::string(how) + " through a link of its own in this folder with " + command + ", then give -i " +
         shellWord(way.link);
}

}  // namespace

std::string reindexAdvice(const std::string& input) { return indexAdvice(input, "index it again", false); }

std::string makeIndexAdvice(const std::string& input) { return indexAdvice(input, "make one", true); }

std::string orSortAdvice(const std::string& input, const std::string& reference) {
  return "should the file not be sorted by coordinate, " + sortAndIndexAdvice(input, reference);
}

std::string noIndexAdvice(const std::string& input, const std::string& reference) {
  return "no index for " + input + ": " + makeIndexAdvice(input) + "; " + orSortAdvice(input, reference);
}

std::string cutOrOtherIndexAdvice(const std::string& input) {
  return "the file is cut off, or its index is another file's: write the file again, or " + reindexAdvice(input);
}
