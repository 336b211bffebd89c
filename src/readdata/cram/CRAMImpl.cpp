#include "readdata/cram/CRAMImpl.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "base/CramOptionsHelp.h"
#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"
#include "base/InputError.h"
#include "base/OptionParse.h"
#include "base/Profile.h"
#include "base/ResourceFailure.h"
#include "base/coop.h"
#include "readdata/bam/BamFixCommands.h"
#include "readdata/cram/CramBlocks.h"
#include "readdata/cram/CramDecode.h"
#include "readdata/cram/CramIndex.h"
#include "readdata/cram/CramIo.h"
#include "readdata/cram/CramRef.h"
#include "readdata/cram/CramRefProvision.h"
#include "readdata/cram/CramSliceCache.h"
#include "readdata/cram/CramStream.h"
#include "readdata/cram/SamHeaderDict.h"
#include "readdata/reference/FAHandle.h"

namespace {

static_assert(CramSliceCache::kSlicesPerReader == 1 + CRAMImpl::kReadAheadSlices,
              "the shared slices kept follow the slices a reader holds");

// Option names of the codec, as users and the writers give them.
struct NamedOption {
  const char* name;
  int code;
};
constexpr NamedOption kOptionNames[] = {
    {"verbose", CRAM_OPT_VERBOSITY},
    {"decode_md", CRAM_OPT_DECODE_MD},
    {"ignore_md5", CRAM_OPT_IGNORE_MD5},
    {"reads_per_slice", CRAM_OPT_SEQS_PER_SLICE},
    {"slices_per_container", CRAM_OPT_SLICES_PER_CONTAINER},
    {"range", CRAM_OPT_RANGE},
    {"embed_ref", CRAM_OPT_EMBED_REF},
    {"no_ref", CRAM_OPT_NO_REF},
    {"use_bzip2", CRAM_OPT_USE_BZIP2},
    {"use_rans", CRAM_OPT_USE_RANS},
    {"use_lzma", CRAM_OPT_USE_LZMA},
    {"multi_ref_per_slice", CRAM_OPT_MULTI_SEQ_PER_SLICE},
    {"version", CRAM_OPT_VERSION},
    {"prefix", CRAM_OPT_PREFIX},
    {"ignore_crc32", CRAM_OPT_IGNORE_CRC32},
    {"compression_level", CRAM_OPT_COMPRESSION_LEVEL},
};

int optionCode(const char* name) {
  for (const NamedOption& o : kOptionNames)
    if (std::string_view(o.name) == name) return o.code;
  return -1;
}

// Sets a named codec option; text options take the text, the others the
// integer. -1 for an unknown name or a refused value.
int setNamedOption(cram_fd* fd, const char* name, const std::string& text, int value) {
  const int code = optionCode(name);
  if (code < 0) return -1;
  if (code == CRAM_OPT_VERSION || code == CRAM_OPT_PREFIX) return cram_set_option(fd, code, text.c_str());
  return cram_set_option(fd, code, value);
}

const char* const kReadKeys[] = {"verbose", "decode_md", "ignore_md5", "ignore_crc32"};
// The help lists the block compressors as "compressors": the key is taken
// under both words.
const char* const kWriteKeys[] = {"verbose",   "prefix", "reads_per_slice",     "slices_per_container",
                                  "bases_per_container", "embed_ref", "no_ref", "compressor", "compressors",
                                  "version",   "multi_ref_per_slice", "compression_level"};

// Lowest and highest value of each numeric key (flags are 0 or 1).
struct Bounds {
  const char* key;
  long low, high;
};
constexpr Bounds kBounds[] = {
    {"verbose", 0, INT_MAX},          {"decode_md", 0, 1},
    {"ignore_md5", 0, 1},             {"ignore_crc32", 0, 1},
    {"reads_per_slice", 1, INT_MAX},  {"slices_per_container", 1, INT_MAX},
    {"bases_per_container", 1, INT_MAX}, {"embed_ref", 0, 1},
    {"no_ref", 0, 1},                 {"multi_ref_per_slice", -1, 1},
    {"compression_level", 0, 9},
};

// The whole text as a base-10 integer within the key's bounds.
bool parseNumber(const char* key, const std::string& text, int* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long v = strtol(text.c_str(), &end, 10);
  if (errno == ERANGE || *end != '\0' || end == text.c_str()) return false;
  for (const Bounds& b : kBounds)
    if (!strcmp(b.key, key) && (v < b.low || v > b.high)) return false;
  *out = static_cast<int>(v);
  return true;
}

std::unique_ptr<BAMHandle> openCram(const std::string& path, FAHandle* reference, bool withIndex) {
  std::unique_ptr<CRAMImpl> h(new CRAMImpl(path));
  // Known before the file is opened, so that a refusal can name it.
  h->setReference(reference);
  h->open("r");
  if (withIndex) {
    cram_fd* fd = h->codec();
    const int32_t nRef = fd && fd->header ? static_cast<int32_t>(fd->ref_list.size()) : -1;
    h->setIndex(std::unique_ptr<BamIndexBase>(new CramIndex(path, nRef, reference ? reference->path() : "")));
  }
  return h;
}

struct RegisterOpener {
  RegisterOpener() { setCramOpener(openCram); }
};
RegisterOpener registerOpener;

}  // namespace

