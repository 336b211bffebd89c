/*
 * Builds BAMRead objects out of SAM text, so that a test can write its reads as lines. add encodes
 * the columns into the binary pieces of a BAM record, has bam_build assemble them and keeps the
 * resulting read. Contig ids come from a list that grows over the calls on one object, so the
 * order of the lines decides them. The pointers handed out stay valid while the SamReads object
 * lives.
 */
#include "support/SamReads.h"

#include <cctype>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "readdata/bam/BamRecord.h"

namespace testutil {

int SamReads::contigId(const std::string& name) {
  if (name == "*") return -1;
  for (size_t i = 0; i < contigs_.size(); ++i)
    if (contigs_[i] == name) return int(i);
  contigs_.push_back(name);
  return int(contigs_.size() - 1);
}

const BAMRead* SamReads::add(const std::string& samLine) {
  std::istringstream in(samLine);
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  if (f.size() < 11) throw std::runtime_error("SamReads: fewer than 11 columns: " + samLine);
  std::vector<uint32_t> cigar;
  int32_t refLen = 0;
  if (f[5] != "*") {
    size_t i = 0;
    while (i < f[5].size()) {
      uint32_t n = 0;
      while (isdigit(static_cast<unsigned char>(f[5][i]))) n = n * 10 + uint32_t(f[5][i++] - '0');
      const int op = int(strchr(kBamCigarOps, f[5][i++]) - kBamCigarOps);
      cigar.push_back(bam_cigar_gen(n, op));
      // The bit of value 2 marks operations that consume reference: 50M2D3I gives 52.
      if (bam_cigar_type(op) & 2) refLen += int32_t(n);
    }
  }
  const int32_t tid = contigId(f[2]);
  // The read's own contig is looked up first, so it gets the lower id when both are new.
  const int32_t mtid = f[6] == "=" ? tid : contigId(f[6]);
  std::string seq = f[9] == "*" ? "" : f[9];
  std::vector<uint8_t> qual;
  const uint8_t* quals = nullptr;
  if (f[10] != "*") {
    // Text qualities are offset by 33: 'I' (73) is stored as 40.
    for (size_t i = 0; i < seq.size(); ++i) qual.push_back(uint8_t((f[10].size() == 1 ? f[10][0] : f[10][i]) - 33));
    quals = qual.data();
  }
  std::vector<uint8_t> aux;
  for (size_t i = 11; i < f.size(); ++i) {
    const std::string& a = f[i];
    aux.push_back(uint8_t(a[0]));
    aux.push_back(uint8_t(a[1]));
    if (a[3] == 'i') {
      int32_t v = std::stoi(a.substr(5));
      aux.push_back('i');
      for (int b = 0; b < 4; ++b) aux.push_back(uint8_t(uint32_t(v) >> (8 * b)));
    } else {
      aux.push_back('Z');
      for (char c : a.substr(5)) aux.push_back(uint8_t(c));
      aux.push_back(0);
    }
  }
  // p holds bare pointers into f, cigar, seq, qual and aux, which must stay unchanged until
  // bam_build returns.
  BamBuildParts p{};
  p.name = f[0].c_str();
  p.nameLen = f[0].size();
  p.flag = uint16_t(std::stoi(f[1]));
  p.tid = tid;
  p.pos = std::stoi(f[3]) - 1;
  // A read that consumes no reference, such as one with CIGAR "*", still spans one base.
  p.end = p.pos + (refLen ? refLen : 1);
  p.mapq = uint8_t(std::stoi(f[4]));
  p.nCigar = int(cigar.size());
  p.cigar = cigar.data();
  p.mtid = mtid;
  p.mpos = std::stoi(f[7]) - 1;
  p.isize = std::stoi(f[8]);
  p.lQseq = int32_t(seq.size());
  p.bases = seq.c_str();
  p.quals = quals;
  p.lAux = int32_t(aux.size());
  p.aux = aux.data();
  bam1_t* b = bam_init1();
  if (bam_build(b, p) != 0) throw std::runtime_error("SamReads: bad record " + samLine);
  reads_.emplace_back(new BAMRead(b, nullptr, false, 0));
  bam_destroy1(b);
  return reads_.back().get();
}

std::vector<const BAMRead*> SamReads::all() const {
  std::vector<const BAMRead*> out;
  for (const auto& r : reads_) out.push_back(r.get());
  return out;
}

}  // namespace testutil
