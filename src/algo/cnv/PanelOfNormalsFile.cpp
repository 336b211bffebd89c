#include "algo/cnv/PanelOfNormalsFile.h"

#include <H5Cpp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <deque>
#include <cstring>
#include <map>
#include <stdexcept>

#include "algo/cnv/Matrix.h"
#include "algo/cnv/PanelOfNormals.h"
#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"
#include "base/OutputFiles.h"

namespace {

const char kOpenFailed[] = "Failed to open Panel of Normals input file.";
const char kNotAPanel[] = "not an HDF5 file; a panel of normals is made by CNV --create_pon";

// The refusal of a panel file: the fixed text, then which file and why.
std::string openFailed(const std::string& path, const std::string& why) {
  return std::string(kOpenFailed) + " " + path + ": " + why;
}

// Longest text of a panel: contig and sample names, target names, numbers.
constexpr uint64_t kMaxText = 1 << 16;

// The HDF5 signature, at the start of the file or of its superblock after
// a user block of 512, 1024, 2048... bytes.
const unsigned char kSignature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};

uint64_t littleEndian(const unsigned char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = n; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

bool readAt(int fd, uint64_t offset, void* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t r = pread(fd, static_cast<char*>(buf) + done, n - done, off_t(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += size_t(r);
  }
  return true;
}

}  // namespace

// The library reads the file's metadata; the texts, which it keeps in global
// heap collections without checksums, are read here, each checked against
// its collection before a byte of it is copied (the library would copy an
// object of a damaged size into a buffer of the text's length).
//
// A text element of a data set is its length (4 bytes), the address of its
// collection and the object's index (4 bytes). A collection is "GCOL",
// version 1, 3 reserved bytes and its size, then objects, each an index
// (2 bytes), a reference count (2), 4 reserved bytes, its size and its
// bytes padded to 8; index 0 is the free space at the end.
struct PanelOfNormalsFile::Impl {
  // A close the library fails leaves the file half torn down under the same
  // id, which a second close (H5File's destructor's) reads freed memory of:
  // file is closed once, and given up after a failed close (owned released).
  std::unique_ptr<H5::H5File> owned = std::make_unique<H5::H5File>();
  H5::H5File& file = *owned;
  bool closed = false;
  int fd = -1;
  uint64_t fileSize = 0;
  uint64_t base = 0;  // addresses count from here (the user block's size)
  size_t addressSize = 8, lengthSize = 8;
  struct Collection {
    std::vector<unsigned char> bytes;
    std::map<uint16_t, std::pair<size_t, uint64_t>> objects;  // index -> (offset, size)
  };
  std::map<uint64_t, Collection> heaps;

  ~Impl() {
    if (fd >= 0) ::close(fd);
  }

  // What is wrong with where ds keeps its elements of size element bytes, or
  // "": a contiguous data set must hold exactly its elements, inside the file;
  // texts must be contiguous (they are read here, not by the library).
  std::string storageProblem(const H5::DataSet& ds, size_t element, bool texts) const {
    const hssize_t points = ds.getSpace().getSimpleExtentNpoints();
    if (points < 0 || uint64_t(points) > (uint64_t(1) << 31)) return "has an impossible number of elements";
    H5::DSetCreatPropList plist = ds.getCreatePlist();
    if (plist.getLayout() != H5D_CONTIGUOUS) return texts ? "keeps its texts other than contiguously" : "";
    const uint64_t want = uint64_t(points) * element;
    const hsize_t stored = H5Dget_storage_size(ds.getId());
    if (want == 0) return "";
    const haddr_t offset = H5Dget_offset(ds.getId());
    if (stored != want || offset == HADDR_UNDEF) return "does not store its " + std::to_string(points) + " elements";
    if (offset > fileSize || fileSize - offset < base ||
        fileSize - offset - base < want)
      return "lies beyond the end of the file";
    return "";
  }

  // The collection at address; null with why set when it is not one.
  const Collection* collection(uint64_t address, std::string* why) {
    auto found = heaps.find(address);
    if (found != heaps.end()) return &found->second;
    const size_t header = (8 + lengthSize + 7) / 8 * 8;
    unsigned char head[32];
    const uint64_t at = base + address;
    if (at < base || at > fileSize || fileSize - at < header || !readAt(fd, at, head, header) ||
        std::memcmp(head, "GCOL", 4) != 0 || head[4] != 1) {
      *why = "a text refers to no heap collection at address " + std::to_string(address);
      return nullptr;
    }
    const uint64_t size = littleEndian(head + 8, lengthSize);
    if (size < header || size > fileSize - at) {
      *why = "the heap collection at address " + std::to_string(address) + " ends beyond the file";
      return nullptr;
    }
    Collection c;
    c.bytes.resize(size_t(size));
    if (!readAt(fd, at, c.bytes.data(), c.bytes.size())) {
      *why = "the heap collection at address " + std::to_string(address) + " cannot be read";
      return nullptr;
    }
    const size_t objectHeader = 8 + lengthSize;
    for (size_t pos = header; pos + objectHeader <= c.bytes.size();) {
      const uint16_t index = uint16_t(littleEndian(&c.bytes[pos], 2));
      const uint64_t n = littleEndian(&c.bytes[pos + 8], lengthSize);
      if (index == 0) break;  // the free space
      if (n > c.bytes.size() - pos - objectHeader || c.objects.count(index)) {
        *why = "the heap collection at address " + std::to_string(address) + " is damaged";
        return nullptr;
      }
      c.objects[index] = {pos + objectHeader, n};
      pos += objectHeader + size_t((n + 7) / 8 * 8);
    }
    return &heaps.emplace(address, std::move(c)).first->second;
  }
};

namespace {

// 1 when the object name exists, 0 when it does not, -1 when the library
// cannot tell: an object header on the way fails its checksum or does not
// parse, which is damage, not absence.
int linkState(const H5::H5File& file, const std::string& name) {
  // Each level must exist before the next may be asked about.
  size_t at = 0;
  while ((at = name.find('/', at + 1)) != std::string::npos) {
    const htri_t level = H5Lexists(file.getId(), name.substr(0, at).c_str(), H5P_DEFAULT);
    if (level <= 0) return level < 0 ? -1 : 0;
  }
  const htri_t last = H5Lexists(file.getId(), name.c_str(), H5P_DEFAULT);
  return last < 0 ? -1 : last > 0 ? 1 : 0;
}

bool exists(const H5::H5File& file, const std::string& name) { return linkState(file, name) > 0; }

void ensureGroup(H5::H5File& file, const std::string& group) {
  if (!exists(file, group)) file.createGroup(group);
}

}  // namespace

namespace {

// Where the superblock starts (the user block's size); false when the file
// holds no HDF5 signature where one may stand.
bool findSuperblock(int fd, uint64_t size, uint64_t* at, int* version) {
  for (uint64_t pos = 0; pos + 9 <= size; pos = pos == 0 ? 512 : pos * 2) {
    unsigned char head[9];
    if (!readAt(fd, pos, head, sizeof head)) return false;
    if (std::memcmp(head, kSignature, 8) == 0) {
      *at = pos;
      *version = head[8];
      return true;
    }
  }
  return false;
}

}  // namespace

PanelOfNormalsFile::PanelOfNormalsFile(const std::string& path, Access access) : name_(path), impl_(new Impl) {
  H5::Exception::dontPrint();
  try {
    if (access == kTruncate) {
      // Superblock version 2 and version 2 object headers, which carry
      // checksums of the file's metadata; readers from HDF5 1.8 on read
      // them.
      H5::FileAccPropList fapl;
      fapl.setLibverBounds(H5F_LIBVER_V18, H5F_LIBVER_LATEST);
      // The library opens the file by name: made here, under the run's
      // rule for files it writes.
      OutputFiles& files = OutputFiles::run();
      impl_->fd = files.openToWrite(path, O_RDWR | O_CREAT | O_TRUNC);
      if (impl_->fd < 0) throwFileFailure<std::invalid_argument>(path, errno, openFailed(path, strerror(errno)));
      impl_->file = H5::H5File(files.nameOfOpenFile(impl_->fd, path), H5F_ACC_TRUNC, H5::FileCreatPropList::DEFAULT,
                               fapl);
      return;
    }
    impl_->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (impl_->fd < 0) refuseFileLimit(path, errno);
    struct stat st;
    int version = 0;
    if (impl_->fd < 0 || fstat(impl_->fd, &st) != 0) throw std::invalid_argument(openFailed(path, strerror(errno)));
    if (!S_ISREG(st.st_mode)) throw std::invalid_argument(openFailed(path, "not a regular file"));
    if (!findSuperblock(impl_->fd, uint64_t(st.st_size), &impl_->base, &version))
      throw std::invalid_argument(openFailed(path, kNotAPanel));
    if (version > 3) throw std::invalid_argument(openFailed(path, "an HDF5 superblock version this reader does not know"));
    impl_->fileSize = uint64_t(st.st_size);
    // The library verifies the checksums of a version 2 or 3 superblock and
    // of the metadata such files hold; older files carry none.
    impl_->file = H5::H5File(path, H5F_ACC_RDONLY);
    H5::FileCreatPropList fcpl = impl_->file.getCreatePlist();
    fcpl.getSizes(impl_->addressSize, impl_->lengthSize);
    if (impl_->addressSize < 2 || impl_->addressSize > 8 || impl_->lengthSize < 2 || impl_->lengthSize > 8)
      throw std::invalid_argument(openFailed(path, "damaged HDF5 address sizes"));
  } catch (const H5::Exception& e) {
    const std::string detail = e.getDetailMsg();
    throw std::invalid_argument(openFailed(path, access == kTruncate ? "the HDF5 library cannot create it"
                                                 : detail.empty() ? "the HDF5 library cannot read it"
                                                                  : "the HDF5 library cannot read it (" + detail + ")"));
  }
}

PanelOfNormalsFile::~PanelOfNormalsFile() {
  try {
    close();
  } catch (const H5::Exception&) {
  }
}

void PanelOfNormalsFile::close() {
  if (impl_->closed) return;
  impl_->closed = true;
  try {
    impl_->file.close();
  } catch (const H5::Exception&) {
    static_cast<void>(impl_->owned.release());
    throw;
  }
}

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

[[noreturn]] void PanelOfNormalsFile::damaged(const std::string& what) const {
  throw std::runtime_error(
      formatError("%s: Panel of Normals input file %s is damaged: %s\n", "CNV", name_.c_str(), what.c_str()));
}

bool PanelOfNormalsFile::shape(const std::string& dataset, Kind kind, int rank, std::vector<int64_t>* dims) {
  // A data set the panel may lack is left out when it is absent, never when
  // the way to it cannot be read.
  const int state = linkState(impl_->file, dataset);
  if (state < 0) damaged("the HDF5 library cannot read the way to " + dataset);
  if (state == 0) return false;
  H5O_info_t info;
  if (H5Oget_info_by_name(impl_->file.getId(), dataset.c_str(), &info, H5P_DEFAULT) < 0 ||
      info.type != H5O_TYPE_DATASET)
    damaged(dataset + " is not a data set");
  H5::DataSet ds = impl_->file.openDataSet(dataset);
  const H5T_class_t typeClass = ds.getTypeClass();
  size_t element = 0;
  if (kind == kTexts) {
    if (typeClass != H5T_STRING || !ds.getStrType().isVariableStr()) damaged("data set " + dataset + " holds no texts");
    element = 8 + impl_->addressSize;
  } else {
    if (typeClass != H5T_FLOAT) damaged("data set " + dataset + " holds no numbers");
    element = ds.getFloatType().getSize();
    if (element != 4 && element != 8) damaged("data set " + dataset + " holds numbers of another size");
  }
  H5::DataSpace space = ds.getSpace();
  const int stored = space.getSimpleExtentNdims();
  // A single number may be stored as a scalar or in one dimension.
  if (rank < 0 && (stored == 0 || stored == 1)) rank = stored;
  if (stored != rank)
    damaged("data set " + dataset + " has rank " + std::to_string(stored) + ", not " + std::to_string(rank));
  std::vector<hsize_t> d(size_t(std::max(rank, 1)), 1);
  if (rank > 0) space.getSimpleExtentDims(d.data());
  const std::string problem = impl_->storageProblem(ds, element, kind == kTexts);
  if (!problem.empty()) damaged("data set " + dataset + " " + problem);
  dims->assign(d.begin(), d.begin() + rank);
  return true;
}

bool PanelOfNormalsFile::readMatrix(const std::string& dataset, int64_t* rows, int64_t* cols,
                                    std::vector<double>* values) {
  std::vector<int64_t> dims;
  if (!shape(dataset, kDoubles, 2, &dims)) {
    std::fprintf(stderr, "Dataset at %s is not found.\n", dataset.c_str());
    return false;
  }
  *rows = dims[0];
  *cols = dims[1];
  values->assign(size_t(dims[0] * dims[1]), 0.0);
  if (!values->empty()) impl_->file.openDataSet(dataset).read(values->data(), H5::PredType::NATIVE_DOUBLE);
  return true;
}

bool PanelOfNormalsFile::readStrings(const std::string& dataset, std::vector<std::string>* texts) {
  std::vector<int64_t> dims;
  if (!shape(dataset, kTexts, 1, &dims)) {
    std::fprintf(stderr, "Dataset at %s is not found.\n", dataset.c_str());
    return false;
  }
  texts->clear();
  if (dims[0] == 0) return true;
  const size_t element = 8 + impl_->addressSize;
  std::vector<unsigned char> raw(size_t(dims[0]) * element);
  H5::DataSet ds = impl_->file.openDataSet(dataset);
  if (!readAt(impl_->fd, impl_->base + H5Dget_offset(ds.getId()), raw.data(), raw.size()))
    damaged("data set " + dataset + " cannot be read");
  texts->reserve(size_t(dims[0]));
  for (size_t i = 0; i < size_t(dims[0]); ++i) {
    const unsigned char* p = &raw[i * element];
    const uint64_t length = littleEndian(p, 4);
    const uint64_t address = littleEndian(p + 4, impl_->addressSize);
    const uint64_t index = littleEndian(p + 4 + impl_->addressSize, 4);
    auto which = [&] { return "text " + std::to_string(i) + " of data set " + dataset; };
    if (length == 0) {
      texts->emplace_back();
      continue;
    }
    if (length > kMaxText) damaged(which() + " is longer than " + std::to_string(kMaxText) + " bytes");
    std::string why;
    const Impl::Collection* c = impl_->collection(address, &why);
    if (!c) damaged(which() + ": " + why);
    auto object = index <= UINT16_MAX ? c->objects.find(uint16_t(index)) : c->objects.end();
    if (object == c->objects.end() || object->second.second != length)
      damaged(which() + " does not match its heap object");
    texts->emplace_back(reinterpret_cast<const char*>(&c->bytes[object->second.first]), size_t(length));
  }
  return true;
}

bool PanelOfNormalsFile::readDoubles(const std::string& dataset, std::vector<double>* values) {
  std::vector<int64_t> dims;
  if (!shape(dataset, kDoubles, 1, &dims)) return false;
  values->assign(size_t(dims[0]), 0.0);
  if (!values->empty()) impl_->file.openDataSet(dataset).read(values->data(), H5::PredType::NATIVE_DOUBLE);
  return true;
}

bool PanelOfNormalsFile::readScalar(const std::string& dataset, double* value) {
  std::vector<int64_t> dims;
  if (!shape(dataset, kDoubles, -1, &dims)) {
    std::fprintf(stderr, "Dataset at %s is not found.\n", dataset.c_str());
    return false;
  }
  H5::DataSet ds = impl_->file.openDataSet(dataset);
  std::vector<double> all(size_t(std::max<hssize_t>(ds.getSpace().getSimpleExtentNpoints(), 0)));
  if (all.empty()) return false;
  ds.read(all.data(), H5::PredType::NATIVE_DOUBLE);
  *value = all[0];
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
    // The output the user named cannot hold the panel: a refusal of it,
    // whatever the library met.
    const int err = errno;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      throw std::invalid_argument(formatError(
          "%s: Failed to write to file %s: it is no regular file, and the library reads a panel of normals (an HDF5 "
          "file) back while it writes it; give a file name in its place, such as --create_pon output_PoN.h5\n",
          "CNV", path.c_str()));
    const std::string why = err != 0 ? std::strerror(err) : "the HDF5 library failed (" + e.getDetailMsg() + ")";
    throwFileFailure<std::invalid_argument>(
        path, err, formatError("%s: Failed to write to file %s: %s\n", "CNV", path.c_str(), why.c_str()));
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

namespace {

// The data sets of a panel in reading order, with the text of the error of
// a missing one.
struct PanelDataSet {
  const char* name;
  PanelOfNormalsFile::Kind kind;
  int rank;
  const char* missing;
  bool reportMissing;  // "Dataset at ... is not found." first
};

const char kTargetsMissing[] = "Failed to load target list from Panel of Normals input file.\n";
const char kCountsMissing[] = "Failed to load target normalized count from Panel of Normals input file.\n";
const char kFactorsMissing[] =
    "Failed to load target factors (raw target count medians values) from Panel of Normals input file.\n";
const char kVariancesMissing[] = "Failed to load target variances from Panel of Normals input file.\n";

enum PanelSet {
  kFntNames, kRawNames, kPanelNames, kFntTable, kRawTable, kPanelTable, kFntSamples, kPanelSamples, kFactors,
  kVariances, kFnt, kLogNormal, kPinv, kReduced, kReducedPinv, kPanelSets
};

const PanelDataSet kPanelDataSets[kPanelSets] = {
    {"/target_factors/index", PanelOfNormalsFile::kTexts, 1,
     "Failed to load target names from Panel of Normals input file.\n", true},
    {"/raw_targets/index", PanelOfNormalsFile::kTexts, 1,
     "Failed to load raw target names from Panel of Normals input file.\n", true},
    {"/reduced_pon/axis1", PanelOfNormalsFile::kTexts, 1,
     "Failed to load panel target names from Panel of Normals input file.\n", true},
    {"/targets/block0_values", PanelOfNormalsFile::kTexts, 1, kTargetsMissing, true},
    {"/raw_targets/block0_values", PanelOfNormalsFile::kTexts, 1,
     "Failed to load raw target list from Panel of Normals input file.\n", true},
    {"/log_normals_targets/block0_values", PanelOfNormalsFile::kTexts, 1,
     "Failed to load panel target list from Panel of Normals input file.\n", true},
    {"/fnt_control_matrix/axis0", PanelOfNormalsFile::kTexts, 1,
     "Failed to load sample names from Panel of Normals input file.\n", true},
    {"/log_normals/block0_items", PanelOfNormalsFile::kTexts, 1,
     "Failed to load panel sample names from Panel of Normals input file.\n", true},
    {"/target_factors/values", PanelOfNormalsFile::kDoubles, 1, kFactorsMissing, false},
    {"/target_variances/block0_values", PanelOfNormalsFile::kDoubles, 1, kVariancesMissing, false},
    {"/fnt_control_matrix/block0_values", PanelOfNormalsFile::kDoubles, 2, kCountsMissing, true},
    {"/log_normals/block0_values", PanelOfNormalsFile::kDoubles, 2, kCountsMissing, true},
    {"/log_normals_pinv/block0_values", PanelOfNormalsFile::kDoubles, 2,
     "Failed to load target count inverse matrix from Panel of Normals input file.\n", true},
    {"/reduced_pon/block0_values", PanelOfNormalsFile::kDoubles, 2,
     "Failed to load reduced target count matrix from Panel of Normals input file.\n", true},
    {"/reduced_pon_pinv/block0_values", PanelOfNormalsFile::kDoubles, 2,
     "Failed to load inverse of reduced target count matrix from Panel of Normals input file.\n", true},
};

// A panel built here holds finite numbers only. One that is not (a NaN or
// an infinity) would reach every copy ratio through the projection on the
// panel, or a target's factor or variance, and come out as a NaN segment
// called neutral: the file is damaged. values is the data set's content,
// row-major with cols columns (0: a vector); targets, when given, name the
// entries of its last axis.
void requireFinite(const PanelOfNormalsFile& file, const char* dataset, const std::vector<double>& values,
                   int64_t cols, const std::vector<std::string>* targets) {
  for (size_t i = 0; i < values.size(); ++i) {
    const double v = values[i];
    if (std::isfinite(v)) continue;
    const size_t last = cols > 0 ? i % size_t(cols) : i;
    std::string where = cols > 0 ? "[" + std::to_string(i / size_t(cols)) + ", " + std::to_string(last) + "]"
                                 : "[" + std::to_string(i) + "]";
    if (targets && last < targets->size()) where += " (target " + printableText((*targets)[last]) + ")";
    file.damaged(std::string("data set ") + dataset + " holds " + (std::isnan(v) ? "nan" : v > 0 ? "inf" : "-inf") +
                 " at " + where + ", where a finite number belongs");
  }
}

// Every target lies on a named contig.
void requireContigs(const PanelOfNormalsFile& file, const char* dataset,
                    const TargetWeightMatrix::TargetList& targets) {
  for (const IntervalList::Entry* t : targets)
    if (*t->contig == '\0') file.damaged("target " + printableText(t->name) + " has no contig in " + dataset);
}

// The factor-normalised and the decomposed targets are raw targets of the
// same panel: one that the raw table places otherwise under the same name
// is damage, and the calls would be written at the wrong place.
void requireRawPlaces(const PanelOfNormalsFile& file, const char* dataset,
                      const TargetWeightMatrix::TargetList& targets, const TargetWeightMatrix::TargetList& raw) {
  const auto moved = firstMovedTarget(targets, raw, false);
  if (!moved.first) return;
  file.damaged("target " + printableText(moved.first->name) + " is at " + targetPlace(*moved.first) + " in " + dataset +
               " and at " + targetPlace(*moved.second) + " in " + kPanelDataSets[kRawTable].name);
}

}  // namespace

void PanelOfNormals::read(const std::string& path) {
  PanelOfNormalsFile file(path, PanelOfNormalsFile::kRead);
  auto fail = [](const char* text) { throw std::runtime_error(text); };
  if (!file.readScalar("/version/values", &version)) fail("Failed to load version from Panel of Normals input file.\n");
  auto store = std::make_shared<TargetStore>();
  ownedTargets_ = store;

  // Every shape first, checked against the others before anything is read:
  // a size the file gets wrong is named, never trusted.
  std::vector<int64_t> dims[kPanelSets];
  for (int i = 0; i < kPanelSets; ++i) {
    const PanelDataSet& d = kPanelDataSets[i];
    if (file.shape(d.name, d.kind, d.rank, &dims[i])) continue;
    if (d.reportMissing) std::fprintf(stderr, "Dataset at %s is not found.\n", d.name);
    fail(d.missing);
  }
  auto size = [&](int set) { return dims[set][0]; };
  auto agree = [&](int set, int axis, int64_t want, const std::string& why) {
    const PanelDataSet& d = kPanelDataSets[set];
    const char* what = d.rank == 1 ? (d.kind == PanelOfNormalsFile::kTexts ? " texts" : " values")
                                   : axis == 0 ? " rows" : " columns";
    if (dims[set][size_t(axis)] != want)
      file.damaged(std::string("data set ") + d.name + " holds " + std::to_string(dims[set][size_t(axis)]) + what +
                   ", " + why);
  };
  const int64_t targetsF = size(kFntNames), targetsR = size(kRawNames), targetsM = size(kPanelNames);
  const int64_t samplesF = size(kFntSamples), samplesN = size(kPanelSamples);
  agree(kFntTable, 0, 3 * targetsF, "not 3 for each name of /target_factors/index");
  agree(kRawTable, 0, 3 * targetsR, "not 3 for each name of /raw_targets/index");
  agree(kPanelTable, 0, 3 * targetsM, "not 3 for each name of /reduced_pon/axis1");
  agree(kFactors, 0, targetsF, "not one for each name of /target_factors/index");
  agree(kVariances, 0, targetsM, "not one for each name of /reduced_pon/axis1");
  agree(kFnt, 0, samplesF, "not one for each name of /fnt_control_matrix/axis0");
  agree(kFnt, 1, targetsF, "not one for each name of /target_factors/index");
  for (int set : {kLogNormal, kPinv}) {
    agree(set, 0, samplesN, "not one for each name of /log_normals/block0_items");
    agree(set, 1, targetsM, "not one for each name of /reduced_pon/axis1");
  }
  const int64_t components = size(kReduced);
  if (components < 1 || components > std::min(targetsM, samplesN))
    file.damaged(std::string("data set ") + kPanelDataSets[kReduced].name + " holds " + std::to_string(components) +
                 " rows, not between 1 and its targets and samples");
  agree(kReduced, 1, targetsM, "not one for each name of /reduced_pon/axis1");
  agree(kReducedPinv, 0, components, "not as many as /reduced_pon/block0_values");
  agree(kReducedPinv, 1, targetsM, "not one for each name of /reduced_pon/axis1");

  std::vector<std::string> texts[kFactors];
  for (int i = 0; i < kFactors; ++i)
    if (!file.readStrings(kPanelDataSets[i].name, &texts[i])) fail(kPanelDataSets[i].missing);
  if (!file.readDoubles(kPanelDataSets[kFactors].name, &targetFactors)) fail(kFactorsMissing);
  requireFinite(file, kPanelDataSets[kFactors].name, targetFactors, 0, &texts[kFntNames]);
  if (!file.readDoubles(kPanelDataSets[kVariances].name, &targetVariances)) fail(kVariancesMissing);
  requireFinite(file, kPanelDataSets[kVariances].name, targetVariances, 0, &texts[kPanelNames]);

  TargetWeightMatrix::TargetList fntTargets, panelTargets;
  if (!makeTargets(texts[kFntTable], texts[kFntNames], store.get(), &fntTargets)) fail(kTargetsMissing);
  int64_t rows = 0, cols = 0;
  std::vector<double> values;
  if (!file.readMatrix(kPanelDataSets[kFnt].name, &rows, &cols, &values)) fail(kCountsMissing);
  requireFinite(file, kPanelDataSets[kFnt].name, values, cols, &texts[kFntNames]);
  ownedFactorNormalized_ = transposedMatrix(rows, cols, std::move(values));
  ownedFactorNormalized_->setSampleNames(texts[kFntSamples]);
  ownedFactorNormalized_->setTargets(fntTargets, store);
  factorNormalized = ownedFactorNormalized_.get();

  if (!makeTargets(texts[kPanelTable], texts[kPanelNames], store.get(), &panelTargets))
    fail("Failed to load panel target list from Panel of Normals input file.\n");
  if (!file.readMatrix(kPanelDataSets[kLogNormal].name, &rows, &cols, &values)) fail(kCountsMissing);
  requireFinite(file, kPanelDataSets[kLogNormal].name, values, cols, &texts[kPanelNames]);
  ownedLogNormal_ = transposedMatrix(rows, cols, std::move(values));
  ownedLogNormal_->setSampleNames(texts[kPanelSamples]);
  ownedLogNormal_->setTargets(panelTargets, store);
  logNormal = ownedLogNormal_.get();

  if (!makeTargets(texts[kRawTable], texts[kRawNames], store.get(), &rawTargets))
    fail("Failed to load raw target list from Panel of Normals input file.\n");
  requireContigs(file, kPanelDataSets[kRawTable].name, rawTargets);
  requireContigs(file, kPanelDataSets[kFntTable].name, fntTargets);
  requireContigs(file, kPanelDataSets[kPanelTable].name, panelTargets);
  requireRawPlaces(file, kPanelDataSets[kFntTable].name, fntTargets, rawTargets);
  requireRawPlaces(file, kPanelDataSets[kPanelTable].name, panelTargets, rawTargets);

  m = int32_t(targetsM);
  n = int32_t(samplesN);
  l = int32_t(components);
  if (!file.readMatrix(kPanelDataSets[kPinv].name, &rows, &cols, &values)) fail(kPanelDataSets[kPinv].missing);
  requireFinite(file, kPanelDataSets[kPinv].name, values, cols, &texts[kPanelNames]);
  logNormalPinv = std::make_unique<ColumnMajorMatrix>(RowMajorMatrix(n, m, std::move(values)));
  if (!file.readMatrix(kPanelDataSets[kReduced].name, &rows, &cols, &values)) fail(kPanelDataSets[kReduced].missing);
  requireFinite(file, kPanelDataSets[kReduced].name, values, cols, &texts[kPanelNames]);
  // [l, m] row-major is the m x l reduced panel column-major.
  reducedPanel = std::make_unique<ColumnMajorMatrix>(m, l, std::move(values));
  if (!file.readMatrix(kPanelDataSets[kReducedPinv].name, &rows, &cols, &values))
    fail(kPanelDataSets[kReducedPinv].missing);
  requireFinite(file, kPanelDataSets[kReducedPinv].name, values, cols, &texts[kPanelNames]);
  reducedPanelPinv = std::make_unique<ColumnMajorMatrix>(RowMajorMatrix(l, m, std::move(values)));
  const char* const singular = "/log_normals_singular_values/block0_values";
  if (file.readDoubles(singular, &singularValues)) {
    requireFinite(file, singular, singularValues, 0, nullptr);
    k = int32_t(singularValues.size());
  } else {
    singularValues.clear();
    k = -1;
  }
  file.close();
}