CRAMImpl::CRAMImpl(std::string path) : BAMHandle(std::move(path), "CRAM") {}

CRAMImpl::~CRAMImpl() {
  if (fd_) cram_close(fd_);
  fd_ = nullptr;
  privateRef_.reset();
  if (!ownsHeader_) header_ = nullptr;
}

int CRAMImpl::openOn(std::unique_ptr<IOHandle> stream, const char* mode) {
  writing_ = mode[0] != 'r';
  errno = 0;
  fd_ = cram_dopen(stream.get(), path_.c_str(), mode);
  if (!fd_) {
    refuseFileLimit(path_, errno);
    throw std::runtime_error(formatError("Failed to open cram file %s: %s\n", path_.c_str(),
                                         errno ? strerror(errno) : "corrupted or truncated file"));
  }
  stream.release();
  if (cram_set_option(fd_, CRAM_OPT_SLICES_PER_CONTAINER, 10) < 0)
    throw std::runtime_error(formatError("Failed to set cram option %s = %d\n", "slices_per_container", 10));
  return 0;
}

int CRAMImpl::open(const char* mode) {
  writing_ = mode[0] != 'r';
  errno = 0;
  fd_ = cram_open(path_.c_str(), mode);
  if (!fd_ && !writing_ && cram_refused_version() != 0) {
    const int v = cram_refused_version();
    const std::string fix = cramVersionAdvice(path_, reference_ ? reference_->path() : "");
    throw std::runtime_error(formatError("CRAM version %d.%d is not supported (versions 2.0, 2.1 and 3.0 are): %s; "
                                         "%s\n",
                                         v >> 8, v & 0xff, path_.c_str(), fix.c_str()));
  }
  if (!fd_) {
    refuseFileLimit(path_, errno);
    throw std::runtime_error(formatError("Failed to open cram file %s: %s\n", path_.c_str(),
                                         errno ? strerror(errno) : "corrupted or truncated file"));
  }
  // A reference given before the file was opened.
  if (refCache_ && !privateRef_) fd_->refs = refCache_;
  if (cram_set_option(fd_, CRAM_OPT_SLICES_PER_CONTAINER, 10) < 0)
    throw std::runtime_error(formatError("Failed to set cram option %s = %d\n", "slices_per_container", 10));
  return 0;
}

void CRAMImpl::setThreadCoop(thread_coop* pool, BlockCallback, void*) {
  if (!fd_ || writing_) return;
  if (!pool || pool->threadCount() < 2) {
    cram_set_read_ahead(fd_, nullptr, nullptr, 0);
    return;
  }
  // Pool threads fetch reference bases while this handle's owner may use
  // its reference handle: they get a copy of their own.
  usePrivateReference();
  cram_set_read_ahead(fd_, [pool](std::function<void()> f) { pool->submit(f); }, [pool] { return pool->runOne(); },
                      kReadAheadSlices);
}

