#include "algo/cnv/PanelOfNormalsFile.h"

#include <H5Cpp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <cstring>
#include <stdexcept>

#include "algo/cnv/Matrix.h"
#include "algo/cnv/PanelOfNormals.h"
#include "base/ErrorFormat.h"
#include "base/OutputFiles.h"

struct PanelOfNormalsFile::Impl {
  H5::H5File file;
};

namespace {

const char kOpenFailed[] = "Failed to open Panel of Normals input file.";

bool exists(const H5::H5File& file, const std::string& name) {
  // Each level must exist before the next may be asked about.
  size_t at = 0;
  while ((at = name.find('/', at + 1)) != std::string::npos) {
    if (H5Lexists(file.getId(), name.substr(0, at).c_str(), H5P_DEFAULT) <= 0) return false;
  }
  return H5Lexists(file.getId(), name.c_str(), H5P_DEFAULT) > 0;
}

void ensureGroup(H5::H5File& file, const std::string& group) {
  if (!exists(file, group)) file.createGroup(group);
}

// Opens a data set of the wanted type class and rank; false when missing or
// of another kind.
bool openDataSet(H5::H5File& file, const std::string& name, H5T_class_t typeClass, int rank, H5::DataSet* out,
                 std::vector<hsize_t>* dims) {
  if (!exists(file, name)) return false;
  H5O_info_t info;
  if (H5Oget_info_by_name(file.getId(), name.c_str(), &info, H5P_DEFAULT) < 0 || info.type != H5O_TYPE_DATASET)
    return false;
  *out = file.openDataSet(name);
  if (out->getTypeClass() != typeClass) return false;
  if (typeClass == H5T_STRING && !out->getStrType().isVariableStr()) return false;
  H5::DataSpace space = out->getSpace();
  const int r = space.getSimpleExtentNdims();
  if (r != rank) return false;
  dims->assign(size_t(std::max(r, 1)), 1);
  if (r > 0) space.getSimpleExtentDims(dims->data());
  return true;
}

}  // namespace

PanelOfNormalsFile::PanelOfNormalsFile(const std::string& path, Access access) : name_(path), impl_(new Impl) {
  H5::Exception::dontPrint();
  try {
    if (access == kTruncate) {
      impl_->file = H5::H5File(OutputFiles::run().writePath(path), H5F_ACC_TRUNC);
    } else {
      impl_->file = H5::H5File(path, H5F_ACC_RDONLY);
    }
  } catch (const H5::Exception&) {
    throw std::invalid_argument(kOpenFailed);
  }
}

PanelOfNormalsFile::~PanelOfNormalsFile() {
  try {
    close();
  } catch (const H5::Exception&) {
  }
}

void PanelOfNormalsFile::close() { impl_->file.close(); }

void PanelOfNormalsFile::writeDoubles(const std::string& group, const std::string& dataset, const double* data,
                                      size_t count) {
  if (!data || count == 0) return;
  ensureGroup(impl_->file, group);
  const std::string path = group + dataset;
  if (exists(impl_->file, path)) return;
  const hsize_t dims[1] = {count};
  H5::DataSpace space(1, dims);
  impl_->file.createDataSet(path, H5::PredType::NATIVE_DOUBLE, space).write(data, H5::PredType::NATIVE_DOUBLE);
}

void PanelOfNormalsFile::writeScalar(const std::string& group, const std::string& dataset, double value) {
  ensureGroup(impl_->file, group);
  const std::string path = group + dataset;
  if (exists(impl_->file, path)) return;
  H5::DataSpace space(H5S_SCALAR);
  impl_->file.createDataSet(path, H5::PredType::NATIVE_DOUBLE, space).write(&value, H5::PredType::NATIVE_DOUBLE);
}

