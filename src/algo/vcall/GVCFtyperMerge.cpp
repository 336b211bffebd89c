// mergeGenotypes: one input record's sample columns carried over to the
// merged alleles of a joint-genotyping site.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/vcall/GVCFtyperEngine.h"

namespace {

// The FORMAT keys read by position; every other key is carried through.
enum Key { kKeyPL, kKeyAD, kKeyMinDP, kKeyDP, kKeyGT, kKeySAC, kKeyGQ, kKeyOther };

// Matches the whole key, length included, so a key that merely begins like "DP" falls through to
// kKeyOther.
Key keyOf(const char* key, size_t n) {
  // Keep these names in the order of Key: the index of the match is cast straight to the enum.
  static const char* const kNames[] = {"PL", "AD", "MIN_DP", "DP", "GT", "SAC", "GQ"};
  for (int k = 0; k < 7; ++k)
    if (std::strlen(kNames[k]) == n && std::strncmp(key, kNames[k], n) == 0) return static_cast<Key>(k);
  return kKeyOther;
}

// "." or nothing: a missing value.
bool isDot(const char* v, size_t n) { return n == 0 || (n == 1 && v[0] == '.'); }

// Comma-separated integers ("." reads 0); false when a piece is no number.
bool readInts(const char* v, size_t n, std::vector<int32_t>& out) {
  out.clear();
  const char* end = v + n;
  // The test is <= so that a trailing comma still yields its last, empty piece: "3," reads as 3,
  // 0, and empty text as a single 0. The count is therefore the commas plus one, which the callers
  // check against the alleles.
  while (v <= end) {
    const char* comma = static_cast<const char*>(std::memchr(v, ',', size_t(end - v)));
    const char* stop = comma ? comma : end;
    if (stop == v || isDot(v, size_t(stop - v))) {
      out.push_back(0);
    } else {
      char* after = nullptr;
      const long x = std::strtol(v, &after, 10);
      // strtol is not told where the piece ends, so the number counts only if it stopped exactly
      // at the comma or the end of the text.
      if (after != stop) return false;
      out.push_back(static_cast<int32_t>(x));
    }
    if (!comma) break;
    v = comma + 1;
  }
  return true;
}

// The number of genotypes of a alleles at ploidy p: C(p + a - 1, p).
uint64_t genotypeCount(int alleles, int ploidy) {
  uint64_t c = 1;
  // Each division is exact, because after step i the value is itself a binomial coefficient. For 3
  // alleles at ploidy 2: 1*3/1 = 3, then 3*4/2 = 6.
  for (int i = 1; i <= ploidy; ++i) c = c * uint64_t(alleles - 1 + i) / uint64_t(i);
  return c;
}

}  // namespace

