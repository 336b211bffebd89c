#include "readdata/cram/CramDecode.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "readdata/bam/BamRecord.h"
#include "readdata/cram/CramBlocks.h"
#include "readdata/cram/CramCodecs.h"
#include "readdata/cram/CramCompress.h"
#include "readdata/cram/CramIo.h"
#include "readdata/cram/CramMdNm.h"
#include "readdata/cram/CramSliceCache.h"
#include "readdata/cram/CramWait.h"
#include "readdata/cram/SamHeaderDict.h"

namespace {

// ---------------------------------------------------------------------------
// Compression header

struct SeriesKey {
  char key[3];
  int series;
  int valueType;
};

constexpr SeriesKey kSeries[] = {
    {"BF", DS_BF, CRAM_VALUE_INT},   {"CF", DS_CF, CRAM_VALUE_INT},   {"RI", DS_RI, CRAM_VALUE_INT},
    {"RL", DS_RL, CRAM_VALUE_INT},   {"AP", DS_AP, CRAM_VALUE_INT},   {"RG", DS_RG, CRAM_VALUE_INT},
    {"RN", DS_RN, CRAM_VALUE_BYTES_BLOCK}, {"MF", DS_MF, CRAM_VALUE_INT}, {"NS", DS_NS, CRAM_VALUE_INT},
    {"NP", DS_NP, CRAM_VALUE_INT},   {"TS", DS_TS, CRAM_VALUE_INT},   {"NF", DS_NF, CRAM_VALUE_INT},
    {"TL", DS_TL, CRAM_VALUE_INT},   {"TC", DS_TC, CRAM_VALUE_BYTE},  {"TN", DS_TN, CRAM_VALUE_INT},
    {"FN", DS_FN, CRAM_VALUE_INT},   {"FC", DS_FC, CRAM_VALUE_BYTE},  {"FP", DS_FP, CRAM_VALUE_INT},
    {"BS", DS_BS, CRAM_VALUE_BYTE},  {"IN", DS_IN, CRAM_VALUE_BYTES}, {"SC", DS_SC, CRAM_VALUE_BYTES},
    {"DL", DS_DL, CRAM_VALUE_INT},   {"RS", DS_RS, CRAM_VALUE_INT},   {"PD", DS_PD, CRAM_VALUE_INT},
    {"HC", DS_HC, CRAM_VALUE_INT},   {"BA", DS_BA, CRAM_VALUE_BYTE},  {"QS", DS_QS, CRAM_VALUE_BYTE},
    {"BB", DS_BB, CRAM_VALUE_BYTES}, {"QQ", DS_QQ, CRAM_VALUE_BYTES}, {"MQ", DS_MQ, CRAM_VALUE_INT},
};

struct Reader {
  const unsigned char* cp;
  const unsigned char* end;
  bool ok = true;
  int32_t itf8() {
    int32_t v = 0;
    if (!ok) return 0;
    int n = itf8_get(cp, end, &v);
    if (n == 0) ok = false;
    cp += n;
    return v;
  }
  bool bytes(size_t n) { return ok && static_cast<size_t>(end - cp) >= n; }
};

bool parsePreservation(cram_fd*, cram_compression_header* h, Reader& r) {
  const int32_t size = r.itf8();
  if (!r.ok || size < 0 || size > r.end - r.cp) return false;
  const unsigned char* mapEnd = r.cp + size;
  Reader m{r.cp, mapEnd};
  const int32_t n = m.itf8();
  if (!m.ok || n < 0) return false;
  for (int32_t i = 0; i < n && m.ok; ++i) {
    if (!m.bytes(2)) return false;
    const char k0 = static_cast<char>(m.cp[0]), k1 = static_cast<char>(m.cp[1]);
    m.cp += 2;
    auto byte = [&]() -> int {
      if (!m.bytes(1)) {
        m.ok = false;
        return 0;
      }
      return *m.cp++;
    };
    if (k0 == 'R' && k1 == 'N') {
      h->read_names_included = byte();
    } else if (k0 == 'A' && k1 == 'P') {
      h->AP_delta = byte();
    } else if (k0 == 'R' && k1 == 'R') {
      h->no_ref = byte() == 0;
    } else if (k0 == 'M' && k1 == 'I') {
      h->mapped_qs_included = byte();
    } else if (k0 == 'U' && k1 == 'I') {
      h->unmapped_qs_included = byte();
    } else if (k0 == 'P' && k1 == 'I') {
      h->unmapped_placed = byte();
    } else if (k0 == 'S' && k1 == 'M') {
      if (!m.bytes(5)) return false;
      static const char kBases[] = "ACGTN";
      for (int row = 0; row < 5; ++row) {
        const unsigned v = m.cp[row];
        int shift = 6;
        for (int b = 0; b < 5; ++b) {
          if (b == row) continue;
          h->substitution_matrix[row][(v >> shift) & 3] = static_cast<unsigned char>(kBases[b]);
          shift -= 2;
        }
      }
      m.cp += 5;
    } else if (k0 == 'T' && k1 == 'D') {
      const int32_t len = m.itf8();
      if (!m.ok || len < 0 || !m.bytes(static_cast<size_t>(len))) return false;
      if (len > 0) {
        h->TD_blk = cram_new_block(0, 0);
        if (!h->TD_blk || cram_block_append(h->TD_blk, m.cp, static_cast<size_t>(len)) < 0) return false;
        if (m.cp[len - 1] != 0 && cram_block_append(h->TD_blk, "", 1) < 0) return false;
        h->TD_blk->uncomp_size = static_cast<int32_t>(h->TD_blk->byte);
        const unsigned char* d = h->TD_blk->data;
        const size_t total = h->TD_blk->byte;
        for (size_t at = 0; at < total;) {
          h->TL.push_back(static_cast<uint32_t>(at));
          const void* nul = memchr(d + at, 0, total - at);
          at = static_cast<size_t>(static_cast<const unsigned char*>(nul) - d) + 1;
        }
      }
      m.cp += len;
    } else {
      fprintf(stderr, "Unrecognised preservation map key %c%c\n", k0, k1);
      byte();
    }
  }
  if (!m.ok || m.cp != mapEnd) return false;
  r.cp = mapEnd;
  return true;
}

bool parseSeriesMap(cram_fd* fd, cram_compression_header* h, Reader& r) {
  const int32_t size = r.itf8();
  if (!r.ok || size < 0 || size > r.end - r.cp) return false;
  const unsigned char* mapEnd = r.cp + size;
  Reader m{r.cp, mapEnd};
  const int32_t n = m.itf8();
  if (!m.ok || n < 0) return false;
  for (int32_t i = 0; i < n; ++i) {
    if (!m.bytes(2)) return false;
    cram_map_entry e{};
    e.key[0] = static_cast<char>(m.cp[0]);
    e.key[1] = static_cast<char>(m.cp[1]);
    m.cp += 2;
    e.codec_id = m.itf8();
    const int32_t psize = m.itf8();
    if (!m.ok || psize < 0 || !m.bytes(static_cast<size_t>(psize))) return false;
    e.param_offset = static_cast<size_t>(m.cp - r.cp);
    e.param_size = static_cast<size_t>(psize);
    const SeriesKey* known = nullptr;
    for (const SeriesKey& k : kSeries)
      if (k.key[0] == e.key[0] && k.key[1] == e.key[1]) known = &k;
    if (e.codec_id == 0) {
      m.cp += psize;
      continue;
    }
    if (known) {
      cram_codec* c = cram_decoder_init(e.codec_id, m.cp, psize, known->valueType, fd->version);
      if (!c) return false;
      if (h->codecs[known->series]) h->codecs[known->series]->free(h->codecs[known->series]);
      h->codecs[known->series] = c;
    } else if (!((e.key[0] == 'T' && e.key[1] == 'M') || (e.key[0] == 'T' && e.key[1] == 'V'))) {
      fprintf(stderr, "Unrecognised key: %.2s\n", e.key);
    }
    h->series.push_back(e);
    m.cp += psize;
  }
  if (m.cp != mapEnd) return false;
  r.cp = mapEnd;
  return true;
}

bool parseTagMap(cram_fd* fd, cram_compression_header* h, Reader& r) {
  const int32_t size = r.itf8();
  if (!r.ok || size < 0 || size > r.end - r.cp) return false;
  const unsigned char* mapEnd = r.cp + size;
  Reader m{r.cp, mapEnd};
  const int32_t n = m.itf8();
  if (!m.ok || n < 0) return false;
  for (int32_t i = 0; i < n; ++i) {
    // The key is always the four-byte ITF8 form (its first byte 0xE0 | a
    // nibble, then tag characters and type).
    if (!m.bytes(4) || (m.cp[0] & 0xf0) != 0xe0) return false;
    const int32_t key = m.itf8();
    const int32_t kind = m.itf8();
    const int32_t psize = m.itf8();
    if (!m.ok || psize < 0 || !m.bytes(static_cast<size_t>(psize))) return false;
    cram_codec* c = cram_decoder_init(kind, m.cp, psize, CRAM_VALUE_BYTES_BLOCK, fd->version);
    if (!c) return false;
    auto it = h->tag_codecs.find(key);
    if (it != h->tag_codecs.end()) {
      it->second->free(it->second);
      it->second = c;
    } else {
      h->tag_codecs[key] = c;
    }
    m.cp += psize;
  }
  if (m.cp != mapEnd) return false;
  r.cp = mapEnd;
  return true;
}

// ---------------------------------------------------------------------------
// Slice decoding

// Once-per-process messages; atomic because slices decode on many threads.
std::atomic<bool> gOutsideWarned{false};

struct Md5 {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Md5() { EVP_MD_CTX_free(ctx); }
};

std::string hex16(const unsigned char* d) {
  static const char kHex[] = "0123456789abcdef";
  std::string s(32, '0');
  for (int i = 0; i < 16; ++i) {
    s[2 * i] = kHex[d[i] >> 4];
    s[2 * i + 1] = kHex[d[i] & 15];
  }
  return s;
}

// Decoding state of one slice.
class SliceDecoder {
 public:
  SliceDecoder(cram_fd* fd, cram_container* c, cram_slice* s, sam_header_dict* header)
      : fd_(fd), c_(c), h_(c->comp_hdr), s_(s), header_(header) {}
  ~SliceDecoder() { releaseRef(); }

