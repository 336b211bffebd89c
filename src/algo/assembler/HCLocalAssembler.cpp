#include "algo/assembler/HCLocalAssembler.h"

#include <algorithm>

#include "base/Profile.h"
#include "readdata/bam/ReadGroupInfo.h"

std::unique_ptr<GRAPH::ReadSequenceList> HCLocalAssembler::addReads(const std::vector<ReadClip>& clips,
                                                                    const Haplotype& refHaplotype,
                                                                    const std::vector<const Haplotype*>& givenAlleles,
                                                                    FILE* trace, int32_t minLength) const {
  static ProfileCounter* counter = getProfileCounter("\"assemble_addRead\"");
  ProfileTimer timer(counter);
  auto list = std::make_unique<GRAPH::ReadSequenceList>(minLength, minBaseQuality);
  list->push("ref", kUnnamedSample, refHaplotype.bases, 0, static_cast<int32_t>(refHaplotype.len), 1, true);
  for (const Haplotype* h : givenAlleles)
    list->push("activeAllele", kUnnamedSample, h->bases, 0, static_cast<int32_t>(h->len), 1000, false);
  if (trace != nullptr) std::fprintf(trace, "sorted read clips : \n");
  std::vector<uint8_t> buffer;  // mate-adjusted qualities, sized to the clip
  for (size_t i = 0; i < clips.size(); ++i) {
    const ReadClip& clip = clips[i];
    const Read& read = *clip.read;
    if (read.qual == nullptr || clip.soff < 0 || clip.eoff > read.len || clip.soff >= clip.eoff) continue;
    const uint8_t* quals = read.qual + clip.soff;
    if (clip.mate != nullptr) {
      buffer.resize(static_cast<size_t>(clip.eoff - clip.soff));
      quals = clip.overlapAdjustedQuals(buffer.data());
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
