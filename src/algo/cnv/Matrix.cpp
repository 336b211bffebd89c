/*
 * Does shape-checked arithmetic, copies in either storage order and text output once, over the
 * virtual get and set, so that they serve both storage layouts. The two concrete classes supply
 * the index arithmetic and the bounds checks, and replace the copy that matches their own layout
 * with a plain vector copy. The text dump builds its whole body in memory before writeCnvTextFile
 * opens the file.
 */
#include "algo/cnv/Matrix.h"

#include <cerrno>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"
#include "base/OutputFiles.h"

namespace {

void requireDimensions(bool ok) {
  if (!ok) throw std::invalid_argument("Invalid matrix dimension.");
}

[[noreturn]] void throwIndex() { throw std::invalid_argument("Row/Column index exceeds the matrix dimension."); }

}  // namespace

void writeCnvTextFile(const std::string& path, const std::string& body) {
  FILE* f = OutputFiles::run().fopenToWrite(path, "w");
  if (!f)
    throwFileFailure(path, errno,
                     formatError("%s: Failed to open file %s: %s\n", "CNV", path.c_str(), std::strerror(errno)));
  const bool written = std::fwrite(body.data(), 1, body.size(), f) == body.size();
  // Saved at once because fclose may overwrite errno. The close below runs even after a short
  // write, so the handle is released either way, and the write's error is the one reported when
  // both fail.
  const int writeErrno = errno;
  if (std::fclose(f) != 0 || !written) {
    throwFileFailure(path, written ? errno : writeErrno,
                     formatError("%s: Failed to close file %s: %s\n", "CNV", path.c_str(),
                                 std::strerror(written ? errno : writeErrno)));
  }
}

std::vector<std::vector<double>> Matrix::toRowArrays() const {
  std::vector<std::vector<double>> out(rows_, std::vector<double>(cols_));
  for (int32_t r = 0; r < rows_; ++r)
    for (int32_t c = 0; c < cols_; ++c) out[r][c] = get(r, c);
  return out;
}

std::vector<double> Matrix::toRowMajorArray() const {
  // The cast comes before the multiplication so that the product is formed in size_t: 50000 x
  // 50000 elements would overflow int32_t.
  std::vector<double> out(static_cast<size_t>(rows_) * cols_);
  for (int32_t r = 0; r < rows_; ++r)
    for (int32_t c = 0; c < cols_; ++c) out[static_cast<size_t>(r) * cols_ + c] = get(r, c);
  return out;
}

std::vector<double> Matrix::toColumnMajorArray() const {
  std::vector<double> out(static_cast<size_t>(rows_) * cols_);
  // In a 2 x 3 matrix, element (1, 2) goes to 1 + 2 * 2 = 5, the last slot.
  for (int32_t r = 0; r < rows_; ++r)
    for (int32_t c = 0; c < cols_; ++c) out[r + static_cast<size_t>(c) * rows_] = get(r, c);
  return out;
}

// c must be a different matrix from both operands: its elements are written while later sums still
// read the operands.
void Matrix::multiply(const Matrix& b, Matrix& c) const {
  requireDimensions(rows_ == c.rows_ && cols_ == b.rows_ && b.cols_ == c.cols_);
  for (int32_t i = 0; i < rows_; ++i) {
    for (int32_t j = 0; j < b.cols_; ++j) {
      double sum = 0;
      for (int32_t k = 0; k < cols_; ++k) sum += get(i, k) * b.get(k, j);
      c.set(i, j, sum);
    }
  }
}

void Matrix::add(const Matrix& b, Matrix& c) const {
  requireDimensions(rows_ == b.rows_ && rows_ == c.rows_ && cols_ == b.cols_ && cols_ == c.cols_);
  for (int32_t i = 0; i < rows_; ++i)
    for (int32_t j = 0; j < cols_; ++j) c.set(i, j, get(i, j) + b.get(i, j));
}

// Each result depends on one position of the operands, read before it is written, so c may share
// storage with b. tangentNormalize relies on this.
void Matrix::subtract(const Matrix& b, Matrix& c) const {
  requireDimensions(rows_ == b.rows_ && rows_ == c.rows_ && cols_ == b.cols_ && cols_ == c.cols_);
  for (int32_t i = 0; i < rows_; ++i)
    for (int32_t j = 0; j < cols_; ++j) c.set(i, j, get(i, j) - b.get(i, j));
}

std::unique_ptr<RowMajorMatrix> Matrix::transpose() const {
  // The column-major values of an r x c matrix are the row-major values of
  // its c x r transpose.
  return std::make_unique<RowMajorMatrix>(cols_, rows_, toColumnMajorArray());
}

