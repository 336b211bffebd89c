/*
 * Stores one double per target and sample in a vector of rows and prepares the values for copy
 * number analysis. readTargetCoverage parses a table into a matrix and hands it the store that
 * keeps its intervals alive. removeLowMedianTargets filters and scales the rows by their medians,
 * while qualityControl filters both axes and turns the values into centred log ratios. Both lean
 * on the cached medians, so code that writes straight into rowData_ has to call clearMedians
 * itself before asking for medians again. Sample names, targets and median caches run parallel to
 * the columns or rows, which is why the removal methods shrink them together.
 */
#include "algo/cnv/TargetWeightMatrix.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <stdexcept>
#include <unordered_map>

#include "algo/cnv/CnvDebug.h"
#include "algo/cnv/CnvStatistics.h"
#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"
#include "readdata/reference/FAHandle.h"

namespace {

// The tolerance is absolute: 5e-11 counts as zero, 1e-9 does not. NaN compares false and so is not
// zero.
bool isZero(double v) { return std::fabs(v) < 1e-10; }

// Contigs are compared by text because the two entries may come from different lists, where equal
// names sit at different addresses.
bool samePlace(const IntervalList::Entry* a, const IntervalList::Entry* b) {
  return std::strcmp(a->contig, b->contig) == 0 && a->begin == b->begin && a->end == b->end;
}

}  // namespace

TargetWeightMatrix::TargetWeightMatrix(int32_t rows, int32_t cols)
    : Matrix(rows, cols),
      rowData_(rows, std::vector<double>(cols, 0.0)),
      rowMedians_(rows, 0.0),
      rowMediansValid_(true),
      colMedians_(cols, 0.0),
      colMediansValid_(true) {}

// The validity flags keep their in-class value of false, so the zeros put in the median vectors
// are placeholders until the first request computes them.
TargetWeightMatrix::TargetWeightMatrix(int32_t rows, int32_t cols, std::vector<std::vector<double>> rowArrays)
    : Matrix(rows, cols), rowData_(std::move(rowArrays)), rowMedians_(rows, 0.0), colMedians_(cols, 0.0) {}

TargetWeightMatrix::TargetWeightMatrix(const RowMajorMatrix& source)
    : Matrix(source.rows(), source.cols()), rowMedians_(source.rows(), 0.0), colMedians_(source.cols(), 0.0) {
  rowData_.resize(rows_);
  // The offset is widened to size_t before the multiplication, so rows times columns may exceed
  // the 32-bit range.
  for (int32_t r = 0; r < rows_; ++r)
    rowData_[r].assign(source.data() + static_cast<size_t>(r) * cols_, source.data() + static_cast<size_t>(r + 1) * cols_);
  computeMedians("all");
}

std::unique_ptr<TargetWeightMatrix> TargetWeightMatrix::clone() const {
  // The constructor takes its rows by value, so passing rowData_ makes the deep copy.
  auto copy = std::make_unique<TargetWeightMatrix>(rows_, cols_, rowData_);
  copy->sampleNames_ = sampleNames_;
  copy->targets_ = targets_;
  // Sharing the owner keeps the records behind the copied target pointers alive even if this
  // matrix is destroyed first.
  copy->targetOwner_ = targetOwner_;
  // A stale cache is not copied; the clone keeps its flag false and recomputes on demand.
  if (rowMediansValid_) {
    copy->rowMedians_ = rowMedians_;
    copy->rowMediansValid_ = true;
  }
  if (colMediansValid_) {
    copy->colMedians_ = colMedians_;
    copy->colMediansValid_ = true;
  }
  return copy;
}

void TargetWeightMatrix::set(int32_t row, int32_t col, double value) {
  rowData_[row][col] = value;
  // One cell affects both its row's and its column's median. Clearing flags is cheap, but asking
  // for medians between single writes recomputes them each time.
  clearMedians();
}

std::vector<double> TargetWeightMatrix::toRowMajorArray() const {
  std::vector<double> out;
  out.reserve(static_cast<size_t>(rows_) * cols_);
  for (const auto& row : rowData_) out.insert(out.end(), row.begin(), row.end());
  return out;
}

