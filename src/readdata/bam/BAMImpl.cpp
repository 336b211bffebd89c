#include "readdata/bam/BAMImpl.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"
#include "base/InputError.h"
#include "readdata/bam/BamFixCommands.h"
#include "readdata/bam/BamHeader.h"
#include "readdata/io/BGZFHandle.h"
#include "readdata/io/IOHandle.h"

namespace {

const char kBamMagic[4] = {'B', 'A', 'M', 1};
const char kTruncated[] = "corrupted or truncated";
// Lengths above this are read piece by piece, so that a corrupt length in a
// short file fails on the missing bytes instead of allocating for them.
constexpr size_t kTrustedRead = 1 << 20;
// The most records read on the way to an error where the index does not
// fit the file: a file without a linear index may hold a whole contig
// between two places it gives.
constexpr int64_t kMaxWalk = 1 << 22;

int32_t le32(const uint8_t* p) {
  int32_t v;
  memcpy(&v, p, 4);
  return v;
}

}  // namespace

BAMImpl::BAMImpl(std::string path) : BAMHandle(std::move(path), "BAM") {}

BAMImpl::~BAMImpl() {
  freeHeader();
  // A read error has been reported by the read that met it; only a failed
  // output can still be news here, and a destructor cannot throw it.
  if (stream_ && stream_->close() < 0 && stream_->isWriting())
    fprintf(stderr, "Error: Failed to write to %s: %s\n", path_.c_str(), stream_->strerror());
}

int BAMImpl::open(const char* mode) {
  std::unique_ptr<BGZFHandle> s(new BGZFHandle());
  bgzf_ = s.get();
  stream_ = std::move(s);
  if (bgzf_->openPath(path_.c_str(), mode) < 0) {
    const int err = errno;
    const std::string text = bgzf_->error() ? bgzf_->strerror() : strerror(err);
    const int systemError = bgzf_->systemError() ? bgzf_->systemError() : err;
    stream_.reset();
    bgzf_ = nullptr;
    refuseFileLimit(path_, systemError);
    throw std::runtime_error(formatError("Failed to open %s: %s\n", path_.c_str(), text.c_str()));
  }
  eofMarkerMissing_ = false;
  if (!stream_->isWriting() && stream_->size() >= 0 && bgzf_->checkEOF() == 0) {
    // Older writers left the block out, so this alone is no error; a read
    // that then runs out of data is.
    eofMarkerMissing_ = true;
    fprintf(stderr, "Warning: %s has no end-of-file block: the file may be truncated\n", path_.c_str());
  }
  // A window's reading ends by looking at the record after the one that
  // ended it and going back: across a block's end, that would inflate both
  // blocks again (and drop those read ahead) without the block kept aside.
  bgzf_->setCache(true);
  return 0;
}

int BAMImpl::openOn(std::unique_ptr<IOHandle> inner) {
  std::unique_ptr<BGZFHandle> s(new BGZFHandle(std::move(inner)));
  if (s->error())
    throw std::runtime_error(formatError("Failed to open %s: %s\n", path_.c_str(), s->strerror()));
  bgzf_ = s.get();
  stream_ = std::move(s);
  eofMarkerMissing_ = false;
  bgzf_->setCache(true);  // as open does
  return 0;
}

int BAMImpl::close() {
  if (!stream_) return 0;
  const int rc = stream_->close();
  if (rc < 0 && stream_->isWriting()) {
    const std::string text = stream_->strerror(), failed = stream_->failedFile();
    const int err = stream_->systemError();
    stream_.reset();
    bgzf_ = nullptr;
    refuseFileLimit(failed.empty() ? path_ : failed, err);
    throw std::runtime_error(formatError("Failed to write to %s: %s\n", path_.c_str(), text.c_str()));
  }
  stream_.reset();
  bgzf_ = nullptr;
  return 0;
}

void BAMImpl::truncated() const {
  if (eofMarkerMissing_)
    throw InputError(formatError("Failed to read %s: the file is truncated\n", path_.c_str()));
  throw InputError(formatError("Failed to read %s: %s\n", path_.c_str(), kTruncated));
}

void BAMImpl::indexMisfit(const std::string& what, uint64_t at) {
  // A file out of order leads where its index, made before the records
  // moved, does not fit either; indexing it again would fail, and sorting
  // is what mends it.
  refuseMisfit(what, readAround(at, false).sorted);
}

void BAMImpl::judgeLanding(const std::string& what, uint64_t at) {
  const Around around = readAround(at, true);
  if (around.offRecord) refuseMisfit(what, around.sorted);
}

void BAMImpl::refuseMisfit(const std::string& what, bool sorted) {
  const BamIndex* index = bamIndex();
  const bool older = index && index->olderThanFile();
  std::string fix = reindexAdvice(path_);
  if (!sorted) fix += "; " + orSortAdvice(path_);
  throw InputError(formatError("Index file %s does not fit BAM file %s: %s; %s: %s\n",
                               index ? index->indexFile().c_str() : "", path_.c_str(), what.c_str(),
                               older ? "it is older than the file"
                                     : "it is damaged, or was made for another file or before the file last changed",
                               fix.c_str()));
}