  int run();
  // Records decoded by run().
  int64_t decoded() const { return decoded_; }
  // Where run() failed on the slice's reference MD5 (ref_id -1: it did not).
  const cram_ref_mismatch& refMismatch() const { return mismatch_; }

 private:
  bool decodeInt(int series, int32_t* v) {
    cram_codec* codec = h_->codecs[series];
    if (!codec || !codec->decode) return false;
    int one = 1;
    return codec->decode(s_, codec, core_, reinterpret_cast<char*>(v), &one) == 0;
  }
  bool decodeByte(int series, char* v) {
    cram_codec* codec = h_->codecs[series];
    if (!codec || !codec->decode) return false;
    int one = 1;
    return codec->decode(s_, codec, core_, v, &one) == 0;
  }
  // n bytes into out (room for n).
  bool decodeBytes(int series, char* out, int n) {
    cram_codec* codec = h_->codecs[series];
    if (!codec || !codec->decode) return false;
    int count = n;
    return codec->decode(s_, codec, core_, out, &count) == 0;
  }
  // A string of unknown length into out (room for room bytes); its length.
  bool decodeString(int series, char* out, int room, int* len) {
    cram_codec* codec = h_->codecs[series];
    if (!codec || !codec->decode) return false;
    int count = room;
    if (codec->decode(s_, codec, core_, out, &count) < 0) return false;
    *len = count;
    return true;
  }

  bool fetchSliceRef();
  bool checkMd5();
  // Notes where each run of one reference begins (a multi-reference slice).
  void indexRuns();
  // The records read their blocks to the end, and the links between mates
  // inside the slice hold together; false after a message otherwise.
  bool checkBlocksRead();
  bool checkMateLinks();
  bool decodeRecord(int index);
  // The read's features; with wantMd also its MD and NM into mdNm_, *made
  // telling whether the reference bases were there to make them.
  bool decodeFeatures(cram_record& r, char* seq, char* qual, bool wantMd, bool* made);
  void releaseRef() {
    if (fetched_) cram_release_ref(fd_, nullptr, ref_);
    fetched_ = false;
    ref_ = nullptr;
  }
  int32_t refLength(int32_t id) const {
    return id >= 0 && id < static_cast<int32_t>(fd_->ref_list.size()) ? fd_->ref_list[static_cast<size_t>(id)].length
                                                                       : 0;
  }

