/*
 * Gives the fuzz targets files on disk, in a folder that the first scratch call creates. A failed
 * write aborts the process, so a target does not go on with a partial file. Steer shrinks the
 * caller's size, so numbers are drawn before the rest is written out.
 */
#include "FuzzUtil.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "readdata/io/BGZFHandle.h"
#include "readdata/io/IOHandle.h"

namespace fuzz {

namespace {

std::string& folder() {
  static std::string* path = nullptr;
  if (!path) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/driver-fuzz-XXXXXX";
    if (!mkdtemp(&pattern[0])) {
      perror("mkdtemp");
      abort();
    }
    // Not deleted, so the string still exists when the exit handler reads it.
    path = new std::string(pattern);
    atexit([] {
      if (DIR* d = opendir(path->c_str())) {
        // rmdir needs an empty folder, so the files go first.
        while (dirent* e = readdir(d))
          if (e->d_name[0] != '.') unlink((*path + "/" + e->d_name).c_str());
        closedir(d);
      }
      rmdir(path->c_str());
    });
  }
  return *path;
}

}  // namespace

std::string scratch(const std::string& name) { return name.empty() ? folder() : folder() + "/" + name; }

void writeFile(const std::string& path, const void* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  // fclose is checked too, as buffered bytes may fail only when flushed.
  if (!f || (size && fwrite(data, 1, size, f) != size) || fclose(f) != 0) {
    perror(path.c_str());
    abort();
  }
}

void writeFile(const std::string& path, const std::string& text) { writeFile(path, text.data(), text.size()); }

void writeBgzf(const std::string& path, const void* data, size_t size) {
  BGZFHandle out;
  if (out.openPath(path.c_str(), "w") != 0 || out.write(data, size) != static_cast<int64_t>(size) || out.close() != 0) {
    fprintf(stderr, "cannot write %s\n", path.c_str());
    abort();
  }
}

std::string dataPath(const std::string& name) { return std::string(DRIVER_FUZZ_DATA) + "/" + name; }

void expected(const std::exception& e) {
  static const bool verbose = getenv("FUZZ_VERBOSE") != nullptr;
  if (verbose) fprintf(stderr, "expected error: %s\n", e.what());
}

uint32_t Steer::byte() {
  if (size_ == 0) return 0;
  return data_[--size_];
}

uint32_t Steer::u32() {
  uint32_t v = 0;
  // The last byte lands highest: a tail 01 02 03 04 gives 0x04030201, a lone 05 gives 0x05000000.
  for (int i = 0; i < 4; ++i) v = v << 8 | byte();
  return v;
}

}  // namespace fuzz