bool BAMImpl::placesMisfit(BAMImpl* probe, uint64_t at, bam1_t*& rec) const {
  const BamIndex* index = bamIndex();
  // The first record of every contig, and a few places of each linear
  // index, spread over it; a few dozen seeks at most, on the way to an
  // error.
  constexpr size_t kLinearPlaces = 4, kMaxPlaces = 48;
  std::vector<std::pair<uint64_t, int32_t>> places;
  for (int32_t t = 0; t < index->n_ref && places.size() < kMaxPlaces; ++t) {
    const BamChunk span = index->recordsSpan(t);
    if (span.end != 0) places.emplace_back(span.beg, t);
    const std::vector<uint64_t>& lin = index->linear[static_cast<size_t>(t)];
    for (size_t k = 0; k < kLinearPlaces && !lin.empty(); ++k) {
      const uint64_t v = lin[(lin.size() - 1) * k / (kLinearPlaces - 1)];
      if (v != 0 && (places.empty() || places.back().first != v)) places.emplace_back(v, t);
    }
  }
  for (const auto& place : places) {
    if (place.first == at) continue;
    try {
      probe->seekTo(static_cast<int64_t>(place.first));
      if (probe->bam_read1(rec) <= 0 || rec->core.tid != place.second) return true;
    } catch (const std::runtime_error&) {
      return true;
    }
  }
  return false;
}

int64_t BAMImpl::lastStartBefore(BAMImpl* probe, uint64_t at, bam1_t*& rec) const {
  const BamIndex* index = bamIndex();
  // The places nearest below at where the index gives a record of its
  // contig (the first of a contig, or one of its linear index), kept
  // sorted and few however many the index holds: records moved shift the
  // offsets of every record between their two places, so a few places back
  // are tried at most.
  constexpr size_t kTries = 32;
  std::vector<std::pair<uint64_t, int32_t>> near;
  near.reserve(kTries + 1);
  auto consider = [&](uint64_t v, int32_t t) {
    if (v == 0 || v >= at) return;
    const std::pair<uint64_t, int32_t> place(v, t);
    if (near.size() == kTries && place <= near.front()) return;
    const auto it = std::lower_bound(near.begin(), near.end(), place);
    if (it != near.end() && *it == place) return;
    near.insert(it, place);
    if (near.size() > kTries) near.erase(near.begin());
  };
  for (int32_t t = 0; t < index->n_ref; ++t) {
    const BamChunk span = index->recordsSpan(t);
    if (span.end != 0) consider(span.beg, t);
    for (uint64_t v : index->linear[static_cast<size_t>(t)]) consider(v, t);
  }
  for (auto place = near.rbegin(); place != near.rend(); ++place) {
    try {
      probe->seekTo(static_cast<int64_t>(place->first));
      if (probe->bam_read1(rec) > 0 && rec->core.tid == place->second) return static_cast<int64_t>(place->first);
    } catch (const std::runtime_error&) {
      // Not a record there: try the place before.
    }
  }
  return firstRecord_;
}

BAMImpl::Around BAMImpl::readAround(uint64_t at, bool landing) {
  Around around;
  const BamIndex* index = bamIndex();
  if (!index || firstRecord_ < 0) return around;
  std::unique_ptr<BAMHandle> probe = clone();
  if (!probe) return around;
  auto* p = static_cast<BAMImpl*>(probe.get());
  std::unique_ptr<bam1_t, void (*)(bam1_t*)> owned(bam_init1(), bam_destroy1), ownedBad(bam_init1(), bam_destroy1);
  if (!owned || !ownedBad) throw std::bad_alloc();
  bam1_t* rec = owned.get();
  bam1_t* bad = ownedBad.get();  // the record out of order, once met
  // A place elsewhere where the index gives no record of its contig: it
  // does not fit the file, whatever lies at at.
  const bool elsewhere = landing && placesMisfit(p, at, rec);
  // Whether the index gives offset here as a place of a record of contig
  // t: the first of the contig, or an entry of its linear index, whose
  // entries other than 0 never go back (BamIndex::checkValues), so that one
  // cursor serves the walk, which meets the records of a contig in file
  // order, one contig after another while they are in order.
  int32_t placesOf = -1;
  uint64_t firstOf = 0;
  size_t cursor = 0;
  auto isPlace = [&](int32_t t, uint64_t here) {
    if (t < 0 || t >= index->n_ref) return false;
    if (t != placesOf) {
      const BamChunk span = index->recordsSpan(t);
      placesOf = t;
      firstOf = span.end != 0 ? span.beg : 0;
      cursor = 0;
    }
    const std::vector<uint64_t>& lin = index->linear[static_cast<size_t>(t)];
    while (cursor < lin.size() && lin[cursor] < here) ++cursor;
    return firstOf == here || (cursor < lin.size() && lin[cursor] == here);
  };
  // One walk from the last record start known before at answers both: does
  // a record start at at (or do the records step over it, or the file end
  // before it), and are two records out of order up to the first place
  // after at where the index gives a record of its contig and one starts
  // (or the end of the file). Bounded; a read that fails leaves what it did
  // not reach untold. Only a walk from the first record to the end of the
  // file tells that the file is sorted.
  bool atTold = false, orderTold = false, unsorted = false;
  std::string lastName;
  int32_t lastTid = 0, lastPos = 0;
  try {
    const int64_t from = lastStartBefore(p, at, rec);
    p->seekTo(from);
    for (int64_t n = 0; n < kMaxWalk; ++n) {
      const uint64_t here = static_cast<uint64_t>(p->tell());
      if (!atTold && here >= at) {
        atTold = true;
        around.offRecord = here > at;
      }
      if (atTold && orderTold) break;
      if (p->bam_read1(rec) <= 0) {
        // The end of the file: no record starts at at, if before it.
        if (!atTold) around.offRecord = true;
        if (!orderTold) around.sorted = from == firstRecord_;
        break;
      }
      if (orderTold) continue;  // on to at only
      if (n > 0 && BAMHandle::FetchState::liesBefore(rec, lastTid, lastPos)) {
        unsorted = orderTold = true;
        std::swap(rec, bad);
        continue;
      }
      if (here > at && isPlace(rec->core.tid, here)) {
        orderTold = true;
        continue;
      }
      lastName = bam_get_qname(rec);
      lastTid = rec->core.tid;
      lastPos = rec->core.pos;
    }
  } catch (const std::runtime_error&) {
    // Damaged on the way: what it did not reach cannot be told.
  }
  around.offRecord = around.offRecord || elsewhere;
  if (unsorted && (!landing || around.offRecord)) refuseOutOfOrder(bad, lastName.c_str(), lastTid, lastPos);
  return around;
}

