#ifndef DRIVER_ALGO_CNV_MATRIX_H
#define DRIVER_ALGO_CNV_MATRIX_H

// Dense matrices of doubles for the copy-number code.
//
// Matrix is the interface: fixed rows and columns (TargetWeightMatrix alone
// changes them), get and set, and copies of the values in either storage
// order. The generic operations (products, sums, transposition, the text
// dump) work on any implementation through get and set. RowMajorMatrix keeps
// element (r, c) at r * cols + c, ColumnMajorMatrix at r + c * rows; both
// check indexes and throw std::invalid_argument
// "Row/Column index exceeds the matrix dimension." outside them.
//
// Not thread-safe for writing; concurrent reads of a matrix are fine.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class RowMajorMatrix;

class Matrix {
 public:
  Matrix(int32_t rows, int32_t cols) : rows_(rows), cols_(cols) {}
  virtual ~Matrix() = default;
  Matrix(const Matrix&) = delete;
  Matrix& operator=(const Matrix&) = delete;

  int32_t rows() const { return rows_; }
  int32_t cols() const { return cols_; }

  virtual double get(int32_t row, int32_t col) const = 0;
  virtual void set(int32_t row, int32_t col, double value) = 0;
  virtual std::vector<std::vector<double>> toRowArrays() const;
  virtual std::vector<double> toRowMajorArray() const;
  virtual std::vector<double> toColumnMajorArray() const;

  // c = this * b, summing in increasing k. Throws std::invalid_argument
  // "Invalid matrix dimension." when the shapes do not fit.
  void multiply(const Matrix& b, Matrix& c) const;
  // c = this + b and c = this - b; c may be b itself.
  void add(const Matrix& b, Matrix& c) const;
  void subtract(const Matrix& b, Matrix& c) const;
  std::unique_ptr<RowMajorMatrix> transpose() const;

  // Text dump: the header line when not empty, then one line per row: the
  // row's label and a tab when labels are given and the label is not empty,
  // then the values with "%g", tab-separated. Throws std::runtime_error
  // "Error: CNV: Failed to open file ..." (or close) on a file error.
  void write(const std::string& path, const std::string& header, const std::vector<std::string>& rowLabels) const;

 protected:
  int32_t rows_;
  int32_t cols_;
};

class RowMajorMatrix final : public Matrix {
 public:
  // Values uninitialised (zero) when none are given; given values are in
  // row-major order and must number rows * cols.
  RowMajorMatrix(int32_t rows, int32_t cols);
  RowMajorMatrix(int32_t rows, int32_t cols, std::vector<double> values);

  double get(int32_t row, int32_t col) const override;
  void set(int32_t row, int32_t col, double value) override;
  std::vector<double> toRowMajorArray() const override { return values_; }

  // Per row: the sample standard deviation of its values (asStdDev) or the
  // variance, formed as the square of that deviation.
  std::vector<double> rowDeviations(bool asStdDev) const;

  const double* data() const { return values_.data(); }
  double* data() { return values_.data(); }

 private:
  void check(int32_t row, int32_t col) const;
  std::vector<double> values_;
};

class ColumnMajorMatrix final : public Matrix {
 public:
  ColumnMajorMatrix(int32_t rows, int32_t cols);
  ColumnMajorMatrix(int32_t rows, int32_t cols, std::vector<double> values);
  explicit ColumnMajorMatrix(const Matrix& source);

  double get(int32_t row, int32_t col) const override;
  void set(int32_t row, int32_t col, double value) override;
  std::vector<double> toColumnMajorArray() const override { return values_; }

  // multiply, written straight into a row-major result.
  void multiplyToRowMajor(const Matrix& b, RowMajorMatrix& c) const;

  const double* data() const { return values_.data(); }
  double* data() { return values_.data(); }

 private:
  void check(int32_t row, int32_t col) const;
  std::vector<double> values_;
};

// Writes body to path (through the run's output registry, so a declared
// output lands in place only when the run succeeds); throws the "CNV" open
// and close errors as std::runtime_error.
void writeCnvTextFile(const std::string& path, const std::string& body);

#endif
