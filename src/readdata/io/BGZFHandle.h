#ifndef DRIVER_READDATA_IO_BGZFHANDLE_H
#define DRIVER_READDATA_IO_BGZFHANDLE_H

// BGZFHandle: a BGZF block stream over an inner handle it owns (BAM files,
// bgzip-compressed VCF, .tbi indexes). Positions are virtual offsets
// (block file offset << 16 | offset in the block's data; see BgzfFormat.h).
//
// Reading: blocks are inflated whole; each block's length and CRC-32 are
// checked, so a corrupted block is an error, never bad bytes. seek() takes a
// virtual offset with SEEK_SET and returns 0; seek(0, SEEK_CUR) returns the
// current virtual offset. An optional one-block cache (setCache) keeps the
// furthest block left behind for readers that jump back and forth; a reader
// that steps back into the block before the one it reads and on again (as
// one that looks at the next record before going back to it) inflates no
// block twice.
// Given a pool (setThreadCoop), a reader reads the next few blocks ahead of
// the one it delivers and has them inflated on the pool; the reading itself,
// every check's outcome and the positions stay those of reading without it,
// each error reported when the reader reaches its block. A seek to a block
// not read ahead drops the blocks read ahead.
//
// Writing: bytes are gathered into blocks of at most 0xff00 bytes. Blocks are
// compressed on the writer's thread, or, after setThreadCoop(pool), as tasks on
// the pool while they still reach the file strictly in submission order. With
// parallel compression the file offset of a block is known only once it is
// written: writers record pendingOffset() and resolve it in the block
// callback, which runs on the owner's thread in sequence order.
//
// Failures set state flags (error() returns them) and return -1; strerror()
// gives "truncated file" (or the inner handle's text), "corrupted or invalid
// header", "block checksum mismatch", "zlib error" or "usage error".
//
// Thread-safety: one thread at a time; parallel readers use dup().

#include <cstdint>
#include <memory>
#include <string>

#include "readdata/io/BgzfFormat.h"
#include "readdata/io/IOHandle.h"

class thread_coop;

class BGZFHandle final : public IOHandle {
 public:
  // State flags returned by error(); they accumulate until openPath.
  static constexpr int kErrZlib = 1;
  static constexpr int kErrHeader = 2;
  static constexpr int kErrIo = 4;  // inner error code kept; 0 = stream cut short
  static constexpr int kErrUsage = 8;
  static constexpr int kErrChecksum = 16;  // set together with kErrZlib

  // Called once per block written with parallel compression, on the owner's
  // thread, in sequence order: (context, block sequence number, file offset).
  using BlockCallback = void (*)(void* context, int64_t sequence, int64_t fileOffset);

  struct Block;       // one parallel compression slot
  struct AheadBlock;  // one block read ahead

  // Blocks a reader keeps read ahead by default: kReadAheadRunBlocks shared
  // out among the pool's threads (one reader each per input), at least
  // kReadAheadMinBlocks. Each block holds up to 128 KiB (its compressed and
  // inflated bytes): about 2 MiB per input at two threads, 3 MiB at eight.
  static constexpr size_t kReadAheadRunBlocks = 16;
  static constexpr size_t kReadAheadMinBlocks = 3;

  // Reading statistics; with BGZF_DUMPSTAT set they are printed when a handle
  // that seeked is destroyed (a duplicate adds its own to its source's).
  struct Stats {
    uint64_t seeks = 0, blocksRead = 0, blocksCached = 0, cacheHits = 0;
    uint64_t inflatedOnPool = 0;  // blocks read ahead and inflated by a pool thread
  };

  // No source yet: use openPath.
  BGZFHandle();
  // Wraps inner (must not be null) in its direction; takes ownership. A
  // writer compresses at level (-1: zlib's default), as openPath's mode
  // would set it.
  explicit BGZFHandle(std::unique_ptr<IOHandle> inner, int level = -1);
  ~BGZFHandle() override;

  // Mode with 'r'/'R' reads, else 'w'/'W' writes (compression level from the
  // mode, see parseCompressionLevel). "-" is standard input or output. 0 or -1.
  int openPath(const char* path, const char* mode);

  std::unique_ptr<IOHandle> dup() override;
  std::unique_ptr<IOHandle> open(const char* path, const char* mode) override;
  int close() override;
  int setbuf(size_t size) override;
  int64_t read(void* buf, size_t count) override;
  int64_t write(const void* buf, size_t count) override;
  int64_t seek(int64_t offset, int whence) override;
  int64_t read_until(void* buf, size_t count, int delim) override;
  // Writing: compresses the gathered bytes into one block (with parallel
  // compression: queues it). Does not flush the inner handle.
  int flush() override;
  // Appends the virtual range [begin, end) of a BGZF source, copying whole
  // compressed blocks unchanged and recompressing only a partial first and
  // last block. map receives begin -> where it landed (at most two entries).
  int copy(IOHandle* src, int64_t begin, int64_t end, BlockMap* map) override;
  int64_t size() override;
  int64_t mtime() override;
  int error() const override { return flags_; }
  const char* strerror() const override;
  std::string failedFile() const override { return inner_ ? inner_->failedFile() : std::string(); }