  cram_fd* fd_;
  cram_container* c_;
  cram_compression_header* h_;
  cram_slice* s_;
  sam_header_dict* header_;
  cram_block* core_ = nullptr;
  bool noRef_ = false;
  // Reference bases held: ref_[0] is 1-based position refStart_, the last
  // held is refEnd_; refId_ the reference they belong to.
  const char* ref_ = nullptr;
  bool fetched_ = false;
  int32_t refStart_ = 0, refEnd_ = -1, refId_ = -1;
  cram_ref_mismatch mismatch_;
  int32_t lastApos_ = 0;
  int32_t unknownRg_ = -1;
  std::vector<char> scratch_;  // bases and qualities of reads without SEQ
  cram_md_nm mdNm_;
  int64_t decoded_ = 0;
};

bool SliceDecoder::fetchSliceRef() {
  const cram_slice_header* sh = s_->hdr;
  if (sh->ref_seq_id < 0) return true;
  if (sh->ref_base_id >= 0) {
    cram_block* b = cram_slice_block(s_, sh->ref_base_id);
    if (!b) return false;
    ref_ = reinterpret_cast<const char*>(b->data);
    refStart_ = sh->ref_seq_start;
    refEnd_ = sh->ref_seq_start + std::min(sh->ref_seq_span, b->uncomp_size) - 1;
    refId_ = sh->ref_seq_id;
    return true;
  }
  if (noRef_) return true;
  int32_t start = sh->ref_seq_start;
  if (start < 1) {
    fprintf(stderr, "Slice starts before base 1.\n");
    start = 1;
  }
  int32_t last = sh->ref_seq_start + sh->ref_seq_span - 1;
  const int32_t len = refLength(sh->ref_seq_id);
  if (last > len) last = len;
  if (last < start) return true;  // nothing of the reference is covered
  ref_ = cram_get_ref(fd_, nullptr, sh->ref_seq_id, start, last);
  if (!ref_) {
    fprintf(stderr, "Unable to fetch reference #%d %d..%d\n", sh->ref_seq_id, sh->ref_seq_start,
            sh->ref_seq_start + sh->ref_seq_span - 1);
    return false;
  }
  fetched_ = true;
  refStart_ = start;
  refEnd_ = last;
  refId_ = sh->ref_seq_id;
  return true;
}

bool SliceDecoder::checkBlocksRead() {
  // A writer puts exactly the values of the slice's records into its
  // blocks: the core block's bits up to the padding of its last byte, every
  // other block (but an embedded reference, read as it is) to its end. What
  // the records left unread, or a block none of them read, is a count or a
  // length that does not belong to the slice.
  const int64_t coreBits = static_cast<int64_t>(core_->uncomp_size) * 8;
  const int64_t coreUsed = static_cast<int64_t>(core_->byte) * 8 + (7 - core_->bit);
  if (coreBits - coreUsed >= 8) {
    fprintf(stderr, "Slice core block holds %lld bits, of which its %d records read %lld\n",
            static_cast<long long>(coreBits), s_->hdr->num_records, static_cast<long long>(coreUsed));
    return false;
  }
  for (const cram_block* b : s_->block) {
    if (b == core_ || b->content_type != EXTERNAL) continue;
    if (s_->hdr->ref_base_id >= 0 && b->content_id == s_->hdr->ref_base_id) continue;
    if (b->idx != static_cast<size_t>(b->uncomp_size)) {
      fprintf(stderr, "Slice block of content id %d holds %d bytes, of which its %d records read %zu\n",
              b->content_id, b->uncomp_size, s_->hdr->num_records, b->idx);
      return false;
    }
  }
  return true;
}

bool SliceDecoder::checkMateLinks() {
  // A record whose mate comes later in the slice names it by distance
  // ("NF"); the mate keeps no link back. So each record is the later mate
  // of one record at most, both carry the template's one name, and a
  // paired record that keeps neither its mate's data nor a link forward
  // ends a chain that an earlier record leads to. Without a checksum on the
  // blocks (before 3.0), a damaged distance shows only here.
  const int32_t nrec = static_cast<int32_t>(s_->crecs.size());
  std::vector<char> reached(static_cast<size_t>(nrec), 0);
  const unsigned char* names = s_->name_blk->data;
  for (int32_t i = 0; i < nrec; ++i) {
    const cram_record& r = s_->crecs[static_cast<size_t>(i)];
    if (r.mate_line < 0) continue;
    if (r.mate_line >= nrec) {
      fprintf(stderr, "Mate line out of bounds: %d vs [0, %d]\n", r.mate_line, nrec - 1);
      return false;
    }
    char& seen = reached[static_cast<size_t>(r.mate_line)];
    const cram_record& m = s_->crecs[static_cast<size_t>(r.mate_line)];
    const bool sameName = !h_->read_names_included ||
                          (r.name_len == m.name_len && memcmp(names + r.name, names + m.name, r.name_len) == 0);
    if (seen || !sameName) {
      fprintf(stderr, "Mate line %d of record %d names %s\n", r.mate_line, i,
              seen ? "the mate of an earlier record" : "a record of another name");
      return false;
    }
    seen = 1;
  }
  for (int32_t i = 0; i < nrec; ++i) {
    const cram_record& r = s_->crecs[static_cast<size_t>(i)];
    if ((r.flags & kBamFPaired) && r.mate_line < 0 && !(r.cram_flags & kCramFlagDetached) &&
        !reached[static_cast<size_t>(i)]) {
      fprintf(stderr, "Record %d of the slice is paired with no mate data and no record leading to it\n", i);
      return false;
    }
  }
  return true;
}

bool SliceDecoder::checkMd5() {
  const cram_slice_header* sh = s_->hdr;
  if (cram_major(fd_->version) < 2 || sh->ref_seq_id < 0 || fd_->ignore_md5) return true;
  static const unsigned char kZero[16] = {0};
  if (memcmp(sh->md5, kZero, 16) == 0) return true;
  Md5 md5;
  if (!md5.ctx || EVP_DigestInit_ex(md5.ctx, EVP_md5(), nullptr) != 1) return false;
  int32_t startPos = refStart_, endPos = refEnd_;
  if (ref_) {
    int64_t from = static_cast<int64_t>(sh->ref_seq_start) - refStart_;
    if (from < 0) {
      fprintf(stderr, "Slice starts before base 1.\n");
      from = 0;
    }
    int64_t len = sh->ref_seq_span;
    const int64_t held = static_cast<int64_t>(refEnd_) - refStart_ + 1;
    if (from + len > held) {
      if (sh->ref_base_id < 0) fprintf(stderr, "Slice ends beyond reference end.\n");
      len = held - from;
    }
    if (len > 0) EVP_DigestUpdate(md5.ctx, ref_ + from, static_cast<size_t>(len));
  } else if (sh->ref_seq_span > 0) {
    return false;  // nothing to check against
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(md5.ctx, digest, &n) != 1 || n != 16) return false;
  if (memcmp(digest, sh->md5, 16) != 0) {
    fprintf(stderr, "ERROR: md5sum reference mismatch for ref %d pos %d..%d\n", sh->ref_seq_id, startPos, endPos);
    fprintf(stderr, "CRAM: %s\n", hex16(sh->md5).c_str());
    fprintf(stderr, "Ref : %s\n", hex16(digest).c_str());
    // Bases the file embeds are its own: there the file is damaged.
    if (fetched_) mismatch_.ref_id = sh->ref_seq_id;
    mismatch_.start = sh->ref_seq_start;
    mismatch_.end = sh->ref_seq_start + sh->ref_seq_span - 1;
    mismatch_.cram_md5 = hex16(sh->md5);
    mismatch_.ref_md5 = hex16(digest);
    return false;
  }
  return true;
}

int SliceDecoder::run() {
  s_->records_decoded = false;
  for (cram_block* b : s_->block)
    if (cram_uncompress_block(b) < 0) return -1;
  if (s_->block.empty() || s_->block[0]->content_type != CORE) return -1;
  core_ = s_->block[0];
  core_->byte = 0;
  core_->bit = 7;
  for (cram_block* b : s_->block) b->idx = 0;
  // A container written without the reference says so itself; later
  // containers are not affected.
  noRef_ = fd_->no_ref || h_->no_ref;
  if (cram_major(fd_->version) == 1) {
    const int32_t n = sam_header_dict_rg_count(header_);
    if (n > 0) {
      const sam_header_dict_rg* last = sam_header_dict_rg_at(header_, n - 1);
      if (last->name && strcmp(last->name, "UNKNOWN") == 0) unknownRg_ = n - 1;
    }
  }
  const int32_t nrec = s_->hdr->num_records;
  if (nrec < 0 || (c_ && nrec > c_->num_records && cram_major(fd_->version) > 1)) return -1;
  if (!fetchSliceRef()) return -1;
  if (!checkMd5()) return -1;
  s_->crecs.assign(static_cast<size_t>(nrec), cram_record{});
  s_->cigar.clear();
  lastApos_ = s_->hdr->ref_seq_start;
  for (int32_t i = 0; i < nrec; ++i)
    if (!decodeRecord(i)) return -1;
  releaseRef();
  if (!checkBlocksRead() || !checkMateLinks()) return -1;
  if (s_->hdr->ref_seq_id == kCramRefMulti) indexRuns();

  // Mates inside the slice.
  for (int32_t i = 0; i < nrec; ++i) {
    cram_record& r = s_->crecs[static_cast<size_t>(i)];
    if (r.mate_line < 0) {
      if (r.mate_flags & kCramMateReverse) r.flags |= kBamFMReverse | kBamFPaired;
      if (r.mate_flags & kCramMateUnmapped) r.flags |= kBamFMUnmap;
      if (!(r.flags & kBamFPaired)) r.mate_ref_id = -1;
      if (r.tlen_unknown) r.tlen = 0, r.tlen_unknown = 0;
      continue;
    }
    cram_record& m = s_->crecs[static_cast<size_t>(r.mate_line)];
    if (r.tlen_unknown) {
      if (m.mate_line < 0) m.mate_line = i;
      cram_record& first = (r.flags & kBamFRead2) ? m : r;
      cram_record& second = (r.flags & kBamFRead2) ? r : m;
      // The template runs from the leftmost start to the rightmost end;
      // the first read (not flagged as the second) is positive when it
      // starts no later than its mate.
      int32_t t = 0;
      if (!((first.flags | second.flags) & kBamFUnmap) && first.ref_id == second.ref_id) {
        const int64_t left = std::min(first.apos, second.apos), right = std::max(first.aend, second.aend);
        const int64_t span = right - left + 1;
        t = static_cast<int32_t>(first.apos <= second.apos ? span : -span);
      }
      first.tlen = t;
      second.tlen = -t;
      first.tlen_unknown = second.tlen_unknown = 0;
    }
    r.mate_pos = m.apos;
    r.mate_ref_id = m.ref_id;
    r.flags |= kBamFPaired;
    if (m.flags & kBamFUnmap) {
      r.tlen = 0;
      r.flags |= kBamFMUnmap;
    }
    if (r.flags & kBamFUnmap) r.tlen = 0;
    if (m.flags & kBamFReverse) r.flags |= kBamFMReverse;
  }
  // The records hold copies of what they need: the blocks' bytes go.
  for (cram_block* b : s_->block) cram_block_release_data(b);
  s_->records_decoded = true;
  return 0;
}

void SliceDecoder::indexRuns() {
  std::vector<cram_run_start>& runs = s_->run_starts;
  runs.clear();
  int32_t largest = -1;
  for (size_t i = 0; i < s_->crecs.size(); ++i) {
    const int32_t ref = s_->crecs[i].ref_id;
    if (i > 0 && ref == s_->crecs[i - 1].ref_id) continue;
    largest = std::max(largest, ref < 0 ? INT32_MAX : ref);
    runs.push_back({largest, static_cast<int32_t>(i)});
  }
}

// Largest read length accepted from a file.
constexpr int32_t kMaxReadLength = 1 << 26;
// Query room of the features of a read stored without bases.
constexpr int64_t kNoSeqRoom = 1 << 20;

bool SliceDecoder::decodeRecord(int index) {
  cram_record& r = s_->crecs[static_cast<size_t>(index)];
  const int major = cram_major(fd_->version);
  r.mate_line = -1;
  r.mate_ref_id = -1;
  r.rg = -1;
  int32_t bf = 0;
  if (!decodeInt(DS_BF, &bf) || bf < 0 || bf >= 4096) return false;
  r.flags = fd_->cram_flag_swap[bf];
  if (!decodeInt(DS_CF, &r.cram_flags)) return false;
  if (major == 1) r.cram_flags &= 0xff;
  r.ref_id = s_->hdr->ref_seq_id;
  if (s_->hdr->ref_seq_id == kCramRefMulti && major >= 2) {
    if (!decodeInt(DS_RI, &r.ref_id)) return false;
  }
  // References, the record's and its mate's, are -1 or one the header lists.
  const int32_t nref = static_cast<int32_t>(fd_->ref_list.size());
  if (r.ref_id < -1 || r.ref_id >= nref) return false;
  if (!decodeInt(DS_RL, &r.len) || r.len < 0 || r.len > kMaxReadLength) return false;
  int32_t ap = 0;
  if (!decodeInt(DS_AP, &ap)) return false;
  if (h_->AP_delta) {
    r.apos = lastApos_ + ap;
    lastApos_ = r.apos;
  } else {
    r.apos = ap;
  }
  // A slice of one reference spans its mapped records: each starts in it,
  // or just past its last base when it covers none (a CIGAR of clips only).
  // Writers end the span at the contig's end: a slice that reaches it also
  // holds the records that start past it.
  const cram_slice_header* sh = s_->hdr;
  if (sh->ref_seq_id >= 0 && !(r.flags & kBamFUnmap)) {
    const int64_t after = static_cast<int64_t>(sh->ref_seq_start) + sh->ref_seq_span;
    if (r.apos < sh->ref_seq_start || (r.apos > after && after <= refLength(sh->ref_seq_id))) return false;
  }
  if (!decodeInt(DS_RG, &r.rg)) return false;
  if (unknownRg_ >= 0 && r.rg == unknownRg_) r.rg = -1;

  auto readName = [&]() {
    cram_codec* codec = h_->codecs[DS_RN];
    if (!codec || !codec->decode) return false;
    const size_t before = s_->name_blk->byte;
    int count = -1;
    if (codec->decode(s_, codec, core_, reinterpret_cast<char*>(s_->name_blk), &count) < 0) return false;
    r.name = static_cast<int32_t>(before);
    r.name_len = static_cast<int32_t>(s_->name_blk->byte - before);
    return r.name_len <= kBamMaxNameLength;
  };
  r.name_len = 0;
  if (h_->read_names_included && !readName()) return false;

  r.tlen_unknown = 1;
  if (r.cram_flags & kCramFlagDetached) {
    if (!decodeInt(DS_MF, &r.mate_flags)) return false;
    if (major == 1) r.mate_flags &= 0xff;
    if (!h_->read_names_included && !readName()) return false;
    if (!decodeInt(DS_NS, &r.mate_ref_id) || r.mate_ref_id < -1 || r.mate_ref_id >= nref ||
        !decodeInt(DS_NP, &r.mate_pos) || !decodeInt(DS_TS, &r.tlen))
      return false;
    r.tlen_unknown = 0;
  } else if (r.cram_flags & kCramFlagMateDownstream) {
    int32_t nf = 0;
    if (!decodeInt(DS_NF, &nf) || nf < 0) return false;
    r.mate_line = index + nf + 1;
  }

  // Tags, appended to the slice's tag block.
  cram_block* aux = s_->aux_blk;
  r.aux = static_cast<int32_t>(aux->byte);
  bool storedMd = false, storedNm = false;
  auto oneTag = [&](int32_t key) {
    auto it = h_->tag_codecs.find(key);
    if (it == h_->tag_codecs.end() || !it->second->decode) return false;
    const unsigned char k[3] = {static_cast<unsigned char>(key >> 16), static_cast<unsigned char>(key >> 8),
                                static_cast<unsigned char>(key)};
    if (cram_block_append(aux, k, 3) < 0) return false;
    if (k[0] == 'M' && k[1] == 'D') storedMd = true;
    if (k[0] == 'N' && k[1] == 'M') storedNm = true;
    int count = -1;
    return it->second->decode(s_, it->second, core_, reinterpret_cast<char*>(aux), &count) == 0;
  };
  if (major == 1) {
    char ntags = 0;
    if (!decodeByte(DS_TC, &ntags)) return false;
    for (int t = 0; t < static_cast<unsigned char>(ntags); ++t) {
      int32_t key = 0;
      if (!decodeInt(DS_TN, &key) || !oneTag(key)) return false;
    }
  } else {
    int32_t tl = 0;
    if (!decodeInt(DS_TL, &tl) || tl < 0 || tl >= static_cast<int32_t>(h_->TL.size())) return false;
    const unsigned char* line = h_->TD_blk->data + h_->TL[static_cast<size_t>(tl)];
    const size_t n = strlen(reinterpret_cast<const char*>(line));
    if (n % 3 != 0) return false;
    for (size_t t = 0; t < n; t += 3) {
      const int32_t key = line[t] << 16 | line[t + 1] << 8 | line[t + 2];
      if (!oneTag(key)) return false;
    }
  }

  // Bases and qualities.
  if (cram_block_grow(s_->seqs_blk, static_cast<size_t>(r.len)) < 0 ||
      cram_block_grow(s_->qual_blk, static_cast<size_t>(r.len)) < 0)
    return false;
  r.seq = static_cast<int32_t>(s_->seqs_blk->byte);
  r.qual = static_cast<int32_t>(s_->qual_blk->byte);
  char* seq = reinterpret_cast<char*>(s_->seqs_blk->data + r.seq);
  char* qual = reinterpret_cast<char*>(s_->qual_blk->data + r.qual);
  s_->seqs_blk->byte += static_cast<size_t>(r.len);
  s_->qual_blk->byte += static_cast<size_t>(r.len);
  memset(seq, '=', static_cast<size_t>(r.len));
  // Reads stored without qualities keep none ('*'), as they were written.
  memset(qual, 0xff, static_cast<size_t>(r.len));
  r.cigar = static_cast<int32_t>(s_->cigar.size());
  r.ncigar = 0;

  if (r.flags & kBamFUnmap) {
    r.aend = r.apos;
    r.mqual = 0;
    if (r.len > 0 && !decodeBytes(DS_BA, seq, r.len)) return false;
    if ((r.cram_flags & kCramFlagPreserveQualities) && r.len > 0 && !decodeBytes(DS_QS, qual, r.len)) return false;
  } else {
    // MD and NM are made for a read with bases when it does not store them,
    // each on its own: a writer stores only a tag that differs from what is
    // made here, and one that could not be made (a read without bases).
    const bool make = fd_->decode_md && !(r.cram_flags & kCramFlagNoSeq);
    const bool makeMd = make && !storedMd, makeNm = make && !storedNm;
    bool made = false;
    if (!decodeFeatures(r, seq, qual, makeMd || makeNm, &made)) return false;
    if (made && makeMd && (cram_block_append(aux, "MDZ", 3) < 0 ||
                           cram_block_append(aux, mdNm_.md.c_str(), mdNm_.md.size() + 1) < 0))
      return false;
    if (made && makeNm) {
      unsigned char nmTag[7] = {'N', 'M', 'i', 0, 0, 0, 0};
      const uint32_t u = static_cast<uint32_t>(mdNm_.nm);
      for (int k = 0; k < 4; ++k) nmTag[3 + k] = static_cast<unsigned char>(u >> (8 * k));
      if (cram_block_append(aux, nmTag, 7) < 0) return false;
    }
  }
  r.aux_size = static_cast<int32_t>(aux->byte) - r.aux;
  ++decoded_;
  return true;
}

bool SliceDecoder::decodeFeatures(cram_record& r, char* seq, char* qual, bool wantMd, bool* made) {
  // A record of a multi-reference slice reads its own stretch.
  const char* held = ref_;
  int32_t heldStart = refStart_, heldEnd = refEnd_;
  const char* own = nullptr;
  struct Giveback {
    cram_fd* fd;
    const char*& p;
    ~Giveback() {
      if (p) cram_release_ref(fd, nullptr, p);
    }
  } giveback{fd_, own};
  const int32_t contigLen = refLength(r.ref_id);
  if (r.ref_id < 0 || r.ref_id != refId_) {
    held = nullptr;
    if (!noRef_ && r.ref_id >= 0 && r.ref_id < static_cast<int32_t>(fd_->ref_list.size()) && r.apos >= 1 &&
        r.apos <= contigLen) {
      const int32_t last = static_cast<int32_t>(std::min<int64_t>(contigLen, static_cast<int64_t>(r.apos) + 2 * r.len));
      own = cram_get_ref(fd_, nullptr, r.ref_id, r.apos, last);
      if (own) {
        held = own;
        heldStart = r.apos;
        heldEnd = last;
      }
    }
  }
  // A read reaching beyond its own stretch (a long skip or deletion)
  // fetches one twice as long, or up to where it reaches, instead.
  auto reach = [&](int64_t last1) {
    if (!own || last1 <= heldEnd || heldEnd >= contigLen) return;
    const int64_t want = std::max<int64_t>(last1, 2 * static_cast<int64_t>(heldEnd) - heldStart + 1);
    const int32_t last = static_cast<int32_t>(std::min<int64_t>(contigLen, want));
    if (const char* more = cram_get_ref(fd_, nullptr, r.ref_id, r.apos, last)) {
      cram_release_ref(fd_, nullptr, own);
      own = held = more;
      heldEnd = last;
    }
  };
  auto base = [&](int64_t pos0, char* out) {
    const int64_t pos1 = pos0 + 1;
    if (!held || pos1 < heldStart || pos1 > heldEnd) return false;
    *out = held[pos1 - heldStart];
    return true;
  };
  const bool doMd = wantMd && held != nullptr && r.len > 0;
  *made = doMd;
  cram_md_nm* md = &mdNm_;
  cram_md_nm_reset(md);

  // Real reads have about one feature per base at most; a count far beyond
  // that is damage (and would spin on codecs that read no bits).
  int32_t nfeat = 0;
  const int64_t maxFeatures = 2 * static_cast<int64_t>(r.len > 0 ? r.len : kNoSeqRoom) + 1024;
  if (!decodeInt(DS_FN, &nfeat) || nfeat < 0 || nfeat > maxFeatures) return false;
  int64_t readPos = 1, refPos = static_cast<int64_t>(r.apos) - 1, fpos = 0;
  int pendingOp = 0;  // M
  int64_t pendingLen = 0;
  auto emit = [&]() {
    if (pendingLen > 0) s_->cigar.push_back(bam_cigar_gen(static_cast<uint32_t>(pendingLen), pendingOp));
    pendingLen = 0;
  };
  auto op = [&](int o, int64_t n) {
    if (o != pendingOp) {
      emit();
      pendingOp = o;
    }
    pendingLen += n;
  };
  auto match = [&](int64_t n) {
    reach(refPos + n);
    // The bases of the held stretch over [refPos, refPos + n), 1-based
    // first to last; the others stay as they are.
    const int64_t first = std::max<int64_t>(refPos + 1, heldStart), last = std::min<int64_t>(refPos + n, heldEnd);
    if (held && first <= last)
      memcpy(seq + readPos - 1 + (first - refPos - 1), held + (first - heldStart),
             static_cast<size_t>(last - first + 1));
    if (held && refPos + n > contigLen && !gOutsideWarned.exchange(true))
      fprintf(stderr, "Ref pos outside of ref sequence boundary\n");
    if (doMd) cram_md_nm_match(md, seq + readPos - 1, n);
    op(0, n);
    readPos += n;
    refPos += n;
  };
  // A read stored without bases (SEQ "*") still carries the features of
  // its CIGAR; their bases go to scratch room and are dropped.
  const int64_t len = r.len > 0 ? r.len : kNoSeqRoom;
  if (r.len == 0) {
    if (scratch_.empty()) scratch_.assign(2 * static_cast<size_t>(kNoSeqRoom), 0);
    seq = scratch_.data();
    qual = scratch_.data() + kNoSeqRoom;
  }
  for (int32_t f = 0; f < nfeat; ++f) {
    char code = 0;
    int32_t delta = 0;
    if (!decodeByte(DS_FC, &code) || !decodeInt(DS_FP, &delta)) return false;
    fpos += delta;
    // A quality may belong to a base already placed (an inserted base is
    // followed by its quality at the same position); nothing else looks back.
    if (fpos < 1 || fpos > len + 1 || (fpos < readPos && code != 'Q')) return false;
    if (fpos > readPos) match(fpos - readPos);
    switch (code) {
      case 'X': {
        char sub = 0;
        if (!decodeByte(DS_BS, &sub) || sub < 0 || sub > 3 || readPos > len) return false;
        reach(refPos + 1);
        char rb;
        if (base(refPos, &rb)) {
          const int row = fd_->L2[static_cast<unsigned char>(rb)];
          seq[readPos - 1] = static_cast<char>(h_->substitution_matrix[row > 4 ? 4 : row][static_cast<int>(sub)]);
          if (doMd) cram_md_nm_mismatch(md, static_cast<char>(toupper(rb)));
        } else {
          seq[readPos - 1] = 'N';
          if (doMd) ++md->nm;
        }
        op(0, 1);
        ++readPos;
        ++refPos;
        break;
      }
      case 'D': {
        int32_t n = 0;
        if (!decodeInt(DS_DL, &n) || n < 0) return false;
        if (doMd) {
          reach(refPos + n);
          cram_md_nm_deletion(md, n, [&](int64_t k) {
            char rb = 'N';
            base(refPos + k, &rb);
            return static_cast<char>(toupper(rb));
          });
        }
        op(2, n);
        refPos += n;
        break;
      }
      case 'I': {
        int n = 0;
        if (!decodeString(DS_IN, seq + readPos - 1, static_cast<int>(len - readPos + 1), &n)) return false;
        if (doMd) cram_md_nm_insertion(md, n);
        op(1, n);
        readPos += n;
        break;
      }
      case 'i': {
        if (readPos > len || !decodeByte(DS_BA, seq + readPos - 1)) return false;
        if (doMd) cram_md_nm_insertion(md, 1);
        op(1, 1);
        ++readPos;
        break;
      }
      case 'S': {
        emit();
        int n = 1;
        const int series = cram_major(fd_->version) == 1 ? DS_IN : DS_SC;
        if (h_->codecs[series]) {
          if (!decodeString(series, seq + readPos - 1, static_cast<int>(len - readPos + 1), &n)) return false;
        } else {
          if (readPos > len) return false;
          seq[readPos - 1] = 'N';
        }
        pendingOp = 4;
        pendingLen = n;
        emit();
        readPos += n;
        break;
      }
      case 'B': {
        if (readPos > len || !decodeByte(DS_BA, seq + readPos - 1) || !decodeByte(DS_QS, qual + readPos - 1))
          return false;
        reach(refPos + 1);
        char rb;
        if (doMd && base(refPos, &rb))
          cram_md_nm_base(md, static_cast<char>(toupper(rb)), static_cast<char>(toupper(seq[readPos - 1])));
        op(0, 1);
        ++readPos;
        ++refPos;
        break;
      }
      case 'b': {
        int n = 0;
        if (!decodeString(DS_BB, seq + readPos - 1, static_cast<int>(len - readPos + 1), &n)) return false;
        if (doMd) reach(refPos + n);
        for (int k = 0; k < n && doMd; ++k) {
          char rb = 'N';
          base(refPos + k, &rb);
          cram_md_nm_base(md, static_cast<char>(toupper(rb)), static_cast<char>(toupper(seq[readPos - 1 + k])));
        }
        op(0, n);
        readPos += n;
        refPos += n;
        break;
      }
      case 'q': {
        int n = 0;
        if (!decodeString(DS_QQ, qual + readPos - 1, static_cast<int>(len - readPos + 1), &n)) return false;
        reach(refPos + n);
        for (int k = 0; k < n; ++k) {
          char b;
          if (base(refPos + k, &b)) seq[readPos - 1 + k] = b;
        }
        if (doMd) cram_md_nm_match(md, seq + readPos - 1, n);
        op(0, n);
        readPos += n;
        refPos += n;
        break;
      }
      case 'N': {
        int32_t n = 0;
        if (!decodeInt(DS_RS, &n) || n < 0) return false;
        op(3, n);
        refPos += n;
        break;
      }
      case 'P': {
        int32_t n = 0;
        if (!decodeInt(DS_PD, &n) || n < 0) return false;
        op(6, n);
        break;
      }
      case 'H': {
        int32_t n = 0;
        if (!decodeInt(DS_HC, &n) || n < 0) return false;
        op(5, n);
        break;
      }
      case 'Q': {
        if (fpos > len || !decodeByte(DS_QS, qual + fpos - 1)) return false;
        break;
      }
      default:
        return false;
    }
  }
  if (r.len > 0 && readPos <= len) match(len - readPos + 1);
  if (doMd) cram_md_nm_finish(md);
  emit();
  r.ncigar = static_cast<int32_t>(s_->cigar.size()) - r.cigar;
  if (r.ncigar > 0xffff) return false;
  // The CIGAR must account for exactly the read's bases, when it has any.
  if (r.len > 0 && bam_cigar_query_len(s_->cigar.data() + r.cigar, r.ncigar) != len) return false;
  if (refPos > INT32_MAX) return false;
  r.aend = static_cast<int32_t>(refPos);
  if (!decodeInt(DS_MQ, &r.mqual)) return false;
  if ((r.cram_flags & kCramFlagPreserveQualities) && r.len > 0 && !decodeBytes(DS_QS, qual, r.len))
    return false;
  return true;
}

}  // namespace