std::vector<double> TargetWeightMatrix::toColumnMajorArray() const {
  std::vector<double> out(static_cast<size_t>(rows_) * cols_);
  // Cell (r, c) lands at r + c * rows. In a 2 x 3 matrix, cell (1, 2) goes to 1 + 2 * 2 = 5, the
  // last slot.
  for (int32_t r = 0; r < rows_; ++r)
    for (int32_t c = 0; c < cols_; ++c) out[r + static_cast<size_t>(c) * rows_] = rowData_[r][c];
  return out;
}

std::vector<double> TargetWeightMatrix::column(int32_t col) const {
  std::vector<double> out(rows_);
  for (int32_t r = 0; r < rows_; ++r) out[r] = rowData_[r][col];
  return out;
}

// The medians of the other rows do not depend on the removed one, so their cache only loses an
// entry and keeps its validity. Every column loses a value, so the column medians become stale.
void TargetWeightMatrix::removeRow(int32_t row) {
  rowData_.erase(rowData_.begin() + row);
  rowMedians_.erase(rowMedians_.begin() + row);
  // Targets are optional; when present they must stay in step with the rows.
  if (!targets_.empty()) targets_.erase(targets_.begin() + row);
  --rows_;
  colMediansValid_ = false;
}

// The mirror of removeRow: the remaining column medians stay right, while each row loses a value
// and its median becomes stale.
void TargetWeightMatrix::removeColumn(int32_t col) {
  for (auto& row : rowData_) row.erase(row.begin() + col);
  colMedians_.erase(colMedians_.begin() + col);
  if (!sampleNames_.empty()) sampleNames_.erase(sampleNames_.begin() + col);
  --cols_;
  rowMediansValid_ = false;
}

// Only the first column with the name goes, and an unknown name changes nothing.
void TargetWeightMatrix::removeColumnByName(const std::string& name) {
  for (size_t c = 0; c < sampleNames_.size(); ++c) {
    if (sampleNames_[c] == name) {
      removeColumn(static_cast<int32_t>(c));
      return;
    }
  }
}

// Compacts in one pass instead of erasing row by row, moving each kept row down to position out.
// Dropping {1, 3} from five rows moves row 2 to 1 and row 4 to 2, leaving three. The cursor into
// rows only moves forward, so an index out of order would never be matched: {3, 1} would drop row
// 3 alone.
void TargetWeightMatrix::removeRows(const std::vector<int32_t>& rows) {
  if (rows.empty()) return;
  size_t next = 0;
  int32_t out = 0;
  const bool hasTargets = !targets_.empty();
  for (int32_t r = 0; r < rows_; ++r) {
    if (next < rows.size() && rows[next] == r) {
      ++next;
      continue;
    }
    // Until the first dropped row, out equals r. Skipping that case avoids moving a vector onto
    // itself, which may leave it empty.
    if (out != r) {
      rowData_[out] = std::move(rowData_[r]);
      rowMedians_[out] = rowMedians_[r];
      if (hasTargets) targets_[out] = targets_[r];
    }
    ++out;
  }
  rowData_.resize(out);
  rowMedians_.resize(out);
  if (hasTargets) targets_.resize(out);
  rows_ = out;
  // The row medians were moved along with their rows, so only the column cache is stale.
  colMediansValid_ = false;
}

// The values are moved, not copied, into the new order. targetOwner_ stays as it was, so whoever
// supplies newTargets must keep those records alive.
void TargetWeightMatrix::reorderRows(const TargetList& newTargets) {
  std::unordered_map<std::string, int32_t> byName;
  // emplace does not overwrite, so when two rows share a name the first one is used.
  for (int32_t r = 0; r < rows_ && r < static_cast<int32_t>(targets_.size()); ++r) byName.emplace(targets_[r]->name, r);
  std::vector<std::vector<double>> rows;
  rows.reserve(newTargets.size());
  for (const Target* t : newTargets) {
    auto it = byName.find(t->name);
    if (it != byName.end()) {
      rows.push_back(std::move(rowData_[it->second]));
      // The row has been moved out, so its name is forgotten; a second request for it then falls
      // to the zero row instead of reading an emptied vector.
      byName.erase(it);
    } else {
      rows.emplace_back(cols_, 0.0);
    }
  }
  rowData_ = std::move(rows);
  targets_ = newTargets;
  rows_ = static_cast<int32_t>(newTargets.size());
  // This only gives the cache its new length; the values are not medians yet, hence the call that
  // follows.
  rowMedians_.assign(rows_, 0.0);
  clearMedians();
}

