#include "readdata/io/BGZFHandle.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <new>
#include <vector>

#include "base/Profile.h"
#include "base/coop.h"
#include "readdata/io/BgzfFormat.h"
#include "readdata/io/Crc32.h"
#include "readdata/io/POSIXIOHandle.h"

// Blocks are deflated and inflated with libdeflate, which works on whole
// buffers (exactly the BGZF case) and is several times faster than zlib's
// streaming interface; the streams it produces are ordinary raw deflate.

using namespace bgzf;

namespace {

constexpr int kMaxLevel = 12;

// Per-thread codec state: a compressor per level (allocated on first use, they
// are large) and one decompressor, kept for the thread's life.
struct ThreadCodec {
  libdeflate_compressor* compressors[kMaxLevel + 1] = {};
  libdeflate_decompressor* decompressor = nullptr;
  std::unique_ptr<unsigned char[]> scratch;  // one compressed block

  ~ThreadCodec() {
    for (auto* c : compressors)
      if (c) libdeflate_free_compressor(c);
    if (decompressor) libdeflate_free_decompressor(decompressor);
  }
  // A codec the library cannot make lacks memory: a std::bad_alloc, never
  // the failed block a damaged file gives.
  libdeflate_compressor* compressor(int level) {
    if (level < 0 || level > kMaxLevel) level = 6;
    if (!compressors[level]) compressors[level] = libdeflate_alloc_compressor(level);
    if (!compressors[level]) throw std::bad_alloc();
    return compressors[level];
  }
  libdeflate_decompressor* inflater() {
    if (!decompressor) decompressor = libdeflate_alloc_decompressor();
    if (!decompressor) throw std::bad_alloc();
    return decompressor;
  }
  unsigned char* scratchBlock() {
    if (!scratch) scratch.reset(new unsigned char[kMaxBlockSize]);
    return scratch.get();
  }
};

ThreadCodec& threadCodec() {
  thread_local ThreadCodec codec;
  return codec;
}

bool dumpStatsWanted() {
  static const bool wanted = getenv("BGZF_DUMPSTAT") != nullptr;
  return wanted;
}

std::mutex& statsMutex() {
  static std::mutex m;
  return m;
}

// True when the n (< 18) bytes at h agree with the start of a block header.
bool matchesHeaderPrefix(const unsigned char* h, int n) {
  unsigned char full[kHeaderSize];
  memcpy(full, kHeader, sizeof(kHeader));
  full[3] = h[3];  // only FEXTRA of the flags is checked
  full[16] = full[17] = 0;
  for (int i = 0; i < n && i < 16; ++i) {
    if (i == 3 ? (h[3] & 4) == 0 : (i >= 4 && i <= 9) ? false : h[i] != full[i]) return false;
  }
  return n > 0;
}

int normalizeLevel(int level) { return (level < 0 || level > 9) ? -1 : level; }

}  // namespace

int bgzf_compress_block(unsigned char* out, const unsigned char* in, int n, int level) {
  if (n < 0 || n > kMaxBlockData) return -1;
  libdeflate_compressor* c = threadCodec().compressor(level < 0 ? 6 : level);
  if (!c) return -1;
  memcpy(out, kHeader, sizeof(kHeader));
  size_t deflated = libdeflate_deflate_compress(c, in, (size_t)n, out + kHeaderSize, kDeflateRoom);
  if (deflated == 0) return -1;
  unsigned char* trailer = out + kHeaderSize + deflated;
  putLe32(trailer, crc32_fast(0, in, n));
  putLe32(trailer + 4, (uint32_t)n);
  int total = kHeaderSize + (int)deflated + kTrailerSize;
  putLe16(out + 16, (uint32_t)(total - 1));
  return total;
}

int bgzf_decompress_block(unsigned char* out, const unsigned char* blk, int blkLen) {
  int cdataLen = blkLen - kHeaderSize - kTrailerSize;
  if (cdataLen < 0) return -BGZFHandle::kErrZlib;
  const unsigned char* trailer = blk + kHeaderSize + cdataLen;
  uint32_t isize = le32(trailer + 4);
  if (isize > (uint32_t)kMaxBlockSize) return -BGZFHandle::kErrZlib;
  libdeflate_decompressor* d = threadCodec().inflater();
  if (!d) return -BGZFHandle::kErrZlib;
  size_t got = 0;
  if (libdeflate_deflate_decompress(d, blk + kHeaderSize, (size_t)cdataLen, out, kMaxBlockSize, &got) !=
          LIBDEFLATE_SUCCESS ||
      got != isize)
    return -BGZFHandle::kErrZlib;
  if (crc32_fast(0, out, (int32_t)got) != le32(trailer)) return -(BGZFHandle::kErrZlib | BGZFHandle::kErrChecksum);
  return (int)got;
}

int parseCompressionLevel(const char* mode) {
  if (!mode) return -1;
  if (strchr(mode, 'u')) return 0;
  for (const char* p = mode; *p; ++p) {
    if (isdigit((unsigned char)*p)) {
      long v = 0;
      while (isdigit((unsigned char)*p) && v < 100000) v = v * 10 + (*p++ - '0');
      return (int)v;
    }
  }
  return -1;
}

const char* zlib_strerror(int code) {
  switch (code) {
    case Z_STREAM_END:
      return "stream end";
    case Z_NEED_DICT:
      return "need dictionary";
    case Z_ERRNO:
      return errno ? ::strerror(errno) : "file error";
    case Z_STREAM_ERROR:
      return "stream error";
    case Z_DATA_ERROR:
      return "data error";
    case Z_MEM_ERROR:
      return "insufficient memory";
    case Z_BUF_ERROR:
      return "buffer error";
    case Z_VERSION_ERROR:
      return "incompatible version";
    default:
      return "";
  }
}

struct BGZFHandle::Block {
  ClaimedTask job;
  std::unique_ptr<unsigned char[]> input{new unsigned char[kMaxBlockSize]};
  std::unique_ptr<unsigned char[]> output{new unsigned char[kMaxBlockSize]};
  int inputLength = 0;
  int outputLength = 0;  // 0 idle, -1 failed
  int level = -1;
};

