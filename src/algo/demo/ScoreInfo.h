#ifndef DRIVER_ALGO_DEMO_SCOREINFO_H
#define DRIVER_ALGO_DEMO_SCOREINFO_H

// The score-info file of duplicate marking, writer and reader.
//
// Duplicate marking compares read pairs by both ends, but a window of reads
// never holds both ends of a pair whose mates lie far apart (other contig, or
// at least pair_start_dist_thr bases between the starts). The first pass
// ("LocusCollector") therefore writes, for each such read R, one line at R's
// MATE's coordinates telling what the second pass ("Dedup") needs of R when
// it holds the mate:
//
//   CHROM  POS  ID REF ALT QUAL FILTER  INFO
//   mate   mate  *   *   *   *    *     5prime;end;score;flagword;ordinal;name
//   contig start+1
//
//   5prime    R's unclipped 5' position (0-based; forward: start - leading
//             soft clip, may be negative; reverse: end - 1 + trailing clip)
//   end       R's alignment end (0-based, exclusive)
//   score     sum of R's base qualities that are 15 or more
//   flagword  status << 16 | SAM flag
//   ordinal   R's 1-based position in the writer's read list (informative
//             only: it depends on how the genome was cut into steps)
//   name      R's name: everything after the fifth ';' (may hold ';')
//
// The final file is sorted by contig and position and indexed (BGZF + .tbi
// for a ".gz" name, plain + .idx otherwise), so Dedup reads it window by
// window. A read's line sits at its mate's start: Dedup meets it in the
// window that holds the mate, and finds it by the mate's own start, name and
// first-of-pair bit (MateInfoBase::lookup).

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/InputError.h"
#include "readdata/vcf/VCFEvent.h"

class Read;
class thread_coop;

// What the score-info writer needs of its algorithm's options.
struct ScoreInfoParam {
  int32_t pairStartDistThr = 600;
  int32_t scoreInfoReduce = 1;
};

// 5' end of a read counting every soft-clipped base: start minus the leading
// clip, or for a reverse read end - 1 plus the trailing clip. Negative when a
// leading clip reaches before the contig start.
int32_t unclippedFivePrime(const Read& read);
// Sum of the base qualities of 15 or more (0 for a read without qualities),
// at most 2^31 - 1.
int32_t readScore(const Read& read);

// The writer's filter masks: secondary, supplementary, unmapped and
// mate-unmapped reads get no line, or with mate fixing only the first two.
constexpr uint32_t kScoreInfoMask = 0x90C;
constexpr uint32_t kScoreInfoFixmateMask = 0x900;

// Whether read is one the writer gives a line under mask (when its site is
// kept): paired, not masked, its mate's contig named in the header, and its
// mate far (another contig, or starts at least pairStartDistThr apart).
bool isScoreInfoFarRead(const Read& read, uint32_t mask, int32_t pairStartDistThr);

// What the writer's reduce test compares: a far read's line is kept when
// another read of the writer's list has the same site. Ordered as the
// writer sorts them (5' end compared unsigned, then orientation, then mate
// contig).
struct ScoreInfoSite {
  uint32_t fivePrime = 0;  // unclippedFivePrime, taken unsigned
  uint8_t orientation = 0;  // 1: reverse, 2: mate reverse
  int32_t mateContig = -1;  // the mate's contig id, -1 when the header lacks it

  bool operator==(const ScoreInfoSite& o) const {
    return fivePrime == o.fivePrime && orientation == o.orientation && mateContig == o.mateContig;
  }
  bool operator<(const ScoreInfoSite& o) const {
    if (fivePrime != o.fivePrime) return fivePrime < o.fivePrime;
    if (orientation != o.orientation) return orientation < o.orientation;
    return mateContig < o.mateContig;
  }
};
ScoreInfoSite scoreInfoSite(const Read& read);

// Writes the score-info lines of the reads of list whose alignment start
// lies in [first, end) and that qualify (see the .cpp) to out; returns the
// number of reads examined. mask is one of the filter masks above; fixmate
// non-zero also turns the reduce test off. Lines of one call
// come in (5', orientation, mate contig, ordinal) order. Thread-safe for
// distinct outputs.
int writeScoreInfoLines(uint32_t first, uint32_t end, const std::vector<Read*>& list,
                        uint32_t mask, const ScoreInfoParam& param, FILE* out, int fixmate);

// The five numbers of a line, in INFO order.
struct MateInfo {
  int32_t fivePrime = 0;
  int32_t end = 0;
  int32_t score = 0;
  int32_t flagWord = 0;
  int32_t ordinal = 0;
};

// The five numbers of a line's INFO text into values and its name (the rest
// of the text) into name; false when the text holds fewer than five ';' or
// other characters than a number's in their fields.
bool parseScoreInfoText(const char* info, MateInfo* values, const char** name);

// A score line whose INFO text parseScoreInfoText refuses: where it lies
// and what is wrong with it. The readers of lines throw it; their owner,
// which knows the files, names the file and the run that writes it again
// (refuseScoreText in OwnLineReader.h). Its own text says where and what.
class ScoreLineError : public InputError {
 public:
  // The line of event, whose INFO text does not parse.
  explicit ScoreLineError(const VCFEvent& event);

  std::string contig;
  uint32_t position = 0;  // 0-based
  // What is wrong, as a message goes on after "a line at c1:100 whose
  // INFO": "(1;2;3;4;5) has 5 fields, where a score line's has six (...)".
  std::string fault;
  // Where the line came from: MateInfoByVcf::load gives its place among
  // the events it was given, ScoreLineFinder::find the file's number.
  size_t event = SIZE_MAX;
  size_t file = SIZE_MAX;
};