cram_compression_header* cram_decode_compression_header(cram_fd* fd, cram_block* b) {
  if (b->content_type != COMPRESSION_HEADER || cram_uncompress_block(b) < 0) {
    fd->err |= kCramErrIo;
    return nullptr;
  }
  cram_compression_header* h = cram_new_compression_header();
  if (!h) {
    fd->err |= kCramErrMemory;
    return nullptr;
  }
  Reader r{b->data, b->data + b->uncomp_size};
  bool ok = true;
  if (cram_major(fd->version) == 1) {
    h->ref_seq_id = r.itf8();
    h->ref_seq_start = r.itf8();
    h->ref_seq_span = r.itf8();
    h->num_records = r.itf8();
    h->num_landmarks = r.itf8();
    ok = r.ok && h->num_landmarks >= 0 && h->num_landmarks <= r.end - r.cp;
    for (int32_t i = 0; ok && i < h->num_landmarks; ++i) h->landmark.push_back(r.itf8());
    ok = ok && r.ok;
  }
  ok = ok && parsePreservation(fd, h, r) && parseSeriesMap(fd, h, r) && parseTagMap(fd, h, r);
  if (!ok) {
    cram_free_compression_header(h);
    fd->err |= kCramErrIo;
    return nullptr;
  }
  return h;
}

