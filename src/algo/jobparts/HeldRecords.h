#ifndef DRIVER_ALGO_JOBPARTS_HELDRECORDS_H
#define DRIVER_ALGO_JOBPARTS_HELDRECORDS_H

// HeldRecords: what a file of records that runs read in windows through an
// index holds (a BAM file; a bgzip-compressed VCF file), as a digest
// (ContentHash) that stays the same however the records are stored. It is
// made of
//
//   BAM: the names and lengths of the contigs, the read groups of the
//        header text, and the first and the last kEndRecords records by
//        what says which read each is and how it lies: name, flag, contig,
//        position, mapping quality, CIGAR, mate's contig and position,
//        template length, bases and qualities, and the tags that decide
//        what it counts for (its read group above all; not the others);
//   VCF: the definition lines of the header (##fileformat, ##contig,
//        ##INFO, ##FORMAT, ##FILTER, ##ALT), its #CHROM line, and the first
//        and the last kEndRecords lines of records;
//
// never the @PG and @CO lines, or lines of other keys, that a tool which
// copies the file adds, nor a block's place or compression, nor the index.
// Records and read groups are taken in the form RecordForm.h gives them:
// records in whole groups of one position, each group as a set. The same
// records compressed again at any level or in other blocks, indexed again
// by any indexer, sorted again by another sorter or merged from files in
// another order, are the same content.
//
// After that digest comes a second, of the records throughout the file:
// the first kPlaceRecords records (whole groups) that start at or after each of
// kSpreadPlaces places spread evenly over the length of the header's
// contigs (each at the start of its 16 KiB window), found through the
// index (.bai, .tbi, read by the readers' own loaders): from past the
// records of the bins wholly before the place and no earlier than its
// linear index's offset, so that a record reaching far into the place (a
// spliced read, a long deletion) does not make it read every record since
// that record's start; where an index merged its bins into wide ones, a
// VCF file's blocks ahead are probed for a later line before the place.
// Places are positions on the genome, never offsets in the file, so the
// records taken are those of the records alone; the cost is that of as
// many seeks and the records near each place (a pile of many at one
// position whole, as a run over that position reads it), whatever the
// genome, its contigs, the file's size or the length of its records. A
// record changed between the places is not seen (the price of not reading
// the file). The second digest ends with the count of the unplaced reads
// (the records without a place, which a file sorted by position ends with):
// what the .bai says (counted from the file where it says none or leaves it
// out, up to a bound past which there is no second digest), or a CRAM
// file's container headers of the slices its .crai lists for them. Their order is the sorter's, so no place among them is taken; where
// they number PositionGroups::kGroupMost or fewer, the last records of the
// file hold each of them, else a change that keeps their count is not seen.
// A file without an index that reads has no second digest: the records at
// its ends alone know it.
//
// A CRAM file is known by the same content as a BAM file of its reads, its
// records decoded against the run's reference (setHeldRecordsReference) and
// found through its .crai: the first records, those at the places, then
// those of its last slices, its slices decoded without the MD and NM tags
// or the check of its reference bases' MD5. A place's records are read from
// the last slice whose records of its contig start at or before it (those
// of the slices before start before it, however far one reaches into it:
// a spliced read), its records before the place never built; a slice
// decoded a moment before (one of the last two) is taken again as it was,
// so that each is decoded once however many places, or ends, it holds. Decoded
// against another reference than its own, its records have other bases:
// never those of its reads. Without a reference, one it decodes against,
// or its .crai, it holds no content here.
//
// The last records are found without reading the file: the BGZF blocks of
// its last 256 KiB (more where its last records are longer), told by their
// headers and a chain of block lengths that ends where the file ends, then
// the records among their data by a chain of record lengths (BAM) or line
// ends (VCF) that ends where the data end.

#include <cstdint>
#include <string>

// The kind of the content texts made here ("recordset2:HEX"). Builds
// before took records without their tags ("recordset") or in the order of
// the file ("records"): digests of another form, which never compare with
// these (FileIdentity.h).
constexpr char kHeldRecordsKind[] = "recordset2";
// How many records at each end of a file its content holds.
constexpr size_t kEndRecords = 32;
// At how many places spread over the genome, and how many records at each,
// its content holds the records throughout the file.
constexpr int64_t kSpreadPlaces = 128;
constexpr size_t kPlaceRecords = 32;

// What knowing a CRAM file cost: the slices decoded, and the records they
// held (0 for other files).
struct HeldRecordsCost {
  int64_t slices = 0;
  int64_t records = 0;
};

// The content of the BGZF file at path, of size bytes, open for reading as
// fd: "recordset2:HEX" where it holds BAM or VCF records, or CRAM records that decode (HEX: 32 digits of
// the header and ends, then 32 of the records throughout where there are
// any to find and the index leads to them); empty where it
// holds neither (*error left empty), or where its records cannot be read
// (*error says why: the file is damaged or cut). *cost (where given) says
// what knowing it cost.
std::string heldRecordsContent(int fd, const std::string& path, int64_t size, std::string* error,
                               HeldRecordsCost* cost = nullptr);

// Makes the reference at path (a FASTA file with its index; empty: none)
// the one CRAM files are decoded against, for the whole process: the run's.
void setHeldRecordsReference(const std::string& path);
// That reference (empty: none).
std::string heldRecordsReference();

#endif  // DRIVER_ALGO_JOBPARTS_HELDRECORDS_H
