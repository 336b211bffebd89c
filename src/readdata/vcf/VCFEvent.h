#ifndef DRIVER_READDATA_VCF_VCFEVENT_H
#define DRIVER_READDATA_VCF_VCFEVENT_H

// One VCF data line split in place into its columns, and an iterator over the
// INFO items or the FORMAT keys paired with one sample's values.
//
// parse() replaces the tabs that end CHROM .. FORMAT by NULs, so each of those
// columns is a C string; the sample columns stay tab-separated behind the
// first sample offset. The event borrows the text: it must outlive the event.
//
//   "chr1\t100\t.\tACGT\tA\t50\tPASS\tDP=10;END=120\tGT\t0/1"
//    start = 99, end = 120 (END is 1-based inclusive == 0-based exclusive)
//
// VCFCache hands out these events as VCFCache::Event.

#include <cstdint>

struct VCFEvent {
  // Columns after CHROM and POS, in file order; kSample is the first sample.
  enum Column { kId = 0, kRef, kAlt, kQual, kFilter, kInfo, kFormat, kSample, kColumns };

  char* line = nullptr;
  uint32_t start = 0;  // POS - 1
  uint32_t end = 0;    // INFO END when present, else start + length of REF
  // Offset of each column from line; a column the line lacks (and every one
  // after it) points at the terminating NUL.
  uint32_t offsets[kColumns] = {};

  // Splits line (NUL-terminated, newline already removed) in place. Returns 0,
  // or -1 when the line has fewer than three columns, POS is not a number in
  // 1..2^32-1, or INFO END is present but not a number.
  int parse(char* text);

  const char* contig() const { return line; }
  const char* column(Column c) const { return line + offsets[c]; }
  const char* id() const { return column(kId); }
  const char* ref() const { return column(kRef); }
  // strlen(ref()) without walking REF where ALT follows it (a deletion's
  // REF may be a megabase long).
  uint32_t refLength() const;
  const char* alt() const { return column(kAlt); }
  const char* qual() const { return column(kQual); }
  const char* filter() const { return column(kFilter); }
  const char* info() const { return column(kInfo); }
  const char* format() const { return column(kFormat); }
  // The sample columns, tab-separated, up to the end of the line.
  const char* samples() const { return column(kSample); }
};

// Walks INFO items (sample < 0) or the FORMAT keys with one sample's values
// without copying:
//
//   EventFieldIterator it;
//   for (it.init(&event, -1); it.index >= 0; it.next()) use(it.key, it.keyLength, it.value, it.valueLength);
//
// key and value are not NUL-terminated; value is null for an INFO flag. A
// sample with fewer values than FORMAT keys gives empty values (length 0) for
// the remaining keys; values never run into the next sample column.
struct EventFieldIterator {
  const VCFEvent* event = nullptr;
  int32_t sample = -1;
  int32_t index = -1;  // 1-based number of the current item; -1 when done
  const char* columnEnd = nullptr;
  const char* key = nullptr;
  const char* value = nullptr;
  int32_t keyLength = 0;
  int32_t valueLength = 0;

  void init(const VCFEvent* e, int sampleIndex);
  void next();
};

#endif
