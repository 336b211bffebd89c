// BAM decoding. The input is the uncompressed body of a BAM file after a
// fixed two-contig header, or, when its first byte is 'B', a whole BAM stream
// with its own header. It is written as BGZF and read with the driver's BAM
// reader; every record that passes the reader's checks is formatted as SAM,
// its aux fields listed and formatted, turned into a read whose bases and
// indel qualities are decoded and whose CIGAR is walked.

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "FuzzUtil.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/reads/AlignmentBlock.h"
#include "readdata/reads/BAMRead.h"

namespace {

void put32(std::string& s, int32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }

std::string fixedHeader() {
  std::string h("BAM\1", 4);
  const std::string text = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:100000\n@SQ\tSN:c2\tLN:5000\n";
  put32(h, static_cast<int32_t>(text.size()));
  h += text;
  put32(h, 2);
  for (const char* name : {"c1", "c2"}) {
    put32(h, 3);
    h.append(name, 3);
    put32(h, name[1] == '1' ? 100000 : 5000);
  }
  return h;
}

void useRecord(const bam_header_t* header, const bam1_t* rec) {
  std::string sam;
  bam_format_sam(header, rec, sam);
  std::vector<uint8_t*> tags;
  bam_aux_list(rec, tags);
  char buf[256];
  for (uint8_t* t : tags) bam_aux_format(buf, sizeof buf, t);
  bam_aux_find(rec, "RG");
  BAMRead read(rec, nullptr, true, 0);
  read.bases();
  read.biQuals();
  AlignmentBlock blk;
  initAlignmentBlocks(read, blk, read.start, read.end, ~0u);
  while (nextAlignmentBlock(read, blk)) {
  }
  cigarToString(&read);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string header = fixedHeader();
  const std::string path = fuzz::scratch("in.bam");
  if (size > 0 && data[0] == 'B') {
    fuzz::writeBgzf(path, data + 1, size - 1);
  } else {
    std::string whole = header;
    whole.append(reinterpret_cast<const char*>(data), size);
    fuzz::writeBgzf(path, whole.data(), whole.size());
  }
  bam1_t* rec = nullptr;
  try {
    std::unique_ptr<BAMHandle> h = openAlignmentFile(path, nullptr, false);
    h->readHeader();
    for (int n = 0; n < 10000 && h->bam_read1(rec) > 0; ++n) useRecord(h->header(), rec);
  } catch (const std::runtime_error& e) {
    fuzz::expected(e);
  } catch (const std::invalid_argument& e) {
    fuzz::expected(e);
  }
  bam_destroy1(rec);
  return 0;
}
