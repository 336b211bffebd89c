#ifndef DRIVER_READDATA_READS_BAMREAD_H
#define DRIVER_READDATA_READS_BAMREAD_H

// BAMRead: the Read the read cache builds for every input record. It owns a
// private copy of the record in one buffer sized for the record, the BI/BD
// tags it may append and the decoded bases, and points the Read fields into
// it, so a read costs two allocations (object and buffer), none when an
// evicted read is reused (assign), and no per-field copies. Bases are decoded on first use into the bytes after data_len; the
// read's cigar points at a 4-byte aligned copy of the record's CIGAR.

#include <cstdint>

#include "readdata/bam/BamRecord.h"
#include "readdata/reads/Read.h"

class BAMRead : public Read {
 public:
  // Copies src; with addIndelQuals, missing BI:Z / BD:Z tags are appended as
  // len characters 'N'. readGroup (may be null) must outlive the read.
  BAMRead(const bam1_t* src, const ReadGroupInfo* readGroup, bool addIndelQuals, int input);
  ~BAMRead() override;
  // Makes the read what BAMRead(src, readGroup, addIndelQuals, input) makes,
  // in its own buffer when that is large enough (the read cache recycles the
  // reads it evicts). Throws std::bad_alloc, leaving an empty read.
  void assign(const bam1_t* src, const ReadGroupInfo* readGroup, bool addIndelQuals, int input);
  // Bytes of the record buffer.
  size_t bufferSize() const { return record.data ? static_cast<size_t>(record.m_data) : 0; }
  BAMRead(const BAMRead&) = delete;
  BAMRead& operator=(const BAMRead&) = delete;

  const char* bases() const override;
  const char* biQuals() const override;
  const char* bdQuals() const override;
  void addDefaultIndelQuals() override;
  // The read's own record with tid, mtid and flag taken from the read (the
  // cache and filters may have changed them), without its PG tag.
  void toBam(bam1_t* out) const override;

  bam1_t record{};
  uint32_t biOffset = 0;  // offset in record.data of the BI:Z value; 0 unknown
  uint32_t bdOffset = 0;

 private:
  // Offset of a usable value of tag (Z type, at least len characters), 0 when
  // the record has none.
  uint32_t findIndelTag(const char tag[2]) const;
  const char* indelQuals(uint32_t offset, const char tag[2]) const;
  void appendIndelTag(const char tag[2], uint32_t* offset);
  void alignCigar();
};

#endif