void CRAMImpl::usePrivateReference() {
  if (!refCache_ || privateRef_) return;
  privateRef_ = refCache_->clone();
  if (fd_) fd_->refs = privateRef_.get();
}

int CRAMImpl::close() {
  refCache_ = nullptr;
  if (fd_) {
    errno = 0;
    const int r = cram_close(fd_);
    fd_ = nullptr;
    privateRef_.reset();
    if (r != 0) {
      refuseFileLimit(path_, errno);
      throw std::runtime_error(formatError("Failed to write to cram file %s: %s\n", path_.c_str(),
                                           errno ? strerror(errno) : "cram write error"));
    }
  }
  if (ownsHeader_) freeHeader();
  header_ = nullptr;
  ownsHeader_ = false;
  return 0;
}

void CRAMImpl::setReference(FAHandle* reference) {
  reference_ = reference;
  if (fd_ && privateRef_) fd_->refs = nullptr;
  privateRef_.reset();
  if (!reference) return;
  refCache_ = CramRef::instance(reference);
  if (fd_) fd_->refs = refCache_;
}

bool CRAMImpl::setOptions(const std::map<std::string, std::string>& options) {
  const char* prefix = writing_ ? "cram_write_options" : "cram_read_options";
  std::vector<const char*> keys;
  if (writing_)
    keys.assign(std::begin(kWriteKeys), std::end(kWriteKeys));
  else
    keys.assign(std::begin(kReadKeys), std::end(kReadKeys));
  std::string unknown;
  for (const auto& kv : options) {
    bool known = kv.first == "bam_compression";
    for (const char* k : keys) known = known || kv.first == k;
    if (!known) unknown += (unknown.empty() ? "" : ", ") + kv.first;
  }
  if (!unknown.empty()) {
    printCramOptionsHelp(writing_);
    throw std::invalid_argument(formatError("%s: Unknown option keys: %s\n", prefix, unknown.c_str()));
  }
  auto invalid = [&](const char* key, const std::string& value) {
    return std::invalid_argument(formatError("%s: Invalid %s value %s\n", prefix, key, value.c_str()));
  };
  for (const char* key : keys) {
    auto it = options.find(key);
    if (it == options.end()) continue;
    const std::string& value = it->second;
    if (!strcmp(key, "compressor") || !strcmp(key, "compressors")) {
      std::vector<std::string> pieces;
      splitString(value, "+", &pieces);
      for (const std::string& p : pieces) {
        const char* option = p == "bzip2" ? "use_bzip2" : p == "lzma" ? "use_lzma" : p == "rans" ? "use_rans" : nullptr;
        if (p == "gzip") continue;
        if (!option || setNamedOption(fd_, option, "1", 1) < 0) throw invalid(key, p);
      }
      continue;
    }
    if (!strcmp(key, "version") || !strcmp(key, "prefix")) {
      if (setNamedOption(fd_, key, value, 0) < 0) throw invalid(key, value);
      continue;
    }
    const std::string text = value.empty() ? "1" : value;
    int number = 0;
    if (!parseNumber(key, text, &number)) throw invalid(key, text);
    // The writer takes bases_per_container itself; it never reaches the codec.
    if (!strcmp(key, "bases_per_container")) continue;
    if (setNamedOption(fd_, key, text, number) < 0) throw invalid(key, text);
  }
  return true;
}

std::unique_ptr<BAMHandle> CRAMImpl::clone() {
  if (!fd_) return nullptr;
  std::unique_ptr<CRAMImpl> c(new CRAMImpl(path_));
  c->fd_ = cram_open(path_.c_str(), "rb");
  if (!c->fd_)
    throw std::runtime_error(formatError("Failed to clone cram file %s: %s\n", path_.c_str(), cram_fd_strerror(fd_)));
  cram_fd* n = c->fd_;
  n->decode_md = fd_->decode_md;
  n->verbose = fd_->verbose;
  n->ignore_md5 = fd_->ignore_md5;
  n->ignore_crc32 = fd_->ignore_crc32;
  n->index = fd_->index;
  n->index_sz = fd_->index_sz;
  cram_share_slices(n, fd_->slice_cache);
  n->parent_counters = fd_->counters;
  c->writing_ = writing_;
  c->isClone_ = true;
  c->becomeCloneOf(*this);
  return c;
}