namespace {

void writeRank2(H5::H5File& file, const std::string& group, const std::string& dataset, hsize_t d0, hsize_t d1,
                const std::vector<double>& values) {
  ensureGroup(file, group);
  const std::string path = group + dataset;
  if (exists(file, path)) return;
  const hsize_t dims[2] = {d0, d1};
  H5::DataSpace space(2, dims);
  file.createDataSet(path, H5::PredType::NATIVE_DOUBLE, space).write(values.data(), H5::PredType::NATIVE_DOUBLE);
}

}  // namespace

void PanelOfNormalsFile::writeMatrix(const std::string& group, const std::string& dataset, const Matrix* matrix) {
  if (!matrix) return;
  writeRank2(impl_->file, group, dataset, hsize_t(matrix->rows()), hsize_t(matrix->cols()), matrix->toRowMajorArray());
}

void PanelOfNormalsFile::writeTransposed(const std::string& group, const std::string& dataset, const Matrix* matrix) {
  if (!matrix) return;
  writeRank2(impl_->file, group, dataset, hsize_t(matrix->cols()), hsize_t(matrix->rows()),
             matrix->toColumnMajorArray());
}

void PanelOfNormalsFile::writeStrings(const std::string& group, const std::string& dataset,
                                      const std::vector<std::string>& texts) {
  if (texts.empty()) return;
  ensureGroup(impl_->file, group);
  const std::string path = group + dataset;
  if (exists(impl_->file, path)) return;
  std::vector<const char*> ptrs;
  ptrs.reserve(texts.size());
  for (const std::string& t : texts) ptrs.push_back(t.c_str());
  const hsize_t dims[1] = {texts.size()};
  H5::DataSpace space(1, dims);
  H5::StrType type(H5::PredType::C_S1, H5T_VARIABLE);
  impl_->file.createDataSet(path, type, space).write(ptrs.data(), type);
}

bool PanelOfNormalsFile::readMatrix(const std::string& dataset, int64_t* rows, int64_t* cols,
                                    std::vector<double>* values) {
  H5::DataSet ds;
  std::vector<hsize_t> dims;
  if (!openDataSet(impl_->file, dataset, H5T_FLOAT, 2, &ds, &dims)) {
    std::fprintf(stderr, "Dataset at %s is not found.\n", dataset.c_str());
    return false;
  }
  // Shapes come from the file: refuse one that cannot be a panel's before
  // allocating for it.
  if (dims[0] > (1u << 31) || dims[1] > (1u << 31) || dims[0] * dims[1] > (hsize_t(1) << 31)) return false;
  *rows = int64_t(dims[0]);
  *cols = int64_t(dims[1]);
  values->assign(size_t(dims[0] * dims[1]), 0.0);
  if (!values->empty()) ds.read(values->data(), H5::PredType::NATIVE_DOUBLE);
  return true;
}

bool PanelOfNormalsFile::readStrings(const std::string& dataset, std::vector<std::string>* texts) {
  H5::DataSet ds;
  std::vector<hsize_t> dims;
  if (!openDataSet(impl_->file, dataset, H5T_STRING, 1, &ds, &dims)) {
    std::fprintf(stderr, "Dataset at %s is not found.\n", dataset.c_str());
    return false;
  }
  if (dims[0] > (1u << 31)) return false;
  std::vector<char*> buf(size_t(dims[0]), nullptr);
  H5::StrType type(H5::PredType::C_S1, H5T_VARIABLE);
  texts->clear();
  if (buf.empty()) return true;
  ds.read(buf.data(), type);
  for (char* p : buf) texts->emplace_back(p ? p : "");
  H5::DataSpace space = ds.getSpace();
  H5::DataSet::vlenReclaim(buf.data(), type, space);
  return true;
}

bool PanelOfNormalsFile::readDoubles(const std::string& dataset, std::vector<double>* values) {
  H5::DataSet ds;
  std::vector<hsize_t> dims;
  if (!openDataSet(impl_->file, dataset, H5T_FLOAT, 1, &ds, &dims) || dims[0] > (1u << 31)) return false;
  values->assign(size_t(dims[0]), 0.0);
  if (!values->empty()) ds.read(values->data(), H5::PredType::NATIVE_DOUBLE);
  return true;
}

