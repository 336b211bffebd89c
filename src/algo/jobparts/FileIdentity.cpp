#include "algo/jobparts/FileIdentity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <tuple>
#include <vector>

#include "algo/jobparts/ContentHash.h"
#include "algo/jobparts/HeldRecords.h"
#include "algo/jobparts/KeptDigest.h"
#include "readdata/cram/CramBlocks.h"
#include "readdata/io/BGZFHandle.h"
#include "readdata/io/BgzfFormat.h"
#include "readdata/io/Crc32.h"

namespace {

// How much of each end of a file its identity reads.
constexpr int64_t kIdentityEnd = 65536;
// How long a file's times must stand before they tell it (file systems
// keep times to a clock tick, some to a second or two).
constexpr int64_t kSettledNanoseconds = int64_t(3) * 1000000000;
// The piece of a file read at once where all of it is read.
constexpr int64_t kWholeChunk = int64_t(1) << 22;

std::string readError() { return errno ? std::strerror(errno) : "it ends before its size"; }

bool readFully(BGZFHandle* in, void* buf, size_t n) { return in->read(buf, n) == int64_t(n); }

// Passes n bytes of in.
bool skipBytes(BGZFHandle* in, uint64_t n) {
  char buf[4096];
  while (n > 0) {
    const size_t step = size_t(std::min<uint64_t>(n, sizeof buf));
    if (!readFully(in, buf, step)) return false;
    n -= step;
  }
  return true;
}

bool readLe32(BGZFHandle* in, uint32_t* v) {
  unsigned char b[4];
  if (!readFully(in, b, 4)) return false;
  *v = bgzf::le32(b);
  return true;
}

// Where the header of the BGZF file path ends, as the file offset past the
// block that holds its last byte; 0 where the file is no BAM nor VCF (its
// bytes are read whole), -1 where the header does not read (a damaged file:
// its first and last 64 KiB stand for it, and the run that reads it says
// what is wrong).
int64_t bgzfHeaderEnd(const std::string& path, int64_t size) {
  BGZFHandle in;
  if (in.openPath(path.c_str(), "r") != 0) return -1;
  char magic[16];
  const int64_t got = in.read(magic, sizeof magic);
  if (got < 4) return got < 0 ? -1 : 0;
  if (memcmp(magic, "BAM\1", 4) == 0) {
    // Magic, text, then each reference's name and length.
    if (in.seek(bgzf::makeVirtualOffset(0, 4), SEEK_SET) != 0) return -1;
    uint32_t text = 0, refs = 0;
    if (!readLe32(&in, &text) || !skipBytes(&in, text) || !readLe32(&in, &refs)) return -1;
    for (uint32_t r = 0; r < refs; ++r) {
      uint32_t name = 0;
      if (!readLe32(&in, &name) || !skipBytes(&in, uint64_t(name) + 4)) return -1;
    }
  } else if (got == int64_t(sizeof magic) && memcmp(magic, "##fileformat=VCF", sizeof magic) == 0) {
    // Lines up to the first that does not start with '#'.
    if (in.seek(0, SEEK_SET) != 0) return -1;
    std::vector<char> line(1 << 16);
    bool lineStart = true;
    for (;;) {
      const int64_t n = in.read_until(line.data(), line.size(), '\n');
      if (n < 0) return -1;
      if (n == 0) break;
      if (lineStart && line[0] != '#') break;
      lineStart = line[size_t(n) - 1] == '\n';
    }
  } else {
    return 0;
  }
  // The block of the header's last byte holds at most 64 KiB.
  return std::min(size, (in.tell() >> 16) + bgzf::kMaxBlockSize);
}

// The same for a CRAM file: its file definition and the container of its
// SAM header. bytes holds the file's first bytes.
int64_t cramHeaderEnd(const std::vector<char>& bytes, int64_t size) {
  constexpr size_t kDefinition = 26;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* end = p + bytes.size();
  if (bytes.size() < kDefinition + 4) return -1;
  const int major = p[4];
  const unsigned char* at = p + kDefinition;
  const int64_t length = int32_t(bgzf::le32(at));
  at += 4;
  int32_t v = 0;
  int64_t w = 0;
  for (int i = 0; i < 4; ++i) {  // reference, start, span, records
    const int n = itf8_get(at, end, &v);
    if (n == 0) return -1;
    at += n;
  }
  for (int i = 0; i < 2; ++i) {  // record counter, bases
    const int n = major >= 3 ? ltf8_get(at, end, &w) : itf8_get(at, end, &v);
    if (n == 0) return -1;
    at += n;
  }
  int32_t landmarks = 0;
  int n = itf8_get(at, end, &v);  // blocks
  if (n == 0) return -1;
  at += n;
  if ((n = itf8_get(at, end, &landmarks)) == 0 || landmarks < 0) return -1;
  at += n;
  for (int32_t i = 0; i < landmarks; ++i) {
    if ((n = itf8_get(at, end, &v)) == 0) return -1;
    at += n;
  }
  if (major >= 3) at += 4;  // the container header's CRC-32
  if (length < 0 || at > end) return -1;
  return std::min(size, int64_t(at - p) + length);
}

// What a CRAM file's content decodes for it to be kept beside it: 16
// slices, or 100,000 records in fewer (a file of few large slices). Less
// decodes in a small part of a second, which runs on many such files (the
// lanes of a sample) pay for each: it is kept in the user's folder alone,
// where no one's folder fills with small files.
constexpr int64_t kKeptCramSlices = 16;
constexpr int64_t kKeptCramRecords = 100000;

// The state of a file as a kept digest's key tells it: inode, size, and
// modification and change times to the nanosecond.
std::string stateWord(const struct stat& st) {
  char text[96];
  snprintf(text, sizeof text, "%llu,%lld,%lld.%09ld,%lld.%09ld", static_cast<unsigned long long>(st.st_ino),
           static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
           static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
  return text;
}

// Whether a file st says was last changed long enough ago that its times
// tell it: two changes within one clock tick keep the same times.
bool settledState(const struct stat& st) {
  const int64_t changed = std::max(int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                                   int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec);
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec - changed > kSettledNanoseconds;
}

// What the content of the CRAM file at path is made of besides the file
// (KeptDigest.h): the content of the reference its records are decoded
// against and the state of its .crai, through which they are found; empty
// where there is no reference, no .crai, or a reference that is a CRAM
// file itself. *settled: whether the .crai's state tells it.
std::string cramKey(const std::string& path, bool* settled) {
  // Knowing the reference never knows a CRAM file through itself.
  static thread_local bool keying = false;
  const std::string reference = heldRecordsReference();
  struct stat index;
  if (keying || reference.empty() || stat((path + ".crai").c_str(), &index) != 0) return std::string();
  keying = true;
  const FileIdentity bases = fileIdentity(reference);
  keying = false;
  if (bases.content.compare(0, 4, "all:") != 0) return std::string();
  *settled = settledState(index);
  return "reference=" + bases.content + " index=" + stateWord(index);
}

// The content of the file fd at path (absolute: its absolute path, links
// resolved) as st says it is (FileIdentity); empty with *error set when it
// cannot be read. A large file read whole is read once while it stays as
// it is (KeptDigest.h): its digest is kept where settled (it was last
// changed seconds before).
std::string contentOf(int fd, const std::string& path, const std::string& absolute, const struct stat& st,
                      bool settled, std::string* error) {
  const int64_t size = st.st_size;
  std::vector<char> buf(size_t(std::min<int64_t>(std::max<int64_t>(size, 1), kWholeChunk)));
  const int64_t first = std::min<int64_t>(size, kIdentityEnd);
  if (!readFileAt(fd, buf.data(), first, 0)) {
    *error = readError();
    return std::string();
  }
  const auto* head = reinterpret_cast<const unsigned char*>(buf.data());
  int64_t headerEnd = 0;
  if (first >= 4 && memcmp(head, "CRAM", 4) == 0) {
    // Its records where they decode against the run's reference, else its
    // bytes; decoded once while it, its index and the reference stay as
    // they are.
    bool keep = false;
    const std::string key = cramKey(path, &keep);
    const std::string kept = key.empty() ? std::string() : keptDigest(absolute, st, key);
    if (kept.compare(0, strlen(kHeldRecordsKind) + 1, std::string(kHeldRecordsKind) + ":") == 0) return kept;
    std::string unread;
    HeldRecordsCost cost;
    const std::string held = heldRecordsContent(fd, path, size, &unread, &cost);
    if (!held.empty() && !key.empty() && settled && keep)
      keepDigest(absolute, st, held, key, cost.slices >= kKeptCramSlices || cost.records >= kKeptCramRecords);
    if (!held.empty()) return held;
    headerEnd = cramHeaderEnd(std::vector<char>(buf.begin(), buf.begin() + first), size);
    // A header container past the first 64 KiB: read again as far as it goes.
    if (headerEnd < 0 && size > first) {
      std::vector<char> more(size_t(std::min<int64_t>(size, int64_t(1) << 24)));
      if (readFileAt(fd, more.data(), int64_t(more.size()), 0)) headerEnd = cramHeaderEnd(more, size);
    }
  } else if (first >= bgzf::kHeaderSize && bgzf::validHeader(head)) {
    // BAM and VCF records by what they are; a file whose records do not
    // read (its run will say why) by its bytes.
    std::string damaged;
    const std::string held = heldRecordsContent(fd, path, size, &damaged);
    if (!held.empty()) return held;
    headerEnd = bgzfHeaderEnd(path, size);
  }
  ContentHash digest;
  if (headerEnd == 0) {
    // Read whole, or once.
    const bool large = size >= kKeptDigestBytes;
    const std::string kept = large ? keptDigest(absolute, st) : std::string();
    if (!kept.empty()) return kept;
    if (!digest.addFile(fd, 0, size, &buf)) {
      *error = readError();
      return std::string();
    }
    const std::string content = digest.text("all");
    if (large && settled) keepDigest(absolute, st, content);
    return content;
  }
  const int64_t front = std::max(first, headerEnd);
  const int64_t tailAt = std::max(front, size - kIdentityEnd);
  if (!digest.addFile(fd, 0, front, &buf) || !digest.addFile(fd, tailAt, size - tailAt, &buf)) {
    *error = readError();
    return std::string();
  }
  return digest.text("bytes");
}

// Identities taken in this process, by the file they were taken of.
struct Taken {
  std::mutex mutex;
  std::map<std::tuple<dev_t, ino_t, int64_t, int64_t, int64_t, std::string>, FileIdentity> files;
};

Taken& taken() {
  static Taken* t = new Taken;  // never destroyed: the process may end with quick_exit
  return *t;
}

}  // namespace

std::string workingFolder() {
  char* cwd = getcwd(nullptr, 0);
  const std::string folder = cwd ? cwd : ".";
  free(cwd);
  return folder;
}

std::string absolutePath(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  const std::string absolute = real ? std::string(real) : !path.empty() && path[0] == '/' ? path : workingFolder() + "/" + path;
  free(real);
  return absolute;
}

FileIdentity fileIdentity(const std::string& path) {
  FileIdentity id;
  id.path = absolutePath(path);
  // Every sharded run takes the identity of its inputs: a pipe named as
  // one (a stream the run reads) must not block the open, nor be read.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    id.error = std::strerror(errno);
    return id;
  }
  struct stat st;
  const bool known = fstat(fd, &st) == 0;
  if (!known || !S_ISREG(st.st_mode)) {
    id.error = known ? "it is not a regular file" : std::strerror(errno);
    close(fd);
    return id;
  }
  // A CRAM file's records are those decoded against the reference.
  const auto key = std::make_tuple(st.st_dev, st.st_ino, int64_t(st.st_size),
                                   int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                                   int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec,
                                   heldRecordsReference());
  {
    std::lock_guard<std::mutex> lock(taken().mutex);
    const auto known = taken().files.find(key);
    if (known != taken().files.end()) {
      close(fd);
      FileIdentity same = known->second;
      same.path = id.path;
      return same;
    }
  }
  // A file changed within the clock's resolution of the last change keeps
  // its times: only a file left alone for a while before it is read is
  // known by them.
  const bool settled = settledState(st);
  (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // The first and the last 64 KiB, each byte once.
  const int64_t size = st.st_size;
  const int64_t head = std::min(size, kIdentityEnd);
  const int64_t tailAt = std::max(head, size - kIdentityEnd);
  std::vector<char> buf(static_cast<size_t>(kIdentityEnd));
  uint32_t crc = crc32_fast(0, nullptr, 0);
  bool read = true;
  for (const auto& [at, length] : {std::make_pair(int64_t(0), head), std::make_pair(tailAt, size - tailAt)}) {
    if (!(read = readFileAt(fd, buf.data(), length, at))) break;
    crc = crc32_fast(crc, buf.data(), int32_t(length));
  }
  if (!read) {
    id.error = readError();
  } else {
    id.content = contentOf(fd, path, id.path, st, settled, &id.error);
    if (!id.content.empty()) {
      id.size = size;
      id.crc = crc;
    }
  }
  close(fd);
  if (id.size >= 0 && settled) {
    std::lock_guard<std::mutex> lock(taken().mutex);
    taken().files.emplace(key, id);
  }
  return id;
}

namespace {

// The kind of a content text ("all", "recordset", "bytes", ...); empty for
// none.
std::string contentKind(const FileIdentity& id) { return id.content.substr(0, id.content.find(':')); }

// The kinds older builds gave what a file of records holds: its records
// too, but without their tags (the read group that names a read's
// sample), or those at one position in the order of the file and the read
// groups' lines as written; of the same file, another digest.
constexpr const char* kOlderRecordsKinds[] = {"recordset", "records"};

bool olderRecordsKind(const std::string& kind) {
  return std::find(std::begin(kOlderRecordsKinds), std::end(kOlderRecordsKinds), kind) !=
         std::end(kOlderRecordsKinds);
}

bool olderRecordsForm(const FileIdentity& id) { return olderRecordsKind(contentKind(id)); }

}  // namespace

bool knowsHeldRecords(const FileIdentity& id) { return contentKind(id) == kHeldRecordsKind || olderRecordsForm(id); }

bool knowsEndsOnly(const FileIdentity& id) {
  // The kind, ':' and the digest of the records at the ends; those
  // throughout follow in one of their own.
  return knowsHeldRecords(id) && id.content.size() == contentKind(id).size() + 1 + kContentDigits;
}

bool endsOnlyForIndex(const FileIdentity& id) { return contentKind(id) == kHeldRecordsKind && knowsEndsOnly(id); }

bool holdsReads(const std::string& path) {
  char magic[4];
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool cram = pread(fd, magic, sizeof magic, 0) == ssize_t(sizeof magic) && memcmp(magic, "CRAM", 4) == 0;
  close(fd);
  if (cram) return true;
  BGZFHandle in;
  return in.openPath(path.c_str(), "r") == 0 && in.read(magic, sizeof magic) == int64_t(sizeof magic) &&
         memcmp(magic, "BAM\1", 4) == 0;
}

bool olderIdentity(const FileIdentity& id) {
  return id.content.empty() || contentKind(id) == "reads" || olderRecordsForm(id) || knowsEndsOnly(id);
}

IdentityMatch matchIdentities(const FileIdentity& a, const FileIdentity& b) {
  const bool heldA = knowsHeldRecords(a), heldB = knowsHeldRecords(b);
  // Digests of records of two forms do not compare: the bytes do.
  if (heldA && heldB && contentKind(a) != contentKind(b))
    return a.size == b.size && a.crc == b.crc ? IdentityMatch::kSame : IdentityMatch::kUnknown;
  if (heldA && heldB) {
    // One knows the records at the file's ends only: other ones there are
    // another file; the same ones may hold others between them, unless
    // both know one file of the same bytes.
    const size_t ends = contentKind(a).size() + 1 + kContentDigits;
    if (a.content.compare(0, ends, b.content, 0, ends) != 0) return IdentityMatch::kOther;
    if (knowsEndsOnly(a) || knowsEndsOnly(b))
      return knowsEndsOnly(a) && knowsEndsOnly(b) && a.size == b.size && a.crc == b.crc ? IdentityMatch::kSame
                                                                                         : IdentityMatch::kUnknown;
    return a.content == b.content ? IdentityMatch::kSame : IdentityMatch::kOther;
  }
  if (heldA || heldB) {
    // The other one knew its file by its bytes: where they are those of
    // this file, it is this file; else it may be these records stored
    // otherwise, or other records.
    const FileIdentity& bytes = heldA ? b : a;
    if (!olderIdentity(bytes)) return IdentityMatch::kOther;  // no file of records, or none that read
    return a.size == b.size && a.crc == b.crc ? IdentityMatch::kSame : IdentityMatch::kUnknown;
  }
  // By their bytes: the size and ends, and what both say of the rest where
  // they say it alike (a kind of another build's, or none, leaves it out).
  const bool sameKind = !a.content.empty() && contentKind(a) == contentKind(b);
  return a.size == b.size && a.crc == b.crc && (!sameKind || a.content == b.content) ? IdentityMatch::kSame
                                                                                     : IdentityMatch::kOther;
}

std::string identityDifference(const FileIdentity& then, const FileIdentity& now, const std::string& thenText,
                               const std::string& nowText) {
  if (now.size < 0) return "it cannot be read " + nowText + " (" + now.error + ")";
  const IdentityMatch match = matchIdentities(then, now);
  if (match == IdentityMatch::kSame) return std::string();
  const bool heldThen = knowsHeldRecords(then), heldNow = knowsHeldRecords(now);
  if (match == IdentityMatch::kUnknown && heldThen && heldNow && contentKind(then) != contentKind(now))
    return "its record " + (olderRecordsForm(then) ? thenText : nowText) +
           ", of an older build, knows it by its records in a form this build does not make, and its bytes "
           "differ (" + std::to_string(then.size) + " bytes " + thenText + ", " + std::to_string(now.size) + " " +
           nowText + "): whether it holds the same records cannot be told";
  if (match == IdentityMatch::kUnknown && knowsEndsOnly(then) && knowsEndsOnly(now))
    return "its records " + thenText + " and " + nowText +
           " know it by the records at its ends only (an older build's records, or ones of the file without its "
           "index or with one that does not count its unplaced reads), which are the same, and its bytes differ (" +
           std::to_string(then.size) + " bytes " + thenText + ", " + std::to_string(now.size) + " " + nowText +
           "): whether it holds the same records cannot be told";
  if (match == IdentityMatch::kUnknown && heldThen && heldNow)
    return "its record " + (knowsEndsOnly(then) ? thenText : nowText) +
           " knows it by the records at its ends only (an older build's record, or one of the file without its "
           "index), not by those throughout it: whether it holds the same records cannot be told";
  if (match == IdentityMatch::kUnknown)
    return "its record " + (heldThen ? nowText : thenText) + ", of an older build, knows it by its bytes only (" +
           std::to_string(then.size) + " bytes " + thenText + ", " + std::to_string(now.size) + " " + nowText +
           "), not by the records it holds: whether it holds the same records cannot be told";
  if (heldThen && heldNow) return "it holds other records " + nowText + " than " + thenText;
  if (heldThen || heldNow) {
    const bool bytes = contentKind(heldNow ? then : now) == "bytes";  // records that did not read
    return bytes ? "its records read " + std::string(heldNow ? nowText + ", not " + thenText : thenText + ", not " + nowText)
                 : "it is a file of " + std::string(heldNow ? "" : "no ") + "BAM or VCF records " + nowText +
                       ", unlike " + thenText;
  }
  if (then.size != now.size)
    return "its size was " + std::to_string(then.size) + " bytes " + thenText + ", is " + std::to_string(now.size) +
           " " + nowText;
  if (then.crc != now.crc)
    return "its size is that it had " + thenText + ", not its " +
           (now.size > 2 * kIdentityEnd ? "first and last 64 KiB" : "content");
  const std::string kind = contentKind(now);
  return "its size and its first and last 64 KiB are those it had " + thenText + ", not its " +
         (kind == "reads" ? "header or its index" : kind == "bytes" ? "header" : "content");
}

bool isContentText(const std::string& text) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  const std::string kind = text.substr(0, colon), crc = text.substr(colon + 1);
  // The records throughout a file follow those at its ends in a digest of
  // their own.
  const bool records = kind == kHeldRecordsKind || olderRecordsKind(kind);
  return (records || kind == "all" || kind == "bytes" || kind == "reads") &&
         (crc.size() == kContentDigits || (records && crc.size() == 2 * kContentDigits)) &&
         crc.find_first_not_of("0123456789abcdef") == std::string::npos;
}
