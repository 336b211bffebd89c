/*
 * Gives the CRAM codec plain functions over CramRef and supplies the M5 tags of a header's @SQ
 * lines. cram_fill_sq_m5 checks every name and length first, then splits the entries with
 * cram_sq_m5_groups and runs digestJob for each non-empty range, normally on a thread with its own
 * clone. Workers share the job and failure vectors without a lock because each writes only its own
 * group's slots. The header is changed on the calling thread alone, after the joins.
 */
#include "readdata/cram/CramRefProvision.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "base/ErrorFormat.h"
#include "readdata/cram/CramRef.h"
#include "readdata/cram/SamHeaderDict.h"

namespace {

constexpr int kDigestGroups = 16;
constexpr int64_t kDigestChunk = 4194304;

CramRef* need(CramRef* ref) {
  if (!ref) throw std::runtime_error(errorText("CramRef: missing reference"));
  return ref;
}

// One @SQ entry's digest job.
struct DigestJob {
  const char* name;
  int64_t length;
  std::string m5;
  int state = 0;  // 0 not computed, 1 computed, -1 failed
};

struct EvpFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The digest of the job's sequence, read through ref in chunks, each given
// back before the next is fetched.
void digestJob(CramRef* ref, DigestJob& job) {
  std::unique_ptr<EVP_MD_CTX, EvpFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
    job.state = -1;
    return;
  }
  // Positions are 1-based and inclusive: a length of 5000000 is read as 1..4194304, then
  // 4194305..5000000. A length of 0 reads nothing and yields the MD5 of empty input. The length
  // must not exceed the contig's, since the byte count hashed comes from it and not from what
  // get() delivered.
  for (int64_t pos = 1; pos <= job.length; pos += kDigestChunk) {
    int64_t last = std::min(job.length, pos + kDigestChunk - 1);
    const char* bases = cram_ref_get_bases(ref, job.name, static_cast<int32_t>(pos), static_cast<int32_t>(last));
    if (!bases) {
      job.state = -1;
      return;
    }
    int ok = EVP_DigestUpdate(ctx.get(), bases, static_cast<size_t>(last - pos + 1));
    // Given back before ok is tested, so that a failed update leaves no segment held.
    cram_ref_release_bases(ref, bases);
    if (ok != 1) {
      job.state = -1;
      return;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &n) != 1 || n != 16) {
    job.state = -1;
    return;
  }
  job.m5 = cram_md5_hex(digest);
  job.state = 1;
}

}  // namespace

CramM5Mismatch::CramM5Mismatch(const std::string& contig, const std::string& headerM5, const std::string& referenceM5)
    : InputError(formatError("CramRef: @SQ %s has M5 %s but its reference sequence has M5 %s\n",
                             printableText(contig).c_str(), printableText(headerM5).c_str(), referenceM5.c_str())),
      contig(contig),
      headerM5(headerM5),
      referenceM5(referenceM5) {}

const char* cram_ref_get_bases(CramRef* ref, const char* contig, int32_t first, int32_t last) {
  // 1-based inclusive becomes 0-based half-open: 1001..1200 is asked for as [1000, 1200).
  return need(ref)->get(contig, first - 1, last);
}

void cram_ref_release_bases(CramRef* ref, const char* bases) { need(ref)->releaseBases(bases); }

int32_t cram_ref_contig_id(CramRef* ref, const char* contig) { return need(ref)->contigId(contig); }

CramRef* cram_ref_clone(CramRef* ref) { return ref ? ref->clone().release() : nullptr; }

void cram_ref_free(CramRef* clone) { delete clone; }

// The mutex is made once, on first use, and never deleted, so it stays usable while static objects
// are destroyed at exit; giving it back therefore does nothing.
std::mutex* cram_shared_lock_get() {
  static std::mutex* lock = new std::mutex;
  return lock;
}

void cram_shared_lock_put(std::mutex*) {}

void cram_lock(std::mutex* lock) { lock->lock(); }

void cram_unlock(std::mutex* lock) { lock->unlock(); }

// A failed read or digest gives an empty string, but an unknown contig or a null ref still throws.
std::string cram_ref_m5(CramRef* ref, const char* contig, int64_t length) {
  DigestJob job{contig, length, {}};
  digestJob(ref, job);
  return job.state == 1 ? job.m5 : std::string();
}

