#include "readdata/cram/CramIndex.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/EnvSetting.h"
#include "base/ErrorFormat.h"
#include "base/FileRefusal.h"
#include "base/OutputFiles.h"
#include "readdata/bam/BamFixCommands.h"
#include "readdata/bam/BamIndexHelper.h"
#include "readdata/cram/CramBlocks.h"
#include "readdata/cram/CramCompress.h"
#include "readdata/cram/CramDecode.h"
#include "readdata/cram/CramIo.h"
#include "readdata/cram/CramSliceCache.h"
#include "readdata/cram/CramStream.h"
#include "readdata/cram/SamHeaderDict.h"
#include "readdata/io/GzipHandle.h"
#include "readdata/io/IOHandle.h"

namespace {

// One parsed .crai line.
struct CraiLine {
  int32_t refid, start, span, slice, size;
  int64_t offset;
};

// Six decimal numbers separated by blanks, nothing else.
bool parseCraiLine(const std::string& text, CraiLine* out) {
  const char* p = text.c_str();
  long long v[6];
  for (long long& x : v) {
    while (*p == ' ' || *p == '\t') ++p;
    if (!*p) return false;
    char* end = nullptr;
    errno = 0;
    x = strtoll(p, &end, 10);
    if (end == p || errno == ERANGE) return false;
    p = end;
  }
  while (*p == ' ' || *p == '\t' || *p == '\r') ++p;
  if (*p) return false;
  for (int i : {0, 1, 2, 4, 5})
    if (v[i] < INT32_MIN || v[i] > INT32_MAX) return false;
  *out = CraiLine{static_cast<int32_t>(v[0]), static_cast<int32_t>(v[1]), static_cast<int32_t>(v[2]),
                  static_cast<int32_t>(v[4]), static_cast<int32_t>(v[5]), v[3]};
  return true;
}

// Reads a gzip-compressed text file line by line (several members allowed).
class GzLines {
 public:
  explicit GzLines(const std::string& path) {
    std::unique_ptr<IOHandle> raw = openIOHandle(path.c_str(), "r");
    if (raw) in_.reset(new GzipHandle(std::move(raw)));
  }
  bool ok() const { return in_ != nullptr && !failed_; }
  // false at the end or on a read failure (then ok() is false).
  bool next(std::string& line) {
    line.clear();
    if (!in_) return false;
    char buf[4096];
    for (;;) {
      const int64_t n = in_->read_until(buf, sizeof buf, '\n');
      if (n < 0) {
        failed_ = true;
        return false;
      }
      if (n == 0) return !line.empty();
      line.append(buf, static_cast<size_t>(n));
      if (line.back() == '\n') {
        line.pop_back();
        return true;
      }
    }
  }

 private:
  std::unique_ptr<IOHandle> in_;
  bool failed_ = false;
};

cram_index makeRoot(int32_t refid) {
  cram_index r{};
  r.refid = refid;
  r.start = INT32_MIN;
  r.end = INT32_MAX;
  return r;
}

bool fileExists(const std::string& path) {
  if (access(path.c_str(), F_OK) == 0) return true;
  std::unique_ptr<IOHandle> h = openIOHandle(path.c_str(), "r");
  return h != nullptr;
}

// cram_index_crai_first: 0 reads a .bai beside the CRAM before its .crai;
// the default, or any other whole number, the .crai first.
int craiFirst() {
  static const int value = static_cast<int>(envWholeNumber("cram_index_crai_first", 1, INT32_MIN, INT32_MAX));
  return value;
}

// Numbers the slices of the .bai form: the count of distinct landmarks met
// so far in the current container.
struct SliceNumbering {
  int64_t lastContainer = -1;
  int32_t lastSlice = -1;
  int32_t number = 0;
  uint64_t offset(int64_t container, int32_t slice) {
    if (container != lastContainer) {
      lastContainer = container;
      lastSlice = slice;
      number = 0;
    } else if (slice != lastSlice) {
      lastSlice = slice;
      ++number;
    }
    return static_cast<uint64_t>(container) * 65536u + static_cast<uint64_t>(number);
  }
};

}  // namespace