// Rows are paired by index, not by target name, so both matrices must already list their targets
// in the same order. Rows of other beyond this matrix's count are ignored.
void TargetWeightMatrix::appendColumns(const TargetWeightMatrix& other) {
  sampleNames_.insert(sampleNames_.end(), other.sampleNames_.begin(), other.sampleNames_.end());
  for (int32_t r = 0; r < rows_; ++r) rowData_[r].insert(rowData_[r].end(), other.rowData_[r].begin(), other.rowData_[r].end());
  cols_ += other.cols_;
  colMedians_.resize(cols_, 0.0);
  clearMedians();
}

// Valid caches are skipped, so repeated calls cost little. Any other text for which computes
// nothing.
void TargetWeightMatrix::computeMedians(const std::string& which) {
  const bool all = which == "all";
  if ((all || which == "row") && !rowMediansValid_) {
    rowMedians_.assign(rows_, 0.0);
    for (int32_t r = 0; r < rows_; ++r) {
      // Without columns there is nothing to take a median of, and the entry stays 0.
      if (cols_ > 0) rowMedians_[r] = medianOfVector(rowData_[r], cols_);
    }
    rowMediansValid_ = true;
  }
  if ((all || which == "column") && !colMediansValid_) {
    colMedians_.assign(cols_, 0.0);
    // Column values are not contiguous in rowData_, so each column is gathered here first. The
    // buffer is refilled for every column, so the in-place median may rearrange it without
    // touching the matrix.
    std::vector<double> scratch(rows_);
    for (int32_t c = 0; c < cols_; ++c) {
      if (rows_ == 0) continue;
      for (int32_t r = 0; r < rows_; ++r) scratch[r] = rowData_[r][c];
      colMedians_[c] = median(scratch.data(), rows_, StatMode::kInPlace);
    }
    colMediansValid_ = true;
  }
}

std::vector<double> TargetWeightMatrix::rowMedians() {
  computeMedians("row");
  return rowMedians_;
}

std::vector<double> TargetWeightMatrix::columnMedians() {
  computeMedians("column");
  return colMedians_;
}

std::vector<double> TargetWeightMatrix::columnMeans() const {
  std::vector<double> out(cols_, 0.0);
  for (const auto& row : rowData_)
    for (int32_t c = 0; c < cols_; ++c) out[c] += row[c];
  for (double& v : out) v /= rows_;
  return out;
}

bool TargetWeightMatrix::matchesTargets(const TargetList& list, bool ordered) const {
  // The second test catches a matrix that has rows but whose targets were not set, which would
  // otherwise be indexed out of range below.
  if (static_cast<int64_t>(list.size()) != rows_ || targets_.size() != list.size()) {
    if (cnvDebugLevel != 0) std::fprintf(stderr, "Number of rows do not match: %u vs. %u.\n", unsigned(list.size()), unsigned(rows_));
    return false;
  }
  if (ordered) {
    for (size_t i = 0; i < list.size(); ++i) {
      const Target* a = list[i];
      const Target* b = targets_[i];
      if (!samePlace(a, b) || a->name != b->name) {
        if (cnvDebugLevel != 0) {
          std::fprintf(stderr, "mismatch row: %s:%u-%u vs. %s:%u-%u", a->contig, a->begin, a->end, b->contig, b->begin,
                       b->end);
        }
        return false;
      }
    }
    return true;
  }
  // Names missing from this matrix count as differences here, so a null first pointer means that
  // each listed target was found at the same place.
  return firstMovedTarget(list, targets_, true).first == nullptr;
}

// Only the start shifts: a 0-based, exclusive 99 to 200 reads as 100-200. It is widened to 64 bits
// first so that adding 1 cannot wrap.
std::string targetPlace(const IntervalList::Entry& target) {
  return printableText(target.contig) + ":" + std::to_string(uint64_t(target.begin) + 1) + "-" +
         std::to_string(target.end);
}