void BAMImpl::writeFailed() const {
  refuseFileLimit(stream_.get(), path_);
  throw std::runtime_error(
      formatError("Failed to write to %s: %s\n", path_.c_str(), stream_ ? stream_->strerror() : "not open"));
}

void BAMImpl::readExact(void* buf, size_t n) {
  if (n == 0) return;
  if (!stream_ || stream_->read(buf, n) != static_cast<int64_t>(n)) truncated();
}

void BAMImpl::readGrowing(std::vector<char>& out, size_t n) {
  out.clear();
  while (out.size() < n) {
    const size_t piece = std::min(n - out.size(), kTrustedRead);
    const size_t at = out.size();
    out.resize(at + piece);
    readExact(out.data() + at, piece);
  }
}

std::unique_ptr<BAMHandle> BAMImpl::clone() {
  if (!stream_) return nullptr;
  std::unique_ptr<IOHandle> dup = stream_->dup();
  if (!dup || dup->error())
    throw std::runtime_error(formatError("Failed to re-open %s: %s\n", path_.c_str(), stream_->strerror()));
  std::unique_ptr<BAMImpl> c(new BAMImpl(path_));
  c->bgzf_ = static_cast<BGZFHandle*>(dup.get());
  c->stream_ = std::move(dup);
  c->eofMarkerMissing_ = eofMarkerMissing_;
  c->firstRecord_ = firstRecord_;
  c->becomeCloneOf(*this);
  return c;
}

void BAMImpl::setThreadCoop(thread_coop* pool, BlockCallback callback, void* context) {
  if (bgzf_) bgzf_->setThreadCoop(pool, callback, context);
}

std::unique_ptr<BAMHandle::FetchState> BAMImpl::newFetchState() {
  return std::unique_ptr<BAMHandle::FetchState>(new FetchState(this));
}

int BAMImpl::readHeader() {
  if (!stream_ || stream_->seek(0, SEEK_SET) < 0)
    throw std::runtime_error(
        formatError("Failed to rewind %s: %s\n", path_.c_str(), stream_ ? stream_->strerror() : "not open"));
  char magic[4];
  const int64_t n = stream_->read(magic, 4);
  if (n < 0) {
    if (eofMarkerMissing_) truncated();
    throw std::runtime_error(formatError("Failed to read %s: %s\n", path_.c_str(), stream_->strerror()));
  }
  if (n < 4 || memcmp(magic, kBamMagic, 4) != 0)
    throw std::runtime_error(formatError("Invalid BAM header from file %s\n", path_.c_str()));

  uint8_t word[4];
  readExact(word, 4);
  const int32_t lText = le32(word);
  if (lText < 0) truncated();
  std::vector<char> text;
  readGrowing(text, static_cast<size_t>(lText));
  readExact(word, 4);
  const int32_t nTargets = le32(word);
  if (nTargets < 0) truncated();
  // Contigs are collected as they are read: a corrupt count in a short file
  // fails on the first missing contig.
  std::vector<char*> names;
  std::vector<uint32_t> lengths;
  auto freeNames = [&names]() {
    for (char* p : names) free(p);
  };
  try {
    std::vector<char> name;
    for (int32_t i = 0; i < nTargets; ++i) {
      readExact(word, 4);
      const int32_t lName = le32(word);
      if (lName <= 0) truncated();
      readGrowing(name, static_cast<size_t>(lName));
      char* copy = static_cast<char*>(calloc(static_cast<size_t>(lName) + 1, 1));
      if (!copy) throw std::bad_alloc();
      memcpy(copy, name.data(), static_cast<size_t>(lName));
      names.push_back(copy);
      readExact(word, 4);
      lengths.push_back(static_cast<uint32_t>(le32(word)));
    }
  } catch (...) {
    freeNames();
    throw;
  }
  auto* h = static_cast<bam_header_t*>(calloc(1, sizeof(bam_header_t)));
  if (!h) {
    freeNames();
    throw std::bad_alloc();
  }
  h->l_text = static_cast<uint32_t>(lText);
  h->text = static_cast<char*>(calloc(static_cast<size_t>(lText) + 1, 1));
  h->target_name = static_cast<char**>(calloc(static_cast<size_t>(nTargets) + 1, sizeof(char*)));
  h->target_len = static_cast<uint32_t*>(calloc(static_cast<size_t>(nTargets) + 1, sizeof(uint32_t)));
  if (!h->text || !h->target_name || !h->target_len) {
    freeNames();
    bam_header_free(h);
    throw std::bad_alloc();
  }
  if (lText) memcpy(h->text, text.data(), static_cast<size_t>(lText));
  h->n_targets = nTargets;
  for (int32_t i = 0; i < nTargets; ++i) {
    h->target_name[i] = names[static_cast<size_t>(i)];
    h->target_len[i] = lengths[static_cast<size_t>(i)];
  }
  firstRecord_ = tell();
  // A header installed before is not freed: its holder took it away.
  setHeader(h);
  checkIndex();
  return 0;
}

