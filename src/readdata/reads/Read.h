#ifndef DRIVER_READDATA_READS_READ_H
#define DRIVER_READDATA_READS_READ_H

// Read: the one in-memory form of an aligned read that every algorithm works
// on. The fields point at memory the Read does not own (for a BAMRead, its
// private record copy); subclasses fill them from records or haplotypes.
//
// Besides the SAM flag a read carries status bits; the filter mask of a read
// is (status << 16) | flag, and a read is masked by m when the two share a
// bit. Bits 12 to 15 are never set by a read.
//
// A read may come without bases: a record whose SEQ is '*' (l_qseq 0), as
// secondary and supplementary records, and some aligners' mapped ones, are
// written. Its CIGAR still consumes read bases, but len is 0 and bases() and
// qual hold nothing: a reader of bases or qualities at CIGAR offsets asks
// hasBases() first, and such a read adds no base evidence anywhere.
//
//   status 1 (mask bit 16, 'M') badMate: paired, mate mapped, mate on another contig
//          2 (17, 'F') malFormed, 4 (18, 'N') mapq 255, 8 (19, '0') mapq 0,
//          16 (20, 'C') badCigar
//
// Thread-safety: a read belongs to one thread at a time; the lazy base
// decoding and addDefaultIndelQuals are not synchronised.

#include <cstddef>
#include <cstdint>

struct bam1_t;
struct ReadGroupInfo;

// 0-based reference position compared with windows.
using Locus = uint32_t;

constexpr uint8_t kReadStatusBadMate = 1;
constexpr uint8_t kReadStatusMalformed = 2;
constexpr uint8_t kReadStatusNoMapq = 4;
constexpr uint8_t kReadStatusZeroMapq = 8;
constexpr uint8_t kReadStatusBadCigar = 16;

// Fetch-mask bit (above the status bits) that matches every read without
// bases. It is no part of filterMask(), so what algorithms write of a read's
// mask stays as it is; an algorithm that can use no read without bases adds
// it to the masks of its fetches and never sees one.
constexpr uint32_t kReadMaskNoBases = 1u << 21;

class Read {
 public:
  Read() = default;
  Read(const Read&) = default;
  Read& operator=(const Read&) = default;
  virtual ~Read();

  // The decoded bases, len characters of "=ACMGRSVTWYHKDBN" as stored (reverse
  // strand reads are not reverse-complemented), no NUL.
  virtual const char* bases() const;
  // len raw phred qualities (not offset by 33).
  virtual const uint8_t* quals() const;
  // Base insertion / deletion qualities as phred+33 text of len characters;
  // a run of 'N' (quality 45) when the read has none.
  virtual const char* biQuals() const;
  virtual const char* bdQuals() const;
  // Makes BI:Z and BD:Z part of the read where it can hold them. May move the
  // read's memory: do not keep name, cigar, qual or seq across the call.
  virtual void addDefaultIndelQuals();
  // Writes the read as a record into out, growing out's buffer. Throws
  // std::runtime_error for a name longer than 254 characters.
  virtual void toBam(bam1_t* out) const;
  // Makes the read a view on rec (the caller keeps rec alive and sets seq
  // itself if it needs bases).
  virtual void fromBam(bam1_t* rec);

  // Merged-header names of the read's and its mate's contig, through
  // readGroup; null without read group or for an index outside the header.
  const char* contigName() const;
  const char* mateContigName() const;

  uint32_t filterMask() const { return static_cast<uint32_t>(status) << 16 | flag; }
  bool isMasked(uint32_t mask) const {
    return (filterMask() & mask) != 0 || ((mask & kReadMaskNoBases) != 0 && !hasBases());
  }
  // False for a record without bases (SEQ '*'): then len is 0 whatever the
  // CIGAR consumes.
  bool hasBases() const { return len > 0; }

  const char* name = nullptr;
  mutable const char* seq = nullptr;  // null until bases() decodes (BAMRead)
  const uint8_t* qual = nullptr;
  int32_t len = 0;
  uint8_t mapq = 0;
  uint8_t status = 0;
  uint16_t flag = 0;
  int32_t tid = -1;      // merged-header index for reads of the read cache
  Locus start = 0;       // record pos
  Locus end = 0;         // exclusive; start + 1 without CIGAR
  int32_t mateTid = -1;
  Locus mateStart = 0;
  int32_t isize = 0;
  const uint32_t* cigar = nullptr;  // BAM-encoded operations
  int32_t ncigar = 0;
  int32_t input = 0;                // index of the input file
  const ReadGroupInfo* readGroup = nullptr;

 protected:
  // Fills the fields from rec (seq reset to null), computes the status and
  // makes the flagged-read report.
  void fillFromRecord(const bam1_t* rec);
};

// Status bits of a record: badMate, then mapq 255 or mapq 0.
uint8_t computeReadStatus(uint16_t flag, int32_t tid, int32_t mateTid, uint8_t mapq);

// Text form of a filter mask: one character per bit from the highest down,
// the letter of "pPuUrR12sqdS----MFN0C" when set and '-' when clear; 12
// characters below 0x10000, else 21. buf holds at least 22 bytes.
void formatReadFlagMask(uint32_t mask, char* buf);

// At least len characters 'N' (the default indel qualities), shared by the
// whole process and never freed; safe from any thread.
const char* defaultIndelQuals(size_t len);
constexpr size_t kDefaultIndelQualsSize = 4096;

#endif
