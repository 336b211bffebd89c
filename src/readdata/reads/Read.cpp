/*
 * Turns BAM records into Read fields and back, and supplies the shared text of default indel
 * qualities. fillFromRecord makes a Read a view on a record: name, cigar and qual point into the
 * record's buffer and hold only while that buffer stays in place. toBam goes the other way,
 * reading bases and qualities through the virtual accessors so that a subclass can supply its own.
 * The 'N' text is read without a lock and grows under one.
 */
#include "readdata/reads/Read.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

#include "readdata/bam/BamRecord.h"
#include "readdata/bam/BamSupport.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/bam/ReadGroupInfo.h"

namespace {

// The default indel qualities grow to the longest read asked for. A buffer
// once handed out is never freed, so a pointer stays valid for the process
// while longer reads get a longer buffer; the total stays below twice the
// longest read.
struct NRun {
  const char* text;
  size_t size;
};
std::atomic<const NRun*> gNRun{nullptr};
std::mutex gNRunMutex;

// Looks at the current run again under the lock, since another thread may have grown it after the
// caller's test. The size doubles until it covers len: a request for 10000 goes from 4096 through
// 8192 to 16384.
const NRun* growNRun(size_t len) {
  std::lock_guard<std::mutex> lock(gNRunMutex);
  const NRun* cur = gNRun.load(std::memory_order_acquire);
  if (cur && cur->size >= len) return cur;
  size_t size = cur ? cur->size : kDefaultIndelQualsSize;
  while (size < len) size *= 2;
  char* text = new char[size + 1];
  memset(text, 'N', size);
  text[size] = 0;
  const NRun* run = new NRun{text, size};
  // Earlier buffers stay valid (readers may hold them) and reachable.
  static auto* all = new std::vector<const NRun*>();
  all->push_back(run);
  gNRun.store(run, std::memory_order_release);
  return run;
}

// Built before main runs, so the common case never takes the lock.
const NRun* const kInitialNRun = growNRun(kDefaultIndelQualsSize);

const char kMaskLetters[] = "pPuUrR12sqdS----MFN0C";

bool printFlaggedReads() {
  static const bool on = getenv("print_flagged_reads") != nullptr;
  return on;
}

}  // namespace

const char* defaultIndelQuals(size_t len) {
  const NRun* run = gNRun.load(std::memory_order_acquire);
  if (!run || run->size < len) run = growNRun(len);
  return run->text;
}

namespace {

// Writes top + 1 characters and a NUL, so buf needs top + 2 bytes. With top 11, mask 0x5 gives
// nine dashes and then u-p, as bits 2 and 0 index 'u' and 'p' in kMaskLetters.
void formatMask(uint32_t mask, int top, char* buf) {
  int k = 0;
  for (int bit = top; bit >= 0; --bit) {
    const bool set = (mask >> bit) & 1;
    buf[k++] = set && (bit < 12 || bit > 15) ? kMaskLetters[bit] : '-';
  }
  buf[k] = 0;
}

}  // namespace

void formatReadFlagMask(uint32_t mask, char* buf) { formatMask(mask, mask < 0x10000 ? 11 : 20, buf); }

uint8_t computeReadStatus(uint16_t flag, int32_t tid, int32_t mateTid, uint8_t mapq) {
  uint8_t status = 0;
  if ((flag & kBamFPaired) && !(flag & kBamFMUnmap) && mateTid != tid) status |= kReadStatusBadMate;
  if (mapq == 255)
    status |= kReadStatusNoMapq;
  else if (mapq == 0)
    status |= kReadStatusZeroMapq;
  return status;
}

Read::~Read() = default;

const char* Read::bases() const { return seq; }
const uint8_t* Read::quals() const { return qual; }
// A negative len is raised to 0 before the cast, which would otherwise turn it into a huge size.
const char* Read::biQuals() const { return defaultIndelQuals(static_cast<size_t>(std::max(len, 0))); }
const char* Read::bdQuals() const { return defaultIndelQuals(static_cast<size_t>(std::max(len, 0))); }
void Read::addDefaultIndelQuals() {}