int cram_decode_slice_only(cram_fd* fd, cram_container* c, cram_slice* s, sam_header_dict* header, int64_t* records) {
  SliceDecoder d(fd, c, s, header);
  const int r = d.run();
  *records = d.decoded();
  return r < 0 ? -1 : 0;
}

int cram_decode_slice_records(cram_fd* fd, cram_container* c, cram_slice* s, sam_header_dict* header) {
  SliceDecoder d(fd, c, s, header);
  const int r = d.run();
  fd->counters[0] += d.decoded();
  if (r < 0) {
    fd->err |= kCramErrIo;
    if (d.refMismatch().ref_id >= 0) fd->ref_mismatch = d.refMismatch();
    return -1;
  }
  fd->counters[4] += 1;
  return 0;
}

// ---------------------------------------------------------------------------
// Read-ahead

// Slices read beyond the one being consumed, in file order, each decoded by
// a piece of work as soon as it is read (when it lies in the range). The
// reading stays on the consumer's thread; so do every container and slice
// decision, which the consumer takes again with the range it then has.
//
// Ownership: the container being consumed is fd->ctr, as without
// read-ahead; containers read ahead of it belong to containers until the
// consumer reaches them. A queued slice belongs to its entry until consumed.
struct cram_read_ahead {
  std::function<void(std::function<void()>)> run;
  std::function<bool()> help;
  size_t depth;

