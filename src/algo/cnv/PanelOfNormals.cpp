/*
 * Builds a reduced-rank panel from a coverage matrix and uses it to take shared patterns out of
 * other coverage. buildPanel runs one SVD on the coverage and a second on its low-rank product,
 * and keeps the pseudo-inverses of both. tangentNormalize projects centred log2 coverage onto the
 * reduced panel and subtracts the projection; findSuspiciousSamples then looks for samples whose
 * remaining values are shifted along a contig. In coverage and results, rows are targets and
 * columns are samples. The remaining functions write results and panel contents as text.
 */
#include "algo/cnv/PanelOfNormals.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "algo/cnv/CnvDebug.h"
#include "algo/cnv/CnvStatistics.h"
#include "algo/cnv/SvdMatrix.h"

namespace {

// log2 of the smallest ratio to the column mean kept apart from zero.
const double kLogFloor = std::log2(1e-9);

}  // namespace

// The vectors hold column-major values of shapes n x m, m x l and l x m; the matrix constructors
// throw std::invalid_argument when a size does not fit.
PanelOfNormals::PanelOfNormals(int32_t m, int32_t n, int32_t k, int32_t l, std::vector<double> pinv,
                               std::vector<double> singular, std::vector<double> reduced,
                               std::vector<double> reducedPinv, TargetWeightMatrix::TargetList raw)
    : m(m),
      n(n),
      k(k),
      l(l),
      logNormalPinv(std::make_unique<ColumnMajorMatrix>(n, m, std::move(pinv))),
      singularValues(std::move(singular)),
      reducedPanel(std::make_unique<ColumnMajorMatrix>(m, l, std::move(reduced))),
      reducedPanelPinv(std::make_unique<ColumnMajorMatrix>(l, m, std::move(reducedPinv))),
      rawTargets(std::move(raw)) {}

PanelOfNormals::~PanelOfNormals() = default;

std::unique_ptr<PanelOfNormals> TargetWeightMatrix::buildPanel(int32_t requested) const {
  static const char* const kSvdFailed = "Failed to perform SVD on the target coverage matrix.";
  static const char* const kPinvFailed = "Failed to calculate pseudo-inverse.";
  svdMatrix first(rows_, cols_);
  std::vector<double> a = toColumnMajorArray();
  // The order of the tests matters: S[0] is read only after compute has succeeded and k is known
  // to be positive.
  if (!first.compute(a.data(), 'S', 'S', false) || first.k <= 0 || std::fabs(first.S[0]) < 1e-9)
    throw std::runtime_error(kSvdFailed);
  if (!first.pseudoInverse()) throw std::runtime_error(kPinvFailed);
  // Swapping with an empty temporary gives the storage back at once, which clear() would not do,
  // so less is held during the second decomposition.
  std::vector<double>().swap(a);
  std::vector<double>().swap(first.Vt);
  if (!first.lowRank(requested)) throw std::runtime_error("Failed to get low rank target weight matrix.");
  svdMatrix second(first.m, first.l);
  // lowRankProduct is the input here and is moved into the panel afterwards as the reduced matrix,
  // so its values are still needed after this call.
  if (!second.compute(first.lowRankProduct.data(), 'S', 'S', true) || second.k <= 0 || std::fabs(second.S[0]) < 1e-9)
    throw std::runtime_error(kSvdFailed);
  if (!second.pseudoInverse()) throw std::runtime_error(kPinvFailed);
  return std::make_unique<PanelOfNormals>(first.m, first.n, first.k, first.l, std::move(first.pinv),
                                          std::move(first.S), std::move(first.lowRankProduct),
                                          std::move(second.pinv), targets_);
}