// Works in two stages: the allele map is built once from the event's tags, then each mapped sample
// column is read twice, since GT must be known before PL, and PL may still change the map that AD
// and SAC are copied through.
void mergeGenotypes(const GvcfEvent& event, const std::vector<int32_t>& sampleMap, std::vector<int32_t>& alleleMap,
                    std::vector<int32_t>& scratch, std::vector<GenotypeLikelihoods>& likelihoods,
                    std::vector<GenotypeAttr>& attrs, const std::string& path) {
  const VCFCache::Event& record = *event.record;
  const size_t K = alleleMap.size();
  const int n = static_cast<int>(event.alts.size());

  // FORMAT keys by position.
  std::vector<std::pair<Key, std::string>> keys;
  for (const char* f = record.format();;) {
    const size_t len = std::strcspn(f, ":");
    keys.emplace_back(keyOf(f, len), std::string(f, len));
    if (f[len] != ':') break;
    f += len + 1;
  }

  // Merged allele -> the record's allele standing for it: the record's own
  // copy, else its <NON_REF>, else its REF.
  int32_t nonRef = 0;
  for (int i = 0; i < n; ++i)
    if (event.tag(size_t(i)) == 0 && event.alts[size_t(i)].length > 0) {
      // Record alleles are numbered with REF as 0, so ALT i is i + 1. Without a <NON_REF> the
      // value stays 0 and REF stands in.
      nonRef = i + 1;
      break;
    }
  std::fill(alleleMap.begin(), alleleMap.end(), nonRef);
  alleleMap[0] = 0;
  std::vector<int32_t> spanning;
  for (int i = 0; i < n; ++i) {
    const int32_t tag = event.tag(size_t(i));
    if (tag > 0 && size_t(tag) < K) {
      alleleMap[size_t(tag)] = i + 1;
    } else if (tag == -1 && event.alts[size_t(i)].length > 0) {
      // ALTs not written here stand for the last merged allele. The first is the default; with
      // several, each sample's PL picks one below.
      if (spanning.empty()) alleleMap[K - 1] = i + 1;
      spanning.push_back(i + 1);
    }
  }

  std::vector<int32_t> ad;
  GenotypeIndex merged(K - 1, 0), input(size_t(n), 0);
  const char* column = record.samples();
  for (size_t j = 0; j < sampleMap.size() && *column; ++j) {
    const char* columnEnd = column + std::strcspn(column, "\t");
    const int32_t o = sampleMap[j];
    if (o >= 0) {
      GenotypeLikelihoods& L = likelihoods[size_t(o)];
      GenotypeAttr& A = attrs[size_t(o)];
      // Ploidy 0 means no GT has been seen, and PL is then skipped because its genotype count
      // cannot be worked out.
      L.ploidy = 0;
      // The values by position, as (text, length).
      std::vector<std::pair<const char*, size_t>> values;
      // A column may hold fewer values than FORMAT has keys, so the loops below stop at the
      // shorter of the two.
      for (const char* v = column; v <= columnEnd;) {
        const char* colon = static_cast<const char*>(std::memchr(v, ':', size_t(columnEnd - v)));
        const char* stop = colon ? colon : columnEnd;
        values.emplace_back(v, size_t(stop - v));
        if (!colon) break;
        v = colon + 1;
      }
      bool bad = false;
      const char* what = "";
      // First reading: GT, then PL over that ploidy, DP.
      for (size_t k = 0; k < keys.size() && k < values.size(); ++k)
        if (keys[k].first == kKeyGT) {
          // Ploidy is the number of separators plus one: "0/1" gives 2, "0" or "." gives 1.
          int32_t pieces = 1;
          for (size_t c = 0; c < values[k].second; ++c)
            if (values[k].first[c] == '/' || values[k].first[c] == '|') ++pieces;
          L.ploidy = pieces;
        }
      for (size_t k = 0; k < keys.size() && k < values.size() && !bad; ++k) {
        const char* v = values[k].first;
        const size_t len = values[k].second;
        if (keys[k].first == kKeyPL) {
          if (isDot(v, len)) continue;
          if (!readInts(v, len, scratch)) {
            bad = true;
            what = "PL";
            break;
          }
          const int P = L.ploidy;
          if (scratch.empty() || P <= 0) continue;
          // A record with 2 ALTs needs 6 PL values for a diploid sample. This check also keeps
          // every index into scratch below in range.
          if (genotypeCount(n + 1, P) != scratch.size()) {
            bad = true;
            what = "PL";
            break;
          }
          if (spanning.size() > 1) {
            // The spanning allele with the best homozygous genotype.
            int32_t best = spanning[0];
            // The homozygous genotype of allele a comes last among those using alleles 0 to a. For
            // a = 2 at ploidy 2 that is index 6 - 1 = 5, after 00, 01, 11, 02 and 12. On a tie the
            // earlier allele stays.
            int32_t bestPL = scratch[genotypeCount(best + 1, P) - 1];
            for (int32_t a : spanning) {
              const int32_t pl = scratch[genotypeCount(a + 1, P) - 1];
              if (pl < bestPL) {
                bestPL = pl;
                best = a;
              }
            }
            alleleMap[K - 1] = best;
          }
          L.gl.clear();
          if (P == 2) {
            for (size_t hi = 0; hi < K; ++hi)
              for (size_t lo = 0; lo <= hi; ++lo) {
                // The map need not keep allele order, so the pair is sorted before indexing.
                // Merged 1/2 mapped to record alleles 2 and 1 reads 1 + 2*3/2 = 4, the PL of 1/2.
                const int32_t x = alleleMap[hi], y = alleleMap[lo];
                const int32_t mn = std::min(x, y), mx = std::max(x, y);
                // PL is -10 log10 of the likelihood, so 30 becomes -3.0.
                L.gl.push_back(-0.1 * scratch[size_t(mn + mx * (mx + 1) / 2)]);
              }
          } else {
            for (merged.reset(P); merged.index != -1; merged.next()) {
              for (int a = 0; a <= n; ++a) input.counts[size_t(a)] = 0;
              // Several merged alleles may share one record allele, so their counts add up and
              // must start from zero. At ploidy 3, merged 0/1/2 with 1 and 2 both mapped to record
              // allele 1 reads the PL of 0/1/1.
              for (size_t m = 0; m < K; ++m) input.counts[size_t(alleleMap[m])] += merged.counts[m];
              for (int a = 0; a <= n; ++a) input.set(size_t(a), input.counts[size_t(a)]);
              input.recalc();
              L.gl.push_back(-0.1 * scratch[size_t(input.index)]);
            }
          }
        } else if (keys[k].first == kKeyDP) {
          A.dp = isDot(v, len) ? 0 : static_cast<int32_t>(std::strtol(std::string(v, len).c_str(), nullptr, 10));
        }
      }
      // Second reading: AD, SAC, MIN_DP and the carried keys.
      for (size_t k = 0; k < keys.size() && k < values.size() && !bad; ++k) {
        const char* v = values[k].first;
        const size_t len = values[k].second;
        switch (keys[k].first) {
          case kKeyAD:
          case kKeySAC: {
            // SAC holds two numbers per allele, AD one. Record allele 2 thus has its SAC at
            // positions 4 and 5.
            const size_t per = keys[k].first == kKeyAD ? 1 : 2;
            if (isDot(v, len)) {
              // A missing value becomes zeros for every allele, so the output still has its full
              // length.
              ad.assign(per * size_t(n + 1), 0);
            } else if (!readInts(v, len, ad) || ad.size() != per * size_t(n + 1)) {
              bad = true;
              what = keys[k].first == kKeyAD ? "AD" : "SAC";
              break;
            }
            std::vector<int32_t>& out = keys[k].first == kKeyAD ? A.ad : A.sac;
            out.clear();
            // Merged alleles that share a record allele each get its full count, so the sum over
            // the output can exceed the record's own total.
            for (size_t m = 0; m < K; ++m)
              for (size_t c = 0; c < per; ++c) out.push_back(ad[per * size_t(alleleMap[m]) + c]);
            break;
          }
          case kKeyMinDP:
            if (isDot(v, len)) break;
            // Read after DP, so a present MIN_DP replaces it whatever their order in FORMAT; "."
            // leaves DP as it was.
            A.dp = static_cast<int32_t>(std::strtol(std::string(v, len).c_str(), nullptr, 10));
            A.extra.emplace_back(keys[k].second, std::string(v, len));
            break;
          case kKeyOther:
            if (!isDot(v, len)) A.extra.emplace_back(keys[k].second, std::string(v, len));
            break;
          // PL, DP and GT were handled in the first reading; GQ is not carried over.
          default:
            break;
        }
      }
      if (bad) {
        fprintf(stderr, "Warning: GVCFtyper: %s of sample %zu in %s at %s:%u does not fit the record's alleles; "
                "the sample's values are dropped\n", what, j + 1, path.c_str(), record.contig(), record.start + 1);
        // Values stored before the misfit was found go too, so no half-filled sample remains. The
        // ploidy from GT is kept.
        L.gl.clear();
        A.clear();
      }
    }
    if (*columnEnd != '\t') break;
    column = columnEnd + 1;
  }
}

