#ifndef DRIVER_ALGO_JOBPARTS_RECORDFORM_H
#define DRIVER_ALGO_JOBPARTS_RECORDFORM_H

// RecordForm: what a record, and a header's read groups, add to the digest
// of what a file of reads or variants holds (HeldRecords.h), in a form that
// is the same for the same reads however a tool wrote them:
//
//   - a BAM record by what says which read it is and how it lies, its
//     CIGAR as the alignment it describes: '=' and 'X' are 'M', runs of one
//     operation one run, none of length 0 (a CRAM file reads back '=' and
//     'X' as 'M' and joins runs); and by the tags this program reads to
//     decide what a read counts for: its read group (RG: its sample,
//     library and platform), its original and indel qualities (OQ, BI,
//     BD), its other alignments (SA), its mate's mapping quality (MQ) and
//     an aligner's marks of noise (XN, XT); as a set, each by its value
//     (an integer whatever the width it is stored in); never the others (a
//     copying tool's PG tag, the MD and NM a CRAM file makes again);
//   - the read groups of a header as a set, each line by its fields as a
//     set (tools write them in orders of their own);
//   - the records that start at one position as a set (PositionGroups):
//     sorters, and a merge of files, give them in orders of their own.
//
// For a whole file only the order of records at one position is free: a
// file sorted by position has its records at each position together.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "algo/jobparts/ByteDigest.h"

class ContentHash;

// The BAM record at rec (its length word first, n bytes in all) in a file
// of refs contigs in its form: its contig and position first (8 bytes,
// what positionOf gives), then its name, flag, mapping quality, bases'
// count, mate's contig and position, template length, CIGAR (as above),
// bases, qualities and deciding tags. False where the bytes are no such
// record (its tags too must read).
bool bamFields(const unsigned char* rec, size_t n, int32_t refs, std::string* out);

// Adds to hash the read-group lines of the SAM header text, as above.
void addReadGroupLines(const std::string& text, ContentHash* hash);

// What a record's form says of where it starts: a BAM form's contig and
// position, a VCF line's CHROM and POS fields.
enum class FormKind { kBam, kVcf };
std::string positionOf(const std::string& form, FormKind kind);

// Records taken from a run of a file's records, in whole groups of one
// position: at least `least` records, then the rest of the group under way.
// The records are given one by one in file order, or from the last back;
// what the groups add to a digest holds each group as the set of its
// records' forms, so the same records in any order at each position give
// the same records taken and the same digest. A group of more than
// kGroupMost records (a pile: an amplicon's reads) ends what is taken; it
// is taken whole, as its size and the sum of its forms' digests
// (DigestSum), not held form by form: it costs the records a run over that
// position reads. The unplaced reads (a BAM record without a contig) are
// the exception: more than kGroupMost of them are held by their position
// alone, and counted apart (HeldRecords.h), not read.
class PositionGroups {
 public:
  // The most records of one position held form by form.
  static constexpr size_t kGroupMost = 1024;

  PositionGroups(size_t least, FormKind kind) : least_(least), kind_(kind) {}

  // Offers the next record's form; false where it is not taken, and no
  // record after it is to be: it starts another group once `least` records
  // are taken or after a pile, or it is an unplaced read past kGroupMost.
  bool take(std::string form);
  // Whether what is taken ends at a group's edge: take() turned a record
  // down. Records given from the last back that run out before that may
  // have cut the first group given.
  bool closed() const { return closed_; }
  // How many records are taken (of the unplaced reads past kGroupMost,
  // none).
  size_t size() const { return taken_; }
  // Adds what is taken to hash: the count of groups, then each group's
  // records in the order of their forms; a pile as its size and sum, the
  // unplaced reads past kGroupMost as their position.
  void addTo(ContentHash* hash) const;

 private:
  // What the last group grew into past kGroupMost records.
  enum class Over { kNo, kPile, kUnplaced };

  size_t least_;
  FormKind kind_;
  std::vector<std::vector<std::string>> groups_;
  std::string position_;  // of the last group
  size_t taken_ = 0;
  bool closed_ = false;
  Over over_ = Over::kNo;
  size_t pileSize_ = 0;
  DigestSum pileSum_;
};

#endif  // DRIVER_ALGO_JOBPARTS_RECORDFORM_H