bool cram_index_load(std::vector<cram_index>& roots, const std::string& craiPath, int32_t nRef, std::string* error,
                     CraiOrderFault* order) {
  roots.clear();
  roots.push_back(makeRoot(-1));
  GzLines in(craiPath);
  if (!in.ok()) {
    *error = "cannot open " + craiPath;
    return false;
  }
  // The chain of open entries from the current reference's root down.
  // Appending to an entry's children moves only entries below it, which
  // the chain has just dropped; the root array moves only when the
  // reference changes, which restarts the chain.
  std::vector<cram_index*> chain{&roots[0]};
  int32_t lastRef = INT32_MIN;  // none yet
  int64_t lastOffset = 0;
  int32_t lastSlice = 0, lastStart = 0;
  std::vector<bool> done;  // per root: its reference is finished
  std::string text;
  long lineNo = 0;
  auto fail = [&](const char* what) {
    *error = "line " + std::to_string(lineNo) + ": " + what;
    roots.clear();
    return false;
  };
  while (in.next(text)) {
    ++lineNo;
    if (text.empty() || text == "\r") continue;
    CraiLine l;
    if (!parseCraiLine(text, &l)) return fail("not six numbers");
    if (l.refid < -1 || (nRef >= 0 && l.refid >= nRef)) return fail("reference id out of range");
    if (l.span < 0 || l.offset < 0 || l.slice < 0 || l.size < 0) return fail("negative value");
    if (static_cast<int64_t>(l.start) + l.span - 1 > INT32_MAX) return fail("start or span out of range");
    // Lines come in file order: containers, and slices within a container,
    // never go back; a reference's slices start where the one before did or
    // later.
    if (l.offset < lastOffset || (l.offset == lastOffset && l.slice < lastSlice))
      return fail("container or slice offset goes back");
    const size_t rootIndex = static_cast<size_t>(l.refid + 1);
    const bool back = l.refid == lastRef && l.refid >= 0 && l.start < lastStart;
    const bool comesBack = l.refid != lastRef && rootIndex < done.size() && done[rootIndex];
    if ((back || comesBack) && !order) return fail(back ? "start goes back" : "reference id comes back after another");
    if ((back || comesBack) && order->line == 0) *order = CraiOrderFault{lineNo, l.refid, l.start, lastRef, lastStart};
    lastOffset = l.offset;
    lastSlice = l.slice;
    lastStart = l.start;
    if (l.refid != lastRef) {
      if (lastRef != INT32_MIN) {
        if (done.size() <= static_cast<size_t>(lastRef + 1)) done.resize(static_cast<size_t>(lastRef + 2));
        done[static_cast<size_t>(lastRef + 1)] = true;
      }
      if (roots.size() <= rootIndex) {
        const size_t old = roots.size();
        roots.resize(rootIndex + 1);
        for (size_t i = old; i < roots.size(); ++i) roots[i] = makeRoot(static_cast<int32_t>(i) - 1);
      }
      lastRef = l.refid;
      chain.assign(1, &roots[rootIndex]);
    }
    cram_index e{};
    e.refid = l.refid;
    e.start = l.start;
    e.end = static_cast<int32_t>(static_cast<int64_t>(l.start) + l.span - 1);  // checked to fit above
    e.offset = l.offset;
    e.slice = l.slice;
    e.len = l.size;
    while (chain.size() > 1 && !(chain.back()->start <= e.start && chain.back()->end >= e.end)) chain.pop_back();
    cram_index* parent = chain.back();
    parent->e.push_back(e);
    chain.push_back(&parent->e.back());
  }
  if (!in.ok()) return fail("read error");
  return true;
}

const cram_index* cram_index_query(const cram_index* roots, int n, int refid, int pos) {
  if (!roots || refid < -1 || refid + 1 >= n) return nullptr;
  const std::vector<cram_index>& top = roots[refid + 1].e;
  if (top.empty()) return nullptr;
  for (size_t i = 0; i < top.size(); ++i) {
    if (top[i].start <= pos && top[i].end >= pos) return &top[i];
    if (top[i].start > pos) return i == 0 ? &top[0] : &top[i - 1];
  }
  return &top.back();
}