// Walks the operations with q and r as the query and reference positions reached. Clipping 10M2D5M
// to [4, 12) gives 6M2D2M and returns 4.
int clipCigarToQuery(CigarArray& cigar, int64_t a, int64_t b) {
  if (cigar.empty() || b <= 0) {
    cigar.clear();
    return 0;
  }
  int64_t q = 0, r = 0;
  CigarArray out;
  for (uint32_t op : cigar) {
    // An operation packs its kind in the low four bits and its length above them.
    const uint32_t kind = op & 0xf;
    const int64_t length = op >> 4;
    const bool query = kind == 0 || kind == 1 || kind == 4 || kind == 7 || kind == 8;
    const bool reference = kind == 0 || kind == 2 || kind == 3 || kind == 7 || kind == 8;
    const int64_t e = query ? q + length : q;
    // An operation that uses no query bases has e equal to q, so a deletion right at a fails this
    // test and only advances r: 4M2D4M cut at 4 returns 6.
    if (e > a) {
      if (reference && a >= q) r += a - q;
      const int64_t kept = query ? std::min(e, b) - std::max(q, a) : length;
      if (!out.empty() && (out.back() & 0xf) == kind)
        out.back() += static_cast<uint32_t>(kept) << 4;
      else
        out.push_back(static_cast<uint32_t>(kept) << 4 | kind);
    } else if (reference) {
      r += length;
    }
    q = e;
    // Stopping here also drops a deletion that lies exactly at b.
    if (q >= b) break;
  }
  cigar = std::move(out);
  return static_cast<int>(r);
}