void Read::fromBam(bam1_t* rec) { fillFromRecord(rec); }

void Read::fillFromRecord(const bam1_t* rec) {
  const bam1_core_t& c = rec->core;
  tid = c.tid;
  start = static_cast<Locus>(c.pos);
  end = static_cast<Locus>(c.n_cigar > 0 ? bam_end_pos(rec, bam_get_cigar(rec)) : c.pos + 1);
  mapq = c.qual;
  mateTid = c.mtid;
  mateStart = static_cast<Locus>(c.mpos);
  isize = c.isize;
  flag = c.flag;
  ncigar = c.n_cigar;
  len = c.l_qseq;
  status = computeReadStatus(flag, tid, mateTid, mapq);
  seq = nullptr;
  name = reinterpret_cast<const char*>(rec->data);
  cigar = bam_get_cigar(rec);
  qual = bam_get_qual(rec);
  if (status != 0 && !(flag & kBamFUnmap) && printFlaggedReads()) {
    char text[24];
    formatMask(filterMask(), 20, text);
    fprintf(stderr, "%s\t%d\t%d\t%s\n", name, tid, static_cast<int>(start), text);
  }
}

void Read::toBam(bam1_t* out) const {
  const size_t nameLen = strlen(name);
  // l_qname is eight bits wide and counts the NUL, so 254 characters give 255, the largest value
  // it can hold.
  if (nameLen > static_cast<size_t>(kBamMaxNameLength))
    throw std::runtime_error(
        formatError("Read: name of read %.64s... is %zu characters long, longer than 254\n", name, nameLen));
  // The core lengths are set before the copies below because the bam_get accessors find the
  // sections of data from them.
  bam1_core_t& c = out->core;
  c.tid = tid;
  c.pos = static_cast<int32_t>(start);
  c.bin = bam_reg2bin(start, end);
  c.qual = mapq;
  c.l_qname = static_cast<uint8_t>(nameLen + 1);
  c.flag = flag;
  c.n_cigar = static_cast<uint16_t>(ncigar);
  c.l_qseq = len;
  c.mtid = mateTid;
  c.mpos = static_cast<int32_t>(mateStart);
  c.isize = isize;
  out->l_aux = 0;
  // Bases are packed two to a byte: a 4-letter name, 2 CIGAR operations and 5 bases take 5 + 8 + 3
  // + 5 = 21 bytes.
  const size_t dataLen = nameLen + 1 + 4 * static_cast<size_t>(ncigar) + (static_cast<size_t>(len) + 1) / 2 +
                         static_cast<size_t>(len);
  if (bam_reserve_data(out, dataLen) < 0) throw std::bad_alloc();
  out->data_len = static_cast<int32_t>(dataLen);
  memcpy(out->data, name, nameLen + 1);
  if (ncigar) memcpy(bam_get_cigar(out), cigar, 4 * static_cast<size_t>(ncigar));
  const char* b = bases();
  if (b) {
    bam_set_seq_string(out, b);
  } else {
    // 0xff is two N codes. An odd len leaves the last low half unused, and it is cleared: with len
    // 5, byte 2 becomes 0xf0.
    memset(bam_get_seq(out), 0xff, (static_cast<size_t>(len) + 1) / 2);
    if (len & 1) bam_get_seq(out)[len / 2] = 0xf0;
  }
  const uint8_t* q = quals();
  if (q)
    memcpy(bam_get_qual(out), q, static_cast<size_t>(len));
  else
    memset(bam_get_qual(out), 0xff, static_cast<size_t>(len));
}

const char* Read::contigName() const {
  if (!readGroup || !readGroup->header) return nullptr;
  return readGroup->header->contigNameAt(tid);
}

const char* Read::mateContigName() const {
  if (!readGroup || !readGroup->header) return nullptr;
  return readGroup->header->contigNameAt(mateTid);
}
