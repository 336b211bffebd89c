#include "algo/jobparts/RecordForm.h"

#include <cstring>

#include "algo/jobparts/ContentHash.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/io/BgzfFormat.h"

namespace {

// The fixed part of a BAM record after its length word.
constexpr size_t kBamCore = size_t(kBamCoreSize);

uint32_t le32(const unsigned char* p) { return bgzf::le32(p); }

}  // namespace

bool bamFields(const unsigned char* rec, size_t n, int32_t refs, std::string* out) {
  if (n < 4 + kBamCore || 4 + size_t(le32(rec)) != n) return false;
  const unsigned char* core = rec + 4;
  const int32_t tid = int32_t(le32(core)), pos = int32_t(le32(core + 4));
  const uint32_t nameLength = core[8], cigarOps = bgzf::le16(core + 12);
  const int32_t bases = int32_t(le32(core + 16)), mateTid = int32_t(le32(core + 20)),
                matePos = int32_t(le32(core + 24));
  if (tid < -1 || tid >= refs || mateTid < -1 || mateTid >= refs || pos < -1 || matePos < -1 || nameLength < 1 ||
      bases < 0)
    return false;
  const unsigned char* name = core + kBamCore;
  const size_t packed = (size_t(bases) + 1) / 2;
  const size_t used = kBamCore + nameLength + 4 * size_t(cigarOps) + packed + size_t(bases);
  if (used > n - 4 || name[nameLength - 1] != 0 || memchr(name, 0, nameLength - 1)) return false;
  out->clear();
  out->append(reinterpret_cast<const char*>(name), nameLength);  // with its NUL
  out->append(reinterpret_cast<const char*>(core + 14), 2);       // flag
  out->append(reinterpret_cast<const char*>(core), 8);            // contig, position
  out->push_back(char(core[9]));                                  // mapping quality
  out->append(reinterpret_cast<const char*>(core + 12), 2);       // CIGAR operations
  out->append(reinterpret_cast<const char*>(core + 16), 16);      // bases, mate, template length
  const unsigned char* cigar = name + nameLength;
  out->append(reinterpret_cast<const char*>(cigar), 4 * size_t(cigarOps) + packed + size_t(bases));
  // An odd last base leaves half a byte that writers fill as they like.
  if (bases % 2) (*out)[out->size() - size_t(bases) - 1] &= char(0xf0);
  return true;
}

void addReadGroupLines(const std::string& text, ContentHash* hash) {
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    // Without its line end, a carriage return too.
    const size_t last = end > at && text[end - 1] == '\r' ? end - 1 : end;
    if (text.compare(at, 4, "@RG\t") == 0) hash->add(text.substr(at, last - at) + "\n");
    at = end + 1;
  }
}

