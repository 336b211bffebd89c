#ifndef DRIVER_BASE_GEN_TABLEWRITER_H
#define DRIVER_BASE_GEN_TABLEWRITER_H

// What the build-time table programs share: each computes read-only tables
// with the library functions a run would otherwise call at start-up and
// writes them as a C++ source of exact hexadecimal literals, so the program
// carries the very values without computing them at every start.
//
// Usage of such a program: NAME OUT.cpp. The source is written to OUT.cpp.new
// and renamed over OUT.cpp, so an interrupted build leaves no half file.

#include <cstdio>
#include <cstdlib>
#include <string>

class TableWriter {
 public:
  // Opens OUT.new for the source of the tables, headed by the includes given.
  TableWriter(const char* out, const char* includes) : out_(out), tmp_(std::string(out) + ".new") {
    f_ = std::fopen(tmp_.c_str(), "w");
    if (f_ == nullptr) fail("open");
    std::fprintf(f_, "// Computed at build time; do not edit.\n%s\n", includes);
  }
  ~TableWriter() {
    if (f_ != nullptr) std::fclose(f_);
  }
  TableWriter(const TableWriter&) = delete;
  TableWriter& operator=(const TableWriter&) = delete;

  // `extern const TYPE NAME[n] = {...};` for double or float values.
  void array(const char* name, const double* v, size_t n) { write("double", name, v, n, ""); }
  void array(const char* name, const float* v, size_t n) { write("float", name, v, n, "f"); }

  // Closes the source and renames it into place; exits with status 1 on an
  // error.
  void finish() {
    const bool ok = std::ferror(f_) == 0;
    if (std::fclose(f_) != 0 || !ok) {
      f_ = nullptr;
      fail("write");
    }
    f_ = nullptr;
    if (std::rename(tmp_.c_str(), out_.c_str()) != 0) fail("rename");
  }

 private:
  template <typename T>
  void write(const char* type, const char* name, const T* v, size_t n, const char* suffix) {
    std::fprintf(f_, "extern const %s %s[%zu] = {\n", type, name, n);
    for (size_t i = 0; i < n; ++i)
      std::fprintf(f_, "%a%s,%c", static_cast<double>(v[i]), suffix, i % 4 == 3 || i + 1 == n ? '\n' : ' ');
    std::fprintf(f_, "};\n");
  }
  void fail(const char* what) {
    std::perror((std::string(what) + " " + tmp_).c_str());
    std::exit(1);
  }

  std::string out_;
  std::string tmp_;
  std::FILE* f_ = nullptr;
};

#endif  // DRIVER_BASE_GEN_TABLEWRITER_H
