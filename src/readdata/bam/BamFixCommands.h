#ifndef DRIVER_READDATA_BAM_BAMFIXCOMMANDS_H
#define DRIVER_READDATA_BAM_BAMFIXCOMMANDS_H

// The samtools commands that messages about an input BAM print for the user
// to run. A file such a command writes is named after the input, beside it
// under the first free name (the current folder for a remote input, or one
// in a folder this user may not write: fixFolder), so that the command
// writes over no file, and runs from any folder, one the user may not write
// in included; it is never the input itself: "x.bam" gives
// "x.fixed.bam", and "x.fixed.bam", fixed again, "x.fixed.fixed.bam" (a
// command that wrote over its input would empty it before reading it).
// Every name is one shell word (shellWord), blanks and quotes included.

#include <string>

// The file a command that mends input writes: the input's file name
// without its ".bam" ending, then '.' and suffix, beside the input under
// the first free name, free where neither it nor its index is there
// (fixFilePath in readdata/io/IOHandle.h): bamFixPath("/data/x.bam",
// "fixed.bam") is "/data/x.fixed.bam", or "/data/x.fixed.1.bam" where that
// or its .bai is there. Not quoted.
std::string bamFixPath(const std::string& input, const char* suffix);

// How to sort the input by coordinate into a file of its own, index that
// and run on it: "sort and index it with samtools sort -o
// /data/x.sorted.bam /data/x.bam && samtools index /data/x.sorted.bam, then
// give -i /data/x.sorted.bam".
// A reference, where given, is the one to decode a CRAM input against
// ("samtools sort --reference ref.fa -o ...").
std::string sortAndIndexAdvice(const std::string& input, const std::string& reference = std::string());

// How to put an input's records in the reference's contig order, where its
// header lists the contigs in another: "put its records in the reference's
// order with { samtools view -H ...; awk ... ref.fa.fai; ...; samtools view
// /data/x.bam; } | samtools sort -o /data/x.reordered.bam - && samtools
// index /data/x.reordered.bam, then give -i /data/x.reordered.bam". samtools sort keeps the
// header's order, and a new header alone would move reads to other contigs:
// the header is made again with the reference's contigs (from its .fai, in
// its order, before the input's other lines) and the records, read as text,
// find their contigs by name in it. referenceIndex: the .fai the reference
// was read with (ref.fa.fai, or ref.fai beside it). decode: a CRAM input,
// read against the reference.
std::string reorderAdvice(const std::string& input, const std::string& reference, const std::string& referenceIndex,
                          bool decode);

// How to write a CRAM input of a version this reader does not take as CRAM
// 3.0, index that and run on it: "write it as CRAM 3.0 with samtools view -O
// cram,version=3.0 -T ref.fa -o /data/x.3.0.cram /data/x.cram && samtools
// index /data/x.3.0.cram, then give -i /data/x.3.0.cram". The reference
// decodes the input and encodes the copy; without one the command names
// REF, said to be the reference the file was written with.
std::string cramVersionAdvice(const std::string& input, const std::string& reference);

// The command that writes a copy of an input whose header's @SQ lines have
// no M5 tags (its records as they are), and indexes it, and the copy it
// writes: "samtools view -H --no-PG /data/x.bam | sed
// '/^@SQ/s/\tM5:[^\t]*//' > /data/x.header.sam && samtools reheader
// /data/x.header.sam /data/x.bam > /data/x.fixed.bam && samtools index
// /data/x.fixed.bam" (".fixed.cram" for a CRAM input). For reads aligned to
// the reference of the run, where their header gives a contig another
// sequence's M5. The files go beside the input (the current folder for a
// remote one) under the first free names (firstFreeName: x.fixed.1.bam
// where x.fixed.bam or its index is there), so the command writes over no
// file.
struct WithoutM5Fix {
  std::string command;
  std::string output;  // not quoted
};
WithoutM5Fix withoutM5Fix(const std::string& input);

// How to make an input's index again, where the index was made for another
// file or before the file last changed: "index it again with samtools index
// /data/x.bam"; where this user may not write beside the input (shared
// data), through a link in the current folder, beside which samtools
// writes the index and the reader finds it: "index it again through a link
// of its own in this folder with ln -s /data/x.bam x.bam && samtools index
// x.bam, then give -i x.bam" (the first free name, indexCommand).
std::string reindexAdvice(const std::string& input);

// How to make an input the index it lacks: "make one with `samtools index
// /data/x.bam`", or through a link as in reindexAdvice ("make one through a
// link of its own in this folder with `ln -s ... && samtools index x.bam`,
// then give -i x.bam").
std::string makeIndexAdvice(const std::string& input);

// The second step where a file may be out of order, for a message whose
// first step indexes it (samtools index refuses a BAM file out of order; a
// CRAM file's run then says so): "should the file not be sorted by
// coordinate, sort and index it with samtools sort ..." (sortAndIndexAdvice).
std::string orSortAdvice(const std::string& input, const std::string& reference = std::string());

// Where an input has no index, and nothing tells whether it is sorted
// (samtools index refuses a file that is not): both steps, "no index for
// /data/x.bam: make one with `samtools index /data/x.bam`; should the file
// not be sorted by coordinate, sort and index it with ..." (makeIndexAdvice,
// orSortAdvice with the reference that decodes a CRAM input).
std::string noIndexAdvice(const std::string& input, const std::string& reference = std::string());

// Where an index reaches past the end of its input, or counts more reads
// than it holds: "the file is cut off, or its index is another file's:
// write the file again, or index it again with samtools index /data/x.bam".
std::string cutOrOtherIndexAdvice(const std::string& input);

#endif