namespace {

// Every entry under e, in line order (a child follows its parent).
void collectEntries(const cram_index& e, std::vector<const cram_index*>* out) {
  for (const cram_index& c : e.e) {
    out->push_back(&c);
    collectEntries(c, out);
  }
}

// The header of the slice at landmark of the container whose data start at
// body: null (error bits set) when no slice header block is there.
cram_slice_header* readSliceHeader(cram_fd* fd, int64_t body, int32_t landmark) {
  if (cram_seek(fd, body + landmark, SEEK_SET) < 0) return nullptr;
  cram_block* b = cram_read_block(fd);
  if (!b) return nullptr;
  cram_slice_header* h = cram_uncompress_block(b) < 0 ? nullptr : cram_parse_slice_header(fd, b);
  cram_free_block(b);
  return h;
}

// Checks the entries [first, last) of one container against it: each names
// one of its slices, with a size inside the container; a single-reference
// container has one entry per slice, in slice order, each holding the
// reference, start and span of its slice's header; a multi-reference one
// has entries for every slice.
bool checkContainer(cram_fd* fd, const cram_container& c, const cram_index* const* first,
                    const cram_index* const* last, std::string* why) {
  const int64_t body = c.file_offset + c.offset;
  auto fail = [&](const cram_index& e, const std::string& what) {
    *why = "the entry of reference " + std::to_string(e.refid) + " at " + std::to_string(e.start) +
           " (container at offset " + std::to_string(c.file_offset) + ", slice at " + std::to_string(e.slice) +
           ") " + what;
    return false;
  };
  const std::vector<int32_t>& marks = c.landmark;
  std::vector<char> seen(marks.size(), 0);
  size_t expected = 0;  // the slice a single-reference container's next entry must name
  for (const cram_index* const* p = first; p != last; ++p) {
    const cram_index& e = **p;
    const auto at = std::find(marks.begin(), marks.end(), e.slice);
    if (at == marks.end()) return fail(e, "names no slice of the container");
    const size_t i = static_cast<size_t>(at - marks.begin());
    if (c.ref_seq_id != kCramRefMulti && i != expected) return fail(e, "is not the next slice of the container");
    const int64_t room = (i + 1 < marks.size() ? marks[i + 1] : c.length) - static_cast<int64_t>(e.slice);
    if (e.len > room) return fail(e, "has a size beyond its slice");
    seen[i] = 1;
    if (c.ref_seq_id == kCramRefMulti) continue;
    ++expected;
    if (e.refid != c.ref_seq_id) return fail(e, "names another reference than its container");
    std::unique_ptr<cram_slice_header, void (*)(cram_slice_header*)> h(readSliceHeader(fd, body, e.slice),
                                                                       [](cram_slice_header* x) { delete x; });
    if (!h) return fail(e, "names no readable slice header");
    if (h->content_type != MAPPED_SLICE) continue;
    if (h->ref_seq_id != e.refid) return fail(e, "names another reference than its slice");
    if (e.refid >= 0 &&
        (h->ref_seq_start != e.start || static_cast<int64_t>(h->ref_seq_start) + h->ref_seq_span - 1 != e.end))
      return fail(e, "has another start or span than its slice");
  }
  for (size_t i = 0; i < seen.size(); ++i) {
    if (seen[i]) continue;
    *why = "slice " + std::to_string(i) + " of the container at offset " + std::to_string(c.file_offset) +
           " has no entry";
    return false;
  }
  return true;
}

}  // namespace

int cram_index_check(cram_fd* fd, const std::vector<cram_index>& roots, std::string* error) {
  std::vector<const cram_index*> entries;
  for (const cram_index& root : roots) collectEntries(root, &entries);
  std::stable_sort(entries.begin(), entries.end(), [](const cram_index* a, const cram_index* b) {
    return a->offset != b->offset ? a->offset < b->offset : a->slice < b->slice;
  });
  size_t k = 0;
  for (;;) {
    const int64_t at = cram_stream_tell(fd->fp);
    std::unique_ptr<cram_container, void (*)(cram_container*)> c(cram_read_container(fd), cram_free_container);
    if (!c) {
      if (fd->err || cram_eof(fd) == 2) {
        *error = "the container at offset " + std::to_string(at) + " cannot be read";
        return -2;
      }
      break;
    }
    const int64_t next = c->file_offset + c->offset + c->length;
    // The end-of-file container and empty ones hold no slice to index.
    if (c->num_landmarks > 0 && !fd->empty_container) {
      if (k < entries.size() && entries[k]->offset < at) {
        *error = "no container starts at offset " + std::to_string(entries[k]->offset) + " of the CRAM file";
        return -1;
      }
      size_t end = k;
      while (end < entries.size() && entries[end]->offset == at) ++end;
      if (end == k) {
        *error = "the container at offset " + std::to_string(at) + " of the CRAM file has no entry";
        return -1;
      }
      if (!checkContainer(fd, *c, entries.data() + k, entries.data() + end, error)) return -1;
      k = end;
    }
    if (cram_seek(fd, next, SEEK_SET) < 0) {
      *error = "the file ends inside the container at offset " + std::to_string(at);
      return -2;
    }
  }
  if (k < entries.size()) {
    *error = "no container starts at offset " + std::to_string(entries[k]->offset) + " of the CRAM file";
    return -1;
  }
  return 0;
}

