#ifndef DRIVER_READDATA_VCF_VCFFIXCOMMANDS_H
#define DRIVER_READDATA_VCF_VCFFIXCOMMANDS_H

// What messages about an input VCF say of a file that cannot be what its
// name says, or that was cut short, with the bgzip and tabix commands that
// mend it where any do. A command writes the mended file under the input's
// own name (through a temporary file beside it, so that a failed step leaves
// the input as it was), or a file of its own beside the input (the current
// folder where the user may not write there: fixFilePath, where an index
// goes beside a link to the input: indexCommand); either way under names
// no file has, so that it writes over no file and runs from any folder, one
// the user may not write in included. A file whose order decides which
// command works is read for it, and only the command that works for it is
// printed. Every name is one shell word (shellWord).

#include <cstddef>
#include <cstdint>
#include <string>

class IOHandle;

// For a file whose name ends in ".gz" but that does not begin with a BGZF
// block: "it is plain text, not BGZF-compressed as its name (.gz) says:
// compress it in place and index it with bgzip -c x.vcf.gz > x.vcf.gz.tmp
// && mv x.vcf.gz.tmp x.vcf.gz && tabix -f -p vcf x.vcf.gz" (for a gzip
// file of another kind, it is decompressed first); where the user may not
// write beside it, "compress it into a file of its own and index it with
// bgzip -c /data/x.vcf.gz > x.vcf.gz && tabix -f -p vcf x.vcf.gz, then give
// x.vcf.gz in its place", in the current folder (fixFilePath). With
// orderFix (what mends a file out of order: vcfSortAdvice for a VCF's
// records), the text is read for the order of its records, and where they
// are out of it, which compressed again no index could be made of: "it is
// plain text, not BGZF-compressed as its name (.gz) says, and its records
// are not sorted (the one at c:500 follows one at c:600): " and orderFix.
// Empty for any other file and for one that cannot be read.
std::string notBgzfText(const std::string& path, const std::string& orderFix = std::string());

// Why in, open on the VCF file path, failed to read: notBgzfText where it
// applies, else in's own reason.
std::string vcfReadFailure(IOHandle* in, const std::string& path, const std::string& orderFix = std::string());

// For a file that ends where no whole file of its kind can: "it is cut
// short (it has no end-of-file block, which ends every whole BGZF file)" (a
// name ending in ".gz"), or "it is cut short (its last line has no line
// feed)", also for a BGZF file whose data end inside a line before its
// end-of-file block (cut where a block ended, the end-of-file block written
// after it); empty for a file that ends as a whole one does, for one whose end
// cannot be read (a stream), and for one named ".gz" that does not begin
// with a BGZF block (notBgzfText says what it is). A file read as plain text
// whatever its name (plainText: a table) is judged by its last line alone.
std::string cutShortText(const std::string& path, bool plainText = false);

// How to sort a VCF input by position into a file of its own and index it:
// "sort and index it with bcftools sort -Oz -o /data/x.sorted.vcf.gz
// /data/x.vcf.gz && tabix -f -p vcf /data/x.sorted.vcf.gz, then give
// /data/x.sorted.vcf.gz in its place". The file is named after the input
// without its ".vcf.gz", ".vcf" or ".gz" ending, beside it under the first
// free name (fixFilePath: x.sorted.1.vcf.gz where x.sorted.vcf.gz or its
// .tbi is there).
std::string vcfSortAdvice(const std::string& path);

// How to index a VCF input again: "index it again with tabix -f -p vcf
// /data/x.vcf.gz"; where this user may not write beside it (shared data),
// through a link in the current folder, beside which tabix writes the index
// and the reader finds it: "index it again through a link of its own in
// this folder with ln -s /data/x.vcf.gz x.vcf.gz && tabix -p vcf x.vcf.gz,
// then give x.vcf.gz in its place" (the first free name). A plain one is
// compressed into a file of its own first, as tabix indexes only those:
// "compress and index it with bgzip -c /data/x.vcf > /data/x.vcf.gz &&
// tabix -f -p vcf /data/x.vcf.gz, then give /data/x.vcf.gz in its place"
// (beside the input under the first free name, as vcfSortAdvice's).
std::string vcfIndexAdvice(const std::string& path);

// What follows the refusal of an index that does not fit the VCF at path
// ("... or before the file last changed"): ": " and vcfIndexAdvice; or,
// with orderFix (as notBgzfText's), where the file, read through, proves out
// of order (tabix would refuse it): ", and its records are not sorted (the
// one at c:500 follows one at c:600): " and orderFix.
std::string vcfReindexText(const std::string& path, const std::string& orderFix);

// The first record of the VCF at path that reaches past position 536870912,
// the last a .tbi index holds, as contig:POS; empty where none does, and
// for a file that cannot be read or is remote. The file is read past its
// header only where its ##contig lines do not rule such records out.
std::string firstRecordPastTbiReach(const std::string& path);