std::unique_ptr<BAMHandle::FetchState> CRAMImpl::newFetchState() {
  return std::unique_ptr<BAMHandle::FetchState>(new FetchState(this));
}

int CRAMImpl::readHeader() {
  sam_header_dict* dict = fd_ ? fd_->header : nullptr;
  if (!dict) {
    cram_fd_throw_if_out_of_memory(fd_);
    throw std::runtime_error(
        formatError("Failed to read header from cram %s: %s\n", path_.c_str(), fd_ ? cram_fd_strerror(fd_) : "not open"));
  }
  bam_header_t* h = cram_header_to_bam(dict);
  if (!h) throw std::bad_alloc();
  if (ownsHeader_) freeHeader();
  BAMHandle::setHeader(h);
  ownsHeader_ = true;
  return 0;
}

int CRAMImpl::writeHeader() {
  if (!header_ || !fd_) return -1;
  sam_header_dict* dict = cram_header_from_bam(header_);
  if (!dict) return -1;
  const int r = cram_write_sam_header(fd_, dict);
  sam_header_dict_release(dict);
  return r;
}

int CRAMImpl::rewind() {
  // The codec consumed the SAM header when it opened the file, so the
  // stream already stands at the first record; the header object callers
  // hold stays.
  return header_ ? 0 : readHeader();
}

int64_t CRAMImpl::seekUnmapped(int32_t) { return seek(-1, -1, -1); }

void CRAMImpl::refuseOtherReference() const {
  const cram_ref_mismatch& m = fd_->ref_mismatch;
  if (m.ref_id < 0) return;
  const sam_header_dict_ref* ref = sam_header_dict_ref_at(fd_->header, m.ref_id);
  const std::string contig = ref && ref->name ? printableText(ref->name) : std::to_string(m.ref_id);
  const std::string reference = reference_ ? reference_->path() : std::string("the reference given");
  auto tag = [&](const char* key) {
    const sam_header_dict_tag* t = ref && ref->line ? sam_header_dict_find_tag(fd_->header, ref->line, key, nullptr)
                                                     : nullptr;
    return t && t->len > 3 ? std::string(t->str + 3, size_t(t->len - 3)) : std::string();
  };
  // The header's M5 is the digest of the whole contig the file was written
  // against, which a user can check (samtools dict); where the reference
  // given has it, the slice itself is what is wrong.
  const std::string m5 = tag("M5");
  std::string given;
  try {
    if (!m5.empty() && ref && ref->name && fd_->refs) given = cram_ref_m5(fd_->refs, ref->name, ref->len);
  } catch (const std::exception& e) {
    // Bases the reference cannot give: the slice's digests tell instead.
    if (isResourceFailure(e)) throw;
  }
  if (!given.empty() && strcasecmp(given.c_str(), m5.c_str()) == 0)
    throw InputError(formatError("Failed to read cram file %s: its slice of %s:%d-%d holds MD5 %s, where %s, whose "
                                 "%s has the M5 the file's header gives, gives %s: the file is damaged\n",
                                 path_.c_str(), contig.c_str(), m.start, m.end, m.cram_md5.c_str(),
                                 reference.c_str(), contig.c_str(), m.ref_md5.c_str()));
  const std::string what =
      !given.empty()
          ? "the MD5 of " + contig + " is " + printableText(m5) + " in the CRAM file's header and " + given +
                " in the reference"
          : "the bases of " + contig + ":" + std::to_string(m.start) + "-" + std::to_string(m.end) + " have MD5 " +
                m.cram_md5 + " in the CRAM file and " + m.ref_md5 + " in the reference";
  // The header's UR field says where the reference the file was written
  // with was, when the writer gave it.
  const std::string ur = tag("UR");
  const std::string where = ur.empty() ? std::string() : " (its header names " + printableText(ur) + ")";
  throw InputError(formatError("CRAM file %s was written against another reference than %s: %s; give with -r the "
                               "reference the CRAM file was written with%s\n",
                               path_.c_str(), reference.c_str(), what.c_str(), where.c_str()));
}