std::string cram_md5_hex(const unsigned char digest[16]) {
  static const char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

std::vector<std::pair<int32_t, int32_t>> cram_sq_m5_groups(const std::vector<int64_t>& lengths) {
  int64_t total = 0;
  for (int64_t l : lengths) total += l;
  // At least 1, so that entries of length 0 cannot close a group. With 40 entries of length 10 the
  // threshold is 400 / 16 = 25: 13 groups take three entries each, {39, 40} takes the last, and
  // two empty {40, 40} make up the 16.
  const int64_t threshold = std::max<int64_t>(1, total / kDigestGroups);
  std::vector<std::pair<int32_t, int32_t>> groups;
  int32_t begin = 0;
  int64_t sum = 0;
  const int32_t n = static_cast<int32_t>(lengths.size());
  for (int32_t i = 0; i < n && static_cast<int>(groups.size()) < kDigestGroups; ++i) {
    sum += lengths[static_cast<size_t>(i)];
    if (sum >= threshold) {
      groups.push_back({begin, i + 1});
      begin = i + 1;
      sum = 0;
    }
  }
  if (static_cast<int>(groups.size()) < kDigestGroups) groups.push_back({begin, n});
  while (static_cast<int>(groups.size()) < kDigestGroups) groups.push_back({n, n});
  return groups;
}

int cram_fill_sq_m5(cram_fd* fd, sam_header_dict* header) {
  CramRef* ref = need(fd->refs);
  const int32_t n = sam_header_dict_ref_count(header);
  std::vector<DigestJob> jobs(static_cast<size_t>(n));
  std::vector<int64_t> lengths(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    const sam_header_dict_ref* r = sam_header_dict_ref_at(header, i);
    if (!r->name) {
      fprintf(stderr, "CRAM header has an @SQ line without SN\n");
      return -1;
    }
    // Checked before any digest: the contig exists and has the length the
    // header claims, so that records are never labelled with the digest of
    // a sequence they were not encoded against.
    int64_t len = ref->contigLength(r->name);
    if (len < 0) throw std::runtime_error(formatError("CramRef: Unknow reference %s\n", r->name));
    if (len != r->len)
      throw std::runtime_error(formatError("CramRef: @SQ %s has LN %d but the reference has %ld bases for it\n",
                                           r->name, r->len, static_cast<long>(len)));
    jobs[static_cast<size_t>(i)].name = r->name;
    jobs[static_cast<size_t>(i)].length = r->len;
    lengths[static_cast<size_t>(i)] = r->len;
  }

  // Digests on up to 16 threads, each through its own clone; exceptions are
  // kept per group and raised here after every thread has finished.
  std::vector<std::pair<int32_t, int32_t>> groups = cram_sq_m5_groups(lengths);
  std::vector<std::exception_ptr> failures(groups.size());
  std::vector<std::unique_ptr<CramRef>> clones(groups.size());
  std::vector<std::thread> threads;
  // An exception leaving a thread's function would end the process, so it is parked in the group's
  // slot. It also ends the group's remaining jobs, whereas a digest that merely fails is marked in
  // its job and the next one runs.
  auto runGroup = [&](size_t g) {
    try {
      for (int32_t i = groups[g].first; i < groups[g].second; ++i) digestJob(clones[g].get(), jobs[static_cast<size_t>(i)]);
    } catch (...) {
      failures[g] = std::current_exception();
    }
  };
  int32_t grouped = 0;
  for (size_t g = 0; g < groups.size(); ++g) {
    if (groups[g].first == groups[g].second) continue;
    grouped = groups[g].second;
    try {
      clones[g] = ref->clone();
    } catch (...) {
      // Kept rather than thrown: leaving here would destroy threads that are still joinable, which
      // terminates the process.
      failures[g] = std::current_exception();
      continue;
    }
    try {
      threads.emplace_back(runGroup, g);
    } catch (const std::system_error&) {
      // No thread could be started, so the group runs here through the same clone.
      runGroup(g);
    }
  }
  for (std::thread& t : threads) t.join();
  clones.clear();
  for (const std::exception_ptr& e : failures)
    if (e) std::rethrow_exception(e);
  // Rounding the threshold down can leave entries over: 31 of length 1 give a threshold of 1, 16
  // groups of one entry, and 15 for this loop.
  for (int32_t i = grouped; i < n; ++i) digestJob(ref, jobs[static_cast<size_t>(i)]);

  for (int32_t i = 0; i < n; ++i) {
    DigestJob& job = jobs[static_cast<size_t>(i)];
    if (job.state != 1) {
      fprintf(stderr, "Failed to compute the M5 of reference %s\n", job.name);
      return -1;
    }
    sam_header_dict_line* line = sam_header_dict_find_line(header, "SQ", "SN", job.name);
    if (!line) return -1;
    sam_header_dict_tag* m5 = sam_header_dict_find_tag(header, line, "M5", nullptr);
    if (m5) {
      // Skips the three characters "M5:", so a tag of 35 characters leaves 32 digits; one of three
      // or fewer counts as empty and is reported as a mismatch.
      std::string have(m5->str + 3, m5->len > 3 ? static_cast<size_t>(m5->len) - 3 : 0);
      if (strcasecmp(have.c_str(), job.m5.c_str()) != 0) throw CramM5Mismatch(job.name, have, job.m5);
      continue;
    }
    if (sam_header_dict_update_line(header, line, "M5", job.m5.c_str(), nullptr) < 0) return -1;
  }
  return 0;
}
