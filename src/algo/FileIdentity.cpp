#include "algo/FileIdentity.h"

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
#include <tuple>
#include <vector>

#include "algo/ByteDigest.h"
#include "readdata/bam/BamIndex.h"
#include "readdata/cram/CramBlocks.h"
#include "readdata/io/BGZFHandle.h"
#include "readdata/io/BgzfFormat.h"
#include "readdata/io/Crc32.h"

namespace {

// The bytes of the digest a record keeps of what a file holds.
constexpr size_t kContentBytes = 16;
// How much of each end of a file its identity reads.
constexpr int64_t kIdentityEnd = 65536;
// How long a file's times must stand before they tell it (file systems
// keep times to a clock tick, some to a second or two).
constexpr int64_t kSettledNanoseconds = int64_t(3) * 1000000000;
// The piece of a file read at once where all of it is read.
constexpr int64_t kWholeChunk = int64_t(1) << 22;

// Reads length bytes at offset of fd into buf; false with errno set, or
// with errno 0 when the file ends before.
bool readAt(int fd, char* buf, int64_t length, int64_t offset) {
  while (length > 0) {
    const ssize_t n = pread(fd, buf, size_t(length), off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = 0;
      return false;
    }
    buf += n;
    length -= n;
    offset += n;
  }
  return true;
}

std::string readError() { return errno ? std::strerror(errno) : "it ends before its size"; }

// A digest of pieces of a file, in order: their 128-bit XXH3 hash. Not a
// CRC: a gzip or BGZF block ends with the CRC-32 of its data, and a CRC-32
// over a stored block and that trailer is the same whatever the data, so no
// CRC-32 of the file's bytes sees a change there; nor a cryptographic hash,
// which reads a reference a few times slower and guards against no one here.
class PieceDigest {
 public:
  // The pieces [at, at + length) of fd; false with errno set (0: the file
  // ends before).
  bool add(int fd, int64_t at, int64_t length, std::vector<char>* buf) {
    while (length > 0) {
      const int64_t n = std::min(length, int64_t(buf->size()));
      if (!readAt(fd, buf->data(), n, at)) return false;
      addBytes(buf->data(), n);
      at += n;
      length -= n;
    }
    return true;
  }
  void addBytes(const void* bytes, int64_t n) { digest_.add(bytes, size_t(n)); }
  // "KIND:" and the digest in hexadecimal, its high half first.
  std::string text(const char* kind) const { return std::string(kind) + ":" + digest_.hex(); }