void CRAMImpl::readFailed() const {
  cram_fd_throw_if_out_of_memory(fd_);
  refuseOtherReference();
  throw InputError(formatError("Failed to read cram file %s: %s\n", path_.c_str(), cram_fd_strerror(fd_)));
}

bool CRAMImpl::readNext(bam1_t*& rec) {
  if (seekStatus_ < 0 || !fd_) return false;
  if (!rec) rec = bam_init1();
  // The codec gives no reason with its failure: an allocation that failed
  // on the way (malloc sets ENOMEM) makes it the memory's, not the file's.
  errno = 0;
  const int r = cram_next_bam_record(fd_, rec);
  if (r < 0) {
    if (fd_->err && errno == ENOMEM) fd_->err |= kCramErrMemory;
    if (fd_->err) readFailed();
    // A file of 2.1 or later always ends with its end-of-file container;
    // one without it was cut short.
    if (!fd_->range_ended && cram_eof(fd_) == 2 && fd_->version >= kCramVersion21) {
      fd_->err |= kCramErrIo;
      readFailed();
    }
    return false;
  }
  const bam1_core_t& c = rec->core;
  rec->l_aux = rec->data_len - 4 * static_cast<int32_t>(c.n_cigar) - c.l_qname - c.l_qseq - (c.l_qseq + 1) / 2;
  return true;
}

int CRAMImpl::bam_read1(bam1_t*& rec) {
  if (!readNext(rec)) return 0;
  return rec->data_len + 36;
}

int CRAMImpl::write(const bam1_t*) {
  // Records are written by the CRAM writers, which encode containers.
  return -1;
}

int64_t CRAMImpl::tell() { return fd_ ? cram_stream_tell(fd_->fp) : -1; }

int CRAMImpl::flush() {
  if (!fd_) return 0;
  errno = 0;
  const int r = cram_flush(fd_);
  if (r < 0) {
    refuseFileLimit(path_, errno);
    throw std::runtime_error(
        formatError("Failed to write to cram file %s: %s\n", path_.c_str(), errno ? strerror(errno) : "exception"));
  }
  return r;
}

void CRAMImpl::setIndex(std::unique_ptr<BamIndexBase> index) {
  BAMHandle::setIndex(std::move(index));
  auto* ci = dynamic_cast<CramIndex*>(index_);
  if (fd_) {
    fd_->index = ci && !ci->isBaiForm() ? ci->entries().data() : nullptr;
    fd_->index_sz = ci && !ci->isBaiForm() ? static_cast<int>(ci->entries().size()) : 0;
    // Region queries reach a slice of several contigs once per contig: its
    // clones and it decode such a slice once and share it.
    if (ci && !writing_ && !fd_->slice_cache) cram_share_slices(fd_, std::make_shared<CramSliceCache>());
  }
}

void CRAMImpl::setHeader(bam_header_t* header) {
  if (header == header_ && header) return;
  if (ownsHeader_) freeHeader();
  ownsHeader_ = false;
  BAMHandle::setHeader(header);
  if (!header || !fd_) return;
  sam_header_dict* dict = cram_header_from_bam(header);
  if (!dict || cram_set_header(fd_, dict) < 0)
    throw std::runtime_error(formatError("Failed to set header of cram file %s\n", path_.c_str()));
}

CramParsedHeader::CramParsedHeader() = default;

CramParsedHeader::~CramParsedHeader() { sam_header_dict_release(dict_); }

bool CramParsedHeader::madeFrom(const bam_header_t* header) const {
  return dict_ && header == from_ && header->text == text_ && header->l_text == textLength_ &&
         header->n_targets == targets_;
}