  struct Entry {
    cram_container* c;
    cram_slice* s;
    bool decoding = false;  // handed to a piece of work
    bool done = false;      // its piece has ended
    bool shared = false;    // s came decoded from the file's other readers
    int64_t claim = -1;     // the shared slices' key its piece publishes s under
    int result = 0;
    int64_t records = 0;
  };
  std::deque<Entry*> queue;
  std::deque<cram_container*> containers;
  int32_t untilRef = -2;  // slices of it are decoded ahead as far as until
  int32_t until = INT32_MAX;
  cram_container* reading = nullptr;  // whose slices are being read
  cram_container* beyond = nullptr;   // read, past the range: its body is next in the stream
  bool stopped = false;               // past the range: reading waits for a new range
  bool ended = false;                 // end of the input, or a read failure

  std::mutex mutex;
  std::condition_variable cond;
  int running = 0;
};

namespace {

// Counts a slice decoded by a piece of work, when it was.
void countDecoded(cram_fd* fd, const cram_read_ahead::Entry* e) {
  if (!e->decoding || e->shared || e->result < 0) return;
  fd->counters[0] += e->records;
  fd->counters[4] += 1;
}

void freeEntry(cram_fd* fd, cram_read_ahead::Entry* e) {
  countDecoded(fd, e);
  cram_free_slice(e->s);
  delete e;
}

// Waits until no piece of work runs, helping meanwhile.
void quiesce(cram_read_ahead* a) {
  std::unique_lock<std::mutex> lock(a->mutex);
  cram_wait_helping(lock, a->cond, a->help, [a] { return a->running == 0; });
}

void waitDecoded(cram_read_ahead* a, cram_read_ahead::Entry* e) {
  std::unique_lock<std::mutex> lock(a->mutex);
  cram_wait_helping(lock, a->cond, a->help, [e] { return e->done; });
}

void startDecoding(cram_fd* fd, cram_read_ahead* a, cram_read_ahead::Entry* e) {
  e->decoding = true;
  {
    std::lock_guard<std::mutex> lock(a->mutex);
    ++a->running;
  }
  a->run([fd, a, e] {
    int64_t records = 0;
    int r;
    try {
      r = cram_decode_slice_only(fd, e->c, e->s, fd->header, &records);
    } catch (...) {
      r = -1;  // the consumer decodes it again on its own thread, where it raises
    }
    if (e->claim >= 0) {
      if (r == 0)
        fd->slice_cache->publish(e->claim, e->s);
      else
        fd->slice_cache->abandon(e->claim);
    }
    std::lock_guard<std::mutex> lock(a->mutex);
    e->result = r;
    e->records = records;
    e->done = true;
    --a->running;
    a->cond.notify_all();
  });
}

// The key under which fd shares slice s with the file's other readers, or
// -1: only multi-reference slices are read more than once (once for each
// of their contigs), unless the cache keeps every slice, and only where the
// file has readers sharing them.
int64_t sharedKey(const cram_fd* fd, const cram_slice* s) {
  if (!fd->slice_cache || !fd->slice_cache->keeps(s->hdr->ref_seq_id) || s->file_offset < 0) return -1;
  return CramSliceCache::key(fd, s->file_offset);
}

// Decodes c's slice, just read, on this thread, or takes it decoded from
// the file's other readers (the slice read is then let go): false when
// decoding failed (error bits set).
bool decodeSlice(cram_fd* fd, cram_container* c) {
  const int64_t key = sharedKey(fd, c->slice);
  if (key < 0) return cram_decode_slice_records(fd, c, c->slice, fd->header) == 0;
  CramSliceCache* cache = fd->slice_cache.get();
  for (;;) {
    cram_slice* shared = nullptr;
    const CramSliceCache::Found found = cache->find(key, &shared);
    if (found == CramSliceCache::Found::Ready) {
      cram_free_slice(c->slice);
      c->slice = shared;
      return true;
    }
    if (found == CramSliceCache::Found::Claimed) break;
    cache->wait(key, fd->ahead ? fd->ahead->help : std::function<bool()>());
  }
  // Whatever ends the decoding, the claim ends with it.
  struct Claim {
    CramSliceCache* cache;
    int64_t key;
    cram_slice* decoded = nullptr;
    ~Claim() {
      if (decoded)
        cache->publish(key, decoded);
      else
        cache->abandon(key);
    }
  } claim{cache, key};
  if (cram_decode_slice_records(fd, c, c->slice, fd->header) < 0) return false;
  claim.decoded = c->slice;
  return true;
}

// Where a container, slice or record stands against the file's range.
enum class RangeFit { Inside, Before, Beyond };

RangeFit fitRange(const cram_range& r, int32_t refId, int32_t start, int32_t end) {
  if (r.refid == -2 || refId == -2) return RangeFit::Inside;
  if (refId >= 0 && refId < r.refid) return RangeFit::Before;
  if (refId != r.refid || start > r.end) return RangeFit::Beyond;
  if (end < r.start) return RangeFit::Before;
  return RangeFit::Inside;
}

RangeFit fitContainer(const cram_range& r, const cram_container* c) {
  return fitRange(r, c->ref_seq_id, c->ref_seq_start, c->ref_seq_start + c->ref_seq_span - 1);
}

RangeFit fitSlice(const cram_range& r, const cram_slice* s) {
  const cram_slice_header* h = s->hdr;
  return fitRange(r, h->ref_seq_id, h->ref_seq_start, h->ref_seq_start + h->ref_seq_span - 1);
}

// Reads the compression header of a container whose header was just read;
// false (the container freed) on failure.
bool readCompressionHeader(cram_fd* fd, cram_container* c) {
  cram_block* b = cram_read_block(fd);
  if (!b) return false;
  c->comp_hdr_block = b;
  cram_free_compression_header(c->comp_hdr);
  c->comp_hdr = cram_decode_compression_header(fd, b);
  return c->comp_hdr != nullptr;
}

// Has e's slice decoded by a piece of work, or takes it decoded from the
// file's other readers. One that another reader decodes now is left to the
// consumer, which waits for it.
void decodeAhead(cram_fd* fd, cram_read_ahead* a, cram_read_ahead::Entry* e) {
  const int64_t key = sharedKey(fd, e->s);
  if (key < 0) {
    startDecoding(fd, a, e);
    return;
  }
  cram_slice* shared = nullptr;
  switch (fd->slice_cache->find(key, &shared)) {
    case CramSliceCache::Found::Ready:
      cram_free_slice(e->s);
      e->s = shared;
      e->shared = e->decoding = e->done = true;
      break;
    case CramSliceCache::Found::Claimed:
      e->claim = key;
      try {
        startDecoding(fd, a, e);
      } catch (...) {
        // Readers waiting for the slice decode it themselves.
        fd->slice_cache->abandon(key);
        throw;
      }
      break;
    case CramSliceCache::Found::Busy:
      break;
  }
}

// Whether slice s, read ahead within the range, is decoded ahead now: not
// past what the reader's next regions may soon reach.
bool withinReach(const cram_read_ahead* a, const cram_slice* s) {
  return s->hdr->ref_seq_id != a->untilRef || s->hdr->ref_seq_start <= a->until;
}

// Reads ahead until depth slices wait or the reading must stop.
void fillAhead(cram_fd* fd, cram_read_ahead* a) {
  if (!a->reading && a->containers.empty() && fd->ctr && fd->ctr->curr_slice < fd->ctr->max_slice)
    a->reading = fd->ctr;
  while (a->queue.size() < a->depth && !a->ended) {
    if (a->beyond) {
      // A container that lay past the range: the range may have moved on.
      cram_container* c = a->beyond;
      const RangeFit fit = fitContainer(fd->range, c);
      if (fit == RangeFit::Beyond) return;
      a->beyond = nullptr;
      a->stopped = false;
      if (fit == RangeFit::Before) {
        const int64_t skip = fd->ctr_left;
        cram_free_container(c);
        if (skip > 0 && cram_seek(fd, skip, SEEK_CUR) < 0) a->ended = true;
        continue;
      }
      if (!readCompressionHeader(fd, c)) {
        cram_free_container(c);
        a->ended = true;
        return;
      }
      a->containers.push_back(c);
      a->reading = c;
    }
    if (a->stopped) return;
    cram_container* rc = a->reading;
    if (!rc || rc->curr_slice >= rc->max_slice) {
      cram_container* c = cram_read_container(fd);
      if (!c) {
        a->ended = true;
        return;
      }
      const RangeFit fit = fitContainer(fd->range, c);
      if (c->num_records == 0 || c->length == 0 || fit == RangeFit::Before) {
        // Nothing to decode here: skip the blocks.
        const int64_t skip = fd->ctr_left;
        cram_free_container(c);
        if (skip > 0 && cram_seek(fd, skip, SEEK_CUR) < 0) {
          a->ended = true;
          return;
        }
        continue;
      }
      if (fit == RangeFit::Beyond) {
        a->beyond = c;
        a->stopped = true;
        return;
      }
      if (!readCompressionHeader(fd, c)) {
        cram_free_container(c);
        a->ended = true;
        return;
      }
      a->containers.push_back(c);
      a->reading = rc = c;
    }
    cram_slice* s = cram_read_slice(fd);
    if (!s) {
      a->ended = true;
      return;
    }
    ++rc->curr_slice;
    auto* e = new cram_read_ahead::Entry{rc, s};
    a->queue.push_back(e);
    // Judged first: s may be let go for the same slice decoded by another
    // reader.
    const RangeFit fit = fitSlice(fd->range, s);
    if (fit == RangeFit::Inside && withinReach(a, s)) decodeAhead(fd, a, e);
    if (fit == RangeFit::Beyond) a->stopped = true;
  }
}

// The next slice through the read-ahead into fd->ctr; false at the end of
// what can be read (the reason in fd: range_ended, ooc and error bits).
bool nextSliceAhead(cram_fd* fd, cram_read_ahead* a) {
  fillAhead(fd, a);
  if (a->queue.empty()) {
    if (a->stopped)
      fd->range_ended = 1;
    else
      fd->ooc = 1;
    return false;
  }
  cram_read_ahead::Entry* e = a->queue.front();
  a->queue.pop_front();
  if (e->c != fd->ctr) {
    cram_free_container(fd->ctr);
    fd->ctr = e->c;
    if (!a->containers.empty() && a->containers.front() == e->c) a->containers.pop_front();
  }
  cram_container* c = fd->ctr;
  if (e->decoding) waitDecoded(a, e);
  c->slice = e->s;
  c->curr_rec = c->max_rec = 0;
  const bool decoded = e->decoding && e->result == 0;
  countDecoded(fd, e);
  delete e;
  const RangeFit fit = fitSlice(fd->range, c->slice);
  if (fit != RangeFit::Inside) {
    // Its records are passed over undecoded (or as if undecoded).
    fd->counters[1] += c->slice->hdr->num_records;
    if (fit == RangeFit::Beyond) fd->range_ended = 1;
    return fit != RangeFit::Beyond;
  }
  // Decoded here: a slice that lay outside the range when it was read, one
  // whose decoding failed (again, for the message), or one another reader
  // was decoding.
  if (!decoded && !decodeSlice(fd, c)) {
    fprintf(stderr, "Failure to decode slice\n");
    fd->ooc = 1;
    return false;
  }
  cram_start_slice_records(fd, c);
  return true;
}

}  // namespace

