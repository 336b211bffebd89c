#ifndef DRIVER_TESTS_FUZZ_FUZZUTIL_H
#define DRIVER_TESTS_FUZZ_FUZZUTIL_H

// Helpers of the libFuzzer targets: a scratch folder of this process (made
// once, removed at exit), whole files written from fuzz input, and a cursor
// that draws small numbers from the input's tail to steer a target.
//
// The targets open files through the same code as the driver, so an input
// is written to a file first; the folder lives under TMPDIR (or /tmp).

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

namespace fuzz {

// The folder, with name appended when given.
std::string scratch(const std::string& name = "");
void writeFile(const std::string& path, const void* data, size_t size);
void writeFile(const std::string& path, const std::string& text);
// Writes data as a BGZF file (our own writer).
void writeBgzf(const std::string& path, const void* data, size_t size);
// Absolute path of a file of the project's data/ folder.
std::string dataPath(const std::string& name);
// An error the target expects for bad input; printed when FUZZ_VERBOSE is
// set (to see why a seed does not get far).
void expected(const std::exception& e);

// Numbers taken from the end of an input, so that the front stays the file's
// content; 0 when the input is used up.
class Steer {
 public:
  Steer(const uint8_t* data, size_t& size) : data_(data), size_(size) {}
  uint32_t byte();
  uint32_t u32();

 private:
  const uint8_t* data_;
  size_t& size_;
};

}  // namespace fuzz

#endif