int BAMImpl::writeHeader() {
  if (!stream_ || !header_) writeFailed();
  const bam_header_t* h = header_;
  const int32_t lText = static_cast<int32_t>(h->l_text);
  stream_->write(kBamMagic, 4);
  stream_->write(&lText, 4);
  if (lText > 0) stream_->write(h->text, static_cast<size_t>(lText));
  stream_->write(&h->n_targets, 4);
  for (int32_t i = 0; i < h->n_targets; ++i) {
    const int32_t lName = static_cast<int32_t>(strlen(h->target_name[i]) + 1);
    stream_->write(&lName, 4);
    stream_->write(h->target_name[i], static_cast<size_t>(lName));
    stream_->write(&h->target_len[i], 4);
  }
  if (stream_->flush() < 0 || stream_->error()) writeFailed();
  return 0;
}

int BAMImpl::rewind() {
  bam_header_t* saved = header_;
  header_ = nullptr;
  int rc;
  try {
    rc = readHeader();
  } catch (...) {
    header_ = saved;
    throw;
  }
  freeHeader();
  header_ = saved;
  return rc;
}

void BAMImpl::seekTo(int64_t offset) {
  if (!stream_ || stream_->seek(offset, SEEK_SET) < 0) {
    if (stream_ && pastTheEnd(offset)) truncated();
    throw std::runtime_error(
        formatError("Failed to set file offset %ld for %s\n", static_cast<long>(offset >> 16), path_.c_str()));
  }
}

bool BAMImpl::pastTheEnd(int64_t offset) const {
  const int64_t size = stream_->size();
  return size >= 0 && (offset >> 16) >= size;
}

int64_t BAMImpl::seekUnmapped(int32_t) {
  const BamIndex* index = bamIndex();
  if (!index || !stream_) return -1;
  const std::pair<int64_t, bool> at = index->unmappedOffset(0);
  if (at.first >= 0 && pastTheEnd(at.first)) truncated();
  if (at.second) {
    if (at.first >= 0) return stream_->seek(at.first, SEEK_SET);
    return rewind();
  }
  int64_t rc = stream_->seek(at.first, SEEK_SET);
  if (rc < 0) return rc;
  bam1_t* rec = nullptr;
  int64_t start = tell();
  try {
    while (bam_read1(rec) > 0) {
      if (rec->core.tid < 0) break;
      start = tell();
    }
  } catch (...) {
    bam_destroy1(rec);
    throw;
  }
  bam_destroy1(rec);
  return stream_->seek(start, SEEK_SET);
}

void BAMImpl::checkIds(const bam1_t* rec) const {
  const int32_t n = contigCount_;
  if (n < 0) return;
  if (rec->core.tid < -1 || rec->core.tid >= n)
    throw InputError(formatError("Corrupt bam: read %s has out of bound tid %d in bam file %s\n",
                                         printableText(bam_get_qname(rec)).c_str(), rec->core.tid, path_.c_str()));
  if (rec->core.mtid < -1 || rec->core.mtid >= n)
    throw InputError(formatError("Corrupt bam: read %s has out of bound mate tid %d in bam file %s\n",
                                         printableText(bam_get_qname(rec)).c_str(), rec->core.mtid, path_.c_str()));
}