struct BGZFHandle::Parallel {
  thread_coop* pool = nullptr;
  std::vector<std::unique_ptr<Block>> slots;
  size_t maxSlots = 0;
  std::deque<Block*> pending;  // submitted, not yet written, in sequence order
  std::deque<Block*> free;
};

// A block read ahead: what reading it gave, and once inflated (by a pool
// task or its owner) its data or failure.
struct BGZFHandle::AheadBlock {
  ClaimedTask job;
  std::unique_ptr<unsigned char[]> raw{new unsigned char[kMaxBlockSize]};
  std::unique_ptr<unsigned char[]> data{new unsigned char[kMaxBlockSize]};
  int64_t address = 0;  // file offset of its first byte
  RawRead read;
  int length = 0;  // inflated length, or -(state flags) when inflating failed

  void inflate() { length = bgzf_decompress_block(data.get(), raw.get(), read.size); }
};

struct BGZFHandle::ReadAhead {
  thread_coop* pool = nullptr;
  std::vector<std::unique_ptr<AheadBlock>> blocks;
  std::deque<AheadBlock*> queue;  // read ahead in file order, the next one first
  std::vector<AheadBlock*> free;
  int64_t tail = 0;    // file offset the inner handle stands at while blocks are queued
  bool ended = false;  // the last one queued ended the stream or failed: read no further

  ~ReadAhead() {
    for (AheadBlock* e : queue) e->job.settle();
  }
  AheadBlock* spare() {
    if (free.empty()) return nullptr;
    AheadBlock* e = free.back();
    free.pop_back();
    return e;
  }
};

void BGZFHandle::compressBlock(Block* slot) {
  slot->outputLength = bgzf_compress_block(slot->output.get(), slot->input.get(), slot->inputLength, slot->level);
}

BGZFHandle::BGZFHandle() : IOHandle(false, false), block_(new unsigned char[kMaxBlockSize]) {
  static_assert(kMaxBlockData + 5 * (kMaxBlockData / 16383 + 1) + kHeaderSize + kTrailerSize <= kBlockRoom,
                "a stored block of 0xff00 bytes must fit one BGZF block");
  assert(compressBound(0xff00) < 0x10000 && "compressBound(0xff00) < 0x10000");
  closed_ = true;  // nothing to close until opened
}

BGZFHandle::BGZFHandle(std::unique_ptr<IOHandle> inner, int level) : BGZFHandle() {
  assert(inner);
  rwMode_ = inner->isWriting();
  positional_ = inner->isPositional();
  errorCode_ = inner->error();
  inner_ = std::move(inner);
  closed_ = false;
  setupStreams(rwMode_, level);
  clearPositions();
  inner_->setbuf(kMaxBlockSize);
}

BGZFHandle::~BGZFHandle() {
  if (!closed_) {
    try {
      if (rwMode_)
        closeWriter();
      else
        closeReader();
    } catch (...) {
      // Only recorded: a destructor cannot report.
      flags_ |= kErrZlib;
    }
  }
  reportStats();
}

void BGZFHandle::reportStats() {
  if (!dumpStatsWanted()) return;
  if (statsTarget_) {
    std::lock_guard<std::mutex> lock(statsMutex());
    statsTarget_->seeks += stats_.seeks;
    statsTarget_->blocksRead += stats_.blocksRead;
    statsTarget_->blocksCached += stats_.blocksCached;
    statsTarget_->cacheHits += stats_.cacheHits;
    statsTarget_->inflatedOnPool += stats_.inflatedOnPool;
  } else if (stats_.seeks != 0) {
    char ahead[48] = "";
    if (stats_.inflatedOnPool != 0)
      snprintf(ahead, sizeof(ahead), " %lu inflated ahead", (unsigned long)stats_.inflatedOnPool);
    fprintf(stderr, "bgzf: %lu/%lu seeks/reads %lu/%lu caches/hits %ld%s\n", (unsigned long)stats_.seeks,
            (unsigned long)stats_.blocksRead, (unsigned long)stats_.blocksCached, (unsigned long)stats_.cacheHits,
            (long)(inner_ ? inner_->size() : -1), ahead);
  }
}

void BGZFHandle::setupStreams(bool writing, int level) {
  // The codec state lives per thread (see ThreadCodec); only the level is
  // kept here. An unusable level falls back to the default.
  level_ = writing ? normalizeLevel(level) : -1;
}

void BGZFHandle::clearPositions() {
  flags_ = 0;
  blockLength_ = blockOffset_ = 0;
  blockAddress_ = nextAddress_ = 0;
  cacheLength_ = leftLength_ = 0;
  cacheAddress_ = cacheNext_ = 0;
  if (rwMode_) {
    submitted_ = written_ = 0;
    callback_ = nullptr;
    callbackContext_ = nullptr;
  }
}

int BGZFHandle::setIo(int code) {
  flags_ |= kErrIo;
  errorCode_ = code;
  return -1;
}

int BGZFHandle::openPath(const char* path, const char* mode) {
  bool writing;
  if (strchr(mode, 'r') || strchr(mode, 'R'))
    writing = false;
  else if (strchr(mode, 'w') || strchr(mode, 'W'))
    writing = true;
  else {
    flags_ |= kErrUsage;
    return -1;
  }
  if (!closed_) close();
  parallel_.reset();
  ahead_.reset();
  std::unique_ptr<IOHandle> inner;
  if (strcmp(path, "-") == 0) {
    inner.reset(new POSIXIOHandle(writing ? 1 : 0, writing));
  } else {
    inner = openIOHandle(path, writing ? "w" : "r");
  }
  if (!inner) return setIo(errno);
  inner_ = std::move(inner);
  rwMode_ = writing;
  positional_ = false;
  closed_ = false;
  setupStreams(writing, writing ? parseCompressionLevel(mode) : -1);
  clearPositions();
  errorCode_ = 0;
  return setbuf(kMaxBlockSize);
}