// Computes t - P * (pinv(P) * z), where P is the reduced panel, t the centred log2 coverage and z
// a copy of t with the floored entries zeroed. The coverage must have as many rows as the panel
// has targets, or the multiplication throws std::invalid_argument.
std::unique_ptr<TangentResult> tangentNormalize(const TargetWeightMatrix& coverage, const PanelOfNormals& panel) {
  auto t = coverage.clone();
  const std::vector<double> means = t->columnMeans();
  for (int32_t r = 0; r < t->rows(); ++r) {
    for (int32_t c = 0; c < t->cols(); ++c) {
      // With a column mean of 50, coverage 100 becomes log2(2) = 1, and coverage 0 becomes the
      // floor, about -29.9, instead of minus infinity.
      const double ratio = t->get(r, c) / means[c];
      t->set(r, c, ratio < 1e-9 ? kLogFloor : std::log2(ratio));
    }
  }
  const std::vector<double> medians = t->columnMedians();
  for (int32_t r = 0; r < t->rows(); ++r)
    for (int32_t c = 0; c < t->cols(); ++c) t->set(r, c, t->get(r, c) - medians[c]);
  // Floored entries carry no coverage: they take no part in the fit.
  auto z = t->clone();
  // The margin of 1 allows for the medians already subtracted: with a column median of -0.5 a
  // floored entry stands at about -29.4, still below the limit of about -28.9. Only the copy is
  // zeroed; t keeps its values for the subtraction.
  for (int32_t r = 0; r < z->rows(); ++r)
    for (int32_t c = 0; c < z->cols(); ++c)
      if (z->get(r, c) <= kLogFloor + 1) z->set(r, c, 0.0);
  auto beta = std::make_unique<RowMajorMatrix>(panel.l, t->cols());
  panel.reducedPanelPinv->multiplyToRowMajor(*z, *beta);
  z.reset();
  auto proj = std::make_unique<RowMajorMatrix>(t->rows(), t->cols());
  panel.reducedPanel->multiply(*beta, *proj);
  // proj is both operand and destination, which saves a third matrix of full size.
  t->subtract(*proj, *proj);
  auto result = std::make_unique<TangentResult>();
  result->tangent = std::move(proj);
  result->betaHats = std::move(beta);
  result->input = coverage.clone();
  result->preTangent = std::move(t);
  return result;
}

void TangentResult::writeOutputs(const std::string& prefix) const {
  std::vector<std::string> labels;
  labels.reserve(input->targets().size());
  // Starts become 1-based while the exclusive end serves as an inclusive one: [99, 200) prints as
  // 100 and 200. Each label holds the four leading columns of the header.
  for (const IntervalList::Entry* e : input->targets())
    labels.push_back(std::string(e->contig) + "\t" + std::to_string(e->begin + 1) + "\t" + std::to_string(e->end) +
                     "\t" + e->name);
  // Every column is a sample: name them all.
  std::string header = "contig\tstart\tstop\tname";
  for (const std::string& name : input->sampleNames()) header += "\t" + name;
  tangent->write(prefix + ".tn.tsv", header, labels);
  if (cnvDebugLevel != 0) {
    // No labels or header here: the rows of betaHats belong to the panel's reduced dimension, not
    // to targets.
    betaHats->write(prefix + ".betaHats.txt", "", {});
    preTangent->write(prefix + ".preTangent.txt", header, labels);
  }
}