  // Reading: keep one block aside (on) or drop it (off).
  void setCache(bool on);
  // 1 when the inner stream ends with the end-of-file block, else 0.
  int checkEOF();
  // Reading: the last byte of the data (0 to 255), read from the end of the
  // inner stream: the block that ends where the end-of-file block begins
  // (or where the stream ends, without one), empty blocks before it passed
  // over, told among the 64 KiB before by its header and a length that ends
  // it there, and inflated with its CRC-32 checked. A block may end inside
  // a line: a file cut after such a block, its end-of-file block added,
  // shows here as data that end without a line feed. -1 where the stream
  // holds no data or that block cannot be told. The position is kept.
  int lastDataByte();
  // Flushes the current block when n more bytes would not fit in it, so a
  // record of at most 0xff00 bytes never straddles two blocks. 0 or -1.
  int reserve(size_t n);
  // Writing: switches to parallel compression on pool (null: back to
  // synchronous), first writing every block still pending. slots: blocks in
  // flight at first (growing to twice as many while pool threads hold the
  // oldest); 0 for one per pool thread plus one. Reading: with a pool of two
  // threads or more, keeps slots blocks (0: see kReadAheadRunBlocks) read
  // ahead and inflated on it; else reads on this thread alone. 0 or -1.
  int setThreadCoop(thread_coop* pool, BlockCallback callback = nullptr, void* context = nullptr, size_t slots = 0);
  // Parallel compression: writes every submitted block (waiting for those
  // still being compressed), keeping the block being gathered. Afterwards
  // seek(0, SEEK_CUR) is the exact virtual offset again. 0 or -1.
  int writeSubmitted() { return drainPending(); }
  // -((blocks submitted << 16) + bytes gathered): the position of the next
  // byte while its block's file offset is unknown.
  int64_t pendingOffset() const { return -((submitted_ << 16) + blockOffset_); }
  // Writing: the free room of the block being gathered when it has n bytes
  // or more, else null. A write() of bytes put there, from its start, takes
  // them without copying: a writer can format a line in place.
  char* room(size_t n) {
    return rwMode_ && n <= static_cast<size_t>(bgzf::kMaxBlockData - blockOffset_)
               ? reinterpret_cast<char*>(block_.get()) + blockOffset_
               : nullptr;
  }
  // seek(0, SEEK_CUR) without the call: a writer indexing a line every few
  // bases asks for it each time.
  int64_t tell() const { return bgzf::makeVirtualOffset(blockAddress_, blockOffset_); }
  // The block sequence number of a pendingOffset value, and its virtual
  // offset once the callback has given that block's file address.
  static int64_t pendingBlock(int64_t pending) { return (-pending) >> 16; }
  static int64_t settledOffset(int64_t pending, int64_t address) { return (address << 16) | ((-pending) & 0xffff); }
  // Appends the rest of this reading stream to a writing BGZF handle, blocks
  // unchanged after the current one. 0 or -1.
  int appendTo(BGZFHandle* dst);

  // Writing: ends the block being gathered, then writes data (at most
  // kMaxBlockData bytes) as a block of its own, stored uncompressed
  // (storedBlock), so that another text of the same length can take its
  // place in the file later, at the file offset returned (-1 on failure).
  int64_t writeStoredBlock(const void* data, size_t n);
  // The bytes of one BGZF block holding data (at most kMaxBlockData bytes)
  // stored uncompressed: their count depends on n alone.
  static std::string storedBlock(const void* data, size_t n);

  // Compresses a slot's input into its output (a whole BGZF block); output
  // length -1 on failure. Runs on pool threads; touches only the slot.
  static void compressBlock(Block* slot);

  int64_t blocksWritten() const { return written_; }
  const Stats& stats() const { return stats_; }
  int level() const { return level_; }

 private:
  struct Parallel;
  struct ReadAhead;
  struct RawRead {
    int status = 0;    // 1 read, 0 end of the stream, -1 failed
    int size = 0;      // block length
    int consumed = 0;  // bytes taken from the inner handle
    int failure = 0;   // state flags of a failure
    int ioCode = 0;    // with kErrIo: the inner handle's error code (0: cut short)
  };