void cram_set_read_ahead(cram_fd* fd, std::function<void(std::function<void()>)> run, std::function<bool()> help,
                         int depth) {
  cram_read_ahead_free(fd);
  if (!run || depth <= 0) return;
  fd->ahead = new cram_read_ahead();
  fd->ahead->run = std::move(run);
  fd->ahead->help = std::move(help);
  fd->ahead->depth = static_cast<size_t>(depth);
}

void cram_read_ahead_clear(cram_fd* fd) {
  cram_read_ahead* a = fd->ahead;
  if (!a) return;
  quiesce(a);
  for (cram_read_ahead::Entry* e : a->queue) freeEntry(fd, e);
  a->queue.clear();
  for (cram_container* c : a->containers) cram_free_container(c);
  a->containers.clear();
  cram_free_container(a->beyond);
  a->beyond = nullptr;
  a->reading = nullptr;
  a->stopped = a->ended = false;
}

void cram_read_ahead_until(cram_fd* fd, int32_t refid, int32_t until) {
  cram_read_ahead* a = fd->ahead;
  if (!a) return;
  a->untilRef = refid;
  a->until = until;
  // Slices read and left for later that the bound now reaches.
  for (cram_read_ahead::Entry* e : a->queue)
    if (!e->decoding && fitSlice(fd->range, e->s) == RangeFit::Inside && withinReach(a, e->s)) decodeAhead(fd, a, e);
}

