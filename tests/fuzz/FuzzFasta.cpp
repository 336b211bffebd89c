// The FASTA reference. The input is a FASTA file and its ".fai" index,
// separated by the first NUL byte (a fixed index for the sample reference
// when there is none); every contig is read in windows whose places come
// from the index's own lengths.

#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "FuzzUtil.h"
#include "readdata/reference/Contig.h"
#include "readdata/reference/FAHandle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* nul = static_cast<const uint8_t*>(memchr(data, 0, size));
  const size_t fastaSize = nul ? static_cast<size_t>(nul - data) : size;
  const std::string path = fuzz::scratch("ref.fa");
  fuzz::writeFile(path, data, fastaSize);
  if (nul)
    fuzz::writeFile(path + ".fai", nul + 1, size - fastaSize - 1);
  else
    fuzz::writeFile(path + ".fai", "c1\t100\t4\t60\t61\nc2\t30\t110\t10\t11\n");
  try {
    FAHandle fa(path.c_str());
    std::vector<Contig> contigs;
    std::map<std::string, int32_t> positions;
    fa.getContigs(&contigs, &positions);
    FAHandle copy(fa);
    std::vector<char> buf(5000);
    for (const Contig& c : contigs) {
      const uint32_t len = c.length;
      const uint32_t starts[] = {0, len / 3, len > 0 ? len - 1 : 0, len};
      for (uint32_t s : starts) {
        const uint32_t e = s + 4000 < s ? 0xffffffffu : s + 4000;
        copy.getSequence(c.name, s, e, buf.data());
      }
    }
    copy.getSequence("no such contig", 0, 10, buf.data());
  } catch (const std::invalid_argument& e) {
    fuzz::expected(e);
  } catch (const std::runtime_error& e) {
    fuzz::expected(e);
  }
  return 0;
}