std::vector<std::string> findSuspiciousSamples(const TangentResult& result) {
  const std::vector<std::string>& names = result.input->sampleNames();
  const RowMajorMatrix& t = *result.tangent;
  // Column numbers index names below, so the two counts must agree.
  if (int32_t(names.size()) != t.cols()) {
    throw std::invalid_argument(
        "The number of targets in the input tangent normalization result does not match the number of samples");
  }
  const TargetWeightMatrix::TargetList& targets = result.input->targets();
  const int32_t total = int32_t(targets.size());
  const int32_t samples = t.cols();
  std::vector<bool> active(samples, true);
  std::vector<std::string> flagged;
  if (total == 0) return flagged;
  std::vector<double> values, quarter;
  // Compares each quarter of a run, one sample at a time, with the median of all samples over the
  // whole run. Values go back from log2 to ratios first, so the limit 0.12 is a difference of
  // ratios: a quarter at log2 0.2 is about 1.149 and is flagged against an overall median of 1.
  auto examine = [&](int32_t start, int32_t h, const char* contig) {
    values.clear();
    for (int32_t r = start; r < start + h; ++r)
      for (int32_t c = 0; c < samples; ++c) values.push_back(std::pow(2.0, t.get(r, c)));
    const double overall = median(values.data(), int32_t(values.size()), StatMode::kInPlace);
    std::vector<int32_t> flaggedHere;
    for (int32_t j = 0; j < samples; ++j) {
      if (!active[j]) continue;
      for (int32_t u = 0; u < 4; ++u) {
        // Quarters are h / 4 rows long, rounded down: for h = 10 they start at 0, 2, 5 and 7 with
        // two rows each, and rows 4 and 9 fall in none.
        const int32_t from = start + u * h / 4;
        quarter.clear();
        for (int32_t r = from; r < from + h / 4; ++r) quarter.push_back(std::pow(2.0, t.get(r, j)));
        const double b = median(quarter.data(), int32_t(quarter.size()), StatMode::kInPlace);
        if (std::fabs(b - overall) >= 0.12) {
          std::fprintf(stderr, "Sample #%d %s is suspicious at contig %s with partial median %g larger than %g.\n", j,
                       names[j].c_str(), contig, b - overall, 0.12);
          flagged.push_back(names[j]);
          flaggedHere.push_back(j);
          break;
        }
      }
    }
    // A flagged sample is not examined in later runs, so each column is reported at most once, but
    // its values still count in the overall median.
    for (int32_t j : flaggedHere) active[j] = false;
  };
  // Runs of one contig; a run of three targets or fewer grows over the next
  // targets (whatever their contig) until it holds four.
  int32_t runStart = 0;
  const char* runContig = targets[0]->contig;
  for (int32_t i = 1; i < total; ++i) {
    const bool last = i == total - 1;
    // Building a string compares the contig names as text, not as pointers.
    if (!last && std::string(targets[i]->contig) == runContig) continue;
    const int32_t runEnd = last ? total : i;
    const int32_t h = runEnd - runStart;
    // Fewer than four targets would leave the quarters empty. runStart stays put, so the run
    // grows: with two targets on A followed by many on B, the first run examined is targets 0 to
    // 3, reported under A.
    if (h <= 3) continue;
    examine(runStart, h, runContig);
    runStart = i;
    runContig = targets[i]->contig;
  }
  return flagged;
}

void writeTargetList(const std::string& path, const TargetWeightMatrix::TargetList& targets) {
  std::string body;
  for (const IntervalList::Entry* e : targets)
    body += std::string(e->contig) + "\t" + std::to_string(e->begin + 1) + "\t" + std::to_string(e->end) + "\t" +
            e->name + "\n";
  writeCnvTextFile(path, body);
}

// A count of 0 reads nothing from values and writes an empty file.
void writeValues(const std::string& path, const double* values, size_t count) {
  std::string body;
  char buf[40];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(buf, sizeof buf, "%g\n", values[i]);
    body += buf;
  }
  writeCnvTextFile(path, body);
}

void PanelOfNormals::dump(const std::string& prefix) const {
  logNormalPinv->write(prefix + "_inverse.txt", "", {});
  reducedPanel->write(prefix + "_reduced_counts.txt", "", {});
  reducedPanelPinv->write(prefix + "_reduced_counts_inverse.txt", "", {});
  writeValues(prefix + "_singular.txt", singularValues.data(), singularValues.size());
  writeValues(prefix + "_targetVar.txt", targetVariances.data(), std::min<size_t>(targetVariances.size(), size_t(m)));
  writeValues(prefix + "_targetFactor.txt", targetFactors.data(), std::min<size_t>(targetFactors.size(), size_t(m)));
  // logNormal and factorNormalized may be null; their lists are then written as empty files, so
  // the dump has the same set of files either way.
  writeTargetList(prefix + "_logNormTargetList.txt", logNormal ? logNormal->targets() : TargetWeightMatrix::TargetList());
  writeTargetList(prefix + "_rawTargetList.txt", rawTargets);
  writeTargetList(prefix + "_targetList.txt",
                  factorNormalized ? factorNormalized->targets() : TargetWeightMatrix::TargetList());
}