int BAMImpl::bam_read1(bam1_t*& rec) {
  if (!stream_) return 0;
  if (!rec) {
    rec = bam_init1();
    if (!rec) throw std::bad_alloc();
  }
  uint8_t head[4 + kBamCoreSize];
  const int64_t n = stream_->read(head, 4);
  if (n == 0) return 0;
  if (n != 4) truncated();
  const int32_t blockLen = le32(head);
  if (blockLen <= kBamCoreSize)
    throw InputError(formatError("Failed to read %s: %s (record length %d)\n", path_.c_str(), kTruncated, blockLen));
  readExact(head + 4, kBamCoreSize);
  bam_unpack_core(head + 4, &rec->core);
  const size_t dataLen = static_cast<size_t>(blockLen) - kBamCoreSize;
  if (dataLen <= static_cast<size_t>(rec->m_data) || dataLen <= kTrustedRead) {
    if (bam_reserve_data(rec, dataLen) < 0) throw std::bad_alloc();
    readExact(rec->data, dataLen);
  } else {
    size_t have = 0;
    while (have < dataLen) {
      const size_t piece = std::min(dataLen - have, kTrustedRead);
      if (bam_reserve_data(rec, have + piece) < 0) throw std::bad_alloc();
      readExact(rec->data + have, piece);
      have += piece;
    }
  }
  rec->data_len = static_cast<int32_t>(dataLen);
  if (const char* why = bam_check_record(rec)) {
    const bool named = rec->core.l_qname > 0 && rec->core.l_qname <= dataLen && rec->data[rec->core.l_qname - 1] == 0;
    if (named)
      throw InputError(formatError("Corrupt bam: read %s in bam file %s: %s\n",
                                   printableText(bam_get_qname(rec)).c_str(), path_.c_str(), why));
    throw InputError(formatError("Failed to read %s: %s (%s)\n", path_.c_str(), kTruncated, why));
  }
  checkIds(rec);
  return blockLen + 4;
}

int BAMImpl::writeRaw(const bam1_t* rec, int n, const uint8_t* data) {
  if (!stream_ || n < 0) return -1;
  reserve(static_cast<size_t>(n) + 36);
  uint8_t head[4 + kBamCoreSize];
  const int32_t blockLen = n + kBamCoreSize;
  memcpy(head, &blockLen, 4);
  bam_pack_core(rec, head + 4);
  stream_->write(head, sizeof(head));
  if (n > 0) stream_->write(data, static_cast<size_t>(n));
  return stream_->error() ? -1 : n + 36;
}

int BAMImpl::write(const bam1_t* rec) {
  const int rc = writeRaw(rec, rec->data_len, rec->data);
  if (rc < 0) writeFailed();
  return rc;
}

void BAMImpl::reserve(size_t n) {
  if (!bgzf_) writeFailed();
  // A record larger than a block spans blocks whatever we do.
  if (n > 0xff00) n = 0xff00;
  if (bgzf_->reserve(n) < 0) writeFailed();
}

int64_t BAMImpl::tell() { return stream_ ? stream_->seek(0, SEEK_CUR) : 0; }

int BAMImpl::flush() {
  if (stream_ && stream_->flush() < 0) writeFailed();
  return 0;
}

void BAMImpl::setIndex(std::unique_ptr<BamIndexBase> index) {
  BAMHandle::setIndex(std::move(index));
  if (!header_) return;
  if (reportContigsOutOfIndexRange(header_))
    throw std::runtime_error(
        formatError("Failed to create bam index for BAM file %s, contig length out of range\n", path_.c_str()));
  checkIndex();
}

void BAMImpl::checkIndex() {
  const BamIndex* index = bamIndex();
  if (!index || !header_) return;
  index->checkContigs(header_->n_targets, header_->target_name, header_->target_len);
  if (readsEndChecked_) return;
  readsEndChecked_ = true;
  checkReadsEnd(*index);
}

void BAMImpl::checkReadsEnd(const BamIndex& index) {
  const int64_t unmapped = index.unmappedOffset(0).first;
  const int64_t end = unmapped >= 0 ? unmapped : firstRecord_;
  // An offset past the end of the file is the truncation's to tell.
  if (end < 0 || !stream_ || pastTheEnd(end)) return;
  const int64_t saved = tell();
  std::unique_ptr<bam1_t, void (*)(bam1_t*)> owned(bam_init1(), bam_destroy1);
  if (!owned) throw std::bad_alloc();
  bam1_t* rec = owned.get();
  int n;
  try {
    seekTo(end);
    n = bam_read1(rec);
  } catch (const std::runtime_error&) {
    judgeLanding("no read begins at the place it gives for the reads without coordinates", static_cast<uint64_t>(end));
    throw;
  }
  if (n > 0 && rec->core.tid >= 0) placedWhereUnplaced(rec, static_cast<uint64_t>(end));
  seekTo(saved);
}

void BAMImpl::placedWhereUnplaced(const bam1_t* rec, uint64_t at) {
  indexMisfit("read " + printableText(bam_get_qname(rec)) + " of " + contigName(rec->core.tid) +
                  " lies where it places the reads without coordinates",
              at);
}

bool BAMImpl::indexedCounts(IndexedCounts* out) const {
  const BamIndex* index = bamIndex();
  if (!index) return false;
  out->contigs.assign(static_cast<size_t>(index->n_ref), -1);
  for (int32_t t = 0; t < index->n_ref; ++t) {
    uint64_t mapped = 0, unmapped = 0;
    if (index->contigCounts(t, &mapped, &unmapped)) out->contigs[static_cast<size_t>(t)] = int64_t(mapped + unmapped);
  }
  out->unplaced = static_cast<int64_t>(index->n_no_coor);
  out->indexPath = index->indexFile();
  out->eofMarkerMissing = eofMarkerMissing_;
  return true;
}