std::unique_ptr<IOHandle> BGZFHandle::open(const char* path, const char* mode) {
  if (!inner_) {
    flags_ |= kErrUsage;
    return nullptr;
  }
  bool writing = mode && mode[0] == 'w';
  std::unique_ptr<IOHandle> in = inner_->open(path, writing ? "w" : "r");
  if (!in) return nullptr;
  std::unique_ptr<BGZFHandle> h(new BGZFHandle());
  h->rwMode_ = writing;
  h->positional_ = false;
  h->inner_ = std::move(in);
  h->closed_ = false;
  h->setupStreams(writing, level_);
  h->clearPositions();
  h->inner_->setbuf(kMaxBlockSize);
  return h;
}

std::unique_ptr<IOHandle> BGZFHandle::dup() {
  if (rwMode_ || !inner_ || closed_) {
    flags_ |= kErrUsage;
    return nullptr;
  }
  std::unique_ptr<IOHandle> in = inner_->dup();
  if (!in) {
    setIo(inner_->error());
    return nullptr;
  }
  std::unique_ptr<BGZFHandle> h(new BGZFHandle());
  h->rwMode_ = false;
  h->positional_ = true;
  h->inner_ = std::move(in);
  h->closed_ = false;
  h->level_ = level_;
  h->clearPositions();
  if (cache_) h->setCache(true);
  h->statsTarget_ = &stats_;
  h->inner_->setbuf(kMaxBlockSize);
  return h;
}

int64_t BGZFHandle::size() { return inner_ ? inner_->size() : -1; }

int64_t BGZFHandle::mtime() { return inner_ ? inner_->mtime() : -1; }

const char* BGZFHandle::strerror() const {
  if (flags_ & kErrIo) {
    if (errorCode_ == 0) return "truncated file";
    return inner_ ? inner_->strerror() : ::strerror(errorCode_);
  }
  if (flags_ & kErrHeader) return "corrupted or invalid header";
  if (flags_ & kErrChecksum) return "block checksum mismatch";
  if (flags_ & kErrZlib) return "zlib error";
  if (flags_ & kErrUsage) return "usage error";
  return inner_ ? inner_->strerror() : ::strerror(errorCode_);
}

int BGZFHandle::setbuf(size_t size) {
  if (!inner_) return 0;
  if (rwMode_ && flush() < 0) return -1;
  return inner_->setbuf(size);
}

// ---------------------------------------------------------------- reading

void BGZFHandle::setCache(bool on) {
  if (rwMode_) return;
  if (on) {
    if (!cache_) cache_.reset(new unsigned char[kMaxBlockSize]);
  } else {
    cache_.reset();
  }
  cacheLength_ = leftLength_ = 0;
  cacheAddress_ = cacheNext_ = 0;
}

// Puts the current block aside when the cache holds one from earlier in the
// file: the cache keeps the furthest block left behind.
bool BGZFHandle::cacheCurrent() {
  if (cache_ && cacheAddress_ < blockAddress_ && blockLength_ > 0) {
    block_.swap(cache_);
    cacheLength_ = blockLength_;
    cacheAddress_ = blockAddress_;
    cacheNext_ = nextAddress_;
    ++stats_.blocksCached;
    return true;
  }
  return false;
}

int BGZFHandle::loadBlock() {
  if (blockLength_ != 0) blockOffset_ = 0;
  if (cache_) {
    if (cacheAddress_ == nextAddress_ && cacheLength_ > 0) {
      // On from a step back into the block before the cached one: the
      // block just finished (still in block_ where known) is kept in its
      // place, for the next such step.
      block_.swap(cache_);
      blockLength_ = cacheLength_;
      blockAddress_ = cacheAddress_;
      nextAddress_ = cacheNext_;
      cacheLength_ = leftLength_;
      cacheAddress_ = leftLength_ > 0 ? leftAddress_ : 0;
      cacheNext_ = blockAddress_;
      leftLength_ = 0;
      if (resumeAt(nextAddress_) < 0) return -1;
      ++stats_.cacheHits;
      return 1;
    }
    cacheCurrent();
  }
  leftLength_ = 0;
  blockAddress_ = nextAddress_;
  if (ahead_) return loadAhead();
  unsigned char* raw = threadCodec().scratchBlock();
  RawRead r;
  readRaw(raw, &r);
  int rc = applyRead(r);
  if (rc <= 0) return rc;
  return applyInflate(bgzf_decompress_block(block_.get(), raw, r.size));
}

void BGZFHandle::readRaw(unsigned char* raw, RawRead* r) {
  *r = RawRead();
  auto fail = [r](int flags, int code) {
    r->status = -1;
    r->failure = flags;
    r->ioCode = code;
  };
  int64_t n = inner_->read(raw, kHeaderSize);
  if (n == 0) return;
  if (n < 0) return fail(kErrIo, inner_->error());
  // A header cut short is a truncated stream when what there is looks right.
  if (n != kHeaderSize && matchesHeaderPrefix(raw, (int)n)) return fail(kErrIo, 0);
  if (n != kHeaderSize || !validHeader(raw)) return fail(kErrHeader, 0);
  int blockSize = (int)le16(raw + 16) + 1;
  if (blockSize < kHeaderSize + kTrailerSize + 2) return fail(kErrHeader, 0);
  r->consumed = kHeaderSize;
  int rest = blockSize - kHeaderSize;
  n = inner_->read(raw + kHeaderSize, (size_t)rest);
  if (n != rest) return fail(kErrIo, n < 0 ? inner_->error() : 0);
  r->consumed += rest;
  r->size = blockSize;
  r->status = 1;
}

int BGZFHandle::applyRead(const RawRead& r) {
  nextAddress_ += r.consumed;
  if (r.status == 0) {
    blockLength_ = 0;
    return 0;
  }
  if (r.status < 0) {
    flags_ |= r.failure;
    if (r.failure & kErrIo) errorCode_ = r.ioCode;
    return -1;
  }
  ++stats_.blocksRead;
  return 1;
}