std::string pastContigEnd(const IntervalList::Entry& target, const FAHandle& reference) {
  const FAIndex::Entry* contig = reference.index().find(target.contig);
  // In a contig of 1000 bases an end of 1000 passes and 1001 does not. The test on begin matters
  // for an entry whose end is not above its begin, where a small end could hide a start beyond the
  // contig.
  if (!contig || (target.end <= contig->length && target.begin < contig->length)) return std::string();
  return "lies at " + targetPlace(target) + ", past the end of " + printableText(target.contig) + " (" +
         std::to_string(contig->length) + " bases) in the reference " + reference.path();
}

std::pair<const IntervalList::Entry*, const IntervalList::Entry*> firstMovedTarget(
    const TargetWeightMatrix::TargetList& list, const TargetWeightMatrix::TargetList& places, bool absentDiffers) {
  std::unordered_map<std::string, const IntervalList::Entry*> byName;
  // If places repeats a name, its first entry is the one compared against.
  for (const IntervalList::Entry* t : places) byName.emplace(t->name, t);
  for (const IntervalList::Entry* a : list) {
    auto it = byName.find(a->name);
    if (it == byName.end()) {
      if (absentDiffers) return {a, nullptr};
      continue;
    }
    if (!samePlace(a, it->second)) return {a, it->second};
  }
  return {nullptr, nullptr};
}

// Reads targets_ for each row, so the targets must have been set with one entry per row. Begins
// are written as stored, 0-based, which readTargetCoverage expects when oneBasedBegins is clear.
void TargetWeightMatrix::writeCoverage(const std::string& path) const {
  std::string body = "##fileFormat  = tsv\n##title= Read counts per target and sample\ncontig\tstart\tstop\tname";
  for (const auto& name : sampleNames_) body += "\t" + name;
  body += '\n';
  char buf[64];
  for (int32_t r = 0; r < rows_; ++r) {
    const Target* t = targets_[r];
    body += t->contig;
    std::snprintf(buf, sizeof buf, "\t%d\t%d\t", static_cast<int>(t->begin), static_cast<int>(t->end));
    body += buf;
    body += t->name;
    body += '\t';
    for (int32_t c = 0; c < cols_; ++c) {
      // Whole counts print in full: six significant digits would round a
      // count of a million or more.
      const double v = rowData_[r][c];
      // The upper limit is 2^53, up to which a double holds every whole number exactly; it also
      // keeps the text to 16 digits, well within buf. For example 1234567 is written as such,
      // where "%g" would give 1.23457e+06.
      const bool whole = std::fabs(v) >= 1e6 && std::fabs(v) < 9007199254740992.0 && v == std::floor(v);
      std::snprintf(buf, sizeof buf, whole ? "%.0f" : "%g", v);
      body += buf;
      if (c + 1 < cols_) body += '\t';
    }
    body += '\n';
  }
  writeCnvTextFile(path, body);
}

void TargetWeightMatrix::setTargets(TargetList targets, std::shared_ptr<const void> owner) {
  targets_ = std::move(targets);
  targetOwner_ = std::move(owner);
}

