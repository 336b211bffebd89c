#include "readdata/bam/BAMHandle.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "base/ErrorFormat.h"
#include "base/InputError.h"
#include "base/ResourceFailure.h"
#include "readdata/bam/BAMImpl.h"
#include "readdata/bam/BamFixCommands.h"
#include "readdata/bam/BamIndex.h"
#include "readdata/io/GzipHandle.h"
#include "readdata/io/IOHandle.h"
#include "readdata/reference/FAHandle.h"

namespace {

long dumpStatLevel() {
  static const long level = [] {
    const char* v = getenv("BAMCACHE_DUMPSTAT");
    return v ? strtol(v, nullptr, 10) : 0L;
  }();
  return level;
}

std::mutex& statsMutex() {
  static auto* m = new std::mutex();
  return *m;
}

CramOpener gCramOpener = nullptr;
ReferenceReleaser gReferenceReleaser = nullptr;

bool isCramFile(const std::string& path) {
  std::unique_ptr<IOHandle> h = openIOHandle(path.c_str(), "r");
  if (!h) return false;
  // The whole 26-byte file definition must be there.
  char magic[26];
  return h->read(magic, sizeof magic) == static_cast<int64_t>(sizeof magic) && memcmp(magic, "CRAM", 4) == 0;
}

// SAM text: a header line ("@HD", "@SQ", ...) or a first record line of at
// least 11 tab-separated fields.
bool looksLikeSam(const char* text, size_t n) {
  if (n >= 3 && text[0] == '@' && isupper(static_cast<unsigned char>(text[1])) &&
      isupper(static_cast<unsigned char>(text[2])))
    return true;
  int tabs = 0;
  for (size_t i = 0; i < n && text[i] != '\n'; ++i) tabs += text[i] == '\t';
  return tabs >= 10;
}

// Says what an alignment input is when it is not BAM, before its index is
// looked for. A file that cannot be opened or read is left to the BAM reader,
// which says why.
void checkBamInput(const std::string& path) {
  std::unique_ptr<IOHandle> raw = openIOHandle(path.c_str(), "r");
  if (!raw) return;
  char head[512];
  const int64_t n = raw->read(head, sizeof head);
  if (n < 0) return;
  if (n == 0) throw std::runtime_error(formatError("%s is empty, not a BAM file\n", path.c_str()));
  if (n >= 2 && static_cast<unsigned char>(head[0]) == 0x1f && static_cast<unsigned char>(head[1]) == 0x8b) {
    // Compressed: BAM, compressed text, or too short to tell (a cut BAM,
    // which the BAM reader reports).
    if (raw->seek(0, SEEK_SET) != 0) return;
    GzipHandle gz(std::move(raw));
    const int64_t m = gz.read(head, sizeof head);
    if (m < 4 || memcmp(head, "BAM\1", 4) == 0) return;
    if (looksLikeSam(head, static_cast<size_t>(m)))
      throw std::runtime_error(formatError(
          "%s: compressed SAM input is not supported: convert it with samtools view -b and index it\n", path.c_str()));
  } else if (looksLikeSam(head, static_cast<size_t>(n))) {
    throw std::runtime_error(
        formatError("%s: SAM input is not supported: convert it with samtools view -b and index it\n", path.c_str()));
  }
  throw std::runtime_error(formatError("%s is not a BAM file\n", path.c_str()));
}

// input's header, read where it was not; null where it cannot be (the
// read that follows reports that).
const bam_header_t* headerOrNull(BAMHandle& input) {
  try {
    if (!input.header()) input.readHeader();
  } catch (const std::exception& e) {
    if (isResourceFailure(e)) throw;
    return nullptr;
  }
  return input.header();
}

// A file with a contig longer than a .bai places has no index this reader
// takes: samtools makes a .bai of it only while no read lies past that
// place, and the reader refuses even that one (setIndex). Said so, and
// that a .csi beside it is not read, with no command that would fail.
void refuseContigsOutOfIndexRange(BAMHandle& input) {
  const bam_header_t* h = headerOrNull(input);
  if (!h || !reportContigsOutOfIndexRange(h)) return;
  const std::string csi = csiIndexBeside(input.path());
  throw std::invalid_argument(formatError(
      "%s cannot be read: a contig of it is out of range for a .bai index, the only kind of index read%s\n",
      input.path().c_str(), csi.empty() ? "" : ("; its .csi index " + csi + " is not read").c_str()));
}

// Where an input's index cannot be had, because the header says the reads
// are in another order than by coordinate (name-sorted, unsorted, or no
// order declared), samtools index would fail or the run refuse the file
// next: the fix is to sort it, and that is what the message says. Returns
// when the header says coordinate or cannot be read (the index's own error
// then stands).
void refuseUnsortedInput(BAMHandle& input) {
  const bam_header_t* h = headerOrNull(input);
  if (!h || !h->text) return;
  const std::string text(h->text, strnlen(h->text, size_t(h->l_text)));
  std::string why = "its header has no @HD line";
  for (size_t at = 0; at < text.size();) {
    size_t eol = text.find('\n', at);
    if (eol == std::string::npos) eol = text.size();
    const std::string line = text.substr(at, eol - at);
    at = eol + 1;
    if (line.compare(0, 4, "@HD\t") != 0) continue;
    why = "its header gives no sort order";
    const size_t so = line.find("\tSO:");
    if (so == std::string::npos) break;
    const std::string order = line.substr(so + 4, line.find('\t', so + 4) - (so + 4));
    if (order == "coordinate") return;
    why = "its header says SO:" + printableText(order);
    break;
  }
  throw std::invalid_argument(formatError("%s is not sorted by coordinate (%s), so it has no index: %s",
                                          input.path().c_str(), why.c_str(), sortAndIndexAdvice(input.path()).c_str()));
}

}  // namespace