  void setupStreams(bool writing, int level);
  void clearPositions();
  int loadBlock();
  // loadBlock with blocks read ahead.
  int loadAhead();
  // Reads the next block's compressed bytes from the inner handle into raw
  // (room: kMaxBlockSize), checking its header, without touching the state.
  void readRaw(unsigned char* raw, RawRead* r);
  // Takes on what reading a block gave: 1 when its bytes are there, 0 at
  // the end of the stream, -1 with its error.
  int applyRead(const RawRead& r);
  // Takes on what inflating the current block gave (its length or -flags).
  int applyInflate(int got);
  // Makes block e, read ahead, the current one.
  int takeBlock(AheadBlock* e);
  void fillAhead();
  // The next block is read from the block at file offset address on: keeps
  // the blocks read ahead from there, or drops them all and moves the inner
  // handle. 0 or -1.
  int resumeAt(int64_t address);
  // Forgets the blocks read ahead, waiting for those being inflated; the
  // inner handle is left after the last one read.
  void dropAhead();
  // read and read_until: copies up to count bytes, loading blocks as needed;
  // with stopAtDelim also stops after the first delim. Bytes copied (fewer
  // only at the end of the stream) or -1.
  int64_t copyOut(void* buf, size_t count, bool stopAtDelim, int delim);
  void finishBlock();
  // Puts the current block in the cache when it lies further than the one
  // there; true when it did.
  bool cacheCurrent();
  int flushSync();
  // write() past its in-place case: copies into blocks, flushing full ones.
  __attribute__((noinline)) int64_t copyIn(const unsigned char* in, size_t count);
  int acquireSlot(Block** slot);
  int writeSlot(Block* slot);
  int drainPending();
  int endParallel();
  void abandonParallel();
  int closeWriter();
  void closeReader();
  void reportStats();
  int setIo(int code);

  std::unique_ptr<IOHandle> inner_;
  int flags_ = 0;
  int level_ = -1;
  std::unique_ptr<unsigned char[]> block_;
  int blockLength_ = 0;
  int blockOffset_ = 0;
  int64_t blockAddress_ = 0;
  int64_t nextAddress_ = 0;
  std::unique_ptr<unsigned char[]> cache_;
  int cacheLength_ = 0;
  int64_t cacheAddress_ = 0;
  int64_t cacheNext_ = 0;
  // The block finished last while block_ still holds its data (leftLength_
  // 0: it does not): stepping from it into the cached block after it keeps
  // it in the cache in turn.
  int leftLength_ = 0;
  int64_t leftAddress_ = 0;
  int64_t submitted_ = 0;
  int64_t written_ = 0;
  BlockCallback callback_ = nullptr;
  void* callbackContext_ = nullptr;
  std::unique_ptr<Parallel> parallel_;
  std::unique_ptr<ReadAhead> ahead_;
  Stats stats_;
  Stats* statsTarget_ = nullptr;
  bool closed_ = false;
};

// How the file at path begins: with a BGZF block, with a gzip stream of
// another kind (one that no index can address), or with neither (plain
// text, say); kUnknown when it cannot be opened or read. For the messages
// about an input named as BGZF that fails to read as one.
enum class GzipStart { kBgzf, kGzip, kNeither, kUnknown };
GzipStart gzipStartOf(const char* path);

// Where a file offset lies among the blocks of the BGZF file at path, read
// from its start one block header after another: where a block begins,
// inside a block (the blocks step over it), or kUnknown (a block header
// before it cannot be read, the file ends before it, or it is a remote
// file, which would cost a request per block). For the messages
// about an index that leads where a read fails: a place inside a block is
// no place any index of the file gives.
enum class BlockPlace { kBlockStart, kInsideBlock, kUnknown };
BlockPlace bgzfBlockPlace(const char* path, int64_t address);

// Compression level named by a mode string: the first run of digits, -1
// (zlib's default) without one, 0 when the mode contains 'u'. Not clamped.
int parseCompressionLevel(const char* mode);

// Block codec (also used by benchmarks). Compresses n <= 0xff00 bytes of in
// into one whole BGZF block at out (room: 0x10000 bytes) at a zlib-scale level
// (-1 = 6); returns the block length or -1. Throws std::bad_alloc when the
// thread's compressor cannot be made.
int bgzf_compress_block(unsigned char* out, const unsigned char* in, int n, int level);
// Decodes the whole block at blk (length blkLen) into out (room: 0x10000),
// checking length and CRC-32; returns the data length, or -kErrZlib /
// -(kErrZlib | kErrChecksum) for a block that does not decode. Throws
// std::bad_alloc when the thread's decompressor cannot be made.
int bgzf_decompress_block(unsigned char* out, const unsigned char* blk, int blkLen);

// Words for a zlib result code.
const char* zlib_strerror(int code);

#endif