namespace {

// Owns the records of a table read from a file.
struct TargetStore {
  // Entries point into these strings and the matrix points at the entries. A deque leaves existing
  // elements in place when it grows at the end, whereas a vector would move them and leave those
  // pointers dangling.
  std::deque<std::string> contigs;
  std::deque<IntervalList::Entry> entries;
};

[[noreturn]] void throwLine(const std::string& path, int64_t line, const std::string& what) {
  throw std::runtime_error(formatError("%s: Coverage file %s, line %lld: %s\n", "CNV", path.c_str(),
                                       static_cast<long long>(line), what.c_str()));
}

// Accepts digits only, with no sign or space. Ten digits cannot overflow the 64-bit sum, and the
// later comparison enforces the 32-bit range: 4294967295 passes, 4294967296 fails. On failure *out
// is untouched.
bool parseCoordinate(const std::string& text, uint32_t* out) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + static_cast<uint64_t>(ch - '0');
  }
  if (v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// The whole text must be consumed, so "5x" fails, and an overflow such as 1e999 is caught through
// errno, which strtod sets but does not reset. "inf" and "nan" do parse, so the caller has to test
// for finite values.
bool parseValue(const std::string& text, double* out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  *out = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && errno != ERANGE;
}

// Removing '\r' lets files with Windows line endings parse like others.
std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

std::unique_ptr<TargetWeightMatrix> readTargetCoverage(const std::string& path, bool oneBasedBegins,
                                                       const FAHandle* reference) {
  std::ifstream in(path);
  if (!in) {
    // Saved at once, since later library calls may change errno.
    const int err = errno;
    throwFileFailure(path, err,
                     formatError("%s: Failed to open file %s: %s\n", "CNV", path.c_str(), std::strerror(err)));
  }
  auto store = std::make_shared<TargetStore>();
  std::vector<std::string> names;
  std::vector<std::vector<double>> rows;
  TargetWeightMatrix::TargetList targets;
  std::string raw;
  int64_t lineNo = 0;
  std::vector<std::string> fields;
  // Read counts cannot be negative; log2 copy ratios can. Neither is
  // infinite or not a number: one such value would spread through the
  // medians, the panel and every call.
  const char* const valueKind =
      oneBasedBegins ? "a log2 copy ratio (a finite number)" : "a read count (a finite number, not negative)";
  while (std::getline(in, raw)) {
    ++lineNo;
    if (!raw.empty() && raw[0] == '#') continue;
    // Trailing tabs go too, so a line whose last values are empty ends up with fewer fields and is
    // reported as short.
    const std::string line = trim(raw);
    fields.clear();
    size_t start = 0;
    // Empty fields between tabs are kept, which holds the columns in position. At least one field
    // results even from an empty line, so fields[0] below exists.
    while (true) {
      const size_t tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    if (fields[0] == "contig") {
      if (fields.size() < 5) throw std::runtime_error("Incomplete header in the input file.");
      if (!rows.empty()) throwLine(path, lineNo, "a header line follows data lines");
      names.insert(names.end(), fields.begin() + 4, fields.end());
      continue;
    }
    // This comes before the blank-line test, so a blank line ahead of the header is refused while
    // one after it is skipped.
    if (names.empty()) throw std::invalid_argument("Ill-constructed input data file.");
    if (line.empty()) continue;
    // With two samples a line needs six fields; further ones are accepted and ignored.
    if (fields.size() < names.size() + 4) {
      throwLine(path, lineNo, "expected " + std::to_string(names.size() + 4) + " fields, found " +
                                  std::to_string(fields.size()));
    }
    uint32_t begin = 0, end = 0;
    // A 1-based start of 0 must be refused here, because the decrement below would wrap it to the
    // largest 32-bit value.
    if (!parseCoordinate(fields[1], &begin) || (oneBasedBegins && begin == 0)) {
      throwLine(path, lineNo, "bad start \"" + printableText(fields[1]) + "\"");
    }
    if (!parseCoordinate(fields[2], &end)) throwLine(path, lineNo, "bad stop \"" + printableText(fields[2]) + "\"");
    // From here on both kinds of table are 0-based with an exclusive stop. A 1-based 100 to 200
    // becomes 99 to 200, 101 bases; 201 to 200 becomes 200 to 200 and is refused as empty.
    if (oneBasedBegins) --begin;
    // An empty or reversed target, or one past its contig's end, would be
    // counted, normalised and called at a place that holds no bases.
    if (begin >= end) {
      throwLine(path, lineNo,
                "target " + printableText(fields[3]) + " covers no base: start " + fields[1] +
                    (oneBasedBegins ? " lies past stop " + fields[2] + " (start 1-based, stop inclusive)"
                                    : " is not below stop " + fields[2] + " (start 0-based, stop exclusive)"));
    }
    if (reference) {
      const std::string past = pastContigEnd(IntervalList::Entry{fields[0].c_str(), begin, end, 0, {}}, *reference);
      if (!past.empty())
        throwLine(path, lineNo,
                  "target " + printableText(fields[3]) + " " + past + ": is the table made for this reference?");
    }
    std::vector<double> values(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      double& v = values[i];
      if (!parseValue(fields[4 + i], &v) || !std::isfinite(v) || (!oneBasedBegins && v < 0)) {
        throwLine(path, lineNo,
                  "column " + printableText(names[i]) + " holds \"" + printableText(fields[4 + i]) + "\", where " +
                      valueKind + " belongs");
      }
    }
    // The contig is stored before the entry is built, because the entry keeps a pointer to its
    // text and fields is overwritten by the next line.
    store->contigs.push_back(fields[0]);
    store->entries.push_back(IntervalList::Entry{store->contigs.back().c_str(), begin, end, 0, fields[3]});
    targets.push_back(&store->entries.back());
    rows.push_back(std::move(values));
  }
  // getline ends the loop on a read error as well as at the end of the file; without this test a
  // partly read table would pass as complete.
  if (in.bad()) throw std::runtime_error(formatError("%s: Failed to read file %s: %s\n", "CNV", path.c_str(), std::strerror(errno)));
  if (rows.empty()) throw std::invalid_argument("Incorrect input target weights file.");
  // The sizes are taken before rows and names are moved from.
  const int32_t nRows = static_cast<int32_t>(rows.size());
  const int32_t nCols = static_cast<int32_t>(names.size());
  auto matrix = std::make_unique<TargetWeightMatrix>(nRows, nCols, std::move(rows));
  matrix->setSampleNames(std::move(names));
  // The matrix now shares ownership of the store, so the target pointers outlive this function.
  matrix->setTargets(std::move(targets), std::move(store));
  return matrix;
}

std::vector<double> removeLowMedianTargets(TargetWeightMatrix& matrix, double p) {
  for (int32_t r = 0; r < matrix.rows(); ++r) {
    for (int32_t c = 0; c < matrix.cols(); ++c) {
      double v = matrix.get(r, c);
      if (v > 1e-10 && v < 1) {
        double divisor = 1;
        // Scales v up to at least 1, rounds it to three decimals and scales back. For 0.012346 two
        // steps give 1.2346 with divisor 100, which rounds to 1.235 and returns 0.01235. A larger
        // value such as 12.34567 takes the other branch and becomes 12.346.
        while (v > 1e-10 && v < 1) {
          v *= 10;
          divisor *= 10;
        }
        v = std::round(v * 1000) / 1000 / divisor;
      } else {
        v = std::round(v * 1000) / 1000;
      }
      matrix.set(r, c, v);
    }
  }
  matrix.computeMedians("all");
  const std::vector<double> medians = matrix.rowMedians();
  const double threshold = percentileOfVector(medians, static_cast<int32_t>(medians.size()), p);
  if (cnvDebugLevel != 0) {
    std::fprintf(stderr, "Column medians: ");
    for (double m : matrix.columnMedians()) std::fprintf(stderr, "%g, ", m);
    std::fprintf(stderr, "\nRemoving targets with low medians (threshold = %g).\n", threshold);
  }
  std::vector<int32_t> remove;
  for (int32_t r = 0; r < matrix.rows(); ++r) {
    // The relative margin keeps targets that fall short of the threshold only by floating-point
    // noise: at a threshold of 20, a median of 19.9999 stays and 19.99 goes. With a threshold of
    // 0, medians of zero or more give NaN or infinity, so none of them is removed.
    if ((medians[r] - threshold) / threshold < -1e-5) {
      if (cnvDebugLevel > 1) std::fprintf(stderr, "Remove target #%d with median = %g.\n", r, medians[r]);
      remove.push_back(r);
    }
  }
  matrix.removeRows(remove);
  std::fprintf(stderr, "Removed %lu out of %lu targets with low medians below threshold %g.\n",
               static_cast<unsigned long>(remove.size()), static_cast<unsigned long>(remove.size() + matrix.rows()),
               threshold);
  if (matrix.rows() == 0) throw std::runtime_error("All target probes are removed. Cannot perform CNV PoN creation. Exiting.");
  // The kept rows' medians survive removeRows, so this reads the cache. The copy must be taken
  // before the loop, since each set marks the medians stale.
  const std::vector<double> factors = matrix.rowMedians();
  for (int32_t r = 0; r < matrix.rows(); ++r) {
    for (int32_t c = 0; c < matrix.cols(); ++c) {
      // A row with median 0 becomes all zeros instead of being divided by zero.
      matrix.set(r, c, factors[r] == 0 ? 0.0 : matrix.get(r, c) / factors[r]);
    }
  }
  return factors;
}

// The limits of a step are computed from the matrix as the previous steps left it, so changing the
// order changes what is removed. Zeros must be gone before the logarithm in the last step.
void TargetWeightMatrix::qualityControl(double maxZeroSamplePct, double maxZeroTargetPct, double outlierMedianPct,
                                        double truncatePct) {
  static const char* const kNoSample = "All samples are removed. Cannot perform CNV PoN creation. Exiting.";
  static const char* const kNoTarget = "All target probes are removed. Cannot perform CNV PoN creation. Exiting.";
  const bool debug = cnvDebugLevel != 0;
  const bool detail = cnvDebugLevel > 1;

  // 1. Samples with too many zeros.
  int32_t maxZeros = static_cast<int32_t>(std::ceil(maxZeroSamplePct * rows_ / 100));
  if (debug) std::fprintf(stderr, "Remove samples with too many zeros. Max # of zeros = %d.\n", maxZeros);
  int32_t seen = 0, removed = 0;
  // cols_ shrinks as samples go. c advances only past a kept column, because after a removal the
  // next one slides into its place; seen counts the original positions.
  for (int32_t c = 0; c < cols_; ++seen) {
    int32_t zeros = 0;
    for (int32_t r = 0; r < rows_; ++r) zeros += isZero(rowData_[r][c]);
    if (zeros > maxZeros) {
      if (detail) std::fprintf(stderr, "Remove sample #%d with # of zeros = %d.\n", seen, zeros);
      removeColumn(c);
      ++removed;
    } else {
      ++c;
    }
  }
  std::fprintf(stderr, "Removed %d out of %d samples with too many zeros (>%d).\n", removed, seen, maxZeros);
  if (cols_ == 0) throw std::runtime_error(kNoSample);

  // 2. Targets with too many zeros.
  maxZeros = static_cast<int32_t>(std::ceil(cols_ * maxZeroTargetPct / 100));
  if (debug) std::fprintf(stderr, "Remove targets with too many zeros. Max # of zeros = %d.\n", maxZeros);
  std::vector<int32_t> dropRows;
  seen = 0;
  // Rows are only collected here and removed together afterwards, so r stays the right index
  // throughout and the list is ascending, as removeRows needs.
  for (int32_t r = 0; r < rows_; ++r, ++seen) {
    int32_t zeros = 0;
    for (double v : rowData_[r]) zeros += isZero(v);
    if (zeros > maxZeros) {
      if (detail) std::fprintf(stderr, "Remove target #%d with # of zeros = %d.\n", seen, zeros);
      dropRows.push_back(r);
    }
  }
  removeRows(dropRows);
  std::fprintf(stderr, "Removed %d out of %d targets with too many zeros (>%d).\n", static_cast<int>(dropRows.size()), seen,
               maxZeros);
  if (rows_ == 0) throw std::runtime_error(kNoTarget);

  // 3. Samples with extreme medians.
  std::vector<double> medians = columnMedians();
  const double high = percentileOfVector(medians, cols_, 100 - outlierMedianPct);
  const double low = percentileOfVector(medians, cols_, outlierMedianPct);
  if (debug) std::fprintf(stderr, "Remove samples with extreme median (%g - %g).\n", low, high);
  removed = 0;
  seen = 0;
  for (int32_t c = 0; c < cols_; ++seen) {
    // medians is a snapshot from before any removal, so it is indexed by the original position
    // seen, not by c. Once column 1 is dropped, original column 2 sits at c = 1 but its median is
    // still medians[2].
    const double m = medians[seen];
    // The comparisons are strict, so samples exactly on a limit stay.
    if (m < low || m > high) {
      if (detail) {
        std::fprintf(stderr, "Remove sample #%d (%s) with median = %g.\n", seen,
                     c < static_cast<int32_t>(sampleNames_.size()) ? sampleNames_[c].c_str() : "", m);
      }
      removeColumn(c);
      ++removed;
    } else {
      ++c;
    }
  }
  std::fprintf(stderr, "Removed %d out of %d samples with extreme medians (>%g or <%g).\n", removed, seen, high, low);
  if (cols_ == 0) throw std::runtime_error(kNoSample);

  // 4. Imputation. A row of zeros only has no value to impute from, and
  // would become -inf in the log step: such rows go first.
  dropRows.clear();
  for (int32_t r = 0; r < rows_; ++r) {
    bool allZero = true;
    for (double v : rowData_[r]) allZero = allZero && isZero(v);
    if (allZero) dropRows.push_back(r);
  }
  if (!dropRows.empty()) {
    removeRows(dropRows);
    std::fprintf(stderr, "Removed %d targets whose values are all zero.\n", static_cast<int>(dropRows.size()));
    if (rows_ == 0) throw std::runtime_error(kNoTarget);
  }
  if (debug) std::fprintf(stderr, "Impute the elements of zero values with non-zero sample median.\n");
  int32_t imputed = 0;
  std::vector<double> nonZero;
  for (int32_t r = 0; r < rows_; ++r) {
    nonZero.clear();
    for (double v : rowData_[r])
      if (!isZero(v)) nonZero.push_back(v);
    if (nonZero.size() == static_cast<size_t>(cols_)) continue;
    // The replacement is the median of this target's nonzero values across samples: a row 0, 2, 4,
    // 6 becomes 4, 2, 4, 6. The removal above guarantees that nonZero is not empty.
    const double m = median(nonZero.data(), static_cast<int32_t>(nonZero.size()), StatMode::kInPlace);
    for (int32_t c = 0; c < cols_; ++c) {
      if (!isZero(rowData_[r][c])) continue;
      if (detail) std::fprintf(stderr, "Set element (%d, %d) %g -> %g.\n", r, c, rowData_[r][c], m);
      set(r, c, m);
      ++imputed;
    }
  }
  std::fprintf(stderr, "Imputed %d elements with row medians.\n", imputed);

  // 5. Truncation of outliers.
  {
    // The percentiles work on a flat copy, so any rearranging in place leaves the matrix alone.
    // Both bounds are fixed before the first value is changed.
    std::vector<double> all = toRowMajorArray();
    const int32_t n = static_cast<int32_t>(all.size());
    const double lower = percentile(all.data(), n, StatMode::kInPlace, truncatePct);
    const double upper = percentile(all.data(), n, StatMode::kInPlace, 100 - truncatePct);
    if (debug) std::fprintf(stderr, "Truncate outlier elements (%g - %g).\n", lower, upper);
    int32_t truncated = 0;
    for (int32_t r = 0; r < rows_; ++r) {
      for (int32_t c = 0; c < cols_; ++c) {
        const double v = rowData_[r][c];
        const double t = v > upper ? upper : (v < lower ? lower : v);
        if (t == v) continue;
        if (detail) std::fprintf(stderr, "Truncate element (%d, %d) %g -> %g\n", r, c, v, t);
        set(r, c, t);
        ++truncated;
      }
    }
    std::fprintf(stderr, "Truncated %d elements outside the bound [%g, %g].\n", truncated, upper, lower);
  }

  // 6. Log ratio to the column medians, centred on their median.
  medians = columnMedians();
  if (debug) std::fprintf(stderr, "Normalize by column median and apply log_2.\n");
  // A column 2, 4, 8 has median 4 and becomes -1, 0, 1. These writes bypass set, so without the
  // explicit clearMedians the next columnMedians call would return the medians from before the
  // logarithm.
  for (auto& row : rowData_)
    for (int32_t c = 0; c < cols_; ++c) row[c] = std::log2(row[c] / medians[c]);
  clearMedians();
  medians = columnMedians();
  const double center = medianOfVector(medians, cols_);
  if (debug) std::fprintf(stderr, "subtract all matrix values with median of colMedians %g.\n", center);
  // One number is subtracted from the entire matrix, so differences between samples and between
  // targets are preserved.
  for (auto& row : rowData_)
    for (double& v : row) v -= center;
  clearMedians();
}
