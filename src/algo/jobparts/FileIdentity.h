#ifndef DRIVER_ALGO_JOBPARTS_FILEIDENTITY_H
#define DRIVER_ALGO_JOBPARTS_FILEIDENTITY_H

// FileIdentity: what tells an input a job read from another file, however
// its path was written, so that the parts of one job are known as such from
// any folder and a file changed since is not taken for it.
//
// Two figures are kept. The size and the CRC-32 of the first and last
// 64 KiB cost two reads on a file of any size; records of every build hold
// them. They miss a file changed inside: a reference with a stretch masked
// to N has the size and ends of the unmasked one. So a record now also
// holds what the file holds, by its kind, as a digest (ContentHash.h) of
//
//   all:       every byte: a reference, an interval list, a table, any
//              file not below; a large one once while it stays as it is
//              (KeptDigest.h), not once a run;
//   recordset2: what a BAM file, a bgzip-compressed VCF file or a CRAM
//              file whose records decode against the run's reference holds,
//              files read in windows through an index and too large to
//              read whole for each shard (HeldRecords.h): its header's
//              contigs and read groups or definitions, and its first and
//              last records (with the tags that decide what a read counts
//              for, its read group above all), then (a second digest)
//              records at places spread over the genome, found through its
//              index, a pile of many at one position whole; not its bytes,
//              so that the same records compressed again, or indexed again
//              by another indexer, are the same input, and a CRAM file
//              and a BAM file of the same reads too, and the same reads
//              sorted again or merged in another order. Two such files are
//              one input where their records are, whatever their sizes. A
//              file without its index, and an older build's record, know
//              the records at the ends only: two such are one input by
//              their bytes too. A CRAM file that decodes 16
//              slices or more for it is decoded once while it, its .crai
//              and the reference's bases stay as they are (KeptDigest.h);
//   recordset, records: the same in an older build's record, whose digest
//              took the records without their tags and a pile by its
//              position alone, or (records) in the order of the file:
//              compared with another of its kind as that build did, with
//              one of another kind by size and ends;
//   bytes:     a CRAM file without the run's reference (a merge), one
//              that does not decode against it or has no .crai, and a BAM
//              or VCF file whose records do not read: its header (the bytes up to the block that ends it,
//              at least the first 64 KiB) and its last 64 KiB, not its
//              index either;
//   reads:     the same and the bytes of the index beside it, as the build
//              before knew CRAM, BAM and VCF files: records of that kind
//              are compared with others by their size and ends.
//
// A file is of one kind or the other by what it holds, not by its name nor
// the option that gave it. The identity of one file is taken once a process
// (while its size, times and inode stay those it had, and it was last
// changed seconds before).

#include <cstdint>
#include <string>

struct FileIdentity {
  std::string path;     // absolute, links resolved where the file exists
  int64_t size = -1;    // -1: no regular file can be read there
  uint32_t crc = 0;     // of its first and last 64 KiB, each byte once
  std::string content;  // "KIND:DIGEST" (all, records, bytes; reads in an older record, or none)
  std::string error;    // with size -1: why
};

// The working folder, as an absolute path.
std::string workingFolder();

// path as an absolute path, links resolved where it exists.
std::string absolutePath(const std::string& path);

// The identity of the file path (relative to the working folder) now.
FileIdentity fileIdentity(const std::string& path);

// Whether the identity knows its file by the records it holds
// (recordset2:, or recordset: and records: in an older build's record).
bool knowsHeldRecords(const FileIdentity& id);

// Whether the identity knows its file by the records at its ends only (a
// file without its index, or an older build's record).
bool knowsEndsOnly(const FileIdentity& id);

// Whether the identity, of this build's kind, knows its file by the records
// at its ends only: the file has no index, or one that does not lead to
// the records throughout it (as one that leaves out the count of many
// unplaced reads); indexed again, a run knows it by those.
bool endsOnlyForIndex(const FileIdentity& id);

// Whether the file at path holds reads (BAM or CRAM), by its first bytes
// whatever its name: what indexes it is samtools, not tabix.
bool holdsReads(const std::string& path);

// Whether the identity knows a file of records by less than the records
// throughout it as this build takes them: by its bytes, as older builds did
// (reads:, or none), by the records at its ends only, or in an older
// build's form (recordset:, records:).
bool olderIdentity(const FileIdentity& id);

// How two identities compare: one file (or the same records stored
// otherwise), another, or unknown: one knows a file by the records it
// holds and the other, an older build's record, by its bytes alone or by
// its records in another form, and the bytes differ (as they do for the
// same records compressed again), or one by the records at its ends only,
// which are the same. Two that both know their file by the records at its
// ends only are one file where its size and ends are the same too (a copy
// that differs between them may hold other records): unknown otherwise.
// Other kinds compare by size and ends, and by their content where both
// are of one kind.
enum class IdentityMatch { kSame, kOther, kUnknown };
IdentityMatch matchIdentities(const FileIdentity& a, const FileIdentity& b);

// How the file `now` differs from the one of the record `then`: "its size
// was N bytes THEN, is M NOW", "it holds other records NOW than THEN",
// ...; empty when they are one (matchIdentities).
std::string identityDifference(const FileIdentity& then, const FileIdentity& now, const std::string& thenText,
                               const std::string& nowText);

// Whether text is a content value of a record ("all:", "recordset2:",
// "recordset:", "records:", "bytes:" or "reads:" and 32 lower-case
// hexadecimal digits; those of records also with 64).
bool isContentText(const std::string& text);

#endif  // DRIVER_ALGO_JOBPARTS_FILEIDENTITY_H