bool PanelOfNormalsFile::readScalar(const std::string& dataset, double* value) {
  H5::DataSet ds;
  std::vector<hsize_t> dims;
  if (!openDataSet(impl_->file, dataset, H5T_FLOAT, 0, &ds, &dims) &&
      !openDataSet(impl_->file, dataset, H5T_FLOAT, 1, &ds, &dims)) {
    std::fprintf(stderr, "Dataset at %s is not found.\n", dataset.c_str());
    return false;
  }
  if (ds.getSpace().getSimpleExtentNpoints() < 1) return false;
  if (ds.getSpace().getSimpleExtentNdims() == 0) {
    ds.read(value, H5::PredType::NATIVE_DOUBLE);
  } else {
    std::vector<double> all(size_t(ds.getSpace().getSimpleExtentNpoints()));
    ds.read(all.data(), H5::PredType::NATIVE_DOUBLE);
    *value = all[0];
  }
  return true;
}

// ---------------------------------------------------------------------------
// The panel's file.

namespace {

std::vector<std::string> targetTable(const TargetWeightMatrix::TargetList& targets) {
  std::vector<std::string> out;
  out.reserve(targets.size() * 3);
  for (const IntervalList::Entry* e : targets) {
    out.emplace_back(e->contig);
    out.push_back(std::to_string(e->begin + 1));
    out.push_back(std::to_string(e->end));
  }
  return out;
}

std::vector<std::string> targetNames(const TargetWeightMatrix::TargetList& targets) {
  std::vector<std::string> out;
  out.reserve(targets.size());
  for (const IntervalList::Entry* e : targets) out.push_back(e->name);
  return out;
}

const TargetWeightMatrix::TargetList kNoTargets;

// Records of a loaded panel.
struct TargetStore {
  std::deque<std::string> contigs;
  std::deque<IntervalList::Entry> entries;
};

bool parseDecimal(const std::string& text, uint32_t* out) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v > UINT32_MAX) return false;
  *out = uint32_t(v);
  return true;
}

// Targets from a table of contig, begin + 1, end texts and their names;
// false when the two disagree in length or a number is bad.
bool makeTargets(const std::vector<std::string>& table, const std::vector<std::string>& names, TargetStore* store,
                 TargetWeightMatrix::TargetList* out) {
  if (table.size() != names.size() * 3) return false;
  out->clear();
  for (size_t i = 0; i < names.size(); ++i) {
    uint32_t begin = 0, end = 0;
    if (!parseDecimal(table[3 * i + 1], &begin) || begin == 0 || !parseDecimal(table[3 * i + 2], &end)) return false;
    store->contigs.push_back(table[3 * i]);
    store->entries.push_back(IntervalList::Entry{store->contigs.back().c_str(), begin - 1, end, 0, names[i]});
    out->push_back(&store->entries.back());
  }
  return true;
}

// A [samples, targets] matrix as a targets x samples TargetWeightMatrix.
std::unique_ptr<TargetWeightMatrix> transposedMatrix(int64_t samples, int64_t targets, std::vector<double> values) {
  RowMajorMatrix stored(int32_t(samples), int32_t(targets), std::move(values));
  auto transposed = stored.transpose();
  return std::make_unique<TargetWeightMatrix>(*transposed);
}

}  // namespace