void BAMImpl::FetchState::query(int32_t qtid, int32_t qbeg, int32_t qend, int32_t qprevEnd) {
  if (!handle) return;
  const BamIndex* index = impl_->bamIndex();
  if (!index) throw std::runtime_error(formatError("Index not loaded for BAM file %s\n", impl_->path().c_str()));
  ++handle->stats().fills;
  if (qtid < 0) {
    if (tid >= 0) {
      // The index gives where the reads without coordinates begin (the
      // first record, where it gives no placed read).
      const int64_t unmapped = index->unmappedOffset(0).first;
      landingAt_ = unmapped >= 0 ? unmapped : impl_->firstRecord_;
      try {
        if (impl_->seekUnmapped(qtid) < 0)
          throw std::runtime_error(
              formatError("Cannot skip to unmapped reads for BAM file %s\n", impl_->path().c_str()));
        recycle(record);
        record = nullptr;
        recycle(held);
        held = nullptr;
        recordAfter_ = -1;
        tid = qtid;
        if (!readRecord()) take();
      } catch (const std::runtime_error&) {
        judgeLanding();
        throw;
      }
      landingAt_ = -1;
    }
    tid = qtid;
    beg = end = prevEnd = 0;
    chunkIndex = -1;
    return;
  }
  // A window at or after the last one's end on its contig may be read on
  // to from where that one stopped: always when it begins there, else where
  // the index would lead back to records (and blocks) already passed.
  const bool onward = qtid == tid && qprevEnd == end && qbeg >= qprevEnd && lastOffset > 0;
  bool readOn = onward && qbeg == qprevEnd;
  if (!readOn) {
    index->query(qtid, static_cast<uint32_t>(qbeg), static_cast<uint32_t>(qend), chunks);
    const uint64_t here = static_cast<uint64_t>(readThrough_ && held ? heldStart_ : lastOffset);
    readOn = onward && !chunks.empty() && chunks[0].beg <= here;
  }
  recycle(record);
  record = nullptr;
  tid = qtid;
  beg = qbeg;
  end = qend;
  prevEnd = qprevEnd;
  chunkIndex = -1;
  if (readOn) {
    continuing_ = true;
    if (readThrough_) {
      // Every record after the last one delivered was read up to the one
      // held, which the stream stands after, or to the end of the file: the
      // records from there on lie no earlier.
      const int c = held ? compare(held) : 1;
      if (c > 0) return;  // nor does this window: it is empty
      lastOffset = heldAfter_;
      deliveredPos_ = held->core.pos;
      deliveredStart_ = heldStart_;
      if (c == 0) {
        record = held;
        recordStart_ = heldStart_;
        recordAfter_ = heldAfter_;
        --handle->stats().dropped;
      } else {
        recycle(held);
      }
      held = nullptr;
    }
    // Reading on from lastOffset meets again the records after the last one
    // delivered, some of which lay before the last window.
    chunks.assign(1, BamChunk{static_cast<uint64_t>(lastOffset), ~0ull});
    lastPos_ = deliveredPos_;
    lastStart_ = deliveredStart_;
    if (record) {
      chunkIndex = 0;
      if (impl_->tell() != lastOffset) impl_->seekTo(lastOffset);
      return;
    }
  } else {
    continuing_ = false;
    lastPos_ = -1;
    lastStart_ = -1;
    // No record before this offset reaches the window or any after it:
    // later windows may read on from there (or from the window's last read)
    // however few of the window's records were delivered.
    lastOffset = qtid < index->n_ref ? static_cast<int64_t>(index->offsetFrom(qtid, static_cast<uint32_t>(qbeg))) : 0;
    deliveredPos_ = -1;
    deliveredStart_ = -1;
    const bool placed = qtid < index->n_ref && qbeg >= 0 && static_cast<uint32_t>(qbeg) < BamIndex::kMaxPosition;
    checkFrom_ = placed ? std::max(static_cast<int64_t>(index->startsFrom(qtid, static_cast<uint32_t>(qbeg))),
                                   impl_->firstRecord_)
                        : INT64_MAX;
    if (chunks.empty()) {
      const uint64_t recordsEnd = index->recordsSpan(qtid).end;
      if (recordsEnd == 0)
        lookWhereAbsent(*index);
      else if (checkFrom_ < static_cast<int64_t>(recordsEnd))
        lookBetween(checkFrom_, INT64_MAX);
    }
  }
  if (!seekChunk()) take();
}