BAMHandle::BAMHandle(std::string path, std::string formatName)
    : path_(std::move(path)), formatName_(std::move(formatName)) {
  dumpStatLevel();
}

BAMHandle::~BAMHandle() {
  if (ownsIndex_) delete index_;
  if (dumpStatLevel() != 0) {
    const ReadStats& s = stats_;
    if (statsTarget_) {
      std::lock_guard<std::mutex> lock(statsMutex());
      statsTarget_->fills += s.fills;
      statsTarget_->seeks += s.seeks;
      statsTarget_->fseeks += s.fseeks;
      statsTarget_->records += s.records;
      statsTarget_->skipped += s.skipped;
      statsTarget_->dropped += s.dropped;
      statsTarget_->fetched += s.fetched;
    } else if (s.fills > 0) {
      fprintf(stderr, "stat: total %ld/%ld/%ld fills/seeks/fseeks %ld/%ld/%ld/%ld records/skipped/dropped/fetched %s\n",
              static_cast<long>(s.fills), static_cast<long>(s.seeks), static_cast<long>(s.fseeks),
              static_cast<long>(s.records), static_cast<long>(s.skipped), static_cast<long>(s.dropped),
              static_cast<long>(s.fetched), path_.c_str());
    }
  }
  freeHeader();
}

void BAMHandle::freeHeader() {
  if (header_) {
    bam_header_destroy(header_);
    free(header_);
    header_ = nullptr;
  }
}

void BAMHandle::setReference(FAHandle* reference) { reference_ = reference; }
bool BAMHandle::setOptions(const std::map<std::string, std::string>&) { return true; }

void BAMHandle::setIndex(std::unique_ptr<BamIndexBase> index) {
  if (ownsIndex_) delete index_;
  index_ = index.release();
  ownsIndex_ = index_ != nullptr;
}

void BAMHandle::setHeader(bam_header_t* header) {
  header_ = header;
  if (header) contigCount_ = header->n_targets;
}

int64_t BAMHandle::indexedRecordCount() const {
  IndexedCounts counts;
  if (!indexedCounts(&counts)) return 0;
  int64_t total = counts.unplaced;
  for (const int64_t n : counts.contigs) total += std::max<int64_t>(n, 0);
  return total;
}

bool BAMHandle::indexedCounts(IndexedCounts*) const { return false; }
bool BAMHandle::isBgzf() const { return false; }

void BAMHandle::releaseReference(FAHandle* reference) {
  if (gReferenceReleaser) gReferenceReleaser(reference);
}

std::string BAMHandle::contigName(int32_t tid) const {
  if (tid < 0) return "*";
  const bam_header_t* h = header_ ? header_ : source_ ? source_->header_ : nullptr;
  if (h && tid < h->n_targets) return printableText(h->target_name[tid]);
  return "contig " + std::to_string(tid);
}

std::string BAMHandle::sortAndIndexFix() const {
  const FAHandle* ref = reference_ ? reference_ : source_ ? source_->reference_ : nullptr;
  return sortAndIndexAdvice(path_, formatName_ == "CRAM" && ref ? ref->path() : std::string());
}

void BAMHandle::becomeCloneOf(BAMHandle& source) {
  source_ = &source;
  index_ = source.index_;
  ownsIndex_ = false;
  statsTarget_ = &source.stats_;
  contigCount_ = source.contigCount_;
  reference_ = nullptr;
}