void PanelOfNormals::write(const std::string& path) const {
  PanelOfNormalsFile file(path, PanelOfNormalsFile::kTruncate);
  const double version6 = 6.0, three = 3.0;
  file.writeDoubles("/version", "/values", &version6, 1);
  const TargetWeightMatrix::TargetList& fntTargets = factorNormalized ? factorNormalized->targets() : kNoTargets;
  const TargetWeightMatrix::TargetList& logTargets = logNormal ? logNormal->targets() : kNoTargets;
  if (!fntTargets.empty()) {
    file.writeDoubles("/num_target_cols", "/values", &three, 1);
    file.writeStrings("/targets", "/block0_values", targetTable(fntTargets));
  }
  if (!rawTargets.empty()) {
    file.writeDoubles("/num_target_cols", "/values", &three, 1);
    file.writeStrings("/raw_targets", "/block0_values", targetTable(rawTargets));
  }
  if (!logTargets.empty()) {
    file.writeDoubles("/num_target_cols", "/values", &three, 1);
    file.writeStrings("/log_normals_targets", "/block0_values", targetTable(logTargets));
  }
  file.writeDoubles("/target_factors", "/values", targetFactors.data(), targetFactors.size());
  file.writeDoubles("/target_variances", "/block0_values", targetVariances.data(),
                    std::min<size_t>(targetVariances.size(), size_t(m)));
  file.writeTransposed("/fnt_control_matrix", "/block0_values", factorNormalized);
  file.writeTransposed("/log_normals", "/block0_values", logNormal);
  file.writeMatrix("/log_normals_pinv", "/block0_values", logNormalPinv.get());
  file.writeTransposed("/reduced_pon", "/block0_values", reducedPanel.get());
  file.writeMatrix("/reduced_pon_pinv", "/block0_values", reducedPanelPinv.get());
  file.writeStrings("/target_factors", "/index", targetNames(fntTargets));
  file.writeStrings("/raw_targets", "/index", targetNames(rawTargets));
  file.writeStrings("/reduced_pon", "/axis1", targetNames(logTargets));
  if (factorNormalized) file.writeStrings("/fnt_control_matrix", "/axis0", factorNormalized->sampleNames());
  if (logNormal) file.writeStrings("/log_normals", "/block0_items", logNormal->sampleNames());
  if (k > 0) file.writeDoubles("/log_normals_singular_values", "/block0_values", singularValues.data(), size_t(k));
  file.close();
}

void PanelOfNormals::save(const std::string& path) const {
  errno = 0;
  try {
    write(path);
  } catch (const H5::Exception& e) {
    if (errno != 0)
      throw std::runtime_error(formatError("%s: Failed to write to file %s: %s\n", "CNV", path.c_str(), std::strerror(errno)));
    throw std::runtime_error(e.getDetailMsg());
  }
}

PanelOfNormals::PanelOfNormals(const std::string& path) : k(0), version(0) {
  errno = 0;
  try {
    read(path);
  } catch (const H5::Exception& e) {
    if (errno != 0)
      throw std::runtime_error(formatError("%s: Failed to load file %s: %s\n", "CNV", path.c_str(), std::strerror(errno)));
    throw std::runtime_error(e.getDetailMsg());
  }
}