int BGZFHandle::applyInflate(int got) {
  if (got < 0) {
    flags_ |= -got;
    blockLength_ = 0;
    return -1;
  }
  blockLength_ = got;
  return 1;
}

// The block wanted comes first in the queue (the queue is rebuilt from here
// when it does not). Pool threads inflate the blocks queued behind it while
// the reader uses it; one no pool thread has taken yet the reader inflates
// itself rather than wait, and one being inflated it waits for without
// taking other work, since that takes a fraction of a millisecond.
int BGZFHandle::loadAhead() {
  ReadAhead& a = *ahead_;
  if (!a.queue.empty() && a.queue.front()->address != blockAddress_ && resumeAt(blockAddress_) < 0) return -1;
  AheadBlock* e;
  if (a.queue.empty()) {
    a.tail = blockAddress_;
    a.ended = false;
    e = a.spare();
    e->address = a.tail;
    readRaw(e->raw.get(), &e->read);
    e->job.claim.reset();
    a.tail += e->read.consumed;
    if (e->read.status == 1) {
      fillAhead();
      e->inflate();
    }
  } else {
    e = a.queue.front();
    a.queue.pop_front();
    if (e->read.status == 1) {
      if (e->job.claimForOwner()) {
        e->inflate();
      } else {
        ++stats_.inflatedOnPool;
        // The pool's run failed (no memory): its block has no length.
        e->job.get();
      }
    }
    e->job.settle();
  }
  int rc = takeBlock(e);
  a.free.push_back(e);
  if (rc > 0) fillAhead();
  return rc;
}

int BGZFHandle::takeBlock(AheadBlock* e) {
  int rc = applyRead(e->read);
  if (rc <= 0) return rc;
  if (e->length >= 0) block_.swap(e->data);
  return applyInflate(e->length);
}

void BGZFHandle::fillAhead() {
  ReadAhead& a = *ahead_;
  while (!a.ended) {
    AheadBlock* e = a.spare();
    if (!e) return;
    e->address = a.tail;
    readRaw(e->raw.get(), &e->read);
    a.tail += e->read.consumed;
    a.queue.push_back(e);
    if (e->read.status == 1) {
      e->job.submit(a.pool, [e] { e->inflate(); }, true);
    } else {
      // Reported when the reader gets here; nothing after it is read.
      e->job.claim.reset();
      a.ended = true;
    }
  }
}

int BGZFHandle::resumeAt(int64_t address) {
  if (ahead_) {
    ReadAhead& a = *ahead_;
    bool queued = false;
    for (AheadBlock* e : a.queue) queued = queued || e->address == address;
    if (queued) {
      while (a.queue.front()->address != address) {
        a.queue.front()->job.settle();
        a.free.push_back(a.queue.front());
        a.queue.pop_front();
      }
      return 0;
    }
    dropAhead();
  }
  if (inner_->seek(address, SEEK_SET) < 0) return setIo(inner_->error());
  return 0;
}

void BGZFHandle::dropAhead() {
  if (!ahead_) return;
  ReadAhead& a = *ahead_;
  for (AheadBlock* e : a.queue) {
    e->job.settle();
    a.free.push_back(e);
  }
  a.queue.clear();
  a.ended = false;
}

void BGZFHandle::finishBlock() {
  leftAddress_ = blockAddress_;
  leftLength_ = blockLength_;
  if (cacheCurrent()) leftLength_ = 0;
  blockAddress_ = nextAddress_;
  blockLength_ = 0;
  blockOffset_ = 0;
}

int64_t BGZFHandle::read(void* buf, size_t count) { return copyOut(buf, count, false, 0); }

int64_t BGZFHandle::read_until(void* buf, size_t count, int delim) { return copyOut(buf, count, true, delim); }

int64_t BGZFHandle::copyOut(void* buf, size_t count, bool stopAtDelim, int delim) {
  assert(rwMode_ == 0 && "rw_mode == 0");
  if (count == 0) return 0;
  if (!inner_) {
    flags_ |= kErrUsage;
    return -1;
  }
  unsigned char* out = static_cast<unsigned char*>(buf);
  size_t copied = 0;
  for (;;) {
    int available = blockLength_ - blockOffset_;
    if (available > 0) {
      int n = (int)std::min<size_t>((size_t)available, count - copied);
      const unsigned char* start = block_.get() + blockOffset_;
      const void* hit = stopAtDelim ? memchr(start, delim, (size_t)n) : nullptr;
      if (hit) n = (int)(static_cast<const unsigned char*>(hit) - start) + 1;
      memcpy(out + copied, start, (size_t)n);
      blockOffset_ += n;
      copied += (size_t)n;
      if (blockOffset_ == blockLength_) finishBlock();
      if (hit || copied == count) return (int64_t)copied;
      continue;
    }
    if (available < 0 && blockLength_ > 0) {
      // A seek named an offset past the end of its block.
      flags_ |= kErrUsage;
      return -1;
    }
    int r = loadBlock();
    if (r < 0) return -1;
    if (r == 0) return (int64_t)copied;
  }
}

