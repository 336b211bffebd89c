#ifndef DRIVER_ALGO_HELDRECORDS_H
#define DRIVER_ALGO_HELDRECORDS_H

// HeldRecords: what a file of records that runs read in windows through an
// index holds (a BAM file; a bgzip-compressed VCF file), as a digest
// (ContentHash) that stays the same however the records are stored. It is
// made of
//
//   BAM: the names and lengths of the contigs, the read-group lines of the
//        header text, and the first and the last kEndRecords records by
//        what says which read each is and how it lies: name, flag, contig,
//        position, mapping quality, CIGAR, mate's contig and position,
//        template length, bases and qualities (not its tags);
//   VCF: the definition lines of the header (##fileformat, ##contig,
//        ##INFO, ##FORMAT, ##FILTER, ##ALT), its #CHROM line, and the first
//        and the last kEndRecords lines of records;
//
// never the @PG and @CO lines, or lines of other keys, that a tool which
// copies the file adds, nor a block's place or compression, nor the index.
// The same records compressed again at any level or in other blocks, or
// indexed again by any indexer, are the same content; a record changed
// between those at the ends is not seen (a file changed there has
// another size, which the ends do not show either: the price of reading
// a file of any size in a few hundred KiB).
//
// The last records are found without reading the file: the BGZF blocks of
// its last 256 KiB (more where its last records are longer), told by their
// headers and a chain of block lengths that ends where the file ends, then
// the records among their data by a chain of record lengths (BAM) or line
// ends (VCF) that ends where the data end.

#include <cstdint>
#include <string>

// The kind of the content texts made here ("records:HEX").
constexpr char kHeldRecordsKind[] = "records";
// How many records at each end of a file its content holds.
constexpr size_t kEndRecords = 32;

// The content of the BGZF file at path, of size bytes, open for reading as
// fd: "records:HEX" where it holds BAM or VCF records; empty where it
// holds neither (*error left empty), or where its records cannot be read
// (*error says why: the file is damaged or cut).
std::string heldRecordsContent(int fd, const std::string& path, int64_t size, std::string* error);

#endif  // DRIVER_ALGO_HELDRECORDS_H