// h = h * 131 + c over the name's bytes taken as signed chars, 32-bit wrap.
int32_t readNameHash(const char* name);

// Key of a line: its 0-based position, the name hash * 2 with bit 0 set when
// the line's read is NOT first of pair, and the name. Ordered by position,
// name key (signed), then name (strcmp).
struct MateInfoKey {
  uint32_t position = 0;
  int32_t nameKey = 0;
  const char* name = nullptr;
  bool operator<(const MateInfoKey& o) const;
};

// Lookup of what the score-info file says about a read's mate.
class MateInfoBase {
 public:
  virtual ~MateInfoBase() = default;
  // The line written by read's mate (the line at read's start carrying its
  // name and the other first-of-pair bit), or null. Valid until the next load.
  virtual const MateInfo* lookup(const Read& read) const = 0;
  // The line read wrote itself (at its mate's start, with its own
  // first-of-pair bit), or null.
  virtual const MateInfo* ownLine(const Read& read) const = 0;
};

// The lines reads wrote themselves, at their mates' starts. A far pair is
// judged at each end from the line the other end wrote; the two ends decide
// alike only when both lines are there and tell the truth, so an end that
// relies on its mate's line asks for its own as well.
class OwnLineSource {
 public:
  struct Line {
    bool found = false;
    MateInfo info;
  };
  virtual ~OwnLineSource() = default;
  // (*lines)[i] for reads[i]: the line that read wrote at its mate's start,
  // carrying its name and its own first-of-pair bit.
  virtual void find(const std::vector<const Read*>& reads, std::vector<Line>* lines) = 0;
  // The line read wrote must give its values (score: readScore(read)), and
  // be there when required; no decision waits for it, so it may be checked
  // later (with the others, in one pass over the files), where a missing or
  // other line refuses the files as refuse does.
  virtual void expect(const Read& read, bool required, int32_t score) = 0;
  // Throws InputError (status 1) naming the files, the read and the fix: the
  // files lack read's line though they must hold it (line null), or hold
  // another 5' end, end or score than the read's.
  [[noreturn]] virtual void refuse(const Read& read, const MateInfo* line) const = 0;
};

// The lines of one window of a score-info file. load() replaces the content;
// names live in blocks of at most 1 MiB, sized by the window's text, that
// the map's keys point into. Used by one thread at a time (parsing runs on
// the pool meanwhile).
class MateInfoByVcf final : public MateInfoBase {
 public:
  MateInfoByVcf() = default;
  ~MateInfoByVcf() override;
  MateInfoByVcf(const MateInfoByVcf&) = delete;
  MateInfoByVcf& operator=(const MateInfoByVcf&) = delete;

  // Parses events (lines of the window, in the caller's order) in chunks of
  // 20000, each a pool task (pool may be null: parsed here). For equal keys
  // the first line in event order stays. Throws ScoreLineError (event set)
  // for the first line whose INFO text does not parse or whose name passes
  // kNameBlockSize.
  void load(const std::vector<const VCFEvent*>& events, thread_coop* pool);
  // The window moved forward to begin: the lines before it go, and those of
  // events come in as load takes them. Every line of events lies after
  // every line held (a window's lines past the last window's end); each
  // line is parsed once however many windows hold it.
  void advance(uint32_t begin, const std::vector<const VCFEvent*>& events, thread_coop* pool);
  const MateInfo* lookup(const Read& read) const override;
  const MateInfo* ownLine(const Read& read) const override;
  // The line at position carrying name, written by a read that is first of
  // its pair or (notFirst) not; null when there is none.
  const MateInfo* lineOf(uint32_t position, const char* name, bool notFirst) const;

  size_t size() const { return map_.size(); }
  // Bytes held: the lines' entries and their names.
  size_t bytes() const { return map_.capacity() * sizeof(Entry) + blockBytes_ + blocks_.capacity() * sizeof(Block); }

  static constexpr size_t kEventsPerTask = 20000;
  static constexpr size_t kNameBlockSize = 1 << 20;

 private:
  struct Entry {
    MateInfoKey key;
    MateInfo info;
  };
  using Block = std::unique_ptr<char[]>;
  // Sorted by key, one entry per key (a flat map: loads come every step).
  std::vector<Entry> map_;
  std::vector<Block> blocks_;
  std::vector<uint32_t> blockLast_;  // of each block: the last position of a line whose name it holds
  std::vector<size_t> blockSizes_;
  size_t blockBytes_ = 0;
};

// The lines of windows of score-info files, looked up where they lie: each
// file's events of the window in position order, and positions asked in
// order, not decreasing, from the window's start. A position's lines are
// parsed when it is first asked for; many at one position (a pile of reads)
// are looked up by name. Costs what the window holds, once, whatever the
// lines asked for; used by one thread at a time.
class ScoreLineFinder {
 public:
  // A new window of files files: their events go into events(f).
  void reset(size_t files);
  std::vector<const VCFEvent*>& events(size_t file) { return events_[file]; }
  // The line at position carrying name, written by a read that is first of
  // its pair or (notFirst) not, the first in the files' order and the
  // file's; null when there is none. Valid until a later position is asked
  // for. Throws ScoreLineError (file set) for a line of the position whose
  // INFO does not parse.
  const MateInfo* find(uint32_t position, const char* name, bool notFirst);

 private:
  struct Line {
    MateInfo values;
    const char* name;
    bool notFirst;
    bool operator<(const Line& o) const;
  };
  static constexpr size_t kScanLines = 16;

  std::vector<std::vector<const VCFEvent*>> events_;
  std::vector<size_t> at_;  // of each file's events: the first not before the position
  uint32_t position_ = 0;
  bool parsed_ = false;     // here_ holds position_'s lines
  std::vector<Line> here_;
  bool sorted_ = false;
};

#endif