int64_t BGZFHandle::seek(int64_t offset, int whence) {
  if (offset == 0 && whence == SEEK_CUR) return tell();
  if (rwMode_ || whence != SEEK_SET || !inner_) {
    flags_ |= kErrUsage;
    return -1;
  }
  int64_t target = offset >> 16;
  int within = (int)(offset & 0xffff);
  if (target == blockAddress_) {
    blockOffset_ = within;
    return 0;
  }
  if (leftLength_ > 0) {
    // The block just finished, which block_ still holds, is the one left
    // (or gone back to): the next one is not loaded yet.
    blockAddress_ = leftAddress_;
    blockLength_ = blockOffset_ = leftLength_;
    leftLength_ = 0;
    if (target == blockAddress_) {
      blockOffset_ = within;
      ++stats_.cacheHits;
      ++stats_.seeks;
      return 0;
    }
  }
  if (cache_ && target == cacheAddress_ && cacheLength_ > 0) {
    block_.swap(cache_);
    std::swap(blockLength_, cacheLength_);
    int64_t oldAddress = blockAddress_, oldNext = nextAddress_;
    blockAddress_ = cacheAddress_;
    nextAddress_ = cacheNext_;
    cacheAddress_ = cacheLength_ > 0 ? oldAddress : 0;
    cacheNext_ = oldNext;
    blockOffset_ = within;
    ++stats_.cacheHits;
    ++stats_.seeks;
    // Back by one block: the block left follows this one, and loadBlock
    // takes it from the cache, then resumes after it, where the stream and
    // the blocks read ahead still stand. Resuming here would drop those.
    if (cacheAddress_ == nextAddress_ && cacheLength_ > 0) return 0;
    return resumeAt(nextAddress_);
  }
  cacheCurrent();
  blockAddress_ = nextAddress_ = target;
  blockOffset_ = within;
  blockLength_ = 0;
  ++stats_.seeks;
  return resumeAt(target);
}

int BGZFHandle::checkEOF() {
  if (!inner_) return 0;
  int64_t pos = inner_->seek(0, SEEK_CUR);
  int64_t end = inner_->size();
  if (pos < 0 || end < (int64_t)kEofSize) return 0;
  if (inner_->seek(end - (int64_t)kEofSize, SEEK_SET) < 0) return 0;
  unsigned char tail[kEofSize];
  int64_t n = inner_->read(tail, kEofSize);
  if (inner_->seek(pos, SEEK_SET) < 0) return 0;
  return n == (int64_t)kEofSize && memcmp(tail, kEof, kEofSize) == 0 ? 1 : 0;
}

int BGZFHandle::lastDataByte() {
  if (!inner_ || rwMode_) return -1;
  const int64_t pos = inner_->seek(0, SEEK_CUR);
  int64_t end = inner_->size();
  if (pos < 0 || end <= 0) return -1;
  if (checkEOF()) end -= static_cast<int64_t>(kEofSize);
  std::unique_ptr<unsigned char[]> window(new unsigned char[kMaxBlockSize]);
  std::unique_ptr<unsigned char[]> data(new unsigned char[kMaxBlockSize]);
  int last = -1;
  // Each round looks for the block that ends at end; an empty one moves end
  // to its start. A stream of nothing but empty blocks ends the search.
  constexpr int kEmptyBlocks = 64;
  for (int round = 0; round < kEmptyBlocks && last < 0 && end > 0; ++round) {
    const int64_t from = std::max<int64_t>(0, end - kMaxBlockSize);
    const int n = static_cast<int>(end - from);
    if (inner_->seek(from, SEEK_SET) != from || inner_->read(window.get(), static_cast<size_t>(n)) != n) break;
    int64_t emptyAt = -1;
    for (int p = n - kHeaderSize - kTrailerSize; p >= 0 && emptyAt < 0; --p) {
      const unsigned char* h = window.get() + p;
      if (!validHeader(h) || p + static_cast<int>(le16(h + 16)) + 1 != n) continue;
      const int got = bgzf_decompress_block(data.get(), h, n - p);
      if (got > 0) {
        last = data[got - 1];
        break;
      }
      if (got == 0) emptyAt = from + p;
    }
    if (last >= 0 || emptyAt < 0) break;
    end = emptyAt;
  }
  inner_->seek(pos, SEEK_SET);
  return last;
}

void BGZFHandle::closeReader() {
  ahead_.reset();
  blockOffset_ = blockLength_ = 0;
  blockAddress_ = nextAddress_ = 0;
  cacheLength_ = leftLength_ = 0;
  cacheAddress_ = cacheNext_ = 0;
  closed_ = true;
  if (inner_ && inner_->close() < 0) setIo(inner_->error());
}

int BGZFHandle::close() {
  if (!inner_) return 0;
  if (closed_) return flags_ ? -1 : 0;
  if (rwMode_) return closeWriter();
  closeReader();
  return (flags_ & kErrIo) ? -1 : 0;
}

// ---------------------------------------------------------------- writing

int64_t BGZFHandle::write(const void* buf, size_t count) {
  const unsigned char* in = static_cast<const unsigned char*>(buf);
  if (rwMode_ && inner_ && in == block_.get() + blockOffset_ &&
      count < static_cast<size_t>(kMaxBlockData - blockOffset_)) {
    // Put in place through room(), the block not filled: a line every few
    // bases takes this way, so it needs no registers of the copying loop.
    blockOffset_ += static_cast<int>(count);
    return static_cast<int64_t>(count);
  }
  return copyIn(in, count);
}

int64_t BGZFHandle::copyIn(const unsigned char* in, size_t count) {
  if (!rwMode_ || !inner_) {
    flags_ |= kErrUsage;
    return -1;
  }
  if (in == block_.get() + blockOffset_ && count <= static_cast<size_t>(kMaxBlockData - blockOffset_)) {
    // Put in place through room(), filling the block.
    blockOffset_ += static_cast<int>(count);
    if (blockOffset_ == kMaxBlockData && flush() < 0) return -1;
    return static_cast<int64_t>(count);
  }
  size_t done = 0;
  while (done < count) {
    int n = (int)std::min<size_t>((size_t)(kMaxBlockData - blockOffset_), count - done);
    memcpy(block_.get() + blockOffset_, in + done, (size_t)n);
    blockOffset_ += n;
    done += (size_t)n;
    if (blockOffset_ == kMaxBlockData && flush() < 0) return -1;
  }
  return (int64_t)count;
}

int BGZFHandle::reserve(size_t n) {
  if ((size_t)blockOffset_ + n > (size_t)kMaxBlockData) return flush();
  return 0;
}

int BGZFHandle::flushSync() {
  unsigned char* out = threadCodec().scratchBlock();
  int len = bgzf_compress_block(out, block_.get(), blockOffset_, level_);
  if (len < 0) {
    flags_ |= kErrZlib;
    return -1;
  }
  int64_t w = inner_->write(out, (size_t)len);
  if (w != len) return setIo(inner_->error());
  blockAddress_ += len;
  ++written_;
  return 0;
}