// Why the index path + suffix (".tbi" or ".idx") of the VCF at path could
// not be loaded, and what mends it, for "Failed to load index for x.vcf.gz:
// ...". Where orderFix (as notBgzfText's) is given, a file without an index
// or with one that does not fit is read through for the order of its
// records, so that the way printed is one that works for the file; without,
// the reader tells a file out of order as it reads it (a merge's check of
// its parts).
//   "it has no index x.vcf.gz.tbi: index it with tabix -p vcf x.vcf.gz"
//   (through a link of its own where the user may not write beside it, as
//   in vcfIndexAdvice; a plain file is compressed first);
//   "it has no index x.vcf.gz.tbi, and its records are not sorted (the one
//   at c:500 follows one at c:600): " and orderFix; the order not read
//   where the x.vcf.gz.csi that bcftools index makes lies beside it, which
//   tells that the file is sorted and is said not to be read;
//   "it has no index x.vcf.gz.tbi, and none can be made that this system
//   reads: its record at c:600000000 reaches past position 536870912, the
//   last a .tbi index holds (...): ... leave them out with printf
//   '%s\t536870913\t4294967295\n' c > /data/x.indexable.vcf.gz.targets &&
//   bcftools view -T '^/data/x.indexable.vcf.gz.targets' --targets-overlap
//   1 ... && rm ... && tabix -p vcf ..., then give /data/x.indexable.vcf.gz
//   in its place" (the contigs in a file of targets, which takes any name;
//   the files beside the input under the first free names) where a record
//   reaches past what a .tbi holds (the file is read for such records where
//   its header does not tell that none can be there);
//   "it is cut short (...): write it again" where it is (cutShortText);
//   "its index x.vcf.gz.tbi cannot place its records, and none can be made
//   ..." as above where the .tbi that does not load was made for a record
//   past that position (an older build of ours wrote such);
//   "its index x.vcf.gz.tbi is damaged, or was made for another file or
//   before the file last changed" and vcfReindexText.
// A file past what a .tbi holds whose records are out of order too gets
// the sort in the command that leaves those records out.
std::string vcfIndexLoadFailure(const std::string& path, const char* suffix, const std::string& orderFix);

// The way the contig lines of a VCF's header do not fit a reference, as
// VCFCache::compareContigs finds it: of the contigs that differ, the first
// of another length, else the first without a length (a length of 0, or
// one that is no number), else the first the reference lacks (reported
// where the check is strict). The kinds differ in what mends them: another
// length is another build, while a missing length or a contig the reference
// lacks is mended by the reference's contig lines.
struct ContigMismatch {
  enum Kind { kNone, kLength, kNoLength, kNotInReference };
  Kind kind = kNone;
  std::string name;              // printable (printableText)
  uint32_t headerLength = 0;     // kLength: the header's
  uint32_t referenceLength = 0;  // kLength, kNoLength
  size_t notInReference = 0;     // how many of the header's contigs the reference lacks
};

// What a VCF is to the run that refuses its contigs, for the remedy its
// message gives where the file was made against another reference.
enum class VcfUse {
  kKnownSites,  // dbSNP, resource, population or panel sites: a file of this build exists
  kCalls,       // calls to filter, train on or evaluate: made with some reference
  kAlleles,     // alleles to genotype
};

// "ALGO: Contigs in vcf PATH are not compatible with reference", the lead of
// the refusal of most users of a VCF whose contigs do not fit.
std::string contigsLead(const std::string& algo, const std::string& path);

// What to do with a file of the use made against another reference: "give a
// file made against this reference, e.g. the resource bundle's file of the
// same build" (known sites), "give with -r the reference it was made
// against, or a file made against this reference" (calls).
std::string otherReferenceRemedy(VcfUse use);

// The refusal of the VCF at path whose contigs do not fit the reference at
// reference (indexed by referenceIndex, its .fai): lead, ": ", the contig
// that differs, then why and what to do. file is how the fix names the
// file ("the file", "the gVCF"); remedy what to do where it was made
// against another reference (otherReferenceRemedy):
//
//   LEAD: its contig c has 5154 bases in its header and 5153 in the
//   reference ref.fa; the file was made against another reference: REMEDY
//   LEAD: its contig chrUn is not in the reference ref.fa, nor are 3 more of
//   its contigs; the file lists contigs the reference lacks: REMEDY, or
//   keep only the reference's contigs in it with CMD, then give
//   x.reheadered.vcf.gz in its place
//   LEAD: its contig c has no length in its header (0, or no number) and
//   5153 bases in the reference ref.fa; the file's header lacks the lengths
//   of its contigs: give it the reference's contig lines with CMD, then
//   give x.reheadered.vcf.gz in its place
//
// CMD keeps the records on the reference's contigs (bcftools view -T) and
// puts the reference's contig lines in the header (bcftools reheader
// --fai), into a new BGZF file beside the input named after it (x.vcf.gz,
// or x.vcf: x.reheadered.vcf.gz, under the first free name as
// vcfSortAdvice's), and indexes it; the input is left as it is.
std::string contigRefusal(const std::string& lead, const ContigMismatch& mismatch, const std::string& path,
                          const std::string& reference, const std::string& referenceIndex, const std::string& file,
                          const std::string& remedy);

#endif