void CRAMImpl::setHeader(bam_header_t* header, CramParsedHeader& parsed) {
  if (!header || !fd_) {
    setHeader(header);
    return;
  }
  if (header == header_) return;
  std::lock_guard<std::mutex> lock(parsed.mutex_);
  if (!parsed.madeFrom(header)) {
    sam_header_dict_release(parsed.dict_);
    parsed.dict_ = nullptr;
    parsed.from_ = nullptr;
    parsed.dict_ = cram_header_from_bam(header);
    if (!parsed.dict_)
      throw std::runtime_error(formatError("Failed to set header of cram file %s\n", path_.c_str()));
    parsed.refs_.reset(new cram_ref_list(cram_ref_list_of(parsed.dict_)));
    parsed.from_ = header;
    parsed.text_ = header->text;
    parsed.textLength_ = header->l_text;
    parsed.targets_ = header->n_targets;
  }
  if (ownsHeader_) freeHeader();
  ownsHeader_ = false;
  BAMHandle::setHeader(header);
  sam_header_dict_acquire(parsed.dict_);
  if (cram_set_header(fd_, parsed.dict_, *parsed.refs_) < 0)
    throw std::runtime_error(formatError("Failed to set header of cram file %s\n", path_.c_str()));
}

bool CRAMImpl::slicePlacesRegion(int32_t tid, int32_t begin) const {
  // Reads of an earlier slice may reach into the region: going back to the
  // start of the slice being decoded is enough only when the index says
  // that the region starts in it.
  const auto* index = dynamic_cast<const CramIndex*>(index_);
  if (!index || index->isBaiForm() || !fd_) return false;
  const cram_index* e = cram_index_query(index->entries().data(), static_cast<int>(index->entries().size()), tid,
                                         begin + 1);
  return e && cram_reading_slice(fd_, e->offset, e->slice);
}

int CRAMImpl::trailerSize() const { return fd_ ? cram_eof_size(fd_->version) : cram_eof_size(kCramVersion30); }

int CRAMImpl::seek(int32_t tid, int32_t begin, int32_t end) {
  static ProfileCounter* counter = getProfileCounter("CRAMImpl::seek");
  ProfileTimer timer(counter);
  auto* index = dynamic_cast<CramIndex*>(index_);
  if (!index) throw std::runtime_error(formatError("Index not loaded for CRAM file %s\n", path_.c_str()));
  // The seek below positions the file: the index is asked once, and a
  // slice it names that is being read is not dropped first.
  cram_set_range(fd_, cram_range{tid < 0 ? -2 : tid, begin + 1, INT_MAX});
  fd_->err = 0;
  CramIndex::IndexQueryResult result;
  index->query(tid, static_cast<uint32_t>(begin < 0 ? 0 : begin), static_cast<uint32_t>(end < 0 ? INT_MAX : end),
               &result);
  if (result.entry) {
    seekStatus_ = cram_seek_to_slice(fd_, result.entry->offset, result.entry->slice, true);
  } else if (result.chunks.empty()) {
    seekStatus_ = -1;
    return seekStatus_;
  } else {
    const uint64_t v = result.chunks.front().beg;
    seekStatus_ = cram_seek_to_slice(fd_, static_cast<int64_t>(v >> 16), static_cast<int32_t>(v & 0xffff), false);
  }
  if (seekStatus_ < 0) {
    cram_fd_throw_if_out_of_memory(fd_);
    refuseOtherReference();
    throw std::runtime_error(formatError("Failed to rewind cram file %s: %s\n", path_.c_str(), cram_fd_strerror(fd_)));
  }
  return seekStatus_;
}