// Makes sure a submitted slot is compressed, then writes its block. A block
// no pool thread has taken yet is compressed here, at once. One a pool
// thread is compressing is waited for, and meanwhile this thread compresses
// what is queued, one task at a time (blocks of other writers, or its own
// newer ones): with few threads every one of them is a writer, and a writer
// that slept instead left the compression waiting too. The slot goes back
// to the free queue whatever happens.
//
// The owner claims the block before anything else: asking first whether a
// pool thread has it left a window in which one took it, and the block was
// then written before its compression had ended.
int BGZFHandle::writeSlot(Block* slot) {
  std::future<void> fut = std::move(slot->job.future);
  if (slot->job.claimForOwner()) {
    compressBlock(slot);
  } else if (slot->job.claimedByPool()) {
    thread_coop* pool = parallel_->pool;
    while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      if (pool->runOne()) continue;
      static ProfileCounter* waitCounter = getProfileCounter("bgzf_wait");
      ProfileTimer timer(waitCounter);
      fut.wait();
    }
    try {
      fut.get();
    } catch (...) {
      slot->outputLength = 0;
      parallel_->free.push_back(slot);
      throw;
    }
  }
  // A compressed block is never empty: an empty one would vanish unnoticed.
  if (slot->outputLength <= 0) {
    slot->outputLength = 0;
    parallel_->free.push_back(slot);
    flags_ |= kErrZlib;
    return -1;
  }
  int64_t w = inner_->write(slot->output.get(), (size_t)slot->outputLength);
  if (w != slot->outputLength) {
    slot->outputLength = 0;
    parallel_->free.push_back(slot);
    return setIo(inner_->error());
  }
  if (callback_) callback_(callbackContext_, written_, blockAddress_);
  blockAddress_ += slot->outputLength;
  ++written_;
  slot->outputLength = 0;
  parallel_->free.push_back(slot);
  return 0;
}

// A free slot for the next block. Blocks already compressed are written
// first. When the oldest block is still being compressed by a pool thread,
// waiting for it would leave this thread idle: it takes one more slot (up
// to twice the first count) and goes on gathering, or, once at that bound,
// compresses its own oldest block not yet taken, and only then waits.
int BGZFHandle::acquireSlot(Block** result) {
  Parallel& par = *parallel_;
  while (par.free.empty()) {
    Block* oldest = par.pending.front();
    if (oldest->job.readyNow()) {
      par.pending.pop_front();
      if (writeSlot(oldest) < 0) return -1;
      continue;
    }
    if (par.slots.size() < par.maxSlots) {
      static ProfileCounter* grown = getProfileCounter("bgzf_extra_slot");
      grown->calls.fetch_add(1, std::memory_order_relaxed);
      par.slots.emplace_back(new Block);
      par.free.push_back(par.slots.back().get());
      break;
    }
    bool compressed = false;
    for (Block* b : par.pending) {
      if (b->job.claimForOwner()) {
        compressBlock(b);
        compressed = true;
        break;
      }
    }
    if (compressed) continue;
    par.pending.pop_front();
    if (writeSlot(oldest) < 0) return -1;
  }
  *result = par.free.front();
  par.free.pop_front();
  return 0;
}

int BGZFHandle::flush() {
  if (!rwMode_ || !inner_) {
    flags_ |= kErrUsage;
    return -1;
  }
  if (blockOffset_ == 0) return 0;
  if (!parallel_) {
    if (flushSync() < 0) return -1;
  } else {
    Block* slot = nullptr;
    if (acquireSlot(&slot) < 0) return -1;
    slot->input.swap(block_);
    slot->inputLength = blockOffset_;
    slot->level = level_;
    slot->job.submit(parallel_->pool, [slot] { BGZFHandle::compressBlock(slot); }, false);
    parallel_->pending.push_back(slot);
  }
  blockOffset_ = 0;
  ++submitted_;
  return 0;
}

std::string BGZFHandle::storedBlock(const void* data, size_t n) {
  // The header, one final stored deflate block (BFINAL 1, BTYPE 00, LEN,
  // NLEN, the bytes), CRC-32 and length.
  std::string block(kHeaderSize + 5 + n + kTrailerSize, '\0');
  unsigned char* b = reinterpret_cast<unsigned char*>(&block[0]);
  std::memcpy(b, kHeader, sizeof kHeader);
  putLe16(b + 16, uint32_t(block.size() - 1));
  b[kHeaderSize] = 1;
  putLe16(b + kHeaderSize + 1, uint32_t(n));
  putLe16(b + kHeaderSize + 3, uint32_t(~n & 0xffff));
  if (n) std::memcpy(b + kHeaderSize + 5, data, n);
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), static_cast<const Bytef*>(data), uInt(n));
  putLe32(b + block.size() - 8, uint32_t(crc));
  putLe32(b + block.size() - 4, uint32_t(n));
  return block;
}

int64_t BGZFHandle::writeStoredBlock(const void* data, size_t n) {
  if (!rwMode_ || !inner_ || n > size_t(kMaxBlockData)) {
    flags_ |= kErrUsage;
    return -1;
  }
  if (flush() < 0 || drainPending() < 0) return -1;
  const std::string block = storedBlock(data, n);
  if (inner_->write(block.data(), block.size()) != int64_t(block.size())) return setIo(inner_->error());
  const int64_t at = blockAddress_;
  // A block of the sequence, as flush() and its write would count it (no
  // index entry waits for it: the ones before it were settled above).
  blockAddress_ += int64_t(block.size());
  ++written_;
  ++submitted_;
  return at;
}

