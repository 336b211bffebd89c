#ifndef DRIVER_TESTS_ALGO_ASSEMBLER_SAMFIXTURE_H
#define DRIVER_TESTS_ALGO_ASSEMBLER_SAMFIXTURE_H

// Reads for assembler tests written as SAM lines (the eleven mandatory
// columns, tab- or space-separated; POS 1-based as in SAM):
//
//   SamReads reads;
//   reads.add("r1 0 c1 101 60 10M2I10M * 0 0 ACGT... IIII...");
//   std::vector<ReadClip> clips = reads.clips(90, 130);
//
// RNAME "c1" is contig 0; RNEXT "=" is the same contig, "*" none, any other
// name another contig (index 1). QUAL "*" gives every base quality 30. The
// reads live as long as the SamReads object.

#include <cctype>
#include <cstring>
#include <list>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/bam/BamRecord.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"

namespace samfixture {

struct StoredRead {
  std::string name;
  std::string seq;
  std::vector<uint8_t> qual;
  std::vector<uint32_t> cigar;
  Read read;
};

class SamReads {
 public:
  Read* add(const std::string& line) {
    std::istringstream in(line);
    std::string name, rname, cigarText, rnext, seq, qual;
    long flag = 0, pos = 0, mapq = 0, pnext = 0, tlen = 0;
    if (!(in >> name >> flag >> rname >> pos >> mapq >> cigarText >> rnext >> pnext >> tlen >> seq >> qual))
      throw std::invalid_argument("bad SAM line: " + line);
    auto t = std::make_unique<StoredRead>();
    t->name = name;
    t->seq = seq;
    Locus end = static_cast<Locus>(pos - 1);
    int64_t queryLength = 0;
    for (size_t i = 0; i < cigarText.size() && cigarText != "*";) {
      uint32_t n = 0;
      while (i < cigarText.size() && isdigit(static_cast<unsigned char>(cigarText[i])))
        n = n * 10 + uint32_t(cigarText[i++] - '0');
      const char* op = std::strchr(kBamCigarOps, cigarText[i++]);
      if (op == nullptr) throw std::invalid_argument("bad CIGAR: " + cigarText);
      const int code = static_cast<int>(op - kBamCigarOps);
      t->cigar.push_back(bam_cigar_gen(n, code));
      if (bam_cigar_type(code) & 1) queryLength += n;
      if (bam_cigar_type(code) & 2) end += n;
    }
    if (queryLength != static_cast<int64_t>(seq.size())) throw std::invalid_argument("CIGAR and SEQ differ: " + line);
    if (qual == "*") {
      t->qual.assign(seq.size(), 30);
    } else {
      if (qual.size() != seq.size()) throw std::invalid_argument("QUAL and SEQ differ: " + line);
      for (char c : qual) t->qual.push_back(static_cast<uint8_t>(c - 33));
    }
    Read& r = t->read;
    r.name = t->name.c_str();
    r.seq = t->seq.c_str();
    r.qual = t->qual.data();
    r.len = static_cast<int32_t>(seq.size());
    r.flag = static_cast<uint16_t>(flag);
    r.mapq = static_cast<uint8_t>(mapq);
    r.tid = rname == "*" ? -1 : 0;
    r.mateTid = rnext == "*" ? -1 : (rnext == "=" || rnext == rname) ? r.tid : 1;
    r.start = static_cast<Locus>(pos - 1);
    r.end = end == r.start ? r.start + 1 : end;
    r.mateStart = static_cast<Locus>(pnext - 1);
    r.isize = static_cast<int32_t>(tlen);
    r.cigar = t->cigar.data();
    r.ncigar = static_cast<int32_t>(t->cigar.size());
    r.status = computeReadStatus(r.flag, r.tid, r.mateTid, r.mapq);
    storage_.push_back(std::move(t));
    return &storage_.back()->read;
  }

  std::list<Read*> list() const {
    std::list<Read*> out;
    for (const auto& t : storage_) out.push_back(&t->read);
    return out;
  }

  // The clips of every read cut to [begin, end) as the Haplotyper cuts them
  // (soft clips kept, minimum quality 0), overlapping mates linked.
  std::vector<ReadClip> clips(Locus begin, Locus end) const {
    std::vector<ReadClip> out;
    makeReadClips(begin, end, 0, list(), &out, 0);
    linkOverlappingMates(&out);
    return out;
  }

  size_t size() const { return storage_.size(); }

 private:
  std::vector<std::unique_ptr<StoredRead>> storage_;
};

// "<name> <flag> c1 <pos1> 60 <cigar> * 0 0 <seq> *" with the given fields.
inline std::string samLine(const std::string& name, long pos1, const std::string& cigar, const std::string& seq,
                           int flag = 0, int mapq = 60) {
  return name + " " + std::to_string(flag) + " c1 " + std::to_string(pos1) + " " + std::to_string(mapq) + " " +
         cigar + " * 0 0 " + seq + " *";
}

}  // namespace samfixture

#endif  // DRIVER_TESTS_ALGO_ASSEMBLER_SAMFIXTURE_H