bool BAMImpl::FetchState::seekChunk() {
  ++chunkIndex;
  if (chunkIndex >= static_cast<int32_t>(chunks.size())) return false;
  ++handle->stats().seeks;
  const int64_t before = impl_->tell();
  const uint64_t target = chunks[static_cast<size_t>(chunkIndex)].beg;
  // The records a fresh query's chunks pass over (no read of the window
  // has come yet: from the first one on the read goes on without a seek).
  if (!continuing_) lookBetween(chunkIndex == 0 ? checkFrom_ : before, static_cast<int64_t>(target));
  // A record begins there, unless the offset is our own (reading on from
  // a record delivered).
  if (!continuing_ || deliveredStart_ < 0) landingAt_ = static_cast<int64_t>(target);
  try {
    impl_->seekTo(static_cast<int64_t>(target));
  } catch (const std::runtime_error&) {
    judgeLanding();
    throw;
  }
  if ((static_cast<uint64_t>(before) >> 16) != (target >> 16)) ++handle->stats().fseeks;
  return advance();
}

std::string BAMImpl::FetchState::readsOf(int32_t t) const {
  return t < 0 ? std::string("the reads without coordinates") : "reads of " + impl_->contigName(t);
}

void BAMImpl::FetchState::judgeLanding() {
  if (landingAt_ < 0) return;
  impl_->judgeLanding("no read begins at the place it gives for " + readsOf(tid), static_cast<uint64_t>(landingAt_));
}

bool BAMImpl::FetchState::readChecked(int64_t at) {
  int n;
  try {
    n = impl_->bam_read1(record);
  } catch (const std::runtime_error&) {
    judgeLanding();
    throw;
  }
  if (n == 0) {
    // No chunk of an index that fits begins at the end of the file.
    if (landingAt_ >= 0)
      impl_->indexMisfit("the file ends at the place it gives for " + readsOf(tid), static_cast<uint64_t>(landingAt_));
    if (at != recordAfter_) runFrom_ = at;
    ended_ = true;
    return false;
  }
  ++handle->stats().records;
  checkPlace(record, at);
  landingAt_ = -1;
  if (at != recordAfter_) runFrom_ = at;
  recordStart_ = at;
  recordAfter_ = impl_->tell();
  return true;
}

bam1_t* BAMImpl::FetchState::readForLook(int64_t at) {
  bam1_t* rec = spareOrNull();
  try {
    impl_->seekTo(at);
    if (impl_->bam_read1(rec) > 0) return rec;
  } catch (const std::runtime_error&) {
    recycle(rec);
    landingAt_ = at;
    judgeLanding();
    landingAt_ = -1;
    return nullptr;
  }
  recycle(rec);
  return nullptr;
}

void BAMImpl::FetchState::lookPast() {
  // Every bin that holds a position of the window's first 16 KiB window or a
  // later one is queried, so in a file the index fits, the record after the
  // last chunk starts before that or at the window's end, or lies on another
  // contig. An index made before the file grew ends its chunks where the
  // reads added since begin.
  const int64_t at = impl_->tell();
  bam1_t* next = readForLook(at);
  if (!next) return;
  if (leftOut(next, at)) {
    const std::string what = "read " + printableText(bam_get_qname(next)) + " at " + impl_->contigName(tid) + ":" +
                             std::to_string(next->core.pos + 1) + " follows the last of the reads it gives for " +
                             impl_->contigName(tid) + ":" + std::to_string(beg + 1) + "-" + std::to_string(end);
    recycle(next);
    impl_->indexMisfit(what, static_cast<uint64_t>(at));
  }
  recycle(next);
}

bool BAMImpl::FetchState::leftOut(const bam1_t* rec, int64_t at) const {
  // A record's bin holds its start, and every bin that holds a position of
  // the window's first 16 KiB window is queried. From checkFrom_ on, no
  // record of the contig lies in a bin wholly before the window
  // (BamIndex::startsFrom): one that starts before its end lies in a bin it
  // queries.
  if (rec->core.tid != tid || rec->core.pos < 0 || rec->core.pos >= end) return false;
  return (rec->core.pos >> BamIndex::kLinearShift) >= (beg >> BamIndex::kLinearShift) || at >= checkFrom_;
}

void BAMImpl::FetchState::lookBetween(int64_t gapFrom, int64_t target) {
  // The first record passed over, where the stream stands after a chunk (or
  // at checkFrom_ before the first). At or after checkFrom_ it tells for all
  // (records come by their start: where it is not one of the window's, none
  // after it is); before, it tells where it starts in the window's first
  // 16 KiB or later, and the records after it go unread.
  if (gapFrom >= target) return;
  bam1_t* rec = readForLook(gapFrom);
  if (!rec) return;
  if (leftOut(rec, gapFrom)) {
    const std::string what = "its bins for " + impl_->contigName(tid) + ":" + std::to_string(beg + 1) + "-" +
                             std::to_string(end) + " leave out read " + printableText(bam_get_qname(rec)) + " at " +
                             impl_->contigName(tid) + ":" + std::to_string(rec->core.pos + 1);
    recycle(rec);
    impl_->indexMisfit(what, static_cast<uint64_t>(gapFrom));
  }
  recycle(rec);
}