int BGZFHandle::drainPending() {
  if (!parallel_) return 0;
  int result = 0;
  while (!parallel_->pending.empty()) {
    Block* slot = parallel_->pending.front();
    parallel_->pending.pop_front();
    if (result < 0) {
      // Already failed: only wait so the task no longer touches the slot.
      slot->job.settle();
      slot->outputLength = 0;
      parallel_->free.push_back(slot);
      continue;
    }
    if (writeSlot(slot) < 0) result = -1;
  }
  return result;
}

void BGZFHandle::abandonParallel() {
  if (!parallel_) return;
  // Every task that took its slot must have finished before the slot goes
  // away; one still queued is claimed here, so it never touches the slot.
  for (Block* slot : parallel_->pending) slot->job.settle();
  parallel_.reset();
  callback_ = nullptr;
  callbackContext_ = nullptr;
}

int BGZFHandle::endParallel() {
  if (!parallel_) return 0;
  int r;
  try {
    r = drainPending();
  } catch (...) {
    abandonParallel();
    throw;
  }
  abandonParallel();
  return r;
}

int BGZFHandle::setThreadCoop(thread_coop* pool, BlockCallback callback, void* context, size_t slots) {
  if (!rwMode_) {
    // The inner handle stands after the blocks read ahead: back to the next
    // block the reader wants.
    const bool moved = ahead_ && !ahead_->queue.empty();
    ahead_.reset();
    if (moved && inner_->seek(nextAddress_, SEEK_SET) < 0) return setIo(inner_->error());
    if (!pool || pool->threadCount() < 2 || !inner_ || closed_) return 0;
    ahead_.reset(new ReadAhead);
    ahead_->pool = pool;
    // Few threads leave the pool busy for longer stretches between the
    // tasks it takes: a deeper run-ahead then keeps more blocks inflated by
    // the time a burst of reading reaches them, for the same memory per run.
    const size_t depth =
        slots > 0 ? slots : std::max(kReadAheadMinBlocks, kReadAheadRunBlocks / pool->threadCount());
    for (size_t i = 0; i < depth; ++i) {
      ahead_->blocks.emplace_back(new AheadBlock);
      ahead_->free.push_back(ahead_->blocks.back().get());
    }
    return 0;
  }
  if (endParallel() < 0) return -1;
  if (!pool) return 0;
  parallel_.reset(new Parallel);
  parallel_->pool = pool;
  // One slot per pool thread plus one, so this thread can gather the next
  // block while every pool thread compresses one; more only while pool
  // threads hold this writer's oldest block (see acquireSlot).
  size_t n = slots > 0 ? slots : pool->threadCount() + 1;
  parallel_->maxSlots = 2 * n;
  for (size_t i = 0; i < n; ++i) {
    parallel_->slots.emplace_back(new Block);
    parallel_->free.push_back(parallel_->slots.back().get());
  }
  callback_ = callback;
  callbackContext_ = context;
  return 0;
}

int BGZFHandle::closeWriter() {
  closed_ = true;
  int r = 0;
  std::exception_ptr failure;
  try {
    if (flush() < 0) r = -1;
    if (endParallel() < 0) r = -1;
  } catch (...) {
    failure = std::current_exception();
    abandonParallel();
    r = -1;
  }
  // A stream whose last blocks failed gets no end-of-file block, so readers
  // see it as incomplete.
  if (r == 0 && (inner_->write(kEof, kEofSize) != (int64_t)kEofSize || inner_->flush() < 0)) r = setIo(inner_->error());
  blockOffset_ = blockLength_ = 0;
  blockAddress_ = nextAddress_ = 0;
  cacheLength_ = leftLength_ = 0;
  cacheAddress_ = cacheNext_ = 0;
  if (inner_->close() < 0) {
    if (r == 0) setIo(inner_->error());
    r = -1;
  }
  if (failure) std::rethrow_exception(failure);
  return r;
}

// ---------------------------------------------------------------- copying

int BGZFHandle::copy(IOHandle* srcHandle, int64_t begin, int64_t end, BlockMap* map) {
  BGZFHandle* src = dynamic_cast<BGZFHandle*>(srcHandle);
  if (!src) {
    errorCode_ = EINVAL;
    return kCopyIncompatible;
  }
  if (!rwMode_ || !inner_) {
    flags_ |= kErrUsage;
    return kCopyWriteFailed;
  }
  if (src->rwMode_ || !src->inner_) {
    src->flags_ |= kErrUsage;
    return kCopyReadFailed;
  }
  if (end <= begin) return kCopyOk;
  src->seek(begin, SEEK_SET);
  if (begin & 0xffff) {
    if (src->blockLength_ == 0 && src->loadBlock() <= 0) {
      if (src->flags_ == 0) src->setIo(0);
      return kCopyReadFailed;
    }
    int offset = src->blockOffset_;
    bool sameBlock = (end >> 16) == src->blockAddress_;
    int amount = sameBlock ? (int)(end & 0xffff) - offset : src->blockLength_ - offset;
    if (amount < 0 || offset + amount > src->blockLength_) {
      src->flags_ |= kErrUsage;
      return kCopyReadFailed;
    }
    if (blockOffset_ + amount > kMaxBlockData && flush() < 0) return kCopyWriteFailed;
    if (map) map->emplace(begin, makeVirtualOffset(blockAddress_, blockOffset_));
    if (write(src->block_.get() + offset, (size_t)amount) != amount) return kCopyWriteFailed;
    if (sameBlock) {
      src->blockOffset_ += amount;
      return kCopyOk;
    }
    src->blockLength_ = src->leftLength_ = 0;
    src->blockOffset_ = 0;
    src->blockAddress_ = src->nextAddress_;
    begin = src->blockAddress_ << 16;
  }
  // Whole blocks go to the inner handle unchanged, so everything gathered or
  // still in compression must be written first.
  if (flush() < 0 || drainPending() < 0) return kCopyWriteFailed;
  if (map) map->emplace(begin, blockAddress_ << 16);
  src->dropAhead();
  if (src->inner_->seek(src->blockAddress_, SEEK_SET) < 0) {
    src->setIo(src->inner_->error() ? src->inner_->error() : errno);
    return kCopyReadFailed;
  }
  src->blockLength_ = src->leftLength_ = 0;
  src->blockOffset_ = (int)(end & 0xffff);
  src->nextAddress_ = end >> 16;
  unsigned char* raw = threadCodec().scratchBlock();
  while (src->blockAddress_ < (end >> 16)) {
    int64_t n = src->inner_->read(raw, kHeaderSize);
    if (n < 1) {
      src->setIo(n < 0 ? src->inner_->error() : 0);
      return kCopyReadFailed;
    }
    if (n != kHeaderSize || !validHeader(raw)) {
      src->flags_ |= kErrHeader;
      return kCopyReadFailed;
    }
    int blockSize = (int)le16(raw + 16) + 1;
    int rest = blockSize - kHeaderSize;
    if (rest < kTrailerSize + 2) {
      src->flags_ |= kErrHeader;
      return kCopyReadFailed;
    }
    n = src->inner_->read(raw + kHeaderSize, (size_t)rest);
    if (n != rest) {
      src->setIo(n < 0 ? src->inner_->error() : 0);
      return kCopyReadFailed;
    }
    src->blockAddress_ += blockSize;
    if (inner_->write(raw, (size_t)blockSize) != blockSize) {
      setIo(inner_->error());
      return kCopyWriteFailed;
    }
    blockAddress_ += blockSize;
  }
  if (src->blockAddress_ != (end >> 16)) {
    // end does not name a block start of the source.
    src->flags_ |= kErrHeader;
    return kCopyReadFailed;
  }
  src->nextAddress_ = src->blockAddress_;
  if ((end & 0xffff) == 0) return kCopyOk;
  if (src->loadBlock() <= 0) {
    if (src->flags_ == 0) src->setIo(0);
    return kCopyReadFailed;
  }
  int tail = (int)(end & 0xffff);
  if (tail > src->blockLength_) {
    src->flags_ |= kErrUsage;
    return kCopyReadFailed;
  }
  src->blockOffset_ = tail;
  if (write(src->block_.get(), (size_t)tail) != tail) return kCopyWriteFailed;
  return kCopyOk;
}

