/*
 * Ranks haplotypes by the sequences they contain and builds the list of sequences that one
 * region's assembly starts from. The ranking keeps a bit table and, for each sequence, a count of
 * the haplotypes still in play, and takes one haplotype out per pass. The list receives the
 * reference first, then the given alleles, then the clips, whose qualities are adjusted in a
 * working copy so that the reads stay unchanged.
 */
#include "algo/assembler/AssemblerBase.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "algo/assembler/HaplotypeAlignment.h"
#include "base/Logger.h"
#include "base/Profile.h"
#include "readdata/bam/ReadGroupInfo.h"
#include "readdata/reads/AlignmentBlock.h"

namespace {

Logger logger("HCAssembler");

// Internal-consistency stop: consistent input never breaks these.
[[noreturn]] void internalError(const char* condition) {
  std::fprintf(stderr, "LocalAssembler.cpp:AssemblerBase::evaluateHaps: Assertion `%s' failed.\n", condition);
  std::abort();
}

}  // namespace

Logger& assemblerLogger() { return logger; }

AssemblerBase::~AssemblerBase() { releaseAlignmentScratch(alignmentScratchCapacity, alignmentScratch); }

// Works by elimination: readCov[r] counts the haplotypes still in play that contain sequence r,
// and when it is 1 the sole holder gets the credit in unique. A covered sequence is therefore
// credited once, to the best-ranked haplotype containing it.
void AssemblerBase::evaluateHaps(const GRAPH::ReadSequenceList& sequences, const std::vector<const char*>& haplotypes,
                                 std::vector<HapCoverInfo>& result) {
  result.clear();
  const size_t H = haplotypes.size();
  const size_t R = sequences.sequences.size();
  std::vector<size_t> hapLength(H);
  for (size_t h = 0; h < H; ++h) hapLength[h] = std::strlen(haplotypes[h]);
  // Bit h * R + r: sequence r occurs in haplotype h.
  std::vector<uint64_t> coverBits((H * R + 63) / 64, 0);
  // With R = 70, haplotype 1 and sequence 5 give bit 75, which is bit 11 of word 1.
  auto covers = [&](size_t h, size_t r) { return (coverBits[(h * R + r) >> 6] >> ((h * R + r) & 63)) & 1; };
  std::vector<int32_t> readCov(R, 0);
  std::vector<int32_t> hapCov(H, 0);
  for (size_t r = 0; r < R; ++r) {
    const ReadSequence& s = sequences.sequences[r];
    // An empty or inverted range has length 0 and counts as contained in every haplotype, since
    // the search below is skipped for it.
    const size_t n = s.stop > s.start ? static_cast<size_t>(s.stop - s.start) : 0;
    const char* text = s.bases + std::max(s.start, 0);
    for (size_t h = 0; h < H; ++h) {
      if (n > hapLength[h]) continue;
      if (n > 0 && memmem(haplotypes[h], hapLength[h], text, n) == nullptr) continue;
      coverBits[(h * R + r) >> 6] |= uint64_t(1) << ((h * R + r) & 63);
      ++readCov[r];
      ++hapCov[h];
    }
  }
  std::vector<uint8_t> removed(H, 0);
  std::vector<int32_t> unique(H, 0);
  auto creditFirstCovering = [&](size_t r) {
    for (size_t h = 0; h < H; ++h) {
      if (!removed[h] && covers(h, r)) {
        ++unique[h];
        return;
      }
    }
  };
  for (size_t r = 0; r < R; ++r)
    if (readCov[r] == 1) creditFirstCovering(r);
  const std::vector<int32_t> firstUnique = unique;
  for (size_t pass = 0; pass < H; ++pass) {
    int64_t worst = -1;
    for (size_t h = 0; h < H; ++h) {
      if (removed[h]) continue;
      // Strict comparisons leave a full tie with the haplotype seen first, so the lowest index is
      // removed first and ends up ranked lower.
      if (worst < 0 || unique[h] < unique[size_t(worst)] ||
          (unique[h] == unique[size_t(worst)] && hapCov[h] < hapCov[size_t(worst)]))
        worst = static_cast<int64_t>(h);
    }
    if (!(worst >= 0)) internalError("worst_iH >= 0");
    const size_t w = static_cast<size_t>(worst);
    // Must be set before the counts drop below, or creditFirstCovering could credit the haplotype
    // just taken out.
    removed[w] = 1;
    HapCoverInfo info;
    info.hapIndex = static_cast<int32_t>(w);
    info.o_cover = hapCov[w];
    info.o_distinct = firstUnique[w];
    info.p_distinct = unique[w];
    result.push_back(info);
    for (size_t r = 0; r < R; ++r) {
      if (!covers(w, r)) continue;
      // Only the step from 2 to 1 gives a credit; a sequence going from 1 to 0 was already
      // credited to this haplotype.
      if (--readCov[r] == 1) creditFirstCovering(r);
    }
  }
  if (!(result.size() == H)) internalError("(int)orderedHapCoverInfo.size() == nHap");
  for (size_t r = 0; r < R; ++r)
    if (!(readCov[r] < 2)) internalError("readCovCnt[iR] < 2");
  std::reverse(result.begin(), result.end());
  // Summed after the reversal, so p_cover at a rank is the number of sequences contained in at
  // least one haplotype down to that rank: p_distinct 5, 2, 0 gives 5, 7, 7.
  int32_t running = 0;
  for (HapCoverInfo& info : result) {
    running += info.p_distinct;
    info.p_cover = running;
  }
}