void BAMImpl::FetchState::lookWhereAbsent(const BamIndex& index) {
  // Records come contig by contig: after those of the contigs before this
  // one, a file the index fits holds only records of later contigs, of none
  // (the reads without coordinates) or its end.
  const uint64_t end = index.recordsEndBefore(tid);
  const int64_t at = end != 0 ? static_cast<int64_t>(end) : impl_->firstRecord_;
  if (at < 0) return;
  // The contigs without reads between two with reads all lead to the same
  // place: the record there is read once for all of them.
  if (at != lookedAt_) {
    bam1_t* rec = readForLook(at);
    lookedTid_ = rec ? rec->core.tid : -1;
    lookedName_ = rec ? printableText(bam_get_qname(rec)) : std::string();
    recycle(rec);
    lookedAt_ = at;
  }
  if (lookedTid_ >= 0 && lookedTid_ <= tid)
    impl_->indexMisfit("read " + lookedName_ + " of " + impl_->contigName(lookedTid_) +
                       " lies past the reads it gives for " + impl_->contigName(lookedTid_),
                       static_cast<uint64_t>(at));
}

bool BAMImpl::FetchState::advance() {
  for (;;) {
    if (chunkIndex < 0 || chunkIndex >= static_cast<int32_t>(chunks.size())) return false;
    const int64_t at = impl_->tell();
    if (static_cast<uint64_t>(at) >= chunks[static_cast<size_t>(chunkIndex)].end) {
      if (record && record->core.pos >= end) {
        ++handle->stats().dropped;
        return false;
      }
      if (!continuing_ && chunkIndex + 1 == static_cast<int32_t>(chunks.size())) lookPast();
      return seekChunk();
    }
    if (!record) record = spareOrNull();
    if (!readChecked(at)) {
      recycle(record);
      record = nullptr;
      return false;
    }
    const int c = compare(record);
    if (c < 0) {
      ++handle->stats().skipped;
      continue;
    }
    if (c > 0) {
      ++handle->stats().dropped;
      readAfterStop();
      return false;
    }
    // From here on the window's records follow in file order.
    if (record->core.pos >= beg) chunks.resize(static_cast<size_t>(chunkIndex) + 1);
    lastOffset = impl_->tell();
    deliveredPos_ = record->core.pos;
    deliveredStart_ = at;
    return true;
  }
}

bool BAMImpl::FetchState::readRecord() {
  if (!BAMHandle::FetchState::readRecord()) return false;
  // The unplaced reads follow all placed ones: a placed read where the
  // index puts their start means it put it in the wrong place; one after
  // them, that the file is out of order.
  if (tid < 0 && record->core.tid >= 0) {
    if (landingAt_ >= 0) impl_->placedWhereUnplaced(record, static_cast<uint64_t>(landingAt_));
    handle->refuseOutOfOrder(record, nullptr, -1, 0);
  }
  return true;
}

void BAMImpl::FetchState::checkPlace(const bam1_t* rec, int64_t at) {
  const int32_t rtid = rec->core.tid;
  // A chunk of the index holds records of its contig only; reading on from
  // the last window may run into later contigs, never into earlier ones.
  const bool elsewhere = continuing_ ? (rtid >= 0 && rtid < tid) : rtid != tid;
  if (elsewhere && !continuing_)
    impl_->indexMisfit("the records it gives for " + impl_->contigName(tid) + " lead to read " +
                           printableText(bam_get_qname(rec)) + " of " + impl_->contigName(rtid),
                       static_cast<uint64_t>(at));
  // Read on, it follows the last record read, of this contig.
  if (elsewhere) refuseAfterLast(rec);
  if (rtid != tid) return;
  if (rec->core.pos < lastPos_) refuseAfterLast(rec);
  lastPos_ = rec->core.pos;
  lastStart_ = at;
}

void BAMImpl::FetchState::refuseAfterLast(const bam1_t* rec) {
  // Reading goes forward through the file, whatever chunks the index gives:
  // the file is out of order. The read at lastPos_ is read again for its
  // name.
  const char* name = nullptr;
  if (lastStart_ >= 0) {
    impl_->seekTo(lastStart_);
    if (impl_->bam_read1(after_) > 0 && after_->core.tid == tid && after_->core.pos == lastPos_)
      name = bam_get_qname(after_);
  }
  handle->refuseOutOfOrder(rec, name, tid, static_cast<int32_t>(lastPos_));
}

void BAMImpl::FetchState::readAfterStop() {
  // The stream goes back to where it stood, after the record that ended the
  // window: the next window may start with that record, or read on from it.
  const int64_t at = impl_->tell();
  if (impl_->bam_read1(after_) > 0) {
    ++handle->stats().records;
    if (liesBefore(after_, record->core.tid, record->core.pos))
      handle->refuseOutOfOrder(after_, bam_get_qname(record), record->core.tid, record->core.pos);
  }
  impl_->seekTo(at);
}

void BAMImpl::FetchState::take() {
  heldStart_ = record ? recordStart_ : -1;
  heldAfter_ = record ? recordAfter_ : -1;
  // Chunks of the index leave records out between them: only a run of
  // records read one after the other from lastOffset tells what follows it.
  readThrough_ = (record || ended_) && lastOffset > 0 && runFrom_ >= 0 && runFrom_ <= lastOffset;
  ended_ = false;
  BAMHandle::FetchState::take();
}

BAMImpl::FetchState::~FetchState() { bam_destroy1(after_); }