int cram_bai_check_end(cram_fd* fd, int64_t lastSlice, std::string* error) {
  const int64_t at = lastSlice >> 16;
  const int32_t slice = static_cast<int32_t>(lastSlice & 0xffff);
  auto unreadable = [&](int64_t where) {
    *error = "the container at offset " + std::to_string(where) + " cannot be read";
    return -2;
  };
  if (cram_seek(fd, at, SEEK_SET) < 0) return unreadable(at);
  for (bool named = true;; named = false) {
    const int64_t here = cram_stream_tell(fd->fp);
    std::unique_ptr<cram_container, void (*)(cram_container*)> c(cram_read_container(fd), cram_free_container);
    if (!c) {
      if (named) {
        *error = "no container starts at offset " + std::to_string(at) + " of the CRAM file";
        return -1;
      }
      if (fd->err || cram_eof(fd) == 2) return unreadable(here);
      return 0;
    }
    // A container of one reference holds its slices alone: those past the
    // last one named are of mapped reads.
    const bool mapped = c->ref_seq_id >= 0 || c->ref_seq_id == kCramRefMulti;
    if (named && c->ref_seq_id >= 0 && c->num_landmarks > slice + 1) {
      *error = "slice " + std::to_string(slice + 1) + " of the container at offset " + std::to_string(at) +
               " holds reads of reference " + std::to_string(c->ref_seq_id) + " past the last slice it names";
      return -1;
    }
    if (!named && mapped && c->num_landmarks > 0 && !fd->empty_container) {
      *error = "the container at offset " + std::to_string(here) + " holds mapped reads past the last slice it names";
      return -1;
    }
    if (cram_seek(fd, c->file_offset + c->offset + c->length, SEEK_SET) < 0) return unreadable(here);
  }
}

namespace {

void dropOpenContainer(cram_fd* fd) {
  cram_read_ahead_clear(fd);
  if (!fd->ctr) return;
  cram_container* c = fd->ctr;
  if (c->slice) fd->counters[2] += c->max_rec - c->curr_rec;
  cram_free_container(c);
  fd->ctr = nullptr;
}

}  // namespace

int cram_index_seek_range(cram_fd* fd, const cram_range* range) {
  const cram_index* e = cram_index_query(fd->index, fd->index_sz, range->refid, range->start);
  if (!e) return -1;
  dropOpenContainer(fd);
  if (cram_seek(fd, e->offset, SEEK_SET) < 0) {
    fd->err |= kCramErrIo;
    return -1;
  }
  return 0;
}

int cram_seek_to_slice(cram_fd* fd, int64_t containerOffset, int32_t landmarkOrNumber, bool byLandmark) {
  fd->range_ended = 0;
  cram_container* c = fd->ctr;
  // The container being read serves again, its compression header parsed:
  // the contigs of a multi-reference slice are read one after another.
  const bool again = c && c->comp_hdr && containerOffset >= 0 && c->file_offset == containerOffset;
  if (again) {
    // As a container read anew: no end met, no error, not the end-of-file
    // container.
    cram_read_ahead_clear(fd);
    fd->ooc = fd->eof = fd->err = fd->empty_container = 0;
  } else {
    dropOpenContainer(fd);
    if (containerOffset < 0 || cram_seek(fd, containerOffset, SEEK_SET) < 0) {
      fd->err |= kCramErrIo;
      return -1;
    }
    c = cram_read_container(fd);
    if (!c) {
      fd->err |= kCramErrIo;
      return -1;
    }
  }
  auto fail = [&] {
    if (fd->ctr == c) fd->ctr = nullptr;
    cram_free_container(c);
    fd->err |= kCramErrIo;
    return -1;
  };
  int slice = -1;
  for (int i = 0; i < c->num_landmarks; ++i)
    if (byLandmark ? c->landmark[static_cast<size_t>(i)] == landmarkOrNumber : i == landmarkOrNumber) slice = i;
  if (slice < 0) return fail();
  if (!again) {
    cram_block* b = cram_read_block(fd);
    if (!b || b->content_type != COMPRESSION_HEADER) {
      if (b) cram_free_block(b);
      return fail();
    }
    c->comp_hdr_block = b;
    // The empty header the container was made with goes first.
    cram_free_compression_header(c->comp_hdr);
    c->comp_hdr = cram_decode_compression_header(fd, b);
  }
  const int32_t landmark = c->landmark[static_cast<size_t>(slice)];
  const int64_t body = c->file_offset + c->offset;
  if (!c->comp_hdr || landmark < 0 || landmark > c->length) return fail();
  // The slice decoded already, by this reader (the one it reads) or by
  // another reader of the file, is read again without decoding. Readers
  // share only slices of several contigs, unless their cache keeps every
  // slice: a container of one contig's slices does not take the shared
  // slices' lock at every seek.
  cram_slice* decoded = nullptr;
  if (again && c->slice && c->slice->records_decoded && c->slice->file_offset == body + landmark)
    decoded = cram_share_slice(c->slice);
  else if (fd->slice_cache && fd->slice_cache->keeps(c->ref_seq_id))
    decoded = fd->slice_cache->ready(CramSliceCache::key(fd, body + landmark));
  if (again && c->slice) {
    fd->counters[2] += c->max_rec - c->curr_rec;
    cram_free_slice(c->slice);
    c->slice = nullptr;
  }
  c->curr_rec = c->max_rec = 0;
  fd->ctr = c;
  if (decoded) {
    // The stream goes on after the slice.
    const int32_t next = slice + 1 < c->num_landmarks ? c->landmark[static_cast<size_t>(slice + 1)] : c->length;
    if (next < landmark || next > c->length || cram_stream_seek(fd->fp, body + next, SEEK_SET) != 0) {
      cram_free_slice(decoded);
      return fail();
    }
    fd->ctr_left = c->length - next;
    c->curr_slice = slice + 1;
    c->slice = decoded;
    cram_start_slice_records(fd, c);
    fd->counters[5] += 1;
    return 0;
  }
  if (cram_stream_seek(fd->fp, body + landmark, SEEK_SET) != 0) return fail();
  fd->ctr_left = c->length - landmark;
  c->curr_slice = slice;
  return 0;
}

