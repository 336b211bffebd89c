#include "readdata/reads/BAMRead.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

size_t indelTagSize(int32_t len) { return static_cast<size_t>(len) + 4; }

// Room after the decoded bases for a 4-byte aligned copy of the CIGAR.
size_t cigarRoom(const bam1_t* b) { return 4 * static_cast<size_t>(b->core.n_cigar) + 3; }

}  // namespace

BAMRead::BAMRead(const bam1_t* src, const ReadGroupInfo* rg, bool addIndelQuals, int inputIndex) {
  assign(src, rg, addIndelQuals, inputIndex);
}

void BAMRead::assign(const bam1_t* src, const ReadGroupInfo* rg, bool addIndelQuals, int inputIndex) {
  uint8_t* buffer = record.data;
  size_t have = bufferSize();
  Read::operator=(Read());
  record = bam1_t{};
  biOffset = bdOffset = 0;
  readGroup = rg;
  input = inputIndex;
  record.core = src->core;
  record.l_aux = src->l_aux;
  record.data_len = src->data_len;
  const int32_t n = src->core.l_qseq;
  size_t capacity = static_cast<size_t>(src->data_len) + static_cast<size_t>(n) + cigarRoom(src);
  bool needBi = false, needBd = false;
  if (addIndelQuals) {
    // Look the tags up in the source, whose layout the copy shares.
    record.data = src->data;
    needBi = bam_aux_find(&record, "BI") == nullptr;
    needBd = bam_aux_find(&record, "BD") == nullptr;
    record.data = nullptr;
    capacity += (needBi + needBd) * indelTagSize(n);
  }
  if (capacity == 0) capacity = 1;
  if (capacity > have) {
    // The read cache hands this read's buffer to later records: a little
    // room above this one lets most of them fit without a new allocation.
    capacity = (capacity + capacity / 8 + 63) & ~size_t{63};
    free(buffer);
    buffer = static_cast<uint8_t*>(malloc(capacity));
    if (!buffer) throw std::bad_alloc();
    have = capacity;
  }
  record.data = buffer;
  record.m_data = static_cast<int32_t>(have);
  memcpy(record.data, src->data, static_cast<size_t>(src->data_len));
  if (addIndelQuals) {
    biOffset = findIndelTag("BI");
    bdOffset = findIndelTag("BD");
    if (needBi) appendIndelTag("BI", &biOffset);
    if (needBd) appendIndelTag("BD", &bdOffset);
  }
  fillFromRecord(&record);
  alignCigar();
}

void BAMRead::alignCigar() {
  // In the record the CIGAR follows the name and is often misaligned; the
  // read's cigar points at an aligned copy after the decoded-bases scratch,
  // so algorithms may index it as plain 32-bit words.
  if ((reinterpret_cast<uintptr_t>(cigar) & 3) == 0 || ncigar == 0) return;
  uintptr_t at = reinterpret_cast<uintptr_t>(record.data + record.data_len + len);
  at = (at + 3) & ~static_cast<uintptr_t>(3);
  uint32_t* copy = reinterpret_cast<uint32_t*>(at);
  memcpy(copy, cigar, 4 * static_cast<size_t>(ncigar));
  cigar = copy;
}

BAMRead::~BAMRead() { free(record.data); }

uint32_t BAMRead::findIndelTag(const char tag[2]) const {
  const uint8_t* f = bam_aux_find(&record, tag);
  if (!f || f[0] != 'Z') return 0;
  const uint8_t* value = f + 1;
  const size_t avail = static_cast<size_t>(record.data + record.data_len - value);
  if (strnlen(reinterpret_cast<const char*>(value), avail) < static_cast<size_t>(record.core.l_qseq)) return 0;
  return static_cast<uint32_t>(value - record.data);
}

void BAMRead::appendIndelTag(const char tag[2], uint32_t* offset) {
  const int32_t n = record.core.l_qseq;
  // The caller has reserved room for the tag and the decoded bases after it.
  uint8_t* p = record.data + record.data_len;
  p[0] = static_cast<uint8_t>(tag[0]);
  p[1] = static_cast<uint8_t>(tag[1]);
  p[2] = 'Z';
  memset(p + 3, 'N', static_cast<size_t>(n));
  p[3 + n] = 0;
  *offset = static_cast<uint32_t>(record.data_len + 3);
  record.l_aux += n + 4;
  record.data_len += n + 4;
}

const char* BAMRead::bases() const {
  if (!seq) {
    char* scratch = reinterpret_cast<char*>(record.data + record.data_len);
    bam_get_seq_string(&record, scratch);
    seq = scratch;
  }
  return seq;
}

const char* BAMRead::indelQuals(uint32_t offset, const char tag[2]) const {
  if (offset) return reinterpret_cast<const char*>(record.data + offset);
  const uint32_t found = findIndelTag(tag);
  if (found) return reinterpret_cast<const char*>(record.data + found);
  return defaultIndelQuals(static_cast<size_t>(record.core.l_qseq));
}

const char* BAMRead::biQuals() const { return indelQuals(biOffset, "BI"); }
const char* BAMRead::bdQuals() const { return indelQuals(bdOffset, "BD"); }

void BAMRead::addDefaultIndelQuals() {
  if (biOffset && bdOffset) return;
  // A tag that is present but unusable (not text, or shorter than the read)
  // is neither trusted nor duplicated: biQuals/bdQuals serve the defaults.
  const bool haveBi = biOffset || bam_aux_find(&record, "BI");
  const bool haveBd = bdOffset || bam_aux_find(&record, "BD");
  if (!biOffset) biOffset = findIndelTag("BI");
  if (!bdOffset) bdOffset = findIndelTag("BD");
  const int missing = !haveBi + !haveBd;
  if (missing) {
    const size_t need = static_cast<size_t>(record.data_len) + missing * indelTagSize(record.core.l_qseq) +
                        static_cast<size_t>(record.core.l_qseq) + cigarRoom(&record);
    if (need > static_cast<size_t>(record.m_data)) {
      uint8_t* p = static_cast<uint8_t*>(realloc(record.data, need));
      if (!p) throw std::bad_alloc();
      record.data = p;
      record.m_data = static_cast<int32_t>(need);
    }
    if (!haveBi) appendIndelTag("BI", &biOffset);
    if (!haveBd) appendIndelTag("BD", &bdOffset);
  }
  // The buffer may have moved; tid, mateTid and flag come from the record again.
  fillFromRecord(&record);
  alignCigar();
}

void BAMRead::toBam(bam1_t* out) const {
  if (!bam_copy(out, &record)) throw std::bad_alloc();
  out->core.tid = tid;
  out->core.mtid = mateTid;
  out->core.flag = flag;
  bam_aux_del_pg(out);
}
