#ifndef DRIVER_ALGO_CNV_PANELOFNORMALSFILE_H
#define DRIVER_ALGO_CNV_PANELOFNORMALSFILE_H

// PanelOfNormalsFile: the HDF5 file of a panel of normals, opened for
// writing (created or emptied) or for reading; the layout is described in
// PanelOfNormals.h. Each data set lies in a group of its own name
// ("/targets" holds "/targets/block0_values"). Writers create the group
// when missing and leave an existing data set unchanged; files are written
// with checksums of their metadata (superblock version 2). Readers return
// false when the data set is missing and throw std::runtime_error naming it
// (damaged) when it holds another element type, rank or stored size than
// asked for, or a text does not match the heap object it refers to: texts
// are read here with fixed bounds, never by the library. The HDF5 library
// stays inside the .cpp.
//
// Not thread-safe (the HDF5 library is not built thread-safe).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class Matrix;

class PanelOfNormalsFile {
 public:
  enum Access { kRead, kTruncate };
  enum Kind { kDoubles, kTexts };

  // Throws std::invalid_argument "Failed to open Panel of Normals input
  // file." followed by the path and the reason when the library cannot open
  // (or create) the file.
  PanelOfNormalsFile(const std::string& path, Access access);
  ~PanelOfNormalsFile();
  PanelOfNormalsFile(const PanelOfNormalsFile&) = delete;
  PanelOfNormalsFile& operator=(const PanelOfNormalsFile&) = delete;

  // Closes the file once, whether or not the library succeeds (the
  // destructor closes a file not closed); throws the library's error.
  void close();

  void writeDoubles(const std::string& group, const std::string& dataset, const double* data, size_t count);
  void writeScalar(const std::string& group, const std::string& dataset, double value);
  // Shape [rows, cols] from the row-major values.
  void writeMatrix(const std::string& group, const std::string& dataset, const Matrix* matrix);
  // Shape [cols, rows] from the column-major values.
  void writeTransposed(const std::string& group, const std::string& dataset, const Matrix* matrix);
  void writeStrings(const std::string& group, const std::string& dataset, const std::vector<std::string>& texts);

  // The shape of a data set of kind and rank (-1: a single number, scalar
  // or of one dimension); false when there is none of that name.
  bool shape(const std::string& dataset, Kind kind, int rank, std::vector<int64_t>* dims);
  // Throws std::runtime_error "Error: CNV: Panel of Normals input file X is
  // damaged: what".
  [[noreturn]] void damaged(const std::string& what) const;

  // A rank-2 double data set: its shape and row-major values.
  bool readMatrix(const std::string& dataset, int64_t* rows, int64_t* cols, std::vector<double>* values);
  bool readStrings(const std::string& dataset, std::vector<std::string>* texts);
  bool readDoubles(const std::string& dataset, std::vector<double>* values);
  bool readScalar(const std::string& dataset, double* value);

  const std::string& name() const { return name_; }

 private:
  struct Impl;
  std::string name_;
  std::unique_ptr<Impl> impl_;
};

#endif