bool cram_reading_slice(const cram_fd* fd, int64_t containerOffset, int32_t landmark) {
  // By the slice's own place in the file: slices read ahead have moved the
  // container's count of slices read on.
  const cram_container* c = fd->ctr;
  return c && c->slice && c->file_offset == containerOffset &&
         c->slice->file_offset == c->file_offset + c->offset + landmark;
}

int32_t cram_slice_records_left(const cram_fd* fd) {
  const cram_container* c = fd->ctr;
  return c && c->slice ? c->max_rec - c->curr_rec : 0;
}

int cram_restart_slice(cram_fd* fd, int refid, int pos) {
  fd->range = cram_range{refid, pos, INT32_MAX};
  fd->range_ended = 0;
  cram_read_ahead_range_changed(fd);
  cram_container* c = fd->ctr;
  if (!c || !c->slice) return 0;
  const cram_slice_header* h = c->slice->hdr;
  // Only a slice whose records were decoded can be gone over again.
  if (c->max_rec != h->num_records || c->max_rec == 0) return 0;
  if (h->ref_seq_id != refid || pos < h->ref_seq_start ||
      static_cast<int64_t>(pos) >= static_cast<int64_t>(h->ref_seq_start) + h->ref_seq_span)
    return 0;
  c->curr_rec = 0;
  fd->counters[5] += 1;
  return 1;
}