void cram_read_ahead_range_changed(cram_fd* fd) {
  cram_read_ahead* a = fd->ahead;
  // A slice past the old range waits in the queue: reading may go on past
  // it (a container past the range is judged again when reading resumes).
  if (a && !a->beyond) a->stopped = false;
}

void cram_read_ahead_free(cram_fd* fd) {
  if (!fd->ahead) return;
  cram_read_ahead_clear(fd);
  delete fd->ahead;
  fd->ahead = nullptr;
}

cram_record* cram_next_record(cram_fd* fd, cram_slice** sliceOut) {
  const cram_range& range = fd->range;
  for (;;) {
    if (fd->range_ended) return nullptr;
    cram_container* c = fd->ctr;
    while (c && c->slice && c->curr_rec < c->max_rec) {
      cram_record* r = &c->slice->crecs[static_cast<size_t>(c->curr_rec++)];
      const RangeFit fit = fitRange(range, r->ref_id, r->apos, r->aend);
      if (fit == RangeFit::Inside) {
        *sliceOut = c->slice;
        return r;
      }
      if (fit == RangeFit::Beyond) {
        fd->range_ended = 1;
        return nullptr;
      }
      fd->counters[1] += 1;
    }
    if (c && c->slice) {
      cram_free_slice(c->slice);
      c->slice = nullptr;
    }
    if (fd->ahead) {
      if (fd->ooc) return nullptr;
      if (!nextSliceAhead(fd, fd->ahead)) return nullptr;
      continue;
    }
    if (c && c->curr_slice >= c->max_slice) {
      cram_free_container(c);
      fd->ctr = c = nullptr;
    }
    if (fd->ooc) return nullptr;
    if (!c) {
      c = cram_read_container(fd);
      if (!c) {
        fd->ooc = 1;
        return nullptr;
      }
      const RangeFit fit = fitContainer(range, c);
      if (c->num_records == 0 || c->length == 0 || fit != RangeFit::Inside) {
        // Nothing to decode here: skip the blocks.
        const int64_t skip = fd->ctr_left;
        cram_free_container(c);
        if (fit == RangeFit::Beyond) {
          fd->range_ended = 1;
          return nullptr;
        }
        if (skip > 0 && cram_seek(fd, skip, SEEK_CUR) < 0) return nullptr;
        continue;
      }
      if (!readCompressionHeader(fd, c)) {
        cram_free_container(c);
        return nullptr;
      }
      fd->ctr = c;
    }
    cram_slice* s = cram_read_slice(fd);
    if (!s) return nullptr;
    ++c->curr_slice;
    c->slice = s;
    c->curr_rec = c->max_rec = 0;
    const RangeFit fit = fitSlice(range, s);
    if (fit != RangeFit::Inside) {
      // Its records are passed over undecoded.
      fd->counters[1] += s->hdr->num_records;
      if (fit == RangeFit::Beyond) {
        fd->range_ended = 1;
        return nullptr;
      }
      continue;
    }
    if (!decodeSlice(fd, c)) {
      fprintf(stderr, "Failure to decode slice\n");
      return nullptr;
    }
    cram_start_slice_records(fd, c);
  }
}

void cram_start_slice_records(cram_fd* fd, cram_container* c) {
  const cram_slice* s = c->slice;
  const int32_t ref = fd->range.refid;
  c->curr_rec = 0;
  c->max_rec = s->hdr->num_records;
  if (ref < 0 || s->run_starts.empty()) return;
  // Every run before the first whose largest reference id reaches the
  // range's holds records of references before it only.
  const auto at = std::lower_bound(s->run_starts.begin(), s->run_starts.end(), ref,
                                   [](const cram_run_start& run, int32_t r) { return run.max_ref < r; });
  c->curr_rec = at == s->run_starts.end() ? static_cast<int32_t>(s->crecs.size()) : at->record;
  fd->counters[1] += c->curr_rec;
}

int cram_record_to_bam(cram_fd* fd, cram_slice* s, cram_record* r, bam1_t* b) {
  const int32_t index = static_cast<int32_t>(r - s->crecs.data());
  std::string generated;
  const char* name;
  int nameLen;
  if (r->name_len > 0) {
    name = reinterpret_cast<const char*>(s->name_blk->data + r->name);
    nameLen = r->name_len;
  } else {
    const int32_t which = r->mate_line >= 0 && r->mate_line < index ? r->mate_line : index;
    generated = fd->prefix + ":" + std::to_string(s->hdr->record_counter + which + 1);
    name = generated.c_str();
    nameLen = static_cast<int>(generated.size());
  }
  const int32_t nrg = sam_header_dict_rg_count(fd->header);
  if (r->rg < -1 || r->rg >= nrg) {
    fd->err |= kCramErrIo;
    return -1;
  }
  const sam_header_dict_rg* rg = r->rg >= 0 ? sam_header_dict_rg_at(fd->header, r->rg) : nullptr;
  const size_t rgBytes = rg && rg->name ? 3 + strlen(rg->name) + 1 : 0;
  // A read stored without its bases shows none, whatever its length.
  const bool noSeq = (r->cram_flags & kCramFlagNoSeq) != 0;
  cram_bam_parts p{name,
                   nameLen,
                   r->flags,
                   r->ref_id,
                   r->apos,
                   r->aend,
                   r->mqual,
                   r->ncigar,
                   s->cigar.data() + r->cigar,
                   r->mate_ref_id,
                   r->mate_pos,
                   r->tlen,
                   noSeq ? 0 : r->len,
                   reinterpret_cast<const char*>(s->seqs_blk->data + r->seq),
                   reinterpret_cast<const char*>(s->qual_blk->data + r->qual)};
  if (cram_build_bam_record(b, p, static_cast<size_t>(r->aux_size) + rgBytes) < 0) {
    fd->err |= kCramErrMemory;
    return -1;
  }
  uint8_t* aux = bam_get_aux(b);
  if (r->aux_size > 0) memcpy(aux, s->aux_blk->data + r->aux, static_cast<size_t>(r->aux_size));
  if (rgBytes) {
    uint8_t* cp = aux + r->aux_size;
    cp[0] = 'R';
    cp[1] = 'G';
    cp[2] = 'Z';
    memcpy(cp + 3, rg->name, strlen(rg->name) + 1);
  }
  return static_cast<int>(b->l_aux);
}

int cram_next_bam_record(cram_fd* fd, bam1_t* b) {
  cram_slice* s = nullptr;
  cram_record* r = cram_next_record(fd, &s);
  if (!r) return -1;
  return cram_record_to_bam(fd, s, r, b);
}
