#ifndef DRIVER_READDATA_REFERENCE_FAHANDLE_H
#define DRIVER_READDATA_REFERENCE_FAHANDLE_H

// FAHandle: the reference genome, a FASTA file read through its ".fai" index.
//
// The index must exist (it is never written): "ref.fa.fai" is tried first,
// then the name with its extension replaced ("ref.fai"). Bases are located
// from the index's line layout alone; the sequence text is never scanned.
// For a contig whose lines hold 4 bases ("\n" ends, line width 5):
//
//   >c1            offset 4 = first base
//   ACGT\n         base p at offset + (p % 4) + (p / 4) * 5
//   acgt\n         getSequence(c1, 2, 6) = "GTAC"
//
// Letters come back upper-cased, the gap and stop signs '-', '.' and '*' as
// 'N' (getSequenceWithGaps keeps those signs as they are).
// Any other byte among the bases a window reads (a digit, '>', a blank, a
// control byte, a byte from 0x80) fails the read with an InputError naming
// the file, the contig and the base's position: such a reference is damaged,
// and its bases are never handed out as 'N'.
//
// The index is trusted only as far as the file bears it out. Before a
// contig's first bases are used (once per index, by whichever handle gets
// there first) the file must hold its header line (">c1") just before the
// offset, a line end where the first line should end, and its last base
// followed by a line end or the end of the file; every window read must
// find the line ends where the index puts them (the one after its last base
// too, when the window ends with a line) and none among the bases.
// A stale or damaged index, or a file cut short, fails the read with an
// InputError naming both files, never with fewer or shifted bases.
//
// Ownership and threads: one handle per thread (getSequence moves the
// stream). A copy made with the copy constructor shares the parsed index and
// reads through a duplicate of the stream, which shares the original's open
// file: copies must be destroyed before the handle they were made from.
// Making a copy only reads the original, so several threads may copy one
// handle at once.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/reference/Contig.h"

class IOHandle;

// The parsed ".fai": read-only once loaded.
class FAIndex {
 public:
  struct Entry {
    int32_t index;       // line of the contig in the .fai, from 0
    uint32_t length;     // bases
    uint32_t lineBases;  // bases per full line, at least 1
    uint32_t lineWidth;  // bytes per full line with its terminator, >= lineBases
    uint64_t offset;     // file offset of the first base
  };

  // Fills an empty index from a .fai file (local or remote). 0, or -1 after
  // printing one message: an unreadable file, a malformed or duplicate line.
  int32_t load(const char* path);

  // The entry of an exact contig name, or null.
  const Entry* find(const char* name) const;
  // Contig names in .fai order.
  const std::vector<std::string>& names() const { return names_; }
  // The .fai file it was loaded from.
  const std::string& path() const { return path_; }
  // The index's own copy of a name (stable for the index's life), or null.
  const char* nameKey(const std::string& name) const;

  // Whether the contig of an entry was found where the index puts it (see
  // FAHandle); any thread may ask and record it.
  bool checked(const Entry& entry) const { return checked_[entry.index].load(std::memory_order_acquire); }
  void setChecked(const Entry& entry) const { checked_[entry.index].store(true, std::memory_order_release); }

 private:
  std::string path_;
  std::vector<std::string> names_;
  std::map<std::string, Entry> entries_;
  // One flag per entry, by Entry::index; allocated by load().
  std::unique_ptr<std::atomic<bool>[]> checked_;
};

class FAHandle {
 public:
  // Opens the FASTA file (any scheme openIOHandle knows), checks the lines
  // before the first record (empty lines and ';' comments only) and loads the
  // index. Throws std::invalid_argument with an "Error: " text on any failure.
  explicit FAHandle(const char* path);
  // A handle for another thread; see the class comment.
  FAHandle(const FAHandle& other);
  FAHandle& operator=(const FAHandle&) = delete;
  ~FAHandle();

  // Copies the upper-cased bases of [begin, end) of contig into out, which
  // holds end - begin bytes; no NUL is added. end is clipped to the contig's
  // length. Returns the number of bases, 0 for an empty window or one starting
  // at or past the contig's end, -1 for an unknown contig (silently). A file
  // that cannot be read there, is cut short, does not fit its index or holds
  // a byte that is no base in the window throws InputError: callers never
  // see part of a window.
  int32_t getSequence(const char* contig, uint32_t begin, uint32_t end, char* out);
  int32_t getSequence(const char* contig, uint32_t begin, uint32_t end, uint8_t* out) {
    return getSequence(contig, begin, end, reinterpret_cast<char*>(out));
  }
  // As getSequence, with the gap and stop signs '-', '.' and '*' copied as
  // they are rather than read as 'N': the sequence as checksums of reference
  // sequences (a SAM @SQ M5, a CRAM slice's reference MD5) take it and as
  // CRAM readers compare reads with it.
  //
  //   file  acg*-.T   getSequence "ACGNNNT", getSequenceWithGaps "ACG*-.T"
  int32_t getSequenceWithGaps(const char* contig, uint32_t begin, uint32_t end, char* out);

  // Appends the contigs in .fai order, skipping names already in positions,
  // and maps each appended name to its place in contigs. Names point into the
  // index of the handle that loaded it. Returns the number of .fai entries.
  int64_t getContigs(std::vector<Contig>* contigs, std::map<std::string, int32_t>* positions) const;

  const std::string& path() const { return path_; }
  const FAIndex& index() const { return *index_; }

 private:
  static constexpr size_t kReadSize = 4096;

  // getSequence, keeping the gap and stop signs when keepGaps is set.
  int32_t readWindow(const char* contig, uint32_t begin, uint32_t end, char* out, bool keepGaps);
  // The checks made before a contig's first bases are used (class comment).
  void checkContig(const char* contig, const FAIndex::Entry& entry);
  // Up to n bytes at file offset position into buffer_ (n <= kReadSize):
  // fewer only at the end of the file.
  size_t readAt(uint64_t position, size_t n, const char* contig, uint32_t begin);
  [[noreturn]] void indexMismatch(const char* contig, const FAIndex::Entry& entry, uint64_t position,
                                  const char* what) const;
  // A line end among the bases, or a base where a line should end; base is
  // the contig's base (from 0) in the line, position the byte in the file.
  [[noreturn]] void lineOfWrongLength(const char* contig, const FAIndex::Entry& entry, uint64_t position,
                                      const char* what, uint64_t base) const;
  [[noreturn]] void notABase(const char* contig, const FAIndex::Entry& entry, uint64_t base, uint64_t position,
                             char byte) const;
  [[noreturn]] void truncated(const char* contig, const FAIndex::Entry& entry, uint64_t position) const;

  static constexpr int64_t kSizeNotAsked = -2;

  std::string path_;
  std::shared_ptr<const FAIndex> index_;
  std::unique_ptr<IOHandle> stream_;
  int64_t fileSize_ = kSizeNotAsked;  // -1: the stream cannot tell
  char buffer_[kReadSize];
};

#endif
