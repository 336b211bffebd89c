// modelfile: packs and unpacks model files for test fixtures, with the same
// key settings as the driver.
//
//   modelfile pack HEADER_FILE JSON_FILE OUT
//   modelfile unpack IN            (the document to standard output)

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "readdata/io/ModelFile.h"

namespace {

bool readWhole(const char* path, std::string& out) {
  FILE* f = std::fopen(path, "rb");
  if (!f) {
    std::fprintf(stderr, "modelfile: cannot open %s: %s\n", path, std::strerror(errno));
    return false;
  }
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  bool ok = !std::ferror(f);
  std::fclose(f);
  if (!ok) std::fprintf(stderr, "modelfile: cannot read %s\n", path);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "pack") == 0) {
    std::string header, json;
    if (!readWhole(argv[2], header) || !readWhole(argv[3], json)) return 1;
    return writeModelFile(argv[4], header, json) ? 0 : 1;
  }
  if (argc == 3 && std::strcmp(argv[1], "unpack") == 0) {
    std::string header, json;
    if (!readModelFile(argv[2], header, json)) return 1;
    return std::fwrite(json.data(), 1, json.size(), stdout) == json.size() && std::fflush(stdout) == 0 ? 0 : 1;
  }
  std::fprintf(stderr, "usage: modelfile pack HEADER_FILE JSON_FILE OUT\n       modelfile unpack IN\n");
  return 1;
}