int cram_index_build(cram_fd* fd, const std::string& craiPath, bool checkRecordCounter) {
  const int file = OutputFiles::run().openToWrite(craiPath, O_WRONLY | O_CREAT | O_TRUNC);
  gzFile out = file < 0 ? nullptr : gzdopen(file, "wb");
  if (!out) {
    const int err = file < 0 ? errno : ENOMEM;
    if (file >= 0) close(file);
    refuseFileLimit(craiPath, err);
    fprintf(stderr, "%s", formatError("Failed to open file %s, %s\n", craiPath.c_str(), strerror(err)));
    return -1;
  }
  bool ok = true;
  auto line = [&](int32_t refid, int32_t start, int32_t span, int64_t offset, int32_t slice, int32_t size) {
    if (gzprintf(out, "%d\t%d\t%d\t%lld\t%d\t%d\n", refid, start, span, static_cast<long long>(offset), slice, size) <= 0)
      ok = false;
  };
  int64_t records = 0;
  int result = 0;
  for (;;) {
    const int64_t offset = cram_stream_tell(fd->fp);
    cram_container* c = cram_read_container(fd);
    if (!c) {
      if (fd->err) result = -1;
      break;
    }
    const int64_t body = c->file_offset + c->offset;
    const bool eofContainer = fd->empty_container;
    if (checkRecordCounter && !eofContainer && c->record_counter != records) {
      fprintf(stderr, "%s",
              formatError("%s: container at %lld has record counter %lld, expected %lld\n", fd->file_name.c_str(),
                        static_cast<long long>(offset), static_cast<long long>(c->record_counter),
                        static_cast<long long>(records)));
      fd->err |= kCramErrIo;
      cram_free_container(c);
      result = -1;
      break;
    }
    if (c->num_landmarks == 0 || c->length == 0) {
      const int64_t skip = fd->ctr_left;
      cram_free_container(c);
      if (skip > 0 && cram_seek(fd, skip, SEEK_CUR) < 0) {
        result = -1;
        break;
      }
      continue;
    }
    cram_block* b = cram_read_block(fd);
    if (!b) {
      cram_free_container(c);
      result = 1;
      break;
    }
    c->comp_hdr_block = b;
    cram_free_compression_header(c->comp_hdr);
    c->comp_hdr = nullptr;
    if (b->content_type != COMPRESSION_HEADER || !(c->comp_hdr = cram_decode_compression_header(fd, b))) {
      fd->err |= kCramErrIo;
      cram_free_container(c);
      result = -1;
      break;
    }
    fd->ctr = c;
    for (int i = 0; i < c->num_landmarks && result == 0; ++i) {
      const int64_t at = cram_stream_tell(fd->fp);
      if (at - body != c->landmark[static_cast<size_t>(i)]) {
        fd->err |= kCramErrIo;
        result = -1;
        break;
      }
      cram_slice* s = cram_read_slice(fd);
      if (!s) {
        result = -1;
        break;
      }
      const int32_t size = static_cast<int32_t>(cram_stream_tell(fd->fp) - at);
      const cram_slice_header* h = s->hdr;
      records += h->num_records;
      c->slice = s;
      if (h->ref_seq_id != kCramRefMulti) {
        line(h->ref_seq_id, h->ref_seq_start, h->ref_seq_span, offset, c->landmark[static_cast<size_t>(i)], size);
      } else if (cram_decode_slice_records(fd, c, s, fd->header) == 0) {
        // One line per run of records on one reference.
        int32_t runRef = INT32_MIN, runStart = 0, runEnd = 0;
        auto flush = [&] {
          if (runRef != INT32_MIN)
            line(runRef, runStart, runEnd - runStart + 1, offset, c->landmark[static_cast<size_t>(i)], size);
        };
        for (int32_t k = 0; k < h->num_records; ++k) {
          const cram_record& r = s->crecs[static_cast<size_t>(k)];
          if (r.ref_id != runRef) {
            flush();
            runRef = r.ref_id;
            runStart = r.apos;
            runEnd = r.aend;
          } else if (r.aend > runEnd) {
            runEnd = r.aend;
          }
        }
        flush();
      } else {
        fd->err = 0;
      }
      c->slice = nullptr;
      cram_free_slice(s);
    }
    fd->ctr = nullptr;
    if (result == 0 && cram_stream_tell(fd->fp) != body + c->length) {
      fd->err |= kCramErrIo;
      result = -1;
    }
    cram_free_container(c);
    if (result != 0) break;
  }
  const int closed = gzclose(out);
  if (closed != Z_OK || !ok) {
    fprintf(stderr, "%s", formatError("Failed to write to file %s, %s\n", craiPath.c_str(), zError(closed)));
    fd->err |= kCramErrIo;
    return -1;
  }
  if (result != 0) return result;
  return fd->err ? -1 : 0;
}