void CRAMImpl::FetchState::query(int32_t qtid, int32_t qbeg, int32_t qend, int32_t qprevEnd) {
  if (!handle) return;
  if (!dynamic_cast<CramIndex*>(impl_->index()))
    throw std::runtime_error(formatError("Index not loaded for CRAM file %s\n", impl_->path().c_str()));
  ++handle->stats().fills;
  cram_read_ahead_until(impl_->codec(), qtid, qend > INT32_MAX - kReadAheadBases ? INT32_MAX : qend + kReadAheadBases);
  const int64_t before = impl_->tell();
  const int32_t oldTid = tid, oldEnd = end;
  bool read = false;
  int status = 0;
  if (qtid < 0) {
    ++handle->stats().seeks;
    if (oldTid >= 0) {
      status = static_cast<int>(impl_->seekUnmapped(qtid));
      read = status >= 0;
    }
  } else if (qtid == oldTid && oldEnd == qprevEnd && qprevEnd == qbeg) {
    // Continues the last region exactly: read on.
  } else if (qtid == oldTid && oldEnd == qprevEnd && qbeg > qprevEnd && impl_->slicePlacesRegion(qtid, qbeg)) {
    // Further on in the slice being decoded, the records that start before
    // prevEnd delivered: read on over the records between, rather than go
    // over the slice again from its first record for every region.
  } else if (qtid == oldTid && qbeg >= oldEnd && impl_->slicePlacesRegion(qtid, qbeg) &&
             cram_restart_slice(impl_->codec(), qtid, qbeg + 1) == 1) {
    ++handle->stats().seeks;
    read = true;
  } else {
    const auto* index = static_cast<CramIndex*>(impl_->index());
    status = impl_->seek(qtid, qbeg, index->isBaiForm() ? INT_MAX : qend);
    ++handle->stats().seeks;
    read = true;
  }
  if (impl_->tell() != before) ++handle->stats().fseeks;
  if (status < 0) {
    // Nothing to read: what was held belongs to no later region of this
    // contig.
    recycle(held);
    held = nullptr;
    if (oldTid >= 0) {
      held = record;
      record = nullptr;
    }
  }
  tid = qtid;
  beg = qbeg;
  end = qend;
  prevEnd = qprevEnd;
  if (read || status < 0) forgetOrder();
  if (read) {
    // Whatever was read before the move is stale.
    recycle(record);
    record = nullptr;
    recycle(held);
    held = nullptr;
    next();
  } else if (held) {
    // The record after the last region's: every later one lies no earlier.
    const int c = compare(held);
    if (c == 0) {
      recycle(record);
      record = held;
      held = nullptr;
      --handle->stats().dropped;
    } else if (c < 0) {
      // Before this region, past a gap: read on from the one after it.
      recycle(held);
      held = nullptr;
      ++handle->stats().skipped;
      --handle->stats().dropped;
      next();
    }
  }
}

CRAMImpl::FetchState::~FetchState() { bam_destroy1(after_); }

void CRAMImpl::FetchState::forgetOrder() {
  recycle(after_);
  after_ = nullptr;
  haveLast_ = false;
}

bool CRAMImpl::FetchState::readInOrder(bam1_t*& rec, const bam1_t* previous) {
  if (!impl_->readNext(rec)) return false;
  ++handle->stats().records;
  if (haveLast_ && liesBefore(rec, lastTid_, lastPos_)) {
    const bool named = previous && previous->core.tid == lastTid_ && previous->core.pos == lastPos_;
    handle->refuseOutOfOrder(rec, named ? bam_get_qname(previous) : nullptr, lastTid_, lastPos_);
  }
  haveLast_ = true;
  lastTid_ = rec->core.tid;
  lastPos_ = rec->core.pos;
  return true;
}

bool CRAMImpl::FetchState::advance() {
  if (!handle) return false;
  for (;;) {
    if (after_) {
      recycle(record);
      record = after_;
      after_ = nullptr;
    } else {
      // The record read last stays at hand, as the spare, to be named.
      bam1_t* previous = record;
      record = spareOrNull();
      recycle(previous);
      if (!readInOrder(record, previous)) break;
    }
    const int c = compare(record);
    if (c == 0) return true;
    if (c > 0) {
      ++handle->stats().dropped;
      after_ = spareOrNull();
      if (!readInOrder(after_, record)) {
        recycle(after_);
        after_ = nullptr;
      }
      return false;
    }
    ++handle->stats().skipped;
  }
  recycle(record);
  record = nullptr;
  return false;
}

bool CRAMImpl::FetchState::readRecord() { return advance(); }