 private:
  ByteDigest digest_;
};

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
// what is wrong). *indexes: where its reader looks for its index, in order.
int64_t bgzfHeaderEnd(const std::string& path, int64_t size, std::vector<std::string>* indexes) {
  BGZFHandle in;
  if (in.openPath(path.c_str(), "r") != 0) return -1;
  char magic[16];
  const int64_t got = in.read(magic, sizeof magic);
  if (got < 4) return got < 0 ? -1 : 0;
  if (memcmp(magic, "BAM\1", 4) == 0) {
    *indexes = bamIndexPaths(path);
    // Magic, text, then each reference's name and length.
    if (in.seek(bgzf::makeVirtualOffset(0, 4), SEEK_SET) != 0) return -1;
    uint32_t text = 0, refs = 0;
    if (!readLe32(&in, &text) || !skipBytes(&in, text) || !readLe32(&in, &refs)) return -1;
    for (uint32_t r = 0; r < refs; ++r) {
      uint32_t name = 0;
      if (!readLe32(&in, &name) || !skipBytes(&in, uint64_t(name) + 4)) return -1;
    }
  } else if (got == int64_t(sizeof magic) && memcmp(magic, "##fileformat=VCF", sizeof magic) == 0) {
    *indexes = {path + ".idx", path + ".tbi"};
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

// The index a reader of the file takes: the first of indexes, where its
// reader looks, that is a file; empty when there is none.
std::string indexOf(const std::vector<std::string>& indexes) {
  for (const std::string& candidate : indexes) {
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  return std::string();
}

// The content of the file fd at path of size bytes (FileIdentity); empty
// with *error set when it cannot be read.
std::string contentOf(int fd, const std::string& path, int64_t size, std::string* error) {
  std::vector<char> buf(size_t(std::min<int64_t>(std::max<int64_t>(size, 1), kWholeChunk)));
  const int64_t first = std::min<int64_t>(size, kIdentityEnd);
  if (!readAt(fd, buf.data(), first, 0)) {
    *error = readError();
    return std::string();
  }
  const auto* head = reinterpret_cast<const unsigned char*>(buf.data());
  int64_t headerEnd = 0;
  std::vector<std::string> indexes;
  if (first >= 4 && memcmp(head, "CRAM", 4) == 0) {
    headerEnd = cramHeaderEnd(std::vector<char>(buf.begin(), buf.begin() + first), size);
    // A header container past the first 64 KiB: read again as far as it goes.
    if (headerEnd < 0 && size > first) {
      std::vector<char> more(size_t(std::min<int64_t>(size, int64_t(1) << 24)));
      if (readAt(fd, more.data(), int64_t(more.size()), 0)) headerEnd = cramHeaderEnd(more, size);
    }
    indexes = {path + ".crai", path + ".bai"};
  } else if (first >= bgzf::kHeaderSize && bgzf::validHeader(head)) {
    headerEnd = bgzfHeaderEnd(path, size, &indexes);
  }
  PieceDigest digest;
  if (headerEnd == 0) {
    // Read whole.
    if (!digest.add(fd, 0, size, &buf)) {
      *error = readError();
      return std::string();
    }
    return digest.text("all");
  }
  const int64_t front = std::max(first, headerEnd);
  const int64_t tailAt = std::max(front, size - kIdentityEnd);
  if (!digest.add(fd, 0, front, &buf) || !digest.add(fd, tailAt, size - tailAt, &buf)) {
    *error = readError();
    return std::string();
  }
  const std::string index = indexOf(indexes);
  if (!index.empty()) {
    // Its suffix, then its bytes.
    const std::string suffix = index.substr(index.find_last_of('.'));
    digest.addBytes(suffix.data(), int64_t(suffix.size()));
    const int ifd = open(index.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (ifd < 0 || fstat(ifd, &st) != 0 || !digest.add(ifd, 0, st.st_size, &buf)) {
      *error = "its index " + index + " cannot be read (" + readError() + ")";
      if (ifd >= 0) close(ifd);
      return std::string();
    }
    close(ifd);
  }
  return digest.text("reads");
}

// Identities taken in this process, by the file they were taken of.
struct Taken {
  std::mutex mutex;
  std::map<std::tuple<dev_t, ino_t, int64_t, int64_t, int64_t>, FileIdentity> files;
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
  const auto key = std::make_tuple(st.st_dev, st.st_ino, int64_t(st.st_size),
                                   int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                                   int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec);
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
  (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // The first and the last 64 KiB, each byte once.
  const int64_t size = st.st_size;
  const int64_t head = std::min(size, kIdentityEnd);
  const int64_t tailAt = std::max(head, size - kIdentityEnd);
  std::vector<char> buf(static_cast<size_t>(kIdentityEnd));
  uint32_t crc = crc32_fast(0, nullptr, 0);
  bool read = true;
  for (const auto& [at, length] : {std::make_pair(int64_t(0), head), std::make_pair(tailAt, size - tailAt)}) {
    if (!(read = readAt(fd, buf.data(), length, at))) break;
    crc = crc32_fast(crc, buf.data(), int32_t(length));
  }
  if (!read) {
    id.error = readError();
  } else {
    id.content = contentOf(fd, path, size, &id.error);
    if (!id.content.empty()) {
      id.size = size;
      id.crc = crc;
    }
  }
  close(fd);
  // A file changed within the clock's resolution of the last change keeps
  // its times: only a file left alone for a while is known by them.
  const int64_t changed = std::max(std::get<3>(key), std::get<4>(key));
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  if (id.size >= 0 && int64_t(now.tv_sec) * 1000000000 + now.tv_nsec - changed > kSettledNanoseconds) {
    std::lock_guard<std::mutex> lock(taken().mutex);
    taken().files.emplace(key, id);
  }
  return id;
}

std::string identityDifference(const FileIdentity& then, const FileIdentity& now, const std::string& thenText,
                               const std::string& nowText) {
  if (now.size < 0) return "it cannot be read " + nowText + " (" + now.error + ")";
  if (then.size != now.size)
    return "its size was " + std::to_string(then.size) + " bytes " + thenText + ", is " + std::to_string(now.size) +
           " " + nowText;
  const bool bothHold = !then.content.empty() && !now.content.empty();
  if (then.crc == now.crc && (!bothHold || then.content == now.content)) return std::string();
  if (then.crc != now.crc)
    return "its size is that it had " + thenText + ", not its " +
           (now.size > 2 * kIdentityEnd ? "first and last 64 KiB" : "content");
  if (now.content.compare(0, 6, "reads:") == 0 && then.content.compare(0, 6, "reads:") == 0)
    return "its size and its first and last 64 KiB are those it had " + thenText + ", not its header or its index";
  return "its size and its first and last 64 KiB are those it had " + thenText + ", not its content";
}

bool isContentText(const std::string& text) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  const std::string kind = text.substr(0, colon), crc = text.substr(colon + 1);
  return (kind == "all" || kind == "reads") && crc.size() == 2 * kContentBytes &&
         crc.find_first_not_of("0123456789abcdef") == std::string::npos;
}
