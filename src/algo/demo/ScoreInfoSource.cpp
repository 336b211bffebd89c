/*
 * Ties a score-info file to the alignment inputs behind it by a fingerprint of each input: its
 * file size and a checksum of its header. The writing run collects the fingerprints from its open
 * inputs and hands them to the sorter as meta lines. The reading run parses them back from the
 * file's header and compares them with fingerprints collected the same way from its own inputs,
 * throwing on a difference.
 */
#include "algo/demo/ScoreInfoSource.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "readdata/bam/BAMHandle.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/io/Crc32.h"
#include "readdata/io/IOHandle.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VcfSorter.h"

namespace {

const char kKey[] = "score_info_input";

// A null header gives the checksum of no bytes, and empty text is passed over, so the contigs
// alone then decide.
uint32_t headerChecksum(const bam_header_t* h) {
  uint32_t crc = crc32_fast(0, nullptr, 0);
  if (!h) return crc;
  if (h->text && h->l_text) crc = crc32_fast(crc, h->text, int32_t(h->l_text));
  for (int32_t i = 0; i < h->n_targets; ++i) {
    const char* name = h->target_name[i];
    // The terminating NUL is counted in, so that where a name ends changes the checksum.
    crc = crc32_fast(crc, name, int32_t(strlen(name)) + 1);
    const uint32_t len = h->target_len[i];
    // Spelled out byte by byte, so the checksum does not depend on the host's byte order.
    const unsigned char bytes[4] = {uint8_t(len), uint8_t(len >> 8), uint8_t(len >> 16), uint8_t(len >> 24)};
    crc = crc32_fast(crc, bytes, 4);
  }
  return crc;
}

std::string describe(const std::vector<ScoreInfoSource>& sources) {
  std::string out;
  for (const ScoreInfoSource& s : sources) {
    char buf[64];
    snprintf(buf, sizeof buf, " (%lld bytes, header checksum %08x)", static_cast<long long>(s.size), s.headerCrc);
    out += (out.empty() ? "" : ", ") + s.path + buf;
  }
  return out;
}

}  // namespace

std::vector<ScoreInfoSource> scoreInfoSources(const MergedBamHeader& header) {
  std::vector<ScoreInfoSource> sources;
  for (const BAMHandle* input : header.inputs) {
    ScoreInfoSource s;
    s.path = input->path();
    s.size = getFileSize(s.path.c_str());
    s.headerCrc = headerChecksum(input->header());
    sources.push_back(std::move(s));
  }
  return sources;
}

void addScoreInfoSources(const std::vector<ScoreInfoSource>& sources, VcfSorter* sorter) {
  for (const ScoreInfoSource& s : sources) {
    char buf[64];
    // The path is appended outside buf, so its length has no bound here; it comes last so that it
    // may itself hold ';'.
    snprintf(buf, sizeof buf, "size=%lld;header_crc32=%08x;path=", static_cast<long long>(s.size), s.headerCrc);
    sorter->addMeta(kKey, buf + s.path);
  }
}

std::vector<ScoreInfoSource> readScoreInfoSources(const VCFHeader& header) {
  std::vector<ScoreInfoSource> sources;
  const std::string prefix = std::string(kKey) + "=";
  for (const std::string& line : header.metaLines()) {
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    ScoreInfoSource s;
    long long size = -1;
    unsigned crc = 0;
    int used = 0;
    const char* text = line.c_str() + prefix.size();
    // %n does not count towards sscanf's result, so used tells whether ";path=" matched too:
    // "size=10;header_crc32=0000000a;path=x.bam" returns 2 with used 35, where "x.bam" starts.
    if (sscanf(text, "size=%lld;header_crc32=%8x;path=%n", &size, &crc, &used) < 2 || used == 0) continue;
    s.size = size;
    s.headerCrc = crc;
    s.path = text + used;
    while (!s.path.empty() && (s.path.back() == '\n' || s.path.back() == '\r')) s.path.pop_back();
    sources.push_back(std::move(s));
  }
  return sources;
}

void checkScoreInfoSources(const std::string& owner, const std::string& file,
                           const std::vector<ScoreInfoSource>& made, const std::vector<ScoreInfoSource>& run) {
  if (made.empty()) return;
  // Sorted pairs ignore input order but keep duplicates: an input given twice does not equal the
  // same input given once.
  auto key = [](const std::vector<ScoreInfoSource>& list) {
    std::vector<std::pair<int64_t, uint32_t>> keys;
    for (const ScoreInfoSource& s : list) keys.emplace_back(s.size, s.headerCrc);
    std::sort(keys.begin(), keys.end());
    return keys;
  };
  if (key(made) == key(run)) return;
  throw std::invalid_argument(owner + ": score info file " + file + " was made from " + describe(made) +
                              ", not from the input of this run " + describe(run));
}