void AssemblerBase::logContainedError(const char* what) const {
  if (debugFlags != 0) assemblerLogger().write(kLogError, what);
}

std::unique_ptr<GRAPH::ReadSequenceList> AssemblerBase::buildSequenceList(
    const std::vector<ReadClip>& clips, const Haplotype& refHaplotype,
    const std::vector<const Haplotype*>& givenAlleles, FILE* trace, int32_t minLength,
    const ActivityCleaning* cleaning) const {
  static ProfileCounter* counter = getProfileCounter("\"assemble_addRead\"");
  ProfileTimer timer(counter);
  auto list = std::make_unique<GRAPH::ReadSequenceList>(minLength, minBaseQuality);
  // Most clips give one stretch: one allocation instead of the vector's
  // doublings.
  list->sequences.reserve(1 + givenAlleles.size() + clips.size());
  list->push("ref", kUnnamedSample, refHaplotype.bases, 0, static_cast<int32_t>(refHaplotype.len), 1, true);
  for (const Haplotype* h : givenAlleles)
    list->push("activeAllele", kUnnamedSample, h->bases, 0, static_cast<int32_t>(h->len), 1000, false);
  const std::vector<double>* activity = cleaning != nullptr ? cleaning->activity : nullptr;
  const int64_t refStart = refHaplotype.loc.start;
  if (trace != nullptr) {
    std::fprintf(trace, "sorted read clips : \n");
    if (activity != nullptr) {
      std::fprintf(trace, "active locus in active region:\n");
      for (size_t i = 0; i < activity->size(); ++i)
        if ((*activity)[i] < cleaning->threshold)
          std::fprintf(trace, "%lu:%f ", static_cast<unsigned long>(refStart + int64_t(i)), (*activity)[i]);
      std::fprintf(trace, "\n");
    }
  }
  const bool clean = cleaning != nullptr && cleaning->cleanNocallBase && activity != nullptr;
  std::vector<uint8_t> buffer;  // the working copy of one clip's qualities, sized to the clip
  for (size_t i = 0; i < clips.size(); ++i) {
    const ReadClip& clip = clips[i];
    const Read& read = *clip.read;
    if (read.qual == nullptr || clip.soff < 0 || clip.eoff > read.len || clip.soff >= clip.eoff) continue;
    const uint8_t* quals = read.qual + clip.soff;
    // The read's own qualities are const, so a clip that needs changes works on a copy. The
    // adjusted values may come back outside the buffer and are then copied in, because the
    // cleaning step writes there.
    if (clip.mate != nullptr || clean) {
      buffer.resize(static_cast<size_t>(clip.eoff - clip.soff));
      const uint8_t* adjusted = clip.overlapAdjustedQuals(buffer.data());
      if (adjusted != buffer.data()) std::memcpy(buffer.data(), adjusted, buffer.size());
      quals = buffer.data();
    }
    if (clean) {
      const char* bases = read.bases();
      AlignmentBlock blk;
      initAlignmentBlocks(read, blk, clip.sloc, clip.eloc, BLOCK_MATCH);
      while (nextAlignmentBlock(read, blk)) {
        int32_t o = blk.readBegin;
        for (Locus p = blk.refBegin; p < blk.refEnd; ++p, ++o) {
          // Reference bases and activity are both indexed from the reference haplotype's start:
          // position 1012 with start 1000 is entry 12. Aligned bases outside the clip or either
          // array are passed over.
          const int64_t at = int64_t(p) - refStart;
          if (o < clip.soff || o >= clip.eoff || at < 0 || at >= static_cast<int64_t>(refHaplotype.len) ||
              at >= static_cast<int64_t>(activity->size()))
            continue;
          // A mismatch where the activity is at or above the threshold, a position the trace does
          // not list as active, gets quality 0. With soff 5, read offset 17 changes buffer entry
          // 12.
          if (bases[o] != refHaplotype.bases[at] && (*activity)[static_cast<size_t>(at)] >= cleaning->threshold)
            buffer[static_cast<size_t>(o - clip.soff)] = 0;
        }
      }
    }
    if (trace != nullptr) {
      const char* sample = read.readGroup != nullptr && read.readGroup->sample != nullptr ? read.readGroup->sample : "";
      std::fprintf(trace, "%s %d:%u:%s\n", sample, static_cast<int>(i), static_cast<unsigned>(clip.sloc + 1),
                   read.name);
      std::fwrite(read.bases() + clip.soff, 1, static_cast<size_t>(clip.eoff - clip.soff), trace);
      std::fputs(" Q:", trace);
      for (int32_t o = 0; o < clip.eoff - clip.soff; ++o) std::fputc(static_cast<char>(quals[o] + 33), trace);
      std::fputc('\n', trace);
    }
    list->addRead(read, clip.soff, clip.eoff, quals);
  }
  return list;
}