void Matrix::write(const std::string& path, const std::string& header, const std::vector<std::string>& rowLabels) const {
  std::string body;
  if (!header.empty()) body += header + "\n";
  char buf[64];
  for (int32_t r = 0; r < rows_; ++r) {
    // Labels are indexed by row without a check, so a list that is not empty needs at least rows_
    // entries.
    if (!rowLabels.empty() && !rowLabels[r].empty()) body += rowLabels[r] + "\t";
    for (int32_t c = 0; c < cols_; ++c) {
      // "%g" keeps six significant digits (0.123456789 prints as 0.123457), so a dump does not
      // restore the exact values. The last column gets no tab.
      std::snprintf(buf, sizeof buf, c + 1 < cols_ ? "%g\t" : "%g", get(r, c));
      body += buf;
    }
    body += '\n';
  }
  writeCnvTextFile(path, body);
}

RowMajorMatrix::RowMajorMatrix(int32_t rows, int32_t cols)
    : Matrix(rows, cols), values_(static_cast<size_t>(rows) * cols) {}

RowMajorMatrix::RowMajorMatrix(int32_t rows, int32_t cols, std::vector<double> values)
    : Matrix(rows, cols), values_(std::move(values)) {
  // Tests the member, since the parameter has already been moved from.
  requireDimensions(values_.size() == static_cast<size_t>(rows) * cols);
}

// Both indexes are tested, not just the offset: in a 2 x 3 matrix (0, 3) would give offset 3,
// which is element (1, 0).
void RowMajorMatrix::check(int32_t row, int32_t col) const {
  if (row < 0 || row >= rows_ || col < 0 || col >= cols_) throwIndex();
}

double RowMajorMatrix::get(int32_t row, int32_t col) const {
  check(row, col);
  return values_[static_cast<size_t>(row) * cols_ + col];
}

void RowMajorMatrix::set(int32_t row, int32_t col, double value) {
  check(row, col);
  values_[static_cast<size_t>(row) * cols_ + col] = value;
}

std::vector<double> RowMajorMatrix::rowDeviations(bool asStdDev) const {
  std::vector<double> out(rows_);
  for (int32_t r = 0; r < rows_; ++r) {
    const double* row = values_.data() + static_cast<size_t>(r) * cols_;
    double sum = 0;
    for (int32_t c = 0; c < cols_; ++c) sum += row[c];
    const double mean = sum / cols_;
    double ss = 0;
    for (int32_t c = 0; c < cols_; ++c) ss += (row[c] - mean) * (row[c] - mean);
    // Divides by n - 1: the row 2, 4, 6 has mean 4 and squares summing to 8, so 8 / 2 = 4 and the
    // deviation is 2. A single column gives 0 / 0, which is nan.
    const double sd = std::sqrt(ss / (cols_ - 1));
    out[r] = asStdDev ? sd : sd * sd;
  }
  return out;
}

ColumnMajorMatrix::ColumnMajorMatrix(int32_t rows, int32_t cols)
    : Matrix(rows, cols), values_(static_cast<size_t>(rows) * cols) {}

ColumnMajorMatrix::ColumnMajorMatrix(int32_t rows, int32_t cols, std::vector<double> values)
    : Matrix(rows, cols), values_(std::move(values)) {
  requireDimensions(values_.size() == static_cast<size_t>(rows) * cols);
}

ColumnMajorMatrix::ColumnMajorMatrix(const Matrix& source)
    : Matrix(source.rows(), source.cols()), values_(source.toColumnMajorArray()) {}

void ColumnMajorMatrix::check(int32_t row, int32_t col) const {
  if (row < 0 || row >= rows_ || col < 0 || col >= cols_) throwIndex();
}

double ColumnMajorMatrix::get(int32_t row, int32_t col) const {
  check(row, col);
  return values_[row + static_cast<size_t>(col) * rows_];
}

void ColumnMajorMatrix::set(int32_t row, int32_t col, double value) {
  check(row, col);
  values_[row + static_cast<size_t>(col) * rows_] = value;
}

// The same sums as multiply, but the left operand is read straight from values_, without a virtual
// call or bounds check per element. The shape test and the loop limits keep that offset in range.
void ColumnMajorMatrix::multiplyToRowMajor(const Matrix& b, RowMajorMatrix& c) const {
  requireDimensions(rows_ == c.rows() && cols_ == b.rows() && b.cols() == c.cols());
  for (int32_t i = 0; i < rows_; ++i) {
    for (int32_t j = 0; j < b.cols(); ++j) {
      double sum = 0;
      for (int32_t k = 0; k < cols_; ++k) sum += values_[i + static_cast<size_t>(k) * rows_] * b.get(k, j);
      c.set(i, j, sum);
    }
  }
}