BAMHandle::FetchState::~FetchState() {
  bam_destroy1(record);
  bam_destroy1(held);
  bam_destroy1(spare_);
}

void BAMHandle::FetchState::recycle(bam1_t* rec) {
  if (!rec) return;
  bam_destroy1(spare_);
  spare_ = rec;
}

bam1_t* BAMHandle::FetchState::spareOrNull() {
  bam1_t* rec = spare_;
  spare_ = nullptr;
  return rec;
}

void BAMHandle::refuseOutOfOrder(const bam1_t* rec, const char* beforeName, int32_t beforeTid,
                                 int32_t beforePos) const {
  // "at NAME:POS", or "without coordinates" for a read of no contig.
  auto place = [this](int32_t tid, int64_t pos) {
    return tid < 0 ? std::string("without coordinates") : "at " + contigName(tid) + ":" + std::to_string(pos + 1);
  };
  const std::string before = beforeName ? "read " + printableText(beforeName) : std::string("a read");
  throw InputError(formatError("Read %s %s in %s comes after %s %s: the file is not sorted by coordinate; %s\n",
                               printableText(bam_get_qname(rec)).c_str(),
                               place(rec->core.tid, rec->core.pos).c_str(), path_.c_str(), before.c_str(),
                               place(beforeTid, beforePos).c_str(), sortAndIndexFix().c_str()));
}

void BAMHandle::FetchState::query(int32_t, int32_t, int32_t, int32_t) {}
bool BAMHandle::FetchState::advance() { return false; }

bool BAMHandle::FetchState::readRecord() {
  if (!record) record = spareOrNull();
  if (handle->bam_read1(record) == 0) return false;
  ++handle->stats().records;
  return true;
}

int BAMHandle::FetchState::compare(const bam1_t* rec) const {
  const int32_t rtid = rec->core.tid;
  if (tid < 0 && rtid < 0) return 0;
  if (rtid < 0) return 1;
  if (tid < 0) return -1;
  if (rtid != tid) return rtid < tid ? -1 : 1;
  if (rec->core.pos >= end) return 1;
  // A record ending exactly at beg still counts as overlapping here; the
  // read cache drops it by its own test.
  if (beg > bam_footprint_end(rec)) return -1;
  if (rec->core.pos < prevEnd) return -1;
  return 0;
}

void BAMHandle::FetchState::next() {
  if (!handle) return;
  if (tid >= 0) {
    if (!advance()) take();
  } else {
    if (!readRecord()) take();
  }
}

void BAMHandle::FetchState::take() {
  recycle(held);
  held = nullptr;
  if (tid >= 0) {
    held = record;
  } else {
    recycle(record);
  }
  record = nullptr;
}

void setCramOpener(CramOpener opener) { gCramOpener = opener; }
void setReferenceReleaser(ReferenceReleaser releaser) { gReferenceReleaser = releaser; }

std::unique_ptr<BAMHandle> openAlignmentFile(const std::string& path, FAHandle* reference, bool withIndex) {
  // Inputs are fetched by region through their index: a stream cannot be.
  if (path == "-") throw std::runtime_error(errorText("BAM input must be an indexed file, not standard input\n"));
  if (isCramFile(path)) {
    if (!gCramOpener)
      throw std::runtime_error(formatError("Failed to open %s: CRAM input is not supported by this build\n", path.c_str()));
    // A CRAM read holds its bases as differences from the reference it
    // was aligned to: without that one none can be decoded.
    if (withIndex && !reference)
      throw std::invalid_argument(formatError("cram input needs reference: %s is a CRAM file, whose reads are stored "
                                              "against the reference they were aligned to; give that reference (a "
                                              "FASTA file with its .fai index) with -r",
                                              path.c_str()));
    return gCramOpener(path, reference, withIndex);
  }
  checkBamInput(path);
  std::unique_ptr<BAMHandle> h(new BAMImpl(path));
  h->open("r");
  if (withIndex) {
    std::unique_ptr<BamIndex> index(new BamIndex(path, "0"));
    try {
      index->load(path);
    } catch (const std::invalid_argument&) {
      refuseContigsOutOfIndexRange(*h);
      refuseUnsortedInput(*h);
      throw;
    } catch (const std::runtime_error&) {
      // A BAM cut short, its end-of-file block gone, beside the index of the
      // whole file: the BAM is what is wrong, and no run over it, whatever
      // part it covers, can trust what is left.
      auto* bam = static_cast<BAMImpl*>(h.get());
      if (bam->eofMarkerMissing() && index->reachesBeyond(getFileSize(path.c_str()))) bam->truncated();
      throw;
    }
    index->print(stderr);
    h->setIndex(std::move(index));
  }
  return h;
}
