#ifndef DRIVER_READDATA_CRAM_CRAMMDNM_H
#define DRIVER_READDATA_CRAM_CRAMMDNM_H

// The MD and NM tags of a mapped read as a reader rebuilds them from the
// read's alignment to the reference. The decoder gives them to reads that
// do not store them; the encoder stores a read's own MD or NM only where
// it differs from what this rebuilds, so both must agree to the byte.
//
// Matching stretches count towards the next MD number, except that an N
// of the reference counts as a mismatch even where the read has N too (as
// other CRAM readers rebuild it); a mismatch writes the reference base, a
// deletion "^" and the deleted reference bases; NM counts mismatches,
// inserted and deleted bases:
//
//   reference  A C G T A C N T A C - - G G
//   read       A C G T C C N T A - T T G G     9M1D2I2M
//   MD 4A1N2^C2, NM 5
//
// Callers pass reference bases upper-cased, as CramRef holds them. One
// object per thread; its text keeps its capacity when reset.

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>

struct cram_md_nm {
  std::string md;    // the text so far, without the running count
  int64_t run = 0;   // matching bases since the last mismatch or deletion
  int64_t nm = 0;
};

// Appends the running count and starts it again.
inline void cram_md_nm_put_count(cram_md_nm* m) {
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, m->run);
  m->md.append(digits, r.ptr);
  m->run = 0;
}

inline void cram_md_nm_reset(cram_md_nm* m) {
  m->md.clear();
  m->run = 0;
  m->nm = 0;
}

inline void cram_md_nm_mismatch(cram_md_nm* m, char refBase) {
  cram_md_nm_put_count(m);
  m->md += refBase;
  ++m->nm;
}

// n bases where read and reference agree, none of them an N of the
// reference.
inline void cram_md_nm_match_count(cram_md_nm* m, int64_t n) { m->run += n; }

// n bases where read and reference agree; ref holds them.
inline void cram_md_nm_match(cram_md_nm* m, const char* ref, int64_t n) {
  if (n <= 0) return;
  const char* end = ref + n;
  for (;;) {
    const void* hit = memchr(ref, 'N', static_cast<size_t>(end - ref));
    if (!hit) break;
    const char* at = static_cast<const char*>(hit);
    m->run += at - ref;
    cram_md_nm_mismatch(m, 'N');
    ref = at + 1;
  }
  m->run += end - ref;
}

// One base compared with the reference base at its position.
inline void cram_md_nm_base(cram_md_nm* m, char refBase, char readBase) {
  if (refBase == readBase && refBase != 'N')
    ++m->run;
  else
    cram_md_nm_mismatch(m, refBase);
}

// n deleted reference bases; refAt(k) gives the k-th.
template <class RefAt>
void cram_md_nm_deletion(cram_md_nm* m, int64_t n, RefAt refAt) {
  cram_md_nm_put_count(m);
  m->md += '^';
  for (int64_t k = 0; k < n; ++k) m->md += refAt(k);
  m->nm += n;
}

inline void cram_md_nm_insertion(cram_md_nm* m, int64_t n) { m->nm += n; }

// Ends the text with the running count; md then holds the whole MD value.
inline void cram_md_nm_finish(cram_md_nm* m) { cram_md_nm_put_count(m); }

#endif