void PanelOfNormals::read(const std::string& path) {
  PanelOfNormalsFile file(path, PanelOfNormalsFile::kRead);
  auto fail = [](const char* text) { throw std::runtime_error(text); };
  if (!file.readScalar("/version/values", &version)) fail("Failed to load version from Panel of Normals input file.\n");
  auto store = std::make_shared<TargetStore>();
  ownedTargets_ = store;
  std::vector<std::string> fntNames, rawNames, panelNames, fntTable, rawTable, panelTable, fntSamples, panelSamples;
  if (!file.readStrings("/target_factors/index", &fntNames))
    fail("Failed to load target names from Panel of Normals input file.\n");
  if (!file.readStrings("/raw_targets/index", &rawNames))
    fail("Failed to load raw target names from Panel of Normals input file.\n");
  if (!file.readStrings("/reduced_pon/axis1", &panelNames))
    fail("Failed to load panel target names from Panel of Normals input file.\n");
  if (!file.readStrings("/targets/block0_values", &fntTable))
    fail("Failed to load target list from Panel of Normals input file.\n");
  if (!file.readStrings("/raw_targets/block0_values", &rawTable))
    fail("Failed to load raw target list from Panel of Normals input file.\n");
  if (!file.readStrings("/log_normals_targets/block0_values", &panelTable))
    fail("Failed to load panel target list from Panel of Normals input file.\n");
  if (!file.readStrings("/fnt_control_matrix/axis0", &fntSamples))
    fail("Failed to load sample names from Panel of Normals input file.\n");
  if (!file.readStrings("/log_normals/block0_items", &panelSamples))
    fail("Failed to load panel sample names from Panel of Normals input file.\n");
  const size_t targetsF = fntNames.size(), samplesF = fntSamples.size();
  const size_t targetsM = panelNames.size(), samplesN = panelSamples.size();
  if (!file.readDoubles("/target_factors/values", &targetFactors))
    fail("Failed to load target factors (raw target count medians values) from Panel of Normals input file.\n");
  if (!file.readDoubles("/target_variances/block0_values", &targetVariances))
    fail("Failed to load target variances from Panel of Normals input file.\n");

  TargetWeightMatrix::TargetList fntTargets, panelTargets;
  if (!makeTargets(fntTable, fntNames, store.get(), &fntTargets))
    fail("Failed to load target list from Panel of Normals input file.\n");
  int64_t rows = 0, cols = 0;
  std::vector<double> values;
  if (!file.readMatrix("/fnt_control_matrix/block0_values", &rows, &cols, &values) || size_t(rows) != samplesF ||
      size_t(cols) != targetsF)
    fail("Failed to load target normalized count from Panel of Normals input file.\n");
  if (targetFactors.size() != targetsF)
    fail("Failed to load target factors (raw target count medians values) from Panel of Normals input file.\n");
  ownedFactorNormalized_ = transposedMatrix(rows, cols, std::move(values));
  ownedFactorNormalized_->setSampleNames(fntSamples);
  ownedFactorNormalized_->setTargets(fntTargets, store);
  factorNormalized = ownedFactorNormalized_.get();

  if (!makeTargets(panelTable, panelNames, store.get(), &panelTargets))
    fail("Failed to load panel target list from Panel of Normals input file.\n");
  if (!file.readMatrix("/log_normals/block0_values", &rows, &cols, &values) || size_t(rows) != samplesN ||
      size_t(cols) != targetsM)
    fail("Failed to load target normalized count from Panel of Normals input file.\n");
  if (targetVariances.size() != targetsM) fail("Failed to load target variances from Panel of Normals input file.\n");
  ownedLogNormal_ = transposedMatrix(rows, cols, std::move(values));
  ownedLogNormal_->setSampleNames(panelSamples);
  ownedLogNormal_->setTargets(panelTargets, store);
  logNormal = ownedLogNormal_.get();

  if (!makeTargets(rawTable, rawNames, store.get(), &rawTargets))
    fail("Failed to load raw target list from Panel of Normals input file.\n");

  m = int32_t(targetsM);
  n = int32_t(samplesN);
  if (!file.readMatrix("/log_normals_pinv/block0_values", &rows, &cols, &values) || rows != n || cols != m)
    fail("Failed to load target count inverse matrix from Panel of Normals input file.\n");
  logNormalPinv = std::make_unique<ColumnMajorMatrix>(RowMajorMatrix(n, m, std::move(values)));
  if (!file.readMatrix("/reduced_pon/block0_values", &rows, &cols, &values) || cols != m || rows < 1 ||
      rows > std::min(m, n))
    fail("Failed to load reduced target count matrix from Panel of Normals input file.\n");
  l = int32_t(rows);
  // [l, m] row-major is the m x l reduced panel column-major.
  reducedPanel = std::make_unique<ColumnMajorMatrix>(m, l, std::move(values));
  if (!file.readMatrix("/reduced_pon_pinv/block0_values", &rows, &cols, &values) || rows != l || cols != m)
    fail("Failed to load inverse of reduced target count matrix from Panel of Normals input file.\n");
  reducedPanelPinv = std::make_unique<ColumnMajorMatrix>(RowMajorMatrix(l, m, std::move(values)));
  if (file.readDoubles("/log_normals_singular_values/block0_values", &singularValues)) {
    k = int32_t(singularValues.size());
  } else {
    singularValues.clear();
    k = -1;
  }
  file.close();
}