bool mergeBndHap(Allele& a, Allele& b, std::string& sa, std::string& sb, int minOverlap) {
  const int n = a.length;
  // The caller passes the shorter allele as a; on any false return nothing has been changed.
  if (n < 2 || n > b.length) return false;
  const bool aLast = a.bases[n - 1] == '.', bLast = b.bases[b.length - 1] == '.';
  const bool aFirst = a.bases[0] == '.', bFirst = b.bases[0] == '.';
  // The aligned bases are what precedes the bar, or the whole string when there is none.
  const std::string A = sa.substr(0, sa.find('|')), B = sb.substr(0, sb.find('|'));
  size_t c = 0;
  if (aLast && bLast) {
    // a's bases begin b's; the aligned parts end alike.
    if (std::memcmp(a.bases, b.bases, size_t(n - 1)) != 0) return false;
    while (c < A.size() && c < B.size() && A[A.size() - 1 - c] == B[B.size() - 1 - c]) ++c;
  } else if (aFirst && bFirst) {
    // a's bases end b's; the aligned parts begin alike.
    if (std::memcmp(a.bases + 1, b.bases + b.length - (n - 1), size_t(n - 1)) != 0) return false;
    while (c < A.size() && c < B.size() && A[c] == B[c]) ++c;
  } else {
    return false;
  }
  if (c < size_t(std::max(minOverlap, 0))) return false;
  // When all of b's aligned bases are shared, its string and CIGAR already fit and stay untouched.
  if (c < B.size()) {
    const size_t bar = sb.find('|');
    CigarArray cigar = bar == std::string::npos ? CigarArray() : parseCigarString(sb.substr(bar + 1));
    std::string shared;
    if (aLast) {
      const int64_t o = int64_t(B.size() - c);
      // The CIGAR is taken to span the aligned bases and then b.length - 2 bases of the allele.
      // With 10 aligned bases, 7 shared and b.length 6, this keeps [3, 14).
      clipCigarToQuery(cigar, o, int64_t(B.size()) + b.length - 2);
      shared = B.substr(size_t(o));
    } else {
      // Here the unshared bases lie at the far end, so the cut starts at 0: the same numbers keep
      // [0, 11).
      clipCigarToQuery(cigar, 0, int64_t(c) + b.length - 2);
      shared = B.substr(0, c);
    }
    sb = shared + "|" + cigarToString(cigar);
  }
  a = b;
  sa.clear();
  return true;
}