void convertCraiToBai(const std::string& craiPath, const std::string& baiPath, int32_t nRef) {
  GzLines in(craiPath);
  if (!in.ok())
    throw std::runtime_error(formatError("Failed to open file %s, %s\n", craiPath.c_str(), strerror(errno ? errno : ENOENT)));
  BaiIndex index(nRef);
  bool outOfRange = false;
  uint64_t last = 0;
  {
    BamIndexHelper helper(&index, 0);
    SliceNumbering numbering;
    std::string text;
    long lineNo = 0;
    while (in.next(text)) {
      ++lineNo;
      CraiLine l;
      if (text.empty()) continue;
      if (!parseCraiLine(text, &l) || l.refid < -1 || l.refid >= nRef || l.span < 0 || l.offset < 0)
        throw std::runtime_error(formatError("Index file %s is corrupt at line %ld\n", craiPath.c_str(), lineNo));
      if (l.refid < 0) break;
      last = numbering.offset(l.offset, l.slice);
      const uint32_t beg = static_cast<uint32_t>(l.start > 0 ? l.start - 1 : 0);
      const uint64_t end = uint64_t(beg) + uint64_t(l.span);
      // A slice that reaches past what a .bai places may hold reads that
      // start there, which no bin would find, as it may a read that starts
      // there (which bi_add refuses).
      if (beg >= BaiIndex::kMaxPosition || end > BaiIndex::kMaxPosition) {
        fprintf(stderr, "Read with refID %d alignments (%u, %llu) are out of range for bam index\n", l.refid,
                static_cast<unsigned>(l.start), static_cast<unsigned long long>(end));
        outOfRange = true;
        break;
      }
      helper.bi_add(l.refid, beg, static_cast<uint32_t>(end), 0, last, nullptr);
    }
    if (!in.ok()) throw std::runtime_error(formatError("Failed to read file %s, %s\n", craiPath.c_str(), "read error"));
    // The last slice's chunk ends just after its own offset; ending it at
    // that offset would make it empty and lose the slice.
    helper.flushBlock(last + 1, false);
  }
  if (outOfRange) {
    fprintf(stderr, "Read alignments are out of range for bam index. Skip generating %s\n", baiPath.c_str());
    // One an earlier file of this name left would describe other bytes.
    OutputFiles::run().remove(baiPath);
    return;
  }
  if (!index.save(baiPath)) {
    const int err = errno;
    refuseFileLimit(baiPath, err);
    throw std::runtime_error(formatError("Failed to write to file %s, %s\n", baiPath.c_str(), strerror(err)));
  }
}

CramIndex::CramIndex(const std::string& cramPath, int32_t nRef, const std::string& reference)
    : BamIndexBase(cramPath, "0") {
  const std::string crai = cramPath + ".crai", bai = cramPath + ".bai";
  // An index that cannot be read, or does not fit the file, is made again;
  // nothing here tells whether the file is sorted (samtools indexes a CRAM
  // file out of order, and the run then says so): the sort follows.
  auto misfit = [&](const std::string& error, const char* suffix = ".crai") {
    return std::invalid_argument(formatError(
        "Failed to load index file %s%s: %s; it is damaged, or was made for another file or before the file last "
        "changed: %s; %s\n",
        cramPath.c_str(), suffix, error.c_str(), reindexAdvice(cramPath).c_str(),
        orSortAdvice(cramPath, reference).c_str()));
  };
  // Opens the file for a check of its index, which then reads it.
  auto openData = [&] {
    std::unique_ptr<cram_fd, int (*)(cram_fd*)> data(cram_open(cramPath.c_str(), "rb"), cram_close);
    if (!data)
      throw std::runtime_error(formatError("Failed to open cram file %s: %s\n", cramPath.c_str(),
                                           errno ? strerror(errno) : "corrupted or truncated file"));
    return data;
  };
  auto loadCrai = [&] {
    std::string error;
    // A remote file is left to the loader's checks: walking it would cost
    // a request per container.
    const bool remote = isRemotePath(cramPath);
    CraiOrderFault order;
    if (!cram_index_load(roots_, crai, nRef, &error, remote ? nullptr : &order)) throw misfit(error);
    if (remote) return;
    std::unique_ptr<cram_fd, int (*)(cram_fd*)> data = openData();
    const int checked = cram_index_check(data.get(), roots_, &error);
    if (checked == -2)
      throw std::runtime_error(formatError("Failed to read cram file %s: %s\n", cramPath.c_str(), error.c_str()));
    if (checked < 0) throw misfit(error);
    if (order.line == 0) return;
    // The index fits the file slice by slice, and lists its slices as they
    // come: the file is out of order (samtools indexes such a file), and
    // indexing it again would give the same index.
    auto place = [&](int32_t refid, int32_t start) {
      const sam_header_dict_ref* ref =
          refid >= 0 && refid < sam_header_dict_ref_count(data->header) ? sam_header_dict_ref_at(data->header, refid)
                                                                        : nullptr;
      if (refid < 0) return std::string("without coordinates");
      const std::string name = ref && ref->name ? printableText(ref->name) : "contig " + std::to_string(refid);
      return "at " + name + ":" + std::to_string(start);
    };
    throw std::invalid_argument(formatError(
        "A slice %s in %s comes after a slice %s (line %ld of its index %s, which fits the file): the file is not "
        "sorted by coordinate; %s\n",
        place(order.refid, order.start).c_str(), cramPath.c_str(), place(order.beforeRefid, order.beforeStart).c_str(),
        order.line, crai.c_str(), sortAndIndexAdvice(cramPath, reference).c_str()));
  };
  if (craiFirst() != 0 && fileExists(crai)) {
    loadCrai();
    return;
  }
  if (fileExists(bai)) {
    bai_.reset(new BamIndex(cramPath, "0"));
    bai_->load(cramPath);
    bai_->print(stderr);
    // Slices written into the file after the index was made lie past the
    // last one it names: a region that only they cover would read none.
    // The chunk of the last slice ends just after it, those of the others
    // where the next one begins.
    uint64_t end = 0;
    for (const BaiBinMap& map : bai_->bins)
      for (const auto& bin : map)
        if (bin.first != BamIndex::kPseudoBin)
          for (const BamChunk& c : bin.second) end = std::max(end, c.end);
    if (end == 0 || isRemotePath(cramPath)) return;
    std::string error;
    const int checked = cram_bai_check_end(openData().get(), static_cast<int64_t>(end - 1), &error);
    if (checked == -2)
      throw std::runtime_error(formatError("Failed to read cram file %s: %s\n", cramPath.c_str(), error.c_str()));
    if (checked < 0) throw misfit(error, ".bai");
    return;
  }
  if (fileExists(crai)) {
    loadCrai();
    return;
  }
  // Nothing tells here whether the file is sorted: both steps.
  throw std::invalid_argument(formatError("Failed to find index file for %s, either .crai or .bai\n%s\n",
                                          cramPath.c_str(), noIndexAdvice(cramPath, reference).c_str()));
}