int BGZFHandle::appendTo(BGZFHandle* dst) {
  if (!dst || !dst->rwMode_ || !dst->inner_) {
    if (dst) dst->flags_ |= kErrUsage;
    return -1;
  }
  if (rwMode_ || !inner_) {
    flags_ |= kErrUsage;
    return -1;
  }
  // A seek may have named a block that is not loaded yet.
  if (blockLength_ == 0 && blockOffset_ > 0 && loadBlock() < 0) return -1;
  if (blockLength_ > blockOffset_) {
    int n = blockLength_ - blockOffset_;
    if (dst->write(block_.get() + blockOffset_, (size_t)n) != n) return -1;
    blockOffset_ = blockLength_;
  }
  int64_t start = blockLength_ > 0 ? nextAddress_ : blockAddress_;
  finishBlock();
  if (dst->flush() < 0 || dst->drainPending() < 0) return -1;
  dropAhead();
  if (inner_->seek(start, SEEK_SET) < 0) return setIo(inner_->error());
  blockAddress_ = nextAddress_ = start;
  leftLength_ = 0;
  unsigned char* raw = threadCodec().scratchBlock();
  for (;;) {
    int64_t n = inner_->read(raw, kHeaderSize);
    if (n == 0) break;
    if (n < 0) return setIo(inner_->error());
    if (n != kHeaderSize || !validHeader(raw)) {
      flags_ |= kErrHeader;
      return -1;
    }
    int blockSize = (int)le16(raw + 16) + 1;
    int rest = blockSize - kHeaderSize;
    if (rest < kTrailerSize + 2) {
      flags_ |= kErrHeader;
      return -1;
    }
    n = inner_->read(raw + kHeaderSize, (size_t)rest);
    if (n != rest) return setIo(n < 0 ? inner_->error() : 0);
    blockAddress_ = nextAddress_ = nextAddress_ + blockSize;
    // Empty blocks (the source's end-of-file marker) would only leave stray
    // markers in the middle of the destination.
    if (le32(raw + blockSize - 4) == 0) continue;
    if (dst->inner_->write(raw, (size_t)blockSize) != blockSize) return dst->setIo(dst->inner_->error());
    dst->blockAddress_ += blockSize;
  }
  return 0;
}

GzipStart gzipStartOf(const char* path) {
  std::unique_ptr<IOHandle> in = openIOHandle(path, "r");
  unsigned char head[kHeaderSize];
  const int64_t n = in ? in->read(head, sizeof head) : -1;
  if (n < 0) return GzipStart::kUnknown;
  if (n < 2 || head[0] != 0x1f || head[1] != 0x8b) return GzipStart::kNeither;
  return n == kHeaderSize && validHeader(head) ? GzipStart::kBgzf : GzipStart::kGzip;
}

BlockPlace bgzfBlockPlace(const char* path, int64_t address) {
  // A remote file would cost a request per block.
  if (isRemotePath(path) || address < 0) return BlockPlace::kUnknown;
  std::unique_ptr<IOHandle> in = openIOHandle(path, "r");
  if (!in) return BlockPlace::kUnknown;
  // One header read per block: the blocks are walked, not inflated.
  unsigned char head[kHeaderSize];
  for (int64_t at = 0; at <= address;) {
    if (at == address) return BlockPlace::kBlockStart;
    if (in->seek(at, SEEK_SET) != at || in->read(head, sizeof head) != kHeaderSize || !validHeader(head))
      return BlockPlace::kUnknown;
    at += static_cast<int64_t>(le16(head + 16)) + 1;
  }
  return BlockPlace::kInsideBlock;
}

std::unique_ptr<IOHandle> openBgzfOrPlain(const char* path, const char* mode) {
  std::unique_ptr<IOHandle> h = openIOHandle(path, mode);
  if (!h) return h;
  if (hasGzExtension(path)) return std::unique_ptr<IOHandle>(new BGZFHandle(std::move(h)));
  return h;
}