void CramIndex::save() {
  if (bai_) bai_->save();
}

int CramIndex::query(int32_t tid, uint32_t beg, uint32_t end, BamIndexBase::IndexQueryResult* result) const {
  auto* r = static_cast<IndexQueryResult*>(result);
  if (!bai_) {
    r->entry = cram_index_query(roots_.data(), static_cast<int>(roots_.size()), tid < 0 ? -1 : tid,
                                static_cast<int>(beg) + 1);
    return r->entry ? 0 : 1;
  }
  if (tid >= 0) return bai_->query(tid, beg, end, r->chunks);
  const std::pair<int64_t, bool> u = bai_->unmappedOffset(1);
  if (u.first >= 0) r->chunks.push_back(BamChunk{static_cast<uint64_t>(u.first), static_cast<uint64_t>(u.first)});
  return 0;
}

bool CramIndex::compare(const CramIndex& other, FILE* out) const {
  if (bai_ && other.bai_) return bai_->compare(*other.bai_, out);
  if (bai_ || other.bai_) {
    fprintf(out, "different in index format\n");
    return false;
  }
  if (roots_.size() != other.roots_.size()) {
    fprintf(out, "< index size %d\n> index size %d\n", static_cast<int>(roots_.size()),
            static_cast<int>(other.roots_.size()));
    return false;
  }
  const bool all = getenv("bam_index_cmp_print_all") != nullptr;
  bool same = true, shiftSet = false;
  int64_t shift = 0;
  for (size_t i = 0; i < roots_.size(); ++i) {
    const auto &a = roots_[i].e, &b = other.roots_[i].e;
    if (a.size() != b.size()) {
      fprintf(out, "< index[%d] slice size %d\n> index[%d] slice size %d\n", static_cast<int>(i),
              static_cast<int>(a.size()), static_cast<int>(i), static_cast<int>(b.size()));
      return false;
    }
    for (size_t j = 0; j < a.size(); ++j) {
      const cram_index &x = a[j], &y = b[j];
      if (!shiftSet) {
        shift = x.offset - y.offset;
        shiftSet = true;
        continue;
      }
      if (x.offset - y.offset == shift && x.refid == y.refid && x.start == y.start && x.end == y.end &&
          x.slice == y.slice && x.len == y.len)
        continue;
      for (const auto& [mark, e] : {std::pair<char, const cram_index*>{'<', &x}, {'>', &y}})
        fprintf(out, "%c index[%d][%d] %d\t%d\t%d\t%lld\t%d\t%d\n", mark, static_cast<int>(i), static_cast<int>(j),
                e->refid, e->start, e->end, static_cast<long long>(e->offset), e->slice, e->len);
      same = false;
      if (!all) return false;
    }
  }
  return same;
}

namespace {
struct InstallSeekHook {
  InstallSeekHook() { cram_seek_range_hook = cram_index_seek_range; }
};
InstallSeekHook installSeekHook;
}  // namespace
